// CMD_CTRL, the volume commands and CMD_GETSYSINFO over the wire against an
// in-process server: replies, rights, length rules, refused targets and the
// log line they leave, and other clients being served while a relay waits.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/ctrl_records.h"
#include "common/digest.h"
#include "common/sysinfo_records.h"
#include "common/volume_entry.h"
#include "server/service/cmd_ctrl.h"
#include "server/service/cmd_table.h"
#include "server/service/srv_main.h"
#include "server/service/tests/fake_acq.h"
#include "testsupport/raw_client.h"
#include "server/service/tests/srv_fixture.h"
#include "server/storage/history/tests/vol_set_access.h"

namespace {

using qel_test::Bytes;
using qel_test::FakeAcq;
using qel_test::Frame;
using qel_test::RawClient;
using Act = FakeAcq::Act;

// Shared by the three operators that StartServer adds; the built-in admin has its own password.
constexpr char kPassword[] = "pw";

// The CMD_CTRL payload for the service at address:port.
Bytes CtrlPayload(const char* address, uint32_t port) {
  CtrlRequest r;
  memset(&r, 0, sizeof(r));
  // Cut to the field like the server's own view of it: a shorter address is ended by the zeros
  // from memset.
  memcpy(r.address, address, std::min(strlen(address), sizeof(r.address)));
  r.port = port;
  CtrlCommand c;
  memset(&c, 0, sizeof(c));
  memcpy(c.device, "dev9", 4);
  memcpy(c.tag, "breaker.close", 13);
  c.type = 2;
  c.length = 4;
  c.data[0] = 0x2A;
  memcpy(r.command, &c, sizeof(c));
  // Has to follow the last field change, because it covers everything behind the CRC word.
  r.crc = Crc32(reinterpret_cast<const uint8_t*>(&r) + 4, sizeof(r) - 4);
  Bytes b(sizeof(r));
  memcpy(b.data(), &r, sizeof(r));
  return b;
}

Bytes Word(uint32_t v) {
  Bytes b(4);
  FrameStoreLe32(b.data(), v);
  return b;
}

// Months are decimal numbers of year and month, so January needs its own case: 202501 gives (2025
// - 1) * 100 + 12 = 202412, while 202503 simply gives 202502.
uint32_t PrevMonth(uint32_t month) { return month % 100 == 1 ? (month / 100 - 1) * 100 + 12 : month - 1; }

class WireTest : public ::testing::Test {
 protected:
  // The relay is reached through a global function and not through the fixture's server, so a
  // shortened wait would carry over into later tests in the same process.
  void TearDown() override { ServerCtrlRelay().SetWaitMs(CCtrlRelay::kWaitMs); }

  // The server with three more roles and one operator in each: ctl (read and
  // control), reader (read), none (no rights).
  void StartServer(const std::string& ini = "") {
    ASSERT_TRUE(srv_.Start(ini));
    CSrv_Opt& opt = srv_.Srv().Opt();
    // The roles are added first because each operator below names one of them.
    ASSERT_EQ(opt.AddAct("ctrlrole", "", RIGHT_READ | RIGHT_CTRL), RC_OK);
    ASSERT_EQ(opt.AddAct("readers", "", RIGHT_READ), RC_OK);
    ASSERT_EQ(opt.AddAct("nobody", "", 0), RC_OK);
    uint8_t digest[16];
    // Operators are stored with the digest of the password, while LoginAs hands over the plain
    // text.
    Md5String(kPassword, digest);
    ASSERT_EQ(opt.AddOpt("ctl", "", "ctrlrole", 1, digest), RC_OK);
    ASSERT_EQ(opt.AddOpt("reader", "", "readers", 1, digest), RC_OK);
    ASSERT_EQ(opt.AddOpt("none", "", "nobody", 1, digest), RC_OK);
  }

  bool LoginAs(RawClient& c, const std::string& user) {
    return qel_test::RawLogin(c, srv_.Port(), user, user == "admin" ? qel_test::kAdminPassword : kPassword);
  }

  // What the server has logged: the buffered lines, then the files.
  std::string LogText() {
    // The buffer is read before the files. A line written out between the two reads then shows up
    // twice, not zero times, which does no harm to a text search.
    std::string text = srv_.Srv().Log().BufferedText();
    const std::string dir = srv_.Dir() + "work/logs/";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + e->d_name);
        std::stringstream ss;
        ss << f.rdbuf();
        text += ss.str();
      }
      closedir(d);
    }
    return text;
  }

  std::map<uint32_t, VolumeEntry> VolTab(RawClient& c) {
    std::map<uint32_t, VolumeEntry> out;
    Frame r;
    EXPECT_TRUE(c.Request(GRP_VOL, CMD_VOLGETTAB, {}, r));
    // A reply carries the request's group plus 112; the fixed 192, 197 and 160 in other tests are
    // such sums.
    EXPECT_EQ(r.group, GRP_VOL + 112);
    EXPECT_EQ(r.status, RC_OK);
    EXPECT_EQ(r.payload.size() % sizeof(VolumeEntry), 0u);
    // The bound leaves out an incomplete last entry, so a payload of odd length is reported above
    // without being read past its end.
    for (size_t at = 0; at + sizeof(VolumeEntry) <= r.payload.size(); at += sizeof(VolumeEntry)) {
      VolumeEntry e;
      memcpy(&e, r.payload.data() + at, sizeof(e));
      // Keyed by volume number: two entries for one volume would collapse, so the size of the map
      // counts distinct volumes.
      out[e.volume] = e;
    }
    return out;
  }

  // The payload word of a load or unload.
  uint32_t VolOp(RawClient& c, uint8_t sub, uint32_t number) {
    Frame r;
    EXPECT_TRUE(c.Request(GRP_VOL, sub, Word(number), r));
    // Two results are kept apart: the status says that the command was carried out, the payload
    // word whether the operation worked, 0 for done and 1 for not.
    EXPECT_EQ(r.status, RC_OK);
    EXPECT_EQ(r.payload.size(), 4u);
    // The fallback is neither 0 nor 1, so a reply of the wrong size also fails the caller's
    // comparison.
    return r.payload.size() == 4 ? FrameLoadLe32(r.payload.data()) : 0xFFFFFFFFu;
  }

  qel_test::TestServer srv_;
};

// ---- control relay ------------------------------------------------------------------------

TEST_F(WireTest, CtrlAnswerReachesClientWhole) {
  StartServer();
  FakeAcq acq;
  ASSERT_TRUE(acq.Ok());
  RawClient c;
  ASSERT_TRUE(LoginAs(c, "ctl"));
  for (Act act : {Act::kGood, Act::kFullText}) {
    // The stray answer from the wrong port comes first in both rounds and must not reach the
    // client.
    acq.SetScript({{Act::kWrongPort}, {act}});
    Frame r;
    ASSERT_TRUE(c.Request(GRP_CTRL, CMD_CTRL, CtrlPayload("127.0.0.1", acq.Port()), r));
    EXPECT_EQ(r.group, 192);
    EXPECT_EQ(r.sub, CMD_CTRL);
    EXPECT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), kCtrlDatagramSize);
    CtrlDatagram sent = acq.LastAnswer();
    uint8_t* raw = reinterpret_cast<uint8_t*>(&sent);
    // The fake remembers its answer with the text unended, so the expected copy needs the same cut
    // the relay makes. That cut changes the CRC too, which is why the comparison below starts at
    // offset 4.
    raw[kCtrlAnswerTextEnd] = 0;
    // What the client checks: the CRC of what it got, then the body.
    EXPECT_EQ(FrameLoadLe32(r.payload.data()), Crc32(r.payload.data() + 4, kCtrlBodySize));
    EXPECT_EQ(memcmp(r.payload.data() + 4, raw + 4, kCtrlBodySize), 0);
    EXPECT_EQ(r.payload[4], FakeAcq::kResult);
  }
  // The command went out as sent, twice.
  auto got = acq.Received();
  // Both rounds use the same fake, which collects what it receives across scripts.
  ASSERT_EQ(got.size(), 2u);
  const Bytes req = CtrlPayload("127.0.0.1", acq.Port());
  // The command lies at offset 24 of the request, behind the CRC, the 16-byte address and the
  // port. Its 500 bytes must match the datagram's body.
  EXPECT_EQ(memcmp(got[1].data() + 4, req.data() + 24, kCtrlBodySize), 0);
}

TEST_F(WireTest, CtrlFailuresCarryOnlyTheStatus) {
  StartServer();
  // Makes the three timeout cases short and keeps the 1000 ms answer late; TearDown restores the
  // normal wait.
  ServerCtrlRelay().SetWaitMs(300);
  RawClient c;
  ASSERT_TRUE(LoginAs(c, "ctl"));
  struct Case {
    const char* name;
    std::vector<FakeAcq::Step> script;
    uint8_t status;
  };
  const Case cases[] = {
      {"silent", {}, RC_CTRL_TIMEOUT},
      {"late", {{Act::kDelay, 1000}, {Act::kGood}}, RC_CTRL_TIMEOUT},
      {"bad crc only", {{Act::kBadCrc}}, RC_CTRL_TIMEOUT},
      {"503 bytes", {{Act::kSize, 503}}, RC_CTRL_COMM},
      {"505 bytes", {{Act::kSize, 505}}, RC_CTRL_COMM},
  };
  for (const Case& k : cases) {
    // With a fake and port per case, a delayed answer from one case cannot be taken for the answer
    // of the next.
    FakeAcq acq;
    ASSERT_TRUE(acq.Ok());
    acq.SetScript(k.script);
    Frame r;
    ASSERT_TRUE(c.Request(GRP_CTRL, CMD_CTRL, CtrlPayload("127.0.0.1", acq.Port()), r)) << k.name;
    EXPECT_EQ(r.group, 192) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    // A client can tell failure by the status alone; no partial or rejected datagram may be passed
    // on.
    EXPECT_TRUE(r.payload.empty()) << k.name;
  }
}

TEST_F(WireTest, CtrlToTargetNotAllowedIsRefusedAndLogged) {
  StartServer("ctrl_allow = 127.0.0.1\n");
  FakeAcq far("127.0.0.2");
  FakeAcq near;
  ASSERT_TRUE(far.Ok());
  ASSERT_TRUE(near.Ok());
  far.SetScript({{Act::kGood}});
  near.SetScript({{Act::kGood}});
  RawClient c;
  ASSERT_TRUE(LoginAs(c, "ctl"));
  Frame r;
  ASSERT_TRUE(c.Request(GRP_CTRL, CMD_CTRL, CtrlPayload("127.0.0.2", far.Port()), r));
  EXPECT_EQ(r.status, RC_CTRL_COMM);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_FALSE(far.WaitReceived(1, 200));
  const std::string line = "Control relay refused: target not allowed, target \"127.0.0.2\" port " +
                           std::to_string(far.Port()) + ", user ctl";
  // The line has to name target, port and user, and the log text is printed if the search fails.
  EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
  // An address that is not dotted text is refused and logged too.
  ASSERT_TRUE(c.Request(GRP_CTRL, CMD_CTRL, CtrlPayload("local\nhost", near.Port()), r));
  EXPECT_EQ(r.status, RC_CTRL_COMM);
  // The line break sent in the address must appear as a question mark, so that request data cannot
  // start a log line of its own.
  EXPECT_NE(LogText().find("Control relay refused: bad target, target \"local?host\""), std::string::npos);
  // The allowed address still works.
  ASSERT_TRUE(c.Request(GRP_CTRL, CMD_CTRL, CtrlPayload("127.0.0.1", near.Port()), r));
  EXPECT_EQ(r.status, RC_OK);
  // The malformed request named this port as well, so a count of one shows that it sent nothing.
  EXPECT_EQ(near.Received().size(), 1u);
}

TEST_F(WireTest, OtherClientsAreServedWhileARelayWaits) {
  StartServer();
  FakeAcq acq;
  ASSERT_TRUE(acq.Ok());
  acq.SetScript({{Act::kHold}, {Act::kGood}});
  RawClient a, b;
  ASSERT_TRUE(LoginAs(a, "ctl"));
  ASSERT_TRUE(LoginAs(b, "reader"));
  // Sent without waiting for the reply, since Request would block until the relay ends. The 5 is
  // the request id checked at the end.
  ASSERT_TRUE(a.SendRaw(qel_test::MakeFrame(GRP_CTRL, CMD_CTRL, 5, CtrlPayload("127.0.0.1", acq.Port()))));
  // Without this wait the other client might be served before the relay had even begun, and the
  // test would prove nothing.
  ASSERT_TRUE(acq.WaitReceived(1));
  Frame r;
  ASSERT_TRUE(b.Request(GRP_HEART, CMD_HEART, {}, r));
  EXPECT_EQ(r.group, 197);
  ASSERT_TRUE(b.Request(GRP_OPT, CMD_GETSYSINFO, {}, r));
  EXPECT_EQ(r.status, RC_OK);
  // The relay is still waiting: nothing has come back to its client.
  EXPECT_TRUE(a.Silent(0));
  acq.Release();
  ASSERT_TRUE(a.Receive(r));
  EXPECT_EQ(r.group, 192);
  // The delayed reply must still carry the id of its own request, or the client could not match
  // the two.
  EXPECT_EQ(r.RequestId(), 5);
  EXPECT_EQ(r.status, RC_OK);
  EXPECT_EQ(r.payload.size(), kCtrlDatagramSize);
}

// ---- rights and lengths ----------------------------------------------------------------------

TEST_F(WireTest, RightsAreCheckedBeforeAnything) {
  StartServer();
  FakeAcq acq;
  ASSERT_TRUE(acq.Ok());
  // The fake is ready to answer, so a control request that slipped past the rights check would be
  // noticed by the final wait.
  acq.SetScript({{Act::kGood}});
  struct Case {
    const char* user;
    uint8_t group;
    uint8_t sub;
    Bytes payload;
  };
  const Case cases[] = {
      // "administrators" holds every right but the control right.
      {"admin", GRP_CTRL, CMD_CTRL, CtrlPayload("127.0.0.1", acq.Port())},
      {"reader", GRP_VOL, CMD_VOLLOAD, Word(202001)},
      {"reader", GRP_VOL, CMD_VOLDOWN, Word(202001)},
      {"reader", GRP_VOL, CMD_VOLGETTAB, {}},
      {"ctl", GRP_VOL, CMD_VOLGETTAB, {}},
      {"none", GRP_OPT, CMD_GETSYSINFO, {}},
  };
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_TRUE(LoginAs(c, k.user)) << k.user;
    Frame r;
    ASSERT_TRUE(c.Request(k.group, k.sub, k.payload, r)) << k.user;
    // The sum is an int; the cast brings it back to the single byte that the frame carries.
    EXPECT_EQ(r.group, static_cast<uint8_t>(k.group + 112));
    EXPECT_EQ(r.sub, k.sub);
    EXPECT_EQ(r.status, RC_NO_RIGHT) << k.user << " " << int(k.sub);
    EXPECT_TRUE(r.payload.empty());
  }
  // Looks for 100 ms at the receiving end: a reply of "no right" alone would not show that the
  // command stayed unsent.
  EXPECT_FALSE(acq.WaitReceived(1, 100));
}

TEST_F(WireTest, WrongLengthsGetFrameError) {
  StartServer();
  FakeAcq acq;
  ASSERT_TRUE(acq.Ok());
  acq.SetScript({{Act::kGood}});
  Bytes ctrl = CtrlPayload("127.0.0.1", acq.Port());
  // One byte under and, below, one over the 524 of a request: the length must match exactly, not
  // just suffice.
  Bytes shortCtrl(ctrl.begin(), ctrl.end() - 1);
  Bytes longCtrl = ctrl;
  longCtrl.push_back(0);
  struct Case {
    const char* user;
    uint8_t group;
    uint8_t sub;
    Bytes payload;
  };
  // Each user holds the right for the command it sends, so the rights check passes and the length
  // is what gets rejected. An empty request is wrong for a load, and a single byte is wrong for a
  // listing.
  const Case cases[] = {
      {"ctl", GRP_CTRL, CMD_CTRL, shortCtrl},
      {"ctl", GRP_CTRL, CMD_CTRL, longCtrl},
      {"ctl", GRP_CTRL, CMD_CTRL, {}},
      {"admin", GRP_VOL, CMD_VOLLOAD, {1, 2, 3}},
      {"admin", GRP_VOL, CMD_VOLLOAD, {1, 2, 3, 4, 5}},
      {"admin", GRP_VOL, CMD_VOLDOWN, {}},
      {"admin", GRP_VOL, CMD_VOLDOWN, {1, 2, 3, 4, 5}},
      {"admin", GRP_VOL, CMD_VOLGETTAB, {0}},
      {"reader", GRP_OPT, CMD_GETSYSINFO, {0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    RawClient c;
    ASSERT_TRUE(LoginAs(c, k.user));
    Frame r;
    ASSERT_TRUE(c.Request(k.group, k.sub, k.payload, r));
    EXPECT_EQ(r.group, static_cast<uint8_t>(k.group + 112));
    EXPECT_EQ(r.status, RC_BAD_FRAME) << int(k.sub) << " len " << k.payload.size();
    EXPECT_TRUE(r.payload.empty());
  }
  EXPECT_FALSE(acq.WaitReceived(1, 100));
}

// ---- volumes ----------------------------------------------------------------------------------

TEST_F(WireTest, VolumesLoadUnloadAndList) {
  StartServer();
  RawClient c;
  ASSERT_TRUE(LoginAs(c, "admin"));
  EXPECT_TRUE(VolTab(c).empty());

  // Taken from the clock so that the test works in whatever month it runs; both months are worked
  // out once, and a change of month during the test does not matter.
  const uint32_t m0 = CVolSet::MonthOf(NowTenths());
  const uint32_t m1 = PrevMonth(m0);
  {
    CVolSet& vs = srv_.Srv().VolSet();
    // The scope covers just the two accesses and ends with the block, before the client's next
    // requests make the server use the same volume set.
    CVolSet::ReadScope lk(vs);
    ASSERT_NE(VolSetTestAccess::GetDataVol(vs, m0, true), nullptr);
    ASSERT_NE(VolSetTestAccess::GetDataVol(vs, m1, true), nullptr);
  }
  auto tab = VolTab(c);
  // The table was empty before, so these two entries stem from the two accesses above.
  ASSERT_EQ(tab.size(), 2u);
  for (uint32_t m : {m0, m1}) {
    ASSERT_EQ(tab.count(m), 1u);
    EXPECT_EQ(tab[m].state, VS_ONLINE);
    EXPECT_EQ(VolumeFileName(tab[m]), "qe" + std::to_string(m) + ".vol");
  }

  EXPECT_EQ(VolOp(c, CMD_VOLDOWN, m1), 0u);
  tab = VolTab(c);
  EXPECT_EQ(tab[m1].state, VS_OFFLINE);
  // Unloading one month must leave the other online.
  EXPECT_EQ(tab[m0].state, VS_ONLINE);
  EXPECT_EQ(VolOp(c, CMD_VOLDOWN, m1), 0u);  // again: still done
  EXPECT_EQ(VolOp(c, CMD_VOLLOAD, m1), 0u);
  EXPECT_EQ(VolTab(c)[m1].state, VS_ONLINE);

  // A month without a volume: the command succeeds, the operation does not.
  EXPECT_EQ(VolOp(c, CMD_VOLLOAD, 190001), 1u);
  EXPECT_EQ(VolOp(c, CMD_VOLDOWN, 190001), 1u);
  // The failed operations on an unknown month must not leave an entry behind.
  EXPECT_EQ(VolTab(c).size(), 2u);
}

// ---- server information ---------------------------------------------------------------------

uint16_t LocalPort(const RawClient& c) {
  // The client's own port is what the server sees as the peer port, which makes it the link
  // between a listed entry and the client that caused it.
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  // Converted to host order, the form in which the entry's port is compared.
  return ntohs(a.sin_port);
}

TEST_F(WireTest, SysInfoListsEveryConnection) {
  StartServer();
  struct Who {
    const char* user;
    const char* role;
  };
  const Who who[] = {{"admin", "administrators"}, {"ctl", "ctrlrole"}, {"reader", "readers"}};
  RawClient clients[3];
  std::map<uint16_t, const Who*> byPort;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(LoginAs(clients[i], who[i].user));
    // The map keeps pointers into who, which therefore has to outlive it.
    byPort[LocalPort(clients[i])] = &who[i];
  }
  // The list is taken from the table as registered: wait until all three are in.
  for (int i = 0; i < 200 && srv_.Srv().Tcp().ConnectionCount() < 3; ++i) SleepMs(10);
  Frame r;
  ASSERT_TRUE(clients[2].Request(GRP_OPT, CMD_GETSYSINFO, {}, r));
  EXPECT_EQ(r.group, 160);
  EXPECT_EQ(r.status, RC_OK);
  // A header of four 32-bit words, then 64 bytes per connection: 16 + 3 * 64 = 208.
  ASSERT_EQ(r.payload.size(), 16u + 3 * 64);
  EXPECT_EQ(FrameLoadLe32(r.payload.data()), 4000u);
  EXPECT_EQ(FrameLoadLe32(r.payload.data() + 4), 512u);
  EXPECT_EQ(FrameLoadLe32(r.payload.data() + 8), 0u);
  EXPECT_EQ(FrameLoadLe32(r.payload.data() + 12), 0u);
  std::vector<uint32_t> wids;
  for (int i = 0; i < 3; ++i) {
    const uint8_t* raw = r.payload.data() + 16 + i * 64;
    ConnInfoEntry e;
    memcpy(&e, raw, sizeof(e));
    // Must precede the lookup, since operator[] would insert a null pointer for an unknown port,
    // and the code below would follow it.
    ASSERT_EQ(byPort.count(e.port), 1u) << e.port;
    const Who* w = byPort[e.port];
    // Taking the entry out makes a second row for the same connection fail, and lets the final
    // check for an empty map prove that nobody was left out.
    byPort.erase(e.port);
    EXPECT_NE(e.wid, 0u);
    wids.push_back(e.wid);
    EXPECT_EQ(e.zero, 0);
    // The length is bounded by the field, so a text that fills all 16 bytes without a terminator
    // is not read past its end.
    EXPECT_EQ(std::string(e.peer, strnlen(e.peer, 16)), "127.0.0.1");
    EXPECT_EQ(std::string(e.user, strnlen(e.user, 16)), w->user);
    EXPECT_EQ(std::string(e.role, strnlen(e.role, 16)), w->role);
    // Unused bytes are zero: behind each text and the reserved tail.
    for (size_t k = strlen(w->user); k < 16; ++k) EXPECT_EQ(raw[24 + k], 0);
    for (size_t k = 56; k < 64; ++k) EXPECT_EQ(raw[k], 0);
  }
  EXPECT_TRUE(byPort.empty());
  std::sort(wids.begin(), wids.end());
  // Sorting comes first because unique drops only neighbouring duplicates; reaching the end
  // unchanged means that no two connections share an id.
  EXPECT_EQ(std::unique(wids.begin(), wids.end()), wids.end());

  // A connection that leaves leaves the list.
  clients[0].Close();
  // The server notices the close on its own time, so the test polls for at most 200 * 10 ms, about
  // two seconds. If the time runs out, the size check below fails.
  for (int i = 0; i < 200 && srv_.Srv().Tcp().ConnectionCount() > 2; ++i) SleepMs(10);
  ASSERT_TRUE(clients[1].Request(GRP_OPT, CMD_GETSYSINFO, {}, r));
  EXPECT_EQ(r.payload.size(), 16u + 2 * 64);
}

}  // namespace
