// Both engines copy every tag type record for record, byte for byte; and a
// copy of a million samples killed at ten random moments (with writes in
// flight) still ends byte-identical.
#include <gtest/gtest.h>

#include <cstring>
#include <condition_variable>
#include <random>
#include <thread>

#include "common/safe_lock.h"
#include "common/thread_annotations.h"
#include "tools/backupengine/backup_engine.h"
#include "tools/common/test_hook.h"
#include "tools/common/tests/tool_e2e.h"
#include "tools/syncengine/sync_engine.h"

namespace tools {
namespace {

using namespace tools_test;

// A sample of type `type` whose value bytes differ from sample to sample.
CBaseVal TypedSample(int64_t secs, uint8_t type, int64_t i) {
  CBaseVal v{};
  v.time = secs * 10 + i % 7;  // tenths too
  v.type = type;
  v.quality = static_cast<uint8_t>(i % 5 == 0 ? 0xC0 : 0);
  switch (type) {
    case VT_DIGITAL: v.value.i32 = static_cast<int32_t>(i / 3 % 2); break;
    case VT_INT32: v.value.i32 = static_cast<int32_t>(i * 7919 - 100000); break;
    case VT_FLOAT32: v.value.f32 = static_cast<float>(i) * 0.37f - 11.5f; break;
    case VT_INT64: v.value.i64 = (i << 33) - 12345; break;
    default: v.value.f64 = static_cast<double>(i) * 0.001 - 3.25; break;
  }
  return v;
}

struct TypedTag {
  const char* name;
  uint8_t type;
};
constexpr TypedTag kTypedTags[] = {{"t.digital", VT_DIGITAL}, {"t.int32", VT_INT32},   {"t.float32", VT_FLOAT32},
                                   {"t.int64", VT_INT64},     {"t.float64", VT_FLOAT64}, {"t.string", VT_STRING},
                                   {"t.blob", VT_BLOB}};
// 3000 samples a second apart across the month boundary: three batches.
constexpr int kTypedSamples = 3000;

void FillTyped(CQelApi& api) {
  for (const TypedTag& t : kTypedTags) {
    MakeTag(api, t.name, t.type, "typed");
    if (t.type == VT_STRING || t.type == VT_BLOB) {
      WriteItems(api, t.name, t.type, kD0, kD0 + kTypedSamples - 1, 10);
      continue;
    }
    std::vector<CBaseVal> s;
    for (int i = 0; i < kTypedSamples; ++i) s.push_back(TypedSample(kD0 + i, t.type, i));
    for (size_t i = 0; i < s.size(); i += 1000) {
      int64_t last = 0;
      ASSERT_EQ(api.WriteHisBaseYbVals(t.name, s.data() + i, 1000, &last), 0) << t.name;
    }
  }
  for (int k = 0; k < 40; ++k) {
    const SoeRecord rec = Soe(kD0 + k * 30, k % 3 + 1, "typed");
    ASSERT_EQ(api.SoeBakWrite(&rec), 0);
  }
}

// Every record of the tag on both sides, all of its bytes (a string or
// blob item's whole 1024 bytes).
void ExpectSameBytes(CQelApi& a, CQelApi& b, const TypedTag& t, size_t expected) {
  SCOPED_TRACE(t.name);
  const QelTime to = (kD0 + 86400) * 10;
  if (t.type == VT_STRING || t.type == VT_BLOB) {
    const auto ia = ReadItems(a, t.name, kQelTime2010 + 1, to);
    const auto ib = ReadItems(b, t.name, kQelTime2010 + 1, to);
    EXPECT_EQ(ia.size(), expected);
    ASSERT_EQ(ia.size(), ib.size());
    for (size_t i = 0; i < ia.size(); ++i) {
      if (std::memcmp(&ia[i], &ib[i], sizeof(CVarVal)) != 0) {
        ADD_FAILURE() << "item " << i << " at " << ia[i].time << ": source "
                      << Hex(reinterpret_cast<const uint8_t*>(&ia[i]), 24) << " target "
                      << Hex(reinterpret_cast<const uint8_t*>(&ib[i]), 24);
        return;
      }
    }
    return;
  }
  const auto sa = ReadNumeric(a, t.name, kQelTime2010, to);
  const auto sb = ReadNumeric(b, t.name, kQelTime2010, to);
  EXPECT_EQ(sa.size(), expected);
  ASSERT_EQ(sa.size(), sb.size());
  for (size_t i = 0; i < sa.size(); ++i) {
    if (std::memcmp(&sa[i], &sb[i], sizeof(CBaseVal)) != 0) {
      ADD_FAILURE() << "sample " << i << ": source " << Hex(reinterpret_cast<const uint8_t*>(&sa[i]), 24)
                    << " target " << Hex(reinterpret_cast<const uint8_t*>(&sb[i]), 24);
      return;
    }
  }
}

bool AllDone(CSyncEngine& e) {
  for (const SyncJob& j : e.Jobs())
    if (j.state != kJobDone) return false;
  return true;
}

// Runs the engine of `kind` on the state file until it has copied
// everything (a sync job over [from, to) is added when the file has none).
void CopyAll(ToolKind kind, const std::string& state, const TransferConfig& cfg, int64_t from, int64_t to,
             int window = kDefaultWindow) {
  if (kind == ToolKind::kMirrex) {
    CSyncEngine e;
    ASSERT_EQ(e.Core().SetWindow(window), 1);
    ASSERT_EQ(e.Core().Start(state.c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(cfg), 1);
    if (e.Jobs().empty()) {
      ASSERT_EQ(e.AddJob(from, to), 1u);
    }
    ASSERT_EQ(e.Core().StartWorker(), 1);
    EXPECT_TRUE(Within(120000, [&] { return AllDone(e); }));
    e.Core().StopWorker();
    EXPECT_TRUE(e.Core().NotCopied().empty());
    return;
  }
  CBackupEngine e;
  ASSERT_EQ(e.Core().SetWindow(window), 1);
  ASSERT_EQ(e.Core().Start(state.c_str()), 1);
  ASSERT_EQ(e.Core().SetConfig(cfg), 1);
  e.CatchUp();
  const uint64_t settled = e.SettledPasses();
  ASSERT_EQ(e.Core().StartWorker(), 1);
  EXPECT_TRUE(Within(120000, [&] { return e.SettledPasses() > settled; }));
  e.Core().StopWorker();
  EXPECT_TRUE(e.Core().NotCopied().empty());
}

class CopyExact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_dir_ = new TempDir;
    SetKeyFile(*key_dir_);
  }
  static void TearDownTestSuite() { delete key_dir_; }
  static TempDir* key_dir_;
};
TempDir* CopyExact::key_dir_ = nullptr;

TEST_F(CopyExact, EveryTagTypeIsCopiedByteForByte) {
  Daemon a;
  ASSERT_TRUE(a.Start());
  {
    auto api = Client(a.Port());
    FillTyped(*api);
  }
  // Once from the pages too, not only from the real-time records.
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(a.Start());
  struct Case {
    ToolKind kind;
    int window;
  };
  for (const Case c : {Case{ToolKind::kMirrex, kDefaultWindow}, Case{ToolKind::kStowex, kDefaultWindow},
                       Case{ToolKind::kMirrex, 1}}) {
    SCOPED_TRACE(std::string(c.kind == ToolKind::kMirrex ? "mirrex" : "stowex") + " window " +
                 std::to_string(c.window));
    Daemon b;
    ASSERT_TRUE(b.Start());
    TempDir dir;
    const std::string state = dir.File(c.kind == ToolKind::kMirrex ? "mirrex.pgf" : "stowex.pgf");
    CopyAll(c.kind, state, ConfigFor(a.Port(), b.Port()), kD0 - 60, kLast + 1, c.window);
    auto ca = Client(a.Port());
    auto cb = Client(b.Port());
    for (const TypedTag& t : kTypedTags)
      ExpectSameBytes(*ca, *cb, t, t.type == VT_STRING || t.type == VT_BLOB ? kTypedSamples / 10 : kTypedSamples);
    const auto ea = ReadSoe(*ca, kQelTime2010, (kLast + 1) * 10);
    const auto eb = ReadSoe(*cb, kQelTime2010, (kLast + 1) * 10);
    EXPECT_EQ(ea.size(), 40u);
    ASSERT_EQ(ea.size(), eb.size());
    for (size_t i = 0; i < ea.size(); ++i) EXPECT_EQ(std::memcmp(&ea[i], &eb[i], sizeof(SoeRecord)), 0) << i;
  }
}

// The child's killer: armed at a random answered write, it kills the
// process a random 0-1 ms later, wherever the engine then is (reading,
// writes in flight, writing the state file).
struct Killer {
  QEL::CMutex mu;
  std::condition_variable_any cv;
  bool armed GUARDED_BY(mu) = false;
  int countdown GUARDED_BY(mu) = 0;
  int delay_ms = 0;
};
Killer* g_killer = nullptr;
void CountAnswers(const char* point) {
  if (g_killer == nullptr || std::strcmp(point, "sync.numeric.written") != 0) return;
  QEL::CSafeLock g(&g_killer->mu);
  if (--g_killer->countdown == 0) {
    g_killer->armed = true;
    g_killer->cv.notify_all();
  }
}

// 1,000,000 samples over 200 tags (one write of 5000 samples a tag); the
// sync engine is killed ten times at random moments of the copy (never
// more than 12 answered writes and 1 ms into a run, so every kill meets the
// copy under way), each run resuming the last, then runs to the end: the
// target holds every sample once, byte for byte.
TEST_F(CopyExact, CrashSuiteTenKillsDuringAMillionSampleCopy) {
  constexpr int kTags = 200;
  constexpr int kPerTag = 5000;
  Daemon a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  {
    auto api = Client(a.Port());
    for (int t = 0; t < kTags; ++t) {
      const std::string name = "m" + std::to_string(t);
      MakeTag(*api, name.c_str(), VT_FLOAT64);
      std::vector<CBaseVal> s;
      for (int i = 0; i < kPerTag; ++i) s.push_back(TypedSample(kD0 + i, VT_FLOAT64, i + t));
      for (int i = 0; i < kPerTag; i += 1000) {
        int64_t last = 0;
        ASSERT_EQ(api->WriteHisBaseYbVals(name.c_str(), s.data() + i, 1000, &last), 0);
      }
    }
  }
  // Everything in the source's pages before the copy starts.
  ASSERT_TRUE(a.Stop());
  ASSERT_TRUE(a.Start());
  TempDir dir;
  const std::string state = dir.File("mirrex.pgf");
  const TransferConfig cfg = ConfigFor(a.Port(), b.Port());
  {
    CSyncEngine e;
    ASSERT_EQ(e.Core().Start(state.c_str()), 1);
    ASSERT_EQ(e.Core().SetConfig(cfg), 1);
    ASSERT_EQ(e.Core().SaveConfig(), 1);
    ASSERT_EQ(e.AddJob(kD0 - 60, kD0 + kPerTag + 60), 1u);
  }
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 rng(seed);
  std::printf("crash suite seed %u\n", seed);
  for (int k = 0; k < 10; ++k) {
    const int countdown = 1 + static_cast<int>(rng() % 12);
    const int delay_ms = static_cast<int>(rng() % 2);
    SCOPED_TRACE("kill " + std::to_string(k) + " at answer " + std::to_string(countdown) + " + " +
                 std::to_string(delay_ms) + " ms");
    const pid_t pid = fork();
    if (pid == 0) {
      Killer killer;
      {
        QEL::CSafeLock g(&killer.mu);
        killer.countdown = countdown;
      }
      killer.delay_ms = delay_ms;
      g_killer = &killer;
      SetCrashHook(&CountAnswers);
      std::thread kill_thread([&] {
        {
          QEL::CSafeLock g(&killer.mu);
          while (!killer.armed) killer.cv.wait(killer.mu);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killer.delay_ms));
        raise(SIGKILL);
      });
      CSyncEngine e;
      if (e.Core().Start(state.c_str()) != 1) _exit(3);
      e.Core().StartWorker();
      for (int i = 0; i < 6000 && !AllDone(e); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      _exit(4);  // never killed: the copy ended first
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  }
  CopyAll(ToolKind::kMirrex, state, cfg, 0, 0);
  auto ca = Client(a.Port());
  auto cb = Client(b.Port());
  for (int t = 0; t < kTags; ++t) {
    const std::string name = "m" + std::to_string(t);
    ExpectSameBytes(*ca, *cb, TypedTag{name.c_str(), VT_FLOAT64}, kPerTag);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tools
