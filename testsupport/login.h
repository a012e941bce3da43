// Logging in to a database a test or benchmark started: the initial
// password of its administrator, a login that tries again while the daemon
// is still coming up, and the same for a raw-frame client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/result_codes.h"
#include "testsupport/raw_client.h"

namespace qel_test {

// The password of the administrator of a new database.
inline constexpr char kAdminPassword[] = "qzvrm";

// How long a login waits for a daemon that is still coming up.
inline constexpr int kLoginWaitMs = 10000;

// Which answers of a login attempt mean "not up yet, try again".
enum class LoginRetry {
  kWhileNotListening,  // only RC_FAIL: nobody took the connection
  kUntilAccepted,      // any refusal (a daemon just started may refuse briefly)
};

// Calls `attempt` (one login, giving its result code) until it is answered
// otherwise or the wait is over; the last answer.
template <class Attempt>
int LoginWhileStarting(Attempt&& attempt, LoginRetry retry = LoginRetry::kWhileNotListening,
                       int waitMs = kLoginWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int rc = attempt();
    const bool again = retry == LoginRetry::kUntilAccepted ? rc != RC_OK : rc == RC_FAIL;
    if (!again || std::chrono::steady_clock::now() >= end) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Connects a raw-frame client to the loopback port and logs in, trying
// again while the daemon comes up; true once the login was accepted.
inline bool RawLogin(RawClient& c, uint16_t port, const std::string& user = "admin",
                     const std::string& password = kAdminPassword, int waitMs = kLoginWaitMs) {
  return LoginWhileStarting([&] { return c.Connect(port) ? c.Login(user, password) : -1; },
                            LoginRetry::kUntilAccepted, waitMs) == RC_OK;
}

}  // namespace qel_test
