// The helper-program runner: what the program gets (arguments, folder,
// input, descriptors), how it ends, and that a program over its time is
// killed together with what it started.
#include "platform/core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace {

using Outcome = plat::ProcessResult::Outcome;
using std::chrono::milliseconds;

constexpr milliseconds kGenerous{20000};

plat::ProcessResult Sh(const std::string& script, const std::string& dir,
                       milliseconds limit = kGenerous) {
  return plat::RunProcess({"/bin/sh", "-c", script}, dir, limit);
}

// Running means: a process that is neither gone nor a zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

TEST(Process, ArgumentsFolderInputAndDescriptorsAreExactlyAsGiven) {
  qel_test::TempDir dir("proc");
  ASSERT_TRUE(dir.Ok());
  // A descriptor of ours without close-on-exec must not reach the child.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  constexpr int kLeak = 37;
  ASSERT_EQ(dup2(opened, kLeak), kLeak);
  close(opened);
  auto r = plat::RunProcess(
      {"/bin/sh", "-c",
       "printf '%s|' \"$0\" \"$1\" > args; pwd > cwd; cat > input; "
       "for f in 0 1 2 37; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done > fds; exit 0",
       "two  blanks", "*"},
      dir.Path(), kGenerous);
  close(kLeak);
  ASSERT_EQ(r.outcome, Outcome::kExited) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(dir.Read("args"), "two  blanks|*|");
  std::string cwd = dir.Path();
  cwd.pop_back();
  EXPECT_EQ(dir.Read("cwd"), cwd + "\n");
  EXPECT_EQ(dir.Read("input"), "");
  EXPECT_EQ(dir.Read("fds"), "0 1 2 ");
}

TEST(Process, ExitStatusSignalAndStartFailures) {
  qel_test::TempDir dir("proc");
  auto exited = Sh("exit 3", dir.Path());
  EXPECT_EQ(exited.outcome, Outcome::kExited);
  EXPECT_EQ(exited.exitCode, 3);
  auto signaled = Sh("kill -9 $$", dir.Path());
  EXPECT_EQ(signaled.outcome, Outcome::kSignaled);
  EXPECT_EQ(signaled.signal, SIGKILL);

  // No search path: a bare name is refused, never looked up.
  auto bare = plat::RunProcess({"sh", "-c", "exit 0"}, dir.Path(), kGenerous);
  EXPECT_EQ(bare.outcome, Outcome::kStartFailed);
  EXPECT_FALSE(bare.error.empty());
  auto missing = plat::RunProcess({dir / "no-such-program"}, dir.Path(), kGenerous);
  EXPECT_EQ(missing.outcome, Outcome::kStartFailed);
  EXPECT_NE(missing.error.find("no-such-program"), std::string::npos);
  auto noDir = Sh("exit 0", dir / "no-such-folder");
  EXPECT_EQ(noDir.outcome, Outcome::kStartFailed);
  EXPECT_EQ(plat::RunProcess({}, dir.Path(), kGenerous).outcome, Outcome::kStartFailed);
}

TEST(Process, AProgramOverItsTimeIsKilledWithWhatItStarted) {
  qel_test::TempDir dir("proc");
  auto r = Sh("sleep 1000 & echo $! > grandchild; echo $$ > child; wait", dir.Path(),
              milliseconds(300));
  ASSERT_EQ(r.outcome, Outcome::kTimedOut);
  pid_t child = std::stoi(dir.Read("child"));
  pid_t grandchild = std::stoi(dir.Read("grandchild"));
  // The child is reaped: no such process any more (not even a zombie).
  EXPECT_NE(kill(child, 0), 0);
  // The grandchild was sent SIGKILL with the group; it may take a moment to
  // be scheduled and die, which the kernel guarantees.
  for (int i = 0; i < 2000 && Running(grandchild); ++i) usleep(1000);
  EXPECT_FALSE(Running(grandchild));
}

}  // namespace
