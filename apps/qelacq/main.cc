// qelacq: the acquisition program. Headless for now: it runs the devices of
// its folder's project and forwards their values to the database server
// until SIGTERM or SIGINT.
#include <unistd.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "acq/core/acq_core.h"
#include "acq/core/acq_folder.h"
#include "acq/core/acq_log.h"
#include "acq/core/log_queue.h"
#include "common/cli.h"

namespace {

constexpr const char* kProg = "qelacq";
constexpr const char* kUsage =
    "usage: qelacq --headless [--folder DIR]\n"
    "       qelacq --help | --version\n"
    "Runs the project named in DIR/system/qelacq.ini (DIR: the program's folder)\n"
    "and forwards its values to the server of DIR/system/dbscon.cfg until\n"
    "SIGTERM or SIGINT. The log goes to standard error and DIR/logs/.\n";

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::string folder_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--headless") {
      headless = true;
    } else if (a == "--folder") {
      if (i + 1 >= argc) return qelcli::UsageError(kProg, "option '--folder' needs a folder", kUsage);
      folder_arg = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return qelcli::UnknownOption(kProg, a, kUsage);
    } else {
      return qelcli::UsageError(kProg, "unexpected argument '" + std::string(a) + "'", kUsage);
    }
  }
  if (!headless) {
    fprintf(stderr, "qelacq: the windows of qelacq are not built yet; start it with --headless\n");
    return qelcli::kExitUsage;
  }
  const std::string folder = acq::ResolveFolder(folder_arg);
  if (folder.empty()) {
    fprintf(stderr, "qelacq: cannot name the working folder\n");
    return qelcli::kExitFailed;
  }

  // One node per folder.
  acq::CFolderLock lock;
  const int locked = lock.Take(folder);
  if (locked == 0) {
    fprintf(stderr, "qelacq: another qelacq runs in %s\n", folder.c_str());
    return qelcli::kExitFailed;
  }
  acq::CIniConfig ini;
  std::string message;
  if (locked < 0 || access((folder + "system/qelacq.ini").c_str(), F_OK) != 0) {
    fprintf(stderr, "qelacq: no qelacq folder: %s (qelacq-cfg --folder DIR init NAME makes one)\n", folder.c_str());
    return qelcli::kExitFailed;
  }
  if (!acq::ReadSettings(folder, &ini, &message)) {
    // The settings' messages are worded for a message box; one line here.
    std::string line = message.empty() ? "读入系统配置文件出错!" : message;
    for (size_t at; (at = line.find("\n\n")) != std::string::npos;) line.replace(at, 2, " ");
    fprintf(stderr, "qelacq: %s\n", line.c_str());
    return qelcli::kExitFailed;
  }

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  acq::CAcqLog log;
  if (!log.Open(folder + "logs/")) fprintf(stderr, "qelacq: cannot create %slogs/\n", folder.c_str());
  acq::CLogPump pump(&acq::TheLogQueue(), &log, ini.savelog != 0, true);
  pump.SetWriteEveryPass(true);
  pump.Start();
  acq::PostLogLine("qelacq数据采集软件启动!");

  {
    acq::CAcqCore core;
    core.SetNodeSettings(acq::NodeSettingsFrom(ini));
    core.Open(folder, ini.projectname, nullptr);
    // Without the client library the node would collect values that never
    // reach a server.
    std::string error;
    if (!core.LoadClientLib(&error)) {
      acq::PostLogLine(error);
      pump.Stop();
      fprintf(stderr, "qelacq: %s\n", error.c_str());
      return qelcli::kExitFailed;
    }
    acq::PostLogLine(std::string("本机角色: ") + core.RoleText());
    core.StartServices(ini.autorun);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    core.StopAll();
    acq::PostLogLine("qelacq成功退出!");
  }
  pump.Stop();
  return 0;
}
