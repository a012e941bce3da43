// The tool's front without a server: time and value texts, local times on
// the days the clocks change, the statistics' checks and result texts, the
// help text, and the tag list's order and walk.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/manage/stats_request.h"
#include "tools/manage/tag_list.h"
#include "tools/manage/tag_runs.h"
#include "tools/manage/tool_session.h"
#include "tools/manage/tool_texts.h"
#include "common/tests/tz_guard.h"

namespace {

using namespace qel4tool;

// Times count tenths of a second, so the trailing 7 of 17092512007 shows as .700. The rows pin
// both ends of the range: the two limits print as dates, while one tenth below the lower or above
// the upper gives BADTIME. Zero and negative times give an empty text instead.
TEST(ToolTexts, TimesQualitiesAndValues) {
  TzGuard utc("UTC");
  struct Case {
    QelTime t;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {-5, ""},
      {12623039999LL, "BADTIME"},
      {12623040000LL, "2010-01-01 00:00:00.000"},
      {17092512007LL, "2024-03-01 00:00:00.700"},
      {119916288000LL, "2350-01-01 00:00:00.000"},
      {119916288001LL, "BADTIME"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatQelTime(c.t), c.text) << c.t;
  {
    // The range is checked on the stored instant, not on the local date. The lower limit therefore
    // still prints in Shanghai, eight hours later on the clock.
    TzGuard sh("Asia/Shanghai");
    EXPECT_EQ(FormatQelTime(12623040000LL), "2010-01-01 08:00:00.000");
  }
  // A zeroed sample has neither type nor time, and both texts must then be empty. The time set
  // below is what lets the quality appear.
  CBaseVal v{};
  EXPECT_EQ(QualityText(v), "");
  EXPECT_EQ(ValueText(v), "");
  v.time = 17092512000LL;
  v.quality = 192;
  struct Val {
    uint8_t type;
    void (*set)(CBaseVal&);
    const char* text;
  };
  const Val vals[] = {
      {VT_DIGITAL, [](CBaseVal& x) { x.value.i32 = 1; }, "1"},
      {VT_INT32, [](CBaseVal& x) { x.value.i32 = -42; }, "-42"},
      {VT_FLOAT32, [](CBaseVal& x) { x.value.f32 = 2.5f; }, "2.500"},
      {VT_INT64, [](CBaseVal& x) { x.value.i64 = 1234567890123LL; }, "1234567890123"},
      {VT_FLOAT64, [](CBaseVal& x) { x.value.f64 = 1.5e-7; }, "1.5E-07"},
      {VT_STRING, [](CBaseVal& x) { x.value.i64 = 7; }, ""},
  };
  // One sample is reused, so each row sets the type before the union member that type reads. The
  // string row leaves 7 in the union to show that the number does not leak into the text, while
  // its quality still prints.
  for (const Val& c : vals) {
    v.type = c.type;
    c.set(v);
    EXPECT_EQ(ValueText(v), c.text) << int(c.type);
    EXPECT_EQ(QualityText(v), "192");
  }
}

// Each row is entered under its own zone and compared with a fixed UTC count. The two Berlin rows
// are two hours apart on the clock but only 36000 tenths, one real hour, apart in UTC, because the
// clock jumps between them.
TEST(ToolTexts, LocalTimesFollowTheRuleOfTheirOwnDate) {
  struct Case {
    const char* tz;
    const char* text;
    QelTime utc;  // tenths
  };
  const Case cases[] = {
      // New York: EST until 2024-03-10 02:00, EDT after.
      {"America/New_York", "2024-03-09 12:00", 17100036000LL},  // 17:00 UTC
      {"America/New_York", "2024-03-10 03:00:00", 17100540000LL},  // 07:00 UTC
      {"America/New_York", "2024-07-01 12:00:00", 17198496000LL},  // 16:00 UTC
      // Berlin: CET until 2024-03-31 02:00, CEST after.
      {"Europe/Berlin", "2024-03-31 01:00", 17118432000LL},  // 00:00 UTC
      {"Europe/Berlin", "2024-03-31 03:00", 17118468000LL},  // 01:00 UTC
      {"UTC", "2010-1-1", 12623040000LL},
  };
  for (const Case& c : cases) {
    TzGuard tz(c.tz);
    QelTime t = 0;
    int year = 0;
    ASSERT_TRUE(ParseToolTime(c.text, &t, &year)) << c.text;
    EXPECT_EQ(t, c.utc) << c.tz << " " << c.text;
  }
  TzGuard utc("UTC");
  QelTime t = 0;
  // A day the month lacks, an hour past 23 and a plain word must fail, and so must a hexadecimal
  // year, although 0x7E8 equals 2024.
  for (const char* bad : {"", "2024-02-30", "2024-3-1 25:00", "yesterday", "0x7E8-1-1"})
    EXPECT_FALSE(ParseToolTime(bad, &t)) << bad;
  EXPECT_TRUE(ParseToolTime("now", &t));
  // The current time has no fixed value to compare with. The bound, a moment in November 2023,
  // also proves the unit: a count left in seconds would be ten times too small.
  EXPECT_GT(t, 17000000000LL);
}

// Rows with several faults fix which message wins. An 80-byte name is reported although both times
// are empty, an empty name comes before unreadable times, and a bad start comes before a bad end.
// The 127-byte limit on the condition holds for the duration kind, while min/max accepts 128
// bytes.
TEST(StatsRequest, ChecksInTheirOrder) {
  TzGuard utc("UTC");
  struct Case {
    StatsKind kind;
    StatsArgs args;
    const char* msg;  // UTF-8; empty when passing
  };
  const std::string name80(80, 'n');
  const Case cases[] = {
      {StatsKind::kMinMax, {"T", "2024-3-1", "2024-3-2", "", 0, 1}, ""},
      {StatsKind::kMinMax, {name80, "", "", "", 0, 1}, "输入的内容不能超过 79 个字符。"},
      {StatsKind::kDuration, {"T", "2024-3-1", "2024-3-2", std::string(128, 'x'), 0, 1}, "输入的内容不能超过 127 个字符。"},
      {StatsKind::kMinMax, {"T", "2024-3-1", "2024-3-2", std::string(128, 'x'), 0, 1}, ""},
      {StatsKind::kMinMax, {"", "x", "y", "", 0, 1}, "请填写标签名!"},
      {StatsKind::kSwitch, {"T", "", "2024-3-2", "", 0, 1}, "请填写时间!"},
      {StatsKind::kSwitch, {"T", "2024-3-1", "", "", 0, 1}, "请填写时间!"},
      {StatsKind::kMinMax, {"T", "2024-3-x", "bad", "", 0, 1}, "开始时间格式错误!"},
      {StatsKind::kMinMax, {"T", "2024-3-1", "bad", "", 0, 1}, "结束时间格式错误!"},
      {StatsKind::kMinMax, {"T", "2009-12-31", "2024-3-1", "", 0, 1}, "时间范围请填写2010年到2350年之间!"},
      {StatsKind::kMinMax, {"T", "2024-3-1", "2351-1-1", "", 0, 1}, "时间范围请填写2010年到2350年之间!"},
      // 2350-12-31 passes here; the library refuses it (64).
      {StatsKind::kMinMax, {"T", "2024-3-1", "2350-12-31", "", 0, 1}, ""},
  };
  for (const Case& c : cases) {
    StatsRequest r(c.kind);
    EXPECT_EQ(r.Check(c.args), Gbk(c.msg)) << c.msg;
  }
  // The first request gets its times reversed and the second in order. Both must end with the same
  // From and To, the earlier time first, so swapped input is accepted rather than refused.
  StatsRequest a(StatsKind::kMinMax), b(StatsKind::kMinMax);
  ASSERT_EQ(a.Check({"T", "2024-3-2", "2024-3-1 12:00", " val > 1 ", 0, 1}), "");
  ASSERT_EQ(b.Check({"T", "2024-3-1 12:00", "2024-3-2", "val > 1", 0, 1}), "");
  EXPECT_EQ(a.From(), b.From());
  EXPECT_EQ(a.To(), b.To());
  EXPECT_LT(a.From(), a.To());
}

TEST(StatsRequest, ResultTextsByteForByte) {
  TzGuard utc("UTC");
  // The duration is in tenths and the odd half second is dropped: 37265 becomes 3726 whole
  // seconds, which is 3600 + 2 * 60 + 6.
  EXPECT_EQ(DurationText(37265), Gbk("3726(1时2分6秒)"));
  EXPECT_EQ(DurationText(0), Gbk("0(0时0分0秒)"));
  StatsResult r;
  r.min.time = 17092512000LL;
  r.min.type = VT_FLOAT64;
  r.min.value.f64 = -1.5;
  // This is 600 tenths after the minimum, hence 00:01:00 in the expected text.
  r.max.time = 17092512600LL;
  r.max.type = VT_FLOAT64;
  r.max.quality = 3;
  r.max.value.f64 = 250;
  r.average = 12.25;
  r.sum = 1470;
  r.count = 120;
  r.duration = 37265;
  r.count1 = 5;
  r.count2 = 4;
  // All three kinds receive the same filled result, so each text shows which fields its kind
  // picks: extremes, average, sum and count; duration and count; or the two switch counts.
  StatsRequest mm(StatsKind::kMinMax), du(StatsKind::kDuration), sw(StatsKind::kSwitch);
  mm.SetResult(r);
  du.SetResult(r);
  sw.SetResult(r);
  EXPECT_EQ(mm.ResultText(1.25),
            Gbk("统计完成,耗时 1.250毫秒\r\n\r\n最小值:时间 2024-03-01 00:00:00.000,QA 0, 值 -1.5\r\n"
                "最大值:时间 2024-03-01 00:01:00.000,QA 3, 值 250\r\n\r\n平均值:12.25\r\n累加值:1470\r\n\r\n记录数:120"));
  EXPECT_EQ(du.ResultText(0.5), Gbk("统计完成\r\n统计耗时             : 0.500毫秒\r\n满足条件记录秒数     : "
                                    "3726(1时2分6秒)\r\n满足条件样本值记录数 : 120 条"));
  EXPECT_EQ(sw.ResultText(2), Gbk("统计完成,耗时 2.000毫秒\r\n\r\n分到合变为次数:5,合到分变为次数:4"));
}

TEST(StatsRequest, HelpTextIsTheGbkResource) {
  const std::string& h = ExprHelpText();
  // The size is in GBK bytes, not characters. The 14 bytes compared next hold three Chinese
  // characters of two bytes each.
  EXPECT_EQ(h.size(), 1608u);
  // "1.运算符" and a tab, then a line of one tab.
  EXPECT_EQ(h.substr(0, 14), "1.\xD4\xCB\xCB\xE3\xB7\xFB\t\r\n\t\r\n");
  EXPECT_EQ(h.substr(h.size() - 8), "< 600)\r\n");
  EXPECT_EQ(h.find('?'), std::string::npos);
}

TEST(TagList, OrderWalkAndColumns) {
  TagList list;
  const char* names[] = {"b", "A", "c", "a"};
  const float devs[] = {2, 1, 1, 3};
  // Ids run down from 10 to 7, so ordering by id reverses the order of appending and cannot pass
  // by accident.
  for (int i = 0; i < 4; ++i) {
    t_qeltag t{};
    t.id = static_cast<uint32_t>(10 - i);
    strcpy(t.name, names[i]);
    t.COMPDEV = devs[i];
    t.type = VT_FLOAT32;
    list.Append(t);
  }
  auto order = [&] {
    std::string s;
    for (size_t i = 0; i < list.Count(); ++i) s += list.At(i).tag.name;
    return s;
  };
  list.Sort(1, 1);
  EXPECT_EQ(order(), "Aabc");  // unsigned bytes: 'A' < 'a'
  list.Sort(1, 0);
  EXPECT_EQ(order(), "cbaA");
  // A and c share a deviation of 1 and fall back to their names, then come b with 2 and a with 3.
  list.Sort(4, 1);  // the type column orders by COMPDEV, then name
  EXPECT_EQ(order(), "Acba");
  list.Sort(0, 1);
  EXPECT_EQ(order(), "acAb");
  // Rows are marked by their position after the last sort, so these are c and b. The walk must
  // follow the displayed order; the order of appending would give "bc".
  list.At(1).highlight = 1;
  list.At(3).highlight = 1;
  EXPECT_EQ(list.CountSelected(), 2);
  // The cursor starts at zero and is moved on by each call, until a null pointer ends the walk.
  size_t cursor = 0;
  std::string walked;
  while (const TagItem* it = list.NextSelected(&cursor)) walked += it->tag.name;
  EXPECT_EQ(walked, "cb");
  EXPECT_EQ(TagList::HeadText(14), Gbk("存盘"));
  EXPECT_EQ(TagList::HeadText(18), "");
  EXPECT_EQ(list.CellText(0, 0), "7");
  EXPECT_EQ(list.CellText(0, 4), "float32");
  EXPECT_EQ(list.CellText(0, 6), "3.000");
  // Only four rows exist, so row 9 must give an empty text.
  EXPECT_EQ(list.CellText(9, 1), "");
}

TEST(ToolSession, ResultTextsOfEveryCode) {
  // No library is needed for the texts; codes without one show their number.
  apiwrap::CQelApi api;
  EXPECT_EQ(ResultText(api, 35), Gbk("无此权限!"));
  // 300 does not fit in a byte, so the full number must survive into the message.
  EXPECT_EQ(ResultText(api, 300), Gbk("错误代码 300"));
  EXPECT_EQ(ResultText(api, -1), Gbk("错误代码 -1"));
}

// A list is refused as a whole if one word is unknown or empty. The trailing comma in "desc,"
// leaves an empty last word, and an empty list is itself one empty word.
TEST(TagRuns, UpdateWords) {
  struct Case {
    const char* words;
    bool ok;
    TagModifyMask mask;
  };
  const Case cases[] = {{"desc", true, TM_DESC},
                        {"desc,limits", true, TM_DESC | TM_LIMITS},
                        {"all", true, TM_DESC | TM_UNIT | TM_COMP | TM_ARCHIVE | TM_PRECISION | TM_INTERP | TM_LIMITS},
                        {"kind", false, 0},
                        {"desc,", false, 0},
                        {"", false, 0}};
  for (const Case& c : cases) {
    // The junk start value makes sure an accepted list overwrites the mask instead of adding bits
    // to it.
    TagModifyMask m = 0xDEAD;
    EXPECT_EQ(ParseUpdateMask(c.words, &m), c.ok) << c.words;
    if (c.ok) {
      EXPECT_EQ(m, c.mask) << c.words;
    }
  }
}

}  // namespace
