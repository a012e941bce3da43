// Control requests of a database client through the real daemon's relay to
// qelacq --headless and its simulation driver, and back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "apps/qelacq/tests/acq_e2e.h"
#include "common/ctrl_records.h"
#include "common/frame_header.h"
#include "drivers/common/tests/test_driver_cfg.h"

namespace {

using namespace acq_e2e;

// A steady clock, so a change of the system time can't stretch or cut short the waits measured
// with it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One datagram straight to the node's control port from loopback; the
// answer's result byte, -1 when none came.
int RawControl(uint16_t port, uint16_t data_length) {
  // The zeroed buffer ends both names with a zero byte and leaves every field not set below at 0.
  // data_length is only what the datagram claims: the datagram itself keeps its full size. The
  // length goes low byte first, so 401 (0x191) becomes 0x91 at 102 and 0x01 at 103.
  uint8_t d[kCtrlDatagramSize] = {0};
  memcpy(d + 4, "DEV", 3);
  memcpy(d + 20, "setp", 4);
  d[100] = VT_INT32;
  d[102] = static_cast<uint8_t>(data_length);
  d[103] = static_cast<uint8_t>(data_length >> 8);
  // The checksum comes last because it covers the body from offset 4 on; a field changed after
  // this line would no longer match it.
  FrameStoreLe32(d, Crc32(d + 4, kCtrlBodySize));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = -1;
  uint8_t a[1024];
  // A failed send, 5 s without an answer and an answer of another size all leave result at -1,
  // which differs from each result the test expects.
  pollfd p{fd, POLLIN, 0};
  if (sendto(fd, d, sizeof(d), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == sizeof(d) &&
      poll(&p, 1, 5000) == 1 && recv(fd, a, sizeof(a), 0) == static_cast<ssize_t>(kCtrlDatagramSize))
    result = a[4];
  close(fd);
  return result;
}

#ifdef QEL_HAVE_MOCKDEV
TEST(QelacqControl, MockdevTagSetThroughTheServer) {
  Server server;
  ASSERT_TRUE(server.Start());
  QX_HANDLE h = server.Session();
  AcqFolder folder("qelacq_ctrl_e2e");
  // "setp" has no generator mode: only control requests set it. "live"
  // keeps the device busy.
  folder.Build("mockdev.so", MockBlob({{"setp", VT_INT32, 2, "0", 0}, {"live", VT_INT32, 0, "100", 20}}));
  std::string out;
  folder.LinkTestDriver("testdrv.so");
  ASSERT_EQ(folder.Cfg("add-device OFF testdrv.so", &out), 0) << out;
  testdrv::Switches refuses;
  refuses.openResult = 5;  // bound, never running
  const std::vector<uint8_t> blob = testdrv::MakeBlob(refuses);
  folder.WriteFile("off.bin", std::string(blob.begin(), blob.end()));
  ASSERT_EQ(folder.Cfg("set-config OFF " + Q(folder.Dir() + "off.bin"), &out), 0) << out;
  folder.Connect(server.Daemon().Port());
  ASSERT_EQ(folder.Cfg("export-qel4tag DEV " + Q(folder.Dir() + "q.csv"), &out), 0) << out;
  // The two tags are DEV's "setp" and "live"; the table is exported for DEV alone, so OFF gets no
  // tags in the server.
  ASSERT_EQ(MakeTagsFromQelTagFile(h, folder.Dir() + "q.csv"), 2);
  const uint16_t port = e2e::FreeLoopbackPort();
  folder.WriteSettings("ctrlport = " + std::to_string(port));

  Child acq;
  ASSERT_TRUE(folder.StartAcq(&acq));
  // Both log lines are needed before the first request: the control port must be open, and the
  // database link must be up for the written value to come back.
  ASSERT_TRUE(folder.WaitForLog("启动控制服务<端口" + std::to_string(port) + ">成功!", 10000)) << folder.Errors();
  ASSERT_TRUE(folder.WaitForLog("connected to 127.0.0.1:", 10000)) << folder.Errors();
  QX_HANDLE ctl = server.ControlSession();

  auto control = [&](const char* device, const char* tag, int32_t value, char* text) {
    uint8_t out_byte = 0xEE;
    int out_word = -1;
    uint8_t out_data[400];
    // A leftover 'x' would fail the check for an empty text below, so that check shows that the
    // call itself cleared the buffer.
    text[0] = 'x';
    return Api().QX_ctrl(ctl, "127.0.0.1", port, device, tag, VT_INT32, 4, &value, &out_byte, text, &out_word,
                         out_data);
  };
  char text[96];
  // Two different values, neither of them the tag's initial 0, so a stale value can't pass for a
  // new one; the second also checks the sign.
  for (int32_t value : {4711, -12}) {
    // Values carry tenths of a second; the server keeps one per tenth.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(control("DEV", "setp", value, text), 0) << text;
    EXPECT_STREQ(text, "");
    // Taken after the request was answered, so the limit covers only the value's way back to the
    // server.
    const int64_t t0 = NowMs();
    int32_t seen = 0;
    while (NowMs() - t0 < 1000) {
      auto got = ReadCurrent(h, {"DEV.setp"});
      // seen is assigned inside the condition, so after a timeout the failure shows the last value
      // read, or 0 if the tag never had one.
      if (got.count("DEV.setp") && (seen = got["DEV.setp"].value.i32) == value) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, value) << "not at the server within 1 s";
  }
  struct Case {
    const char* what;
    const char* device;
    const char* tag;
    int result;
  } const kCases[] = {
      {"no such device", "NODEV", "setp", 98},
      {"device not running", "OFF", "tdv0", 104},
      {"no such tag", "DEV", "nope", 99},
  };
  for (const Case& c : kCases) EXPECT_EQ(control(c.device, c.tag, 1, text), c.result) << c.what;
  // A data length no client library sends reaches the node only directly.
  EXPECT_EQ(RawControl(port, 401), 112);
  // Same datagram but for the length: 400 is accepted and 401 refused, so the 112 above comes from
  // the length and not from another field.
  EXPECT_EQ(RawControl(port, 400), 0);

  // The log is read after the exit, when nothing more is added to it.
  EXPECT_EQ(acq.Stop(), 0);
  const std::string log = folder.Errors();
  EXPECT_NE(log.find("控制请求 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("设备<DEV> 点<setp> 结果0"), std::string::npos) << log;
  EXPECT_NE(log.find("设备<OFF> 点<tdv0> 结果104"), std::string::npos) << log;
  // Only the direct datagram can have left this line, as no relayed request here ends in 112.
  EXPECT_NE(log.find("设备<DEV> 点<setp> 结果112"), std::string::npos) << log;
}
#endif

}  // namespace
