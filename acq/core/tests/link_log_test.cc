// The lines the database connection writes about its link: the text for
// each outcome of a connect, and which of them reach the log over time.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "acq/core/db_writer.h"

namespace link_log_test {
namespace {

using acq::ConnectOutcomeText;
using acq::DbConEntry;
using acq::LinkLogThrottle;

DbConEntry Entry(const char* address, uint16_t port, const char* user) {
  DbConEntry e{};
  strncpy(e.address, address, sizeof(e.address) - 1);
  strncpy(e.account, user, sizeof(e.account) - 1);
  e.port = port;
  return e;
}

TEST(LinkLog, OutcomeTexts) {
  struct Case {
    DbConEntry entry;
    int result;
    int sys_error;
    const char* line;
  };
  const Case kCases[] = {
      {Entry("127.0.0.1", 16088, "admin"), 0, 0, "connected to 127.0.0.1:16088 as admin"},
      {Entry("127.0.0.1", 4000, "admin"), 1, ECONNREFUSED, "cannot connect to 127.0.0.1:4000: Connection refused"},
      {Entry("10.0.0.9", 16088, "admin"), 1, ETIMEDOUT, "cannot connect to 10.0.0.9:16088: Connection timed out"},
      {Entry("127.0.0.1", 16088, "admin"), 1, 0, "cannot connect to 127.0.0.1:16088 (1)"},
      {Entry("127.0.0.1", 16088, "admin"), 34, 0, "login refused for admin (34)"},
      {Entry("127.0.0.1", 16088, "nobody"), 33, ENOENT, "login refused for nobody (33)"},
      {Entry("127.0.0.1", 16088, "admin"), 31, 0,
       "cannot connect to 127.0.0.1:16088: the link closed during the login (31)"},
      {Entry("", 0, ""), 1, EINVAL,
       "cannot connect: no server connection in system/dbscon.cfg (qelacq-cfg set-connection)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(ConnectOutcomeText(c.entry, c.result, c.sys_error), c.line);
}

// One failure once, again only after the repeat time; a new reason or a
// change of state at once.
TEST(LinkLog, TheSameFailureIsRepeatedOnlyEveryFewMinutes) {
  constexpr int64_t kRepeat = LinkLogThrottle::kRepeatMs;
  static_assert(kRepeat == 5 * 60 * 1000);
  struct Step {
    int64_t at_ms;
    const char* line;
    bool logged;
  };
  const Step kSteps[] = {
      {1000, "refused", true},
      {2000, "refused", false},
      {1000 + kRepeat - 1, "refused", false},
      {1000 + kRepeat, "refused", true},
      {1001 + kRepeat, "login refused", true},
      {1002 + kRepeat, "refused", true},
      {1003 + kRepeat, "connected", true},
      {1004 + kRepeat, "lost", true},
      {1005 + kRepeat, "connected", true},
      {1006 + kRepeat, "connected", false},
  };
  LinkLogThrottle t;
  for (const Step& s : kSteps) EXPECT_EQ(t.Pass(s.line, s.at_ms), s.logged) << s.line << " at " << s.at_ms;
}

}  // namespace
}  // namespace link_log_test
