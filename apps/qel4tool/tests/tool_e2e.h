// The shell program qel4tool run as a child process against the real daemon
// in a temporary folder: its exit status and what it wrote, a logged-in
// client of the test's own for setting up and checking, and tag tables
// written by hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/digest.h"
#include "common/gbk.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"
#include "testsupport/temp_dir.h"

namespace tool_e2e {

using apiwrap::CQelApi;
using apiwrap::QelApiVariant;

struct ToolOut {
  int rc = -1;
  std::string out, err;
};

// Runs "qel4tool -s 127.0.0.1:PORT ARGS" (ARGS as shell words) with `input`
// on standard input under the zone `tz`; a run that has not ended after
// 120 s is killed (exit status 124 or 137).
inline ToolOut RunTool(uint16_t port, const std::string& args, const std::string& input, const char* tz = "UTC",
                       const std::string& env = "") {
  qel_test::TempDir io("qel4tool_io");
  io.Write("in", input);
  const std::string cmd = "TZ=" + std::string(tz) + " " + env + " timeout -k 5 120 '" + QEL4TOOL_PATH + "' -s 127.0.0.1:" +
                          std::to_string(port) + " " + args + " < '" + io.File("in") + "' > '" + io.File("out") +
                          "' 2> '" + io.File("err") + "'";
  const int status = system(cmd.c_str());
  ToolOut r;
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = io.Read("out");
  r.err = io.Read("err");
  return r;
}

// The lines of a text (LF separated, the last one without a line end too).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a < text.size()) {
    size_t e = text.find('\n', a);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(a, e - a));
    a = e + 1;
  }
  return out;
}

inline std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> out;
  size_t a = 0;
  for (;;) {
    const size_t t = line.find('\t', a);
    out.push_back(line.substr(a, t == std::string::npos ? std::string::npos : t - a));
    if (t == std::string::npos) return out;
    a = t + 1;
  }
}

inline std::string Admin() { return std::string(e2e::kAdminPassword) + "\n"; }

// One daemon and an administrator client of the 64-bit kind (it can also
// write history samples).
class Db {
 public:
  bool Start() {
    if (!runner_.Prepare(QEL4UX64_PATH)) return false;
    std::string out;
    if (!runner_.Start(&out)) {
      ADD_FAILURE() << out;
      return false;
    }
    api_ = std::make_unique<CQelApi>(QelApiVariant::kX64);
    EXPECT_EQ(api_->LoadLib("qel4api_x64.so"), 1);
    EXPECT_NE(api_->Create(), nullptr);
    const int rc = qel_test::LoginWhileStarting(
        [&] { return api_->Connect("127.0.0.1", runner_.Port(), "admin", e2e::kAdminPassword); },
        qel_test::LoginRetry::kUntilAccepted);
    EXPECT_EQ(rc, 0);
    return rc == 0;
  }
  uint16_t Port() const { return runner_.Port(); }
  CQelApi& Api() { return *api_; }
  e2e::DaemonRunner& Runner() { return runner_; }
  ToolOut Tool(const std::string& args, const std::string& input = Admin(), const char* tz = "UTC") {
    return RunTool(Port(), args, input, tz);
  }

  // Every definition the server holds, by name.
  std::vector<t_qeltag> Tags() {
    std::vector<t_qeltag> out;
    EXPECT_EQ(api_->TagQuery("", "", -1, -1,
                             [](const t_qeltag* r, int n, void* u) {
                               auto* v = static_cast<std::vector<t_qeltag>*>(u);
                               v->insert(v->end(), r, r + n);
                             },
                             &out),
              0);
    return out;
  }
  t_qeltag Tag(const std::string& name) {
    for (const t_qeltag& t : Tags())
      if (name == t.name) return t;
    ADD_FAILURE() << "no tag " << name;
    return t_qeltag{};
  }
  void MakeTag(const char* name, uint8_t type) {
    t_qeltag t{};
    strncpy(t.name, name, sizeof(t.name) - 1);
    t.type = type;
    t.archive = 1;
    t.COMPMAX = 600;
    uint8_t outcome = 0;
    ASSERT_EQ(api_->TagInport(0xFFFF, &t, &outcome), 0) << name;
  }
  void WriteSamples(const char* name, const std::vector<CBaseVal>& s) {
    for (size_t i = 0; i < s.size(); i += 1024) {
      int64_t last = 0;
      ASSERT_EQ(api_->WriteHisBaseYbVals(name, s.data() + i, static_cast<int>(std::min<size_t>(1024, s.size() - i)),
                                         &last),
                0);
    }
  }
  // A role with `rights` and an account holding it.
  void AddAccount(const char* user, const char* password, const char* role, uint32_t rights) {
    ActRecord act{};
    strncpy(act.name, role, sizeof(act.name) - 1);
    act.rights = rights;
    ASSERT_EQ(api_->OptAddAct(&act), 0);
    OptRecord op{};
    strncpy(op.name, user, sizeof(op.name) - 1);
    Md5String(password, op.digest);
    strncpy(op.role, role, sizeof(op.role) - 1);
    op.enabled = 1;
    ASSERT_EQ(api_->OptAddOpt(&op), 0);
  }

 private:
  e2e::DaemonRunner runner_;
  std::unique_ptr<CQelApi> api_;
};

// A tag table's key line and header (GBK) before the rows given.
inline std::string TagTable(const std::string& rows) {
  return "qel4tag,,,,,\r\n" +
         plat::Utf8ToGbk("标签名,描述,工程单位,数据类型,压缩方式,COMPDEV,COMPMIN(秒),COMPMAX(秒),EXCDEV,EXCMIN(秒),"
                         "EXCMAX(秒),分类,梯形插值,归档,显示精度,下限,上限") +
         "\r\n" + rows;
}

// Equal definitions apart from the server's id.
inline void ExpectSameDefinition(const t_qeltag& a, const t_qeltag& b) {
  t_qeltag x = a, y = b;
  x.id = y.id = 0;
  x.outcome = y.outcome = 0;
  EXPECT_EQ(std::string(x.name), std::string(y.name));
  EXPECT_EQ(memcmp(&x, &y, sizeof(x)), 0) << x.name;
}

// A UTF-8 text as the shell takes and prints it.
inline std::string U(const char* utf8) { return utf8; }

}  // namespace tool_e2e
