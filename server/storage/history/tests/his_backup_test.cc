// Backup transfers: raw history copied from one volume set into another
// (numeric and string/blob, across page and month boundaries, into tags
// without a chain), compared sample by sample; the string/blob search modes;
// the numeric backup write's runs (chain start, month end, conversion, time
// checks, stored times, full pages); the string/blob backup write through the
// current value; and backup samples merged into a tag's real-time record
// reaching the pages together with what the server held.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/history/tests/his_test_util.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/vol_set_access.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr uint32_t kNum = 11;   // FLOAT64
constexpr uint32_t kInt = 12;   // INT32
constexpr uint32_t kStr = 21;   // STRING
constexpr uint32_t kBlob = 22;  // BLOB

using hisfix::F64;
using hisfix::I32;
using hisfix::MonthStart;
using hisfix::NumberedTagDef;
using hisfix::RandomBytes;
using hisfix::RandomText;
using hisfix::Var;

const QelTime kJan = MonthStart(2014, 1);
const QelTime kFeb = MonthStart(2014, 2);
const QelTime kMar = MonthStart(2014, 3);
const QelTime kApr = MonthStart(2014, 4);

// Samples of a run that no straight line fits, with a quality now and then.
std::vector<CBaseVal> Wiggle(QelTime from, int n, QelTime every, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<CBaseVal> s;
  for (int i = 0; i < n; ++i) {
    const double v = (i % 2 ? 100.0 : -50.0) + static_cast<double>(rng() % 100000) / 7.0;
    s.push_back(F64(from + i * every, v, i % 7 == 0 ? 3 : 0));
  }
  return s;
}

void ExpectSameSample(const CBaseVal& got, const CBaseVal& want) {
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.quality, want.quality);
  EXPECT_EQ(std::memcmp(got.value.raw, want.value.raw, 8), 0)
      << "at " << want.time << ": " << got.value.f64 << " vs " << want.value.f64;
}

void ExpectSameRecord(const CVarVal& got, const CVarVal& want) {
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.quality, want.quality);
  ASSERT_EQ(got.length, want.length) << "at " << want.time;
  EXPECT_EQ(std::memcmp(got.data, want.data, want.length), 0) << "at " << want.time;
}

// One server's storage: folder, tag index, real-time table and volume set.
struct Db {
  qel_test::TempDir tmp{"qel_hisbackup"};
  std::string dir;
  CTagNameIdx idx;
  CRealTagTab rt;
  std::unique_ptr<CVolSet> vs;
  std::unique_ptr<CHisStore> hs;

  Db() : dir(tmp.Dir()) {}
  ~Db() {
    hs.reset();
    vs.reset();
  }
  bool Open() {
    for (const t_qeltag& d : {NumberedTagDef(kNum, VT_FLOAT64), NumberedTagDef(kInt, VT_INT32),
                              NumberedTagDef(kStr, VT_STRING), NumberedTagDef(kBlob, VT_BLOB)}) {
      idx.AddDefs(&d, 1);
      if (!rt.AddTag(d)) return false;
    }
    vs = std::make_unique<CVolSet>();
    hs = std::make_unique<CHisStore>(*vs);
    return !dir.empty() && vs->Open(nullptr, nullptr, &rt, &idx, 1, 1, dir.c_str());
  }
};

// What a month's chain of one tag holds, read page by page from the volume.
struct Chain {
  std::vector<uint32_t> pages;
  std::vector<int> counts;  // samples or records per page
  std::vector<CBaseVal> samples;
  std::vector<CVarVal> recs;
};

class HisBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&hisfix::PlentyOfDisk);
    src_ = std::make_unique<Db>();
    dst_ = std::make_unique<Db>();
    ASSERT_TRUE(src_->Open());
    ASSERT_TRUE(dst_->Open());
  }
  void TearDown() override {
    src_.reset();
    dst_.reset();
    qel::seam::SetDiskFree(nullptr);
  }

  // Archived batches, as the real-time table writes them.
  static void Store(Db& db, uint32_t tag, int type, const std::vector<CBaseVal>& s) {
    hisfix::StoreArchived(*db.hs, tag, type, s);
  }
  static void StoreVar(Db& db, uint32_t tag, int type, const std::vector<CVarVal>& recs) {
    for (const CVarVal& r : recs) ASSERT_EQ(db.hs->AppendVarSample(tag, type, r), HisWrite::kStored);
  }

  // The tools' read loop: `batch` records a call from t on, the next call
  // from the last one's time plus `advance`, until nothing more comes.
  template <class Rec, class Read>
  static std::vector<Rec> ReadAll(QelTime t, int batch, QelTime advance, Read read) {
    std::vector<Rec> all;
    std::vector<Rec> buf(static_cast<size_t>(batch));
    for (int calls = 0; calls < 10000; ++calls) {
      int n = -1;
      const HisRead rc = read(t, buf.data(), batch, &n);
      if (rc != HisRead::kOk) {
        EXPECT_EQ(rc, kHisNoData);
        EXPECT_EQ(n, 0);
        break;
      }
      EXPECT_GT(n, 0);
      all.insert(all.end(), buf.begin(), buf.begin() + n);
      t = buf[static_cast<size_t>(n) - 1].time + advance;
    }
    return all;
  }
  // The tool's numeric read: from t on, 1024 at a time.
  static std::vector<CBaseVal> ReadAllNum(Db& db, uint32_t tag, QelTime t) {
    return ReadAll<CBaseVal>(t, 1024, 1, [&](QelTime from, CBaseVal* out, int cap, int* n) {
      return db.hs->GetHisBaseYbVal(tag, from, out, cap, n);
    });
  }
  // The tool's string/blob read: the records after t, 32 at a time.
  static std::vector<CVarVal> ReadAllVar(Db& db, uint32_t tag, QelTime t) {
    return ReadAll<CVarVal>(t, 32, 0, [&](QelTime after, CVarVal* out, int cap, int* n) {
      return db.hs->VarBakRead(tag, after, out, cap, n);
    });
  }

  // The numeric backup write's loop: again and again from the first sample
  // not yet dealt with, while a call takes some. The samples dealt with.
  static size_t WriteAllNum(Db& db, uint32_t tag, int type, const CBaseVal* s, size_t n,
                            int* calls = nullptr) {
    size_t i = 0;
    int k = 0;
    while (i < n) {
      int c = -1;
      const bool ok = db.hs->WriteHisBaseYbVals(tag, type, s + i, static_cast<int>(n - i), &c);
      ++k;
      if (!ok) {
        EXPECT_EQ(c, 0);
        break;
      }
      EXPECT_GT(c, 0);
      i += static_cast<size_t>(c);
    }
    if (calls != nullptr) *calls = k;
    return i;
  }

  // A backup restore of numeric samples: each is offered to the tag's
  // real-time record; a run of samples whose place is already in the pages
  // is written there.
  static void Restore(Db& db, uint32_t tag, int type, const std::vector<CBaseVal>& s, QelTime now) {
    size_t i = 0;
    while (i < s.size()) {
      HisBatch batch{};
      uint8_t rc = kRtBadTime;
      const bool found = db.rt.WithNumeric(tag, [&](TagRtRecord& r) {
        rc = r.WriteBaseYb(s[i], &batch, now);
      });
      if (found && rc == kRtOk) {
        if (batch.count > 0) db.rt.WriteOut(*db.hs, batch);
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < s.size()) {
        uint8_t next = kRtBadTime;
        HisBatch probe{};
        // Only a probe: a sample older than the in-memory part leaves the
        // record unchanged.
        db.rt.WithNumeric(tag, [&](TagRtRecord& r) {
          TagRtRecord copy = r;
          next = copy.WriteBaseYb(s[j], &probe, now);
        });
        if (next != kRtBadTime) break;
        ++j;
      }
      ASSERT_EQ(WriteAllNum(db, tag, type, s.data() + i, j - i), j - i);
      i = j;
    }
  }

  // Walks the tag's chain of a month and checks what every writer keeps:
  // strictly ascending times, the entry's last page at the chain's end.
  static Chain ChainOf(Db& db, uint32_t month, uint32_t tag, bool numeric) {
    Chain c;
    CVolSet::ReadScope lock(*db.vs);
    CVolData* vol = VolSetTestAccess::GetDataVol(*db.vs, month, false);
    if (vol == nullptr) return c;
    TagDirEntry e;
    if (!vol->FindEntry(e, tag)) return c;
    auto nb = std::make_unique<CHisPageBuf>();
    auto vb = std::make_unique<CHisVarBuf>();
    QelTime prev = INT64_MIN;
    for (uint32_t page = e.firstPage; ChainContinues(*vol, page);) {
      if (c.pages.size() > 10000) {
        ADD_FAILURE() << "chain loops";
        break;
      }
      uint8_t* img = numeric ? nb->Page() : vb->Page();
      EXPECT_EQ(vol->ReadPage(page, img, true), 0u);
      const bool ok = numeric ? nb->Check(tag) && nb->Unpack() : vb->Check(tag) && vb->Unpack();
      EXPECT_TRUE(ok) << "page " << page;
      if (!ok) break;
      const int n = numeric ? nb->Count() : vb->Count();
      for (int i = 0; i < n; ++i) {
        const QelTime t = numeric ? nb->Samples()[i].time : vb->Records()[i].time;
        EXPECT_GT(t, prev) << "page " << page << " item " << i;
        prev = t;
        if (numeric) {
          c.samples.push_back(nb->Samples()[i]);
        } else {
          c.recs.push_back(vb->Records()[i]);
        }
      }
      c.pages.push_back(page);
      c.counts.push_back(n);
      HisPageHeader h;
      std::memcpy(&h, img, sizeof h);
      page = h.next;
    }
    if (!c.pages.empty()) {
      EXPECT_EQ(e.lastPage, c.pages.back());
    }
    return c;
  }

  // A chain of one page filled until it takes no more samples.
  static std::vector<CBaseVal> FullPage(Db& db, uint32_t tag, QelTime from, QelTime every) {
    std::vector<CBaseVal> stored;
    CVolSet::ReadScope lock(*db.vs);
    CVolData* vol = VolSetTestAccess::GetDataVol(*db.vs, CVolSet::MonthOf(from), true);
    EXPECT_NE(vol, nullptr);
    if (vol == nullptr) return stored;
    TagDirEntry e;
    EXPECT_TRUE(vol->GetEntry(e, tag, VT_FLOAT64, true, from));
    auto b = std::make_unique<CHisPageBuf>();
    EXPECT_EQ(vol->ReadPage(e.firstPage, b->Page(), true), 0u);
    EXPECT_TRUE(b->Check(tag) && b->Unpack());
    std::vector<CBaseVal> more = Wiggle(from, 40000, every, 7);
    size_t i = 0;
    while (i < more.size()) {
      const int took = b->AppendSamples(more.data() + i, 64);
      if (took <= 0) break;
      i += static_cast<size_t>(took);
    }
    EXPECT_LE(b->Room(), 0);
    EXPECT_EQ(vol->WritePage(e.firstPage, b->Page(), true), 0u);
    stored.assign(b->Samples(), b->Samples() + b->Count());
    return stored;
  }

  std::unique_ptr<Db> src_;
  std::unique_ptr<Db> dst_;
};

// ---- round trips between two volume sets ----------------------------------------------

TEST_F(HisBackupTest, NumericRoundTripAcrossMonthsAndPages) {
  std::vector<CBaseVal> jan = Wiggle(kJan + 600, 1500, 600, 1);
  std::vector<CBaseVal> feb = Wiggle(kFeb + 600, 1500, 600, 2);
  Store(*src_, kNum, VT_FLOAT64, jan);
  Store(*src_, kNum, VT_FLOAT64, feb);
  // The newest samples still wait in the source's real-time table.
  const std::vector<CBaseVal> pend = {F64(kMar + 100, 1.5), F64(kMar + 200, -2.5, 1)};
  ASSERT_TRUE(src_->rt.WithNumeric(kNum, [&](TagRtRecord& r) {
    r.pendingCount = 2;
    r.pending[0] = pend[0];
    r.pending[1] = pend[1];
    r.current = F64(kMar + 300, 9.0);
  }));
  std::vector<CBaseVal> want = jan;
  want.insert(want.end(), feb.begin(), feb.end());
  want.insert(want.end(), pend.begin(), pend.end());

  const Chain src_jan = ChainOf(*src_, 201401, kNum, true);
  const Chain src_feb = ChainOf(*src_, 201402, kNum, true);
  ASSERT_GE(src_jan.pages.size(), 2u) << "the read must cross a page boundary";

  const std::vector<CBaseVal> got = ReadAllNum(*src_, kNum, kJan);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameSample(got[i], want[i]);
  }

  // Into a tag that has no chain on the other side yet.
  ASSERT_EQ(WriteAllNum(*dst_, kNum, VT_FLOAT64, got.data(), got.size()), got.size());
  const Chain dst_jan = ChainOf(*dst_, 201401, kNum, true);
  const Chain dst_feb = ChainOf(*dst_, 201402, kNum, true);
  const Chain dst_mar = ChainOf(*dst_, 201403, kNum, true);
  EXPECT_EQ(dst_jan.samples.size(), jan.size());
  EXPECT_EQ(dst_feb.samples.size(), feb.size());
  EXPECT_EQ(dst_mar.samples.size(), pend.size());
  // Copied history fills its pages as the archive writer does.
  EXPECT_GE(dst_jan.pages.size(), 2u);
  EXPECT_LE(dst_jan.pages.size(), src_jan.pages.size() + 1);
  EXPECT_LE(dst_feb.pages.size(), src_feb.pages.size() + 1);

  const std::vector<CBaseVal> back = ReadAllNum(*dst_, kNum, kJan);
  ASSERT_EQ(back.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameSample(back[i], want[i]);
  }
  // The restored server starts from the copied history's newest sample.
  CBaseVal last{};
  ASSERT_TRUE(dst_->hs->LastStoredValue(kNum, last));
  ExpectSameSample(last, pend.back());

  // A second copy changes nothing: every time is stored already.
  ASSERT_EQ(WriteAllNum(*dst_, kNum, VT_FLOAT64, got.data(), got.size()), got.size());
  EXPECT_EQ(ChainOf(*dst_, 201401, kNum, true).pages, dst_jan.pages);
  EXPECT_EQ(ReadAllNum(*dst_, kNum, kJan).size(), want.size());
}

TEST_F(HisBackupTest, StringAndBlobRoundTripAcrossMonthsAndPages) {
  std::mt19937 rng(5);
  struct TagCase {
    uint32_t tag;
    uint8_t type;
  };
  for (const TagCase tc : {TagCase{kStr, VT_STRING}, TagCase{kBlob, VT_BLOB}}) {
    SCOPED_TRACE(tc.tag);
    std::vector<CVarVal> recs;
    for (QelTime base : {kJan, kFeb}) {
      for (int i = 0; i < 30; ++i) {
        const size_t len = tc.type == VT_STRING ? 300 + rng() % 600 : rng() % 1001;
        const std::string bytes =
            tc.type == VT_STRING ? RandomText(rng, len) : RandomBytes(rng, len);
        recs.push_back(Var(base + 1000 + i * 3000, tc.type, bytes, i % 5 == 0 ? 2 : 0));
      }
    }
    StoreVar(*src_, tc.tag, tc.type, recs);
    ASSERT_GE(ChainOf(*src_, 201401, tc.tag, false).pages.size(), 3u);

    const std::vector<CVarVal> got = ReadAllVar(*src_, tc.tag, kJan);
    ASSERT_EQ(got.size(), recs.size()) << "every page and month is read";
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSameRecord(got[i], recs[i]);
    }

    // Written in the tool's chunks into a tag with no chain yet.
    for (size_t i = 0; i < got.size(); i += 7) {
      const int n = static_cast<int>(std::min<size_t>(7, got.size() - i));
      int count = -1;
      EXPECT_EQ(dst_->hs->VarBakWrite(tc.tag, got.data() + i, n, &count), HisVarBackup::kDone);
      EXPECT_EQ(count, n);
    }
    EXPECT_GE(ChainOf(*dst_, 201401, tc.tag, false).pages.size(), 3u);
    EXPECT_EQ(ChainOf(*dst_, 201402, tc.tag, false).recs.size(), 30u);
    const std::vector<CVarVal> back = ReadAllVar(*dst_, tc.tag, kJan);
    ASSERT_EQ(back.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSameRecord(back[i], recs[i]);
    }
    CVarVal cur{};
    ASSERT_EQ(dst_->rt.GetVar(tc.tag, cur), kRtOk);
    ExpectSameRecord(cur, recs.back());
  }
}

// ---- string and blob reads ----------------------------------------------------------------

TEST_F(HisBackupTest, ReadHisVarFindsTheRecordAtOrAfterAnInstant) {
  // January and April hold the tag; February only another tag; March has no
  // volume at all. Records of 900 random bytes: a few fill a page.
  std::mt19937 rng(9);
  std::vector<CVarVal> jan;
  std::vector<CVarVal> apr;
  for (int i = 0; i < 12; ++i) jan.push_back(Var(kJan + 500 + i * 100, VT_BLOB, RandomBytes(rng, 900)));
  for (int i = 0; i < 3; ++i) apr.push_back(Var(kApr + 700 + i * 100, VT_BLOB, RandomBytes(rng, 900)));
  StoreVar(*src_, kBlob, VT_BLOB, jan);
  StoreVar(*src_, kStr, VT_STRING, {Var(kFeb + 10, VT_STRING, "feb")});
  StoreVar(*src_, kBlob, VT_BLOB, apr);
  const Chain c = ChainOf(*src_, 201401, kBlob, false);
  ASSERT_GE(c.pages.size(), 2u);
  const size_t first_page = static_cast<size_t>(c.counts[0]);
  ASSERT_LT(first_page, jan.size());

  struct Case {
    const char* name;
    uint32_t mode;
    QelTime t;
    HisRead rc;
    QelTime want;
  };
  const Case cases[] = {
      {"at, exact", 1, jan[3].time, kHisOk, jan[3].time},
      {"at, between records", 1, jan[3].time + 1, kHisNoData, 0},
      {"after", 2, jan[3].time, kHisOk, jan[4].time},
      {"after, across the page end", 2, jan[first_page - 1].time, kHisOk, jan[first_page].time},
      {"after, across months without the tag or a volume", 2, jan.back().time, kHisOk, apr[0].time},
      {"after, from before the oldest month", 2, kJan - 50000, kHisOk, jan[0].time},
      {"either, exact", 3, jan[3].time, kHisOk, jan[3].time},
      {"either, between records", 3, jan[3].time + 1, kHisOk, jan[4].time},
      {"after the newest", 2, apr.back().time, kHisNoData, 0},
      {"at, in a month without the tag", 1, kFeb + 10, kHisNoData, 0},
      {"neither", 0, jan[3].time, kHisNoData, 0},
      {"before 2010", 2, kQelTimeMin - 1, kHisBadTime, 0},
      {"after 2350", 1, kQelTimeMax + 1, kHisBadTime, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CVarVal out{};
    out.time = -1;
    EXPECT_EQ(src_->hs->ReadHisVar(kBlob, k.t, k.mode, out), k.rc);
    if (k.rc == kHisOk) {
      EXPECT_EQ(out.time, k.want);
      const auto& all = k.want >= kApr ? apr : jan;
      for (const CVarVal& r : all) {
        if (r.time == k.want) ExpectSameRecord(out, r);
      }
    } else {
      EXPECT_EQ(out.time, -1) << "nothing copied out";
    }
  }
}

TEST_F(HisBackupTest, VarBakReadClearsTailsAndNeverRepeats) {
  std::vector<CVarVal> recs;
  for (int i = 0; i < 40; ++i) {
    recs.push_back(Var(kJan + 100 + i * 10, VT_STRING, std::string(static_cast<size_t>(i * 20), 'x')));
  }
  StoreVar(*src_, kStr, VT_STRING, recs);
  for (int cap : {1, 5, 32}) {
    SCOPED_TRACE(cap);
    std::vector<CVarVal> out(static_cast<size_t>(cap));
    QelTime t = kJan;
    size_t seen = 0;
    for (int calls = 0; calls < 100; ++calls) {
      for (CVarVal& r : out) std::memset(&r, 0xAA, sizeof r);
      int n = -1;
      const HisRead rc = src_->hs->VarBakRead(kStr, t, out.data(), cap, &n);
      if (rc == kHisNoData) {
        EXPECT_EQ(n, 0);
        break;
      }
      ASSERT_EQ(rc, kHisOk);
      ASSERT_GT(n, 0);
      ASSERT_LE(n, cap);
      for (int i = 0; i < n; ++i) {
        const CVarVal& r = out[static_cast<size_t>(i)];
        ASSERT_LT(seen, recs.size());
        EXPECT_GT(r.time, t);
        ExpectSameRecord(r, recs[seen++]);
        for (int b = r.length; b < kVarDataMax; ++b) ASSERT_EQ(r.data[b], 0) << "byte " << b;
        t = r.time;
      }
    }
    EXPECT_EQ(seen, recs.size());
  }
  int n = -1;
  CVarVal one{};
  EXPECT_EQ(src_->hs->VarBakRead(kStr, kJan, &one, 0, &n), kHisFail);
  EXPECT_EQ(n, 0);
}

// ---- numeric backup writes ------------------------------------------------------------------

TEST_F(HisBackupTest, RunGoesOnAfterTheChainStart) {
  const std::vector<CBaseVal> s = Wiggle(kFeb + 100, 5, 10, 3);
  int count = -1;
  EXPECT_TRUE(dst_->hs->WriteHisBaseYbVals(kNum, VT_FLOAT64, s.data(), 5, &count));
  EXPECT_EQ(count, 5);
  const Chain c = ChainOf(*dst_, 201402, kNum, true);
  ASSERT_EQ(c.samples.size(), 5u);
  for (size_t i = 0; i < s.size(); ++i) ExpectSameSample(c.samples[i], s[i]);
}

TEST_F(HisBackupTest, RunStopsAtTheMonthEnd) {
  std::vector<CBaseVal> s = Wiggle(kFeb - 30, 3, 10, 4);  // the last seconds of January
  const std::vector<CBaseVal> feb = Wiggle(kFeb, 2, 10, 5);
  s.insert(s.end(), feb.begin(), feb.end());
  for (bool chain_exists : {false, true}) {
    SCOPED_TRACE(chain_exists);
    const uint32_t tag = chain_exists ? kInt : kNum;
    const int type = chain_exists ? VT_INT32 : VT_FLOAT64;
    if (chain_exists) Store(*dst_, tag, type, {I32(kJan + 10, 1)});
    int count = -1;
    EXPECT_TRUE(dst_->hs->WriteHisBaseYbVals(tag, type, s.data(), 5, &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ChainOf(*dst_, 201401, tag, true).samples.size(), chain_exists ? 4u : 3u);
    EXPECT_TRUE(ChainOf(*dst_, 201402, tag, true).samples.empty());
    EXPECT_TRUE(dst_->hs->WriteHisBaseYbVals(tag, type, s.data() + 3, 2, &count));
    EXPECT_EQ(count, 2);
    const Chain c = ChainOf(*dst_, 201402, tag, true);
    ASSERT_EQ(c.samples.size(), 2u);
    EXPECT_EQ(c.samples[0].time, kFeb);
  }
}

TEST_F(HisBackupTest, RunIsConvertedToTheTagsType) {
  struct Case {
    uint32_t tag;
    int type;
    CBaseVal in;
    uint8_t type_out;
    int64_t i_out;   // INT32 tags
    double d_out;    // FLOAT64 tags
  };
  const Case cases[] = {
      {kInt, VT_INT32, F64(kFeb + 10, 2.7), VT_INT32, 2, 0},
      {kInt, VT_INT32, F64(kFeb + 20, -3.9), VT_INT32, -3, 0},
      {kInt, VT_INT32, F64(kFeb + 30, 1e12), VT_INT32, INT32_MAX, 0},
      {kInt, VT_INT32, I32(kFeb + 40, 7), VT_INT32, 7, 0},
      {kNum, VT_FLOAT64, I32(kFeb + 10, -5), VT_FLOAT64, 0, -5.0},
      {kNum, VT_FLOAT64, F64(kFeb + 20, 0.25), VT_FLOAT64, 0, 0.25},
  };
  // Per tag in one run: the chain's first sample and the ones after it.
  for (uint32_t tag : {kInt, kNum}) {
    std::vector<CBaseVal> run;
    int type = 0;
    for (const Case& k : cases) {
      if (k.tag != tag) continue;
      run.push_back(k.in);
      type = k.type;
    }
    ASSERT_EQ(WriteAllNum(*dst_, tag, type, run.data(), run.size()), run.size());
  }
  const Chain ci = ChainOf(*dst_, 201402, kInt, true);
  const Chain cn = ChainOf(*dst_, 201402, kNum, true);
  size_t ii = 0;
  size_t in = 0;
  for (const Case& k : cases) {
    const Chain& c = k.tag == kInt ? ci : cn;
    size_t& at = k.tag == kInt ? ii : in;
    ASSERT_LT(at, c.samples.size());
    const CBaseVal& s = c.samples[at++];
    SCOPED_TRACE(s.time);
    EXPECT_EQ(s.time, k.in.time);
    EXPECT_EQ(s.type, k.type_out);
    if (k.type_out == VT_INT32) {
      EXPECT_EQ(s.value.i32, k.i_out);
    } else {
      EXPECT_EQ(s.value.f64, k.d_out);
    }
  }
}

TEST_F(HisBackupTest, RunTimesMustBeInRangeAndAscending) {
  const QelTime t = kFeb + 1000;
  const CBaseVal bad_low = F64(kQelTimeMin - 1, 1);
  const CBaseVal bad_high = F64(kQelTimeMax + 1, 1);
  struct Case {
    const char* name;
    std::vector<CBaseVal> run;
    std::vector<int> counts;  // per call until one returns false (-1) or all are done
    std::vector<QelTime> stored;
  };
  const Case cases[] = {
      {"first before 2010", {bad_low, F64(t, 1)}, {-1}, {}},
      {"first after 2350", {bad_high}, {-1}, {}},
      {"one out of order", {F64(t, 1), F64(t + 30, 3), F64(t + 10, 2), F64(t + 40, 4)}, {2, 2},
       {t, t + 10, t + 30, t + 40}},
      {"out of range later on", {F64(t, 1), F64(t + 10, 2), bad_high, F64(t + 20, 3)}, {2, -1},
       {t, t + 10}},
      {"repeated time", {F64(t, 1), F64(t, 9), F64(t + 10, 2)}, {3}, {t, t + 10}},
  };
  uint32_t tag = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++tag;
    size_t at = 0;
    for (int want : k.counts) {
      int count = -1;
      const bool ok = dst_->hs->WriteHisBaseYbVals(tag, VT_FLOAT64, k.run.data() + at,
                                                   static_cast<int>(k.run.size() - at), &count);
      if (want < 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(count, 0);
        break;
      }
      EXPECT_TRUE(ok);
      EXPECT_EQ(count, want);
      at += static_cast<size_t>(std::max(count, 0));
    }
    std::vector<QelTime> times;
    for (const CBaseVal& s : ChainOf(*dst_, 201402, tag, true).samples) times.push_back(s.time);
    EXPECT_EQ(times, k.stored);
  }
  int count = -1;
  EXPECT_FALSE(dst_->hs->WriteHisBaseYbVals(kNum, VT_STRING, &cases[2].run[0], 1, &count));
  EXPECT_FALSE(dst_->hs->WriteHisBaseYbVals(0, VT_FLOAT64, &cases[2].run[0], 1, &count));
  EXPECT_FALSE(dst_->hs->WriteHisBaseYbVals(kNum, VT_FLOAT64, &cases[2].run[0], 0, &count));
  EXPECT_EQ(count, 0);
}

TEST_F(HisBackupTest, StoredTimesAreCountedAndLeftAlone) {
  const QelTime t = kFeb + 1000;
  Store(*dst_, kNum, VT_FLOAT64, {F64(t, 1), F64(t + 10, 2), F64(t + 20, 3)});
  const std::vector<CBaseVal> run = {F64(t, 9), F64(t + 10, 9, 4), F64(t + 15, 5), F64(t + 30, 6)};
  int count = -1;
  EXPECT_TRUE(dst_->hs->WriteHisBaseYbVals(kNum, VT_FLOAT64, run.data(), 4, &count));
  EXPECT_EQ(count, 4);
  const Chain c = ChainOf(*dst_, 201402, kNum, true);
  const std::vector<CBaseVal> want = {F64(t, 1), F64(t + 10, 2), F64(t + 15, 5), F64(t + 20, 3),
                                      F64(t + 30, 6)};
  ASSERT_EQ(c.samples.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ExpectSameSample(c.samples[i], want[i]);
}

TEST_F(HisBackupTest, FullPageTakesOneSampleAndTheNextCallTheRest) {
  const QelTime t = kFeb + 1000;
  struct Case {
    const char* name;
    bool inside;  // between stored samples, else after the chain's end
  };
  for (const Case k : {Case{"inside the chain", true}, Case{"past the chain's end", false}}) {
    SCOPED_TRACE(k.name);
    const uint32_t tag = k.inside ? 201 : 202;
    const std::vector<CBaseVal> stored = FullPage(*dst_, tag, t, 10);
    ASSERT_GT(stored.size(), 100u);
    const QelTime base = k.inside ? stored[50].time + 1 : stored.back().time + 10;
    const std::vector<CBaseVal> run = {F64(base, 0.5), F64(base + 2, 0.75), F64(base + 4, 1.0)};
    int count = -1;
    EXPECT_TRUE(dst_->hs->WriteHisBaseYbVals(tag, VT_FLOAT64, run.data(), 3, &count));
    EXPECT_EQ(count, 1);
    Chain c = ChainOf(*dst_, 201402, tag, true);
    ASSERT_EQ(c.pages.size(), 2u);
    if (!k.inside) {
      EXPECT_EQ(c.counts[0], static_cast<int>(stored.size())) << "the full page stays as it was";
      EXPECT_EQ(c.counts[1], 1);
    }
    EXPECT_TRUE(dst_->hs->WriteHisBaseYbVals(tag, VT_FLOAT64, run.data() + 1, 2, &count));
    EXPECT_EQ(count, 2);
    c = ChainOf(*dst_, 201402, tag, true);
    std::vector<CBaseVal> want = stored;
    want.insert(want.end(), run.begin(), run.end());
    std::sort(want.begin(), want.end(),
              [](const CBaseVal& a, const CBaseVal& b) { return a.time < b.time; });
    ASSERT_EQ(c.samples.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ExpectSameSample(c.samples[i], want[i]);
  }
}

TEST_F(HisBackupTest, SamplesThatPackWellFillEachPageInAFewCalls) {
  // Whole numbers below 256: most bytes of each value are zero, so a page
  // holds several times the room for samples that would not pack at all.
  std::mt19937 rng(11);
  std::vector<CBaseVal> s;
  for (int i = 0; i < 20000; ++i) s.push_back(F64(kFeb + 10 + i * 10, static_cast<double>(rng() % 256)));
  int calls = 0;
  for (size_t done = 0; done < s.size() && calls < 20000; ++calls) {
    int count = -1;
    ASSERT_TRUE(dst_->hs->WriteHisBaseYbVals(kNum, VT_FLOAT64, s.data() + done, static_cast<int>(s.size() - done),
                                             &count));
    ASSERT_GT(count, 0);
    done += static_cast<size_t>(count);
  }
  const Chain c = ChainOf(*dst_, 201402, kNum, true);
  ASSERT_EQ(c.samples.size(), s.size());
  for (size_t i = 0; i < s.size(); ++i) ExpectSameSample(c.samples[i], s[i]);
  ASSERT_GE(c.pages.size(), 3u);
  // Every page but the last is full, and each took a few calls, not the
  // two dozen that filling it by the worst-case room takes.
  for (size_t p = 1; p + 1 < c.pages.size(); ++p) EXPECT_GE(c.counts[p] * 10, c.counts[0] * 9) << "page " << p;
  EXPECT_LE(calls, static_cast<int>(c.pages.size()) * 8) << c.pages.size() << " pages";
}

// ---- numeric reads ----------------------------------------------------------------------------

TEST_F(HisBackupTest, GetHisBaseYbValEdges) {
  CBaseVal out[8];
  int n = -1;
  EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, kQelTimeMin - 1, out, 8, &n), kHisBadTime);
  EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, kQelTimeMax + 1, out, 8, &n), kHisBadTime);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, kJan, out, 0, &n), kHisFail);

  // No data volume at all: only what waits in memory, or nothing.
  EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, kJan, out, 8, &n), kHisNoData);
  ASSERT_TRUE(dst_->rt.WithNumeric(kNum, [&](TagRtRecord& r) {
    r.pendingCount = 2;
    r.pending[0] = F64(kFeb + 10, 1);
    r.pending[1] = F64(kFeb + 20, 2);
    r.current = F64(kFeb + 30, 3);
  }));
  EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, kJan, out, 8, &n), HisRead::kOk);
  ASSERT_EQ(n, 2) << "pending samples only, not the current value";
  EXPECT_EQ(out[0].time, kFeb + 10);
  EXPECT_EQ(out[1].time, kFeb + 20);

  // Stored samples first; a pending sample of a stored time comes once.
  Store(*dst_, kNum, VT_FLOAT64, {F64(kJan + 10, 5), F64(kJan + 20, 6), F64(kFeb + 10, 1)});
  struct Case {
    QelTime t;
    int cap;
    std::vector<QelTime> want;
  };
  const Case cases[] = {
      {kJan, 8, {kJan + 10, kJan + 20, kFeb + 10, kFeb + 20}},
      {kJan + 20, 8, {kJan + 20, kFeb + 10, kFeb + 20}},
      {kJan + 21, 8, {kFeb + 10, kFeb + 20}},
      {kJan, 3, {kJan + 10, kJan + 20, kFeb + 10}},
      {kFeb + 11, 8, {kFeb + 20}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.t - kJan);
    EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, k.t, out, k.cap, &n), HisRead::kOk);
    std::vector<QelTime> got;
    for (int i = 0; i < n; ++i) got.push_back(out[i].time);
    EXPECT_EQ(got, k.want);
  }
  EXPECT_EQ(dst_->hs->GetHisBaseYbVal(kNum, kFeb + 21, out, 8, &n), kHisNoData);
  EXPECT_EQ(n, 0);
}

// ---- string and blob backup writes ------------------------------------------------------------

TEST_F(HisBackupTest, VarBakWriteGoesThroughTheCurrentValue) {
  const QelTime t = kFeb + 5000;
  int count = -1;
  const std::vector<CVarVal> first = {Var(t, VT_STRING, "one"), Var(t + 100, VT_STRING, "two")};
  ASSERT_EQ(dst_->hs->VarBakWrite(kStr, first.data(), 2, &count), HisVarBackup::kDone);
  EXPECT_EQ(count, 2);

  // An older record back-fills its month and leaves the current value.
  const CVarVal older = Var(kJan + 50, VT_STRING, "january");
  ASSERT_EQ(dst_->hs->VarBakWrite(kStr, &older, 1, &count), HisVarBackup::kDone);
  EXPECT_EQ(count, 1);
  CVarVal cur{};
  ASSERT_EQ(dst_->rt.GetVar(kStr, cur), kRtOk);
  ExpectSameRecord(cur, first[1]);
  const Chain jan = ChainOf(*dst_, 201401, kStr, false);
  ASSERT_EQ(jan.recs.size(), 1u);
  ExpectSameRecord(jan.recs[0], older);

  // A record of another type: the current value takes the tag's (a STRING
  // keeps a NUL inside its 1000 bytes), the history keeps the record as it
  // came, type byte and length included, newer and back-filled alike.
  CVarVal blob = Var(t + 200, VT_BLOB, std::string(1000, 'z'));
  ASSERT_EQ(dst_->hs->VarBakWrite(kStr, &blob, 1, &count), HisVarBackup::kDone);
  ASSERT_EQ(dst_->rt.GetVar(kStr, cur), kRtOk);
  EXPECT_EQ(cur.type, VT_STRING);
  EXPECT_EQ(cur.length, 999);
  EXPECT_EQ(cur.data[999], 0);
  const CVarVal old_blob = Var(t + 50, VT_BLOB, std::string(1000, 'y'));
  ASSERT_EQ(dst_->hs->VarBakWrite(kStr, &old_blob, 1, &count), HisVarBackup::kDone);
  const Chain feb = ChainOf(*dst_, 201402, kStr, false);
  ASSERT_EQ(feb.recs.size(), 4u);
  ExpectSameRecord(feb.recs[1], old_blob);
  ExpectSameRecord(feb.recs[3], blob);
  EXPECT_EQ(std::memcmp(&feb.recs[3], &blob, sizeof(CVarVal)), 0);

  // Records that are not records are passed over and counted.
  CVarVal junk[3] = {Var(t + 300, VT_STRING, "x"), Var(0, VT_STRING, "y"), Var(t + 400, VT_STRING, "z")};
  junk[0].type = VT_INT32;
  junk[2].length = 1001;
  ASSERT_EQ(dst_->hs->VarBakWrite(kStr, junk, 3, &count), HisVarBackup::kDone);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(ChainOf(*dst_, 201402, kStr, false).recs.size(), 4u);

  // A tag without a string value: nothing stored, nothing counted.
  EXPECT_EQ(dst_->hs->VarBakWrite(9999, first.data(), 2, &count), HisVarBackup::kNoTag);
  EXPECT_EQ(count, 0);

  // A record that cannot be stored ends the call before it; the caller goes
  // on from there.
  const std::vector<CVarVal> late = {Var(t + 500, VT_STRING, "a"), Var(t + 600, VT_STRING, "b")};
  dst_->vs->CloseAll();
  EXPECT_EQ(dst_->hs->VarBakWrite(kStr, late.data(), 2, &count), HisVarBackup::kFailed);
  EXPECT_EQ(count, 0);
}

// The merge and the pages together: nothing the server held is lost when
// backup samples reach it.
TEST_F(HisBackupTest, RestoredSamplesAndHeldOnesAllReachThePages) {
  const QelTime t = kFeb + 100000;
  Store(*dst_, kNum, VT_FLOAT64, {F64(t - 900, 1), F64(t - 800, 2)});
  ASSERT_TRUE(dst_->rt.WithNumeric(kNum, [&](TagRtRecord& r) {
    const QelTime p[] = {t - 50, t - 30, t - 10};
    r.pendingCount = 3;
    for (int i = 0; i < 3; ++i) ConvertSample(r.pending[i], F64(p[i], static_cast<double>(i)));
    ConvertSample(r.window[0], F64(t - 10, 2));
    r.windowCount = 1;
    ConvertSample(r.lastPassed, F64(t - 10, 2));
    ConvertSample(r.current, F64(t, 7));
    r.heldSince = 55;  // current has not been passed on
  }));
  Restore(*dst_, kNum, VT_FLOAT64,
          {F64(t - 850, 10), F64(t - 40, 11), F64(t - 5, 12), F64(t + 10, 13)}, 1000);
  ASSERT_GT(dst_->rt.SaveAll(*dst_->hs, 10), 0);
  std::vector<QelTime> times;
  for (const CBaseVal& s : ChainOf(*dst_, 201402, kNum, true).samples) times.push_back(s.time);
  const std::vector<QelTime> want = {t - 900, t - 850, t - 800, t - 50, t - 40,
                                     t - 30,  t - 10,  t - 5,   t,      t + 10};
  EXPECT_EQ(times, want);
  EXPECT_EQ(dst_->rt.LostSamples(), 0u);
}

}  // namespace
