// The wrappers without a server: message texts, local time, binding against
// the real built client library, and, through a counting stand-in library,
// what the real one cannot show (missing exports, a failed challenge, call
// counts, guards, the tag-attribute cache).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "apiwrap/qel_api.h"
#include "apiwrap/qel_api_ext.h"
#include "apiwrap/tests/fake_lib.h"
#include "apiwrap/tests/forwarder_table.h"
#include "common/tests/tz_guard.h"
#include "platform/dynlib/dynlib.h"
#include "testsupport/temp_dir.h"

namespace apiwrap_test {
namespace {

namespace ext = apiwrap::ext;

// Expects a terminated string and stops at its zero byte. The cast matters because plain char may
// be signed: a GBK byte such as 0xc3 would otherwise be negative and give a negative digit index.
// As uint8_t it splits into 12 and 3, which prints "c3".
std::string Hex(const char* p) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (; *p != '\0'; ++p) {
    const auto b = static_cast<uint8_t>(*p);
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Resolves symbolic links so that two spellings of one file compare equal. If realpath fails, the
// path comes back unchanged, and a comparison then fails showing the path that was meant.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// ---- message texts ------------------------------------------------------------------

TEST(ErrTexts, GbkBytesAndRangeRulesInBothWrappers) {
  struct Case {
    int code;
    int result;
    const char* hex;
  };
  // The result says whether the code is in range, not whether it has a text: 2 and 19 answer 1
  // with an empty string, while 256 and -1 answer 0. The text must still be emptied for those two.
  const Case kCases[] = {
      {31, 1, "c3bbd3d0c1acbdd351454c34cab5cab1cafdbeddbfe221"},  // 没有连接QEL4实时数据库!
      {1, 1, "b4edcef321"},                                      // 错误!
      {0, 1, ""}, {2, 1, ""}, {19, 1, ""}, {255, 1, "cedeb4cbc3fcc1ee21"},  // 无此命令!
      {256, 0, ""}, {-1, 0, ""},
  };
  CQelApi basic;
  ext::CQelApi extended;
  for (const Case& c : kCases) {
    char a[80], b[80];
    // Filling both buffers with 'x' makes an untouched buffer visible. A wrapper that returned
    // without writing a terminator would show up as a run of 78 instead of the empty string
    // expected for codes like 0 or 256.
    memset(a, 'x', sizeof(a));
    memset(b, 'x', sizeof(b));
    EXPECT_EQ(basic.GetErrText(c.code, a), c.result) << c.code;
    EXPECT_EQ(extended.GetErrText(c.code, b), c.result) << c.code;
    EXPECT_EQ(Hex(a), c.hex) << c.code;
    EXPECT_EQ(Hex(b), c.hex) << c.code;
  }
}

TEST(ErrTexts, RightsTextNamesEachSetBitWithItsComma) {
  struct Case {
    uint32_t rights;
    const char* hex;
  };
  // 15 sets the four lowest bits and gives four names, each followed by its comma, including the
  // last. 16 is the fifth bit alone. 0xFFFFFFE0 sets every bit except those five, so unknown bits
  // must add nothing.
  const Case kCases[] = {
      {15, "b6c12cd0b42cb1eac7a9b9dcc0ed2cd5cbbac5b9dcc0ed2c"},  // 读,写,标签管理,账号管理,
      {0, ""},
      {16, "c9e8b1b8bfd8d6c62c"},  // 设备控制,
      {0xFFFFFFE0u, ""},
  };
  for (const Case& c : kCases) {
    char dst[80];
    memset(dst, 'x', sizeof(dst));
    CQelApi::RightsText(c.rights, dst, sizeof(dst));
    EXPECT_EQ(Hex(dst), c.hex) << c.rights;
  }
  // Four bytes hold the first name (two GBK bytes), its comma and the terminator. The rest of the
  // text for 15 has to be dropped without writing past the buffer.
  char tiny[4];
  CQelApi::RightsText(15, tiny, sizeof(tiny));
  EXPECT_EQ(Hex(tiny), "b6c12c");
}

// ---- local time ------------------------------------------------------------------------

// Expected values from `date -u -d ... +%s`, times 10, plus tenths.
TEST(QelTime, LocalCalendarTimeUnderSeveralZones) {
  struct Case {
    const char* tz;
    int y, mo, d, h, mi, s, ms;
    QelTime expected;
  };
  // Milliseconds are cut to tenths, not rounded: 999 and 950 both add 9, and 99 adds 0. The epoch
  // itself gives -1, just like a time before it, so 0 is not a result to expect there. On 31 March
  // Berlin skips an hour: 01:30 and 03:30 differ by 36000 tenths, one real hour. Shanghai 08:00
  // and UTC 00:00 on 1 March give the same value.
  const Case kCases[] = {
      {"Asia/Shanghai", 2024, 3, 1, 8, 0, 0, 0, 17092512000LL},
      {"Asia/Shanghai", 2024, 1, 1, 0, 0, 0, 999, 17040384009LL},
      {"Asia/Shanghai", 2024, 7, 1, 18, 0, 0, 0, 17198280000LL},
      {"UTC", 2024, 3, 1, 0, 0, 0, 950, 17092512009LL},
      {"UTC", 2024, 3, 1, 0, 0, 0, 99, 17092512000LL},
      {"UTC", 1970, 1, 1, 0, 0, 0, 0, -1},
      {"UTC", 1969, 12, 31, 23, 59, 59, 0, -1},
      // Winter and summer time in one run: the zone's rule for the moment
      // given decides, not the season of today.
      {"Europe/Berlin", 2024, 1, 15, 12, 0, 0, 0, 17053164000LL},
      {"Europe/Berlin", 2024, 3, 31, 1, 30, 0, 0, 17118450000LL},
      {"Europe/Berlin", 2024, 3, 31, 3, 30, 0, 0, 17118486000LL},
      {"Europe/Berlin", 2024, 7, 1, 12, 0, 0, 0, 17198280000LL},
      {"Europe/Berlin", 2024, 10, 27, 4, 0, 0, 0, 17299980000LL},
  };
  for (const Case& c : kCases) {
    // The guard lives for one pass of the loop, so each case is computed under its own zone.
    TzGuard tz(c.tz);
    EXPECT_EQ(ext::CQelApi::MakeQelTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms), c.expected)
        << c.tz << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
  }
}

// The bounds are whole seconds: the first is rounded down, the second has a full second added. At
// 100.7 s they are 1000 and 1010, and 1007 fits between. The Berlin zone is set so that a result
// shifted by the zone offset, at least 36000 tenths, would fall outside.
TEST(QelTime, NowIsTheClockInTenths) {
  TzGuard tz("Europe/Berlin");
  const QelTime before = static_cast<QelTime>(time(nullptr)) * 10;
  const QelTime now = ext::CQelApi::NowQelTime();
  const QelTime after = static_cast<QelTime>(time(nullptr)) * 10 + 10;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// ---- binding against the real client library ---------------------------------------------

struct BindCase {
  // Compared as text in BindWith to pick the wrapper type and variant, and printed as the trace of
  // a failing case.
  const char* kind;
  const char* file;
  // A view only; the names stay in the list that the apiwrap function hands out.
  std::span<const Qx> names;
  // Written by hand rather than taken from the list, so that a name dropped or added by accident
  // is noticed. Change it together with the list.
  size_t count;
};

const BindCase kBindCases[] = {
    {"tool", "qel4api.so", apiwrap::ToolNames(), 43},
    {"acquisition", "qel4api.so", apiwrap::AcqNames(), 42},
    {"x64", "qel4api_x64.so", apiwrap::X64Names(), 50},
    {"extended", "qel4api.so", apiwrap::ExtNames(), 45},
};

// Loads `file` by bare name into a wrapper of the kind and returns the
// entry address of every export (null when unbound).
std::vector<void*> BindWith(const BindCase& c, int* loaded) {
  // Indexed by the numeric value of Qx, with one slot for each value below kQxCount, so the caller
  // can also check the exports that must stay unbound.
  std::vector<void*> procs(apiwrap::kQxCount);
  // A generic lambda, because the basic and the extended wrapper are different types but are
  // driven through the same two calls.
  auto take = [&](auto& api) {
    *loaded = api.LoadLib(c.file);
    for (size_t i = 0; i < procs.size(); ++i) procs[i] = api.ProcOf(static_cast<Qx>(i));
  };
  const std::string kind = c.kind;
  // A new kind in kBindCases needs its own branch here: any text other than "extended", "tool" and
  // "x64" builds an acquisition wrapper.
  if (kind == "extended") {
    ext::CQelApi api;
    take(api);
  } else {
    CQelApi api(kind == "tool" ? QelApiVariant::kTool
                               : kind == "x64" ? QelApiVariant::kX64 : QelApiVariant::kAcquisition);
    take(api);
  }
  return procs;
}

// Checks the lists in both directions: a listed name must have an address, and a name outside the
// list must have none, even if another program kind uses it from the same file.
TEST(Binding, EveryListedNameBindsFromTheProgramFolderCopy) {
  for (const BindCase& c : kBindCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.names.size(), c.count);
    int loaded = -1;
    const std::vector<void*> procs = BindWith(c, &loaded);
    ASSERT_EQ(loaded, 1);
    // The set removes duplicates, so a list of 43 entries with one name twice passes the size
    // check above but leaves only 42 here.
    const std::set<Qx> listed(c.names.begin(), c.names.end());
    EXPECT_EQ(listed.size(), c.count) << "a name listed twice";
    for (size_t i = 0; i < procs.size(); ++i) {
      const Qx e = static_cast<Qx>(i);
      if (listed.count(e) != 0) {
        EXPECT_NE(procs[i], nullptr) << apiwrap::QxName(e);
      } else {
        EXPECT_EQ(procs[i], nullptr) << apiwrap::QxName(e) << " is not in this list";
      }
    }
    Dl_info info;
    // The wrapper made in BindWith is already gone at this point, and dladdr only knows addresses
    // in objects that are still loaded. The check therefore also relies on the library staying
    // mapped after its wrapper is destroyed.
    ASSERT_NE(dladdr(procs[static_cast<size_t>(Qx::QX_Create)], &info), 0);
    EXPECT_EQ(RealPath(info.dli_fname), RealPath(plat::ProgramFolder() + c.file));
  }
}

TEST(Binding, ADecoyOnTheSearchPathIsNotLoaded) {
  qel_test::TempDir tmp("apiwrap_decoy");
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = tmp.Dir();
  for (const char* name : {"qel4api.so", "qel4api_x64.so"}) {
    const std::string cp = "cp '" FAKE_LIB_PATH "' '" + dir + "/" + name + "'";
    ASSERT_EQ(system(cp.c_str()), 0);
  }
  // A separate process is needed because the dynamic loader reads LD_LIBRARY_PATH at program
  // start; setting it inside this test would not change its own search path.
  const std::string cmd = "LD_LIBRARY_PATH='" + dir + "' '" LOAD_PROBE_PATH "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // A plain expectation rather than an assertion, so that a failing probe still lets the temporary
  // folder be removed.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_TRUE(tmp.Remove());
  const std::string folder = RealPath(plat::ProgramFolder());
  // One line per wrapper kind: the kind, the LoadLib result and the file really loaded. Any path
  // under the decoy folder makes the comparison fail.
  const std::string expected = "tool 1 " + folder + "/qel4api.so\nx64 1 " + folder + "/qel4api_x64.so\next 1 " +
                               folder + "/qel4api.so\n";
  EXPECT_EQ(out, expected);
}

TEST(Binding, LoadLibResults) {
  for (QelApiVariant v : kVariants) {
    SCOPED_TRACE(static_cast<int>(v));
    {
      // The same wrapper goes through all the failures, so a failed load must leave it unbound and
      // usable for another attempt.
      CQelApi api(v);
      EXPECT_EQ(api.LoadLib(nullptr), 0) << "nothing is loaded: a null path is a failure";
      EXPECT_EQ(api.LoadLib("/nonexistent/qel4api.so"), 0);
      EXPECT_EQ(api.LoadLib("no-such-library.so"), 0);
      // A name of 300 characters is longer than common file systems allow for one file, and must
      // end as an ordinary failure.
      EXPECT_EQ(api.LoadLib(std::string(300, 'a').c_str()), 0);
      EXPECT_EQ(api.Create(), nullptr);
      Scratch s;
      for (const Forwarder& f : Forwarders()) EXPECT_EQ(f.call(api, s), 1) << f.name;
      EXPECT_EQ(api.Connect("127.0.0.1", 1, "u", "p"), 1);
      EXPECT_EQ(api.DisConnect(), 1);
      // IsConnect answers yes or no, so its refusal is 0, whereas the other calls here refuse with
      // 1.
      EXPECT_EQ(api.IsConnect(), 0);
    }
    CQelApi api(v);
    const char* file = v == QelApiVariant::kX64 ? "qel4api_x64.so" : "qel4api.so";
    ASSERT_EQ(api.LoadLib(file), 1);
    void* create = api.ProcOf(Qx::QX_Create);
    // Once bound, another path (even a missing or null one) changes nothing.
    EXPECT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
    EXPECT_EQ(api.LoadLib(nullptr), 1);
    // The path is kept as it was given, a bare name without the program folder, and later LoadLib
    // calls do not replace it.
    EXPECT_STREQ(api.LibPath(), file);
    EXPECT_EQ(api.ProcOf(Qx::QX_Create), create);
    // Bound but no handle: forwarders still refuse.
    Scratch s;
    for (const Forwarder& f : Forwarders()) EXPECT_EQ(f.call(api, s), 1) << f.name;
  }
  // Before any load, LibPath already holds the default name for the variant. QelApiLibFor gives a
  // full path instead, and the acquisition library lies in the system subfolder.
  EXPECT_STREQ(CQelApi(QelApiVariant::kTool).LibPath(), "qel4api.so");
  EXPECT_STREQ(CQelApi(QelApiVariant::kX64).LibPath(), "qel4api_x64.so");
  EXPECT_EQ(apiwrap::QelApiLibFor(QelApiVariant::kAcquisition), plat::ProgramFolder() + "system/qel4api.so");
}

TEST(Binding, ExtendedRefusesAMissingFile) {
  ext::CQelApi api;
  EXPECT_EQ(api.LoadLib("/nonexistent/qel4api.so"), 0);
  EXPECT_EQ(api.LoadLib(nullptr), 0);
  for (Qx e : apiwrap::ExtNames()) EXPECT_EQ(api.ProcOf(e), nullptr);
  EXPECT_EQ(api.Create(), nullptr);
  t_qeltag rec = {};
  EXPECT_EQ(api.TagGetAttr(&rec), 1);
  EXPECT_EQ(api.ReadReal(nullptr, 0), 1);
  EXPECT_EQ(api.Connect("127.0.0.1", 1, "u", "p"), 1);
  // Destroying when there is no handle counts as success here, unlike the forwarders above, which
  // refuse with 1.
  EXPECT_EQ(api.Destroy(), 0);
}

// ---- the counting stand-in ----------------------------------------------------------

TEST(Fake, EachForwarderReachesItsExportOnlyInItsProgramKind) {
  FakeLib fake(FAKE_LIB_PATH);
  for (QelApiVariant v : kVariants) {
    SCOPED_TRACE(static_cast<int>(v));
    CQelApi api(v);
    ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
    ASSERT_NE(api.Create(), nullptr);
    for (const Forwarder& f : Forwarders()) {
      fake.Reset();
      // 77 is neither the 0 of success nor the 1 a wrapper returns when it refuses by itself, so
      // seeing it proves the value came from the export.
      fake.SetResult(f.export_, 77);
      Scratch s;
      const int rc = f.call(api, s);
      // kinds is a set of bits, one per variant. A forwarder outside its kind must answer 1 even
      // though the library is loaded and a handle exists, and the zero call count shows that it
      // stopped in the wrapper.
      if (f.kinds & Bit(v)) {
        EXPECT_EQ(rc, 77) << f.name;
        EXPECT_EQ(fake.Calls(f.export_), 1) << f.name;
      } else {
        EXPECT_EQ(rc, 1) << f.name << " belongs to another program kind";
        EXPECT_EQ(fake.Calls(f.export_), 0) << f.name;
      }
    }
  }
}

TEST(Fake, AMissingExportFailsOnlyItsForwarder) {
  FakeLib fake(FAKE_NOAUTH_LIB_PATH);
  CQelApi api(QelApiVariant::kTool);
  // For the basic wrapper a missing export is no reason to fail the load; it only leaves that one
  // entry null. The extended wrapper rejects this same library, as a later test shows.
  ASSERT_EQ(api.LoadLib(FAKE_NOAUTH_LIB_PATH), 1);
  ASSERT_NE(api.Create(), nullptr);
  EXPECT_EQ(api.ProcOf(Qx::QX_TagDel), nullptr);
  EXPECT_EQ(api.TagDel("x"), 1);
  char text[80];
  // The wrapper's own refusal code 1 is also a valid message code, so callers can pass it straight
  // to GetErrText and get a general error text.
  api.GetErrText(api.TagDel("x"), text);
  EXPECT_EQ(Hex(text), "b4edcef321");  // 错误!
  Scratch s;
  for (const Forwarder& f : Forwarders()) {
    // Forwarders of other kinds are skipped because they answer 1 by rule, which would hide what
    // is checked here: that the remaining ones still get through with 0.
    if (f.export_ == Qx::QX_TagDel || !(f.kinds & kT)) continue;
    EXPECT_EQ(f.call(api, s), 0) << f.name;
  }
}

TEST(Fake, CreateOnceDestroyWithoutDisconnect) {
  FakeLib fake(FAKE_LIB_PATH);
  {
    CQelApi api(QelApiVariant::kTool);
    ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
    QX_HANDLE h = api.Create();
    ASSERT_NE(h, nullptr);
    // A second Create hands back the existing handle without asking the library, so the call count
    // stays at 1.
    EXPECT_EQ(api.Create(), h);
    EXPECT_EQ(fake.Calls(Qx::QX_Create), 1);
    EXPECT_EQ(api.Connect("127.0.0.1", 4000, "admin", "pw"), 0);
    EXPECT_EQ(api.Destroy(), 1) << "the tool has no Destroy";
  }
  // The inner scope has ended, so this one call came from the wrapper's destructor. It destroys
  // the handle although the login was still open, and does not disconnect first.
  EXPECT_EQ(fake.Calls(Qx::QX_Destory), 1);
  EXPECT_EQ(fake.Calls(Qx::QX_DisConnnect), 0);

  fake.Reset();
  { CQelApi never_loaded(QelApiVariant::kTool); }
  { CQelApi no_handle(QelApiVariant::kTool); ASSERT_EQ(no_handle.LoadLib(FAKE_LIB_PATH), 1); }
  // The destructor must call the library only when there is a handle: neither a wrapper that never
  // loaded nor one that loaded but never created may reach the export.
  EXPECT_EQ(fake.Calls(Qx::QX_Destory), 0);

  // The acquisition program and the 64-bit tools destroy on their own.
  for (QelApiVariant v : {QelApiVariant::kAcquisition, QelApiVariant::kX64}) {
    // Counts left from the previous variant are cleared, since the checks below expect exact
    // totals for this pass alone.
    fake.Reset();
    CQelApi api(v);
    ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
    EXPECT_EQ(api.Destroy(), 0) << "no handle yet";
    ASSERT_NE(api.Create(), nullptr);
    EXPECT_EQ(api.Destroy(), 0);
    // Destroy returns 0 with or without a handle, so only the call count tells that this one
    // reached the library.
    EXPECT_EQ(fake.Calls(Qx::QX_Destory), 1);
    Scratch s;
    EXPECT_EQ(api.OptDelAct("x"), 1) << "the handle is gone";
    ASSERT_NE(api.Create(), nullptr);
    EXPECT_EQ(fake.Calls(Qx::QX_Create), 2);
  }
}

TEST(Fake, OperatorFollowsTheLastLogin) {
  FakeLib fake(FAKE_LIB_PATH);
  CQelApi api(QelApiVariant::kTool);
  ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  ASSERT_NE(api.Create(), nullptr);
  EXPECT_EQ(api.Connect("127.0.0.1", 4000, "admin", "pw"), 0);
  EXPECT_STREQ(api.CurrentOperator(), "admin");
  EXPECT_EQ(api.IsConnect(), 1);
  fake.SetResult(Qx::QX_Connect, 34);
  // The library's code is passed through unchanged, and a failed login clears the operator left by
  // the earlier successful one.
  EXPECT_EQ(api.Connect("127.0.0.1", 4000, "admin", "bad"), 34);
  EXPECT_STREQ(api.CurrentOperator(), "");
  // A name longer than the field is cut to its 259 characters.
  fake.SetResult(Qx::QX_Connect, 0);
  const std::string long_name(400, 'u');
  EXPECT_EQ(api.Connect("127.0.0.1", 4000, long_name.c_str(), "pw"), 0);
  EXPECT_EQ(std::string(api.CurrentOperator()), long_name.substr(0, 259));
  EXPECT_EQ(api.DisConnect(), 0);
  EXPECT_STREQ(api.CurrentOperator(), "");
  // The export's result is turned round: 0 from the library means connected and becomes 1, while
  // an error such as 31 becomes 0.
  fake.SetResult(Qx::QX_IsConnnect, 31);
  EXPECT_EQ(api.IsConnect(), 0);
}

TEST(Fake, ReadHisExPresetsOnlyItemsItMayTouch) {
  FakeLib fake(FAKE_LIB_PATH);
  CQelApi api(QelApiVariant::kTool);
  ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  Scratch s;
  // Status starts at a known 0 so that the preset to RC_NO_DATA can be seen, and so can its
  // absence after a refused call.
  for (CNameBaseVal& i : s.items) i.val.status = 0;
  EXPECT_EQ(api.ReadHis_EX(s.items, kT0, 2), 1) << "no handle";
  EXPECT_EQ(s.items[0].val.status, 0) << "a refused call presets nothing";
  ASSERT_NE(api.Create(), nullptr);
  EXPECT_EQ(api.ReadHis_EX(s.items, kT0, 2), 0);
  for (const CNameBaseVal& i : s.items) {
    EXPECT_EQ(i.val.value.i64, 0);
    EXPECT_EQ(i.val.status, RC_NO_DATA);
    EXPECT_STREQ(i.name, "aw.num");
  }
  // Null items with a count are the library's to refuse, not a crash here.
  EXPECT_EQ(api.ReadHis_EX(nullptr, kT0, 5), 0);
  EXPECT_EQ(api.ReadHis_EX(s.items, kT0, -3), 0);
  // Three calls came through: the normal one, the null items and the negative count. The first
  // attempt, made without a handle, is not among them.
  EXPECT_EQ(fake.Calls(Qx::QX_ReadHis_EX), 3);
}

TEST(Fake, BackupForwardersRefuseMissingArgumentsWithoutACall) {
  FakeLib fake(FAKE_LIB_PATH);
  CQelApi api(QelApiVariant::kX64);
  ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  ASSERT_NE(api.Create(), nullptr);
  Scratch s;
  struct Case {
    const char* what;
    Qx export_;
    std::function<int()> call;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can be put down to that
  // argument. A new guard needs a row of its own here.
  const Case kCases[] = {
      {"write: no tag", Qx::QXK_WriteHisBaseYbVals, [&] { return api.WriteHisBaseYbVals(nullptr, s.samples, 1, &s.result64); }},
      {"write: no samples", Qx::QXK_WriteHisBaseYbVals, [&] { return api.WriteHisBaseYbVals("t", nullptr, 1, &s.result64); }},
      {"write: no result", Qx::QXK_WriteHisBaseYbVals, [&] { return api.WriteHisBaseYbVals("t", s.samples, 1, nullptr); }},
      {"get: no tag", Qx::QXK_GetHisBaseYbVal, [&] { return api.GetHisBaseYbVal(nullptr, kT0, s.samples, 4, &s.count); }},
      {"get: no out", Qx::QXK_GetHisBaseYbVal, [&] { return api.GetHisBaseYbVal("t", kT0, nullptr, 4, &s.count); }},
      {"get: max 0", Qx::QXK_GetHisBaseYbVal, [&] { return api.GetHisBaseYbVal("t", kT0, s.samples, 0, &s.count); }},
      {"get: no count", Qx::QXK_GetHisBaseYbVal, [&] { return api.GetHisBaseYbVal("t", kT0, s.samples, 4, nullptr); }},
      {"var read: no tag", Qx::QXK_VarBakRead, [&] { return api.VarBakRead(nullptr, kT0, s.vars, 4, &s.count); }},
      {"var read: no out", Qx::QXK_VarBakRead, [&] { return api.VarBakRead("t", kT0, nullptr, 4, &s.count); }},
      {"var read: max 0", Qx::QXK_VarBakRead, [&] { return api.VarBakRead("t", kT0, s.vars, 0, &s.count); }},
      {"var read: no count", Qx::QXK_VarBakRead, [&] { return api.VarBakRead("t", kT0, s.vars, 4, nullptr); }},
      {"var write: no tag", Qx::QXK_VarBakWrite, [&] { return api.VarBakWrite(nullptr, s.vars, 1, &s.count); }},
      {"var write: no items", Qx::QXK_VarBakWrite, [&] { return api.VarBakWrite("t", nullptr, 1, &s.count); }},
      {"var write: n 0", Qx::QXK_VarBakWrite, [&] { return api.VarBakWrite("t", s.vars, 0, &s.count); }},
      {"var write: no result", Qx::QXK_VarBakWrite, [&] { return api.VarBakWrite("t", s.vars, 1, nullptr); }},
      {"soe write: no record", Qx::QXK_SoeBakWrite, [&] { return api.SoeBakWrite(nullptr); }},
      {"soe next: no out", Qx::QXK_SoeGetNextForBak, [&] { return api.SoeGetNextForBak(kT0, 0, nullptr); }},
  };
  for (const Case& c : kCases) {
    fake.Reset();
    EXPECT_EQ(c.call(), 1) << c.what;
    EXPECT_EQ(fake.Calls(c.export_), 0) << c.what;
  }
  // Sample writes with no samples pass on: only the pointers are required.
  fake.Reset();
  // This differs from VarBakWrite, where a count of 0 is refused, as a row above shows.
  EXPECT_EQ(api.WriteHisBaseYbVals("t", s.samples, 0, &s.result64), 0);
  EXPECT_EQ(fake.Calls(Qx::QXK_WriteHisBaseYbVals), 1);
}

TEST(Fake, ExtendedUnloadsALibraryThatFailsTheChallenge) {
  for (const char* path : {FAKE_NOAUTH_LIB_PATH, FAKE_BADAUTH_LIB_PATH}) {
    SCOPED_TRACE(path);
    FakeLib fake(path);
    ext::CQelApi api;
    // The extended wrapper loads in two steps: it binds the names, then puts a challenge to the
    // library. Failing the second, because the export is missing or answers wrongly, must undo the
    // first, so nothing stays bound.
    EXPECT_EQ(api.LoadLib(path), 0);
    EXPECT_FALSE(api.IsLoaded());
    for (Qx e : apiwrap::ExtNames()) EXPECT_EQ(api.ProcOf(e), nullptr) << apiwrap::QxName(e);
    EXPECT_EQ(api.Create(), nullptr);
    EXPECT_EQ(api.ReadReal(nullptr, 0), 1);
    EXPECT_EQ(api.SoeClearAllRST(), 1);
    EXPECT_EQ(api.Connect("127.0.0.1", 1, "u", "p"), 1);
    EXPECT_EQ(fake.Calls(Qx::QX_Create), 0);
  }
  FakeLib fake(FAKE_LIB_PATH);
  ext::CQelApi api;
  EXPECT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  // The challenge is put to the library once per successful load.
  EXPECT_EQ(fake.Calls(Qx::user_f001), 1);
}

TEST(Fake, ExtendedForwardersHeartbeatAndLostLink) {
  FakeLib fake(FAKE_LIB_PATH);
  ext::CQelApi api;
  ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  ASSERT_NE(api.Create(), nullptr);
  // 31 is the wrapper's own answer here: the count below shows that the export was not called,
  // although the library is loaded and has a handle.
  EXPECT_EQ(api.HeartTestConnect(), 31) << "no login yet";
  EXPECT_EQ(fake.Calls(Qx::Heart_TestConnect), 0);
  // The statistics with an expression need the plain statistics export too.
  fake.SetResult(Qx::QX_GetHisSumExp, 5);
  EXPECT_EQ(api.GetHisSumExp("t", "t>0", kT0, kT1, nullptr, nullptr, nullptr, nullptr, nullptr), 5);
  EXPECT_EQ(api.ReadReal(nullptr, 0), 0);
  EXPECT_EQ(fake.Calls(Qx::QX_ReadReal), 1);
}

// ---- tag-attribute cache ---------------------------------------------------------------

TEST(Fake, TagAttributesAreCachedForAMinute) {
  FakeLib fake(FAKE_LIB_PATH);
  ext::CQelApi api;
  int64_t now = 1700000000;
  // The lambda holds now by reference, so adding to the variable moves the wrapper's clock without
  // any waiting.
  api.SetClock([&now] { return now; });
  ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  t_qeltag rec = {};
  EXPECT_EQ(api.TagGetAttr(&rec), 1) << "no handle";
  ASSERT_NE(api.Create(), nullptr);
  // Clears the record before each request, so a description seen afterwards must come from this
  // answer and not from the one before.
  auto ask = [&api](t_qeltag* r) {
    memset(r, 0, sizeof(*r));
    strcpy(r->name, "aw.num");
    return api.TagGetAttr(r);
  };
  // The fetch time sits in eight bytes at offset 248 of the record. Copying them with memcpy
  // avoids any demand on alignment; a change in the record's layout must be followed here.
  auto stamp = [](const t_qeltag& r) {
    int64_t t;
    memcpy(&t, reinterpret_cast<const uint8_t*>(&r) + 248, 8);
    return t;
  };
  ASSERT_EQ(ask(&rec), 0);
  EXPECT_STREQ(rec.description, "fetch 1");
  EXPECT_EQ(stamp(rec), 1700000000);
  // At an age of 59 seconds the cached record is still used, with its old stamp. One second later,
  // at exactly 60, it is fetched again, so the limit itself already counts as expired.
  now += 59;
  ASSERT_EQ(ask(&rec), 0);
  EXPECT_EQ(fake.Calls(Qx::QX_TagGetAttr), 1);
  EXPECT_STREQ(rec.description, "fetch 1");
  EXPECT_EQ(stamp(rec), 1700000000);
  now += 1;
  ASSERT_EQ(ask(&rec), 0);
  EXPECT_EQ(fake.Calls(Qx::QX_TagGetAttr), 2);
  EXPECT_STREQ(rec.description, "fetch 2");
  EXPECT_EQ(stamp(rec), 1700000060);
  // A failed refresh answers 1 and keeps what was fetched before.
  now += 60;
  fake.SetResult(Qx::QX_TagGetAttr, 48);
  // The library's 48 is not passed on: the cache answers 1 for a failed fetch. The age is again
  // 60, so the call does have to go to the library.
  EXPECT_EQ(ask(&rec), 1);
  t_qeltag cached;
  ASSERT_TRUE(api.CachedTagAttr("aw.num", &cached));
  EXPECT_STREQ(cached.description, "fetch 2");
  EXPECT_EQ(stamp(cached), 1700000060);
  // A name never fetched successfully is not cached.
  t_qeltag other = {};
  strcpy(other.name, "aw.other");
  // The export still fails with 48 at this point, so the size of 1 below counts only the record
  // for aw.num.
  EXPECT_EQ(api.TagGetAttr(&other), 1);
  EXPECT_EQ(api.TagCacheSize(), 1u);
  api.ClearTagCache();
  EXPECT_EQ(api.TagCacheSize(), 0u);
  // A name filling all 80 bytes is a name, not a read past the field.
  fake.SetResult(Qx::QX_TagGetAttr, 0);
  // Leaves the name field without a terminator. The cache key must be built from at most 80 bytes,
  // which is why the lookup with a string of 80 characters finds the record.
  memset(other.name, 'n', sizeof(other.name));
  EXPECT_EQ(api.TagGetAttr(&other), 0);
  EXPECT_TRUE(api.CachedTagAttr(std::string(80, 'n').c_str(), &cached));
}

// The clock is the caller's function and runs with no lock of the wrapper
// held, so it may ask the wrapper itself. Run on its own thread: a clock
// called under the lock would wait forever, and the process ends then.
TEST(Fake, ClockMayCallBackIntoTheWrapper) {
  FakeLib fake(FAKE_LIB_PATH);
  ext::CQelApi api;
  // A starting value the cache cannot have here, so the final check for 0 also proves that the
  // clock was called.
  size_t cached_seen = 99;
  api.SetClock([&api, &cached_seen] {
    cached_seen = api.TagCacheSize();
    return int64_t{1700000000};
  });
  ASSERT_EQ(api.LoadLib(FAKE_LIB_PATH), 1);
  ASSERT_NE(api.Create(), nullptr);
  // Shared between the test and the detached thread, so the promise stays alive until the thread
  // has set it, whichever of the two finishes first.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  std::thread([&api, done] {
    t_qeltag rec = {};
    strcpy(rec.name, "aw.num");
    done->set_value(api.TagGetAttr(&rec));
  }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fprintf(stderr, "TagGetAttr did not return: the clock runs under the wrapper's lock\n");
    fflush(stderr);
    // Ends the process without running destructors. The stuck thread still uses api and fake by
    // reference or through the library, so an ordinary return from the test would destroy them
    // under it.
    std::_Exit(1);
  }
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(cached_seen, 0u);  // asked before the record went into the cache
  EXPECT_EQ(api.TagCacheSize(), 1u);
}

}  // namespace
}  // namespace apiwrap_test
