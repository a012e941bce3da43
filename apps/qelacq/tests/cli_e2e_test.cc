// The acquisition programs as a user first meets them: the command line of
// qelacq, qelacq-cfg, mockdev-cfg and modbus-cfg, what qelacq's log says
// about its server link, a missing client library, the read-only verbs
// beside a running node and the checks of set-connection.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "apps/qelacq/tests/acq_e2e.h"

namespace cli_e2e_test {
namespace {

using namespace acq_e2e;

struct Outcome {
  int rc = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `command` in `cwd` with `input` on standard input, the two outputs
// apart.
Outcome RunSplit(const std::string& command, const std::string& cwd, const std::string& input = "") {
  qel_test::TempDir io("cli_e2e_io");
  const std::string in = io.Path() + "in", out = io.Path() + "out", err = io.Path() + "err";
  FILE* f = fopen(in.c_str(), "wb");
  if (f == nullptr) return {};
  fwrite(input.data(), 1, input.size(), f);
  fclose(f);
  Outcome r;
  const int status =
      system(("cd " + Q(cwd) + " && TZ=UTC " + command + " < " + Q(in) + " > " + Q(out) + " 2> " + Q(err)).c_str());
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

// Every entry below dir, as paths relative to it.
void ListTree(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out->insert(prefix + name);
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ListTree(dir + "/" + name, prefix + name + "/", out);
  }
  closedir(d);
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> names;
  ListTree(dir, "", &names);
  return names;
}

// The text of every log file of an acquisition folder.
std::string LogFiles(const std::string& folder) {
  std::string text;
  for (const std::string& name : Tree(folder + "logs"))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) text += ReadText(folder + "logs/" + name);
  return text;
}

bool WaitForLogFile(const std::string& folder, const std::string& text, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (LogFiles(folder).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"qelacq", QELACQ_PATH},
    {"qelacq-cfg", QELACQ_CFG_PATH},
    {"mockdev-cfg", MOCKDEV_CFG_PATH},
    {"modbus-cfg", MODBUS_CFG_PATH},
};

// --help, --version and an unknown option, for each program: the right
// stream, the right code, and not a file made anywhere (the working folder,
// the folder given, the program's own folder).
TEST(AcqCommandLine, HelpVersionAndUnknownOptionTouchNothing) {
  struct Case {
    const char* args;
    int rc;
    bool usage_on_stdout;
    bool usage_on_stderr;
  };
  const Case kCases[] = {
      {"--help", 0, true, false},
      {"-h", 0, true, false},
      {"--version", 0, false, false},
      {"--bogus", 2, false, true},
      {"--bogus FOLDER", 2, false, true},
      {"list FOLDER --help", 0, true, false},
  };
  for (const Program& p : kPrograms) {
    // A copy of the program in a folder of its own shows whether it makes
    // files in its program folder (qelacq-cfg's default folder).
    qel_test::TempDir prog_dir("cli_e2e_prog");
    const std::string copy = prog_dir.Path() + p.name;
    ASSERT_EQ(system(("cp " + Q(p.path) + " " + Q(copy)).c_str()), 0);
    ASSERT_EQ(mkdir((prog_dir.Path() + "system").c_str(), 0755), 0);  // as in a program folder
    qel_test::TempDir cwd("cli_e2e_cwd");
    qel_test::TempDir folder("cli_e2e_folder");
    for (const Case& c : kCases) {
      std::string args = c.args;
      const size_t at = args.find("FOLDER");
      if (at != std::string::npos) args.replace(at, 6, Q(folder.Path()));
      // The copy finds the suite's libraries (found beside the program through
      // its $ORIGIN run path) in the build's folder.
      const std::string lib_dir = std::string(p.path).substr(0, std::string(p.path).rfind('/'));
      const Outcome r = RunSplit("LD_LIBRARY_PATH=" + Q(lib_dir) + " " + Q(copy) + " " + args, cwd.Path());
      const std::string what = std::string(p.name) + " " + c.args;
      EXPECT_EQ(r.rc, c.rc) << what << "\n" << r.out << r.err;
      EXPECT_EQ(r.out.find("usage: " + std::string(p.name)) != std::string::npos, c.usage_on_stdout) << what;
      EXPECT_EQ(r.err.find("usage: " + std::string(p.name)) != std::string::npos, c.usage_on_stderr) << what;
      if (std::string(c.args) == "--version") {
        EXPECT_EQ(r.out.rfind(std::string(p.name) + " ", 0), 0u) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.err, "");
      }
      if (c.rc == 2) {
        EXPECT_EQ(r.err.rfind(std::string(p.name) + ": unknown option '--bogus'\n", 0), 0u) << r.err;
      }
      if (c.rc == 0) {
        EXPECT_EQ(r.err, "") << what;
      }
      EXPECT_EQ(Tree(cwd.Path()), std::set<std::string>{}) << what;
      EXPECT_EQ(Tree(folder.Path()), std::set<std::string>{}) << what;
      EXPECT_EQ(Tree(prog_dir.Path()), (std::set<std::string>{p.name, "system"})) << what;
    }
  }
}

// What qelacq's log file says about a link that cannot be made, within a
// few seconds of the start, and that the same failure is not repeated
// at every attempt (one a second).
TEST(AcqServerLink, TheReasonOfAFailedLinkIsInTheLog) {
  Server server;
  ASSERT_TRUE(server.Start());
  server.Session();  // the daemon is up
  const uint16_t port = server.Daemon().Port();
  const uint16_t closed_port = e2e::FreeLoopbackPort();
  struct Case {
    const char* what;
    uint16_t port;
    const char* password;
    std::string line;
  };
  const Case kCases[] = {
      {"no server on the port", closed_port, e2e::kAdminPassword,
       "cannot connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {"a wrong password", port, "wrong", "login refused for admin (34)"},
      {"the right one", port, e2e::kAdminPassword, "connected to 127.0.0.1:" + std::to_string(port) + " as admin"},
  };
  for (const Case& c : kCases) {
    AcqFolder folder("cli_e2e_link");
    folder.Build("mockdev.so", MockBlob({{"v", VT_INT32, 0, "100", 20}}));
    std::string out;
    ASSERT_EQ(folder.Cfg("set-connection 127.0.0.1 " + std::to_string(c.port) + " admin", &out,
                         std::string(c.password) + "\n"),
              0)
        << out;
    Child acq;
    ASSERT_TRUE(folder.StartAcq(&acq));
    // Due within 2 s; the bound leaves room for a loaded machine.
    EXPECT_TRUE(WaitForLogFile(folder.Dir(), c.line, 15000)) << c.what << "\n" << folder.Errors();
    // Three more attempts at least, and the line still once.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(acq.Stop(), 0) << c.what;
    const std::string log = LogFiles(folder.Dir());
    EXPECT_EQ(Count(log, c.line), 1u) << c.what << "\n" << log;
    EXPECT_EQ(Count(folder.Errors(), c.line), 1u) << c.what;
  }
  // The server's side of the wrong password: the refused login with the
  // node's address and user (the log is written within a second or so).
  const std::string refused = "Login refused: user \"admin\" from 127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string tail;
  while ((tail = server.Daemon().LogTail(1 << 20)).find(refused) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t at = tail.find(refused);
  ASSERT_NE(at, std::string::npos) << tail;
  EXPECT_NE(tail.find("result 34 (wrong password)", at), std::string::npos) << tail.substr(at, 200);
}

// A client library that does not load ends the start with the loader's
// reason, on standard error and in the log.
TEST(AcqServerLink, AClientLibraryThatDoesNotLoadEndsTheStart) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    const char* reason;
  };
  const Case kCases[] = {
      {"missing", nullptr, "No such file or directory"},
      {"not a library", "plain text, not ELF\n", "qel4api.so"},
  };
  for (const Case& c : kCases) {
    AcqFolder folder("cli_e2e_lib");
    folder.Build("mockdev.so", MockBlob({{"v", VT_INT32, 0, "100", 20}}));
    const std::string lib = folder.Dir() + "system/qel4api.so";
    ASSERT_EQ(unlink(lib.c_str()), 0);
    if (c.content != nullptr) folder.WriteFile("system/qel4api.so", c.content);
    const Outcome r = RunSplit(std::string(QELACQ_PATH) + " --headless --folder " + Q(folder.Dir()), folder.Dir());
    EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.err;
    const std::string line = "cannot load " + lib + ": ";
    EXPECT_NE(r.err.find("qelacq: " + line), std::string::npos) << c.what << "\n" << r.err;
    const std::string log = LogFiles(folder.Dir());
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.reason, at + line.size()), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("Start device"), std::string::npos) << c.what;  // nothing was started
  }
}

// The verbs that only read work beside a running node; the ones that change
// the folder wait for it to stop.
TEST(AcqConfigTool, ReadOnlyVerbsWorkWhileTheNodeRuns) {
  AcqFolder folder("cli_e2e_ro");
  folder.Build("mockdev.so", MockBlob({{"v", VT_INT32, 0, "100", 20}}));
  std::string out;
  EXPECT_EQ(folder.Cfg("status", &out), 3) << out;
  EXPECT_NE(out.find("qelacq: not running"), std::string::npos) << out;
  const std::string project = ReadText(folder.Dir() + "project/demo.dap");
  const std::string settings = ReadText(folder.Dir() + "system/qelacq.ini");
  ASSERT_FALSE(project.empty());
  Child acq;
  ASSERT_TRUE(folder.StartAcq(&acq));
  ASSERT_TRUE(folder.WaitForLog("Start device <DEV> success!", 15000)) << folder.Errors();
  struct Case {
    std::string args;
    int rc;
    const char* expect;
  };
  const Case kCases[] = {
      {"status", 0, "qelacq: running"},
      {"list", 0, "DEV\tkey=1\tdriver=mockdev.so\ttags=1"},
      {"check-tags DEV", 0, ""},
      {"export-tags DEV " + Q(folder.Dir() + "t.csv"), 0, ""},
      {"export-qel4tag DEV " + Q(folder.Dir() + "q.csv"), 0, ""},
      {"export-tags DEV " + Q(folder.Dir() + "project/demo.dap"), 2, "qelacq-cfg: the output "},
      {"export-qel4tag DEV " + Q(folder.Dir() + "system/../system/qelacq.ini"), 2, "qelacq-cfg: the output "},
      {"delete-device DEV", 1, "qelacq-cfg: qelacq or qelacq-cfg runs in "},
      {"pull-tags DEV", 1, "qelacq-cfg: qelacq or qelacq-cfg runs in "},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(folder.Cfg(c.args, &out), c.rc) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << "\n" << out;
  }
  EXPECT_NE(ReadText(folder.Dir() + "q.csv").find("DEV.v"), std::string::npos);
  EXPECT_EQ(ReadText(folder.Dir() + "project/demo.dap"), project);
  EXPECT_EQ(ReadText(folder.Dir() + "system/qelacq.ini"), settings);
  EXPECT_EQ(acq.Stop(), 0);
  EXPECT_EQ(folder.Cfg("status", &out), 3) << out;
  EXPECT_EQ(folder.Cfg("list", &out), 0) << out;
  EXPECT_NE(out.find("DEV\tkey=1"), std::string::npos) << out;
}

// set-connection takes only what the connection record can hold and the
// server can use; a refused entry leaves the file as it was.
TEST(AcqConfigTool, SetConnectionIsCheckedOnEntry) {
  AcqFolder folder("cli_e2e_conn");
  std::string out;
  ASSERT_EQ(folder.Cfg("init demo", &out), 0) << out;
  struct Case {
    const char* address;
    const char* port;
    const char* user;
    const char* input;
    int rc;
    const char* why;
  };
  const Case kCases[] = {
      {"notanip", "16088", "admin", "pw\n", 2, "not a dotted IPv4 address: 'notanip'"},
      {"localhost", "16088", "admin", "pw\n", 2, "not a dotted IPv4 address"},
      {"1.2.3.4.5", "16088", "admin", "pw\n", 2, "not a dotted IPv4 address"},
      {"300.1.1.1", "16088", "admin", "pw\n", 2, "not a dotted IPv4 address"},
      {"0.0.0.0", "16088", "admin", "pw\n", 2, "0.0.0.0 is not a server address"},
      {"127.0.0.1", "80", "admin", "pw\n", 2, "port 1024..65535 expected: '80'"},
      {"127.0.0.1", "70000", "admin", "pw\n", 2, "port 1024..65535 expected"},
      {"127.0.0.1", "16088x", "admin", "pw\n", 2, "port 1024..65535 expected"},
      {"127.0.0.1", "16088", "sixteen-bytes-xx", "pw\n", 2, "user of 1 to 15 bytes expected"},
      {"127.0.0.1", "16088", "admin", "\n", 2, "empty password"},
      {"127.0.0.1", "16088", "admin", "", 2, "empty password"},
      {"127.0.0.1", "16088", "admin", "sixteen-bytes-xx\n", 2, "password of at most 15 bytes expected"},
      {"127.0.0.1", "16088", "admin", "qzvrm\n", 0, ""},
      {"10.1.2.3", "1024", "operator15bytes", "fifteen-bytes-x\n", 0, ""},
  };
  const std::string cfg = folder.Dir() + "system/dbscon.cfg";
  std::string before;  // no file until the first entry is taken
  for (const Case& c : kCases) {
    const std::string args = std::string("set-connection ") + c.address + " " + c.port + " " + c.user;
    const Outcome r = RunSplit(std::string(QELACQ_CFG_PATH) + " --folder " + Q(folder.Dir()) + " " + args, folder.Dir(),
                           c.input);
    EXPECT_EQ(r.rc, c.rc) << args << "\n" << r.err;
    if (c.rc != 0) {
      EXPECT_NE(r.err.find(std::string("qelacq-cfg: ") + c.why), std::string::npos) << args << "\n" << r.err;
      EXPECT_EQ(ReadText(cfg), before) << args;
      continue;
    }
    before = ReadText(cfg);
    ASSERT_EQ(folder.Cfg("list", &out), 0) << out;
    EXPECT_NE(out.find(std::string("connection: ") + c.address + ":" + c.port + " user " + c.user), std::string::npos)
        << out;
  }
}

// A relative --folder names the same folder as the absolute one, so the
// drivers linked there are found; init links the deliverable drivers and
// the client library, nothing built only for tests.
TEST(AcqConfigTool, RelativeFolderAndTheLibrariesInitLinks) {
  qel_test::TempDir parent("cli_e2e_rel");
  const auto cfg = [&](const std::string& args, const std::string& input = "") {
    return RunSplit(std::string(QELACQ_CFG_PATH) + " --folder node " + args, parent.Path(), input);
  };
  Outcome r = cfg("init demo");
  ASSERT_EQ(r.rc, 0) << r.err;
  std::set<std::string> drivers;
  for (const std::string& name : Tree(parent.Path() + "node/drivers")) drivers.insert(name);
  std::set<std::string> expect = {"mockdev.so"};
#ifdef MODBUS_SO_PATH
  expect.insert("modbus.so");
#endif
  EXPECT_EQ(drivers, expect);
  struct stat st;
  EXPECT_EQ(stat((parent.Path() + "node/system/qel4api.so").c_str(), &st), 0);
  r = cfg("add-device DEV mockdev.so");
  EXPECT_EQ(r.rc, 0) << r.err;
  r = cfg("add-device OTHER testdrv.so");
  EXPECT_EQ(r.rc, 1) << r.err;
  r = RunSplit(std::string(QELACQ_CFG_PATH) + " --folder ./node/ list", parent.Path());
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("DEV\tkey=1\tdriver=mockdev.so"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("OTHER"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cli_e2e_test
