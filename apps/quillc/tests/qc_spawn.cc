/*
 * Starts the built quillc as a child process and turns the way it ends into an exit code. Both
 * runners build the argument vector before fork, so the child has only its streams, rights and
 * folder to set up before execv. The parent then hands the pid to WaitQuillc, which polls until
 * the child ends or the deadline passes. RunQuillcCaught sends the two streams to files and reads
 * them back only after that wait; RunQuillc discards them.
 */
#include "apps/quillc/tests/qc_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace quill::test {

const char* QuillcPath() { return QUILLC_PATH; }

namespace {

// Waits up to 10 s for the child; its exit code or -1 (killed when late).
int WaitQuillc(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // With WNOHANG, waitpid gives 0 while the child still runs, so the loop goes on to the
    // deadline test.
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait blocks, so the killed child is reaped and no zombie is left.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

QuillcRun RunQuillcCaught(const std::string& dir, const std::vector<std::string>& args) {
  // The caught streams live in a folder of their own, so the work folder
  // holds only what the compiler made.
  TempDir io("quillc_io");
  const std::string out_path = io.File("out"), err_path = io.File("err");
  std::vector<std::string> argv_s = {QuillcPath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers lead into argv_s, which must not change from here on; execv needs the closing
  // null.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  QuillcRun run;
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // The files are opened first, while the rights are still there. The groups must go before
    // setuid, which gives up the right to change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    if (chdir(dir.c_str()) != 0) _exit(125);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  run.rc = WaitQuillc(pid);
  run.out = io.Read("out");
  run.err = io.Read("err");
  return run;
}

int RunQuillc(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s = {QuillcPath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The messages are read from cscerr.txt, as the editor reads them.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return WaitQuillc(pid);
}

}  // namespace quill::test
