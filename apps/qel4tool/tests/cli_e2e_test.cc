// qel4tool's command line as every program of the suite has it (--help,
// --version, unknown options, no arguments), and a login that fails: one
// line naming the server, the account and the cause, exit 1, nothing
// written.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/qel4tool/tests/tool_e2e.h"
#include "common/cli.h"

namespace cli_e2e {
namespace {

using tool_e2e::Admin;
using tool_e2e::Db;
using tool_e2e::RunTool;
using tool_e2e::ToolOut;
using tool_e2e::U;

constexpr char kUsageHead[] = "usage: qel4tool [-s HOST[:PORT]] [-u USER] COMMAND ...";

TEST(Qel4toolCli, AnswersAndRefusalsBeforeAnyLogin) {
  const std::string version = std::string("qel4tool ") + qelcli::kVersion + "\n";
  struct Case {
    std::string args;
    int rc;
    std::string out;  // standard output begins with this ("" = nothing)
    std::string err;  // standard error begins with this ("" = nothing)
  };
  const std::string usage = std::string(kUsageHead);
  const Case kCases[] = {
      {"", 2, "", usage},
      {"--help", 0, usage, ""},
      {"-h", 0, usage, ""},
      {"tags list --help", 0, usage, ""},
      {"--version", 0, version, ""},
      {"tags list --version", 0, version, ""},
      {"--bogus", 2, "", "qel4tool: unknown option '--bogus'\n" + usage},
      {"-x tags list", 2, "", "qel4tool: unknown option '-x'\n" + usage},
      {"tags list --bogus", 2, "", "qel4tool: unknown option '--bogus'\n" + usage},
      {"his T --colour red", 2, "", "qel4tool: unknown option '--colour'\n" + usage},
      {"-u", 2, "", "qel4tool: -u needs a value\n" + usage},
      {"frobnicate", 2, "", "qel4tool: unknown command frobnicate\n" + usage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    // Port 1 and no password: a login attempt would fail otherwise.
    const ToolOut r = RunTool(1, c.args, "");
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // -s without its value (RunTool puts a first -s before the words).
  const ToolOut r = RunTool(1, "-s", "");
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err.rfind("qel4tool: -s needs a value\n" + usage, 0), 0u) << r.err;
}

// The table files of "tags import" and "tags export" that cannot be read
// or written: one line naming the file and the cause, exit 1, before any
// login (port 1 would answer a login with "connection refused"), and no
// file made.
TEST(Qel4toolCli, TableFilesThatCannotBeUsedAreNamedWithTheCause) {
  qel_test::TempDir dir("qel4tool_files");
  // Under root the tool runs as an unprivileged user, so that file modes
  // refuse it as they refuse an ordinary user.
  const std::string as_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
  ASSERT_EQ(chmod(dir.Dir().c_str(), 0755), 0);
  ASSERT_TRUE(dir.Write("secret.csv", tool_e2e::TagTable("a,,,int32\r\n")));
  ASSERT_EQ(chmod(dir.File("secret.csv").c_str(), 0), 0);
  ASSERT_EQ(mkdir(dir.File("folder.csv").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("ro").c_str(), geteuid() == 0 ? 0755 : 0555), 0);
  const std::vector<std::string> before = dir.List();
  const std::string cannot_open = U("qel4tool: 不能打开文件! ");
  const std::string cannot_write = U("qel4tool: 文件不能写！ ");
  const struct {
    std::string args;
    std::string err;
  } kCases[] = {
      {"tags import " + dir.File("missing.csv"), cannot_open + dir.File("missing.csv") + ": No such file or directory\n"},
      {"tags import " + dir.File("secret.csv"), cannot_open + dir.File("secret.csv") + ": Permission denied\n"},
      {"tags import " + dir.File("folder.csv"), cannot_open + dir.File("folder.csv") + ": Is a directory\n"},
      {"tags export " + dir.File("ro/t.csv"), cannot_write + dir.File("ro/t.csv") + ": Permission denied\n"},
      {"tags export " + dir.File("none/t.csv"), cannot_write + dir.File("none/t.csv") + ": No such file or directory\n"},
      {"tags export " + dir.File("folder.csv"), cannot_write + dir.File("folder.csv") + ": Is a directory\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    const ToolOut r = tool_e2e::RunTool(1, c.args, Admin(), "UTC", as_user);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(dir.List(), before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("ro")));
  }
  chmod(dir.File("ro").c_str(), 0755);
}

// A wrong password, an unknown account, a server that is not there: one
// line on standard error naming the server, the account and the cause;
// exit 1; nothing on standard output and no file written.
TEST(Qel4toolCli, AFailedLoginIsOneLineNamingTheCause) {
  Db db;
  ASSERT_TRUE(db.Start());
  qel_test::TempDir out_dir("qel4tool_cli");
  const std::string server = "qel4tool: cannot log in to 127.0.0.1:" + std::to_string(db.Port());
  struct Case {
    std::string args;
    std::string input;
    std::string err;
  };
  const std::string export_args = "tags export '" + out_dir.File("tags.csv") + "'";
  const Case kUp[] = {
      {"tags list", "wrong\n", server + U(" as admin: login refused, code 34 (密码错误!)\n")},
      {export_args, "wrong\n", server + U(" as admin: login refused, code 34 (密码错误!)\n")},
      {"-u ghost tags list", Admin(), server + U(" as ghost: login refused, code 33 (无此账号!)\n")},
      {"account passwd", "wrong\nnew1\nnew1\n", server + U(" as admin: login refused, code 34 (密码错误!)\n")},
  };
  const Case kDown[] = {
      {"tags list", Admin(), server + " as admin: connection refused\n"},
      {export_args, Admin(), server + " as admin: connection refused\n"},
      {"his at now T", Admin(), server + " as admin: connection refused\n"},
      {"account passwd", Admin() + "new1\nnew1\n", server + " as admin: connection refused\n"},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.args);
    const ToolOut r = db.Tool(c.args, c.input);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(out_dir.List(), std::vector<std::string>{});
  };
  for (const Case& c : kUp) check(c);
  // The password is as it was.
  EXPECT_EQ(db.Tool("vol list").rc, 0);
  db.Runner().Stop();
  for (const Case& c : kDown) check(c);
}

}  // namespace
}  // namespace cli_e2e
