// Logins against the real qel4ux64 through the real qel4api.so: a loopback
// login with the initial administrator password still works, and the log
// names the peer address and the user of every refused and accepted login,
// with the result code of a refusal, and never a password.
#include <gtest/gtest.h>

#include <string>

#include "clientlib/tests/qel4api_loader.h"
#include "common/result_codes.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"

namespace login_log_test {

TEST(LoginLog, RefusedAndAcceptedLoginsAreLogged) {
  ASSERT_NE(Api().lib, nullptr);
  e2e::DaemonRunner daemon;
  ASSERT_TRUE(daemon.Prepare(QEL4UX64_PATH));
  std::string out;
  ASSERT_TRUE(daemon.Start(&out)) << out;

  const struct {
    const char* user;
    const char* password;
    int result;
    std::string line;  // the log line it leaves, up to the client's port
  } cases[] = {
      {"admin", "wrong-pass", RC_BAD_PASSWORD, "Login refused: user \"admin\" from 127.0.0.1:"},
      {"ghost", qel_test::kAdminPassword, RC_NO_USER, "Login refused: user \"ghost\" from 127.0.0.1:"},
      {"admin", qel_test::kAdminPassword, RC_OK, "Login: user \"admin\" from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    QX_HANDLE h = Api().QX_Create();
    ASSERT_NE(h, nullptr);
    const int rc = qel_test::LoginWhileStarting(
        [&] { return Api().QX_Connect(h, "127.0.0.1", static_cast<short>(daemon.Port()), c.user, c.password); });
    EXPECT_EQ(rc, c.result);
    int connected = -1;
    EXPECT_EQ(Api().QX_IsConnnect(h, &connected), RC_OK);
    EXPECT_EQ(connected, c.result == RC_OK ? 1 : 0);
    Api().QX_Destory(h);
  }

  // The log is written out at the latest when the daemon stops.
  ASSERT_TRUE(daemon.Stop(&out)) << out;
  const std::string log = daemon.LogTail(SIZE_MAX);
  auto line_of = [&log](const std::string& start) {
    const size_t at = log.find(start);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  const std::string wrong = line_of(cases[0].line);
  EXPECT_NE(wrong.find(", result 34 (wrong password)"), std::string::npos) << log;
  const std::string ghost = line_of(cases[1].line);
  EXPECT_NE(ghost.find(", result 33 (no such user)"), std::string::npos) << log;
  const std::string ok = line_of(cases[2].line);
  EXPECT_NE(ok.find(", role \"administrators\""), std::string::npos) << log;
  EXPECT_EQ(e2e::DaemonRunner::Count(log, "Login refused: "), 2u) << log;
  EXPECT_EQ(e2e::DaemonRunner::Count(log, "Login: user "), 1u) << log;
  // The initial password is still in use: the log says so, and what it means.
  EXPECT_NE(log.find("user \"admin\" still has the initial default password; change it! Until then it logs in from "
                     "the loopback address only"),
            std::string::npos);
  // Neither password appears anywhere.
  EXPECT_EQ(log.find("wrong-pass"), std::string::npos);
  EXPECT_EQ(log.find(qel_test::kAdminPassword), std::string::npos);
}

}  // namespace login_log_test
