// Runs the real qel4ux64 daemon in a temporary folder of its own, on a free
// loopback port, through the QEL4_INI_DIR and QEL4_PID_FILE overrides; used
// by the end-to-end tests of every program that talks to the daemon and by
// the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "common/safe_lock.h"
#include "testsupport/login.h"
#include "testsupport/temp_dir.h"

namespace e2e {

using qel_test::kAdminPassword;

// Ports for the daemons under test come from outside the system's ephemeral
// range: a port handed out there may, while a killed daemon is down, become
// the local end of some other test's connection or the bind(0) answer of
// another runner, and the restart on that port would then fail.
//
// Within that band each port handed out is leased to the test process until
// it ends: a lock on a file named after the port, which other test processes
// (CTest runs many at once) cannot take. Without it, a daemon killed for a
// restart left its port free for a moment, and another test process could
// pick it for a daemon of its own, or bind it for a moment to probe it, and
// the restart failed with "address in use".
struct PortLeases {
  QEL::CMutex mu;
  std::map<uint16_t, int> fds GUARDED_BY(mu);  // port -> the locked file, kept open
};

inline bool LeasePort(uint16_t port) {
  static PortLeases leases;
  QEL::CSafeLock hold(&leases.mu);
  if (leases.fds.count(port) != 0) return false;  // this process has it already
  const char* dir = "/tmp/qel4-test-ports";
  if (mkdir(dir, 01777) == 0) chmod(dir, 01777);  // shared by every user's tests
  const std::string path = std::string(dir) + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  leases.fds[port] = fd;
  return true;
}

inline bool PortFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return free;
}

// A port nobody listens on right now, on the loopback address.
inline uint16_t FreeLoopbackPort() {
  int elo = 32768, ehi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &elo, &ehi) != 2) elo = 32768, ehi = 60999;
    std::fclose(f);
  }
  constexpr int kBand = 12000;
  int lo = 0, hi = -1;
  if (elo - kBand >= 1024) lo = elo - kBand, hi = elo - 1;
  else if (ehi + kBand <= 65535) lo = ehi + 1, hi = ehi + kBand;
  if (hi >= lo) {
    std::random_device rd;
    std::mt19937 rng(rd() ^ static_cast<unsigned>(getpid()));
    for (int tries = 0; tries < 200; ++tries) {
      const auto port = static_cast<uint16_t>(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)));
      // Only a leased port is probed: a probe binds it for a moment.
      if (LeasePort(port) && PortFree(port)) return port;
    }
  }
  // No band outside the ephemeral range: let the system pick.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// True once the process has ended: gone, or a zombie leader whose other
// threads are gone too. The leader of a killed process turns zombie while
// another thread may still be closing the files, the listening socket
// among them, so a leader alone is not enough.
inline bool ProcessGone(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return true;
  if (!(paren + 2 < stat.size() && stat[paren + 2] == 'Z')) return false;
  int threads = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++threads;
    closedir(d);
  }
  return threads <= 1;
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

  // Starts the daemon; true when it reported success and left its pid. On a
  // failure `out` ends with the daemon's logs. A start that finds its port
  // still taken is tried again for up to 3 s: the port leases keep other test
  // processes off it, but a port given explicitly, or a program that binds
  // without a lease, may still hold it for a moment.
  bool Start(std::string* out = nullptr) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      const size_t port_failures = Count(LogTail(SIZE_MAX), kPortFailed);
      text = Run("-start");
      if (text.find("start success") != std::string::npos) break;
      if (std::chrono::steady_clock::now() > until || Count(LogTail(SIZE_MAX), kPortFailed) == port_failures) {
        if (out != nullptr) *out = text + LogTail();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (out != nullptr) *out = text;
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

  static constexpr const char* kPortFailed = "TCP server start failed";
  static size_t Count(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The end of every log file the daemon wrote (the last `per_file` bytes of
  // each), for a failure message.
  std::string LogTail(size_t per_file = 4096) const {
    std::string text;
    const std::string logs = dir_ + "/work/logs/";
    DIR* d = opendir(logs.c_str());
    if (d == nullptr) return text;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(logs + e->d_name, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      const std::string all = ss.str();
      text += "--- " + logs + e->d_name + "\n" + all.substr(all.size() > per_file ? all.size() - per_file : 0) + "\n";
    }
    closedir(d);
    return text;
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
