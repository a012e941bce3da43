// Progress maps, tag tables and the tag comparison of the tag-list copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "tools/common/disk_map.h"
#include "tools/common/tag_copy.h"
#include "tools/common/tests/tool_test_util.h"
#include "tools/common/state_file.h"

namespace tools {
namespace {

using tools_test::Hex;
using tools_test::ReadAll;
using tools_test::TempDir;

// A map over memory: counts what it would write.
class MemMap : public QEL_diskmap {
 public:
  uint32_t HashKey(const char* key) const override { return StrHash33(key); }
  // The name sits at the start of the record, so the record pointer doubles as the stored key.
  int CompareKey(const char* key, const void* record) const override {
    return std::strcmp(key, static_cast<const char*>(record));
  }
  // Must match the new char[80] in Add.
  void FreeRecord(void* record) override { delete[] static_cast<char*>(record); }
  // Notes the slot and reports success. A set holds each slot once, so its size counts distinct
  // slots, not calls.
  int StoreRecord(const void*, int slot) override {
    stored.insert(slot);
    return 1;
  }
  int EraseRecord(int slot) override {
    erased.insert(slot);
    return 1;
  }
  int Load() override { return 0; }
  // Cleared here because FreeRecord is virtual: once the base destructor runs, a call would no
  // longer reach this class's version.
  ~MemMap() override { Clear(true); }

  char* Add(const char* name) {
    char* r = new char[80]();
    std::strcpy(r, name);
    // Slot -1 lets the map choose. After a refusal the record still belongs to the caller, so it
    // is freed here; after success the map owns it.
    if (!Insert(r, r, -1)) {
      delete[] r;
      return nullptr;
    }
    return r;
  }
  std::set<int> stored, erased;
};

TEST(DiskMap, AFullMapRefusesAndWritesNothing) {
  MemMap m;
  // Eight buckets but only three slots, so the slots set the limit and the fourth Add must fail.
  ASSERT_EQ(m.Init(8, 3), 1);
  EXPECT_EQ(m.Init(8, 3), 0);  // only once
  for (const char* n : {"a", "b", "c"}) ASSERT_NE(m.Add(n), nullptr);
  EXPECT_EQ(m.Add("d"), nullptr);
  // Still three stored slots: the refused record never reached StoreRecord.
  EXPECT_EQ(m.stored.size(), 3u);
  EXPECT_EQ(m.Count(), 3);
}

TEST(DiskMap, ARemovedSlotIsTakenAgainFirst) {
  MemMap m;
  ASSERT_EQ(m.Init(64, 40), 1);
  // In an empty map the slots are handed out in rising order, so t0 to t19 take slots 0 to 19 and
  // t17 sits in slot 17.
  for (int i = 0; i < 20; ++i) ASSERT_NE(m.Add(("t" + std::to_string(i)).c_str()), nullptr);
  int slot = -1;
  ASSERT_NE(m.Find("t17", &slot), nullptr);
  EXPECT_EQ(slot, 17);
  // Remove erases the slot but hands the record back unfreed, so the caller deletes it.
  delete[] static_cast<char*>(m.Remove("t17"));
  EXPECT_TRUE(m.erased.count(17));
  ASSERT_NE(m.Add("new"), nullptr);
  ASSERT_NE(m.Find("new", &slot), nullptr);
  EXPECT_EQ(slot, 17);
  // With slot 17 filled again, slots 0 to 19 are all in use and 20 is the lowest free one.
  EXPECT_EQ(m.FindFreeSlot(), 20);
}

TEST(DiskMap, RemovingABucketHeadKeepsTheNextEntryFindable) {
  MemMap m;
  ASSERT_EQ(m.Init(1, 10), 1);  // one bucket: every entry chains
  m.Add("first");
  m.Add("second");
  m.Add("third");
  // The head has no entry before it, so the bucket itself must now lead to "second"; otherwise the
  // rest of the chain would be lost.
  delete[] static_cast<char*>(m.Remove("first"));
  EXPECT_NE(m.Find("second"), nullptr);
  EXPECT_NE(m.Find("third"), nullptr);
  // Iteration is chain order.
  MapCursor c;
  EXPECT_STREQ(static_cast<char*>(m.First(c)), "second");
  EXPECT_STREQ(static_cast<char*>(m.Next(c)), "third");
  EXPECT_EQ(m.Next(c), nullptr);
  EXPECT_TRUE(c.AtEnd());
}

TEST(DiskMap, AnEmptyMapIteratesToTheEndAtOnce) {
  MemMap m;
  ASSERT_EQ(m.Init(16, 4), 1);
  // Starts at a made-up position to show that First resets the cursor to -1, -1 even when it finds
  // nothing.
  MapCursor c{3, 3};
  EXPECT_EQ(m.First(c), nullptr);
  EXPECT_EQ(c.bucket, -1);
  EXPECT_EQ(c.pos, -1);
  // Bucket 0 has no entries, so stepping on from it must end with null.
  MapCursor start{0, 0};
  EXPECT_EQ(m.Next(start), nullptr);
}

TEST(DiskMap, StrHash33OverSignedBytes) {
  EXPECT_EQ(StrHash33(""), 0u);
  // Each step multiplies by 33 and adds the next byte: 97 * 33 + 98 = 3299.
  EXPECT_EQ(StrHash33("ab"), 97u * 33 + 98);
  // The byte 0xff counts as -1, not 255, and wraps to 0xFFFFFFFF. One more byte of 1 gives -1 * 33
  // + 1 = -32, which is 0xFFFFFFE0.
  EXPECT_EQ(StrHash33("\xff"), 0xFFFFFFFFu);
  EXPECT_EQ(StrHash33("\xff\x01"), 0xFFFFFFFFu * 33 + 1);
}

TEST(DiskMap, RecordsLoadFromTheirSlotsAndUpdateInPlace) {
  TempDir dir;
  const std::string path = dir.File("stowex.pgf");
  Cpc_PageCache cache;
  Cpc_PrCache pr;
  ASSERT_TRUE(cache.Init(4096, 64) && pr.Init(4096, 64));
  cache.SetPartner(&pr);
  {
    CStateFile db(ToolKind::kStowex);
    ASSERT_EQ(db.CreateNew(path.c_str(), &cache), kVolOk);
    TagProgressRecord full{};
    // All 80 bytes are filled, so the loader has to end the name itself.
    std::memset(full.name, 'n', 80);  // no terminator in the file
    full.progress = 5;
    ASSERT_EQ(db.WriteRecord(40, full), 1);
    TagProgressRecord r{};
    std::strcpy(r.name, "b.tag");
    r.progress = 12623040000;
    r.valueKind = 1;
    ASSERT_EQ(db.WriteRecord(3, r), 1);
    // A damaged file: the name again in a later slot.
    r.progress = 99;
    ASSERT_EQ(db.WriteRecord(70, r), 1);
  }
  // The bytes before loading, to show below that Load leaves the file alone even when it meets a
  // repeated name.
  const std::vector<uint8_t> written = ReadAll(path);
  // A new cache, so that the records are read from the file and not from pages the first cache
  // still holds.
  Cpc_PageCache cache2;
  ASSERT_TRUE(cache2.Init(4096, 64));
  CStateFile db(ToolKind::kStowex);
  ASSERT_EQ(db.OpenExisting(path.c_str(), &cache2), kVolOk);
  BI_diskmap map(ToolKind::kStowex);
  ASSERT_EQ(map.Init(kMapBuckets, kRecordSlots), 1);
  map.Attach(&db);
  ASSERT_EQ(map.Load(), 1);
  // Three records were written, but slots 3 and 70 share a name, so two remain.
  EXPECT_EQ(map.Count(), 2);
  // The first record of a name loads; the repeat is left out (its slot
  // free, the file as it was) and named.
  ASSERT_EQ(map.Repeats().size(), 1u);
  EXPECT_EQ(map.Repeats()[0].slot, 70);
  EXPECT_EQ(map.Repeats()[0].kept, 3);
  EXPECT_EQ(map.Repeats()[0].name, "b.tag");
  EXPECT_FALSE(map.SlotUsed(70));
  // The value from slot 3, not the 99 that the repeat in slot 70 holds.
  EXPECT_EQ(map.FindRec("b.tag")->progress, 12623040000);
  EXPECT_EQ(ReadAll(path), written);
  int slot = -1;
  // The loaded name is cut to 79 characters and a terminator, so it is found under 79 letters, not
  // 80.
  ASSERT_NE(map.FindRec(std::string(79, 'n').c_str(), &slot), nullptr);
  EXPECT_EQ(slot, 40);
  const std::vector<uint8_t> before = ReadAll(path);
  // An unknown name also returns 1 and writes nothing, so the result does not tell whether the tag
  // exists.
  EXPECT_EQ(map.UpdateProgress("missing", 1, 2), 1);
  EXPECT_EQ(ReadAll(path), before);
  // The backup tool's columns: progress at 80, last pass at 88, kind at 100.
  ASSERT_EQ(map.UpdateProgress("b.tag", 0x1122334455667788, 1700000000), 1);
  db.Close();
  const std::vector<uint8_t> b = ReadAll(path);
  // Records start after six pages of 4096 bytes and take 128 bytes each, so slot 3 begins at 24576
  // + 384 = 24960.
  const size_t at = 6u * 4096 + 3 * 128;
  EXPECT_EQ(Hex(&b[at], 6), "622e74616700");
  // Numbers are stored low byte first: 1700000000 is 0x6553F100 and reads 00f15365. The kind at
  // 100 is still the 1 written at first, so the update touched only its own columns.
  EXPECT_EQ(Hex(&b[at + 80], 48),
            "8877665544332211" "00f1536500000000" "00000000" "01000000" "000000000000000000000000000000000000000000000000");
}

TEST(DiskMap, TheSyncToolsRecordHoldsTheCaughtUpFlag) {
  TempDir dir;
  const std::string path = dir.File("mirrex.pgf");
  CStateFile db(ToolKind::kMirrex);
  ASSERT_EQ(db.CreateNew(path.c_str(), nullptr), kVolOk);
  BI_diskmap map(ToolKind::kMirrex);
  ASSERT_EQ(map.Init(kMapBuckets, kRecordSlots), 1);
  map.Attach(&db);
  auto* r = new TagProgressRecord{};
  std::strcpy(r->name, "a");
  ASSERT_EQ(map.Insert(r->name, r, -1), 1);
  // The same call as for the backup tool, but here the third argument lands as a four-byte flag at
  // 96, and the eight bytes at 88 stay zero.
  ASSERT_EQ(map.UpdateProgress("a", 17092511999, 1), 1);
  db.Close();
  const std::vector<uint8_t> b = ReadAll(path);
  // The first insert took slot 0, right after the six pages.
  EXPECT_EQ(Hex(&b[6u * 4096], 2), "6100");
  EXPECT_EQ(Hex(&b[6u * 4096 + 80], 48),
            "ff08cbfa03000000" "0000000000000000" "01000000" "00000000" "000000000000000000000000000000000000000000000000");
}

TEST(TagTables, PutReplacesAndTheArraySortsByUnsignedNumber) {
  TagNameTable t(177);
  t_qeltag a{};
  std::strcpy(a.name, "x");
  a.id = 7;
  t.Put(a.name, a);
  a.id = 9;
  // The same name again replaces the entry, so the count stays 1 and the later id is found.
  t.Put(a.name, a);
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_EQ(t.Find("x")->id, 9u);
  EXPECT_EQ(t.Find("y"), nullptr);
  CTagArray arr;
  for (uint32_t id : {0x80000000u, 3u, 1u}) {
    a.id = id;
    // Add copies the record: the same variable is changed and added three times, yet three
    // different ids come out.
    arr.Add(&a);
  }
  // Compared as signed, 0x80000000 would be negative and come first; as unsigned it comes last.
  arr.Sort(true, 0);
  uint32_t ids[3];
  // The id is the first four bytes of the record, which is where Sort with offset 0 looks.
  for (int i = 0; i < 3; ++i) std::memcpy(&ids[i], arr.GetAt(i), 4);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 3u);
  EXPECT_EQ(ids[2], 0x80000000u);
}

TEST(TagTables, DefinitionsDifferInAnyComparedAttribute) {
  t_qeltag base{};
  std::strcpy(base.name, "t");
  std::strcpy(base.description, "desc");
  std::strcpy(base.unit, "kPa");
  base.type = 5;
  base.low = 0;
  base.high = 100;
  EXPECT_TRUE(TagDefEqual(&base, &base));
  EXPECT_FALSE(TagDefEqual(&base, nullptr));
  struct Case {
    const char* what;
    void (*change)(t_qeltag&);
  };
  // Each case changes one attribute of the base, so a failure names the comparison that is
  // missing.
  const Case cases[] = {
      {"type", [](t_qeltag& t) { t.type = 4; }},
      {"kind", [](t_qeltag& t) { t.kind = 1; }},
      {"compression", [](t_qeltag& t) { t.compMode = 2; }},
      {"deviation", [](t_qeltag& t) { t.COMPDEV = 0.5f; }},
      {"precision", [](t_qeltag& t) { t.precision = 3; }},
      {"byte 189", [](t_qeltag& t) { t.reserved2 = 1; }},
      {"interpolation", [](t_qeltag& t) { t.interpolation = 1; }},
      {"archive", [](t_qeltag& t) { t.archive = 1; }},
      {"high", [](t_qeltag& t) { t.high = 99; }},
      {"NaN low", [](t_qeltag& t) { t.low = std::nanf(""); }},
      {"exception deviation", [](t_qeltag& t) { t.EXCDEV = 1; }},
      {"time limit", [](t_qeltag& t) { t.COMPMAX = 600; }},
      {"description byte", [](t_qeltag& t) { t.description[3] = 'C'; }},
      {"unit", [](t_qeltag& t) { t.unit[0] = 'M'; }},
  };
  for (const Case& c : cases) {
    // A fresh copy each round, so that changes do not add up and hide a missing comparison.
    t_qeltag other = base;
    c.change(other);
    EXPECT_FALSE(TagDefEqual(&base, &other)) << c.what;
    // Checked in both directions, as the result must not depend on which side holds the change.
    EXPECT_FALSE(TagDefEqual(&other, &base)) << c.what;
  }
  t_qeltag nan = base;
  nan.low = std::nanf("");
  EXPECT_FALSE(TagDefEqual(&nan, &nan));  // a NaN limit is written every time
  t_qeltag reserved = base;
  reserved.reserved3[0] = 1;  // not compared
  EXPECT_TRUE(TagDefEqual(&base, &reserved));
}

}  // namespace
}  // namespace tools
