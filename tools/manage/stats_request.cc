/*
 * Takes one statistics request from typed text to result text. Check stores and tests the
 * arguments, Run makes the call that belongs to the kind given at construction, and ResultText
 * formats the stored answer. Run depends on the arguments and times that Check leaves in the
 * members, so Check must pass first. ResultText needs no call of its own: SetResult can supply the
 * answer instead.
 */
#include "tools/manage/stats_request.h"

#include <utility>

#include "tools/manage/tool_texts.h"
#include "tools/common/tool_front.h"

namespace qel4tool {

namespace {

// For a text of blanks only, the first loop moves a up to b, the second does not run, and the
// result is empty.
std::string StatsTrim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

}  // namespace

std::string StatsRequest::Check(const StatsArgs& args) {
  // Stored before the tests, so after a failed Check the object holds the refused arguments and
  // must not be run.
  args_ = args;
  const size_t expr_max = kind_ == StatsKind::kDuration ? 127 : 500;
  // The edit fields' limits, in the order of the fields.
  std::string msg;
  if (!tools::FitsField(args.tag, 79, &msg) || !tools::FitsField(args.start, 24, &msg) ||
      !tools::FitsField(args.end, 24, &msg) || !tools::FitsField(args.expr, expr_max, &msg))
    return msg;
  if (args.tag.empty()) return Gbk("请填写标签名!");
  if (args.start.empty() || args.end.empty()) return Gbk("请填写时间!");
  // Trimmed after the limit test, so blanks at the ends count towards the limit.
  if (kind_ != StatsKind::kSwitch) args_.expr = StatsTrim(args.expr);
  int y0 = 0, y1 = 0;
  // The word "now" is refused separately, whatever ParseToolTime makes of it.
  if (!ParseToolTime(args.start, &t0_, &y0) || args.start == "now") return Gbk("开始时间格式错误!");
  if (!ParseToolTime(args.end, &t1_, &y1) || args.end == "now") return Gbk("结束时间格式错误!");
  if (y0 < 2010 || y0 > 2350 || y1 < 2010 || y1 > 2350) return Gbk("时间范围请填写2010年到2350年之间!");
  // Exchanged only after all tests, so that the messages above still speak of start and end as
  // they were typed.
  if (t0_ > t1_) std::swap(t0_, t1_);
  return {};
}

int StatsRequest::Run(apiwrap::CQelApi& api) {
  // Starts from an empty result, so a failed call does not leave the previous answer on show.
  r_ = StatsResult{};
  Stopwatch sw;
  int rc = 0;
  switch (kind_) {
    case StatsKind::kMinMax:
      rc = api.GetHisSumExp(args_.tag.c_str(), args_.expr.c_str(), t0_, t1_, &r_.min, &r_.max, &r_.average, &r_.sum,
                            &r_.count);
      break;
    case StatsKind::kDuration:
      rc = api.CountHisExp(args_.tag.c_str(), args_.expr.c_str(), t0_, t1_, &r_.duration, &r_.count);
      break;
    case StatsKind::kSwitch:
      rc = api.CountKstAct(args_.tag.c_str(), t0_, t1_, args_.open_value, args_.closed_value, &r_.count1, &r_.count2);
      break;
  }
  ms_ = sw.StopMs();
  return rc;
}

std::string DurationText(int64_t d) {
  // For d = 37255 this gives h = 1 with 1255 left, m = 2 with 55 left, and s = 5, shown as
  // 3725(1时2分5秒). The odd tenths are dropped.
  const long long h = d / 36000, m = (d % 36000) / 600, s = ((d % 36000) % 600) / 10;
  return Format(Gbk("%lld(%lld时%lld分%lld秒)").c_str(), static_cast<long long>(d / 10), h, m, s);
}

std::string StatsRequest::ResultText(double ms) const {
  switch (kind_) {
    case StatsKind::kMinMax:
      // The arguments must follow the order of the format: elapsed time, then time, quality and
      // value of the minimum, the same for the maximum, then average, sum and count.
      return Format(Gbk("统计完成,耗时 %.3f毫秒\r\n\r\n最小值:时间 %s,QA %s, 值 %s\r\n最大值:时间 %s,QA %s, 值 %s\r\n\r\n"
                        "平均值:%G\r\n累加值:%G\r\n\r\n记录数:%d")
                        .c_str(),
                    ms, FormatQelTime(r_.min.time).c_str(), QualityText(r_.min).c_str(), ValueText(r_.min).c_str(),
                    FormatQelTime(r_.max.time).c_str(), QualityText(r_.max).c_str(), ValueText(r_.max).c_str(),
                    r_.average, r_.sum, r_.count);
    case StatsKind::kDuration:
      return Format(Gbk("统计完成\r\n统计耗时             : %.3f毫秒\r\n满足条件记录秒数     : %s\r\n"
                        "满足条件样本值记录数 : %d 条")
                        .c_str(),
                    ms, DurationText(r_.duration).c_str(), r_.count);
    case StatsKind::kSwitch:
      // count1 is shown as the changes from open to closed and count2 as those from closed to
      // open.
      return Format(Gbk("统计完成,耗时 %.3f毫秒\r\n\r\n分到合变为次数:%d,合到分变为次数:%d").c_str(), ms, r_.count1,
                    r_.count2);
  }
  return {};
}

}  // namespace qel4tool
