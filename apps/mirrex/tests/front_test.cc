// The tool programs' fronts: dialog checks and their texts, the date
// parser, and both programs run as child processes against two real
// daemons.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "apps/mirrex/mirrex_front.h"
#include "apps/stowex/stowex_front.h"
#include "common/cli.h"
#include "common/tests/tz_guard.h"
#include "tools/common/tests/tool_e2e.h"
#include "tools/backupengine/backup_engine.h"
#include "tools/common/tool_front.h"
#include "tools/syncengine/sync_engine.h"

namespace {

using namespace tools_test;
using tools::ConnFields;
using tools::Gbk;

// The two sides differ in address, port and password, so values stored on the wrong side fail the
// comparisons of the unchanged case.
ConnFields GoodSetUp() {
  // A 15-character address fits.
  return {"192.168.100.200", "19088", "admin", "pw", "127.0.0.1", "19089", "admin", "pw2", ""};
}

// Each case changes one good set of fields and expects the message of the first check that fails.
// Where several fields are wrong at once, the expected message pins the order of the checks.
TEST(MirrexFront, SetUpChecksInTheirOrder) {
  const std::string range = Gbk("请输入一个介于 1024 和 32767 之间的整数。");
  struct Case {
    void (*change)(ConnFields&);
    std::string msg;
  };
  // The port cases sit on both sides of each limit: 1023 and 32768 fail, 1024 and 32767 pass. The
  // last six cases start from empty texts and fill one more each time, which walks through the
  // messages in order: users, addresses, passwords, source before target. Their ports stay at
  // 1024, because the limits are checked first and would hide the later messages.
  const Case cases[] = {
      {[](ConnFields&) {}, ""},
      {[](ConnFields& f) { f.srcPort = "1023"; }, range},
      {[](ConnFields& f) { f.srcPort = "1024"; }, ""},
      {[](ConnFields& f) { f.dstPort = "32767"; }, ""},
      {[](ConnFields& f) { f.dstPort = "32768"; }, range},
      {[](ConnFields& f) { f.dstPort = "12a"; }, range},
      {[](ConnFields& f) { f.srcAddr = "192.168.100.2001"; }, Gbk("输入的内容不能超过 15 个字符。")},
      {[](ConnFields& f) { f.dstPass = "0123456789abcdef"; }, Gbk("输入的内容不能超过 15 个字符。")},
      // A text and its terminator fill the 16-byte field at most.
      {[](ConnFields& f) { f.srcUser = "operator-account"; }, Gbk("输入的内容不能超过 15 个字符。")},
      {[](ConnFields& f) { f.dstUser = "operator-accoun"; }, ""},
      {[](ConnFields& f) { f = {"", "1024", "", "", "", "1024", "", "", ""}; }, Gbk("请填写源库帐号!")},
      {[](ConnFields& f) { f = {"", "1024", "u", "", "", "1024", "", "", ""}; }, Gbk("请填写目标库帐号!")},
      {[](ConnFields& f) { f = {"", "1024", "u", "", "", "1024", "u", "", ""}; }, Gbk("请填写源库IP地址!")},
      {[](ConnFields& f) { f = {"a", "1024", "u", "", "", "1024", "u", "", ""}; }, Gbk("请填写目标库IP地址!")},
      {[](ConnFields& f) { f = {"a", "1024", "u", "", "b", "1024", "u", "", ""}; }, Gbk("请填写源库密码!")},
      {[](ConnFields& f) { f = {"a", "1024", "u", "p", "b", "1024", "u", "", ""}; }, Gbk("请填写目标库密码!")},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so no change carries over into the next case.
    ConnFields f = GoodSetUp();
    c.change(f);
    tools::TransferConfig cfg{};
    // The messages are compared as GBK bytes and turned into UTF-8 only for the failure output.
    EXPECT_EQ(mirrex::CheckSetUp(f, &cfg), c.msg) << tools::Utf8(c.msg) << " / " << f.srcAddr << " " << f.srcPort;
    // The fields are looked at only after a pass, as a refused set is not stored.
    if (c.msg.empty()) {
      EXPECT_EQ(std::string(cfg.srcAddr), f.srcAddr);
      EXPECT_EQ(std::to_string(cfg.dstPort), f.dstPort);
      EXPECT_EQ(std::string(cfg.dstPass), f.dstPass);
    }
  }
}

TEST(StowexFront, ConfigRangesAndTheResetTime) {
  // The ports are the two ends of the allowed range and the interval is its lower end, so the
  // unchanged case already proves that these limits are included.
  const ConnFields good{"192.168.100.200", "10000", "admin", "pw", "127.0.0.1", "30000", "admin", "pw", "5"};
  const std::string ports = Gbk("请输入一个介于 10000 和 30000 之间的整数。");
  const std::string minutes = Gbk("请输入一个介于 5 和 60 之间的整数。");
  struct Case {
    void (*change)(ConnFields&);
    std::string msg;
  };
  const Case cases[] = {
      {[](ConnFields&) {}, ""},
      {[](ConnFields& f) { f.srcPort = "9999"; }, ports},
      {[](ConnFields& f) { f.dstPort = "30001"; }, ports},
      {[](ConnFields& f) { f.interval = "4"; }, minutes},
      {[](ConnFields& f) { f.interval = "60"; }, ""},
      {[](ConnFields& f) { f.interval = "61"; }, minutes},
      {[](ConnFields& f) { f.dstAddr = "1234567890123456"; }, Gbk("输入的内容不能超过 15 个字符。")},
      // No further checks: empty texts pass.
      {[](ConnFields& f) { f.srcUser = ""; }, ""},
  };
  // Same scheme as for mirrex, but with this tool's narrower port range and with the interval,
  // which is read back as a number after a pass.
  for (const Case& c : cases) {
    ConnFields f = good;
    c.change(f);
    tools::TransferConfig cfg{};
    EXPECT_EQ(stowex::CheckConfig(f, &cfg), c.msg) << tools::Utf8(c.msg);
    if (c.msg.empty()) {
      EXPECT_EQ(std::to_string(cfg.interval), f.interval);
    }
  }
  int64_t secs = 0;
  const std::string range = Gbk("时间必须设置在2010-1-1到2350-1-1之间");
  {
    TzGuard utc("UTC");
    // Both ends of the range belong to it: one second before 2010 and one second after the start
    // of 2350 are refused, the two ends themselves pass.
    EXPECT_EQ(stowex::CheckSetTime("2009-12-31 23:59:59", &secs), range);
    EXPECT_EQ(stowex::CheckSetTime("2010-01-01 00:00:00", &secs), "");
    EXPECT_EQ(stowex::CheckSetTime("2350-01-01 00:00:00", &secs), "");
    EXPECT_EQ(stowex::CheckSetTime("2350-01-01 00:00:01", &secs), range);
    EXPECT_EQ(stowex::CheckSetTime("2011-9-23 12:00:00", &secs), "");
    // 2011-09-23 is day 15240 after 1970, and 15240 * 86400 + 12 * 3600 = 1316779200.
    EXPECT_EQ(secs, 1316779200);
    EXPECT_EQ(stowex::CheckSetTime("", &secs), Gbk("请填写日期时间!"));
    EXPECT_EQ(stowex::CheckSetTime("2011-9-x", &secs), Gbk("日期时间格式错误!"));
  }
  {
    TzGuard shanghai("Asia/Shanghai");
    // The range is fixed in UTC, not in local time. Midnight in Shanghai is 16:00 UTC of the day
    // before, still in 2009, while 08:00 there is exactly the first second of 2010 in UTC.
    EXPECT_EQ(stowex::CheckSetTime("2010-01-01 00:00:00", &secs), range);
    EXPECT_EQ(stowex::CheckSetTime("2010-01-01 08:00:00", &secs), "");
  }
}

TEST(MirrexFront, JobTimesAndRows) {
  TzGuard utc("UTC");
  int64_t s = 0, e = 0;
  // A date without a time means midnight, and the blank after it does no harm.
  EXPECT_EQ(mirrex::CheckJob("2011-10-23 ", "2011-10-24 08:00:00", &s, &e), "");
  EXPECT_EQ(s, 1319328000);
  // One day and eight hours after the start: 1319328000 + 86400 + 28800.
  EXPECT_EQ(e, 1319443200);
  EXPECT_EQ(mirrex::CheckJob("2011-10-24 08:00:00", "2011-10-23", &s, &e), Gbk("开始时间必须小于结束时间!"));
  EXPECT_EQ(mirrex::CheckJob("2011-10-23", "2011-10-23", &s, &e), Gbk("开始时间必须小于结束时间!"));
  // The calendar is checked, not just the digits: 30 February is no date. The next line uses 28
  // February, so that only month 13 is left to complain about and the message moves to the end
  // time.
  EXPECT_EQ(mirrex::CheckJob("2011-02-30", "2011-10-23", &s, &e), Gbk("开始时间格式错误!"));
  EXPECT_EQ(mirrex::CheckJob("2011-02-28", "2011-13-01", &s, &e), Gbk("结束时间格式错误!"));
  EXPECT_EQ(mirrex::CheckJob("", "2011-10-23", &s, &e), Gbk("请将日期填写完整!"));
  // Leading zeros, blanks and the edit form's "%2d" fields all parse.
  for (const char* text : {"2011-1-2 3:4:5", "2011-01-02 03:04:05", " 2011- 1- 2  3: 4: 5 "}) {
    ASSERT_TRUE(tools::ParseLocalDate(text, &s)) << text;
    // Midnight of 2011-01-02 is 1293926400, and 3:04:05 adds 10800 + 240 + 5 = 11045 seconds.
    EXPECT_EQ(s, 1293937445) << text;
  }
  EXPECT_TRUE(tools::ParseLocalDate("2011-1-2 3:4", &s));
  // Missing seconds count as 0, hence five less than above.
  EXPECT_EQ(s, 1293937440);
  // In turn: hour 25, an hour without minutes, slashes, text after the time, 30 February even in a
  // leap year, and no date at all.
  for (const char* bad : {"2011-1-2 25:00", "2011-1-2 3", "2011/1/2", "2011-1-2 3:4:5 x", "2012-2-30", "x"})
    EXPECT_FALSE(tools::ParseLocalDate(bad, &s)) << bad;
  // The counterpart to the bad list: 2012 is a leap year, so its 29 February parses.
  EXPECT_TRUE(tools::ParseLocalDate("2012-2-29", &s));
  // With true the numbers are padded with blanks to two places, the form the loop above showed to
  // parse back to the same second.
  EXPECT_EQ(tools::FormatLocal(1293937445, true), "2011- 1- 2  3: 4: 5");
  // The last number is the time of the state change, 60 seconds after the job's end time, so the
  // completion cell reads 08:01:00.
  const tools::SyncJob done{7, tools::kJobDone, 1319328000, 1319443200, 1319443260};
  EXPECT_EQ(mirrex::JobRow(done), (std::vector<std::string>{"7", "2011-10-23 00:00:00", "2011-10-24 08:00:00",
                                                            Gbk("完成"), "2011-10-24 08:01:00"}));
  // Same times as the done job, only another state: the completion cell must be empty because of
  // the state, though a state time is there.
  const tools::SyncJob paused{8, tools::kJobPaused, 1319328000, 1319443200, 1319443260};
  EXPECT_EQ(mirrex::JobRow(paused)[3], Gbk("暂停"));
  EXPECT_EQ(mirrex::JobRow(paused)[4], "");
  // Zeroed first, so unset fields are empty texts.
  tools::TransferConfig cfg{};
  std::strcpy(cfg.srcUser, "a");
  std::strcpy(cfg.srcAddr, "1.2.3.4");
  cfg.srcPort = 19088;
  std::strcpy(cfg.dstUser, "b");
  std::strcpy(cfg.dstAddr, "5.6.7.8");
  cfg.dstPort = 16088;
  EXPECT_EQ(tools::Utf8(mirrex::ConfigLine(cfg)), "配置信息:[源  库:a@1.2.3.4:19088  ->  目标库:b@5.6.7.8:16088]");
}

// ---- the programs ----

struct Result {
  // Remains -1 when the command could not be started or did not exit normally.
  int status = -1;
  std::string out;
};

// Also used on logs a spawned program is still writing, so callers poll it through Within until
// the awaited text shows up.
std::string Text(const std::string& path) {
  const std::vector<uint8_t> b = ReadAll(path);
  return std::string(b.begin(), b.end());
}

// Runs a program with arguments and standard input; waits for its end.
Result RunProgram(const std::string& cmdline, const std::string& input = "") {
  // The input goes through a file: the program reads its passwords or answers from it and then
  // meets the end of the file, instead of waiting on a terminal. The folder must live until pclose
  // has returned.
  TempDir in("qel_tools_in");
  in.Write("input", input);
  const std::string in_file = in.File("input");
  // Both output streams land in one text here. Tests that care which stream a message goes to use
  // RunSplit.
  FILE* p = popen((cmdline + " < " + in_file + " 2>&1").c_str(), "r");
  Result r;
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  // The read loop ends when the output is closed; pclose then waits for the command and hands over
  // its wait status.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The variables stand before the program's path as shell assignments, so the result has to be run
// by a shell. Spawn, which uses none, sets the same two with setenv.
std::string Prog(const char* name, const TempDir& state) {
  return std::string("TZ=UTC XDG_RUNTIME_DIR='") + state.Dir() + "' " + BIN_DIR + "/" + name + " --state '" +
         state.Dir() + "'";
}

// Starts `name --state DIR args...` in the background, its output into
// `log`; the program's own pid.
pid_t Spawn(const char* name, const TempDir& state, const std::vector<std::string>& args, const std::string& log) {
  // Forks and executes the program directly, with no shell between, so the returned pid is the one
  // that signals must reach and that status must report.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both streams share one descriptor and thus one write position, so neither overwrites the
    // other in the log.
    dup2(fd, 1);
    dup2(fd, 2);
    // No terminal input: a program that asked something would read the end of file at once instead
    // of hanging.
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    setenv("TZ", "UTC", 1);
    setenv("XDG_RUNTIME_DIR", state.Dir().c_str(), 1);
    const std::string bin = std::string(BIN_DIR) + "/" + name;
    std::vector<std::string> all = {bin, "--state", state.Dir()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must not change from here on. execv needs the
    // closing null pointer.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when execv failed. _exit ends the child without running the test process's exit
    // handlers a second time; 127 is what a shell reports for a command it cannot find.
    _exit(127);
  }
  return pid;
}

// The spawned program's exit status; the pid is spent afterwards.
int WaitExit(pid_t& pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // Tells Reaper that nothing is left to kill; the system may give the old number to another
  // process.
  pid = -1;
  // A program ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, makes 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Kills and reaps a spawned program the test did not wait for (a failed
// assertion returns early), so no run outlives its test.
struct Reaper {
  // A reference, so it follows the test's variable: it sees the -1 that WaitExit sets, and a
  // second program spawned into the same variable is covered too.
  pid_t& pid;
  ~Reaper() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal, and with 0 the test's own process group.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The first line is read as the source's password and the second as the target's; both test
// servers use the same one.
std::string Passwords() { return std::string(e2e::kAdminPassword) + "\n" + e2e::kAdminPassword + "\n"; }

// Goes through a whole use of mirrex: settings, two adjoining jobs, a run until idle, then the
// listing. At the end the target is compared with the source over both ranges.
TEST(ToolPrograms, MirrexConfiguresRunsTwoJobsAndBEqualsA) {
  TempDir key;
  SetKeyFile(key);
  Daemon a(20000, 29999), b(20000, 29999);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  FillSource(a);
  TempDir state;
  const std::string m = Prog("mirrex", state);
  const std::string conn = " config --source 127.0.0.1:" + std::to_string(a.Port()) +
                           " --source-user admin --target 127.0.0.1:" + std::to_string(b.Port()) + " --target-user admin";
  Result r = RunProgram(m + conn, Passwords());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("配置信息:[源  库:admin@127.0.0.1:"), std::string::npos) << r.out;
  // The same again changes nothing and says nothing; a bad port is refused.
  const std::vector<uint8_t> stored = ReadAll(state.File("mirrex.pgf"));
  r = RunProgram(m + conn, Passwords());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("配置信息"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(state.File("mirrex.pgf")), stored);
  // Port 80 lies below 1024, so the fields themselves are refused, with exit status 1.
  r = RunProgram(m + " config --source 127.0.0.1:80 --source-user a --target 127.0.0.1:2000 --target-user b", "x\ny\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("请输入一个介于 1024 和 32767 之间的整数。"), std::string::npos) << r.out;

  // The two jobs meet at kD1. The output is compared whole, standard error included, so add must
  // print the id and nothing else.
  EXPECT_EQ(RunProgram(m + " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD1) + "'").out, "1\n");
  EXPECT_EQ(RunProgram(m + " job add '" + tools::FormatLocal(kD1) + "' '" + tools::FormatLocal(kD2) + "'").out, "2\n");
  // No job has id 9; the answer is the dialog's message for no job chosen, since Job treats both
  // alike.
  r = RunProgram(m + " job edit 9 '2011-10-23' '2011-10-24'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("请选择一个任务!"), std::string::npos) << r.out;
  // One below the range, one above it and no number at all. These are wrong command lines, hence
  // exit status 2 rather than 1.
  for (const char* bad : {" run --window 0", " run --window 11", " run --until-idle --window x"}) {
    r = RunProgram(m + bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.out.find("--window takes a number from 1 to 10"), std::string::npos) << r.out;
  }
  r = RunProgram(m + " run --window 3 --until-idle");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("同步到"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("速度 ="), std::string::npos) << r.out;
  // One hit for each job, from the line main's tick prints when the state changes; a repeated
  // report would raise the count.
  EXPECT_EQ(Count(r.out, "完成"), 2u) << r.out;
  r = RunProgram(m + " job list");
  EXPECT_EQ(r.status, 0);
  // Both done, each with its completion time.
  EXPECT_EQ(Count(r.out, "完成  20"), 2u) << r.out;
  // Job 1 is done by now, and only pending jobs can be edited.
  r = RunProgram(m + " job edit 1 '2011-10-23' '2011-10-24'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("只有状态为<待处理>的才能编辑!"), std::string::npos) << r.out;
  r = RunProgram(m + " status");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(state.File("mirrex.pgf")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("运行状态:停止"), std::string::npos) << r.out;
  auto ca = Client(a.Port());
  auto cb = Client(b.Port());
  ExpectBEqualsA(*ca, *cb, kD0, kD2);
  // The values on the jobs' boundary are there.
  for (const char* name : kNumericTags) EXPECT_EQ(ReadNumeric(*cb, name, kD1 * 10, kD1 * 10 + 1).size(), 1u) << name;
  // The settings start at byte 4096, so the first 8192 bytes cover them. The password typed in
  // above must not be readable there.
  const std::vector<uint8_t> bytes = ReadAll(state.File("mirrex.pgf"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8192).find(e2e::kAdminPassword), std::string::npos);
  EXPECT_EQ(RunProgram(m + " --version").out, std::string("mirrex ") + qelcli::kVersion + "\n");
}

// One FLOAT64 tag large enough for a job to be caught mid-run (a second or
// more of copying at full speed).
constexpr int kBig = 1000000;

// One long job is stopped twice, first with SIGTERM, which lets the program pause it, then with
// SIGKILL, which does not. The last run has to finish it with every sample there exactly once.
TEST(ToolPrograms, SigtermPausesAJobAndAKilledRunResumesToTheEnd) {
  TempDir key;
  SetKeyFile(key);
  Daemon a(20000, 29999), b(20000, 29999);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  {
    auto api = Client(a.Port());
    MakeTag(*api, "big", VT_FLOAT64);
    // One sample a second, both ends included: kBig samples, the last one second before the job's
    // end time.
    WriteNumeric(*api, "big", VT_FLOAT64, kD0, kD0 + kBig - 1);
  }
  TempDir state;
  const std::string m = Prog("mirrex", state);
  // The job is added before the settings exist, which Check allows for add alone; this also makes
  // the state file that the block below writes into.
  ASSERT_EQ(RunProgram(m + " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD0 + kBig) + "'").status,
            0);
  {
    // Settings written by hand with the passwords in clear text (an older
    // file) still log in.
    tools::TransferConfig cfg = ConfigFor(a.Port(), b.Port());
    // Opening for reading and writing keeps the rest of the file; for writing alone it would be
    // emptied and the job lost.
    std::fstream f(state.File("mirrex.pgf"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f.write(reinterpret_cast<const char*>(&cfg), sizeof(cfg));
  }
  const std::string log = state.File("run.log");
  pid_t pid = Spawn("mirrex", state, {"run"}, log);
  Reaper reaper{pid};
  // The signal has to find the job at work. This line in the log, printed by main's tick, is the
  // proof that it began.
  ASSERT_TRUE(Within(30000, [&] { return Text(log).find("job 1: 处理中") != std::string::npos; })) << Text(log);
  kill(pid, SIGTERM);
  // Stopping on request is a normal end: the status is 0 and not 128 plus the signal.
  EXPECT_EQ(WaitExit(pid), 0) << Text(log);
  EXPECT_NE(Text(log).find("job 1: 暂停"), std::string::npos) << Text(log);
  Result r = RunProgram(m + " job list");
  EXPECT_NE(r.out.find("暂停"), std::string::npos) << r.out;

  // Resumed, then killed outright while a second instance is refused.
  const std::string log2 = state.File("run2.log");
  // The same variable again, so reaper now watches over the second run.
  pid = Spawn("mirrex", state, {"run"}, log2);
  ASSERT_TRUE(Within(30000, [&] { return Text(log2).find("job 1: 处理中") != std::string::npos; })) << Text(log2);
  // A second run is refused; a status query reads along.
  r = RunProgram(m + " run --until-idle");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("another instance"), std::string::npos) << r.out;
  r = RunProgram(m + " status");
  EXPECT_EQ(r.status, 0) << r.out;
  // Spawn uses no shell, so the pid it returned is the very one the worker reports.
  EXPECT_NE(r.out.find("worker: running (pid " + std::to_string(pid) + ")"), std::string::npos) << r.out;
  // SIGKILL cannot be caught, so this run has no chance to mark the job as paused; the next one
  // has to cope with what the file last held.
  kill(pid, SIGKILL);
  WaitExit(pid);

  r = RunProgram(m + " run --until-idle");
  EXPECT_EQ(r.status, 0) << r.out;
  // The resumed job's end is reported once.
  EXPECT_EQ(Count(r.out, "job 1: 完成"), 1u) << r.out;
  EXPECT_NE(RunProgram(m + " job list").out.find("完成"), std::string::npos);
  auto ca = Client(a.Port());
  auto cb = Client(b.Port());
  // Sample times count tenths of a second while the job times are seconds, hence the factor 10.
  const auto sa = ReadNumeric(*ca, "big", tools::kQelTime2010, (kD0 + kBig) * 10);
  const auto sb = ReadNumeric(*cb, "big", tools::kQelTime2010, (kD0 + kBig) * 10);
  // The source is counted first, so that two equally short lists cannot pass as equal.
  ASSERT_EQ(sa.size(), static_cast<size_t>(kBig));
  ASSERT_EQ(sb.size(), sa.size());
  for (size_t i = 0; i < sa.size(); ++i) {
    if (sa[i].time != sb[i].time || sa[i].value.f64 != sb[i].value.f64 || sa[i].quality != sb[i].quality) {
      ADD_FAILURE() << "sample " << i;
      // Stops at the first difference; otherwise a shift by one sample could print up to a million
      // failures.
      break;
    }
  }
  // The settings file now keeps them protected once they are stored again.
  ASSERT_EQ(RunProgram(m + " config --source 127.0.0.1:" + std::to_string(a.Port()) +
                           " --source-user admin --target 127.0.0.1:" + std::to_string(b.Port()) +
                           " --target-user admin --keep-passwords")
                .status,
            0);
  // The passwords were put into the file in clear text above, and --keep-passwords has just stored
  // them again without asking. Now the settings must no longer show them.
  const std::vector<uint8_t> bytes = ReadAll(state.File("mirrex.pgf"));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8192).find(e2e::kAdminPassword), std::string::npos);
}

TEST(ToolPrograms, ABrokenStateFileIsReportedAndLeftAlone) {
  // A header refused by its check, and a file shorter than its pages (cut
  // inside the job table): every command that opens it names the file and
  // the code, changes nothing and adds no job.
  struct Case {
    // The program's name serves twice, for the command and for the state file, name.pgf.
    const char* prog;
    tools::ToolKind kind;
    bool cut;  // else word 116 of the header set
    std::vector<std::string> commands;
  };
  const std::string add = " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD1) + "'";
  const Case cases[] = {
      {"stowex", tools::ToolKind::kStowex, false, {" status", " run"}},
      {"stowex", tools::ToolKind::kStowex, true, {" status", " show", " run"}},
      {"mirrex", tools::ToolKind::kMirrex, true, {add, " job list", " status", " run --until-idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prog) + (c.cut ? " cut" : " header"));
    TempDir state;
    const std::string file = state.File(std::string(c.prog) + ".pgf");
    {
      // In a block of its own, so the object is gone before the file is damaged from outside.
      tools::CStateFile db(c.kind);
      ASSERT_EQ(db.CreateNew(file.c_str(), nullptr), tools::kVolOk);
    }
    if (c.cut) {
      // 14336 bytes are three and a half blocks of 4096, so the file ends in the middle of one.
      ASSERT_EQ(truncate(file.c_str(), 14336), 0);
    } else {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(116);
      f.put('\x01');
    }
    // Taken after the damage: the comparison at the end shows that none of the commands repaired,
    // extended or rewrote the file.
    const std::vector<uint8_t> before = ReadAll(file);
    for (const std::string& cmd : c.commands) {
      SCOPED_TRACE(cmd);
      const Result r = RunProgram(Prog(c.prog, state) + cmd);
      EXPECT_EQ(r.status, 1) << r.out;
      // Code and path are looked for in both streams together; which one carries them is not
      // tested here.
      EXPECT_NE(r.out.find("error 2"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadAll(file), before);
  }
}

// Backs up a source that keeps growing. The first run is killed early, later runs must still bring
// the target level, and a reset of the start time sends everything again without doubling it.
TEST(ToolPrograms, StowexKeepsUpWithAWriterThroughAKilledRun) {
  TempDir key;
  SetKeyFile(key);
  // The whole range is usable, as stowex takes ports from 10000 to 30000.
  Daemon a(10000, 30000), b(10000, 30000);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  FillSource(a);
  TempDir state;
  const std::string s = Prog("stowex", state);
  Result r = RunProgram(s + " config --source 127.0.0.1:" + std::to_string(a.Port()) +
                            " --source-user admin --target 127.0.0.1:" + std::to_string(b.Port()) +
                            " --target-user admin --interval 5",
                        Passwords());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("间  隔: 5分"), std::string::npos) << r.out;

  // A writer appends to "f64" after the filled range all along.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written_to{kLast};
  // Up to the join below only EXPECT may be used: an ASSERT would return from the test and destroy
  // a running std::thread, which ends the whole process.
  std::thread writer([&] {
    auto api = Client(a.Port());
    // Each pass adds 50 samples, one a second, right behind the last: kLast + 1 to kLast + 50,
    // then kLast + 51 to kLast + 100. That leaves no gap after the filled range.
    for (int64_t t = kLast + 1; !stop.load(); t += 50) {
      WriteNumeric(*api, "f64", VT_FLOAT64, t, t + 49);
      // Set only after the write has returned, so it never names a sample the source does not have
      // yet.
      written_to = t + 49;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string log = state.File("run.log");
  pid_t pid = Spawn("stowex", state, {"run"}, log);
  Reaper reaper{pid};
  // No wait for a certain log line here: the kill may hit the run at any stage, and the next one
  // must cope with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(pid, SIGKILL);
  WaitExit(pid);
  // The writer is still at work, so being caught up refers to a moving end; the run must finish
  // all the same.
  r = RunProgram(s + " run --until-caught-up");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("备份到"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("速度 ="), std::string::npos) << r.out;
  stop = true;
  // After the join written_to no longer changes, so the comparisons below have a fixed end.
  writer.join();
  // Everything the source holds after a graceful restart, one more run.
  ASSERT_TRUE(a.Stop());
  // The stored settings still name the old port, so the following run relies on the source coming
  // back on it.
  ASSERT_TRUE(a.Start());
  r = RunProgram(s + " run --until-caught-up");
  EXPECT_EQ(r.status, 0) << r.out;
  {
    auto ca = Client(a.Port());
    auto cb = Client(b.Port());
    ExpectBEqualsA(*ca, *cb, kFirst, written_to.load() + 1);
    // With one sample a second and both ends included, the count is last minus first plus one:
    // from 100 to 149 there are 50. A doubled or missing sample shows here.
    EXPECT_EQ(ReadNumeric(*cb, "f64", kFirst * 10, (written_to.load() + 1) * 10).size(),
              static_cast<size_t>(written_to.load() - kFirst + 1));
  }

  // --yes answers the question but does not skip the range check.
  r = RunProgram(s + " reset-start '2009-12-31 23:59:59' --yes");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("时间必须设置在2010-1-1到2350-1-1之间"), std::string::npos) << r.out;
  // Saying no is not an error: the question is shown, the status is 0 and none of the four steps
  // is reported.
  r = RunProgram(s + " reset-start '2024-01-01 00:00:00'", "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("保存点击<是>继续"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("4/4"), std::string::npos) << r.out;
  r = RunProgram(s + " reset-start '2024-01-01 00:00:00' --yes");
  EXPECT_EQ(r.status, 0);
  // The steps must come in this order with nothing between them.
  EXPECT_NE(r.out.find("1/4\n2/4\n3/4\n4/4\n"), std::string::npos) << r.out;
  // Sent again from the new start: the target still holds each time once.
  r = RunProgram(s + " run --until-caught-up");
  EXPECT_EQ(r.status, 0) << r.out;
  auto ca = Client(a.Port());
  auto cb = Client(b.Port());
  // The same comparison as before the reset, now over data that was written to the target twice.
  ExpectBEqualsA(*ca, *cb, kFirst, written_to.load() + 1);
  r = RunProgram(s + " status");
  EXPECT_NE(r.out.find(state.File("stowex.pgf")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("间  隔: 5分"), std::string::npos) << r.out;
}

// Runs a program with standard output and standard error apart.
struct Split {
  // As in Result, -1 stands for a command that did not exit normally.
  int status = -1;
  std::string out, err;
};
Split RunSplit(const std::string& cmdline, const std::string& input = "") {
  TempDir io("qel_tools_io");
  io.Write("input", input);
  // The folder's files take the two streams, and they are read only after system has returned,
  // when the program has ended.
  const std::string sh = cmdline + " < '" + io.File("input") + "' > '" + io.File("out") + "' 2> '" + io.File("err") + "'";
  const int st = system(sh.c_str());
  Split r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Text(io.File("out"));
  r.err = Text(io.File("err"));
  return r;
}

// rfind from position 0 can match at the very start only, so the rest of the text is not searched.
// An empty head fits any text, which is why callers test for an empty stream separately.
bool StartsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// A state file whose address and user fields fill all 16 bytes (a damaged
// or foreign file: the settings take at most 15 characters) shows and uses
// each text cut within its field; nothing runs on into the password behind
// it, neither in what the programs print nor in what the engine connects
// with.
TEST(ToolPrograms, TextsOfAStateFileEndWithinTheirFields) {
  TempDir key;
  SetKeyFile(key);
  for (const char* prog : {"mirrex", "stowex"}) {
    SCOPED_TRACE(prog);
    const bool mirrex = std::string(prog) == "mirrex";
    TempDir state;
    const std::string p = Prog(prog, state);
    // With --no-check the two addresses need no servers behind them. The two passwords differ from
    // each other and from all other texts, so a leak of either can be told apart.
    const Split c = RunSplit(p + " config --no-check --source 127.0.0.1:20001 --source-user operator"
                                 " --target 127.0.0.2:20002 --target-user admin",
                             "S3cretPW\nT4rgetPW\n");
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    const std::string file = state.File(std::string(prog) + ".pgf");
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      // offsetof within the settings at byte 4096 finds the user field without going through the
      // checks, which would refuse 16 characters.
      f.seekp(4096 + offsetof(tools::TransferConfig, srcUser));
      // Exactly 16 characters: the literal's terminator is not written, so the field has none at
      // its end.
      f.write("operator-account", 16);
    }
    Split r = RunSplit(p + " status");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("S3cretPW"), std::string::npos) << r.out;
    // One character is lost: "operator-account" shows as "operator-accoun". mirrex puts its
    // settings in one line while stowex labels each field, hence the two texts.
    EXPECT_NE(r.out.find(mirrex ? "源  库:operator-accoun@127.0.0.1:20001  ->" : "帐  号: operator-accoun  "),
              std::string::npos)
        << r.out;
    // What the engine connects with: the user's own bytes, the password
    // apart.
    {
      tools::CSyncEngine sync;
      tools::CBackupEngine backup;
      // Both engines are created, but only the one that fits the file's kind is started.
      tools::CTransferCore* e = mirrex ? &sync.Core() : &backup.Core();
      // The engine lives in this block only, so it is gone before the file is changed again and
      // the program opens it.
      ASSERT_EQ(e->Start(file.c_str()), 1);
      const tools::TransferConfig cfg = e->Config();
      EXPECT_STREQ(cfg.srcUser, "operator-accoun");
      EXPECT_STREQ(cfg.srcPass, "S3cretPW");
      EXPECT_STREQ(cfg.dstUser, "admin");
    }
    // A target address and user of 16 bytes each: the run names the
    // address as far as its field goes and gives up on it.
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096 + offsetof(tools::TransferConfig, dstAddr));
      // Again 16 characters without a terminator; the 15 that remain, "127.0.0.2.99999", are what
      // the run has to name below.
      f.write("127.0.0.2.999999", 16);
      f.seekp(4096 + offsetof(tools::TransferConfig, dstUser));
      f.write("administrator-16", 16);
    }
    r = RunSplit(p + (mirrex ? " run --until-idle --timeout 3" : " run --until-caught-up --timeout 3"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The target's password is looked for in both streams, since the run reports its failure on
    // either.
    EXPECT_EQ((r.out + r.err).find("T4rgetPW"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("目标库[127.0.0.2.99999:20002] host not an address"), std::string::npos) << r.out;
    r = RunSplit(p + " show");
    EXPECT_EQ(r.status, 0) << r.err;
    // The sixteenth character must be missing, while the next check makes sure that the first
    // fifteen are still shown.
    EXPECT_EQ(r.out.find("administrator-16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("administrator-1"), std::string::npos) << r.out;
  }
}

// Two progress records of one tag (a damaged file): a program that opens
// the state names the one it leaves out, and the list shows the tag once.
TEST(ToolPrograms, ARepeatedTagRecordIsNamedAndListedOnce) {
  TempDir state;
  const std::string m = Prog("mirrex", state);
  // Adding a job is the shortest way to a valid state file; no settings are needed for it.
  ASSERT_EQ(RunSplit(m + " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD1) + "'").status, 0);
  {
    tools::CStateFile db(tools::ToolKind::kMirrex);
    ASSERT_EQ(db.OpenExisting(state.File("mirrex.pgf").c_str(), nullptr), tools::kVolOk);
    tools::TagProgressRecord r{};
    std::strcpy(r.name, "n.tag");
    // The first slots stay empty and others lie between the two records, so the search for repeats
    // has to cope with gaps.
    for (int slot : {2, 7}) ASSERT_EQ(db.WriteRecord(slot, r), 1);
  }
  Split r = RunSplit(m + " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD1) + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole of standard error is compared: one line, naming the later slot as the one left out
  // and the earlier as the one kept.
  EXPECT_EQ(r.err, "mirrex: state file " + state.File("mirrex.pgf") +
                       ": the record in slot 7 repeats tag 'n.tag' of slot 2 and is left out\n");
  r = RunSplit(m + " list");
  EXPECT_EQ(r.status, 0) << r.err;
  // The blank after the name belongs to the search, as the list pads or separates its names with
  // it.
  EXPECT_EQ(Count(r.out, "n.tag "), 1u) << r.out;
}

// The command line is read whole before a file, lock or folder is touched:
// --help and --version answer on standard output; an unknown option,
// command or argument is named on standard error before the usage, exit 2;
// a read-only command (or a run) on a folder without state says so, exit
// 1, and makes nothing.
TEST(ToolPrograms, CommandLinesAreReadBeforeAnythingIsTouched) {
  TempDir root;
  // Only named, never created: every case gets it as its state folder, and it must still be absent
  // afterwards.
  const std::string missing = root.File("typo");
  struct Case {
    const char* prog;
    std::string args;
    int status;
    std::string out_head;  // standard output begins with it
    std::string err_head;  // standard error begins with it
  };
  std::vector<Case> cases;
  // The cases both programs share, told apart by the program's name and by the option that ends a
  // run.
  for (const char* prog : {"mirrex", "stowex"}) {
    const std::string p = prog;
    const std::string usage = "usage: " + p + " [--state DIR] COMMAND [ARGS]\n";
    // The path appears in the message as it was given, so a mistyped folder can be recognised.
    const std::string no_state = p + ": no state in " + missing + ": run `" + p + " config` first\n";
    const std::string until = p == "mirrex" ? "--until-idle" : "--until-caught-up";
    cases.push_back({prog, "", 2, "", p + ": no command given\n" + usage});
    cases.push_back({prog, "--help", 0, usage, ""});
    cases.push_back({prog, "-h", 0, usage, ""});
    cases.push_back({prog, "status --help", 0, usage, ""});
    cases.push_back({prog, "--version", 0, p + " " + qelcli::kVersion + "\n", ""});
    cases.push_back({prog, "--frob status", 2, "", p + ": unknown option '--frob'\n" + usage});
    cases.push_back({prog, "frob", 2, "", p + ": unknown command 'frob'\n" + usage});
    cases.push_back({prog, "status now", 2, "", p + ": unexpected argument 'now'\n" + usage});
    cases.push_back({prog, "run --frob", 2, "", p + ": unknown option '--frob'\n" + usage});
    cases.push_back({prog, "run --timeout 3", 2, "", p + ": --timeout goes with " + until + "\n" + usage});
    cases.push_back({prog, "run " + until + " --timeout x", 2, "",
                     p + ": --timeout takes a number of seconds (0: no limit)\n" + usage});
    // The source is well formed, so the complaint must be about the target, whose port is missing.
    cases.push_back({prog, "config --source 127.0.0.1:20000 --target 127.0.0.1", 2, "",
                     p + ": --target takes ADDR:PORT, not '127.0.0.1'\n" + usage});
    cases.push_back({prog, "config --source 127.0.0.1:20000 --no-such x", 2, "",
                     p + ": unknown option '--no-such'\n" + usage});
    // Here the command line is right and only the state is missing, hence status 1 where the cases
    // above give 2.
    for (const char* verb : {"status", "show", "list"}) cases.push_back({prog, verb, 1, "", no_state});
    cases.push_back({prog, "run " + until + " --timeout 3", 1, "", no_state});
  }
  cases.push_back({"mirrex", "job list", 1, "", "mirrex: no state in " + missing + ": run `mirrex config` first\n"});
  cases.push_back({"mirrex", "job frob", 2, "", "mirrex: unknown job command 'frob'\n"});
  cases.push_back({"mirrex", "job add 2024-01-01", 2, "", "mirrex: wrong arguments for job add\n"});
  cases.push_back({"stowex", "config --source 1.2.3.4:20000 --interval", 2, "", "stowex: --interval needs a value\n"});
  // --interval belongs to stowex alone; mirrex must refuse it as unknown.
  cases.push_back({"mirrex", "config --source 1.2.3.4:20000 --interval 5", 2, "", "mirrex: unknown option '--interval'\n"});
  cases.push_back({"stowex", "reset-start", 2, "", "stowex: reset-start needs a TIME\n"});
  // Commands that change a state that is not there make none.
  cases.push_back({"stowex", "reset-start '2024-01-01 00:00:00' --yes", 1, "",
                   "stowex: no state in " + missing + ": run `stowex config` first\n"});
  cases.push_back({"mirrex", "job delete 1", 1, "", "mirrex: no state in " + missing + ": run `mirrex config` first\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prog) + " " + c.args);
    // The state folder named does not exist; the run-time folder is apart.
    const std::string cmd = std::string("TZ=UTC XDG_RUNTIME_DIR='") + root.Dir() + "' " + BIN_DIR + "/" + c.prog +
                            " --state '" + missing + "' " + c.args;
    const Split r = RunSplit(cmd);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Only the beginning is compared, so the cases do not depend on the full usage text.
    EXPECT_TRUE(StartsWith(r.out, c.out_head)) << r.out;
    EXPECT_TRUE(StartsWith(r.err, c.err_head)) << r.err;
    // An empty head means that the stream must stay empty, which StartsWith cannot tell.
    if (c.out_head.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_head.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // Checked after each case, so the failure names the command that made the folder.
    EXPECT_FALSE(Exists(missing)) << "made " << missing;
  }
  // Without --state, --help makes no state file beside the program either.
  const std::string beside = std::string(BIN_DIR) + "/mirrex.pgf";
  // Compared before and after rather than expected absent, since the build folder may already hold
  // a state file.
  const bool before = Exists(beside);
  EXPECT_EQ(RunSplit(std::string(BIN_DIR) + "/mirrex --help").status, 0);
  EXPECT_EQ(Exists(beside), before);
}

// config tries both logins before it stores anything and names the side
// and the cause when one fails; --no-check stores without trying; the
// source and the target cannot be one server, and servers are addresses.
// A run that cannot get on (refused login, server down) gives up after its
// timeout with the cause; a run without settings or with a name for an
// address ends at once.
TEST(ToolPrograms, ConfigTriesTheLoginsAndRunsGiveUpNamingTheCause) {
  TempDir key;
  SetKeyFile(key);
  Daemon a(20000, 29999), b(20000, 29999);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  FillSource(a);
  const std::string pw = e2e::kAdminPassword;
  const std::string ap = std::to_string(a.Port());
  const std::string bp = std::to_string(b.Port());
  // A port nobody listens on, which gives a refused connection instead of a refused login.
  const std::string down = std::to_string(FreePortIn(20000, 29999));
  auto config = [](const std::string& prog, const std::string& src, const std::string& dst) {
    return prog + " config --source " + src + " --source-user admin --target " + dst + " --target-user admin";
  };

  struct Refused {
    const char* prog;
    std::string source, target, passwords, flags, err;
  };
  const Refused refused[] = {
      {"mirrex", "127.0.0.1:" + ap, "127.0.0.1:" + bp, "wrong\n" + pw + "\n", "",
       "mirrex: source 127.0.0.1:" + ap + ": login refused, code 34 (密码错误!); nothing stored"},
      {"stowex", "127.0.0.1:" + ap, "127.0.0.1:" + bp, pw + "\nwrong\n", "",
       "stowex: target 127.0.0.1:" + bp + ": login refused, code 34 (密码错误!); nothing stored"},
      {"mirrex", "127.0.0.1:" + ap, "127.0.0.1:" + down, pw + "\n" + pw + "\n", "",
       "mirrex: target 127.0.0.1:" + down + ": connection refused; nothing stored"},
      {"stowex", "localhost:" + ap, "127.0.0.1:" + bp, pw + "\n" + pw + "\n", " --no-check",
       "stowex: source address 'localhost' is not an address"},
      {"mirrex", "127.0.0.1:" + ap, "127.0.0.1:" + ap, pw + "\n" + pw + "\n", " --no-check",
       "mirrex: the source and the target are the same server"},
      {"stowex", "127.0.0.2:" + ap, "127.0.0.1:" + ap, pw + "\n" + pw + "\n", "",
       "stowex: the source and the target are the same server"},
      {"mirrex", "0.0.0.0:" + ap, "127.0.0.1:" + ap, pw + "\n" + pw + "\n", "",
       "mirrex: the source and the target are the same server"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.err);
    TempDir state;
    // A folder below the temporary one that does not exist yet, so a refused config can be shown
    // to leave nothing behind, not even the folder.
    const std::string dir = state.File("state");
    const std::string prog = std::string("TZ=UTC XDG_RUNTIME_DIR='") + state.Dir() + "' " + BIN_DIR + "/" + c.prog +
                             " --state '" + dir + "'";
    const Split r = RunSplit(config(prog, c.source, c.target) + c.flags, c.passwords);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir));
  }

  // Stored without trying (a wrong target password, a target that is
  // down), then a run gives up after its timeout with the cause, which its
  // status lines named before.
  struct GiveUp {
    const char* prog;
    std::string target, passwords, status;
  };
  // Two kinds of failure: a server that answers and refuses, and one that is not there. The status
  // text differs, but both must end the run after the timeout.
  const GiveUp give_up[] = {
      {"mirrex", "127.0.0.1:" + bp, pw + "\nwrong\n",
       "目标库[127.0.0.1:" + bp + "] login refused, code 34 (密码错误!)"},
      {"stowex", "127.0.0.1:" + bp, pw + "\nwrong\n",
       "目标库[127.0.0.1:" + bp + "] login refused, code 34 (密码错误!)"},
      {"stowex", "127.0.0.1:" + down, pw + "\n" + pw + "\n",
       "目标库[127.0.0.1:" + down + "] 断开连接,正在试图连接... (connection refused)"},
  };
  for (const GiveUp& c : give_up) {
    SCOPED_TRACE(std::string(c.prog) + " " + c.status);
    TempDir state;
    const std::string prog = Prog(c.prog, state);
    Split r = RunSplit(config(prog, "127.0.0.1:" + ap, c.target) + " --no-check", c.passwords);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = RunSplit(prog + " show");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.target.substr(c.target.find(':') + 1)), std::string::npos) << r.out;
    const bool mirrex = std::string(c.prog) == "mirrex";
    // Without an open job mirrex would be idle and end well, never giving up on a server.
    if (mirrex) {
      ASSERT_EQ(RunSplit(prog + " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD1) + "'").status,
                0);
    }
    const std::string log = state.File("run.log");
    pid_t pid = Spawn(c.prog, state, {"run", mirrex ? "--until-idle" : "--until-caught-up", "--timeout", "3"}, log);
    Reaper reaper{pid};
    int st = 0;
    // Polled without blocking, so a run that never gives up fails this test after 30 seconds
    // instead of hanging it.
    ASSERT_TRUE(Within(30000, [&] { return waitpid(pid, &st, WNOHANG) == pid; })) << Text(log);
    // The successful waitpid has already reaped the program, so reaper must not kill that number
    // any more.
    pid = -1;
    // The status lines named the cause while the run was still trying.
    const std::string text = Text(log);
    // The cause has to come twice: first in a status line while the run was still trying, then in
    // the closing message, and in that order.
    const size_t named = text.find("运行状态:" + c.status);
    EXPECT_NE(named, std::string::npos) << text;
    EXPECT_LT(named, text.find(std::string(c.prog) + ": gave up")) << text;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << Text(log);
    EXPECT_NE(Text(log).find(std::string(c.prog) + ": gave up after 3 s without an answer: " + c.status),
              std::string::npos)
        << Text(log);
  }

  // No settings at all (a job added first), and settings naming a host:
  // refused at once.
  {
    TempDir state;
    const std::string m = Prog("mirrex", state);
    ASSERT_EQ(RunSplit(m + " job add '" + tools::FormatLocal(kD0) + "' '" + tools::FormatLocal(kD1) + "'").status, 0);
    const Split r = RunSplit(m + " run --until-idle --timeout 3");
    EXPECT_EQ(r.status, 1);
    // The address is empty, so the colon before the port follows the bracket directly.
    EXPECT_TRUE(StartsWith(r.out, "运行状态:源库[:")) << r.out;
    EXPECT_NE(r.out.find("] not configured\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "mirrex: not configured: run `mirrex config` first\n");
  }
  {
    TempDir state;
    const std::string s = Prog("stowex", state);
    ASSERT_EQ(RunSplit(config(s, "127.0.0.1:" + ap, "127.0.0.1:" + bp), pw + "\n" + pw + "\n").status, 0);
    tools::TransferConfig cfg = ConfigFor(a.Port(), b.Port());
    // Written straight into the file below, because config would refuse a host name.
    std::strcpy(cfg.srcAddr, "localhost");
    {
      std::fstream f(state.File("stowex.pgf"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f.write(reinterpret_cast<const char*>(&cfg), sizeof(cfg));
    }
    // No --timeout is given: a name can never become an address by waiting, so the run has to end
    // by itself.
    const Split r = RunSplit(s + " run --until-caught-up");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("运行状态:源库[localhost:" + ap + "] host not an address"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("not named by its address"), std::string::npos) << r.err;
  }
}

// status, show and list read the state while a run works on it: the
// worker's own status line and pid, the settings, the tags; a second run
// is refused. After the run ends, status says so.
TEST(ToolPrograms, ReadOnlyCommandsWorkWhileARunRuns) {
  TempDir key;
  SetKeyFile(key);
  Daemon a(10000, 30000), b(10000, 30000);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  FillSource(a);
  TempDir state;
  const std::string s = Prog("stowex", state);
  ASSERT_EQ(RunSplit(s + " config --source 127.0.0.1:" + std::to_string(a.Port()) +
                         " --source-user admin --target 127.0.0.1:" + std::to_string(b.Port()) + " --target-user admin",
                     Passwords())
                .status,
            0);
  const std::string log = state.File("run.log");
  pid_t pid = Spawn("stowex", state, {"run"}, log);
  Reaper reaper{pid};
  // An idle worker has finished its first pass; only then can the list below say that the tags are
  // caught up.
  ASSERT_TRUE(Within(30000, [&] { return Text(log).find("空闲") != std::string::npos; })) << Text(log);
  Split r = RunSplit(s + " status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("worker: running (pid " + std::to_string(pid) + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("运行状态:空闲"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("端  口: " + std::to_string(a.Port())), std::string::npos) << r.out;
  r = RunSplit(s + " list");
  EXPECT_EQ(r.status, 0) << r.err;
  // The blank after each name keeps a tag from being found merely as the beginning of a longer
  // name.
  for (const char* name : kNumericTags) EXPECT_NE(r.out.find(std::string(name) + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("caught up"), std::string::npos) << r.out;
  r = RunSplit(s + " show");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("IP地址: 127.0.0.1"), std::string::npos) << r.out;
  r = RunSplit(s + " run --until-caught-up");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("another instance"), std::string::npos) << r.err;
  // stowex, too, takes SIGTERM as a request to stop and exits with 0.
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << Text(log);
  r = RunSplit(s + " status");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("worker: not running"), std::string::npos) << r.out;
  // This program's word for a stopped worker is "Stop"; mirrex hands "停止" to the shell for the
  // same line.
  EXPECT_NE(r.out.find("运行状态:Stop"), std::string::npos) << r.out;
}

// Catch-up runs a second apart while SOE records are written: the pause
// between SOE polls of a running service does not keep a run's last pass
// from bringing them to the newest.
TEST(ToolPrograms, StowexCatchUpRunsBringEverySoeRecord) {
  TempDir key;
  SetKeyFile(key);
  Daemon a(10000, 30000), b(10000, 30000);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  {
    auto api = Client(a.Port());
    // A numeric tag besides the SOE records, so the runs have both kinds of data to bring over.
    MakeTag(*api, "n", VT_FLOAT64);
    WriteNumeric(*api, "n", VT_FLOAT64, kD0, kD0 + 99);
  }
  TempDir state;
  const std::string s = Prog("stowex", state);
  ASSERT_EQ(RunProgram(s + " config --source 127.0.0.1:" + std::to_string(a.Port()) +
                           " --source-user admin --target 127.0.0.1:" + std::to_string(b.Port()) +
                           " --target-user admin --interval 5",
                       Passwords())
                .status,
            0);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto api = Client(a.Port());
    for (int k = 0; !stop.load(); ++k) {
      // Each record is one second later than the one before, so no two share a time and the order
      // is fixed.
      const SoeRecord rec = Soe(kD0 + k, 1, "live");
      // Inside the lambda ASSERT only ends the writer; the test itself goes on to its join.
      ASSERT_EQ(api->SoeBakWrite(&rec), 0);
      written = k + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  // Two runs while records keep coming, with a second between them, so each starts soon after the
  // SOE poll of the one before.
  for (int run = 0; run < 2; ++run) {
    const Result r = RunProgram(s + " run --until-caught-up");
    EXPECT_EQ(r.status, 0) << r.out;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  stop = true;
  writer.join();
  // Nothing is written any more, so this run has to bring the target to the very last record.
  const Result r = RunProgram(s + " run --until-caught-up");
  EXPECT_EQ(r.status, 0) << r.out;
  auto ca = Client(a.Port());
  auto cb = Client(b.Port());
  // The end lies 100000 seconds after the first record. At 25 ms or more for each, the writer
  // would need over 40 minutes to get there.
  const auto ea = ReadSoe(*ca, tools::kQelTime2010, (kD0 + 100000) * 10);
  const auto eb = ReadSoe(*cb, tools::kQelTime2010, (kD0 + 100000) * 10);
  // Checked against the writer's own count first, so that records missing on both sides cannot go
  // unnoticed.
  EXPECT_EQ(ea.size(), static_cast<size_t>(written.load()));
  ASSERT_EQ(eb.size(), ea.size());
  // Whole records are compared byte by byte, so a difference in any field counts, not just in the
  // time.
  for (size_t i = 0; i < ea.size(); ++i) EXPECT_EQ(std::memcmp(&ea[i], &eb[i], sizeof(SoeRecord)), 0) << i;
}

}  // namespace
