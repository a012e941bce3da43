// The one rule by which a numeric value is copied into a slot of another
// numeric type, and the numeric reading of a slot that the archive tests and
// the re-compressor compare with.
#pragma once

#include <cstdint>

#include "common/value_records.h"

// True for the numeric value types DIGITAL .. FLOAT64.
inline bool IsNumericType(int type) { return type >= VT_DIGITAL && type <= VT_FLOAT64; }

// Converts the 8-byte value slot `src` of type `src_type` into the 8-byte slot
// `dst` of type `dst_type` and returns the type the destination then holds.
// Equal types copy all 8 bytes; otherwise the value is converted and a
// 4-byte result leaves the upper half of the slot 0. Float to integer
// truncates toward zero and saturates: NaN gives 0, values beyond the range
// (infinities included) give the smallest or largest integer. Integer to
// integer keeps the low 32 bits (to DIGITAL/INT32) or sign-extends (to
// INT64). A source outside 1..5 gives 0; a destination outside 1..5 takes
// the source's type and its 8 bytes unchanged.
uint8_t ConvertSlot(uint8_t dst_type, void* dst, uint8_t src_type, const void* src);

// dst.value := src.value converted into dst.type (a dst.type outside 1..5
// takes src's type and value bytes); quality, status and bytes 19..23 are
// copied alongside. The time is left alone.
void ConvertValue(CBaseVal& dst, const CBaseVal& src);

// The value read by the slot's own type (DIGITAL and INT32 as int32, FLOAT32,
// INT64, FLOAT64) and widened to a double; any other type reads as 0.
double SlotAsDouble(uint8_t type, const void* slot);
inline double ValueAsDouble(const CBaseVal& v) { return SlotAsDouble(v.type, v.value.raw); }

// Float to integer with truncation toward zero, saturating (NaN gives 0).
int32_t SaturateToInt32(double d);
int64_t SaturateToInt64(double d);
