// qel4tool's history, statistics, volume, account and role commands
// against the real daemon, over history written by the test itself.
#include <gtest/gtest.h>

#include <regex>

#include "apps/qel4tool/tests/tool_e2e.h"
#include "apps/qelacq/tests/acq_e2e.h"
#include "tools/common/tool_text.h"

namespace {

using namespace tool_e2e;
using acq_e2e::Q;
using tools::Format;


// 2024-03-01 00:00:00 UTC.
constexpr int64_t kDay = 1709251200;

// Builds one history sample. Whatever is not VT_FLOAT64 goes through the i32 member, so a double
// given for an integer or digital sample loses its fraction.
CBaseVal Sample(int64_t secs, uint8_t type, double v, uint8_t quality = 0) {
  CBaseVal s{};
  // The time is kept in tenths of a second: kDay becomes 17092512000.
  s.time = secs * 10;
  s.type = type;
  s.quality = quality;
  if (type == VT_FLOAT64) s.value.f64 = v;
  else s.value.i32 = static_cast<int32_t>(v);
  return s;
}

// "h.f": the minute i of 2024-03-01 (UTC) holds i, quality 0 on even
// minutes and 1 on odd ones.
void WriteDay(Db& db) {
  db.MakeTag("h.f", VT_FLOAT64);
  std::vector<CBaseVal> s;
  // The index gives both value and quality, so a result row can be checked from its minute alone:
  // 23:59 is i = 1439, value 1439, quality 1.
  for (int i = 0; i < 1440; ++i) s.push_back(Sample(kDay + i * 60, VT_FLOAT64, i, static_cast<uint8_t>(i % 2)));
  db.WriteSamples("h.f", s);
}

// The elapsed-time figures of a result text, as "#".
std::string NoTimes(const std::string& s) {
  // The group keeps the words before the figure, so "耗时 12.345毫秒" becomes "耗时 #毫秒". The pattern
  // wants exactly three decimals; a figure printed otherwise stays as it is and the comparison
  // fails.
  return std::regex_replace(s, std::regex("(耗时 )[0-9]+\\.[0-9]{3}"), "$1#");
}

TEST(Qel4toolHis, RawSteppedAndFilteredDays) {
  Db db;
  ASSERT_TRUE(db.Start());
  WriteDay(db);
  ToolOut r = db.Tool("his h.f --day 2024-03-01");
  ASSERT_EQ(r.rc, 0) << r.err;
  auto lines = Lines(r.out);
  // One heading line and 1440 samples. The table goes to standard output while the count and
  // elapsed time go to standard error, so the output can be piped without the summary.
  ASSERT_EQ(lines.size(), 1441u);
  EXPECT_EQ(lines[0], U("时标\t质量\t值"));
  EXPECT_EQ(lines[1], "2024-03-01 00:00:00.000\t0\t0");
  EXPECT_EQ(lines[1440], "2024-03-01 23:59:00.000\t1\t1439");
  EXPECT_NE(r.err.find(U("记录:1440,耗时")), std::string::npos) << r.err;

  r = db.Tool("his h.f --day 2024-03-01 --step 3600");
  ASSERT_EQ(r.rc, 0) << r.err;
  lines = Lines(r.out);
  // At least 25 lines, because the loop checks the heading's 24 followers and leaves open whether
  // further rows come after 23:00.
  ASSERT_GE(lines.size(), 25u);
  for (size_t i = 1; i <= 24; ++i) {
    const auto c = Cells(lines[i]);
    // Row i belongs to hour i - 1: row 24 is 23:00 and holds minute 23 * 60 = 1380.
    EXPECT_EQ(c[0], Format("2024-03-01 %02d:00:00.000", static_cast<int>(i - 1)));
    EXPECT_EQ(c[2], std::to_string((i - 1) * 60));
  }
  // A step of 3600 was taken above; one second more is refused as a usage error.
  EXPECT_EQ(db.Tool("his h.f --day 2024-03-01 --step 3601").rc, 2);

  // The comparison is strict, so minute 100 itself is left out and 102 is the first even one:
  // (1438 - 102) / 2 + 1 = 669 rows.
  r = db.Tool("his h.f --day 2024-03-01 --expr " + Q(" val > 100.0 && qa == 0 "));
  ASSERT_EQ(r.rc, 0) << r.err;
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u + 669u);  // even minutes 102 .. 1438
  EXPECT_EQ(Cells(lines[1])[2], "102");
  EXPECT_EQ(Cells(lines[669])[2], "1438");
  // A broken expression ends with status 1, not with the 2 that refused arguments give.
  r = db.Tool("his h.f --day 2024-03-01 --expr " + Q("val >"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(r.err.empty());

  // A day without data, and a tag that does not exist: the library's text.
  r = db.Tool("his nosuch --day 2024-03-01");
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(r.err.empty());

  // The read test reads to the last instant the server takes, also west of
  // UTC, where local 2350-01-01 lies beyond it.
  for (const char* tz : {"UTC", "America/New_York"}) {
    // Noon of 29 February is 12:00 UTC or, in New York, 17:00 UTC. Both lie before the first
    // sample, so the same 1440 records are expected in either zone.
    r = db.Tool("his readtest h.f " + Q("2024-02-29 12:00"), Admin(), tz);
    ASSERT_EQ(r.rc, 0) << tz << r.err;
    lines = Lines(r.out);
    // Three closing lines follow the samples; the first holds the count and the last the end
    // message.
    ASSERT_EQ(lines.size(), 1u + 1440u + 3u) << tz;
    EXPECT_EQ(lines[1441], U("记 录 数: 1440"));
    EXPECT_EQ(lines[1443], U("读取完成"));
  }
}

TEST(Qel4toolHis, DaysOfAClockChangeHaveTheirOwnLength) {
  Db db;
  ASSERT_TRUE(db.Start());
  db.MakeTag("dst", VT_INT32);
  // Every minute from 2024-03-09 to 2024-04-02 (UTC).
  std::vector<CBaseVal> s;
  // The data starts on 2024-03-09 00:00 UTC and runs for 24 days, so that the local days below,
  // which begin and end at other UTC hours, lie wholly inside it.
  const int64_t from = kDay + 8 * 86400;
  for (int64_t t = from; t < from + 24 * 86400; t += 60) s.push_back(Sample(t, VT_INT32, static_cast<double>((t - from) / 60)));
  db.WriteSamples("dst", s);
  struct Case {
    const char* tz;
    const char* day;
    size_t minutes;
    const char* first;
    const char* last;
  };
  // New York's 10 March runs from 05:00 UTC to 04:00 UTC of the next day, 23 hours or 1380 rows.
  // Taking a day as a fixed 86400 seconds would add 60 rows of 11 March. That day, with its usual
  // 24 hours, is the control.
  const Case cases[] = {
      {"America/New_York", "2024-03-10", 23 * 60, "2024-03-10 00:00:00.000", "2024-03-10 23:59:00.000"},
      {"America/New_York", "2024-03-11", 24 * 60, "2024-03-11 00:00:00.000", "2024-03-11 23:59:00.000"},
      {"Europe/Berlin", "2024-03-31", 23 * 60, "2024-03-31 00:00:00.000", "2024-03-31 23:59:00.000"},
  };
  for (const Case& c : cases) {
    const ToolOut r = db.Tool(std::string("his dst --day ") + c.day, Admin(), c.tz);
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1 + c.minutes) << c.tz << " " << c.day;
    EXPECT_EQ(Cells(lines[1])[0], c.first);
    EXPECT_EQ(Cells(lines.back())[0], c.last);
  }
}

TEST(Qel4toolHis, AThousandTagsAtOneInstantInThreeModes) {
  Db db;
  ASSERT_TRUE(db.Start());
  qel_test::TempDir dir("qel4tool_mp");
  std::string rows;
  // The ON falls in the fourteenth column, the archive switch; the columns after it are left out.
  for (int i = 0; i < 999; ++i) rows += Format("m.%03d,,,float64,no,,,,,,,,,ON\r\n", i);  // archived
  rows += "m.none,,,float64,no,,,,,,,,,ON\r\n";
  ASSERT_TRUE(dir.Write("t.csv", TagTable(rows)));
  ASSERT_EQ(db.Tool("tags import " + Q(dir.File("t.csv"))).rc, 0);
  const int64_t at = kDay + 3600;
  std::string names;
  for (int i = 0; i < 999; ++i) {
    const std::string n = Format("m.%03d", i);
    // The two samples lie ten seconds either side of the instant, with values i and i + 2. For
    // m.005 the modes must therefore give 5 before, 7 after and 6 halfway between.
    db.WriteSamples(n.c_str(), {Sample(at - 10, VT_FLOAT64, i), Sample(at + 10, VT_FLOAT64, i + 2)});
    names += " " + n;
  }
  // Named last, the tag without samples is expected in the last row, since the result keeps the
  // order of the arguments.
  names += " m.none";
  struct Case {
    const char* mode;
    int offset;        // value = index + offset
    const char* time;  // of the sample
  };
  const Case cases[] = {{"interp", 1, "2024-03-01 01:00:00.000"},
                        {"before", 0, "2024-03-01 00:59:50.000"},
                        {"after", 2, "2024-03-01 01:00:10.000"}};
  for (const Case& c : cases) {
    // The command passes through a shell, so the quotes keep date and hour one argument. The names
    // bring their own leading blank.
    const ToolOut r = db.Tool(std::string("his at '2024-03-01 01:00' --mode ") + c.mode + names);
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1001u) << c.mode;
    EXPECT_EQ(lines[0], U("标签名\t时标\t质量\t值\t状态"));
    for (int i = 0; i < 999; ++i) {
      const auto cells = Cells(lines[static_cast<size_t>(i) + 1]);
      ASSERT_EQ(cells.size(), 5u);
      EXPECT_EQ(cells[0], Format("m.%03d", i));
      EXPECT_EQ(cells[1], c.time) << c.mode;
      EXPECT_EQ(cells[3], std::to_string(i + c.offset)) << c.mode;
      EXPECT_EQ(cells[4], "0");
    }
    const auto none = Cells(lines[1000]);
    EXPECT_EQ(none[0], "m.none");
    // No sample: no time, quality or value is shown.
    EXPECT_EQ(none[1] + none[2] + none[3], "") << lines[1000];
  }
  EXPECT_EQ(db.Tool("his at 2009-12-31 m.000").rc, 2);
}

TEST(Qel4toolStats, ResultTextsOverKnownData) {
  Db db;
  ASSERT_TRUE(db.Start());
  WriteDay(db);
  db.MakeTag("sw", VT_DIGITAL);
  std::vector<CBaseVal> s;
  // Ten values 0, 1, 0, 1 and so on, ending in 1: five rises and four falls.
  for (int i = 0; i < 10; ++i) s.push_back(Sample(kDay + i * 60, VT_DIGITAL, i % 2));
  db.WriteSamples("sw", s);

  ToolOut r = db.Tool("stats minmax h.f '2024-03-01' '2024-03-02'");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The sum of 0 to 1439 is 1439 * 1440 / 2 = 1036080, printed with six significant digits, and
  // the mean is 719.5.
  EXPECT_EQ(NoTimes(r.out), U("统计完成,耗时 #毫秒\n\n最小值:时间 2024-03-01 00:00:00.000,QA 0, 值 0\n"
                              "最大值:时间 2024-03-01 23:59:00.000,QA 1, 值 1439\n\n平均值:719.5\n累加值:1.03608E+06\n\n"
                              "记录数:1440\n"));
  // The same with the times the wrong way round.
  const ToolOut swapped = db.Tool("stats minmax h.f '2024-03-02' '2024-03-01'");
  EXPECT_EQ(NoTimes(swapped.out), NoTimes(r.out));

  r = db.Tool("stats duration h.f 2024-03-01 2024-03-02 --expr " + Q("qa == 0"));
  ASSERT_EQ(r.rc, 0) << r.err;
  // Quality 0 holds on the 720 even minutes. The duration itself is checked for its form alone.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(U("满足条件样本值记录数 : 720 条")))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("[0-9]+\\([0-9]+" + U("时") + "[0-9]+" + U("分") + "[0-9]+" +
                                                  U("秒") + "\\)")))
      << r.out;

  r = db.Tool("stats switch sw 2024-03-01 2024-03-02");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(NoTimes(r.out), U("统计完成,耗时 #毫秒\n\n分到合变为次数:5,合到分变为次数:4\n"));
  // With the meaning of 0 and 1 exchanged, the same data gives the two counts in exchanged places.
  r = db.Tool("stats switch sw 2024-03-01 2024-03-02 --open 1 --closed 0");
  EXPECT_EQ(NoTimes(r.out), U("统计完成,耗时 #毫秒\n\n分到合变为次数:4,合到分变为次数:5\n"));

  // Checks before the call, and the library's refusal of 2350-12-31.
  r = db.Tool("stats minmax h.f '' 2024-03-02");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, U("请填写时间!\n"));
  r = db.Tool("stats minmax h.f 2024-03-01 2350-12-31");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, U("时标错误!\n"));
  // Empty input means no password line, so this also shows that the help text needs no login.
  r = db.Tool("stats help", "");
  EXPECT_EQ(r.rc, 0);
  // The length counts UTF-8 bytes: two for "1.", nine for the three Chinese characters and four
  // for the tabs and line ends.
  EXPECT_EQ(r.out.substr(0, 15), U("1.运算符\t\n\t\n"));
}

TEST(Qel4toolAdmin, VolumesAccountsAndRoles) {
  Db db;
  ASSERT_TRUE(db.Start());
  WriteDay(db);
  // A sample of now makes the volume of the current month.
  db.WriteSamples("h.f", {Sample(time(nullptr), VT_FLOAT64, 1)});
  ToolOut r = db.Tool("vol list");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(Lines(r.out).at(0), U("卷标\t文件名\t状态"));
  EXPECT_NE(r.out.find("202403\tqe202403.vol\tONLINE\n"), std::string::npos) << r.out;
  // The current month is online too (the server made it at start).
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  // Volumes are named by UTC year and month. tm_mon starts at 0, so March 2024 gives 2024 * 100 +
  // 2 + 1 = 202403.
  EXPECT_NE(r.out.find(Format("%d\tqe%d.vol\tONLINE", (utc.tm_year + 1900) * 100 + utc.tm_mon + 1,
                              (utc.tm_year + 1900) * 100 + utc.tm_mon + 1)),
            std::string::npos)
      << r.out;

  // Without --yes the volume is left alone; the next command still finds it online.
  EXPECT_EQ(db.Tool("vol unload 202403").rc, 2);
  EXPECT_EQ(db.Tool("vol load 202403").err, U("该卷已经是ONLINE(在线状态)!\n"));
  EXPECT_EQ(db.Tool("vol load 209901").err, U("请选择一个卷!\n"));
  r = db.Tool("vol unload 202403 --yes");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, U("卷<202403>成功卸载!\n"));
  // The samples of an unloaded volume cannot be read, and the same query works again once it is
  // loaded. These steps build on each other and must keep their order.
  r = db.Tool("his h.f --day 2024-03-01");
  EXPECT_EQ(r.rc, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(db.Tool("vol unload 202403 --yes").err, U("该卷不是在线状态,无需再卸载!\n"));
  r = db.Tool("vol load 202403");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, U("卷<202403>成功加载!\n"));
  EXPECT_EQ(db.Tool("his h.f --day 2024-03-01").rc, 0);

  // Roles and accounts.
  r = db.Tool("role add readers --desc " + Q("只读") + " --rights read");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(db.Tool("role add readers").err, U("角色重复!\n"));
  EXPECT_EQ(db.Tool("role add administrators").err, U("administrators已存在!\n"));
  EXPECT_EQ(db.Tool("role modify administrators --rights read").err, U("不能修改默认的管理组角色!\n"));
  r = db.Tool("role list");
  EXPECT_NE(r.out.find(U("readers\t只读\t读,\n")), std::string::npos) << r.out;

  // The first input line logs the administrator in; the next two are the new password and its
  // repetition.
  r = db.Tool("account add viewer --role readers --desc d", Admin() + "pw1\npw1\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = db.Tool("account add viewer --role readers", Admin() + "pw2\npw2\n");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, U("账号重复!\n"));
  EXPECT_EQ(RunTool(db.Port(), "-u viewer tags list", "pw1\n").rc, 0);  // the old password still works
  EXPECT_EQ(db.Tool("account add other", Admin() + "a\nb\n").err, U("两次密码填写不正确!\n"));
  EXPECT_EQ(db.Tool("account add other", Admin() + "\n\n").err, U("请填写密码!\n"));
  EXPECT_EQ(db.Tool("account add admin", Admin() + "a\na\n").err, U("admin 已存在!\n"));
  // Eight Chinese characters make 16 bytes in GBK, one more than the 15 allowed, although they
  // would pass if characters were counted.
  r = db.Tool(std::string("account add ") + "八个中文字的账号", Admin() + "a\na\n");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, U("输入的内容不能超过 15 个字符。\n"));
  EXPECT_EQ(db.Tool("account modify admin --desc x").err, U("不能修改默认的管理账号!\n可以登录后修改密码!\n"));
  EXPECT_EQ(db.Tool("account delete admin --yes").err, U("不能删除默认的管理账号!\n可以登录后修改密码!\n"));

  r = db.Tool("account modify viewer --disabled");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = db.Tool("account list");
  // Disabling changed the state alone: description and role are still those given when the account
  // was added.
  EXPECT_NE(r.out.find(U("viewer\td\treaders\t禁用\n")), std::string::npos) << r.out;
  r = db.Tool("role delete readers --yes");
  EXPECT_EQ(r.rc, 1);  // an account still holds it
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(db.Tool("account delete viewer --yes").rc, 0);
  r = db.Tool("account modify viewer --enabled");
  EXPECT_EQ(r.rc, 2);  // not made anew
  EXPECT_EQ(db.Tool("account list").out.find("viewer"), std::string::npos);
  EXPECT_EQ(db.Tool("role delete readers --yes").rc, 0);

  // The administrator's password changed: the old one is refused.
  r = db.Tool("account passwd admin", Admin() + "s3cret\ns3cret\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  r = db.Tool("vol list");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "qel4tool: cannot log in to 127.0.0.1:" + std::to_string(db.Port()) +
                      U(" as admin: login refused, code 34 (密码错误!)\n"));
  EXPECT_EQ(db.Tool("vol list", "s3cret\n").rc, 0);
}

}  // namespace
