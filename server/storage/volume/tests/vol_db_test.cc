/*
 * Runs the main volume on real files in a temporary folder, with the volume tests repeated for
 * both editions, and compares what the object answers with the bytes on disk. The fixture stubs
 * the free-space probe, sets up the page caches and reads or writes the file behind the object's
 * back, so damage and failures can be staged. Many tests write through the object, close it and
 * open it again, because opening rebuilds the tables in memory from the file. Raw changes are made
 * while the volume is closed, or to pages it could not read, as loaded tables do not notice them.
 */
#include "server/storage/volume/vol_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/digest.h"
#include "server/storage/volume/tag_name_idx.h"
#include "testsupport/temp_dir.h"

namespace {

// Stand in for the free-space probe, in megabytes. The last two lie on either side of the limit:
// 1011 is refused and 1012 is enough.
int64_t PlentyFree(const char*) { return 5000; }
int64_t JustShort(const char*) { return 1011; }
int64_t JustEnough(const char*) { return 1012; }

// Reaches the descriptor so a test can swap it for a read-only one and make
// every later write fail while reads still work.
class TestVolDb : public CVolDb {
 public:
  using CVolDb::CVolDb;
  using CVolFile::Fd;
};

VolumeEntry Entry(uint32_t number, uint32_t state, const char* name) {
  VolumeEntry e{};
  e.volume = number;
  e.state = state;
  // The full field width is given on purpose: a name of 24 characters fills the field without a
  // terminator, and shorter ones are padded with zeros, which the byte comparisons need.
  strncpy(e.file_name, name, sizeof(e.file_name));
  return e;
}

t_qeltag Def(uint32_t id, const char* name) {
  // Zeroing the record first lets tests compare whole definitions with memcmp; the name keeps its
  // last byte as terminator because it is read back as a C string.
  t_qeltag d{};
  d.id = id;
  d.type = VT_FLOAT32;
  strncpy(d.name, name, sizeof(d.name) - 1);
  d.COMPMAX = 300;
  return d;
}

class VolDbTest : public ::testing::TestWithParam<const EditionTable*> {
 protected:
  void SetUp() override {
    // The probe is a process-wide hook, so TearDown has to remove it or later tests would see the
    // stubbed value.
    qel::seam::SetDiskFree(&PlentyFree);
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    path_ = dir_ + "/" + MainVolumeName(ed());
    ASSERT_TRUE(cache_.Init(4096, 64));
    ASSERT_TRUE(partner_.Init(4096, 64));
    // Linking the two caches is part of the setup the volume works with; both are members and so
    // outlive the volume objects that tests create on the stack.
    cache_.SetPartner(&partner_);
  }
  void TearDown() override {
    qel::seam::SetDiskFree(nullptr);
  }
  const EditionTable& ed() const { return *GetParam(); }

  // Raw file access, past the volume object and its caches.
  std::vector<uint8_t> ReadRaw(T_U32 page, T_U32 offset, size_t len) {
    // Opens its own descriptor for each call, so it sees what has reached the file even while a
    // volume object is open on it.
    std::vector<uint8_t> out(len);
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(len),
              pread(fd, out.data(), len, static_cast<off_t>(page) * 4096 + offset));
    close(fd);
    return out;
  }
  void WriteRaw(T_U32 page, T_U32 offset, const void* data, size_t len) {
    int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(len),
              pwrite(fd, data, len, static_cast<off_t>(page) * 4096 + offset));
    close(fd);
  }
  void WriteSlotRaw(const SlotTableShape& shape, T_U32 slot, const void* data) {
    // Uses the same address calculation as the code under test, which is acceptable because
    // VolDbLayout checks that calculation against fixed numbers.
    SlotAddress at = SlotAddressOf(shape, slot);
    WriteRaw(at.page, at.offset, data, shape.slot_size);
  }
  bool SlotIsZero(const SlotTableShape& shape, T_U32 slot) {
    SlotAddress at = SlotAddressOf(shape, slot);
    for (uint8_t b : ReadRaw(at.page, at.offset, shape.slot_size))
      if (b != 0) return false;
    return true;
  }
  // Makes every later write of the open volume fail.
  void MakeReadOnly(TestVolDb& db) {
    int ro = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    // dup2 puts the read-only file behind the descriptor number the volume already holds, so the
    // object notices nothing until a write fails. Closing ro afterwards does not affect that copy.
    ASSERT_EQ(db.Fd(), dup2(ro, db.Fd()));
    close(ro);
  }

  qel_test::TempDir tmp_{"qel_voldb"};
  std::string dir_, path_;
  Cpc_PageCache cache_;
  Cpc_PrCache partner_;
};

// The edition's file prefix becomes the end of the test name, so it has to be made of characters
// gtest accepts there and differ between the editions.
INSTANTIATE_TEST_SUITE_P(Editions, VolDbTest, ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) { return std::string(info.param->file_prefix); });

// ---- layout -------------------------------------------------------------------

TEST(VolDbLayout, ShapesAndSlotAddresses) {
  // A page holds 4096 / slot size slots, so the page is first + slot / that number and the offset
  // is the remainder times the slot size. For the small tag table, slot 17 with 16 slots to a page
  // gives page 60 + 1 and offset 256. The bucket count is a quarter of the capacity in these
  // shapes.
  struct Case {
    const char* what;
    SlotTableShape shape;
    T_U32 first, capacity, size, buckets;
    T_U32 slot, page, offset;
  };
  const Case cases[] = {
      {"cat first", CatalogueShape(), 8, 4096, 32, 1024, 0, 8, 0},
      {"cat end of page", CatalogueShape(), 8, 4096, 32, 1024, 127, 8, 4064},
      {"cat next page", CatalogueShape(), 8, 4096, 32, 1024, 128, 9, 0},
      {"cat last", CatalogueShape(), 8, 4096, 32, 1024, 4095, 39, 4064},
      {"full latest first", LatestVolShape(kFullEdition), 40, 102400, 8, 25600, 0, 40, 0},
      {"full latest 511", LatestVolShape(kFullEdition), 40, 102400, 8, 25600, 511, 40, 4088},
      {"full latest 512", LatestVolShape(kFullEdition), 40, 102400, 8, 25600, 512, 41, 0},
      {"full latest last", LatestVolShape(kFullEdition), 40, 102400, 8, 25600, 102399, 239, 4088},
      {"full tagdef first", TagDefShape(kFullEdition), 240, 102400, 256, 25600, 0, 240, 0},
      {"full tagdef 15", TagDefShape(kFullEdition), 240, 102400, 256, 25600, 15, 240, 3840},
      {"full tagdef 16", TagDefShape(kFullEdition), 240, 102400, 256, 25600, 16, 241, 0},
      {"full tagdef last", TagDefShape(kFullEdition), 240, 102400, 256, 25600, 102399, 6639, 3840},
      {"small latest last", LatestVolShape(kSmallEdition), 40, 10240, 8, 2560, 10239, 59, 4088},
      {"small tagdef first", TagDefShape(kSmallEdition), 60, 10240, 256, 2560, 0, 60, 0},
      {"small tagdef 17", TagDefShape(kSmallEdition), 60, 10240, 256, 2560, 17, 61, 256},
      {"small tagdef last", TagDefShape(kSmallEdition), 60, 10240, 256, 2560, 10239, 699, 3840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.first, c.shape.first_page);
    EXPECT_EQ(c.capacity, c.shape.capacity);
    EXPECT_EQ(c.size, c.shape.slot_size);
    EXPECT_EQ(c.buckets, c.shape.buckets);
    SlotAddress at = SlotAddressOf(c.shape, c.slot);
    EXPECT_EQ(c.page, at.page);
    EXPECT_EQ(c.offset, at.offset);
  }
}

TEST(VolDbLayout, VolumeEntryGolden) {
  VolumeEntry e = Entry(201304, VS_ERRVOL, "qe201304.vol");
  // Volume number 201304 is 0x00031258 and the state is 5, both little-endian, followed by 24
  // bytes of name that are zero after the last character.
  const uint8_t expect[32] = {0x58, 0x12, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00,
                              'q', 'e', '2', '0', '1', '3', '0', '4', '.', 'v', 'o', 'l'};
  EXPECT_EQ(0, memcmp(expect, &e, 32));
  EXPECT_STREQ("ERRVOL", VolStateName(VS_ERRVOL));
  // A number past the known states yields null, so whoever prints a state name has to be ready for
  // it.
  EXPECT_EQ(nullptr, VolStateName(6));
  VolumeEntry full{};
  // With all 24 bytes used there is no terminator, so VolumeFileName must stop at the field's
  // width and not search for a zero.
  memset(full.file_name, 'x', sizeof(full.file_name));
  EXPECT_EQ(std::string(24, 'x'), VolumeFileName(full));
}

// ---- create / open ------------------------------------------------------------

TEST_P(VolDbTest, CreateMakesPrivateZeroFileWithHeaderOnly) {
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(0u, db.Catalogue().Count());
  db.Close();

  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The main volume is readable and writable by its owner alone, unlike the data volumes, whose
  // mode also lets others read.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The full length is set at creation, so later slot writes do not have to extend the file.
  EXPECT_EQ(static_cast<off_t>(ed().main_pages) * 4096, st.st_size);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  // Magic at 104 (little-endian), word at 108 zero; the stamp at 96 repeated at 120.
  auto head = ReadRaw(0, 0, 4096);
  const uint8_t magic[2][4] = {{0x3D, 0x79, 0x55, 0xB3}, {0x3F, 0x79, 0x55, 0xB3}};
  EXPECT_EQ(0, memcmp(magic[&ed() == &kSmallEdition ? 1 : 0], head.data() + 104, 4));
  EXPECT_EQ(0, memcmp(std::vector<uint8_t>(4).data(), head.data() + 108, 4));
  // The stamp differs from one creation to the next, so it is compared with its own copy and not
  // with a fixed value.
  EXPECT_EQ(0, memcmp(head.data() + 96, head.data() + 120, 8));
  for (size_t i = 256; i < 4096; ++i) ASSERT_EQ(0, head[i]) << i;

  int fd = open(path_.c_str(), O_RDONLY);
  std::vector<uint8_t> chunk(1 << 20);
  off_t off = 4096;
  ssize_t got;
  // Walks the rest of the file in pieces of 1 MB until pread returns 0 at its end. The tables must
  // be zero there, because a slot with key 0 counts as free.
  while ((got = pread(fd, chunk.data(), chunk.size(), off)) > 0) {
    for (ssize_t i = 0; i < got; ++i) ASSERT_EQ(0, chunk[i]) << off + i;
    off += got;
  }
  close(fd);
}

// The highest tag id ever given sits in header bytes 140..147: the id, then
// the Crc32 of its four bytes; a volume without it (zeros) has no mark.
TEST_P(VolDbTest, TagIdMarkBytesAndAbsence) {
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  uint32_t id = 77;
  EXPECT_FALSE(db.GetHighestTagId(id)) << "a new volume has no mark";
  ASSERT_TRUE(db.SetHighestTagId(0x01020304));
  db.Close();
  // The id is stored with its lowest byte first, followed by the CRC of those four bytes, also
  // lowest byte first.
  const uint8_t golden[8] = {0x04, 0x03, 0x02, 0x01, 0x06, 0xA4, 0x51, 0xE9};
  auto head = ReadRaw(0, 0, 4096);
  EXPECT_EQ(0, memcmp(golden, head.data() + 140, 8));
  // Setting the mark must touch nothing else after it in the header page.
  for (size_t i = 148; i < 4096; ++i) ASSERT_EQ(0, head[i]) << i;

  // The header's own check does not cover the mark: the volume opens with
  // it, with a damaged one (no mark) and with none at all.
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  ASSERT_TRUE(db.GetHighestTagId(id));
  EXPECT_EQ(0x01020304u, id);
  db.Close();
  // Changes the low byte of the id from 04 to 05 and leaves the CRC, so the pair no longer matches
  // and the mark counts as absent.
  const uint8_t damaged = 0x05;
  WriteRaw(0, 140, &damaged, 1);
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  EXPECT_FALSE(db.GetHighestTagId(id));
  db.Close();
  const uint8_t zeros[8] = {};
  WriteRaw(0, 140, zeros, 8);
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  EXPECT_FALSE(db.GetHighestTagId(id));
  // Id 0 is a valid mark and differs from having none: the CRC of four zero bytes is not zero, so
  // eight zero bytes cannot be mistaken for it.
  ASSERT_TRUE(db.SetHighestTagId(0));
  ASSERT_TRUE(db.GetHighestTagId(id));
  EXPECT_EQ(0u, id);
  db.Close();
  const uint8_t zero_mark[8] = {0, 0, 0, 0, 0x1C, 0xDF, 0x44, 0x21};
  EXPECT_EQ(0, memcmp(zero_mark, ReadRaw(0, 140, 8).data(), 8));
}

TEST_P(VolDbTest, CreateAndOpenResultCodes) {
  TestVolDb db(ed());
  // A null path is reported as a file error, while a path that is too short or too long is
  // reported as a bad path.
  EXPECT_EQ(kVolFileError, db.Create(nullptr, &cache_));
  EXPECT_EQ(kVolBadPath, db.Create("abc", &cache_));
  EXPECT_EQ(kVolBadPath, db.Create(std::string(256, 'a').c_str(), &cache_));
  EXPECT_EQ(kVolBadPath, db.Open("abc", &cache_));
  EXPECT_EQ(kVolFileError, db.Open(path_.c_str(), &cache_));  // missing

  qel::seam::SetDiskFree(&JustShort);
  EXPECT_EQ(kVolNoSpace, db.Create(path_.c_str(), &cache_));
  // The space check has to come before the file is made, or at least leave nothing behind, since
  // an existing file would block the next Create.
  EXPECT_FALSE(std::filesystem::exists(path_));
  qel::seam::SetDiskFree(&JustEnough);
  ASSERT_EQ(kVolOk, db.Create(path_.c_str(), &cache_));
  const uint64_t stamp = db.GetStamp();
  db.Close();

  // Never created over an existing database.
  EXPECT_EQ(kVolFileError, db.Create(path_.c_str(), &cache_));
  ASSERT_EQ(kVolOk, db.Open(path_.c_str(), &cache_));
  // The stamp must survive reopening, since Create and Open of a data volume take a stamp as well
  // and a differing one is refused there.
  EXPECT_EQ(stamp, db.GetStamp());
  uint64_t at120;
  memcpy(&at120, db.GetHeader() + 120, 8);
  EXPECT_EQ(stamp, at120);
}

TEST_P(VolDbTest, DamagedHeaderGives2) {
  {
    TestVolDb db(ed());
    ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  }
  const auto good = ReadRaw(0, 0, 256);
  auto with = [&](auto change) {
    std::vector<uint8_t> h = good;
    // Each change starts from the good header, so the cases do not add up.
    change(h);
    WriteRaw(0, 0, h.data(), h.size());
    TestVolDb db(ed());
    int rc = db.Open(path_.c_str(), &cache_);
    EXPECT_EQ(rc == kVolOk, db.IsOpen());
    return rc;
  };
  auto recrc = [](std::vector<uint8_t>& h) {
    // The check covers the 40 bytes from 96 to 135 and is stored right after them at 136. Renewing
    // it lets a case reach the comparison behind the CRC check.
    uint32_t crc = Crc32(h.data() + 96, 40);
    memcpy(h.data() + 136, &crc, 4);
  };
  EXPECT_EQ(kVolBadHeader, with([](auto& h) { h[104] ^= 1; }));            // magic, stale CRC
  // With a stale CRC the refusal could come from either check; only with a fresh one does the
  // magic itself have to be compared.
  EXPECT_EQ(kVolBadHeader, with([&](auto& h) { h[104] ^= 1; recrc(h); }));  // magic, fresh CRC
  EXPECT_EQ(kVolBadHeader, with([](auto& h) { h[100] ^= 0x80; }));          // CRC
  EXPECT_EQ(kVolBadHeader, with([](auto& h) { h[136] ^= 1; }));             // CRC field itself
  EXPECT_EQ(kVolBadHeader, with([&](auto& h) { h[108] = 1; recrc(h); }));   // word at 108
  // Byte 0 lies outside the range the CRC covers, so changing it has no effect on opening.
  EXPECT_EQ(kVolOk, with([](auto& h) { h[0] ^= 0xFF; }));                   // banner not compared

  // A file of the other edition is refused.
  const EditionTable& other = &ed() == &kFullEdition ? kSmallEdition : kFullEdition;
  // The last case left byte 0 changed, so the good header is put back; what remains to refuse is
  // the edition.
  WriteRaw(0, 0, good.data(), good.size());
  TestVolDb db(other);
  EXPECT_EQ(kVolBadHeader, db.Open(path_.c_str(), &cache_));
}

// ---- tables ---------------------------------------------------------------------

TEST_P(VolDbTest, EveryTableSurvivesReopen) {
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  EXPECT_EQ(0u, db.NewestVolume());
  // What an empty catalogue answers: 0 for the newest and this fixed value for the oldest, so
  // callers must not take either for a volume that exists.
  EXPECT_EQ(10066194u, db.OldestVolume());
  EXPECT_EQ(0u, db.GetLatestVolume(5));

  ASSERT_TRUE(db.PutVolume(201304, -1, Entry(201304, VS_ONLINE, "qe201304.vol")));
  ASSERT_TRUE(db.PutVolume(201212, -1, Entry(0, VS_ONLINE, "qe201212.vol")));  // key from the number
  ASSERT_TRUE(db.PutVolume(201401, -1, Entry(201401, VS_ONLINE, "qe201401.vol")));
  ASSERT_TRUE(db.SetVolumeState(201212, VS_OFFLINE));
  // Changing the state of an unknown volume fails and does not create an entry.
  EXPECT_FALSE(db.SetVolumeState(209901, VS_OFFLINE));
  ASSERT_TRUE(db.SetLatestVolume(5, 201304));
  ASSERT_TRUE(db.SetLatestVolume(6, 201212));
  // Tag 5 already has a slot, which is updated in place; the disk check below finds the new month
  // in slot 0 and not in a third slot.
  ASSERT_TRUE(db.SetLatestVolume(5, 201401));
  ASSERT_TRUE(db.PutTagDef(Def(5, "TA01")));
  ASSERT_TRUE(db.PutTagDef(Def(6, "TA02")));
  // Id 0 marks a free slot, so a definition stored under it would be lost on the next opening.
  EXPECT_FALSE(db.PutTagDef(Def(0, "zero id")));
  db.Close();

  // On disk, in the first slots of each table.
  const VolumeEntry first = Entry(201304, VS_ONLINE, "qe201304.vol");
  EXPECT_EQ(0, memcmp(&first, ReadRaw(8, 0, 32).data(), 32));
  const uint8_t latest0[8] = {0x05, 0, 0, 0, 0xB9, 0x12, 0x03, 0x00};  // tag 5, month 201401
  EXPECT_EQ(0, memcmp(latest0, ReadRaw(ed().latest_first_page, 0, 8).data(), 8));
  const t_qeltag d6 = Def(6, "TA02");
  // Definitions take 256 bytes, so the second one, in slot 1, begins at offset 256 of the table's
  // first page.
  EXPECT_EQ(0, memcmp(&d6, ReadRaw(ed().tagdef_first_page, 256, 256).data(), 256));

  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  VolumeEntry e;
  ASSERT_TRUE(db.GetVolume(201212, e));
  EXPECT_EQ(201212u, e.volume);
  EXPECT_EQ(static_cast<uint32_t>(VS_OFFLINE), e.state);
  EXPECT_EQ("qe201212.vol", VolumeFileName(e));
  EXPECT_EQ(201401u, db.NewestVolume());
  // The oldest volume is found by number whatever its state: 201212 is offline and was neither the
  // first nor the last to be stored.
  EXPECT_EQ(201212u, db.OldestVolume());
  uint32_t nums[8];
  EXPECT_EQ(3, db.ListVolumes(nums, 8));
  // A buffer smaller than the catalogue limits the result, and the return value is the number of
  // items placed in it.
  EXPECT_EQ(2, db.ListVolumes(nums, 2));
  VolumeEntry entries[8];
  EXPECT_EQ(3, db.ListEntries(entries, 8));
  EXPECT_EQ(201401u, db.GetLatestVolume(5));
  EXPECT_EQ(201212u, db.GetLatestVolume(6));
  t_qeltag out;
  ASSERT_TRUE(db.GetTagDef(6, out));
  EXPECT_EQ(0, memcmp(&d6, &out, 256));

  CTagNameIdx idx(ed());
  // Fills the name index from the loaded definitions, so names lead to ids again after a restart.
  EXPECT_TRUE(db.LoadTagDefs(idx));
  EXPECT_EQ(5u, idx.FindId("TA01"));
  EXPECT_EQ(6u, idx.FindId("TA02"));
  EXPECT_EQ(6u, idx.MaxId());
}

TEST_P(VolDbTest, CatalogueFillsAt4096AndSlotRegistration) {
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  // The entries carry number 0, so the distinct keys come from the first argument; the loop fills
  // the catalogue to its last slot.
  for (uint32_t i = 0; i < kCatCapacity; ++i)
    ASSERT_TRUE(db.PutVolume(100001 + i, -1, Entry(0, 0, "v"))) << i;
  EXPECT_FALSE(db.PutVolume(999999, -1, Entry(0, 0, "v")));  // the 4097th
  EXPECT_EQ(kCatCapacity, db.Catalogue().Count());
  db.Close();
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  EXPECT_EQ(kCatCapacity, db.Catalogue().Count());
  // The highest key is 100001 + 4096 - 1 = 104096, so the last slot was read back too.
  EXPECT_EQ(100001u + kCatCapacity - 1, db.NewestVolume());

  // Registering entries already on disk: no write, slot bound-checked and
  // never shared with another key.
  db.Close();
  TestVolDb db2(ed());
  // Create refuses an existing file, so the full database is removed to begin again with an empty
  // one.
  std::filesystem::remove(path_);
  ASSERT_EQ(0, db2.Create(path_.c_str(), &cache_));
  // A slot number of 0 or more registers an entry in memory at that slot, while -1 asks for a free
  // slot and writes it. The valid numbers end at 4095, and -2 is neither form.
  EXPECT_TRUE(db2.PutVolume(201301, 7, Entry(201301, 0, "qe201301.vol")));
  EXPECT_FALSE(db2.PutVolume(201302, 7, Entry(201302, 0, "qe201302.vol")));
  EXPECT_FALSE(db2.PutVolume(201303, 4096, Entry(201303, 0, "x")));
  EXPECT_FALSE(db2.PutVolume(201303, -2, Entry(201303, 0, "x")));
  EXPECT_TRUE(db2.Catalogue().IsUsed(7));
  EXPECT_TRUE(SlotIsZero(CatalogueShape(), 7));
  // An insertion skips the registered slot's neighbours correctly.
  ASSERT_TRUE(db2.PutVolume(201304, -1, Entry(201304, 0, "qe201304.vol")));
  // The lowest free slot is 0, since the registered entry took 7.
  EXPECT_FALSE(SlotIsZero(CatalogueShape(), 0));
}

TEST_P(VolDbTest, RemovedSlotIsReusedFirst) {
  const SlotTableShape tags = TagDefShape(ed());
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  // Ids 1 to 20 go into slots 0 to 19, so id 2 is in slot 1 and id 17 in slot 16, the first of the
  // second page with 16 slots to a page.
  for (uint32_t id = 1; id <= 20; ++id) ASSERT_TRUE(db.PutTagDef(Def(id, "T")));
  ASSERT_TRUE(db.SetLatestVolume(2, 201304));
  ASSERT_TRUE(db.RemoveTagDef(2));   // slot 1
  ASSERT_TRUE(db.RemoveTagDef(17));  // slot 16, next page
  EXPECT_TRUE(db.RemoveTagDef(99));  // nothing to remove
  EXPECT_TRUE(SlotIsZero(tags, 1));
  EXPECT_TRUE(SlotIsZero(tags, 16));
  // Removing a definition also clears the tag's latest-volume slot, or a tag that later gets the
  // same id would inherit its history.
  EXPECT_TRUE(SlotIsZero(LatestVolShape(ed()), 0));
  EXPECT_EQ(0u, db.GetLatestVolume(2));
  // The lowest free slot must be found again after a removal, even though higher ones were freed
  // later.
  EXPECT_EQ(1u, db.TagDefs().FirstFree());

  ASSERT_TRUE(db.PutTagDef(Def(21, "N")));
  t_qeltag on_disk;
  SlotAddress at = SlotAddressOf(tags, 1);
  memcpy(&on_disk, ReadRaw(at.page, at.offset, 256).data(), 256);
  EXPECT_EQ(21u, on_disk.id);
  ASSERT_TRUE(db.PutTagDef(Def(22, "N")));
  EXPECT_FALSE(SlotIsZero(tags, 16));
  db.Close();
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  EXPECT_EQ(20u, db.TagDefs().Count());
  // Twenty definitions, two removed and two added in the gaps, again fill slots 0 to 19, so the
  // next free one is 20.
  EXPECT_EQ(20u, db.TagDefs().FirstFree());
}

TEST_P(VolDbTest, DuplicateSlotsMergeAndStayDeleted) {
  {
    TestVolDb db(ed());
    ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  }
  const SlotTableShape cat = CatalogueShape(), lat = LatestVolShape(ed()), tags = TagDefShape(ed());
  VolumeEntry a = Entry(201301, VS_ONLINE, "old"), b = Entry(201301, VS_OFFLINE, "new");
  // Two slots with one key are planted in each table. When the volume opens, the later slot's
  // content wins but is moved into the earlier slot, and the later one is cleared.
  WriteSlotRaw(cat, 0, &a);
  // With 128 catalogue slots to a page, slot 200 lies on the next page, so this merge has to write
  // two pages.
  WriteSlotRaw(cat, 200, &b);
  LatestVolSlot la{9, 201301}, lb{9, 201302};
  WriteSlotRaw(lat, 3, &la);
  WriteSlotRaw(lat, 600, &lb);
  t_qeltag ta = Def(7, "OLD"), tb = Def(7, "NEW");
  WriteSlotRaw(tags, 2, &ta);
  WriteSlotRaw(tags, 3, &tb);  // same page as the earlier slot
  t_qeltag tc = Def(8, "C1"), td = Def(8, "C2");
  WriteSlotRaw(tags, 5, &tc);
  WriteSlotRaw(tags, 40, &td);  // another page

  TestVolDb db(ed());
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  VolumeEntry e;
  ASSERT_TRUE(db.GetVolume(201301, e));
  EXPECT_EQ("new", VolumeFileName(e));
  EXPECT_EQ(1u, db.Catalogue().Count());
  EXPECT_EQ(201302u, db.GetLatestVolume(9));
  t_qeltag out;
  ASSERT_TRUE(db.GetTagDef(7, out));
  EXPECT_STREQ("NEW", out.name);
  ASSERT_TRUE(db.GetTagDef(8, out));
  EXPECT_STREQ("C2", out.name);
  EXPECT_EQ(2u, db.TagDefs().Count());

  // Earlier slots hold the later content; later slots are zero on disk.
  EXPECT_EQ(0, memcmp(&b, ReadRaw(8, 0, 32).data(), 32));
  EXPECT_TRUE(SlotIsZero(cat, 200));
  EXPECT_TRUE(SlotIsZero(lat, 600));
  SlotAddress at = SlotAddressOf(tags, 2);
  EXPECT_EQ(0, memcmp(&tb, ReadRaw(at.page, at.offset, 256).data(), 256));
  EXPECT_TRUE(SlotIsZero(tags, 3));
  EXPECT_TRUE(SlotIsZero(tags, 40));
  // The freed slot must be free in memory as well, or it would stay unusable until the next
  // opening.
  EXPECT_FALSE(db.TagDefs().IsUsed(3));

  // If the merge had left the second copy on disk, removing the tag would clear one slot and
  // reopening would bring the tag back from the other.
  ASSERT_TRUE(db.RemoveTagDef(7));
  db.Close();
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  EXPECT_FALSE(db.GetTagDef(7, out));
  EXPECT_TRUE(db.GetTagDef(8, out));
  EXPECT_EQ(1u, db.TagDefs().Count());
}

TEST_P(VolDbTest, FailedWritesKeepMemoryAndDisk) {
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  ASSERT_TRUE(db.PutTagDef(Def(5, "KEEP")));
  ASSERT_TRUE(db.SetLatestVolume(5, 201304));
  ASSERT_TRUE(db.PutVolume(201304, -1, Entry(201304, VS_ONLINE, "qe201304.vol")));
  MakeReadOnly(db);

  // A failed removal must keep both the definition and the latest volume, so memory goes on
  // matching the file.
  EXPECT_FALSE(db.RemoveTagDef(5));
  t_qeltag out;
  ASSERT_TRUE(db.GetTagDef(5, out));
  EXPECT_EQ(201304u, db.GetLatestVolume(5));
  EXPECT_FALSE(db.PutTagDef(Def(6, "NEW")));  // insertion: no node left behind
  EXPECT_FALSE(db.GetTagDef(6, out));
  EXPECT_EQ(1u, db.TagDefs().Count());
  // Slot 1 was meant for the failed insertion and has to be free again.
  EXPECT_EQ(1u, db.TagDefs().FirstFree());
  t_qeltag changed = Def(5, "KEEP");
  changed.kind = 3;
  EXPECT_FALSE(db.PutTagDef(changed));  // update: old content stays
  ASSERT_TRUE(db.GetTagDef(5, out));
  EXPECT_EQ(0, out.kind);
  // An equal value succeeds even though writes fail, which shows that no write is tried for it.
  EXPECT_TRUE(db.SetLatestVolume(5, 201304));  // unchanged: nothing to write
  EXPECT_FALSE(db.SetLatestVolume(5, 201305));
  EXPECT_FALSE(db.SetVolumeState(201304, VS_OFFLINE));
  VolumeEntry e;
  ASSERT_TRUE(db.GetVolume(201304, e));
  EXPECT_EQ(static_cast<uint32_t>(VS_ONLINE), e.state);

  db.Close();
  // Close gave up the read-only descriptor; Open takes a new one by path and reads what the file
  // kept.
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  ASSERT_TRUE(db.GetTagDef(5, out));
  EXPECT_STREQ("KEEP", out.name);
  EXPECT_EQ(201304u, db.GetLatestVolume(5));

  // A closed volume refuses writes instead of stopping the process.
  db.Close();
  EXPECT_FALSE(db.RemoveTagDef(5));
  // Lookups are answered from the tables in memory, which stay in place after Close until the next
  // opening.
  EXPECT_TRUE(db.GetTagDef(5, out));
}

// A slot write builds its page from memory: bytes the file holds in a free
// slot beside it stay as they are.
TEST_P(VolDbTest, WritingASlotKeepsTheBytesOfFreeSlotsBesideIt) {
  const SlotTableShape tags = TagDefShape(ed());
  {
    TestVolDb db(ed());
    ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  }
  std::vector<uint8_t> stray(256, 0);
  // The key is in the first four bytes, which stay zero, so opening treats the slot as free
  // despite the other bytes.
  stray[100] = 0x5A;  // key 0: a free slot, yet not all zero
  stray[255] = 0xA5;
  WriteSlotRaw(tags, 1, stray.data());

  TestVolDb db(ed());
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  ASSERT_TRUE(db.PutTagDef(Def(9, "NEIGHBOUR")));  // slot 0, same page
  SlotAddress at = SlotAddressOf(tags, 1);
  // The new definition in slot 0 writes within the same page, and the bytes at 100 and 255 of slot
  // 1 must come through it unchanged.
  EXPECT_EQ(stray, ReadRaw(at.page, at.offset, 256));
  ASSERT_TRUE(db.RemoveTagDef(9));
  EXPECT_EQ(stray, ReadRaw(at.page, at.offset, 256));
  EXPECT_TRUE(SlotIsZero(tags, 0));
}

// The staged form: memory changes at once and the page's version grows;
// the file sees the change only through a page image; an undone change
// leaves memory as before and still gives the page a newer version, so an
// image taken before the undo can be told from one taken after it.
TEST_P(VolDbTest, StagedChangesReachTheFileThroughTheirPageImage) {
  const SlotTableShape tags = TagDefShape(ed());
  TestVolDb db(ed());
  ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
  SlotChange a, b;
  ASSERT_TRUE(db.StageTagDef(Def(3, "A"), a));
  ASSERT_TRUE(db.StageTagDef(Def(4, "B"), b));
  ASSERT_EQ(SlotChange::kInsert, a.kind);
  EXPECT_EQ(tags.first_page, a.page);
  EXPECT_EQ(a.page, b.page);
  // Both changes fall on one page, and each raises that page's version, so the later change has
  // the higher number.
  EXPECT_LT(a.version, b.version);
  EXPECT_TRUE(SlotIsZero(tags, 0));  // nothing written yet
  SlotChange same;
  ASSERT_TRUE(db.StageTagDef(Def(3, "A"), same));
  // Staging an identical definition yields no change, so the caller has nothing to write or undo.
  EXPECT_EQ(SlotChange::kNone, same.kind);

  std::vector<uint8_t> image(4096);
  // The image returns the version it was built from. Equal to b.version, it holds both
  // definitions, so one write covers the two changes.
  EXPECT_EQ(b.version, db.TagDefPageImage(b.page, image.data()));
  ASSERT_EQ(0u, db.WriteImage(b.page, image.data()));
  // The cache is refreshed only after the file has taken the image; the other order would show
  // readers content that a failed write never stored.
  db.RefreshCached(b.page, image.data());

  SlotChange gone, undone;
  db.StageRemoveTagDef(3, gone);
  ASSERT_EQ(SlotChange::kRemove, gone.kind);
  t_qeltag out;
  db.UndoTagDef(gone);  // as after a failed write
  // The undo gets a version of its own, above that of the removal, so an image still holding the
  // removal can be seen to be out of date.
  EXPECT_GT(db.TagDefPageImage(a.page, image.data()), gone.version);
  ASSERT_TRUE(db.GetTagDef(3, out));
  EXPECT_STREQ("A", out.name);
  ASSERT_TRUE(db.StageTagDef(Def(5, "C"), undone));
  db.UndoTagDef(undone);
  EXPECT_FALSE(db.GetTagDef(5, out));
  EXPECT_EQ(2u, db.TagDefs().Count());
  // After the undone insertion of id 5, slot 2 is free again and ids 3 and 4 remain in slots 0 and
  // 1.
  EXPECT_EQ(2u, db.TagDefs().FirstFree());

  db.StageRemoveTagDef(4, gone);
  db.TagDefPageImage(gone.page, image.data());
  ASSERT_EQ(0u, db.WriteImage(gone.page, image.data()));
  // The removal is finished only once the image without the definition is in the file, which keeps
  // the change undoable until then.
  EXPECT_TRUE(db.FinishRemoveTagDef(gone));
  EXPECT_FALSE(db.GetTagDef(4, out));
  db.Close();

  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  EXPECT_TRUE(db.GetTagDef(3, out));
  EXPECT_FALSE(db.GetTagDef(4, out));
  EXPECT_FALSE(db.GetTagDef(5, out));
  EXPECT_EQ(1u, db.TagDefs().Count());
}

TEST_P(VolDbTest, UnreadablePagesAreNotReused) {
  const SlotTableShape tags = TagDefShape(ed());
  {
    TestVolDb db(ed());
    ASSERT_EQ(0, db.Create(path_.c_str(), &cache_));
    ASSERT_TRUE(db.PutTagDef(Def(1, "first")));  // slot 0
    // Fills slots 1 to 15 so that id 2 lands in slot 16, the first of the second page; removing
    // them again leaves 15 free slots on the first page.
    for (uint32_t i = 1; i < 16; ++i) ASSERT_TRUE(db.PutTagDef(Def(100 + i, "fill")));
    ASSERT_TRUE(db.PutTagDef(Def(2, "second-page")));  // slot 16
    for (uint32_t i = 1; i < 16; ++i) ASSERT_TRUE(db.RemoveTagDef(100 + i));
  }
  // The second page of definitions cannot be read while the volume opens
  // (cut off), and is back afterwards, as after a passing read error.
  const T_U32 second = tags.first_page + 1;
  const auto saved = ReadRaw(second, 0, 4096);
  // Cutting the file at the second page makes that page and those after it unreadable, while the
  // first page of definitions stays whole.
  ASSERT_EQ(0, truncate(path_.c_str(), static_cast<off_t>(second) * 4096));

  TestVolDb db(ed());
  // Opening still succeeds: an unreadable page costs its definitions and not the whole database.
  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  WriteRaw(second, 0, saved.data(), saved.size());
  t_qeltag out;
  EXPECT_TRUE(db.GetTagDef(1, out));
  EXPECT_FALSE(db.GetTagDef(2, out));
  // These take the 15 free slots of the readable page.
  for (uint32_t i = 1; i < 16; ++i) ASSERT_TRUE(db.PutTagDef(Def(200 + i, "new"))) << i;
  // Slots on pages that could not be read look empty in memory but may hold data, so they must not
  // be given out. With the first page full there is no slot left, and the insertion fails.
  EXPECT_FALSE(db.PutTagDef(Def(300, "would overwrite slot 16")));
  db.Close();

  ASSERT_EQ(0, db.Open(path_.c_str(), &cache_));
  ASSERT_TRUE(db.GetTagDef(2, out));
  EXPECT_STREQ("second-page", out.name);
  // Ids 1 and 2 and the 15 new ones make 17, so nothing on the page that came back was
  // overwritten.
  EXPECT_EQ(17u, db.TagDefs().Count());
}

}  // namespace
