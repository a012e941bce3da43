// What the daemon acknowledges it keeps, across restarts: samples dated
// beyond the months the store can place are refused per record instead of
// being dropped later; tag ids are never given out twice; SOE record keys
// stay unique. Real daemon, real client library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/tests/qel4api_daemon_fixture.h"

namespace {

using qx_daemon::DoubleVal;
using qx_daemon::kSecond;
using qx_daemon::NowTenthsUtc;
using qx_daemon::TagDef;

// ---- calendar, worked out here from the C library (not the server's) ------------

struct Ymd {
  int year;
  int month;  // 1..12
};

Ymd UtcMonthOf(QelTime t) {
  const time_t s = static_cast<time_t>(t / 10);
  struct tm tm;
  gmtime_r(&s, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1};
}

// The same day and time `months` months later (the day clamped to 28).
QelTime AddMonths(QelTime t, int months) {
  const time_t s = static_cast<time_t>(t / 10);
  struct tm tm;
  gmtime_r(&s, &tm);
  tm.tm_mon += months;
  if (tm.tm_mday > 28) tm.tm_mday = 28;
  return static_cast<QelTime>(timegm(&tm)) * 10 + t % 10;
}

QelTime MonthStart(int year, int month) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = 1;
  return static_cast<QelTime>(timegm(&tm)) * 10;
}

// The store creates volumes up to the month after the clock's month.
bool Placeable(QelTime t, QelTime now) {
  const Ymd n = UtcMonthOf(now);
  const Ymd m = UtcMonthOf(t);
  const int last = n.month == 12 ? (n.year + 1) * 100 + 1 : n.year * 100 + n.month + 1;
  return m.year * 100 + m.month <= last;
}

struct FutureCase {
  const char* what;
  QelTime t;
};

// The first instant the store has no place for: the start of the second
// month after the clock's.
QelTime FirstUnplaceable(QelTime now) {
  Ymd m = UtcMonthOf(now);
  for (int i = 0; i < 2; ++i) {
    if (++m.month > 12) {
      m.month = 1;
      ++m.year;
    }
  }
  return MonthStart(m.year, m.month);
}

std::vector<FutureCase> FutureCases(QelTime now) {
  constexpr QelTime kDay = 86400 * kSecond;
  return {{"+1 month", AddMonths(now, 1)},
          {"+2 months", AddMonths(now, 2)},
          {"+100 days", now + 100 * kDay},
          {"+200 days", now + 200 * kDay},
          {"last valid time", FirstUnplaceable(now) - 1},
          {"one past it", FirstUnplaceable(now)}};
}

class Durability : public qx_daemon::DaemonTest {};

// Each far-future sample, written as a current value or as history, is
// either refused with 64 on arrival or stored and read back after a restart;
// a refused one leaves the tag taking correctly timed values.
TEST_F(Durability, FarFutureSamplesAreStoredOrRefusedPerRecord) {
  QX_HANDLE h = Session();
  // The month rule must not change while the daemon judges the cases (a few
  // seconds): in a month's last minute, wait for the next month to begin.
  QelTime now = NowTenthsUtc();
  while (UtcMonthOf(now).month != UtcMonthOf(now + 60 * kSecond).month) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    now = NowTenthsUtc();
  }
  const std::vector<FutureCase> cases = FutureCases(now);
  std::vector<bool> expect(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) expect[i] = Placeable(cases[i].t, now);
  // The table holds both outcomes, whatever today's date.
  EXPECT_TRUE(expect[4]);
  EXPECT_FALSE(expect[5]);
  EXPECT_FALSE(expect[3]);

  auto name = [](const char* api, size_t i) { return std::string("ff.") + api + "." + std::to_string(i); };
  const QelTime before = now - 60 * kSecond;
  const QelTime after = now + 10 * kSecond;
  for (const char* api : {"real", "his"}) {
    std::vector<CNameBaseVal> first;
    for (size_t i = 0; i < cases.size(); ++i) {
      ASSERT_NE(DefineTag(h, TagDef(name(api, i), VT_FLOAT64)), 0u);
      first.push_back(DoubleVal(name(api, i), before, 1.0));
    }
    ASSERT_EQ(Api().QX_WriteReal(h, first.data(), static_cast<int>(first.size())), RC_OK);
    for (const CNameBaseVal& r : first) ASSERT_EQ(r.val.status, RC_OK) << r.name;
  }

  // One batch per interface, all cases together; a correctly timed sample
  // rides along so the history batch always has something to queue.
  ASSERT_NE(DefineTag(h, TagDef("ff.anchor", VT_FLOAT64)), 0u);
  for (const char* api : {"real", "his"}) {
    std::vector<CNameBaseVal> far;
    for (size_t i = 0; i < cases.size(); ++i) far.push_back(DoubleVal(name(api, i), cases[i].t, 100.0 + i));
    far.push_back(DoubleVal("ff.anchor", before + (api[0] == 'r' ? 0 : 1), 5.0));
    const int n = static_cast<int>(far.size());
    ASSERT_EQ(api[0] == 'r' ? Api().QX_WriteReal(h, far.data(), n) : Api().QX_WriteHis(h, far.data(), n), RC_OK);
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(int{far[i].val.status}, expect[i] ? RC_OK : RC_BAD_TIME) << api << " " << cases[i].what;
  }

  // A refused sample did not become the current value: the next correctly
  // timed value is taken. A stored one did, so that value is not newer.
  std::vector<CNameBaseVal> next;
  for (size_t i = 0; i < cases.size(); ++i) next.push_back(DoubleVal(name("real", i), after, 7.0));
  ASSERT_EQ(Api().QX_WriteReal(h, next.data(), static_cast<int>(next.size())), RC_OK);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(int{next[i].val.status}, expect[i] ? RC_BAD_TIME : RC_OK) << cases[i].what;
  std::vector<CNameBaseVal> next_his;
  for (size_t i = 0; i < cases.size(); ++i) next_his.push_back(DoubleVal(name("his", i), after, 7.0));
  ASSERT_EQ(Api().QX_WriteHis(h, next_his.data(), static_cast<int>(next_his.size())), RC_OK);
  for (const CNameBaseVal& r : next_his) EXPECT_EQ(r.val.status, RC_OK) << r.name;

  Restart();
  h = Session();
  for (const char* api : {"real", "his"}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string tag = name(api, i);
      SCOPED_TRACE(tag + " " + cases[i].what);
      const std::vector<CBaseVal> got = ReadHis(h, tag, cases[i].t, cases[i].t + 1);
      const CNameBaseVal cur = ReadReal(h, tag);
      ASSERT_EQ(cur.val.status, RC_OK);
      if (expect[i]) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].value.f64, 100.0 + i);
        EXPECT_EQ(cur.val.time, cases[i].t) << "the newest stored sample is the current value";
      } else {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(cur.val.time, after);
        EXPECT_EQ(cur.val.value.f64, 7.0);
        const std::vector<CBaseVal> kept = ReadHis(h, tag, before, after + 1);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept.back().time, after);
      }
    }
  }
  EXPECT_EQ(SysInfoWord3(h), 0) << "no acknowledged sample was lost";
  StopDaemon();
}

// A tag defined after the newest tag was deleted and the server restarted
// gets a new id, and the old id's history never shows under it; also on a
// main volume written before the id mark existed (its bytes zeroed here),
// where the old id lives on only in a data volume's directory.
TEST_F(Durability, DeletedTagIdsAreNeverGivenAgain) {
  for (const bool without_mark : {false, true}) {
    SCOPED_TRACE(without_mark ? "volume without the id mark" : "volume with the id mark");
    const std::string p = without_mark ? "old." : "new.";
    QX_HANDLE h = Session();
    const uint32_t first = DefineTag(h, TagDef(p + "kept", VT_FLOAT64));
    const uint32_t newest = DefineTag(h, TagDef(p + "gone", VT_FLOAT64));
    ASSERT_GT(newest, first);
    const QelTime t0 = NowTenthsUtc() - 3600 * kSecond;
    std::vector<CNameBaseVal> recs;
    for (int i = 0; i < 50; ++i) recs.push_back(DoubleVal(p + "gone", t0 + i * kSecond, i % 2 ? 1.0 : 2.0));
    ASSERT_EQ(Api().QX_WriteReal(h, recs.data(), 50), RC_OK);
    Restart();  // the history reaches the data volume
    h = Session();
    ASSERT_EQ(ReadHis(h, p + "gone", t0, t0 + 60 * kSecond).size(), 50u);
    ASSERT_EQ(Api().QX_TagDel(h, (p + "gone").c_str()), RC_OK);
    DropHandles();
    StopDaemon();
    if (without_mark) {
      const std::string main_vol = daemon_.Dir() + "/work/data/qe_4.vol";
      const int fd = open(main_vol.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << main_vol;
      const uint8_t zeros[8] = {};
      ASSERT_EQ(pwrite(fd, zeros, sizeof zeros, 140), 8);
      close(fd);
    }
    StartDaemon();
    h = Session();
    const uint32_t fresh = DefineTag(h, TagDef(p + "fresh", VT_FLOAT64));
    EXPECT_GT(fresh, newest);
    // Under the same name as well: a new tag, not the old one back.
    const uint32_t again = DefineTag(h, TagDef(p + "gone", VT_FLOAT64));
    EXPECT_GT(again, fresh);
    for (const char* name : {"fresh", "gone"}) {
      EXPECT_TRUE(ReadHis(h, p + name, t0, t0 + 60 * kSecond).empty()) << name;
      EXPECT_EQ(int{ReadReal(h, p + name).val.status}, RC_NO_DATA) << name;
    }
    Restart();
    h = Session();
    EXPECT_EQ(TagId(h, p + "gone"), again) << "the ids outlive a restart";
    const uint32_t last = DefineTag(h, TagDef(p + "last", VT_FLOAT64));
    EXPECT_GT(last, again);
    DropHandles();
  }
  StopDaemon();
}

// Every acknowledged definition, change and deletion survives a kill -9, and
// no id is given twice after one: neither the id of a deleted tag (newest or
// not) nor one given after the last deletion.
TEST_F(Durability, DefinitionsAndIdsSurviveAKill) {
  QX_HANDLE h = Session();
  const uint32_t a = DefineTag(h, TagDef("k.a", VT_FLOAT64));
  const uint32_t b = DefineTag(h, TagDef("k.b", VT_INT32));
  const uint32_t c = DefineTag(h, TagDef("k.c", VT_FLOAT32));
  ASSERT_TRUE(a < b && b < c);
  t_qeltag changed = TagDef("k.a", VT_FLOAT64);
  strcpy(changed.description, "changed before the kill");
  uint8_t outcome = 0;
  ASSERT_EQ(Api().QX_TagInport(h, TM_DESC, &changed, &outcome), RC_OK);
  ASSERT_EQ(outcome, 1);
  ASSERT_EQ(Api().QX_TagDel(h, "k.b"), RC_OK);  // not the newest
  DropHandles();
  ASSERT_TRUE(daemon_.Kill());

  StartDaemon();
  h = Session();
  EXPECT_EQ(TagId(h, "k.a"), a);
  EXPECT_EQ(TagId(h, "k.b"), 0u);
  EXPECT_EQ(TagId(h, "k.c"), c);
  t_qeltag got = TagDef("k.a", 0);
  ASSERT_EQ(Api().QX_TagGetAttr(h, &got), RC_OK);
  EXPECT_STREQ(got.description, "changed before the kill");
  const uint32_t d = DefineTag(h, TagDef("k.d", VT_FLOAT64));
  EXPECT_GT(d, c);
  const uint32_t e = DefineTag(h, TagDef("k.e", VT_FLOAT64));
  EXPECT_GT(e, d);
  ASSERT_EQ(Api().QX_TagDel(h, "k.e"), RC_OK);  // the newest
  DropHandles();
  ASSERT_TRUE(daemon_.Kill());

  StartDaemon();
  h = Session();
  EXPECT_EQ(TagId(h, "k.d"), d);
  EXPECT_EQ(TagId(h, "k.e"), 0u);
  const uint32_t f = DefineTag(h, TagDef("k.f", VT_FLOAT64));
  EXPECT_GT(f, e);
  DropHandles();
  ASSERT_TRUE(daemon_.Kill());

  StartDaemon();
  h = Session();
  EXPECT_EQ(TagId(h, "k.f"), f) << "a definition without any deletion after it";
  EXPECT_GT(DefineTag(h, TagDef("k.g", VT_FLOAT64)), f);
  DropHandles();
  StopDaemon();
}

}  // namespace
