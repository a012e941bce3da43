// Runs the real qel4ux64 binary against a temporary folder, through the
// QEL4_INI_DIR and QEL4_PID_FILE overrides.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using e2e::FreeLoopbackPort;

struct CmdResult {
  int status;
  std::string out;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    pid_file_ = dir_ + "/qel4ux64.pid";
  }
  void TearDown() override {
    // Never leave a daemon behind, whatever the test did.
    std::ifstream f(pid_file_);
    int pid = 0;
    if (f >> pid && pid > 0 && Run("-status").out.find("is runing") != std::string::npos) {
      kill(pid, SIGKILL);
    }
    ASSERT_TRUE(tmp_.Remove());
  }
  // Every server of these tests listens on loopback only, on a free port.
  void WriteIni(const std::string& body) {
    std::ofstream(dir_ + "/qel4.ini") << body << "bindaddr=127.0.0.1\n"
                                      << (body.find("tcpport") == std::string::npos
                                              ? "tcpport=" + std::to_string(FreeLoopbackPort()) + "\n"
                                              : "");
  }
  CmdResult Run(const std::string& args, const std::string& stdin_from = "/dev/null") {
    std::string cmd = "QEL4_INI_DIR='" + dir_ + "' QEL4_PID_FILE='" + pid_file_ + "' '" + QEL4UX64_PATH +
                      "' " + args + " < " + stdin_from + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    CmdResult r{-1, ""};
    if (p == nullptr) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  qel_test::TempDir tmp_{"qel_daemon"};
  std::string dir_ = tmp_.Path().substr(0, tmp_.Path().size() - 1);  // no closing '/'
  std::string pid_file_;
};

TEST_F(DaemonTest, UsageAndVersion) {
  for (const char* args : {"", "-start -stop", "-what"}) {
    CmdResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage:qel4ux64 [-start] | [-stop] | [-status] | [-ver]"), std::string::npos) << args;
    EXPECT_EQ(r.out.find("-debug"), std::string::npos);
  }
  for (const char* args : {"-ver", "-VERSION"}) {
    CmdResult r = Run(args);
    EXPECT_NE(r.out.find("4.0.0.0"), std::string::npos) << args;
  }
}

TEST_F(DaemonTest, StatusWhenNeverRunCreatesEmptyPidFile) {
  CmdResult r = Run("-status");
  EXPECT_NE(r.out.find("qel4ux64 not run!"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(pid_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(Run("-stop").out.find("qel4ux64 not run!"), std::string::npos);
}

TEST_F(DaemonTest, StartStatusSecondStartStop) {
  WriteIni("[local]\nworkdir=" + dir_ + "/work\n");
  CmdResult start = Run("-START");
  ASSERT_EQ(start.status, 0) << start.out;
  EXPECT_NE(start.out.find("workdir = " + dir_ + "/work/"), std::string::npos);
  EXPECT_NE(start.out.find("start success"), std::string::npos);

  std::string pid_text = ReadAll(pid_file_);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.find('\n'), std::string::npos);
  int pid = std::stoi(pid_text);
  EXPECT_EQ(kill(pid, 0), 0);

  EXPECT_NE(Run("-status").out.find("qel4ux64 is runing!"), std::string::npos);

  CmdResult again = Run("-start");
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("qel4ux64 alreay runging! pid = " + std::to_string(pid)), std::string::npos);

  CmdResult stop = Run("-stop");
  EXPECT_NE(stop.out.find("stop qel4ux64... pid = " + std::to_string(pid)), std::string::npos);
  EXPECT_NE(stop.out.find("qel4ux64 stoped gracefully!"), std::string::npos);
  EXPECT_NE(Run("-status").out.find("qel4ux64 not run!"), std::string::npos);

  // The daemon wrote its log under the work folder and stopped cleanly.
  std::string logs = dir_ + "/work/logs";
  std::string cmd = "cat '" + logs + "'/*.txt";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string log;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) log.append(buf, n);
  pclose(p);
  EXPECT_NE(log.find("Qel database start success!"), std::string::npos);
  EXPECT_NE(log.find("Qel database stopped success!"), std::string::npos);
}

TEST_F(DaemonTest, StartFailureIsReported) {
  WriteIni("[local]\nworkdir=" + dir_ + "/work\ntcpport=0\n");
  CmdResult r = Run("-start");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("start failed"), std::string::npos);
  EXPECT_NE(Run("-status").out.find("qel4ux64 not run!"), std::string::npos);
}

TEST_F(DaemonTest, MissingWorkdirDoesNotFork) {
  WriteIni("[local]\ntcpport=16100\n");
  CmdResult r = Run("-start");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Can't find <" + dir_ + "/qel4.ini> or the key <workdir> not set!"), std::string::npos);
}

TEST_F(DaemonTest, DebugRunEndsAtEndOfInput) {
  WriteIni("[local]\nworkdir=" + dir_ + "/work\n");
  CmdResult r = Run("-debug");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("start success!"), std::string::npos);
  EXPECT_NE(r.out.find("Exit OK!"), std::string::npos);
}

}  // namespace
