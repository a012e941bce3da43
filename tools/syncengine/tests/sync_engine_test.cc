// The synchronisation engine against two real daemons: consecutive jobs
// with values on their boundary, stop and resume, refusals, the job table,
// and runs killed at every named point or at random moments.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstring>
#include <random>

#include "tools/common/test_hook.h"
#include "tools/common/tests/tool_e2e.h"
#include "tools/syncengine/sync_engine.h"

namespace tools {
namespace {

using namespace tools_test;

class TestSync : public CSyncEngine {
 public:
  void Reconnect(const TransferConfig& cfg) {
    Core().DisconnectBoth();
    Core().ConnectBoth(cfg);
  }
};

// The filled source, shared by the suite.
class SyncE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_dir_ = new TempDir;
    SetKeyFile(*key_dir_);
    a_ = new Daemon;
    ASSERT_TRUE(a_->Start());
    FillSource(*a_);
  }
  static void TearDownTestSuite() {
    delete a_;
    delete key_dir_;
    a_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(b_.Start()); }

  std::string StatePath() const { return dir_.File("mirrex.pgf"); }

  // A state file with the connection and the two jobs [d0, d1), [d1, d2).
  void Prepare(uint16_t src_port) {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(ConfigFor(src_port, b_.Port())), 1);
    ASSERT_EQ(e.Core().SaveConfig(), 1);
    ASSERT_EQ(e.AddJob(kD0, kD1), 1u);
    ASSERT_EQ(e.AddJob(kD1, kD2), 2u);
  }

  static bool AllDone(CSyncEngine& e) {
    for (const SyncJob& j : e.Jobs())
      if (j.state != kJobDone) return false;
    return true;
  }

  // Runs the jobs to their end in this process.
  void RunToEnd() {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().StartWorker(), 1);
    EXPECT_TRUE(Within(60000, [&] { return AllDone(e); })) << e.Jobs().size();
    e.Core().StopWorker();
  }

  static TempDir* key_dir_;
  static Daemon* a_;
  Daemon b_;
  TempDir dir_;
};
TempDir* SyncE2E::key_dir_ = nullptr;
Daemon* SyncE2E::a_ = nullptr;

TEST_F(SyncE2E, ConsecutiveJobsCopyTheirRangeWithTheValuesOnTheBoundary) {
  Prepare(a_->Port());
  {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    EXPECT_EQ(e.Core().Status(), Gbk("停止"));
    ASSERT_EQ(e.Core().StartWorker(), 1);
    ASSERT_TRUE(Within(60000, [&] { return AllDone(e); }));
    for (const SyncJob& j : e.Jobs()) EXPECT_GT(j.stateTime, 0);
    EXPECT_TRUE(e.Core().NotCopied().empty());
    e.Core().StopWorker();
    EXPECT_EQ(e.Core().Status(), Gbk("停止"));
  }
  auto a = Client(a_->Port());
  auto b = Client(b_.Port());
  EXPECT_EQ(ExpectBEqualsA(*a, *b, kD0, kD2), 2u * 3600);
  // Nothing outside the jobs' range: no sample before d0 or at d2.
  for (const char* name : kNumericTags) {
    EXPECT_TRUE(ReadNumeric(*b, name, 1, kD0 * 10).empty());
    EXPECT_TRUE(ReadNumeric(*b, name, kD2 * 10, (kLast + 1) * 10).empty());
  }
  EXPECT_TRUE(ReadItems(*b, "str", kD2 * 10, (kLast + 1) * 10).empty());
  // The SOE record at the end is copied, the one after it is not.
  EXPECT_EQ(ReadSoe(*b, kD2 * 10, kD2 * 10).size(), 1u);
  EXPECT_TRUE(ReadSoe(*b, kD2 * 10 + 1, (kLast + 1) * 10).empty());
  // The state file holds no clear password.
  const std::vector<uint8_t> bytes = ReadAll(StatePath());
  const std::string text(bytes.begin(), bytes.begin() + 8192);
  EXPECT_EQ(text.find(e2e::kAdminPassword), std::string::npos);
}

std::atomic<int> g_hold_ms{0};
std::atomic<bool> g_held{false};
void HoldOnce(const char* point) {
  if (std::strcmp(point, "sync.numeric.written") == 0 && g_hold_ms.load() > 0 && !g_held.exchange(true))
    std::this_thread::sleep_for(std::chrono::milliseconds(g_hold_ms.load()));
}

TEST_F(SyncE2E, AStoppedJobIsPausedAndResumesWithoutWritingTags) {
  Prepare(a_->Port());
  {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    g_hold_ms = 300;
    g_held = false;
    SetCrashHook(&HoldOnce);
    ASSERT_EQ(e.Core().StartWorker(), 1);
    ASSERT_TRUE(Within(20000, [] { return g_held.load(); }));
    e.Core().StopWorker();
    SetCrashHook(nullptr);
    g_hold_ms = 0;
    const std::vector<SyncJob> jobs = e.Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].state, kJobPaused);
    EXPECT_EQ(jobs[1].state, kJobPending);
  }
  // A target-side change of a tag: a resumed job must not write it back.
  auto b = Client(b_.Port());
  MakeTag(*b, "str", VT_STRING, "changed on the target");
  RunToEnd();
  t_qeltag rec{};
  std::strcpy(rec.name, "str");
  bool seen = false;
  b->TagQuery("str", "", -1, -1,
              [](const t_qeltag* r, int n, void* u) {
                for (int i = 0; i < n; ++i)
                  if (std::strcmp(r[i].name, "str") == 0) *static_cast<t_qeltag*>(u) = r[i];
              },
              &rec);
  seen = std::strcmp(rec.description, "changed on the target") == 0;
  // The second (fresh) job writes the source's definitions again.
  EXPECT_FALSE(seen);
  auto a = Client(a_->Port());
  ExpectBEqualsA(*a, *b, kD0, kD2);
}

TEST_F(SyncE2E, ATargetTagOfAnotherTypeLeavesTheJobPausedAndTheRestCopied) {
  {
    auto b = Client(b_.Port());
    MakeTag(*b, "i32", VT_STRING);
  }
  {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(ConfigFor(a_->Port(), b_.Port())), 1);
    ASSERT_EQ(e.AddJob(kD0, kD2), 1u);
    const uint64_t idle = e.Core().IdleCount();
    ASSERT_EQ(e.Core().StartWorker(), 1);
    ASSERT_TRUE(Within(60000, [&] { return e.Core().IdleCount() > idle; }));
    EXPECT_EQ(e.Jobs()[0].state, kJobPaused);
    const std::map<std::string, int> left = e.Core().NotCopied();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, "i32");
    EXPECT_EQ(left.begin()->second, RC_BAD_TYPE);
    // The idle status names what the held job left: count and first tag.
    EXPECT_EQ(e.Core().Status(), Gbk("空闲中... 未复制: 1 (i32)"));
    e.Core().StopWorker();
  }
  auto a = Client(a_->Port());
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "f64", kD0 * 10, kD2 * 10).size(), ReadNumeric(*a, "f64", kD0 * 10, kD2 * 10).size());
  EXPECT_EQ(ReadItems(*b, "str", kD0 * 10, kD2 * 10).size(), ReadItems(*a, "str", kD0 * 10, kD2 * 10).size());
  EXPECT_TRUE(ReadItems(*b, "i32", kD0 * 10, kD2 * 10).empty());
}

// Each tag's caught-up flag at every pass end, read on the worker thread.
CSyncEngine* g_pass_engine = nullptr;
std::vector<std::map<std::string, uint32_t>> g_pass_flags;
void RecordPass(const char* point) {
  if (std::strcmp(point, "sync.pass.end") != 0 || g_pass_engine == nullptr) return;
  std::map<std::string, uint32_t> flags;
  MapCursor c;
  for (void* p = g_pass_engine->Core().Map().First(c); p != nullptr; p = g_pass_engine->Core().Map().Next(c))
    flags[static_cast<TagProgressRecord*>(p)->name] = static_cast<TagProgressRecord*>(p)->caughtUp;
  g_pass_flags.push_back(flags);
}

TEST_F(SyncE2E, AFullBatchBeforeTheEndTakesASecondPass) {
  Daemon src;
  ASSERT_TRUE(src.Start());
  const int64_t end = kD0 + 1024;
  {
    // Exactly 1024 samples (32 items) before the end and more after it;
    // one fewer in the other tag of each kind.
    auto api = Client(src.Port());
    MakeTag(*api, "n1024", VT_FLOAT64);
    MakeTag(*api, "n1023", VT_INT32);
    MakeTag(*api, "s32", VT_STRING);
    MakeTag(*api, "s31", VT_BLOB);
    WriteNumeric(*api, "n1024", VT_FLOAT64, kD0, end + 50);
    WriteNumeric(*api, "n1023", VT_INT32, kD0 + 1, end + 50);
    WriteItems(*api, "s32", VT_STRING, end - 32, end + 5, 1);
    WriteItems(*api, "s31", VT_BLOB, end - 31, end + 5, 1);
  }
  TestSync e;
  ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
  ASSERT_EQ(e.Core().SetConfig(ConfigFor(src.Port(), b_.Port())), 1);
  ASSERT_EQ(e.AddJob(kD0, end), 1u);
  g_pass_flags.clear();
  g_pass_engine = &e;
  SetCrashHook(&RecordPass);
  ASSERT_EQ(e.Core().StartWorker(), 1);
  EXPECT_TRUE(Within(30000, [&] { return AllDone(e); }));
  e.Core().StopWorker();
  SetCrashHook(nullptr);
  g_pass_engine = nullptr;
  EXPECT_EQ(e.Core().PassCount(), 2u);
  ASSERT_EQ(g_pass_flags.size(), 2u);
  // A numeric step reads on after a full batch (into the same write), so
  // it sees the samples after the end in the first pass already; the
  // string step reads one batch a step and needs the second pass.
  EXPECT_EQ(g_pass_flags[0], (std::map<std::string, uint32_t>{{"n1023", 1}, {"n1024", 1}, {"s31", 1}, {"s32", 0}}));
  EXPECT_EQ(g_pass_flags[1], (std::map<std::string, uint32_t>{{"n1023", 1}, {"n1024", 1}, {"s31", 1}, {"s32", 1}}));
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n1024", kQelTime2010, kLast * 10).size(), 1024u);
  EXPECT_EQ(ReadNumeric(*b, "n1023", kQelTime2010, kLast * 10).size(), 1023u);
  EXPECT_EQ(ReadItems(*b, "s32", kQelTime2010, kLast * 10).size(), 32u);
  EXPECT_EQ(ReadItems(*b, "s31", kQelTime2010, kLast * 10).size(), 31u);
}

// A damaged state file holding two progress records of one tag: the first
// loads and the others are left out and named. A job whose tag needs more
// than one step then finishes (a second record would be read from its
// stale place in every pass while the updates reach the first).
TEST_F(SyncE2E, ARepeatedTagNameLoadsOnceAndTheJobFinishes) {
  Daemon src;
  ASSERT_TRUE(src.Start());
  // More samples before the end than one step reads.
  const int64_t end = kD0 + kNumericBatch * kReadsPerWrite + 1000;
  {
    auto api = Client(src.Port());
    MakeTag(*api, "n", VT_FLOAT64);
    WriteNumeric(*api, "n", VT_FLOAT64, kD0, end + 50);
  }
  {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(ConfigFor(src.Port(), b_.Port())), 1);
    ASSERT_EQ(e.Core().SaveConfig(), 1);
  }
  {
    CStateFile db(ToolKind::kMirrex);
    ASSERT_EQ(db.OpenExisting(StatePath().c_str(), nullptr), kVolOk);
    TagProgressRecord r{};
    std::strcpy(r.name, "n");
    r.progress = kQelTime2010;
    for (int slot : {2, 7, 40}) {
      r.progress += 10;
      ASSERT_EQ(db.WriteRecord(slot, r), 1);
    }
  }
  TestSync e;
  ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
  EXPECT_EQ(e.Core().Map().Count(), 1);
  int slot = -1;
  const TagProgressRecord* loaded = e.Core().Map().FindRec("n", &slot);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(slot, 2);
  EXPECT_EQ(loaded->progress, kQelTime2010 + 10);
  std::string repeats;
  for (const BI_diskmap::Repeat& r : e.Core().Map().Repeats())
    repeats += r.name + " in " + std::to_string(r.slot) + " of " + std::to_string(r.kept) + ";";
  EXPECT_EQ(repeats, "n in 7 of 2;n in 40 of 2;");
  ASSERT_EQ(e.AddJob(kD0, end), 1u);
  ASSERT_EQ(e.Core().StartWorker(), 1);
  EXPECT_TRUE(Within(30000, [&] { return AllDone(e); })) << e.Core().Status();
  e.Core().StopWorker();
  auto b = Client(b_.Port());
  EXPECT_EQ(ReadNumeric(*b, "n", kQelTime2010, end * 10).size(), static_cast<size_t>(end - kD0));
}

TEST_F(SyncE2E, AnEmptySourceStillCopiesItsSoeRecords) {
  Daemon empty;
  ASSERT_TRUE(empty.Start());
  {
    auto api = Client(empty.Port());
    WriteSoe(*api);
  }
  {
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(ConfigFor(empty.Port(), b_.Port())), 1);
    ASSERT_EQ(e.AddJob(kD0, kD2), 1u);
    ASSERT_EQ(e.Core().StartWorker(), 1);
    ASSERT_TRUE(Within(30000, [&] { return AllDone(e); }));
    e.Core().StopWorker();
    EXPECT_EQ(e.Core().Map().Count(), 0);
  }
  auto a = Client(empty.Port());
  auto b = Client(b_.Port());
  const auto ea = ReadSoe(*a, kD0 * 10, kD2 * 10);
  EXPECT_EQ(ea.size(), 6u);
  EXPECT_EQ(ReadSoe(*b, kD0 * 10, (kLast + 1) * 10).size(), ea.size());
}

TEST_F(SyncE2E, TheTagListFollowsTheSourceAndARefusedQueryChangesNothing) {
  Daemon empty;
  ASSERT_TRUE(empty.Start());
  TestSync e;
  ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
  e.Reconnect(ConfigFor(a_->Port(), b_.Port()));
  bool stopped = true;
  ASSERT_EQ(e.Core().SyncTags(&stopped), 0);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(e.Core().Map().Count(), 4);
  int slot = -1;
  ASSERT_NE(e.Core().Map().FindRec("blob", &slot), nullptr);
  // The source gone: the query fails and nothing changes.
  ASSERT_TRUE(empty.Stop());
  e.Reconnect(ConfigFor(empty.Port(), b_.Port()));
  EXPECT_NE(e.Core().SyncTags(&stopped), 0);
  EXPECT_EQ(e.Core().Map().Count(), 4);
  // A source without tags empties the map and clears the slots.
  ASSERT_TRUE(empty.Start());
  e.Reconnect(ConfigFor(empty.Port(), b_.Port()));
  EXPECT_EQ(e.Core().SyncTags(&stopped), 0);
  EXPECT_EQ(e.Core().Map().Count(), 0);
  const std::vector<uint8_t> bytes = ReadAll(StatePath());
  EXPECT_EQ(bytes[6u * 4096 + static_cast<size_t>(slot) * 128], 0);
}

TEST(SyncJobs, TwoHundredJobsSurviveARestart) {
  TempDir dir;
  const std::string path = dir.File("mirrex.pgf");
  {
    CSyncEngine e;
    ASSERT_EQ(e.Core().Start(path.c_str()), 1);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(e.AddJob(kD0 + i, kD1 + i), static_cast<uint32_t>(i + 1));
    ASSERT_EQ(e.SetJobState(7, kJobRunning, 1234), 1);
    ASSERT_EQ(e.SetJobState(8, kJobDone, 5678), 1);
  }
  // Entry 127 opens page 4: id 128, state 0, start and end.
  const std::vector<uint8_t> b = ReadAll(path);
  EXPECT_EQ(Hex(&b[4u * 4096], 24), "80000000" "00000000" "77d8ba6500000000" "7fdfba6500000000");
  EXPECT_EQ(Hex(&b[3u * 4096], 8), "c8000000" "c9000000");
  CSyncEngine e;
  ASSERT_EQ(e.Core().Start(path.c_str()), 1);
  const std::vector<SyncJob> jobs = e.Jobs();
  ASSERT_EQ(jobs.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(jobs[i].id, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(jobs[i].start, kD0 + i);
    EXPECT_EQ(jobs[i].end, kD1 + i);
  }
  // A job the program left running is paused, so it is taken again.
  EXPECT_EQ(jobs[6].state, kJobPaused);
  EXPECT_EQ(jobs[7].state, kJobDone);
  EXPECT_EQ(jobs[7].stateTime, 5678);
  EXPECT_EQ(e.NextJob()->id, 1u);
}

TEST(SyncJobs, AFullTableDropsOnlyAFinishedJob) {
  TempDir dir;
  const std::string path = dir.File("mirrex.pgf");
  CSyncEngine e;
  ASSERT_EQ(e.Core().Start(path.c_str()), 1);
  for (int i = 0; i < 255; ++i) ASSERT_NE(e.AddJob(kD0, kD1), 0u);
  EXPECT_EQ(e.AddJob(kD0, kD1), 0u);  // all pending: refused
  ASSERT_EQ(e.SetJobState(5, kJobDone, 1), 1);
  EXPECT_EQ(e.AddJob(kD0, kD2), 256u);
  std::vector<SyncJob> jobs = e.Jobs();
  ASSERT_EQ(jobs.size(), 255u);
  EXPECT_EQ(jobs[4].id, 6u);
  EXPECT_EQ(jobs.back().id, 256u);
  EXPECT_EQ(e.DeleteJob(1), 1);
  EXPECT_EQ(e.DeleteJob(1), 0);
  EXPECT_EQ(e.AddJob(kD0, kD1), 257u);
  // All of it on disk.
  CSyncEngine again;
  e.Core().File().Close();
  ASSERT_EQ(again.Core().Start(path.c_str()), 1);
  jobs = again.Jobs();
  ASSERT_EQ(jobs.size(), 255u);
  EXPECT_EQ(jobs[0].id, 2u);
  EXPECT_EQ(jobs.back().id, 257u);
}

// ---- crash suite ----

const char* g_kill_point = nullptr;
void KillAtPoint(const char* point) {
  if (g_kill_point != nullptr && std::strcmp(point, g_kill_point) == 0) raise(SIGKILL);
}

// The engine runs in a child until it is killed (at the point, or by the
// parent after `kill_after_ms` when that is positive).
void RunChild(const std::string& path, const char* point, int kill_after_ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    g_kill_point = point;
    SetCrashHook(&KillAtPoint);
    {
      CSyncEngine e;
      if (e.Core().Start(path.c_str()) != 1) _exit(3);
      e.Core().StartWorker();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) {
        bool done = true;
        for (const SyncJob& j : e.Jobs()) done = done && j.state == kJobDone;
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      e.Core().StopWorker();
    }
    _exit(0);
  }
  if (kill_after_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (point != nullptr) {
    EXPECT_TRUE(WIFSIGNALED(status)) << point;
  }
}

TEST_F(SyncE2E, CrashSuiteAKilledEngineResumesToBEqualsA) {
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 rng(seed);
  std::printf("crash suite seed %u\n", seed);
  struct Case {
    const char* point;
    int kill_after_ms;
  };
  std::vector<Case> cases = {{"sync.prepared", 0},        {"sync.numeric.written", 0}, {"sync.var.written", 0},
                             {"sync.soe.written", 0},     {"job.state", 0}};
  for (int i = 0; i < 3; ++i) cases.push_back({nullptr, 5 + static_cast<int>(rng() % 200)});
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point ? c.point : ("random " + std::to_string(c.kill_after_ms) + " ms").c_str());
    if (!first) {
      b_.Reset();  // fresh target
      ASSERT_TRUE(b_.Start());
    }
    first = false;
    unlink(StatePath().c_str());
    Prepare(a_->Port());
    RunChild(StatePath(), c.point, c.kill_after_ms);
    RunToEnd();
    auto a = Client(a_->Port());
    auto b = Client(b_.Port());
    ExpectBEqualsA(*a, *b, kD0, kD2);
  }
}

std::atomic<bool> g_hold_release{false};
std::atomic<bool> g_holding{false};
std::atomic<int> g_numeric_writes{0};
void HoldUntilReleased(const char* point) {
  if (std::strcmp(point, "sync.numeric.written") != 0) return;
  if (g_numeric_writes.fetch_add(1) != 1) return;
  g_holding = true;
  for (int i = 0; i < 2000 && !g_hold_release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(SyncE2E, CrashSuiteTargetThenSourceKilledMidRun) {
  for (bool target : {true, false}) {
    SCOPED_TRACE(target ? "target" : "source");
    if (!target) {
      b_.Reset();
      ASSERT_TRUE(b_.Start());
    }
    unlink(StatePath().c_str());
    Prepare(a_->Port());
    g_hold_release = false;
    g_holding = false;
    g_numeric_writes = 0;
    SetCrashHook(&HoldUntilReleased);
    TestSync e;
    ASSERT_EQ(e.Core().Start(StatePath().c_str()), 1);
    ASSERT_EQ(e.Core().StartWorker(), 1);
    ASSERT_TRUE(Within(20000, [] { return g_holding.load(); }));
    Daemon& victim = target ? b_ : *a_;
    ASSERT_TRUE(victim.Kill());
    g_hold_release = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(victim.Start());
    EXPECT_TRUE(Within(60000, [&] { return AllDone(e); }));
    e.Core().StopWorker();
    SetCrashHook(nullptr);
    auto a = Client(a_->Port());
    auto b = Client(b_.Port());
    ExpectBEqualsA(*a, *b, kD0, kD2);
  }
}

}  // namespace
}  // namespace tools
