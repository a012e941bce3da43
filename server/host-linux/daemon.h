// The Linux front end of the server: one command-line word starts the daemon,
// stops it, asks whether it runs, prints the version or runs it in the
// console. One server per pid file, held by a POSIX write lock.
#pragma once

#include <string>

struct DaemonPaths {
  std::string ini_dir;   // folder of qel4.ini, ends with '/'
  std::string pid_file;
};

// Defaults /usr/sbin/ and /var/run/qel4ux64.pid; QEL4_INI_DIR (folder of
// qel4.ini) and QEL4_PID_FILE override them when set.
DaemonPaths ResolveDaemonPaths();

// Returns the process exit status.
int DaemonMain(int argc, char** argv);
