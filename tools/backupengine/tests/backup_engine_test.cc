// The backup engine against two real daemons with a virtual clock: pass
// timing, half-batch rules, link loss, start-time reset, runs killed at
// every named point; and the target keeping what it confirmed through a
// kill -9.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "tools/backupengine/backup_engine.h"
#include "tools/common/test_hook.h"
#include "tools/common/tests/tool_e2e.h"

namespace tools {
namespace backup_engine_test {
namespace {

using namespace tools_test;

// Seconds since 1970 set by the test.
struct VirtualClock {
  std::atomic<int64_t> now{0};
  ToolClock Make() {
    ToolClock c = ToolClock::System();
    c.now = [this] { return now.load(); };
    return c;
  }
};

// 2024-03-01 10:02:00 UTC: two minutes into a five-minute period.
constexpr int64_t kV0 = 1709287320;
static_assert(kV0 % 300 == 120);

class BackupE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_dir_ = new TempDir;
    SetKeyFile(*key_dir_);
  }
  static void TearDownTestSuite() { delete key_dir_; }
  void SetUp() override {
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
    clock_.now = kV0;
  }

  std::string StatePath() const { return dir_.File("stowex.pgf"); }

  void Configure(CBackupEngine& e) {
    e.Core().SetClock(clock_.Make());
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(ConfigFor(a_.Port(), b_.Port())), 1);
    ASSERT_EQ(e.Core().SaveConfig(), 1);
  }

  // Waits until the worker sleeps with nothing due; the passes it made.
  static uint64_t UntilIdle(CBackupEngine& e, uint64_t passes_before) {
    const uint64_t idle = e.Core().IdleCount();
    EXPECT_TRUE(Within(60000, [&] { return e.Core().IdleCount() > idle; }));
    return e.Core().PassCount() - passes_before;
  }

  static TempDir* key_dir_;
  Daemon a_, b_;
  TempDir dir_;
  VirtualClock clock_;
};
TempDir* BackupE2E::key_dir_ = nullptr;

TEST_F(BackupE2E, FirstPassAtOnceThenOncePerAlignedPeriodAndBEqualsA) {
  FillSource(a_);
  CBackupEngine e;
  Configure(e);
  EXPECT_EQ(e.Core().Status(), "Stop");
  ASSERT_EQ(e.Core().StartWorker(), 1);
  const uint64_t first = UntilIdle(e, 0);
  EXPECT_GE(first, 2u);  // tags far behind are taken again at once
  EXPECT_EQ(e.Core().Status(), Gbk("空闲..."));
  for (const auto& [n, code] : e.Core().NotCopied()) ADD_FAILURE() << n << " refused " << code;
  // Later in the same period: nothing.
  clock_.now = kV0 + 170;
  e.Core().Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(e.Core().PassCount(), first);
  // The next period starts at :05, not five minutes after the last pass;
  // a tag is due again only a whole period after its own last pass.
  clock_.now = kV0 + 180;
  e.Core().Wake();
  EXPECT_EQ(UntilIdle(e, first), 1u);
  clock_.now = kV0 + 480;
  e.Core().Wake();
  EXPECT_EQ(UntilIdle(e, first + 1), 1u);
  e.Core().StopWorker();
  EXPECT_EQ(e.Core().Status(), Gbk(" 停止..."));
  auto a = Client(a_.Port());
  auto b = Client(b_.Port());
  ExpectBEqualsA(*a, *b, kFirst, kLast + 1);
  // Every tag waits for the next period.
  MapCursor c;
  int tags = 0;
  for (void* p = e.Core().Map().First(c); p != nullptr; p = e.Core().Map().Next(c), ++tags)
    EXPECT_EQ(static_cast<TagProgressRecord*>(p)->lastPass, kV0 + 480);
  EXPECT_EQ(tags, 4);
}

TEST_F(BackupE2E, MoreThanHalfABatchMakesAnImmediatePass) {
  auto a = Client(a_.Port());
  CBackupEngine e;
  Configure(e);
  struct Case {
    const char* name;
    uint8_t type;
    int count;
    uint64_t passes;
  };
  // Added one at a time: the first pass copies the new tag; a tag that
  // returned more than half a batch makes one more pass at once.
  // A numeric write carries up to eight full reads of its tag: 9000
  // samples take one write of 8192 and one of 808 (more than half of its
  // last read: a third pass at once, which finds nothing new).
  const Case cases[] = {{"n400", VT_FLOAT64, 400, 1}, {"n600", VT_INT32, 600, 2},
                        {"s16", VT_STRING, 16, 1},    {"s17", VT_BLOB, 17, 2},
                        {"n9000", VT_FLOAT64, 9000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTag(*a, c.name, c.type);
    if (c.type == VT_STRING || c.type == VT_BLOB) WriteItems(*a, c.name, c.type, kD0, kD0 + c.count - 1, 1);
    else WriteNumeric(*a, c.name, c.type, kD0, kD0 + c.count - 1);
    const uint64_t before = e.Core().PassCount();
    ASSERT_EQ(e.Core().StartWorker(), 1);
    EXPECT_EQ(UntilIdle(e, before), c.passes);
    e.Core().StopWorker();
  }
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n600", kQelTime2010, kLast * 10).size(), 600u);
  EXPECT_EQ(ReadItems(*b, "s17", kQelTime2010, kLast * 10).size(), 17u);
  EXPECT_EQ(ReadNumeric(*b, "n9000", kQelTime2010, kD0 * 10 + 100000).size(), 9000u);
}

TEST_F(BackupE2E, ATargetLossReconnectsAtOnce) {
  auto a = Client(a_.Port());
  MakeTag(*a, "n", VT_FLOAT64);
  WriteNumeric(*a, "n", VT_FLOAT64, kD0, kD0 + 99);
  CBackupEngine e;
  Configure(e);
  ASSERT_EQ(e.Core().StartWorker(), 1);
  const uint64_t p1 = UntilIdle(e, 0);
  ASSERT_TRUE(b_.Kill());
  WriteNumeric(*a, "n", VT_FLOAT64, kD0 + 100, kD0 + 199);
  clock_.now = kV0 + 480;  // the tag is due again and the target gone
  e.Core().Wake();
  ASSERT_TRUE(Within(10000, [&] { return e.Core().Status().find(Gbk("目标库")) != std::string::npos; }));
  ASSERT_TRUE(b_.Start());
  // No further period is needed: the lost link makes the next cycle start
  // at once.
  EXPECT_GE(UntilIdle(e, p1), 1u);
  e.Core().StopWorker();
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n", kQelTime2010, kLast * 10).size(), 200u);
}

TEST_F(BackupE2E, AResetMovesEveryTagsStartAndMakesItDue) {
  auto a = Client(a_.Port());
  MakeTag(*a, "n", VT_FLOAT64);
  MakeTag(*a, "s", VT_STRING);
  WriteNumeric(*a, "n", VT_FLOAT64, kD0, kD0 + 99);
  WriteItems(*a, "s", VT_STRING, kD0, kD0 + 99, 10);
  CBackupEngine e;
  Configure(e);
  ASSERT_EQ(e.Core().StartWorker(), 1);
  UntilIdle(e, 0);
  EXPECT_EQ(e.ResetStart(1, nullptr), 0);  // refused while running
  e.Core().StopWorker();
  std::vector<std::pair<int, int>> steps;
  const QelTime start = (kD0 + 50) * 10;
  ASSERT_EQ(e.ResetStart(start, [&](int done, int total) { steps.emplace_back(done, total); }), 1);
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  MapCursor c;
  for (void* p = e.Core().Map().First(c); p != nullptr; p = e.Core().Map().Next(c)) {
    const auto* r = static_cast<TagProgressRecord*>(p);
    EXPECT_EQ(r->progress, start - 1);
    EXPECT_EQ(r->lastPass, 0);
  }
  // Copied again from the new start: still no time twice on the target.
  ASSERT_EQ(e.Core().StartWorker(), 1);
  UntilIdle(e, e.Core().PassCount());
  e.Core().StopWorker();
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n", kQelTime2010, kLast * 10).size(), 100u);
  EXPECT_EQ(ReadItems(*b, "s", kQelTime2010, kLast * 10).size(), 10u);
}

// The SOE step of a caught-up source asks again only when more than ten
// seconds passed since its last step: the clock moves to 10 s once the
// first batch of a tag far behind is answered (at the end of the first
// pass), and to 11 s once the second is (the end of the second).
struct SoePoll {
  CQelApi* source = nullptr;
  CQelApi* target = nullptr;
  VirtualClock* clock = nullptr;
  int writes = 0;
  size_t target_soe_at_10s = 99;
};
SoePoll* g_poll = nullptr;
void PollHook(const char* point) {
  if (std::strcmp(point, "backup.numeric.written") != 0 || g_poll == nullptr) return;
  if (++g_poll->writes == 1) {
    const SoeRecord rec = Soe(kD0, 1, "late");
    EXPECT_EQ(g_poll->source->SoeBakWrite(&rec), 0);
    g_poll->clock->now = kV0 + 10;
  } else if (g_poll->writes == 2) {
    g_poll->target_soe_at_10s = ReadSoe(*g_poll->target, kQelTime2010, kLast * 10).size();
    g_poll->clock->now = kV0 + 11;
  }
}

TEST_F(BackupE2E, ACaughtUpSoeSourceIsAskedAgainOnlyAfterTenSeconds) {
  auto a = Client(a_.Port());
  auto b = Client(b_.Port());
  MakeTag(*a, "n", VT_FLOAT64);
  // Three writes (a write carries up to eight full reads): the two full
  // ones make the second and third pass immediate.
  WriteNumeric(*a, "n", VT_FLOAT64, kD0, kD0 + 2 * kNumericBatch * kReadsPerWrite + 99);
  CBackupEngine e;
  Configure(e);
  SoePoll poll;
  poll.source = a.get();
  poll.target = b.get();
  poll.clock = &clock_;
  g_poll = &poll;
  SetCrashHook(&PollHook);
  ASSERT_EQ(e.Core().StartWorker(), 1);
  UntilIdle(e, 0);
  e.Core().StopWorker();
  SetCrashHook(nullptr);
  g_poll = nullptr;
  EXPECT_EQ(poll.writes, 3);
  EXPECT_EQ(poll.target_soe_at_10s, 0u);
  EXPECT_EQ(ReadSoe(*b, kQelTime2010, kLast * 10).size(), 1u);
  EXPECT_EQ(e.Core().Soe().lastSoeTime, kV0 + 11);
}

// A target lost while the tag list is written (31 from the tag copy) makes
// the next attempt wait for the next period.
Daemon* g_victim = nullptr;
void KillTargetOnce(const char* point) {
  if (std::strcmp(point, "tags.queried") == 0 && g_victim != nullptr) {
    EXPECT_TRUE(g_victim->Kill());
    g_victim = nullptr;
  }
}

TEST_F(BackupE2E, ATagListCutByTheTargetWaitsForTheNextPeriod) {
  {
    auto a = Client(a_.Port());
    MakeTag(*a, "n", VT_FLOAT64);
    WriteNumeric(*a, "n", VT_FLOAT64, kD0, kD0 + 99);
  }
  CBackupEngine e;
  Configure(e);
  g_victim = &b_;
  SetCrashHook(&KillTargetOnce);
  const uint64_t idle = e.Core().IdleCount();
  ASSERT_EQ(e.Core().StartWorker(), 1);
  ASSERT_TRUE(Within(20000, [&] { return e.Core().IdleCount() > idle; }));
  SetCrashHook(nullptr);
  EXPECT_EQ(e.Core().PassCount(), 0u);
  ASSERT_TRUE(b_.Start());
  // Same period: nothing is tried, although the target is back.
  e.Core().Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(e.Core().PassCount(), 0u);
  {
    auto b = Client(b_.Port());
    EXPECT_TRUE(ReadNumeric(*b, "n", kQelTime2010, kLast * 10).empty());
  }
  clock_.now = kV0 + 180;  // the next period
  e.Core().Wake();
  EXPECT_GE(UntilIdle(e, 0), 1u);
  e.Core().StopWorker();
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n", kQelTime2010, kLast * 10).size(), 100u);
}

// ---- crash suite ----

const char* g_kill_point = nullptr;
void KillAtPoint(const char* point) {
  if (g_kill_point != nullptr && std::strcmp(point, g_kill_point) == 0) raise(SIGKILL);
}

TEST_F(BackupE2E, CrashSuiteAKilledEngineResumesToBEqualsA) {
  FillSource(a_);
  {
    CBackupEngine e;
    Configure(e);
  }
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 rng(seed);
  std::printf("crash suite seed %u\n", seed);
  struct Case {
    const char* point;
    int kill_after_ms;
  };
  // The SOE point first: a pass copies SOE records before its writes are
  // answered, so the seven records would be gone after two cases.
  std::vector<Case> cases = {{"backup.soe.written", 0}, {"backup.numeric.written", 0}, {"backup.var.written", 0}};
  for (int i = 0; i < 3; ++i) cases.push_back({nullptr, 5 + static_cast<int>(rng() % 200)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point ? c.point : ("random " + std::to_string(c.kill_after_ms) + " ms").c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      g_kill_point = c.point;
      SetCrashHook(&KillAtPoint);
      {
        CBackupEngine e;
        e.Core().SetClock(clock_.Make());
        if (e.Core().Start(StatePath().c_str()) != 1) _exit(3);
        e.Core().StartWorker();
        const uint64_t idle = e.Core().IdleCount();
        for (int i = 0; i < 6000 && e.Core().IdleCount() == idle; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        e.Core().StopWorker();
      }
      _exit(0);
    }
    if (c.kill_after_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.kill_after_ms));
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (c.point != nullptr) {
      EXPECT_TRUE(WIFSIGNALED(status));
    }
    // Each case starts where the last one was killed, a period later.
    clock_.now += 300;
  }
  CBackupEngine e;
  e.Core().SetClock(clock_.Make());
  ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
  ASSERT_EQ(e.Core().StartWorker(), 1);
  UntilIdle(e, 0);
  e.Core().StopWorker();
  auto a = Client(a_.Port());
  auto b = Client(b_.Port());
  ExpectBEqualsA(*a, *b, kFirst, kLast + 1);
}

// The target confirms a backup write only once the samples are in its
// pages: a kill -9 right after the reply loses none of them.
TEST_F(BackupE2E, AConfirmedBackupWriteSurvivesAKilledTarget) {
  {
    auto b = Client(b_.Port());
    MakeTag(*b, "n", VT_FLOAT64);
    MakeTag(*b, "i", VT_INT32);
    WriteNumeric(*b, "n", VT_FLOAT64, kD0, kD0 + 2999);
    WriteNumeric(*b, "i", VT_INT32, kD1 - 100, kD1 + 99);  // across the month boundary
  }
  ASSERT_TRUE(b_.Kill());
  ASSERT_TRUE(b_.Start());
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n", kQelTime2010, kLast * 10).size(), 3000u);
  EXPECT_EQ(ReadNumeric(*b, "i", kQelTime2010, kLast * 10).size(), 200u);
}

}  // namespace
}  // namespace backup_engine_test
}  // namespace tools
