/*
 * Turns tag values, times and qualities into display text and reads leading integers.
 * FormatTagValue picks a number formatter by the type byte, and FormatTagTime goes through the
 * local calendar. The number formatters rest on std::to_chars, which ignores the process locale.
 */
#include "common/tagfmt/tag_format.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/qel_types.h"
#include "common/base_util.h"

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatInt(int32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatInt64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string FormatDoubleG(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  std::string s(buf, r.ptr);
  // to_chars writes lower case, so 1e+06 becomes 1E+06 and inf becomes INF.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string FormatDoubleFixed(double v, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 17) decimals = 17;
  if (!std::isfinite(v)) {
    std::string s = std::isnan(v) ? "nan" : "inf";
    // signbit reads the sign of a NaN as well, so "-nan" is possible beside "-inf".
    return std::signbit(v) ? "-" + s : s;
  }
  // The widest fixed text: 309 integer digits, a sign, a point, 17 decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

int32_t LeadingInt(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  uint32_t u = 0;
  while (i < t.size() && IsDigit(t[i])) u = u * 10u + static_cast<uint32_t>(t[i++] - '0');
  // Negated while still unsigned, so "-2147483648" works although its magnitude does not fit an
  // int32_t.
  if (neg) u = 0u - u;
  return static_cast<int32_t>(u);
}

std::string FormatTagValue(const CBaseVal& v) {
  switch (v.type) {
    case VT_DIGITAL:
    case VT_INT32: return FormatInt(v.value.i32);
    case VT_FLOAT32: return FormatDoubleFixed(v.value.f32, 3);
    case VT_INT64: return FormatInt64(v.value.i64);
    case VT_FLOAT64: return FormatDoubleG(v.value.f64);
    default: return std::string();
  }
}

std::string FormatTagTime(const CBaseVal& v, int offsetSeconds) {
  static const char kBad[] = "BADTIME";
  // Type 0 marks a value without a usable time, so the time field is not looked at.
  if (v.type == 0) return kBad;
  // Tenths of a second; a time near the int64 limits cannot overflow here.
  const int64_t seconds = v.time / 10 + offsetSeconds;
  if (seconds <= 0) return kBad;
  QelCalendar c;
  if (!SecondsToCalendar(seconds, QelZone::kLocal, &c)) return kBad;
  int64_t tenth = v.time % 10;
  if (tenth < 0) tenth += 10;
  char buf[64];
  // Tenths fill three digits: a remainder of 7 prints as ".700".
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second, static_cast<int>(tenth * 100));
  return buf;
}

std::string FormatTagQuality(const CBaseVal& v) {
  if (v.type == 0 || v.time <= 0) return std::string();
  return FormatInt(v.quality);
}
