// Data volumes: record layouts, creating and opening with their result codes,
// and the tag directory with its overflow chains.
#include <sys/stat.h>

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

// gtest joins bodies and instantiations by suite name within one program, so this also runs the
// DataVolEdTest cases of other source files linked in. A second instantiation under the same
// prefix would clash.
INSTANTIATE_TEST_SUITE_P(Editions, DataVolEdTest,
                         ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) {
                           return std::string(info.param == &kFullEdition ? "Full" : "Small");
                         });

// ---- record layouts ---------------------------------------------------------------

TEST(DataVolRecords, TagDirEntryGoldenBytes) {
  // The record is 512 bytes: a 24-byte head, then items of 8 bytes, a page number and an offset.
  // That leaves (512 - 24) / 8 = 61 items, the limit other tests run into.
  TagDirEntry e;
  // The whole record is compared, padding and unused items included, so these bytes must be zeroed
  // first.
  std::memset(&e, 0, sizeof(e));
  e.tagId = 0x01020304;
  e.firstPage = 17056;
  e.lastPage = 17057;
  e.next = -1;
  e.type = VT_FLOAT32;
  e.count = 2;
  e.items[0] = {17056, 0x10};
  // An offset of -5 is stored in two's complement as 0xFFFFFFFB, the FB FF FF FF that ends the
  // expected head.
  e.items[1] = {17057, IndexOffset(-5, 0)};
  std::vector<uint8_t> want(512, 0);
  const uint8_t head[] = {0x04, 0x03, 0x02, 0x01, 0xA0, 0x42, 0x00, 0x00, 0xA1, 0x42, 0x00, 0x00,
                          0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x02, 0, 0, 0, 0, 0, 0,
                          0xA0, 0x42, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                          0xA1, 0x42, 0x00, 0x00, 0xFB, 0xFF, 0xFF, 0xFF};
  std::memcpy(want.data(), head, sizeof(head));
  EXPECT_EQ(0, std::memcmp(&e, want.data(), 512));
}

// Offsets are signed 32-bit numbers of tenths kept in an unsigned field. A full month of 31 days
// needs 26784000, well inside the range; a time further off than the range allows is clamped to
// its end and does not wrap round to a wrong nearby time.
TEST(DataVolRecords, IndexOffsetsAreSignedAndSaturate) {
  struct Case {
    QelTime t, start;
    T_U32 offset;
    QelTime back;
  } cases[] = {
      {1000, 1000, 0, 1000},
      {1010, 1000, 10, 1010},
      {990, 1000, 0xFFFFFFF6u, 990},  // before the month start
      {1000 + 26784000, 1000, 26784000u, 1000 + 26784000},
      {1000 + 0x100000000LL, 1000, 0x7FFFFFFFu, 1000 + 0x7FFFFFFFLL},
      {1000 - 0x100000000LL, 1000, 0x80000000u, 1000 - 0x80000000LL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndexOffset(c.t, c.start), c.offset) << c.t;
    // For a clamped offset the way back gives the nearest time that can be stored, which is why
    // back differs from t in the last two cases.
    EXPECT_EQ(IndexTime(c.offset, c.start), c.back) << c.t;
  }
}

// ---- create, open, reopen ---------------------------------------------------------

TEST_P(DataVolEdTest, CreateWritesGoldenFirstPages) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2013, 4), kVolOk);
  const std::string path = PathOf(201304, Ed());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file has its full length from the start, so its size is the page count times the page
  // size.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), PageOff(Ed().data_pages));
  // The process umask can only be read by setting it, so it is set to 0 and put back at once; the
  // expected mode is then 0644 less the bits it masks.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // A leftover with this suffix would mean that creation did not end by giving the file its final
  // name.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Allocation record: page count, cursor, CRC of those 8 bytes.
  const std::vector<uint8_t> full_rec = {0x00, 0x50, 0x00, 0x00, 0xA0, 0x42, 0x00, 0x00,
                                         0x75, 0x76, 0x82, 0x78};
  const std::vector<uint8_t> small_rec = {0x00, 0x10, 0x00, 0x00, 0x60, 0x0A, 0x00, 0x00,
                                          0x72, 0x31, 0x4D, 0x34};
  // In the full edition the record reads 0x5000 = 20480 pages and cursor 0x42A0 = 17056, the first
  // history page; in the small edition 0x1000 = 4096 pages and cursor 0x0A60 = 2656.
  EXPECT_EQ(ReadBytes(path, PageOff(1), 12), &Ed() == &kFullEdition ? full_rec : small_rec);

  // Bitmap: the reserved area is in use, nothing else.
  const size_t ff = &Ed() == &kFullEdition ? 2132 : 332;
  const std::vector<uint8_t> bitmap = ReadBytes(path, PageOff(32), kPageSize);
  for (size_t i = 0; i < kPageSize; ++i) {
    ASSERT_EQ(bitmap[i], i < ff ? 0xFF : 0x00) << i;
  }
  // Header: magic, volume number, month start at 128 (UTC here).
  const std::vector<uint8_t> hdr = ReadBytes(path, 104, 8);
  const uint32_t magic = Ed().data_magic;
  EXPECT_EQ(0, std::memcmp(hdr.data(), &magic, 4));
  const std::vector<uint8_t> month_no = {0x58, 0x12, 0x03, 0x00};  // 201304
  EXPECT_EQ(0, std::memcmp(hdr.data() + 4, month_no.data(), 4));
  const std::vector<uint8_t> start = ReadBytes(path, 128, 8);
  const int64_t want_start = 13647744000LL;  // 2013-04-01 00:00:00 UTC in tenths
  EXPECT_EQ(0, std::memcmp(start.data(), &want_start, 8));
  EXPECT_EQ(v.GetMonthStart(), want_start);

  // Reopen: the same allocation state.
  v.Close();
  // A second object is used so that the state checked here has to come from the file and not from
  // members left over in v.
  CVolData w(Ed());
  ASSERT_EQ(OpenVol(w, 2013, 4), kVolOk);
  EXPECT_EQ(w.GetAllocPageCount(), Ed().data_pages);
  EXPECT_EQ(w.GetAllocCursor(), Ed().first_his_page);
  EXPECT_EQ(w.GetMonthStart(), want_start);
}

TEST_P(DataVolEdTest, FolderWithoutSeparatorGetsSlash) {
  CVolData v(Ed());
  // Create takes a folder and builds the file name itself. Both spellings must lead to the same
  // path form, or later opens by PathOf would miss the file.
  ASSERT_EQ(v.Create(nullptr, dir_.c_str(), 2014, 2, &cache_, kStamp), kVolOk);
  EXPECT_TRUE(std::filesystem::exists(PathOf(201402, Ed())));
  CVolData w(Ed());
  const std::string slashed = dir_ + "/";
  EXPECT_EQ(w.Create(nullptr, slashed.c_str(), 2014, 3, &cache_, kStamp), kVolOk);
  EXPECT_TRUE(std::filesystem::exists(PathOf(201403, Ed())));
}

TEST_F(DataVolTest, CreateResultCodes) {
  // With a separator and a twelve-character name such as qm200512.vol, 243 characters come to 256,
  // the path length that Open refuses as well.
  const std::string long_folder(243, 'a');
  // The order of the cases matters: the one with 1012 MB free creates the May volume, and the
  // existing file case after it depends on that file. The refusals before it must therefore leave
  // no file for May behind.
  struct Case {
    const char* name;
    const char* folder;
    int year, month;
    int64_t free_mb;
    int want;
  } cases[] = {
      {"year 2010", nullptr, 2010, 6, 100000, kVolBadMonth},
      {"year 3001", nullptr, 3001, 1, 100000, kVolBadMonth},
      {"month 0", nullptr, 2013, 0, 100000, kVolBadMonth},
      {"month 13", nullptr, 2013, 13, 100000, kVolBadMonth},
      {"folder of 1", "a", 2013, 5, 100000, kVolBadPath},
      {"folder of 243", long_folder.c_str(), 2013, 5, 100000, kVolBadPath},
      {"1011 MB free", nullptr, 2013, 5, 1011, kVolNoSpace},
      {"missing folder", "/nonexistent-folder-qel", 2013, 5, 100000, kVolFileError},
      {"1012 MB free", nullptr, 2013, 5, 1012, kVolOk},
      {"existing file", nullptr, 2013, 5, 100000, kVolFileError},
      {"year 3000", nullptr, 3000, 1, 100000, kVolOk},
  };
  for (const Case& c : cases) {
    g_free_mb = c.free_mb;
    CVolData v;
    EXPECT_EQ(v.Create(nullptr, c.folder ? c.folder : dir_.c_str(), c.year, c.month, &cache_,
                       kStamp),
              c.want)
        << c.name;
    // A refused creation must leave the object closed, so that a caller who ignores the code
    // cannot work on half a volume.
    EXPECT_EQ(v.IsOpen(), c.want == kVolOk) << c.name;
  }
  // The existing volume was not touched by the refused second creation.
  CVolData v;
  EXPECT_EQ(OpenVol(v, 2013, 5), kVolOk);
}

TEST_F(DataVolTest, OpenResultCodes) {
  {
    CVolData v(kSmallEdition);
    ASSERT_EQ(CreateVol(v, 2013, 6), kVolOk);
    CVolData y(kSmallEdition);
    // This volume exists so that the later refusal of year 3000 comes from the month check and not
    // from a missing file: Create accepts year 3000, while Open does not.
    ASSERT_EQ(CreateVol(y, 3000, 1), kVolOk);
  }
  const std::string good = PathOf(201306, kSmallEdition);
  // A record with a correct CRC counting pages the file does not have.
  T_U32 big_rec[3] = {4097, 2656, 0};
  big_rec[2] = Crc32(big_rec, 8);
  std::vector<uint8_t> big(12);
  std::memcpy(big.data(), big_rec, 12);
  struct Case {
    const char* name;
    std::string path;
    int year, month;
    uint64_t stamp;
    uint64_t patch_at;
    std::vector<uint8_t> patch;  // applied for the case, then undone
    int want;
  } cases[] = {
      {"good", good, 2013, 6, kStamp, 0, {}, kVolOk},
      {"other stamp", good, 2013, 6, kStamp + 1, 0, {}, kVolBadHeader},
      {"other month", good, 2013, 7, kStamp, 0, {}, kVolBadHeader},
      {"full edition magic", good, 2013, 6, kStamp, 104, {0x5D, 0x59, 0xA5, 0xD7}, kVolBadHeader},
      {"changed byte in CRC range", good, 2013, 6, kStamp, 120, {0x00}, kVolBadHeader},
      {"allocation record CRC", good, 2013, 6, kStamp, PageOff(1) + 8, {0, 0}, kVolBadHeader},
      {"allocation record past the file", good, 2013, 6, kStamp, PageOff(1), big, kVolBadHeader},
      {"path of 3", "a/b", 2013, 6, kStamp, 0, {}, kVolBadPath},
      {"path of 256", std::string(256, 'x'), 2013, 6, kStamp, 0, {}, kVolBadPath},
      {"missing file", dir_ + "/none.vol", 2013, 6, kStamp, 0, {}, kVolFileError},
      {"year 3000", PathOf(300001, kSmallEdition), 3000, 1, kStamp, 0, {}, kVolBadMonth},
      {"month 13", good, 2013, 13, kStamp, 0, {}, kVolBadMonth},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> saved;
    if (!c.patch.empty()) {
      // The original bytes are saved so that the shared file is good again for the next case;
      // without this one damage would hide the effect of the following ones.
      saved = ReadBytes(good, c.patch_at, c.patch.size());
      WriteBytes(good, c.patch_at, c.patch.data(), c.patch.size());
    }
    CVolData v(kSmallEdition);
    const int rc = v.Open(nullptr, c.path.c_str(), c.year, c.month, &cache_, c.stamp, false);
    EXPECT_EQ(rc, c.want) << c.name;
    EXPECT_EQ(v.IsOpen(), rc == kVolOk) << c.name;
    // The volume is closed before the bytes are put back, so the open object cannot write over the
    // restored file.
    v.Close();
    if (!c.patch.empty()) WriteBytes(good, c.patch_at, saved.data(), saved.size());
  }
  // A volume of the other edition is refused.
  CVolData full;
  EXPECT_EQ(full.Open(nullptr, good.c_str(), 2013, 6, &cache_, kStamp, false), kVolBadHeader);
}

TEST_F(DataVolTest, SmallEditionOpensEarlyYears) {
  // Only the full edition refuses to open years before 2011.
  CVolData full(kFullEdition), small(kSmallEdition);
  const std::string p = dir_ + "/qm200512.vol";
  EXPECT_EQ(full.Open(nullptr, p.c_str(), 2005, 12, &cache_, kStamp, false), kVolBadMonth);
  // The small edition gets past the month check and fails only because no such file exists, which
  // is how the two codes tell the checks apart.
  EXPECT_EQ(small.Open(nullptr, p.c_str(), 2005, 12, &cache_, kStamp, false), kVolFileError);
}

TEST_F(DataVolTest, DiskFullIsLoggedOncePerHourAndRestoredOnce) {
  g_free_mb = 100;
  // Each round uses a new object, so the limit on repeated messages cannot live in the volume
  // object itself.
  for (int i = 0; i < 3; ++i) {
    CVolData v;
    EXPECT_EQ(CreateVol(v, 2013, 8), kVolNoSpace);
  }
  EXPECT_EQ(CountOf(log_.BufferedText(), "err[257]"), 1);
  g_free_mb = 100000;
  {
    CVolData v;
    EXPECT_EQ(CreateVol(v, 2013, 8), kVolOk);
    CVolData w;
    EXPECT_EQ(CreateVol(w, 2013, 9), kVolOk);
  }
  // Two creations succeed but the restore message appears once: the first success clears the error
  // state and the second finds nothing to clear.
  EXPECT_EQ(CountOf(log_.BufferedText(), "disk full error restore!"), 1);
  // No creation failed for a reason other than space, so the message for that other error must
  // stay away.
  EXPECT_EQ(CountOf(log_.BufferedText(), "create data volume error restore!"), 0);
}

TEST_F(DataVolTest, PreloadFillsTheCachesWithTheDirectory) {
  {
    // The inner scope ends the creating object first, so what is cached afterwards is judged after
    // a fresh opening with preload.
    CVolData v;
    ASSERT_EQ(CreateVol(v, 2013, 10), kVolOk);
  }
  CVolData v;
  ASSERT_EQ(v.Open(nullptr, PathOf(201310, kFullEdition).c_str(), 2013, 10, &cache_, kStamp, true),
            kVolOk);
  // A preloaded page may sit in either of the two caches, so both are asked. The key joins the
  // volume number and the page, which keeps equal page numbers of different months apart.
  auto cached = [&](T_U32 page) {
    const PageKey key = MakePageKey(201310, page);
    return cache_.Contains(key) || pr_.Contains(key);
  };
  EXPECT_TRUE(cached(kDirFirstPage));
  EXPECT_TRUE(cached(9247));
  EXPECT_FALSE(cached(9300));
  // Without the flag only the first transfer is read.
  CVolData w;
  // The page was cached a moment ago by v, so the check below also needs this opening to drop the
  // volume's older cached pages.
  ASSERT_EQ(OpenVol(w, 2013, 10), kVolOk);
  EXPECT_FALSE(cached(kDirFirstPage));
}

// ---- directory and chains ---------------------------------------------------------

TEST_P(DataVolEdTest, NewTagTakesItsHomeSlotAndEarlierHoldersMoveToOverflow) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2014, 3), kVolOk);
  const T_U32 home = Ed().dir_home_slots;
  // A tag's home slot is its number modulo the home slot count, so these three collide in slot 5.
  // In the full edition, with 25600 home slots, they are 5, 25605 and 51205.
  const T_U32 a = 5, b = 5 + home, c = 5 + 2 * home;
  TagDirEntry e;
  ASSERT_TRUE(v.GetEntry(e, a, VT_INT32, true, 0));
  ASSERT_TRUE(v.GetEntry(e, b, VT_FLOAT64, true, 0));
  // Home slot 5 holds b; b links to the first overflow slot, which holds a.
  TagDirEntry s;
  ASSERT_TRUE(v.ReadDirSlot(s, 5));
  EXPECT_EQ(s.tagId, b);
  EXPECT_EQ(s.next, static_cast<int32_t>(home));
  ASSERT_TRUE(v.ReadDirSlot(s, static_cast<int32_t>(home)));
  EXPECT_EQ(s.tagId, a);
  EXPECT_EQ(s.next, -1);

  ASSERT_TRUE(v.GetEntry(e, c, VT_DIGITAL, true, 0));
  ASSERT_TRUE(v.ReadDirSlot(s, 5));
  EXPECT_EQ(s.tagId, c);
  // The newest tag takes the home slot and the previous holder moves with its link, so the chain
  // runs from c in slot 5 to b in home + 1 to a in home. Older overflow entries stay where they
  // are.
  EXPECT_EQ(s.next, static_cast<int32_t>(home + 1));
  ASSERT_TRUE(v.ReadDirSlot(s, static_cast<int32_t>(home + 1)));
  EXPECT_EQ(s.tagId, b);
  EXPECT_EQ(s.next, static_cast<int32_t>(home));

  // Every tag is found with its own data; updating one in the middle keeps
  // its slot and link.
  struct Want {
    T_U32 tag;
    T_U8 type;
    int32_t slot;
  } wants[] = {{a, VT_INT32, static_cast<int32_t>(home)},
               {b, VT_FLOAT64, static_cast<int32_t>(home + 1)},
               {c, VT_DIGITAL, 5}};
  for (const Want& w : wants) {
    // A start value that is no valid slot shows that LookupEntry really set the result.
    int32_t slot = -2;
    ASSERT_EQ(v.LookupEntry(e, w.tag, &slot), CVolData::Lookup::kFound) << w.tag;
    EXPECT_EQ(e.type, w.type);
    EXPECT_EQ(slot, w.slot);
  }
  ASSERT_TRUE(v.FindEntry(e, b));
  e.lastPage = e.firstPage;
  e.next = 12345;  // StoreEntry keeps the stored link, not the caller's
  ASSERT_TRUE(v.StoreEntry(e));
  ASSERT_TRUE(v.ReadDirSlot(s, static_cast<int32_t>(home + 1)));
  EXPECT_EQ(s.tagId, b);
  // If the caller's link were stored, b would point to slot 12345 and a would be cut off from the
  // chain.
  EXPECT_EQ(s.next, static_cast<int32_t>(home));
  // The first tag shares home slot 5, so the lookup has to walk the whole chain to its end; tag 6
  // meets an empty home slot. Tag 0 marks a free slot and so can be neither found nor created.
  EXPECT_FALSE(v.FindEntry(e, 5 + 3 * home));
  EXPECT_FALSE(v.FindEntry(e, 6));
  EXPECT_FALSE(v.FindEntry(e, 0));
  EXPECT_FALSE(v.GetEntry(e, 0, VT_INT32, true, 0));

  // Survives reopening.
  v.Close();
  CVolData w(Ed());
  ASSERT_EQ(OpenVol(w, 2014, 3), kVolOk);
  for (const Want& x : wants) EXPECT_TRUE(w.FindEntry(e, x.tag)) << x.tag;
}

// Chains started together end as the same bytes on disk as chains started
// one by one with GetEntry: the same pages, slots, overflow moves and index
// items. Tags with an entry, tag 0 and repeats are passed over.
TEST_P(DataVolEdTest, CreateEntriesWritesWhatGetEntryWrites) {
  const T_U32 home = Ed().dir_home_slots;
  const QelTime march = 13938912000LL;  // 2014-03-01 00:00:00 UTC
  const QelTime april = 13965696000LL;  // 2014-04-01 00:00:00 UTC
  struct Want {
    T_U32 tag;
    T_U8 type;
    QelTime offset;  // from the month's start
  };
  // 7 and 7 + home share a home slot; 9 has its entry already.
  const Want wants[] = {{7, VT_INT32, 50},         {3, VT_FLOAT64, 0},  {9, VT_DIGITAL, 10},
                        {7 + home, VT_INT64, 999}, {0, VT_INT32, 5},    {3, VT_FLOAT64, 70},
                        {7 + 2 * home, VT_FLOAT32, 12345}};
  // The same work goes into two volumes of different months so that both files can lie in one
  // folder. Items hold offsets from the month start, so equal offsets give equal bytes despite the
  // different months.
  CVolData one(Ed()), all(Ed());
  ASSERT_EQ(CreateVol(one, 2014, 3), kVolOk);
  ASSERT_EQ(CreateVol(all, 2014, 4), kVolOk);
  TagDirEntry e;
  // Tag 9 is created beforehand with offset 1. Its later request with offset 10 must change
  // nothing, in either volume.
  ASSERT_TRUE(one.GetEntry(e, 9, VT_DIGITAL, true, march + 1));
  ASSERT_TRUE(all.GetEntry(e, 9, VT_DIGITAL, true, april + 1));

  std::vector<ChainStart> starts;
  for (const Want& w : wants) {
    starts.push_back({w.tag, w.type, april + w.offset});
    // GetEntry refuses tag 0, so it is left out here, while CreateEntries gets it and has to skip
    // it.
    if (w.tag != 0) {
      ASSERT_TRUE(one.GetEntry(e, w.tag, w.type, true, march + w.offset)) << w.tag;
    }
  }
  // Of the seven requests, tag 9 exists, tag 0 is no tag and the second 3 is a repeat, which
  // leaves 7, 3, 7 + home and 7 + 2 * home: four new chains.
  EXPECT_EQ(all.CreateEntries(starts.data(), static_cast<int>(starts.size())), 4);
  EXPECT_EQ(all.CreateEntries(starts.data(), static_cast<int>(starts.size())), 0);  // all there now

  for (const Want& w : wants) {
    if (w.tag == 0) continue;
    TagDirEntry a, b;
    ASSERT_TRUE(one.FindEntry(a, w.tag));
    ASSERT_TRUE(all.FindEntry(b, w.tag));
    // The whole record is compared, so the page numbers, the overflow link and the index items
    // must agree, not just the tag.
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof(a))) << w.tag;
  }
  // The pages written: allocation record, bitmap, the directory pages of
  // the slots used, and the first history pages.
  one.Close();
  all.Close();
  const std::string pa = PathOf(201403, Ed()), pb = PathOf(201404, Ed());
  ASSERT_EQ(std::filesystem::file_size(pa), std::filesystem::file_size(pb));
  // A bitmap page of 4096 bytes covers 32768 pages, so the division finds the one that holds the
  // first history page; for 17056 and for 2656 that is page 32.
  std::vector<T_U32> pages = {1, 32 + Ed().first_his_page / 32768};
  // Eight slots of 512 bytes share a directory page. The two collisions on slot 7 use overflow
  // slots home and home + 1.
  for (T_U32 slot : {3u, 7u, 9u, home, home + 1, home + 2}) pages.push_back(kDirFirstPage + slot / 8);
  // Five chains take five pages; the sixth is compared to show that neither way wrote further than
  // the other.
  for (T_U32 k = 0; k < 6; ++k) pages.push_back(Ed().first_his_page + k);
  for (T_U32 page : pages)
    EXPECT_TRUE(ReadBytes(pa, PageOff(page), kPageSize) == ReadBytes(pb, PageOff(page), kPageSize)) << page;

  CVolData back(Ed());
  ASSERT_EQ(OpenVol(back, 2014, 4), kVolOk);
  for (const Want& w : wants)
    if (w.tag != 0) {
      EXPECT_TRUE(back.FindEntry(e, w.tag)) << w.tag;
    }
  // A null list must be answered with 0 whatever the count says.
  EXPECT_EQ(back.CreateEntries(nullptr, 3), 0);
}

// Pins the bytes that GetEntry leaves in the file for one new tag: its directory slot and its
// first history page. Volumes already on disk depend on this layout, so a changed expectation here
// means a changed format.
TEST_F(DataVolTest, DirectorySlotGoldenOnDisk) {
  CVolData v;
  ASSERT_EQ(CreateVol(v, 2013, 1), kVolOk);
  const QelTime start = 13569984000LL;  // 2013-01-01 00:00:00 UTC
  TagDirEntry e;
  // 25613 modulo 25600 is 13; slot 13 is the sixth on the second directory page, at 5 * 512 =
  // 2560.
  const T_U32 tag = 25613;  // home slot 13: page 1057, byte 2560
  ASSERT_TRUE(v.GetEntry(e, tag, VT_INT64, true, start + 0x1234));
  const std::string path = PathOf(201301, kFullEdition);
  std::vector<uint8_t> want(512, 0);
  const uint8_t head[] = {0x0D, 0x64, 0x00, 0x00, 0xA0, 0x42, 0x00, 0x00, 0xA0, 0x42, 0x00, 0x00,
                          0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x01, 0, 0, 0, 0, 0, 0,
                          0xA0, 0x42, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00};
  std::memcpy(want.data(), head, sizeof(head));
  EXPECT_EQ(SlotOff(13), PageOff(1057) + 2560);
  // The volume is still open here, so this also shows that the new entry reaches the file without
  // waiting for Close.
  EXPECT_EQ(ReadBytes(path, SlotOff(13), 512), want);

  // The tag's first history page: magic, used 40, no next, tag, zero times, type.
  std::vector<uint8_t> page(kPageSize, 0);
  const uint8_t phead[] = {0x75, 0x75, 0x75, 0x75, 0x28, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                           0x0D, 0x64, 0x00, 0x00};
  std::memcpy(page.data(), phead, sizeof(phead));
  // The type follows the two 8-byte times at offsets 16 to 31, which stay zero in a new chain's
  // page. The rest of the 4096 bytes must be zero as well, so stale content of the page would fail
  // the test.
  page[32] = VT_INT64;
  EXPECT_EQ(ReadBytes(path, PageOff(17056), kPageSize), page);
}

TEST_P(DataVolEdTest, DamagedDirectoryGivesErrorsNotHangs) {
  const T_U32 home = Ed().dir_home_slots;
  const int32_t ov = static_cast<int32_t>(home);
  // Builds a slot with only the fields the chain walk looks at; the rest is zeroed because the
  // slot is compared as bytes later on.
  auto entry = [](T_U32 tag, int32_t next, uint8_t count) {
    TagDirEntry e;
    std::memset(&e, 0, sizeof(e));
    e.tagId = tag;
    e.next = next;
    e.count = count;
    return e;
  };
  struct Slot {
    int32_t slot;
    TagDirEntry e;
  };
  // The loops must be ended by the walk itself, since no tag on them matches. In the last case the
  // tag does match, but its count of 200 is beyond 61 items, so the entry must be reported as
  // damaged and not handed out.
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    T_U32 tag;  // looked up; its home is slot 7
  } cases[] = {
      {"62 items", {{7, entry(7, -1, 62)}}, 7},
      {"link into the home slots", {{7, entry(7 + home, 9, 0)}}, 7},
      {"link past the directory", {{7, entry(7 + home, static_cast<int32_t>(Ed().dir_slots), 0)}}, 7},
      {"negative link", {{7, entry(7 + home, -7, 0)}}, 7},
      {"self loop", {{7, entry(7 + home, ov, 0)}, {ov, entry(7 + 2 * home, ov, 0)}}, 7},
      {"long loop",
       {{7, entry(7 + home, ov, 0)},
        {ov, entry(7 + 2 * home, ov + 1, 0)},
        {ov + 1, entry(7 + 3 * home, ov + 2, 0)},
        {ov + 2, entry(7 + 4 * home, ov, 0)}},
       7},
      {"damaged entry in the chain",
       {{7, entry(7 + home, ov, 0)}, {ov, entry(7, -1, 200)}},
       7},
  };
  int month = 1;
  for (const Case& c : cases) {
    CVolData v(Ed());
    ASSERT_EQ(CreateVol(v, 2015, month++), kVolOk) << c.name;
    // WriteDirSlot stores what it is given without judging the entry, which is what lets the test
    // plant these chains.
    for (const Slot& s : c.slots) ASSERT_TRUE(v.WriteDirSlot(s.e, s.slot)) << c.name;
    TagDirEntry e;
    // Damaged has to be told from absent here: GetEntry below creates an entry for an absent tag,
    // and doing so on a broken chain could overwrite or lose entries.
    EXPECT_EQ(v.LookupEntry(e, c.tag, nullptr), CVolData::Lookup::kDamaged) << c.name;
    EXPECT_FALSE(v.FindEntry(e, c.tag)) << c.name;
    // A damaged directory is not overwritten by a fresh entry.
    const T_U32 cursor = v.GetAllocCursor();
    EXPECT_FALSE(v.GetEntry(e, c.tag, VT_INT32, true, 0)) << c.name;
    // An unmoved cursor shows that no history page was taken for an entry that could not be made.
    EXPECT_EQ(v.GetAllocCursor(), cursor) << c.name;
    TagDirEntry s;
    ASSERT_TRUE(v.ReadDirSlot(s, 7));
    EXPECT_EQ(0, std::memcmp(&s, &c.slots[0].e, sizeof(s))) << c.name;
    EXPECT_FALSE(v.AddIndexItem(c.tag, Ed().first_his_page, 0, true)) << c.name;
    PageIndexList list;
    EXPECT_EQ(v.GetPageIndex(c.tag, list, 0), 0) << c.name;
    EXPECT_EQ(list.count, 0) << c.name;
    v.Close();
    std::filesystem::remove(PathOf(201500 + month - 1, Ed()));
  }
}

TEST_P(DataVolEdTest, SlotAccessIsBounded) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2015, 9), kVolOk);
  TagDirEntry e{};
  e.tagId = 1;
  // The slots run from 0 to dir_slots - 1, so n - 1 is the last good one and n the first past the
  // end, where an access would reach pages that do not belong to the directory.
  const int32_t n = static_cast<int32_t>(Ed().dir_slots);
  EXPECT_TRUE(v.WriteDirSlot(e, n - 1));
  EXPECT_TRUE(v.ReadDirSlot(e, n - 1));
  EXPECT_FALSE(v.WriteDirSlot(e, n));
  EXPECT_FALSE(v.ReadDirSlot(e, n));
  EXPECT_FALSE(v.ReadDirSlot(e, -1));
}

TEST_P(DataVolEdTest, FullOverflowAreaGivesThePageBack) {
  CVolData v(Ed());
  ASSERT_EQ(CreateVol(v, 2015, 10), kVolOk);
  TagDirEntry e;
  ASSERT_TRUE(v.GetEntry(e, 3, VT_INT32, true, 0));
  // The slots are written past the volume object, so it is closed first; an open one could go on
  // working from cached pages that know nothing of the change.
  v.Close();
  // Every overflow slot taken.
  const std::string path = PathOf(201510, Ed());
  std::vector<uint8_t> page(kPageSize, 0);
  // The tag id is the first field of a slot, and a value other than 0 makes the slot count as
  // taken. Eight slots fill the page.
  for (int k = 0; k < 8; ++k) page[k * 512] = 0x01;
  {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Steps one page of eight slots at a time, from the first overflow slot to the end of the
    // directory.
    for (T_U32 s = Ed().dir_home_slots; s < Ed().dir_slots; s += 8) {
      ASSERT_EQ(pwrite(fd, page.data(), page.size(), static_cast<off_t>(SlotOff(s))),
                static_cast<ssize_t>(page.size()));
    }
    close(fd);
  }
  ASSERT_EQ(OpenVol(v, 2015, 10), kVolOk);
  EXPECT_EQ(v.FindFreeDirSlot(), -1);
  // Taking a page and freeing it again tells which number the allocator gives next. Seeing the
  // same number after the failed GetEntry shows that its page was returned and not lost.
  const T_U32 next_page = v.AllocPage(&log_);
  ASSERT_TRUE(v.FreePage(next_page));
  // The new tag shares tag 3's home: its entry cannot be stored, so its
  // first page goes back to the allocator and tag 3 is untouched.
  const T_U32 other = 3 + Ed().dir_home_slots;
  EXPECT_FALSE(v.GetEntry(e, other, VT_INT32, true, 0));
  EXPECT_EQ(v.AllocPage(&log_), next_page);
  ASSERT_TRUE(v.FindEntry(e, 3));
  // Tag 3 would have had to move to an overflow slot to make room. Since there was none, it must
  // still be in its home slot with no link.
  EXPECT_EQ(e.next, -1);
  EXPECT_FALSE(v.FindEntry(e, other));
}

}  // namespace
}  // namespace voldata_test
