// What the benchmarks that drive the real daemon share: wall time between
// two instants, a process's CPU time and memory from /proc, and an
// administrator session that waits for the daemon to listen.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "clientlib/include/qel4api.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// utime + stime of a process, in seconds.
inline double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of this process, seconds.
inline double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A line of /proc/<pid>/status, e.g. VmHWM, in kB; -1 when missing.
inline long StatusKb(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

// An administrator session; retries while the daemon is not listening yet
// (5 s at most). nullptr, with the last answer in *rc, when it fails.
inline QX_HANDLE AdminSession(const e2e::DaemonRunner& d, int* rc = nullptr) {
  QX_HANDLE h = QX_Create();
  const int r = qel_test::LoginWhileStarting(
      [&] { return QX_Connect(h, "127.0.0.1", static_cast<short>(d.Port()), "admin", e2e::kAdminPassword); },
      qel_test::LoginRetry::kWhileNotListening, 5000);
  if (rc != nullptr) *rc = r;
  if (r == RC_OK) return h;
  QX_Destory(h);
  return nullptr;
}

// An administrator session, or the benchmark ends: its figures would mean
// nothing without one.
inline QX_HANDLE AdminSessionOrExit(const e2e::DaemonRunner& d) {
  int rc = RC_FAIL;
  QX_HANDLE h = AdminSession(d, &rc);
  if (h == nullptr) {
    fprintf(stderr, "connect: %d\n", rc);
    exit(1);
  }
  return h;
}

}  // namespace bench
