// The volume set: creating and opening a database, the catalogue of data
// volumes and its states, the 24 open volumes, adoption of uncatalogued
// files, refusal of far-future months, hostile catalogue entries and the
// main-volume pages of the operator table.
#include "server/storage/history/his_store.h"
#include "server/storage/history/tests/vol_set_access.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "common/safe_lock.h"
#include "server/log/sample_loss.h"
#include "server/log/srv_log.h"
#include "server/storage/history/tests/his_test_util.h"
#include "server/storage/volume/tag_name_idx.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

int64_t g_now = 0;
int64_t FakeClock() { return g_now; }
int64_t FakeDiskFree(const char*) { return 100000; }

void SetTz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Seconds of a UTC calendar time, from the C library rather than the code
// under test.
int64_t UtcSeconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t len) {
  std::vector<uint8_t> out(len);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  EXPECT_EQ(pread(fd, out.data(), len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  close(fd);
  return out;
}

void WriteBytes(const std::string& path, uint64_t offset, const void* data, size_t len) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data, len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
  close(fd);
}

// Operator table stand-in: a recognisable 16 KB image.
class FakeOpt : public IOptStore {
 public:
  static uint8_t PatternByte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }
  void AddDefaults() override { ++defaults; }
  bool SaveTable(uint8_t* pages) override {
    ++saves;
    for (size_t i = 0; i < kImageBytes; ++i) pages[i] = PatternByte(i);
    return true;
  }
  bool LoadTable(const uint8_t* pages) override {
    ++loads;
    loaded.assign(pages, pages + kImageBytes);
    return true;
  }
  int defaults = 0;
  int saves = 0;
  int loads = 0;
  std::vector<uint8_t> loaded;
};

std::vector<VolumeEntry> Catalogue(CVolSet& vs) {
  std::vector<VolumeEntry> out(8192);
  const int n = vs.VolGetTab(out.data(), static_cast<int>(out.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// State of a catalogued number, -1 when not catalogued.
int StateOf(CVolSet& vs, uint32_t number) {
  for (const VolumeEntry& e : Catalogue(vs))
    if (e.volume == number) return static_cast<int>(e.state);
  return -1;
}

bool IsOpenMonth(const CVolSet& vs, uint32_t number) {
  for (uint32_t n : vs.OpenDataNumbers())
    if (n == number) return true;
  return false;
}

class VolSetBase : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTz("UTC");
    qel::seam::SetDiskFree(&FakeDiskFree);
    g_now = UtcSeconds(2024, 3, 15, 12);
    qel::seam::SetClock(&FakeClock);
    ASSERT_TRUE(tmp_.Ok());
    root_ = tmp_.Dir();
    data_ = root_ + "/data/";
    ASSERT_TRUE(fs::create_directories(data_));
    ASSERT_TRUE(fs::create_directories(root_ + "/logs"));
    log_.AllocBuffer();
    log_.SetFolder((root_ + "/logs/").c_str());
    log_.FillErrorTable();
  }
  void TearDown() override {
    vs_.reset();
    qel::seam::SetClock(nullptr);
    qel::seam::SetDiskFree(nullptr);
    SetTz("UTC");
  }

  const EditionTable& Ed() const { return *ed_; }
  std::string VolPath(uint32_t month) const { return data_ + DataVolumeName(month, Ed()); }
  std::string MainPath() const { return data_ + MainVolumeName(Ed()); }

  // A fresh volume-set object over the data folder.
  bool Reopen() {
    vs_.reset();
    opt_ = FakeOpt();
    vs_ = std::make_unique<CVolSet>(Ed());
    return vs_->Open(&log_, &opt_, nullptr, nullptr, 4, 1, data_.c_str());
  }
  CVolData* Get(uint32_t month, bool create) {
    CVolSet::ReadScope lock(*vs_);
    return VolSetTestAccess::GetDataVol(*vs_, month, create);
  }
  // A data volume made outside the set, with a marker in its first history
  // page, so that a later open can tell it from a newly created one.
  void MakeForeignVolume(const std::string& folder, uint32_t month, uint64_t stamp,
                         uint8_t marker) {
    CVolData vol(Ed());
    ASSERT_EQ(vol.Create(nullptr, folder.c_str(), static_cast<int>(month / 100),
                         static_cast<int>(month % 100), nullptr, stamp),
              kVolOk);
    std::vector<uint8_t> page(kPageSize, marker);
    ASSERT_EQ(vol.WritePage(Ed().first_his_page, page.data(), false), 0u);
    vol.Close();
  }
  uint64_t Stamp() {
    CVolSet::ReadScope lock(*vs_);
    return VolSetTestAccess::MainVol(*vs_).GetStamp();
  }

  const EditionTable* ed_ = &kFullEdition;
  qel_test::TempDir tmp_{"qel_volset"};
  std::string root_;
  std::string data_;
  CSrv_log log_;
  FakeOpt opt_;
  std::unique_ptr<CVolSet> vs_;
};

// Every case runs for both editions: names, magic numbers and the first
// history page differ.
class VolSetTest : public VolSetBase, public ::testing::WithParamInterface<const EditionTable*> {
 protected:
  void SetUp() override {
    ed_ = GetParam();
    VolSetBase::SetUp();
  }
};

// Thirty volumes on disk: the small edition keeps them at 16 MB each.
class VolSetSmallTest : public VolSetBase {
 protected:
  void SetUp() override {
    ed_ = &kSmallEdition;
    VolSetBase::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Editions, VolSetTest, ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) {
                           return std::string(info.param->file_prefix);
                         });

// ---- months ------------------------------------------------------------------------

TEST(VolSetMonths, MonthOfIsUtcWhateverTheZone) {
  SetTz("JST-9");  // local midnight of a month start is still the old month in UTC
  struct Case {
    int64_t seconds;
    uint32_t month;
  } const cases[] = {
      {UtcSeconds(2013, 4, 1, 0, 0, 0), 201304},
      {UtcSeconds(2013, 3, 31, 23, 59, 59), 201303},
      {UtcSeconds(2024, 2, 29, 12), 202402},
      {UtcSeconds(2024, 12, 31, 23, 59, 59), 202412},
      {UtcSeconds(2025, 1, 1), 202501},
      {UtcSeconds(2010, 1, 1), 201001},
      {UtcSeconds(2349, 12, 31, 23, 59, 59), 234912},
      {0, 197001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CVolSet::MonthOf(c.seconds * 10), c.month) << c.seconds;
    EXPECT_EQ(CVolSet::MonthOf(c.seconds * 10 + 9), c.month) << c.seconds;
  }
  SetTz("UTC");
}

TEST(VolSetMonths, NeighboursAndBegin) {
  struct Case {
    uint32_t month, next, prev;
    int y, m;
  } const cases[] = {
      {201304, 201305, 201303, 2013, 4},
      {202412, 202501, 202411, 2024, 12},
      {202501, 202502, 202412, 2025, 1},
      {202402, 202403, 202401, 2024, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CVolSet::NextMonth(c.month), c.next);
    EXPECT_EQ(CVolSet::PrevMonth(c.month), c.prev);
    EXPECT_EQ(CVolSet::MonthBegin(c.month), UtcSeconds(c.y, c.m, 1) * 10) << c.month;
  }
  EXPECT_TRUE(CVolSet::IsMonthNumber(201304));
  for (uint32_t bad : {0u, 201300u, 201313u, 12u, 300001u}) EXPECT_FALSE(CVolSet::IsMonthNumber(bad)) << bad;
}

// ---- opening a database ------------------------------------------------------------

TEST_P(VolSetTest, FreshFolderGetsMainVolumeOperatorPagesAndEmptyCatalogue) {
  ASSERT_TRUE(Reopen());
  EXPECT_TRUE(fs::exists(MainPath()));
  EXPECT_EQ(opt_.defaults, 1);
  EXPECT_EQ(opt_.saves, 1);
  EXPECT_EQ(opt_.loads, 0);
  const std::vector<uint8_t> pages = ReadBytes(MainPath(), 4 * kPageSize, 4 * kPageSize);
  ASSERT_EQ(pages.size(), IOptStore::kImageBytes);
  for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages[i], FakeOpt::PatternByte(i)) << i;
  EXPECT_TRUE(Catalogue(*vs_).empty());
  EXPECT_EQ(vs_->OpenDataCount(), 0);

  // The next start loads the table from the same pages and adds nothing.
  ASSERT_TRUE(Reopen());
  EXPECT_EQ(opt_.defaults, 0);
  EXPECT_EQ(opt_.loads, 1);
  EXPECT_EQ(opt_.loaded, pages);
}

TEST_P(VolSetTest, UnreadableOperatorPagesStopTheStart) {
  ASSERT_TRUE(Reopen());
  vs_.reset();
  ASSERT_EQ(truncate(MainPath().c_str(), 4 * kPageSize), 0);
  EXPECT_FALSE(Reopen());
  EXPECT_FALSE(vs_->IsOpen());
  EXPECT_EQ(vs_->OpenDataCount(), 0);
  EXPECT_EQ(opt_.loads, 0);
}

TEST_P(VolSetTest, MainPagesRoundTripAndStayCoherentInTheCache) {
  ASSERT_TRUE(Reopen());
  std::vector<uint8_t> a(4 * kPageSize, 0xA5);
  std::vector<uint8_t> b(4 * kPageSize, 0x5A);
  std::vector<uint8_t> got(4 * kPageSize);
  ASSERT_EQ(vs_->WriteMainPages(4, a.data(), 4, true), 0u);
  ASSERT_EQ(vs_->ReadMainPages(4, got.data(), 4, true), 0u);
  EXPECT_EQ(got, a);
  // A write without the cache flag must not leave the cached copy stale.
  ASSERT_EQ(vs_->WriteMainPages(4, b.data(), 4, false), 0u);
  ASSERT_EQ(vs_->ReadMainPages(4, got.data(), 4, true), 0u);
  EXPECT_EQ(got, b);
  ASSERT_EQ(vs_->ReadMainPages(4, got.data(), 4, false), 0u);
  EXPECT_EQ(got, b);
  EXPECT_EQ(ReadBytes(MainPath(), 4 * kPageSize, 4 * kPageSize), b);

  EXPECT_EQ(vs_->WriteMainPages(4, nullptr, 0, true), 0u);
  EXPECT_EQ(vs_->ReadMainPages(4, nullptr, 0, true), 0u);
  // The main volume never grows through these.
  const off_t size = static_cast<off_t>(fs::file_size(MainPath()));
  const T_U32 pages = static_cast<T_U32>(size / kPageSize);
  EXPECT_EQ(vs_->WriteMainPages(pages - 1, a.data(), 2, true), 1u);
  EXPECT_EQ(vs_->ReadMainPages(pages - 1, got.data(), 2, true), 1u);
  EXPECT_EQ(static_cast<off_t>(fs::file_size(MainPath())), size);

  vs_->CloseAll();
  EXPECT_EQ(vs_->WriteMainPages(4, a.data(), 4, true), 1u);
  EXPECT_EQ(vs_->ReadMainPages(4, got.data(), 4, true), 1u);
}

TEST_P(VolSetTest, TagDefinitionsAreSavedAndRemoved) {
  ASSERT_TRUE(Reopen());
  t_qeltag def{};
  def.id = 17;
  def.type = VT_FLOAT32;
  std::strcpy(def.name, "boiler.temp");
  ASSERT_TRUE(vs_->SaveTagDef(def));
  ASSERT_TRUE(Reopen());
  CTagNameIdx idx(Ed());
  ASSERT_TRUE(vs_->LoadTagDefs(idx));
  EXPECT_EQ(idx.FindId("boiler.temp"), 17u);
  vs_->DelTagDef(17);
  ASSERT_TRUE(Reopen());
  t_qeltag out{};
  CVolSet::ReadScope lock(*vs_);
  EXPECT_FALSE(VolSetTestAccess::MainVol(*vs_).GetTagDef(17, out));
}

// Definitions of many threads land on the same pages at once, each written
// with the page image memory holds at its turn: none may be lost to an older
// image of its page, and a deletion must not come back with a neighbour's
// later write.
TEST_P(VolSetTest, ParallelDefinitionsOfOnePageAllReachTheFile) {
  ASSERT_TRUE(Reopen());
  constexpr int kThreads = 6;
  constexpr int kEach = 40;  // a few pages of definitions, each shared by all threads
  auto def_of = [](uint32_t id, uint8_t kind) {
    t_qeltag d{};
    d.id = id;
    d.type = VT_FLOAT64;
    d.kind = kind;
    snprintf(d.name, sizeof(d.name), "par.%u", id);
    return d;
  };
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const uint32_t id = static_cast<uint32_t>(1 + i * kThreads + t);
        if (!vs_->SaveTagDef(def_of(id, 1))) ++failed;
        // Every third one changed, every fifth one deleted again.
        if (i % 3 == 0 && !vs_->SaveTagDef(def_of(id, 2))) ++failed;
        if (i % 5 == 0 && !vs_->DelTagDef(id)) ++failed;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(0, failed.load());

  ASSERT_TRUE(Reopen());
  CVolSet::ReadScope lock(*vs_);
  const CVolDb& db = VolSetTestAccess::MainVol(*vs_);
  for (int i = 0; i < kEach; ++i) {
    for (int t = 0; t < kThreads; ++t) {
      const uint32_t id = static_cast<uint32_t>(1 + i * kThreads + t);
      t_qeltag out{};
      const bool stored = db.GetTagDef(id, out);
      ASSERT_EQ(i % 5 != 0, stored) << id;
      if (stored) {
        EXPECT_EQ(i % 3 == 0 ? 2 : 1, out.kind) << id;
      }
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(kThreads * (kEach - kEach / 5)), db.TagDefs().Count());
}

// ---- data volumes ------------------------------------------------------------------------

TEST_P(VolSetTest, WritingAMonthCreatesAndCataloguesItsVolume) {
  ASSERT_TRUE(Reopen());
  EXPECT_EQ(Get(202403, false), nullptr);  // reads never create
  EXPECT_FALSE(fs::exists(VolPath(202403)));
  CVolData* vol = Get(202403, true);
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->GetVolumeNumber(), 202403);
  EXPECT_TRUE(fs::exists(VolPath(202403)));
  EXPECT_EQ(Get(202403, false), vol);

  const std::vector<VolumeEntry> cat = Catalogue(*vs_);
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0].volume, 202403u);
  EXPECT_EQ(cat[0].state, static_cast<uint32_t>(VS_ONLINE));
  char want[kVolFileNameLen] = {};
  std::snprintf(want, sizeof(want), "%s202403.vol", Ed().file_prefix);
  EXPECT_EQ(std::memcmp(cat[0].file_name, want, kVolFileNameLen), 0);  // NUL-padded

  // 2010 lies before any data volume.
  EXPECT_EQ(Get(201005, true), nullptr);
  EXPECT_FALSE(fs::exists(VolPath(201005)));
  EXPECT_EQ(Get(201313, true), nullptr);
  EXPECT_EQ(Catalogue(*vs_).size(), 1u);

  ASSERT_TRUE(Reopen());
  EXPECT_EQ(vs_->OpenDataNumbers(), std::vector<uint32_t>{202403});
}

TEST_P(VolSetTest, MonthsFarAheadOfTheClockAreRefused) {
  struct Case {
    int64_t now;
    uint32_t month;
    bool created;
  } const cases[] = {
      {UtcSeconds(2024, 3, 15, 12), 202403, true},
      {UtcSeconds(2024, 3, 15, 12), 202404, true},
      {UtcSeconds(2024, 3, 15, 12), 202405, false},
      {UtcSeconds(2024, 3, 15, 12), 234912, false},
      {UtcSeconds(2024, 3, 15, 12), 202301, true},
      {UtcSeconds(2024, 12, 31, 23, 59, 59), 202501, true},
      {UtcSeconds(2024, 12, 20), 202502, false},
  };
  ASSERT_TRUE(Reopen());
  for (const Case& c : cases) {
    g_now = c.now;
    EXPECT_EQ(Get(c.month, true) != nullptr, c.created) << c.month;
    EXPECT_EQ(fs::exists(VolPath(c.month)), c.created) << c.month;
    EXPECT_EQ(StateOf(*vs_, c.month), c.created ? 0 : -1) << c.month;
  }
}

// Writers ask CanPlace when a sample arrives: it must answer exactly what
// GetDataVol will do when the sample is handed out, or an acknowledged
// sample is dropped.
TEST_P(VolSetTest, CanPlaceAnswersWhatAHandOutWillFind) {
  ASSERT_TRUE(Reopen());
  const int64_t now = UtcSeconds(2024, 3, 15, 12);
  g_now = now;
  struct Case {
    const char* what;
    int64_t at;  // seconds
    bool placeable;
  } const cases[] = {
      {"now", now, true},
      {"last tenth of next month", UtcSeconds(2024, 5, 1) - 1, true},
      {"first of the month after", UtcSeconds(2024, 5, 1), false},
      {"+100 days", now + 100 * 86400, false},
      {"an older month", UtcSeconds(2023, 1, 10), true},
      {"2010, below the volumes' years", UtcSeconds(2010, 6, 1), false},
      {"2349", UtcSeconds(2349, 12, 1), false},
  };
  for (const Case& c : cases) {
    const QelTime t = c.at * 10 + (c.at == UtcSeconds(2024, 5, 1) - 1 ? 9 : 0);
    EXPECT_EQ(vs_->CanPlace(t), c.placeable) << c.what;
    EXPECT_EQ(Get(CVolSet::MonthOf(t), true) != nullptr, c.placeable) << c.what;
  }

  // An OFFLINE volume takes nothing until it is loaded again, also for a
  // month the store could create.
  ASSERT_NE(Get(202403, true), nullptr);
  ASSERT_EQ(vs_->VolDown(202403), VolStateChange::kDone);
  EXPECT_FALSE(vs_->CanPlace(now * 10));
  EXPECT_TRUE(vs_->CanPlace(UtcSeconds(2024, 4, 2) * 10)) << "another month is not affected";
  ASSERT_TRUE(Reopen());
  EXPECT_FALSE(vs_->CanPlace(now * 10)) << "the state outlives a restart";
  ASSERT_EQ(vs_->VolLoad(202403), VolStateChange::kDone);
  EXPECT_TRUE(vs_->CanPlace(now * 10));

  // A month ahead whose volume exists already (made while the clock was
  // later) takes samples: the clock rule only limits new volumes.
  g_now = UtcSeconds(2024, 9, 1);
  ASSERT_NE(Get(202410, true), nullptr);
  g_now = now;
  EXPECT_TRUE(vs_->CanPlace(UtcSeconds(2024, 10, 5) * 10));
  EXPECT_NE(Get(202410, true), nullptr);
}

// Late samples that cannot be stored are counted, one line per tag; a
// sample of a tag deleted meanwhile is no loss.
TEST_P(VolSetTest, LateSamplesThatCannotBeStoredAreCounted) {
  CTagNameIdx idx(Ed());
  t_qeltag d{};
  d.id = 5;
  d.type = VT_FLOAT64;
  std::snprintf(d.name, sizeof d.name, "late5");
  idx.AddDefs(&d, 1);
  vs_ = std::make_unique<CVolSet>(Ed());
  CHisStore hs(*vs_);
  CSampleLoss loss;
  loss.SetLog(&log_);
  hs.SetLossReport(&loss);
  ASSERT_TRUE(vs_->Open(&log_, &opt_, nullptr, &idx, 4, 1, data_.c_str()));
  auto item = [](uint32_t id, int64_t seconds) {
    HisItem it{};
    it.tagId = id;
    it.val.time = seconds * 10;
    it.val.type = VT_FLOAT64;
    it.val.value.f64 = 1.5;
    return it;
  };
  const HisItem items[] = {item(5, UtcSeconds(2024, 3, 2)), item(5, UtcSeconds(2024, 8, 2)),
                           item(5, UtcSeconds(2024, 9, 2)), item(6, UtcSeconds(2024, 9, 2))};
  EXPECT_EQ(hs.SaveHisItems(items, 4), 0);
  EXPECT_EQ(loss.Total(), 2u);
  EXPECT_NE(log_.BufferedText().find("tag 5: 1 late samples not inserted (month 202408)"), std::string::npos)
      << log_.BufferedText();
  std::vector<CBaseVal> got;
  EXPECT_EQ(hisfix::ReadHisInto(hs, 5, UtcSeconds(2024, 3, 1) * 10, UtcSeconds(2024, 4, 1) * 10, 0, 10, got), kHisOk);
  EXPECT_EQ(got.size(), 1u);
}

TEST_P(VolSetTest, AnUncataloguedFileIsAdoptedNotRecreated) {
  ASSERT_TRUE(Reopen());
  const uint64_t stamp = Stamp();
  MakeForeignVolume(data_, 202402, stamp, 0x6B);
  // Far ahead of the clock: an existing file costs no new disk space.
  MakeForeignVolume(data_, 202612, stamp, 0x6C);
  MakeForeignVolume(data_, 202401, stamp ^ 1, 0x6D);  // another database's

  EXPECT_EQ(Get(202402, false), nullptr);
  struct Case {
    uint32_t month;
    uint8_t marker;
    bool adopted;
  } const cases[] = {{202402, 0x6B, true}, {202612, 0x6C, true}, {202401, 0x6D, false}};
  for (const Case& c : cases) {
    CVolData* vol = Get(c.month, true);
    EXPECT_EQ(vol != nullptr, c.adopted) << c.month;
    EXPECT_EQ(StateOf(*vs_, c.month), c.adopted ? 0 : -1) << c.month;
    // The file keeps its history either way.
    const std::vector<uint8_t> page =
        ReadBytes(VolPath(c.month), static_cast<uint64_t>(Ed().first_his_page) * kPageSize, 16);
    EXPECT_EQ(page, std::vector<uint8_t>(16, c.marker)) << c.month;
    if (vol != nullptr) {
      std::vector<uint8_t> got(kPageSize);
      CVolSet::ReadScope lock(*vs_);
      ASSERT_EQ(vol->ReadPage(Ed().first_his_page, got.data(), true), 0u);
      EXPECT_EQ(got[0], c.marker);
    }
  }
  ASSERT_TRUE(Reopen());
  EXPECT_EQ(vs_->OpenDataNumbers(), (std::vector<uint32_t>{202402, 202612}));
}

TEST_P(VolSetTest, AFailedCatalogueWriteHandsOutNoVolume) {
  ASSERT_TRUE(Reopen());
  {
    CVolSet::ReadScope lock(*vs_);
    VolumeEntry e{};
    for (uint32_t n = 1; n <= kCatCapacity; ++n) ASSERT_TRUE(VolSetTestAccess::MainVol(*vs_).PutVolume(n, -1, e));
    EXPECT_FALSE(VolSetTestAccess::MainVol(*vs_).PutVolume(kCatCapacity + 1, -1, e));
  }
  EXPECT_EQ(Get(202403, true), nullptr);
  EXPECT_EQ(vs_->OpenDataCount(), 0);
  EXPECT_EQ(StateOf(*vs_, 202403), -1);
  // The file is kept for adoption, not removed with its history.
  EXPECT_TRUE(fs::exists(VolPath(202403)));
}

TEST_F(VolSetSmallTest, StartOpensTheNewest24AndAnOlderMonthClosesTheLeastRecent) {
  g_now = UtcSeconds(2030, 6, 15);
  ASSERT_TRUE(Reopen());
  std::vector<uint32_t> months;
  for (int y = 2028, m = 1; months.size() < 30;) {
    months.push_back(static_cast<uint32_t>(y * 100 + m));
    if (++m > 12) m = 1, ++y;
  }
  for (uint32_t m : months) ASSERT_NE(Get(m, true), nullptr) << m;
  EXPECT_EQ(Catalogue(*vs_).size(), 30u);
  EXPECT_EQ(vs_->OpenDataNumbers(), std::vector<uint32_t>(months.begin() + 6, months.end()));

  ASSERT_TRUE(Reopen());
  std::vector<uint32_t> newest(months.begin() + 6, months.end());
  EXPECT_EQ(vs_->OpenDataNumbers(), newest);

  // A hit moves the volume to the recent end without closing anything.
  ASSERT_NE(Get(months[10], false), nullptr);
  EXPECT_EQ(vs_->OpenDataNumbers().back(), months[10]);
  EXPECT_EQ(vs_->OpenDataCount(), 24);
  // The oldest month opens and the least recently used (months[6]) closes.
  ASSERT_NE(Get(months[0], false), nullptr);
  const std::vector<uint32_t> open = vs_->OpenDataNumbers();
  EXPECT_EQ(open.size(), 24u);
  EXPECT_EQ(open.back(), months[0]);
  EXPECT_FALSE(IsOpenMonth(*vs_, months[6]));
  EXPECT_EQ(StateOf(*vs_, months[6]), 0);  // closing leaves the catalogue alone
}

TEST_P(VolSetTest, OfflineVolumesStayClosedUntilLoaded) {
  ASSERT_TRUE(Reopen());
  ASSERT_NE(Get(202401, true), nullptr);
  ASSERT_NE(Get(202402, true), nullptr);

  EXPECT_EQ(vs_->VolDown(202402), VolStateChange::kDone);
  EXPECT_FALSE(IsOpenMonth(*vs_, 202402));
  EXPECT_EQ(StateOf(*vs_, 202402), 1);
  EXPECT_EQ(Get(202402, false), nullptr);
  EXPECT_EQ(Get(202402, true), nullptr);
  EXPECT_EQ(vs_->VolDown(202402), VolStateChange::kDone);

  ASSERT_TRUE(Reopen());
  EXPECT_EQ(vs_->OpenDataNumbers(), std::vector<uint32_t>{202401});
  EXPECT_EQ(StateOf(*vs_, 202402), 1);

  EXPECT_EQ(vs_->VolLoad(202402), VolStateChange::kDone);
  EXPECT_EQ(StateOf(*vs_, 202402), 0);
  EXPECT_FALSE(IsOpenMonth(*vs_, 202402));  // opens on next use only
  EXPECT_NE(Get(202402, false), nullptr);
  EXPECT_EQ(vs_->VolLoad(202402), VolStateChange::kDone);
}

TEST_P(VolSetTest, LoadAndDownOfAnUncataloguedNumberFail) {
  ASSERT_TRUE(Reopen());
  ASSERT_NE(Get(202401, true), nullptr);
  for (uint32_t n : {202402u, 0u, 999999u}) {
    EXPECT_EQ(vs_->VolLoad(n), VolStateChange::kNotListed) << n;
    EXPECT_EQ(vs_->VolDown(n), VolStateChange::kNotListed) << n;
  }
  EXPECT_EQ(Catalogue(*vs_).size(), 1u);
  vs_->CloseAll();
  EXPECT_EQ(vs_->VolLoad(202401), VolStateChange::kNotVol);
  EXPECT_EQ(vs_->VolDown(202401), VolStateChange::kNotVol);
}

TEST_P(VolSetTest, AMissingOrDamagedVolumeIsMarkedAndRecoversOnceItOpens) {
  enum Fault { kMissing, kDamaged };
  for (Fault fault : {kMissing, kDamaged}) {
    SCOPED_TRACE(fault == kMissing ? "missing" : "damaged");
    const uint32_t month = fault == kMissing ? 202401 : 202402;
    ASSERT_TRUE(Reopen());
    ASSERT_NE(Get(month, true), nullptr);
    vs_.reset();

    const std::string path = VolPath(month);
    const std::string aside = root_ + "/aside.vol";
    std::vector<uint8_t> header = ReadBytes(path, 0, kPageSize);
    if (fault == kMissing) {
      fs::rename(path, aside);
    } else {
      const uint8_t junk[4] = {0, 0, 0, 0};
      WriteBytes(path, 104, junk, sizeof(junk));  // the magic
    }

    ASSERT_TRUE(Reopen());
    EXPECT_FALSE(IsOpenMonth(*vs_, month));
    EXPECT_EQ(StateOf(*vs_, month), 5);
    // A catalogued month is never created over, even when asked to.
    EXPECT_EQ(Get(month, true), nullptr);
    EXPECT_EQ(fs::exists(path), fault == kDamaged);

    if (fault == kMissing) fs::rename(aside, path);
    else WriteBytes(path, 0, header.data(), header.size());
    EXPECT_NE(Get(month, false), nullptr);
    EXPECT_EQ(StateOf(*vs_, month), 0);
  }
}

TEST_P(VolSetTest, HostileCatalogueFileNamesAreNeverOpened) {
  ASSERT_TRUE(Reopen());
  const uint64_t stamp = Stamp();
  ASSERT_NE(Get(202403, true), nullptr);
  // Sound volumes outside the data folder that a followed name would reach.
  MakeForeignVolume(root_, 202301, stamp, 0x11);
  ASSERT_TRUE(fs::create_directories(data_ + "sub"));
  MakeForeignVolume(data_ + "sub", 202302, stamp, 0x12);
  // A sound volume of the month under a name that is not its own.
  MakeForeignVolume(data_, 202309, stamp, 0x13);
  fs::rename(VolPath(202309), data_ + "old202309.vol");

  const std::string other = std::string(Ed().file_prefix == std::string("qe") ? "qm" : "qe");
  struct Case {
    uint32_t number;
    std::string name;
  } const cases[] = {
      {202301, "../" + DataVolumeName(202301, Ed())},
      {202302, "sub/" + DataVolumeName(202302, Ed())},
      {202303, DataVolumeName(202403, Ed())},  // another month's file
      {202304, other + "202304.vol"},
      {202305, DataVolumeName(202305, Ed()) + "AAAAAAAAAAAA"},  // fills the field, no NUL
      {202306, ""},
      {202307, "/etc/passwd"},
      {202308, DataVolumeName(202308, Ed()) + "/.."},
      {202309, "old202309.vol"},
  };
  {
    CVolSet::ReadScope lock(*vs_);
    for (const Case& c : cases) {
      VolumeEntry e{};
      std::memcpy(e.file_name, c.name.data(), std::min(c.name.size(), kVolFileNameLen));
      ASSERT_TRUE(VolSetTestAccess::MainVol(*vs_).PutVolume(c.number, -1, e)) << c.name;
    }
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.number, true), nullptr) << c.name;
    EXPECT_EQ(StateOf(*vs_, c.number), 5) << c.name;
    EXPECT_FALSE(fs::exists(VolPath(c.number))) << c.name;
  }
  EXPECT_EQ(vs_->OpenDataNumbers(), std::vector<uint32_t>{202403});

  ASSERT_TRUE(Reopen());
  EXPECT_EQ(vs_->OpenDataNumbers(), std::vector<uint32_t>{202403});
  for (const Case& c : cases) EXPECT_EQ(StateOf(*vs_, c.number), 5) << c.name;
}

TEST_P(VolSetTest, WorkBufferPoolsGiveEveryBufferBack) {
  ASSERT_TRUE(Reopen());
  CVolSet::ReadScope lock(*vs_);
  {
    std::vector<CHisPagePool::Lease> pages;
    for (int i = 0; i < kHisPageBufCount; ++i) {
      pages.push_back(VolSetTestAccess::TakePageBuf(*vs_));
      ASSERT_TRUE(pages.back());
    }
    EXPECT_FALSE(VolSetTestAccess::TakePageBuf(*vs_));
    EXPECT_EQ(vs_->PageBufDepth(), 8);
    std::vector<CHisVarPool::Lease> vars;
    for (int i = 0; i < kHisVarBufCount; ++i) {
      vars.push_back(VolSetTestAccess::TakeVarBuf(*vs_));
      ASSERT_TRUE(vars.back());
    }
    EXPECT_FALSE(VolSetTestAccess::TakeVarBuf(*vs_));
    EXPECT_EQ(vs_->VarBufDepth(), 6);
  }
  EXPECT_EQ(vs_->PageBufDepth(), 0);
  EXPECT_EQ(vs_->VarBufDepth(), 0);
}

}  // namespace
