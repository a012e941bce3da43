// The small time and value routines every history command of the tool
// shares: entering a time, writing a sample's time, quality and value as
// text, and the stopwatch of the elapsed times it shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "common/tagfmt/tag_format.h"
#include "tools/common/tool_text.h"

namespace qel4tool {

// Messages are GBK inside and UTF-8 on the console; the tools' own
// conversion of a literal and their printf into a string.
using tools::Format;
using tools::Gbk;

// "Y-M-D[ h:m[:s]]" in local time, or "now" (the current second); the zone's
// own rule for that date decides summer time. False for anything else.
// *year gets the calendar year (for the range checks).
bool ParseToolTime(const std::string& text, QelTime* t, int* year = nullptr);

// Local calendar time, "%04d-%02d-%02d %02d:%02d:%02d.%03d"; empty for
// t <= 0, "BADTIME" outside 2010-01-01 .. 2350-01-01 (both included).
std::string FormatQelTime(QelTime t);
// The quality and value texts are the pictures' own: empty quality for a
// sample without type or time; "%d" (digital, int32), "%.3f" (float32),
// "%lld" (int64), "%G" (float64), empty for anything else; locale-free.
inline std::string QualityText(const CBaseVal& v) { return FormatTagQuality(v); }
inline std::string ValueText(const CBaseVal& v) { return FormatTagValue(v); }

// A comma-separated list of words as the sum of their bits; `all_word`
// (when given) stands for every bit. False for an empty or unknown word.
struct MaskWord {
  const char* word;
  uint32_t bit;
};
bool WordsToMask(const std::string& words, std::span<const MaskWord> table, const char* all_word, uint32_t* mask);

// Elapsed time of one call, shown as milliseconds with three decimals.
class Stopwatch {
 public:
  void Start() { t0_ = std::chrono::steady_clock::now(); }
  double StopMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
  }

 private:
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

}  // namespace qel4tool
