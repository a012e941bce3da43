// The hosts' answers to the data requests against the real daemon through
// the built qel4api.so, sent as the drawing model sends them to a plain
// window whose procedure hands them to DispatchHostRequest: each code
// answers what the wrapper's own call gives, with and without a library.
#include "graphics/host/host_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "graphics/host/tests/host_window.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"
#include "testsupport/tag_def.h"
#include "testsupport/within.h"

namespace host_dispatch_test {
namespace {

namespace ext = apiwrap::ext;
using qel_test::Within;
using host_test::HostWindow;
using host_test::I;
using host_test::P;
using host_test::Send;
using host_test::T;

// Times count tenths of a second: 1709251200 seconds since 1970, times ten.
constexpr QelTime kT0 = 17092512000LL;  // 2024-03-01 00:00:00 UTC
// One hour later, 3600 s as 36000 tenths. The history calls below use this window, and the values
// and events the test writes lie inside it.
constexpr QelTime kT1 = kT0 + 36000;

// Buffers the calls write into; compared whole between the two ways.
struct Scratch {
  t_qeltag tag;
  CNameBaseVal nb[2];
  CNameVarVal nv[2];
  CVarVal var;
  CBaseVal out[8];
  CBaseVal mn, mx;
  double avg, sum;
  int count, done, c2, rst, word, pages;
  int64_t secs;
  HisSumRecord sums[4];
  SoeRecord soe;
  uint8_t byte;
  char text[256];
  uint8_t data[256];
  // Adds up the tags handed over, not the number of calls, so two tags give 2 whether they arrive
  // together or one by one. The user pointer must be the Scratch of the same call, or the count
  // lands in the wrong one.
  static void QX_STDCALL Page(const t_qeltag*, int count, void* user) {
    static_cast<Scratch*>(user)->pages += count;
  }
  Scratch() {
    // Must come before the names are filled in. It also zeroes the padding between members, which
    // RunTable's memcmp compares along with the rest.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    strcpy(tag.name, "hd.num");
    strcpy(nb[0].name, "hd.num");
    // No tag of this name is created, so a two-item read covers a known and an unknown name in one
    // call.
    strcpy(nb[1].name, "hd.unknown");
    strcpy(nv[0].name, "hd.str");
    // A numeric tag in a request for string values, so the second item differs in kind from the
    // first.
    strcpy(nv[1].name, "hd.num");
    // Five seconds into the window and of type 3, so the event fits both the time range and the
    // "TYPE == 3" condition of the record set opened later.
    soe.time = kT0 + 50;
    soe.type = 3;
    strcpy(soe.src, "hd-src");
    strcpy(soe.des, "hd-des");
  }
};

struct Row {
  const char* name;
  int32_t code;
  // Builds the request's arguments as 64-bit slots in the order of the wrapper's parameters. They
  // hold addresses inside the Scratch passed in, which must therefore outlive the Send.
  std::function<std::vector<uint64_t>(Scratch&)> slots;
  // The same call made straight on the wrapper, with the same constants. A change to one of the
  // two lambdas must be made in the other, or the comparison tests two different calls.
  std::function<int(ext::CQelApi&, Scratch&)> direct;
  // False for SoeOpenRST, where the request and the direct call each open a record set and get
  // their own number.
  bool same_out;  // the outputs are equal too (no record-set numbers)
};

std::vector<Row> Rows(uint16_t ctrl_port) {
  return {
      {"TagGetAttr", HSV_TAGGETATTR, [](Scratch& s) { return std::vector<uint64_t>{P(&s.tag)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.TagGetAttr(&s.tag); }, true},
      {"TagQuery", HSV_TAGQUERY,
       [](Scratch& s) {
         // The callback travels as a plain integer slot next to its user pointer. That works
         // because the window and the caller share one address space.
         return std::vector<uint64_t>{P("hd.*"), P(""), I(-1), I(-1),
                                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&Scratch::Page)), P(&s)};
       },
       [](ext::CQelApi& a, Scratch& s) { return a.TagQuery("hd.*", "", -1, -1, &Scratch::Page, &s); }, true},
      {"ReadReal", HSV_READREAL, [](Scratch& s) { return std::vector<uint64_t>{P(s.nb), I(2)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadReal(s.nb, 2); }, true},
      {"ReadRealVar", HSV_READREALVAR, [](Scratch& s) { return std::vector<uint64_t>{P("hd.str"), P(&s.var)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadRealVar("hd.str", &s.var); }, true},
      {"ReadHis", HSV_READHIS,
       [](Scratch& s) {
         // The 8 is the capacity of out and must not exceed the array's size, since the callee has
         // no other way to know it.
         return std::vector<uint64_t>{P("hd.num"), T(kT0), T(kT1), T(600), I(0), P(s.out), I(8), P(&s.count),
                                      P(&s.done)};
       },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadHis("hd.num", kT0, kT1, 600, 0, s.out, 8, &s.count, &s.done); },
       true},
      {"ReadHis_EX", HSV_READHIS_EX, [](Scratch& s) { return std::vector<uint64_t>{P(s.nb), T(kT1), I(2)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadHis_EX(s.nb, kT1, 2); }, true},
      {"QueryHisExp", HSV_QUERYHISEXP,
       [](Scratch& s) {
         return std::vector<uint64_t>{P("hd.num"), P("val >= 0"), T(kT0), T(kT1), T(600), I(0), P(s.out), I(8),
                                      P(&s.count), P(&s.done)};
       },
       [](ext::CQelApi& a, Scratch& s) {
         return a.QueryHisExp("hd.num", "val >= 0", kT0, kT1, 600, 0, s.out, 8, &s.count, &s.done);
       },
       true},
      {"ReadOrigHis", HSV_READORIGHIS, [](Scratch& s) { return std::vector<uint64_t>{P(s.nb), T(kT1), I(2), I(0)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadOrigHis(s.nb, kT1, 2, 0); }, true},
      {"GetHisSum", HSV_GETHISSUM,
       [](Scratch& s) {
         // Four result pointers in a row: if the dispatcher swapped the minimum and maximum,
         // nResult would still agree, and the comparison of the two Scratch records would show it.
         return std::vector<uint64_t>{P("hd.num"), T(kT0), T(kT1), P(&s.mn), P(&s.mx), P(&s.avg), P(&s.sum),
                                      P(&s.count)};
       },
       [](ext::CQelApi& a, Scratch& s) {
         return a.GetHisSum("hd.num", kT0, kT1, &s.mn, &s.mx, &s.avg, &s.sum, &s.count);
       },
       true},
      {"GetHisSum_EX", HSV_GETHISSUM_EX,
       [](Scratch& s) {
         // The window of 36000 tenths holds four spans of 9000, which matches the four records in
         // sums.
         return std::vector<uint64_t>{P("hd.num"), T(kT0), T(kT1), T(9000), P(s.sums), I(4), P(&s.count)};
       },
       [](ext::CQelApi& a, Scratch& s) { return a.GetHisSum_EX("hd.num", kT0, kT1, 9000, s.sums, 4, &s.count); },
       true},
      {"GetHisSumExp", HSV_GETHISSUMEXP,
       [](Scratch& s) {
         return std::vector<uint64_t>{P("hd.num"), P("val >= 0"), T(kT0), T(kT1), P(&s.mn), P(&s.mx), P(&s.avg),
                                      P(&s.sum), P(&s.count)};
       },
       [](ext::CQelApi& a, Scratch& s) {
         return a.GetHisSumExp("hd.num", "val >= 0", kT0, kT1, &s.mn, &s.mx, &s.avg, &s.sum, &s.count);
       },
       true},
      {"ReadHisVar", HSV_READHISVAR,
       [](Scratch& s) { return std::vector<uint64_t>{P("hd.str"), T(kT1), I(0), P(&s.var)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadHisVar("hd.str", kT1, 0, &s.var); }, true},
      {"CountHisExp", HSV_COUNTHISEXP,
       [](Scratch& s) {
         // The condition separates the written values: 40 fails it, 41 and 42 pass.
         return std::vector<uint64_t>{P("hd.num"), P("val > 40"), T(kT0), T(kT1), P(&s.secs), P(&s.count)};
       },
       [](ext::CQelApi& a, Scratch& s) { return a.CountHisExp("hd.num", "val > 40", kT0, kT1, &s.secs, &s.count); },
       true},
      {"CountKstAct", HSV_COUNTKSTACT,
       [](Scratch& s) {
         return std::vector<uint64_t>{P("hd.num"), T(kT0), T(kT1), I(0), I(1), P(&s.count), P(&s.c2)};
       },
       [](ext::CQelApi& a, Scratch& s) { return a.CountKstAct("hd.num", kT0, kT1, 0, 1, &s.count, &s.c2); }, true},
      {"SoeWrite", HSV_SOEWRITE, [](Scratch& s) { return std::vector<uint64_t>{P(&s.soe)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.SoeWrite(&s.soe); }, true},
      {"SoeOpenRST", HSV_SOEOPENRST,
       [](Scratch& s) { return std::vector<uint64_t>{T(kT0), T(kT1), P("TYPE == 3"), P(&s.rst)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.SoeOpenRST(kT0, kT1, "TYPE == 3", &s.rst); }, false},
      // Record sets that do not exist: the server's answer either way.
      {"SoeGetNext", HSV_SOEGETNEXT, [](Scratch& s) { return std::vector<uint64_t>{I(9999), P(&s.soe)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.SoeGetNext(9999, &s.soe); }, true},
      {"SoeMoveFirst", HSV_SOEMOVEFIRST, [](Scratch&) { return std::vector<uint64_t>{I(9999)}; },
       [](ext::CQelApi& a, Scratch&) { return a.SoeMoveFirst(9999); }, true},
      {"SoeCloseRST", HSV_SOECLOSERST, [](Scratch&) { return std::vector<uint64_t>{I(9999)}; },
       [](ext::CQelApi& a, Scratch&) { return a.SoeCloseRST(9999); }, true},
      {"SoeClearAllRST", HSV_SOECLEARALLRST, [](Scratch&) { return std::vector<uint64_t>{}; },
       [](ext::CQelApi& a, Scratch&) { return a.SoeClearAllRST(); }, true},
      // Nobody serves control on that port; the upper bits of the port's
      // slot are not read.
      {"Ctrl", HSV_CTRL,
       [ctrl_port](Scratch& s) {
         // For port 40000 (0x9C40) the slot holds 0xABCD9C40, and the low 16 bits give 40000 back.
         // The direct call below passes the bare port, so both ways must name the same one.
         return std::vector<uint64_t>{P("127.0.0.1"), 0xABCD0000ull | ctrl_port, P("dev"), P("hd.num"), I(1), I(4),
                                      P("abcd"), P(&s.byte), P(s.text), P(&s.word), P(s.data)};
       },
       [ctrl_port](ext::CQelApi& a, Scratch& s) {
         return a.Ctrl("127.0.0.1", ctrl_port, "dev", "hd.num", 1, 4, "abcd", &s.byte, s.text, &s.word, s.data);
       },
       true},
      {"TestConnect", HSV_TESTCONNECT, [](Scratch&) { return std::vector<uint64_t>{}; },
       [](ext::CQelApi& a, Scratch&) { return a.HeartTestConnect(); }, true},
      {"ReadRealVars", HSV_READREALVARS, [](Scratch& s) { return std::vector<uint64_t>{P(s.nv), I(2)}; },
       [](ext::CQelApi& a, Scratch& s) { return a.ReadRealVars(s.nv, 2); }, true},
  };
}

// The codes, the direct calls' results and the answers, row by row.
struct Outcome {
  std::string name;
  int direct;
  int answered;
};

std::vector<Outcome> RunTable(HostWindow& host, ext::CQelApi& api, uint16_t ctrl_port) {
  std::vector<Outcome> outcomes;
  for (const Row& r : Rows(ctrl_port)) {
    SCOPED_TRACE(r.name);
    // Two fresh records per row, equal byte for byte at the start, so a difference afterwards
    // comes from the calls and not from an earlier row.
    Scratch via, direct;
    const HmiRequest rec = Send(host.Hwnd(), r.code, r.slots(via), 77);
    // Checked apart from the result, because an unserved code shows itself by a dwAck of 0 and not
    // by its nResult.
    EXPECT_EQ(rec.dwAck, HMIREQ_ACK);
    const int rc = r.direct(api, direct);
    EXPECT_EQ(rec.nResult, rc);
    if (r.same_out) {
      // Covers the inputs too, so a call that changed a name or a neighbouring buffer one way and
      // not the other fails here.
      EXPECT_EQ(0, memcmp(&via, &direct, sizeof(Scratch))) << "the outputs differ";
    }
    // Kept for the caller, as equality alone would also hold if both ways failed alike.
    outcomes.push_back({r.name, rc, rec.nResult});
  }
  return outcomes;
}

using testsupport::TagDef;

TEST(HostDispatch, EachCodeAnswersWhatTheWrapperGives) {
  // Makes local calendar time equal UTC, which kT0 is written in. It is done before the daemon
  // starts and before a time is converted, and tzset makes this process take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  e2e::DaemonRunner daemon;
  ASSERT_TRUE(daemon.Prepare(QEL4UX64_PATH));
  std::string out;
  ASSERT_TRUE(daemon.Start(&out)) << out;
  const uint16_t ctrl_port = e2e::FreeLoopbackPort();

  // The tags and their values, written by the acquisition program's kind.
  {
    // A client of its own, confined to this block, so it is gone before the host's wrapper is
    // tried.
    apiwrap::CQelApi acq(apiwrap::QelApiVariant::kAcquisition);
    ASSERT_EQ(acq.LoadLib("qel4api.so"), 1);
    ASSERT_NE(acq.Create(), nullptr);
    ASSERT_EQ(qel_test::LoginWhileStarting(
                  [&] { return acq.Connect("127.0.0.1", daemon.Port(), "admin", qel_test::kAdminPassword); }),
              0);
    // Two tags, one numeric and one string. Both match "hd.*", which is where the count of 2 near
    // the end comes from.
    for (const t_qeltag& def : {TagDef("hd.num", VT_INT32), TagDef("hd.str", VT_STRING)}) {
      t_qeltag t = def;
      uint8_t outcome = 0;
      ASSERT_EQ(acq.TagInport(0xFFFF, &t, &outcome), 0);
    }
    CNameBaseVal v[3] = {};
    // Gives 40, 41 and 42 at one, two and three minutes after kT0. The times rise, so 42 is the
    // newest and the value the real-time read must return.
    for (int i = 0; i < 3; ++i) {
      strcpy(v[i].name, "hd.num");
      v[i].val.time = kT0 + 600 * (i + 1);
      v[i].val.type = VT_INT32;
      v[i].val.value.i32 = 40 + i;
    }
    ASSERT_EQ(acq.WriteReal(v, 3), 0);
    // The 8 is the length of "level ok" without its NUL, and the read-back below relies on the
    // stored length in the same way.
    ASSERT_EQ(acq.WriteRealVar("hd.str", VT_STRING, 0, kT0 + 700, 0, "level ok", 8), 0);
  }

  // One window serves both phases. Its ctx is replaced between them, so the window procedure picks
  // up another wrapper without a new window.
  HostWindow host;
  CPrjData prj;
  // Without a library: every database code is acknowledged with the
  // wrapper's answer (1, and 31 for the connection test).
  {
    // Dies at the end of this block while ctx still points to it, so no request may be sent before
    // ctx is set again below.
    ext::CQelApi none;
    host.ctx = {&none, &prj};
    for (const Outcome& o : RunTable(host, none, ctrl_port)) {
      EXPECT_EQ(o.answered, o.name == "TestConnect" ? RC_NOT_CONNECTED : RC_FAIL) << o.name;
    }
  }

  ext::CQelApi api;
  CDbConArgs args;
  args.count = 1;
  strcpy(args.entries[0].address, "127.0.0.1");
  strcpy(args.entries[0].user, "admin");
  strcpy(args.entries[0].password, qel_test::kAdminPassword);
  args.entries[0].port = daemon.Port();
  // Load takes the library and the arguments but makes no connection, which is why the next
  // request still answers RC_NOT_CONNECTED.
  ASSERT_EQ(api.Load(&args), 1);
  host.ctx = {&api, &prj};
  // Loaded, the worker not started: the connection test answers 31 without
  // asking the library.
  EXPECT_EQ(Send(host.Hwnd(), HSV_TESTCONNECT, {}).nResult, RC_NOT_CONNECTED);
  ASSERT_EQ(api.StartWorker(), 1);
  // The worker connects in the background. Running the table earlier would compare the answers of
  // an unconnected wrapper, so the test waits up to ten seconds.
  ASSERT_TRUE(Within(10000, [&] { return api.IsConnected(); }));

  // What the server answers each (the same either way, checked above).
  const std::map<std::string, int> expected = {
      {"ReadHisVar", RC_NO_DATA},      // no string history in the range
      {"SoeGetNext", RC_BAD_RST}, {"SoeMoveFirst", RC_BAD_RST},
      {"Ctrl", RC_NO_RIGHT},           // the server refuses this login a control request
  };
  for (const Outcome& o : RunTable(host, api, ctrl_port)) {
    // A name missing from the map must answer RC_OK, so a new row in Rows needs an entry here just
    // when the server refuses it.
    EXPECT_EQ(o.answered, expected.count(o.name) ? expected.at(o.name) : RC_OK) << o.name;
  }

  // What some of them read.
  Scratch s;
  ASSERT_EQ(Send(host.Hwnd(), HSV_READREAL, {P(s.nb), I(2)}).nResult, 0);
  EXPECT_EQ(s.nb[0].val.value.i32, 42);
  // The call as a whole returned 0 although one name does not exist: the failure is reported in
  // that item's status, and callers have to look there.
  EXPECT_NE(s.nb[1].val.status, 0) << "an unknown name";
  ASSERT_EQ(Send(host.Hwnd(), HSV_READREALVAR, {P("hd.str"), P(&s.var)}).nResult, 0);
  // Built from data and length, without relying on a NUL after the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.var.data), s.var.length), "level ok");
  ASSERT_EQ(Send(host.Hwnd(), HSV_TAGGETATTR, {P(&s.tag)}).nResult, 0);
  // The constructor filled in nothing but the name, so the type must have come from the answer.
  EXPECT_EQ(s.tag.type, VT_INT32);
  ASSERT_EQ(Send(host.Hwnd(), HSV_TAGQUERY, {P("hd.*"), P(""), I(-1), I(-1),
                                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&Scratch::Page)),
                                             P(&s)})
                .nResult,
            0);
  EXPECT_EQ(s.pages, 2) << "both tags, through the caller's callback";

  // A record set through the requests: the records written above, twice.
  int rst = 0;
  ASSERT_EQ(Send(host.Hwnd(), HSV_SOEOPENRST, {T(kT0), T(kT1), P("TYPE == 3"), P(&rst)}).nResult, 0);
  SoeRecord got;
  // Zeroed so that the checks on src and time cannot pass on leftover stack contents.
  memset(&got, 0, sizeof(got));
  ASSERT_EQ(Send(host.Hwnd(), HSV_SOEGETNEXT, {I(rst), P(&got)}).nResult, 0);
  EXPECT_STREQ(got.src, "hd-src");
  EXPECT_EQ(got.time, kT0 + 50);
  // Puts the set back to its start. Without it the next read would go on to the second of the two
  // written events.
  EXPECT_EQ(Send(host.Hwnd(), HSV_SOEMOVEFIRST, {I(rst)}).nResult, 0);
  SoeRecord again;
  memset(&again, 0, sizeof(again));
  ASSERT_EQ(Send(host.Hwnd(), HSV_SOEGETNEXT, {I(rst), P(&again)}).nResult, 0);
  // Compared by key, because the two events carry the same time, type and texts and those could
  // not tell them apart.
  EXPECT_EQ(again.key, got.key);
  EXPECT_EQ(Send(host.Hwnd(), HSV_SOECLOSERST, {I(rst)}).nResult, 0);
  // Stopped while the daemon is still running: locals are destroyed in reverse order, so the
  // daemon outlives the wrapper.
  EXPECT_EQ(api.StopWorker(), 1);
}

}  // namespace
}  // namespace host_dispatch_test
