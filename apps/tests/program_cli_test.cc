// Every program of the suite, run as a plain user would run it, against the
// command-line habits they share: --help on standard output with exit 0,
// --version, an unknown option named before the usage with exit 2, and
// failures (missing input, output onto input, a server down, a wrong
// password, an unwritable folder) that end within a bound with one line
// naming the cause, the documented exit code, and no state, lock or folder
// left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"

namespace program_cli_test {

namespace fs = std::filesystem;
using qel_test::TempDir;

struct Outcome {
  int exit = -1;        // exit code; -1 when killed or not ended in time
  bool in_time = false;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Programs sit in bin/, the script compiler in bin/sc/.
std::string ProgramPath(const std::string& prog) {
  return std::string(BIN_DIR) + (prog == "quillc" ? "/sc/" : "/") + prog;
}

// Runs bin/<prog> args... with the working folder, HOME and XDG_RUNTIME_DIR
// all in `home`, `input` as standard input; kills it after `bound`.
Outcome RunIn(const std::string& home, const std::string& prog, const std::vector<std::string>& args,
              std::chrono::seconds bound = std::chrono::seconds(30), const std::string& input = "") {
  TempDir io("qel_cli_io");
  const std::string out_file = io.File("out"), err_file = io.File("err");
  io.Write("in", input);
  const std::string in_file = io.File("in");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(home.c_str()) != 0) _exit(126);
    const int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(in_file.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    setenv("TZ", "UTC", 1);
    setpgid(0, 0);
    const std::string bin = ProgramPath(prog);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  Outcome r;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      r.in_time = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.in_time && WIFEXITED(st)) r.exit = WEXITSTATUS(st);
  r.out = Slurp(out_file);
  r.err = Slurp(err_file);
  return r;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

const char* const kPrograms[] = {"qel4ux64", "qel4tool",  "qelacq",  "qelacq-cfg", "mockdev-cfg",
                                 "modbus-cfg", "quillc", "picrender", "mirrex",     "stowex"};

class EveryProgram : public ::testing::TestWithParam<const char*> {};

// --help, --version and an unknown option: the same answer from every
// program, and nothing left in its folders.
TEST_P(EveryProgram, HelpVersionAndUnknownOption) {
  const std::string prog = GetParam();
  TempDir home("qel_cli_home");

  Outcome help = RunIn(home.Dir(), prog, {"--help"});
  EXPECT_EQ(help.exit, 0) << help.err;
  EXPECT_NE(help.out.find("usage"), std::string::npos) << "usage on standard output: " << help.out;
  EXPECT_EQ(help.err, "");

  Outcome ver = RunIn(home.Dir(), prog, {"--version"});
  EXPECT_EQ(ver.exit, 0) << ver.err;
  EXPECT_EQ(ver.out, prog + " " + QEL_VERSION + "\n");

  Outcome bad = RunIn(home.Dir(), prog, {"--no-such-option"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(FirstLine(bad.err).find("--no-such-option"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("usage"), std::string::npos) << "the usage follows the complaint: " << bad.err;

  EXPECT_EQ(Entries(home.Dir()), std::vector<std::string>{}) << prog << " left files behind";
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The failures a user meets first, each as the one line that names its
// cause, the documented exit code and nothing made: a missing or directory
// input, an output onto its input, an output folder that is not one, a
// server that is down and a wrong password. {H} is the test's folder, {P}
// the port of a running server, {D} a port nothing listens on.
struct Failure {
  const char* prog;
  std::vector<std::string> args;
  const char* input;  // standard input
  int exit;
  const char* cause;  // text the first line holds
  const char* may_make = "";  // a file the program writes by design
};

const Failure kFailures[] = {
    // missing and directory inputs
    // (the script compiler writes its messages into cscerr.txt as well, for
    // the picture host that starts it)
    {"quillc", {"/ch", "{H}/none.sc"}, "", 1, "No such file or directory", "cscerr.txt"},
    {"quillc", {"/ch", "{H}/dir"}, "", 1, "Is a directory", "cscerr.txt"},
    {"picrender", {"{H}/none.ym", "{H}/out.png"}, "", 1, "none.ym: No such file or directory"},
    {"picrender", {"{H}/dir", "{H}/out.png"}, "", 1, "Is a directory"},
    {"mockdev-cfg", {"import", "{H}/none.csv", "{H}/out.blob"}, "", 1, "none.csv"},
    {"modbus-cfg", {"show", "{H}/none.blob"}, "", 1, "cannot open {H}/none.blob: No such file or directory"},
    {"qel4tool", {"-s", "127.0.0.1:{P}", "tags", "import", "{H}/none.csv"}, "qzvrm\n", 1, "No such file or directory"},
    {"mirrex", {"--state", "{H}/none", "status"}, "", 1, "no state in {H}/none"},
    {"stowex", {"--state", "{H}/none", "status"}, "", 1, "no state in {H}/none"},
    {"qelacq-cfg", {"--folder", "{H}/none", "list"}, "", 1, "no qelacq folder: {H}/none/"},
    // output onto input, output into a folder that is a file
    {"picrender", {"{H}/in.csv", "{H}/in.csv"}, "", 1, "is also the input"},
    {"mockdev-cfg", {"import", "{H}/in.csv", "{H}/in.csv"}, "", 2, "is also an input"},
    {"picrender", {"{H}/in.csv", "{H}/afile/out.png"}, "", 1, "Not a directory"},
    {"qel4tool", {"-s", "127.0.0.1:{P}", "tags", "export", "{H}/afile/t.csv"}, "qzvrm\n", 1, "Not a directory"},
    // a server that is down, a wrong password
    {"qel4tool", {"-s", "127.0.0.1:{D}", "tags", "list"}, "qzvrm\n", 1, "connection refused"},
    {"qel4tool", {"-s", "127.0.0.1:{P}", "tags", "list"}, "wrong\n", 1, "login refused, code 34"},
    {"mirrex", {"--state", "{H}/m", "config", "--source", "127.0.0.1:{D}", "--source-user", "admin", "--target",
                "127.0.0.1:{P}", "--target-user", "admin"}, "qzvrm\nqzvrm\n", 1, "connection refused"},
    {"stowex", {"--state", "{H}/s", "config", "--source", "127.0.0.1:{P}", "--source-user", "admin", "--target",
                "127.0.0.1:{D}", "--target-user", "admin"}, "wrong\nqzvrm\n", 1, "login refused, code 34"},
};

std::string Fill(std::string s, const std::string& home, uint16_t port, uint16_t down) {
  const std::pair<const char*, std::string> keys[] = {
      {"{H}", home}, {"{P}", std::to_string(port)}, {"{D}", std::to_string(down)}};
  for (const auto& [key, value] : keys)
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, 3, value);
  return s;
}

TEST(ProgramFailures, OneLineNamingTheCauseAndNothingMade) {
  // Both ports within the copy tools' range 10000..30000.
  const auto free_port = [] {
    uint16_t p = 0;
    for (int i = 0; i < 200 && (p < 10000 || p > 30000); ++i) p = e2e::FreeLoopbackPort();
    return p;
  };
  const uint16_t up = free_port(), down = free_port();
  ASSERT_TRUE(up >= 10000 && up <= 30000 && down >= 10000 && down <= 30000) << up << " " << down;
  e2e::DaemonRunner server;
  ASSERT_TRUE(server.Prepare(ProgramPath("qel4ux64"), "", up));
  ASSERT_TRUE(server.Start());

  for (const Failure& f : kFailures) {
    TempDir home("qel_cli_fail");
    ASSERT_EQ(mkdir(home.File("dir").c_str(), 0755), 0);
    ASSERT_TRUE(home.Write("afile", "a file, not a folder\n"));
    const std::string input_text = "mocktags,,,,,,\nname\n";
    ASSERT_TRUE(home.Write("in.csv", input_text));
    const std::vector<std::string> before = Entries(home.Dir());

    std::vector<std::string> args;
    std::string line = f.prog;
    for (const std::string& a : f.args) {
      args.push_back(Fill(a, home.Dir(), server.Port(), down));
      line += " " + args.back();
    }
    const Outcome r = RunIn(home.Dir(), f.prog, args, std::chrono::seconds(60), f.input);
    SCOPED_TRACE(line);
    EXPECT_TRUE(r.in_time) << "no end within the bound";
    EXPECT_EQ(r.exit, f.exit) << r.err;
    // One line, the program's name first, holding the cause; a command line
    // refused (exit 2) has the usage after it.
    if (f.exit == 2) {
      EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(r.err.rfind(std::string(f.prog) + ": ", 0), 0u) << r.err;
    EXPECT_NE(FirstLine(r.err).find(Fill(f.cause, home.Dir(), server.Port(), down)), std::string::npos) << r.err;
    std::vector<std::string> after = Entries(home.Dir());
    if (f.may_make[0] != '\0') std::erase(after, home.File(f.may_make));
    EXPECT_EQ(after, before) << "made or removed files";
    EXPECT_EQ(home.Read("in.csv"), input_text) << "the input changed";
  }
}

}  // namespace program_cli_test
