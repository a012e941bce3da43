// Value conversion between the numeric types, the numeric readings of a
// sample, the compression window's line test and the straight-line
// re-compressor of late samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "server/storage/realtime/comp_window.h"
#include "server/storage/realtime/recompressor.h"
#include "server/storage/realtime/tests/sample_util.h"
#include "server/storage/realtime/value_convert.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Exact as a double but not as a float, where it rounds up to 2^31. That is why the float cases
// that reach this limit write 2147483648.0f.
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
// No double equals this value: the nearest is 2^63, one above it. A double of 2^63 must therefore
// clamp down to this limit, while -2^63 is exact and maps to kI64Min unchanged.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// An 8-byte slot written by hand: the low 4 bytes for 32-bit types.
struct Slot {
  uint8_t b[8];
};
// The value goes to bytes 0 to 3 and hi to bytes 4 to 7. A nonzero hi in a source marks the unused
// half, so a case can tell whether that half was copied along or cleared.
Slot I32(int32_t v, uint32_t hi = 0) {
  Slot s;
  std::memcpy(s.b, &v, 4);
  std::memcpy(s.b + 4, &hi, 4);
  return s;
}
Slot F32(float v, uint32_t hi = 0) {
  Slot s;
  std::memcpy(s.b, &v, 4);
  std::memcpy(s.b + 4, &hi, 4);
  return s;
}
Slot I64(int64_t v) {
  Slot s;
  std::memcpy(s.b, &v, 8);
  return s;
}
Slot F64(double v) {
  Slot s;
  std::memcpy(s.b, &v, 8);
  return s;
}

// want_type is separate from dst_type because the two differ when the destination is not numeric:
// asking for VT_STRING from a VT_INT64 source must leave VT_INT64 behind.
struct ConvCase {
  const char* what;
  uint8_t src_type;
  Slot src;
  uint8_t dst_type;
  uint8_t want_type;
  Slot want;  // compared byte for byte (NaN payloads included)
};

TEST(ConvertValue, AllTypePairsAndEdges) {
  // The double NaN narrowed to float must give exactly these bytes, since results are compared
  // with memcmp.
  const float f_nan = std::numeric_limits<float>::quiet_NaN();
  // Floating point to integer truncates toward zero, clamps at the limits and turns NaN into 0:
  // -3.9 gives -3 and 3e9 gives the int32 maximum. Integer to integer does not clamp but keeps the
  // low 32 bits, so 0x100000005 gives 5 and 0x80000000 gives the int32 minimum. Widening to a
  // float type rounds to the nearest value, ties to even: 16777217 (2^24 + 1) becomes 16777216,
  // and 2^53 + 1 becomes 2^53 as a double. 1e39 is beyond the float range and becomes infinity.
  const ConvCase cases[] = {
      // equal types: all 8 bytes, the unused half included
      {"int32 same", VT_INT32, I32(-7, 0xAABBCCDD), VT_INT32, VT_INT32, I32(-7, 0xAABBCCDD)},
      {"digital same", VT_DIGITAL, I32(1, 0x11), VT_DIGITAL, VT_DIGITAL, I32(1, 0x11)},
      {"float same", VT_FLOAT32, F32(2.5f, 0x22), VT_FLOAT32, VT_FLOAT32, F32(2.5f, 0x22)},
      {"int64 same", VT_INT64, I64(kI64Min), VT_INT64, VT_INT64, I64(kI64Min)},
      {"double same nan", VT_FLOAT64, F64(kNaN), VT_FLOAT64, VT_FLOAT64, F64(kNaN)},
      // to DIGITAL / INT32
      {"i32<-digital", VT_DIGITAL, I32(1, 0x99), VT_INT32, VT_INT32, I32(1)},
      {"digital<-i32", VT_INT32, I32(-5, 0x99), VT_DIGITAL, VT_DIGITAL, I32(-5)},
      {"i32<-f32 trunc+", VT_FLOAT32, F32(3.9f), VT_INT32, VT_INT32, I32(3)},
      {"i32<-f32 trunc-", VT_FLOAT32, F32(-3.9f), VT_INT32, VT_INT32, I32(-3)},
      {"i32<-f32 nan", VT_FLOAT32, F32(f_nan), VT_INT32, VT_INT32, I32(0)},
      {"i32<-f32 +inf", VT_FLOAT32, F32(static_cast<float>(kInf)), VT_INT32, VT_INT32, I32(kI32Max)},
      {"i32<-f32 -inf", VT_FLOAT32, F32(static_cast<float>(-kInf)), VT_INT32, VT_INT32, I32(kI32Min)},
      {"i32<-f32 3e9", VT_FLOAT32, F32(3e9f), VT_INT32, VT_INT32, I32(kI32Max)},
      {"i32<-f32 2^31", VT_FLOAT32, F32(2147483648.0f), VT_INT32, VT_INT32, I32(kI32Max)},
      {"i32<-f32 -2^31", VT_FLOAT32, F32(-2147483648.0f), VT_INT32, VT_INT32, I32(kI32Min)},
      {"i32<-f64 max", VT_FLOAT64, F64(2147483647.0), VT_INT32, VT_INT32, I32(kI32Max)},
      {"i32<-f64 max+0.9", VT_FLOAT64, F64(2147483647.9), VT_INT32, VT_INT32, I32(kI32Max)},
      {"i32<-f64 min-0.9", VT_FLOAT64, F64(-2147483648.9), VT_INT32, VT_INT32, I32(kI32Min)},
      {"i32<-f64 -1e300", VT_FLOAT64, F64(-1e300), VT_INT32, VT_INT32, I32(kI32Min)},
      {"i32<-f64 nan", VT_FLOAT64, F64(kNaN), VT_INT32, VT_INT32, I32(0)},
      {"i32<-f64 -0.5", VT_FLOAT64, F64(-0.5), VT_INT32, VT_INT32, I32(0)},
      {"digital<-f64 1.0", VT_FLOAT64, F64(1.0), VT_DIGITAL, VT_DIGITAL, I32(1)},
      {"i32<-i64 low bits", VT_INT64, I64(0x100000005LL), VT_INT32, VT_INT32, I32(5)},
      {"i32<-i64 wraps", VT_INT64, I64(0x80000000LL), VT_INT32, VT_INT32, I32(kI32Min)},
      {"i32<-i64 -1", VT_INT64, I64(-1), VT_INT32, VT_INT32, I32(-1)},
      // to FLOAT32
      {"f32<-digital", VT_DIGITAL, I32(1), VT_FLOAT32, VT_FLOAT32, F32(1.0f)},
      {"f32<-i32 rounds", VT_INT32, I32(16777217), VT_FLOAT32, VT_FLOAT32, F32(16777216.0f)},
      {"f32<-i32 min", VT_INT32, I32(kI32Min), VT_FLOAT32, VT_FLOAT32, F32(-2147483648.0f)},
      {"f32<-i64 max", VT_INT64, I64(kI64Max), VT_FLOAT32, VT_FLOAT32, F32(9223372036854775808.0f)},
      {"f32<-f64 0.1", VT_FLOAT64, F64(0.1), VT_FLOAT32, VT_FLOAT32, F32(0.1f)},
      {"f32<-f64 1e39", VT_FLOAT64, F64(1e39), VT_FLOAT32, VT_FLOAT32, F32(static_cast<float>(kInf))},
      {"f32<-f64 -1e39", VT_FLOAT64, F64(-1e39), VT_FLOAT32, VT_FLOAT32, F32(static_cast<float>(-kInf))},
      {"f32<-f64 nan", VT_FLOAT64, F64(kNaN), VT_FLOAT32, VT_FLOAT32, F32(f_nan)},
      // to INT64
      {"i64<-i32 sign", VT_INT32, I32(-5, 0x77), VT_INT64, VT_INT64, I64(-5)},
      {"i64<-digital", VT_DIGITAL, I32(1, 0x77), VT_INT64, VT_INT64, I64(1)},
      {"i64<-f32 trunc", VT_FLOAT32, F32(-2.5f), VT_INT64, VT_INT64, I64(-2)},
      {"i64<-f32 inf", VT_FLOAT32, F32(static_cast<float>(kInf)), VT_INT64, VT_INT64, I64(kI64Max)},
      {"i64<-f32 nan", VT_FLOAT32, F32(f_nan), VT_INT64, VT_INT64, I64(0)},
      {"i64<-f64 2^63", VT_FLOAT64, F64(9223372036854775808.0), VT_INT64, VT_INT64, I64(kI64Max)},
      {"i64<-f64 -2^63", VT_FLOAT64, F64(-9223372036854775808.0), VT_INT64, VT_INT64, I64(kI64Min)},
      {"i64<-f64 -1e19", VT_FLOAT64, F64(-1e19), VT_INT64, VT_INT64, I64(kI64Min)},
      {"i64<-f64 2^53+2", VT_FLOAT64, F64(9007199254740994.0), VT_INT64, VT_INT64, I64(9007199254740994LL)},
      {"i64<-f64 -inf", VT_FLOAT64, F64(-kInf), VT_INT64, VT_INT64, I64(kI64Min)},
      // to FLOAT64
      {"f64<-digital", VT_DIGITAL, I32(1, 0x55), VT_FLOAT64, VT_FLOAT64, F64(1.0)},
      {"f64<-i32", VT_INT32, I32(-7), VT_FLOAT64, VT_FLOAT64, F64(-7.0)},
      {"f64<-f32", VT_FLOAT32, F32(0.1f), VT_FLOAT64, VT_FLOAT64, F64(static_cast<double>(0.1f))},
      {"f64<-i64 rounds", VT_INT64, I64(9007199254740993LL), VT_FLOAT64, VT_FLOAT64, F64(9007199254740992.0)},
      // sources that are not numeric give 0
      {"i32<-type0", 0, I32(9, 9), VT_INT32, VT_INT32, I32(0)},
      {"f32<-string", VT_STRING, I32(9, 9), VT_FLOAT32, VT_FLOAT32, F32(0.0f)},
      {"i64<-blob", VT_BLOB, I32(9, 9), VT_INT64, VT_INT64, I64(0)},
      {"f64<-200", 200, I32(9, 9), VT_FLOAT64, VT_FLOAT64, F64(0.0)},
      // destinations that are not numeric take the source as it is
      {"type0<-f32", VT_FLOAT32, F32(1.5f, 0x33), 0, VT_FLOAT32, F32(1.5f, 0x33)},
      {"string<-i64", VT_INT64, I64(-3), VT_STRING, VT_INT64, I64(-3)},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.what);
    CBaseVal src{}, dst{};
    // Source and destination times differ (123 and 456), so a time copied by ConvertValue would
    // show.
    src.time = 123;
    src.type = c.src_type;
    std::memcpy(src.value.raw, c.src.b, 8);
    // Quality, status and both reserved fields get distinct nonzero values, because dst starts
    // zeroed and a field that was not carried over would read 0.
    src.quality = 192;
    src.status = 7;
    src.reserved1 = 9;
    src.reserved2 = 0xDEADBEEF;
    dst.time = 456;
    // The destination type is an input as well as a result: it selects the conversion and has to
    // be set before the call.
    dst.type = c.dst_type;
    // Filled with a nonzero pattern so that a conversion writing only 4 bytes is caught: for
    // 32-bit results the expected slot has zeros in its upper half, not 0xEE.
    std::memset(dst.value.raw, 0xEE, 8);
    ConvertValue(dst, src);
    EXPECT_EQ(dst.type, c.want_type);
    // The raw bytes are compared because a NaN never equals itself and because a comparison of the
    // typed value would not see the upper 4 bytes.
    EXPECT_EQ(0, std::memcmp(dst.value.raw, c.want.b, 8));
    EXPECT_EQ(dst.time, 456);  // the time is not part of the value
    EXPECT_EQ(dst.quality, 192);
    EXPECT_EQ(dst.status, 7);
    EXPECT_EQ(dst.reserved1, 9);
    EXPECT_EQ(dst.reserved2, 0xDEADBEEFu);

    // ConvertSample is the same copy plus the time.
    CBaseVal s2{};
    // Only the type is set beforehand; the time must come from src, hence 123 below.
    s2.type = c.dst_type;
    ConvertSample(s2, src);
    EXPECT_EQ(s2.time, 123);
    EXPECT_EQ(0, std::memcmp(s2.value.raw, c.want.b, 8));
  }
}

// One slot with its two expected readings, as a double and as an int64, so both functions are held
// to the same type handling.
struct ReadCase {
  const char* what;
  uint8_t type;
  Slot slot;
  double want_double;
  int64_t want_int;
};

TEST(SampleReading, ByOwnType) {
  // For 32-bit types the upper half is filled to show that it does not leak into the reading: -9
  // with 0xFFFFFFFF above it still reads -9. The integer reading follows the conversion rules:
  // -2.75 gives -2, 1e30 clamps to the int64 maximum and NaN gives 0. Types that are not numeric
  // read as 0 even though the slot holds 5.
  const ReadCase cases[] = {
      {"digital", VT_DIGITAL, I32(1, 0xFFFFFFFF), 1.0, 1},
      {"int32 neg", VT_INT32, I32(-9, 0xFFFFFFFF), -9.0, -9},
      {"float", VT_FLOAT32, F32(-2.75f, 1), -2.75, -2},
      {"float huge", VT_FLOAT32, F32(1e30f), static_cast<double>(1e30f), kI64Max},
      {"int64", VT_INT64, I64(-(1LL << 40)), -1099511627776.0, -(1LL << 40)},
      {"double", VT_FLOAT64, F64(7.9), 7.9, 7},
      {"double -inf", VT_FLOAT64, F64(-kInf), -kInf, kI64Min},
      {"double nan int", VT_FLOAT64, F64(kNaN), kNaN, 0},
      {"type 0", 0, I64(5), 0.0, 0},
      {"string", VT_STRING, I64(5), 0.0, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    CBaseVal v{};
    v.type = c.type;
    std::memcpy(v.value.raw, c.slot.b, 8);
    // NaN compares unequal to itself, so EXPECT_EQ would fail here even on a correct reading.
    if (std::isnan(c.want_double)) {
      EXPECT_TRUE(std::isnan(ValueAsDouble(v)));
    } else {
      EXPECT_EQ(ValueAsDouble(v), c.want_double);
    }
    EXPECT_EQ(ValueAsInt64(v), c.want_int);
  }
}

// ---- re-compressor ------------------------------------------------------

CBaseVal D(QelTime t, double v, uint8_t q = 0) { return hisfix::F64(t, v, q); }

// Times are unique within each window, so the list shows both which points are left and their
// order.
std::vector<QelTime> WindowTimes(const CBaseVal* w, int n) {
  std::vector<QelTime> t;
  for (int i = 0; i < n; ++i) t.push_back(w[i].time);
  return t;
}

// The line test both the archive decision and the re-compressor run.
TEST(CompressWindowStep, BreaksOrDropsTheClosestPoint) {
  // broke is the expected return value and after the times left in the window. With percent set,
  // dev is a percentage of the tested point's own value instead of an absolute distance.
  struct Case {
    const char* what;
    bool percent;
    float dev;
    std::vector<CBaseVal> window;
    bool broke;
    std::vector<QelTime> after;
  };
  // The line runs from the first to the newest point. From (10,0) to (30,2) it reads 1 at time 20,
  // so a value of 5 is 4 off: beyond dev 1.0, but not beyond 4.0, since only a larger deviation
  // breaks. In the last case the line reads 2, 3, 4, 5, 6, 7 at the interior points, the
  // deviations are 0.2, 0.1, 0, 0.3, 0.1, 0.2, and time 40 goes.
  const Case cases[] = {
      {"two points: nothing to test", false, 0.1f, {D(10, 0), D(20, 9)}, false, {10, 20}},
      {"on the line: kept", false, 0.5f, {D(10, 0), D(20, 1), D(30, 2)}, false, {10, 20, 30}},
      {"4 off the line: the point before the newest anchors", false, 1.0f,
       {D(10, 0), D(20, 5), D(30, 2)}, true, {20, 30}},
      {"deviation equal to dev stays", false, 4.0f, {D(10, 0), D(20, 5), D(30, 2)}, false, {10, 20, 30}},
      {"percent: 10 of 110 is 9.09 %, within 10", true, 10.0f, {D(10, 100), D(20, 110), D(30, 100)},
       false, {10, 20, 30}},
      {"percent: ... and beyond 9", true, 9.0f, {D(10, 100), D(20, 110), D(30, 100)}, true, {20, 30}},
      {"a NaN point never breaks the line", false, 0.1f, {D(10, 0), D(20, kNaN), D(30, 2)}, false,
       {10, 20, 30}},
      {"full window on a ramp drops the first interior point", false, 0.5f,
       {D(10, 1), D(20, 2), D(30, 3), D(40, 4), D(50, 5), D(60, 6), D(70, 7), D(80, 8)}, false,
       {10, 30, 40, 50, 60, 70, 80}},
      {"full window drops the point closest to the line", false, 0.5f,
       {D(10, 1), D(20, 2.2), D(30, 3.1), D(40, 4), D(50, 5.3), D(60, 6.1), D(70, 7.2), D(80, 8)}, false,
       {10, 20, 30, 50, 60, 70, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the copy, which would otherwise write past the fixed array if a longer case
    // were added.
    ASSERT_LE(c.window.size(), static_cast<size_t>(kCompWindowMax));
    CBaseVal w[kCompWindowMax] = {};
    std::copy(c.window.begin(), c.window.end(), w);
    // CompressWindowStep updates the count along with the array: 3 becomes 2 after a break, 8
    // becomes 7 when a full window drops a point. The check below relies on the updated count.
    int count = static_cast<int>(c.window.size());
    EXPECT_EQ(CompressWindowStep(w, count, c.percent, c.dev), c.broke);
    EXPECT_EQ(WindowTimes(w, count), c.after);
  }
}

// Reads only the first outCount entries; the slots behind them are already typed by Reset but hold
// no result.
std::vector<QelTime> OutTimes(const HisRecompressor& rc) {
  std::vector<QelTime> t;
  for (uint32_t i = 0; i < rc.outCount; ++i) t.push_back(rc.output[i].time);
  return t;
}

// The two lists separate what Feed writes on its own from what Finish adds, namely the newest
// point if it is still pending.
struct RunCase {
  const char* what;
  int comp_mode;
  float comp_dev;  // the threshold is half of it
  std::vector<CBaseVal> feed;
  std::vector<QelTime> before_finish;
  std::vector<QelTime> after_finish;
};

TEST(HisRecompressor, FeedAndFinishTable) {
  // The first sample is written at once as the anchor. A later one is written when the line breaks
  // behind it: with 0, 0.6, 0 the middle is 0.6 off, so time 1 goes out and Finish adds time 2. A
  // quality change writes the last sample of the old quality and the first of the new one, without
  // repeating an anchor already written. In percent mode the deviation is divided by the point's
  // value, so a value of 0 gives infinity off the line, which exceeds, and 0/0 on it, which does
  // not.
  const RunCase cases[] = {
      {"equal steps: middle on the line", 2, 1.0f, {D(1, 1), D(2, 2), D(3, 3)}, {1}, {1, 3}},
      {"0, 0.6, 1.2 within 0.5 of the line", 2, 1.0f, {D(0, 0), D(1, 0.6), D(2, 1.2)}, {0}, {0, 2}},
      {"middle off the line by 0.6 > 0.5", 2, 1.0f, {D(0, 0), D(1, 0.6), D(2, 0)}, {0, 1}, {0, 1, 2}},
      {"deviation equal to threshold stays", 2, 1.0f, {D(0, 0), D(1, 0.5), D(2, 0)}, {0}, {0, 2}},
      {"quality change emits previous and new", 2, 100.0f,
       {D(0, 0), D(1, 0), D(2, 0), D(3, 5, 192), D(4, 5, 192)}, {0, 2, 3}, {0, 2, 3, 4}},
      {"quality change right after anchor", 2, 100.0f, {D(0, 0), D(1, 1, 192)}, {0, 1}, {0, 1}},
      {"same time as newest is ignored", 2, 1.0f, {D(0, 0), D(5, 1), D(5, 99), D(4, 99)}, {0}, {0, 5}},
      {"single sample", 2, 1.0f, {D(7, 3)}, {7}, {7}},
      {"percent: interior 0 off the line is infinite", 1, 1.0f, {D(0, 2), D(1, 0), D(2, 2)}, {0, 1}, {0, 1, 2}},
      {"percent: interior 0 on the line is NaN, no exceed", 1, 1.0f, {D(0, -1), D(1, 0), D(2, 1)}, {0}, {0, 2}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.what);
    HisRecompressor rc;
    // The last argument is the time that the found flag watches for; -1 matches no sample fed
    // here.
    rc.Reset(VT_FLOAT64, c.comp_mode, c.comp_dev, -1);
    for (const CBaseVal& x : c.feed) rc.Feed(x);
    EXPECT_EQ(OutTimes(rc), c.before_finish);
    rc.Finish();
    EXPECT_EQ(OutTimes(rc), c.after_finish);
  }
}

TEST(HisRecompressor, FullWindowDropsInteriorPointClosestToLine) {
  HisRecompressor rc;
  rc.Reset(VT_FLOAT64, 2, 2.0f, -1);  // threshold 1.0
  // Line from (0,0) to (7,0); interior deviations 0.9, 0.2, 0.8, 0.1, 0.7, 0.3.
  const double ys[] = {0, 0.9, 0.2, 0.8, 0.1, 0.7, 0.3, 0};
  // No shorter window on the way may break either, or the anchor would move. When time 4 arrives,
  // for example, the line reads 0.025 at time 1 and the deviation there is 0.875, still below 1.0.
  for (int i = 0; i < 8; ++i) rc.Feed(D(i, ys[i]));
  // Eight samples were fed and one was dropped. The assertion stops the test before the loop reads
  // entries that are not in use.
  ASSERT_EQ(rc.winCount, 7);
  const QelTime want[] = {0, 1, 2, 3, 5, 6, 7};  // time 4 (deviation 0.1) dropped
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rc.window[i].time, want[i]);
  // A point dropped from the full window is discarded, not written: only the anchor is out.
  EXPECT_EQ(OutTimes(rc), std::vector<QelTime>{0});

  // On an exact line all deviations tie: the earliest interior point goes.
  HisRecompressor ramp;
  ramp.Reset(VT_FLOAT64, 2, 2.0f, -1);
  for (int i = 0; i < 8; ++i) ramp.Feed(D(i * 10, i * 10));  // slope exactly 1
  ASSERT_EQ(ramp.winCount, 7);
  EXPECT_EQ(ramp.window[0].time, 0);
  EXPECT_EQ(ramp.window[1].time, 20);
  EXPECT_EQ(ramp.window[6].time, 70);
  // This fills the window again, with time 20 now the first interior point, so 20 goes and 30
  // moves up to index 1.
  ramp.Feed(D(80, 80));
  EXPECT_EQ(ramp.window[1].time, 30);  // again the earliest interior point
  EXPECT_EQ(ramp.window[6].time, 80);
  ramp.Finish();
  EXPECT_EQ(OutTimes(ramp), (std::vector<QelTime>{0, 80}));
}

TEST(HisRecompressor, ResetModesAndFoundFlag) {
  struct Case {
    int type, comp_mode;
    float comp_dev;
    int want_mode;
    float want_threshold;
  };
  // Modes 1 and 2 are kept and the threshold is half the deviation. Mode 0, and a digital tag
  // whatever its mode, fall back to mode 2 with a tiny fixed threshold, so the 4.0 given there has
  // no effect.
  const Case cases[] = {
      {VT_FLOAT32, 1, 4.0f, 1, 2.0f},
      {VT_FLOAT32, 2, 0.5f, 2, 0.25f},
      {VT_FLOAT32, 0, 4.0f, 2, 0.00001f},
      {VT_DIGITAL, 1, 4.0f, 2, 0.00001f},
  };
  for (const Case& c : cases) {
    HisRecompressor rc;
    rc.Reset(c.type, c.comp_mode, c.comp_dev, 50);
    EXPECT_EQ(rc.mode, c.want_mode);
    EXPECT_FLOAT_EQ(rc.threshold, c.want_threshold);
    EXPECT_EQ(rc.outCount, 0u);
    EXPECT_EQ(rc.winCount, 0);
    // Reset stamps the tag type into the slots before any sample arrives, up to the highest
    // indexes these tests use. A destination's type is what selects the conversion.
    EXPECT_EQ(rc.output[157].type, c.type);
    EXPECT_EQ(rc.window[7].type, c.type);
  }
  HisRecompressor rc;
  rc.Reset(VT_FLOAT64, 2, 1.0f, 20);
  rc.Feed(D(10, 0));
  rc.Feed(D(20, 0.1));  // on the line from 10 to 30: dropped
  rc.Feed(D(30, 0.2));
  rc.Finish();
  // Time 20 was fed but never written, so feeding a sample at the watched time is not enough to
  // set the flag.
  EXPECT_EQ(rc.found, 0);
  // The same object is used again and time goes back from 30 to 10. Samples not newer than the
  // newest are ignored, so these are taken only because Reset empties the window.
  rc.Reset(VT_FLOAT64, 2, 1.0f, 20);
  rc.Feed(D(10, 0));
  rc.Feed(D(20, 5));  // off the line: kept
  rc.Feed(D(30, 0));
  // The line from 10 to 30 is flat at 0 and the middle is 5 off, above the threshold 0.5. Time 20
  // is written by the third Feed, so the flag is set without Finish.
  EXPECT_EQ(rc.found, 1);
}

TEST(HisRecompressor, ConvertsIntoTagTypeAndStopsAtFullOutput) {
  HisRecompressor rc;
  rc.Reset(VT_INT32, 2, 0.0f, -1);  // compMode 2 with deviation 0: threshold 0
  // Alternating values: every point deviates, every point is kept.
  for (int i = 0; i < 200; ++i) rc.Feed(D(i, (i % 2) ? 3.7 : -1.2));
  rc.Finish();
  // Neither the remaining Feed calls nor Finish may go past the last slot.
  ASSERT_EQ(rc.outCount, 158u);
  for (uint32_t i = 0; i < rc.outCount; ++i) {
    // Output times are 0 to 157: once full, the output keeps the earliest samples and the later
    // ones are left out.
    EXPECT_EQ(rc.output[i].time, static_cast<QelTime>(i));
    EXPECT_EQ(rc.output[i].type, VT_INT32);
    // The doubles are truncated toward zero on their way into the tag type: 3.7 becomes 3 and -1.2
    // becomes -1.
    EXPECT_EQ(rc.output[i].value.i32, (i % 2) ? 3 : -1);
  }
}

}  // namespace
