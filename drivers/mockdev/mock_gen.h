// CTagVal: the signal generator of one simulated tag (square wave, ramp or
// sine over the tag's base value), made from a tag of the table at Open.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/qel_types.h"
#include "common/sort_item.h"
#include "common/value_records.h"
#include "drivers/mockdev/mock_tag.h"

namespace mockdev {

// Period of the square wave and of the ramp, and of the sine, in tenths.
inline constexpr QelTime kRampPeriod = 6000;
inline constexpr QelTime kSinePeriod = 3000;
// The sine's constant, as the simulation has always used it (not 2 pi).
inline constexpr double kTwoPi = 6.2831852;

class CTagVal : public CSortItem {
 public:
  explicit CTagVal(const CTagItem& tag);

  // The value at time t, a pure function of the tag and t: 1 with the
  // record (name, t, value, type, quality 0) copied to out and kept as the
  // last value; 0 when the tag's type or mode gives no value.
  int Generate(QelTime t, CNameBaseVal& out);
  // What Generate would give at t, without touching the generator.
  int Compute(QelTime t, CNameBaseVal& out) const;

  // A control write: a value of `type` in the first min(len, 8) bytes of
  // value becomes the last value at time t, converted to the tag's type
  // when that is numeric (1..5), else taken over raw with its type.
  // 0 done, 112 for a type outside 1..7.
  int Assign(int type, const void* value, int len, QelTime t);

  const char* Name() const { return m_rec.name; }
  const CNameBaseVal& Record() const { return m_rec; }
  int32_t TagType() const { return m_type; }
  // The tag's index in the table (its DC_GetTagDef index).
  void SetIndex(int index) { m_index = index; }
  int Index() const { return m_index; }

 private:
  CNameBaseVal m_rec{};  // name, last time and value; quality 2 until the first
  int32_t m_type = 0;    // the tag's ValueType (0 and 6, 7 never generate)
  int32_t m_mode = SIM_NONE;
  int32_t m_baseInt = 0;  // base of every type but FLOAT32 and FLOAT64
  float m_baseFloat = 0;  // base of FLOAT32 and FLOAT64 tags
  float m_amplitude = 0;  // percent of the base
  int m_index = 0;
};

// The base text as the generators read it: leading decimal digits of an
// integer (saturating at the int32 range), or a decimal float.
int32_t ParseBaseInt(std::string_view text);
float ParseBaseFloat(std::string_view text);

}  // namespace mockdev
