// Runs the real qel4ux64 binary against a temporary folder, through the
// QEL4_INI_DIR and QEL4_PID_FILE overrides.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/cli.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace daemon_test {

using e2e::FreeLoopbackPort;

// Outcome of one Run. The status is the exit code, or -1 when the shell did not end by a normal
// exit. The two streams stay apart because the tests check which one a message goes to.
struct CmdResult {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
  std::string All() const { return out + err; }
};

// Uses lstat, so a symbolic link whose target is gone still counts as existing. A failed lstat for
// whatever reason reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names in a folder without the two dot entries, sorted by the set. A folder that cannot be opened
// gives an empty set, the same answer as an empty folder.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A socket listening on 127.0.0.1 at a free port, closed with the object.
class BusyPort {
 public:
  // The port number is picked first and bound afterwards, so another process could take it in
  // between. A failure is recorded in ok_ instead of being reported here, which is why tests
  // assert Ok() before using Port().
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = FreeLoopbackPort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // The chain stops at the first failure, so ok_ is true only for a socket that really listens.
    // A backlog of 1 is enough because the socket just occupies the port and accepts nobody.
    ok_ = fd_ >= 0 && port_ != 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 1) == 0;
  }
  ~BusyPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// Gives each test its own settings file and pid file in a temporary folder. Tests write the
// settings, call Run with a command and then examine the captured output, the exit status and what
// was left on disk. State passes between successive Run calls through those files and the daemon
// itself.
class DaemonTest : public ::testing::Test {
 protected:
  // Sets the paths but creates neither file, so a test that skips WriteIni runs without a settings
  // file and can check who creates the pid file.
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    ASSERT_TRUE(out_.Ok());
    pid_file_ = dir_ + "/qel4ux64.pid";
    ini_ = dir_ + "/qel4.ini";
  }
  void TearDown() override {
    // Never leave a daemon behind, whatever the test did.
    std::ifstream f(pid_file_);
    int pid = 0;
    // The number in the file is used only after -status confirms a running server; a stale number
    // could by now belong to an unrelated process. An empty pid file fails the read and skips the
    // kill. This must come before Remove, which deletes the folder the daemon works in.
    if (f >> pid && pid > 0 && Run("-status").status == qelcli::kExitOk) kill(pid, SIGKILL);
    ASSERT_TRUE(tmp_.Remove());
  }
  // Every server of these tests listens on loopback only, on a free port.
  void WriteIni(const std::string& body) {
    // Missing keys are appended at the end, so the body must end with a newline and its last
    // section must be the one they belong to. For "[local]" with just a workdir, both bindaddr and
    // tcpport are added; a body with its own tcpport keeps it. The temporary stream closes at the
    // end of the statement, so the file is complete before the next Run.
    std::ofstream(ini_) << body << (body.find("bindaddr") == std::string::npos ? "bindaddr=127.0.0.1\n" : "")
                        << (body.find("tcpport") == std::string::npos
                                ? "tcpport=" + std::to_string(FreeLoopbackPort()) + "\n"
                                : "");
  }
  // Runs the program with the arguments in `cwd` (default: the test's own).
  CmdResult Run(const std::string& args, const std::string& cwd = "") {
    // Both files are overwritten by the next Run, so the text is read back into the result before
    // returning.
    const std::string out_file = out_.File("stdout"), err_file = out_.File("stderr");
    // The overrides apply to this one command and leave the test's environment alone. Paths are in
    // single quotes and must not contain one; args is unquoted so that the shell splits "-start
    // -stop" into two words. Input from /dev/null gives a console run end of input at once. With
    // files instead of a pipe, a daemon still holding the output open cannot keep Run waiting.
    std::string cmd = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + "QEL4_INI_DIR='" + dir_ + "' QEL4_PID_FILE='" +
                      pid_file_ + "' '" + QEL4UX64_PATH + "' " + args + " < /dev/null > '" + out_file + "' 2> '" +
                      err_file + "'";
    int st = system(cmd.c_str());
    // system returns a wait status, not an exit code, so it has to be unpacked. A failed system
    // call returns -1, which does not count as a normal exit and gives -1 here too.
    CmdResult r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadAll(out_file), ReadAll(err_file)};
    return r;
  }
  // A missing file reads as an empty string, so callers that need the file to exist must check
  // that separately.
  static std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Every log file under the work folder.
  std::string Logs() {
    // Files are joined in name order. Without a log folder the result is empty, so a search for an
    // expected line then fails instead of crashing.
    std::string all;
    const std::string logs = dir_ + "/work/logs/";
    for (const std::string& name : Entries(logs)) all += ReadAll(logs + name);
    return all;
  }
  qel_test::TempDir tmp_{"qel_daemon"};
  qel_test::TempDir out_{"qel_daemon_out"};  // the captured output, apart from the daemon's folder
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  std::string dir_ = tmp_.Dir();
  std::string pid_file_;
  std::string ini_;
};

// The command line is read before anything is touched: none of these
// creates the pid file.
TEST_F(DaemonTest, CommandLine) {
  const std::string version_line = std::string("qel4ux64 ") + qelcli::kVersion + "\n";
  // Options match whatever their case, as -VERSION shows, but the double dash is not a general
  // alternative: --start is unknown. With two words, the complaint depends on the first: "-start
  // -stop" rejects the second word as an option, while "--version -start" asks for one command at
  // a time.
  const struct {
    const char* args;
    int status;
    std::string out;  // standard output begins with this ("": empty)
    std::string err;  // standard error begins with this ("": empty)
  } cases[] = {
      {"--help", 0, "usage:qel4ux64 [-start] | [-stop] | [-status] | [-ver]\n", ""},
      {"-h", 0, "usage:qel4ux64", ""},
      {"--version", 0, version_line, ""},
      {"-ver", 0, version_line, ""},
      {"-VERSION", 0, version_line, ""},
      {"", 2, "", "qel4ux64: a command is needed\nusage:qel4ux64"},
      {"-what", 2, "", "qel4ux64: unknown option '-what'\nusage:qel4ux64"},
      {"--start", 2, "", "qel4ux64: unknown option '--start'\n"},
      {"-start -stop", 2, "", "qel4ux64: unknown option '-stop'\n"},
      {"-status now", 2, "", "qel4ux64: unknown option 'now'\n"},
      {"--version -start", 2, "", "qel4ux64: one command at a time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CmdResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    // An empty expectation needs its own branch, because a prefix test against an empty string
    // would accept whatever was printed.
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // rfind with position 0 can match only at the very start, which makes it a prefix test; the
      // rest of the usage text is free to change.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    // The version cases are held to the whole text, so nothing may follow the line.
    if (c.out == version_line) {
      EXPECT_EQ(r.out, version_line);
    }
    // Checked after every case, including "-status now": a plain -status does create the pid file,
    // so the bad second word must be found before that happens.
    EXPECT_FALSE(Exists(pid_file_));
  }
  // The usage names every command a user needs, -debug excepted.
  const std::string usage = Run("--help").out;
  for (const char* word : {"-start", "-stop", "-status", "-check", "--version", "--help"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  EXPECT_EQ(usage.find("-debug"), std::string::npos);
  EXPECT_NE(usage.find(version_line), std::string::npos);
}

// No settings file is written here, so -status and -stop have to answer without one. Asking for
// the status opens the pid file and creates it if needed, but leaves no number in it.
TEST_F(DaemonTest, StatusWhenNeverRunCreatesEmptyPidFile) {
  CmdResult r = Run("-status");
  EXPECT_EQ(r.status, qelcli::kExitNotRunning);
  EXPECT_NE(r.out.find("qel4ux64 not run!"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(pid_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(Run("-stop").out.find("qel4ux64 not run!"), std::string::npos);
}

// One server taken through its whole life; the steps build on each other, and the pid read after
// the start is the one the later messages must name.
TEST_F(DaemonTest, StartStatusSecondStartStop) {
  // One clamped, one unknown and one repeated setting: one warning each, on
  // the console and in the log.
  const uint16_t port = FreeLoopbackPort();
  // The body has its own tcpport, so WriteIni adds just the bindaddr line. The port is kept in a
  // variable because the log line checked at the end must show it.
  WriteIni("[local]\nworkdir=" + dir_ + "/work\ncachesize=100\ncolour=blue\ntcpport=" + std::to_string(port) +
           "\nread_ahead_pages=5\nread_ahead_pages=6\n");
  CmdResult start = Run("-START");
  ASSERT_EQ(start.status, 0) << start.All();
  // The folder was given without a final slash and is shown with one, so the setting is normalised
  // before use.
  EXPECT_NE(start.out.find("workdir = " + dir_ + "/work/"), std::string::npos);
  EXPECT_NE(start.out.find("start success"), std::string::npos);
  // Bare texts without a prefix, since the console and the log each put a different one in front.
  const std::vector<std::string> warnings = {
      "cachesize = 100 is out of range 400..4000; 400 is used",
      "unknown setting colour = blue in section [local]; ignored",
      "read_ahead_pages is given more than once; the last one counts (read_ahead_pages = 6)",
  };
  // The count catches an extra warning that the text searches below would miss: three settings are
  // wrong, so exactly three are expected.
  EXPECT_EQ(e2e::DaemonRunner::Count(start.err, "qel4ux64: warning: "), warnings.size()) << start.err;
  for (const std::string& w : warnings)
    EXPECT_NE(start.err.find("qel4ux64: warning: " + ini_ + ": " + w + "\n"), std::string::npos) << w;

  std::string pid_text = ReadAll(pid_file_);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(pid_text.find('\n'), std::string::npos);
  int pid = std::stoi(pid_text);
  // Signal 0 delivers nothing; kill just reports whether the process exists and may be signalled.
  EXPECT_EQ(kill(pid, 0), 0);

  CmdResult status = Run("-status");
  EXPECT_EQ(status.status, qelcli::kExitOk);
  EXPECT_NE(status.out.find("qel4ux64 is runing!"), std::string::npos);

  // The second start must fail and name the first server's pid, leaving that server running for
  // the stop that follows.
  CmdResult again = Run("-start");
  EXPECT_EQ(again.status, qelcli::kExitFailed);
  EXPECT_NE(again.out.find("qel4ux64 alreay runging! pid = " + std::to_string(pid)), std::string::npos);

  CmdResult stop = Run("-stop");
  EXPECT_EQ(stop.status, qelcli::kExitOk);
  EXPECT_NE(stop.out.find("stop qel4ux64... pid = " + std::to_string(pid)), std::string::npos);
  EXPECT_NE(stop.out.find("qel4ux64 stoped gracefully!"), std::string::npos);
  // Asked straight after -stop returns, so the stop has to wait until the server has let go of the
  // pid file, not merely send the request.
  status = Run("-status");
  EXPECT_EQ(status.status, qelcli::kExitNotRunning);
  EXPECT_NE(status.out.find("qel4ux64 not run!"), std::string::npos);

  // The daemon wrote its log under the work folder and stopped cleanly.
  const std::string log = Logs();
  EXPECT_NE(log.find("Qel database start success!"), std::string::npos);
  EXPECT_NE(log.find("Qel database stopped success!"), std::string::npos);
  EXPECT_NE(log.find(std::string("qel4ux64 ") + qelcli::kVersion + " running, pid " + std::to_string(pid) +
                     ", listening on 127.0.0.1:" + std::to_string(port) + "\r\n"),
            std::string::npos)
      << log;
  // Exactly once in the log: a warning repeated there would fail as surely as a missing one.
  for (const std::string& w : warnings) EXPECT_EQ(e2e::DaemonRunner::Count(log, ("Settings warning: " + w).c_str()), 1u) << w;
}

// Settings the server refuses are refused before anything is created: no
// pid file, no folder (a relative workdir once made the daemon create its
// volumes under a folder of that name at the root), no fork.
TEST_F(DaemonTest, RefusedSettingsCreateNothing) {
  // The process id keeps the name apart from that of a parallel test run. The folder must be
  // absent from the root beforehand, or the later checks would prove nothing.
  const std::string rel = "qel_rel_" + std::to_string(getpid());
  ASSERT_FALSE(Exists("/" + rel));
  // A relative workdir could be resolved against the current folder or, after a daemon changes to
  // the root, against "/". Running from this empty folder lets the test look in both places.
  const std::string cwd = out_.File("cwd");
  ASSERT_EQ(mkdir(cwd.c_str(), 0775), 0);
  const struct {
    std::string settings;
    std::string err;  // standard error holds this line
    std::string out;  // standard output holds this line ("": no check)
  } cases[] = {
      {"[local]\nworkdir=" + rel + "\n",
       "qel4ux64: workdir <" + rel + "> in " + ini_ + " is not an absolute path (it must start with '/')\n", ""},
      {"[local]\nworkdir=./" + rel + "/\n", "qel4ux64: workdir <./" + rel + "/> in " + ini_ + " is not an absolute path", ""},
      {"[local]\ntcpport=16100\n", "", "Can't find <" + ini_ + "> or the key <workdir> not set!\n"},
      {"[local]\nworkdir=" + dir_ + "/work\ntcpport=0\n",
       "qel4ux64: tcpport <0> in " + ini_ + " is not a port number, expected 1..65535\n", ""},
      {"[local]\nworkdir=" + dir_ + "/work\nbindaddr=localhost\n",
       "qel4ux64: bindaddr <localhost> in " + ini_ + " is not a dotted IPv4 address\n", ""},
      {"", "qel4ux64: cannot read the settings file " + ini_ + ": No such file or directory\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Removes the previous case's file, so the case with empty settings really runs with no file
    // at all.
    unlink(ini_.c_str());
    // Written directly and not through WriteIni, so the program sees exactly the settings of the
    // case with nothing filled in.
    if (!c.settings.empty()) std::ofstream(ini_) << c.settings;
    for (const char* cmd : {"-start", "-debug"}) {
      SCOPED_TRACE(cmd);
      CmdResult r = Run(cmd, cwd);
      EXPECT_EQ(r.status, qelcli::kExitFailed);
      if (!c.err.empty()) {
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      }
      if (!c.out.empty()) {
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
      }
      EXPECT_EQ(r.out.find("start success"), std::string::npos);
      EXPECT_TRUE(Entries(cwd).empty());
      EXPECT_FALSE(Exists("/" + rel));
      EXPECT_FALSE(Exists(pid_file_));
      EXPECT_FALSE(Exists(dir_ + "/work"));
    }
  }
}

// A start that fails in the daemon tells the stage and the system's reason
// on the console, also when no log could be written.
TEST_F(DaemonTest, FailedStartTellsStageAndReason) {
  // Lives until the end of the test, so the port stays taken for both -start and -debug.
  BusyPort busy;
  ASSERT_TRUE(busy.Ok());
  // A plain file used as the parent of a workdir makes folder creation fail with "Not a
  // directory". Unlike missing permissions, this also stops a test run as root.
  ASSERT_TRUE(tmp_.Write("plain", "x"));
  const struct {
    std::string settings;
    std::string err;
    std::string out;
  } cases[] = {
      {"[local]\nworkdir=" + dir_ + "/work\ntcpport=" + std::to_string(busy.Port()) + "\n",
       "qel4ux64: cannot listen on 127.0.0.1:" + std::to_string(busy.Port()) + ": Address already in use\n",
       "qel4ux64 start failed! see the log under " + dir_ + "/work/logs/\n"},
      {"[local]\nworkdir=" + dir_ + "/plain/w\n",
       "qel4ux64: cannot create log folder " + dir_ + "/plain/w/logs/ at " + dir_ + "/plain: Not a directory\n",
       "qel4ux64 start failed!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteIni(c.settings);
    CmdResult r = Run("-start");
    EXPECT_EQ(r.status, qelcli::kExitFailed);
    // Compared whole, so the reason must be the one thing on standard error, with no second
    // message or warning beside it.
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // A failed start must not keep the pid file locked, or the next command would take the server
    // for running.
    EXPECT_EQ(Run("-status").status, qelcli::kExitNotRunning);

    CmdResult debug = Run("-debug");
    EXPECT_EQ(debug.status, qelcli::kExitFailed);
    EXPECT_EQ(debug.err, c.err);
  }
  // This text comes from the busy port case; the other case could not create its log folder, so
  // the console was its only outlet.
  EXPECT_NE(Logs().find("cannot listen on 127.0.0.1:" + std::to_string(busy.Port()) + ": Address already in use"),
            std::string::npos);
}

// -check shows the settings as the server takes them and every warning, and
// tells whether they would start; it creates and locks nothing.
TEST_F(DaemonTest, CheckReportsWithoutStarting) {
  BusyPort busy;
  ASSERT_TRUE(busy.Ok());
  ASSERT_TRUE(tmp_.Write("plain", "x"));
  const uint16_t free_port = FreeLoopbackPort();
  const std::string good = "[local]\nworkdir=" + dir_ + "/work\ntcpport=" + std::to_string(free_port) + "\n";
  // In the second case cachesize is 100, then 9999. Both values are out of range and the repeat is
  // reported too, which with the unknown foo makes 4 warnings; the last value counts and is cut to
  // 4000. Refusals go to standard output here, with "error: " in front.
  const struct {
    std::string settings;  // "": no file
    int status;
    std::vector<std::string> lines;  // standard output holds each
    size_t warnings;
  } cases[] = {
      {good, 0,
       {"settings file: " + ini_ + "\n", "  workdir = " + dir_ + "/work/\n",
        "  tcpport = " + std::to_string(free_port) + "\n", "  bindaddr = 127.0.0.1\n", "  cachesize = 600 MB\n",
        "  admin_password = (the initial default)\n", "settings OK: 0 warnings\n"},
       0},
      {good + "cachesize=100\nfoo=1\ncachesize=9999\nadmin_password=s3cret\n", 0,
       {"  cachesize = 4000 MB\n", "warning: cachesize = 100 is out of range 400..4000; 400 is used\n",
        "warning: unknown setting foo = 1 in section [local]; ignored\n",
        "warning: cachesize is given more than once; the last one counts (cachesize = 9999)\n",
        "warning: cachesize = 9999 is out of range 400..4000; 4000 is used\n", "  admin_password = (set)\n",
        "settings OK: 4 warnings\n"},
       4},
      {"[local]\nworkdir=data\ntcpport=" + std::to_string(free_port) + "\n", 1,
       {"error: workdir <data> in " + ini_ + " is not an absolute path (it must start with '/')\n",
        "settings refused: qel4ux64 -start would not start\n"},
       0},
      {"[local]\nworkdir=" + dir_ + "/work\ntcpport=" + std::to_string(busy.Port()) + "\n", 1,
       {"error: cannot listen on 127.0.0.1:" + std::to_string(busy.Port()) + ": Address already in use\n"},
       0},
      {"[local]\nworkdir=" + dir_ + "/plain/w\ntcpport=" + std::to_string(free_port) + "\n", 1,
       {"error: cannot create or write workdir " + dir_ + "/plain/w/ at " + dir_ + "/plain: Not a directory\n"},
       0},
      {"[local]\nworkdir=" + dir_ + "/work\ntcpport=abc\n", 1,
       {"  tcpport = abc\n", "error: tcpport <abc> in " + ini_ + " is not a port number, expected 1..65535\n"},
       0},
      {"", 1,
       {"error: cannot read the settings file " + ini_ + ": No such file or directory\n",
        "settings refused: qel4ux64 -start would not start\n"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    unlink(ini_.c_str());
    if (!c.settings.empty()) WriteIni(c.settings);
    CmdResult r = Run("-check");
    EXPECT_EQ(r.status, c.status);
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The colon and space keep the closing "settings OK: 4 warnings" line out of the count.
    EXPECT_EQ(e2e::DaemonRunner::Count(r.out, "warning: "), c.warnings) << r.out;
    // The password may appear just as "(set)". One case sets it, but the check costs nothing in
    // the others.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    EXPECT_FALSE(Exists(dir_ + "/work"));
    EXPECT_FALSE(Exists(pid_file_));
  }

  // While the server runs, its port is its own: the check still passes.
  WriteIni(good);
  // The same port was free for -check above and is now held by the daemon, so the next check must
  // recognise its own server instead of reporting the address as in use.
  ASSERT_EQ(Run("-start").status, 0);
  CmdResult running = Run("-check");
  EXPECT_EQ(running.status, 0) << running.out;
  EXPECT_NE(running.out.find("note: qel4ux64 is running (pid "), std::string::npos) << running.out;
  EXPECT_EQ(Run("-stop").status, 0);
}

// Run connects standard input to /dev/null, so the console server meets end of input as soon as it
// reads. It must still start fully, then shut down in order and exit with 0 instead of waiting for
// a command.
TEST_F(DaemonTest, DebugRunEndsAtEndOfInput) {
  WriteIni("[local]\nworkdir=" + dir_ + "/work\n");
  CmdResult r = Run("-debug");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("start success!"), std::string::npos);
  EXPECT_NE(r.out.find("Exit OK!"), std::string::npos);
}

}  // namespace daemon_test
