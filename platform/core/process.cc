#include "platform/core/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

extern char** environ;

namespace plat {
namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Waits for pid to end for at most `limit`; true when it has ended (it is
// then still to be reaped). A pidfd lets the kernel wake us; without one
// (an old kernel) the child is looked at every few milliseconds.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{pidfd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30)));
      if (n > 0) {
        close(pidfd);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (Clock::now() >= deadline) {
        close(pidfd);
        return false;
      }
    }
    close(pidfd);
  }
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Reap(pid_t pid, ProcessResult* result) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (result == nullptr) return;
  if (WIFSIGNALED(status)) {
    result->outcome = ProcessResult::Outcome::kSignaled;
    result->signal = WTERMSIG(status);
  } else {
    result->outcome = ProcessResult::Outcome::kExited;
    result->exitCode = WEXITSTATUS(status);
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workDir,
                         std::chrono::milliseconds limit) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    result.error = "the program must be given by its absolute path";
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0 && !workDir.empty()) {
    err = posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  }
  // A group of its own, so that a time-out reaches whatever it started; the
  // signal handling the caller changed is not passed on.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) {
    err = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    result.error = ErrnoText(argv[0].c_str(), err);
    return result;
  }

  if (WaitForExit(pid, limit)) {
    // Whatever the program left running in its group goes with it.
    kill(-pid, SIGKILL);
    Reap(pid, &result);
    return result;
  }
  kill(-pid, SIGKILL);
  Reap(pid, nullptr);
  result.outcome = ProcessResult::Outcome::kTimedOut;
  result.error = "killed at the time limit";
  return result;
}

}  // namespace plat
