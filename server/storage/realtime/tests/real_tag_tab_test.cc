// The real-time tag table: definitions, current values, the snapshot walk,
// the in-memory end of history for the readers, string/blob values, start-up
// and shutdown through a fake history store, flush order under concurrency
// and a model test of what reaches history.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "server/log/sample_loss.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "common/safe_lock.h"

namespace real_tag_tab_test {
namespace {

constexpr QelTime kT = 17127072000LL;  // 2024-04-10 00:00:00 UTC

std::atomic<QelTime> g_clock{kT};
QelTime TestClock() { return g_clock.load(); }
std::atomic<QelTime> g_ticks{kT};
QelTime TickingClock() { return g_ticks.fetch_add(10000); }  // 1000 s per reading

t_qeltag Def(uint32_t id, uint8_t type, uint8_t mode = COMP_ABSOLUTE, float comp_dev = 0.5f,
             float exc_dev = 0.00001f) {
  t_qeltag d{};
  d.id = id;
  d.type = type;
  d.compMode = mode;
  d.COMPDEV = comp_dev;
  d.EXCDEV = exc_dev;
  d.EXCMIN = 0;
  d.EXCMAX = 600;
  d.COMPMIN = 0;
  d.COMPMAX = 3600;
  d.archive = 1;
  return d;
}

CBaseVal Num(QelTime t, double v, uint8_t type = VT_FLOAT64, uint8_t q = 0) {
  CBaseVal s{};
  s.time = t;
  s.type = type;
  switch (type) {
    case VT_FLOAT64: s.value.f64 = v; break;
    case VT_FLOAT32: s.value.f32 = static_cast<float>(v); break;
    case VT_INT64: s.value.i64 = static_cast<int64_t>(v); break;
    default: s.value.i32 = static_cast<int32_t>(v); break;
  }
  s.quality = q;
  return s;
}

// Plays the volume set: one lock, chains that only grow at their end.
class FakeStore : public IHisStore {
 public:
  HisRunResult SaveRealValues(uint32_t id, int type, const CBaseVal* s, int n) override {
    if (jitter_us > 0) {
      // Writers reach the lock in any order, as threads do.
      thread_local std::mt19937 rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % jitter_us));
    }
    QEL::CSafeLock g(&mu);
    ++batches;
    const int month = TagRtRecord::MonthOf(s[0].time);
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      if (s[i].type != type) ++wrong_type;
      if (TagRtRecord::MonthOf(s[i].time) != month) {
        ++mixed_months;
        continue;
      }
      std::vector<CBaseVal>& chain = stored[id];
      if (!chain.empty() && s[i].time <= chain.back().time) {
        ++rejected;  // not newer than the chain's end: passed over, not stored
        continue;
      }
      if (limit >= 0 && ok >= limit) continue;
      chain.push_back(s[i]);
      ++ok;
    }
    return HisRunResult{ok > 0 || n == 0 ? HisAppendOutcome::kStored : HisAppendOutcome::kFailed, ok, n};
  }
  int StartChains(const ChainStart* wants, int n) override {
    QEL::CSafeLock g(&mu);
    if (batches > 0) ++late_starts;
    starts.insert(starts.end(), wants, wants + n);
    return n;
  }
  bool LastStoredValue(uint32_t id, CBaseVal& out) override {
    auto it = stored.find(id);
    if (it == stored.end() || it->second.empty()) return false;
    out = it->second.back();
    return true;
  }
  bool LastStoredVarValue(uint32_t id, CVarVal& out) override {
    auto it = vars.find(id);
    if (it == vars.end()) return false;
    out = it->second;
    return true;
  }

  QEL::CMutex mu;
  std::map<uint32_t, std::vector<CBaseVal>> stored;
  std::map<uint32_t, CVarVal> vars;
  unsigned jitter_us = 0;
  int limit = -1;  // store at most this many per call
  int batches = 0, rejected = 0, mixed_months = 0, wrong_type = 0;
  std::vector<ChainStart> starts;  // chains asked for by StartChains
  int late_starts = 0;             // StartChains calls after a batch was written
};

std::vector<QelTime> StoredTimes(FakeStore& st, uint32_t id) {
  std::vector<QelTime> t;
  for (const CBaseVal& s : st.stored[id]) t.push_back(s.time - kT);
  return t;
}

// ---- month numbers ---------------------------------------------------------

TEST(RealTagTab, MonthOf) {
  struct Case {
    QelTime t;
    int month;
  };
  const Case cases[] = {
      {12623040000LL, 201001},  // 2010-01-01 00:00:00
      {12623039999LL, 200912},
      {0, 197001},
      {-1, 0},
      {9517824000LL, 200002},   // 2000-02-29
      {17091648000LL, 202402},  // 2024-02-29
      {17092511999LL, 202402},  // 2024-02-29 23:59:59.9
      {17092512000LL, 202403},  // 2024-03-01
      {41075423999LL, 210002},  // 2100-02-28 23:59:59.9 (no leap day)
      {41075424000LL, 210003},
      {119915424000LL, 234912},  // 2349-12-31
  };
  for (const Case& c : cases) EXPECT_EQ(TagRtRecord::MonthOf(c.t), c.month) << c.t;
}

// ---- definitions -----------------------------------------------------------

TEST(RealTagTab, DefinitionsAndRefresh) {
  CRealTagTab tab(&TestClock, 16);
  EXPECT_TRUE(tab.AddTag(Def(1, VT_FLOAT64)));
  EXPECT_TRUE(tab.AddTag(Def(2, VT_STRING)));
  EXPECT_TRUE(tab.AddTag(Def(3, VT_BLOB)));
  EXPECT_FALSE(tab.AddTag(Def(4, 0)));
  EXPECT_FALSE(tab.AddTag(Def(5, 8)));
  EXPECT_EQ(tab.NumericCount(), 1u);
  EXPECT_EQ(tab.VarCount(), 2u);

  HisBatch b{};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tab.SetValue(1, Num(kT + i * 10, i), b, kT + i * 10), 0);
  auto window_count = [&] {
    int n = -1;
    tab.WithNumeric(1, [&](TagRtRecord& r) { n = r.windowCount; });
    return n;
  };
  ASSERT_EQ(window_count(), 3);

  // The same definition again, or one with another EXCDEV: state kept.
  t_qeltag d = Def(1, VT_FLOAT64);
  EXPECT_TRUE(tab.AddTag(d));
  d.EXCDEV = 0.3f;
  EXPECT_TRUE(tab.AddTag(d));
  EXPECT_EQ(window_count(), 3);
  // Another COMPDEV: the newest point is archived and the window restarts.
  d.COMPDEV = 2.0f;
  EXPECT_TRUE(tab.AddTag(d));
  tab.WithNumeric(1, [&](TagRtRecord& r) {
    EXPECT_EQ(r.windowCount, 1);
    EXPECT_EQ(r.window[0].time, kT + 20);
    ASSERT_EQ(r.pendingCount, 2);
    EXPECT_EQ(r.pending[1].time, kT + 20);
    EXPECT_FLOAT_EQ(r.excDev, 0.3f);
    EXPECT_FLOAT_EQ(r.compDev, 2.0f);
  });
  // EXCDEV below the floor, either sign, is held as 0.00001.
  for (float e : {0.0f, -0.000001f}) {
    d.EXCDEV = e;
    tab.AddTag(d);
    tab.WithNumeric(1, [&](TagRtRecord& r) { EXPECT_FLOAT_EQ(r.excDev, 0.00001f); });
  }
  EXPECT_TRUE(tab.Remove(1));
  EXPECT_TRUE(tab.Remove(2));
  EXPECT_FALSE(tab.Remove(1));
  EXPECT_FALSE(tab.Remove(99));
  EXPECT_EQ(tab.SetValue(1, Num(kT + 100, 1), b, kT + 100), kRtNoTag);
  EXPECT_FALSE(tab.HasVar(2));
  EXPECT_TRUE(tab.HasVar(3));
}

// Regions touched ahead are used by the next insertions; records carved
// from them start zeroed and keep their own contents.
TEST(TagChainTable, RegionsTouchedAheadServeTheNextInsertions) {
  struct Big {
    uint32_t v;
    uint32_t pad[1023];
  };
  TagChainTable<Big> t(64);
  EXPECT_FALSE(t.PrepareSpare()) << "no region wanted before the first insertion";
  const uint32_t per_region = static_cast<uint32_t>((size_t{2} << 20) / sizeof(TagChainTable<Big>::Node));
  uint32_t id = 1;
  auto insert_up_to = [&](uint32_t last) {
    for (; id <= last; ++id) {
      Big* r = t.Insert(id);
      ASSERT_NE(nullptr, r) << id;
      ASSERT_EQ(0u, r->v) << id;
      ASSERT_EQ(0u, r->pad[1022]) << id;
      r->v = id;
      r->pad[1022] = ~id;
    }
  };
  insert_up_to(per_region / 2 - 1);
  EXPECT_FALSE(t.PrepareSpare()) << "newest region not half used yet";
  insert_up_to(per_region / 2);
  EXPECT_TRUE(t.PrepareSpare());
  EXPECT_TRUE(t.PrepareSpare());
  EXPECT_FALSE(t.PrepareSpare()) << "two wait at most";
  insert_up_to(4 * per_region);  // both spares, then regions mapped on the spot
  for (uint32_t k = 1; k < id; ++k) {
    const Big* r = t.Find(k);
    ASSERT_NE(nullptr, r) << k;
    ASSERT_EQ(k, r->v);
    ASSERT_EQ(~k, r->pad[1022]);
  }
  EXPECT_EQ(4 * per_region, t.Count());
}

// ---- current values ----------------------------------------------------------

TEST(RealTagTab, SetAndGetValues) {
  CRealTagTab tab(&TestClock, 16);
  tab.AddTag(Def(1, VT_INT32));
  tab.AddTag(Def(2, VT_FLOAT32));
  tab.AddTag(Def(3, VT_STRING));
  HisBatch b{};
  EXPECT_EQ(tab.SetValue(9, Num(kT, 1), b, kT), kRtNoTag);
  EXPECT_EQ(tab.SetValue(1, Num(kT, 7.9, VT_FLOAT64, 3), b, kT), kRtOk);
  EXPECT_EQ(tab.SetValue(1, Num(kT, 8), b, kT), kRtBadTime);      // same time
  EXPECT_EQ(tab.SetValue(1, Num(kT - 1, 8), b, kT), kRtBadTime);  // older
  EXPECT_EQ(tab.SetValue(1, Num(kT + 1, -8.5), b, kT), kRtOk);    // one tenth later

  CNameBaseVal recs[5]{};
  const uint32_t ids[5] = {1, 2, 3, 0, 77};
  for (int i = 0; i < 5; ++i) {
    std::memcpy(recs[i].val.value.raw, &ids[i], 4);
    recs[i].val.time = 555;
    recs[i].val.quality = 9;
  }
  tab.GetValues(recs, 5);
  EXPECT_EQ(recs[0].val.status, 0);
  EXPECT_EQ(recs[0].val.time, kT + 1);
  EXPECT_EQ(recs[0].val.type, VT_INT32);
  EXPECT_EQ(recs[0].val.value.i32, -8);
  EXPECT_EQ(recs[0].val.quality, 0);
  // Never written: 67, value slot zero, time as it was.
  EXPECT_EQ(recs[1].val.status, kRtNoData);
  EXPECT_EQ(recs[1].val.value.i64, 0);
  EXPECT_EQ(recs[1].val.time, 555);
  // A STRING tag, id 0 and an unknown id: 48, the rest unchanged.
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(recs[i].val.status, kRtNoTag);
    EXPECT_EQ(recs[i].val.time, 555);
    EXPECT_EQ(recs[i].val.quality, 9);
    EXPECT_EQ(0, std::memcmp(recs[i].val.value.raw, &ids[i], 4));
  }
}

// A request's records through SetValuesByStripe end as the same values one
// by one through SetValue: the same status bytes, the same hand-outs, the
// same stored chains and current values. Few buckets, so records share
// chains and stripes.
TEST(RealTagTab, SetValuesByStripeAnswersAsSetValueOneByOne) {
  constexpr int kTags = 30;
  CRealTagTab runs(&TestClock, 7), single(&TestClock, 7);
  for (uint32_t id = 1; id <= kTags; ++id) {
    const uint8_t type = id % 3 == 0 ? VT_DIGITAL : id % 3 == 1 ? VT_FLOAT64 : VT_INT32;
    runs.AddTag(Def(id, type, COMP_ABSOLUTE, 0.01f));
    single.AddTag(Def(id, type, COMP_ABSOLUTE, 0.01f));
  }
  // 12000 records: ids mostly in turn, some repeated at once, some 0 (passed
  // over) or unknown; times mostly rising per tag, some older (refused).
  std::mt19937 rng(7);
  std::vector<uint32_t> ids;
  std::vector<CNameBaseVal> recs;
  std::map<uint32_t, QelTime> last;
  for (int i = 0; i < 12000; ++i) {
    uint32_t id = static_cast<uint32_t>(i % kTags) + 1;
    const unsigned pick = rng() % 100;
    if (pick < 3) id = 0;
    else if (pick < 5) id = 500;
    else if (pick < 10 && !ids.empty()) id = ids.back();
    QelTime& t = last[id];
    t = pick % 17 == 0 ? t - 5 : t + 10;
    CNameBaseVal r{};
    r.val = Num(kT + t, std::sin(i * 0.1) * 50.0 + static_cast<double>(rng() % 1000) / 100.0);
    ids.push_back(id);
    recs.push_back(r);
  }
  const int n = static_cast<int>(recs.size());

  FakeStore st_runs, st_single;
  std::vector<uint8_t> status(n, 0xEE);
  HisBatch b{};
  int calls = 0;
  // One hand-out held at a time: each is written before its tag takes
  // another value, as one by one.
  std::vector<uint32_t> todo = ids;  // the call clears the ids it handled
  for (int left = n;;) {
    int handed = 0;
    const int now_left = runs.SetValuesByStripe(todo.data(), recs.data(), n, status.data(), &b, 1, &handed, kT);
    ASSERT_LT(now_left, left);
    left = now_left;
    ++calls;
    if (handed > 0) {
      // The call stopped with the hand-out of a record it handled.
      EXPECT_GT(b.count, 0);
      EXPECT_NE(std::find(ids.begin(), ids.end(), b.tagId), ids.end());
      runs.WriteOut(st_runs, b);
    } else {
      EXPECT_EQ(left, 0);
    }
    if (left == 0) break;
  }
  EXPECT_TRUE(std::all_of(todo.begin(), todo.end(), [](uint32_t id) { return id == 0; }));
  EXPECT_GT(calls, 20);  // hand-outs did cut the run

  for (int i = 0; i < n; ++i) {
    if (ids[i] == 0) {
      EXPECT_EQ(status[i], 0xEE) << i;  // passed over, untouched
      continue;
    }
    const uint8_t want = single.SetValue(ids[i], recs[i].val, b, kT);
    if (b.count > 0) single.WriteOut(st_single, b);
    EXPECT_EQ(status[i], want) << i;
  }
  EXPECT_EQ(st_runs.batches, st_single.batches);
  ASSERT_EQ(st_runs.stored.size(), st_single.stored.size());
  for (const auto& [id, chain] : st_runs.stored) {
    const std::vector<CBaseVal>& other = st_single.stored[id];
    ASSERT_EQ(chain.size(), other.size()) << id;
    EXPECT_EQ(0, std::memcmp(chain.data(), other.data(), chain.size() * sizeof(CBaseVal))) << id;
  }
  EXPECT_NE(std::count(status.begin(), status.end(), kRtBadTime), 0);
  EXPECT_NE(std::count(status.begin(), status.end(), kRtNoTag), 0);

  std::vector<CNameBaseVal> a(kTags), c(kTags);
  for (uint32_t id = 1; id <= kTags; ++id) {
    std::memcpy(a[id - 1].val.value.raw, &id, 4);
    std::memcpy(c[id - 1].val.value.raw, &id, 4);
  }
  runs.GetValues(a.data(), kTags);
  single.GetValues(c.data(), kTags);
  EXPECT_EQ(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(CNameBaseVal)));

  int handed = 0;
  b.count = 0;
  EXPECT_EQ(runs.SetValuesByStripe(ids.data(), recs.data(), 0, status.data(), &b, 1, &handed, kT), 0);
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(b.count, 0);
}

// ---- snapshot walk ---------------------------------------------------------

TEST(RealTagTab, CollectChangedWalk) {
  {
    CRealTagTab empty(&TestClock, 16);
    RtCursor c;
    HisBatch b{};
    EXPECT_EQ(empty.CollectChanged(c, b), 0);
    EXPECT_EQ(c.bucket, kCursorRestart);
  }
  g_clock = kT;
  // One bucket: the chain runs from the newest id to the oldest, so id 1 is
  // the 2500th record and lies beyond the first slice of 2000.
  CRealTagTab tab(&TestClock, 1);
  for (uint32_t id = 1; id <= 2500; ++id) ASSERT_TRUE(tab.AddTag(Def(id, VT_FLOAT64)));
  HisBatch b{};
  ASSERT_EQ(tab.SetValue(1, Num(kT, 1), b, kT), 0);
  RtCursor c;
  g_clock = kT + 8999;  // not yet due by age
  EXPECT_EQ(tab.CollectChanged(c, b), 0);
  EXPECT_EQ(c.bucket, 0u);
  EXPECT_EQ(c.pos, 2000u);
  EXPECT_EQ(tab.CollectChanged(c, b), 0);  // end of the table: back to the start
  EXPECT_EQ(c.pos, 0u);
  g_clock = kT + 9000;  // 900 s
  EXPECT_EQ(tab.CollectChanged(c, b), 0);  // the first 2000 have nothing
  ASSERT_EQ(tab.CollectChanged(c, b), 1);
  EXPECT_EQ(b.tagId, 1u);
  EXPECT_EQ(b.samples[0].time, kT);
  FakeStore st;
  EXPECT_EQ(tab.WriteOut(st, b), 1);
  EXPECT_EQ(StoredTimes(st, 1), std::vector<QelTime>{0});
}

TEST(RealTagTab, WriteOutCountsWhatTheStoreDidNotTake) {
  g_clock = kT;
  CRealTagTab tab(&TestClock, 16);
  CSampleLoss loss;
  tab.SetLossReport(&loss);
  tab.AddTag(Def(1, VT_DIGITAL));
  FakeStore st;
  st.limit = 2;
  HisBatch b{};
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(tab.SetValue(1, Num(kT + i * 10, i % 2, VT_DIGITAL), b, kT), 0);
    if (b.count) {
      EXPECT_EQ(tab.WriteOut(st, b), 2);
    }
  }
  EXPECT_EQ(tab.LostSamples(), 148u);
  EXPECT_EQ(loss.Total(), 148u);
  // The tag is free for the next hand-out.
  st.limit = -1;
  g_clock = kT + 9000;
  tab.SetValue(1, Num(kT + 2000, 0, VT_DIGITAL), b, kT);  // a change: archived
  RtCursor c;
  ASSERT_EQ(tab.CollectChanged(c, b), 1);
  EXPECT_EQ(tab.WriteOut(st, b), 1);
}

// ---- the in-memory end of history -------------------------------------------

// Room for everything a tag can hold in memory: a batch on its way, its
// pending samples and its current value.
constexpr int kHisPendingMaxForTest = 2 * kPendingMax + 1;

TEST(RealTagTab, ReadTailPendingValueAtAndFindPending) {
  CRealTagTab tab(&TestClock, 16);
  tab.AddTag(Def(1, VT_FLOAT64));
  tab.AddTag(Def(2, VT_FLOAT64));
  HisBatch b{};
  // 0, 10, 0: the 10 breaks the line; pending {0@0, 10@10}, current 0@20.
  for (int i = 0; i < 3; ++i) tab.SetValue(1, Num(kT + i * 10, i == 1 ? 10 : 0), b, kT);
  tab.SetValue(2, Num(kT + 50, 4), b, kT);
  tab.WithNumeric(2, [](TagRtRecord& r) { r.pendingCount = 0; });  // as if written

  CBaseVal out[8];
  int type = -1;
  EXPECT_EQ(tab.ReadTail(1, out, 8, &type), 3);
  EXPECT_EQ(type, VT_FLOAT64);
  EXPECT_EQ(out[2].time, kT + 20);
  EXPECT_EQ(tab.ReadTail(1, out, 2, &type), 2);
  EXPECT_EQ(tab.ReadPending(1, out, 8, &type), 2);
  EXPECT_EQ(tab.ReadTail(2, out, 8, &type), 0);  // no pending: not even current
  type = -1;
  EXPECT_EQ(tab.ReadTail(9, out, 8, &type), 0);
  EXPECT_EQ(type, -1);

  const CBaseVal before = Num(kT - 20, -20);
  const CBaseVal no_time = Num(0, 5);
  struct Case {
    uint32_t id;
    QelTime t;
    const CBaseVal* before;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {1, kT + 10, nullptr, true, 10},    // a pending sample itself
      {1, kT + 5, nullptr, true, 5},      // between pending samples
      {1, kT + 15, nullptr, true, 5},     // newest pending .. current
      {1, kT + 20, nullptr, true, 0},     // current itself
      {1, kT + 21, nullptr, false, 0},    // after current
      {1, kT - 10, &before, true, -10},   // before .. oldest pending
      {1, kT - 10, nullptr, false, 0},
      {1, kT - 10, &no_time, false, 0},
      {2, kT + 30, &before, true, -20 + 24 * 50.0 / 70.0},  // before .. current
      {2, kT + 30, nullptr, false, 0},
      {9, kT, &before, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t - kT);
    CBaseVal v{};
    ASSERT_EQ(tab.ValueAtTime(c.id, v, c.t, c.before), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.time, c.t);
      EXPECT_NEAR(v.value.f64, c.value, 1e-9);
    }
  }

  CBaseVal f{};
  EXPECT_TRUE(tab.FindPending(1, f, kT + 5, -1));
  EXPECT_EQ(f.time, kT);
  EXPECT_TRUE(tab.FindPending(1, f, kT + 10, -1));
  EXPECT_EQ(f.time, kT + 10);
  EXPECT_TRUE(tab.FindPending(1, f, kT + 5, 1));
  EXPECT_EQ(f.time, kT + 10);
  EXPECT_FALSE(tab.FindPending(1, f, kT - 1, -1));
  EXPECT_FALSE(tab.FindPending(1, f, kT + 11, 1));
  EXPECT_FALSE(tab.FindPending(2, f, kT, 1));
  EXPECT_FALSE(tab.FindPending(9, f, kT, 1));
}

// ---- string and blob values ---------------------------------------------------

CVarVal Var(QelTime t, uint8_t type, const char* text, uint16_t len) {
  CVarVal v{};
  v.time = t;
  v.type = type;
  v.length = len;
  std::memcpy(v.data, text, std::min<size_t>(len, std::strlen(text)));
  return v;
}

// Between a hand-out and the end of its write the batch's samples are in
// neither pending nor (yet) the pages: a history read must still find them.
TEST(RealTagTab, AReadWhileABatchIsOnItsWaySeesItsSamples) {
  g_clock = kT;
  CRealTagTab tab(&TestClock, 16);
  tab.AddTag(Def(1, VT_DIGITAL));
  HisBatch b{};
  int sent = 0;
  // Alternating DIGITAL values: each one archived, a hand-out at 150.
  while (b.count == 0) {
    ASSERT_EQ(tab.SetValue(1, Num(kT + sent * 10, sent % 2, VT_DIGITAL), b, kT), 0);
    ++sent;
  }
  ASSERT_GT(b.count, 0);
  // Not written yet; more values arrive meanwhile.
  HisBatch later{};
  for (int i = 0; i < 5; ++i, ++sent) tab.SetValue(1, Num(kT + sent * 10, sent % 2, VT_DIGITAL), later, kT);
  ASSERT_EQ(later.count, 0);  // the tag's batch is still on its way

  CBaseVal out[kHisPendingMaxForTest];
  const int tail = tab.ReadTail(1, out, kHisPendingMaxForTest, nullptr);
  const int pending = tab.ReadPending(1, out + tail, kHisPendingMaxForTest - tail, nullptr);
  // Every value so far, oldest first: the batch, then what waits (a DIGITAL
  // change is archived at once, so the newest is the current value too).
  ASSERT_EQ(tail, sent);
  for (int i = 0; i < tail; ++i) EXPECT_EQ(out[i].time, kT + i * 10) << i;
  EXPECT_EQ(pending, sent);
  // A reader limited to fewer samples gets the oldest ones.
  CBaseVal few[3];
  ASSERT_EQ(tab.ReadPending(1, few, 3, nullptr), 3);
  EXPECT_EQ(few[2].time, kT + 20);

  // Instants inside the batch and the nearest samples around them.
  CBaseVal v;
  ASSERT_TRUE(tab.ValueAtTime(1, v, kT + 15, nullptr));
  EXPECT_EQ(v.time, kT + 15);
  EXPECT_EQ(v.value.i32, 1);  // DIGITAL: the step holds until the next sample
  ASSERT_TRUE(tab.FindPending(1, v, kT + 15, -1));
  EXPECT_EQ(v.time, kT + 10);
  ASSERT_TRUE(tab.FindPending(1, v, kT + 15, 1));
  EXPECT_EQ(v.time, kT + 20);

  FakeStore st;
  EXPECT_EQ(tab.WriteOut(st, b), b.count);
  // Written: the read takes the rest from the pages.
  EXPECT_EQ(tab.ReadPending(1, out, kHisPendingMaxForTest, nullptr), sent - b.count);
  EXPECT_EQ(out[0].time, kT + b.count * 10);
}

TEST(RealTagTab, StringAndBlobValues) {
  CRealTagTab tab(&TestClock, 16);
  tab.AddTag(Def(1, VT_STRING));
  tab.AddTag(Def(2, VT_BLOB));
  tab.AddTag(Def(3, VT_STRING));
  tab.AddTag(Def(4, VT_FLOAT32));
  CVarVal out{};
  EXPECT_EQ(tab.GetVar(1, out), kRtNoData);
  EXPECT_EQ(tab.GetVar(4, out), kRtNoTag);
  EXPECT_EQ(tab.SetVar(4, Var(kT, VT_STRING, "x", 1)), kRtNoTag);

  EXPECT_EQ(tab.SetVar(1, Var(kT, VT_STRING, "hello", 5)), kRtOk);
  EXPECT_EQ(tab.SetVar(1, Var(kT, VT_STRING, "again", 5)), kRtBadTime);
  EXPECT_EQ(tab.SetVar(1, Var(kT - 1, VT_STRING, "older", 5)), kRtBadTime);
  ASSERT_EQ(tab.GetVar(1, out), kRtOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length), "hello");

  // A full-length value sent as a blob to a STRING tag keeps 999 bytes and a NUL.
  CVarVal big = Var(kT + 1, VT_BLOB, "", 1000);
  std::memset(big.data, 'a', 1000);
  EXPECT_EQ(tab.SetVar(1, big), kRtOk);
  tab.GetVar(1, out);
  EXPECT_EQ(out.type, VT_STRING);
  EXPECT_EQ(out.length, 999);
  EXPECT_EQ(out.data[999], 0);
  // A blob keeps all 1000 bytes.
  EXPECT_EQ(tab.SetVar(2, big), kRtOk);
  tab.GetVar(2, out);
  EXPECT_EQ(out.length, 1000);
  EXPECT_EQ(out.data[999], 'a');

  CNameVarVal recs[3]{};
  const uint32_t ids[3] = {2, 3, 4};
  for (int i = 0; i < 3; ++i) std::memcpy(recs[i].val.zero + 4, &ids[i], 4);
  tab.ReadVars(recs, 3);
  EXPECT_EQ(recs[0].val.length, 1000);
  EXPECT_EQ(recs[0].val.time, kT + 1);
  EXPECT_EQ(recs[1].val.reserved[0], kRtNoData);
  EXPECT_EQ(recs[2].val.reserved[0], kRtNoTag);
  uint32_t id_word = 1;
  std::memcpy(&id_word, recs[2].val.zero + 4, 4);
  EXPECT_EQ(id_word, 0u);
}

// ---- start and stop -------------------------------------------------------------

TEST(RealTagTab, LoadAllRestoresCurrentValues) {
  CRealTagTab tab(&TestClock, 16);
  tab.AddTag(Def(1, VT_INT32));
  tab.AddTag(Def(2, VT_FLOAT64));  // nothing stored
  tab.AddTag(Def(3, VT_STRING));
  tab.AddTag(Def(4, VT_BLOB));
  FakeStore st;
  CBaseVal last = Num(kT, 7.9, VT_FLOAT64, 192);
  last.reserved2 = 0x01020304;
  st.stored[1].push_back(last);
  CVarVal sv = Var(kT, VT_STRING, "", 1000);
  std::memset(sv.data, 'z', 1000);
  st.vars[3] = sv;
  st.vars[4] = Var(kT, VT_BLOB, "blob", 4);
  EXPECT_EQ(tab.LoadAll(st), 3);

  CNameBaseVal rec[2]{};
  const uint32_t ids[2] = {1, 2};
  for (int i = 0; i < 2; ++i) std::memcpy(rec[i].val.value.raw, &ids[i], 4);
  tab.GetValues(rec, 2);
  EXPECT_EQ(rec[0].val.time, kT);
  EXPECT_EQ(rec[0].val.type, VT_INT32);
  EXPECT_EQ(rec[0].val.value.i32, 7);
  EXPECT_EQ(rec[0].val.quality, 192);
  EXPECT_EQ(rec[0].val.reserved2, 0x01020304u);
  EXPECT_EQ(rec[1].val.status, kRtNoData);
  CVarVal out{};
  ASSERT_EQ(tab.GetVar(3, out), kRtOk);
  EXPECT_EQ(out.length, 999);
  EXPECT_EQ(out.data[999], 0);
  ASSERT_EQ(tab.GetVar(4, out), kRtOk);
  EXPECT_EQ(out.length, 4);

  // The first value after a restart passes and becomes the anchor.
  HisBatch b{};
  EXPECT_EQ(tab.SetValue(1, Num(kT, 1), b, kT), kRtBadTime);
  EXPECT_EQ(tab.SetValue(1, Num(kT + 10, 7), b, kT), kRtOk);
  CBaseVal p[4];
  EXPECT_EQ(tab.ReadPending(1, p, 4, nullptr), 1);
  EXPECT_EQ(p[0].time, kT + 10);
}

TEST(RealTagTab, SaveAllHandsOutEverythingOneMonthAtATime) {
  const QelTime may = 17145216000LL;
  g_clock = kT;
  CRealTagTab tab(&TestClock, 4);
  for (uint32_t id = 1; id <= 6; ++id) tab.AddTag(Def(id, id == 1 ? VT_DIGITAL : VT_FLOAT64, COMP_ABSOLUTE, 0.1f));
  HisBatch b{};
  FakeStore st;
  // Each tag: a value in April, a step in May, a held repeat.
  for (uint32_t id = 1; id <= 6; ++id) {
    ASSERT_EQ(tab.SetValue(id, Num(may - 100, 0, VT_FLOAT64), b, kT), 0);
    ASSERT_EQ(tab.SetValue(id, Num(may + 100, 1, VT_FLOAT64), b, kT), 0);
    ASSERT_EQ(tab.SetValue(id, Num(may + 200, 1, VT_FLOAT64), b, kT), 0);
    ASSERT_EQ(b.count, 0);
  }
  EXPECT_EQ(tab.SaveAll(st, 60), 18);
  EXPECT_EQ(st.batches, 12);  // April and May per tag
  for (uint32_t id = 1; id <= 6; ++id) {
    EXPECT_EQ(StoredTimes(st, id), (std::vector<QelTime>{may - 100 - kT, may + 100 - kT, may + 200 - kT}));
  }
  EXPECT_EQ(st.rejected + st.mixed_months + st.wrong_type, 0);
  // Both months' chains of every tag were asked for before the first batch,
  // each at the time of the first sample the chain then took.
  EXPECT_EQ(st.late_starts, 0);
  std::set<std::tuple<uint32_t, int, QelTime>> asked, needed;
  for (const ChainStart& c : st.starts) {
    asked.insert({c.tagId, c.type, c.first});
    EXPECT_EQ(c.type, c.tagId == 1 ? VT_DIGITAL : VT_FLOAT64);
  }
  for (uint32_t id = 1; id <= 6; ++id) {
    const int type = id == 1 ? VT_DIGITAL : VT_FLOAT64;
    needed.insert({id, type, may - 100});
    needed.insert({id, type, may + 100});
  }
  EXPECT_EQ(asked, needed);
  EXPECT_EQ(st.starts.size(), needed.size());
  st.starts.clear();
  EXPECT_EQ(tab.SaveAll(st, 60), 0);  // nothing left
  EXPECT_TRUE(st.starts.empty());

  // A deadline already passed after the first record stops the walk; all
  // the records still hold (later months, held values, window points) is
  // counted as lost, and nothing is left behind for a later save.
  CRealTagTab late(&TickingClock, 4);
  CSampleLoss loss;
  late.SetLossReport(&loss);
  for (uint32_t id = 1; id <= 6; ++id) {
    late.AddTag(Def(id, id == 1 ? VT_DIGITAL : VT_FLOAT64, COMP_ABSOLUTE, 0.1f));
    ASSERT_EQ(late.SetValue(id, Num(may - 100, 0, VT_FLOAT64), b, kT), 0);
    ASSERT_EQ(late.SetValue(id, Num(may + 100, 1, VT_FLOAT64), b, kT), 0);
    ASSERT_EQ(late.SetValue(id, Num(may + 200, 1, VT_FLOAT64), b, kT), 0);
  }
  FakeStore st2;
  uint64_t unsaved = 0;
  EXPECT_EQ(late.SaveAll(st2, 0, &unsaved), 1);
  EXPECT_EQ(unsaved, 17u) << "18 samples to save, one saved";
  EXPECT_EQ(late.LostSamples(), unsaved);
  EXPECT_EQ(loss.Total(), unsaved);
  EXPECT_EQ(late.SaveAll(st2, 60, &unsaved), 0);
  EXPECT_EQ(unsaved, 0u);
  EXPECT_EQ(late.LostSamples(), 17u);
}

// ---- flush order under concurrency -------------------------------------------

TEST(RealTagTab, TwoFlushersOfOneTagLoseNothing) {
  g_ticks = kT;
  // Every reading of this clock is 1000 s later: the saver finds the tag due
  // whenever a sample waits, racing the writer's own hand-outs at 150.
  CRealTagTab tab(&TickingClock, 16);
  tab.AddTag(Def(1, VT_DIGITAL));
  FakeStore st;
  st.jitter_us = 200;
  constexpr int kValues = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> saver_batches{0};
  std::thread saver([&] {
    RtCursor c;
    HisBatch b{};
    while (!done.load()) {
      if (tab.CollectChanged(c, b) > 0) {
        tab.WriteOut(st, b);
        ++saver_batches;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int writer_batches = 0;
  HisBatch b{};
  for (int i = 0; i < kValues; ++i) {
    // Alternating 0/1: every value is archived.
    ASSERT_EQ(tab.SetValue(1, Num(kT + i * 10, i % 2, VT_DIGITAL), b, kT + i * 10), 0);
    if (b.count > 0) {
      tab.WriteOut(st, b);
      ++writer_batches;
    }
  }
  // On a loaded machine the writer may finish before the saver ran at all;
  // the samples still waiting are due, so give the saver its turn.
  for (int spin = 0; spin < 10000 && saver_batches.load() == 0; ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done = true;
  saver.join();
  tab.SaveAll(st, 1 << 30);
  ASSERT_EQ(st.stored[1].size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(st.stored[1][i].time, kT + i * 10) << i;
  EXPECT_EQ(st.rejected, 0);
  EXPECT_EQ(tab.LostSamples(), 0u);
  EXPECT_GT(saver_batches.load(), 0);
}

// ---- many threads on many tags at once -------------------------------------

// The value every writer gives tag `id` at time t, so a reader can tell a
// record that was read whole from one put together from two writes.
double StripedValue(uint32_t id, QelTime t) { return std::sin(id * 0.7 + static_cast<double>(t - kT) * 0.013) * 1000.0 + id; }

class StripedTable : public ::testing::TestWithParam<uint32_t> {};

// Writers send requests of random tags (a tag several times in one request,
// the writers' times for one tag interleaved, so some are refused) while
// the saver hands out, a reader reads every tag, and definitions come and
// go. Every accepted value must be stored exactly once (deviation 0: every
// value is archived), every record read must be one that was written, a
// tag's current value never goes back, and a read sees the table at one
// instant: tag B written after tag A never reads newer than A.
TEST_P(StripedTable, WritersSaverReaderAndDefinitionsTogether) {
  constexpr uint32_t kTags = 200;
  constexpr int kWriters = 4;
  constexpr int kRequests = 100;
  constexpr int kPerRequest = 256;
  constexpr uint32_t kPairA = kTags + 1, kPairB = kTags + 2;
  constexpr uint32_t kDefBase = 100000;  // ids the definitions thread adds and removes
  CRealTagTab tab(&TestClock, GetParam());
  g_clock = kT;
  for (uint32_t id = 1; id <= kPairB; ++id) ASSERT_TRUE(tab.AddTag(Def(id, VT_FLOAT64, COMP_ABSOLUTE, 0.0f)));
  FakeStore st;
  constexpr int kPairWrites = 5000;
  std::atomic<int> writers_left{kWriters + 1};
  std::atomic<int> bad_reads{0}, backwards{0}, torn_pairs{0}, def_failures{0}, refused{0};

  std::vector<std::map<uint32_t, std::vector<QelTime>>> accepted(kWriters);
  std::map<uint32_t, std::vector<QelTime>> accepted_pair;
  auto writer = [&](int w) {
    std::mt19937 rng(1000 + w);
    std::vector<uint32_t> step(kPairB + 1, 0);
    std::vector<CNameBaseVal> recs(kPerRequest);
    std::vector<uint32_t> ids(kPerRequest), tag(kPerRequest);
    std::vector<uint8_t> status(kPerRequest);
    std::vector<HisBatch> batches(8);
    for (int r = 0; r < kRequests; ++r) {
      for (int k = 0; k < kPerRequest; ++k) {
        const uint32_t id = 1 + rng() % kTags;
        const QelTime t = kT + 10 * (static_cast<QelTime>(step[id]++) * kWriters + w);
        tag[k] = ids[k] = id;
        recs[k] = CNameBaseVal{};
        recs[k].val = Num(t, StripedValue(id, t));
        status[k] = 0xEE;
      }
      int handed = 0;
      int left = tab.SetValuesByStripe(ids.data(), recs.data(), kPerRequest, status.data(), batches.data(),
                                       static_cast<int>(batches.size()), &handed, kT);
      while (left > 0) {
        ASSERT_GT(handed, 0);
        tab.WriteOutGroup(st, batches.data(), handed);
        handed = 0;
        left = tab.SetValuesByStripe(ids.data(), recs.data(), kPerRequest, status.data(), batches.data(),
                                     static_cast<int>(batches.size()), &handed, kT);
      }
      if (handed > 0) tab.WriteOutGroup(st, batches.data(), handed);
      for (int k = 0; k < kPerRequest; ++k) {
        ASSERT_TRUE(status[k] == kRtOk || status[k] == kRtBadTime) << int(status[k]);
        ASSERT_EQ(ids[k], 0u);
        if (status[k] == kRtOk) accepted[w][tag[k]].push_back(recs[k].val.time);
        else ++refused;
      }
    }
    --writers_left;
  };
  // Writes A, then B, at the same time, again and again.
  std::thread pair_writer([&] {
    HisBatch one{};
    for (int i = 0; i < kPairWrites; ++i) {
      const QelTime t = kT + 10 * i;
      for (uint32_t id : {kPairA, kPairB}) {
        ASSERT_EQ(tab.SetValue(id, Num(t, StripedValue(id, t)), one, kT), kRtOk);
        if (one.count > 0) tab.WriteOut(st, one);
        accepted_pair[id].push_back(t);
      }
    }
    --writers_left;
  });
  std::thread saver([&] {
    RtCursor c;
    std::vector<HisBatch> b(8);
    while (writers_left.load() > 0) {
      int got = 0;
      while (got < static_cast<int>(b.size()) && tab.CollectChanged(c, b[got]) > 0) ++got;
      if (got > 0) tab.WriteOutGroup(st, b.data(), got);
      else std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    std::vector<QelTime> seen(kPairB + 1, 0);
    // A first, every writer's tag, B last: a read that is not one instant
    // would often see B's newer write but not A's.
    std::vector<uint32_t> order{kPairA};
    for (uint32_t id = 1; id <= kTags; ++id) order.push_back(id);
    order.push_back(kPairB);
    std::vector<CNameBaseVal> recs(order.size());
    while (writers_left.load() > 0) {
      for (size_t k = 0; k < order.size(); ++k) {
        recs[k] = CNameBaseVal{};
        std::memcpy(recs[k].val.value.raw, &order[k], 4);
      }
      tab.GetValues(recs.data(), static_cast<int>(recs.size()));
      const CBaseVal& a = recs.front().val;
      const CBaseVal& b = recs.back().val;
      if (b.status == kRtOk && (a.status != kRtOk || b.time > a.time)) ++torn_pairs;
      for (size_t k = 0; k < order.size(); ++k) {
        const uint32_t id = order[k];
        const CBaseVal& v = recs[k].val;
        if (v.status == kRtNoData) continue;
        if (v.status != kRtOk || v.value.f64 != StripedValue(id, v.time)) ++bad_reads;
        if (v.time < seen[id]) ++backwards;
        seen[id] = v.time;
      }
    }
  });
  std::thread definer([&] {
    HisBatch b{};
    for (uint32_t k = 0; writers_left.load() > 0; ++k) {
      const uint32_t id = kDefBase + k % 97;
      if (!tab.AddTag(Def(id, VT_FLOAT64))) ++def_failures;
      if (tab.SetValue(id, Num(kT + k, 1.0), b, kT) != kRtOk) ++def_failures;
      CNameBaseVal r{};
      std::memcpy(r.val.value.raw, &id, 4);
      tab.GetValues(&r, 1);
      if (r.val.status != kRtOk || r.val.time != kT + k) ++def_failures;
      if (!tab.Remove(id)) ++def_failures;
      // A writer's tag defined again: its state stays.
      if (!tab.AddTag(Def(1 + k % kTags, VT_FLOAT64, COMP_ABSOLUTE, 0.0f))) ++def_failures;
    }
  });
  std::vector<std::thread> ws;
  for (int w = 0; w < kWriters; ++w) ws.emplace_back(writer, w);
  for (std::thread& t : ws) t.join();
  pair_writer.join();
  saver.join();
  reader.join();
  definer.join();
  const int batches_while_running = st.batches;
  tab.SaveAll(st, 1 << 30);

  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(torn_pairs.load(), 0);
  EXPECT_EQ(def_failures.load(), 0);
  EXPECT_EQ(tab.NumericCount(), kPairB);
  EXPECT_EQ(st.rejected, 0);
  EXPECT_EQ(st.mixed_months, 0);
  EXPECT_EQ(tab.LostSamples(), 0u);
  for (uint32_t id = 1; id <= kPairB; ++id) {
    std::vector<QelTime> want = accepted_pair[id];
    for (const auto& per_writer : accepted) {
      auto it = per_writer.find(id);
      if (it != per_writer.end()) want.insert(want.end(), it->second.begin(), it->second.end());
    }
    std::sort(want.begin(), want.end());
    const std::vector<CBaseVal>& chain = st.stored[id];
    ASSERT_EQ(chain.size(), want.size()) << "tag " << id;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(chain[i].time, want[i]) << "tag " << id << " sample " << i;
      ASSERT_EQ(chain[i].value.f64, StripedValue(id, want[i])) << "tag " << id << " sample " << i;
    }
  }
  EXPECT_GT(refused.load(), 0);  // the writers' times did cross
  EXPECT_GT(batches_while_running, 0);  // hand-outs raced the writers
}

// The default bucket count (a multiple of the stripe count) and one that is
// not: a chain always lies within one stripe.
INSTANTIATE_TEST_SUITE_P(Buckets, StripedTable, ::testing::Values(25600u, 100u));

// ---- model: random writes against a reference of what must be archived -------

struct ModelTag {
  uint32_t id;
  uint8_t type;
  uint8_t mode;
  bool merges;  // receives late client-written history samples
};

bool SameValue(const CBaseVal& a, const CBaseVal& b) {
  return a.time == b.time && a.type == b.type && a.quality == b.quality &&
         std::memcmp(a.value.raw, b.value.raw, 8) == 0;
}

void CheckDigital(const std::vector<CBaseVal>& acc, const std::vector<CBaseVal>& stored) {
  std::set<QelTime> st;
  for (const CBaseVal& s : stored) st.insert(s.time);
  // Must be archived: every change of value or quality, the value held just
  // before it, a repeat more than an hour after the last archived value, and
  // the value held at the end. A held value may also go out early (server
  // clock rule); it then counts as the last archived value.
  std::vector<QelTime> must;
  int lp = -1, held = -1;
  for (int i = 0; i < static_cast<int>(acc.size()); ++i) {
    const bool change = lp < 0 || acc[i].time - acc[lp].time > 35999 ||
                        acc[i].value.i32 != acc[lp].value.i32 || acc[i].quality != acc[lp].quality;
    if (change) {
      if (held >= 0) must.push_back(acc[held].time);
      must.push_back(acc[i].time);
      lp = i;
      held = -1;
    } else if (st.count(acc[i].time)) {
      lp = i;
      held = -1;
    } else {
      held = i;
    }
  }
  if (held >= 0) must.push_back(acc[held].time);
  for (QelTime t : must) EXPECT_TRUE(st.count(t)) << "DIGITAL sample not archived at " << t - kT;
}

// Every accepted value is reproduced by the stored samples: exactly where one
// was stored, and on the straight line between its stored neighbours
// otherwise (deviations 0, so only points on the line may be left out).
void CheckLine(const std::vector<CBaseVal>& acc, const std::vector<CBaseVal>& stored) {
  size_t j = 0;
  for (const CBaseVal& a : acc) {
    while (j + 1 < stored.size() && stored[j + 1].time <= a.time) ++j;
    ASSERT_LE(stored[j].time, a.time);
    const CBaseVal& p = stored[j];
    if (p.time == a.time) continue;  // compared as a stored sample
    ASSERT_LT(j + 1, stored.size());
    const CBaseVal& n = stored[j + 1];
    const double yp = ValueAsDouble(p), yn = ValueAsDouble(n), ya = ValueAsDouble(a);
    const double y = yp + (yn - yp) * static_cast<double>(a.time - p.time) / static_cast<double>(n.time - p.time);
    EXPECT_NEAR(y, ya, 1e-6 * std::max(1.0, std::fabs(ya))) << "at " << a.time - kT;
    EXPECT_EQ(p.quality, a.quality) << "at " << a.time - kT;
  }
}

TEST(RealTagTab, ModelRandomWritesAgainstReference) {
  const ModelTag tags[] = {
      {1, VT_DIGITAL, COMP_ABSOLUTE, false}, {2, VT_INT32, COMP_ABSOLUTE, false},
      {3, VT_FLOAT32, COMP_ABSOLUTE, false}, {4, VT_INT64, COMP_ABSOLUTE, false},
      {5, VT_FLOAT64, COMP_ABSOLUTE, false}, {6, VT_FLOAT64, COMP_PERCENT, false},
      {11, VT_FLOAT32, COMP_ABSOLUTE, true}, {12, VT_FLOAT64, COMP_ABSOLUTE, true},
  };
  const QelTime start = 17064000000LL;  // 2024-01-28 00:00:00 UTC
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    g_clock = start;
    CRealTagTab tab(&TestClock, 3);
    FakeStore st;
    struct State {
      QelTime cur = 0;
      double value = 0, slope = 0;
      uint8_t quality = 0;
      std::vector<CBaseVal> accepted;  // real-time values taken, in the tag's type
      std::vector<CBaseVal> offered;   // also late history samples that were merged
    };
    std::map<uint32_t, State> state;
    for (const ModelTag& m : tags) {
      t_qeltag d = Def(m.id, m.type, m.mode, 0.0f, 0.0f);
      if (m.id == 5) d.COMPMAX = 300;
      ASSERT_TRUE(tab.AddTag(d));
      state[m.id].cur = start;
    }
    HisBatch b{};
    RtCursor cursor;
    int rejected_64 = 0, back_fill = 0, merged = 0;
    for (int op = 0; op < 16000; ++op) {
      const ModelTag& m = tags[pick(0, 7)];
      State& s = state[m.id];
      const int r = pick(0, 99);
      g_clock += pick(0, 20);
      if (r < 75) {
        const int gap = pick(0, 99);
        s.cur += gap < 70 ? pick(1, 600) : gap < 97 ? pick(601, 9000) : pick(9001, 1728000);
        const int shape = pick(0, 9);
        if (shape < 4) {
          // repeat
        } else if (shape < 6) {
          s.value += s.slope;
        } else {
          s.value = pick(-20, 20);
          s.slope = pick(-3, 3);
        }
        if (pick(0, 19) == 0) s.quality = s.quality ? 0 : 192;
        CBaseVal v = Num(s.cur, s.value, VT_FLOAT64, s.quality);
        CBaseVal as_tag{};
        as_tag.type = m.type;
        ConvertSample(as_tag, v);
        if (m.merges && pick(0, 1)) {
          ASSERT_TRUE(tab.ArchiveTest(m.id, v, &b));
        } else {
          ASSERT_EQ(tab.SetValue(m.id, v, b, g_clock), kRtOk);
        }
        s.accepted.push_back(as_tag);
        s.offered.push_back(as_tag);
        if (b.count > 0) tab.WriteOut(st, b);
      } else if (r < 85 && !s.accepted.empty()) {
        const QelTime t = pick(0, 3) == 0 ? s.cur : s.cur - pick(1, 50000);
        if (m.merges) {
          CBaseVal v = Num(t, pick(-20, 20), VT_FLOAT64, s.quality);
          if (tab.ArchiveTest(m.id, v, &b)) {
            ++merged;
            s.offered.push_back(v);
            if (b.count > 0) tab.WriteOut(st, b);
          } else {
            ++back_fill;
          }
        } else {
          EXPECT_EQ(tab.SetValue(m.id, Num(t, 5), b, g_clock), kRtBadTime);
          EXPECT_EQ(b.count, 0);
          ++rejected_64;
        }
      } else {
        g_clock += pick(0, 9500);
        while (tab.CollectChanged(cursor, b) > 0) tab.WriteOut(st, b);
      }
    }
    tab.SaveAll(st, 1 << 30);

    EXPECT_EQ(st.rejected, 0);
    EXPECT_EQ(st.mixed_months, 0);
    EXPECT_EQ(st.wrong_type, 0);
    EXPECT_EQ(tab.LostSamples(), 0u);
    EXPECT_GT(rejected_64, 100);
    EXPECT_GT(merged, 10);
    EXPECT_GT(back_fill, 0);
    for (const ModelTag& m : tags) {
      SCOPED_TRACE(m.id);
      const State& s = state[m.id];
      const std::vector<CBaseVal>& stored = st.stored[m.id];
      ASSERT_FALSE(stored.empty());
      std::set<int> months;
      for (const CBaseVal& x : stored) months.insert(TagRtRecord::MonthOf(x.time));
      EXPECT_GE(months.size(), 3u);
      // Nothing is stored that was not written.
      for (const CBaseVal& x : stored) {
        const bool known = std::any_of(s.offered.begin(), s.offered.end(),
                                       [&](const CBaseVal& o) { return SameValue(o, x); });
        EXPECT_TRUE(known) << "unknown sample at " << x.time - kT;
      }
      EXPECT_EQ(stored.front().time, s.accepted.front().time);
      EXPECT_EQ(stored.back().time, s.accepted.back().time);
      if (m.merges) continue;  // late merges re-thin the line: no exact reference
      if (m.type == VT_DIGITAL) CheckDigital(s.accepted, stored);
      else CheckLine(s.accepted, stored);
    }
  }
}

}  // namespace
}  // namespace real_tag_tab_test
