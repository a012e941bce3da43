// What the server checks before and at start-up: its working folders (made
// with the system's reason for a failure, or only looked at) and the login
// policy of the protocol service (who may log in from where, and what the
// log tells about it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/result_codes.h"
#include "server/service/qel_tcp_srv.h"
#include "server/service/srv_opt.h"
#include "server/service/work_folder.h"
#include "testsupport/raw_client.h"
#include "testsupport/temp_dir.h"

namespace start_checks_test {

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(WorkFolder, CreateAndProbeTellTheFailingPart) {
  qel_test::TempDir tmp("qel_workfolder");
  ASSERT_TRUE(tmp.Ok());
  ASSERT_TRUE(tmp.Write("plain", "x"));
  const std::string d = tmp.Dir();
  const struct {
    std::string path;
    bool ok;
    std::string why;  // expected reason when not ok
  } cases[] = {
      {d + "/a/b/c/", true, ""},
      {d + "/a/b/c", true, ""},  // exists by now
      {d + "/plain", false, d + "/plain: Not a directory"},
      {d + "/plain/logs/", false, d + "/plain/logs/ at " + d + "/plain: Not a directory"},
      {"", false, ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string probe_why, create_why;
    // The probe creates nothing and agrees with what the creation then does.
    const bool probed = ProbeFolder(c.path, &probe_why);
    EXPECT_EQ(probed, c.ok) << probe_why;
    EXPECT_EQ(CreateFolder(c.path, &create_why), c.ok) << create_why;
    if (c.ok) {
      EXPECT_TRUE(IsDir(c.path));
    } else {
      EXPECT_EQ(create_why, c.why);
      EXPECT_EQ(probe_why, c.why);
    }
  }
  // A probe of a folder that does not exist leaves it absent.
  std::string why;
  EXPECT_TRUE(ProbeFolder(d + "/x/y/", &why)) << why;
  EXPECT_FALSE(IsDir(d + "/x"));
}

// The protocol service with a real account table, its login check called as
// the login thread calls it, with the peer address the accept gave.
class LoginProbe : public CQelTcpSrv {
 public:
  LoginProbe() : CQelTcpSrv(0) {
    m_opt.AddDefaults();
    SetAccounts(&m_accounts);
  }
  ~LoginProbe() override { StopServer(); }
  // The login reply's status (-1 without a reply) and whether it was accepted.
  int Login(const char* peer, const std::string& user, const std::string& password, bool* accepted) {
    const qel_test::Bytes frame = qel_test::MakeLoginFrame(user, password, 9);
    CLoginRequest req;
    req.frame = frame.data();
    req.length = static_cast<uint32_t>(frame.size());
    req.peer = peer;
    req.port = 40001;
    CLoginResult res;
    *accepted = DoLogin(req, res);
    return res.reply.size() >= kFrameHeaderSize ? res.reply[11] : -1;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    char line[kRingLineSize];
    while (TakeLine(line, sizeof(line))) lines.emplace_back(line);
    return lines;
  }
  CSrv_Opt& Opt() { return m_opt; }
  bool DoLoginForTest(const CLoginRequest& req, CLoginResult& res) { return DoLogin(req, res); }

 private:
  CSrv_Opt m_opt;
  CQelAccountsOf<CSrv_Opt> m_accounts{m_opt};
};

TEST(LoginPolicy, InitialPasswordOnlyFromLoopback) {
  LoginProbe srv;
  // A second operator whose own password is the initial one, and one with
  // a password of its own.
  uint8_t digest[kOptDigestLen];
  Md5String("qzvrm", digest);
  ASSERT_EQ(srv.Opt().AddOpt("copy", "", kDefaultRoleName, 1, digest), RC_OK);
  Md5String("own-pass", digest);
  ASSERT_EQ(srv.Opt().AddOpt("bob", "", kDefaultRoleName, 1, digest), RC_OK);

  const struct {
    const char* peer;
    const char* user;
    const char* password;
    int status;
    const char* line;  // the log line it leaves
  } cases[] = {
      {"127.0.0.1", "admin", "qzvrm", RC_OK, "Login: user \"admin\" from 127.0.0.1:40001, role \"administrators\""},
      {"127.8.9.10", "admin", "qzvrm", RC_OK, "Login: user \"admin\" from 127.8.9.10:40001"},
      {"::1", "admin", "qzvrm", RC_OK, "Login: user \"admin\" from ::1:40001"},
      {"::ffff:127.0.0.2", "admin", "qzvrm", RC_OK, "Login: user \"admin\" from ::ffff:127.0.0.2:40001"},
      {"192.168.1.20", "admin", "qzvrm", RC_NO_RIGHT,
       "Login refused: user \"admin\" from 192.168.1.20:40001, result 35 (initial password, accepted from the "
       "loopback address only until it is changed)"},
      {"10.0.0.1", "copy", "qzvrm", RC_NO_RIGHT, "Login refused: user \"copy\" from 10.0.0.1:40001, result 35"},
      {"::ffff:10.0.0.1", "admin", "qzvrm", RC_NO_RIGHT, "Login refused: user \"admin\" from ::ffff:10.0.0.1:40001"},
      {"", "admin", "qzvrm", RC_NO_RIGHT, "Login refused: user \"admin\" from ?:40001, result 35"},
      {"192.168.1.20", "bob", "own-pass", RC_OK, "Login: user \"bob\" from 192.168.1.20:40001"},
      {"192.168.1.20", "admin", "guess", RC_BAD_PASSWORD,
       "Login refused: user \"admin\" from 192.168.1.20:40001, result 34 (wrong password)"},
      {"127.0.0.1", "ghost", "qzvrm", RC_NO_USER,
       "Login refused: user \"ghost\" from 127.0.0.1:40001, result 33 (no such user)"},
      {"127.0.0.1", "a\nb\"c", "x", RC_NO_USER, "Login refused: user \"a?b?c\" from 127.0.0.1:40001, result 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.user);
    bool accepted = false;
    EXPECT_EQ(srv.Login(c.peer, c.user, c.password, &accepted), c.status);
    EXPECT_EQ(accepted, c.status == RC_OK);
    const std::vector<std::string> lines = srv.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }

  // Once changed, the administrator logs in from anywhere.
  uint8_t old_digest[kOptDigestLen], new_digest[kOptDigestLen];
  Md5String("qzvrm", old_digest);
  Md5String("n3w-secret", new_digest);
  ASSERT_EQ(srv.Opt().ModPass("admin", old_digest, new_digest), RC_OK);
  bool accepted = false;
  EXPECT_EQ(srv.Login("192.168.1.20", "admin", "n3w-secret", &accepted), RC_OK);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(srv.Login("192.168.1.20", "admin", "qzvrm", &accepted), RC_BAD_PASSWORD);
}

TEST(LoginPolicy, BadFramesAreLoggedWithThePeer) {
  LoginProbe srv;
  qel_test::Bytes frame = qel_test::MakeLoginFrame("admin", "qzvrm", 1, 1000);
  CLoginRequest req;
  req.frame = frame.data();
  req.length = static_cast<uint32_t>(frame.size());
  req.peer = "10.1.1.1";
  req.port = 5555;
  CLoginResult res;
  EXPECT_FALSE(srv.DoLoginForTest(req, res));
  const std::vector<std::string> lines = srv.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Login refused: from 10.1.1.1:5555, result 253 (bad login frame)"), std::string::npos)
      << lines[0];
  // No digest, no password in any line.
  EXPECT_EQ(lines[0].find("qzvrm"), std::string::npos);
}

}  // namespace start_checks_test
