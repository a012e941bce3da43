// The wrappers against the real qel4ux64 daemon in a temporary folder on a
// free loopback port, through the built qel4api.so in the program's folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apiwrap/qel_api.h"
#include "apiwrap/qel_api_ext.h"
#include "apiwrap/tests/forwarder_table.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"
#include "testsupport/silent_listener.h"
#include "testsupport/tag_def.h"
#include "testsupport/within.h"

namespace apiwrap_test {
namespace {

namespace ext = apiwrap::ext;
using e2e::kAdminPassword;
using Clock = std::chrono::steady_clock;

// Both are bare names without a '/', so they resolve to the program's own folder.
const char* LibFor(QelApiVariant v) { return v == QelApiVariant::kX64 ? "qel4api_x64.so" : "qel4api.so"; }

using testsupport::TagDef;

using qel_test::Within;

// Owns one real server process for the length of a test. Start and Restart attach the server's
// output to the failure, and the destructor cleans up even after a failed start.
class Daemon {
 public:
  bool Start() {
    if (!runner_.Prepare(QEL4UX64_PATH)) return false;
    std::string out;
    const bool ok = runner_.Start(&out);
    if (!ok) ADD_FAILURE() << out;
    return ok;
  }
  // Leaves out Prepare, which Start has already done. The reconnect test relies on the server
  // coming back on the same port, since the worker keeps its old arguments.
  bool Restart() {
    std::string out;
    const bool ok = runner_.Start(&out);
    if (!ok) ADD_FAILURE() << out;
    return ok;
  }
  ~Daemon() { runner_.CleanUp(); }
  e2e::DaemonRunner& Runner() { return runner_; }
  uint16_t Port() const { return runner_.Port(); }

 private:
  e2e::DaemonRunner runner_;
};

// A logged-in basic wrapper with the test tags made.
void LogIn(CQelApi& api, uint16_t port) {
  ASSERT_EQ(api.LoadLib(LibFor(api.Variant())), 1);
  ASSERT_NE(api.Create(), nullptr);
  ASSERT_EQ(qel_test::LoginWhileStarting([&] { return api.Connect("127.0.0.1", port, "admin", kAdminPassword); }), 0);
  // Runs again at each login to the same daemon, so importing a tag that already exists must also
  // answer 0.
  for (const t_qeltag& def : {TagDef("aw.num", VT_INT32), TagDef("aw.num2", VT_INT32), TagDef("aw.str", VT_STRING)}) {
    // Copied because the elements of the braced list are const and TagInport takes a pointer it
    // may write through.
    t_qeltag t = def;
    uint8_t outcome = 0;
    ASSERT_EQ(api.TagInport(0xFFFF, &t, &outcome), 0);
  }
}

class Basic : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is fixed before the daemon starts and before any calendar conversion, so the
    // results do not depend on the machine's own setting.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(daemon_.Start());
  }
  Daemon daemon_;
};

TEST_F(Basic, LoginSetsTheOperatorAndALaterRefusalEmptiesIt) {
  CQelApi api(QelApiVariant::kTool);
  LogIn(api, daemon_.Port());
  EXPECT_STREQ(api.CurrentOperator(), "admin");
  EXPECT_EQ(api.IsConnect(), 1);
  // The server goes away and comes back: the next login is refused.
  ASSERT_TRUE(daemon_.Runner().Kill());
  ASSERT_TRUE(daemon_.Restart());
  // This call is what meets the broken link: it answers 31, and after it IsConnect reports 0. The
  // operator's name outlives the lost link.
  EXPECT_EQ(api.TagDel("aw.gone"), RC_NOT_CONNECTED);
  EXPECT_EQ(api.IsConnect(), 0);
  EXPECT_STREQ(api.CurrentOperator(), "admin");
  // A refused login, unlike a lost link, does empty the operator's name.
  EXPECT_EQ(api.Connect("127.0.0.1", daemon_.Port(), "admin", "wrong"), RC_BAD_PASSWORD);
  EXPECT_STREQ(api.CurrentOperator(), "");
  char text[80];
  ASSERT_EQ(api.GetErrText(RC_BAD_PASSWORD, text), 1);
  EXPECT_STREQ(text, "\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3!");  // 密码错误!
}

// What the server answers each forwarder's call of the table once logged in.
const std::map<std::string, int> kConnectedResults = {
    {"OptAddAct", 0},       {"OptAddOpt", 0},          {"OptDelAct", RC_NO_ROLE},
    {"OptDelOpt", RC_NO_USER}, {"OptModPass", RC_NO_USER}, {"OptGetActors", 0},    {"OptGetOperators", 0},
    {"TagInport", 0},       {"TagDel", 0},             {"TagQuery", 0},
    {"ReadHis", 0},         {"ReadHis_EX", 0},         {"GetHisSumExp", 0},
    {"QueryHisExp", 0},     {"CountHisExp", 0},        {"CountKstAct", 0},
    {"VolLoad", 0},         {"VolDown", 0},            {"VolGetTab", 0},
    {"ReadOrigHis", 0},     {"IsConnect(int*)", 0},    {"WriteReal", 0},
    {"WriteRealVar", 0},    {"SoeWrite", 0},           {"HeartTestConnect", 0},
    {"WriteHisBaseYbVals", 0}, {"GetHisBaseYbVal", 0}, {"VarBakRead", 0},
    {"VarBakWrite", 0},     {"SoeBakWrite", 0},        {"SoeGetNextForBak", 0},
};

// History of March 2024 for the reading rows: numeric samples every
// minute and two strings, with the month's volume online.
void Seed(uint16_t port) {
  // A wrapper of its own, so seeding does not log in the one under test.
  CQelApi api(QelApiVariant::kX64);
  LogIn(api, port);
  CBaseVal samples[16];
  memset(samples, 0, sizeof(samples));
  // Times count tenths of a second, so 600 is one minute: the samples lie 1 to 16 minutes after
  // kT0. Their values alternate, starting with 0, which gives eight zeros and eight ones.
  for (int i = 0; i < 16; ++i) {
    samples[i].time = kT0 + (i + 1) * 600;
    samples[i].type = VT_INT32;
    samples[i].value.i32 = i % 2;
  }
  int64_t last = 0;
  ASSERT_EQ(api.WriteHisBaseYbVals("aw.num", samples, 16, &last), 0);
  // The raw export is called with a handle from Create. This relies on a repeated Create returning
  // the handle that LogIn has already logged in.
  auto write_var = reinterpret_cast<decltype(&::QX_WriteRealVar)>(api.ProcOf(Qx::QX_WriteRealVar));
  // The last argument is the length of the text without its terminator. The two strings lie 70 and
  // 80 seconds after kT0.
  ASSERT_EQ(write_var(api.Create(), "aw.str", VT_STRING, 0, kT0 + 700, 0, "one", 3), 0);
  ASSERT_EQ(write_var(api.Create(), "aw.str", VT_STRING, 0, kT0 + 800, 0, "two", 3), 0);
  // The volume may not be listed at once after the writes, so the table is polled until an entry
  // for 202403, year and month in one number, appears.
  ASSERT_TRUE(Within(5000, [&] {
    VolumeEntry tab[16];
    int n = 0;
    if (api.VolGetTab(tab, 16, &n) != 0) return false;
    for (int i = 0; i < n; ++i)
      if (tab[i].volume == 202403) return true;
    return false;
  }));
}

TEST(BasicForwarders, EveryForwarderReachesItsExport) {
  setenv("TZ", "UTC", 1);
  tzset();
  for (QelApiVariant v : kVariants) {
    SCOPED_TRACE(static_cast<int>(v));
    // A fresh server for each variant, so nothing written for one is seen by the next. It is
    // declared before the wrapper and so destroyed after it.
    Daemon daemon;
    ASSERT_TRUE(daemon.Start());
    CQelApi api(v);
    ASSERT_EQ(api.LoadLib(LibFor(v)), 1);
    ASSERT_NE(api.Create(), nullptr);
    // Not logged in yet: the library itself answers 31 to every call (and
    // reports the state through the raw connection query).
    for (const Forwarder& f : Forwarders()) {
      // A forwarder that this variant does not offer is skipped here and again in the second
      // round.
      if (!(f.kinds & Bit(v))) continue;
      Scratch s;
      // Neither of the two valid answers, so the 0 expected below shows that the call really wrote
      // the flag.
      s.flag = -1;
      // The raw query succeeds even without a login and reports the state through its output, so
      // it is the one exception to the 31.
      const bool query = f.export_ == Qx::QX_IsConnnect;
      EXPECT_EQ(f.call(api, s), query ? RC_OK : RC_NOT_CONNECTED) << f.name;
      if (query) {
        EXPECT_EQ(s.flag, 0);
      }
    }
    // Without the seeded history the reading rows could not be judged, so a failure inside Seed
    // ends the test here.
    ASSERT_NO_FATAL_FAILURE(Seed(daemon.Port()));
    // The wrapper already has its library and handle; loading and creating again inside LogIn must
    // succeed without harm.
    LogIn(api, daemon.Port());
    for (const Forwarder& f : Forwarders()) {
      if (!(f.kinds & Bit(v))) continue;
      Scratch s;
      // Checked before the lookup, so a forwarder without an expected result fails by name instead
      // of throwing from at().
      ASSERT_EQ(kConnectedResults.count(f.name), 1u) << f.name;
      EXPECT_EQ(f.call(api, s), kConnectedResults.at(f.name)) << f.name;
      if (f.export_ == Qx::QX_IsConnnect) {
        // The same query as in the first round, now expected to report a login.
        EXPECT_EQ(s.flag, 1);
      }
    }
  }
}

TEST_F(Basic, ReadHisExOverThreeNamesOneUnknown) {
  CQelApi api(QelApiVariant::kAcquisition);
  LogIn(api, daemon_.Port());
  // Three samples of each tag; the one of kT0 + 200 is in force at kT0 + 250.
  CNameBaseVal run[6];
  memset(run, 0, sizeof(run));
  // Entries 0 to 2 belong to aw.num with 40, 41 and 42, entries 3 to 5 to aw.num2 with 50, 51 and
  // 52. Index 4, for example, gets time kT0 + 200 and value 51.
  for (int i = 0; i < 6; ++i) {
    strcpy(run[i].name, i < 3 ? "aw.num" : "aw.num2");
    run[i].val.time = kT0 + 100 * (i % 3 + 1);
    run[i].val.type = VT_INT32;
    run[i].val.value.i32 = (i < 3 ? 40 : 50) + i % 3;
  }
  ASSERT_EQ(api.WriteReal(run, 3), 0);
  ASSERT_EQ(api.WriteReal(run + 3, 3), 0);
  // The call's own 0 does not speak for the single records, so the status of each is checked too.
  for (const CNameBaseVal& r : run) ASSERT_EQ(r.val.status, 0) << r.name;
  CNameBaseVal items[3];
  memset(items, 0, sizeof(items));
  strcpy(items[0].name, "aw.num");
  strcpy(items[1].name, "aw.unknown");
  strcpy(items[2].name, "aw.num2");
  for (CNameBaseVal& i : items) {
    // A value that none of the samples has, so an item the call leaves alone would show up in the
    // checks below.
    i.val.value.i32 = 999;
    i.val.status = 0;
  }
  // One unknown name does not fail the whole call: the result is 0 and the bad item has to be
  // found through its own fields.
  EXPECT_EQ(api.ReadHis_EX(items, kT0 + 250, 3), 0);
  EXPECT_EQ(items[0].val.status, 0);
  // At kT0 + 250 the samples of kT0 + 200 are the latest, since those of kT0 + 300 are still to
  // come: 41 here and 51 for the other tag.
  EXPECT_EQ(items[0].val.value.i32, 41);
  // The server answers for every name: an unknown one comes back with the
  // preset value 0, no time and a quality that marks it bad.
  EXPECT_EQ(items[1].val.value.i64, 0);
  EXPECT_EQ(items[1].val.time, 0);
  EXPECT_NE(items[1].val.quality, 0);
  EXPECT_EQ(items[2].val.status, 0);
  EXPECT_EQ(items[2].val.value.i32, 51);
}

// ---- extended wrapper ---------------------------------------------------------------------

CDbConArgs ArgsFor(uint16_t port, const char* password = kAdminPassword) {
  CDbConArgs a;
  a.count = 1;
  strcpy(a.entries[0].address, "127.0.0.1");
  strcpy(a.entries[0].user, "admin");
  // strncpy adds no terminator when the password fills the field. The worker copes with that,
  // because it copies each field into a buffer one byte longer.
  strncpy(a.entries[0].password, password, sizeof(a.entries[0].password));
  a.entries[0].port = port;
  return a;
}

class Extended : public Basic {
 protected:
  // The first login (which replaces the initial password), then the
  // extended wrapper's worker connected to the daemon.
  ::testing::AssertionResult StartLoggedIn(ext::CQelApi& api) {
    {
      // The inner block ends this wrapper before the extended one loads the library, so the two do
      // not overlap.
      CQelApi tool(QelApiVariant::kTool);
      LogIn(tool, daemon_.Port());
    }
    const CDbConArgs args = ArgsFor(daemon_.Port());
    if (api.Load(&args) != 1) return ::testing::AssertionFailure() << "the library did not load";
    if (api.StartWorker() != 1) return ::testing::AssertionFailure() << "the worker did not start";
    // Leaves room for the second the worker waits before its first attempt and for the login
    // itself.
    if (!Within(10000, [&] { return api.IsConnected(); })) return ::testing::AssertionFailure() << "not connected";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(Extended, WorkerLogsInAndMovesToAnotherServer) {
  Daemon second;
  ASSERT_TRUE(second.Start());
  {
    CQelApi tool(QelApiVariant::kTool);
    LogIn(tool, second.Port());
    // This tag exists on the second server only, so a lookup of it tells which server is
    // answering.
    t_qeltag only = TagDef("aw.second", VT_INT32);
    uint8_t outcome;
    ASSERT_EQ(tool.TagInport(0xFFFF, &only, &outcome), 0);
  }
  ext::CQelApi api;
  const CDbConArgs first = ArgsFor(daemon_.Port());
  ASSERT_EQ(api.Load(&first), 1) << "the real library answers the challenge";
  // The library is loaded but no worker has run, so the answer comes from the connected_ check.
  EXPECT_EQ(api.HeartTestConnect(), RC_NOT_CONNECTED);
  ASSERT_EQ(api.StartWorker(), 1);
  EXPECT_TRUE(api.IsRunning());
  ASSERT_TRUE(Within(10000, [&] { return api.IsConnected(); }));
  EXPECT_EQ(api.CurrentOperator(), "admin");
  EXPECT_EQ(api.HeartTestConnect(), 0);
  t_qeltag rec = {};
  strcpy(rec.name, "aw.second");
  // A failed lookup is not cached, so the same question after the move reaches the new server.
  EXPECT_EQ(api.TagGetAttr(&rec), 1) << "the first server has no such tag";

  const CDbConArgs moved = ArgsFor(second.Port());
  // Returns after the old worker has ended and cleared connected_, so the wait that follows cannot
  // be satisfied by the old connection.
  ASSERT_EQ(api.SetConArgs(&moved), 1);
  ASSERT_TRUE(Within(10000, [&] { return api.IsConnected(); }));
  // Cleared so that the type checked below must come from the second server's answer.
  memset(&rec, 0, sizeof(rec));
  strcpy(rec.name, "aw.second");
  EXPECT_EQ(api.TagGetAttr(&rec), 0);
  EXPECT_EQ(rec.type, VT_INT32);
  DbConArg arg;
  ASSERT_TRUE(api.GetConArg(&arg));
  // The stored arguments were replaced as well, not just the connection.
  EXPECT_EQ(arg.port, second.Port());
  // StopWorker joins the thread, so the checks after it see the worker's final state and need no
  // waiting.
  EXPECT_EQ(api.StopWorker(), 1);
  EXPECT_FALSE(api.IsRunning());
  EXPECT_FALSE(api.IsConnected());
  EXPECT_EQ(api.CurrentOperator(), "") << "the worker disconnects when it ends";
}

TEST_F(Extended, WorkerLogsInAgainAfterTheServerCrashed) {
  ext::CQelApi api;
  ASSERT_TRUE(StartLoggedIn(api));
  t_qeltag rec = {};
  strcpy(rec.name, "aw.num");
  ASSERT_EQ(api.TagGetAttr(&rec), 0);
  // One record is cached now, so the 0 expected after the new login shows that the cache was
  // really emptied.
  EXPECT_EQ(api.TagCacheSize(), 1u);

  ASSERT_TRUE(daemon_.Runner().Kill());
  ASSERT_TRUE(daemon_.Restart());
  CNameBaseVal r = {};
  strcpy(r.name, "aw.num");
  // The wrapper learns of the crash from this call: its 31 clears connected_, which lets the
  // worker log in again.
  EXPECT_EQ(api.ReadReal(&r, 1), RC_NOT_CONNECTED);
  EXPECT_FALSE(api.IsConnected());
  ASSERT_TRUE(Within(10000, [&] { return api.IsConnected(); }));
  // Needs no waiting of its own, because the worker empties the cache before it sets connected_.
  EXPECT_EQ(api.TagCacheSize(), 0u) << "a new login starts with an empty cache";
  EXPECT_EQ(api.ReadReal(&r, 1), 0);
  EXPECT_EQ(api.HeartTestConnect(), 0);
}

// The pages of a tag query reach the caller with the wrapper's lock left:
// the callback may call the wrapper again (here for each tag's attributes),
// and sees every tag of the server once.
struct QueryVisit {
  // The wrapper travels in the user data because the callback is a plain function pointer and
  // cannot capture it.
  ext::CQelApi* api;
  std::vector<std::string> names;
  int attr_failures = 0;
  static void QX_STDCALL Page(const t_qeltag* records, int count, void* user) {
    auto* v = static_cast<QueryVisit*>(user);
    // An empty page arrives as null with count 0 and adds nothing.
    for (int i = 0; records != nullptr && i < count; ++i) {
      v->names.emplace_back(records[i].name, strnlen(records[i].name, sizeof(records[i].name)));
      t_qeltag rec = {};
      // The whole field is copied, so a name that fills it without a terminator is passed on
      // unchanged.
      memcpy(rec.name, records[i].name, sizeof(rec.name));
      // Calls back into the wrapper from inside the query's callback. The type must agree with the
      // page, so a lookup that returns another tag's record also counts as a failure.
      if (v->api->TagGetAttr(&rec) != 0 || rec.type != records[i].type) ++v->attr_failures;
    }
  }
};

TEST_F(Extended, TagQueryCallbackMayCallTheWrapperAgain) {
  ext::CQelApi api;
  ASSERT_TRUE(StartLoggedIn(api));
  QueryVisit visit{&api, {}, 0};
  ASSERT_EQ(api.TagQuery("", "", -1, -1, &QueryVisit::Page, &visit), 0);
  // Sorting puts equal names side by side, which adjacent_find needs to notice a tag that was
  // delivered twice.
  std::sort(visit.names.begin(), visit.names.end());
  EXPECT_TRUE(std::adjacent_find(visit.names.begin(), visit.names.end()) == visit.names.end());
  EXPECT_NE(std::find(visit.names.begin(), visit.names.end(), "aw.num"), visit.names.end());
  EXPECT_EQ(visit.attr_failures, 0);
  // Each lookup made in the callback left one record, and the names are distinct, so the two
  // counts must match.
  EXPECT_EQ(api.TagCacheSize(), visit.names.size());
  EXPECT_EQ(api.StopWorker(), 1);
}

TEST_F(Extended, WrongPasswordIsRetriedWithoutLoggingIn) {
  ext::CQelApi api;
  const CDbConArgs args = ArgsFor(daemon_.Port(), "wrong");
  ASSERT_EQ(api.Load(&args), 1);
  ASSERT_EQ(api.StartWorker(), 1);
  // With one second between attempts, this gives the worker time to try about twice, so the checks
  // cover a retry and not just the first refusal.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_FALSE(api.IsConnected());
  EXPECT_EQ(api.CurrentOperator(), "");
}

using testsupport::SilentListener;

// Slow (about 20 s): the library waits that long for a login reply before
// the worker can be joined. Meanwhile no service waits for the login: each
// answers 31 (the attribute lookup 1) while the worker is still inside it.
TEST_F(Extended, AHangingLoginHoldsUpNoServiceAndDestroyingWaitsForIt) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  // Taken outside the block, so the time measured at the end includes the wrapper's destructor,
  // which has to wait for the hanging login.
  const auto start = Clock::now();
  {
    ext::CQelApi api;
    const CDbConArgs args = ArgsFor(silent.Port());
    ASSERT_EQ(api.Load(&args), 1);
    ASSERT_EQ(api.StartWorker(), 1);
    // The first attempt starts after one second and then hangs in the library.
    ASSERT_TRUE(Within(5000, [&] { return api.IsConnecting(); }));
    CNameBaseVal nb[1] = {};
    CNameVarVal nv[1] = {};
    strcpy(nb[0].name, "aw.num");
    strcpy(nv[0].name, "aw.str");
    CVarVal var = {};
    CBaseVal out[4] = {}, mn = {}, mx = {};
    HisSumRecord sums[2] = {};
    SoeRecord soe = {};
    double avg = 0, sum = 0;
    int count = 0, done = 0, c2 = 0, rst = 0, word = 0;
    int64_t secs = 0;
    uint8_t byte = 0, data[16] = {};
    char text[64] = {};
    t_qeltag rec = {};
    strcpy(rec.name, "aw.num");
    // Counts callback calls. It must still be 0 at the end, since a refused query returns before
    // it hands on any page.
    int pages = 0;
    const TagQueryCallback page = [](const t_qeltag*, int, void* user) { ++*static_cast<int*>(user); };
    // Each service is wrapped with its expected result, so one loop can run them all during the
    // same hanging login. Only the attribute lookup expects 1 instead of 31.
    const struct {
      const char* name;
      std::function<int()> call;
      int expected;
    } services[] = {
        {"TagGetAttr", [&] { return api.TagGetAttr(&rec); }, RC_FAIL},
        {"TagQuery", [&] { return api.TagQuery("", "", -1, -1, page, &pages); }, RC_NOT_CONNECTED},
        {"ReadReal", [&] { return api.ReadReal(nb, 1); }, RC_NOT_CONNECTED},
        {"ReadRealVars", [&] { return api.ReadRealVars(nv, 1); }, RC_NOT_CONNECTED},
        {"ReadRealVar", [&] { return api.ReadRealVar("aw.str", &var); }, RC_NOT_CONNECTED},
        {"ReadHis", [&] { return api.ReadHis("aw.num", kT0, kT1, 10, 0, out, 4, &count, &done); }, RC_NOT_CONNECTED},
        {"ReadHis_EX", [&] { return api.ReadHis_EX(nb, kT0, 1); }, RC_NOT_CONNECTED},
        {"ReadHisVar", [&] { return api.ReadHisVar("aw.str", kT0, 0, &var); }, RC_NOT_CONNECTED},
        {"GetHisSum", [&] { return api.GetHisSum("aw.num", kT0, kT1, &mn, &mx, &avg, &sum, &count); },
         RC_NOT_CONNECTED},
        {"GetHisSumExp",
         [&] { return api.GetHisSumExp("aw.num", "aw.num>0", kT0, kT1, &mn, &mx, &avg, &sum, &count); },
         RC_NOT_CONNECTED},
        {"GetHisSum_EX", [&] { return api.GetHisSum_EX("aw.num", kT0, kT1, 600, sums, 2, &count); },
         RC_NOT_CONNECTED},
        {"QueryHisExp",
         [&] { return api.QueryHisExp("aw.num", "aw.num>0", kT0, kT1, 10, 0, out, 4, &count, &done); },
         RC_NOT_CONNECTED},
        {"CountHisExp", [&] { return api.CountHisExp("aw.num", "aw.num>0", kT0, kT1, &secs, &count); },
         RC_NOT_CONNECTED},
        {"CountKstAct", [&] { return api.CountKstAct("aw.num", kT0, kT1, 0, 1, &count, &c2); }, RC_NOT_CONNECTED},
        {"Ctrl",
         [&] { return api.Ctrl("127.0.0.1", 1, "dev", "tag", 1, 0, nullptr, &byte, text, &word, data); },
         RC_NOT_CONNECTED},
        {"ReadOrigHis", [&] { return api.ReadOrigHis(nb, kT0, 1, 0); }, RC_NOT_CONNECTED},
        {"SoeWrite", [&] { return api.SoeWrite(&soe); }, RC_NOT_CONNECTED},
        {"SoeOpenRST", [&] { return api.SoeOpenRST(kT0, kT1, nullptr, &rst); }, RC_NOT_CONNECTED},
        {"SoeGetNext", [&] { return api.SoeGetNext(1, &soe); }, RC_NOT_CONNECTED},
        {"SoeMoveFirst", [&] { return api.SoeMoveFirst(1); }, RC_NOT_CONNECTED},
        {"SoeCloseRST", [&] { return api.SoeCloseRST(1); }, RC_NOT_CONNECTED},
        {"SoeClearAllRST", [&] { return api.SoeClearAllRST(); }, RC_NOT_CONNECTED},
        {"HeartTestConnect", [&] { return api.HeartTestConnect(); }, RC_NOT_CONNECTED},
    };
    // If one of these calls waited for lock_, it would come back only after the login had ended,
    // and the IsConnecting check below would fail.
    for (const auto& s : services) EXPECT_EQ(s.call(), s.expected) << s.name;
    DbConArg arg;
    // The arguments have a lock of their own and the loaded flag is atomic, so both answer while
    // the login holds lock_.
    EXPECT_TRUE(api.GetConArg(&arg));
    EXPECT_TRUE(api.IsLoaded());
    // Answered from the connecting_ flag, without waiting for lock_.
    EXPECT_EQ(api.CurrentOperator(), "");
    EXPECT_EQ(pages, 0);
    // All of it answered while the login still hangs (it ends only with
    // the library's reply time-out).
    EXPECT_TRUE(api.IsConnecting());
    EXPECT_FALSE(api.IsConnected());
  }
  // The bound lies above the reply time-out of about 20 seconds, so it allows one hanging login to
  // run out but not a second one after it.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace apiwrap_test
