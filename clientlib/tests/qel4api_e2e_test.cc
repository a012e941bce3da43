// The client library as the suite's programs use it: the built qel4api.so
// loaded by path and bound by name, against the real qel4ux64 daemon in a
// temporary folder on a free loopback port. Each test starts its own daemon
// and stops it at its end (TearDown kills one left running).
#include <gtest/gtest.h>
#include <libgen.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon_runner.h"
#include "clientlib/tests/qel4api_loader.h"
#include "common/digest.h"
#include "testsupport/login.h"

namespace {

using e2e::kAdminPassword;

// 2024-03-01 00:00:00 UTC: history of the tests lies in March 2024.
constexpr QelTime kMarch2024 = 17092512000LL;
// QelTime counts tenths of a second, so a duration is written as a number of seconds times this:
// 100 * kSecond is 1000 ticks, and a bare + 5 is half a second.
constexpr QelTime kSecond = 10;


// The memset comes first because strncpy copies at most size - 1 bytes and so leaves the last byte
// as the zero that ends the name. The result serves as a read request as it is; IntVal and
// DoubleVal build on it for writes.
CNameBaseVal Named(const std::string& name) {
  CNameBaseVal r;
  memset(&r, 0, sizeof(r));
  strncpy(r.name, name.c_str(), sizeof(r.name) - 1);
  return r;
}

// The type is a parameter because digital tags carry their value in the same i32 member as
// VT_INT32 ones; WriteDigitalRun passes VT_DIGITAL here.
CNameBaseVal IntVal(const std::string& name, QelTime t, int32_t v, uint8_t type = VT_INT32) {
  CNameBaseVal r = Named(name);
  r.val.time = t;
  r.val.type = type;
  r.val.value.i32 = v;
  return r;
}

CNameBaseVal DoubleVal(const std::string& name, QelTime t, double v) {
  CNameBaseVal r = Named(name);
  r.val.time = t;
  r.val.type = VT_FLOAT64;
  r.val.value.f64 = v;
  return r;
}

// A type of 0 is passed where the record is only a key for QX_TagGetAttr, which looks the tag up
// by name and fills in the rest.
t_qeltag TagDef(const std::string& name, uint8_t type, const std::string& desc = "", const std::string& unit = "") {
  t_qeltag t;
  memset(&t, 0, sizeof(t));
  t.type = type;
  t.archive = 1;
  strncpy(t.name, name.c_str(), sizeof(t.name) - 1);
  strncpy(t.description, desc.c_str(), sizeof(t.description) - 1);
  strncpy(t.unit, unit.c_str(), sizeof(t.unit) - 1);
  return t;
}

ActRecord Role(const char* name, uint32_t rights) {
  ActRecord a;
  memset(&a, 0, sizeof(a));
  strncpy(a.name, name, sizeof(a.name) - 1);
  strncpy(a.description, "role of the tests", sizeof(a.description) - 1);
  a.rights = rights;
  return a;
}

// The record carries the MD5 digest of the password, not its text. With enabled at 0 the account
// exists, but a login with the right password answers RC_USER_FROZEN.
OptRecord Operator(const char* name, const char* role, const char* password, int enabled) {
  OptRecord o;
  memset(&o, 0, sizeof(o));
  strncpy(o.name, name, sizeof(o.name) - 1);
  strncpy(o.role, role, sizeof(o.role) - 1);
  Md5String(password, o.digest);
  o.enabled = enabled;
  return o;
}

// Every record QX_TagQuery hands out, page by page.
struct QueryPages {
  // One entry per callback, so a test can check the page sizes and also that a query without
  // matches still called back once.
  std::vector<int> counts;
  std::vector<std::string> names;
  // Static because the library takes a plain function pointer; the object travels in `user`. The
  // names are copied into strings, so nothing here points into the page after the callback
  // returns.
  static void QX_STDCALL Take(const t_qeltag* recs, int n, void* user) {
    auto* self = static_cast<QueryPages*>(user);
    self->counts.push_back(n);
    for (int i = 0; i < n; ++i) self->names.emplace_back(recs[i].name);
  }
};

// Each test gets its own daemon and folder, so tags, accounts and values of one test cannot show
// up in another. The handles a test opens are collected in handles_ and released in TearDown.
class Qel4ApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the changed TZ. Both come before the daemon starts, so it
    // is launched with this environment already in place.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NE(Api().lib, nullptr);
    ASSERT_TRUE(daemon_.Prepare(QEL4UX64_PATH));
    StartDaemon();
  }
  // googletest also runs this after a failed ASSERT in SetUp or in the test body. If the library
  // did not load, handles_ is still empty and no unbound function is called.
  void TearDown() override {
    for (QX_HANDLE h : handles_) Api().QX_Destory(h);
    daemon_.CleanUp();
  }

  // A failed ASSERT leaves only this helper, not the test that called it. The text the runner
  // gives back in `out` is shown with the failure.
  void StartDaemon() {
    std::string out;
    ASSERT_TRUE(daemon_.Start(&out)) << out;
  }
  void StopDaemon() {
    std::string out;
    ASSERT_TRUE(daemon_.Stop(&out)) << out;
  }

  // A null handle is returned but not remembered, so TearDown destroys only handles that were
  // really created.
  QX_HANDLE NewHandle() {
    QX_HANDLE h = Api().QX_Create();
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // The port is narrowed to the short the library takes, with its 16 bits unchanged: 40000 is
  // passed as -25536. There is a single attempt and no waiting, so the tests that expect an exact
  // code call this and not Session.
  int Connect(QX_HANDLE h, const char* user, const char* password) {
    return Api().QX_Connect(h, "127.0.0.1", static_cast<short>(daemon_.Port()), user, password);
  }
  // A handle logged in as `user`; the daemon may still be coming up.
  QX_HANDLE Session(const char* user = "admin", const char* password = kAdminPassword) {
    // The same handle is used for each attempt. A failed login is reported with EXPECT, so the
    // handle is returned even then and the test runs on.
    QX_HANDLE h = NewHandle();
    const int rc = qel_test::LoginWhileStarting([&] { return Connect(h, user, password); });
    EXPECT_EQ(rc, RC_OK) << user;
    return h;
  }
  // c starts at -1 and only 1 counts as connected, so an output the library left untouched reads
  // as not connected.
  bool IsConnected(QX_HANDLE h) {
    int c = -1;
    EXPECT_EQ(Api().QX_IsConnnect(h, &c), RC_OK);
    return c == 1;
  }
  // For new tags only: outcome 2 means created, while 0 (unchanged) and 1 (changed) fail the
  // check, as does the untouched 0xEE. The record is a copy, so the caller doesn't see the id. As
  // the ASSERTs end only this function, callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void DefineTag(QX_HANDLE h, t_qeltag def) {
    uint8_t outcome = 0xEE;
    ASSERT_EQ(Api().QX_TagInport(h, 0xFFFF, &def, &outcome), RC_OK) << def.name;
    ASSERT_EQ(outcome, 2) << def.name;
  }
  // A DIGITAL tag with n alternating values 0, 1, 0, ... one second apart
  // from `from`: every change is archived, so history holds all n.
  void WriteDigitalRun(QX_HANDLE h, const std::string& name, QelTime from, int n) {
    // All samples go to one tag in one call, so their times must rise: a value that is not newer
    // than the current one gets RC_BAD_TIME. RC_OK from the call does not cover the single
    // records, hence the second loop over their status.
    std::vector<CNameBaseVal> recs;
    for (int i = 0; i < n; ++i) recs.push_back(IntVal(name, from + i * kSecond, i % 2, VT_DIGITAL));
    ASSERT_EQ(Api().QX_WriteReal(h, recs.data(), n), RC_OK);
    for (int i = 0; i < n; ++i) ASSERT_EQ(recs[i].val.status, RC_OK) << i;
  }

  e2e::DaemonRunner daemon_;
  std::vector<QX_HANDLE> handles_;
};

// ---- library ---------------------------------------------------------------------------

TEST(Qel4ApiLibrary, EveryExportBindsByNameUnderBothFileNames) {
  ASSERT_NE(Api().lib, nullptr);
// QEL4API_EXPORTS applies the macro to each name in the loader's list, so an export added there is
// checked here without further code.
#define QEL4API_CHECK(name) EXPECT_NE(reinterpret_cast<void*>(Api().name), nullptr) << #name;
  QEL4API_EXPORTS(QEL4API_CHECK)
#undef QEL4API_CHECK

  // The 64-bit tools load the same library under their own name.
  std::string dir = QEL4API_PATH;
  // dirname may change the buffer it is given, so it works on this copy and not on the
  // QEL4API_PATH literal.
  dir = dirname(dir.data());
  // A second function table, separate from the one behind Api(), so loading the other file name
  // leaves the bindings of the other tests alone.
  Qel4Api x64;
  std::string missing;
  EXPECT_TRUE(x64.Load((dir + "/qel4api_x64.so").c_str(), &missing)) << missing;

  // Internals stay hidden: the connection class and the base utilities.
  for (const char* hidden : {"_ZN10CQelClient5CloseEv", "_ZN10CQelClient7ConnectEPKctS1_S1_i", "_Z5Crc32PKvm",
                             "_Z9Md5StringPKcPh", "_ZN9CFrameBuf6AppendEPKvi"}) {
    // These are mangled C++ names, which include the parameter types. If one of the functions
    // changes its signature, its string here must change too.
    EXPECT_EQ(dlsym(Api().lib, hidden), nullptr) << hidden;
  }
}

// ---- connection and login -------------------------------------------------------------------

TEST_F(Qel4ApiE2E, LoginCodes) {
  // This login waits for the daemon to come up. The plain Connect calls below try once and rely on
  // that having happened.
  QX_HANDLE admin = Session();
  ASSERT_TRUE(IsConnected(admin));
  // A second connect on a connected handle answers at once, whatever it names.
  EXPECT_EQ(Api().QX_Connect(admin, "0.0.0.0", 1, "x", "y"), RC_OK);
  // The role has to exist before an operator names it; otherwise adding the operator answers
  // RC_NO_ROLE.
  const ActRecord ops = Role("e2e_ops", RIGHT_READ | RIGHT_WRITE);
  ASSERT_EQ(Api().QX_OptAddAct(admin, &ops), RC_OK);
  const OptRecord frozen = Operator("frozen", "e2e_ops", "pw", 0);
  ASSERT_EQ(Api().QX_OptAddOpt(admin, &frozen), RC_OK);

  // The two "frozen" rows fix the order of the checks: the password is judged first, so a wrong
  // one gives RC_BAD_PASSWORD, and only the right one reveals that the account is frozen.
  struct Case {
    const char* user;
    const char* password;
    int rc;
  } const kCases[] = {
      {"nobody", "x", RC_NO_USER},
      {"admin", "wrong", RC_BAD_PASSWORD},
      {"frozen", "pw", RC_USER_FROZEN},
      {"frozen", "bad", RC_BAD_PASSWORD},
      {"admin", kAdminPassword, RC_OK},
  };
  for (const Case& c : kCases) {
    // A fresh handle per case, because a handle that is already connected answers RC_OK without
    // looking at the name or password.
    QX_HANDLE h = NewHandle();
    EXPECT_EQ(Connect(h, c.user, c.password), c.rc) << c.user << "/" << c.password;
    EXPECT_EQ(IsConnected(h), c.rc == RC_OK) << c.user;
  }

  // Refused before any traffic, or refused by the network. (The daemon's
  // port lies in the ephemeral range above 32767, which the short port
  // argument carries as a negative number.)
  QX_HANDLE h = NewHandle();
  EXPECT_EQ(Api().QX_Connect(h, "127.0.0.1", 0, "admin", kAdminPassword), RC_FAIL);
  EXPECT_EQ(Api().QX_Connect(h, "0.0.0.0", static_cast<short>(daemon_.Port()), "admin", kAdminPassword), RC_FAIL);
  EXPECT_EQ(Api().QX_Connect(h, "localhost", static_cast<short>(daemon_.Port()), "admin", kAdminPassword), RC_FAIL);
  EXPECT_EQ(Api().QX_Connect(h, "127.0.0.1", static_cast<short>(daemon_.Port()), "admin", nullptr), RC_FAIL);
  EXPECT_EQ(Api().QX_Connect(h, "127.0.0.1", static_cast<short>(e2e::FreeLoopbackPort()), "admin", kAdminPassword),
            RC_FAIL);
  EXPECT_FALSE(IsConnected(h));
  // The same handle logs in afterwards; disconnecting makes calls refuse.
  EXPECT_EQ(Connect(h, "admin", kAdminPassword), RC_OK);
  EXPECT_EQ(Api().QX_DisConnnect(h), RC_OK);
  EXPECT_FALSE(IsConnected(h));
  // The name is unimportant: without a link the call is refused as a whole, and no record status
  // is looked at.
  CNameBaseVal r = Named("x");
  EXPECT_EQ(Api().QX_ReadReal(h, &r, 1), RC_NOT_CONNECTED);
  StopDaemon();
}

// ---- tags ------------------------------------------------------------------------------------

TEST_F(Qel4ApiE2E, TwoThousandFiveHundredTagsThroughImportAndQuery) {
  QX_HANDLE h = Session();
  std::set<std::string> defined;
  for (int i = 0; i < 2500; ++i) {
    char name[32];
    // Four digits with leading zeros give names of equal length, on which the patterns below
    // count: "e2e.tag.00*" covers 0000 to 0099, which is 100 tags.
    snprintf(name, sizeof(name), "e2e.tag.%04d", i);
    t_qeltag def = TagDef(name, i % 2 == 0 ? VT_INT32 : VT_FLOAT64, "desc " + std::to_string(i), "m3/h");
    uint8_t outcome = 0xEE;
    ASSERT_EQ(Api().QX_TagInport(h, 0xFFFF, &def, &outcome), RC_OK) << name;
    ASSERT_EQ(outcome, 2) << name;
    ASSERT_NE(def.id, 0u) << "the caller's record takes the server's, id included";
    defined.insert(name);
  }

  QueryPages all;
  ASSERT_EQ(Api().QX_TagQuery(h, "*", "", -1, -1, QueryPages::Take, &all), RC_OK);
  // The exact list also shows that no empty page follows the last one: 2500 tags arrive as 1000,
  // 1000 and 500, in three calls.
  EXPECT_EQ(all.counts, (std::vector<int>{1000, 1000, 500}));
  EXPECT_EQ(std::set<std::string>(all.names.begin(), all.names.end()), defined);
  // The set above would hide a name delivered twice; the length of the plain list does not.
  EXPECT_EQ(all.names.size(), 2500u) << "no tag handed out twice";

  struct Case {
    const char* name;
    const char* desc;
    int type;
    size_t matches;
  } const kCases[] = {
      {"e2e.tag.00*", "", -1, 100},
      {"*", "desc 1?", -1, 10},
      {"*", "", VT_INT32, 1250},
      {"e2e.tag.24??", "", VT_FLOAT64, 50},
      {"no.such.*", "", -1, 0},
  };
  for (const Case& c : kCases) {
    QueryPages q;
    ASSERT_EQ(Api().QX_TagQuery(h, c.name, c.desc, c.type, -1, QueryPages::Take, &q), RC_OK) << c.name;
    EXPECT_EQ(q.names.size(), c.matches) << c.name << " / " << c.desc;
    EXPECT_FALSE(q.counts.empty()) << "the callback runs at least once, also for no match";
  }

  // Import again: the same definition changes nothing; a new description
  // named by the mask changes the tag.
  t_qeltag same = TagDef("e2e.tag.0007", VT_FLOAT64, "desc 7", "m3/h");
  // Type, description and unit repeat what the loop gave tag 7 (odd, so VT_FLOAT64). Even with the
  // full mask there is nothing to change, and the outcome is 0.
  uint8_t outcome = 0xEE;
  ASSERT_EQ(Api().QX_TagInport(h, 0xFFFF, &same, &outcome), RC_OK);
  EXPECT_EQ(outcome, 0);
  t_qeltag changed = TagDef("e2e.tag.0007", VT_FLOAT64, "new words", "m3/h");
  ASSERT_EQ(Api().QX_TagInport(h, TM_DESC, &changed, &outcome), RC_OK);
  EXPECT_EQ(outcome, 1);
  // Changing the type of an existing tag is refused, and the outcome still
  // arrives with the record.
  t_qeltag retype = TagDef("e2e.tag.0007", VT_INT32, "new words", "m3/h");
  // Set again because the previous call left 1 here; only then does a value other than 0xEE show
  // that the refused call wrote its outcome.
  outcome = 0xEE;
  EXPECT_EQ(Api().QX_TagInport(h, 0xFFFF, &retype, &outcome), RC_BAD_TYPE);
  EXPECT_NE(outcome, 0xEE);

  // Read back after the refused retype: the description is the one set through the mask, and the
  // type is still the first one.
  t_qeltag got = TagDef("e2e.tag.0007", 0);
  ASSERT_EQ(Api().QX_TagGetAttr(h, &got), RC_OK);
  EXPECT_STREQ(got.description, "new words");
  EXPECT_STREQ(got.unit, "m3/h");
  EXPECT_EQ(got.type, VT_FLOAT64);

  // Stale bytes behind a name never reach the server, and the caller's
  // record shows the cleaned field.
  t_qeltag stale = TagDef("e2e.stale", VT_INT32);
  // "e2e.stale" takes bytes 0 to 8 and its NUL byte 9, so the junk from byte 10 on lies behind the
  // end of the string. The Z at 79 does away with the final zero as well.
  memcpy(stale.name + 10, "JUNK", 4);
  stale.name[79] = 'Z';
  ASSERT_EQ(Api().QX_TagInport(h, 0xFFFF, &stale, &outcome), RC_OK);
  EXPECT_EQ(outcome, 2);
  for (size_t i = strlen("e2e.stale"); i < sizeof(stale.name); ++i) ASSERT_EQ(stale.name[i], 0) << i;
  t_qeltag back = TagDef("e2e.stale", 0);
  ASSERT_EQ(Api().QX_TagGetAttr(h, &back), RC_OK);
  EXPECT_STREQ(back.name, "e2e.stale");

  EXPECT_EQ(Api().QX_TagDel(h, "e2e.tag.0007"), RC_OK);
  t_qeltag gone = TagDef("e2e.tag.0007", 0);
  EXPECT_EQ(Api().QX_TagGetAttr(h, &gone), RC_NO_TAG);
  EXPECT_EQ(Api().QX_TagDel(h, "e2e.tag.0007"), RC_OK) << "deleting a missing tag is no error";
  StopDaemon();
}

// ---- current values -----------------------------------------------------------------------------

TEST_F(Qel4ApiE2E, FourThousandFiveHundredValuesInThreeChunksWithTheirOwnStatus) {
  QX_HANDLE h = Session();
  constexpr int kN = 4500;
  for (int i = 0; i < kN; ++i) {
    // Without the macro a failed definition would end only DefineTag, and the loop would go on
    // through the remaining tags.
    ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("v." + std::to_string(i), i % 3 == 0 ? VT_FLOAT64 : VT_INT32)));
  }
  const QelTime t = kMarch2024 + 100 * kSecond;
  std::vector<CNameBaseVal> recs;
  for (int i = 0; i < kN; ++i) {
    const std::string name = "v." + std::to_string(i);
    // The value type follows the same i % 3 rule as the definitions above, and the times are a
    // tenth of a second apart, so a record answered in the wrong place shows in both time and
    // value.
    recs.push_back(i % 3 == 0 ? DoubleVal(name, t + i, i * 0.5) : IntVal(name, t + i, i * 7));
  }
  // One fault in each chunk, each with its own code.
  recs[7] = IntVal("v.none", t, 1);
  // 2001 is divisible by 3, so this tag is VT_FLOAT64 and the record was right until its type is
  // replaced here.
  recs[2001].val.type = VT_STRING;
  recs[4499].val.time = kQelTimeMin - 1;
  // The call answers RC_OK although three records are refused: the return code speaks for the
  // request, the status for each record. A caller that checks only the first misses lost values.
  ASSERT_EQ(Api().QX_WriteReal(h, recs.data(), kN), RC_OK);
  for (int i = 0; i < kN; ++i) {
    const int want = i == 7 ? RC_NO_TAG : i == 2001 ? RC_BAD_TYPE : i == 4499 ? RC_BAD_TIME : RC_OK;
    ASSERT_EQ(recs[i].val.status, want) << i;
  }

  std::vector<CNameBaseVal> read;
  for (int i = 0; i < kN; ++i) read.push_back(Named("v." + std::to_string(i)));
  // The same unknown name in the same place as in the write, so the read also has one failing
  // record among good ones.
  read[7] = Named("v.none");
  ASSERT_EQ(Api().QX_ReadReal(h, read.data(), kN), RC_OK);
  for (int i = 0; i < kN; ++i) {
    if (i == 7) {
      EXPECT_EQ(read[i].val.status, RC_NO_TAG);
      continue;
    }
    if (i == 2001 || i == 4499) continue;  // never written
    ASSERT_EQ(read[i].val.status, RC_OK) << i;
    ASSERT_EQ(read[i].val.time, t + i) << i;
    if (i % 3 == 0) {
      ASSERT_EQ(read[i].val.type, VT_FLOAT64);
      // Exact comparison is right here, since half of a small integer has an exact double
      // representation.
      ASSERT_EQ(read[i].val.value.f64, i * 0.5) << i;
    } else {
      ASSERT_EQ(read[i].val.type, VT_INT32);
      ASSERT_EQ(read[i].val.value.i32, i * 7) << i;
    }
  }

  // A value that is not newer than the current one is refused per record.
  CNameBaseVal old = IntVal("v.1", t, 5);
  ASSERT_EQ(Api().QX_WriteReal(h, &old, 1), RC_OK);
  EXPECT_EQ(old.val.status, RC_BAD_TIME);
  StopDaemon();
}

// ---- history --------------------------------------------------------------------------------------

TEST_F(Qel4ApiE2E, HistoryInPagesAtInstantsAndStatistics) {
  QX_HANDLE h = Session();
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("his.dig", VT_DIGITAL)));
  constexpr int kN = 25000;
  const QelTime t0 = kMarch2024;
  // The end of a range is exclusive: the last sample lies at t0 + 24999 s, and t1 is one second
  // after it.
  const QelTime t1 = t0 + kN * kSecond;
  ASSERT_NO_FATAL_FAILURE(WriteDigitalRun(h, "his.dig", t0, kN));

  // Raw: three pages of 10000, 10000 and 5000.
  std::vector<CBaseVal> out(30000);
  int count = -1, done = -1;
  ASSERT_EQ(Api().QX_ReadHis(h, "his.dig", t0, t1, 0, 0, out.data(), 30000, &count, &done), RC_OK);
  ASSERT_EQ(count, kN);
  EXPECT_EQ(done, 1);
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(out[i].time, t0 + i * kSecond) << i;
    ASSERT_EQ(out[i].value.i32, i % 2) << i;
  }
  // A read cut by its room is not done.
  ASSERT_EQ(Api().QX_ReadHis(h, "his.dig", t0, t1, 0, 0, out.data(), 15000, &count, &done), RC_OK);
  EXPECT_EQ(count, 15000);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(out[14999].time, t0 + 14999 * kSecond);
  // Exactly one full page: the next page finds nothing, and the read is done.
  ASSERT_EQ(Api().QX_ReadHis(h, "his.dig", t0, t0 + 10000 * kSecond, 0, 0, out.data(), 30000, &count, &done), RC_OK);
  // The sample at t0 + 10000 s sits on the exclusive end and is left out, so samples 0 to 9999
  // make up the count.
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(done, 1);
  // Stepped: one value per 10 s over the range.
  ASSERT_EQ(Api().QX_ReadHis(h, "his.dig", t0, t1, 10 * kSecond, 0, out.data(), 30000, &count, &done), RC_OK);
  ASSERT_EQ(count, kN / 10);
  EXPECT_EQ(done, 1);
  for (int k = 0; k < count; ++k) ASSERT_EQ(out[k].time, t0 + k * 10 * kSecond) << k;
  // Nothing there.
  EXPECT_EQ(Api().QX_ReadHis(h, "his.dig", t1 + 1000, t1 + 2000, 0, 0, out.data(), 100, &count, &done), RC_NO_DATA);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Api().QX_ReadHis(h, "his.none", t0, t1, 0, 0, out.data(), 100, &count, &done), RC_NO_TAG);
  EXPECT_EQ(done, 0);

  // Filtered: the samples whose value is 1, over two pages.
  ASSERT_EQ(Api().QX_QueryHisExp(h, "his.dig", "val > 0", t0, t1, 0, 0, out.data(), 30000, &count, &done), RC_OK);
  ASSERT_EQ(count, kN / 2);
  EXPECT_EQ(done, 1);
  for (int k = 0; k < count; ++k) {
    // The ones are the odd samples: match 0 is at t0 + 1 s, match 1 at t0 + 3 s, match k at second
    // 2k + 1.
    ASSERT_EQ(out[k].time, t0 + (2 * k + 1) * kSecond) << k;
    ASSERT_EQ(out[k].reserved2, 0u);
  }
  // The comparison lacks its right side; such a filter is answered with RC_EXPR and not treated as
  // matching nothing.
  EXPECT_EQ(Api().QX_QueryHisExp(h, "his.dig", "val >", t0, t1, 0, 0, out.data(), 10, &count, &done), RC_EXPR);

  // Values at one instant, for several tags in one request.
  CNameBaseVal items[3] = {Named("his.dig"), Named("his.none"), Named("his.dig")};
  // The instant is t0 + 5.5 s, between two samples. A name may occur twice and is answered in both
  // places, and an unknown name does not fail the call: its record comes back with time 0 and a
  // nonzero quality.
  ASSERT_EQ(Api().QX_ReadHis_EX(h, items, t0 + 5 * kSecond + 5, 3), RC_OK);
  EXPECT_EQ(items[0].val.value.i32, 1);  // the sample in force since t0 + 5 s
  EXPECT_EQ(items[0].val.type, VT_DIGITAL);
  EXPECT_EQ(items[1].val.time, 0) << "no value for a name without a tag";
  EXPECT_NE(items[1].val.quality, 0);
  EXPECT_EQ(items[2].val.value.i32, 1);
  CNameBaseVal orig[1] = {Named("his.dig")};
  // Asked at the exact time of a sample, so that sample itself comes back; second 6 is even and
  // holds 0.
  ASSERT_EQ(Api().QX_ReadOrigHis(h, orig, t0 + 6 * kSecond, 1, 0), RC_OK);
  EXPECT_EQ(orig[0].val.time, t0 + 6 * kSecond);
  EXPECT_EQ(orig[0].val.value.i32, 0);

  // Statistics over the range and per interval.
  CBaseVal mn{}, mx{};
  // Starting values that no right result can equal, so an output left unwritten fails the checks.
  double avg = -1, sum = -1;
  int n = -1;
  ASSERT_EQ(Api().QX_GetHisSum(h, "his.dig", t0, t1, &mn, &mx, &avg, &sum, &n), RC_OK);
  EXPECT_EQ(n, kN);
  EXPECT_EQ(mn.value.i32, 0);
  EXPECT_EQ(mx.value.i32, 1);
  // Half of the 25000 samples are 1, so the sum is 12500 and the mean 0.5. With the filter below
  // only the ones remain: 12500 samples with a mean of 1.
  EXPECT_DOUBLE_EQ(sum, kN / 2);
  EXPECT_DOUBLE_EQ(avg, 0.5);
  ASSERT_EQ(Api().QX_GetHisSumExp(h, "his.dig", "val == 1", t0, t1, &mn, &mx, &avg, &sum, &n), RC_OK);
  EXPECT_EQ(n, kN / 2);
  EXPECT_DOUBLE_EQ(avg, 1.0);
  ASSERT_EQ(Api().QX_GetHisSumExp(h, "his.dig", "", t0, t1, &mn, &mx, &avg, &sum, &n), RC_OK);
  EXPECT_EQ(n, kN) << "an empty filter is the plain statistic";

  std::vector<HisSumRecord> iv(300);
  // 25000 s in steps of 100 s make 250 intervals with 100 samples each, which fit into the 300
  // records of room.
  ASSERT_EQ(Api().QX_GetHisSum_EX(h, "his.dig", t0, t1, 100 * kSecond, iv.data(), 300, &n), RC_OK);
  ASSERT_EQ(n, kN / 100);
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(iv[k].start, t0 + k * 100 * kSecond) << k;
    ASSERT_EQ(iv[k].count, 100) << k;
  }
  // With too little room the list is cut to the first seven intervals and the call still answers
  // RC_OK.
  ASSERT_EQ(Api().QX_GetHisSum_EX(h, "his.dig", t0, t1, 100 * kSecond, iv.data(), 7, &n), RC_OK);
  EXPECT_EQ(n, 7);

  int to_b = -1, to_a = -1;
  // The first sample is a starting state, not a change. Rises fall on seconds 1, 3, ... 24999,
  // which is 12500; drops on 2, 4, ... 24998, one fewer.
  ASSERT_EQ(Api().QX_CountKstAct(h, "his.dig", t0, t1, 1, 0, &to_b, &to_a), RC_OK);
  EXPECT_EQ(to_a, kN / 2);      // 0 -> 1 at every odd second
  EXPECT_EQ(to_b, kN / 2 - 1);  // 1 -> 0 at every even second after the first
  int64_t held = -1;
  ASSERT_EQ(Api().QX_CountHisExp(h, "his.dig", "val == 1", t0, t1, &held, &n), RC_OK);
  EXPECT_EQ(n, kN / 2);
  // Each 1 is in force for one second, until the next sample. The last one, at second 24999, has
  // no successor and counts up to the end of the range, so the total is 12500 * 10 = 125000 ticks.
  EXPECT_EQ(held, static_cast<int64_t>(kN / 2) * kSecond);

  // History written as history (two chunks and a half), into a second tag
  // whose every change is kept.
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("his.d2", VT_DIGITAL)));
  std::vector<CNameBaseVal> his;
  // Starts with 1, the reverse of his.dig, so samples stored under the wrong tag would show in the
  // value.
  for (int i = 0; i < 250; ++i) his.push_back(IntVal("his.d2", t0 + i * kSecond, (i + 1) % 2, VT_DIGITAL));
  his.push_back(IntVal("his.none", t0, 1, VT_DIGITAL));
  ASSERT_EQ(Api().QX_WriteHis(h, his.data(), static_cast<int>(his.size())), RC_OK);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(his[i].val.status, RC_OK) << i;
  EXPECT_EQ(his[250].val.status, RC_NO_TAG);
  // The history thread stores them shortly.
  for (int tries = 0; tries < 200; ++tries) {
    // RC_OK from QX_WriteHis does not mean the samples can be read yet, so this polls for up to
    // 200 * 20 ms = 4 s. It waits for the full 250, as a read in between may see only some; after
    // a timeout the ASSERT on count fails.
    if (Api().QX_ReadHis(h, "his.d2", t0, t1, 0, 0, out.data(), 1000, &count, &done) == RC_OK && count == 250) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(count, 250);
  EXPECT_EQ(out[0].value.i32, 1);
  EXPECT_EQ(out[249].time, t0 + 249 * kSecond);
  StopDaemon();
}

// ---- string and blob values ------------------------------------------------------------------------

TEST_F(Qel4ApiE2E, StringValuesNowAndInHistory) {
  QX_HANDLE h = Session();
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("s.text", VT_STRING)));
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("s.blob", VT_BLOB)));
  CVarVal v;
  memset(&v, 0, sizeof(v));
  // A defined tag without a value and a name without a tag are told apart by their codes.
  EXPECT_EQ(Api().QX_ReadRealVar(h, "s.text", &v), RC_NO_DATA);
  EXPECT_EQ(Api().QX_ReadRealVar(h, "s.none", &v), RC_NO_TAG);

  const QelTime t = kMarch2024 + 3600 * kSecond;
  ASSERT_EQ(Api().QX_WriteRealVar(h, "s.text", VT_STRING, 0, t, 0, "hello", 5), RC_OK);
  // The zero byte in front shows that blobs go by their length: taken as a C string this one would
  // be empty.
  const uint8_t blob[4] = {0, 1, 0xFF, 7};
  ASSERT_EQ(Api().QX_WriteRealVar(h, "s.blob", VT_BLOB, 0, t, 3, blob, 4), RC_OK);
  // A string of the full 1000 bytes keeps 999 and its NUL.
  std::string long_text(1000, 'q');
  // One second later than "hello", so it is accepted as newer. It becomes the current value, and
  // "hello" can from then on be found only in history, as the cases below do.
  ASSERT_EQ(Api().QX_WriteRealVar(h, "s.text", VT_STRING, 0, t + kSecond, 0, long_text.data(), 1000), RC_OK);

  ASSERT_EQ(Api().QX_ReadRealVar(h, "s.text", &v), RC_OK);
  EXPECT_EQ(v.time, t + kSecond);
  EXPECT_EQ(v.type, VT_STRING);
  EXPECT_EQ(v.length, 999);
  EXPECT_EQ(v.data[999], 0);

  CNameVarVal many[3];
  // Filled with a nonzero pattern so that the zeros checked below must have been written by the
  // call. strcpy sets only the name and its NUL, so name[79] still holds 0x5A beforehand.
  memset(many, 0x5A, sizeof(many));
  strcpy(many[0].name, "s.blob");
  strcpy(many[1].name, "s.none");
  strcpy(many[2].name, "s.text");
  ASSERT_EQ(Api().QX_ReadRealVars(h, many, 3), RC_OK);
  EXPECT_STREQ(many[0].name, "s.blob");
  EXPECT_EQ(many[0].val.length, 4);
  EXPECT_EQ(memcmp(many[0].val.data, blob, 4), 0);
  EXPECT_EQ(many[0].val.data[4], 0) << "bytes behind the data are cleared";
  // The 3 given just before the data in the blob's write comes back as its quality.
  EXPECT_EQ(many[0].val.quality, 3);
  EXPECT_EQ(many[2].val.length, 999);
  EXPECT_EQ(many[1].name[79], 0);

  // History of string values, written late and read at and after instants.
  ASSERT_EQ(Api().QX_WriteHisVar(h, "s.text", VT_STRING, 0, t - 100 * kSecond, 0, "early", 5), RC_OK);
  // Mode 2 takes the first sample strictly after the instant: from t - 150 s that is "early" at t
  // - 100 s, but from t - 100 s it is already "hello" at t. Mode 1 finds the sample lying on the
  // instant and has nothing at t - 150 s, before the first sample.
  struct Case {
    QelTime at;
    int mode;
    int rc;
    const char* text;
  } const kCases[] = {
      {t - 100 * kSecond, 1, RC_OK, "early"},
      {t - 150 * kSecond, 2, RC_OK, "early"},
      {t - 150 * kSecond, 1, RC_NO_DATA, nullptr},
      {t - 100 * kSecond, 2, RC_OK, "hello"},
      {t, 3, RC_OK, "hello"},
  };
  for (const Case& c : kCases) {
    // Cleared for each case, so text left by the one before cannot pass for an answer.
    memset(&v, 0, sizeof(v));
    ASSERT_EQ(Api().QX_ReadHisVar(h, "s.text", c.at, c.mode, &v), c.rc) << c.at << " mode " << c.mode;
    if (c.text == nullptr) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), c.text) << c.at << " mode " << c.mode;
  }
  StopDaemon();
}

// ---- operators and roles ----------------------------------------------------------------------------

TEST_F(Qel4ApiE2E, OperatorsRolesAndRights) {
  QX_HANDLE admin = Session();
  ActRecord acts[30];
  OptRecord opts[100];
  int n = -1;
  // A new daemon starts with one role and one operator; the counts further down build on this.
  ASSERT_EQ(Api().QX_OptGetActors(admin, acts, 30, &n), RC_OK);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(acts[0].name, "administrators");
  EXPECT_EQ(acts[0].rights, 15u);
  ASSERT_EQ(Api().QX_OptGetOperators(admin, opts, 100, &n), RC_OK);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(opts[0].name, "admin");

  const ActRecord readers = Role("readers", RIGHT_READ);
  ASSERT_EQ(Api().QX_OptAddAct(admin, &readers), RC_OK);
  const OptRecord bob = Operator("bob", "readers", "pw1", 1);
  ASSERT_EQ(Api().QX_OptAddOpt(admin, &bob), RC_OK);
  // Refused because its role does not exist, and not stored either: the list below holds two
  // operators, admin and bob.
  const OptRecord lost = Operator("lost", "nosuchrole", "pw", 1);
  EXPECT_EQ(Api().QX_OptAddOpt(admin, &lost), RC_NO_ROLE);
  ASSERT_NO_FATAL_FAILURE(DefineTag(admin, TagDef("o.v", VT_INT32)));

  // A reader reads, and is refused writes with the server's own code.
  QX_HANDLE reader = Session("bob", "pw1");
  CNameBaseVal w = IntVal("o.v", kMarch2024, 1);
  // A missing right refuses the whole call through its return code, unlike a bad record, which is
  // reported in its own status.
  EXPECT_EQ(Api().QX_WriteReal(reader, &w, 1), RC_NO_RIGHT);
  t_qeltag def = TagDef("o.other", VT_INT32);
  uint8_t outcome = 0;
  EXPECT_EQ(Api().QX_TagInport(reader, 0xFFFF, &def, &outcome), RC_NO_RIGHT);
  CNameBaseVal r = Named("o.v");
  // Only the return code is checked, because the refused write left the tag without a value.
  EXPECT_EQ(Api().QX_ReadReal(reader, &r, 1), RC_OK);
  EXPECT_EQ(Api().QX_OptGetOperators(reader, opts, 100, &n), RC_NO_RIGHT);
  // Rights follow the role at once.
  const ActRecord writers = Role("readers", RIGHT_READ | RIGHT_WRITE);
  // Adding a role under an existing name replaces its rights. The reader's open connection may
  // write directly afterwards, without a new login.
  ASSERT_EQ(Api().QX_OptAddAct(admin, &writers), RC_OK);
  EXPECT_EQ(Api().QX_WriteReal(reader, &w, 1), RC_OK);
  EXPECT_EQ(w.val.status, RC_OK);

  // Passwords.
  EXPECT_EQ(Api().QX_OptModPass(reader, "bob", "wrong", "pw2"), RC_BAD_PASSWORD);
  EXPECT_EQ(Api().QX_OptModPass(reader, "bob", "pw1", "pw2"), RC_OK);
  // New handles, because `reader` is still connected and would answer RC_OK to any password.
  EXPECT_EQ(Connect(NewHandle(), "bob", "pw1"), RC_BAD_PASSWORD);
  EXPECT_EQ(Connect(NewHandle(), "bob", "pw2"), RC_OK);

  // Lists are cut to the caller's room.
  ASSERT_EQ(Api().QX_OptGetOperators(admin, opts, 100, &n), RC_OK);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(Api().QX_OptGetOperators(admin, opts, 1, &n), RC_OK);
  EXPECT_EQ(n, 1);

  // The order matters: a role cannot be deleted while an operator holds it, so bob goes first.
  // Deleting an operator or role a second time is an error, unlike deleting a missing tag.
  EXPECT_EQ(Api().QX_OptDelAct(admin, "readers"), RC_ROLE_IN_USE);
  EXPECT_EQ(Api().QX_OptDelOpt(admin, "bob"), RC_OK);
  EXPECT_EQ(Api().QX_OptDelOpt(admin, "bob"), RC_NO_USER);
  EXPECT_EQ(Api().QX_OptDelAct(admin, "readers"), RC_OK);
  EXPECT_EQ(Api().QX_OptDelAct(admin, "readers"), RC_NO_ROLE);
  ASSERT_EQ(Api().QX_OptGetActors(admin, acts, 30, &n), RC_OK);
  EXPECT_EQ(n, 1);
  StopDaemon();
}

// ---- restart and link loss ------------------------------------------------------------------------

TEST_F(Qel4ApiE2E, RestartKeepsTagsValuesHistoryAndAccounts) {
  QX_HANDLE h = Session();
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("r.dig", VT_DIGITAL, "kept", "bar")));
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("r.text", VT_STRING)));
  const QelTime t0 = kMarch2024;
  ASSERT_NO_FATAL_FAILURE(WriteDigitalRun(h, "r.dig", t0, 12345));
  ASSERT_EQ(Api().QX_WriteRealVar(h, "r.text", VT_STRING, 0, t0 + 5 * kSecond, 0, "kept text", 9), RC_OK);
  const ActRecord role = Role("keepers", RIGHT_READ);
  ASSERT_EQ(Api().QX_OptAddAct(h, &role), RC_OK);
  const OptRecord op = Operator("keeper", "keepers", "kpw", 1);
  ASSERT_EQ(Api().QX_OptAddOpt(h, &op), RC_OK);

  StopDaemon();
  // Null records with a count of 0 are a bad argument and give RC_FAIL, although the link is gone
  // as well; the proper call after it reports the lost link.
  EXPECT_EQ(Api().QX_ReadReal(h, nullptr, 0), RC_FAIL);
  CNameBaseVal probe = Named("r.dig");
  EXPECT_EQ(Api().QX_ReadReal(h, &probe, 1), RC_NOT_CONNECTED) << "the link went with the daemon";
  EXPECT_FALSE(IsConnected(h));
  StartDaemon();

  // An account made before the restart logs in, which already shows that operator, role and
  // password were kept. The reads below need only its read right.
  QX_HANDLE k = Session("keeper", "kpw");
  t_qeltag def = TagDef("r.dig", 0);
  ASSERT_EQ(Api().QX_TagGetAttr(k, &def), RC_OK);
  EXPECT_STREQ(def.description, "kept");
  EXPECT_EQ(def.type, VT_DIGITAL);
  CNameBaseVal cur = Named("r.dig");
  ASSERT_EQ(Api().QX_ReadReal(k, &cur, 1), RC_OK);
  // The last of the 12345 samples has index 12344: it lies that many seconds after t0 and, being
  // even, holds 0.
  EXPECT_EQ(cur.val.time, t0 + 12344 * kSecond);
  EXPECT_EQ(cur.val.value.i32, 0);
  std::vector<CBaseVal> out(20000);
  int count = 0, done = 0;
  // Range and room are both larger than the 12345 samples, so nothing but the end of the data
  // stops the read.
  ASSERT_EQ(Api().QX_ReadHis(k, "r.dig", t0, t0 + 20000 * kSecond, 0, 0, out.data(), 20000, &count, &done), RC_OK);
  EXPECT_EQ(count, 12345);
  EXPECT_EQ(done, 1);
  CVarVal v;
  ASSERT_EQ(Api().QX_ReadRealVar(k, "r.text", &v), RC_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "kept text");
  StopDaemon();
}

// A second thread keeps writing on the handle while the daemon is killed. The call caught by this
// must come back with RC_NOT_CONNECTED instead of hanging, and the same handle must then be able
// to log in to a new daemon.
TEST_F(Qel4ApiE2E, LinkLossDuringACallThenReconnectOnTheSameHandle) {
  QX_HANDLE h = Session();
  ASSERT_NO_FATAL_FAILURE(DefineTag(h, TagDef("l.v", VT_FLOAT64)));
  // Both threads use these: the main thread waits on `calls` to know that writing is under way,
  // and reads `last` after the join.
  std::atomic<int> calls{0};
  std::atomic<int> last{RC_OK};
  // Writes back to back until one fails; the daemon dies under them.
  std::thread writer([&] {
    std::vector<CNameBaseVal> batch(2000);
    QelTime t = kMarch2024;
    for (;;) {
      for (auto& r : batch) {
        // The time runs on across batches, 2000 s per call, so each record is newer than the one
        // before and none is refused for its time.
        t += kSecond;
        r = DoubleVal("l.v", t, 1.0 * static_cast<double>(t % 1000));
      }
      const int rc = Api().QX_WriteReal(h, batch.data(), 2000);
      ++calls;
      if (rc != RC_OK) {
        last = rc;
        return;
      }
    }
  });
  while (calls < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(daemon_.Kill());
  // The writer returns only when a call fails, so the join ends because the kill broke the link,
  // and `last` is set by then.
  writer.join();
  EXPECT_EQ(last, RC_NOT_CONNECTED);
  EXPECT_FALSE(IsConnected(h));
  CNameBaseVal r = Named("l.v");
  EXPECT_EQ(Api().QX_ReadReal(h, &r, 1), RC_NOT_CONNECTED);

  StartDaemon();
  int rc = RC_FAIL;
  // RC_FAIL means that the daemon does not answer yet and is tried again, for up to 200 * 25 ms =
  // 5 s. Any other code, a refused login included, ends the loop and is judged by the ASSERT.
  for (int tries = 0; tries < 200 && (rc = Connect(h, "admin", kAdminPassword)) == RC_FAIL; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(rc, RC_OK);
  EXPECT_TRUE(IsConnected(h));
  ASSERT_EQ(Api().QX_ReadReal(h, &r, 1), RC_OK);
  EXPECT_EQ(r.val.status, RC_OK) << "the tag outlived the crash";
  // 2,000,000 s after the start. At 2000 s per call this is newer than the stored values as long
  // as the writer made fewer than 1000 calls before the kill.
  CNameBaseVal w = DoubleVal("l.v", kMarch2024 + 20000000, 3.5);
  ASSERT_EQ(Api().QX_WriteReal(h, &w, 1), RC_OK);
  EXPECT_EQ(w.val.status, RC_OK);
  StopDaemon();
}

}  // namespace
