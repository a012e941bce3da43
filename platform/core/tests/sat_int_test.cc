// Saturating conversions of doubles and the fixed system values that reach
// stored pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/core/sat_int.h"
#include "platform/core/sys_tables.h"

namespace {

// The round column is what adding 0.5 and then cutting toward zero gives, which is not rounding to
// nearest: -1.7 + 0.5 = -1.2 becomes -1, and -2147483648.0 + 0.5 = -2147483647.5 becomes kMin + 1.
// NaN maps to 0, and values out of range go to the nearer limit.
TEST(SatInt, SaturatesAndTruncates) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    double v;
    int32_t sat;
    int32_t round;
  };
  const Case kCases[] = {
      {0.0, 0, 0},
      {1.7, 1, 2},
      {-1.7, -1, -1},  // (int)(-1.2)
      {-0.4, 0, 0},
      {2.5, 2, 3},
      {std::nan(""), 0, 0},
      {kInf, kMax, kMax},
      {-kInf, kMin, kMin},
      {1e300, kMax, kMax},
      {-1e300, kMin, kMin},
      {2147483646.9, 2147483646, kMax},
      {2147483647.0, kMax, kMax},
      {-2147483648.0, kMin, kMin + 1},
      {-2147483648.9, kMin, kMin},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(plat::SatInt(c.v), c.sat);
    EXPECT_EQ(plat::RoundInt(c.v), c.round);
  }
  EXPECT_EQ(plat::SatInt64(std::nan("")), 0);
  EXPECT_EQ(plat::SatInt64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(plat::SatInt64(-kInf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(plat::SatInt64(-3e9), -3000000000LL);
  // 2^63 is exact as a double and one more than int64_t can hold. The int64_t maximum itself
  // rounds up to this same double, so a limit check written as "greater than" would miss it.
  EXPECT_EQ(plat::SatInt64(9223372036854775808.0), std::numeric_limits<int64_t>::max());
}

TEST(SysTables, ValuesThatReachStoredPictures) {
  EXPECT_EQ(plat::GetSysColor(plat::COLOR_BTNFACE), 0x00C8D0D4u);
  EXPECT_EQ(plat::COLOR_BTNFACE, 15);
  EXPECT_EQ(plat::GetSysColor(9999), 0u);

  // The 60 bytes of the default font as a picture stores it.
  const uint8_t kWant[60] = {
      0xF4, 0xFF, 0xFF, 0xFF,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // height -12
      0x90, 0x01, 0x00, 0x00,                                          // weight 400
      0x00, 0x00, 0x00, 0x86,  0x00, 0x00, 0x00, 0x00,                 // charset 134
      0xCB, 0xCE, 0xCC, 0xE5,                                          // "宋体"
  };
  // The 32 bytes listed are followed by 28 zeros, so the comparison also demands a face name
  // zero-filled after its four GBK bytes.
  LOGFONTA lf = plat::DefaultGuiFont();
  EXPECT_EQ(std::memcmp(&lf, kWant, sizeof(kWant)), 0);
  EXPECT_EQ(RGB(1, 2, 3), 0x00030201u);
  EXPECT_EQ(GetBValue(0x00C8D0D4), 0xC8);
}

}  // namespace
