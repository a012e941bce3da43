// History statistics over a range and per step interval, and switch counts:
// single samples, ties (the earliest extreme stays), integer comparison of
// 64-bit values, pending samples, half-open ranges and interval boundaries,
// the 512-interval cut, the interval record's bytes, and the value in force
// before the range taken from the month before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "server/storage/history/his_stat.h"
#include "server/storage/history/tests/his_stat_fixture.h"

namespace {

using hisfix::F64;
using hisfix::Sample;
using hisfix::SameSample;
using hisfix::UtcTenths;

// Month starts in tenths of a second, so F + 100 is ten seconds into February. January samples
// serve as the value in force before F, and M closes the ranges that take in the whole of
// February.
const QelTime J = UtcTenths(2014, 1, 1);
const QelTime F = UtcTenths(2014, 2, 1);
const QelTime M = UtcTenths(2014, 3, 1);

// From here on a double can't hold each integer: 2^53 + 1 turns into 2^53 when converted, so a
// comparison made in doubles would call the two equal.
constexpr int64_t k2p53 = int64_t{1} << 53;

// Statistics tags.
constexpr uint32_t kOne = 1;     // FLOAT64, one sample
constexpr uint32_t kTies = 2;    // INT32 with repeated extremes
constexpr uint32_t kSteps = 4;   // FLOAT64 for the interval table
constexpr uint32_t kPend = 5;    // FLOAT64, stored + pending + current
constexpr uint32_t kNone = 6;    // no history
// Switch-count tags.
constexpr uint32_t kSwPrev = 10;     // DIGITAL, January ends in 1
constexpr uint32_t kSwPrev0 = 11;    // DIGITAL, January ends in 1, February starts with 0
constexpr uint32_t kSwUnknown = 12;  // INT32, February only
constexpr uint32_t kSwMinus = 13;    // INT32 with -1 values
constexpr uint32_t kSwNeither = 14;  // INT32 with a third value
constexpr uint32_t kSwFloat = 15;    // FLOAT64 cut toward zero
constexpr uint32_t kSwPend = 16;     // DIGITAL, stored + pending + current
constexpr uint32_t kSwI64 = 17;      // INT64, low 32 bits

// The suite names itself as the template argument so that the base can call its static Fill. The
// tests share one database and only read it; a sample added by one test would change the counts
// others expect.
class HisStatTest : public hisfix::SharedDbTest<HisStatTest> {
 public:
  // Public because SharedDbTest::Build calls it from the base class, which can't reach protected
  // members of a derived one. Each tag's samples go in by ascending time, January before February,
  // and pending samples lie after the stored ones.
  static void Fill(hisfix::TestDb& db) {
    db.Store(kOne, VT_FLOAT64, {F64(F + 1000, 7.5, 3)});
    // Both extremes occur twice, 9 at F+200 and F+400, 1 at F+300 and F+500, each time with
    // another quality, so a test can tell which one was kept. The six values add up to 28.
    db.Store(kTies, VT_INT32,
             {Sample(F + 100, VT_INT32, 5), Sample(F + 200, VT_INT32, 9, 1),
              Sample(F + 300, VT_INT32, 1, 2), Sample(F + 400, VT_INT32, 9, 4),
              Sample(F + 500, VT_INT32, 1, 5), Sample(F + 600, VT_INT32, 3)});
    // The first seven samples lie on and between multiples of 100. The last two straddle F+5120,
    // where 512 steps of 10 end: F+5115 falls into the last interval and F+5125 behind it.
    db.Store(kSteps, VT_FLOAT64,
             {F64(F + 0, 1), F64(F + 50, 3), F64(F + 100, 10), F64(F + 250, 20), F64(F + 320, 5),
              F64(F + 380, 6), F64(F + 400, 7), F64(F + 5115, 100), F64(F + 5125, 1000)});
    // Stored, pending and current samples carry 1, 2, 3 and 4 in time order, so the sum alone
    // shows which source was left out: 10 with all of them, 6 without the current value.
    db.Store(kPend, VT_FLOAT64, {F64(F + 100, 1), F64(F + 200, 2)});
    db.Pend(kPend, VT_FLOAT64, {F64(F + 300, 3)}, F64(F + 400, 4));

    auto dig = [](QelTime t, int v) { return Sample(t, VT_DIGITAL, v); };
    auto i32 = [](QelTime t, int v) { return Sample(t, VT_INT32, v); };
    db.Store(kSwPrev, VT_DIGITAL, {dig(J + 100, 0), dig(J + 200, 1)});
    // The sample at F+100 repeats January's last 1 and is no switch; the 0 and the 1 after it give
    // one switch each way.
    db.Store(kSwPrev, VT_DIGITAL, {dig(F + 100, 1), dig(F + 200, 0), dig(F + 300, 1)});
    db.Store(kSwPrev0, VT_DIGITAL, {dig(J + 100, 0), dig(J + 200, 1)});
    // The only change of value lies between January's last 1 and the 0 at F+100. It is counted
    // only if the read finds the January value; with an unknown value before, the result would be
    // zero both ways.
    db.Store(kSwPrev0, VT_DIGITAL, {dig(F + 100, 0), dig(F + 200, 0)});
    db.Store(kSwUnknown, VT_INT32, {i32(F + 100, 0), i32(F + 200, 1), i32(F + 300, 0)});
    db.Store(kSwMinus, VT_INT32,
             {i32(F + 100, -1), i32(F + 200, 1), i32(F + 300, -1), i32(F + 400, 1)});
    db.Store(kSwNeither, VT_INT32, {i32(F + 100, 0), i32(F + 200, 5), i32(F + 300, 0)});
    // Cut toward zero these are 0, 1 and 0, one switch each way. Rounding would give 1, 2 and
    // either 0 or -1 instead.
    db.Store(kSwFloat, VT_FLOAT64, {F64(F + 100, 0.7), F64(F + 200, 1.9), F64(F + 300, -0.5)});
    db.Store(kSwPend, VT_DIGITAL, {dig(F + 100, 0)});
    db.Pend(kSwPend, VT_DIGITAL, {dig(F + 200, 1)}, dig(F + 300, 0));
    CBaseVal a = Sample(F + 100, VT_INT64, 0), b = Sample(F + 200, VT_INT64, 0);
    // Taken whole, neither value equals 0 or 1. Their low 32 bits do, which is what the switch
    // count compares.
    a.value.i64 = (int64_t{1} << 32) + 0;
    b.value.i64 = (int64_t{1} << 32) + 1;
    db.Store(kSwI64, VT_INT64, {a, b});
  }
};

// ---- range statistics ---------------------------------------------------------------------

TEST_F(HisStatTest, RangeStatistics) {
  struct Case {
    const char* name;
    uint32_t tag;
    QelTime t0, t1;
    HisRead rc;
    int count;
    double sum;
    QelTime min_time, max_time;  // which sample is the extreme
  };
  // Ranges include t0 and exclude t1. F+200 to F+301 takes the 9 and the 1 for a sum of 10, while
  // F+100 to F+200 takes the 5 alone. An empty range with t0 == t1 is kHisNoData here, not a bad
  // time.
  const Case cases[] = {
      {"one sample", kOne, F, M, kHisOk, 1, 7.5, F + 1000, F + 1000},
      {"ties keep the earliest", kTies, F, M, kHisOk, 6, 28, F + 300, F + 200},
      {"sample at t0 in", kTies, F + 200, F + 301, kHisOk, 2, 10, F + 300, F + 200},
      {"sample at t1 out", kTies, F + 100, F + 200, kHisOk, 1, 5, F + 100, F + 100},
      {"pending and current count", kPend, F, M, kHisOk, 4, 10, F + 100, F + 400},
      {"current at t1 left out", kPend, F, F + 400, kHisOk, 3, 6, F + 100, F + 300},
      {"t0 == t1", kTies, F + 200, F + 200, kHisNoData, 0, 0, 0, 0},
      {"nothing in range", kTies, F + 601, M, kHisNoData, 0, 0, 0, 0},
      {"no history", kNone, J, M, kHisNoData, 0, 0, 0, 0},
      {"t0 before 2010", kTies, kQelTimeMin - 1, M, kHisBadTime, 0, 0, 0, 0},
      {"t1 after 2350", kTies, F, kQelTimeMax + 1, kHisBadTime, 0, 0, 0, 0},
      {"t1 before t0", kTies, M, F, kHisBadTime, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBaseVal mn, mx;
    // Values no case expects, so the checks below prove that count, sum and average are set to
    // zero on kHisNoData and kHisBadTime too.
    double avg = -1, sum = -1;
    int count = -1;
    EXPECT_EQ(hs().GetHisSum(c.tag, c.t0, c.t1, mn, mx, avg, sum, count), c.rc);
    EXPECT_EQ(count, c.count);
    EXPECT_DOUBLE_EQ(sum, c.sum);
    EXPECT_DOUBLE_EQ(avg, c.count > 0 ? c.sum / c.count : 0.0);
    // The extremes are compared only after a successful read; for the other outcomes the test
    // demands nothing of them.
    if (c.rc == kHisOk) {
      EXPECT_EQ(mn.time, c.min_time);
      EXPECT_EQ(mx.time, c.max_time);
    }
  }
}

TEST_F(HisStatTest, ExtremesAreWholeSamples) {
  CBaseVal mn, mx;
  double avg, sum;
  int count;
  ASSERT_EQ(hs().GetHisSum(kOne, F, M, mn, mx, avg, sum, count), kHisOk);
  // With a single sample, minimum and maximum are that same sample, and its time, type and quality
  // must come through along with the value.
  const CBaseVal want = F64(F + 1000, 7.5, 3);
  EXPECT_TRUE(SameSample(mn, want));
  EXPECT_TRUE(SameSample(mx, want));
  EXPECT_DOUBLE_EQ(avg, 7.5);

  ASSERT_EQ(hs().GetHisSum(kTies, F, M, mn, mx, avg, sum, count), kHisOk);
  EXPECT_EQ(mx.quality, 1);  // the first 9, not the one with quality 4
  EXPECT_EQ(mn.quality, 2);  // the first 1, not the one with quality 5
  EXPECT_EQ(mx.value.i32, 9);
  EXPECT_EQ(mn.value.i32, 1);
}

// ---- interval statistics ----------------------------------------------------------------

// One interval record as the client reads it, laid out by hand from the
// record table: start 0, end 8, count 16, zero 20, average 24, sum 32,
// minimum sample 40, maximum sample 64.
std::vector<uint8_t> RecordBytes(QelTime start, QelTime end, int32_t count, double avg, double sum,
                                 const CBaseVal& mn, const CBaseVal& mx) {
  // Starting from zeros keeps bytes 20 to 23 at zero. The comparison covers all 88 bytes, so a
  // record with leftover bytes in that gap fails as surely as one with a wrong sum.
  std::vector<uint8_t> b(88, 0);
  std::memcpy(&b[0], &start, 8);
  std::memcpy(&b[8], &end, 8);
  std::memcpy(&b[16], &count, 4);
  std::memcpy(&b[24], &avg, 8);
  std::memcpy(&b[32], &sum, 8);
  std::memcpy(&b[40], &mn, 24);
  std::memcpy(&b[64], &mx, 24);
  return b;
}

// Cuts out record k, bytes k * 88 up to (k + 1) * 88. Callers assert the reply's size first, as
// the iterators are not checked here.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& reply, size_t k) {
  return std::vector<uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(k * 88),
                              reply.begin() + static_cast<std::ptrdiff_t>((k + 1) * 88));
}

TEST_F(HisStatTest, IntervalRecordsByteForByte) {
  std::vector<uint8_t> reply;
  ASSERT_EQ(hs().GetHisSum_EX(kSteps, F, F + 400, 100, reply), kHisOk);
  ASSERT_EQ(reply.size(), 4u * 88u);
  // The minimum and maximum expected for an interval without samples: a sample of zeros, including
  // its time and type.
  const CBaseVal none{};
  // F+0 and F+50; the sample on the boundary F+100 opens interval 1; the
  // one at t1 (F+400) counts nowhere.
  EXPECT_EQ(Slice(reply, 0), RecordBytes(F, F + 100, 2, 2.0, 4.0, F64(F, 1), F64(F + 50, 3)));
  EXPECT_EQ(Slice(reply, 1),
            RecordBytes(F + 100, F + 200, 1, 10.0, 10.0, F64(F + 100, 10), F64(F + 100, 10)));
  EXPECT_EQ(Slice(reply, 2),
            RecordBytes(F + 200, F + 300, 1, 20.0, 20.0, F64(F + 250, 20), F64(F + 250, 20)));
  EXPECT_EQ(Slice(reply, 3),
            RecordBytes(F + 300, F + 400, 2, 5.5, 11.0, F64(F + 320, 5), F64(F + 380, 6)));

  // Intervals without samples: zero count, sums and extremes.
  ASSERT_EQ(hs().GetHisSum_EX(kSteps, F + 150, F + 240, 30, reply), kHisOk);
  // The range of 90 in steps of 30 gives three records. It lies between the samples at F+100 and
  // F+250, and the call still returns kHisOk, where GetHisSum reports kHisNoData for a range
  // without samples.
  ASSERT_EQ(reply.size(), 3u * 88u);
  for (size_t k = 0; k < 3; ++k) {
    const QelTime s = F + 150 + static_cast<QelTime>(k) * 30;
    EXPECT_EQ(Slice(reply, k), RecordBytes(s, s + 30, 0, 0, 0, none, none)) << k;
  }
}

TEST_F(HisStatTest, IntervalCounts) {
  struct Case {
    const char* name;
    QelTime t0, t1, step;
    HisRead rc;
    std::vector<int32_t> counts;  // per record; empty: no records
  };
  // Records run in whole steps from t0, but samples stop at t1. F to F+350 by 100 gives four
  // records; the last is due to end at F+400, yet it counts F+320 and not F+380, which lies past
  // t1. The smallest step used with success here is 10, one second.
  const Case cases[] = {
      {"last interval reaches past t1", F, F + 350, 100, kHisOk, {2, 1, 1, 1}},
      {"t1 on a sample", F, F + 400, 100, kHisOk, {2, 1, 1, 2}},
      {"one interval longer than the range", F + 10, F + 60, 1000, kHisOk, {1}},
      {"sample on the inner boundary", F + 40, F + 60, 10, kHisOk, {0, 1}},
      {"step of 0.9 s refused", F, F + 400, 9, kHisBadTime, {}},
      {"t0 == t1 refused", F, F, 100, kHisBadTime, {}},
      {"t1 before t0 refused", F + 400, F, 100, kHisBadTime, {}},
      {"t0 before 2010 refused", kQelTimeMin - 10, F, 100, kHisBadTime, {}},
      {"t1 after 2350 refused", F, kQelTimeMax + 10, 100, kHisBadTime, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content is neither empty nor a multiple of 88 bytes, so the size check catches a
    // call that appends to it or, when refusing, leaves it in place.
    std::vector<uint8_t> reply(100, 0xEE);
    EXPECT_EQ(hs().GetHisSum_EX(kSteps, c.t0, c.t1, c.step, reply), c.rc);
    // Fatal on purpose: the loop below reads at k * 88 + 16 and would run past a shorter reply.
    ASSERT_EQ(reply.size(), c.counts.size() * 88);
    for (size_t k = 0; k < c.counts.size(); ++k) {
      int32_t n;
      std::memcpy(&n, &reply[k * 88 + 16], 4);
      EXPECT_EQ(n, c.counts[k]) << "record " << k;
    }
  }
}

TEST_F(HisStatTest, ThousandStepsGiveFiveHundredTwelveRecords) {
  std::vector<uint8_t> reply;
  // 1000 steps of one second from F: only the first 512 are reported, and
  // the sample at F + 5125 lies behind the last of them.
  ASSERT_EQ(hs().GetHisSum_EX(kSteps, F, F + 10000, 10, reply), kHisOk);
  // The reply is cut without an error: the caller gets kHisOk and has to see from the last
  // record's end that the range was not covered.
  ASSERT_EQ(reply.size(), 512u * 88u);
  int32_t total = 0;
  for (size_t k = 0; k < 512; ++k) {
    QelTime start, end;
    int32_t n;
    std::memcpy(&start, &reply[k * 88], 8);
    std::memcpy(&end, &reply[k * 88 + 8], 8);
    std::memcpy(&n, &reply[k * 88 + 16], 4);
    EXPECT_EQ(start, F + static_cast<QelTime>(k) * 10);
    EXPECT_EQ(end, start + 10);
    total += n;
  }
  // Seven samples up to F+400 and the one at F+5115. A ninth would mean that samples behind the
  // cut were added to the last record.
  EXPECT_EQ(total, 8);  // F+0 .. F+400 and F+5115, not F+5125
  EXPECT_EQ(Slice(reply, 511),
            RecordBytes(F + 5110, F + 5120, 1, 100, 100, F64(F + 5115, 100), F64(F + 5115, 100)));
}

TEST_F(HisStatTest, ReplyBufferIsEmptiedAndAGrownOneGivenBack) {
  // A full megabyte, far more than the two records need. Clearing or resizing a vector keeps its
  // memory, so the capacity check passes only if the call really lets go of the large block.
  std::vector<uint8_t> reply(1u << 20, 0xEE);
  ASSERT_EQ(hs().GetHisSum_EX(kSteps, F, F + 200, 100, reply), kHisOk);
  EXPECT_EQ(reply.size(), 2u * 88u);
  EXPECT_LE(reply.capacity(), kHisSumKeepCapacity);

  std::vector<uint8_t> small(50, 0xEE);
  // A step of 5 is half a second and refused; the caller's old bytes must be gone all the same.
  EXPECT_EQ(hs().GetHisSum_EX(kSteps, F, F + 200, 5, small), kHisBadTime);
  EXPECT_TRUE(small.empty());
}

TEST(HisStatRecord, LayoutConstants) {
  // The tests above use 88 and 512 as plain numbers. This ties them to the constants, so a change
  // of layout or limit shows up here by name.
  EXPECT_EQ(sizeof(HisSumRecord), 88u);
  EXPECT_EQ(kHisSumMaxRecords, 512);
}

// ---- comparisons ----------------------------------------------------------------------

TEST(HisStatAcc, IntegerExtremesCompareAs64BitIntegers) {
  // 2^53 and 2^53 + 1 are one double: only an integer comparison sees the
  // larger one.
  CBaseVal a = Sample(100, VT_INT64, 0), b = Sample(200, VT_INT64, 0), c = Sample(300, VT_INT64, 0);
  // In doubles b would only tie with a, and since the earliest extreme stays, the maximum would be
  // left at time 100 instead of 200.
  a.value.i64 = k2p53;
  b.value.i64 = k2p53 + 1;
  c.value.i64 = k2p53 - 1;
  HisSumAcc acc;
  acc.Add(a);
  acc.Add(b);
  acc.Add(c);
  EXPECT_EQ(acc.max.time, 200);
  EXPECT_EQ(acc.min.time, 300);
  EXPECT_EQ(acc.count, 3);

  // Doubles compare as doubles (0.25 and 0.75 are equal as integers).
  HisSumAcc d;
  d.Add(F64(1, 0.25));
  d.Add(F64(2, 0.75));
  d.Add(F64(3, 0.5));
  EXPECT_EQ(d.max.time, 2);
  EXPECT_EQ(d.min.time, 1);
  EXPECT_DOUBLE_EQ(d.Average(), 0.5);
}

TEST(HisStatAcc, NumbersAndSwitchValuesOfEachType) {
  struct Case {
    CBaseVal s;
    double number;
    int32_t sw;
  };
  CBaseVal i64 = Sample(1, VT_INT64, 0);
  // The number is the whole value, 12884901895, while the switch value is its low half, 7.
  i64.value.i64 = (int64_t{3} << 32) + 7;
  CBaseVal str{};
  str.type = VT_STRING;
  // A 5 in the value slot must not leak out: for a string both functions return 0.
  str.value.i32 = 5;
  // Switch values are cut, not rounded: 2.5 gives 2 and -2.75 gives -2. A value too large for 32
  // bits, such as 1e12, stops at INT32_MAX.
  const Case cases[] = {
      {Sample(1, VT_DIGITAL, 1), 1, 1},
      {Sample(1, VT_INT32, -12), -12, -12},
      {Sample(1, VT_FLOAT32, 2.5), 2.5, 2},
      {Sample(1, VT_FLOAT64, -2.75), -2.75, -2},
      {F64(1, 1e12), 1e12, INT32_MAX},
      {i64, static_cast<double>((int64_t{3} << 32) + 7), 7},
      {str, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.s.type));
    EXPECT_DOUBLE_EQ(HisSampleNumber(c.s), c.number);
    EXPECT_EQ(HisSwitchValue(c.s), c.sw);
  }
}

// ---- switch counts ------------------------------------------------------------------------

TEST_F(HisStatTest, SwitchCounts) {
  struct Case {
    const char* name;
    uint32_t tag;
    QelTime t0, t1;
    int32_t a, b;
    HisRead rc;
    int to_a, to_b;
  };
  // A switch counts when a sample equals A or B and the value before it was different and known.
  // For kSwMinus from F+150 the value before is -1, taken as unknown, so the 1 at F+200 counts
  // nothing and only the one at F+400 does. From F on, the -1 is a sample seen in the range, and
  // both 1s count.
  const Case cases[] = {
      {"value before from the month before", kSwPrev, F, M, 0, 1, kHisOk, 1, 1},
      {"first sample switches from the month before", kSwPrev0, F, M, 0, 1, kHisOk, 1, 0},
      {"value before from the same month", kSwPrev, F + 150, M, 0, 1, kHisOk, 1, 1},
      {"A and B swapped", kSwPrev0, F, M, 1, 0, kHisOk, 0, 1},
      {"unknown before: first sample counts nothing", kSwUnknown, F, M, 0, 1, kHisOk, 1, 1},
      {"-1 before counts as none", kSwMinus, F + 150, M, 0, 1, kHisOk, 0, 1},
      {"-1 in the range after a seen sample", kSwMinus, F, M, 0, 1, kHisOk, 0, 2},
      {"neither A nor B still becomes the previous", kSwNeither, F, M, 0, 1, kHisOk, 1, 0},
      {"floats cut toward zero", kSwFloat, F, M, 0, 1, kHisOk, 1, 1},
      {"pending and current follow the pages", kSwPend, F, M, 0, 1, kHisOk, 1, 1},
      {"current at t1 is not visited", kSwPend, F, F + 300, 0, 1, kHisOk, 0, 1},
      {"INT64 by its low 32 bits", kSwI64, F, M, 0, 1, kHisOk, 0, 1},
      {"t1 excludes its sample", kSwUnknown, F, F + 300, 0, 1, kHisOk, 0, 1},
      {"no sample in range", kSwUnknown, F + 301, M, 0, 1, kHisNoData, 0, 0},
      {"no history", kNone, J, M, 0, 1, kHisNoData, 0, 0},
      {"bad time", kSwPrev, M, F, 0, 1, kHisBadTime, 0, 0},
      {"t1 after 2350", kSwPrev, F, kQelTimeMax + 1, 0, 1, kHisBadTime, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int to_a = -1, to_b = -1;
    // The output for B comes before the one for A, the reverse of the order of a and b. Both are
    // int pointers, so the compiler won't notice a swap.
    EXPECT_EQ(hs().CountKstAct(c.tag, c.t0, c.t1, c.a, c.b, &to_b, &to_a), c.rc);
    EXPECT_EQ(to_a, c.to_a);
    EXPECT_EQ(to_b, c.to_b);
  }
}

TEST(HisStatClosed, SwitchCountsNeedTheMainVolume) {
  // This volume set is never opened, so the call must fail before it reads history, and still set
  // both counts to zero.
  CVolSet vs;
  CHisStore hs(vs);
  int to_a = -1, to_b = -1;
  EXPECT_EQ(hs.CountKstAct(1, F, M, 0, 1, &to_b, &to_a), kHisFail);
  EXPECT_EQ(to_a, 0);
  EXPECT_EQ(to_b, 0);
}

}  // namespace
