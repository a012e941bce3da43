/*
 * Thins an ascending run of samples by a straight-line test. Reset chooses the test and empties
 * the work area; Feed then grows a window from the last kept point and, when a point leaves the
 * line or the quality changes, passes what must be kept to Emit. Finish closes the run with the
 * window's newest point, which Feed alone would leave out.
 */
#include "server/storage/realtime/recompressor.h"

#include "server/storage/realtime/comp_window.h"

#include <cstring>

void ConvertSample(CBaseVal& dst, const CBaseVal& src) {
  const QelTime t = src.time;  // src may alias dst
  ConvertValue(dst, src);
  dst.time = t;
}

CBaseVal ConvertedSample(const CBaseVal& s, uint8_t type) {
  CBaseVal c{};
  c.type = type;
  ConvertSample(c, s);
  return c;
}

int64_t ValueAsInt64(const CBaseVal& v) {
  switch (v.type) {
    case VT_DIGITAL:
    case VT_INT32: return v.value.i32;
    case VT_FLOAT32: return SaturateToInt64(v.value.f32);
    case VT_INT64: return v.value.i64;
    case VT_FLOAT64: return SaturateToInt64(v.value.f64);
    default: return 0;
  }
}

void HisRecompressor::Reset(int value_type, int comp_mode, float comp_dev, QelTime ref_time) {
  std::memset(output, 0, sizeof(output));
  std::memset(window, 0, sizeof(window));
  // The types are set after the memset because ConvertSample converts into whatever type the slot
  // already carries.
  for (CBaseVal& s : output) s.type = static_cast<uint8_t>(value_type);
  for (CBaseVal& s : window) s.type = static_cast<uint8_t>(value_type);
  outCount = 0;
  winCount = 0;
  type = value_type;
  found = 0;
  refTime = ref_time;
  if (value_type == VT_DIGITAL || comp_mode == 0) {
    mode = 2;
    threshold = 0.00001f;
  } else {
    mode = comp_mode;
    threshold = 0.5f * comp_dev;
  }
}

void HisRecompressor::Emit(const CBaseVal& x) {
  if (outCount >= static_cast<uint32_t>(kRecompOutputMax)) return;  // full: dropped
  ConvertSample(output[outCount], x);
  ++outCount;
  if (x.time == refTime) found = 1;
}

void HisRecompressor::Feed(const CBaseVal& x) {
  if (winCount <= 0) {
    ConvertSample(window[0], x);
    winCount = 1;
    Emit(x);
    return;
  }
  const int n = winCount;
  if (x.time <= window[n - 1].time) return;  // out of order or a repeat
  ConvertSample(window[n], x);
  winCount = n + 1;

  if (x.quality != window[n - 1].quality) {
    // With n equal to 1 the point before x is the anchor, which is already in the output; emitting
    // it again would duplicate it.
    if (n != 1) Emit(window[n - 1]);
    Emit(x);
    ConvertSample(window[0], x);
    winCount = 1;
    return;
  }
  // Anchor and newest point alone have no interior point to test.
  if (winCount == 2) return;

  if (CompressWindowStep(window, winCount, mode == 1, threshold)) Emit(window[0]);
}

void HisRecompressor::Finish() {
  if (winCount > 1 && outCount < static_cast<uint32_t>(kRecompOutputMax)) Emit(window[winCount - 1]);
}
