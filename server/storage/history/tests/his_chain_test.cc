// History chains in a data volume: locating the page of an instant, the
// last sample of a page, and walks over damaged chains, for both editions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/edition.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_var.h"
#include "common/pagefile/page_cache.h"
#include "server/storage/volume/vol_data.h"
#include "testsupport/temp_dir.h"

namespace his_chain_test {
namespace {

// Builds a small history chain in a fresh data volume for each test and each edition, then checks
// where the page lookups land and when they give up. The fixture creates the volume, lets it
// allocate three pages and fills them with samples whose values equal their time offsets. Tests
// change the stored chain by reading a page into a buffer, editing it and writing it back, so the
// lookups work on the edited pages. Expected results follow from the fixed layout: eleven samples
// per page, with a gap of 100 tenths between pages.
constexpr uint32_t kTag = 77;

CBaseVal Sample(QelTime t, uint8_t type, int64_t raw_value) {
  CBaseVal v{};
  v.time = t;
  v.value.i64 = raw_value;
  v.type = type;
  return v;
}

// The count has to be set before the samples are copied in. A failed ASSERT here leaves only this
// helper; the calling test goes on, with the failure recorded.
void Fill(CHisPageBuf& b, const std::vector<CBaseVal>& s) {
  ASSERT_TRUE(b.SetCount(static_cast<int>(s.size())));
  for (size_t i = 0; i < s.size(); ++i) b.Samples()[i] = s[i];
}

int64_t PlentyOfDisk(const char*) { return 100000; }

// A data volume of February 2014 (UTC) holding a three-page INT32 chain of
// one tag: A 100..200, B 300..400, C 500..600 tenths after the month start.
class HisChainTest : public ::testing::TestWithParam<const EditionTable*> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed TZ through tzset, so it has to come after setenv.
    tzset();
    qel::seam::SetDiskFree(&PlentyOfDisk);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    ASSERT_TRUE(pr_.Init(4096, 64));
    ASSERT_TRUE(cache_.Init(4096, 256));
    cache_.SetPartner(&pr_);
    vol_ = std::make_unique<CVolData>(*GetParam());
    ASSERT_EQ(vol_->Create(nullptr, dir_.c_str(), 2014, 2, &cache_, 0x1234), kVolOk);
    ms_ = vol_->GetMonthStart();
    ASSERT_EQ(ms_, 13912128000LL);  // 2014-02-01 00:00 UTC

    TagDirEntry e;
    ASSERT_TRUE(vol_->GetEntry(e, kTag, VT_INT32, true, ms_ + 100));
    a_ = e.firstPage;
    WriteRun(a_, 100, 200);
    // AppendPage updates the entry passed in, so lastPage names the new page right afterwards. The
    // same entry has to serve both appends for the links to run A, B, C.
    ASSERT_TRUE(vol_->AppendPage(e, ms_ + 300));
    b_ = e.lastPage;
    WriteRun(b_, 300, 400);
    ASSERT_TRUE(vol_->AppendPage(e, ms_ + 500));
    c_ = e.lastPage;
    WriteRun(c_, 500, 600);
  }
  void TearDown() override {
    // The volume goes first, while both caches and the temporary directory still exist.
    vol_.reset();
    qel::seam::SetDiskFree(nullptr);
  }

  // Samples every 10 tenths from..to (offsets from the month start).
  void WriteRun(uint32_t page, int from, int to) {
    CHisPageBuf b;
    ASSERT_EQ(vol_->ReadPage(page, b.Page(), true), 0u);
    ASSERT_TRUE(b.Check(kTag));
    // Samples are reachable only between Unpack and Pack; the page has to be packed again before
    // it is written.
    ASSERT_TRUE(b.Unpack());
    std::vector<CBaseVal> s;
    // Both ends are included: 100 to 200 in steps of 10 gives 11 samples, the count the locate
    // test expects.
    for (int o = from; o <= to; o += 10) s.push_back(Sample(ms_ + o, VT_INT32, o));
    Fill(b, s);
    ASSERT_TRUE(b.Pack());
    ASSERT_EQ(vol_->WritePage(page, b.Page(), true), 0u);
  }
  void EditHeader(uint32_t page, void (*edit)(HisPageHeader&)) {
    CHisPageBuf b;
    ASSERT_EQ(vol_->ReadPage(page, b.Page(), true), 0u);
    // This is a copy, so an edit reaches the page only through SetHeader. Check is not called,
    // which lets a test repair a header it has damaged before.
    HisPageHeader h = b.Header();
    edit(h);
    b.SetHeader(h);
    ASSERT_EQ(vol_->WritePage(page, b.Page(), true), 0u);
  }
  // The target page is known only at run time, and a lambda that captures it would not convert to
  // EditHeader's plain function pointer.
  static void SetNext(uint32_t page, uint32_t next, CVolData& vol) {
    CHisPageBuf b;
    ASSERT_EQ(vol.ReadPage(page, b.Page(), true), 0u);
    HisPageHeader h = b.Header();
    h.next = next;
    b.SetHeader(h);
    ASSERT_EQ(vol.WritePage(page, b.Page(), true), 0u);
  }

  qel_test::TempDir tmp_{"qel_hischain"};
  std::string dir_;
  Cpc_PageCache cache_;
  Cpc_PrCache pr_;
  std::unique_ptr<CVolData> vol_;
  QelTime ms_ = 0;
  uint32_t a_ = 0, b_ = 0, c_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Editions, HisChainTest, ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) {
                           return std::string(info.param == &kFullEdition ? "Full" : "Small");
                         });

TEST_P(HisChainTest, ChainStartsAtTheEditionsFirstHistoryPage) {
  EXPECT_EQ(a_, GetParam()->first_his_page);
  EXPECT_TRUE(ChainContinues(*vol_, a_));
  EXPECT_FALSE(ChainContinues(*vol_, a_ - 1));
  EXPECT_FALSE(ChainContinues(*vol_, kNoPage));
}

TEST_P(HisChainTest, LocatePageTable) {
  struct Case {
    int offset;  // t - month start
    int which;   // 0 A, 1 B, 2 C
  };
  // The page chosen is the first whose last sample is not before t, otherwise the last page. So
  // 200 stays on A, 250 falls in the gap and goes to B, and 700 lies past every sample and gives
  // C.
  const Case cases[] = {
      {50, 0},  {100, 0}, {150, 0}, {200, 0}, {250, 1}, {300, 1},
      {400, 1}, {450, 2}, {600, 2}, {700, 2}, {100000, 2},
  };
  const uint32_t pages[] = {a_, b_, c_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    CHisPageBuf b;
    HisPageLoc loc;
    ASSERT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + c.offset, loc), kHisOk);
    EXPECT_EQ(loc.page, pages[c.which]);
    EXPECT_EQ(loc.count, 11);
    EXPECT_EQ(loc.firstTime, ms_ + 100 + 200 * c.which);
    EXPECT_EQ(loc.lastTime, ms_ + 200 + 200 * c.which);
    EXPECT_EQ(loc.next, c.which == 2 ? kNoPage : pages[c.which + 1]);
    EXPECT_EQ(loc.room, b.Room());  // the page found stays in the buffer
    EXPECT_GT(loc.room, 0);
  }
}

TEST_P(HisChainTest, LocatePageRefusals) {
  CHisPageBuf b;
  HisPageLoc loc;
  // Valid times: 2010-01-01 .. 2350-01-01 UTC, both ends included.
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, 12623040000LL - 1, loc), kHisBadTime);
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, 119916288000LL + 1, loc), kHisBadTime);
  EXPECT_EQ(loc.page, kNoPage);
  // The limits lie far outside the chain, so the earliest time lands on the first page and the
  // latest on the last.
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, 12623040000LL, loc), kHisOk);
  EXPECT_EQ(loc.page, a_);
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, 119916288000LL, loc), kHisOk);
  EXPECT_EQ(loc.page, c_);
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag + 1, ms_ + 100, loc), kHisNoData);
  // A numeric chain is not a string/blob chain.
  CHisVarBuf v;
  EXPECT_EQ(LocateVarHisPage(*vol_, v, kTag, ms_ + 100, loc), kHisNoData);
}

TEST_P(HisChainTest, DamagedChainsEndTheWalk) {
  CHisPageBuf b;
  HisPageLoc loc;
  // B damaged: a walk through it fails, one that stops before it does not.
  EditHeader(b_, [](HisPageHeader& h) { h.magic = 0; });
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 250, loc), kHisNoData);
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 150, loc), kHisOk);
  // The magic is put back in the same edit, so the foreign tag id is the only reason left for the
  // walk to fail.
  EditHeader(b_, [](HisPageHeader& h) { h.magic = kHisPageMagic; h.tagId = kTag + 1; });
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 450, loc), kHisNoData);
  EditHeader(b_, [](HisPageHeader& h) { h.tagId = kTag; });
  // This proves B is whole again, so the failures below come from C's link alone.
  ASSERT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 450, loc), kHisOk);

  // C pointing back at B: the loop is cut, not followed forever.
  SetNext(c_, b_, *vol_);
  // Offset 700 lies past C's last sample at 600, so the walk has to follow C's link; a time up to
  // 600 would stop at C and not meet the loop.
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 700, loc), kHisNoData);
  // C pointing past the end of the file.
  SetNext(c_, vol_->GetAllocPageCount() + 5, *vol_);
  EXPECT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 700, loc), kHisNoData);
  // C pointing into the reserved area: the chain simply ends there.
  SetNext(c_, 100, *vol_);
  ASSERT_EQ(LocateHisPage(*vol_, b, kTag, ms_ + 700, loc), kHisOk);
  EXPECT_EQ(loc.page, c_);
}

TEST_P(HisChainTest, LastSampleOfPage) {
  CHisPageBuf b;
  CBaseVal s{};
  ASSERT_TRUE(LastSampleOfHisPage(*vol_, b, b_, kTag, s));
  EXPECT_EQ(s.time, ms_ + 400);
  EXPECT_EQ(s.value.i32, 400);
  EXPECT_FALSE(LastSampleOfHisPage(*vol_, b, b_, kTag + 1, s));
  EXPECT_FALSE(LastSampleOfHisPage(*vol_, b, a_ - 1, kTag, s));
  // An empty new last page has no last sample.
  TagDirEntry e;
  ASSERT_TRUE(vol_->FindEntry(e, kTag));
  ASSERT_TRUE(vol_->AppendPage(e, ms_ + 900));
  EXPECT_FALSE(LastSampleOfHisPage(*vol_, b, e.lastPage, kTag, s));
  // A damaged block.
  CHisPageBuf d;
  ASSERT_EQ(vol_->ReadPage(c_, d.Page(), true), 0u);
  // XOR with a nonzero value changes a byte whatever it held, so the block surely differs from
  // what Pack produced.
  d.Page()[45] ^= 0x5A;
  d.Page()[46] ^= 0xA5;
  ASSERT_EQ(vol_->WritePage(c_, d.Page(), true), 0u);
  EXPECT_FALSE(LastSampleOfHisPage(*vol_, b, c_, kTag, s));
}

TEST_P(HisChainTest, LocateVarPage) {
  constexpr uint32_t kStrTag = 9001;
  TagDirEntry e;
  ASSERT_TRUE(vol_->GetEntry(e, kStrTag, VT_STRING, true, ms_ + 1000));
  const uint32_t first = e.firstPage;
  CHisVarBuf v;
  ASSERT_EQ(vol_->ReadPage(first, v.Page(), true), 0u);
  ASSERT_TRUE(v.Check(kStrTag));
  ASSERT_TRUE(v.Unpack());
  CVarVal r;
  std::memset(&r, 0, sizeof r);
  r.time = ms_ + 1000;
  r.type = VT_STRING;
  r.length = 3;
  // Four bytes take the terminating zero along, though length counts only the three characters.
  std::memcpy(r.data, "abc", 4);
  ASSERT_EQ(v.AppendRecord(r), 1);
  r.time = ms_ + 1100;
  ASSERT_EQ(v.AppendRecord(r), 1);
  ASSERT_EQ(vol_->WritePage(first, v.Page(), true), 0u);
  ASSERT_TRUE(vol_->AppendPage(e, ms_ + 1200));
  const uint32_t second = e.lastPage;

  HisPageLoc loc;
  ASSERT_EQ(LocateVarHisPage(*vol_, v, kStrTag, ms_ + 1050, loc), kHisOk);
  EXPECT_EQ(loc.page, first);
  EXPECT_EQ(loc.count, 2);
  EXPECT_EQ(loc.room, 0);
  EXPECT_EQ(loc.next, second);
  // The first page ends at 1100, so 1150 moves on to the second page although it holds no records
  // yet.
  ASSERT_EQ(LocateVarHisPage(*vol_, v, kStrTag, ms_ + 1150, loc), kHisOk);
  EXPECT_EQ(loc.page, second);
  CHisPageBuf b;
  EXPECT_EQ(LocateHisPage(*vol_, b, kStrTag, ms_ + 1050, loc), kHisNoData);
}

}  // namespace
}  // namespace his_chain_test
