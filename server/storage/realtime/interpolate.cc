/*
 * Looks up a value by time: ValueInArray finds the first sample not before t, returns it on an
 * exact match, and otherwise hands it and its predecessor to InterpolateAt. There the earlier
 * sample sets the result's type and quality, while the later one supplies only its time and
 * number. On false, out is left untouched.
 */
#include "server/storage/realtime/interpolate.h"

#include <algorithm>

#include "server/storage/realtime/value_convert.h"

namespace {

// The later sample read as a float the way FLOAT32 pages interpolate it
// (an INT64 goes to float directly, not by way of double).
float FloatOf(const CBaseVal& v) {
  switch (v.type) {
    case VT_DIGITAL:
    case VT_INT32: return static_cast<float>(v.value.i32);
    case VT_FLOAT32: return v.value.f32;
    case VT_INT64: return static_cast<float>(v.value.i64);
    case VT_FLOAT64: return static_cast<float>(v.value.f64);
    default: return 0.0f;
  }
}

}  // namespace

bool InterpolateAt(QelTime t, const CBaseVal& p, const CBaseVal& n, CBaseVal& out) {
  if (t < p.time || t > n.time) return false;
  // Here t equals both times; returning p, whatever its type, also keeps span from being zero
  // below.
  if (p.time == n.time) {
    out = p;
    return true;
  }
  if (p.type == 0 || p.type > VT_FLOAT64) return false;

  CBaseVal r{};
  r.time = t;
  r.type = p.type;
  r.quality = p.quality;
  r.status = 0;
  r.reserved1 = 0;
  r.reserved2 = p.reserved2;
  r.value.i64 = 0;
  // Differences in double: exact for every real time, and no signed
  // overflow for damaged ones.
  const double dt = static_cast<double>(t) - static_cast<double>(p.time);
  const double span = static_cast<double>(n.time) - static_cast<double>(p.time);
  switch (p.type) {
    case VT_DIGITAL:
      r.value.i32 = p.value.i32;  // held, not interpolated
      break;
    case VT_INT32: {
      const double pv = static_cast<double>(p.value.i32);
      // With 10 at time 100 and 20 at time 104, t = 103 gives 10 + 3 * 2.5 = 17.5, stored as 17.
      const double v = pv + dt * ((ValueAsDouble(n) - pv) / span);
      r.value.i32 = SaturateToInt32(v);
      break;
    }
    case VT_INT64: {
      const double pv = static_cast<double>(p.value.i64);
      const double v = pv + dt * ((ValueAsDouble(n) - pv) / span);
      r.value.i64 = SaturateToInt64(v);
      break;
    }
    case VT_FLOAT64: {
      const double pv = p.value.f64;
      r.value.f64 = pv + dt * ((ValueAsDouble(n) - pv) / span);
      break;
    }
    case VT_FLOAT32: {
      const double pv = static_cast<double>(p.value.f32);
      // Unlike the other cases, the later value is narrowed to float before the slope is taken.
      const double nv = static_cast<double>(FloatOf(n));
      r.value.f32 = static_cast<float>(pv + dt * ((nv - pv) / span));
      break;
    }
  }
  // Copied only at the end, so out may be the same object as p or n.
  out = r;
  return true;
}

bool ValueInArray(const CBaseVal* samples, int count, QelTime t, CBaseVal& out) {
  if (samples == nullptr || count <= 0) return false;
  // Needs ascending times; among samples with equal times the first is found.
  const CBaseVal* it = std::lower_bound(samples, samples + count, t,
                                        [](const CBaseVal& s, QelTime v) { return s.time < v; });
  const int idx = static_cast<int>(it - samples);
  if (idx < count && samples[idx].time == t) {
    out = samples[idx];
    return true;
  }
  // Index 0 means t precedes the first sample, count that it follows the last.
  if (idx == 0 || idx == count) return false;
  return InterpolateAt(t, samples[idx - 1], samples[idx], out);
}
