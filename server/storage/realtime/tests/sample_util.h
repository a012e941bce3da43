// What the real-time and history tests share: times computed by the C
// library (never by the code under test), and samples, records and tag
// definitions built by hand.
#pragma once

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/qel_types.h"
#include "common/tag_record.h"
#include "common/value_records.h"

namespace hisfix {

// The disk-space seam: far more than a volume needs.
inline int64_t PlentyOfDisk(const char*) { return 100000; }

// Tenths of a UTC date.
inline QelTime UtcTenths(int y, int mo, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return static_cast<QelTime>(timegm(&tm)) * 10;
}
// 00:00 UTC on day 1.
inline QelTime MonthStart(int y, int m) { return UtcTenths(y, m, 1); }

// ---- samples and records ----------------------------------------------------------

inline CBaseVal Sample(QelTime t, uint8_t type, double v, uint8_t quality = 0) {
  CBaseVal s{};
  s.time = t;
  s.type = type;
  s.quality = quality;
  switch (type) {
    case VT_DIGITAL:
    case VT_INT32:
      s.value.i32 = static_cast<int32_t>(v);
      break;
    case VT_FLOAT32:
      s.value.f32 = static_cast<float>(v);
      break;
    case VT_INT64:
      s.value.i64 = static_cast<int64_t>(v);
      break;
    default:
      s.value.f64 = v;
      break;
  }
  return s;
}
inline CBaseVal F64(QelTime t, double v, uint8_t quality = 0) {
  return Sample(t, VT_FLOAT64, v, quality);
}
inline CBaseVal I32(QelTime t, int32_t v, uint8_t quality = 0) {
  CBaseVal s{};
  s.time = t;
  s.type = VT_INT32;
  s.value.i32 = v;
  s.quality = quality;
  return s;
}

// Equal to the byte.
inline bool SameSample(const CBaseVal& a, const CBaseVal& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A string or blob record holding `bytes` (cut at the 1000 data bytes).
inline CVarVal Var(QelTime t, uint8_t type, const std::string& bytes, uint8_t quality = 0) {
  CVarVal r{};
  r.time = t;
  r.type = type;
  r.quality = quality;
  r.length = static_cast<uint16_t>(std::min<size_t>(bytes.size(), kVarDataMax));
  std::memcpy(r.data, bytes.data(), r.length);
  return r;
}

inline std::string RandomText(std::mt19937& rng, size_t n) {
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('!' + rng() % 90);
  return s;
}

inline std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// ---- tags ---------------------------------------------------------------------------

// An archived tag of the given type, named when `name` is given.
inline t_qeltag TagDef(uint32_t id, uint8_t type, const char* name = nullptr) {
  t_qeltag d{};
  d.id = id;
  d.type = type;
  d.archive = 1;
  d.EXCMAX = 600;
  d.COMPMAX = 3600;
  if (name != nullptr) std::strncpy(d.name, name, sizeof d.name - 1);
  return d;
}
// The same, named "tag<id>".
inline t_qeltag NumberedTagDef(uint32_t id, uint8_t type) {
  t_qeltag d = TagDef(id, type);
  std::snprintf(d.name, sizeof d.name, "tag%u", id);
  return d;
}

}  // namespace hisfix
