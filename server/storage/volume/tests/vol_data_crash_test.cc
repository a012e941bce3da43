// A writer killed at random points while it creates data volumes, starts
// chains (one by one and several together) and appends history pages: every
// volume that exists afterwards must open, and every page the writer
// reported as done must still be in its tag's chain.
//
// The child process reports each finished operation through a pipe; the
// parent kills it with SIGKILL after a random delay, checks the files
// against the reports, and starts the next child on the same folder. Some
// rounds remove a volume first so that creation itself is interrupted too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "server/storage/volume/his_page_header.h"
#include "server/storage/volume/vol_data.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr uint64_t kStamp = 0x0102030405060708ull;
constexpr int kYear = 2013;
constexpr int kMonths[] = {1, 2, 3};
// Tags 5, 2565 and 5125 share a home slot in the small edition, so chains
// move between home and overflow slots while the writer is killed.
constexpr T_U32 kTags[] = {1, 2, 5, 5 + 2560, 5 + 5120, 2561};
constexpr int kRounds = 30;
constexpr int kMaxOpsPerChild = 400;
constexpr T_U32 kMaxChain = 100000;
// Free pages left before the end of a volume that has not grown yet.
constexpr T_U32 kNearEnd = 12;

int64_t PlentyFree(const char*) { return 1 << 20; }

enum AckKind : int32_t { kAckCreated = 1, kAckPage = 2, kAckDone = 3 };
struct Ack {
  int32_t kind;
  int32_t month;
  uint32_t tag;
  uint32_t page;
};
static_assert(sizeof(Ack) <= PIPE_BUF);

std::string VolPath(const std::string& dir, int month) {
  return dir + "/" + DataVolumeName(static_cast<uint32_t>(kYear * 100 + month), kSmallEdition);
}

bool SendAck(int fd, Ack a) {
  return write(fd, &a, sizeof(a)) == static_cast<ssize_t>(sizeof(a));
}

// The writer; it only ends by the parent's kill. Exit codes of a failing
// writer: 3 an existing volume did not open,
// 4 creation failed, 5 a history operation failed.
[[noreturn]] void RunChild(const std::string& dir, int ack_fd, uint32_t seed) {
  std::mt19937 rng(seed);
  Cpc_PageCache cache;
  Cpc_PrCache pr;
  // Small caches: the writer should start writing at once.
  cache.Init(4096, 256);
  pr.Init(4096, 64);
  cache.SetPartner(&pr);
  std::map<int, CVolData*> vols;
  for (int m : kMonths) {
    auto* v = new CVolData(kSmallEdition);
    const std::string path = VolPath(dir, m);
    if (std::filesystem::exists(path)) {
      if (v->Open(nullptr, path.c_str(), kYear, m, &cache, kStamp, false) != kVolOk) _exit(3);
    } else {
      if (v->Create(nullptr, dir.c_str(), kYear, m, &cache, kStamp) != kVolOk) _exit(4);
      SendAck(ack_fd, {kAckCreated, m, 0, 0});
    }
    // The ordering syncs only matter for power cuts; a killed process must
    // leave sound volumes either way.
    v->SetOrderedSync(seed % 2 == 0);
    vols[m] = v;
  }
  for (int op = 0; op < kMaxOpsPerChild; ++op) {
    const int m = kMonths[rng() % std::size(kMonths)];
    const T_U32 tag = kTags[rng() % std::size(kTags)];
    CVolData& v = *vols[m];
    const QelTime t = v.GetMonthStart() + op * 10;
    TagDirEntry e;
    if (!v.FindEntry(e, tag) && rng() % 2 == 0) {
      // The chains of every tag still without one, started together.
      std::vector<ChainStart> wants;
      for (T_U32 other : kTags)
        if (!v.FindEntry(e, other)) wants.push_back({other, VT_INT32, t});
      if (v.CreateEntries(wants.data(), static_cast<int>(wants.size())) != static_cast<int>(wants.size())) _exit(5);
      for (const ChainStart& w : wants) {
        if (!v.FindEntry(e, w.tagId)) _exit(5);
        SendAck(ack_fd, {kAckPage, m, w.tagId, e.firstPage});
      }
    } else if (!v.FindEntry(e, tag)) {
      if (!v.GetEntry(e, tag, VT_INT32, true, t)) _exit(5);
      SendAck(ack_fd, {kAckPage, m, tag, e.firstPage});
    } else {
      if (!v.AppendPage(e, t)) _exit(5);
      SendAck(ack_fd, {kAckPage, m, tag, e.lastPage});
    }
  }
  // Wait for the kill like any other writer would be stopped.
  SendAck(ack_fd, {kAckDone, 0, 0, 0});
  for (;;) pause();
}

// What the parent knows: per month, per tag, the chain it may rely on.
using Chains = std::map<T_U32, std::vector<T_U32>>;

bool BitSet(CVolData& v, T_U32 page) {
  alignas(16) uint8_t buf[kPageSize];
  if (v.ReadPage(kBitmapFirstPage + page / kBitsPerBitmapPage, buf, false) != 0) return false;
  const T_U32 bit = page % kBitsPerBitmapPage;
  return (buf[bit / 8] >> (bit % 8)) & 1;
}

// Checks one reopened volume against what was acknowledged and returns the
// chains found on disk, which become the base of the next round.
Chains CheckVolume(CVolData& v, int month, const Chains& acked) {
  Chains found;
  std::set<T_U32> all_pages;
  for (T_U32 tag : kTags) {
    SCOPED_TRACE("month " + std::to_string(month) + " tag " + std::to_string(tag));
    TagDirEntry e;
    const CVolData::Lookup r = v.LookupEntry(e, tag, nullptr);
    auto it = acked.find(tag);
    const size_t want = it == acked.end() ? 0 : it->second.size();
    if (r != CVolData::Lookup::kFound) {
      EXPECT_EQ(r, CVolData::Lookup::kAbsent);
      EXPECT_EQ(want, 0u);
      continue;
    }
    // Walk the chain as a reader would.
    std::vector<T_U32> chain;
    for (T_U32 p = e.firstPage; p != kNoPage && chain.size() < kMaxChain;) {
      EXPECT_TRUE(v.IsHisPage(p)) << p;
      if (!v.IsHisPage(p)) break;
      alignas(16) uint8_t buf[kPageSize];
      EXPECT_EQ(v.ReadPage(p, buf, true), 0u);
      HisPageHeader h;
      std::memcpy(&h, buf, sizeof(h));
      EXPECT_EQ(h.magic, kHisPageMagic) << p;
      EXPECT_EQ(h.tagId, tag) << p;
      EXPECT_TRUE(BitSet(v, p)) << p;
      EXPECT_TRUE(all_pages.insert(p).second) << "page " << p << " in two chains";
      chain.push_back(p);
      p = h.next;
    }
    // The acknowledged pages are the chain's beginning; at most one page
    // whose append was cut short may follow.
    EXPECT_GE(chain.size(), want);
    EXPECT_LE(chain.size(), want + 1);
    if (it != acked.end()) {
      EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), chain.begin()));
    }
    // The entry names the chain's last page, or the one before when only
    // the link of the newest page reached the file.
    const size_t n = chain.size();
    EXPECT_TRUE(n > 0 && (e.lastPage == chain[n - 1] || (n > 1 && e.lastPage == chain[n - 2])))
        << e.lastPage;
    EXPECT_GE(e.count, 1);
    for (int i = 0; i < e.count; ++i) {
      EXPECT_NE(std::find(chain.begin(), chain.end(), e.items[i].page), chain.end())
          << "index item " << i;
    }
    // A page linked but never entered is dropped by the next append, which
    // links from the entry's last page; only the entered part is relied on.
    if (n > 1 && e.lastPage == chain[n - 2]) chain.pop_back();
    found[tag] = chain;
  }
  return found;
}

TEST(DataVolCrash, KilledWriterLeavesOpenableVolumesWithAcknowledgedPages) {
  setenv("TZ", "UTC", 1);
  tzset();
  qel::seam::SetDiskFree(&PlentyFree);
  qel_test::TempDir tmp("qel_crash");
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = tmp.Dir();
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::map<int, Chains> model;  // months known to exist, with their chains
  int killed = 0, grown = 0, total_acks = 0;
  Cpc_PageCache cache;
  cache.Init(4096, 2048);

  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Now and then start a month over, so that creation gets interrupted.
    if (round > 0 && rng() % 3 == 0) {
      const int m = kMonths[rng() % std::size(kMonths)];
      std::filesystem::remove(VolPath(dir, m));
      model.erase(m);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t child_seed = static_cast<uint32_t>(rng());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(dir, fds[1], child_seed);
    }
    close(fds[1]);
    std::map<int, Chains> acked = model;
    bool done = false;
    auto take = [&](const Ack& a) {
      ++total_acks;
      if (a.kind == kAckCreated) acked[a.month];
      if (a.kind == kAckPage) acked[a.month][a.tag].push_back(a.page);
      if (a.kind == kAckDone) done = true;
    };
    // Kill at a random point of the writer's own pace: after a random number
    // of its reports (none: during opening or creation) and a short delay.
    const int reports = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % 150);
    Ack a;
    for (int got = 0; got < reports; ++got) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 20000) <= 0) break;
      if (read(fds[0], &a, sizeof(a)) != static_cast<ssize_t>(sizeof(a))) break;
      take(a);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    while (read(fds[0], &a, sizeof(a)) == static_cast<ssize_t>(sizeof(a))) take(a);
    close(fds[0]);
    if (!done) ++killed;

    // Every volume under its final name opens: acknowledged ones must exist.
    model.clear();
    for (int m : kMonths) {
      const std::string path = VolPath(dir, m);
      const bool exists = std::filesystem::exists(path);
      if (acked.count(m)) {
        EXPECT_TRUE(exists) << path;
      }
      if (!exists) continue;
      CVolData v(kSmallEdition);
      ASSERT_EQ(v.Open(nullptr, path.c_str(), kYear, m, &cache, kStamp, false), kVolOk) << path;
      EXPECT_LE(v.GetAllocPageCount(), v.PageCount());
      if (v.GetAllocPageCount() > kSmallEdition.data_pages) ++grown;
      model[m] = CheckVolume(v, m, acked.count(m) ? acked[m] : Chains{});
      // Bring a young volume close to its end (the pages stay marked in
      // use), so that the next writer grows it and may be killed doing so.
      if (v.GetAllocPageCount() == kSmallEdition.data_pages) {
        while (v.GetAllocCursor() + kNearEnd < v.GetAllocPageCount()) {
          ASSERT_NE(v.AllocPage(nullptr), kNoPage);
        }
      }
    }
  }
  // The run must really have interrupted writers (and grown volumes).
  RecordProperty("killed", killed);
  RecordProperty("acks", total_acks);
  EXPECT_GT(killed, kRounds / 2);
  EXPECT_GT(grown, 0);
  qel::seam::SetDiskFree(nullptr);
}

}  // namespace
