// Page allocation in data volumes: the cursor, releases, growth by the
// edition's step, the bound of the page count and a full volume.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.h"
#include "server/storage/volume/tests/vol_data_fixture.h"
#include "server/storage/volume/vol_data.h"

namespace voldata_test {
namespace {

// ---- page allocation --------------------------------------------------------------

TEST_P(DataVolEdTest, AllocatesFromTheCursorAndReleases) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2013, 11), kVolOk);
  const std::string path = PathOf(201311, Ed());
  const T_U32 first = Ed().first_his_page;
  EXPECT_EQ(v.AllocPage(&log_), first);
  EXPECT_EQ(v.GetAllocCursor(), first + 1);
  EXPECT_EQ(v.AllocPage(&log_), first + 1);
  EXPECT_TRUE(BitSet(path, first));
  EXPECT_TRUE(BitSet(path, first + 1));
  EXPECT_FALSE(BitSet(path, first + 2));

  // Released pages are handed out again from the cursor's word on.
  // Word-aligned pages: the search hands out the lowest free page of the
  // cursor's 32-page word.
  const T_U32 a = first + 32 * 20, b = first + 32 * 30;
  ASSERT_TRUE(v.FreePage(a));
  EXPECT_EQ(v.AllocPage(&log_), a);
  ASSERT_TRUE(v.FreePage(a));
  ASSERT_TRUE(v.FreePage(b));
  EXPECT_EQ(v.GetAllocCursor(), b);
  EXPECT_EQ(v.AllocPage(&log_), b);
  EXPECT_NE(v.AllocPage(&log_), a);

  // Pages outside the history area are never released.
  const std::vector<uint8_t> before = ReadBytes(path, PageOff(32), kPageSize);
  const T_U32 cursor = v.GetAllocCursor();
  for (T_U32 p : {0u, 1u, 32u, first - 1, Ed().data_pages, kDataMaxPages}) {
    EXPECT_FALSE(v.FreePage(p)) << p;
  }
  EXPECT_EQ(ReadBytes(path, PageOff(32), kPageSize), before);
  EXPECT_EQ(v.GetAllocCursor(), cursor);
}

TEST_P(DataVolEdTest, FreePageZeroesThePageAndItsCachedCopy) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2013, 12), kVolOk);
  const T_U32 p = v.AllocPage(&log_);
  ASSERT_NE(p, kNoPage);
  std::vector<uint8_t> junk(kPageSize, 0xAB);
  ASSERT_EQ(v.WritePage(p, junk.data(), true), 0u);
  ASSERT_TRUE(v.FreePage(p));
  EXPECT_FALSE(BitSet(PathOf(201312, Ed()), p));
  const std::vector<uint8_t> zero(kPageSize, 0);
  std::vector<uint8_t> got(kPageSize, 1);
  ASSERT_EQ(v.ReadPage(p, got.data(), true), 0u);
  EXPECT_EQ(got, zero);
  ASSERT_EQ(v.ReadPage(p, got.data(), false), 0u);
  EXPECT_EQ(got, zero);
}

TEST_P(DataVolEdTest, GrowsByItsStepWhenTheCursorReachesTheEnd) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2014, 1), kVolOk);
  const std::string path = PathOf(201401, Ed());
  const T_U32 count = Ed().data_pages;
  for (T_U32 want = Ed().first_his_page; want < count; ++want) {
    ASSERT_EQ(v.AllocPage(&log_), want);
  }
  EXPECT_EQ(v.GetAllocPageCount(), count);
  // The search is bounded by the page count: with the last free page taken,
  // the next allocation grows the file instead of handing out a page past it.
  ASSERT_TRUE(v.FreePage(count - 3));
  EXPECT_EQ(v.AllocPage(&log_), count - 3);
  const T_U32 grown = v.AllocPage(&log_);
  EXPECT_EQ(grown, count);
  const T_U32 new_count = count + Ed().data_grow_pages;
  EXPECT_EQ(v.GetAllocPageCount(), new_count);
  EXPECT_EQ(v.PageCount(), new_count);
  EXPECT_EQ(std::filesystem::file_size(path), PageOff(new_count));
  // Page 1 holds the new count and the cursor of the growth.
  T_U32 rec[3];
  const std::vector<uint8_t> b = ReadBytes(path, PageOff(1), 12);
  std::memcpy(rec, b.data(), 12);
  EXPECT_EQ(rec[0], new_count);
  EXPECT_EQ(rec[1], count);
  EXPECT_EQ(rec[2], Crc32(rec, 8));

  // After reopening, allocation goes on from the stored cursor.
  v.Close();
  CVolData w(Ed());
  ASSERT_EQ(OpenVol(w, 2014, 1), kVolOk);
  EXPECT_EQ(w.GetAllocPageCount(), new_count);
  EXPECT_EQ(w.AllocPage(&log_), count + 1);
}

TEST_F(DataVolTest, FullVolumeRefusesAndLogs) {
  // A sparse file as large as the bitmap can describe.
  {
    CVolData v(kSmallEdition);
    ASSERT_EQ(CreateVol(v, 2014, 2), kVolOk);
  }
  const std::string path = PathOf(201402, kSmallEdition);
  std::filesystem::resize_file(path, PageOff(kDataMaxPages));
  T_U32 rec[3] = {kDataMaxPages, kDataMaxPages - 32, 0};
  rec[2] = Crc32(rec, 8);
  WriteBytes(path, PageOff(1), rec, sizeof(rec));
  // The last word of the bitmap: all but the last two pages in use.
  const T_U32 word = 0x3FFFFFFFu;
  WriteBytes(path, PageOff(kBitmapFirstPage + kBitmapPages) - 4, &word, 4);

  CVolData v(kSmallEdition);
  ASSERT_EQ(OpenVol(v, 2014, 2), kVolOk);
  EXPECT_EQ(v.AllocPage(&log_), kDataMaxPages - 2);
  EXPECT_EQ(v.AllocPage(&log_), kDataMaxPages - 1);
  EXPECT_EQ(v.AllocPage(&log_), kNoPage);
  EXPECT_EQ(v.AllocPage(&log_), kNoPage);
  EXPECT_EQ(CountOf(log_.BufferedText(), "err[259]"), 1);
  EXPECT_EQ(std::filesystem::file_size(path), PageOff(kDataMaxPages));
}

}  // namespace
}  // namespace voldata_test
