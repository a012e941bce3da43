// qelacq: the acquisition program. Headless for now: it runs the devices of
// its folder's project and forwards their values to the database server
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/qelacq/core/acq_core.h"
#include "apps/qelacq/core/acq_folder.h"
#include "apps/qelacq/core/acq_log.h"
#include "apps/qelacq/core/log_queue.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: qelacq --headless [--folder DIR]\n"
          "  runs the project named in DIR/system/qelacq.ini (DIR: the program's folder)\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::string folder_arg;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
      folder_arg = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }
  if (!headless) {
    fprintf(stderr, "qelacq: the windows of qelacq are not built yet; start it with --headless\n");
    return 2;
  }
  const std::string folder = acq::ResolveFolder(folder_arg);

  // One node per folder.
  acq::CFolderLock lock;
  const int locked = lock.Take(folder);
  if (locked == 0) {
    fprintf(stderr, "qelacq: another qelacq runs in %s\n", folder.c_str());
    return 1;
  }
  acq::CIniConfig ini;
  std::string message;
  if (locked < 0 || !acq::ReadSettings(folder, &ini, &message)) {
    fprintf(stderr, "%s\n", message.empty() ? "读入系统配置文件出错!\n\n请检查<system\\qelacq.ini>文件!"
                                            : message.c_str());
    return 2;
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
  pump.Start();
  acq::PostLogLine("qelacq数据采集软件启动!");

  {
    acq::CAcqCore core;
    core.SetNodeSettings(acq::NodeSettingsFrom(ini));
    core.Open(folder, ini.projectname, nullptr);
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
