// History writes through the volume set: late inserts with page splits, the
// start of a chain in an empty month, duplicate times, string and blob
// appends and inserts (also out of order), archived batches cut at the month
// boundary, skipped samples, the newest stored values after a reopen, and
// page writes that fail in the middle of a split.
//
// Every check reads the chain back page by page from the data volume and
// unpacks it directly, so the writers are judged by what is on disk.
#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/history/tests/his_test_util.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/vol_set_access.h"
#include "testsupport/temp_dir.h"

// ---- write faults ---------------------------------------------------------------
// This binary's pwrite: the page writes of the volumes fail while armed,
// either at one file offset or all of them; otherwise the system call.
namespace {
std::atomic<int64_t> g_fail_offset{-1};
std::atomic<bool> g_fail_all{false};
std::atomic<int> g_fail_pass{0};  // writes at the armed offset let through first
std::atomic<int> g_failed{0};
}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  const bool hit = g_fail_offset.load() >= 0 && off == g_fail_offset.load();
  if (hit && g_fail_pass.load() > 0) {
    g_fail_pass.fetch_sub(1);
  } else if (g_fail_all.load() || hit) {
    g_failed.fetch_add(1);
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, buf, n, off));
}

namespace {

// Arms the write fault for one scope.
struct FailWrites {
  explicit FailWrites(int64_t offset, bool all = false, int pass = 0) {
    g_failed = 0;
    g_fail_pass = pass;
    g_fail_offset = offset;
    g_fail_all = all;
  }
  ~FailWrites() {
    g_fail_offset = -1;
    g_fail_all = false;
    g_fail_pass = 0;
  }
};

constexpr uint32_t kMonth = 201402;
constexpr uint32_t kNum = 11;     // FLOAT64 tag
constexpr uint32_t kInt = 12;     // INT32 tag
constexpr uint32_t kStr = 21;     // STRING tag
constexpr uint32_t kBlob = 22;    // BLOB tag

using hisfix::F64;
using hisfix::I32;
using hisfix::MonthStart;
using hisfix::RandomBytes;
using hisfix::Var;

const QelTime kT0 = MonthStart(2014, 2);

// A zigzag no straight line fits, so re-compression keeps every sample.
double Zig(int i) { return (i % 2 ? 100.0 : -50.0) + i * 0.25; }

struct Chain {
  bool present = false;
  std::vector<uint32_t> pages;
  std::vector<CBaseVal> samples;
  std::vector<CVarVal> recs;
};

class HisWriteTest : public ::testing::TestWithParam<const EditionTable*> {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&hisfix::PlentyOfDisk);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    idx_ = std::make_unique<CTagNameIdx>(Ed());
    AddTag(kNum, VT_FLOAT64);
    AddTag(kInt, VT_INT32);
    AddTag(kStr, VT_STRING);
    AddTag(kBlob, VT_BLOB);
    OpenSet();
  }
  void TearDown() override {
    store_.reset();
    set_.reset();
    qel::seam::SetDiskFree(nullptr);
  }

  const EditionTable& Ed() const { return *GetParam(); }

  void AddTag(uint32_t id, uint8_t type) {
    t_qeltag d{};
    d.id = id;
    d.type = type;
    std::snprintf(d.name, sizeof d.name, "tag%u", id);
    idx_->AddDefs(&d, 1);
  }
  void OpenSet() {
    set_ = std::make_unique<CVolSet>(Ed());
    store_ = std::make_unique<CHisStore>(*set_);
    ASSERT_TRUE(set_->Open(nullptr, nullptr, nullptr, idx_.get(), 1, 1, dir_.c_str()));
  }
  void Reopen() {
    set_->CloseAll();
    store_.reset();
    set_.reset();
    OpenSet();
  }

  HisWrite Insert(uint32_t tag, const CBaseVal& s, int type = VT_FLOAT64) {
    CHisStore::ReadScope lock(*store_);
    return store_->InsertSample(tag, type, COMP_NONE, s, 0.0f);
  }
  int Save(uint32_t tag, const std::vector<CBaseVal>& s, int* consumed = nullptr,
           int type = VT_FLOAT64) {
    const HisRunResult r = store_->SaveRealValues(tag, type, s.data(), static_cast<int>(s.size()));
    if (consumed != nullptr) *consumed = r.consumed;
    return r.stored;
  }

  // Walks the tag's chain of `month` page by page and checks what every
  // writer must keep: times strictly ascending within and across pages, the
  // entry's last page at the chain's end, every index point on a page of the
  // chain and at that page's first time.
  Chain ReadChain(uint32_t month, uint32_t tag, bool numeric) {
    Chain c;
    CVolSet::ReadScope lock(*set_);
    CVolData* vol = VolSetTestAccess::GetDataVol(*set_, month, false);
    if (vol == nullptr) return c;
    TagDirEntry e;
    if (!vol->FindEntry(e, tag)) return c;
    c.present = true;
    auto nb = std::make_unique<CHisPageBuf>();
    auto vb = std::make_unique<CHisVarBuf>();
    std::map<uint32_t, QelTime> first_time;
    QelTime prev = INT64_MIN;
    uint32_t page = e.firstPage;
    for (int steps = 0; ChainContinues(*vol, page); ++steps) {
      if (steps > 100000) {
        ADD_FAILURE() << "chain loops";
        break;
      }
      uint8_t* img = numeric ? nb->Page() : vb->Page();
      EXPECT_EQ(vol->ReadPage(page, img, true), 0u);
      HisPageHeader h;
      std::memcpy(&h, img, sizeof h);
      const bool ok = numeric ? nb->Check(tag) && nb->Unpack() : vb->Check(tag) && vb->Unpack();
      EXPECT_TRUE(ok) << "page " << page;
      if (!ok) break;
      const int n = numeric ? nb->Count() : vb->Count();
      for (int i = 0; i < n; ++i) {
        const QelTime t = numeric ? nb->Samples()[i].time : vb->Records()[i].time;
        EXPECT_GT(t, prev) << "page " << page << " item " << i;
        prev = t;
        if (numeric) c.samples.push_back(nb->Samples()[i]);
        else c.recs.push_back(vb->Records()[i]);
      }
      if (n > 0) first_time[page] = h.firstTime;
      c.pages.push_back(page);
      page = h.next;
    }
    EXPECT_FALSE(c.pages.empty());
    if (!c.pages.empty()) {
      EXPECT_EQ(e.lastPage, c.pages.back());
    }
    for (int i = 0; i < e.count; ++i) {
      const uint32_t p = e.items[i].page;
      EXPECT_NE(std::find(c.pages.begin(), c.pages.end(), p), c.pages.end()) << "index page " << p;
      if (first_time.count(p)) {
        EXPECT_EQ(IndexTime(e.items[i].offset, vol->GetMonthStart()), first_time[p]) << p;
      }
    }
    return c;
  }

  // Bit of a page in the data volume's allocation bitmap.
  bool PageInUse(uint32_t month, uint32_t page) {
    CVolSet::ReadScope lock(*set_);
    CVolData* vol = VolSetTestAccess::GetDataVol(*set_, month, false);
    if (vol == nullptr) return false;
    alignas(16) uint8_t buf[kPageSize];
    EXPECT_EQ(vol->ReadPage(kBitmapFirstPage + page / kBitsPerBitmapPage, buf, false), 0u);
    const uint32_t bit = page % kBitsPerBitmapPage;
    return (buf[bit / 8] >> (bit % 8)) & 1;
  }
  uint32_t NextFreePage(uint32_t month) {
    CVolSet::ReadScope lock(*set_);
    CVolData* vol = VolSetTestAccess::GetDataVol(*set_, month, false);
    return vol ? vol->GetAllocCursor() : kNoPage;
  }

  qel_test::TempDir tmp_{"qel_hiswrite"};
  std::string dir_;
  std::unique_ptr<CTagNameIdx> idx_;
  std::unique_ptr<CVolSet> set_;
  std::unique_ptr<CHisStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Editions, HisWriteTest, ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) {
                           return std::string(info.param == &kFullEdition ? "Full" : "Small");
                         });

std::vector<QelTime> Times(const std::vector<CBaseVal>& s) {
  std::vector<QelTime> t;
  for (const CBaseVal& x : s) t.push_back(x.time);
  return t;
}

// ---- chain start and inserts into one page ------------------------------------------

TEST_P(HisWriteTest, FirstLateSampleOfAMonthStartsTheChain) {
  const HisItem items[] = {
      {I32(kT0 + 500, 7), kInt, 0},
      {I32(kT0 + 300, 5), kInt, 0},
      {I32(kT0 + 400, 6), 999, 0},  // no such tag: passed over
  };
  EXPECT_EQ(store_->SaveHisItems(items, 0), 1);
  EXPECT_EQ(store_->SaveHisItems(items, 3), 0);

  const Chain c = ReadChain(kMonth, kInt, true);
  ASSERT_TRUE(c.present);
  ASSERT_EQ(c.pages.size(), 1u);
  EXPECT_EQ(c.pages[0], Ed().first_his_page);
  ASSERT_EQ(c.samples.size(), 2u);
  EXPECT_EQ(c.samples[0].time, kT0 + 300);
  EXPECT_EQ(c.samples[0].value.i32, 5);
  EXPECT_EQ(c.samples[1].value.i32, 7);
  EXPECT_FALSE(ReadChain(kMonth, 999, true).present);

  CBaseVal last{};
  ASSERT_TRUE(store_->LastStoredValue(kInt, last));
  EXPECT_EQ(last.time, kT0 + 500);

  set_->CloseAll();
  EXPECT_EQ(store_->SaveHisItems(items, 3), 1);
}

TEST_P(HisWriteTest, LateSampleGoesToItsPlaceInThePage) {
  struct Case {
    const char* name;
    QelTime offset;
    double value;
    uint8_t quality;
  };
  const Case cases[] = {
      {"before the first", 50, 7777.0, 0},
      {"middle", 450, -9999.0, 0},
      {"after the last", 1050, 5555.0, 0},
      {"same time, new value", 500, 1234.5, 0},
      {"same time, new quality", 500, Zig(4), 3},
  };
  uint32_t tag = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++tag;
    std::map<QelTime, CBaseVal> model;
    std::vector<CBaseVal> base;
    for (int i = 0; i < 10; ++i) base.push_back(F64(kT0 + 100 * (i + 1), Zig(i)));
    for (const CBaseVal& s : base) model[s.time] = s;
    ASSERT_EQ(Save(tag, base), 10);

    const CBaseVal v = F64(kT0 + c.offset, c.value, c.quality);
    EXPECT_EQ(Insert(tag, v), HisWrite::kStored);
    model[v.time] = v;

    const Chain ch = ReadChain(kMonth, tag, true);
    ASSERT_EQ(ch.samples.size(), model.size());
    size_t i = 0;
    for (const auto& [t, s] : model) {
      EXPECT_EQ(ch.samples[i].time, t);
      EXPECT_EQ(ch.samples[i].value.f64, s.value.f64) << t - kT0;
      EXPECT_EQ(ch.samples[i].quality, s.quality) << t - kT0;
      ++i;
    }
  }
}

TEST_P(HisWriteTest, SampleEqualToTheStoredOneWritesNothing) {
  std::vector<CBaseVal> base;
  for (int i = 0; i < 6; ++i) base.push_back(I32(kT0 + 10 * i, i * i, 1));
  ASSERT_EQ(Save(kInt, base, nullptr, VT_INT32), 6);
  {
    // Any write would fail, so success proves nothing was written.
    FailWrites fail(-1, true);
    EXPECT_EQ(Insert(kInt, I32(kT0 + 30, 9, 1), VT_INT32), HisWrite::kStored);
    // The same value offered as FLOAT64 converts to the same INT32.
    EXPECT_EQ(Insert(kInt, F64(kT0 + 30, 9.7, 1), VT_INT32), HisWrite::kStored);
    EXPECT_EQ(g_failed.load(), 0);
    EXPECT_EQ(Insert(kInt, I32(kT0 + 30, 9, 2), VT_INT32), HisWrite::kFailed);
    EXPECT_GT(g_failed.load(), 0);
  }
  EXPECT_EQ(Times(ReadChain(kMonth, kInt, true).samples), Times(base));
}

TEST_P(HisWriteTest, LateSampleOnTheLineOfItsNeighboursWritesNothing) {
  std::vector<CBaseVal> ramp;
  for (int i = 0; i < 8; ++i) ramp.push_back(F64(kT0 + 20 * i, 2.0 * i));
  ASSERT_EQ(Save(kNum, ramp), 8);
  FailWrites fail(-1, true);
  EXPECT_EQ(Insert(kNum, F64(kT0 + 70, 7.0)), HisWrite::kStored);
  EXPECT_EQ(g_failed.load(), 0);
  EXPECT_EQ(Times(ReadChain(kMonth, kNum, true).samples), Times(ramp));
}

// ---- page splits ------------------------------------------------------------------------

TEST_P(HisWriteTest, LateInsertsSplitPagesAndLoseNothing) {
  std::mt19937 rng(4711);
  std::uniform_real_distribution<double> val(0.0, 1000.0);
  std::map<QelTime, double> model;
  std::vector<CBaseVal> base;
  for (int i = 0; i < 2500; ++i) base.push_back(F64(kT0 + 100 + 20 * i, val(rng)));
  // One new page per call: feed the batch until all of it is consumed.
  for (size_t pos = 0; pos < base.size();) {
    int consumed = 0;
    std::vector<CBaseVal> rest(base.begin() + static_cast<long>(pos), base.end());
    const int stored = Save(kNum, rest, &consumed);
    ASSERT_GT(consumed, 0);
    ASSERT_EQ(stored, consumed);
    pos += static_cast<size_t>(consumed);
  }
  for (const CBaseVal& s : base) model[s.time] = s.value.f64;
  const size_t pages_before = ReadChain(kMonth, kNum, true).pages.size();
  ASSERT_GE(pages_before, 3u);

  // Late samples between the stored ones, at the start, and after the end.
  std::uniform_int_distribution<int> slot(0, 2499);
  for (int k = 0; k < 1200; ++k) {
    const QelTime t = kT0 + 100 + 20 * slot(rng) + 1 + static_cast<QelTime>(rng() % 19);
    if (model.count(t)) continue;
    const double v = val(rng);
    ASSERT_EQ(Insert(kNum, F64(t, v)), HisWrite::kStored) << k;
    model[t] = v;
  }
  for (QelTime t : {kT0 + 5, kT0 + 100 + 20 * 2500 + 7}) {
    ASSERT_EQ(Insert(kNum, F64(t, 1.5)), HisWrite::kStored);
    model[t] = 1.5;
  }

  const Chain c = ReadChain(kMonth, kNum, true);
  EXPECT_GT(c.pages.size(), pages_before);
  ASSERT_EQ(c.samples.size(), model.size());
  size_t i = 0;
  for (const auto& [t, v] : model) {
    ASSERT_EQ(c.samples[i].time, t) << i;
    EXPECT_EQ(c.samples[i].value.f64, v) << i;
    ++i;
  }
  CBaseVal last{};
  ASSERT_TRUE(store_->LastStoredValue(kNum, last));
  EXPECT_EQ(last.time, model.rbegin()->first);
}

TEST_P(HisWriteTest, LateSampleAfterAFullTailPageMakesTheNewLastPage) {
  std::mt19937 rng(99);
  std::vector<CBaseVal> batch;
  for (int i = 0; i < 40000; ++i) batch.push_back(F64(kT0 + 10 * i, static_cast<double>(rng())));
  int consumed = 0;
  const int stored = Save(kNum, batch, &consumed);
  // A bounded run of pages per call: the tail is full and the rest was not
  // taken.
  ASSERT_LT(stored, 40000);
  EXPECT_EQ(consumed, stored);
  Chain c = ReadChain(kMonth, kNum, true);
  const size_t pages = c.pages.size();
  ASSERT_GE(pages, 2u);
  ASSERT_EQ(static_cast<int>(c.samples.size()), stored);

  const QelTime t = c.samples.back().time + 5;
  ASSERT_EQ(Insert(kNum, F64(t, -1.0)), HisWrite::kStored);
  c = ReadChain(kMonth, kNum, true);
  ASSERT_EQ(c.pages.size(), pages + 1);
  ASSERT_EQ(static_cast<int>(c.samples.size()), stored + 1);
  EXPECT_EQ(c.samples.back().time, t);
  CBaseVal last{};
  ASSERT_TRUE(store_->LastStoredValue(kNum, last));
  EXPECT_EQ(last.time, t);
  // Archived samples go on behind it, on the new last page.
  EXPECT_EQ(Save(kNum, {F64(t + 10, 3.0)}), 1);
  EXPECT_EQ(ReadChain(kMonth, kNum, true).samples.back().time, t + 10);
}

// An append that fills many pages takes them in one call, behind an
// existing chain and as a new chain: every sample in order, each page
// linked and indexed, and so again after a reopen.
TEST_P(HisWriteTest, OneAppendTakesARunOfPages) {
  std::mt19937 rng(23);
  std::vector<CBaseVal> num, ints;
  for (int i = 0; i < 3000; ++i) {
    num.push_back(F64(kT0 + 10 * i, static_cast<double>(rng())));
    ints.push_back(I32(kT0 + 7 * i, static_cast<int32_t>(rng())));
  }
  ASSERT_EQ(Save(kNum, {num[0]}), 1);
  int consumed = 0;
  EXPECT_EQ(Save(kNum, std::vector<CBaseVal>(num.begin() + 1, num.end()), &consumed), 2999);
  EXPECT_EQ(consumed, 2999);
  EXPECT_EQ(Save(kInt, ints, &consumed, VT_INT32), 3000);
  EXPECT_EQ(consumed, 3000);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) Reopen();
    const Chain c = ReadChain(kMonth, kNum, true);
    EXPECT_GT(c.pages.size(), 3u);
    ASSERT_EQ(c.samples.size(), num.size());
    for (size_t i = 0; i < num.size(); ++i) {
      ASSERT_EQ(c.samples[i].time, num[i].time) << i;
      ASSERT_EQ(c.samples[i].value.f64, num[i].value.f64) << i;
    }
    const Chain ci = ReadChain(kMonth, kInt, true);
    EXPECT_GT(ci.pages.size(), 2u);
    ASSERT_EQ(ci.samples.size(), ints.size());
    for (size_t i = 0; i < ints.size(); ++i) {
      ASSERT_EQ(ci.samples[i].time, ints[i].time) << i;
      ASSERT_EQ(ci.samples[i].value.i32, ints[i].value.i32) << i;
    }
    CBaseVal last{};
    ASSERT_TRUE(store_->LastStoredValue(kNum, last));
    EXPECT_EQ(last.time, num.back().time);
  }
}

TEST_P(HisWriteTest, FailedWriteDuringASplitLosesNothing) {
  struct Case {
    const char* name;
    bool numeric;
    int fail;  // 0 the new page's write, 1 the old page's write, 2 every write
  };
  const Case cases[] = {
      {"numeric, new page", true, 0}, {"numeric, old page", true, 1}, {"numeric, all", true, 2},
      {"blob, new page", false, 0},   {"blob, old page", false, 1},   {"blob, all", false, 2},
  };
  std::mt19937 rng(5);
  uint32_t tag = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++tag;
    // Fill until the chain has a second page: the first one is then full.
    for (int i = 0; ReadChain(kMonth, tag, c.numeric).pages.size() < 2; ++i) {
      ASSERT_LT(i, 5000);
      if (c.numeric) {
        ASSERT_EQ(Save(tag, {F64(kT0 + 100 * (i + 1), static_cast<double>(rng()))}), 1);
      } else {
        ASSERT_EQ(store_->AppendVarSample(tag, VT_BLOB,
                                        Var(kT0 + 100 * (i + 1), VT_BLOB, RandomBytes(rng, 1000))),
                  HisWrite::kStored);
      }
    }
    const Chain before = ReadChain(kMonth, tag, c.numeric);
    const uint32_t full = before.pages[0];
    const uint32_t fresh = NextFreePage(kMonth);
    ASSERT_FALSE(PageInUse(kMonth, fresh));
    const QelTime t = kT0 + 150;  // between the first two items of the full page

    auto insert = [&]() {
      if (c.numeric) return Insert(tag, F64(t, 1e6));
      return store_->InsertVarSample(tag, VT_BLOB, Var(t, VT_BLOB, RandomBytes(rng, 1000)));
    };
    {
      const int64_t off = c.fail == 0 ? int64_t{fresh} * kPageSize : int64_t{full} * kPageSize;
      FailWrites fail(off, c.fail == 2);
      EXPECT_EQ(insert(), HisWrite::kFailed);
      EXPECT_GT(g_failed.load(), 0);
    }
    const Chain after = ReadChain(kMonth, tag, c.numeric);
    EXPECT_EQ(after.pages, before.pages);
    if (c.numeric) {
      EXPECT_EQ(Times(after.samples), Times(before.samples));
    } else {
      ASSERT_EQ(after.recs.size(), before.recs.size());
      for (size_t i = 0; i < after.recs.size(); ++i)
        EXPECT_EQ(std::memcmp(&after.recs[i], &before.recs[i], sizeof(CVarVal)), 0) << i;
    }
    // The new page went back to the volume.
    EXPECT_FALSE(PageInUse(kMonth, fresh));

    // Once writes work again the same insert splits the page.
    EXPECT_EQ(insert(), HisWrite::kStored);
    const Chain done = ReadChain(kMonth, tag, c.numeric);
    EXPECT_EQ(done.pages.size(), before.pages.size() + 1);
    EXPECT_EQ((c.numeric ? done.samples.size() : done.recs.size()),
              (c.numeric ? before.samples.size() : before.recs.size()) + 1);
  }
}

// ---- strings and blobs ----------------------------------------------------------------------

TEST_P(HisWriteTest, StringAndBlobRecordsAppendAndInsertInTimeOrder) {
  struct Step {
    const char* name;
    bool append;  // AppendVarSample, else InsertVarSample
    QelTime offset;
    const char* text;
    HisWrite expect;
  };
  const Step steps[] = {
      {"append", true, 100, "one", HisWrite::kStored},
      {"append", true, 200, "two", HisWrite::kStored},
      {"append", true, 300, "three", HisWrite::kStored},
      {"insert between", false, 150, "one and a half", HisWrite::kStored},
      {"insert before all", false, 50, "half", HisWrite::kStored},
      {"insert after all", false, 400, "four", HisWrite::kStored},
      {"append not newer than the end", true, 250, "late append", HisWrite::kStored},
      {"append same time as the end", true, 400, "four again", HisWrite::kStored},
      {"insert equal record", false, 200, "two", HisWrite::kStored},
      {"insert replaces same time", false, 300, "THREE", HisWrite::kStored},
      {"empty record", true, 500, "", HisWrite::kStored},
  };
  for (const uint8_t type : {VT_STRING, VT_BLOB}) {
    SCOPED_TRACE(type);
    const uint32_t tag = type == VT_STRING ? kStr : kBlob;
    std::map<QelTime, std::string> model;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      const CVarVal r = Var(kT0 + s.offset, type, s.text);
      const HisWrite rc = s.append ? store_->AppendVarSample(tag, type, r)
                                   : store_->InsertVarSample(tag, type, r);
      EXPECT_EQ(rc, s.expect);
      model[r.time] = s.text;
    }
    const Chain c = ReadChain(kMonth, tag, false);
    ASSERT_EQ(c.recs.size(), model.size());
    size_t i = 0;
    for (const auto& [t, text] : model) {
      EXPECT_EQ(c.recs[i].time, t);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.recs[i].data), c.recs[i].length), text);
      EXPECT_EQ(c.recs[i].type, type);
      ++i;
    }
  }
}

TEST_P(HisWriteTest, EqualVarRecordsAreNotWrittenAgain) {
  ASSERT_EQ(store_->AppendVarSample(kStr, VT_STRING, Var(kT0 + 10, VT_STRING, "abc", 2)), HisWrite::kStored);
  ASSERT_EQ(store_->AppendVarSample(kStr, VT_STRING, Var(kT0 + 20, VT_STRING, "")), HisWrite::kStored);
  FailWrites fail(-1, true);
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0 + 10, VT_STRING, "abc", 2)), HisWrite::kStored);
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0 + 20, VT_STRING, "")), HisWrite::kStored);
  EXPECT_EQ(g_failed.load(), 0);
  // A different quality, length or byte is a different record.
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0 + 10, VT_STRING, "abc", 3)), HisWrite::kFailed);
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0 + 10, VT_STRING, "abd", 2)), HisWrite::kFailed);
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0 + 20, VT_STRING, "x")), HisWrite::kFailed);
}

TEST_P(HisWriteTest, BlobInsertsSplitPagesAndLoseNothing) {
  std::mt19937 rng(8);
  std::map<QelTime, std::string> model;
  for (int i = 0; i < 24; ++i) {
    const QelTime t = kT0 + 100 * (i + 1);
    model[t] = RandomBytes(rng, 1000);
    ASSERT_EQ(store_->AppendVarSample(kBlob, VT_BLOB, Var(t, VT_BLOB, model[t])), HisWrite::kStored);
  }
  const size_t pages_before = ReadChain(kMonth, kBlob, false).pages.size();
  ASSERT_GE(pages_before, 6u);  // three incompressible blobs fill a page
  for (int k = 0; k < 30; ++k) {
    const QelTime t = kT0 + 10 + static_cast<QelTime>(rng() % 2500);
    model[t] = RandomBytes(rng, 1 + rng() % 1000);
    ASSERT_EQ(store_->InsertVarSample(kBlob, VT_BLOB, Var(t, VT_BLOB, model[t])), HisWrite::kStored) << k;
  }
  const Chain c = ReadChain(kMonth, kBlob, false);
  EXPECT_GT(c.pages.size(), pages_before);
  ASSERT_EQ(c.recs.size(), model.size());
  size_t i = 0;
  for (const auto& [t, bytes] : model) {
    EXPECT_EQ(c.recs[i].time, t);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.recs[i].data), c.recs[i].length), bytes);
    ++i;
  }
}

TEST_P(HisWriteTest, VarWritesRefuseBadInput) {
  CVarVal r = Var(kT0 + 10, VT_STRING, "x");
  EXPECT_EQ(store_->AppendVarSample(kStr, VT_FLOAT32, r), HisWrite::kFailed);
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_INT32, r), HisWrite::kFailed);
  r.length = 1001;
  EXPECT_EQ(store_->AppendVarSample(kStr, VT_STRING, r), HisWrite::kFailed);
  r = Var(kQelTimeMin - 10, VT_STRING, "x");
  EXPECT_EQ(store_->AppendVarSample(kStr, VT_STRING, r), HisWrite::kFailed);
  EXPECT_FALSE(ReadChain(kMonth, kStr, false).present);
  // The record's own type byte does not decide the type of a new chain.
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0 + 10, 0, "odd")), HisWrite::kStored);
  EXPECT_EQ(ReadChain(kMonth, kStr, false).recs.size(), 1u);
  set_->CloseAll();
  EXPECT_EQ(store_->InsertVarSample(kStr, VT_STRING, Var(kT0, VT_STRING, "x")), HisWrite::kNotVol);
  EXPECT_EQ(store_->AppendVarSample(kStr, VT_STRING, Var(kT0, VT_STRING, "x")), HisWrite::kFailed);
}

TEST_P(HisWriteTest, ConcurrentStringWritersKeepTheChainInOrder) {
  // Two writers of one tag, each in its own time order, reach the lock in
  // any order; whatever arrives behind the chain's end goes to its place.
  constexpr int kEach = 150;
  auto writer = [this](int parity) {
    for (int i = 0; i < kEach; ++i) {
      const QelTime t = kT0 + 10 * (2 * i + parity) + 1;
      const std::string text = "v" + std::to_string(2 * i + parity);
      if (store_->AppendVarSample(kStr, VT_STRING, Var(t, VT_STRING, text)) != HisWrite::kStored)
        ADD_FAILURE() << "append " << t - kT0;
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();
  const Chain c = ReadChain(kMonth, kStr, false);
  ASSERT_EQ(c.recs.size(), static_cast<size_t>(2 * kEach));
  for (int i = 0; i < 2 * kEach; ++i) {
    EXPECT_EQ(c.recs[i].time, kT0 + 10 * i + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.recs[i].data), c.recs[i].length),
              "v" + std::to_string(i));
  }
}

TEST_P(HisWriteTest, AppendsFollowTheChainPastALaggingLastPage) {
  // A crash between linking a new page and recording it leaves the entry
  // naming an earlier last page; appends must go to the chain's real end
  // and never re-link over the page that follows.
  struct Case {
    const char* name;
    bool numeric;
  };
  const Case cases[] = {{"numeric", true}, {"blob", false}};
  std::mt19937 rng(21);
  uint32_t tag = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++tag;
    QelTime t = kT0;
    auto append = [&]() {
      t += 100;
      if (c.numeric) return Save(tag, {F64(t, static_cast<double>(rng()))}) == 1;
      return store_->AppendVarSample(tag, VT_BLOB, Var(t, VT_BLOB, RandomBytes(rng, 1000))) == HisWrite::kStored;
    };
    while (ReadChain(kMonth, tag, c.numeric).pages.size() < 2) ASSERT_TRUE(append());
    const Chain before = ReadChain(kMonth, tag, c.numeric);
    {
      CVolSet::ReadScope lock(*set_);
      CVolData* vol = VolSetTestAccess::GetDataVol(*set_, kMonth, false);
      ASSERT_NE(vol, nullptr);
      ASSERT_TRUE(vol->SetLastPage(tag, before.pages[0]));
    }
    ASSERT_TRUE(append());
    const Chain after = ReadChain(kMonth, tag, c.numeric);  // also checks the entry's last page
    EXPECT_EQ(after.pages, before.pages);
    const size_t n_before = c.numeric ? before.samples.size() : before.recs.size();
    const size_t n_after = c.numeric ? after.samples.size() : after.recs.size();
    EXPECT_EQ(n_after, n_before + 1);
  }
}

// ---- archived batches ---------------------------------------------------------------------

TEST_P(HisWriteTest, BatchStopsAtTheMonthBoundary) {
  const QelTime end = MonthStart(2014, 3);
  std::vector<CBaseVal> batch;
  for (int i = -10; i < 10; ++i) batch.push_back(I32(end + 50 * i, i));
  int consumed = -1;
  EXPECT_EQ(Save(kInt, batch, &consumed, VT_INT32), 10);
  EXPECT_EQ(consumed, 10);
  const Chain feb = ReadChain(kMonth, kInt, true);
  ASSERT_EQ(feb.samples.size(), 10u);
  EXPECT_LT(feb.samples.back().time, end);
  EXPECT_FALSE(ReadChain(201403, kInt, true).present);

  std::vector<CBaseVal> rest(batch.begin() + consumed, batch.end());
  EXPECT_EQ(Save(kInt, rest, &consumed, VT_INT32), 10);
  EXPECT_EQ(consumed, 10);
  const Chain mar = ReadChain(201403, kInt, true);
  ASSERT_EQ(mar.samples.size(), 10u);
  EXPECT_EQ(mar.samples.front().time, end);
  CBaseVal last{};
  ASSERT_TRUE(store_->LastStoredValue(kInt, last));
  EXPECT_EQ(last.time, batch.back().time);
  EXPECT_EQ(last.value.i32, 9);
}

TEST_P(HisWriteTest, SkippedSamplesAreNotCountedAsStored) {
  ASSERT_EQ(Save(kNum, {F64(kT0 + 100, 1), F64(kT0 + 200, 2)}), 2);
  struct Case {
    const char* name;
    std::vector<QelTime> offsets;
    int stored;
    int consumed;
  };
  const Case cases[] = {
      {"all older", {10, 20, 150}, 0, 3},
      {"equal to the end, then newer", {200, 210, 220}, 2, 3},
      {"older, newer, repeated time", {5, 300, 300, 310}, 2, 4},
      {"newer after newer out of order", {400, 390, 500}, 2, 3},
  };
  size_t expect_total = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> batch;
    for (QelTime o : c.offsets) batch.push_back(F64(kT0 + o, static_cast<double>(o)));
    int consumed = -1;
    EXPECT_EQ(Save(kNum, batch, &consumed), c.stored);
    EXPECT_EQ(consumed, c.consumed);
    expect_total += static_cast<size_t>(c.stored);
    EXPECT_EQ(ReadChain(kMonth, kNum, true).samples.size(), expect_total);
  }
  // An empty run is nothing to do; a wrong type or tag 0 is refused.
  HisRunResult r = store_->SaveRealValues(kNum, VT_STRING, nullptr, 0);
  EXPECT_EQ(r.stored, 0);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(r.outcome, HisAppendOutcome::kStored) << "nothing to do is no failure";
  const CBaseVal s = F64(kT0 + 900, 1);
  r = store_->SaveRealValues(kNum, VT_STRING, &s, 1);
  EXPECT_EQ(r.stored, 0);
  EXPECT_EQ(r.outcome, HisAppendOutcome::kFailed);
  r = store_->SaveRealValues(0, VT_FLOAT64, &s, 1);
  EXPECT_EQ(r.stored, 0);
  EXPECT_EQ(r.outcome, HisAppendOutcome::kFailed);
}

TEST_P(HisWriteTest, BatchesConvertToTheTagsType) {
  // FLOAT64 samples of an INT32 tag are stored as INT32, truncated.
  EXPECT_EQ(Save(kInt, {F64(kT0 + 1, 2.9), F64(kT0 + 2, -7.9)}, nullptr, VT_INT32), 2);
  const Chain c = ReadChain(kMonth, kInt, true);
  ASSERT_EQ(c.samples.size(), 2u);
  EXPECT_EQ(c.samples[0].type, VT_INT32);
  EXPECT_EQ(c.samples[0].value.i32, 2);
  EXPECT_EQ(c.samples[1].value.i32, -7);
}

// ---- last stored values ----------------------------------------------------------------

TEST_P(HisWriteTest, RestartReadsTheLastStoredValues) {
  const QelTime mar = MonthStart(2014, 3);
  ASSERT_EQ(Save(kNum, {F64(kT0 + 10, 1.0), F64(kT0 + 20, 2.0)}), 2);
  ASSERT_EQ(Save(kNum, {F64(mar + 10, 3.0), F64(mar + 20, 4.25, 6)}), 2);
  // A later back-fill of the older month does not make it the newest.
  ASSERT_EQ(Save(kNum, {F64(kT0 + 30, 9.0)}), 1);
  ASSERT_EQ(Save(kInt, {I32(kT0 + 10, 5)}, nullptr, VT_INT32), 1);

  CVarVal s1 = Var(kT0 + 10, VT_STRING, "first");
  CVarVal s2 = Var(mar + 10, VT_STRING, "newest text", 4);
  ASSERT_EQ(store_->AppendVarSample(kStr, VT_STRING, s1), HisWrite::kStored);
  ASSERT_EQ(store_->AppendVarSample(kStr, VT_STRING, s2), HisWrite::kStored);
  std::mt19937 rng(3);
  CVarVal b1 = Var(kT0 + 10, VT_BLOB, RandomBytes(rng, 1000));
  ASSERT_EQ(store_->AppendVarSample(kBlob, VT_BLOB, b1), HisWrite::kStored);

  Reopen();

  CBaseVal v{};
  ASSERT_TRUE(store_->LastStoredValue(kNum, v));
  EXPECT_EQ(v.time, mar + 20);
  EXPECT_EQ(v.value.f64, 4.25);
  EXPECT_EQ(v.quality, 6);
  EXPECT_EQ(v.type, VT_FLOAT64);
  ASSERT_TRUE(store_->LastStoredValue(kInt, v));
  EXPECT_EQ(v.value.i32, 5);
  EXPECT_FALSE(store_->LastStoredValue(999, v));

  CVarVal r{};
  ASSERT_TRUE(store_->LastStoredVarValue(kStr, r));
  EXPECT_EQ(std::memcmp(&r, &s2, sizeof r), 0);
  ASSERT_TRUE(store_->LastStoredVarValue(kBlob, r));
  EXPECT_EQ(std::memcmp(&r, &b1, sizeof r), 0);
  EXPECT_FALSE(store_->LastStoredVarValue(kNum, r));  // a numeric chain is no string chain
  EXPECT_FALSE(store_->LastStoredVarValue(999, r));

  set_->CloseAll();
  EXPECT_FALSE(store_->LastStoredValue(kNum, v));
  EXPECT_EQ(Save(kNum, {F64(mar + 30, 1.0)}), 0);
}

TEST_P(HisWriteTest, LastStoredValueSkipsAnEmptyTailPage) {
  std::mt19937 rng(17);
  std::vector<CBaseVal> batch;
  for (int i = 0; i < 40000; ++i) batch.push_back(F64(kT0 + 10 * i, static_cast<double>(rng())));
  int consumed = 0;
  ASSERT_EQ(Save(kNum, std::vector<CBaseVal>(batch.begin(), batch.begin() + 1)), 1);
  const int stored = Save(kNum, std::vector<CBaseVal>(batch.begin() + 1, batch.end()), &consumed);
  ASSERT_GT(stored, 0);
  EXPECT_EQ(consumed, stored);
  {
    // A new page linked behind the tail whose samples never came (a crash
    // between the link and the page's first samples): it stays empty at the
    // chain's end.
    CVolSet::ReadScope lock(*set_);
    CVolData* vol = VolSetTestAccess::GetDataVol(*set_, kMonth, false);
    ASSERT_NE(vol, nullptr);
    TagDirEntry e;
    ASSERT_TRUE(vol->FindEntry(e, kNum));
    ASSERT_TRUE(vol->AppendPage(e, batch[1 + consumed].time));
  }
  const Chain c = ReadChain(kMonth, kNum, true);
  ASSERT_EQ(static_cast<int>(c.samples.size()), stored + 1);
  Reopen();
  CBaseVal v{};
  ASSERT_TRUE(store_->LastStoredValue(kNum, v));
  EXPECT_EQ(v.time, c.samples.back().time);
  // Writing goes on where the failed batch stopped.
  std::vector<CBaseVal> rest(batch.begin() + 1 + consumed, batch.end());
  EXPECT_GT(Save(kNum, rest), 0);
  EXPECT_GT(ReadChain(kMonth, kNum, true).samples.size(), c.samples.size());
}

}  // namespace
