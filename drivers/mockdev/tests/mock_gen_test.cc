// Signal generators: values by type, mode and time, and saturation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/mockdev/mockdev_obj.h"
#include "drivers/mockdev/tests/mock_test_util.h"

namespace {

using mockdev::CMockdevObj;
using mockdev::CTagItem;
using mockdev::CTagVal;

using mockdev::MakeTag;

TEST(Generator, ValueTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int type;
    int mode;
    const char* base;
    float amp;
    QelTime t;
    int produced;
    double expect;  // the value as a double; kNaN: not compared
    double tolerance;
  } cases[] = {
      // Square wave of 600 s, low in the first half, whatever mode and base.
      {VT_DIGITAL, 0, "1", 50, 0, 1, 0, 0},
      {VT_DIGITAL, -1, "", 0, 2999, 1, 0, 0},
      {VT_DIGITAL, 1, "9", 50, 3000, 1, 1, 0},
      {VT_DIGITAL, 0, "1", 50, 5999, 1, 1, 0},
      {VT_DIGITAL, 0, "1", 50, 6000, 1, 0, 0},
      // Ramp of 600 s over base 100 with 20 %.
      {VT_INT32, 0, "100", 20, 0, 1, 100, 0},
      {VT_INT32, 0, "100", 20, 3000, 1, 110, 0},
      {VT_INT32, 0, "100", 20, 5999, 1, 119, 0},
      {VT_INT32, 0, "100", 20, 6000 * 1000 + 3000, 1, 110, 0},
      // Sine of 300 s over base 200 with 50 %.
      {VT_FLOAT32, 1, "200", 50, 0, 1, 200, 0},
      {VT_FLOAT32, 1, "200", 50, 750, 1, 300, 1e-3},
      {VT_FLOAT32, 1, "200", 50, 2250, 1, 100, 1e-3},
      {VT_INT64, 0, "1000", 20, 3000, 1, 1100, 0},
      {VT_INT64, 1, "-1000", 20, 500, 1, -1173, 0},  // -1173.2 truncated toward zero
      {VT_FLOAT64, 1, "2000", 50, 750, 1, 3000, 1e-6},
      {VT_FLOAT64, 0, "0.5", 20, 3000, 1, 0.55, 1e-7},
      // Out of range: saturated, never undefined.
      {VT_INT32, 0, "2000000000", 20, 3000, 1, INT32_MAX, 0},
      {VT_INT32, 0, "-2000000000", 20, 3000, 1, INT32_MIN, 0},
      {VT_INT32, 0, "99999999999", 20, 0, 1, INT32_MAX, 0},     // base text beyond int32
      {VT_INT64, 0, "99999999999", 20, 3000, 1, 2362232011.0, 0},  // the base is 32 bits
      {VT_INT32, 0, "abc", 20, 3000, 1, 0, 0},
      // No value: no mode, or a type without numbers.
      {VT_INT32, -1, "100", 20, 3000, 0, kNaN, 0},
      {VT_FLOAT64, 5, "100", 20, 3000, 0, kNaN, 0},
      {VT_STRING, 0, "100", 20, 3000, 0, kNaN, 0},
      {VT_BLOB, 1, "100", 20, 3000, 0, kNaN, 0},
      {0, 0, "100", 20, 3000, 0, kNaN, 0},
      {9, 0, "100", 20, 3000, 0, kNaN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " mode " << c.mode << " base " << c.base << " t " << c.t);
    CTagVal gen(MakeTag("g", c.type, c.mode, c.base, c.amp));
    EXPECT_EQ(gen.Record().val.quality, 2);
    CNameBaseVal out;
    std::memset(&out, 0xAA, sizeof(out));
    ASSERT_EQ(gen.Generate(c.t, out), c.produced);
    if (!c.produced) {
      EXPECT_EQ(gen.Record().val.quality, 2);
      continue;
    }
    EXPECT_STREQ(out.name, "g");
    EXPECT_EQ(out.val.time, c.t);
    EXPECT_EQ(out.val.type, c.type);
    EXPECT_EQ(out.val.quality, 0);
    double got = 0;
    switch (c.type) {
      case VT_DIGITAL:
      case VT_INT32: got = out.val.value.i32; EXPECT_EQ(out.val.value.raw[4] | out.val.value.raw[7], 0); break;
      case VT_INT64: got = static_cast<double>(out.val.value.i64); break;
      case VT_FLOAT32: got = out.val.value.f32; break;
      case VT_FLOAT64: got = out.val.value.f64; break;
    }
    EXPECT_NEAR(got, c.expect, c.tolerance);
    EXPECT_EQ(std::memcmp(&gen.Record(), &out, sizeof(out)), 0);
  }
}

}  // namespace
