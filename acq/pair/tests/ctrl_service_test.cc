// The control service's datagram checks and answers, and its UDP socket on
// loopback with the sender allow list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "acq/pair/ctrl_service.h"
#include "common/frame_header.h"
#include "common/gbk.h"
#include "common/safe_lock.h"

namespace acq {
namespace {

using Bytes = std::vector<uint8_t>;

// A request datagram: device at 4, tag at 20, type at 100, length at 102,
// data at 104, CRC of bytes 4..503 at 0.
Bytes Request(const std::string& device, const std::string& tag, uint16_t type, uint16_t length,
              const Bytes& data = {}) {
  // The zero fill pads what the fields leave free. Device and tag are copied without a terminator,
  // so a 16-character device fills bytes 4 to 19 and the tag follows directly.
  Bytes d(kCtrlDatagramSize, 0);
  memcpy(d.data() + 4, device.data(), std::min<size_t>(device.size(), 16));
  memcpy(d.data() + 20, tag.data(), std::min<size_t>(tag.size(), 80));
  d[100] = static_cast<uint8_t>(type);
  d[101] = static_cast<uint8_t>(type >> 8);
  d[102] = static_cast<uint8_t>(length);
  d[103] = static_cast<uint8_t>(length >> 8);
  // Data is cut to 400 bytes, the room between 104 and 504, while the length field keeps the
  // caller's number. A test can thus claim 401 bytes and pass no data.
  if (!data.empty()) memcpy(d.data() + 104, data.data(), std::min<size_t>(data.size(), 400));
  // Computed last, since the sum covers the fields set above.
  FrameStoreLe32(d.data(), Crc32(d.data() + 4, 500));
  return d;
}

// The arguments of the latest handler call, plus a running count. A test that shares one Seen over
// several requests sees only the last values.
struct Seen {
  int calls = 0;
  std::string device, tag;
  int type = 0, length = 0;
  Bytes data;
};

// Stands for the device map: one device "dev1" with a tag "t1" that answers
// two output bytes and a text.
CtrlControlFn DeviceMap(Seen& seen) {
  // The handler keeps a reference, so the Seen must outlive every use of the returned function.
  return [&seen](const char* device, const char* tag, int type, const void* data, int length, void* out,
                 int* out_length, char* text) {
    // Counted before the device and tag are checked, so a request the map turns down with
    // kCtrlNoDevice or 99 still counts as a call.
    ++seen.calls;
    seen.device = device;
    seen.tag = tag;
    seen.type = type;
    seen.length = length;
    seen.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    if (seen.device != "dev1") return kCtrlNoDevice;
    if (seen.tag != "t1") return 99;
    static const uint8_t reply[2] = {0x34, 0x12};
    memcpy(out, reply, 2);
    *out_length = 2;
    strcpy(text, "ok");
    return 0;
  };
}

TEST(CtrlDatagram, GoldenAnswer) {
  Seen seen;
  uint8_t answer[kCtrlDatagramSize];
  Bytes req = Request("dev1", "t1", 3, 2, {0x01, 0x00});
  ASSERT_EQ(504, AnswerCtrlDatagram(req.data(), req.size(), answer, DeviceMap(seen)));
  Bytes want(kCtrlDatagramSize, 0);
  // Answer layout: CRC low byte first (0x6F974479), result, detail, output length 2 as a 16-bit
  // value, then the text from byte 8.
  const uint8_t head[] = {0x79, 0x44, 0x97, 0x6F, 0x00, 0x00, 0x02, 0x00, 'o', 'k'};
  memcpy(want.data(), head, sizeof(head));
  // Output starts at 104, the same place as the data of a request.
  want[104] = 0x34;
  want[105] = 0x12;
  EXPECT_EQ(want, Bytes(answer, answer + kCtrlDatagramSize));
  EXPECT_EQ(3, seen.type);
  EXPECT_EQ((Bytes{0x01, 0x00}), seen.data);

  // 98 from the device map, result and detail alike, CRC over the answer.
  req = Request("nodev", "t1", 3, 2);
  AnswerCtrlDatagram(req.data(), req.size(), answer, DeviceMap(seen));
  // After the two codes come a zero output length and an empty text, because the map returns
  // before it writes either.
  const uint8_t head98[] = {0xAD, 0xE7, 0x67, 0x38, 98, 98, 0, 0, 0};
  EXPECT_EQ(0, memcmp(answer, head98, sizeof(head98)));
}

TEST(CtrlDatagram, Table) {
  Bytes good = Request("dev1", "t1", 3, 2, {1, 0});
  Bytes short_one(good.begin(), good.end() - 1);
  Bytes long_one = good;
  long_one.push_back(0);
  Bytes bad_crc = good;
  bad_crc[300] ^= 1;
  Bytes long16 = Request("dev1dev1dev1dev1", "t1", 3, 2);  // no room for a terminator
  // 400 is the largest length that fits: 104 + 400 = 504. 401 is the first one refused, and the
  // handler must not be called for it.
  Bytes len400 = Request("dev1", "t1", 3, 400);
  Bytes len401 = Request("dev1", "t1", 3, 401);
  struct Case {
    const char* what;
    // A reference to one of the datagrams above, so those must stay alive while the table is used.
    const Bytes& in;
    uint8_t result, detail;
    // Whether the answer carries a CRC. A datagram that fails the length or CRC check is answered
    // with zero in the CRC field.
    bool sealed;
    int calls;
    const char* text;  // UTF-8, null: not checked
  } cases[] = {
      {"503 bytes", short_one, 103, 1, false, 0, "报文长度错误!"},
      {"505 bytes", long_one, 103, 1, false, 0, "报文长度错误!"},
      {"bad CRC", bad_crc, 103, 2, false, 0, "报文CRC校验错误!"},
      {"length 401", len401, 112, 112, true, 0, nullptr},
      {"length 400", len400, 0, 0, true, 1, "ok"},
      {"16-character device", long16, 98, 98, true, 1, ""},
      {"good", good, 0, 0, true, 1, "ok"},
  };
  for (const Case& c : cases) {
    Seen seen;
    uint8_t answer[kCtrlDatagramSize];
    // Stale bytes on purpose: a terminator or CRC field that the function failed to write would
    // show up as 0xCC instead of zero.
    memset(answer, 0xCC, sizeof(answer));
    ASSERT_EQ(504, AnswerCtrlDatagram(c.in.data(), c.in.size(), answer, DeviceMap(seen))) << c.what;
    EXPECT_EQ(c.result, answer[4]) << c.what;
    EXPECT_EQ(c.detail, answer[5]) << c.what;
    EXPECT_EQ(c.calls, seen.calls) << c.what;
    EXPECT_EQ(c.sealed ? Crc32(answer + 4, 500) : 0u, FrameLoadLe32(answer)) << c.what;
    // Byte 103 is the last one before the output, so a zero here ends the text even when it fills
    // its field.
    EXPECT_EQ('\0', static_cast<char>(answer[103])) << c.what;
    if (c.text != nullptr) {
      // The text travels as GBK, whereas the table holds UTF-8.
      EXPECT_EQ(std::string(c.text), plat::GbkToUtf8(reinterpret_cast<const char*>(answer + 8))) << c.what;
    }
  }
  Seen seen;
  uint8_t answer[kCtrlDatagramSize];
  AnswerCtrlDatagram(long16.data(), long16.size(), answer, DeviceMap(seen));
  EXPECT_EQ("dev1dev1dev1dev", seen.device);  // cut to 15
}

// A driver that claims more output than there is room for, or a negative
// length, or a text without terminator, still gives a bounded answer.
TEST(CtrlDatagram, DriverOverclaims) {
  // 70000 does not fit the 16-bit length field: stored without a bound it would read back as 70000
  // - 65536 = 4464. The expected value is 400, so the bound has to be applied before the number is
  // narrowed.
  for (int claimed : {-5, 401, 70000}) {
    CtrlControlFn f = [claimed](const char*, const char*, int, const void*, int, void*, int* n, char* text) {
      *n = claimed;
      // Fills the whole text buffer, leaving no terminator for the answer to rely on.
      memset(text, 'x', kCtrlTextLen);
      return 0;
    };
    Bytes req = Request("dev1", "t1", 3, 2);
    uint8_t answer[kCtrlDatagramSize];
    AnswerCtrlDatagram(req.data(), req.size(), answer, f);
    const int n = answer[6] | answer[7] << 8;
    EXPECT_EQ(claimed < 0 ? 0 : 400, n);
    EXPECT_EQ('\0', static_cast<char>(answer[103]));
  }
}

// Random damage to requests only ever yields a clean answer.
TEST(CtrlDatagram, MutatedRequests) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(504);
  Seen seen;
  CtrlControlFn map = DeviceMap(seen);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 499, so both accepted ones and ones above 400 occur.
    Bytes d = Request("dev1", "t1", static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng() % 500));
    // The number of damaged bytes, 0 to 7, is drawn once before the loop. A CRC computed before
    // the damage would normally stop such a request early.
    for (int k = rng() % 8; k > 0; --k) d[rng() % d.size()] = static_cast<uint8_t>(rng());
    // About a quarter get a fresh CRC, so that damaged fields also reach the checks behind the CRC
    // test.
    if (rng() % 4 == 0) FrameStoreLe32(d.data(), Crc32(d.data() + 4, 500));
    // Must come after the CRC is stored, which reads and writes the full 504 bytes. The new size
    // is 0 to 1023.
    if (rng() % 8 == 0) d.resize(rng() % 1024);
    uint8_t answer[kCtrlDatagramSize];
    ASSERT_EQ(504, AnswerCtrlDatagram(d.data(), d.size(), answer, map));
    ASSERT_LE(answer[6] | answer[7] << 8, 400);
  }
}

// A client socket that is not bound explicitly: the kernel gives it a port at the first send, and
// answers come back to that port.
class UdpPeer {
 public:
  UdpPeer() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpPeer() { close(fd_); }
  void SendTo(uint16_t port, const Bytes& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(static_cast<ssize_t>(d.size()),
              sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  }
  // The next datagram within ms, with its sender port; empty when none.
  Bytes Recv(int ms, uint16_t* from_port = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come out as an empty result.
    if (poll(&p, 1, ms) != 1) return {};
    // Larger than an answer, so one that is too long is seen with its real size up to 2048 instead
    // of being cut to 504.
    uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

 private:
  int fd_;
};

TEST(UdpServer, AnswersAllowedSendersFromItsOwnPort) {
  Seen seen;
  std::vector<std::string> log;
  // Guards log, as the callback may run on the server's thread while the test goes on.
  QEL::CMutex log_lock;
  CUdpServer srv;
  srv.SetBindAddress(INADDR_LOOPBACK);
  CtrlControlFn map = DeviceMap(seen);
  srv.SetHandler([&](const uint8_t* d, size_t n, uint8_t* answer) { return AnswerCtrlDatagram(d, n, answer, map); });
  srv.SetLog([&](const std::string& l) {
    QEL::CSafeLock g(&log_lock);
    log.push_back(l);
  });
  // Port 0 lets the kernel choose a free port, which is why the test asks Port() for every send.
  ASSERT_TRUE(srv.Open(0));
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(srv.Start());  // already running

  UdpPeer peer;
  peer.SendTo(srv.Port(), Request("dev1", "t1", 3, 2, {7, 0}));
  uint16_t from = 0;
  Bytes a = peer.Recv(5000, &from);
  ASSERT_EQ(504u, a.size());
  // The answer has to leave from the port the request went to, or a client that matches replies by
  // sender would drop it.
  EXPECT_EQ(srv.Port(), from);
  EXPECT_EQ(0, a[4]);
  EXPECT_EQ(Crc32(a.data() + 4, 500), FrameLoadLe32(a.data()));
  peer.SendTo(srv.Port(), Bytes(10, 0));  // malformed: still answered
  a = peer.Recv(5000);
  ASSERT_EQ(504u, a.size());
  EXPECT_EQ(103, a[4]);
  EXPECT_EQ(1, a[5]);
  srv.Stop();
  EXPECT_FALSE(srv.Running());
  {
    QEL::CSafeLock g(&log_lock);
    // One line for each of the two datagrams, the malformed one included.
    ASSERT_EQ(2u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("dev1"));
    EXPECT_NE(std::string::npos, log[0].find("t1"));
    EXPECT_NE(std::string::npos, log[0].find("127.0.0.1"));
  }
  // Stopped: nothing answers, the socket stays bound.
  peer.SendTo(srv.Port(), Request("dev1", "t1", 3, 2));
  // The request is not lost: it waits in the receive queue of the socket that is still bound, and
  // the restarted server picks it up below.
  EXPECT_TRUE(peer.Recv(400).empty());
  ASSERT_TRUE(srv.Start());
  EXPECT_EQ(504u, peer.Recv(5000).size());  // the waiting datagram
}

TEST(UdpServer, OtherSendersGetNothing) {
  Seen seen;
  std::vector<std::string> log;
  QEL::CMutex log_lock;
  CUdpServer srv;
  CCtrlAllowList allow;
  allow.Parse("10.0.0.0/8");
  srv.SetAllowList(allow);
  srv.SetBindAddress(INADDR_LOOPBACK);
  CtrlControlFn map = DeviceMap(seen);
  srv.SetHandler([&](const uint8_t* d, size_t n, uint8_t* answer) { return AnswerCtrlDatagram(d, n, answer, map); });
  srv.SetLog([&](const std::string& l) {
    QEL::CSafeLock g(&log_lock);
    log.push_back(l);
  });
  ASSERT_TRUE(srv.Open(0));
  ASSERT_TRUE(srv.Start());
  UdpPeer peer;
  for (int i = 0; i < 3; ++i) peer.SendTo(srv.Port(), Request("dev1", "t1", 3, 2));
  EXPECT_TRUE(peer.Recv(600).empty());
  srv.Stop();
  // Read after Stop(), so no handler call can still be changing the count.
  EXPECT_EQ(0, seen.calls);
  QEL::CSafeLock g(&log_lock);
  // Three refused datagrams give a single line, which keeps a stream of them from flooding the
  // log.
  EXPECT_EQ(1u, log.size());  // once a minute at most
}

TEST(UdpServer, PortInUse) {
  CUdpServer a, b;
  a.SetBindAddress(INADDR_LOOPBACK);
  b.SetBindAddress(INADDR_LOOPBACK);
  ASSERT_TRUE(a.Open(0));
  // The first server still holds the port, so the second one is left without a socket.
  EXPECT_FALSE(b.Open(a.Port()));
  // Started without a socket it runs and stops cleanly.
  ASSERT_TRUE(b.Start());
  EXPECT_TRUE(b.Running());
  b.Stop();
  EXPECT_FALSE(b.Running());
}

}  // namespace
}  // namespace acq
