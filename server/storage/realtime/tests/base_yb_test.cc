// The backup merge into a tag's real-time record: where a sample of another
// server's stored history goes (the pending list, the current value, or the
// pages), its conversion to the tag's type, and the hand-outs when the
// pending list fills up. Records are built by hand, no volume involved.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/realtime/tests/sample_util.h"

namespace base_yb_test {
namespace {

// Comes back as batch.tagId, which is how a hand-out is matched to the tag it came from.
constexpr uint32_t kNum = 11;

using hisfix::F64;
using hisfix::MonthStart;
using hisfix::NumberedTagDef;

// Far enough past the start of 2010 that small offsets such as kT - 60 stay in the accepted range.
// A time out of range has to be asked for through kQelTimeMin or kQelTimeMax.
constexpr QelTime kT = 12623040000LL + 5000000;  // early January 2010

// Plain description of a record, so a case only names what differs. The defaults fit together:
// times ascend, the window starts at the newest pending sample, lastPassed equals the newest
// window sample, and current is later than both. A state that changes one of these usually has to
// change the others too.
struct RecState {
  std::vector<QelTime> pending = {kT - 50, kT - 30, kT - 10};
  std::vector<QelTime> window = {kT - 10};
  QelTime current = kT;
  QelTime lastPassed = kT - 10;
  QelTime heldSince = 0;
  uint8_t type = VT_FLOAT64;
  uint8_t archive = 1;
};

// Sets the fields directly instead of writing samples in, so a state can be built without relying
// on the code under test. The definition is applied before any slot is filled, because the slots
// are to hold values of the tag's type.
std::unique_ptr<TagRtRecord> MakeRecord(const RecState& st) {
  auto r = std::make_unique<TagRtRecord>();
  r->Init(0);
  t_qeltag d = NumberedTagDef(kNum, st.type);
  d.archive = st.archive;
  r->ApplyDef(d);
  auto put = [&](CBaseVal& slot, QelTime t) {
    // The value is the distance from kT, so the sample at kT - 30 holds -30. That makes an
    // overwritten or shifted sample recognisable by its value.
    CBaseVal v = F64(t, static_cast<double>(t - kT));
    ConvertSample(slot, v);
  };
  // The lists go into fixed slots with no bounds check here; a state may have at most kPendingMax
  // pending samples.
  r->pendingCount = static_cast<int32_t>(st.pending.size());
  for (size_t i = 0; i < st.pending.size(); ++i) put(r->pending[i], st.pending[i]);
  r->windowCount = static_cast<int32_t>(st.window.size());
  for (size_t i = 0; i < st.window.size(); ++i) put(r->window[i], st.window[i]);
  put(r->current, st.current);
  put(r->lastPassed, st.lastPassed);
  r->heldSince = st.heldSince;
  return r;
}

std::vector<QelTime> PendingTimes(const TagRtRecord& r) {
  std::vector<QelTime> t;
  for (int i = 0; i < r.pendingCount; ++i) t.push_back(r.pending[i].time);
  return t;
}

// Record states beside the plain one that several tests below start from.
struct StateSet {
  // The tests unpack this by position with structured bindings. All members have the same type, so
  // a changed order here would still compile and silently swap the states.
  RecState held, wide, empty, restored, off, digital;
};
StateSet SharedStates() {
  StateSet st;
  // A nonzero heldSince marks the current value as held: it is not in the history yet, so a newer
  // sample must first push it into the pending list.
  st.held.heldSince = 77;
  // The window runs past the newest pending sample here. kT - 4 is the last one passed and has not
  // been made pending, so a sample after it has to bring it along.
  st.wide.window = {kT - 10, kT - 8, kT - 4};
  st.wide.lastPassed = kT - 4;
  st.wide.heldSince = 77;
  st.empty.pending = {};
  // With neither pending samples nor a window there is no anchor, so nothing tells where the pages
  // end. Any time before the current value then counts as belonging to the pages.
  st.restored.pending = {};
  st.restored.window = {};
  st.restored.lastPassed = 0;
  st.off.archive = 0;
  st.digital.type = VT_DIGITAL;
  st.digital.window = {};
  st.digital.heldSince = 77;
  return st;
}

TEST(WriteBaseYb, PlacesASampleByItsTime) {
  struct Case {
    const char* name;
    RecState st;
    QelTime s;
    uint8_t rc;
    std::vector<QelTime> pending;
    QelTime current;
    int windowCount;
  };
  const auto [held, wide, empty, restored, off, digital] = SharedStates();
  const std::vector<QelTime> p0 = {kT - 50, kT - 30, kT - 10};

  // An empty state means the plain record. With the window of three, a write at kT + 10 adds kT -
  // 4, the held kT and the sample itself, while kT - 8 is dropped. At kT - 2 only kT - 4 and the
  // sample are added and current stays. At kT - 6 the sample lies inside the window, so the window
  // keeps its three entries.
  const Case cases[] = {
      {"older than the oldest pending", {}, kT - 60, kRtBadTime, p0, kT, 1},
      {"at a pending time", {}, kT - 30, kRtOk, p0, kT, 1},
      {"between pending samples", {}, kT - 20, kRtOk, {kT - 50, kT - 30, kT - 20, kT - 10}, kT, 1},
      {"between the newest pending and current", {}, kT - 5, kRtOk,
       {kT - 50, kT - 30, kT - 10, kT - 5}, kT, 1},
      {"at current", {}, kT, kRtOk, p0, kT, 1},
      {"newer than current", {}, kT + 10, kRtOk, {kT - 50, kT - 30, kT - 10, kT + 10}, kT + 10, 1},
      {"newer than a held current", held, kT + 10, kRtOk,
       {kT - 50, kT - 30, kT - 10, kT, kT + 10}, kT + 10, 1},
      {"newer, window of three", wide, kT + 10, kRtOk,
       {kT - 50, kT - 30, kT - 10, kT - 4, kT, kT + 10}, kT + 10, 1},
      {"older than current, after the window", wide, kT - 2, kRtOk,
       {kT - 50, kT - 30, kT - 10, kT - 4, kT - 2}, kT, 1},
      {"inside the window", wide, kT - 6, kRtOk, {kT - 50, kT - 30, kT - 10, kT - 6}, kT, 3},
      {"nothing pending, before the anchor", empty, kT - 20, kRtBadTime, {}, kT, 1},
      {"nothing pending, at the anchor", empty, kT - 10, kRtOk, {}, kT, 1},
      {"nothing pending, after the anchor", empty, kT - 5, kRtOk, {kT - 5}, kT, 1},
      {"only a restored current value", restored, kT - 5, kRtBadTime, {}, kT, 0},
      {"a tag without history", off, kT + 10, kRtOk, p0, kT, 1},
      {"DIGITAL, newer than a held current", digital, kT + 10, kRtOk,
       {kT - 50, kT - 30, kT - 10, kT, kT + 10}, kT + 10, 0},
      {"after 2350", {}, kQelTimeMax + 1, kRtBadTime, p0, kT, 1},
      {"before 2010", {}, kQelTimeMin - 1, kRtBadTime, p0, kT, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = MakeRecord(k.st);
    // In the plain state pending[1] is the sample at kT - 30, the one whose time is written again.
    // The guard covers states with nothing pending.
    const double before_value = r->pendingCount > 1 ? r->pending[1].value.f64 : 0.0;
    HisBatch batch{};
    // Starts at an impossible count, so the 0 expected below proves that the write resets the
    // batch itself, even when it refuses the sample.
    batch.count = -1;
    EXPECT_EQ(r->WriteBaseYb(F64(k.s, 1234.5, 2), &batch, 1000), k.rc);
    EXPECT_EQ(batch.count, 0);
    EXPECT_EQ(PendingTimes(*r), k.pending);
    EXPECT_EQ(r->current.time, k.current);
    EXPECT_EQ(r->windowCount, k.windowCount);
    // A sample that was taken carries its value and quality.
    for (int i = 0; i < r->pendingCount; ++i) {
      // The sample at kT - 30 was there before and keeps its own value, so it is checked
      // separately below.
      if (r->pending[i].time != k.s || k.s == kT - 30) continue;
      EXPECT_EQ(r->pending[i].quality, 2);
      // Conversion to DIGITAL drops the fraction: 1234.5 becomes 1234.
      EXPECT_EQ(ValueAsDouble(r->pending[i]), k.st.type == VT_DIGITAL ? 1234.0 : 1234.5);
    }
    if (k.s == kT - 30 && r->pendingCount > 1) {
      EXPECT_EQ(r->pending[1].value.f64, before_value);
    }
    // A sample that became the current value is also where the tests of
    // the archive decision go on from.
    if (k.current == k.s && k.current != k.st.current) {
      EXPECT_EQ(r->lastPassed.time, k.s);
      EXPECT_EQ(r->heldSince, 0);
      // The DIGITAL case has no window and expects a count of 0, so there is no first entry to
      // look at.
      if (k.windowCount == 1) {
        EXPECT_EQ(r->window[0].time, k.s);
      }
    }
    // Only the wide window case gets here. The window restarts at the merged sample although the
    // current value stays at kT.
    if (k.windowCount == 1 && k.s == kT - 2) {
      EXPECT_EQ(r->window[0].time, kT - 2);
    }
  }
}

TEST(WriteBaseYb, ConvertsToTheTagsType) {
  RecState st;
  st.type = VT_INT32;
  auto r = MakeRecord(st);
  // No batch is passed: three pending samples are far from a hand-out. The new one goes between kT
  // - 30 and kT - 10, hence index 2 below.
  EXPECT_EQ(r->WriteBaseYb(F64(kT - 20, 2.9), nullptr, 0), kRtOk);
  ASSERT_EQ(r->pendingCount, 4);
  EXPECT_EQ(r->pending[2].type, VT_INT32);
  EXPECT_EQ(r->pending[2].value.i32, 2);
  EXPECT_EQ(r->WriteBaseYb(F64(kT + 10, -7.9), nullptr, 0), kRtOk);
  EXPECT_EQ(r->current.type, VT_INT32);
  // Conversion cuts toward zero, so -7.9 gives -7; rounding down would give -8.
  EXPECT_EQ(r->current.value.i32, -7);
}

// Pending samples: n in January, then m in February, ten tenths apart.
RecState Crowded(int jan, int feb) {
  // Needs at least one sample, since the newest one also sets the window, lastPassed and current.
  // Times are multiples of 10 past the month's first sample, so an offset ending in 5 always falls
  // between two of them.
  RecState st;
  st.pending.clear();
  const QelTime j = MonthStart(2014, 1) + 1000;
  const QelTime f = MonthStart(2014, 2) + 1000;
  for (int i = 0; i < jan; ++i) st.pending.push_back(j + i * 10);
  for (int i = 0; i < feb; ++i) st.pending.push_back(f + i * 10);
  st.window = {st.pending.back()};
  st.lastPassed = st.pending.back();
  // Well after the newest pending sample, so the times the tests insert stay older than current
  // and have to go into the list.
  st.current = st.pending.back() + 100000;
  return st;
}

// 149 samples are pending and the write adds one. The 100 of January leave as a batch, and the 49
// of February plus the new one remain. The sample is 5 after February's first, so it sits at index
// 1.
TEST(WriteBaseYb, TheOneHundredFiftiethHandsOutTheOldestMonth) {
  auto r = MakeRecord(Crowded(100, 49));
  HisBatch batch{};
  const QelTime s = MonthStart(2014, 2) + 1005;
  EXPECT_EQ(r->WriteBaseYb(F64(s, 1), &batch, 1000), kRtOk);
  ASSERT_EQ(batch.count, 100);
  EXPECT_EQ(batch.tagId, kNum);
  EXPECT_EQ(batch.type, VT_FLOAT64);
  EXPECT_EQ(batch.samples[0].time, MonthStart(2014, 1) + 1000);
  EXPECT_EQ(r->pendingCount, 50);
  EXPECT_EQ(r->pending[1].time, s);
  // Stays set until EndFlush, and no further batch can leave the record before that.
  EXPECT_EQ(r->flushing, 1);
}

TEST(WriteBaseYb, AFullListHandsOutBeforeTakingTheSample) {
  struct Case {
    const char* name;
    int jan, feb;
    QelTime s;
    int batch;    // samples in the batch afterwards
    int pending;  // samples pending afterwards
  };
  const QelTime j = MonthStart(2014, 1) + 1000;
  const QelTime f = MonthStart(2014, 2) + 1000;
  // Each list holds 158 samples, which is full. With 60 in January, that month leaves first and a
  // January sample joins it, making 61. The time f - 100 is already February, so it heads the list
  // instead. In the last case the sample goes into the middle of a batch that keeps 158 entries,
  // so the newest old sample, j + 1570, is what stays pending.
  const Case cases[] = {
      {"into the handed-out month", 60, 98, j + 205, 61, 98},
      {"into the month that stays", 60, 98, f + 205, 60, 99},
      {"between the batch and the list", 60, 98, f - 100, 60, 99},
      {"after the newest, one month", 158, 0, j + 1575, 158, 1},
      {"inside one full month", 158, 0, j + 205, 158, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const RecState st = Crowded(k.jan, k.feb);
    auto r = MakeRecord(st);
    HisBatch batch{};
    EXPECT_EQ(r->WriteBaseYb(F64(k.s, 1), &batch, 1000), kRtOk);
    EXPECT_EQ(batch.count, k.batch);
    EXPECT_EQ(r->pendingCount, k.pending);
    // Nothing lost, nothing out of order: the batch, then the list.
    std::vector<QelTime> all;
    for (int i = 0; i < batch.count; ++i) all.push_back(batch.samples[i].time);
    for (int i = 0; i < r->pendingCount; ++i) all.push_back(r->pending[i].time);
    std::vector<QelTime> want = st.pending;
    want.push_back(k.s);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    for (int i = 0; i + 1 < batch.count; ++i) {
      // A batch must not mix months, even when the late sample was added to it after it was cut.
      EXPECT_EQ(TagRtRecord::MonthOf(batch.samples[i].time),
                TagRtRecord::MonthOf(batch.samples[i + 1].time));
    }
  }
  // No batch can be handed out while the tag's last one is on its way to
  // disk: the sample is dropped, as an archived sample is with a full list.
  auto r = MakeRecord(Crowded(60, 98));
  r->flushing = 1;
  HisBatch batch{};
  EXPECT_EQ(r->WriteBaseYb(F64(j + 205, 1), &batch, 1000), kRtOk);
  EXPECT_EQ(batch.count, 0);
  EXPECT_EQ(r->pendingCount, kPendingMax);
}

// The states the tests above build, for the checks that compare the other
// entry points with WriteBaseYb itself.
std::vector<std::pair<const char*, RecState>> ManyStates() {
  const auto [held, wide, empty, restored, off, digital] = SharedStates();
  // With current at time 0, every time in range is newer than anything the record holds.
  RecState fresh;
  fresh.pending = {};
  fresh.window = {};
  fresh.current = 0;
  fresh.lastPassed = 0;
  RecState int32;
  int32.type = VT_INT32;
  return {{"plain", {}},         {"held", held},           {"wide window", wide}, {"nothing pending", empty},
          {"restored", restored}, {"without history", off}, {"DIGITAL", digital}, {"never written", fresh},
          {"INT32", int32},      {"crowded", Crowded(100, 49)}, {"full", Crowded(158, 0)}};
}

TEST(WriteBaseYb, InPagesAnswersAsTheWriteWould) {
  // Offsets around kT probe the small states, the two limits probe the range check, and the 2014
  // times fall before, between and after samples of the crowded ones.
  const QelTime times[] = {kT - 60, kT - 50, kT - 30, kT - 20, kT - 10, kT - 8, kT - 6, kT - 5, kT - 2,
                           kT,      kT + 10, 1000,    kQelTimeMin - 1, kQelTimeMax + 1,
                           MonthStart(2014, 1) + 900, MonthStart(2014, 1) + 1205, MonthStart(2014, 2) + 1005};
  int in_pages = 0;
  int taken = 0;
  for (const auto& [name, st] : ManyStates()) {
    for (QelTime t : times) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(t - kT));
      // Two equal records are needed because the write changes its own, and the question must be
      // answered from the state before it.
      auto probe = MakeRecord(st);
      auto r = MakeRecord(st);
      HisBatch batch{};
      // kRtBadTime also covers times outside the archive's range, so BaseYbInPages has to say true
      // for those as well.
      const bool want = r->WriteBaseYb(F64(t, 1), &batch, 1000) == kRtBadTime;
      EXPECT_EQ(probe->BaseYbInPages(t), want);
      (want ? in_pages : taken)++;
    }
  }
  // Both answers occur, so the table says something about each.
  EXPECT_GT(in_pages, 10);
  EXPECT_GT(taken, 10);
}

// Samples from `first` on, `step` tenths apart, values alternating far
// apart (so none would be compressed away).
std::vector<CBaseVal> RunFrom(QelTime first, int n, QelTime step) {
  std::vector<CBaseVal> s;
  // Qualities cycle through 0, 1 and 2, so a quality that ends up with a neighbouring sample shows
  // in the comparison.
  for (int i = 0; i < n; ++i) s.push_back(F64(first + i * step, (i % 2 ? 1000.0 : -1000.0) + i, i % 3));
  return s;
}

TEST(TakeBaseYbRun, HandsOutWhatOneWriteAtATimeWould) {
  struct RunCase {
    const char* name;
    int n;
    QelTime step;
  };
  // Short runs, a run of many hand-outs, and one across month boundaries.
  const RunCase runs[] = {{"one sample", 1, 10}, {"three", 3, 10}, {"a thousand", 1000, 10},
                          {"across months", 400, 100000}};
  for (const auto& [name, st] : ManyStates()) {
    for (const RunCase& rc : runs) {
      SCOPED_TRACE(std::string(name) + ", " + rc.name);
      auto one = MakeRecord(st);
      auto all = MakeRecord(st);
      // The never written record has current at 0, which is below the archive's range, so the run
      // starts from kQelTimeMin there.
      const std::vector<CBaseVal> s = RunFrom(std::max<QelTime>(st.current, kQelTimeMin) + 10, rc.n, rc.step);
      const int k = all->NewerBaseYbRun(s.data(), rc.n);
      // Without history nothing qualifies for the bulk path, and the run length is 0 even though
      // the samples are newer.
      if (st.archive == 0) {
        EXPECT_EQ(k, 0);
        continue;
      }
      ASSERT_EQ(k, rc.n);

      // One at a time, every hand-out written (and ended) at once, then what
      // is still pending, as the command handler did before.
      std::vector<CBaseVal> want;
      auto collect = [&](const HisBatch& b) {
        for (int i = 0; i < b.count; ++i) want.push_back(b.samples[i]);
        // Without this the record would count as still flushing, hand out nothing more and drop
        // samples once its list is full.
        if (b.count > 0) one->EndFlush();
      };
      auto batch = std::make_unique<HisBatch>();
      for (const CBaseVal& v : s) {
        ASSERT_EQ(one->WriteBaseYb(v, batch.get(), 1000), kRtOk);
        collect(*batch);
      }
      // One call may leave later months pending, so it is repeated until a batch comes back empty.
      // The limit keeps a failing hand-out from looping forever.
      for (int guard = 0; guard < 10; ++guard) {
        one->HandOutPending(*batch, 1000);
        if (batch->count == 0) break;
        collect(*batch);
      }

      std::vector<CBaseVal> got;
      const int out = all->TakeBaseYbRun(s.data(), k, got, 1000);
      ASSERT_EQ(out, static_cast<int>(got.size()));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].time, want[i].time) << i;
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].quality, want[i].quality) << i;
        // Compares the whole value storage, including bytes that a narrower type such as INT32
        // does not use.
        EXPECT_EQ(std::memcmp(got[i].value.raw, want[i].value.raw, sizeof(got[i].value.raw)), 0) << i;
      }
      // Handed out and on its way until the caller ends it.
      EXPECT_EQ(all->flushing, 1);
      all->EndFlush();
      EXPECT_EQ(all->pendingCount, 0);
      EXPECT_EQ(one->pendingCount, 0);
      // Beyond the samples handed out, both ways must leave the record in the same state, or the
      // next write would be judged differently.
      EXPECT_EQ(std::memcmp(&all->current, &one->current, sizeof(CBaseVal)), 0);
      EXPECT_EQ(std::memcmp(&all->lastPassed, &one->lastPassed, sizeof(CBaseVal)), 0);
      EXPECT_EQ(all->windowCount, one->windowCount);
      // Bounded by both counts, so a mismatch already reported above does not lead to comparing
      // unused slots.
      for (int i = 0; i < all->windowCount && i < one->windowCount; ++i) {
        EXPECT_EQ(std::memcmp(&all->window[i], &one->window[i], sizeof(CBaseVal)), 0) << i;
      }
      EXPECT_EQ(all->heldSince, one->heldSince);
      EXPECT_EQ(all->lastFlushTime, one->lastFlushTime);
      EXPECT_EQ(all->current.time, s.back().time);
    }
  }
}

TEST(TakeBaseYbRun, TheRunEndsAtTheFirstSampleNotNewer) {
  const RecState st;
  auto r = MakeRecord(st);
  struct Case {
    const char* name;
    std::vector<QelTime> times;
    int run;
  };
  // Each sample must be strictly later than the one before it, and the first later than current.
  // For +10, +20, +20, +30 the run is 2, because the repeat ends it and the later +30 is not
  // looked for. One record serves all cases, as asking must not change it.
  const Case cases[] = {
      {"all newer, ascending", {kT + 10, kT + 20, kT + 30}, 3},
      {"the first at current", {kT, kT + 10}, 0},
      {"the first older", {kT - 5, kT + 10}, 0},
      {"a repeated time", {kT + 10, kT + 20, kT + 20, kT + 30}, 2},
      {"a step back", {kT + 10, kT + 30, kT + 20}, 2},
      {"past the archive's end", {kT + 10, kQelTimeMax + 1}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<CBaseVal> s;
    for (QelTime t : k.times) s.push_back(F64(t, 1));
    EXPECT_EQ(r->NewerBaseYbRun(s.data(), static_cast<int>(s.size())), k.run);
  }
}

TEST(TakeBaseYbRun, WaitsForABatchOnItsWay) {
  auto r = MakeRecord(RecState{});
  r->flushing = 1;
  const std::vector<CBaseVal> s = RunFrom(kT + 10, 5, 10);
  std::vector<CBaseVal> out;
  // The -1 is distinct from a count of samples. Nothing was taken, neither into the output nor
  // into the record, so the caller can offer the same run again after EndFlush.
  EXPECT_EQ(r->TakeBaseYbRun(s.data(), 5, out, 1000), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(PendingTimes(*r), (std::vector<QelTime>{kT - 50, kT - 30, kT - 10}));
  EXPECT_EQ(r->current.time, kT);
}

}  // namespace
}  // namespace base_yb_test
