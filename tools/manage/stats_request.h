// StatsRequest: the statistics the server computes over one tag's history
// (extremes, average, sum and count; duration and count of an expression;
// switch actions of a two-state tag): the argument checks in their order,
// the call, and the exact result text.
#pragma once

#include <cstdint>
#include <string>

#include "apiwrap/qel_api.h"
#include "common/qel_types.h"
#include "common/value_records.h"

namespace qel4tool {

enum class StatsKind { kMinMax, kDuration, kSwitch };

struct StatsArgs {
  std::string tag;    // GBK
  std::string start;  // time texts as typed
  std::string end;
  std::string expr;   // GBK; minmax and duration
  int open_value = 0;    // switch
  int closed_value = 1;  // switch
};

// What the server answered.
struct StatsResult {
  CBaseVal min{}, max{};
  double average = 0, sum = 0;
  int count = 0;
  int64_t duration = 0;  // tenths of a second
  int count1 = 0, count2 = 0;
};

class StatsRequest {
 public:
  explicit StatsRequest(StatsKind kind) : kind_(kind) {}

  // The checks in their order: the fields' limits (tag 79 bytes, times 24,
  // expression 500 or 127: "输入的内容不能超过 %d 个字符。"), an empty tag "请填写标签名!", an empty time
  // "请填写时间!", the start's and the end's format "开始时间格式错误!" /
  // "结束时间格式错误!", the years "时间范围请填写2010年到2350年之间!".
  // Empty when they pass; the times are then exchanged when given late-first.
  std::string Check(const StatsArgs& args);
  // The library's result (Check must have passed).
  int Run(apiwrap::CQelApi& api);
  // The result text for the answer, with `ms` as the elapsed time (GBK,
  // lines CR LF).
  std::string ResultText(double ms) const;
  double ElapsedMs() const { return ms_; }
  QelTime From() const { return t0_; }
  QelTime To() const { return t1_; }
  const StatsResult& Result() const { return r_; }
  void SetResult(const StatsResult& r) { r_ = r; }

 private:
  StatsKind kind_;
  StatsArgs args_;
  QelTime t0_ = 0, t1_ = 0;
  StatsResult r_;
  double ms_ = 0;
};

// The duration text's split of tenths of a second: whole seconds, then
// hours, minutes and seconds.
std::string DurationText(int64_t tenths);

// The expression help text (GBK, 1608 bytes, CR LF).
const std::string& ExprHelpText();

}  // namespace qel4tool
