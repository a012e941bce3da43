// Expression-filtered history queries: with an empty or always-true filter
// they equal the plain reads; filters on val and qa bind each type as told;
// referenced tags give exact, interpolated and no values, also when they
// hold far more samples than one cache load (the reload keeps the true left
// neighbour); errors come before any reading; the step grid is bounded; the
// hold time follows the samples and never runs past the present.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/storage/history/his_exp.h"
#include "server/storage/history/his_stat.h"
#include "server/storage/history/tests/his_stat_fixture.h"
#include "server/storage/history/tests/his_store_access.h"

namespace his_exp_test {
namespace {

using hisfix::F64;
using hisfix::Sample;
using hisfix::SameSample;
using hisfix::UtcTenths;

const QelTime J = UtcTenths(2014, 1, 1);
const QelTime F = UtcTenths(2014, 2, 1);
const QelTime M = UtcTenths(2014, 3, 1);

constexpr uint32_t kMain = 1;    // FLOAT64, Jan + Feb pages, pending in Feb
constexpr uint32_t kF32 = 2;     // FLOAT32
constexpr uint32_t kI64 = 3;     // INT64
constexpr uint32_t kQual = 4;    // INT32 with qualities
constexpr uint32_t kStr = 5;     // STRING (defined only)
constexpr uint32_t kDense = 6;   // FLOAT64 square wave, one sample per second
constexpr uint32_t kCand = 7;    // FLOAT64 candidates around the dense tag
constexpr uint32_t kHoldB = 8;   // INT32, a passing sample before t0
constexpr uint32_t kHoldN = 9;   // INT32, nothing before t0
constexpr uint32_t kHoldE = 10;  // INT32, a sample after t1
constexpr uint32_t kHoldF = 11;  // INT32, a failing sample before t0

// The dense tag: 6200 samples every 10 tenths from D, 0 and 100 alternating,
// so every instant halfway between two samples has the value 50.
const QelTime D = F + 10000;
constexpr int kDenseCount = 6200;
const QelTime DLast = D + 10 * (kDenseCount - 1);
// Hold-time tests start here.
const QelTime H = F + 200000;

double MainValue(QelTime t) { return static_cast<double>(((t - J) / 100) % 7); }

std::vector<CBaseVal> MainRun(QelTime from, QelTime to) {
  std::vector<CBaseVal> s;
  for (QelTime t = from; t <= to; t += 100) s.push_back(F64(t, MainValue(t)));
  return s;
}

// Candidate j lies halfway between dense samples j and j + 1.
const int kCandJ[] = {0, 1, 2, 1500, 3000, 3001, 4500, 6100, 6198};

class HisExpTest : public hisfix::SharedDbTest<HisExpTest> {
 public:
  static void Fill(hisfix::TestDb& db) {
    db.Define(kMain, "main", VT_FLOAT64);
    db.Define(kF32, "f32", VT_FLOAT32);
    db.Define(kI64, "i64", VT_INT64);
    db.Define(kQual, "qual", VT_INT32);
    db.Define(kStr, "str", VT_STRING);
    db.Define(kDense, "dense", VT_FLOAT64);
    db.Define(kCand, "cand", VT_FLOAT64);
    // A name with parentheses inside, as TV(name) allows.
    db.Define(kQual + 100, "q(1)", VT_INT32);

    db.Store(kMain, VT_FLOAT64, MainRun(J + 1000, J + 3000));
    db.Store(kMain, VT_FLOAT64, MainRun(F + 1000, F + 2000));
    db.Pend(kMain, VT_FLOAT64, {F64(F + 3000, MainValue(F + 3000))},
            F64(F + 4000, MainValue(F + 4000)));

    db.Store(kF32, VT_FLOAT32,
             {Sample(F + 100, VT_FLOAT32, 10.5), Sample(F + 200, VT_FLOAT32, 9.5),
              Sample(F + 300, VT_FLOAT32, 10.0)});
    CBaseVal i1 = Sample(F + 100, VT_INT64, 0), i2 = Sample(F + 200, VT_INT64, 5),
             i3 = Sample(F + 300, VT_INT64, 0);
    i1.value.i64 = (int64_t{1} << 32) + 5;
    i3.value.i64 = (int64_t{1} << 32) + 10;
    db.Store(kI64, VT_INT64, {i1, i2, i3});
    db.Store(kQual, VT_INT32,
             {Sample(F + 100, VT_INT32, 1, 200), Sample(F + 200, VT_INT32, 2, 0),
              Sample(F + 300, VT_INT32, 3, 56)});
    db.Store(kQual + 100, VT_INT32, {Sample(F, VT_INT32, 4), Sample(M - 10, VT_INT32, 4)});

    std::vector<CBaseVal> dense;
    for (int i = 0; i < kDenseCount; ++i) dense.push_back(F64(D + 10 * i, (i % 2) * 100.0));
    db.Store(kDense, VT_FLOAT64, dense);
    std::vector<CBaseVal> cand;
    cand.push_back(F64(D - 1000, -1));  // before the dense tag's first sample
    for (int j : kCandJ) cand.push_back(F64(D + 10 * j + 5, j));
    cand.push_back(F64(DLast + 5, -2));  // after its last
    db.Store(kCand, VT_FLOAT64, cand);

    auto i32 = [](QelTime t, int v) { return Sample(t, VT_INT32, v); };
    db.Store(kHoldB, VT_INT32, {i32(H - 50, 1), i32(H + 100, 1), i32(H + 150, 0), i32(H + 300, 1)});
    db.Store(kHoldF, VT_INT32, {i32(H - 50, 0), i32(H + 100, 1), i32(H + 150, 0), i32(H + 300, 1)});
    db.Store(kHoldN, VT_INT32, {i32(H + 100, 1), i32(H + 150, 0), i32(H + 300, 1)});
    db.Store(kHoldE, VT_INT32,
             {i32(H + 100, 1), i32(H + 150, 0), i32(H + 300, 1), i32(H + 500, 0)});
  }

 protected:
  HisQuery Query(uint32_t tag, const char* expr, QelTime t0, QelTime t1, QelTime step, int cap,
                 std::vector<CBaseVal>& got) {
    return hisfix::ReadInto(got, cap, [&](CBaseVal* out, int n, int* count) {
      return hs().QueryHisExp(tag, expr, t0, t1, step, out, n, count);
    });
  }
  HisRead Plain(uint32_t tag, QelTime t0, QelTime t1, QelTime step, int cap,
                std::vector<CBaseVal>& got) {
    return hisfix::ReadHisInto(hs(), tag, t0, t1, step, cap, got);
  }
};

void ExpectSame(const std::vector<CBaseVal>& got, const std::vector<CBaseVal>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(SameSample(got[i], want[i])) << "sample " << i << " at " << got[i].time;
  }
}

std::vector<QelTime> TimesOf(const std::vector<CBaseVal>& s) {
  std::vector<QelTime> t;
  for (const CBaseVal& v : s) t.push_back(v.time);
  return t;
}

// ---- the filter against the plain reads ------------------------------------------------

TEST_F(HisExpTest, EmptyOrTrueFilterEqualsThePlainRead) {
  struct Case {
    const char* name;
    QelTime t0, t1, step;
    int cap;
  };
  const Case cases[] = {
      {"raw, everything", J, M, 0, 1000},
      {"raw, across the month", J + 2500, F + 1500, 0, 1000},
      {"raw, capacity", J + 1000, M, 0, 7},
      {"raw, pending and current", F + 1900, M, 0, 1000},
      {"raw, t0 == t1", J + 2000, J + 2000, 0, 1000},
      {"step, everything", J, M, 250, 1000},
      {"step, across the month", J + 2000, F + 1500, 70000, 1000},
      {"step, on the samples", J + 1000, J + 3000, 100, 1000},
      {"step, capacity", J + 1000, J + 3000, 30, 9},
      {"step, pending and current", F + 1800, F + 4500, 300, 1000},
      {"step, before the first sample", J, J + 1200, 50, 1000},
      {"step, nothing", F + 4001, M, 100, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> want, got;
    const HisQuery rc = QueryOutcome(Plain(kMain, c.t0, c.t1, c.step, c.cap, want));
    EXPECT_EQ(Query(kMain, "", c.t0, c.t1, c.step, c.cap, got), rc);
    ExpectSame(got, want);
    EXPECT_EQ(Query(kMain, nullptr, c.t0, c.t1, c.step, c.cap, got), rc);
    ExpectSame(got, want);
    // Through the filtered path: a filter that always holds.
    EXPECT_EQ(Query(kMain, "1", c.t0, c.t1, c.step, c.cap, got), rc);
    ExpectSame(got, want);
  }
}

TEST_F(HisExpTest, FilterKeepsWhatThePlainReadHasThatPasses) {
  struct Case {
    QelTime t0, t1, step;
  };
  const Case cases[] = {{J, M, 0}, {J, J + 5000, 130}, {J + 2500, F + 1500, 5000}, {F + 1500, M, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<CBaseVal> all, got;
    ASSERT_EQ(Plain(kMain, c.t0, c.t1, c.step, 100000, all), kHisOk);
    ASSERT_LT(all.size(), 100000u);
    std::vector<CBaseVal> want;
    for (const CBaseVal& s : all) {
      if (s.value.f64 >= 3) want.push_back(s);
    }
    ASSERT_FALSE(want.empty());
    ASSERT_LT(want.size(), all.size());
    EXPECT_EQ(Query(kMain, "val >= 3", c.t0, c.t1, c.step, 100000, got), HisQuery::kOk);
    ExpectSame(got, want);
  }
  std::vector<CBaseVal> got;
  EXPECT_EQ(Query(kMain, "val > 100", J, M, 0, 100, got), HisQuery::kNoData);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(Query(kMain, "val > 100", J, M, 100, 100, got), HisQuery::kNoData);
}

// ---- binding of val and qa ------------------------------------------------------------------

TEST_F(HisExpTest, ValAndQaBindByType) {
  struct Case {
    const char* name;
    uint32_t tag;
    const char* expr;
    std::vector<QelTime> want;
  };
  const Case cases[] = {
      {"FLOAT32 compares as a double", kF32, "val > 10", {F + 100}},
      {"a double result passes when not 0", kF32, "val - 10", {F + 100, F + 200}},
      {"INT64 by its low 32 bits", kI64, "val == 5", {F + 100, F + 200}},
      {"quality 200 reads as -56", kQual, "qa == -56", {F + 100}},
      {"quality 56 stays 56", kQual, "qa == 56", {F + 300}},
      {"an evaluation error fails the sample only", kQual, "1 / (val - 2) == 1", {F + 300}},
      {"QV of another tag", kQual, "QV(qual) < 0 || val == 3", {F + 100, F + 300}},
      {"TV of a name with parentheses", kQual, "TV(q(1)) == 4 && val > 1", {F + 200, F + 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Query(c.tag, c.expr, F, M, 0, 100, got), HisQuery::kOk);
    EXPECT_EQ(TimesOf(got), c.want);
  }
}

// ---- referenced tags ------------------------------------------------------------------------

TEST_F(HisExpTest, ReferencedTagDenserThanOneCacheLoad) {
  // Every candidate between the dense tag's samples sees 50; the first and
  // the last candidate lie outside its span and fail.
  std::vector<CBaseVal> got;
  ASSERT_EQ(Query(kCand, "TV(dense) == 50", F, M, 0, 100, got), HisQuery::kOk);
  std::vector<QelTime> want;
  for (int j : kCandJ) want.push_back(D + 10 * j + 5);
  EXPECT_EQ(TimesOf(got), want);

  // The statistics and the hold time see the same candidates.
  CBaseVal mn, mx;
  double avg, sum;
  int count;
  ASSERT_EQ(hs().GetHisSumExp(kCand, "TV(dense) == 50", F, M, mn, mx, avg, sum, count), HisQuery::kOk);
  EXPECT_EQ(count, static_cast<int>(std::size(kCandJ)));
  EXPECT_EQ(mx.value.f64, 6198);
  EXPECT_EQ(mn.value.f64, 0);
  int64_t hold = -1;
  ASSERT_EQ(hs().CountHisExp(kCand, "TV(dense) == 50", F, M, &hold, &count), HisQuery::kOk);
  EXPECT_EQ(count, static_cast<int>(std::size(kCandJ)));
  // From the first passing candidate to the last one, which fails.
  EXPECT_EQ(hold, (DLast + 5) - (D + 5));
}

TEST_F(HisExpTest, TagSlotValues) {
  CHisStore::ReadScope lock(hs());
  auto slot = std::make_unique<ExpTagSlot>();
  slot->tagId = kDense;
  struct Case {
    const char* name;
    QelTime t;
    bool ok;
    double value;
  };
  // Ascending, as the candidates of a query come.
  const Case cases[] = {
      {"before the first sample", D - 1, false, 0},
      {"exact first", D, true, 0},
      {"interpolated", D + 5, true, 50},
      {"exact", D + 10, true, 100},
      {"interpolated near the load's end", D + 10 * 2046 + 5, true, 50},
      {"past one full load", D + 10 * 2500 + 5, true, 50},
      {"far past two loads", D + 10 * 5000 + 3, true, 30},
      {"exact last", DLast, true, 100},
      {"after the last sample", DLast + 1, false, 0},
      {"later still", DLast + 100, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBaseVal v{};
    EXPECT_EQ(slot->ValueAt(hs(), c.t, M, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.time, c.t);
      EXPECT_DOUBLE_EQ(v.value.f64, c.value);
    }
  }
  EXPECT_EQ(HisStoreTestAccess::PageBufDepth(hs()), 0);
}

TEST_F(HisExpTest, CacheSamplesStartWithTheOneBefore) {
  CHisStore::ReadScope lock(hs());
  std::vector<CBaseVal> out(50);
  int n = -1;
  // With the sample before: the one in force at t0 leads.
  ASSERT_EQ(hs().ReadCacheSamples(kDense, D + 15, D + 45, out.data(), 50, &n, true), kHisOk);
  ASSERT_EQ(n, 5);  // D+10 before, D+20, D+30, D+40, and D+50 behind t1
  EXPECT_EQ(out[0].time, D + 10);
  EXPECT_EQ(out[4].time, D + 50);
  ASSERT_EQ(hs().ReadCacheSamples(kDense, D + 15, D + 45, out.data(), 50, &n, false), kHisOk);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(out[0].time, D + 20);
  // Capacity ends the load.
  ASSERT_EQ(hs().ReadCacheSamples(kDense, D, DLast, out.data(), 3, &n, true), kHisOk);
  EXPECT_EQ(n, 3);
  // The month before holds the sample in force.
  ASSERT_EQ(hs().ReadCacheSamples(kMain, F, F + 1000, out.data(), 50, &n, true), kHisOk);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0].time, J + 3000);
  EXPECT_EQ(out[1].time, F + 1000);
  EXPECT_EQ(hs().ReadCacheSamples(kDense, M, M + 10, out.data(), 50, &n, false), kHisNoData);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(hs().ReadCacheSamples(kDense, M, F, out.data(), 50, &n, false), kHisBadTime);
}

// ---- errors before reading --------------------------------------------------------------

TEST_F(HisExpTest, FilterErrorsComeFirst) {
  const std::string long_name(90, 'x');
  const std::string too_long = "TV(" + long_name + ") > 0";
  struct Case {
    const char* name;
    std::string expr;
    HisQuery rc;
  };
  const Case cases[] = {
      {"does not parse", "val >", HisQuery::kBadExpr},
      {"blank", "   ", HisQuery::kBadExpr},
      {"nine tags", "TV(a)+TV(b)+TV(c)+TV(d)+TV(e)+TV(f)+TV(g)+TV(h)+QV(i) > 0", HisQuery::kTooManyTags},
      {"eight unknown tags", "TV(a)+TV(b)+TV(c)+TV(d)+TV(e)+TV(f)+TV(g)+QV(h) > 0", HisQuery::kUnknownTag},
      {"string tag", "TV(str) > 0", HisQuery::kUnknownTag},
      {"unknown tag", "QV(nosuch) == 0", HisQuery::kUnknownTag},
      {"name longer than a slot", too_long, HisQuery::kUnknownTag},
      {"names match exactly", "TV(MAIN) > 0", HisQuery::kUnknownTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Query(kMain, c.expr.c_str(), J, M, 0, 100, got), c.rc);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(Query(kMain, c.expr.c_str(), J, M, 100, 100, got), c.rc);
    EXPECT_TRUE(got.empty());
    int64_t hold = -1;
    int count = -1;
    EXPECT_EQ(hs().CountHisExp(kMain, c.expr.c_str(), J, M, &hold, &count), c.rc);
    EXPECT_EQ(hold, 0);
    EXPECT_EQ(count, 0);
    CBaseVal mn, mx;
    double avg = -1, sum = -1;
    EXPECT_EQ(hs().GetHisSumExp(kMain, c.expr.c_str(), J, M, mn, mx, avg, sum, count), c.rc);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sum, 0);
  }
  // Bad times win over a bad expression.
  std::vector<CBaseVal> got;
  EXPECT_EQ(Query(kMain, "val >", M, J, 0, 100, got), HisQuery::kBadTime);
  EXPECT_EQ(Query(kMain, "val > 0", J, M, -5, 100, got), HisQuery::kBadTime);
  int64_t hold;
  int count;
  EXPECT_EQ(hs().CountHisExp(kMain, "val >", kQelTimeMin - 1, M, &hold, &count), HisQuery::kBadTime);
}

TEST_F(HisExpTest, NoFreeWorkBufferFails) {
  CHisStore::ReadScope lock(hs());
  std::vector<CHisPagePool::Lease> all;
  for (int i = 0; i < kHisPageBufCount; ++i) all.push_back(HisStoreTestAccess::TakePageBuf(hs()));
  CBaseVal out[4];
  int count = -1;
  EXPECT_EQ(hs().QueryRawHisExp(kMain, "val > 0", J, M, out, 4, &count), HisQuery::kFailed);
  EXPECT_EQ(hs().QueryStepHisExp(kMain, "val > 0", J, M, 100, out, 4, &count), HisQuery::kFailed);
  EXPECT_EQ(hs().ReadCacheSamples(kMain, J, M, out, 4, &count, true), kHisFail);
  // A bad expression is still reported as such.
  EXPECT_EQ(hs().QueryRawHisExp(kMain, "val >", J, M, out, 4, &count), HisQuery::kBadExpr);
  all.clear();
  EXPECT_EQ(hs().QueryRawHisExp(kMain, "val > 0", J, M, out, 4, &count), HisQuery::kOk);
  EXPECT_EQ(count, 4);
}

TEST(HisExpClosed, MainVolumeNotOpenFails) {
  CVolSet vs;
  CHisStore hs(vs);
  CBaseVal out[4];
  int count = -1;
  int64_t hold = -1;
  EXPECT_EQ(hs.QueryHisExp(1, "val > 0", J, M, 0, out, 4, &count), HisQuery::kFailed);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hs.CountHisExp(1, "val > 0", J, M, &hold, &count), HisQuery::kFailed);
  EXPECT_EQ(hold, 0);
}

// ---- the step grid bound ------------------------------------------------------------------

TEST_F(HisExpTest, StepGridIsBounded) {
  struct Case {
    const char* name;
    const char* expr;
    QelTime t0, t1, step;
    HisQuery rc;
  };
  const Case cases[] = {
      {"at the limit", "val > 100", J, J + kExpStepGridMax, 1, HisQuery::kNoData},
      {"one point more", "val > 100", J, J + kExpStepGridMax + 1, 1, HisQuery::kBadTime},
      {"years at step 1", "val > 100", J, UtcTenths(2020, 1, 1), 1, HisQuery::kBadTime},
      {"at the limit with a larger step", "val >= 0", J, J + 5 * kExpStepGridMax, 5, HisQuery::kOk},
      {"over it with a larger step", "val >= 0", J, J + 5 * kExpStepGridMax + 1, 5, HisQuery::kBadTime},
      {"no filter: no limit", "", J, UtcTenths(2020, 1, 1), 1, HisQuery::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Query(kMain, c.expr, c.t0, c.t1, c.step, 100, got), c.rc);
  }
  // The raw query has no grid.
  std::vector<CBaseVal> got;
  EXPECT_EQ(Query(kMain, "val > 100", J, UtcTenths(2020, 1, 1), 0, 100, got), HisQuery::kNoData);
}

// ---- hold time and count ------------------------------------------------------------------

int64_t s_now_seconds = 0;
int64_t FixedClock() { return s_now_seconds; }

TEST_F(HisExpTest, HoldTime) {
  struct Case {
    const char* name;
    uint32_t tag;
    const char* expr;
    QelTime t1;
    QelTime now;
    HisQuery rc;
    int64_t hold;
    int count;
  };
  const QelTime later = UtcTenths(2030, 1, 1);
  const Case cases[] = {
      {"holds from each passing sample to the next", kHoldN, "val == 1", H + 400, later, HisQuery::kOk,
       50 + 100, 2},
      {"a passing sample before t0 holds from t0", kHoldB, "val == 1", H + 400, later, HisQuery::kOk,
       100 + 50 + 100, 2},
      {"a failing sample before t0 adds nothing", kHoldF, "val == 1", H + 400, later, HisQuery::kOk,
       50 + 100, 2},
      {"range ending in the future runs to now", kHoldN, "val == 1", H + 10000, H + 350, HisQuery::kOk,
       50 + 50, 2},
      {"a sample dated after now holds nothing yet", kHoldN, "val == 1", H + 10000, H + 200,
       HisQuery::kOk, 50 + 0, 2},
      {"a sample after t1 ends the hold at t1", kHoldE, "val == 1", H + 400, H + 350, HisQuery::kOk,
       50 + 100, 2},
      {"never true", kHoldN, "val == 7", H + 400, later, HisQuery::kNoData, 0, 0},
      {"no filter counts every sample", kHoldN, "", H + 400, later, HisQuery::kOk, 50 + 150 + 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_now_seconds = c.now / 10;
    qel::seam::SetClock(&FixedClock);
    int64_t hold = -1;
    int count = -1;
    const HisQuery rc = hs().CountHisExp(c.tag, c.expr, H, c.t1, &hold, &count);
    qel::seam::SetClock(nullptr);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(hold, c.hold);
    EXPECT_EQ(count, c.count);
  }
}

// ---- filtered statistics ------------------------------------------------------------------

TEST_F(HisExpTest, FilteredStatisticsMatchThePassingSamples) {
  std::vector<CBaseVal> all;
  ASSERT_EQ(Plain(kMain, J, M, 0, 100000, all), kHisOk);
  HisSumAcc want;
  for (const CBaseVal& s : all) {
    if (s.value.f64 >= 2 && s.value.f64 < 5) want.Add(s);
  }
  ASSERT_GT(want.count, 0);
  CBaseVal mn, mx;
  double avg, sum;
  int count;
  ASSERT_EQ(hs().GetHisSumExp(kMain, "val >= 2 && val < 5", J, M, mn, mx, avg, sum, count),
            HisQuery::kOk);
  EXPECT_EQ(count, want.count);
  EXPECT_DOUBLE_EQ(sum, want.sum);
  EXPECT_DOUBLE_EQ(avg, want.Average());
  EXPECT_TRUE(SameSample(mn, want.min));
  EXPECT_TRUE(SameSample(mx, want.max));

  // No filter: exactly the plain statistics.
  CBaseVal pmn, pmx;
  double pavg, psum;
  int pcount;
  ASSERT_EQ(hs().GetHisSum(kMain, J, M, pmn, pmx, pavg, psum, pcount), kHisOk);
  ASSERT_EQ(hs().GetHisSumExp(kMain, "", J, M, mn, mx, avg, sum, count), HisQuery::kOk);
  EXPECT_EQ(count, pcount);
  EXPECT_DOUBLE_EQ(sum, psum);
  EXPECT_TRUE(SameSample(mn, pmn));
  EXPECT_TRUE(SameSample(mx, pmx));

  EXPECT_EQ(hs().GetHisSumExp(kMain, "val > 100", J, M, mn, mx, avg, sum, count), HisQuery::kNoData);
  EXPECT_EQ(count, 0);
}

// ---- a referenced tag that reads more months than stay open ------------------------------

TEST(HisExpMonths, ReferencedTagOpeningManyMonthsKeepsTheQueryWalking) {
  // The queried tag has two pages in its first month; the referenced tag's
  // neighbours lie 26 months apart, so loading its cache opens every month
  // in between and closes the least recently used volumes, the queried
  // month's among them, while the query is between its two pages.
  hisfix::TestDb db;
  db.Open();
  ASSERT_TRUE(db.IsOpen());
  db.Define(1, "main", VT_FLOAT64);
  db.Define(2, "far", VT_FLOAT64);
  const int months = CVolSet::kMaxOpenData + 2;
  const QelTime start = UtcTenths(2012, 1, 1);
  const QelTime end = UtcTenths(2012 + months / 12, 1 + months % 12, 1);
  // Pages of the queried tag: one sample per tenth gives several pages.
  std::vector<CBaseVal> main;
  for (int i = 0; i < 30000; ++i) main.push_back(F64(start + 1000 + i, i % 5));
  db.Store(1, VT_FLOAT64, main);
  db.Store(2, VT_FLOAT64, {F64(start, 0)});
  for (int m = 1; m < months; ++m) {
    const QelTime t = UtcTenths(2012 + m / 12, 1 + m % 12, 1) + 100;
    db.Store(3, VT_FLOAT64, {F64(t, 0)});  // a volume for every month
  }
  db.Store(2, VT_FLOAT64, {F64(end - 100, 1000)});

  std::vector<CBaseVal> want(40000), got(40000);
  int nw = 0, ng = 0;
  ASSERT_EQ(db.hs().ReadHis(1, start, end, 0, 0, want.data(), 40000, &nw), kHisOk);
  ASSERT_EQ(nw, 30000);
  EXPECT_EQ(db.hs().QueryHisExp(1, "TV(far) >= 0", start, end, 0, got.data(), 40000, &ng),
            HisQuery::kOk);
  ASSERT_EQ(ng, nw);
  for (int i = 0; i < nw; ++i) ASSERT_TRUE(SameSample(got[i], want[i])) << i;
  EXPECT_LE(db.vs().OpenDataCount(), CVolSet::kMaxOpenData);
}

}  // namespace
}  // namespace his_exp_test
