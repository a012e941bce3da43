/*
 * Computes the simulated value of one tag from its settings and a time, and takes control writes
 * into the same last-value record. The constructor copies the settings and parses the base text
 * once, so later calls no longer need the table entry. Compute works out a value without changing
 * the object; Generate calls it and keeps the result as the last record. Assign replaces the value
 * in that record, until the next successful Generate overwrites it.
 */
#include "drivers/mockdev/mock_gen.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "drivers/common/drv_def.h"
#include "platform/core/sat_int.h"

namespace mockdev {

namespace {

// The C++ remainder takes the sign of t, so negative times are shifted into 0..period-1: with
// period 6000, -1 becomes 5999. The period must be positive.
QelTime Mod(QelTime t, QelTime period) {
  const QelTime m = t % period;
  return m < 0 ? m + period : m;
}

// double to float without the undefined cast of values beyond its range.
float ToFloat(double v) {
  // NaN fails both comparisons and reaches the cast, which keeps it NaN.
  if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace

// Reading stops at the first character that is not a digit: " -12.7" gives -12, "1e3" gives 1, and
// an empty or non-numeric text gives 0.
int32_t ParseBaseInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Stopping only above 2147483648 lets -2147483648 be read exactly, and keeps v far from the
    // int64 limit however many digits follow.
    if (v > int64_t{INT32_MAX} + 1) break;  // saturates below
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

float ParseBaseFloat(std::string_view text) {
  const std::string s(text);
  return std::strtof(s.c_str(), nullptr);
}

CTagVal::CTagVal(const CTagItem& tag) {
  // Zeroing first gives the name copied below its terminating zero; Name() hands it out as a C
  // string.
  std::memset(&m_rec, 0, sizeof(m_rec));
  const std::string name = CutGbk(tag.name, kMaxNameBytes);
  std::memcpy(m_rec.name, name.data(), name.size());
  m_type = tag.type;
  m_rec.val.type = static_cast<uint8_t>(tag.type);
  m_rec.val.quality = 2;
  m_mode = tag.mode;
  m_amplitude = tag.amplitude;
  // Only the base that fits the type is set; the other stays 0. Compute must read the same one for
  // each type.
  if (tag.type == VT_FLOAT32 || tag.type == VT_FLOAT64) {
    m_baseFloat = ParseBaseFloat(tag.base);
  } else {
    m_baseInt = ParseBaseInt(tag.base);
  }
}

int CTagVal::Compute(QelTime t, CNameBaseVal& out) const {
  CBaseVal v{};
  v.time = t;
  v.type = static_cast<uint8_t>(m_type);
  v.quality = 0;
  if (m_type == VT_DIGITAL) {
    // Mode, base and amplitude play no part here: t = 2999 gives 0, t = 3000 gives 1, and t = 6000
    // starts over at 0.
    v.value.i32 = Mod(t, kRampPeriod) >= kRampPeriod / 2 ? 1 : 0;
  } else {
    double g = 0;
    const double amplitude = m_amplitude;
    if (m_mode == SIM_LINE) {
      // g is the fraction of the base to add. It climbs from 0 towards amplitude / 100: base 100,
      // amplitude 20 and t = 3000 give g = 0.1 and the value 110.
      g = amplitude / 100.0 * static_cast<double>(Mod(t, kRampPeriod)) / static_cast<double>(kRampPeriod);
    } else if (m_mode == SIM_SIN) {
      // Swings to both sides of the base: base 200 and amplitude 50 give about 300 at t = 750 and
      // about 100 at t = 2250.
      g = std::sin(kTwoPi * static_cast<double>(Mod(t, kSinePeriod)) / static_cast<double>(kSinePeriod)) *
          amplitude / 100.0;
    } else {
      return 0;
    }
    // As g scales the base, a base of 0 gives 0 at every time, and a negative base turns the ramp
    // downwards.
    const double bi = m_baseInt;
    const double bf = m_baseFloat;
    switch (m_type) {
      case VT_INT32: v.value.i32 = plat::SatInt(bi + g * bi); break;
      case VT_INT64: v.value.i64 = plat::SatInt64(bi + g * bi); break;
      case VT_FLOAT32: v.value.f32 = ToFloat(bf + g * bf); break;
      case VT_FLOAT64: v.value.f64 = bf + g * bf; break;
      default: return 0;
    }
  }
  // out is written only after type and mode were accepted, so a return of 0 leaves it as it was.
  std::memcpy(out.name, m_rec.name, sizeof(out.name));
  out.val = v;
  return 1;
}

int CTagVal::Generate(QelTime t, CNameBaseVal& out) {
  if (!Compute(t, out)) return 0;
  m_rec.val = out.val;
  return 1;
}

int CTagVal::Assign(int type, const void* value, int len, QelTime t) {
  if (type < VT_DIGITAL || type > VT_BLOB) return kCtrlBadType;
  CBaseVal in{};
  // Null or an empty length writes zero, and a short value is filled up with zero bytes. len is
  // tested before the cast, so a negative one never becomes a huge size.
  if (value && len > 0) std::memcpy(in.value.raw, value, std::min<size_t>(static_cast<size_t>(len), 8));
  m_rec.val.time = t;
  m_rec.val.quality = 0;
  if (m_type < VT_DIGITAL || m_type > VT_FLOAT64) {
    // Tags without a numeric type take the value as it came.
    m_rec.val.type = static_cast<uint8_t>(type);
    std::memcpy(m_rec.val.value.raw, in.value.raw, 8);
    return kCtrlOk;
  }
  CBaseVal& v = m_rec.val;
  // Clearing all eight bytes keeps a 4-byte result from sitting beside remains of a wider value.
  // It also makes a string or blob written to a numeric tag come out as 0.
  std::memset(v.value.raw, 0, 8);
  v.type = static_cast<uint8_t>(m_type);
  switch (m_type) {
    case VT_DIGITAL:
    case VT_INT32:
      switch (type) {
        case VT_DIGITAL: case VT_INT32: v.value.i32 = in.value.i32; break;
        case VT_FLOAT32: v.value.i32 = plat::SatInt(in.value.f32); break;
        // Unlike the float cases this does not go through SatInt: 4294967297 is stored as 1.
        case VT_INT64: v.value.i32 = static_cast<int32_t>(in.value.i64); break;  // low 32 bits
        case VT_FLOAT64: v.value.i32 = plat::SatInt(in.value.f64); break;
        default: break;
      }
      break;
    case VT_INT64:
      switch (type) {
        case VT_DIGITAL: case VT_INT32: v.value.i64 = in.value.i32; break;
        case VT_FLOAT32: v.value.i64 = plat::SatInt64(in.value.f32); break;
        case VT_INT64: v.value.i64 = in.value.i64; break;
        case VT_FLOAT64: v.value.i64 = plat::SatInt64(in.value.f64); break;
        default: break;
      }
      break;
    case VT_FLOAT32:
      switch (type) {
        case VT_DIGITAL: case VT_INT32: v.value.f32 = static_cast<float>(in.value.i32); break;
        case VT_FLOAT32: v.value.f32 = in.value.f32; break;
        case VT_INT64: v.value.f32 = static_cast<float>(in.value.i64); break;
        case VT_FLOAT64: v.value.f32 = ToFloat(in.value.f64); break;
        default: break;
      }
      break;
    case VT_FLOAT64:
      switch (type) {
        case VT_DIGITAL: case VT_INT32: v.value.f64 = in.value.i32; break;
        case VT_FLOAT32: v.value.f64 = in.value.f32; break;
        case VT_INT64: v.value.f64 = static_cast<double>(in.value.i64); break;
        case VT_FLOAT64: v.value.f64 = in.value.f64; break;
        default: break;
      }
      break;
  }
  return kCtrlOk;
}

}  // namespace mockdev
