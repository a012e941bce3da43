#include "server/storage/realtime/value_convert.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/byte_io.h"

namespace {

// A 4-byte result with the upper half of the slot cleared, so that equal
// values always have equal slots (the page packer stores only the low half).
void Store4(void* dst, const void* src4) {
  std::memset(dst, 0, 8);
  std::memcpy(dst, src4, 4);
}

}  // namespace

int32_t SaturateToInt32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);  // truncates toward zero, now in range
}

int64_t SaturateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint8_t ConvertSlot(uint8_t dst_type, void* dst, uint8_t src_type, const void* src) {
  if (!IsNumericType(dst_type) || dst_type == src_type) {
    std::memmove(dst, src, 8);
    return IsNumericType(dst_type) ? dst_type : src_type;
  }
  const bool src_ok = IsNumericType(src_type);
  switch (dst_type) {
    case VT_DIGITAL:
    case VT_INT32: {
      int32_t r = 0;
      if (src_type == VT_FLOAT32) r = SaturateToInt32(LoadRaw<float>(src));
      else if (src_type == VT_FLOAT64) r = SaturateToInt32(LoadRaw<double>(src));
      else if (src_ok) r = LoadRaw<int32_t>(src);  // DIGITAL, INT32, INT64: the low 32 bits
      Store4(dst, &r);
      break;
    }
    case VT_FLOAT32: {
      float r = 0.0f;
      if (src_type == VT_DIGITAL || src_type == VT_INT32) r = static_cast<float>(LoadRaw<int32_t>(src));
      else if (src_type == VT_INT64) r = static_cast<float>(LoadRaw<int64_t>(src));
      // Beyond the float range this rounds to an infinity (IEEE rounding).
      else if (src_type == VT_FLOAT64) r = static_cast<float>(LoadRaw<double>(src));
      Store4(dst, &r);
      break;
    }
    case VT_INT64: {
      int64_t r = 0;
      if (src_type == VT_DIGITAL || src_type == VT_INT32) r = LoadRaw<int32_t>(src);
      else if (src_type == VT_FLOAT32) r = SaturateToInt64(LoadRaw<float>(src));
      else if (src_type == VT_FLOAT64) r = SaturateToInt64(LoadRaw<double>(src));
      std::memcpy(dst, &r, 8);
      break;
    }
    case VT_FLOAT64: {
      double r = src_ok ? SlotAsDouble(src_type, src) : 0.0;
      std::memcpy(dst, &r, 8);
      break;
    }
  }
  return dst_type;
}

void ConvertValue(CBaseVal& dst, const CBaseVal& src) {
  uint8_t slot[8];
  dst.type = ConvertSlot(dst.type, slot, src.type, src.value.raw);
  std::memcpy(dst.value.raw, slot, 8);
  dst.quality = src.quality;
  dst.status = src.status;
  dst.reserved1 = src.reserved1;
  dst.reserved2 = src.reserved2;
}

double SlotAsDouble(uint8_t type, const void* slot) {
  switch (type) {
    case VT_DIGITAL:
    case VT_INT32: return LoadRaw<int32_t>(slot);
    case VT_FLOAT32: return LoadRaw<float>(slot);
    case VT_INT64: return static_cast<double>(LoadRaw<int64_t>(slot));
    case VT_FLOAT64: return LoadRaw<double>(slot);
    default: return 0.0;
  }
}
