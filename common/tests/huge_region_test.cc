// The region warmer: memory committed a lead ahead of use, from the start of
// the region, without touching what is already written there.
#include "common/huge_region.h"
#include "testsupport/within.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr size_t kMB = size_t{1} << 20;

// Pages of [from, to) resident, as mincore tells.
size_t Resident(const char* base, size_t from, size_t to) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec((to - from + page - 1) / page);
  if (mincore(const_cast<char*>(base + from), to - from, vec.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n * page;
}

bool PopulateSupported() {
  void* p = mmap(nullptr, 2 * kMB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = madvise(p, 2 * kMB, MADV_POPULATE_WRITE) == 0;
  munmap(p, 2 * kMB);
  return ok;
}

using qel_test::Within;

TEST(RegionWarmer, CommitsALeadAheadOfUseAndKeepsTheContent) {
  constexpr size_t kBytes = 64 * kMB;
  constexpr size_t kLead = 8 * kMB;
  char* base = static_cast<char*>(QEL::MapHugeRegion(kBytes));
  ASSERT_NE(base, nullptr);
  std::memset(base, 0x5A, 4096);
  const bool supported = PopulateSupported();
  {
    QEL::CRegionWarmer w;
    w.Start(base, kBytes, kLead);
    if (supported) {
      EXPECT_TRUE(Within(20000, [&] { return Resident(base, 0, kLead) == kLead; }));
      w.Used(24 * kMB);
      EXPECT_TRUE(Within(20000, [&] { return Resident(base, 0, 32 * kMB) == 32 * kMB; }));
      // Nothing far beyond the lead (a huge page may round the last step up).
      EXPECT_EQ(Resident(base, 36 * kMB, kBytes), 0u);
    } else {
      // Without the call the warmer commits nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_LE(Resident(base, 0, kBytes), 2 * kMB);
    }
    w.Stop();
  }
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(static_cast<unsigned char>(base[i]), 0x5A) << i;
  QEL::UnmapRegion(base, kBytes);
}

TEST(RegionWarmer, AnEmptyRegionGetsNoThreadAndASmallOneIsWarmedToItsEnd) {
  QEL::CRegionWarmer w;
  w.Start(nullptr, 0, kMB);  // nothing to warm: no thread
  w.Used(kMB);
  w.Stop();
  char* base = static_cast<char*>(QEL::MapHugeRegion(kMB / 2));
  ASSERT_NE(base, nullptr);
  w.Start(base, kMB / 2, 8 * kMB);  // a lead past the end stops at the end
  if (PopulateSupported()) {
    EXPECT_TRUE(Within(20000, [&] { return Resident(base, 0, kMB / 2) == kMB / 2; }));
  }
  w.Stop();
  QEL::UnmapRegion(base, kMB / 2);
}

}  // namespace
