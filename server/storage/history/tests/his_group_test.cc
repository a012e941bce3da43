// Grouped appends: what a group writes and how many ordering syncs it costs,
// groups from many threads at once, a reader that goes on while the writer
// waits for a sync, and writers killed inside the syncs of a group.
//
// The data syncs are taken over in this test program: fdatasync and a
// write with RWF_DSYNC (the volume files end every ordering point with one
// of them): they count, can hold the writer inside the sync, and can kill
// the process there.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "server/storage/history/tests/his_test_util.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/his_store_access.h"
#include "server/storage/history/tests/vol_set_access.h"
#include "server/storage/volume/tag_name_idx.h"
#include "testsupport/temp_dir.h"

namespace {

std::atomic<int> g_syncs{0};
// > 0: the process kills itself in that sync (counted from the arming),
// before the real sync when g_kill_before.
std::atomic<int> g_kill_at{0};
std::atomic<bool> g_kill_before{false};
// Set: a sync waits (bounded) until g_release, with g_in_sync raised;
// one whose number (counted as g_syncs counts) is at most g_allow goes on.
std::atomic<bool> g_hold{false};
std::atomic<int> g_allow{0};
std::atomic<bool> g_in_sync{false};
std::atomic<bool> g_release{false};

}  // namespace

namespace {

// Runs one data sync the way the test asks for.
template <class Sync>
auto HookedSync(Sync sync) {
  const int n = ++g_syncs;
  const int kill_at = g_kill_at.load();
  if (kill_at > 0 && n == kill_at && g_kill_before.load()) raise(SIGKILL);
  if (g_hold.load() && n > g_allow.load()) {
    g_in_sync = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_release.load() && n > g_allow.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_in_sync = false;
  }
  const auto rc = sync();
  if (kill_at > 0 && n == kill_at) raise(SIGKILL);
  return rc;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  return HookedSync([&] { return real(fd); });
}

extern "C" ssize_t pwritev2(int fd, const struct iovec* iov, int cnt, off_t off, int flags) {
  using Fn = ssize_t (*)(int, const struct iovec*, int, off_t, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwritev2"));
  if ((flags & RWF_DSYNC) == 0) return real(fd, iov, cnt, off, flags);
  return HookedSync([&] { return real(fd, iov, cnt, off, flags); });
}

namespace {

constexpr uint32_t kMonth = 201402;
const QelTime kT0 = hisfix::MonthStart(2014, 2);

// The i-th sample of a tag's sequence: one a second, with noisy values that
// the page cannot pack tighter (a page holds a few hundred of them).
CBaseVal Seq(uint32_t tag, int i) {
  uint64_t x = uint64_t{tag} * 1000003u + static_cast<uint64_t>(i) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return hisfix::F64(kT0 + 10 * static_cast<QelTime>(i), static_cast<double>(x >> 11) * 0x1p-53 * 1e6);
}

class HisGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&hisfix::PlentyOfDisk);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    OpenSet();
  }
  void TearDown() override {
    store_.reset();
    set_.reset();
    qel::seam::SetDiskFree(nullptr);
  }
  void OpenSet() {
    idx_ = std::make_unique<CTagNameIdx>(kSmallEdition);
    store_.reset();
    set_ = std::make_unique<CVolSet>(kSmallEdition);
    store_ = std::make_unique<CHisStore>(*set_);
    ASSERT_TRUE(set_->Open(nullptr, nullptr, nullptr, idx_.get(), 1, 1, dir_.c_str()));
  }
  std::vector<CBaseVal> Chain(uint32_t tag) {
    std::vector<CBaseVal> got;
    hisfix::ReadHisInto(*store_, tag, kT0, kT0 + 10LL * 86400 * 20, 0, 200000, got);
    return got;
  }

  // Rounds of a writer process killed inside a sync, `threads` threads
  // handing in groups at once.
  void KilledInsideTheSyncs(int threads, uint32_t seed0);

  qel_test::TempDir tmp_{"qel_hisgroup"};
  std::string dir_;
  std::unique_ptr<CTagNameIdx> idx_;
  std::unique_ptr<CVolSet> set_;
  std::unique_ptr<CHisStore> store_;
};

// Appends `per` further samples of each tag's sequence as one group; next[t]
// is where each tag's sequence stands.
void AppendGroup(CHisStore& hs, const std::vector<uint32_t>& tags, std::map<uint32_t, int>& next, int per,
                 std::vector<HisAppend>* result = nullptr) {
  std::vector<std::vector<CBaseVal>> runs;
  std::vector<HisAppend> items;
  std::map<uint32_t, int> from = next;  // a tag twice: the second run follows the first
  for (uint32_t t : tags) {
    std::vector<CBaseVal> r;
    for (int i = 0; i < per; ++i) r.push_back(Seq(t, from[t] + i));
    from[t] += per;
    runs.push_back(std::move(r));
  }
  for (size_t k = 0; k < tags.size(); ++k) {
    HisAppend a;
    a.tagId = tags[k];
    a.type = VT_FLOAT64;
    a.samples = runs[k].data();
    a.count = per;
    items.push_back(a);
  }
  hs.SaveRealGroup(items.data(), static_cast<int>(items.size()));
  for (const HisAppend& a : items) next[a.tagId] += a.consumed;
  if (result != nullptr) *result = items;
}

TEST_F(HisGroupTest, AGroupSharesItsOrderingSyncsAndEveryChainHoldsItsSamples) {
  std::vector<uint32_t> tags;
  for (uint32_t t = 1; t <= 40; ++t) tags.push_back(t);
  std::map<uint32_t, int> next;
  // New chains: the first pages, one sync, the entries.
  uint64_t before = store_->WriteStats().dataSyncs;
  std::vector<HisAppend> out;
  AppendGroup(*store_, tags, next, 150, &out);
  for (const HisAppend& a : out) EXPECT_EQ(a.stored, 150);
  EXPECT_EQ(store_->WriteStats().dataSyncs - before, 1u);
  // Later groups: none when every run fits the room of its last page;
  // otherwise new pages, one sync, links, one sync, entries, however many
  // of the 40 tags need a new page.
  const uint64_t pages_before = store_->WriteStats().newPages;
  bool grew = false;
  for (int g = 0; g < 8; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    before = store_->WriteStats().dataSyncs;
    AppendGroup(*store_, tags, next, 158, &out);
    for (const HisAppend& a : out) {
      EXPECT_EQ(a.outcome, HisAppendOutcome::kStored);
      EXPECT_EQ(a.stored, 158);
    }
    const uint64_t syncs = store_->WriteStats().dataSyncs - before;
    EXPECT_TRUE(syncs == 0 || syncs == 2) << syncs << " syncs";
    grew = grew || syncs == 2;
  }
  EXPECT_TRUE(grew);
  EXPECT_GE(store_->WriteStats().newPages - pages_before, tags.size());
  // Same chain twice in one group: both runs land, in order; also for a tag
  // whose chain the first run starts (the second must find its entry).
  std::vector<uint32_t> twice = {7, 7, 8, 41, 41, 41};
  AppendGroup(*store_, twice, next, 50);
  tags.push_back(41);
  for (int round = 0; round < 2; ++round) {
    for (uint32_t t : tags) {
      const std::vector<CBaseVal> got = Chain(t);
      ASSERT_EQ(static_cast<int>(got.size()), next[t]) << "tag " << t;
      for (int i = 0; i < next[t]; ++i) {
        ASSERT_EQ(got[i].time, Seq(t, i).time) << "tag " << t << " sample " << i;
        ASSERT_EQ(got[i].value.f64, Seq(t, i).value.f64) << "tag " << t << " sample " << i;
      }
    }
    set_->CloseAll();
    OpenSet();
  }
}

TEST_F(HisGroupTest, ThreadsHandingInAtOnceShareGroupsAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kTagsEach = 25;
  constexpr int kRounds = 40;
  std::vector<std::map<uint32_t, int>> next(kThreads);
  std::vector<std::thread> ts;
  for (int th = 0; th < kThreads; ++th) {
    ts.emplace_back([&, th] {
      std::vector<uint32_t> tags;
      for (int k = 0; k < kTagsEach; ++k) tags.push_back(static_cast<uint32_t>(100 + th * kTagsEach + k));
      for (int r = 0; r < kRounds; ++r) AppendGroup(*store_, tags, next[th], 37);
    });
  }
  for (auto& t : ts) t.join();
  const HisWriteStats st = store_->WriteStats();
  EXPECT_EQ(st.appends, uint64_t{kThreads * kRounds * kTagsEach});
  EXPECT_LE(st.groups, uint64_t{kThreads * kRounds});
  for (int th = 0; th < kThreads; ++th) {
    for (const auto& [tag, n] : next[th]) {
      ASSERT_EQ(n, kRounds * 37);
      const std::vector<CBaseVal> got = Chain(tag);
      ASSERT_EQ(static_cast<int>(got.size()), n) << "tag " << tag;
      for (int i = 0; i < n; ++i) ASSERT_EQ(got[i].value.f64, Seq(tag, i).value.f64) << "tag " << tag;
    }
  }
}

TEST_F(HisGroupTest, AReaderGoesOnWhileTheWriterWaitsForASync) {
  std::map<uint32_t, int> next;
  AppendGroup(*store_, {1, 2}, next, 150);
  // The writer's next group needs new pages; its first sync is held until
  // the reader has finished (or 20 s have passed).
  g_release = false;
  g_hold = true;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    AppendGroup(*store_, {1, 2}, next, 400);
    written = true;
  });
  while (!g_in_sync.load() && !written.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(written.load()) << "the group needed no sync";
  std::vector<CBaseVal> got;
  EXPECT_EQ(hisfix::ReadHisInto(*store_, 1, kT0, kT0 + 100000, 0, 1000, got), kHisOk);
  const bool writer_still_in_sync = g_in_sync.load();
  g_release = true;
  writer.join();
  g_hold = false;
  EXPECT_TRUE(writer_still_in_sync) << "the read waited for the sync";
  // The reader saw the chain as it was before the group.
  EXPECT_EQ(got.size(), 150u);
  EXPECT_GT(next[1], 150);
  EXPECT_EQ(static_cast<int>(Chain(1).size()), next[1]);
}

// A group that arrives while the writer syncs the previous one's new pages
// shares a sync with it: the earlier group's links go to disk with the
// later group's new pages. Two groups that both need new pages cost three
// syncs, not four, and both keep every sample in order.
TEST_F(HisGroupTest, TheLinksOfOneRoundShareTheirSyncWithTheNextRoundsNewPages) {
  std::map<uint32_t, int> next;
  AppendGroup(*store_, {1, 2, 3, 4}, next, 150);
  std::map<uint32_t, int> next_a = next, next_b = next;
  g_release = false;
  g_hold = true;
  g_syncs = 0;
  std::vector<HisAppend> out_a, out_b;
  std::thread a([&] { AppendGroup(*store_, {1, 2}, next_a, 400, &out_a); });
  while (!g_in_sync.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] { AppendGroup(*store_, {3, 4}, next_b, 400, &out_b); });
  // The second request waits in the queue while the first group's sync is held.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (HisStoreTestAccess::Queued(*store_) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(HisStoreTestAccess::Queued(*store_), 1u);
  g_release = true;
  a.join();
  b.join();
  g_hold = false;
  EXPECT_EQ(g_syncs.load(), 3);
  for (const auto* out : {&out_a, &out_b}) {
    ASSERT_EQ(out->size(), 2u);
    for (const HisAppend& x : *out) {
      EXPECT_EQ(x.outcome, HisAppendOutcome::kStored) << "tag " << x.tagId;
      EXPECT_EQ(x.stored, 400) << "tag " << x.tagId;
    }
  }
  for (uint32_t t = 1; t <= 4; ++t) {
    const int want = t <= 2 ? next_a[t] : next_b[t];
    const std::vector<CBaseVal> got = Chain(t);
    ASSERT_EQ(static_cast<int>(got.size()), want) << "tag " << t;
    for (int i = 0; i < want; ++i) ASSERT_EQ(got[i].value.f64, Seq(t, i).value.f64) << "tag " << t << " sample " << i;
  }
}

// An append that starts a new chain needs only its own pages on disk
// before its entry: it is answered after the sync of its own cycle, not
// behind the next round's sync as the links of its round are.
TEST_F(HisGroupTest, ANewChainIsAnsweredAfterTheSyncOfItsOwnPages) {
  std::map<uint32_t, int> next;
  AppendGroup(*store_, {1, 2, 3, 4}, next, 150);
  std::map<uint32_t, int> next_a = next, next_b = next, next_c = next;
  g_release = false;
  g_syncs = 0;
  g_allow = 0;
  g_hold = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto wait_for = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  // Sync n is the one held now.
  auto held = [&](int n) { return wait_for([n] { return g_syncs.load() == n && g_in_sync.load(); }); };
  auto queued = [&] { return wait_for([&] { return HisStoreTestAccess::Queued(*store_) == 1; }); };
  std::atomic<bool> b_done{false};
  std::vector<std::thread> threads;
  // A: new pages behind existing chains (sync 1), linked behind sync 1.
  threads.emplace_back([&] { AppendGroup(*store_, {1, 2}, next_a, 400); });
  bool ok = held(1);
  // B: two new chains, queued while sync 1 is held; their pages and A's
  // links share sync 2.
  if (ok) {
    threads.emplace_back([&] {
      AppendGroup(*store_, {5, 6}, next_b, 400);
      b_done = true;
    });
    ok = queued();
  }
  if (ok) {
    g_allow = 1;
    ok = held(2);
  }
  // C: new pages again, queued while sync 2 is held; sync 3 is theirs.
  if (ok) {
    threads.emplace_back([&] { AppendGroup(*store_, {3, 4}, next_c, 400); });
    ok = queued();
  }
  if (ok) {
    g_allow = 2;
    ok = held(3);
  }
  EXPECT_TRUE(ok);
  // B's entries followed sync 2: B is answered while sync 3 is held.
  if (ok) {
    EXPECT_TRUE(wait_for([&] { return b_done.load(); }));
  }
  g_release = true;
  for (std::thread& t : threads) t.join();
  g_hold = false;
  g_allow = 0;
  ASSERT_TRUE(ok);
  for (uint32_t t = 1; t <= 6; ++t) {
    const int want = t <= 2 ? next_a[t] : t <= 4 ? next_c[t] : next_b[t];
    ASSERT_EQ(want, t <= 4 ? 550 : 400) << "tag " << t;
    const std::vector<CBaseVal> got = Chain(t);
    ASSERT_EQ(static_cast<int>(got.size()), want) << "tag " << t;
    for (int i = 0; i < want; ++i) ASSERT_EQ(got[i].value.f64, Seq(t, i).value.f64) << "tag " << t << " sample " << i;
  }
}

// Writers killed inside the ordering syncs of grouped appends (before or
// after the sync itself reached the disk), round after round on the same
// folder: every reopen succeeds and every chain holds exactly the samples
// acknowledged before the kill, plus at most the run that was on its way.
// With several threads handing in at once, the rounds overlap: a sync then
// carries one round's links and the next round's new pages.
void HisGroupTest::KilledInsideTheSyncs(int threads, uint32_t seed0) {
  constexpr int kTags = 24;
  constexpr int kRounds = 12;
  store_.reset();
  set_.reset();
  std::map<uint32_t, int> acked;
  std::map<uint32_t, int> in_flight;
  std::mt19937 rng(seed0);
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int kill_at = 1 + static_cast<int>(rng() % 12);
    const bool before = rng() % 2 == 0;
    const uint32_t seed = rng();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      CTagNameIdx idx(kSmallEdition);
      CVolSet vs(kSmallEdition);
      CHisStore hs(vs);
      if (!vs.Open(nullptr, nullptr, nullptr, &idx, 1, 1, dir_.c_str())) _exit(3);
      g_syncs = 0;
      g_kill_before = before;
      g_kill_at = kill_at;
      // Thread k writes the tags t with (t - 1) % threads == k; a message
      // of 12 bytes reaches the pipe whole, whichever thread writes it.
      auto writer = [&](int k, uint32_t wseed) {
        std::mt19937 crng(wseed);
        std::map<uint32_t, int> next = acked;
        for (int g = 0; g < 200; ++g) {
          std::vector<uint32_t> tags;
          for (uint32_t t = 1 + static_cast<uint32_t>(k); t <= kTags; t += static_cast<uint32_t>(threads))
            if (crng() % 3 != 0) tags.push_back(t);
          const int per = 1 + static_cast<int>(crng() % 158);
          // Before the group: what is on its way (tag, from, count).
          for (uint32_t t : tags) {
            const int32_t msg[3] = {static_cast<int32_t>(t), next[t], per};
            if (write(fds[1], msg, sizeof msg) != sizeof msg) _exit(4);
          }
          std::vector<HisAppend> out;
          AppendGroup(hs, tags, next, per, &out);
          for (const HisAppend& a : out)
            if (a.outcome != HisAppendOutcome::kStored) _exit(5);
          // After it: acknowledged (count -1 marks the acknowledgement).
          for (uint32_t t : tags) {
            const int32_t msg[3] = {static_cast<int32_t>(t), next[t], -1};
            if (write(fds[1], msg, sizeof msg) != sizeof msg) _exit(4);
          }
        }
      };
      std::vector<std::thread> ws;
      for (int k = 0; k < threads; ++k) ws.emplace_back(writer, k, seed + static_cast<uint32_t>(k));
      for (std::thread& w : ws) w.join();
      _exit(0);  // never killed: every group done
    }
    close(fds[1]);
    int32_t msg[3];
    in_flight.clear();
    while (read(fds[0], msg, sizeof msg) == sizeof msg) {
      if (msg[2] < 0) {
        acked[static_cast<uint32_t>(msg[0])] = msg[1];
        in_flight.erase(static_cast<uint32_t>(msg[0]));
      } else {
        in_flight[static_cast<uint32_t>(msg[0])] = msg[2];
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "writer failed: status " << status;
    if (WIFSIGNALED(status)) ++kills;

    OpenSet();
    for (uint32_t t = 1; t <= kTags; ++t) {
      const std::vector<CBaseVal> got = Chain(t);
      const int ack = acked.count(t) ? acked[t] : 0;
      const int extra = in_flight.count(t) ? in_flight[t] : 0;
      ASSERT_GE(static_cast<int>(got.size()), ack) << "tag " << t << ": acknowledged samples lost";
      ASSERT_LE(static_cast<int>(got.size()), ack + extra) << "tag " << t << ": samples never written";
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].time, Seq(t, static_cast<int>(i)).time) << "tag " << t << " sample " << i;
        ASSERT_EQ(got[i].value.f64, Seq(t, static_cast<int>(i)).value.f64) << "tag " << t << " sample " << i;
      }
      // The next writer goes on from what the chain holds.
      acked[t] = static_cast<int>(got.size());
    }
    store_.reset();
    set_.reset();
  }
  EXPECT_GE(kills, kRounds / 2) << "most writers should die inside a sync";
}

TEST_F(HisGroupTest, WritersKilledInsideTheSyncsOfAGroup) { KilledInsideTheSyncs(1, 4242); }

TEST_F(HisGroupTest, ConcurrentWritersKilledInsideTheSyncsOfOverlappingRounds) { KilledInsideTheSyncs(3, 9191); }

}  // namespace
