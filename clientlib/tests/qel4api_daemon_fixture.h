// A test fixture around the real qel4ux64 daemon in a temporary folder on a
// free loopback port, reached through the built qel4api.so loaded by path:
// handles that log in (waiting while the daemon comes up), tag definitions,
// graceful and SIGKILL restarts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/tests/qel4api_loader.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"

namespace qx_daemon {

inline constexpr QelTime kSecond = 10;


inline CNameBaseVal DoubleVal(const std::string& name, QelTime t, double v) {
  CNameBaseVal r;
  std::memset(&r, 0, sizeof(r));
  std::strncpy(r.name, name.c_str(), sizeof(r.name) - 1);
  r.val.time = t;
  r.val.type = VT_FLOAT64;
  r.val.value.f64 = v;
  return r;
}

inline t_qeltag TagDef(const std::string& name, uint8_t type) {
  t_qeltag t;
  std::memset(&t, 0, sizeof(t));
  t.type = type;
  t.archive = 1;
  std::strncpy(t.name, name.c_str(), sizeof(t.name) - 1);
  return t;
}

// Current time of this machine in tenths of a second since 1970.
inline QelTime NowTenthsUtc() {
  return static_cast<QelTime>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() /
      100);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_NE(Api().lib, nullptr);
    ASSERT_TRUE(daemon_.Prepare(QEL4UX64_PATH, ExtraSettings()));
    StartDaemon();
  }
  void TearDown() override {
    DropHandles();
    daemon_.CleanUp();
  }
  // Lines added to the daemon's [local] settings.
  virtual std::string ExtraSettings() { return ""; }

  void StartDaemon() {
    std::string out;
    ASSERT_TRUE(daemon_.Start(&out)) << out;
  }
  void StopDaemon() {
    std::string out;
    ASSERT_TRUE(daemon_.Stop(&out)) << out;
  }
  // Handles of a stopped daemon are of no further use.
  void DropHandles() {
    for (QX_HANDLE h : handles_) Api().QX_Destory(h);
    handles_.clear();
  }
  void Restart() {
    DropHandles();
    StopDaemon();
    StartDaemon();
  }

  // A handle logged in as the administrator; the daemon may still be coming up.
  QX_HANDLE Session() {
    QX_HANDLE h = Api().QX_Create();
    if (h == nullptr) {
      ADD_FAILURE() << "no handle";
      return nullptr;
    }
    handles_.push_back(h);
    const int rc = qel_test::LoginWhileStarting([&] {
      return Api().QX_Connect(h, "127.0.0.1", static_cast<short>(daemon_.Port()), "admin", e2e::kAdminPassword);
    });
    EXPECT_EQ(rc, RC_OK);
    return h;
  }

  // Defines a new tag; its id, 0 on failure.
  uint32_t DefineTag(QX_HANDLE h, t_qeltag def) {
    uint8_t outcome = 0xEE;
    const int rc = Api().QX_TagInport(h, 0xFFFF, &def, &outcome);
    EXPECT_EQ(rc, RC_OK) << def.name;
    EXPECT_EQ(outcome, 2) << def.name;
    return rc == RC_OK ? def.id : 0;
  }
  uint32_t TagId(QX_HANDLE h, const std::string& name) {
    t_qeltag def = TagDef(name, 0);
    return Api().QX_TagGetAttr(h, &def) == RC_OK ? def.id : 0;
  }

  // Raw history of t0 <= time < t1 (at most max samples; none on failure).
  std::vector<CBaseVal> ReadHis(QX_HANDLE h, const std::string& name, QelTime t0, QelTime t1, int max = 100000) {
    std::vector<CBaseVal> out(static_cast<size_t>(max));
    int count = 0;
    int done = 0;
    const int rc = Api().QX_ReadHis(h, name.c_str(), t0, t1, 0, 0, out.data(), max, &count, &done);
    if (rc != RC_OK || count < 0) count = 0;
    out.resize(static_cast<size_t>(count));
    return out;
  }
  CNameBaseVal ReadReal(QX_HANDLE h, const std::string& name) {
    CNameBaseVal r = DoubleVal(name, 0, 0);
    EXPECT_EQ(Api().QX_ReadReal(h, &r, 1), RC_OK);
    return r;
  }
  // The third word of the server information reply.
  int SysInfoWord3(QX_HANDLE h) {
    int w1 = 0, w2 = 0, w3 = -1, w4 = 0, count = 0;
    std::vector<ConnInfoEntry> conns(64);
    EXPECT_EQ(Api().QX_GetSysInfo(h, &w1, &w2, &w3, &w4, conns.data(), 64, &count), RC_OK);
    return w3;
  }

  e2e::DaemonRunner daemon_;
  std::vector<QX_HANDLE> handles_;
};

}  // namespace qx_daemon
