// The real qel4ux64 daemon killed with SIGKILL in the middle of a write
// load, then started again on the same files: every volume opens, and each
// tag's stored history is an unbroken run of what the clients had been told
// was written, lacking at most the samples still held in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "common/tag_record.h"
#include "server/service/cmd_table.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "testsupport/daemon_runner.h"
#include "testsupport/login.h"
#include "testsupport/raw_client.h"

namespace {

using qel_test::Bytes;
using qel_test::Frame;
using qel_test::RawClient;

constexpr int kWriters = 4;
constexpr int kPerRequest = 10;
// Samples each writer gets acknowledged before the kill, so that every tag
// has handed many batches to its volume.
constexpr int kAckedBeforeKill = 3000;
// Acknowledged samples a tag may hold in memory, not yet on disk: its
// pending list and one batch on its way to the volume.
constexpr int kHeldInMemory = 2 * kPendingMax;
constexpr int kBackfill = 500;
constexpr QelTime kBackfillAhead = 1000000;

CNameBaseVal Digital(const std::string& name, QelTime t, int v) {
  CNameBaseVal r;
  memset(&r, 0, sizeof(r));
  memcpy(r.name, name.data(), std::min(name.size(), sizeof(r.name) - 1));
  r.val.time = t;
  r.val.type = VT_DIGITAL;
  r.val.value.i32 = v;
  return r;
}

Bytes Records(const std::vector<CNameBaseVal>& recs) {
  Bytes b(recs.size() * sizeof(CNameBaseVal));
  memcpy(b.data(), recs.data(), b.size());
  return b;
}

Bytes ReadHisPayload(const std::string& name, QelTime t0, QelTime t1) {
  Bytes b(28, 0);
  memcpy(b.data(), &t0, 8);
  memcpy(b.data() + 8, &t1, 8);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

class CrashRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(daemon_.Prepare(QEL4UX64_PATH, "cachesize=400\n"));
    port_ = daemon_.Port();
    base_ = (NowTenths() / 36000 - 3) * 36000;
  }

  void StartDaemon() {
    std::string out;
    ASSERT_TRUE(daemon_.Start(&out)) << out;
  }

  // Connected and logged in as admin; the daemon may still be coming up.
  void Login(RawClient& c) { ASSERT_TRUE(qel_test::RawLogin(c, port_)) << "no login"; }

  void KillDaemon() { ASSERT_TRUE(daemon_.Kill()); }

  void DefineTag(RawClient& c, const std::string& name) {
    Bytes p(4 + sizeof(t_qeltag), 0);
    t_qeltag t{};
    t.type = VT_DIGITAL;
    t.archive = 1;
    memcpy(t.name, name.data(), name.size());
    memcpy(p.data() + 4, &t, sizeof(t));
    Frame r;
    ASSERT_TRUE(c.Request(GRP_TAG, CMD_TAGINPORT, p, r));
    ASSERT_EQ(r.status, RC_OK) << name;
  }

  std::string Logs() {
    std::string cmd = "cat '" + daemon_.Dir() + "/work/logs/'*.txt";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  // Every stored sample of a tag from base on, in time order.
  std::vector<CBaseVal> History(RawClient& c, const std::string& name, QelTime until) {
    std::vector<CBaseVal> all;
    QelTime from = base_;
    for (;;) {
      Frame r;
      EXPECT_TRUE(c.Request(GRP_DATA, CMD_READHIS, ReadHisPayload(name, from, until), r, false, 30000));
      if (r.status != RC_OK) {
        EXPECT_EQ(r.status, RC_NO_DATA) << name;
        break;
      }
      const size_t n = r.payload.size() / sizeof(CBaseVal);
      for (size_t i = 0; i < n; ++i) {
        CBaseVal s;
        memcpy(&s, r.payload.data() + i * sizeof(CBaseVal), sizeof(s));
        all.push_back(s);
      }
      if (!r.More() || n == 0) break;
      from = all.back().time + 1;
    }
    return all;
  }

  e2e::DaemonRunner daemon_;
  uint16_t port_ = 0;
  QelTime base_ = 0;
};

TEST_F(CrashRestartTest, KillUnderWriteLoadKeepsEveryFlushedSample) {
  StartDaemon();
  RawClient admin;
  Login(admin);
  std::vector<std::string> tags;
  for (int w = 0; w < kWriters; ++w) {
    tags.push_back("crash" + std::to_string(w));
    DefineTag(admin, tags.back());
  }
  DefineTag(admin, "backfill");

  // Back-filled history samples (older than what the tag holds) are written
  // straight into the volume; once they can be read they are on disk.
  {
    Frame r;
    ASSERT_TRUE(admin.Request(GRP_DATA, CMD_WRITEREAL,
                              Records({Digital("backfill", base_ + kBackfillAhead, 1)}), r));
    ASSERT_EQ(r.payload, Bytes(1, 0));
    for (int at = 0; at < kBackfill; at += 100) {
      std::vector<CNameBaseVal> recs;
      for (int i = at; i < at + 100; ++i) recs.push_back(Digital("backfill", base_ + i, i & 1));
      ASSERT_TRUE(admin.Request(GRP_DATA, CMD_WRITEHIS, Records(recs), r));
      ASSERT_EQ(r.status, RC_OK);
      ASSERT_EQ(r.payload, Bytes(100, 0));
    }
    size_t seen = 0;
    for (int tries = 0; tries < 1000 && seen < kBackfill; ++tries) {
      seen = History(admin, "backfill", base_ + kBackfill).size();
      if (seen < kBackfill) SleepMs(10);
    }
    ASSERT_EQ(seen, static_cast<size_t>(kBackfill));
  }

  // Write load: one connection per tag, DIGITAL 0, 1, 0, ... so that every
  // value becomes a history sample; acked counts what the server confirmed.
  std::atomic<int> acked[kWriters];
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    acked[w] = 0;
    writers.emplace_back([&, w] {
      RawClient c;
      if (!c.Connect(port_) || c.Login("admin", qel_test::kAdminPassword) != 0) return;
      // Stay in the past: three hours of tenths at most.
      for (int k = 0; !stop && k + kPerRequest < 100000; k += kPerRequest) {
        std::vector<CNameBaseVal> recs;
        for (int i = k; i < k + kPerRequest; ++i) recs.push_back(Digital(tags[w], base_ + i, i & 1));
        Frame r;
        if (!c.Request(GRP_DATA, CMD_WRITEREAL, Records(recs), r, false, 10000)) return;
        if (r.status != RC_OK || r.payload != Bytes(kPerRequest, 0)) return;
        acked[w] = k + kPerRequest;
      }
    });
  }
  auto all_past = [&] {
    for (int w = 0; w < kWriters; ++w)
      if (acked[w] < kAckedBeforeKill) return false;
    return true;
  };
  for (int tries = 0; tries < 6000 && !all_past(); ++tries) SleepMs(5);
  const bool loaded = all_past();
  KillDaemon();
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(loaded) << "the writers did not get going";

  // Restart on the same files.
  StartDaemon();
  RawClient c;
  Login(c);
  for (int w = 0; w < kWriters; ++w) {
    const int confirmed = acked[w];
    std::vector<CBaseVal> his = History(c, tags[w], base_ + 100000);
    // An unbroken run from the first sample: nothing before the last
    // sample that reached the disk is missing or changed.
    ASSERT_GE(static_cast<int>(his.size()), confirmed - kHeldInMemory) << tags[w];
    ASSERT_LE(static_cast<int>(his.size()), confirmed + kPerRequest) << tags[w];
    for (size_t i = 0; i < his.size(); ++i) {
      ASSERT_EQ(his[i].time, base_ + static_cast<QelTime>(i)) << tags[w] << " sample " << i;
      ASSERT_EQ(his[i].value.i32, static_cast<int>(i & 1)) << tags[w] << " sample " << i;
    }
    // The current value comes back from the newest stored sample, and the
    // tag takes new values after it.
    Frame r;
    ASSERT_TRUE(c.Request(GRP_DATA, CMD_READREAL, Records({Digital(tags[w], 0, 0)}), r));
    ASSERT_EQ(r.payload.size(), sizeof(CNameBaseVal));
    CNameBaseVal cur;
    memcpy(&cur, r.payload.data(), sizeof(cur));
    EXPECT_EQ(cur.val.status, RC_OK);
    EXPECT_EQ(cur.val.time, his.back().time) << tags[w];
    const QelTime next = base_ + static_cast<QelTime>(his.size());
    ASSERT_TRUE(c.Request(GRP_DATA, CMD_WRITEREAL,
                          Records({Digital(tags[w], next - 1, 1), Digital(tags[w], next, his.size() & 1)}), r));
    EXPECT_EQ(r.payload, Bytes({RC_BAD_TIME, RC_OK})) << tags[w];
  }
  std::vector<CBaseVal> back = History(c, "backfill", base_ + kBackfill);
  ASSERT_EQ(back.size(), static_cast<size_t>(kBackfill));
  for (int i = 0; i < kBackfill; ++i) {
    EXPECT_EQ(back[i].time, base_ + i);
    EXPECT_EQ(back[i].value.i32, i & 1);
  }

  // The second start opened every volume without complaint.
  const std::string log = Logs();
  const size_t second = log.rfind("Direct IO,config:");
  ASSERT_NE(second, std::string::npos);
  const std::string restart_log = log.substr(second);
  EXPECT_NE(restart_log.find("Open database volume success !"), std::string::npos) << restart_log;
  EXPECT_NE(restart_log.find("Initialize real tagtab success,tags = 5 !"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("err["), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("rror"), std::string::npos) << restart_log;

  // A clean stop after the restart still works.
  std::string out;
  EXPECT_TRUE(daemon_.Stop(&out)) << out;
}

}  // namespace

namespace {

// A listening socket on the loopback port, or -1.
int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A killed daemon started again on its port: a port taken for a moment by
// someone else is waited out; one taken for good fails the start, with the
// daemon's own words in the report.
TEST(DaemonRestart, APortTakenForAMomentIsWaitedOutOneTakenForGoodFails) {
  e2e::DaemonRunner d;
  ASSERT_TRUE(d.Prepare(QEL4UX64_PATH));
  std::string out;
  ASSERT_TRUE(d.Start(&out)) << out;
  ASSERT_TRUE(d.Kill());
  int holder = Listen(d.Port());
  ASSERT_GE(holder, 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    close(holder);
  });
  EXPECT_TRUE(d.Start(&out)) << out;
  release.join();
  ASSERT_TRUE(d.Kill());

  holder = Listen(d.Port());
  ASSERT_GE(holder, 0);
  EXPECT_FALSE(d.Start(&out));
  EXPECT_NE(out.find("TCP server start failed"), std::string::npos) << out;
  close(holder);
}

}  // namespace
