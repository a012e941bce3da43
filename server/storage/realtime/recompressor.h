// The straight-line re-compressor of late samples and the sample operations
// the history code shares. A late or back-filled sample is not simply
// inserted: the neighbouring samples and the new one are fed through this
// small compressor and what it keeps is stored.
#pragma once

#include <cstdint>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "server/storage/realtime/comp_window.h"
#include "server/storage/realtime/value_convert.h"

inline constexpr int kRecompOutputMax = 158;  // kept samples of one run
inline constexpr int kRecompWindowMax = kCompWindowMax;  // points of the line window

// dst's time := src's time; dst's value := src's value converted into dst's
// type (ConvertValue); quality, status and bytes 19..23 copied.
void ConvertSample(CBaseVal& dst, const CBaseVal& src);
// s as a sample of `type` (ConvertSample into an otherwise zero sample).
CBaseVal ConvertedSample(const CBaseVal& s, uint8_t type);
// The same, with the common case (already of that numeric type) inline: the
// sample as it is.
inline CBaseVal SampleAsType(const CBaseVal& s, uint8_t type) {
  if (s.type == type && IsNumericType(type)) return s;
  return ConvertedSample(s, type);
}

// The value read by the sample's own type as a signed 64-bit integer; float
// and double truncate toward zero and saturate (NaN gives 0); any other type
// gives 0.
int64_t ValueAsInt64(const CBaseVal& v);

// Work area of one run: Reset, Feed in ascending time, Finish, then read
// output/outCount and found. Touches nothing but itself and never allocates.
struct HisRecompressor {
  CBaseVal output[kRecompOutputMax];  // samples kept, in time order
  CBaseVal window[kRecompWindowMax];  // window[0] is the anchor, the last kept
  uint32_t outCount;
  int32_t winCount;
  int32_t type;        // the tag's ValueType; every output slot is preset to it
  int32_t mode;        // 1 percent test, anything else absolute
  float threshold;
  int32_t found;       // a sample at refTime was put into the output
  QelTime refTime;     // time of the sample the caller inserts

  // Empties the state and presets every slot's type. DIGITAL tags and
  // compMode 0 use the absolute test with threshold 0.00001; the others
  // compMode and half of compDev.
  void Reset(int value_type, int comp_mode, float comp_dev, QelTime ref_time);
  // Offers the next sample; samples not newer than the window's newest are
  // ignored.
  void Feed(const CBaseVal& x);
  // Keeps the window's newest sample when it is not yet in the output.
  void Finish();

 private:
  void Emit(const CBaseVal& x);
};
