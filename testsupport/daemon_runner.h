// Runs the real qel4ux64 daemon in a temporary folder of its own, on a free
// loopback port, through the QEL4_INI_DIR and QEL4_PID_FILE overrides; used
// by the end-to-end tests of every program that talks to the daemon and by
// the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "testsupport/login.h"
#include "testsupport/temp_dir.h"

namespace e2e {

using qel_test::kAdminPassword;

// A port nobody listens on right now, on the loopback address.
inline uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// True once the process has ended (a zombie counts as ended).
inline bool ProcessGone(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

class DaemonRunner {
 public:
  DaemonRunner() = default;
  // A daemon the test left running is killed, its folder removed.
  ~DaemonRunner() { CleanUp(); }
  DaemonRunner(const DaemonRunner&) = delete;
  DaemonRunner& operator=(const DaemonRunner&) = delete;
  // A runner taken over leaves the other one empty; what this one ran goes.
  DaemonRunner(DaemonRunner&& o) noexcept { *this = std::move(o); }
  DaemonRunner& operator=(DaemonRunner&& o) noexcept {
    if (this == &o) return *this;
    CleanUp();
    binary_ = std::move(o.binary_);
    folder_ = std::move(o.folder_);
    dir_ = std::move(o.dir_);
    port_ = o.port_;
    pid_ = o.pid_;
    o.dir_.clear();
    o.port_ = 0;
    o.pid_ = 0;
    return *this;
  }

  // Makes the folder and its settings file; false when either fails.
  // `extra` is appended to the [local] section; `port` 0 takes a free one.
  bool Prepare(const std::string& binary, const std::string& extra = "", uint16_t port = 0) {
    binary_ = binary;
    folder_ = std::make_unique<qel_test::TempDir>("qel4api_e2e");
    if (!folder_->Ok()) return false;
    dir_ = folder_->Dir();
    port_ = port != 0 ? port : FreeLoopbackPort();
    if (port_ == 0) return false;
    std::ofstream ini(dir_ + "/qel4.ini");
    ini << "[local]\nworkdir=" << dir_ << "/work\nbindaddr=127.0.0.1\ntcpport=" << port_ << "\n" << extra;
    return static_cast<bool>(ini);
  }

  // Starts the daemon; true when it reported success and left its pid.
  bool Start(std::string* out = nullptr) {
    const std::string text = Run("-start");
    if (out != nullptr) *out = text;
    if (text.find("start success") == std::string::npos) return false;
    std::ifstream f(dir_ + "/qel4ux64.pid");
    pid_ = 0;
    return static_cast<bool>(f >> pid_) && pid_ > 0;
  }

  // Graceful stop; true when the daemon said so and is gone.
  bool Stop(std::string* out = nullptr) {
    const std::string text = Run("-stop");
    if (out != nullptr) *out = text;
    const bool graceful = text.find("stoped gracefully") != std::string::npos;
    WaitGone(10000);
    const bool gone = ProcessGone(pid_);
    if (gone) pid_ = 0;
    return graceful && gone;
  }

  // SIGKILL and wait until the process is gone.
  bool Kill() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGKILL);
    WaitGone(10000);
    const bool gone = ProcessGone(pid_);
    if (gone) pid_ = 0;
    return gone;
  }

  // Kills a daemon still running and removes the folder.
  void CleanUp() {
    if (pid_ > 0 && !ProcessGone(pid_)) Kill();
    folder_.reset();
    dir_.clear();
  }

  const std::string& Dir() const { return dir_; }
  uint16_t Port() const { return port_; }
  int Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !ProcessGone(pid_); }

 private:
  std::string Run(const std::string& args) {
    const std::string cmd = "QEL4_INI_DIR='" + dir_ + "' QEL4_PID_FILE='" + dir_ + "/qel4ux64.pid' '" + binary_ +
                            "' " + args + " < /dev/null 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    if (p == nullptr) return text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
  }

  // The leader of a killed daemon shows as a zombie while its other threads
  // are still closing the files, the locked pid file among them; a restart
  // before the lock is free is refused as "already running".
  void WaitGone(int ms) {
    for (int waited = 0; waited < ms && (!ProcessGone(pid_) || PidFileLocked()); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool PidFileLocked() const {
    const int fd = open((dir_ + "/qel4ux64.pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool locked = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return locked;
  }

  std::string binary_;
  std::unique_ptr<qel_test::TempDir> folder_;
  std::string dir_;  // the folder, without the closing '/'
  uint16_t port_ = 0;
  int pid_ = 0;
};

}  // namespace e2e
