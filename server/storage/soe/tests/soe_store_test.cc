/*
 * Runs the SOE store against real volume files in a temporary directory and checks both its
 * answers and the bytes it leaves on disk. Records written through the store are read back by
 * walking queries, by reading raw pages with a separate descriptor, and by looking at the index
 * and counters under the store's lock. Reopening replaces the store object on the same file, so
 * what was only in memory is gone and must be found again from disk. The damage tests close the
 * store, patch bytes and open the file again, while the crash test lets a forked child die in the
 * middle of a write.
 */
#include "server/storage/soe/soe_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/digest.h"
#include "server/log/srv_log.h"
#include "common/net/lzo_codec.h"  // LzoDecompress, to look inside pages
#include "server/storage/soe/tests/soe_store_access.h"
#include "server/storage/soe/tests/soe_test_util.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace soe_test;

// The free space, in megabytes, that the store is told about. It is global because the seam takes
// a plain function, and SetUp resets it so that a low value from one test doesn't reach the next.
int64_t g_free_mb = 100000;
int64_t FakeFree(const char*) { return g_free_mb; }

class SoeStoreTest : public ::testing::Test {
 protected:
  // Small new files: growth and tests stay in the megabytes.
  static constexpr uint32_t kInitial = kFirst + 64;

  // Needs to run before a volume is created: the faked free space decides whether creation is
  // allowed, whatever the machine's disk holds.
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    path_ = dir_ + "/" + SoeVolumeName();
    g_free_mb = 100000;
    qel::seam::SetDiskFree(&FakeFree);
  }
  void TearDown() override {
    // The store lets go of its file before the directory around it is removed, and the real
    // free-space check is put back for later tests.
    store_.reset();
    qel::seam::SetDiskFree(nullptr);
    ASSERT_TRUE(tmp_.Remove());
  }

  // Opens the file if it is there and builds it if it is not. The geometry has to be set before
  // Open, which uses it for a new file. The reference belongs to store_, so the next call of Store
  // or Reopen leaves it dangling.
  CSrv_Soe& Store(uint32_t initial = kInitial, uint32_t grow = 64, uint32_t limit = CSrv_Soe::kMaxPages) {
    store_ = std::make_unique<CSrv_Soe>();
    store_->SetGeometryForTest(initial, grow, limit);
    EXPECT_TRUE(store_->Open(path_));
    return *store_;
  }
  // A new object on the same file, as after a restart.
  CSrv_Soe& Reopen(uint32_t initial = kInitial, uint32_t grow = 64, uint32_t limit = CSrv_Soe::kMaxPages) {
    store_.reset();
    return Store(initial, grow, limit);
  }

  // Reads through its own descriptor, so it shows what reached the file and not what the store
  // holds in memory.
  Bytes ReadPage(uint32_t page) const {
    Bytes b(kPageSize);
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), b.size(), static_cast<off_t>(page) * kPageSize), static_cast<ssize_t>(kPageSize));
    close(fd);
    return b;
  }
  // Changes bytes behind the store's back. The tests here do so while no store has the volume
  // open, since an open one could go on working from its own copies.
  void Poke(off_t off, const void* data, size_t len) const {
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, len, off), static_cast<ssize_t>(len));
    close(fd);
  }
  off_t FileSize() const {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }
  bool Exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }

  qel_test::TempDir tmp_{"qel_soestore"};
  std::string dir_, path_;
  std::unique_ptr<CSrv_Soe> store_;
};

TEST_F(SoeStoreTest, NewVolumeLayout) {
  CSrv_Soe& s = Store();
  EXPECT_TRUE(s.IsOpen());
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  // kFirst is 4160, so the file has 4160 + 64 = 4224 pages: 4160 for the header, allocation page,
  // bitmap and index table, and 64 for records.
  EXPECT_EQ(FileSize(), static_cast<off_t>(kInitial) * kPageSize);

  const Bytes h = ReadPage(0);
  const uint8_t magic[] = {0xAD, 0x59, 0xB5, 0xC7};
  EXPECT_EQ(std::memcmp(h.data() + 104, magic, 4), 0);
  // Samples of the filler on both sides of the four magic bytes, including its first and last
  // positions in the range the checksum covers.
  for (int i : {96, 97, 103, 108, 111, 120, 127}) EXPECT_EQ(h[static_cast<size_t>(i)], 0xFF) << i;
  for (int i = 128; i < 136; ++i) EXPECT_EQ(h[static_cast<size_t>(i)], 0) << i;
  uint32_t crc;
  std::memcpy(&crc, h.data() + 136, 4);
  // The checksum covers bytes 96 to 135 and sits right behind them. The banner text before byte 96
  // is outside it.
  EXPECT_EQ(crc, Crc32(h.data() + 96, 40));
  EXPECT_NE(h[0], 0);
  EXPECT_EQ(h[56], 0);  // a banner of 56 characters

  const Bytes a = ReadPage(1);
  const uint8_t alloc[] = {0x80, 0x10, 0x00, 0x00,   // page count 4224
                           0x40, 0x10, 0x00, 0x00};  // hint 4160
  // Both numbers are little-endian: 0x1080 is 4224 and 0x1040 is 4160. Their checksum follows at
  // byte 8.
  EXPECT_EQ(std::memcmp(a.data(), alloc, 8), 0);
  std::memcpy(&crc, a.data() + 8, 4);
  EXPECT_EQ(crc, Crc32(a.data(), 8));

  const Bytes bm = ReadPage(32);
  // One bit stands for one page, so 520 bytes of ones mark pages 0 to 4159 as taken, and bit 0 of
  // byte 520 is the first record page, still free.
  for (size_t i = 0; i < 520; ++i) ASSERT_EQ(bm[i], 0xFF) << i;
  for (size_t i = 520; i < kPageSize; ++i) ASSERT_EQ(bm[i], 0) << i;
  for (uint32_t p : {33u, 63u, 64u, 65u, 4159u}) EXPECT_EQ(ReadPage(p), Bytes(kPageSize, 0)) << p;

  EXPECT_EQ(SoeStoreTestAccess::PageCountNow(s), kInitial);
  EXPECT_EQ(SoeStoreTestAccess::Hint(s), kFirst);
  EXPECT_TRUE(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.Empty(); }));
  SoeRecord out;
  EXPECT_EQ(s.Query(kT0, kT0 + 10, 0, out, nullptr), SoeQuery::kNoData);

  CSrv_Soe& r = Reopen();
  EXPECT_EQ(SoeStoreTestAccess::PageCountNow(r), kInitial);
  EXPECT_EQ(SoeStoreTestAccess::Hint(r), kFirst);
  EXPECT_TRUE(SoeStoreTestAccess::WithIndex(r, [](const SoeIndex& x) { return x.Empty(); }));
  // Entry 0 is unused because a link of 0 ends the chain, so the first entry to hand out is 1.
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(r, [](const SoeIndex& x) { return x.Cursor(); }), 1u);
}

TEST_F(SoeStoreTest, RecordPageAndIndexEntryLayout) {
  CSrv_Soe& s = Store();
  SoeRecord rec = Rec(kT0 + 5, 9, "pump", "started");
  // Write changes the caller's record: it fills in the key. That is why rec can be compared below
  // with the bytes found on disk.
  ASSERT_EQ(s.Write(rec), SoeWrite::kStored);

  const Bytes p = ReadPage(kFirst);
  const uint8_t marker[] = {0x75, 0x75, 0xA5, 0xA5};
  EXPECT_EQ(std::memcmp(p.data(), marker, 4), 0);
  uint32_t used;
  std::memcpy(&used, p.data() + 4, 4);
  ASSERT_GT(used, 40u);
  ASSERT_LE(used, 4096u);
  // The expected header is zero except for the fields set here. With one record the first and the
  // last time are the same.
  Bytes want(40, 0);
  std::memcpy(want.data(), marker, 4);
  PutLe(want, 4, used, 4);
  PutLe(want, 16, static_cast<uint64_t>(kT0 + 5), 8);
  PutLe(want, 24, static_cast<uint64_t>(kT0 + 5), 8);
  want[34] = 0x01;  // one record
  want[37] = 0x02;  // 512 bytes unpacked
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 40), want);
  // The rest of the page is zero, so nothing from an earlier use of the buffer gets to disk.
  for (size_t i = used; i < kPageSize; ++i) ASSERT_EQ(p[i], 0) << i;

  Bytes unpacked(131072);
  ASSERT_EQ(LzoDecompress(p.data() + 40, static_cast<int32_t>(used - 40), unpacked.data(), 131072), 512);
  EXPECT_EQ(std::memcmp(unpacked.data(), &rec, 512), 0);

  // Entry 1 of the index table (page 64, bytes 16..31); entry 0 unused.
  const Bytes ix = ReadPage(64);
  Bytes e1(16, 0);
  // An entry is the first time at byte 0, the page at 8 and the next entry at 12. The last field
  // stays 0 here, as this entry ends the chain.
  PutLe(e1, 0, static_cast<uint64_t>(kT0 + 5), 8);
  PutLe(e1, 8, kFirst, 4);
  EXPECT_EQ(Bytes(ix.begin() + 16, ix.begin() + 32), e1);
  EXPECT_EQ(Bytes(ix.begin(), ix.begin() + 16), Bytes(16, 0));
  // Byte 520, bit 0 is page 520 * 8 = 4160, the one just taken.
  EXPECT_EQ(ReadPage(32)[520], 0x01);
}

TEST_F(SoeStoreTest, DamagedHeaderOrAllocationPageIsRefused) {
  Store();
  store_.reset();
  const Bytes good = ReadPage(0);
  const Bytes good_alloc = ReadPage(1);
  // The offsets lie in the checksummed range 96 to 135, plus 136, the first byte of the checksum
  // itself. Flipping one bit guarantees that the byte really changes.
  for (off_t off : {96, 100, 104, 107, 108, 112, 120, 128, 135, 136}) {
    uint8_t b = static_cast<uint8_t>(good[static_cast<size_t>(off)] ^ 0x10);
    Poke(off, &b, 1);
    CSrv_Soe s;
    EXPECT_EQ(s.OpenVolume(path_.c_str()), kVolBadHeader) << off;
    EXPECT_FALSE(s.IsOpen());
    // Open must not build a new volume over a damaged one.
    EXPECT_FALSE(s.Open(path_));
    // The damaged byte is still there, which shows that the refused Open wrote nothing over it.
    EXPECT_EQ(ReadPage(0)[static_cast<size_t>(off)], b);
    // Restoring the whole page lets the next offset be tested as the sole fault.
    Poke(0, good.data(), kPageSize);
  }
  // Byte 4 is the low byte of the hint. 0x41 in place of 0x40 would be a plausible value, so the
  // checksum is what catches it.
  uint8_t b = static_cast<uint8_t>(good_alloc[4] ^ 1);
  Poke(static_cast<off_t>(kPageSize) + 4, &b, 1);
  CSrv_Soe s;
  EXPECT_EQ(s.OpenVolume(path_.c_str()), kVolBadHeader);
  Poke(kPageSize, good_alloc.data(), kPageSize);
  // The object that was just refused opens the repaired file, so a failed OpenVolume leaves it
  // usable.
  EXPECT_EQ(s.OpenVolume(path_.c_str()), kVolOk);
}

TEST_F(SoeStoreTest, FullSizeGeometry) {
  CSrv_Soe s;
  // No test geometry is set, so the defaults apply: 80 MiB / 4096 = 20480 pages at the start and
  // at most 1048576 pages, which is 4 GiB.
  ASSERT_TRUE(s.Open(path_));
  EXPECT_EQ(FileSize(), static_cast<off_t>(80) << 20);
  EXPECT_EQ(SoeStoreTestAccess::PageCountNow(s), 20480u);
  EXPECT_EQ(s.PageLimit(), 1048576u);
  EXPECT_EQ(SoeStoreTestAccess::Hint(s), kFirst);
}

TEST_F(SoeStoreTest, PathAndSpaceChecks) {
  CSrv_Soe s;
  s.SetGeometryForTest(kInitial, 64, CSrv_Soe::kMaxPages);
  // 5 + 251 = 256 characters is too long, for creating as well as for opening.
  const std::string long_path = "/tmp/" + std::string(251, 'p');  // 256 characters
  EXPECT_EQ(s.CreateVolume(long_path.c_str()), kVolFileError);
  EXPECT_EQ(s.OpenVolume(long_path.c_str()), kVolFileError);
  EXPECT_EQ(s.CreateVolume(nullptr), kVolFileError);
  // The limit is exact: 1011 MB is refused before a file appears under either name, and 1012 MB is
  // enough.
  g_free_mb = 1011;
  EXPECT_EQ(s.CreateVolume(path_.c_str()), kVolNoSpace);
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  g_free_mb = 1012;
  EXPECT_EQ(s.CreateVolume(path_.c_str()), kVolOk);
}

// ---- crash-safe creation ------------------------------------------------------

TEST_F(SoeStoreTest, CreationNeverLeavesAHalfFile) {
  // A crash during an earlier creation left a partial temporary file.
  {
    // The leftover has to be replaced, not taken for a volume or treated as an obstacle.
    int fd = open((path_ + ".tmp").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "junk", 4), 4);
    close(fd);
  }
  // A creation that cannot finish (the file cannot be extended) leaves
  // neither the final name nor the temporary file.
  struct rlimit old_lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct sigaction ign {}, old_act {};
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the call fails with an error that the store can handle.
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old_act), 0);
  struct rlimit lim = old_lim;
  // 1 MiB is far below the 4224 * 4096 bytes, about 16.5 MiB, that the new volume needs. The hard
  // limit is left alone so that the soft one can be raised again without privileges.
  lim.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  {
    CSrv_Soe s;
    s.SetGeometryForTest(kInitial, 64, CSrv_Soe::kMaxPages);
    const int rc = s.CreateVolume(path_.c_str());
    // The limit and the signal action hold for the whole process, so they are put back before the
    // results are checked, where a failure could end the test.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_lim), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old_act, nullptr), 0);
    EXPECT_EQ(rc, kVolFileError);
    EXPECT_FALSE(s.IsOpen());
  }
  EXPECT_FALSE(Exists(path_));
  EXPECT_FALSE(Exists(path_ + ".tmp"));

  // The next start builds the volume as if nothing had happened.
  CSrv_Soe& s = Store();
  EXPECT_TRUE(s.IsOpen());
  EXPECT_FALSE(Exists(path_ + ".tmp"));
  // A stored record shows that the rebuilt volume is usable and not just present.
  SoeRecord r = Rec(kT0);
  EXPECT_EQ(s.Write(r), SoeWrite::kStored);
}

// ---- basic answers ------------------------------------------------------------

TEST_F(SoeStoreTest, ClosedStoreAndTimeChecks) {
  // With no volume open the three calls answer kNotVol, even though the record and its time are
  // valid.
  CSrv_Soe closed;
  SoeRecord r = Rec(kT0), out;
  EXPECT_EQ(closed.Write(r), SoeWrite::kNotVol);
  EXPECT_EQ(closed.BakWrite(r), SoeWrite::kNotVol);
  EXPECT_EQ(closed.Query(kT0, kT0, 0, out, nullptr), SoeQuery::kNotVol);

  CSrv_Soe& s = Store();
  struct Case {
    int64_t t0, t1;
    SoeQuery rc;
  };
  // The bounds of the time range are themselves allowed, so the full range is a valid query that
  // finds nothing yet. A start after the end is a bad time, even if both lie in range.
  const Case queries[] = {
      {kQelTimeMin - 1, kT0, SoeQuery::kBadTime}, {kQelTimeMax + 1, kQelTimeMax + 1, SoeQuery::kBadTime},
      {kT0, kQelTimeMin - 1, SoeQuery::kBadTime}, {kT0, kQelTimeMax + 1, SoeQuery::kBadTime},
      {kT0 + 1, kT0, SoeQuery::kBadTime},         {kQelTimeMin, kQelTimeMax, SoeQuery::kNoData},
  };
  for (const Case& c : queries) EXPECT_EQ(s.Query(c.t0, c.t1, 0, out, nullptr), c.rc) << c.t0 << " " << c.t1;

  const struct {
    int64_t t;
    SoeWrite rc;
  } writes[] = {{kQelTimeMin - 1, SoeWrite::kBadTime}, {kQelTimeMax + 1, SoeWrite::kBadTime}, {kQelTimeMin, SoeWrite::kStored}, {kQelTimeMax, SoeWrite::kStored}};
  for (const auto& w : writes) {
    SoeRecord x = Rec(w.t);
    EXPECT_EQ(s.Write(x), w.rc) << w.t;
    SoeRecord y = Rec(w.t);
    // BakWrite keeps the caller's key and refuses 0. Key 77 also differs from the one Write has
    // just given out for this time, so the record doesn't count as a duplicate.
    y.key = 77;
    EXPECT_EQ(s.BakWrite(y), w.rc) << w.t;
  }
  // Two of the four times are valid, and each was stored once by Write and once by BakWrite.
  EXPECT_EQ(Walk(s).size(), 4u);
}

TEST_F(SoeStoreTest, WriteNormalisesAndNumbersRecords) {
  CSrv_Soe& s = Store();
  SoeRecord a = Rec(kT0);
  std::strcpy(a.src + 10, "left over");  // behind the NUL of "src"
  a.arglen = 300;
  std::memset(a.arg, 0x33, sizeof(a.arg));
  ASSERT_EQ(s.Write(a), SoeWrite::kStored);
  SoeRecord b = Rec(kT0);
  ASSERT_EQ(s.Write(b), SoeWrite::kStored);
  EXPECT_NE(a.key, 0);
  // Keys go up by one. The sum is done unsigned because the field is signed and could overflow.
  EXPECT_EQ(static_cast<uint32_t>(b.key), static_cast<uint32_t>(a.key) + 1u);

  const std::vector<SoeRecord> got = Walk(s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, a.key);
  EXPECT_EQ(got[0].arglen, 240);
  EXPECT_EQ(got[0].src[10], 0);
  // The caller's copy has been normalised just like the stored one, so both agree in all their
  // bytes, padding behind the texts included.
  EXPECT_EQ(std::memcmp(&got[0], &a, sizeof(a)), 0);
  EXPECT_EQ(got[1].key, b.key);
}

// ---- pages, splits and the index -------------------------------------------------

TEST_F(SoeStoreTest, FullPagesTakeNoMoreAndSplitInHalves) {
  CSrv_Soe& s = Store();
  // Alike records pack tightly, so the 255-record limit is what fills a page.
  for (int i = 0; i < 255; ++i) {
    SoeRecord r = Rec(kT0 + 10 * i);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored);
  }
  SoePageHeader h;
  std::memcpy(&h, ReadPage(kFirst).data(), sizeof(h));
  EXPECT_EQ(h.count, 255);
  // The packed size is still below the full mark, which proves that the record count is what
  // closes this page.
  EXPECT_LT(h.used, kSoeFullUsed);
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.LiveCount(); }), 1u);

  // A record between the second and third lands among the first 128: those
  // 128 and it stay, the other 127 move to a new page listed after it.
  SoeRecord mid = Rec(kT0 + 15);
  // The new record takes position 2, behind times 0 and 10. The first half holds offsets 0 to 1270
  // in 128 records, so the page ends up with 128 + 1 = 129, and the new page starts at 1280 with
  // 255 - 128 = 127.
  ASSERT_EQ(s.Write(mid), SoeWrite::kStored);
  std::memcpy(&h, ReadPage(kFirst).data(), sizeof(h));
  EXPECT_EQ(h.count, 129);
  EXPECT_EQ(h.first_time, kT0);
  EXPECT_EQ(h.last_time, kT0 + 1270);
  SoePageHeader q;
  std::memcpy(&q, ReadPage(kFirst + 1).data(), sizeof(q));
  EXPECT_EQ(q.count, 127);
  EXPECT_EQ(q.first_time, kT0 + 1280);
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.LiveCount(); }), 2u);

  // A record in time order after the newest page's end: appended there.
  SoeRecord tail = Rec(kT0 + 5000);
  // The second page has room for it, so its count goes from 127 to 128 and no third page is taken.
  ASSERT_EQ(s.Write(tail), SoeWrite::kStored);
  std::memcpy(&q, ReadPage(kFirst + 1).data(), sizeof(q));
  EXPECT_EQ(q.count, 128);

  const std::vector<SoeRecord> got = Walk(s);
  // 255 in order, one in the middle and one at the end.
  ASSERT_EQ(got.size(), 257u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].time, got[i].time);
  EXPECT_EQ(got[2].key, mid.key);
  SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { ExpectSoundChain(x); });
}

TEST_F(SoeStoreTest, OlderRecordBecomesTheHeadsFirst) {
  CSrv_Soe& s = Store();
  for (int i = 0; i < 3; ++i) {
    SoeRecord r = Rec(kT0 + 100 + i);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored);
  }
  SoeRecord old = Rec(kT0);
  // The head page has room, so no page is put before it. Its first time has to be lowered in the
  // page header and in index entry 1 alike, or lookups by time would disagree with the page.
  ASSERT_EQ(s.Write(old), SoeWrite::kStored);
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.Entry(1).first; }), kT0);
  SoePageHeader h;
  std::memcpy(&h, ReadPage(kFirst).data(), sizeof(h));
  EXPECT_EQ(h.first_time, kT0);
  const std::vector<SoeRecord> got = Walk(s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].key, old.key);
  // The index page on disk follows.
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(Reopen(), [](const SoeIndex& x) { return x.Entry(1).first; }), kT0);
}

TEST_F(SoeStoreTest, EqualTimesKeepTheirOrderAcrossPages) {
  CSrv_Soe& s = Store();
  std::vector<int32_t> keys;
  for (int i = 0; i < 600; ++i) {
    // 600 records don't fit in two pages, 2 * 255 = 510, so pages with equal first times must
    // follow each other in the chain. Write order is what keys preserves.
    SoeRecord r = Rec(kT0, i % 3);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored);
    keys.push_back(r.key);
  }
  SoeRecord later = Rec(kT0 + 1);
  ASSERT_EQ(s.Write(later), SoeWrite::kStored);
  EXPECT_GE(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.LiveCount(); }), 3u);

  for (int pass = 0; pass < 2; ++pass) {
    CSrv_Soe& st = pass == 0 ? s : Reopen();
    // t0 == t1 gives exactly the records of that time, in the order stored.
    std::vector<SoeRecord> got = Walk(st, kT0, kT0);
    ASSERT_EQ(got.size(), 600u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].key, keys[i]) << i;

    // The cursor passes the 300th record and goes on with the 301st.
    SoeRecord out;
    // The third argument is a key cursor at time t0: records of that time up to and including the
    // key are passed over. Without it a walk could not get past the first of many records with
    // equal times.
    ASSERT_EQ(st.Query(kT0, kT0 + 1, keys[299], out, nullptr), SoeQuery::kFound);
    EXPECT_EQ(out.key, keys[300]);
    // A cursor key not found among them: none of that time, then later ones.
    ASSERT_EQ(st.Query(kT0, kT0 + 1, keys[0] - 5, out, nullptr), SoeQuery::kFound);
    EXPECT_EQ(out.key, later.key);
    // Records filtered by type keep the same order.
    got = Walk(st, kT0, kT0, "TYPE == 1");
    ASSERT_EQ(got.size(), 200u);
    // Types repeat 0, 1, 2, so the records of type 1 are those written at positions 1, 4, 7 and so
    // on, 200 in all.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].key, keys[3 * i + 1]) << i;
  }
}

// Random writes against a reference: out-of-order inserts, splits, equal
// times, mixed page fill; whole and partial walks, before and after reopening.
TEST_F(SoeStoreTest, WalksMatchAReference) {
  CSrv_Soe& s = Store();
  std::mt19937 rng(12345);
  struct Ref {
    int64_t time;
    uint64_t seq;
    int32_t key;
    int32_t type;
  };
  std::vector<Ref> ref;
  for (uint64_t i = 0; i < 2500; ++i) {
    // 400 possible times for 2500 records give about six for each, in random order, so inserts hit
    // the middle of pages as well as ties.
    const int64_t t = kT0 + static_cast<int64_t>(rng() % 400) * 10;
    // About a quarter of the records are bulky, so pages can fill up by packed size as well as by
    // count.
    SoeRecord r = (rng() % 4 == 0) ? BulkyRec(t, rng) : Rec(t);
    r.type = static_cast<int32_t>(rng() % 5);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored) << i;
    ref.push_back(Ref{t, i, r.key, r.type});
  }
  // The sort must be stable: records with equal times stay in write order, which is the order the
  // store promises.
  std::stable_sort(ref.begin(), ref.end(), [](const Ref& a, const Ref& b) { return a.time < b.time; });

  auto check = [&](CSrv_Soe& st) {
    SoeStoreTestAccess::WithIndex(st, [](const SoeIndex& x) { ExpectSoundChain(x); });
    const std::vector<SoeRecord> all = Walk(st);
    ASSERT_EQ(all.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_EQ(all[i].time, ref[i].time) << i;
      ASSERT_EQ(all[i].key, ref[i].key) << i;
      ASSERT_EQ(all[i].type, ref[i].type) << i;
    }
    // The seed is set anew in each call, so the store is asked for the same ranges before and
    // after reopening.
    std::mt19937 qr(99);
    for (int q = 0; q < 30; ++q) {
      // Stored times lie 0 to 3990 after kT0 and the ends here run from -50 to 4049, so some
      // ranges reach past the data on either side.
      int64_t a = kT0 + static_cast<int64_t>(qr() % 4100) - 50, b = kT0 + static_cast<int64_t>(qr() % 4100) - 50;
      if (a > b) std::swap(a, b);
      const std::vector<SoeRecord> part = Walk(st, a, b, "TYPE != 4");
      std::vector<int32_t> want;
      for (const Ref& r : ref) {
        if (r.time >= a && r.time <= b && r.type != 4) want.push_back(r.key);
      }
      ASSERT_EQ(part.size(), want.size()) << a << ".." << b;
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(part[i].key, want[i]);
    }
  };
  check(s);
  check(Reopen());
}

// ---- filters in queries ----------------------------------------------------------

TEST_F(SoeStoreTest, QueryFilters) {
  CSrv_Soe& s = Store();
  const char* srcs[] = {"Pump A", "pump b", "Valve", "PUMP-house"};
  const char* dess[] = {"opened", "closed", "Opened late"};
  std::vector<SoeRecord> recs;
  for (int i = 0; i < 300; ++i) {
    // Times rise by one and don't repeat, so recs is already in the order a walk gives and the
    // expected keys need no sorting.
    SoeRecord r = Rec(kT0 + i, i % 5, srcs[i % 4], dess[i % 3]);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored);
    recs.push_back(r);
  }
  struct Case {
    const char* filter;
    bool (*want)(const SoeRecord&);
    SoeQuery rc;  // when not found, the first query's answer
  };
  // The text 0 alone selects all records, but 00 is an expression that is false for each of them.
  // Division by zero makes a record not match and is no error. As a worked count, the DESLIKESTR
  // case takes types 3 and 4 with two of the three texts: 4 of each 15 records, 80 of 300.
  const Case cases[] = {
      {nullptr, [](const SoeRecord&) { return true; }, SoeQuery::kFound},
      {"", [](const SoeRecord&) { return true; }, SoeQuery::kFound},
      {"0", [](const SoeRecord&) { return true; }, SoeQuery::kFound},
      // A filter beginning with the digit 0 is a filter like any other.
      {"0 < TYPE", [](const SoeRecord& r) { return r.type > 0; }, SoeQuery::kFound},
      {"00", [](const SoeRecord&) { return false; }, SoeQuery::kFound},
      {"0 || TYPE == 1", [](const SoeRecord& r) { return r.type == 1; }, SoeQuery::kFound},
      {"TYPE == 2", [](const SoeRecord& r) { return r.type == 2; }, SoeQuery::kFound},
      {"SRCLIKESTR(pump)", [](const SoeRecord& r) { return r.src[0] != 'V'; }, SoeQuery::kFound},
      {"DESLIKESTR(OPENED) && TYPE >= 3",
       [](const SoeRecord& r) { return r.des[0] != 'c' && r.type >= 3; }, SoeQuery::kFound},
      {"ARGTYPE / 0", [](const SoeRecord&) { return false; }, SoeQuery::kFound},
      {"ARGTYPE % 0", [](const SoeRecord&) { return false; }, SoeQuery::kFound},
      {"NAME == 1", nullptr, SoeQuery::kBadFilter},
      {"TYPE = 1", nullptr, SoeQuery::kBadFilter},
      {"SRCLIKESTR()", nullptr, SoeQuery::kBadFilter},
  };
  for (const Case& c : cases) {
    SoeQuery end = SoeQuery::kFound;
    const std::vector<SoeRecord> got = Walk(s, kT0, kT0 + 1000, c.filter, &end);
    // A bad filter is reported by the first query, so no record may come out before the error.
    if (c.rc != SoeQuery::kFound) {
      EXPECT_TRUE(got.empty()) << c.filter;
      EXPECT_EQ(end, c.rc) << c.filter;
      continue;
    }
    EXPECT_EQ(end, SoeQuery::kNoData) << (c.filter ? c.filter : "(null)");
    std::vector<int32_t> want;
    for (const SoeRecord& r : recs) {
      if (c.want(r)) want.push_back(r.key);
    }
    ASSERT_EQ(got.size(), want.size()) << (c.filter ? c.filter : "(null)");
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].key, want[i]);
  }
}

// ---- backup inserts --------------------------------------------------------------

TEST_F(SoeStoreTest, BakWriteRefusesKeyZeroAndSkipsDuplicates) {
  CSrv_Soe& s = Store();
  SoeRecord base = Rec(kT0 + 50, 4);
  // The first stored version has key 5 and type 4. The variants below change one thing each, to
  // find out what makes two records the same.
  base.key = 5;
  struct Case {
    const char* what;
    SoeRecord rec;
    SoeWrite rc;
    size_t stored_after;
  };
  SoeRecord key0 = base;
  key0.key = 0;
  SoeRecord other_type = base;
  other_type.type = 8;
  SoeRecord other_key = base;
  other_key.key = 6;
  SoeRecord older = base;
  older.time = kT0;
  older.key = 5;
  // The order matters, as all cases go to one store. Time and key together identify a record:
  // another key or another time is new, other content is not. A duplicate is answered with
  // kStored, so a repeated backup doesn't look like a failure, yet the number of records stays the
  // same.
  const Case cases[] = {
      {"key 0", key0, SoeWrite::kFailed, 0},
      {"new", base, SoeWrite::kStored, 1},
      {"the same again", base, SoeWrite::kStored, 1},
      {"same time and key, other content", other_type, SoeWrite::kStored, 1},
      {"same time, other key", other_key, SoeWrite::kStored, 2},
      {"older, same key", older, SoeWrite::kStored, 3},
      {"the same again, after others", base, SoeWrite::kStored, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.BakWrite(c.rec), c.rc) << c.what;
    EXPECT_EQ(Walk(s).size(), c.stored_after) << c.what;
  }
  const std::vector<SoeRecord> got = Walk(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].time, kT0);
  EXPECT_EQ(got[1].key, 5);
  EXPECT_EQ(got[1].type, 4);  // the first one stored stays
  EXPECT_EQ(got[2].key, 6);
}

TEST_F(SoeStoreTest, BakWriteBoundsTextsAndArgLen) {
  CSrv_Soe& s = Store();
  SoeRecord r{};
  r.time = kT0;
  r.key = 42;
  // Neither text has a NUL, and arglen is beyond the array. BakWrite has to cut them to 79 and 159
  // characters and to 240, while the key stays the caller's own.
  std::memset(r.src, 'S', sizeof(r.src));
  std::memset(r.des, 'D', sizeof(r.des));
  r.arglen = 1000;
  std::memset(r.arg, 0x5C, sizeof(r.arg));
  r.reserved1[2] = 0x11;
  ASSERT_EQ(s.BakWrite(r), SoeWrite::kStored);
  const std::vector<SoeRecord> got = Walk(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, 42);
  EXPECT_EQ(std::strlen(got[0].src), 79u);
  EXPECT_EQ(std::strlen(got[0].des), 159u);
  EXPECT_EQ(got[0].arglen, 240);
  EXPECT_EQ(got[0].arg[239], 0x5C);
  EXPECT_EQ(got[0].reserved1[2], 0x11);  // carried unchanged
}

// ---- damaged pages -----------------------------------------------------------------

TEST_F(SoeStoreTest, DamagedPageIsSkippedAndReportedOnce) {
  struct Damage {
    const char* what;
    off_t off;  // within the page
    uint8_t bytes[8];
  };
  // Each fault leaves the rest of the header as written. A used length of 100 cuts the packed data
  // short, and the wrong count and last time no longer agree with the records inside.
  const Damage damages[] = {
      {"marker", 0, {0, 0, 0, 0}},
      {"packed data cut short", 4, {100, 0, 0, 0}},
      {"record count", 34, {7, 0}},
      {"last time", 24, {1, 0, 0, 0}},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Seeding anew for each fault gives the same records and so the same page layout.
    std::mt19937 rng(7);
    {
      CSrv_Soe& s = Store();
      for (int i = 0; i < 45; ++i) {
        SoeRecord r = BulkyRec(kT0 + 10 * i, rng);
        ASSERT_EQ(s.Write(r), SoeWrite::kStored);
      }
      // At least three pages are needed, so that the damaged second one has a neighbour on both
      // sides and the walk must get across it.
      ASSERT_GE(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.LiveCount(); }), 3u);
    }
    store_.reset();
    // Damage the second page of the chain.
    const uint32_t victim = kFirst + 1;
    SoePageHeader vh;
    // Read before the damage is done: the true count and time range tell how many records have to
    // be missing, and which ones.
    std::memcpy(&vh, ReadPage(victim).data(), sizeof(vh));
    // The count is two bytes wide. Writing four would run into the unpacked length at byte 36 and
    // mix two faults.
    Poke(static_cast<off_t>(victim) * kPageSize + d.off, d.bytes, d.off == 34 ? 2 : 4);

    CSrv_log log;
    log.AllocBuffer();
    store_ = std::make_unique<CSrv_Soe>();
    store_->SetGeometryForTest(kInitial, 64, CSrv_Soe::kMaxPages);
    // The log is attached before Open, so a report made while opening is caught as well.
    store_->SetLog(&log);
    ASSERT_TRUE(store_->Open(path_));
    CSrv_Soe& s = *store_;
    SoeQuery end = SoeQuery::kFound;
    std::vector<SoeRecord> got = Walk(s, kQelTimeMin, kQelTimeMax, nullptr, &end);
    EXPECT_EQ(end, SoeQuery::kNoData);
    const size_t lost = static_cast<size_t>(vh.count);
    EXPECT_EQ(got.size(), 45u - lost);
    for (const SoeRecord& r : got) EXPECT_TRUE(r.time < vh.first_time || r.time > vh.last_time);
    // The second walk meets the same damaged page again. It must skip it without another report,
    // which the count of log lines below confirms.
    EXPECT_EQ(Walk(s).size(), 45u - lost);
    const std::string text = log.BufferedText();
    size_t n = 0;
    for (size_t at = text.find("skipped"); at != std::string::npos; at = text.find("skipped", at + 1)) ++n;
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(SoeStoreTestAccess::DamagedPages(s), 1u);

    // Records for the damaged page's time range still find a home, and a
    // backup of a record behind it is recognised as stored.
    SoeRecord into = Rec(vh.first_time + 1);
    EXPECT_EQ(s.Write(into), SoeWrite::kStored);
    EXPECT_EQ(s.BakWrite(got.back()), SoeWrite::kStored);
    got = Walk(s);
    // One more than before: the new record was added, and the backup of the last one was
    // recognised as a duplicate.
    EXPECT_EQ(got.size(), 46u - lost);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const SoeRecord& r) { return r.key == into.key; }));
    // The store was given a pointer to the local log, so it is closed while the log still exists.
    // Removing the file lets the next fault start from a new volume.
    store_.reset();
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// ---- index repair on opening ---------------------------------------------------------

TEST_F(SoeStoreTest, DamagedIndexChainIsRebuiltOnOpening) {
  struct Fault {
    const char* what;
    uint32_t entry;
    off_t field;  // 8 page, 12 next
    int32_t value;
    size_t lost;  // records of pages whose entry is dropped
  };
  const Fault faults[] = {
      {"cycle back to the head", 3, 12, 1, 0},
      {"chain cut after the head", 1, 12, 0, 0},
      {"next names a free entry", 2, 12, 900, 0},
      // The entry is dropped; the page it listed is found unlisted and
      // listed again, so nothing is lost.
      {"page below the record area", 2, 8, 100, 0},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    std::mt19937 rng(3);
    std::vector<int32_t> keys;
    std::map<int32_t, int64_t> page_of_key;
    {
      CSrv_Soe& s = Store();
      for (int i = 0; i < 60; ++i) {
        SoeRecord r = BulkyRec(kT0 + 10 * i, rng);
        ASSERT_EQ(s.Write(r), SoeWrite::kStored);
        keys.push_back(r.key);
      }
      // Four pages or more, so the entries 1, 2 and 3 that the faults change are all in use and
      // entry 3 has a successor.
      ASSERT_GE(SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { return x.LiveCount(); }), 4u);
    }
    store_.reset();
    // The table starts at page 64 with 16 bytes for an entry. For entry 3 and its next field that
    // is 262144 + 48 + 12 = 262204.
    const off_t at = static_cast<off_t>(64) * kPageSize + static_cast<off_t>(f.entry) * 16 + f.field;
    Poke(at, &f.value, 4);

    // The file exists, so Store opens it and the repair runs as part of Open.
    CSrv_Soe& s = Store();
    SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { ExpectSoundChain(x); });
    const std::vector<SoeRecord> got = Walk(s);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LE(got.size(), 60u);
    if (f.lost == 0) {
      ASSERT_EQ(got.size(), 60u);
      // Times are 10 apart, so the write order is also the time order, and a page listed again in
      // the wrong place would show here.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, keys[i]);
    } else {
      EXPECT_LT(got.size(), 60u);
      for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].time, got[i].time);
    }
    // The repaired index was written back: a second opening finds it sound.
    const size_t n = got.size();
    EXPECT_EQ(Walk(Reopen()).size(), n);
    store_.reset();
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

// ---- allocation, growth and the ring ----------------------------------------------

TEST_F(SoeStoreTest, AllocationStaysInsideTheFileAndGrowsInSteps) {
  // A tiny geometry: 8 record pages at the start, growth by 8, and a limit of 24, so two growth
  // steps reach the end.
  CSrv_Soe& s = Store(kFirst + 8, 8, kFirst + 24);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(SoeStoreTestAccess::AllocPage(s), kFirst + i);
  EXPECT_EQ(FileSize(), static_cast<off_t>(kFirst + 8) * kPageSize);
  // The ninth page lies past the file: the file grows first.
  EXPECT_EQ(SoeStoreTestAccess::AllocPage(s), kFirst + 8);
  EXPECT_EQ(FileSize(), static_cast<off_t>(kFirst + 16) * kPageSize);
  EXPECT_EQ(SoeStoreTestAccess::PageCountNow(s), kFirst + 16);
  for (uint32_t i = 9; i < 24; ++i) EXPECT_EQ(SoeStoreTestAccess::AllocPage(s), kFirst + i);
  EXPECT_EQ(FileSize(), static_cast<off_t>(kFirst + 24) * kPageSize);
  // Full, and no listed page to reuse.
  EXPECT_EQ(SoeStoreTestAccess::AllocPage(s), kNoPage);
  EXPECT_EQ(FileSize(), static_cast<off_t>(kFirst + 24) * kPageSize);

  SoeStoreTestAccess::ReleasePage(s, kFirst + 5);
  // Releasing a page moves the hint to it, so the next allocation finds the gap at once.
  EXPECT_EQ(SoeStoreTestAccess::Hint(s), kFirst + 5);
  EXPECT_FALSE(SoeStoreTestAccess::PageInUse(s, kFirst + 5));
  SoeStoreTestAccess::ReleasePage(s, 100);  // outside the record area: ignored
  EXPECT_TRUE(SoeStoreTestAccess::PageInUse(s, 100));
  EXPECT_EQ(SoeStoreTestAccess::AllocPage(s), kFirst + 5);
  const uint8_t alloc[] = {0x58, 0x10, 0, 0};  // page count 4184 on disk
  EXPECT_EQ(std::memcmp(ReadPage(1).data(), alloc, 4), 0);

  // Reopened: pages handed out but never written hold no records and are
  // given back; the hint is found again from the bitmap.
  SoeStoreTestAccess::ReleasePage(s, kFirst + 17);
  CSrv_Soe& r = Reopen(kFirst + 8, 8, kFirst + 24);
  EXPECT_EQ(SoeStoreTestAccess::Hint(r), kFirst);
  // The index lists none of these pages and none holds a record, so on opening their bits are
  // cleared and the hint goes back to the first record page.
  for (uint32_t i = 0; i < 24; ++i) EXPECT_FALSE(SoeStoreTestAccess::PageInUse(r, kFirst + i)) << i;
  EXPECT_EQ(SoeStoreTestAccess::AllocPage(r), kFirst);
}

TEST_F(SoeStoreTest, GrowthThenRingDropsTheOldestPages) {
  constexpr uint32_t kLimit = kFirst + 24;
  // A pointer and not a reference, because it has to follow the new object after Reopen.
  CSrv_Soe* s = &Store(kFirst + 8, 8, kLimit);
  std::mt19937 rng(11);
  std::vector<int32_t> keys;
  std::vector<uint32_t> counts_seen;
  for (int i = 0; i < 700; ++i) {
    SoeRecord r = BulkyRec(kT0 + 10 * i, rng);
    ASSERT_EQ(s->Write(r), SoeWrite::kStored) << i;
    keys.push_back(r.key);
    ASSERT_LE(FileSize(), static_cast<off_t>(kLimit) * kPageSize);
    // Notes the page count when it changes, so the growth steps can be compared as a list.
    if (counts_seen.empty() || counts_seen.back() != SoeStoreTestAccess::PageCountNow(*s)) counts_seen.push_back(SoeStoreTestAccess::PageCountNow(*s));
  }
  EXPECT_EQ(counts_seen, (std::vector<uint32_t>{kFirst + 8, kFirst + 16, kFirst + 24}));
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(*s, [](const SoeIndex& x) { return x.LiveCount(); }), 24u);

  // What is left is the newest run of records, ending with the last one.
  auto check_suffix = [&](CSrv_Soe& st, size_t* kept) {
    SoeStoreTestAccess::WithIndex(st, [](const SoeIndex& x) { ExpectSoundChain(x); });
    const std::vector<SoeRecord> got = Walk(st);
    // All 24 record pages are in use, and the check expects more than 23 * 10 records in them.
    EXPECT_GT(got.size(), 23u * 10u);
    EXPECT_LT(got.size(), keys.size());
    // The ring drops from the old end, so the survivors must be a suffix of what was written: if
    // 400 of 700 were left, the first would be number 300.
    const size_t skip = keys.size() - got.size();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].key, keys[skip + i]) << i;
    // A query from before the oldest record starts at the new head.
    SoeRecord out;
    EXPECT_EQ(st.Query(kT0, kQelTimeMax, 0, out, nullptr), SoeQuery::kFound);
    EXPECT_EQ(out.time, SoeStoreTestAccess::WithIndex(st, [](const SoeIndex& x) { return x.Entry(1).first; }));
    *kept = got.size();
  };
  size_t kept = 0, kept_again = 0;
  check_suffix(*s, &kept);
  s = &Reopen(kFirst + 8, 8, kLimit);
  check_suffix(*s, &kept_again);
  EXPECT_EQ(kept_again, kept);
  // With no free bit in the bitmap the hint stands at the end of the volume.
  EXPECT_EQ(SoeStoreTestAccess::Hint(*s), kLimit);

  // A record older than everything kept, into the full oldest page: that
  // page is the one the ring hands out, so its older half gives way.
  SoeRecord oldest = BulkyRec(kT0, rng);
  ASSERT_EQ(s->Write(oldest), SoeWrite::kStored);
  SoeStoreTestAccess::WithIndex(*s, [](const SoeIndex& x) { ExpectSoundChain(x); });
  std::vector<SoeRecord> got = Walk(*s);
  // One record was added, but a whole half page was dropped for it, so fewer are left than before.
  EXPECT_LT(got.size(), kept);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].time, got[i].time);
  EXPECT_EQ(got.back().key, keys.back());

  // With the bitmap full the next page is the head's, and the second page
  // becomes the head.
  const int32_t head_page = SoeStoreTestAccess::WithIndex(*s, [](const SoeIndex& x) { return x.Entry(1).page; });
  const int32_t second_page = SoeStoreTestAccess::WithIndex(*s, [](const SoeIndex& x) { return x.Entry(x.Next(1)).page; });
  EXPECT_EQ(SoeStoreTestAccess::AllocPage(*s), static_cast<uint32_t>(head_page));
  EXPECT_EQ(SoeStoreTestAccess::WithIndex(*s, [](const SoeIndex& x) { return x.Entry(1).page; }), second_page);
}

TEST_F(SoeStoreTest, DumpListsPagesAndCountsRecords) {
  CSrv_Soe& s = Store();
  // Records in time order fill page 4160 to 255, and the other 45 start page 4161. The full page
  // is not split when the new record belongs behind it, so its last time is kT0 + 254.
  for (int i = 0; i < 300; ++i) {
    SoeRecord r = Rec(kT0 + i);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored);
  }
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(s.DumpPages(f), 300);
  // The stream has to be closed before its text and length are read. The buffer belongs to the
  // caller and is freed below.
  std::fclose(f);
  const std::string out(text, len);
  std::free(text);
  EXPECT_NE(out.find("pgno = 4160,ts=" + std::to_string(kT0) + ",te = " + std::to_string(kT0 + 254) +
                     ",recs = 255 \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("pgno = 4161,ts=" + std::to_string(kT0 + 255)), std::string::npos) << out;
  EXPECT_NE(out.find("r[0].time = " + std::to_string(kT0 + 255) + ",key = "), std::string::npos) << out;
}
// ---- keys and crashes across restarts ------------------------------------------------

// Keys go on from the key mark after a restart (also one within the same
// second, when a clock-seeded start would repeat them), and a volume written
// before the mark existed goes on after its largest key.
TEST_F(SoeStoreTest, KeysStayUniqueAcrossRestarts) {
  // Keys are kept unsigned, so the last one in the set is the largest in the store's own counting.
  // The vector keeps the order they were given out.
  std::set<uint32_t> keys;
  std::vector<uint32_t> order;
  auto write = [&](CSrv_Soe& s, int n, int64_t t) {
    for (int i = 0; i < n; ++i) {
      SoeRecord r = Rec(t + i);
      ASSERT_EQ(s.Write(r), SoeWrite::kStored);
      EXPECT_TRUE(keys.insert(static_cast<uint32_t>(r.key)).second) << r.key;
      order.push_back(static_cast<uint32_t>(r.key));
    }
  };
  write(Store(), 10, kT0);
  const Bytes alloc = ReadPage(1);
  uint32_t mark = 0;
  std::memcpy(&mark, alloc.data() + 12, 4);
  // The first write reserves a whole block of keys by storing its end as the mark. Keys up to
  // there can then be used without writing the mark each time, and a restart begins at the mark.
  EXPECT_EQ(mark, order.front() + CSrv_Soe::kKeyBlock);
  uint32_t crc = 0;
  std::memcpy(&crc, alloc.data() + 16, 4);
  EXPECT_EQ(crc, Crc32(alloc.data() + 12, 4));

  // Ten keys were used before the first reopening, so order[10] is the first one after it. The
  // unused rest of the block is skipped, which leaves a gap but no repeat.
  for (int round = 0; round < 3; ++round) write(Reopen(), 10, kT0 + 100 * (round + 1));
  EXPECT_EQ(order[10], mark) << "a reopened volume goes on from the mark";

  // No mark: after the largest stored key.
  store_.reset();
  // Eight zero bytes clear the mark and its checksum, so the page looks as it did before the mark
  // existed.
  const uint8_t zeros[8] = {};
  Poke(kPageSize + 12, zeros, sizeof zeros);
  const uint32_t largest = *keys.rbegin();
  write(Reopen(), 5, kT0 + 1000);
  // Five records were just written, so this is the first key given out after reopening.
  EXPECT_EQ(order[order.size() - 5], largest + 1);
  EXPECT_EQ(Walk(*store_).size(), keys.size());
}

// The store's process ends at each step of a page write that a crash may
// interrupt; the reopened volume is sound, holds every record whose write
// returned, each once, and takes new records.
namespace crash {
int g_left = 0;
const char* g_step = nullptr;
int g_pipe = -1;
// Counts down only when the step's name matches, since the second condition isn't evaluated
// otherwise. _exit ends the process at once, with no destructors and no flushing, much as a crash
// would. Its state is global because the store takes a plain function pointer.
void Hook(const char* step) {
  if (std::strcmp(step, g_step) == 0 && --g_left == 0) _exit(0);
}
}  // namespace crash

TEST_F(SoeStoreTest, PagesKilledMidWriteReopenCleanly) {
  struct Case {
    const char* step;
    int nth;
    uint32_t limit;  // pages of the ring; small ones reach the reuse of pages
  } const cases[] = {
      {"new page written", 1, CSrv_Soe::kMaxPages},   {"new page written", 5, CSrv_Soe::kMaxPages},
      {"split half written", 2, CSrv_Soe::kMaxPages}, {"split page cut", 2, CSrv_Soe::kMaxPages},
      {"new page written", 40, kFirst + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.nth));
    int fds[2];
    // The pipe carries acknowledgements from the child, so the parent knows which writes had
    // returned before the child ended.
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      crash::g_step = c.step;
      crash::g_left = c.nth;
      crash::g_pipe = fds[1];
      CSrv_Soe s;
      s.SetGeometryForTest(kFirst + 8, 8, c.limit);
      // The child leaves through _exit on each path, so it never runs the fixture's cleanup on the
      // directory it shares with the parent. The codes tell the reasons apart: 0 the step came, 2
      // it didn't, 3 open, 4 write, 5 acknowledgement.
      if (!s.Open(path_)) _exit(3);
      s.SetStepHookForTest(&crash::Hook);
      // A process crash loses no written page: the ordering syncs only cost
      // time here.
      s.SetOrderedSync(false);
      std::mt19937 rng(11);
      // Times mostly go forward (new pages at the end), every third record
      // jumps back (splits).
      for (int i = 0; i < 5000; ++i) {
        // A jump back of up to 2999 against a start of kT0 + 3000 keeps the times after kT0 and
        // puts many records inside older, full pages.
        const int64_t back = i % 3 == 0 ? static_cast<int64_t>(rng() % 3000) : 0;
        SoeRecord r = BulkyRec(kT0 + 3000 + 2 * i - back, rng);
        if (s.Write(r) != SoeWrite::kStored) _exit(4);
        // Acknowledged: the parent learns its time and key.
        const int64_t ack[2] = {r.time, r.key};
        // Sent after Write has returned, so a record cut off by the crash is not acknowledged. It
        // may or may not be there after reopening.
        if (write(fds[1], ack, sizeof ack) != sizeof ack) _exit(5);
      }
      _exit(2);  // the step never came
    }
    // While the parent holds the write end open, its read would not see the end of the data after
    // the child is gone.
    close(fds[1]);
    std::set<std::pair<int64_t, int32_t>> acked;
    int64_t ack[2];
    while (read(fds[0], ack, sizeof ack) == static_cast<ssize_t>(sizeof ack)) acked.insert({ack[0], static_cast<int32_t>(ack[1])});
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained. In the other order a child blocked on a full pipe
    // and the waiting parent could hold each other up.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not reach the step";

    CSrv_Soe& s = Reopen(kFirst + 8, 8, c.limit);
    ASSERT_TRUE(s.IsOpen());
    SoeStoreTestAccess::WithIndex(s, [](const SoeIndex& x) { ExpectSoundChain(x); });
    const std::vector<SoeRecord> got = Walk(s);
    // A write cut short must not leave a listed page that fails its checks.
    EXPECT_EQ(SoeStoreTestAccess::DamagedPages(s), 0u);
    std::set<std::pair<int64_t, int32_t>> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      // A split copies half a page before cutting the old one. If the child ends in between, both
      // pages hold the same records, and opening has to settle that so each shows up once.
      EXPECT_TRUE(seen.insert({got[i].time, got[i].key}).second) << "shown twice: " << got[i].time;
      if (i > 0) {
        EXPECT_LE(got[i - 1].time, got[i].time);
      }
    }
    if (c.limit == CSrv_Soe::kMaxPages) {
      // The test asks that acknowledged records are present, not that the sets are equal, because
      // the record being written at the crash may have been kept as well.
      for (const auto& a : acked) {
        EXPECT_TRUE(seen.count(a)) << "acknowledged record lost: " << a.first;
      }
    } else {
      // The ring drops whole oldest pages: what is left is the newest part.
      ASSERT_FALSE(got.empty());
    }
    // Still in use: a new record goes in and keeps its own key.
    SoeRecord r = Rec(kT0 + 5000);
    ASSERT_EQ(s.Write(r), SoeWrite::kStored);
    // The child never closed its volume, so its last key was not saved anywhere but in the records
    // and the reserved block. The new key still must not repeat one that was given out.
    for (const auto& a : acked) {
      EXPECT_NE(a.second, r.key);
    }
    // A second reopening finds what the first one found plus the new record, so the repair was
    // written to disk.
    EXPECT_EQ(Walk(Reopen(kFirst + 8, 8, c.limit)).size(), got.size() + 1);
    store_.reset();
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }
}

}  // namespace
