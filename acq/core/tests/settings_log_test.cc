/*
 * Covers reading and writing the ini settings, the numbered daily log files, and the queue and
 * pump that carry log lines to them. Settings go from text through CIniConfig, or from CIniTool to
 * a GBK file and back. Log lines go from the shared queue through CLogPump into CAcqLog. That
 * queue and the TZ variable belong to the whole process, so tests that depend on them drain the
 * queue or set the zone first.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "acq/core/acq_log.h"
#include "acq/core/acq_settings.h"
#include "acq/core/log_queue.h"
#include "common/base_util.h"
#include "common/gbk.h"
#include "testsupport/temp_dir.h"

namespace acq {
namespace {

using qel_test::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The queue outlives a single test, so lines left by an earlier one would be counted or popped by
// the next if they were not taken out here.
void Drain() {
  std::string line;
  while (TheLogQueue().Pop(&line)) {
  }
}

// Feeds the text line by line, without the line feeds, into one CIniConfig. The section header and
// its keys arrive in separate calls, so the object has to remember the current section. A last
// line without a line feed is still parsed; an empty text leaves the defaults.
CIniConfig Parse(const std::string& text) {
  CIniConfig c;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    c.ParseText(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  return c;
}

TEST(Settings, KeyRules) {
  // Zero and unreadable text fall back to 18901. The range check comes after the number is cut to
  // 16 bits: 65536 becomes 0 and so the default, while 65537 becomes 1 and is kept.
  struct Case {
    const char* line;
    int ctrlport;
  } ports[] = {{"ctrlport = 0", 18901}, {"ctrlport = abc", 18901}, {"ctrlport = 65536", 18901},
               {"ctrlport = 65537", 1}, {"ctrlport = 2000", 2000}};
  for (const Case& c : ports) EXPECT_EQ(Parse(std::string("[LOCAL]\n") + c.line).ctrlport, c.ctrlport) << c.line;
  // Mixes good and refused values: upthread 11 lies outside 1 to 10 and gives 1, timezero 13 lies
  // outside -12 to 12 and gives 0. The absent exitpassword stays on, and null in lower case still
  // means the main node.
  CIniConfig c = Parse("[local]\nprojectname = demo\nautorun = YES\nsavelog = no\nupthread = 11\ntimezero = 13\n"
                       "[heart]\nheartport = 0\nheartip = null\n");
  EXPECT_EQ(c.projectname, "demo");
  EXPECT_EQ(c.autorun, 1);
  EXPECT_EQ(c.savelog, 0);
  EXPECT_EQ(c.exitpassword, 1);
  EXPECT_EQ(c.upthread, 1);
  EXPECT_EQ(c.timezero, 0);
  EXPECT_EQ(c.heartport, 15092);
  EXPECT_TRUE(c.IsMainNode());
  EXPECT_FALSE(Parse("[heart]\nheartip = 10.0.0.1\n").IsMainNode());
  // A switch is turned on by the word yes; the digit 1 counts as off.
  EXPECT_EQ(Parse("[local]\nautorun = 1\n").autorun, 0);
  EXPECT_EQ(Parse("").display_offset, 0);
  // With the process at UTC, zone 8 gives 8 * 3600 = 28800 seconds. The setting stays in force for
  // tests that run later.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Parse("[local]\ntimezero = 8\n").display_offset, 8 * 3600);
}

TEST(Settings, WriteTemplateAndReadBack) {
  TempDir dir;
  CIniTool tool;
  tool.path = dir.Dir() + "/qelacq.ini";
  tool.projectname = "demo";
  tool.autorun = 1;
  // A heartip of blanks must be written as NULL, as the expected tail shows.
  tool.heartip = "  ";
  ASSERT_EQ(tool.Write(), 1);
  const std::string bytes = ReadFile(tool.path);
  // ";qelacq配置文件" in GBK.
  EXPECT_EQ(bytes.substr(0, 16), ";qelacq\xc5\xe4\xd6\xc3\xce\xc4\xbc\xfe\n");
  const std::string text = plat::GbkToUtf8(bytes);
  const std::string expected_tail =
      "[local]\n"
      "projectname = demo\t;工程名\n"
      "autorun = yes\t\t;启动时自动启动驱动\n"
      "savelog = yes\t\t;保存日志\n"
      "exitpassword = yes\t;退出时密码验证\n"
      "cashe = no\t\t;使用缓存\n"
      "timezero = 8\t\t;显示时区，范围-12到12,默认为8表示北京时间，即东8区\n"
      "upthread = 1\t\t;范围1到10\n"
      "ctrlport = 18901\t;控制服务端口(UDP端口,默认18901)\n"
      "\n"
      "[heart]\t\t\t;双前置心跳配置\n"
      "heartport = 15092\t;心跳端口(TCP端口，默认15092)\n"
      "heartip = NULL\t\t;NULL表示本机是主qelacq，填写IP表示本机是备用qelacq\n";
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
  CIniConfig back;
  ASSERT_TRUE(back.ReadFile(tool.path.c_str()));
  EXPECT_EQ(back.projectname, "demo");
  EXPECT_EQ(back.autorun, 1);
  EXPECT_TRUE(back.IsMainNode());
  // Write does not create the directory; it reports 0.
  tool.path = dir.Dir() + "/missing/qelacq.ini";
  EXPECT_EQ(tool.Write(), 0);
}

// The address settings of the control and heartbeat services: read in
// their sections, written after their section's template lines only when
// set, and back the same.
TEST(Settings, AddressListsWrittenOnlyWhenSet) {
  CIniConfig c = Parse("[local]\nbindaddr = 127.0.0.1\nctrlallow = 10.1.2.0/24, 10.9.9.9\n"
                       "[heart]\nheartallow = 10.0.0.2\t;standby\nbindaddr = 1.2.3.4\n");
  EXPECT_EQ(c.bindaddr, "127.0.0.1");  // [heart] has no bindaddr
  EXPECT_EQ(c.ctrlallow, "10.1.2.0/24,10.9.9.9");
  EXPECT_EQ(c.heartallow, "10.0.0.2");
  EXPECT_TRUE(Parse("[heart]\nctrlallow = 10.0.0.1\n").ctrlallow.empty());

  TempDir dir;
  CIniTool tool;
  tool.path = dir.Dir() + "/qelacq.ini";
  tool.projectname = "demo";
  tool.heartip = "10.0.0.1";
  tool.ctrlallow = "10.1.2.0/24";
  tool.heartallow = "10.0.0.2";
  ASSERT_EQ(tool.Write(), 1);
  const std::string text = plat::GbkToUtf8(ReadFile(tool.path));
  EXPECT_NE(text.find("ctrlport = 18901\t;控制服务端口(UDP端口,默认18901)\n"
                      "ctrlallow = 10.1.2.0/24\t;允许发送控制请求的地址或网段(逗号分隔)\n"
                      "\n[heart]"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("bindaddr"), std::string::npos);
  const std::string tail = "heartip = 10.0.0.1\t\t;NULL表示本机是主qelacq，填写IP表示本机是备用qelacq\n"
                           "heartallow = 10.0.0.2\t;允许登录的备用qelacq地址或网段(逗号分隔)\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  CIniConfig back;
  ASSERT_TRUE(back.ReadFile(tool.path.c_str()));
  EXPECT_EQ(back.ctrlallow, "10.1.2.0/24");
  EXPECT_EQ(back.heartallow, "10.0.0.2");
  EXPECT_EQ(back.heartip, "10.0.0.1");
  EXPECT_TRUE(back.bindaddr.empty());
}

std::string TodayText() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[32];
  snprintf(buf, sizeof(buf), "%04d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return buf;
}

// Creates or empties the file, then sets access and modification time alike, so a test can decide
// which log counts as newest.
void Touch(const std::string& path, time_t mtime) {
  FILE* f = fopen(path.c_str(), "w");
  fclose(f);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Open looks at the most recently modified log. If that is today's, its number goes on, here 7. If
// it belongs to another day, numbering restarts at 1, even though today's 0007 is still in the
// directory.
TEST(AcqLog, ContinuesTodaysNumberOnly) {
  TempDir dir;
  const std::string logs = dir.Dir() + "/logs/";
  ASSERT_EQ(MakeDirs(logs.c_str()), 1);
  const time_t now = time(nullptr);
  Touch(logs + TodayText() + "-0007.txt", now - 10);
  Touch(logs + "20200101-0099.txt", now - 100);
  CAcqLog log;
  ASSERT_EQ(log.Open(logs), 1);
  EXPECT_EQ(log.FileName(), TodayText() + "-0007.txt");
  Touch(logs + "20200101-0099.txt", now);  // newest file is of another day
  CAcqLog other;
  ASSERT_EQ(other.Open(logs), 1);
  EXPECT_EQ(other.FileName(), TodayText() + "-0001.txt");
}

// The chunks add up to 1048576 + 1048575 = 0x1FFFFF bytes, which stays in the first file. One more
// byte reaches 0x200000 and moves on to number 2. That byte still went into the first file, since
// the second holds just "next".
TEST(AcqLog, RollsPastTwoMegabytes) {
  TempDir dir;
  CAcqLog log;
  ASSERT_EQ(log.Open(dir.Dir() + "/logs"), 1);
  const std::string first = log.FileName();
  const std::string chunk(1 << 20, 'x');
  EXPECT_EQ(log.Write(chunk), 1);
  EXPECT_EQ(log.Write(chunk.substr(1)), 1);  // 0x1FFFFF bytes: not past the limit
  EXPECT_EQ(log.FileName(), first);
  EXPECT_EQ(log.Write("x"), 1);
  EXPECT_EQ(log.Number(), 2);
  EXPECT_EQ(log.Write("next"), 1);
  EXPECT_EQ(ReadFile(dir.Dir() + "/logs/" + log.FileName()), "next");
}

int64_t LowDisk(const char*) { return 10; }

TEST(AcqLog, LowDiskWritesNothingAndSaysSoOnce) {
  TempDir dir;
  Drain();
  CAcqLog log;
  ASSERT_EQ(log.Open(dir.Dir()), 1);
  // The hook is process-wide and must be reset before other tests write logs. The checks up to the
  // reset are EXPECTs, which carry on after a failure, so the reset is still reached.
  qel::seam::SetDiskFree(LowDisk);
  EXPECT_EQ(log.Write("a"), 0);
  EXPECT_EQ(log.Write("b"), 0);
  qel::seam::SetDiskFree(nullptr);
  EXPECT_EQ(access((dir.Dir() + "/" + log.FileName()).c_str(), F_OK), -1);
  std::string line;
  int notices = 0;
  while (TheLogQueue().Pop(&line)) notices += line.find("磁盘空间小于50M，终止日志写盘!") != std::string::npos;
  EXPECT_EQ(notices, 1);
}

TEST(LogQueue, KeepsTheNewest1024AndStampsLines) {
  Drain();
  // 1100 lines into 1024 places push out the oldest 76, numbers 0 to 75, so 76 comes out first.
  for (int i = 0; i < 1100; ++i) TheLogQueue().Push(std::to_string(i));
  std::string line;
  ASSERT_TRUE(TheLogQueue().Pop(&line));
  EXPECT_EQ(line, "76");
  Drain();
  setenv("TZ", "UTC", 1);
  tzset();
  PostLogLineAt(1709251200, "hello");
  ASSERT_TRUE(TheLogQueue().Pop(&line));
  EXPECT_EQ(line, "2024-03-01 00:00:00    hello");
  // Time 0 stands for the current time and adds milliseconds: 19 characters of date and time, 4 of
  // fraction and 4 of text make 27.
  PostLogLineAt(0, "now");
  ASSERT_TRUE(TheLogQueue().Pop(&line));
  // "YYYY-MM-DD HH:MM:SS.mmm now"
  ASSERT_EQ(line.size(), 27u);
  EXPECT_EQ(line[19], '.');
  EXPECT_EQ(line.substr(23), " now");
}

// A pump that does not save must still take lines off the queue: its line would otherwise turn up
// in the second pump's file, whose content is compared exactly. The second line is pushed directly
// and so has no time stamp; the pump turns it into GBK and ends it with CR LF.
TEST(LogPump, SavesOnlyWhenAskedAndInGbk) {
  TempDir dir;
  Drain();
  CAcqLog log;
  ASSERT_EQ(log.Open(dir.Dir()), 1);
  {
    CLogPump off(&TheLogQueue(), &log, false, false);
    PostLogLine("不保存");
    off.FlushPass();
    off.FinalFlush();
  }
  EXPECT_EQ(access((dir.Dir() + "/" + log.FileName()).c_str(), F_OK), -1);
  CLogPump on(&TheLogQueue(), &log, true, false);
  TheLogQueue().Push("保存");
  for (int i = 0; i < CLogPump::kPassesPerWrite; ++i) on.FlushPass();
  EXPECT_EQ(access((dir.Dir() + "/" + log.FileName()).c_str(), F_OK), -1);  // written every sixth pass
  on.FlushPass();
  EXPECT_EQ(ReadFile(dir.Dir() + "/" + log.FileName()), "\xb1\xa3\xb4\xe6\r\n");
}

}  // namespace
}  // namespace acq
