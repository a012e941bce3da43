/*
 * Runs three kinds of history read and measures how long the library call takes. The day query and
 * the read test hand over a full-size buffer and then cut it to the count reported. The
 * multi-point read instead keeps one item per name, so the same object can be run again for
 * another instant.
 */
#include "tools/manage/his_query.h"

#include <algorithm>
#include <cstring>

#include "apiwrap/qel_time.h"
#include "tools/manage/tool_texts.h"

namespace qel4tool {

// Both ends are included: 2010 and 2349 pass, 2350 does not.
bool YearAllowed(int year) { return year >= 2010 && year <= 2349; }

int HisDayQuery::Run(apiwrap::CQelApi& api, const std::string& tag, int year, int month, int day, int step_seconds,
                     const std::string& expr) {
  // The next midnight, not 24 hours on: a day of a clock change has 23 or
  // 25 of them.
  t0_ = apiwrap::MakeQelTime(year, month, day, 0, 0, 0, 0);
  // On a month's last day this passes a day past its end, such as 32 January, and relies on
  // MakeQelTime to carry it into the next month.
  t1_ = apiwrap::MakeQelTime(year, month, day + 1, 0, 0, 0, 0);
  samples_.assign(kHisMaxSamples, CBaseVal{});
  int count = 0, done = 0;
  Stopwatch sw;
  // QelTime counts tenths of a second, so a step of 60 seconds is passed as 600, and 0 stays 0.
  const int rc = api.QueryHisExp(tag.c_str(), expr.c_str(), t0_, t1_, static_cast<QelTime>(step_seconds) * 10, 0,
                                 samples_.data(), kHisMaxSamples, &count, &done);
  ms_ = sw.StopMs();
  // A failed call leaves no samples, not a buffer of zeroed ones.
  samples_.resize(rc == 0 && count > 0 ? static_cast<size_t>(std::min(count, kHisMaxSamples)) : 0);
  return rc;
}

MultiPointRead::MultiPointRead(const std::vector<std::string>& names) {
  const size_t n = std::min(names.size(), static_cast<size_t>(kMultiPointMax));
  items_.assign(n, CNameBaseVal{});
  // The items start zeroed and the last byte of each name is not written, so a cut name still ends
  // in a zero.
  for (size_t i = 0; i < n; ++i)
    memcpy(items_[i].name, names[i].data(), std::min(names[i].size(), sizeof(items_[i].name) - 1));
}

int MultiPointRead::Run(apiwrap::CQelApi& api, QelTime t, PointMode mode) {
  // Clears the values but keeps the names, so an item the server does not fill cannot show the
  // value of an earlier Run.
  for (CNameBaseVal& it : items_) memset(&it.val, 0, sizeof(it.val));
  const int n = static_cast<int>(items_.size());
  Stopwatch sw;
  int rc;
  if (mode == PointMode::kInterp) rc = api.ReadHis_EX(items_.data(), t, n);
  else rc = api.ReadOrigHis(items_.data(), t, n, mode == PointMode::kBefore ? -1 : 1);
  ms_ = sw.StopMs();
  return rc;
}

int ReadTest(apiwrap::CQelApi& api, const std::string& tag, QelTime t0, std::vector<CBaseVal>* out, double* ms) {
  out->assign(kHisMaxSamples, CBaseVal{});
  int count = 0, done = 0;
  Stopwatch sw;
  const int rc = api.ReadHis(tag.c_str(), t0, kQelTimeLast, 0, 0, out->data(), kHisMaxSamples, &count, &done);
  *ms = sw.StopMs();
  out->resize(rc == 0 && count > 0 ? static_cast<size_t>(std::min(count, kHisMaxSamples)) : 0);
  return rc;
}

}  // namespace qel4tool
