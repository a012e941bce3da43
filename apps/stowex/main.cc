// stowex from a shell: connection settings, start-time reset, runs and
// status of the history backup tool. Exit status: 0 done, 2 tags not
// copied, 1 error.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "apps/stowex/stowex_front.h"

namespace {

using tools::CommandCheck;
using tools::Gbk;
using tools::ToolShell;
using tools::Utf8;

constexpr char kUsage[] =
    "usage: stowex [--state DIR] COMMAND [ARGS]\n"
    "Keeps a target qel4 server's history current with a source server.\n"
    "Commands:\n"
    "  config --source ADDR:PORT --source-user USER --target ADDR:PORT --target-user USER\n"
    "         [--interval MINUTES] [--keep-passwords] [--no-check]\n"
    "      the passwords come from standard input (source, then target); both logins\n"
    "      are tried before anything is stored, unless --no-check; MINUTES 5..60\n"
    "  reset-start TIME [--yes]\n"
    "      every tag starts again at TIME (YYYY-MM-DD hh:mm:ss, local time)\n"
    "  run [--until-caught-up [--timeout SECONDS]] [--window N]\n"
    "      a pass once per interval (at once again while a tag is far behind);\n"
    "      --until-caught-up ends after the first pass that brought every tag to\n"
    "      its newest sample, and gives up (exit 1) when the servers have not\n"
    "      answered for SECONDS (default 300, 0: never);\n"
    "      N: batches written at the same time, 1..10 (default 8)\n"
    "  status   the state file, the worker and its status line, the settings\n"
    "  show     the settings\n"
    "  list     the tags and how far each was backed up\n"
    "status, show and list only read: they work while a run runs.\n"
    "Options:\n"
    "  --state DIR   the state file's folder (default: the program's folder when\n"
    "                writable, else $XDG_STATE_HOME/qel4)\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "Exit status: 0 done, 1 failed (the message says why), 2 wrong command line\n"
    "or, after a run, tags not copied (named).\n";

// Has a say only in reset-start; other commands get a default result. An empty message accepts the
// arguments. TIME contains a space and must be quoted: unquoted, the hour part arrives as a[1] and
// is refused as an unexpected argument. Whether TIME is a valid time is left to ResetStart.
CommandCheck Check(const std::string& cmd, const std::vector<std::string>& a) {
  if (cmd != "reset-start") return {};
  if (a.empty()) return {CommandCheck::kChanges, "reset-start needs a TIME"};
  // Tested before a[1], so with three or more arguments the message names the third, even if the
  // second is wrong too.
  if (a.size() > 2) return {CommandCheck::kChanges, "unexpected argument '" + a[2] + "'"};
  if (a.size() == 2 && a[1] != "--yes")
    return {CommandCheck::kChanges,
            a[1].rfind("-", 0) == 0 ? "unknown option '" + a[1] + "'" : "unexpected argument '" + a[1] + "'"};
  return {CommandCheck::kChanges, ""};
}

// Relies on Check having passed: args[0] is read without a test, and a second argument can only be
// --yes.
int ResetStart(tools::CBackupEngine& e, const std::vector<std::string>& args) {
  int64_t secs = 0;
  // An empty message means the time was accepted; only then is secs used.
  const std::string msg = stowex::CheckSetTime(args[0], &secs);
  if (!msg.empty()) {
    ToolShell::SayError(msg);
    return 1;
  }
  if (args.size() == 1) {
    printf("%s [y/N] ", Utf8(Gbk("根据计算机存储性能，保存设置需要几秒到几分钟。\r\n保存点击<是>继续，<否>放弃本次操作."))
                            .c_str());
    // The prompt ends without a newline, so it is flushed to be visible before the read blocks.
    fflush(stdout);
    std::string answer;
    // End of input counts as a no, so without --yes a script with empty standard input changes
    // nothing. Declining still exits with 0.
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) return 0;
  }
  const bool tty = isatty(STDOUT_FILENO) != 0;
  const int ok = e.ResetStart(secs * 10, [&](int done, int total) {
    // On a terminal the carriage return rewrites a single line, which the newline after the call
    // closes; in a pipe or file each step gets its own line.
    printf(tty ? "\r%d/%d" : "%d/%d\n", done, total);
    fflush(stdout);
  });
  if (tty) printf("\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Declared before the shell, which is given e.Core(), so the engine is destroyed after it.
  tools::CBackupEngine e;
  ToolShell shell({"stowex", "stowex.pgf", "_QEL4_MIRREX_OPEN", kUsage, tools::ToolKind::kStowex, true,
                   "--until-caught-up", "Stop", &stowex::CheckConfig, &stowex::ConfigLines},
                  e.Core());
  tools::ToolHooks hooks;
  hooks.check = &Check;
  const int rc = shell.Main(argc, argv, hooks);
  // A result of 0 or more is the final exit status; a negative one leaves the command to the code
  // below, where anything but reset-start is treated as a run.
  if (rc >= 0) return rc;
  if (shell.Command() == "reset-start") return ResetStart(e, shell.Args());
  // run
  if (!shell.Until()) return shell.Run(nullptr, nullptr);
  // Catching up now: every tag is due in the first pass, whatever its
  // last pass time, and the SOE records are brought to the newest too.
  e.CatchUp();
  // Read before the run starts, so only passes settled from here on count: if it is 0, the
  // condition holds once the counter reaches 1. The lambda refers to locals of main, which stay
  // alive until Run returns.
  const uint64_t settled0 = e.SettledPasses();
  return shell.Run([&] { return e.SettledPasses() > settled0; }, nullptr);
}
