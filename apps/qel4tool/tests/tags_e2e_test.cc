// qel4tool's tag commands against the real daemon: the main road from the
// acquisition program's table to values read back, tables carried between
// two databases in every encoding, rows refused with their lines, rights,
// and a shell that never maps Qt.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "apps/qel4tool/tests/tool_e2e.h"
#include "apps/qelacq/tests/acq_e2e.h"
#include "testsupport/within.h"
#include "tools/common/tool_text.h"

namespace {

using namespace tool_e2e;
using acq_e2e::Q;
using tools::Format;


// "2024-03-01 12:00:05.000" (UTC) as QelTime.
QelTime TimeOfText(const std::string& s) {
  tm t{};
  int ms = 0;
  // The fields must all be read, milliseconds included; a text of another form gives -1.
  if (sscanf(s.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec,
             &ms) != 7)
    return -1;
  // tm counts years from 1900 and months from 0.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the fields as UTC, which fits RunTool's default zone. Milliseconds are cut to
  // tenths: 12:00:05.300 on 2024-03-01 gives 1709294405 * 10 + 3.
  return static_cast<QelTime>(timegm(&t)) * 10 + ms / 100;
}

// The simulation driver's ramp of an integer tag (mode 0).
double Ramp(int base, float amplitude, QelTime time) {
  // The ramp starts again every 6000 tenths of a second, that is ten minutes. With base 100 and
  // amplitude 20, halfway through (3000) it adds 0.2 * 0.5 * 100 = 10 and gives 110.
  return base + std::trunc(amplitude / 100.0 * static_cast<double>(time % 6000) / 6000.0 * base);
}

#ifdef QEL_HAVE_MOCKDEV
TEST(Qel4toolTags, MainRoadFromTheAcquisitionTableToHistory) {
  Db db;
  ASSERT_TRUE(db.Start());
  acq_e2e::AcqFolder folder("qel4tool_road");
  const std::vector<acq_e2e::MockTag> tags = {{"demok101", VT_DIGITAL, 0, "1", 50},
                                              {"demoi32v", VT_INT32, 0, "100", 20},
                                              {"demof32v", VT_FLOAT32, 1, "200", 50},
                                              {"demoi64v", VT_INT64, 0, "1000", 20},
                                              {"demof64v", VT_FLOAT64, 1, "2000", 50}};
  folder.Build("mockdev.so", acq_e2e::MockBlob(tags));
  folder.Connect(db.Port());
  std::string out;
  const std::string table = folder.Dir() + "t.csv";
  // The table is written by the acquisition program itself and imported unedited, so the test
  // covers the agreement of the two programs on the format.
  ASSERT_EQ(folder.Cfg("export-qel4tag DEV " + Q(table), &out), 0) << out;

  ToolOut r = db.Tool("tags import " + Q(table));
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, U("标签数: 5\n插入数: 5\n更改数: 0\n未改动: 0\n"));
  EXPECT_EQ(db.Tags().size(), 5u);

  acq_e2e::Child acq;
  ASSERT_TRUE(folder.StartAcq(&acq));
  // The run has to last long enough to leave samples in history; how many is not fixed, hence the
  // lower bound on the lines below.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // Acquisition has ended before history is read, so no new sample arrives between the queries.
  ASSERT_EQ(acq.Stop(), 0) << folder.Errors();

  r = db.Tool("his DEV.demoi32v");
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], U("时标\t质量\t值"));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> c = Cells(lines[i]);
    ASSERT_EQ(c.size(), 3u) << lines[i];
    const QelTime t = TimeOfText(c[0]);
    // The expected value is worked out from the row's own time, so the check does not depend on
    // when the test runs.
    EXPECT_EQ(c[2], std::to_string(static_cast<int>(Ramp(100, 20, t)))) << lines[i];
  }

  // The current values read back through "now".
  r = db.Tool("his at now --mode before DEV.demoi32v DEV.demok101");
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto at = Lines(r.out);
  ASSERT_EQ(at.size(), 3u);
  const auto cells = Cells(at[1]);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0], "DEV.demoi32v");
  EXPECT_EQ(cells[4], "0");
  EXPECT_EQ(cells[3], std::to_string(static_cast<int>(Ramp(100, 20, TimeOfText(cells[1])))));

  // Again: nothing to do. Then one description edited and taken.
  r = db.Tool("tags import " + Q(table));
  // Importing the same table again must find no difference, neither in the definitions nor in how
  // the server hands them back.
  EXPECT_EQ(r.out, U("标签数: 5\n插入数: 0\n更改数: 0\n未改动: 5\n")) << r.err;
  std::string text = folder.Dir().empty() ? "" : acq_e2e::ReadText(table);
  const size_t row = text.find("DEV.demoi32v,");
  ASSERT_NE(row, std::string::npos);
  // "DEV.demoi32v," has 13 characters, so the word lands at the start of the description field.
  // Text already there would follow it, which is why four characters are compared below.
  text.insert(row + 13, "ramp");
  folder.WriteFile("t.csv", text);
  r = db.Tool("tags import " + Q(table) + " --update desc");
  EXPECT_EQ(r.out, U("标签数: 5\n插入数: 0\n更改数: 1\n未改动: 4\n")) << r.err;
  EXPECT_EQ(std::string(db.Tag("DEV.demoi32v").description).substr(0, 4), "ramp");
}
#endif

TEST(Qel4toolTags, TablesTravelBetweenDatabasesInEveryEncoding) {
  Db a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  qel_test::TempDir dir("qel4tool_csv");
  // The rows differ in form on purpose: fully filled, with blank fields, with lower-case switches
  // and exponents, and one that stops after the compression column.
  const std::string rows = plat::Utf8ToGbk(
      "P.t1,锅炉温度,摄氏度,float32,abs,0.5,10,600,0.25,1,60,CURVE,ON,ON,2,-40,1500.5\r\n"
      "P.k2,开关,,digital,no,,,,,,,DEFINE,OFF,ON,0,0,1\r\n"
      "P.i3,计数,次,int64,percent,1.5,0,3600,0,0,600,PRESET,on,off,-3,-1E+06,1E+07\r\n"
      "P.s4,,,string,no\r\n");
  ASSERT_TRUE(dir.Write("in.csv", TagTable(rows)));
  ToolOut r = a.Tool("tags import " + Q(dir.File("in.csv")));
  ASSERT_EQ(r.rc, 0) << r.err;

  r = a.Tool("tags export " + Q(dir.File("x.csv")));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, U("导出 4 个标签!\n"));
  r = b.Tool("tags import " + Q(dir.File("x.csv")) + " --update all");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, U("标签数: 4\n插入数: 4\n更改数: 0\n未改动: 0\n"));
  const std::vector<t_qeltag> ta = a.Tags(), tb = b.Tags();
  ASSERT_EQ(ta.size(), 4u);
  ASSERT_EQ(tb.size(), 4u);
  // Tags are paired by name, so the order in which either server lists them does not matter.
  for (const t_qeltag& t : ta) ExpectSameDefinition(t, b.Tag(t.name));

  // LF only, UTF-8 and UTF-8 with a BOM read like the GBK file: with every
  // attribute compared, nothing changes.
  std::string gbk = dir.Read("x.csv");
  std::string lf = gbk;
  // Erasing one character at the match removes the carriage return and leaves the line feed. The
  // loop ends because each pass uses up one pair.
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  const std::string utf8 = plat::GbkToUtf8(gbk);
  struct Case {
    const char* file;
    std::string bytes;
    const char* opts;
  };
  // The first three files leave the encoding to be found out by the tool; the last names it.
  const Case cases[] = {{"lf.csv", lf, ""},
                        {"u8.csv", utf8, ""},
                        {"bom.csv", "\xEF\xBB\xBF" + utf8, ""},
                        {"forced.csv", utf8, " --encoding utf8"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(dir.Write(c.file, c.bytes));
    r = b.Tool("tags import " + Q(dir.File(c.file)) + " --update all" + c.opts);
    EXPECT_EQ(r.rc, 0) << c.file << r.err;
    // With --update all, a description or unit decoded wrongly would count as changed, so four
    // unchanged tags prove the reading.
    EXPECT_EQ(r.out, U("标签数: 4\n插入数: 0\n更改数: 0\n未改动: 4\n")) << c.file;
  }
  // The counts are the tool's own word; this looks at what the server really holds.
  for (const t_qeltag& t : ta) ExpectSameDefinition(t, b.Tag(t.name));

  // The list shows the Part's 18 columns, tab-separated, ordered by name.
  r = b.Tool("tags list --type float32");
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Cells(lines[0]).size(), 18u);
  // The list has one column more than the table, in front of the name, so positions move up by
  // one: archive is index 13 in the table and 14 here.
  EXPECT_EQ(Cells(lines[0])[14], U("存盘"));
  const auto cells = Cells(lines[1]);
  ASSERT_EQ(cells.size(), 18u);
  EXPECT_EQ(cells[1], "P.t1");
  EXPECT_EQ(cells[2], U("锅炉温度"));
  // The deviation 0.5 is shown with three decimals, while the upper limit keeps its short form.
  EXPECT_EQ(cells[6], "0.500");
  EXPECT_EQ(cells[17], "1500.5");
}

TEST(Qel4toolTags, RowsThatWouldShiftOrBeCutAreRefusedWithTheirLines) {
  Db db;
  ASSERT_TRUE(db.Start());
  qel_test::TempDir dir("qel4tool_bad");
  const std::string long_name(80, 'L');
  const std::string rows = "ok.1,,,int32\r\n"
                           "shift,a,b,,int32,no,0,0,300,0,0,600,DEC,OFF,ON,3,0,100\r\n"  // line 4
                           "bad.type, float32\r\n"                                     // line 5: no 17 fields
                           "typo,,,float32 ,no\r\n"                                    // line 6
                           + long_name + ",,,int32\r\n"                                // line 7
                           "ok.2,,,float64\r\n";
  ASSERT_TRUE(dir.Write("t.csv", TagTable(rows)));
  const ToolOut r = db.Tool("tags import " + Q(dir.File("t.csv")));
  EXPECT_EQ(r.rc, 1);
  // Bad rows do not stop the import: ok.2 stands after the four refused ones and is still
  // inserted. Status 1 tells that the result is incomplete.
  EXPECT_EQ(r.out, U("标签数: 6\n插入数: 2\n更改数: 0\n未改动: 0\n"));
  const auto errs = Lines(r.err);
  ASSERT_EQ(errs.size(), 4u) << r.err;
  const char* lines[] = {"4", "5", "6", "7"};
  // The null entry stands for long_name, which must be reported at full length.
  const char* names[] = {"shift", "bad.type", "typo", nullptr};
  for (size_t i = 0; i < 4; ++i) {
    const auto c = Cells(errs[i]);
    ASSERT_EQ(c.size(), 3u) << errs[i];
    EXPECT_EQ(c[0], lines[i]);
    EXPECT_EQ(c[1], names[i] ? names[i] : long_name);
  }
  EXPECT_EQ(db.Tags().size(), 2u);

  // Not a table, and a table without rows: the tool's own messages.
  ASSERT_TRUE(dir.Write("no.csv", "qel4tag2,,\r\nh\r\nx,,,int32\r\n"));
  ToolOut n = db.Tool("tags import " + Q(dir.File("no.csv")));
  EXPECT_EQ(n.rc, 2);
  EXPECT_EQ(n.err, U("不是qel4库标签表格式文件\n"));
  ASSERT_TRUE(dir.Write("one.csv", "qel4tag,,,,,\r\n"));
  n = db.Tool("tags import " + Q(dir.File("one.csv")));
  EXPECT_EQ(n.rc, 2);
  EXPECT_EQ(n.err, U("导入 0 条记录!\n"));

  // A tag whose description holds a comma is not exported but named.
  t_qeltag t{};
  strcpy(t.name, "comma");
  strcpy(t.description, "a,b");
  t.type = VT_INT32;
  uint8_t outcome = 0;
  // The tag is made through the client library, because a comma in a table row would start a new
  // field and the row would be refused.
  ASSERT_EQ(db.Api().TagInport(0xFFFF, &t, &outcome), 0);
  n = db.Tool("tags export " + Q(dir.File("x.csv")));
  EXPECT_EQ(n.rc, 1);
  // The two sound tags are still written; the one left out shows in status 1 and on standard
  // error.
  EXPECT_EQ(n.out, U("导出 2 个标签!\n"));
  EXPECT_EQ(Cells(Lines(n.err).at(0))[0], "comma");
  EXPECT_EQ(dir.Read("x.csv").find("comma"), std::string::npos);
}

TEST(Qel4toolTags, RightsAndDeletion) {
  Db db;
  ASSERT_TRUE(db.Start());
  qel_test::TempDir dir("qel4tool_rights");
  db.MakeTag("d.1", VT_INT32);
  db.MakeTag("d.2", VT_INT32);
  db.MakeTag("keep", VT_INT32);
  db.AddAccount("viewer", "pw", "readers", 1);
  ASSERT_TRUE(dir.Write("t.csv", TagTable("new.1,,,int32\r\n")));

  ToolOut r = RunTool(db.Port(), "-u viewer tags import " + Q(dir.File("t.csv")), "pw\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, U("当前登录账号没有标签管理权限!\n"));
  r = RunTool(db.Port(), "-u viewer tags delete d.1 --yes", "pw\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, U("登录用户无权限!\n"));
  r = RunTool(db.Port(), "-u viewer tags list", "pw\n");
  EXPECT_EQ(r.rc, 0);
  // A heading and the three tags made above: neither refused command has added or removed one.
  EXPECT_EQ(Lines(r.out).size(), 4u);
  // A refresh the server refuses is reported, not shown as an empty list.
  db.AddAccount("nobody", "pw", "none", 0);
  r = RunTool(db.Port(), "-u nobody tags list", "pw\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, U("无此权限!\n"));

  // Without a terminal a deletion needs --yes.
  r = db.Tool("tags delete --name 'd.*'");
  // The refusal comes before anything is deleted, as the unchanged count shows. The pattern is
  // quoted so that the shell passes it on as written.
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(db.Tags().size(), 3u);
  r = db.Tool("tags delete --name 'd.*' --yes");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "2/2\n");
  ASSERT_EQ(db.Tags().size(), 1u);
  // The server answers a name that is not there like a deletion.
  r = db.Tool("tags delete keep gone --yes");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "2/2\n");
  EXPECT_TRUE(db.Tags().empty());

}

TEST(Qel4toolTags, CtrlCStopsAnImportAfterTheCurrentRecordWithTheCounts) {
  Db db;
  ASSERT_TRUE(db.Start());
  qel_test::TempDir dir("qel4tool_int");
  // Enough rows that the import is still running when the signal arrives; with a small table it
  // could finish first.
  constexpr int kRows = 50000;
  std::string rows;
  for (int i = 0; i < kRows; ++i) rows += Format("c.%06d,,,int32\r\n", i);
  ASSERT_TRUE(dir.Write("t.csv", TagTable(rows)));
  ASSERT_TRUE(dir.Write("in", Admin()));
  // RunTool waits for the end of its child and so cannot be used here. After execl this pid is the
  // tool's own, and the signal reaches it directly.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    freopen(dir.File("in").c_str(), "r", stdin);
    freopen(dir.File("out").c_str(), "w", stdout);
    freopen(dir.File("err").c_str(), "w", stderr);
    const std::string server = "127.0.0.1:" + std::to_string(db.Port());
    execl(QEL4TOOL_PATH, "qel4tool", "-s", server.c_str(), "tags", "import", dir.File("t.csv").c_str(),
          static_cast<char*>(nullptr));
    // Reached when execl fails. _exit leaves without running the exit handlers and stream flushes
    // inherited from the test process, and 127 fails the status check below.
    _exit(127);
  }
  // Interrupted once its first tag exists: the run is under way.
  const bool started = qel_test::Within(30000, [&] {
    int n = 0;
    db.Api().TagQuery("c.000000", "", -1, -1, [](const t_qeltag*, int c, void* u) { *static_cast<int*>(u) += c; }, &n);
    return n > 0;
  });
  // The signal is sent and the child awaited even if the tag did not appear in time. Asserting
  // `started` earlier would leave the import running.
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started);
  // A normal exit shows that the tool handled the signal and was not ended by it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto out = Lines(dir.Read("out"));
  ASSERT_EQ(out.size(), 4u) << dir.Read("out") << dir.Read("err");
  EXPECT_EQ(out[0], U("标签数: 50000"));
  int inserted = -1;
  ASSERT_EQ(sscanf(out[1].c_str(), U("插入数: %d").c_str(), &inserted), 1);
  EXPECT_GT(inserted, 0);
  // Fewer than all rows: the import was really cut short.
  EXPECT_LT(inserted, kRows);
  EXPECT_NE(dir.Read("err").find("stopped after"), std::string::npos);
  // Every record sent was counted: the server holds exactly those.
  EXPECT_EQ(db.Tags().size(), static_cast<size_t>(inserted));
}

TEST(Qel4toolTags, UsageAndChecksBeforeAnyLogin) {
  struct Case {
    std::string args;
    int rc;
    const char* err_part;
  };
  const Case cases[] = {
      {"", 2, "usage: qel4tool"},
      {"tags", 2, "usage"},
      {"tags import", 2, "usage"},
      {"tags list --type float", 2, "--type"},
      {"tags import x.csv --update colour", 2, "--update"},
      {"tags import x.csv --encoding latin1", 2, "--encoding"},
      {"tags import /nonexistent/x.csv", 1, "不能打开文件! /nonexistent/x.csv: No such file or directory"},
      {"his T --step 3601", 2, "--step"},
      {"his T --step -1", 2, "--step"},
      {"his T --day 2009-12-31", 2, "时间范围请填写2010年到2350年之间!"},
      {"his T --day 2011-2-30", 2, "时间格式错误!"},
      {"his at 2011-1-1 --mode sideways T", 2, "--mode"},
      {"-u 八个中文字的账号 tags list", 2, "GBK bytes"},
      {"tags list --name '\xF0\x9F\x98\x80'", 2, "GBK cannot represent"},
  };
  for (const Case& c : cases) {
    // Port 1: any attempt to connect would fail differently.
    const ToolOut r = RunTool(1, c.args, "");
    // Faults in the arguments give 2 and the file that cannot be opened gives 1. The empty input
    // has no password line, so a check made after the login step would show another message.
    EXPECT_EQ(r.rc, c.rc) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.args << ": " << r.err;
  }
  // RunTool has already given a server, so this is a second -s, and it is still checked. 0 and
  // 65536 lie just outside the port range.
  EXPECT_EQ(RunTool(1, "-s 127.0.0.1:0 tags list", "").rc, 2);
  EXPECT_EQ(RunTool(1, "-s 127.0.0.1:65536 tags list", "").rc, 2);
}

TEST(Qel4toolTags, AMissingClientLibraryIsNamed) {
  // The program alone in a folder: its client library is looked for there.
  qel_test::TempDir dir("qel4tool_nolib");
  ASSERT_EQ(system(("cp '" + std::string(QEL4TOOL_PATH) + "' '" + dir.File("qel4tool") + "'").c_str()), 0);
  // The suite's own libraries, which the program finds beside itself, come
  // from the build's folder; the client library is loaded by the program.
  const std::string bin = std::string(QEL4TOOL_PATH).substr(0, std::string(QEL4TOOL_PATH).rfind('/'));
  const std::string run = "LD_LIBRARY_PATH='" + bin + "' '" + dir.File("qel4tool") + "'";
  // Two runs in one command: the first has no password line, the second gets "x" as its password.
  // The shell returns the status of the last one, so the 1 below belongs to the second run.
  const std::string cmd = run + " -s 127.0.0.1:1 tags list < /dev/null 2> '" + dir.File("err") + "'; echo x | " + run +
                          " -s 127.0.0.1:1 tags list 2> '" + dir.File("err2") + "'";
  const int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Without a password line nothing is loaded at all.
  EXPECT_NE(dir.Read("err").find("first line of standard input"), std::string::npos) << dir.Read("err");
  EXPECT_EQ(dir.Read("err2"), U("加载[qel4api.so]客户端失败!\n"));
}

TEST(Qel4toolTags, TheShellMapsNoQt) {
  Db db;
  ASSERT_TRUE(db.Start());
  // The dynamic loader names every library it maps, those loaded on demand
  // (the client library) included.
  const ToolOut r = RunTool(db.Port(), "tags list", Admin(), "UTC", "LD_DEBUG=libs");
  ASSERT_EQ(r.rc, 0);
  // This proves that the trace was written and reaches the client library; without it, finding no
  // Qt would mean nothing.
  EXPECT_NE(r.err.find("qel4api.so"), std::string::npos);
  EXPECT_EQ(r.err.find("libQt"), std::string::npos);
}

}  // namespace
