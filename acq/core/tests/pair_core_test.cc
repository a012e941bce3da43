// The core's control service over its device map and its main/standby
// roles, on loopback sockets with the switchable test driver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acq/core/acq_core.h"
#include "acq/core/acq_project.h"
#include "acq/core/log_queue.h"
#include "acq/core/tests/core_test_util.h"
#include "common/base_util.h"
#include "common/frame_header.h"
#include "drivers/common/tests/test_driver_cfg.h"

namespace acq {
namespace {

using test::Folder;
using test::IndexOf;
using test::Lines;

using Bytes = std::vector<uint8_t>;

// Both tags use the driver's own names, tdv0 and tdv1, so a request can address them directly. The
// database name puts the device in front, as in RUN.tdv1.
DeviceData Dev(int key, const std::string& name, const std::string& driver) {
  testdrv::Switches sw;
  DeviceData d;
  d.key = key;
  d.name = name;
  d.driver = driver;
  d.blob = testdrv::MakeBlob(sw);
  for (int i = 0; i < 2; ++i) {
    CTagItem t;
    t.name = t.drv_name = "tdv" + std::to_string(i);
    t.db_name = name + ".tdv" + std::to_string(i);
    t.value_type = VT_INT32;
    d.tags.push_back(t);
  }
  return d;
}

// Builds a control datagram: checksum in bytes 0 to 3, device from 4, tag from 20, type at 100,
// length at 102 with the low byte first, and data from 104. A length of 401 is stored as 0x91,
// 0x01. Longer names are cut to their field, and a name that fills it has no terminator.
Bytes Request(const std::string& device, const std::string& tag, uint16_t type, uint16_t length, int32_t value) {
  Bytes d(kCtrlDatagramSize, 0);
  memcpy(d.data() + 4, device.data(), std::min<size_t>(device.size(), 16));
  memcpy(d.data() + 20, tag.data(), std::min<size_t>(tag.size(), 80));
  d[100] = static_cast<uint8_t>(type);
  d[102] = static_cast<uint8_t>(length);
  d[103] = static_cast<uint8_t>(length >> 8);
  memcpy(d.data() + 104, &value, 4);
  // The checksum has to come last, since it covers the 500 bytes after itself.
  FrameStoreLe32(d.data(), Crc32(d.data() + 4, 500));
  return d;
}

// Sends one datagram from a fresh loopback socket; the answer, or empty
// when none came within wait_ms.
Bytes Exchange(uint16_t port, const Bytes& datagram, int wait_ms = 2000) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes answer;
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
      static_cast<ssize_t>(datagram.size())) {
    pollfd p{fd, POLLIN, 0};
    // A result other than 1 means that nothing arrived in time, and the answer stays empty.
    if (poll(&p, 1, wait_ms) == 1) {
      // The buffer is larger than a control answer, so one that is too long shows in its size and
      // is not cut to fit.
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Answers leave from the service's own socket.
      EXPECT_EQ(ntohs(from.sin_port), port);
      if (n > 0) answer.assign(buf, buf + n);
    }
  }
  close(fd);
  return answer;
}

// The condition is tried once more after the deadline, so a change during the last sleep still
// counts.
bool WaitUntil(const std::function<bool()>& cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Port 0 lets the system choose, so the tests do not collide with ports in use. The real numbers
// are read from CtrlPort and HeartPort after the services have started. With no heartip set, the
// node takes the main role.
NodeSettings MainOnFreePorts() {
  NodeSettings s;
  s.ctrlport = 0;
  s.heartport = 0;
  return s;
}

TEST(AcqCorePair, ControlRequestsReachTheDeviceMapThroughTheService) {
  Folder f;
  ProjectData p;
  // Each device stands for one outcome of a request. The last has a 15-character name, which a
  // 16-character request must still reach after being cut.
  p.devices = {Dev(1, "RUN", "testdrv.so"), Dev(2, "STOP", "testdrv.so"), Dev(3, "NOCTL", "testdrv_noctl.so"),
               Dev(4, "GONE", "nosuch.so"), Dev(5, "ABCDEFGHIJKLMNO", "testdrv.so")};
  ASSERT_TRUE(WriteProjectFile(f.Dir() + "project/demo.dap", EncodeProject(p)));
  Lines();
  CAcqCore core;
  core.SetNodeSettings(MainOnFreePorts());
  core.Open(f.Dir(), "demo", nullptr);
  core.StartServices(1);
  // The device was started by the autorun and is stopped again, so its library stays bound and the
  // answer is 104, not the 98 of a device without a library.
  core.StopDevice("STOP");
  const uint16_t port = core.CtrlPort();
  ASSERT_NE(port, 0);

  struct Case {
    const char* what;
    std::string device;
    const char* tag;
    uint16_t type;
    uint16_t length;
    int result;
  } const kCases[] = {
      {"done", "RUN", "tdv1", VT_INT32, 4, 0},
      {"16-character name cut to 15", "ABCDEFGHIJKLMNOP", "tdv0", VT_INT32, 4, 0},
      {"unknown device", "NONE", "tdv0", VT_INT32, 4, 98},
      {"library not bound", "GONE", "tdv0", VT_INT32, 4, 98},
      {"stopped device", "STOP", "tdv0", VT_INT32, 4, 104},
      {"no DC_Control", "NOCTL", "tdv0", VT_INT32, 4, 105},
      {"driver: no such tag", "RUN", "nope", VT_INT32, 4, 99},
      {"driver: bad type", "RUN", "tdv0", 8, 4, 112},
      {"data past 400 bytes, driver not called", "RUN", "tdv0", VT_INT32, 401, 112},
  };
  // A well-formed request is answered with its result in both byte 4 and byte 5, under a valid
  // checksum.
  for (const Case& c : kCases) {
    const Bytes a = Exchange(port, Request(c.device, c.tag, c.type, c.length, 4711));
    ASSERT_EQ(a.size(), kCtrlDatagramSize) << c.what;
    EXPECT_EQ(a[4], c.result) << c.what;
    EXPECT_EQ(a[5], c.result) << c.what;
    EXPECT_EQ(FrameLoadLe32(a.data()), Crc32(a.data() + 4, 500)) << c.what;
  }
  // The accepted value is in the device's value table.
  CTagVal v;
  // Key 1 is the device RUN, and 4711 is the value that the first row wrote to tdv1.
  ASSERT_EQ(core.Store().GetTagValue(1, "tdv1", &v), 1);
  const int32_t stored = v.value.value.i32;  // a packed field: copied, not bound to a reference
  EXPECT_EQ(stored, 4711);
  // Malformed datagrams are answered, with no CRC.
  Bytes shortened = Request("RUN", "tdv0", VT_INT32, 4, 1);
  shortened.pop_back();
  Bytes a = Exchange(port, shortened);
  ASSERT_EQ(a.size(), kCtrlDatagramSize);
  // For a datagram that is refused as a whole, byte 4 is 103 and byte 5 gives the reason: 1 for a
  // wrong size, 2 for a wrong checksum.
  EXPECT_EQ(a[4], 103);
  EXPECT_EQ(a[5], 1);
  EXPECT_EQ(FrameLoadLe32(a.data()), 0u);
  Bytes damaged = Request("RUN", "tdv0", VT_INT32, 4, 1);
  // Flips a bit inside the tag field after the checksum was computed; the size is still right, so
  // only the checksum can reveal it.
  damaged[30] ^= 1;
  a = Exchange(port, damaged);
  ASSERT_EQ(a.size(), kCtrlDatagramSize);
  EXPECT_EQ(a[4], 103);
  EXPECT_EQ(a[5], 2);
  EXPECT_EQ(FrameLoadLe32(a.data()), 0u);

  core.StopAll();
  const auto lines = Lines();
  EXPECT_GE(IndexOf(lines, "启动控制服务<端口" + std::to_string(port) + ">成功!"), 0);
  EXPECT_GE(IndexOf(lines, "控制请求 127.0.0.1:"), 0);
  EXPECT_GE(IndexOf(lines, "设备<RUN> 点<tdv1> 结果0"), 0);
  EXPECT_GE(IndexOf(lines, "设备<STOP> 点<tdv0> 结果104"), 0);
  // Stop order: the control service, the heartbeat, the drivers, the writer.
  const int ctrl = IndexOf(lines, "停止控制服务...");
  const int heart = IndexOf(lines, "停止双前置心跳服务...");
  const int drivers = IndexOf(lines, "停止所有驱动...");
  const int writer = IndexOf(lines, "停止ZRB数据转发...");
  // The control service has to stop before the drivers, so that no request reaches a driver that
  // is being shut down. A missing line fails as well, because each index must exceed the one
  // before.
  ASSERT_GE(ctrl, 0);
  EXPECT_GT(heart, ctrl);
  EXPECT_GT(drivers, heart);
  EXPECT_GT(writer, drivers);
  // Stopped: no answer any more.
  EXPECT_TRUE(Exchange(port, Request("RUN", "tdv0", VT_INT32, 4, 1), 300).empty());
}

TEST(AcqCorePair, AllowListsAndBindAddress) {
  Folder f;
  ProjectData p;
  p.devices = {Dev(1, "RUN", "testdrv.so")};
  ASSERT_TRUE(WriteProjectFile(f.Dir() + "project/demo.dap", EncodeProject(p)));
  Lines();
  {
    // Loopback outside ctrlallow: dropped unanswered, the refusal logged.
    NodeSettings s = MainOnFreePorts();
    s.ctrlallow = "10.0.0.0/8";
    s.bindaddr = "127.0.0.1";
    CAcqCore core;
    core.SetNodeSettings(s);
    core.Open(f.Dir(), "demo", nullptr);
    core.StartServices(1);
    EXPECT_TRUE(Exchange(core.CtrlPort(), Request("RUN", "tdv0", VT_INT32, 4, 1), 500).empty());
    core.StopAll();
    EXPECT_GE(IndexOf(Lines(), "127.0.0.1 不在ctrlallow中"), 0);
  }
  {
    // An address that does not parse opens nothing.
    NodeSettings s = MainOnFreePorts();
    // A host name is not looked up; only a numeric IPv4 address is accepted. Neither service
    // opens, and the log shows port 0 because none was ever assigned.
    s.bindaddr = "localhost";
    CAcqCore core;
    core.SetNodeSettings(s);
    core.Open(f.Dir(), "demo", nullptr);
    core.StartServices(0);
    core.StopAll();
    const auto lines = Lines();
    EXPECT_GE(IndexOf(lines, "bindaddr<localhost>不是IPv4地址"), 0);
    EXPECT_GE(IndexOf(lines, "启动控制服务<端口0>失败!请检查该端口是否被占用"), 0);
    EXPECT_GE(IndexOf(lines, "启动心跳服务失败! bindaddr<localhost>无效!"), 0);
  }
}

TEST(AcqCorePair, MainAndStandbyRolesAndUploadRule) {
  Folder f;
  Lines();
  CAcqCore main;
  main.SetNodeSettings(MainOnFreePorts());
  main.Open(f.Dir(), "demo", nullptr);
  main.StartServices(0);
  ASSERT_NE(main.HeartPort(), 0);
  EXPECT_EQ(main.RoleText(), "主qelacq");

  // A second main on the same ports: both services refuse, it runs on.
  {
    // The ports are the ones the first node really holds, not 0, so that both binds must collide.
    NodeSettings s;
    s.ctrlport = main.CtrlPort();
    s.heartport = main.HeartPort();
    CAcqCore other;
    other.SetNodeSettings(s);
    other.Open(f.Dir(), "demo", nullptr);
    other.StartServices(0);
    other.StopAll();
    const auto lines = Lines();
    EXPECT_GE(IndexOf(lines, "启动控制服务<端口" + std::to_string(s.ctrlport) + ">失败!"), 0);
    EXPECT_GE(IndexOf(lines, "启动心跳服务失败! "), 0);
  }

  NodeSettings sb = MainOnFreePorts();
  // Setting heartip is what makes this node a standby; it has to aim at the port the main was
  // given.
  sb.heartip = "127.0.0.1";
  sb.heartport = main.HeartPort();
  {
    // Neither node has a database link: the standby holds back while it
    // hears the main, the main uploads (its standby reports no link).
    CAcqCore standby;
    standby.SetNodeSettings(sb);
    standby.Open(f.Dir(), "demo", nullptr);
    EXPECT_EQ(standby.RoleText(), "备用停止");  // before the first attempt
    EXPECT_EQ(standby.MayUpload(), 0);
    standby.StartServices(0);
    EXPECT_GE(IndexOf(Lines(), "启动心跳客服端!"), 0);
    EXPECT_TRUE(WaitUntil([&] { return main.MayUpload() == 1; }, 2000));
    // The expected state is the same as before the first attempt, so the pause gives the heartbeat
    // time to change it wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(standby.RoleText(), "备用停止");
    EXPECT_EQ(standby.MayUpload(), 0);
    // The main goes away: the standby takes over.
    main.StopAll();
    EXPECT_TRUE(WaitUntil([&] { return standby.RoleText() == "备用工作"; }, 3000));
    EXPECT_EQ(standby.MayUpload(), 1);
    standby.StopAll();
    const auto lines = Lines();
    EXPECT_GE(IndexOf(lines, "停止双前置心跳客户..."), 0);
    EXPECT_GE(IndexOf(lines, "与主qelacq的心跳连接已断开"), 0);
  }
  {
    // A standby outside the main's heartallow is never let in.
    CAcqCore guarded;
    NodeSettings s = MainOnFreePorts();
    s.heartallow = "10.9.9.9";
    guarded.SetNodeSettings(s);
    guarded.Open(f.Dir(), "demo", nullptr);
    guarded.StartServices(0);
    // Reuses the standby settings with the new main's port; the old main is already stopped.
    sb.heartport = guarded.HeartPort();
    CAcqCore standby;
    standby.SetNodeSettings(sb);
    standby.Open(f.Dir(), "demo", nullptr);
    standby.StartServices(0);
    // A refused login counts like an absent main, so the standby goes to work although the other
    // node is running.
    EXPECT_TRUE(WaitUntil([&] { return standby.RoleText() == "备用工作"; }, 3000));
    // After the pause the role must be unchanged, which shows that further login attempts do not
    // make it switch back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(standby.RoleText(), "备用工作");
    EXPECT_EQ(standby.MayUpload(), 1);
    standby.StopAll();
    guarded.StopAll();
    EXPECT_GE(IndexOf(Lines(), "心跳登录被拒绝: 127.0.0.1 不在heartallow中"), 0);
  }
}

}  // namespace
}  // namespace acq
