// History reads through the volume set: raw and stepped range reads with
// half-open bounds across page and month boundaries, capacity, pending
// samples of the real-time table, values at one instant (also in a month
// whose volume does not exist yet), the stored sample next to or in force
// at an instant, damaged chains, bad times, and the shared walk itself, for
// both editions (the small edition's history pages lie below 17056).
//
// Fixture pages are written directly (directory entry, page append, pack),
// so these tests do not depend on the history write paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/edition.h"
#include "common/tag_record.h"
#include "server/log/srv_log.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_walk.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/history/tests/his_test_util.h"
#include "server/storage/volume/vol_data.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/his_store_access.h"
#include "server/storage/history/tests/vol_set_access.h"
#include "testsupport/temp_dir.h"

namespace {

using hisfix::PlentyOfDisk;
using hisfix::SetPending;
using hisfix::UtcTenths;

// Month starts (UTC), computed by the C library, not the code under test.
const QelTime J = UtcTenths(2014, 1, 1);
const QelTime F = UtcTenths(2014, 2, 1);
const QelTime M = UtcTenths(2014, 3, 1);  // March has no volume

// Tags of the shared database.
constexpr uint32_t kRamp = 1;        // FLOAT64, Jan: two pages, Feb: one page
constexpr uint32_t kDigital = 2;     // DIGITAL, Jan
constexpr uint32_t kPendRamp = 4;    // FLOAT64, Feb stored + pending in Feb
constexpr uint32_t kMarchPend = 5;   // FLOAT64, Feb stored + pending in March
constexpr uint32_t kJanOnly = 7;     // FLOAT64, Jan stored + pending in Feb
constexpr uint32_t kDupPend = 9;     // FLOAT64, Feb stored + a pending duplicate
constexpr uint32_t kBadBlock = 31;   // Jan page B does not unpack
constexpr uint32_t kBadOwner = 32;   // Jan page B belongs to another tag
constexpr uint32_t kLoop = 33;       // Jan page B links back to page A
// This tag gets neither pages nor pending samples, so reads of it must report that nothing is
// known. It also stays below the size of Db::pages.
constexpr uint32_t kNoHistory = 99;

// A FLOAT64 ramp whose value is its time since January 1st: every
// interpolated value is exactly its own time offset.
CBaseVal Ramp(QelTime t) {
  // The braces clear the fields not set here; several tests expect quality 0 on samples read back.
  CBaseVal v{};
  v.time = t;
  // J + 1550 gets 1550.0. Interpolating between the samples at +1500 and +1600 gives the same
  // number, so one formula checks stored and computed values alike. The offsets are whole numbers
  // that a double holds exactly, which is why the tests may compare with EXPECT_EQ.
  v.value.f64 = static_cast<double>(t - J);
  v.type = VT_FLOAT64;
  return v;
}

CBaseVal Digital(QelTime t, int32_t on) {
  // Only the low 32 bits of the value are assigned below. The step test compares the whole i64, so
  // the braces have to clear the upper half.
  CBaseVal v{};
  v.time = t;
  v.value.i32 = on;
  v.type = VT_DIGITAL;
  return v;
}

// Both ends are included: RampRun(J + 1000, J + 2000, 100) gives 11 samples. The interval must be
// positive, or the loop does not end.
std::vector<CBaseVal> RampRun(QelTime from, QelTime to, QelTime every) {
  std::vector<CBaseVal> s;
  for (QelTime t = from; t <= to; t += every) s.push_back(Ramp(t));
  return s;
}

// Includes its end, while the reads leave theirs out. A read up to J + 1500 is therefore compared
// with Times(J + 1000, J + 1400, 100).
std::vector<QelTime> Times(QelTime from, QelTime to, QelTime every) {
  std::vector<QelTime> s;
  for (QelTime t = from; t <= to; t += every) s.push_back(t);
  return s;
}

// The first list is taken by value, so it can be extended in place without touching the caller's
// copy.
std::vector<QelTime> Cat(std::vector<QelTime> a, const std::vector<QelTime>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One database per edition, shared by the suite (volumes are large files).
struct Db {
  // Members are destroyed in reverse order, so the order here matters: the store goes before the
  // volume set it refers to, the set before the log and real-time table it was opened with, and
  // the directory last.
  qel_test::TempDir tmp{"qel_hisread"};
  std::string dir;
  CSrv_log log;
  CRealTagTab rt;
  std::unique_ptr<CVolSet> vs;
  std::unique_ptr<CHisStore> hs;
  // Indexed by tag number, so a tag with pages must be below 100. A tag's months share one list:
  // for the ramp, entries 0 and 1 are January pages and entry 2 is the February page. Tests that
  // use [0] and [1] as January pages rely on January being written first.
  std::vector<uint32_t> pages[100];  // chain pages per tag, in write order
};

// The parameter is the address of an edition table. SetUp and the test names tell the editions
// apart by comparing that address, not the table's contents.
class HisReadTest : public ::testing::TestWithParam<const EditionTable*> {
 protected:
  static void SetUpTestSuite() {
    // tzset makes the C library take up the changed variable. Local time then equals UTC, in which
    // J, F and M are counted.
    setenv("TZ", "UTC", 1);
    tzset();
    // Installed before the first Build and removed only after both databases are gone, so the
    // substitute is in place for as long as a volume set exists.
    qel::seam::SetDiskFree(&PlentyOfDisk);
  }
  static void TearDownTestSuite() {
    // A slot is empty when no test of that edition ran or its build failed. For the others the
    // store is released before the volume set it was constructed on.
    for (auto& db : s_dbs) {
      if (!db) continue;
      db->hs.reset();
      db->vs.reset();
      db.reset();
    }
    qel::seam::SetDiskFree(nullptr);
  }

  void SetUp() override {
    const int which = GetParam() == &kFullEdition ? 0 : 1;
    // The database is built by the first test of an edition and reused by the rest, so tests must
    // leave volumes and pending samples unchanged. A fatal assertion in Build returns from Build
    // only, hence the separate check of the slot below.
    if (!s_dbs[which]) Build(which);
    ASSERT_TRUE(s_dbs[which]) << "database not built";
    db_ = s_dbs[which].get();
  }

  static void Build(int which) {
    // The database stays local until the last line of Build. If one of Build's own checks fails,
    // it is destroyed here and the slot remains empty.
    auto db = std::make_unique<Db>();
    ASSERT_TRUE(db->tmp.Ok());
    db->dir = db->tmp.Dir();
    // The damaged-chain test later searches this buffer for messages, so it is allocated before
    // the volume set gets the log.
    ASSERT_TRUE(db->log.AllocBuffer());
    db->vs = std::make_unique<CVolSet>(which == 0 ? kFullEdition : kSmallEdition);
    db->hs = std::make_unique<CHisStore>(*db->vs);
    ASSERT_TRUE(db->vs->Open(&db->log, nullptr, &db->rt, nullptr, 4, 1, (db->dir + "/").c_str()));

    // This must stay the first write into January: ChainsStartAtTheEditionsFirstHistoryPage
    // expects the ramp's first page to be the first history page of the volume.
    Write(*db, 201401, kRamp, VT_FLOAT64,
          {RampRun(J + 1000, J + 2000, 100), RampRun(J + 3000, J + 4000, 100)});
    Write(*db, 201402, kRamp, VT_FLOAT64, {RampRun(F + 1000, F + 2000, 100)});
    Write(*db, 201401, kDigital, VT_DIGITAL,
          {{Digital(J + 1000, 0), Digital(J + 2000, 1), Digital(J + 3000, 0)}});
    Write(*db, 201402, kPendRamp, VT_FLOAT64, {RampRun(F + 1000, F + 2000, 100)});
    Write(*db, 201402, kMarchPend, VT_FLOAT64, {RampRun(F + 1000, F + 2000, 100)});
    // February's volume exists, but this tag has no pages in it. Its values in February must come
    // from the January samples and the pending ones.
    Write(*db, 201401, kJanOnly, VT_FLOAT64, {{Ramp(J + 1000), Ramp(J + 2000)}});
    Write(*db, 201402, kDupPend, VT_FLOAT64, {RampRun(F + 1000, F + 2000, 100)});
    // Each of these tags gets three January pages, A (+1000 to +2000), B (+3000 to +4000) and C
    // (+5000 to +6000), and one in February. Damaging B shows what becomes of the page before it,
    // the page after it and the next month.
    for (uint32_t tag : {kBadBlock, kBadOwner, kLoop}) {
      Write(*db, 201401, tag, VT_FLOAT64,
            {RampRun(J + 1000, J + 2000, 100), RampRun(J + 3000, J + 4000, 100),
             RampRun(J + 5000, J + 6000, 100)});
      Write(*db, 201402, tag, VT_FLOAT64, {RampRun(F + 1000, F + 2000, 100)});
    }
    // Flips bits in the first 16 bytes after the header. The header stays intact, so the page can
    // still be found and passed over by its times, but its block no longer unpacks.
    EditPage(*db, 201401, db->pages[kBadBlock][1], [](uint8_t* img) {
      for (int i = kHisHeaderSize; i < kHisHeaderSize + 16; ++i) img[i] ^= 0xA5;
    });
    // The header is copied out and back because a plain byte buffer need not be aligned for the
    // struct. Only the owner changes, to 1032, a tag this database does not use.
    EditPage(*db, 201401, db->pages[kBadOwner][1], [](uint8_t* img) {
      HisPageHeader h;
      std::memcpy(&h, img, sizeof h);
      h.tagId = kBadOwner + 1000;
      std::memcpy(img, &h, sizeof h);
    });
    // B's link to C is replaced by one to A, so C can no longer be reached along the chain. A
    // reader that followed the links blindly would go round A and B forever.
    const uint32_t loop_to = db->pages[kLoop][0];
    EditPage(*db, 201401, db->pages[kLoop][1], [loop_to](uint8_t* img) {
      HisPageHeader h;
      std::memcpy(&h, img, sizeof h);
      h.next = loop_to;
      std::memcpy(img, &h, sizeof h);
    });

    // Samples still waiting in the real-time table.
    SetPending(db->rt, kPendRamp, VT_FLOAT64, {Ramp(F + 3000), Ramp(F + 4000)}, Ramp(F + 5000));
    // The list holds the waiting samples and the last argument is the current value. Range reads
    // hand out the current value after the waiting samples, and it serves as right neighbour for
    // interpolation, but a search for the next sample does not return it.
    SetPending(db->rt, kMarchPend, VT_FLOAT64, {Ramp(M + 1000), Ramp(M + 2000)}, Ramp(M + 3000));
    SetPending(db->rt, kJanOnly, VT_FLOAT64, {Ramp(F + 1000), Ramp(F + 2000)}, Ramp(F + 3000));
    // Two duplicates at once: the first pending sample repeats the last stored one at F + 2000,
    // and the current value repeats the last pending one at F + 2500. A read must give each time
    // once.
    SetPending(db->rt, kDupPend, VT_FLOAT64, {Ramp(F + 2000), Ramp(F + 2500)}, Ramp(F + 2500));
    s_dbs[which] = std::move(db);
  }

  // Writes a tag's chain in a month, one page per run.
  static void Write(Db& db, uint32_t month, uint32_t tag, uint8_t type,
                    const std::vector<std::vector<CBaseVal>>& runs) {
    // Held to the end of the function, because the volume pointer fetched below is used
    // throughout.
    CVolSet::ReadScope lock(*db.vs);
    // The last argument is true because the first write to a month finds no volume yet. EditPage
    // passes false, as it only touches months already written.
    CVolData* vol = VolSetTestAccess::GetDataVol(*db.vs, month, true);
    ASSERT_NE(vol, nullptr);
    TagDirEntry e;
    // The entry starts at the time of the first sample, so there must be at least one run and no
    // run may be empty.
    ASSERT_TRUE(vol->GetEntry(e, tag, type, true, runs[0][0].time));
    CHisPageBuf b;
    for (size_t i = 0; i < runs.size(); ++i) {
      // A new entry already comes with its first page, which takes run 0. Each later run appends a
      // page, after which e.lastPage names the new one: three runs mean two appends.
      if (i > 0) {
        ASSERT_TRUE(vol->AppendPage(e, runs[i][0].time));
      }
      const uint32_t page = e.lastPage;
      ASSERT_EQ(vol->ReadPage(page, b.Page(), true), 0u);
      ASSERT_TRUE(b.Check(tag));
      // The count is set before the samples are filled in, and packing follows once they are
      // complete, since the packed page is what gets written.
      ASSERT_TRUE(b.SetCount(static_cast<int>(runs[i].size())));
      for (size_t k = 0; k < runs[i].size(); ++k) b.Samples()[k] = runs[i][k];
      ASSERT_TRUE(b.Pack());
      ASSERT_EQ(vol->WritePage(page, b.Page(), true), 0u);
      // Recorded only after the page was written, so the list holds the chain in order and the
      // tests can name page A or B by index.
      db.pages[tag].push_back(page);
    }
  }

  template <class Fn>
  static void EditPage(Db& db, uint32_t month, uint32_t page, Fn edit) {
    // Changes the raw page image without Check or Pack, so damage reaches the volume exactly as
    // the callback made it.
    CVolSet::ReadScope lock(*db.vs);
    CVolData* vol = VolSetTestAccess::GetDataVol(*db.vs, month, false);
    ASSERT_NE(vol, nullptr);
    uint8_t img[kHisPageBytes];
    ASSERT_EQ(vol->ReadPage(page, img, true), 0u);
    edit(img);
    ASSERT_EQ(vol->WritePage(page, img, true), 0u);
  }

  CVolSet& vs() { return *db_->vs; }
  CHisStore& hs() { return *db_->hs; }

  // The raw read of one tag, through the command entry.
  HisRead Raw(uint32_t tag, QelTime t0, QelTime t1, int cap, std::vector<CBaseVal>& got) {
    return hisfix::ReadHisInto(hs(), tag, t0, t1, 0, cap, got);
  }
  // A step of 0 makes this the same call as Raw. BadTimesAreRefused uses that to send both kinds
  // of read through one loop.
  HisRead Step(uint32_t tag, QelTime t0, QelTime t1, QelTime step, int cap,
               std::vector<CBaseVal>& got) {
    return hisfix::ReadHisInto(hs(), tag, t0, t1, step, cap, got);
  }

  // Slot 0 is the full edition, slot 1 the small one, matching the index computed in SetUp.
  static std::unique_ptr<Db> s_dbs[2];
  Db* db_ = nullptr;
};

std::unique_ptr<Db> HisReadTest::s_dbs[2];

INSTANTIATE_TEST_SUITE_P(Editions, HisReadTest, ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) {
                           // Gives test names ending in Full or Small, where gtest would otherwise
                           // append a bare index.
                           return std::string(info.param == &kFullEdition ? "Full" : "Small");
                         });

void ExpectRamp(const std::vector<CBaseVal>& got, const std::vector<QelTime>& want) {
  // The sizes must match before the loop indexes both lists. A fatal failure leaves only this
  // helper, and the caller goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].time, want[i]);
    EXPECT_EQ(got[i].type, VT_FLOAT64);
    EXPECT_EQ(got[i].value.f64, static_cast<double>(want[i] - J));
  }
}

// ---- chains start where the edition's history pages start ---------------------------

TEST_P(HisReadTest, ChainsStartAtTheEditionsFirstHistoryPage) {
  // The ramp was the first tag written into January: its chain begins at
  // the first history page, below 17056 in the small edition.
  EXPECT_EQ(db_->pages[kRamp][0], GetParam()->first_his_page);
  std::vector<CBaseVal> got;
  ASSERT_EQ(Raw(kRamp, J, F, 100, got), kHisOk);
  // Two January pages of 11 samples each. February's page is left out because the range ends at F.
  EXPECT_EQ(got.size(), 22u);
}

// ---- raw reads ------------------------------------------------------------------------

TEST_P(HisReadTest, RawReadsAreHalfOpen) {
  struct Case {
    const char* name;
    uint32_t tag;
    QelTime t0, t1;
    int cap;
    HisRead rc;
    std::vector<QelTime> want;
  };
  // Reaching the capacity still counts as success. With capacity 7 from J + 3500 the read gets six
  // samples up to J + 4000 and then F + 1000, an exact fit because F + 1100 is the excluded end.
  // An empty range, such as t0 equal to t1, gives no data and is not an error.
  const Case cases[] = {
      {"sample at t0 in, at t1 out", kRamp, J + 1000, J + 1500, 100, kHisOk,
       Times(J + 1000, J + 1400, 100)},
      {"t0 == t1 on a sample", kRamp, J + 1500, J + 1500, 100, kHisNoData, {}},
      {"across a page boundary", kRamp, J + 1900, J + 3200, 100, kHisOk,
       {J + 1900, J + 2000, J + 3000, J + 3100}},
      {"across a month boundary", kRamp, J + 3900, F + 1200, 100, kHisOk,
       {J + 3900, J + 4000, F + 1000, F + 1100}},
      {"gap between pages", kRamp, J + 2001, J + 3000, 100, kHisNoData, {}},
      {"before the first sample", kRamp, J, J + 1000, 100, kHisNoData, {}},
      {"everything", kRamp, J, M, 100, kHisOk,
       Cat(Cat(Times(J + 1000, J + 2000, 100), Times(J + 3000, J + 4000, 100)),
           Times(F + 1000, F + 2000, 100))},
      {"capacity reached", kRamp, J + 1000, M, 5, kHisOk, Times(J + 1000, J + 1400, 100)},
      {"capacity equal to the samples", kRamp, J + 3500, F + 1100, 7, kHisOk,
       {J + 3500, J + 3600, J + 3700, J + 3800, J + 3900, J + 4000, F + 1000}},
      {"after the stored samples", kRamp, F + 2001, M, 100, kHisNoData, {}},
      {"no history", kNoHistory, J, M, 100, kHisNoData, {}},
      {"pending samples follow the pages", kPendRamp, F + 1500, F + 4500, 100, kHisOk,
       Cat(Times(F + 1500, F + 2000, 100), {F + 3000, F + 4000})},
      {"the current value ends the pending ones", kPendRamp, F + 1900, F + 5001, 100, kHisOk,
       {F + 1900, F + 2000, F + 3000, F + 4000, F + 5000}},
      {"only pending samples in range", kPendRamp, F + 2500, F + 5000, 100, kHisOk,
       {F + 3000, F + 4000}},
      {"pending of a month without a volume", kMarchPend, F + 1900, M + 2500, 100, kHisOk,
       {F + 1900, F + 2000, M + 1000, M + 2000}},
      {"a pending copy of a stored sample comes once", kDupPend, F + 1900, M, 100, kHisOk,
       {F + 1900, F + 2000, F + 2500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Raw(c.tag, c.t0, c.t1, c.cap, got), c.rc);
    ExpectRamp(got, c.want);
  }
}

TEST_P(HisReadTest, BadTimesAreRefused) {
  struct Case {
    QelTime t0, t1, step;
  };
  // Each limit is passed by exactly one, and the reversed range is tried both raw and stepped. A
  // negative step is refused even though its range is valid.
  const Case cases[] = {
      {kQelTimeMin - 1, J, 0},     {J, kQelTimeMax + 1, 0}, {F, J, 0},
      {kQelTimeMin - 1, J, 10},    {J, kQelTimeMax + 1, 10}, {F, J, 10},
      {J, F, -10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t0 - J);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Step(kRamp, c.t0, c.t1, c.step, 10, got), kHisBadTime);
    EXPECT_TRUE(got.empty());
  }
  uint32_t id = kRamp;
  CBaseVal rec{};
  // The lookups at one instant have their own entries, so they get the same limits checked
  // separately, in both modes of ReadOrigHis.
  EXPECT_EQ(hs().ReadHis_EX(&id, kQelTimeMin - 1, &rec, 1), kHisBadTime);
  EXPECT_EQ(hs().ReadHis_EX(&id, kQelTimeMax + 1, &rec, 1), kHisBadTime);
  EXPECT_EQ(hs().ReadOrigHis(&id, kQelTimeMin - 1, &rec, 1, 1), kHisBadTime);
  EXPECT_EQ(hs().ReadOrigHis(&id, kQelTimeMax + 1, &rec, 1, 0), kHisBadTime);
}

TEST_P(HisReadTest, NoFreeWorkBufferFails) {
  std::vector<CBaseVal> out(10);
  // Starts at -1 so that the 0 expected after the failed read proves the call wrote it.
  int count = -1;
  // The functions called directly here run under a scope held by the caller, unlike the command
  // entry used by Raw and Step.
  CHisStore::ReadScope lock(hs());
  std::vector<CHisPagePool::Lease> all;
  // Takes out every page buffer of the store. The leases stay in the vector, so the reads below
  // find none free.
  for (int i = 0; i < kHisPageBufCount; ++i) all.push_back(HisStoreTestAccess::TakePageBuf(hs()));
  EXPECT_EQ(hs().ReadRawHis(kRamp, J, M, out.data(), 10, &count), kHisFail);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hs().ReadStepHis(kRamp, J, M, 100, out.data(), 10, &count), kHisFail);
  CBaseVal s;
  EXPECT_EQ(hs().NextSampleAt(kRamp, s, J), kHisFail);
  // Dropping the leases gives the buffers back. The same read then succeeds, which shows that the
  // failures came from the empty pool and left nothing behind.
  all.clear();
  EXPECT_EQ(hs().ReadRawHis(kRamp, J, M, out.data(), 10, &count), kHisOk);
  EXPECT_EQ(HisStoreTestAccess::PageBufDepth(hs()), 0);
}

TEST(HisReadClosed, MainVolumeNotOpenFails) {
  // Needs no database and no edition, hence a plain TEST: the volume set is constructed but never
  // opened.
  CVolSet vs;
  CHisStore hs(vs);
  CBaseVal out[4];
  int count = -1;
  EXPECT_EQ(hs.ReadHis(kRamp, J, F, 0, 0, out, 4, &count), kHisFail);
  EXPECT_EQ(count, 0);
}

// ---- step reads -------------------------------------------------------------------------

TEST_P(HisReadTest, StepReadsInterpolateOnTheGrid) {
  struct Case {
    const char* name;
    uint32_t tag;
    QelTime t0, t1, step;
    int cap;
    HisRead rc;
    std::vector<QelTime> want;  // every value is the ramp at its time
  };
  // Grid points are t0 plus multiples of the step, before t1, and a point needs samples to
  // interpolate from. From J with step 300, the points 300, 600 and 900 precede the first sample
  // and drop out, so the result starts at J + 1200. J + 2300 lies between the samples 2000 and
  // 3000 and becomes 2000 + 1000 * 300 / 1000 = 2300. With step kQelTimeMax, moving on from t0
  // must not produce a second point.
  const Case cases[] = {
      {"starts after the first sample", kRamp, J, J + 2000, 300, 100, kHisOk,
       {J + 1200, J + 1500, J + 1800}},
      {"first sample on the grid", kRamp, J + 1000, J + 2001, 250, 100, kHisOk,
       {J + 1000, J + 1250, J + 1500, J + 1750, J + 2000}},
      {"t1 on the grid is left out", kRamp, J + 1000, J + 2000, 250, 100, kHisOk,
       {J + 1000, J + 1250, J + 1500, J + 1750}},
      {"across the gap between pages", kRamp, J + 1900, J + 3400, 400, 100, kHisOk,
       {J + 1900, J + 2300, J + 2700, J + 3100}},
      {"across a month boundary", kRamp, F - 500, F + 1600, 500, 100, kHisOk,
       {F - 500, F, F + 500, F + 1000, F + 1500}},
      {"left neighbour in the month before", kRamp, F + 200, F + 1500, 400, 100, kHisOk,
       {F + 200, F + 600, F + 1000, F + 1400}},
      {"nothing after the last sample", kRamp, F + 2100, F + 2500, 100, 100, kHisNoData, {}},
      {"no stored sample at all", kNoHistory, J, M, 100, 100, kHisNoData, {}},
      {"capacity reached", kRamp, J + 1000, J + 2000, 100, 3, kHisOk,
       {J + 1000, J + 1100, J + 1200}},
      {"huge step gives t0 only", kRamp, J + 1050, J + 2000, kQelTimeMax, 100, kHisOk,
       {J + 1050}},
      {"through the pending samples", kPendRamp, F + 1800, F + 5001, 600, 100, kHisOk,
       {F + 1800, F + 2400, F + 3000, F + 3600, F + 4200, F + 4800}},
      {"month without a volume from the pending", kMarchPend, M + 500, M + 3001, 1000, 100, kHisOk,
       {M + 500, M + 1500, M + 2500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Step(c.tag, c.t0, c.t1, c.step, c.cap, got), c.rc);
    ExpectRamp(got, c.want);
  }
}

TEST_P(HisReadTest, DigitalIsHeldPerStep) {
  // 0 at +1000, 1 at +2000, 0 at +3000: each switch is in force from its
  // own time on, and nothing is known before the first sample or after the
  // last one.
  std::vector<CBaseVal> got;
  // The grid runs from +500 to +3500. Its first point precedes the first sample and its last one
  // follows the final sample, so five points remain.
  ASSERT_EQ(Step(kDigital, J + 500, J + 3600, 500, 100, got), kHisOk);
  const QelTime want_t[] = {J + 1000, J + 1500, J + 2000, J + 2500, J + 3000};
  const int32_t want_v[] = {0, 0, 1, 1, 0};
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].time, want_t[i]);
    EXPECT_EQ(got[i].type, VT_DIGITAL);
    EXPECT_EQ(got[i].value.i64, want_v[i]);  // high half zero
  }
}

// ---- values at one instant ----------------------------------------------------------

TEST_P(HisReadTest, ReadHisExAnswersEveryTag) {
  // Answers come back in this order, and so do the flags in each case. Tag 0 and the tag without
  // history sit in the same call to show that they do not spoil the others.
  const uint32_t ids[] = {kRamp, kPendRamp, kMarchPend, kJanOnly, kNoHistory, 0};
  constexpr int kN = 6;
  struct Case {
    const char* name;
    QelTime t;
    HisRead rc;
    bool answered[kN];
  };
  // A tag is answered when samples lie on both sides of the instant. At F + 2500 the ramp has none
  // after F + 2000, while kJanOnly lies between its pending F + 2000 and its current value at F +
  // 3000. One answered tag is enough for kHisOk; kHisNoData means that none was.
  const Case cases[] = {
      {"inside January's pages", J + 1550, kHisOk, {true, false, false, true, false, false}},
      {"between two pages", J + 2500, kHisOk, {true, false, false, true, false, false}},
      {"before February's first page", F + 500, kHisOk, {true, false, false, true, false, false}},
      {"after February's pages", F + 2500, kHisOk, {false, true, true, true, false, false}},
      {"month without a volume", M + 500, kHisOk, {false, false, true, false, false, false}},
      {"between pending samples", M + 1500, kHisOk, {false, false, true, false, false, false}},
      {"nothing known in a month without a volume", M + 5000, kHisNoData,
       {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBaseVal out[kN];
    // The fill pattern is neither quality 0 nor quality 2, so a record the call left untouched
    // fails in both branches below.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(hs().ReadHis_EX(ids, c.t, out, kN), c.rc);
    for (int i = 0; i < kN; ++i) {
      SCOPED_TRACE(ids[i]);
      if (c.answered[i]) {
        EXPECT_EQ(out[i].time, c.t);
        EXPECT_EQ(out[i].quality, 0);
        EXPECT_EQ(out[i].value.f64, static_cast<double>(c.t - J));
      } else {
        EXPECT_EQ(out[i].quality, 2);
      }
    }
  }
}

TEST_P(HisReadTest, ReadHisExGivesAStoredSampleWhole) {
  const uint32_t id = kDigital;
  CBaseVal out{};
  ASSERT_EQ(hs().ReadHis_EX(&id, J + 2000, &out, 1), kHisOk);
  EXPECT_EQ(out.time, J + 2000);
  EXPECT_EQ(out.value.i32, 1);
  // One unit before the switch back to 0. Interpolation would give nearly 0 here, but a digital
  // value keeps the last stored state.
  ASSERT_EQ(hs().ReadHis_EX(&id, J + 2999, &out, 1), kHisOk);
  EXPECT_EQ(out.value.i32, 1);  // held, not interpolated
}

TEST_P(HisReadTest, ReadOrigHisNextOrInForce) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t tag;
    QelTime t;
    QelTime want;  // 0: quality 2
  };
  // Mode 1 looks for the first sample at or after the instant, mode 0 for the last one at or
  // before it. Mode 0 has no limit on age: at M + 500 it still finds F + 2000, across the month
  // without a volume. A pending sample wins only if it is the nearer one, so F + 3500 gives F +
  // 3000 but F + 2500 gives the stored F + 2000.
  const Case cases[] = {
      {"next: exact", 1, kRamp, J + 1500, J + 1500},
      {"next: within a page", 1, kRamp, J + 1550, J + 1600},
      {"next: on the next page", 1, kRamp, J + 2050, J + 3000},
      {"next: in the next month", 1, kRamp, J + 4050, F + 1000},
      {"next: before everything", 1, kRamp, J, J + 1000},
      {"next: after the last stored, no pending", 1, kRamp, F + 2050, 0},
      {"next: after the last stored, a pending one", 1, kPendRamp, F + 2050, F + 3000},
      {"next: the current value is not a sample", 1, kPendRamp, F + 4500, 0},
      {"in force: exact", 0, kRamp, J + 1500, J + 1500},
      {"in force: within a page", 0, kRamp, J + 1550, J + 1500},
      {"in force: between pages", 0, kRamp, J + 2500, J + 2000},
      {"in force: from the month before", 0, kRamp, F + 500, J + 4000},
      {"in force: after the last page", 0, kRamp, M + 500, F + 2000},
      {"in force: before everything", 0, kRamp, J + 500, 0},
      {"in force: a pending sample", 0, kPendRamp, F + 3500, F + 3000},
      {"in force: stored before the pending", 0, kPendRamp, F + 2500, F + 2000},
      {"unknown tag", 0, 0, F, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBaseVal out{};
    // Unlike ReadHis_EX, this call returns kHisOk even when nothing is found; only the quality of
    // the record tells.
    EXPECT_EQ(hs().ReadOrigHis(&c.tag, c.t, &out, 1, c.mode), kHisOk);
    if (c.want == 0) {
      EXPECT_EQ(out.quality, 2);
    } else {
      EXPECT_EQ(out.time, c.want);
      EXPECT_EQ(out.quality, 0);
      EXPECT_EQ(out.value.f64, static_cast<double>(c.want - J));
    }
  }
}

TEST_P(HisReadTest, FirstAndLastSampleOfAMonth) {
  CHisStore::ReadScope lock(hs());
  CBaseVal s;
  ASSERT_TRUE(hs().FirstSampleInMonth(201401, s, kRamp));
  EXPECT_EQ(s.time, J + 1000);
  ASSERT_TRUE(hs().LastSampleInMonth(201401, s, kRamp));
  EXPECT_EQ(s.time, J + 4000);
  ASSERT_TRUE(hs().LastSampleInMonth(201402, s, kRamp));
  EXPECT_EQ(s.time, F + 2000);
  EXPECT_FALSE(hs().FirstSampleInMonth(201403, s, kRamp));  // no volume
  EXPECT_FALSE(hs().LastSampleInMonth(201402, s, kDigital));  // no index
  // Neither the successful nor the failed lookups may keep a page buffer.
  EXPECT_EQ(HisStoreTestAccess::PageBufDepth(hs()), 0);
}

// ---- damaged chains -----------------------------------------------------------------

TEST_P(HisReadTest, DamagedPageEndsItsMonthOnly) {
  struct Case {
    const char* name;
    uint32_t tag;
    std::vector<QelTime> want;
  };
  // a and b are January's pages A and B, d is February's page. Page C appears in no expected list,
  // since it can only be reached through B.
  const std::vector<QelTime> a = Times(J + 1000, J + 2000, 100);
  const std::vector<QelTime> b = Times(J + 3000, J + 4000, 100);
  const std::vector<QelTime> d = Times(F + 1000, F + 2000, 100);
  const Case cases[] = {
      {"block does not unpack", kBadBlock, Cat(a, d)},
      {"page of another tag", kBadOwner, Cat(a, d)},
      {"chain loops back", kLoop, Cat(Cat(a, b), d)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CBaseVal> got;
    EXPECT_EQ(Raw(c.tag, J, M, 100, got), kHisOk);
    ExpectRamp(got, c.want);
    EXPECT_NE(db_->log.BufferedText().find("history of tag " + std::to_string(c.tag)),
              std::string::npos);

    // The walk itself names the damage.
    CHisStore::ReadScope lock(hs());
    // Its own walk, because the command entry returns only samples and a code, while the walker
    // also keeps the number and place of the damage.
    CHisStoreWalk walk(hs(), HisWalkRange(c.tag, J, M));
    ASSERT_TRUE(walk);
    CBaseVal s;
    int n = 0;
    while (walk.Next(s)) ++n;
    // 22 samples for the first two tags, which lose page B, and 33 for the loop, where B itself is
    // still readable.
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(walk.Walker().Damaged(), 1);
    EXPECT_EQ(walk.Walker().DamagedMonth(), 201401u);
    // For the loop the page reported is A, the one reached a second time; otherwise it is B, the
    // page that could not be used.
    EXPECT_EQ(walk.Walker().DamagedPage(),
              c.tag == kLoop ? db_->pages[c.tag][0] : db_->pages[c.tag][1]);
  }
}

// ---- the shared walk ----------------------------------------------------------------

TEST_P(HisReadTest, WalkerHandsOutTheSampleBeforeFrom) {
  struct Case {
    const char* name;
    uint32_t tag;
    QelTime from;
    QelTime before;  // 0: none
    QelTime first;   // first sample at or after from; 0: none
    bool firstPending;
  };
  // The sample before is the latest one from either source: at F + 3500 the pending F + 3000
  // replaces the stored F + 2000. A sample exactly at the start is not the one before, so J + 1500
  // still hands out J + 1400 first.
  const Case cases[] = {
      {"on the same page", kRamp, J + 1550, J + 1500, J + 1600, false},
      {"exactly on a sample", kRamp, J + 1500, J + 1400, J + 1500, false},
      {"last page that ends before", kRamp, J + 2500, J + 2000, J + 3000, false},
      {"month before", kRamp, F + 500, J + 4000, F + 1000, false},
      {"month without a volume", kRamp, M + 500, F + 2000, 0, false},
      {"nothing before", kRamp, J + 500, 0, J + 1000, false},
      {"a pending sample supersedes", kPendRamp, F + 3500, F + 3000, F + 4000, true},
      {"stored, then pending", kPendRamp, F + 2500, F + 2000, F + 3000, true},
  };
  CHisStore::ReadScope lock(hs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument asks for the sample before the start as well. The open end keeps the walk
    // from stopping early, so the order can be checked to its end.
    CHisStoreWalk walk(hs(), HisWalkRange(c.tag, c.from, kQelTimeMax, true));
    ASSERT_TRUE(walk);
    CBaseVal s{};
    // With nothing before the start, the walk gives no placeholder: the first call must already
    // return the first sample of the range.
    if (c.before != 0) {
      ASSERT_TRUE(walk.Next(s));
      EXPECT_EQ(s.time, c.before);
    }
    if (c.first != 0) {
      ASSERT_TRUE(walk.Next(s));
      EXPECT_EQ(s.time, c.first);
      EXPECT_EQ(walk.Walker().FromPending(), c.firstPending);
    } else {
      EXPECT_FALSE(walk.Next(s));
    }
    // Strictly ascending to the end.
    QelTime last = s.time;
    while (walk.Next(s)) {
      EXPECT_GT(s.time, last);
      last = s.time;
    }
    EXPECT_EQ(walk.Walker().Damaged(), 0);
  }
}

TEST_P(HisReadTest, WalkerSkipsPagesEndingBeforeFrom) {
  // The index finds page B (it starts before `from`); B ends before `from`,
  // so it is passed over by its header and its damaged block never read.
  CHisStore::ReadScope lock(hs());
  // B ends at J + 4000, before the start, and its undamaged header still leads on to C. The same
  // tag read from J loses C, because there B has to be unpacked.
  HisWalkSpec spec = HisWalkRange(kBadBlock, J + 4500, J + 5500);
  // Keeps the walk to the stored pages, which are all this test is about.
  spec.pending = false;
  CHisStoreWalk walk(hs(), spec);
  ASSERT_TRUE(walk);
  CBaseVal s;
  std::vector<QelTime> got;
  while (walk.Next(s) && s.time < spec.until) got.push_back(s.time);
  EXPECT_EQ(got, Times(J + 5000, J + 5400, 100));
  EXPECT_EQ(walk.Walker().Damaged(), 0);
}

TEST_P(HisReadTest, WalkerTellsTheHorizonFromTheEnd) {
  struct Case {
    const char* name;
    QelTime from, until;
    int samples;
    bool horizon;
  };
  // The end is tested against the start of a page, not against each sample. A walk up to F + 1700
  // therefore hands out all six samples from F + 1500 to F + 2000, and callers must compare the
  // times themselves. The horizon is reported only when a further page exists but begins too late,
  // as the one at J + 3000 does for an end of J + 2500.
  const Case cases[] = {
      {"next page begins after until", J + 2050, J + 2500, 0, true},
      {"samples run out", F + 1500, M, 6, false},
      {"until inside the last page", F + 1500, F + 1700, 6, false},
  };
  CHisStore::ReadScope lock(hs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHisStoreWalk walk(hs(), HisWalkRange(kRamp, c.from, c.until));
    ASSERT_TRUE(walk);
    CBaseVal s;
    int n = 0;
    while (walk.Next(s)) ++n;
    EXPECT_EQ(n, c.samples);
    EXPECT_EQ(walk.Walker().PassedHorizon(), c.horizon);
  }
}


TEST_P(HisReadTest, WalkerTakesInBulkWhatItHandsOutOneByOne) {
  // Take is the bulk form of the range read's loop; both must give the same
  // samples across pages, months, damage, pending samples and duplicates.
  struct Case {
    const char* name;
    uint32_t tag;
    QelTime from, until;
    int max;
  };
  // Capacity 11 fills up exactly with page A and 7 stops inside it. The end at J + 3000 falls on
  // B's first sample, which must be left out.
  const Case cases[] = {
      {"two months", kRamp, J, M, 1000},
      {"from inside a page", kRamp, J + 1550, F + 1500, 1000},
      {"capacity inside a page", kRamp, J, M, 7},
      {"capacity at a page's end", kRamp, J, M, 11},
      {"until on a sample", kRamp, J, J + 3000, 1000},
      {"stored then pending", kPendRamp, F, M + 10000, 1000},
      {"pending in a month without a volume", kMarchPend, F, kQelTimeMax, 1000},
      {"pending duplicate", kDupPend, F, kQelTimeMax, 1000},
      {"block does not unpack", kBadBlock, J, M, 1000},
      {"chain loops back", kLoop, J, M, 1000},
      {"no history", kNoHistory, J, M, 1000},
      {"nothing asked", kRamp, J, M, 0},
  };
  CHisStore::ReadScope lock(hs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference list, gathered in an inner block so that the first walk is gone before the
    // second begins. The size is tested before Next, so a full list, or a maximum of 0, asks for
    // no further sample.
    std::vector<QelTime> one;
    {
      CHisStoreWalk walk(hs(), HisWalkRange(c.tag, c.from, c.until));
      ASSERT_TRUE(walk);
      CBaseVal s;
      while (static_cast<int>(one.size()) < c.max && walk.Next(s) && s.time < c.until) one.push_back(s.time);
    }
    // One element more than the maximum, so that data() points at real storage even when nothing
    // is asked for.
    std::vector<CBaseVal> bulk(static_cast<size_t>(c.max) + 1);
    CHisStoreWalk walk(hs(), HisWalkRange(c.tag, c.from, c.until));
    ASSERT_TRUE(walk);
    // Take applies both the capacity and the end time itself, and returns how many samples it
    // stored.
    const int n = walk.Take(bulk.data(), c.max, c.until);
    ASSERT_EQ(n, static_cast<int>(one.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(bulk[i].time, one[i]) << i;
    // The loop above compares times only. For the ramp the values are checked too, limited to the
    // n entries that Take filled.
    if (c.tag == kRamp) ExpectRamp(std::vector<CBaseVal>(bulk.begin(), bulk.begin() + n), one);
  }
}

}  // namespace
