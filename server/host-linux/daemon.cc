#include "server/host-linux/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base_util.h"
#include "server/service/ini_config.h"
#include "server/service/srv_main.h"

namespace {

constexpr const char* kVersionLine = "qel4ux64 version 4.0.0.0";
constexpr const char* kAccessError = "Access Error! Please use root account!";
constexpr const char* kNotRun = "qel4ux64 not run!";

int g_pidFd = -1;
CSrv_Main* g_server = nullptr;

void ClosePidFile() {
  if (g_pidFd >= 0) close(g_pidFd);
  g_pidFd = -1;
}

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Child processes run from "/", so a relative override is made absolute first.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

enum class LockState { kError, kUnlocked, kLocked };
struct LockInfo {
  LockState state;
  pid_t pid;
};

LockInfo QueryLock(int fd) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &fl) != 0) return {LockState::kError, 0};
  if (fl.l_type == F_UNLCK) return {LockState::kUnlocked, 0};
  return {LockState::kLocked, fl.l_pid};
}

int OpenPidFile(const std::string& path) { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

// Lock test of -stop and -status: opens, asks, closes.
LockInfo TestLock(const std::string& path) {
  int fd = OpenPidFile(path);
  if (fd < 0) return {LockState::kError, 0};
  LockInfo info = QueryLock(fd);
  close(fd);
  return info;
}

bool SetLock(int fd, bool wait) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0;
}

bool Unlock(int fd) {
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &fl) == 0;
}

bool WriteOwnPid(int fd) {
  if (ftruncate(fd, 0) != 0) return false;
  char text[32];
  int n = snprintf(text, sizeof(text), "%d", static_cast<int>(getpid()));
  return pwrite(fd, text, static_cast<size_t>(n), 0) == n;
}

void PrintLine(const char* text) { printf("%s\n", text); }

void Usage() {
  PrintLine("usage:qel4ux64 [-start] | [-stop] | [-status] | [-ver]");
  PrintLine("demo:");
  PrintLine("qel4ux64 -start");
  PrintLine("qel4ux64 -stop");
  PrintLine("qel4ux64 -status");
  PrintLine("qel4ux64 -ver");
  PrintLine("");
  PrintLine(kVersionLine);
}

// Standard descriptors on /dev/null, so later writes to 0..2 never land in a
// volume or socket that reuses those numbers.
void RedirectStdio() {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
}

void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

// Reports the start result to the waiting parent: '1' success, '0' failure.
void Report(int fd, bool ok) {
  if (fd < 0) return;
  char c = ok ? '1' : '0';
  ssize_t r;
  do {
    r = write(fd, &c, 1);
  } while (r < 0 && errno == EINTR);
  close(fd);
}

// The daemon process after the fork: takes over the pid-file lock, starts the
// server, reports to the parent and waits for SIGTERM.
int RunDaemonChild(const DaemonPaths& paths, int report_fd) {
  setsid();
  if (chdir("/") != 0) {
    // Not fatal: every path the server uses is absolute.
  }
  umask(022);
  RedirectStdio();
  signal(SIGPIPE, SIG_IGN);

  // The parent releases its lock once it has forked; take it over. Another
  // starter may slip in between: then this process must not run.
  bool locked = false;
  for (int i = 0; i < 50 && !locked; ++i) {
    locked = SetLock(g_pidFd, false);
    if (!locked) SleepMs(100);
  }
  if (!locked || !WriteOwnPid(g_pidFd)) {
    Report(report_fd, false);
    return 1;
  }

  // Blocked before any server thread exists, so every thread inherits the
  // mask and SIGTERM is only ever taken by sigwait below.
  sigset_t stop_set;
  BlockStopSignals(&stop_set);

  g_server = new CSrv_Main();
  if (!g_server->Start(paths.ini_dir.c_str())) {
    delete g_server;
    g_server = nullptr;
    Report(report_fd, false);
    return 1;
  }
  Report(report_fd, true);

  int sig = 0;
  while (sigwait(&stop_set, &sig) != 0 || sig != SIGTERM) {
  }
  g_server->Stop();
  delete g_server;
  g_server = nullptr;
  return 0;
}

int CmdStart(const DaemonPaths& paths) {
  g_pidFd = OpenPidFile(paths.pid_file);
  if (g_pidFd < 0) {
    PrintLine(kAccessError);
    return 1;
  }
  LockInfo info = QueryLock(g_pidFd);
  if (info.state == LockState::kError) {
    PrintLine(kAccessError);
    return 1;
  }
  if (info.state == LockState::kLocked && info.pid == -1) {
    PrintLine(kAccessError);
    return 1;
  }
  if (info.state == LockState::kLocked && info.pid != 0) {
    printf("qel4ux64 alreay runging! pid = %d\n", static_cast<int>(info.pid));
    return 1;
  }
  if (info.state == LockState::kUnlocked) {
    if (!SetLock(g_pidFd, true) || !WriteOwnPid(g_pidFd)) {
      PrintLine(kAccessError);
      return 1;
    }
  }

  SrvSettings cfg;
  std::string ini_path = paths.ini_dir + kEdition.ini_name;
  ReadSrvSettings(ini_path.c_str(), cfg);
  if (cfg.workdir[0] == '\0') {
    printf("Can't find <%s> or the key <workdir> not set!\n", ini_path.c_str());
    return 1;
  }
  printf("workdir = %s\n\n", cfg.workdir);
  PrintLine("view the status use: \nsudo qel4ux64 -status\n");
  fflush(stdout);

  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) != 0) {
    PrintLine("can't fork self");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    PrintLine("can't fork self");
    return 1;
  }
  if (pid == 0) {
    close(pipe_fd[0]);
    _exit(RunDaemonChild(paths, pipe_fd[1]));
  }

  // Parent: hand the lock to the daemon and wait for its start result.
  close(pipe_fd[1]);
  Unlock(g_pidFd);
  char c = 0;
  ssize_t r;
  do {
    r = read(pipe_fd[0], &c, 1);
  } while (r < 0 && errno == EINTR);
  close(pipe_fd[0]);
  if (r == 1 && c == '1') {
    printf("qel4ux64 start success! pid = %d\n", static_cast<int>(pid));
    return 0;
  }
  waitpid(pid, nullptr, WNOHANG);
  printf("qel4ux64 start failed! see the log under %slogs/\n", cfg.workdir);
  return 1;
}

// True once no process holds the pid file's lock, within timeout_ms. The
// wait ends the moment the process exits (a process descriptor becomes
// readable then); without one it looks at the lock every 20 ms.
bool WaitUntilGone(pid_t pid, const std::string& pid_file, int timeout_ms) {
  auto gone = [&] {
    LockInfo now = TestLock(pid_file);
    return now.state != LockState::kLocked || now.pid <= 0;
  };
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (gone()) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // Readable once the process has exited, and its lock went with it;
      // the loop's next look at the lock confirms that.
      if (poll(&p, 1, static_cast<int>(left)) > 0) {
        close(pidfd);
        pidfd = -1;
      }
    } else {
      SleepMs(20);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return gone();
}

int CmdStop(const DaemonPaths& paths) {
  LockInfo info = TestLock(paths.pid_file);
  if (info.state == LockState::kError || (info.state == LockState::kLocked && info.pid == -1)) {
    PrintLine(kAccessError);
    return 0;
  }
  if (info.state == LockState::kUnlocked || info.pid <= 0) {
    PrintLine(kNotRun);
    return 0;
  }
  printf("stop qel4ux64... pid = %d\n", static_cast<int>(info.pid));
  fflush(stdout);
  kill(info.pid, SIGTERM);

  // Wait for the server's own shutdown budget plus a margin before killing.
  SrvSettings cfg;
  ReadSrvSettings((paths.ini_dir + kEdition.ini_name).c_str(), cfg);
  int polls = static_cast<int>(cfg.sys_shutdown_time / 1000) + 10;
  if (polls < 30) polls = 30;
  if (WaitUntilGone(info.pid, paths.pid_file, polls * 1000)) {
    PrintLine("qel4ux64 stoped gracefully!");
    return 0;
  }
  kill(info.pid, SIGKILL);
  SleepMs(1000);
  printf("%d second Timeout,qel4ux64 be killed!\n", polls);
  return 0;
}

int CmdStatus(const DaemonPaths& paths) {
  LockInfo info = TestLock(paths.pid_file);
  if (info.state == LockState::kError || (info.state == LockState::kLocked && info.pid == -1))
    PrintLine(kAccessError);
  else if (info.state == LockState::kUnlocked || info.pid == 0)
    PrintLine(kNotRun);
  else
    PrintLine("qel4ux64 is runing!");
  return 0;
}

int CmdDebug(const DaemonPaths& paths) {
  signal(SIGPIPE, SIG_IGN);
  g_server = new CSrv_Main();
  if (!g_server->Start(paths.ini_dir.c_str())) {
    delete g_server;
    g_server = nullptr;
    return 1;
  }
  PrintLine("start success!");
  PrintLine("press CTRL+X Exit!");
  fflush(stdout);
  for (;;) {
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || c == 24) break;  // end of input counts as CTRL+X
    SleepMs(100);
  }
  g_server->Stop();
  delete g_server;
  g_server = nullptr;
  PrintLine("Exit OK!");
  return 0;
}

}  // namespace

DaemonPaths ResolveDaemonPaths() {
  DaemonPaths p{"/usr/sbin/", "/var/run/qel4ux64.pid"};
  if (const char* dir = getenv("QEL4_INI_DIR"); dir != nullptr && dir[0] != '\0')
    p.ini_dir = WithSlash(Absolute(dir));
  if (const char* pid = getenv("QEL4_PID_FILE"); pid != nullptr && pid[0] != '\0')
    p.pid_file = Absolute(pid);
  return p;
}

int DaemonMain(int argc, char** argv) {
  atexit(ClosePidFile);
  PrintLine("");
  DaemonPaths paths = ResolveDaemonPaths();
  int rc = 0;
  if (argc != 2) {
    Usage();
  } else if (strcasecmp(argv[1], "-start") == 0) {
    rc = CmdStart(paths);
  } else if (strcasecmp(argv[1], "-stop") == 0) {
    rc = CmdStop(paths);
  } else if (strcasecmp(argv[1], "-status") == 0) {
    rc = CmdStatus(paths);
  } else if (strcasecmp(argv[1], "-ver") == 0 || strcasecmp(argv[1], "-version") == 0) {
    PrintLine(kVersionLine);
  } else if (strcasecmp(argv[1], "-debug") == 0) {
    rc = CmdDebug(paths);
  } else {
    Usage();
  }
  PrintLine("");
  fflush(stdout);
  return rc;
}
