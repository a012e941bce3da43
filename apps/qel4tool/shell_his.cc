// his TAG [--day Y-M-D] [--step S] [--expr E] | his at TIME [--mode M] TAG... | his readtest TAG START
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/manage/his_query.h"
#include "tools/manage/tool_texts.h"
#include "apps/qel4tool/shell.h"
#include "common/base_util.h"

namespace qel4tool {

namespace {

// The heading is printed even when there are no samples, so the output has the same shape for an
// empty result.
void PrintSamples(const std::vector<CBaseVal>& samples) {
  Shell::Say(Gbk("时标\t质量\t值"));
  for (const CBaseVal& v : samples) Shell::Say(FormatQelTime(v.time) + "\t" + QualityText(v) + "\t" + ValueText(v));
}

// A time argument with the tool's checks: the format (its message given),
// then the years. *year gets the calendar year when asked for.
bool HisTimeArg(const std::string& text, QelTime* t, const char* bad_format_utf8 = "时间格式错误!",
                int* year_out = nullptr) {
  // *t and *year_out may already be set when the year is refused, so callers must go by the result
  // and not by the values.
  int year = 0;
  if (!ParseToolTime(text, t, &year)) {
    Shell::Warn(Gbk(bad_format_utf8));
    return false;
  }
  if (year_out) *year_out = year;
  if (!YearAllowed(year)) {
    Shell::Warn(Gbk("时间范围请填写2010年到2350年之间!"));
    return false;
  }
  return true;
}

int HisAt(Shell& sh, const CmdArgs& a) {
  if (a.Pos().size() < 3) return Usage("his at TIME TAG...");
  // The two words taken off are "at" and the time. The check above guarantees at least three
  // words, so the unsigned subtraction cannot wrap.
  if (a.Pos().size() - 2 > static_cast<size_t>(kMultiPointMax)) return Usage("his at: at most 1000 tags");
  const std::string m = a.Get("--mode", "interp");
  PointMode mode;
  if (m == "interp") mode = PointMode::kInterp;
  else if (m == "before") mode = PointMode::kBefore;
  else if (m == "after") mode = PointMode::kAfter;
  else return Usage("--mode: interp, before or after");
  QelTime t = 0;
  if (!HisTimeArg(a.Pos()[1], &t)) return kExitUsage;
  std::vector<std::string> names;
  for (size_t i = 2; i < a.Pos().size(); ++i) {
    std::string g;
    // All names are converted before the login; one that does not fit ends the command instead of
    // being left out of the table.
    if (!Shell::ArgToGbk(a.Pos()[i], kTagNameLen - 1, "the tag name", &g)) return kExitUsage;
    names.push_back(g);
  }
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  MultiPointRead read(names);
  // Only a failure of the whole read ends here. What a single tag answered is shown in its row and
  // leaves the exit status at kExitDone.
  if (const int rc = read.Run(sh.Api(), t, mode); rc != 0) return sh.Refused(rc);
  // The status column shows what each tag's read answered (67: no data).
  Shell::Say(Gbk("标签名\t时标\t质量\t值\t状态"));
  for (const CNameBaseVal& it : read.Items())
    Shell::Say(std::string(it.name, FieldLen(it.name, sizeof(it.name))) + "\t" + FormatQelTime(it.val.time) + "\t" +
               QualityText(it.val) + "\t" + ValueText(it.val) + "\t" + std::to_string(it.val.status));
  // The time goes to standard error, so standard output holds nothing but the table.
  fprintf(stderr, "%s\n", Format("%.3fms", read.ElapsedMs()).c_str());
  return kExitDone;
}

int HisReadTest(Shell& sh, const CmdArgs& a) {
  if (a.Pos().size() != 3) return Usage("his readtest TAG START");
  std::string tag;
  if (!Shell::ArgToGbk(a.Pos()[1], kTagNameLen - 1, "the tag name", &tag)) return kExitUsage;
  // An empty argument still counts as a word and passes the count above, so it is caught here
  // before the login.
  if (tag.empty()) {
    Shell::Warn(Gbk("请填写标签!"));
    return kExitUsage;
  }
  QelTime t0 = 0;
  if (!HisTimeArg(a.Pos()[2], &t0, "开始时间格式错误!")) return kExitUsage;
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  std::vector<CBaseVal> samples;
  double ms = 0;
  const int rc = ReadTest(sh.Api(), tag, t0, &samples, &ms);
  // samples and ms are used only after a result of 0.
  if (rc != 0) return sh.Refused(rc);
  PrintSamples(samples);
  Shell::Say(Gbk("记 录 数:") + " " + std::to_string(samples.size()));
  Shell::Say(Gbk("读取耗时:") + " " + Format("%.3f ms", ms));
  Shell::Say(Gbk("读取完成"));
  return kExitDone;
}

}  // namespace

int HisCommand(Shell& sh, const std::vector<std::string>& words) {
  CmdArgs a;
  std::string why;
  if (!a.Parse(words, {"--day", "--step", "--expr", "--mode"}, {}, &why)) return Usage(why);
  if (a.Pos().empty()) return Usage("his: a tag, at or readtest");
  // The first word is compared with the subcommands before it is taken as a tag name.
  if (a.Pos()[0] == "at") return HisAt(sh, a);
  if (a.Pos()[0] == "readtest") return HisReadTest(sh, a);
  if (a.Pos().size() != 1) return Usage("his TAG [--day Y-M-D] [--step S] [--expr E]");
  std::string tag, expr;
  if (!Shell::ArgToGbk(a.Pos()[0], kTagNameLen - 1, "the tag name", &tag) ||
      !Shell::ArgToGbk(a.Get("--expr"), kHisExprMax, "the expression", &expr))
    return kExitUsage;
  // Blanks around the expression mean nothing.
  while (!expr.empty() && (expr.front() == ' ' || expr.front() == '\t')) expr.erase(0, 1);
  while (!expr.empty() && (expr.back() == ' ' || expr.back() == '\t')) expr.pop_back();
  // A step outside 0..3600 s is refused with the range, not clamped.
  const std::string step_text = a.Get("--step", "0");
  char* end = nullptr;
  const long step = strtol(step_text.c_str(), &end, 10);
  // "10s" leaves *end at 's' and is refused, as are an empty text and a negative number.
  if (step_text.empty() || *end != '\0' || step < 0 || step > kHisMaxStepSeconds)
    return Usage("--step: whole seconds from 0 to 3600 (0: the stored samples)");
  QelTime day = 0;
  // Without --day the current time is parsed, which gives today.
  if (!HisTimeArg(a.Get("--day", "now"), &day)) return kExitUsage;
  if (const int rc = sh.Login(); rc != kExitDone) return rc;
  QelCalendar local;
  // A QelTime has ten units to the second, so 12345 becomes 1234 seconds here. Only the local
  // year, month and day go into the query; a time of day given with --day has no effect.
  SecondsToCalendar(day / 10, QelZone::kLocal, &local);
  HisDayQuery q;
  const int rc =
      q.Run(sh.Api(), tag, static_cast<int>(local.year), local.month, local.day, static_cast<int>(step), expr);
  if (rc != 0) return sh.Refused(rc);
  PrintSamples(q.Samples());
  // This closing line is no error. It goes to standard error to keep the samples on standard
  // output free of other text.
  Shell::Warn(Format(Gbk("记录:%d,耗时%s").c_str(), static_cast<int>(q.Samples().size()),
                     Format("%.3fms", q.ElapsedMs()).c_str()));
  return kExitDone;
}

}  // namespace qel4tool
