// Conversions from doubles that come from files, zoom factors and user input
// to pixel integers. A plain cast of NaN or of a value beyond the target
// range is undefined; these saturate instead.
#pragma once

#include <cstdint>

namespace plat {

// Truncates toward zero like a cast; NaN gives 0, values beyond the range
// give INT32_MIN / INT32_MAX (infinities included).
int32_t SatInt(double v);
// The drawing code's "(int)(v + 0.5)": adds one half, then truncates toward
// zero with saturation (so -1.7 gives -1, not -2).
int32_t RoundInt(double v);
// As SatInt, to 64 bits.
int64_t SatInt64(double v);

}  // namespace plat
