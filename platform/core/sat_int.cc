/*
 * Settles NaN and both range ends by comparison first, so that the final cast sees only values the
 * target type can hold.
 */
#include "platform/core/sat_int.h"

#include <cmath>
#include <limits>

namespace plat {

int32_t SatInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// 2.5 gives 3, while -0.7 becomes -0.2 and gives 0.
int32_t RoundInt(double v) { return SatInt(v + 0.5); }

int64_t SatInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it converts.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace plat
