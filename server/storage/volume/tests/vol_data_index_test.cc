// History chains of a data volume: appended pages, their links and the
// per-tag page index, in several time zones.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/storage/volume/his_page_header.h"
#include "server/storage/volume/tests/vol_data_fixture.h"
#include "server/storage/volume/vol_data.h"

namespace voldata_test {
namespace {

// ---- history chains and the page index --------------------------------------------

TEST_P(DataVolEdTest, AppendPageLinksTheLastPage) {
  // GetEntry creates the chain with its first page, and each AppendPage allocates a page, points
  // the old last page at it and moves e.lastPage. The page numbers are taken from e after each
  // step, so the test relies on e being updated by reference.
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2016, 1), kVolOk);
  const QelTime start = v.GetMonthStart();
  TagDirEntry e;
  ASSERT_TRUE(v.GetEntry(e, 77, VT_FLOAT32, true, start + 100));
  const T_U32 p0 = e.firstPage;
  ASSERT_TRUE(v.AppendPage(e, start + 200));
  const T_U32 p1 = e.lastPage;
  ASSERT_TRUE(v.AppendPage(e, start + 300));
  const T_U32 p2 = e.lastPage;
  EXPECT_EQ(e.firstPage, p0);
  EXPECT_EQ(e.count, 3);
  v.Close();

  // The headers are read straight from the file after Close, so the links are proven on disk and
  // not merely in the page cache.
  const std::string path = PathOf(201601, Ed());
  // The first page has header times 0 although its entry was made with start + 100: that time goes
  // to the tag's index item, while AppendPage stamps its time into the header of the page it adds.
  struct Want {
    T_U32 page, next;
    QelTime time;
  } wants[] = {{p0, p1, 0}, {p1, p2, start + 200}, {p2, kNoPage, start + 300}};
  for (const Want& w : wants) {
    HisPageHeader h;
    const std::vector<uint8_t> b = ReadBytes(path, PageOff(w.page), sizeof(h));
    std::memcpy(&h, b.data(), sizeof(h));
    EXPECT_EQ(h.magic, kHisPageMagic);
    EXPECT_EQ(h.used, 40);
    EXPECT_EQ(h.next, w.next);
    EXPECT_EQ(h.tagId, 77u);
    EXPECT_EQ(h.firstTime, w.time);
    EXPECT_EQ(h.lastTime, w.time);
    EXPECT_EQ(h.type, VT_FLOAT32);
  }
  ASSERT_EQ(OpenVol(v, 2016, 1), kVolOk);
  ASSERT_TRUE(v.FindEntry(e, 77));
  EXPECT_EQ(e.lastPage, p2);
  PageIndexList list;
  ASSERT_EQ(v.GetPageIndex(77, list, 0), 3);
  EXPECT_EQ(list.pages[0], p0);
  EXPECT_EQ(list.pages[2], p2);
  EXPECT_EQ(list.times[1], start + 200);
}

TEST_P(DataVolEdTest, AppendPageRefusesADamagedLastPage) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2016, 2), kVolOk);
  TagDirEntry e, other;
  ASSERT_TRUE(v.GetEntry(e, 10, VT_INT32, true, 0));
  ASSERT_TRUE(v.GetEntry(other, 11, VT_INT32, true, 0));
  // A refused append must leave no page marked as used, so the bitmap is compared byte for byte
  // with this copy after the four bad entries.
  const std::vector<uint8_t> bitmap_before = ReadBytes(PathOf(201602, Ed()), PageOff(32), kPageSize);
  struct Case {
    const char* name;
    T_U32 last;
  } cases[] = {{"bitmap page", 32},
               {"directory page", kDirFirstPage},
               {"past the page count", Ed().data_pages},
               {"another tag's page", other.firstPage}};
  for (const Case& c : cases) {
    // The damage is made in a copy of the entry in memory; the stored entry of tag 10 stays
    // intact, so AppendPage has to judge the lastPage it is handed.
    TagDirEntry bad = e;
    bad.lastPage = c.last;
    EXPECT_FALSE(v.AppendPage(bad, 0)) << c.name;
  }
  EXPECT_EQ(ReadBytes(PathOf(201602, Ed()), PageOff(32), kPageSize), bitmap_before);
  TagDirEntry bad = e;
  // An entry has room for 61 index items, so a count of 62 cannot be true and must be refused
  // before it is used to reach into the array.
  bad.count = 62;
  EXPECT_FALSE(v.AppendPage(bad, 0));
}

// Items are {page, time}; the 62nd page must drop the smallest gap among
// items 1..59 (first on ties), never item 0 nor the newest.
TEST_F(DataVolTest, FullIndexDropsTheSmallestGap) {
  // Gaps not named in a case are 100. The tie case lists item 30 before item 12 to show that the
  // lower index wins, not the order of listing.
  struct Case {
    const char* name;
    std::vector<std::pair<int, QelTime>> gaps;  // item index -> gap to its predecessor
    int dropped;
  } cases[] = {
      {"one small gap", {{17, 3}}, 17},
      {"tie takes the first", {{30, 2}, {12, 2}}, 12},
      {"item 1 may go", {{1, 50}, {2, 60}}, 1},
      {"the newest is never dropped", {{60, 1}, {40, 5}}, 40},
  };
  int month = 1;
  for (const Case& c : cases) {
    CVolData v;
    ASSERT_EQ(CreateVol(v, 2016, month++), kVolOk);
    const QelTime start = v.GetMonthStart();
    std::vector<QelTime> times(61);
    QelTime t = start;
    for (int i = 0; i < 61; ++i) {
      QelTime gap = 100;
      for (const auto& g : c.gaps) {
        if (g.first == i) gap = g.second;
      }
      // Item 0 has no predecessor and sits at the month start. In the first case item 16 lies at
      // start + 1600, item 17 at start + 1603 and item 18 at start + 1703, so item 17 has the
      // smallest gap.
      t += i == 0 ? 0 : gap;
      times[i] = t;
    }
    TagDirEntry e;
    ASSERT_TRUE(v.GetEntry(e, 42, VT_INT32, true, times[0]));
    // The page numbers are made up and no page is appended: this exercises the index alone.
    // Together with the item from GetEntry the loop fills the entry to its 61 items.
    for (int i = 1; i < 61; ++i) {
      ASSERT_TRUE(v.AddIndexItem(e, 20000 + i, times[i], true)) << c.name;
    }
    ASSERT_EQ(e.count, 61);
    const QelTime newest = times[60] + 1000;
    // This overload finds the entry by tag id, so e is not refreshed and still describes the 61
    // old items. Only e.firstPage is used from it until FindEntry reads it again.
    ASSERT_TRUE(v.AddIndexItem(42, 30000, newest, true)) << c.name;

    PageIndexList list;
    ASSERT_EQ(v.GetPageIndex(42, list, 0), 61) << c.name;
    std::vector<T_U32> want_pages;
    std::vector<QelTime> want_times;
    for (int i = 0; i < 61; ++i) {
      // One item goes and one comes, so the list stays at 61: the old items without the dropped
      // one, in their old order, then the new page at the end.
      if (i == c.dropped) continue;
      want_pages.push_back(i == 0 ? e.firstPage : 20000 + i);
      want_times.push_back(times[i]);
    }
    want_pages.push_back(30000);
    want_times.push_back(newest);
    EXPECT_EQ(std::vector<T_U32>(list.pages, list.pages + 61), want_pages) << c.name;
    EXPECT_EQ(std::vector<QelTime>(list.times, list.times + 61), want_times) << c.name;
    ASSERT_TRUE(v.FindEntry(e, 42));
    EXPECT_EQ(e.lastPage, 30000u);
    v.Close();
    // month was already raised when the volume was created, hence the minus 1: the first case
    // creates 201601 and leaves month at 2.
    std::filesystem::remove(PathOf(201600 + month - 1, kFullEdition));
  }
}

TEST_P(DataVolEdTest, SixtySecondAppendedPageKeepsSixtyOneItems) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2016, 5), kVolOk);
  const QelTime start = v.GetMonthStart();
  TagDirEntry e;
  ASSERT_TRUE(v.GetEntry(e, 8, VT_INT32, true, start));
  std::vector<T_U32> pages{e.firstPage};
  // GetEntry made page 0, so 61 appends give 62 pages, one more than the index holds. Page 20 is
  // put at start + 1905, only 5 after page 19 at start + 1900, which makes it the one to drop.
  for (int i = 1; i < 62; ++i) {
    // Page 20 follows its predecessor closest.
    ASSERT_TRUE(v.AppendPage(e, start + i * 100 - (i == 20 ? 95 : 0)));
    pages.push_back(e.lastPage);
  }
  PageIndexList list;
  ASSERT_EQ(v.GetPageIndex(8, list, 0), 61);
  std::vector<T_U32> want = pages;
  want.erase(want.begin() + 20);
  EXPECT_EQ(std::vector<T_U32>(list.pages, list.pages + 61), want);
  // Dropping an item must leave the times strictly rising, since a lookup by time depends on their
  // order.
  for (int i = 1; i < 61; ++i) EXPECT_LT(list.times[i - 1], list.times[i]);
}

TEST_F(DataVolTest, GetPageIndexStartsAtThePeriodHoldingTheTime) {
  CVolData v;
  ASSERT_EQ(CreateVol(v, 2016, 9), kVolOk);
  const QelTime s = v.GetMonthStart();
  TagDirEntry e;
  ASSERT_TRUE(v.GetEntry(e, 12, VT_INT32, true, s + 1000));
  ASSERT_TRUE(v.AddIndexItem(e, 20001, s + 2000, true));
  ASSERT_TRUE(v.AddIndexItem(e, 20002, s + 3000, true));
  // The list begins with the last item whose time is not after t, or with the first item if t is
  // before them all. So s + 1999 still gives three items from the first page, while s + 2000 gives
  // two from page 20001.
  struct Case {
    QelTime t;
    int32_t count;
    T_U32 first_page;
  } cases[] = {
      {0, 3, e.firstPage},          {s + 10, 3, e.firstPage},   {s + 1000, 3, e.firstPage},
      {s + 1999, 3, e.firstPage},   {s + 2000, 2, 20001},       {s + 2500, 2, 20001},
      {s + 3000, 1, 20002},         {s + 999999, 1, 20002},
  };
  for (const Case& c : cases) {
    PageIndexList list;
    EXPECT_EQ(v.GetPageIndex(12, list, c.t), c.count) << c.t;
    EXPECT_EQ(list.count, c.count);
    EXPECT_EQ(list.pages[0], c.first_page) << c.t;
  }
  PageIndexList list;
  // A stale count shows that a lookup of an absent tag resets the list and does not just return 0.
  list.count = 99;
  EXPECT_EQ(v.GetPageIndex(13, list, 0), 0);
  EXPECT_EQ(list.count, 0);
}

TEST_F(DataVolTest, UpdateIndexTimeAndSetLastPage) {
  CVolData v;
  ASSERT_EQ(CreateVol(v, 2016, 10), kVolOk);
  const QelTime s = v.GetMonthStart();
  TagDirEntry e;
  ASSERT_TRUE(v.GetEntry(e, 21, VT_INT32, true, s + 50));
  // With false as the last argument the item is indexed but the entry's lastPage stays where it
  // was; SetLastPage moves it further down.
  ASSERT_TRUE(v.AddIndexItem(e, 20001, s + 500, false));
  EXPECT_EQ(e.lastPage, e.firstPage);

  EXPECT_FALSE(v.UpdateIndexTime(22, 20001, s));       // absent tag
  EXPECT_TRUE(v.UpdateIndexTime(21, 29999, s + 1));    // no such item: nothing changes
  EXPECT_TRUE(v.UpdateIndexTime(21, 20001, s + 700));
  PageIndexList list;
  ASSERT_EQ(v.GetPageIndex(21, list, 0), 2);
  EXPECT_EQ(list.times[0], s + 50);
  EXPECT_EQ(list.times[1], s + 700);

  EXPECT_FALSE(v.SetLastPage(22, 20001));
  // Page 1056 is the first directory page. Taking it as a chain's end would let a later append
  // write a history link into the directory.
  EXPECT_FALSE(v.SetLastPage(21, 1056));  // not a history page
  EXPECT_TRUE(v.SetLastPage(21, 20001));
  ASSERT_TRUE(v.FindEntry(e, 21));
  EXPECT_EQ(e.lastPage, 20001u);
}

// West of UTC the first hours of a UTC month lie before local midnight of
// day 1: they must index and sort before the rest, in every zone, and keep
// their times when the volume is reopened under another zone.
TEST_F(DataVolTest, IndexTimesAcrossTimeZones) {
  // Times count tenths of a second, so an hour is 36000 and a day 864000.
  const QelTime utc_start = 13569984000LL;  // 2013-01-01 00:00:00 UTC
  // POSIX zone strings have the sign reversed: EST5 is five hours west of UTC and UTC-8 eight
  // hours east. For New York t_first lies 179990 before the month start, so its stored offset is
  // negative and must be compared as signed.
  struct Case {
    const char* tz;
    QelTime month_start;
  } cases[] = {
      {"UTC", utc_start},
      {"Asia/Shanghai", utc_start - 8 * 36000},
      {"America/New_York", utc_start + 5 * 36000},
      {"EST5", utc_start + 5 * 36000},
      {"UTC-8", utc_start - 8 * 36000},
  };
  for (const Case& c : cases) {
    SetTz(c.tz);
    // The cases share one month, and Create refuses an existing file.
    std::filesystem::remove(PathOf(201301, kFullEdition));
    CVolData v;
    ASSERT_EQ(CreateVol(v, 2013, 1), kVolOk) << c.tz;
    EXPECT_EQ(v.GetMonthStart(), c.month_start) << c.tz;
    const QelTime t_first = utc_start + 10;            // first second of the UTC month
    const QelTime t_earliest = utc_start + 5;          // a late page before it
    const QelTime t_later = utc_start + 20 * 36000;    // 20:00 UTC on day 1
    const QelTime t_end = utc_start + 31 * 864000 - 10;  // last second of the UTC month
    TagDirEntry e;
    ASSERT_TRUE(v.GetEntry(e, 4, VT_INT32, true, t_first));
    ASSERT_TRUE(v.AddIndexItem(e, 20001, t_end, true));
    // The three later items are added out of time order, the earliest last, so the index has to
    // sort them on insertion.
    ASSERT_TRUE(v.AddIndexItem(e, 20002, t_later, true));
    ASSERT_TRUE(v.AddIndexItem(e, 20003, t_earliest, true));
    v.Close();

    // Items hold offsets from the month start saved when the volume was created. Working that
    // start out again in the new zone would shift the times read back.
    SetTz("Pacific/Auckland");
    ASSERT_EQ(OpenVol(v, 2013, 1), kVolOk) << c.tz;
    PageIndexList list;
    ASSERT_EQ(v.GetPageIndex(4, list, 0), 4) << c.tz;
    const std::vector<QelTime> want_times = {t_earliest, t_first, t_later, t_end};
    const std::vector<T_U32> want_pages = {20003, e.firstPage, 20002, 20001};
    EXPECT_EQ(std::vector<QelTime>(list.times, list.times + 4), want_times) << c.tz;
    EXPECT_EQ(std::vector<T_U32>(list.pages, list.pages + 4), want_pages) << c.tz;
    ASSERT_EQ(v.GetPageIndex(4, list, t_first + 1), 3) << c.tz;
    EXPECT_EQ(list.pages[0], e.firstPage) << c.tz;
    v.Close();
  }
}

}  // namespace
}  // namespace voldata_test
