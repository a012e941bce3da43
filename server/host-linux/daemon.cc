#include "server/host-linux/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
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
#include <vector>

#include "common/base_util.h"
#include "common/cli.h"
#include "server/service/ini_config.h"
#include "server/service/srv_main.h"
#include "server/service/work_folder.h"

namespace {

constexpr const char* kProg = "qel4ux64";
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

// The usage text: the classic lines first, then what else the program takes.
std::string UsageText() {
  std::string u =
      "usage:qel4ux64 [-start] | [-stop] | [-status] | [-ver]\n"
      "demo:\n"
      "qel4ux64 -start\n"
      "qel4ux64 -stop\n"
      "qel4ux64 -status\n"
      "qel4ux64 -ver\n"
      "\n"
      "  -start     start the server in the background (exit 1 with the reason when it does not start)\n"
      "  -stop      stop the running server\n"
      "  -status    exit 0 when the server runs, 3 when it does not\n"
      "  -check     read the settings and show them with every warning; start nothing\n"
      "             (exit 0 when the server would start with them, 1 otherwise)\n"
      "  -ver, --version   print the version\n"
      "  --help     this text\n"
      "settings: qel4.ini in $QEL4_INI_DIR (default /usr/sbin/); pid file $QEL4_PID_FILE\n"
      "(default /var/run/qel4ux64.pid)\n"
      "\n";
  u += std::string(kProg) + " " + qelcli::kVersion + "\n";
  return u;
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

// Reports the start result to the waiting parent: '1' success, or '0'
// followed by the reason of the failure.
void Report(int fd, bool ok, const std::string& why = "") {
  if (fd < 0) return;
  std::string msg(1, ok ? '1' : '0');
  if (!ok) msg += why;
  const char* p = msg.data();
  size_t left = msg.size();
  while (left > 0) {
    ssize_t r = write(fd, p, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    left -= static_cast<size_t>(r);
  }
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
    Report(report_fd, false, "cannot take over the lock of the pid file " + paths.pid_file);
    return 1;
  }

  // Blocked before any server thread exists, so every thread inherits the
  // mask and SIGTERM is only ever taken by sigwait below.
  sigset_t stop_set;
  BlockStopSignals(&stop_set);

  g_server = new CSrv_Main();
  if (!g_server->Start(paths.ini_dir.c_str())) {
    const std::string why = g_server->StartError();
    delete g_server;
    g_server = nullptr;
    Report(report_fd, false, why.empty() ? "the server did not start" : why);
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

// Why the settings file could not be read (asked again: the reader's own
// errno may be gone by the time it returns).
const char* ReadError(const std::string& ini_path) {
  return strerror(access(ini_path.c_str(), R_OK) == 0 ? EIO : errno);
}

// Reads the settings for -start and -debug; false (after saying why on the
// console) when the server would refuse them. Warnings go to the console too.
bool SettingsForStart(const DaemonPaths& paths, SrvSettings* cfg) {
  const std::string ini_path = paths.ini_dir + kEdition.ini_name;
  if (!ReadSrvSettings(ini_path.c_str(), *cfg)) {
    fprintf(stderr, "%s: cannot read the settings file %s: %s\n", kProg, ini_path.c_str(), ReadError(ini_path));
    printf("Can't find <%s> or the key <workdir> not set!\n", ini_path.c_str());
    return false;
  }
  for (const std::string& w : cfg->warnings)
    fprintf(stderr, "%s: warning: %s: %s\n", kProg, ini_path.c_str(), w.c_str());
  if (cfg->workdir[0] == '\0' && cfg->workdirText[0] == '\0') {
    printf("Can't find <%s> or the key <workdir> not set!\n", ini_path.c_str());
    return false;
  }
  const std::vector<std::string> refusals = SettingsRefusals(*cfg, ini_path.c_str());
  for (const std::string& r : refusals) fprintf(stderr, "%s: %s\n", kProg, r.c_str());
  return refusals.empty();
}

int CmdStart(const DaemonPaths& paths) {
  // The settings first: refused settings touch neither the pid file nor any folder.
  SrvSettings cfg;
  if (!SettingsForStart(paths, &cfg)) return qelcli::kExitFailed;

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
  std::string answer;
  for (;;) {
    char buf[256];
    ssize_t r = read(pipe_fd[0], buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    answer.append(buf, static_cast<size_t>(r));
  }
  close(pipe_fd[0]);
  if (!answer.empty() && answer[0] == '1') {
    printf("qel4ux64 start success! pid = %d\n", static_cast<int>(pid));
    return qelcli::kExitOk;
  }
  waitpid(pid, nullptr, 0);
  const std::string why = answer.size() > 1 ? answer.substr(1) : "the server process ended before it reported";
  fprintf(stderr, "%s: %s\n", kProg, why.c_str());
  const std::string logs = std::string(cfg.workdir) + "logs/";
  struct stat st;
  if (stat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    printf("qel4ux64 start failed! see the log under %s\n", logs.c_str());
  else
    printf("qel4ux64 start failed!\n");
  return qelcli::kExitFailed;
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
    return qelcli::kExitFailed;
  }
  if (info.state == LockState::kUnlocked || info.pid <= 0) {
    PrintLine(kNotRun);
    return qelcli::kExitOk;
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

// 0 running, 3 not running, 1 when the pid file cannot be asked.
int CmdStatus(const DaemonPaths& paths) {
  LockInfo info = TestLock(paths.pid_file);
  if (info.state == LockState::kError || (info.state == LockState::kLocked && info.pid == -1)) {
    PrintLine(kAccessError);
    return qelcli::kExitFailed;
  }
  if (info.state == LockState::kUnlocked || info.pid == 0) {
    PrintLine(kNotRun);
    return qelcli::kExitNotRunning;
  }
  PrintLine("qel4ux64 is runing!");
  return qelcli::kExitOk;
}

// Whether the port would bind now; false with the system's reason.
bool ProbePort(uint32_t address, uint16_t port, std::string* why) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (!ok) *why = strerror(errno);
  close(fd);
  return ok;
}

// -check: the settings as the server would take them, every warning, and
// whether it would start with them. Creates and locks nothing.
int CmdCheck(const DaemonPaths& paths) {
  const std::string ini_path = paths.ini_dir + kEdition.ini_name;
  SrvSettings cfg;
  std::vector<std::string> errors;
  printf("settings file: %s\n", ini_path.c_str());
  if (!ReadSrvSettings(ini_path.c_str(), cfg)) {
    printf("error: cannot read the settings file %s: %s\n", ini_path.c_str(), ReadError(ini_path));
    printf("settings refused: qel4ux64 -start would not start\n");
    return qelcli::kExitFailed;
  }
  printf("  workdir = %s\n", cfg.workdirText[0] != '\0' ? cfg.workdir : "(not set)");
  printf("  tcpport = %s\n", cfg.tcpportValid ? std::to_string(cfg.tcpport).c_str() : cfg.tcpportText);
  printf("  bindaddr = %s\n", cfg.bindaddr[0] != '\0' ? cfg.bindaddr : "(every local address)");
  printf("  cachesize = %d MB\n", static_cast<int>(cfg.cachesize));
  printf("  directio = %s\n", cfg.directio ? "yes" : "no");
  printf("  read_ahead_pages = %d\n", static_cast<int>(cfg.read_ahead_pages));
  printf("  read_ahead_buf = %d MB\n", static_cast<int>(cfg.read_ahead_buf));
  printf("  sys_shutdown_time = %u ms\n", static_cast<unsigned>(cfg.sys_shutdown_time));
  printf("  ctrl_allow = %d addresses or networks\n", cfg.ctrl_allow.Count());
  printf("  admin_password = %s\n",
         strcmp(cfg.admin_password, kDefaultAdminPassword) == 0 ? "(the initial default)" : "(set)");
  for (const std::string& w : cfg.warnings) printf("warning: %s\n", w.c_str());

  errors = SettingsRefusals(cfg, ini_path.c_str());
  if (cfg.workdir[0] == '/') {
    std::string why;
    if (!ProbeFolder(cfg.workdir, &why)) errors.push_back("cannot create or write workdir " + why);
  }
  if (cfg.tcpportValid) {
    uint32_t address = 0;
    in_addr a{};
    if (cfg.bindaddr[0] != '\0' && inet_pton(AF_INET, cfg.bindaddr, &a) == 1) address = ntohl(a.s_addr);
    // A running server holds its own port; the lock tells without creating the pid file.
    LockInfo running{LockState::kUnlocked, 0};
    if (int fd = open(paths.pid_file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      running = QueryLock(fd);
      close(fd);
    }
    if (running.state == LockState::kLocked && running.pid > 0) {
      printf("note: qel4ux64 is running (pid %d); the port was not probed\n", static_cast<int>(running.pid));
    } else if (std::string why; !ProbePort(address, cfg.tcpport, &why)) {
      errors.push_back("cannot listen on " + std::string(cfg.bindaddr[0] != '\0' ? cfg.bindaddr : "0.0.0.0") + ":" +
                       std::to_string(cfg.tcpport) + ": " + why);
    }
  }
  for (const std::string& e : errors) printf("error: %s\n", e.c_str());
  if (!errors.empty()) {
    printf("settings refused: qel4ux64 -start would not start\n");
    return qelcli::kExitFailed;
  }
  printf("settings OK: %zu warnings\n", cfg.warnings.size());
  return qelcli::kExitOk;
}

int CmdDebug(const DaemonPaths& paths) {
  SrvSettings cfg;
  if (!SettingsForStart(paths, &cfg)) return qelcli::kExitFailed;
  signal(SIGPIPE, SIG_IGN);
  g_server = new CSrv_Main();
  if (!g_server->Start(paths.ini_dir.c_str())) {
    fprintf(stderr, "%s: %s\n", kProg, g_server->StartError().c_str());
    delete g_server;
    g_server = nullptr;
    return qelcli::kExitFailed;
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
  // The whole command line is read before anything is touched.
  const std::string usage = UsageText();
  if (argc < 2) return qelcli::UsageError(kProg, "a command is needed", usage.c_str());
  const char* arg = argv[1];
  if (qelcli::IsHelp(arg)) return qelcli::PrintHelp(usage.c_str());
  if (qelcli::IsVersion(arg) || strcasecmp(arg, "-ver") == 0 || strcasecmp(arg, "-version") == 0) {
    if (argc > 2) return qelcli::UsageError(kProg, "one command at a time", usage.c_str());
    return qelcli::PrintVersion(kProg);
  }
  int (*command)(const DaemonPaths&) = nullptr;
  if (strcasecmp(arg, "-start") == 0) command = CmdStart;
  else if (strcasecmp(arg, "-stop") == 0) command = CmdStop;
  else if (strcasecmp(arg, "-status") == 0) command = CmdStatus;
  else if (strcasecmp(arg, "-check") == 0) command = CmdCheck;
  else if (strcasecmp(arg, "-debug") == 0) command = CmdDebug;
  if (command == nullptr) return qelcli::UnknownOption(kProg, arg, usage.c_str());
  if (argc > 2) return qelcli::UnknownOption(kProg, argv[2], usage.c_str());

  atexit(ClosePidFile);
  PrintLine("");
  const DaemonPaths paths = ResolveDaemonPaths();
  const int rc = command(paths);
  PrintLine("");
  fflush(stdout);
  return rc;
}
