// scripts/run-demo check as CI runs it: the demo's own server, node and
// project in a temporary folder on leased loopback ports, ymrun offscreen
// with its grabs verified by demoproj against qel4tool; afterwards nothing
// of it runs and screens/demo.png is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"

namespace run_demo_test {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Three consecutive free ports leased to this process: the server's, the
// node's control and heartbeat ports.
uint16_t LeaseThree() {
  for (int tries = 0; tries < 50; ++tries) {
    const uint16_t p = e2e::FreeLoopbackPort();
    if (p == 0 || p > 65530) continue;
    if (e2e::LeasePort(static_cast<uint16_t>(p + 1)) && e2e::PortFree(static_cast<uint16_t>(p + 1)) &&
        e2e::LeasePort(static_cast<uint16_t>(p + 2)) && e2e::PortFree(static_cast<uint16_t>(p + 2)))
      return p;
  }
  return 0;
}

// The processes (pid and first argument) whose command line or environment
// holds the text.
std::string ProcessesOf(const std::string& text) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::string cmdline, environ;
    {
      std::ifstream c(entry.path() / "cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(c), {});
      std::ifstream e(entry.path() / "environ");
      environ.assign(std::istreambuf_iterator<char>(e), {});
    }
    if (cmdline.find(text) != std::string::npos || environ.find(text) != std::string::npos)
      found += pid + " " + cmdline.substr(0, cmdline.find('\0')) + "\n";
  }
  return found;
}

int RunDemo(const std::string& env, const std::string& action) {
  const std::string cmd = env + " " + Quote(RUN_DEMO) + " " + action;
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(RunDemo, CheckPassesAndLeavesNothingRunning) {
  qel_test::TempDir dir("run_demo");
  ASSERT_TRUE(dir.Ok());
  const uint16_t port = LeaseThree();
  ASSERT_NE(port, 0);
  const std::string screens = std::string(BUILD_DIR) + "/screens";
  const std::string env = "QEL_BIN_DIR=" + Quote(std::string(BUILD_DIR) + "/bin") +
                          " QEL_BUILD_DIR=" + Quote(BUILD_DIR) + " QEL_DEMO_DIR=" + Quote(dir.File("demo")) +
                          " QEL_DEMO_PORT=" + std::to_string(port) + " QEL_SCREENS_DIR=" + Quote(screens);
  const std::string png = screens + "/demo.png";
  ::remove(png.c_str());
  EXPECT_EQ(RunDemo(env, "check"), 0);
  struct stat st{};
  EXPECT_EQ(stat(png.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);
  // Everything it started has stopped: status answers 3, and no process
  // names the demo's folder on its command line or in its environment.
  EXPECT_EQ(RunDemo(env, "status >/dev/null"), 3);
  EXPECT_EQ(ProcessesOf(dir.Dir()), "");
  EXPECT_TRUE(dir.Exists("demo/admin.pw"));
  struct stat pw{};
  ASSERT_EQ(stat(dir.File("demo/admin.pw").c_str(), &pw), 0);
  EXPECT_EQ(pw.st_mode & 0777, 0600u);
}

}  // namespace run_demo_test
