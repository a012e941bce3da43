// The daemon killed with SIGKILL while four clients write, round after
// round: every restart opens; what history holds is exactly what was
// written (no changed value, no sample that was never sent), in time order,
// and kept by later rounds; the current value after a restart is the newest
// stored sample. QEL_KILL_ROUNDS sets the rounds (default 3; scripts/kill-loop
// runs 20), QEL_KILL_SEED the kill moments (printed, so a failure repeats).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/tests/qel4api_daemon_fixture.h"

namespace {

using qx_daemon::DoubleVal;
using qx_daemon::kSecond;
using qx_daemon::NowTenthsUtc;
using qx_daemon::TagDef;

constexpr int kClients = 4;
constexpr int kTagsPerClient = 10;
constexpr int kTags = kClients * kTagsPerClient;
constexpr int kBatchSteps = 50;  // steps of all the client's tags per call: 500 values
constexpr int kMaxStepsPerRound = 20000;
constexpr QelTime kRoundSpan = 86400 * kSecond;  // each round writes its own day

std::string TagName(int tag) { return "kl." + std::to_string(tag); }

// The only value ever written for a tag at a time: anything else read back
// was never sent. Not on a line with its neighbours, so the compression
// keeps most samples.
double ValueOf(int tag, QelTime t) {
  uint64_t x = static_cast<uint64_t>(t) * 2654435761u + static_cast<uint64_t>(tag) * 40503u;
  x ^= x >> 13;
  return static_cast<double>(x % 100000) / 8.0 + tag;
}

class KillLoop : public qx_daemon::DaemonTest {
 protected:
  // All of a tag's history, from a read that reports itself complete.
  std::vector<CBaseVal> History(QX_HANDLE h, int tag, QelTime t0, QelTime t1) {
    const int max = kMaxStepsPerRound * (Rounds() + 1);
    std::vector<CBaseVal> out(static_cast<size_t>(max));
    int count = 0, done = 0;
    const int rc = Api().QX_ReadHis(h, TagName(tag).c_str(), t0, t1, 0, 0, out.data(), max, &count, &done);
    // A kill before the tag's first hand-out leaves it no history yet: the
    // read then finds nothing, which is the answer for an empty range.
    if (rc == RC_NO_DATA) {
      EXPECT_EQ(count, 0) << TagName(tag);
      return {};
    }
    EXPECT_EQ(rc, RC_OK) << TagName(tag);
    EXPECT_EQ(done, 1) << TagName(tag);
    out.resize(static_cast<size_t>(count < 0 ? 0 : count));
    return out;
  }
  static int Rounds() {
    const char* r = getenv("QEL_KILL_ROUNDS");
    const int n = r != nullptr ? atoi(r) : 3;
    return n > 0 ? n : 3;
  }
};

// One client's writing: its tags, one step (a second) after the other, until
// a call fails because the daemon is gone. `last` is the newest time sent
// per tag, including the call the kill cut short.
void WriteUntilKilled(QX_HANDLE h, int client, QelTime from, std::vector<QelTime>& last, std::atomic<long>& acked) {
  std::vector<CNameBaseVal> batch;
  for (int step = 0; step < kMaxStepsPerRound; step += kBatchSteps) {
    batch.clear();
    for (int s = step; s < step + kBatchSteps; ++s) {
      const QelTime t = from + s * kSecond;
      for (int k = 0; k < kTagsPerClient; ++k) {
        const int tag = client * kTagsPerClient + k;
        batch.push_back(DoubleVal(TagName(tag), t, ValueOf(tag, t)));
      }
    }
    for (int k = 0; k < kTagsPerClient; ++k) last[client * kTagsPerClient + k] = from + (step + kBatchSteps - 1) * kSecond;
    if (Api().QX_WriteReal(h, batch.data(), static_cast<int>(batch.size())) != RC_OK) return;
    for (const CNameBaseVal& r : batch)
      if (r.val.status == RC_OK) ++acked;
  }
}

TEST_F(KillLoop, KilledUnderFourWritersReopensWithExactlyWhatWasWritten) {
  const int rounds = Rounds();
  const char* s = getenv("QEL_KILL_SEED");
  const unsigned seed = s != nullptr ? static_cast<unsigned>(strtoul(s, nullptr, 10))
                                     : static_cast<unsigned>(std::random_device{}());
  std::printf("kill loop: %d rounds, QEL_KILL_SEED=%u\n", rounds, seed);
  std::mt19937 rng(seed);

  // Whole days in the past, so every round's samples have a month the store
  // places, and the rounds never overlap.
  const QelTime base = (NowTenthsUtc() / kRoundSpan - rounds - 2) * kRoundSpan;
  const QelTime end = base + (rounds + 1) * kRoundSpan;
  {
    QX_HANDLE h = Session();
    for (int t = 0; t < kTags; ++t) ASSERT_NE(DefineTag(h, TagDef(TagName(t), VT_FLOAT64)), 0u);
    DropHandles();
  }

  std::vector<QelTime> sent(kTags, 0);              // newest time ever sent per tag
  std::vector<std::vector<CBaseVal>> kept(kTags);   // history read after the previous restart
  long stored_total = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const QelTime from = base + round * kRoundSpan;
    std::vector<QX_HANDLE> hs;
    for (int c = 0; c < kClients; ++c) hs.push_back(Session());
    std::vector<QelTime> last(kTags, 0);
    std::atomic<long> acked{0};
    std::vector<std::thread> writers;
    for (int c = 0; c < kClients; ++c)
      writers.emplace_back([&, c] { WriteUntilKilled(hs[c], c, from, last, acked); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 700)(rng)));
    ASSERT_TRUE(daemon_.Kill());
    for (auto& w : writers) w.join();
    DropHandles();
    for (int t = 0; t < kTags; ++t)
      if (last[t] != 0) sent[t] = last[t];
    EXPECT_GT(acked.load(), 0) << "the writers were killed before any call came back";

    StartDaemon();  // asserts that the restart opened
    QX_HANDLE h = Session();
    long stored = 0;
    for (int t = 0; t < kTags; ++t) {
      SCOPED_TRACE(TagName(t));
      const std::vector<CBaseVal> his = History(h, t, base, end);
      stored += static_cast<long>(his.size());
      for (size_t i = 0; i < his.size(); ++i) {
        const CBaseVal& v = his[i];
        ASSERT_EQ((v.time - base) % kSecond, 0) << "a time never written: " << v.time;
        ASSERT_LE(v.time, sent[t]) << "a sample after the newest one sent";
        ASSERT_EQ(v.value.f64, ValueOf(t, v.time)) << "at " << v.time;
        if (i > 0) {
          ASSERT_LT(his[i - 1].time, v.time) << "out of time order";
        }
      }
      // What an earlier restart found stays as it was.
      ASSERT_GE(his.size(), kept[t].size());
      for (size_t i = 0; i < kept[t].size(); ++i) {
        ASSERT_EQ(his[i].time, kept[t][i].time);
        ASSERT_EQ(his[i].value.f64, kept[t][i].value.f64);
      }
      const CNameBaseVal cur = ReadReal(h, TagName(t));
      if (his.empty()) {
        EXPECT_EQ(int{cur.val.status}, RC_NO_DATA);
      } else {
        ASSERT_EQ(cur.val.status, RC_OK);
        EXPECT_EQ(cur.val.time, his.back().time) << "the current value is the newest stored sample";
        EXPECT_EQ(cur.val.value.f64, his.back().value.f64);
      }
      kept[t] = his;
    }
    std::printf("round %d: %ld values acknowledged, %ld samples stored in all\n", round, acked.load(), stored);
    EXPECT_GE(stored, stored_total);
    stored_total = stored;
    DropHandles();
  }
  // The rounds wrote enough for the kills to meet pages being written.
  EXPECT_GT(stored_total, 0);
}

}  // namespace
