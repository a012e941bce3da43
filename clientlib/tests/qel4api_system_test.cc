// The SOE, control, server-information, volume and backup exports of the
// built qel4api.so, loaded by path and bound by name, against the real
// qel4ux64 daemon on loopback. The control relay is answered by a UDP
// responder inside the test.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon_runner.h"
#include "clientlib/tests/qel4api_loader.h"
#include "clientlib/tests/qel4api_system_api.h"
#include "common/ctrl_records.h"
#include "common/digest.h"
#include "testsupport/login.h"

namespace {

using e2e::kAdminPassword;

constexpr QelTime kSecond = 10;
// 2024-03-01 00:00:00 UTC.
constexpr QelTime kMarch2024 = 17092512000LL;
constexpr QelTime kMonthEdge = kMarch2024;


SystemApi& Sys() {
  static SystemApi sys;
  static bool bound = false;
  if (!bound && Api().lib != nullptr) {
    std::string missing;
    bound = sys.Bind(Api().lib, &missing);
    if (!bound) ADD_FAILURE() << "qel4api: " << missing;
  }
  return sys;
}

t_qeltag TagDef(const std::string& name, uint8_t type) {
  t_qeltag t;
  memset(&t, 0, sizeof(t));
  t.type = type;
  t.archive = 1;
  strncpy(t.name, name.c_str(), sizeof(t.name) - 1);
  return t;
}

SoeRecord Soe(QelTime t, int type, const std::string& src, const std::string& des) {
  SoeRecord r;
  memset(&r, 0, sizeof(r));
  r.time = t;
  r.type = type;
  r.argtype = static_cast<int16_t>(type + 10);
  r.arglen = 4;
  for (int i = 0; i < 4; ++i) r.arg[i] = static_cast<uint8_t>(type * 16 + i);
  strncpy(r.src, src.c_str(), sizeof(r.src) - 1);
  strncpy(r.des, des.c_str(), sizeof(r.des) - 1);
  return r;
}

// One running daemon and the handles logged in to it.
struct Server {
  e2e::DaemonRunner daemon;
  std::vector<QX_HANDLE> handles;

  bool Start() {
    std::string out;
    return daemon.Prepare(QEL4UX64_PATH) && daemon.Start(&out);
  }
  QX_HANDLE Session(const char* user = "admin", const char* password = kAdminPassword) {
    QX_HANDLE h = Api().QX_Create();
    if (h == nullptr) return nullptr;
    handles.push_back(h);
    const int rc = qel_test::LoginWhileStarting(
        [&] { return Api().QX_Connect(h, "127.0.0.1", static_cast<short>(daemon.Port()), user, password); });
    EXPECT_EQ(rc, RC_OK) << user;
    return h;
  }
  void CleanUp() {
    for (QX_HANDLE h : handles) Api().QX_Destory(h);
    handles.clear();
    daemon.CleanUp();
  }
};

class Qel4ApiSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NE(Api().lib, nullptr);
    ASSERT_NE(Sys().SOE_Write, nullptr);
    ASSERT_TRUE(a_.Start());
  }
  void TearDown() override {
    a_.CleanUp();
    b_.CleanUp();
  }
  void DefineTag(QX_HANDLE h, t_qeltag def) {
    uint8_t outcome = 0xEE;
    ASSERT_EQ(Api().QX_TagInport(h, 0xFFFF, &def, &outcome), RC_OK) << def.name;
  }

  Server a_;
  Server b_;
};

// ---- SOE record sets ---------------------------------------------------------------------------

TEST_F(Qel4ApiSystem, RecordSetWalksThreeHundredInOrderThenNoData) {
  QX_HANDLE h = a_.Session();
  const SystemApi& s = Sys();
  const QelTime t0 = kMarch2024 + 1000 * kSecond;
  // Three records share each time: they come back in the order written.
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) {
    SoeRecord r = Soe(t0 + (i / 3) * kSecond, i % 4, "dev" + std::to_string(i % 7), "n=" + std::to_string(i));
    ASSERT_EQ(s.SOE_Write(h, &r), RC_OK) << i;
  }
  SoeRecord early = Soe(t0 - 100 * kSecond, 1, "before", "out of range");
  ASSERT_EQ(s.SOE_Write(h, &early), RC_OK);
  SoeRecord bad_time = Soe(1000, 1, "x", "y");
  EXPECT_EQ(s.SOE_Write(h, &bad_time), RC_BAD_TIME);

  int rst = -7;
  ASSERT_EQ(s.SOE_OpenRST(h, t0, t0 + 1000 * kSecond, nullptr, &rst), RC_OK);
  ASSERT_EQ(rst, 0);
  SoeRecord out;
  std::set<int32_t> keys;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kN; ++i) {
      memset(&out, 0, sizeof(out));
      ASSERT_EQ(s.SOE_GetNext(h, rst, &out), RC_OK) << "pass " << pass << " record " << i;
      ASSERT_EQ(out.time, t0 + (i / 3) * kSecond) << i;
      ASSERT_STREQ(out.des, ("n=" + std::to_string(i)).c_str());
      ASSERT_EQ(out.type, i % 4);
      ASSERT_EQ(out.arglen, 4);
      ASSERT_EQ(out.arg[3], (i % 4) * 16 + 3);
      if (pass == 0) keys.insert(out.key);
    }
    EXPECT_EQ(s.SOE_GetNext(h, rst, &out), RC_NO_DATA);
    EXPECT_EQ(s.SOE_GetNext(h, rst, &out), RC_NO_DATA) << "the end stays the end";
    // Back to the start for the second pass.
    ASSERT_EQ(s.SOE_MoveFirst(h, rst), RC_OK);
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kN)) << "every stored record has its own key";

  // A filtered set on a second slot: only TYPE 1 with a source "dev3".
  int filtered = -1;
  ASSERT_EQ(s.SOE_OpenRST(h, t0, t0 + 1000 * kSecond, "TYPE == 1 && srclikestr(DEV3)", &filtered), RC_OK);
  ASSERT_EQ(filtered, 1);
  std::vector<int> want;
  for (int i = 0; i < kN; ++i)
    if (i % 4 == 1 && i % 7 == 3) want.push_back(i);
  ASSERT_FALSE(want.empty());
  for (int i : want) {
    ASSERT_EQ(s.SOE_GetNext(h, filtered, &out), RC_OK) << i;
    ASSERT_STREQ(out.des, ("n=" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(s.SOE_GetNext(h, filtered, &out), RC_NO_DATA);
  // A filter the server cannot compile is its error, not an empty set.
  int broken = -1;
  ASSERT_EQ(s.SOE_OpenRST(h, t0, t0 + 1000 * kSecond, "TYPE == == (", &broken), RC_OK);
  const int rc = s.SOE_GetNext(h, broken, &out);
  EXPECT_NE(rc, RC_OK);
  EXPECT_NE(rc, RC_NO_DATA);
  EXPECT_EQ(s.SOE_CloseRST(h, broken), RC_OK);

  // A range of one instant holds exactly the three records of that time.
  int one = -1;
  ASSERT_EQ(s.SOE_OpenRST(h, t0 + 5 * kSecond, t0 + 5 * kSecond, "", &one), RC_OK);
  for (int i = 15; i < 18; ++i) {
    ASSERT_EQ(s.SOE_GetNext(h, one, &out), RC_OK);
    EXPECT_STREQ(out.des, ("n=" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(s.SOE_GetNext(h, one, &out), RC_NO_DATA);

  // After ClearAllRST no set answers.
  EXPECT_EQ(s.SOE_ClearAllRST(h), RC_OK);
  EXPECT_EQ(s.SOE_GetNext(h, rst, &out), RC_BAD_RST);
  EXPECT_EQ(s.SOE_MoveFirst(h, filtered), RC_BAD_RST);
  a_.daemon.Stop();
}

TEST_F(Qel4ApiSystem, RecordSetSlotsAndArguments) {
  QX_HANDLE h = a_.Session();
  const SystemApi& s = Sys();
  const QelTime t = kMarch2024;
  int rst = 99;
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(s.SOE_OpenRST(h, t, t + 10, nullptr, &rst), RC_OK);
    ASSERT_EQ(rst, i);
  }
  EXPECT_EQ(s.SOE_OpenRST(h, t, t + 10, nullptr, &rst), RC_RST_FULL);
  EXPECT_EQ(rst, -1);
  EXPECT_EQ(s.SOE_CloseRST(h, 3), RC_OK);
  EXPECT_EQ(s.SOE_CloseRST(h, 16), RC_OK) << "an index outside the table is ignored";
  ASSERT_EQ(s.SOE_OpenRST(h, t, t + 10, nullptr, &rst), RC_OK);
  EXPECT_EQ(rst, 3);
  ASSERT_EQ(s.SOE_ClearAllRST(h), RC_OK);

  const std::string long_filter(512, 'x');
  const std::string max_filter(511, ' ');
  struct Case {
    QelTime t0, t1;
    const char* filter;
    int rc;
  } const kCases[] = {
      {t + 10, t, nullptr, RC_RST_ARGS},
      {t, t + 10, long_filter.c_str(), RC_RST_ARGS},
      {1000, t, nullptr, RC_RST_ARGS},
      {t, kQelTimeMax + 1, nullptr, RC_RST_ARGS},
      {t, t + 10, max_filter.c_str(), RC_OK},
      {t, t, nullptr, RC_OK},
  };
  for (const Case& c : kCases) {
    rst = 42;
    EXPECT_EQ(s.SOE_OpenRST(h, c.t0, c.t1, c.filter, &rst), c.rc) << c.t0 << ".." << c.t1;
    if (c.rc != RC_OK) {
      EXPECT_EQ(rst, -1);
    }
  }
  SoeRecord out;
  EXPECT_EQ(s.SOE_GetNext(h, -1, &out), RC_BAD_RST);
  EXPECT_EQ(s.SOE_GetNext(h, 16, &out), RC_BAD_RST);
  EXPECT_EQ(s.SOE_GetNext(h, 5, &out), RC_BAD_RST) << "a free slot";
  EXPECT_EQ(s.SOE_GetNext(h, 0, nullptr), RC_FAIL);
  EXPECT_EQ(s.SOE_OpenRST(h, t, t, nullptr, nullptr), RC_FAIL);
  EXPECT_EQ(s.SOE_Write(nullptr, &out), RC_FAIL);
  EXPECT_EQ(s.SOE_Write(h, nullptr), RC_FAIL);

  // Record sets belong to their handle.
  QX_HANDLE other = a_.Session();
  EXPECT_EQ(s.SOE_GetNext(other, 0, &out), RC_BAD_RST);
  // A handle that is not connected cannot fetch.
  EXPECT_EQ(Api().QX_DisConnnect(h), RC_OK);
  EXPECT_EQ(s.SOE_GetNext(h, 0, &out), RC_NOT_CONNECTED);
  a_.daemon.Stop();
}

// ---- control relay ----------------------------------------------------------------------------

// A control service on 127.0.0.1: takes one datagram per call of Serve and
// answers as told.
class UdpResponder {
 public:
  bool Open() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    port_ = ntohs(a.sin_port);
    return true;
  }
  ~UdpResponder() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits up to 15 s for a datagram; keeps it in `got`, then sends `answer`
  // (its first `size` bytes) back unless size is 0.
  void Serve(const CtrlDatagram& answer, size_t size) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) return;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    uint8_t buf[2048];
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    got_size = static_cast<size_t>(n);
    memcpy(&got, buf, std::min(sizeof(got), static_cast<size_t>(n)));
    if (size == 0) return;
    uint8_t out[600];
    memset(out, 0, sizeof(out));
    memcpy(out, &answer, std::min(size, sizeof(answer)));
    sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  uint16_t Port() const { return port_; }

  CtrlDatagram got{};
  size_t got_size = 0;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

CtrlDatagram Answer(uint8_t result, uint8_t detail, uint16_t length, const std::string& text) {
  CtrlDatagram d;
  memset(&d, 0, sizeof(d));
  CtrlAnswer a;
  memset(&a, 0, sizeof(a));
  a.result = result;
  a.detail = detail;
  a.outLength = length;
  memcpy(a.text, text.data(), std::min(text.size(), sizeof(a.text)));
  for (size_t i = 0; i < sizeof(a.data); ++i) a.data[i] = static_cast<uint8_t>(i * 3);
  memcpy(d.body, &a, sizeof(a));
  CtrlDatagramSeal(d);
  return d;
}

TEST_F(Qel4ApiSystem, ControlRelayThroughTheServerToAUdpResponder) {
  QX_HANDLE admin = a_.Session();
  ASSERT_EQ(AddControlOperator(admin, "dispatcher", "pw"), RC_OK);
  QX_HANDLE h = a_.Session("dispatcher", "pw");
  const SystemApi& s = Sys();
  UdpResponder udp;
  ASSERT_TRUE(udp.Open());
  const uint8_t cmd[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out_byte = 0xEE;
  char out_text[96];
  int out_word = -5;
  uint8_t out_data[400];

  // Answered: the outputs come from the answer, the result is its result byte.
  {
    std::thread t([&] { udp.Serve(Answer(RC_CTRL_READONLY, 9, 321, "switch is read-only"), kCtrlDatagramSize); });
    const int rc = s.QX_ctrl(h, "127.0.0.1", udp.Port(), "plc7", "feeder.breaker", VT_INT32, 6, cmd, &out_byte,
                             out_text, &out_word, out_data);
    t.join();
    EXPECT_EQ(rc, RC_CTRL_READONLY);
    EXPECT_EQ(out_byte, 9);
    EXPECT_EQ(out_word, 321);
    EXPECT_STREQ(out_text, "switch is read-only");
    EXPECT_EQ(out_data[0], 0);
    EXPECT_EQ(out_data[399], static_cast<uint8_t>(399 * 3));
    // What the control service received: the command body, sealed.
    ASSERT_EQ(udp.got_size, kCtrlDatagramSize);
    EXPECT_TRUE(CtrlDatagramValid(udp.got));
    CtrlCommand c;
    memcpy(&c, udp.got.body, sizeof(c));
    EXPECT_STREQ(c.device, "plc7");
    EXPECT_STREQ(c.tag, "feeder.breaker");
    EXPECT_EQ(c.type, VT_INT32);
    EXPECT_EQ(c.length, 6);
    EXPECT_EQ(memcmp(c.data, cmd, 6), 0);
    EXPECT_EQ(c.data[6], 0);
  }
  // A text that fills its whole field arrives cut to 95 characters.
  {
    std::thread t([&] { udp.Serve(Answer(RC_OK, 0, 0, std::string(96, 'T')), kCtrlDatagramSize); });
    const int rc = s.QX_ctrl(h, "127.0.0.1", udp.Port(), "plc7", "t", VT_DIGITAL, 1, cmd, nullptr, out_text,
                             nullptr, nullptr);
    t.join();
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(std::string(out_text), std::string(95, 'T'));
  }
  // An answer of the wrong size is a communication failure of the relay.
  {
    std::thread t([&] { udp.Serve(Answer(RC_OK, 0, 0, "x"), kCtrlDatagramSize - 1); });
    const int rc = s.QX_ctrl(h, "127.0.0.1", udp.Port(), "plc7", "t", VT_DIGITAL, 1, cmd, &out_byte, out_text,
                             &out_word, nullptr);
    t.join();
    EXPECT_EQ(rc, RC_CTRL_COMM);
    EXPECT_EQ(out_byte, 0);
    EXPECT_EQ(out_text[0], '\0');
    EXPECT_EQ(out_word, 0);
  }
  // A target the settings do not allow: refused at once, nothing sent.
  EXPECT_EQ(s.QX_ctrl(h, "10.200.1.2", udp.Port(), "plc7", "t", VT_DIGITAL, 1, cmd, nullptr, nullptr, nullptr,
                      nullptr),
            RC_CTRL_COMM);

  // Arguments refused before any traffic.
  const std::string dev16(16, 'd'), tag80(80, 't'), addr16 = "127.000.000.0001";
  struct Case {
    const char* address;
    const char* device;
    const char* tag;
    int kind;
    int length;
    int rc;
  } const kCases[] = {
      {"127.0.0.1", "plc", "t", 8, 1, RC_CTRL_ARGS},
      {"127.0.0.1", "plc", "t", 0, 1, RC_CTRL_ARGS},
      {"127.0.0.1", "plc", "t", 1, 401, RC_CTRL_ARGS},
      {"127.0.0.1", "plc", "t", 1, 0, RC_CTRL_ARGS},
      {addr16.c_str(), "plc", "t", 1, 1, RC_CTRL_ARGS},
      {"127.0.0.1", dev16.c_str(), "t", 1, 1, RC_CTRL_ARGS},
      {"127.0.0.1", "plc", tag80.c_str(), 1, 1, RC_CTRL_ARGS},
      {nullptr, "plc", "t", 1, 1, RC_FAIL},
      {"127.0.0.1", nullptr, "t", 1, 1, RC_FAIL},
      {"127.0.0.1", "plc", nullptr, 1, 1, RC_FAIL},
  };
  uint8_t big[401] = {};
  for (const Case& c : kCases)
    EXPECT_EQ(s.QX_ctrl(h, c.address, udp.Port(), c.device, c.tag, c.kind, c.length, big, nullptr, nullptr, nullptr,
                        nullptr),
              c.rc)
        << c.kind << "/" << c.length;
  EXPECT_EQ(s.QX_ctrl(h, "127.0.0.1", udp.Port(), "plc", "t", 1, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
            RC_FAIL);

  // No answer: the server gives up after its wait (the one slow case).
  {
    std::thread t([&] { udp.Serve(Answer(RC_OK, 0, 0, ""), 0); });
    EXPECT_EQ(s.QX_ctrl(h, "127.0.0.1", udp.Port(), "plc7", "t", VT_DIGITAL, 1, cmd, &out_byte, nullptr, nullptr,
                        nullptr),
              RC_CTRL_TIMEOUT);
    t.join();
  }
  a_.daemon.Stop();
}

// ---- a killed server -----------------------------------------------------------------------

// The daemon killed with SIGKILL under a connected handle, idle or with a
// call waiting at the server, and started again on the same port: the next
// QX_Connect on that handle answers 0 only with a link that works, so the
// calls after it are served.
TEST_F(Qel4ApiSystem, ConnectAfterTheServerWasKilledGivesAWorkingLink) {
  const SystemApi& s = Sys();
  struct Case {
    const char* what;
    bool in_call;
  };
  const Case kCases[] = {{"idle", false}, {"in a call", true}, {"idle again", false}};
  // The control right is the relay's; the administrators' role lacks it.
  ASSERT_EQ(AddControlOperator(a_.Session(), "dispatcher", "pw"), RC_OK);
  QX_HANDLE h = a_.Session("dispatcher", "pw");
  ASSERT_NE(h, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(s.Heart_TestConnect(h), RC_OK);
    UdpResponder udp;
    ASSERT_TRUE(udp.Open());
    std::atomic<int> call_rc{-1};
    std::thread call;
    if (c.in_call) {
      // A control request keeps the server waiting for its device's answer;
      // its datagram reaching the test shows the request is at the server.
      call = std::thread([&] {
        const uint8_t cmd[1] = {1};
        call_rc = s.QX_ctrl(h, "127.0.0.1", udp.Port(), "plc", "t", VT_DIGITAL, 1, cmd, nullptr, nullptr, nullptr,
                            nullptr);
      });
      udp.Serve(Answer(RC_OK, 0, 0, ""), 0);
      EXPECT_EQ(udp.got_size, kCtrlDatagramSize) << "the request reached the server";
    }
    const bool killed = a_.daemon.Kill();
    if (call.joinable()) call.join();
    ASSERT_TRUE(killed);
    if (c.in_call) {
      EXPECT_EQ(call_rc, RC_NOT_CONNECTED);
    }
    std::string out;
    ASSERT_TRUE(a_.daemon.Start(&out)) << out;

    ASSERT_EQ(Api().QX_Connect(h, "127.0.0.1", static_cast<short>(a_.daemon.Port()), "dispatcher", "pw"), RC_OK);
    int connected = -1;
    EXPECT_EQ(Api().QX_IsConnnect(h, &connected), RC_OK);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(s.Heart_TestConnect(h), RC_OK);
    int w1 = 0, w2 = 0, w3 = -1, w4 = 0, count = -1;
    std::vector<ConnInfoEntry> conns(16);
    ASSERT_EQ(s.QX_GetSysInfo(h, &w1, &w2, &w3, &w4, conns.data(), 16, &count), RC_OK);
    EXPECT_EQ(count, 1) << "the new server sees this handle's link alone";
  }
}

// ---- heartbeat, server information, volumes ----------------------------------------------------------

TEST_F(Qel4ApiSystem, HeartbeatAndSystemInformationWithThreeHandles) {
  const SystemApi& s = Sys();
  QX_HANDLE h1 = a_.Session();
  QX_HANDLE h2 = a_.Session();
  QX_HANDLE h3 = a_.Session();
  EXPECT_EQ(s.Heart_TestConnect(h1), RC_OK);
  QX_HANDLE idle = Api().QX_Create();
  a_.handles.push_back(idle);
  EXPECT_EQ(s.Heart_TestConnect(idle), RC_NOT_CONNECTED);
  EXPECT_EQ(s.Heart_TestConnect(nullptr), RC_FAIL);

  int w1 = 0, w2 = 0, w3 = -1, w4 = -1, count = -1;
  ConnInfoEntry entries[8];
  memset(entries, 0x5A, sizeof(entries));
  ASSERT_EQ(s.QX_GetSysInfo(h2, &w1, &w2, &w3, &w4, entries, 8, &count), RC_OK);
  EXPECT_EQ(w1, 4000);
  EXPECT_EQ(w2, 512);
  EXPECT_EQ(w3, 0);
  EXPECT_EQ(w4, 0);
  ASSERT_EQ(count, 3);
  std::set<uint32_t> wids;
  for (int i = 0; i < count; ++i) {
    wids.insert(entries[i].wid);
    EXPECT_STREQ(entries[i].peer, "127.0.0.1");
    EXPECT_STREQ(entries[i].user, "admin");
    EXPECT_NE(entries[i].port, 0);
  }
  EXPECT_EQ(wids.size(), 3u);
  EXPECT_EQ(entries[3].wid, 0x5A5A5A5Au) << "nothing written past the entries";
  // Room for two: two entries.
  ASSERT_EQ(s.QX_GetSysInfo(h3, &w1, &w2, &w3, &w4, entries, 2, &count), RC_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(s.QX_GetSysInfo(h3, &w1, &w2, &w3, &w4, nullptr, 2, &count), RC_FAIL);
  EXPECT_EQ(s.QX_GetSysInfo(idle, &w1, &w2, &w3, &w4, entries, 2, &count), RC_NOT_CONNECTED);
  EXPECT_EQ(count, 0);

  // A closed handle leaves the list.
  ASSERT_EQ(Api().QX_DisConnnect(h3), RC_OK);
  for (int tries = 0; tries < 100; ++tries) {
    ASSERT_EQ(s.QX_GetSysInfo(h1, &w1, &w2, &w3, &w4, entries, 8, &count), RC_OK);
    if (count == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count, 2);

  // With the server gone the heartbeat reports the broken link.
  ASSERT_TRUE(a_.daemon.Stop());
  int rc = RC_OK;
  for (int tries = 0; tries < 3 && rc == RC_OK; ++tries) rc = s.Heart_TestConnect(h1);
  EXPECT_EQ(rc, RC_NOT_CONNECTED);
}

TEST_F(Qel4ApiSystem, VolumesLoadUnloadAndList) {
  const SystemApi& s = Sys();
  QX_HANDLE h = a_.Session();
  VolumeEntry tab[16];
  int count = -1;
  ASSERT_EQ(s.QX_VolGetTab(h, tab, 16, &count), RC_OK);
  const int before = count;
  // History in March 2024 makes its volume.
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("v.num", VT_FLOAT64)));
  constexpr int kN = 400;
  CBaseVal samples[kN];
  memset(samples, 0, sizeof(samples));
  for (int i = 0; i < kN; ++i) {
    samples[i].time = kMarch2024 + (i + 1) * 60 * kSecond;
    samples[i].type = VT_FLOAT64;
    samples[i].value.f64 = 1.5 * i;
  }
  int64_t last = 0;
  ASSERT_EQ(s.QXK_WriteHisBaseYbVals(h, "v.num", samples, kN, &last), RC_OK);
  EXPECT_EQ(last, samples[kN - 1].time);

  auto state_of = [&](uint32_t volume) -> int {
    int n = 0;
    EXPECT_EQ(s.QX_VolGetTab(h, tab, 16, &n), RC_OK);
    for (int i = 0; i < n; ++i)
      if (tab[i].volume == volume) return static_cast<int>(tab[i].state);
    return -1;
  };
  // The samples reach their volume from the tag's pending list.
  for (int tries = 0; tries < 200 && state_of(202403) < 0; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state_of(202403), VS_ONLINE);
  ASSERT_EQ(s.QX_VolGetTab(h, tab, 16, &count), RC_OK);
  EXPECT_EQ(count, before + 1);
  EXPECT_EQ(VolumeFileName(tab[count - 1]).empty(), false);

  EXPECT_EQ(s.QX_VolDown(h, 202403), RC_OK);
  EXPECT_EQ(state_of(202403), VS_OFFLINE);
  EXPECT_EQ(s.QX_VolLoad(h, 202403), RC_OK);
  EXPECT_EQ(state_of(202403), VS_ONLINE);
  // The samples are still there after the round trip.
  CBaseVal back[8];
  ASSERT_EQ(s.QXK_GetHisBaseYbVal(h, "v.num", samples[2].time, back, 8, &count), RC_OK);
  ASSERT_EQ(count, 8);
  EXPECT_EQ(back[0].time, samples[2].time);
  EXPECT_EQ(back[1].value.f64, 4.5);
  // A month that has no volume is not loaded.
  EXPECT_NE(s.QX_VolLoad(h, 209901), RC_OK);
  // Room for none is refused; room for one gives one.
  EXPECT_EQ(s.QX_VolGetTab(h, tab, 0, &count), RC_FAIL);
  ASSERT_EQ(s.QX_VolGetTab(h, tab, 1, &count), RC_OK);
  EXPECT_EQ(count, 1);

  // An operator without the administrator's right is refused, and told so
  // rather than shown an empty table.
  ActRecord role;
  memset(&role, 0, sizeof(role));
  strcpy(role.name, "readers");
  role.rights = RIGHT_READ;
  ASSERT_EQ(Api().QX_OptAddAct(h, &role), RC_OK);
  OptRecord op;
  memset(&op, 0, sizeof(op));
  strcpy(op.name, "reader");
  strcpy(op.role, "readers");
  Md5String("pw", op.digest);
  op.enabled = 1;
  ASSERT_EQ(Api().QX_OptAddOpt(h, &op), RC_OK);
  QX_HANDLE reader = a_.Session("reader", "pw");
  count = -1;
  EXPECT_EQ(s.QX_VolGetTab(reader, tab, 16, &count), RC_NO_RIGHT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(s.QX_VolDown(reader, 202403), RC_NO_RIGHT);
  EXPECT_EQ(state_of(202403), VS_ONLINE);
  a_.daemon.Stop();
}

// ---- backup transfer between two servers ------------------------------------------------------------

std::vector<CBaseVal> ReadAllBase(QX_HANDLE h, const char* name, QelTime from) {
  std::vector<CBaseVal> all;
  CBaseVal page[1024];
  for (int guard = 0; guard < 100; ++guard) {
    int n = -1;
    const int rc = Sys().QXK_GetHisBaseYbVal(h, name, from, page, 1024, &n);
    EXPECT_EQ(rc, RC_OK) << name;
    if (rc != RC_OK || n <= 0) break;
    all.insert(all.end(), page, page + n);
    from = page[n - 1].time + 1;
  }
  return all;
}

std::vector<CVarVal> ReadAllVar(QX_HANDLE h, const char* name, QelTime after) {
  std::vector<CVarVal> all;
  CVarVal page[32];
  for (int guard = 0; guard < 100; ++guard) {
    int n = -1;
    const int rc = Sys().QXK_VarBakRead(h, name, after, page, 32, &n);
    if (rc != RC_OK || n <= 0) break;
    all.insert(all.end(), page, page + n);
    after = page[n - 1].time;
  }
  return all;
}

std::vector<SoeRecord> ReadAllSoe(QX_HANDLE h) {
  std::vector<SoeRecord> all;
  QelTime after = 0;
  uint32_t key = 0;
  SoeRecord r;
  for (int guard = 0; guard < 10000; ++guard) {
    const int rc = Sys().QXK_SoeGetNextForBak(h, after, key, &r);
    if (rc != RC_OK) {
      EXPECT_EQ(rc, RC_NO_DATA);
      break;
    }
    all.push_back(r);
    after = r.time;
    key = static_cast<uint32_t>(r.key);
  }
  return all;
}

// String and blob items copied with the backup transfers are the source's
// items byte for byte: type byte (as the value write sent it), quality,
// length (also a full 1000 bytes into a STRING tag) and data, whether an
// item is newer than the target tag's current value or back-filled behind it.
TEST_F(Qel4ApiSystem, VarBackupCopyKeepsEveryByteOfEveryItem) {
  const SystemApi& s = Sys();
  ASSERT_TRUE(b_.Start());
  QX_HANDLE src = a_.Session();
  QX_HANDLE dst = b_.Session();
  struct Case {
    const char* tag;
    uint8_t type;
  };
  const Case kCases[] = {{"v.str", VT_STRING}, {"v.blob", VT_BLOB}};
  const QelTime first = kMonthEdge - 900 * kSecond;
  constexpr int kItems = 24;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    for (QX_HANDLE h : {src, dst}) ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef(c.tag, c.type)));
    // Across the month edge; lengths 1, ..., with 1000 and 999 among them.
    for (int i = 0; i < kItems; ++i) {
      const size_t len = i == 5 ? 1000 : i == 6 ? 999 : 1 + static_cast<size_t>(i) * 37;
      std::string data(len, '\0');
      for (size_t k = 0; k < len; ++k) data[k] = static_cast<char>(c.type == VT_BLOB ? (k * 7 + i) % 256 : 'A' + (k + i) % 26);
      ASSERT_EQ(Api().QX_WriteRealVar(src, c.tag, c.type, 0, first + i * 80 * kSecond, i % 3, data.data(),
                                      static_cast<int>(len)),
                RC_OK)
          << i;
    }
    const std::vector<CVarVal> from = ReadAllVar(src, c.tag, first - kSecond);
    ASSERT_EQ(from.size(), static_cast<size_t>(kItems));
    // The newer half first, so the older half is back-filled behind the
    // target's current value.
    const int half = kItems / 2;
    int stored = -1;
    ASSERT_EQ(s.QXK_VarBakWrite(dst, c.tag, from.data() + half, kItems - half, &stored), RC_OK);
    EXPECT_EQ(stored, kItems - half);
    ASSERT_EQ(s.QXK_VarBakWrite(dst, c.tag, from.data(), half, &stored), RC_OK);
    EXPECT_EQ(stored, half);
    const std::vector<CVarVal> to = ReadAllVar(dst, c.tag, first - kSecond);
    ASSERT_EQ(to.size(), from.size());
    for (size_t i = 0; i < to.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(to[i].type, from[i].type);
      EXPECT_EQ(to[i].length, from[i].length);
      EXPECT_EQ(memcmp(&to[i], &from[i], sizeof(CVarVal)), 0);
    }
    // The target's current value is its newest item, in the tag's own type.
    CVarVal cur;
    ASSERT_EQ(Api().QX_ReadRealVar(dst, c.tag, &cur), RC_OK);
    EXPECT_EQ(cur.time, from.back().time);
    EXPECT_EQ(cur.type, c.type);
  }
}

TEST_F(Qel4ApiSystem, BackupCopiesHistoryAndSoeFromOneServerToAnother) {
  const SystemApi& s = Sys();
  ASSERT_TRUE(b_.Start());
  QX_HANDLE src = a_.Session();
  QX_HANDLE dst = b_.Session();
  for (QX_HANDLE h : {src, dst}) {
    ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("k.num", VT_FLOAT64)));
    ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("k.str", VT_STRING)));
  }
  // Numeric history across the end of February 2024, written on the source
  // in two batches (the second makes its samples more than one chunk).
  const QelTime start = kMonthEdge - 600 * kSecond;
  constexpr int kNum = 2500;
  std::vector<CBaseVal> num(kNum);
  memset(num.data(), 0, num.size() * sizeof(CBaseVal));
  for (int i = 0; i < kNum; ++i) {
    num[i].time = start + i * kSecond;
    num[i].type = VT_FLOAT64;
    num[i].quality = static_cast<uint8_t>(i % 3);
    num[i].value.f64 = (i % 2 == 0 ? 1.0 : -1.0) * (i + 0.25);
  }
  int64_t last = 0;
  ASSERT_EQ(s.QXK_WriteHisBaseYbVals(src, "k.num", num.data(), kNum, &last), RC_OK);
  EXPECT_EQ(last, num.back().time) << "the reply time is a whole int64";
  // Strings across the same edge, as current values in order.
  constexpr int kStr = 40;
  for (int i = 0; i < kStr; ++i) {
    const std::string text = "state " + std::to_string(i) + std::string(static_cast<size_t>(i * 7), '#');
    ASSERT_EQ(Api().QX_WriteRealVar(src, "k.str", VT_STRING, 0, kMonthEdge + (i - 20) * 30 * kSecond, i % 2,
                                    text.data(), static_cast<int>(text.size())),
              RC_OK)
        << i;
  }
  // SOE records, some sharing a time.
  for (int i = 0; i < 120; ++i) {
    SoeRecord r = Soe(kMonthEdge + (i / 2 - 30) * kSecond, i % 5, "bay" + std::to_string(i % 4), "e" + std::to_string(i));
    ASSERT_EQ(s.SOE_Write(src, &r), RC_OK);
  }

  // Copy numeric samples page by page; the target tag has no chain yet.
  const std::vector<CBaseVal> from_src = ReadAllBase(src, "k.num", start - 100);
  ASSERT_EQ(from_src.size(), static_cast<size_t>(kNum));
  for (size_t first = 0; first < from_src.size(); first += 1024) {
    const int n = static_cast<int>(std::min<size_t>(1024, from_src.size() - first));
    ASSERT_EQ(s.QXK_WriteHisBaseYbVals(dst, "k.num", from_src.data() + first, n, &last), RC_OK);
    EXPECT_EQ(last, from_src[first + n - 1].time);
  }
  const std::vector<CBaseVal> on_dst = ReadAllBase(dst, "k.num", start - 100);
  ASSERT_EQ(on_dst.size(), from_src.size());
  for (size_t i = 0; i < on_dst.size(); ++i) {
    ASSERT_EQ(on_dst[i].time, num[i].time) << i;
    ASSERT_EQ(on_dst[i].value.f64, num[i].value.f64) << i;
    ASSERT_EQ(on_dst[i].type, VT_FLOAT64) << i;
    ASSERT_EQ(on_dst[i].quality, num[i].quality) << i;
    ASSERT_EQ(on_dst[i].status, 0) << i;
  }

  // Copy string history in batches of at most 32 items.
  const std::vector<CVarVal> vsrc = ReadAllVar(src, "k.str", kMonthEdge - 3600 * kSecond);
  ASSERT_EQ(vsrc.size(), static_cast<size_t>(kStr));
  for (size_t first = 0; first < vsrc.size(); first += 32) {
    const int n = static_cast<int>(std::min<size_t>(32, vsrc.size() - first));
    int stored = -1;
    ASSERT_EQ(s.QXK_VarBakWrite(dst, "k.str", vsrc.data() + first, n, &stored), RC_OK);
    EXPECT_EQ(stored, n);
  }
  const std::vector<CVarVal> vdst = ReadAllVar(dst, "k.str", kMonthEdge - 3600 * kSecond);
  ASSERT_EQ(vdst.size(), vsrc.size());
  for (size_t i = 0; i < vdst.size(); ++i) {
    const std::string want = "state " + std::to_string(i) + std::string(i * 7, '#');
    EXPECT_EQ(vdst[i].time, kMonthEdge + (static_cast<int>(i) - 20) * 30 * kSecond) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vdst[i].data), vdst[i].length), want) << i;
    EXPECT_EQ(vdst[i].type, vsrc[i].type) << i;
    EXPECT_EQ(vdst[i].quality, i % 2);
  }

  // Copy SOE records twice: the second copy stores nothing new.
  const std::vector<SoeRecord> ssrc = ReadAllSoe(src);
  ASSERT_EQ(ssrc.size(), 120u);
  for (int pass = 0; pass < 2; ++pass)
    for (const SoeRecord& r : ssrc) ASSERT_EQ(s.QXK_SoeBakWrite(dst, &r), RC_OK);
  const std::vector<SoeRecord> sdst = ReadAllSoe(dst);
  ASSERT_EQ(sdst.size(), ssrc.size());
  for (size_t i = 0; i < sdst.size(); ++i) {
    EXPECT_EQ(memcmp(&sdst[i], &ssrc[i], sizeof(SoeRecord)), 0) << i;
    EXPECT_EQ(std::string(sdst[i].des), "e" + std::to_string(i));
  }

  // Refusals reach the caller.
  CBaseVal page[4];
  int n = -1;
  EXPECT_EQ(s.QXK_GetHisBaseYbVal(dst, "k.none", start, page, 4, &n), RC_NO_TAG);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s.QXK_GetHisBaseYbVal(dst, "k.num", kQelTimeMax - 10, page, 4, &n), RC_OK) << "nothing later";
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s.QXK_WriteHisBaseYbVals(dst, "k.none", num.data(), 1, &last), RC_NO_TAG);
  const std::string long_name(80, 'k');
  EXPECT_EQ(s.QXK_WriteHisBaseYbVals(dst, long_name.c_str(), num.data(), 1, &last), RC_FAIL);
  EXPECT_EQ(s.QXK_WriteHisBaseYbVals(dst, "k.num", num.data(), 0, &last), RC_FAIL);
  a_.daemon.Stop();
  b_.daemon.Stop();
}

}  // namespace
