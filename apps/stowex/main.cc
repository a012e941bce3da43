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

using tools::Gbk;
using tools::ToolShell;
using tools::Utf8;

int ResetStart(tools::CBackupEngine& e, const std::vector<std::string>& args, const ToolShell& shell) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--yes")) return shell.Usage();
  int64_t secs = 0;
  const std::string msg = stowex::CheckSetTime(args[0], &secs);
  if (!msg.empty()) {
    ToolShell::Say(msg);
    return 1;
  }
  if (args.size() == 1) {
    printf("%s [y/N] ", Utf8(Gbk("根据计算机存储性能，保存设置需要几秒到几分钟。\r\n保存点击<是>继续，<否>放弃本次操作."))
                            .c_str());
    fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) return 0;
  }
  const bool tty = isatty(STDOUT_FILENO) != 0;
  const int ok = e.ResetStart(secs * 10, [&](int done, int total) {
    printf(tty ? "\r%d/%d" : "%d/%d\n", done, total);
    fflush(stdout);
  });
  if (tty) printf("\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tools::CBackupEngine e;
  ToolShell shell({"stowex", "stowex.pgf", "_QEL4_MIRREX_OPEN",
                   "  config --source ADDR:PORT --source-user U --target ADDR:PORT --target-user U [--interval MIN]\n"
                   "         [--keep-passwords]  (passwords from standard input: source, then target)\n"
                   "  reset-start TIME [--yes]   (YYYY-MM-DD hh:mm:ss, local time)\n"
                   "  run [--until-caught-up] [--window N]   (N: batches written at the same time, 1..10, default 8)\n",
                   true, &stowex::CheckConfig, &stowex::ConfigLines},
                  e);
  const int rc = shell.Main(argc, argv, nullptr);
  if (rc >= 0) return rc;
  const std::string& cmd = shell.Command();
  const std::vector<std::string>& args = shell.Args();
  if (cmd == "reset-start") return ResetStart(e, args, shell);
  if (cmd == "run" && (args.empty() || (args.size() == 1 && args[0] == "--until-caught-up"))) {
    if (args.empty()) return shell.Run(nullptr, nullptr);
    // Catching up now: every tag is due in the first pass, whatever its
    // last pass time, and the SOE records are brought to the newest too.
    e.CatchUp();
    const uint64_t settled0 = e.SettledPasses();
    return shell.Run([&] { return e.SettledPasses() > settled0; }, nullptr);
  }
  return shell.Usage();
}
