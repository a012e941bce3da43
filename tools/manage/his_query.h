// The history reads of the tool: one tag's local day (stored samples, one
// value per step, or the samples an expression lets through), many tags at
// one instant, and the read test of up to 100000 stored samples.
#pragma once

#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/qel_types.h"
#include "common/value_records.h"

namespace qel4tool {

inline constexpr int kHisMaxSamples = 100000;
inline constexpr int kHisMaxStepSeconds = 3600;
inline constexpr int kMultiPointMax = 1000;
inline constexpr size_t kHisExprMax = 500;
// The last instant the server accepts (2350-01-01 00:00:00 UTC).
inline constexpr QelTime kQelTimeLast = 119916288000LL;

// The years a time may name: "时间范围请填写2010年到2350年之间!" otherwise.
bool YearAllowed(int year);

class HisDayQuery {
 public:
  // The local day y-m-d from its midnight to the next one (23 or 25 hours
  // on the days the clocks change), step 0 (stored samples) or seconds,
  // the expression (empty for none). The library's result.
  int Run(apiwrap::CQelApi& api, const std::string& tag, int year, int month, int day, int step_seconds,
          const std::string& expr);
  const std::vector<CBaseVal>& Samples() const { return samples_; }
  QelTime From() const { return t0_; }
  QelTime To() const { return t1_; }
  double ElapsedMs() const { return ms_; }

 private:
  std::vector<CBaseVal> samples_;
  QelTime t0_ = 0, t1_ = 0;
  double ms_ = 0;
};

// How a multi-point read picks the value of each tag.
enum class PointMode { kInterp = 0, kBefore = 1, kAfter = 2 };

class MultiPointRead {
 public:
  // At most kMultiPointMax names (GBK, at most 79 bytes each, cut at the
  // field without running past it).
  explicit MultiPointRead(const std::vector<std::string>& names);
  // The library's result; items the server does not fill read value 0 and
  // status 67 (interpolation) or stay as sent.
  int Run(apiwrap::CQelApi& api, QelTime t, PointMode mode);
  const std::vector<CNameBaseVal>& Items() const { return items_; }
  double ElapsedMs() const { return ms_; }

 private:
  std::vector<CNameBaseVal> items_;
  double ms_ = 0;
};

// The read test: stored samples of one tag from t0 to the last instant the
// server accepts, at most kHisMaxSamples.
int ReadTest(apiwrap::CQelApi& api, const std::string& tag, QelTime t0, std::vector<CBaseVal>* out, double* ms);

}  // namespace qel4tool
