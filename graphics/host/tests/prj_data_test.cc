// The project file: the golden empty project, a hand-made file read and
// written back, the UTF-16 text form, the files it refuses (nothing changed
// after a refusal), protected passwords, the local value maps built from
// the tag table, the connection-entry conversion, and seeded mutations of
// a good file that may only end in a clean answer.
#include "graphics/host/prj_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/con_pass.h"
#include "graphics/host/con_entry.h"
#include "graphics/host/tests/ymp_bytes.h"
#include "testsupport/temp_dir.h"

namespace prj_data_test {
namespace {

using Bytes = std::vector<uint8_t>;

using ymp_bytes::Entry;
using ymp_bytes::Put32;
using ymp_bytes::PutRaw;
using ymp_bytes::PutStr;
using ymp_bytes::Row;

// Offsets in the hand-made file below.
constexpr size_t kRowsAt = 8 + 3 + 1 + 4;       // header, "r1", "", n
// The rows start at byte 16, so the connection count sits at 528, the entry at 532 and the file
// ends at 596. The tests patch bytes at these offsets, so a change to HandMade() must be matched
// here.
constexpr size_t kConAt = kRowsAt + 2 * 256;  // m
constexpr size_t kEntryAt = kConAt + 4;
constexpr size_t kHandMadeSize = kEntryAt + 64;

// Two rows (the first with bytes 210..255 set, the second with byte 210
// set) and one connection whose password is clear text as older files
// hold it.
Bytes HandMade() {
  Bytes b;
  Put32(b, kPrjMagic);
  Put32(b, kPrjVersion);
  PutStr(b, "r1");
  PutStr(b, "");
  Put32(b, 2);
  t_localtag a = Row("@suser", VT_STRING, "", 1);
  strcpy(a.description, "\xB5\xC7\xC2\xBC\xD3\xC3\xBB\xA7");  // 登录用户
  // Each byte gets its own index as its value, so byte 210 holds 0xD2, and clearing it or shifting
  // a neighbour shows up in a comparison.
  for (int i = 210; i < 256; ++i) reinterpret_cast<uint8_t*>(&a)[i] = static_cast<uint8_t>(i);
  t_localtag c = Row("level", VT_FLOAT32, "12.5");
  strcpy(c.unit, "m");
  c.rowFlag = 1;
  PutRaw(b, a);
  PutRaw(b, c);
  Put32(b, 1);
  // "secret" leaves the last byte of its 16-byte field zero. That byte tells the two forms apart:
  // zero for clear text, kConPassMark once the password has been protected by a save.
  PutRaw(b, Entry("127.0.0.1", "admin", "secret", 5555));
  return b;
}

// Gives each test its own temporary directory and points QEL4_CONPASS_KEY at a key file in it that
// does not exist yet. A test can then play a machine without the key by changing the variable.
class PrjData : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    setenv("QEL4_CONPASS_KEY", tmp_.File("conpass.key").c_str(), 1);
  }
  void TearDown() override { unsetenv("QEL4_CONPASS_KEY"); }
  qel_test::TempDir tmp_{"prj_data_test"};
};

// The eighteen bytes are magic (4), version (4), two empty strings of one length byte each (2),
// tag count (4) and connection count (4). Words are little-endian, so version 0x00030000 appears
// as 00 00 03 00.
TEST_F(PrjData, TheEmptyProjectIsTheEighteenByteGoldenFile) {
  const Bytes golden = {0x55, 0x77, 0xBC, 0xAC, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  CPrjData empty;
  EXPECT_EQ(empty.Save(), golden);
  CPrjData back;
  // The target starts with a row and a connection, so a load that added to old contents instead of
  // replacing them would fail the counts below.
  back.tags.Add(Row("old", VT_INT32, "1"));
  back.connections.count = 1;
  ASSERT_EQ(back.Load(golden), kPrjLoaded);
  EXPECT_EQ(back.tags.Count(), 0);
  EXPECT_EQ(back.connections.count, 0u);
  EXPECT_TRUE(back.reserved1.empty() && back.reserved2.empty());
  EXPECT_EQ(access(tmp_.File("conpass.key").c_str(), F_OK), -1) << "no password, no key made";
}

TEST_F(PrjData, AHandMadeFileRoundTrips) {
  const Bytes file = HandMade();
  ASSERT_EQ(file.size(), kHandMadeSize);
  CPrjData p;
  ASSERT_EQ(p.Load(file), kPrjLoaded);
  EXPECT_EQ(p.reserved1, "r1");
  ASSERT_EQ(p.tags.Count(), 2);
  const auto* row0 = reinterpret_cast<const uint8_t*>(p.tags.Row(0));
  EXPECT_STREQ(p.tags.Row(0)->name, "@suser");
  EXPECT_EQ(p.tags.Row(0)->system, 1);
  EXPECT_EQ(row0[210], 0) << "the run-time byte is cleared";
  EXPECT_EQ(0, memcmp(row0 + 211, file.data() + kRowsAt + 211, 45)) << "bytes 211..255 kept";
  EXPECT_EQ(p.tags.Row(1)->rowFlag, 0);
  EXPECT_STREQ(p.tags.Row(1)->unit, "m");
  EXPECT_EQ(p.tags.Row(2), nullptr);
  ASSERT_EQ(p.connections.count, 1u);
  EXPECT_STREQ(p.connections.entries[0].password, "secret") << "clear text of an older file";
  EXPECT_EQ(p.connections.entries[0].port, 5555);
  EXPECT_EQ(p.UnrevealedPasswords(), 0);

  // Written back: the same bytes but for the two run-time bytes and the
  // password, now protected under the entry's label.
  const Bytes saved = p.Save();
  ASSERT_EQ(saved.size(), file.size());
  Bytes expected = file;
  expected[kRowsAt + 210] = 0;
  expected[kRowsAt + 256 + 210] = 0;
  // The password follows the 16-byte address and the 16-byte account, so it covers file bytes 564
  // to 579. They are left out of the comparison and checked on their own afterwards.
  const size_t pw = kEntryAt + 32;
  for (size_t i = 0; i < saved.size(); ++i) {
    if (i >= pw && i < pw + 16) continue;
    ASSERT_EQ(saved[i], expected[i]) << "byte " << i;
  }
  EXPECT_EQ(saved[pw + 15], kConPassMark);
  EXPECT_NE(0, memcmp(saved.data() + pw, "secret", 6));
  std::string clear, error;
  ASSERT_TRUE(ConPassReveal(saved.data() + pw, ConPassLabel("ymp", "password", "127.0.0.1:5555:admin"), &clear,
                            &error))
      << error;
  EXPECT_EQ(clear, "secret");

  CPrjData again;
  ASSERT_EQ(again.Load(saved), kPrjLoaded);
  EXPECT_STREQ(again.connections.entries[0].password, "secret");
  // The same key, label and password give the same protected bytes, so saving an unchanged project
  // again does not alter the file.
  EXPECT_EQ(again.Save(), saved) << "protection is stable";

  // The same password in another entry (another server) looks different.
  again.connections.entries[1] = Entry("10.0.0.2", "admin", "secret", 5555);
  again.connections.count = 2;
  const Bytes two = again.Save();
  ASSERT_EQ(two.size(), saved.size() + 64);
  EXPECT_NE(0, memcmp(two.data() + pw, two.data() + pw + 64, 15));
}

// The steps build on one another: `back` keeps the project loaded first, and the last check relies
// on its single row to show that the refused loads left it alone.
TEST_F(PrjData, FilesOnDiskAndPasswordsWithoutTheirKey) {
  CPrjData p;
  p.tags.Add(Row("@dwpower", VT_INT32, "0", 1));
  p.connections.count = 1;
  p.connections.entries[0] = Entry("127.0.0.1", "admin", "pw", 7000);
  const std::string path = tmp_.File("demo.ymp");
  std::string error;
  ASSERT_TRUE(p.SaveFile(path, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CPrjData back;
  ASSERT_EQ(back.LoadFile(path), kPrjLoaded);
  EXPECT_STREQ(back.tags.Row(0)->name, "@dwpower");
  EXPECT_STREQ(back.connections.entries[0].password, "pw");

  // On a machine without the key the entry loads without its password.
  setenv("QEL4_CONPASS_KEY", tmp_.File("no-such.key").c_str(), 1);
  // A missing key is not a load error: the result is still kPrjLoaded, the password comes back
  // empty and UnrevealedPasswords() counts it.
  CPrjData elsewhere;
  ASSERT_EQ(elsewhere.LoadFile(path), kPrjLoaded);
  EXPECT_EQ(elsewhere.UnrevealedPasswords(), 1);
  EXPECT_STREQ(elsewhere.connections.entries[0].address, "127.0.0.1");
  EXPECT_STREQ(elsewhere.connections.entries[0].password, "");

  // A password of 16 bytes cannot be stored.
  p.connections.entries[0] = Entry("127.0.0.1", "admin", "0123456789abcdef", 7000);
  Bytes out;
  // The 16 characters fill the field and leave no byte for a NUL or the mark. Save() can report
  // this only by an empty result, which is distinct from an empty project, since that takes 18
  // bytes.
  EXPECT_FALSE(p.SaveBytes(&out, &error));
  EXPECT_TRUE(p.Save().empty());

  // Not a regular file, missing, or above 64 MB: refused as damaged.
  const std::string big = tmp_.File("big.ymp");
  ASSERT_EQ(truncate(big.c_str(), 0), -1);
  {
    FILE* f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kPrjFileMax) + 1), 0);
  ASSERT_EQ(mkfifo(tmp_.File("fifo.ymp").c_str(), 0600), 0);
  // Opening a FIFO that has no writer normally blocks, so a LoadFile() that did a plain open
  // before looking at the file type would hang here instead of failing.
  for (const std::string& bad : {tmp_.Dir(), tmp_.File("missing.ymp"), big, tmp_.File("fifo.ymp")}) {
    EXPECT_EQ(back.LoadFile(bad), kPrjDamaged) << bad;
  }
  EXPECT_EQ(back.tags.Count(), 1) << "nothing changed";
}

// The UTF-16 form of an archive text is read and turned into GBK.
TEST_F(PrjData, Utf16TextsAreReadAsGbk) {
  struct Case {
    const char* name;
    Bytes prefix_and_text;
    std::string expected;  // GBK
  };
  // 工程 = U+5DE5 U+7A0B = GBK B9A4 B3CC
  const std::u16string long_text(300, u'\x5DE5');
  // FF FE FF marks a UTF-16 text, and the next FF says that the length follows as a 16-bit word,
  // here 0x012C = 300. The length counts 16-bit units, so 600 bytes of text follow.
  Bytes long_form = {0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01};
  std::string long_gbk;
  for (char16_t ch : long_text) {
    long_form.push_back(static_cast<uint8_t>(ch));
    long_form.push_back(static_cast<uint8_t>(ch >> 8));
    long_gbk += "\xB9\xA4";
  }
  const Case cases[] = {
      {"short", {0xFF, 0xFE, 0xFF, 0x02, 0xE5, 0x5D, 0x0B, 0x7A}, "\xB9\xA4\xB3\xCC"},
      {"long prefix", long_form, long_gbk},
      {"empty", {0xFF, 0xFE, 0xFF, 0x00}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    Put32(b, kPrjMagic);
    Put32(b, kPrjVersion);
    b.insert(b.end(), c.prefix_and_text.begin(), c.prefix_and_text.end());
    // This string directly follows the UTF-16 one, so it reads as "x" only if the first text was
    // consumed to its exact end.
    PutStr(b, "x");
    Put32(b, 0);
    Put32(b, 0);
    CPrjData p;
    ASSERT_EQ(p.Load(b), kPrjLoaded);
    EXPECT_EQ(p.reserved1, c.expected);
    EXPECT_EQ(p.reserved2, "x");
    // Written back in the 8-bit form.
    const Bytes saved = p.Save();
    CPrjData q;
    ASSERT_EQ(q.Load(saved), kPrjLoaded);
    EXPECT_EQ(q.reserved1, c.expected);
  }
  // An odd UTF-16 text cut short.
  Bytes cut;
  Put32(cut, kPrjMagic);
  Put32(cut, kPrjVersion);
  // Three units, or six bytes, are announced, but only three bytes follow.
  cut.insert(cut.end(), {0xFF, 0xFE, 0xFF, 0x03, 0xE5, 0x5D, 0x0B});
  CPrjData p;
  EXPECT_EQ(p.Load(cut), kPrjDamaged);
}

TEST_F(PrjData, RefusedFilesChangeNothing) {
  const Bytes good = HandMade();
  // Overwrites bytes in a copy without growing it, so `at` plus the number of bytes must stay
  // within the 596 bytes of the good file.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    size_t i = at;
    for (uint8_t v : bytes) b[i++] = v;
    return b;
  };
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
  // All nine entries are really present, so the refusal comes from the limit of eight and not from
  // missing bytes.
  auto nine = [&] {
    Bytes b = cut(kConAt);
    Put32(b, 9);
    for (int i = 0; i < 9; ++i) PutRaw(b, Entry("127.0.0.1", "admin", "x", 1));
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int expected;
  };
  // The announced sizes go past the 596 bytes: the 8-bit string claims 0x0FFFFFF0 bytes, the
  // UTF-16 one 0x7FFF units, and three tag rows would end at 16 + 3 * 256 = 784. The version word
  // has its major part in the upper half, so 3.1 is 0x00030001.
  const Case cases[] = {
      {"bad magic", with(0, {0x56}), kPrjBadMagic},
      {"version 2.0", with(4, {0x00, 0x00, 0x02, 0x00}), kPrjBadVersion},
      {"version 3.1", with(4, {0x01, 0x00, 0x03, 0x00}), kPrjBadVersion},
      {"empty", {}, kPrjDamaged},
      {"inside the magic", cut(3), kPrjDamaged},
      {"inside the version", cut(6), kPrjDamaged},
      {"a string longer than the file", with(8, {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x0F}), kPrjDamaged},
      {"a UTF-16 string longer than the file", with(8, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x7F}), kPrjDamaged},
      {"nine connections", nine(), kPrjDamaged},
      {"connection count 0xFFFFFFFF", with(kConAt, {0xFF, 0xFF, 0xFF, 0xFF}), kPrjDamaged},
      {"tag count beyond the bytes", with(kRowsAt - 4, {0x03, 0x00, 0x00, 0x00}), kPrjDamaged},
      {"tag count 0xFFFFFFFF", with(kRowsAt - 4, {0xFF, 0xFF, 0xFF, 0xFF}), kPrjDamaged},
      {"inside a row", cut(kRowsAt + 300), kPrjDamaged},
      {"before the connection count", cut(kConAt + 2), kPrjDamaged},
      {"inside the connection table", cut(kEntryAt + 40), kPrjDamaged},
      {"a name without its NUL", with(kRowsAt + 256, {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                                                      'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                                                      'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'}),
       kPrjDamaged},
      {"an initial value without its NUL", [&] {
         Bytes b = good;
         // Fills the whole 80-byte field, row bytes 128 to 207, so reading it as a C string would
         // run on into the fields behind it.
         memset(b.data() + kRowsAt + 128, '7', 80);
         return b;
       }(),
       kPrjDamaged},
      {"an address without its NUL", [&] {
         Bytes b = good;
         memset(b.data() + kEntryAt, '1', 16);
         return b;
       }(),
       kPrjDamaged},
      {"a password field in neither form", with(kEntryAt + 47, {0x33}), kPrjDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPrjData p;
    ASSERT_EQ(p.Load(good), kPrjLoaded);
    // Many of the damaged files still carry "r1" here, so a different value is needed to catch a
    // load that stores the strings before it finds the damage further on.
    p.reserved1 = "kept";
    EXPECT_EQ(p.Load(c.bytes), c.expected);
    EXPECT_EQ(p.reserved1, "kept");
    EXPECT_EQ(p.tags.Count(), 2);
    EXPECT_EQ(p.connections.count, 1u);
    EXPECT_STREQ(p.connections.entries[0].password, "secret");
  }
  // Eight connections and bytes after the tables are fine.
  Bytes eight = cut(kConAt);
  Put32(eight, 8);
  for (int i = 0; i < 8; ++i) PutRaw(eight, Entry("127.0.0.1", "admin", "x", 1000 + i));
  eight.push_back(0x99);
  CPrjData p;
  ASSERT_EQ(p.Load(eight), kPrjLoaded);
  EXPECT_EQ(p.connections.count, 8u);
  EXPECT_EQ(p.connections.entries[7].port, 1007);
}

// Build() puts string and blob rows into one map and the others into the numeric one. Twelve rows
// give nine numeric and two text values, because the two "dup" rows share a name and the later one
// wins.
TEST_F(PrjData, BuildFillsTheValueMapsFromTheTable) {
  CLocalTagTab tab;
  tab.Add(Row("f", VT_FLOAT32, "12.5"));
  tab.Add(Row("i", VT_INT32, "12.5"));
  tab.Add(Row("d", VT_DIGITAL, "  1xyz"));
  tab.Add(Row("l", VT_INT64, "-3"));
  tab.Add(Row("g", VT_FLOAT64, "2.25e3"));
  tab.Add(Row("big", VT_INT32, "99999999999"));
  tab.Add(Row("none", VT_INT32, "abc"));
  tab.Add(Row("odd", 9, "5"));
  tab.Add(Row("s", VT_STRING, ""));
  tab.Add(Row("blob", VT_BLOB, "bytes"));
  tab.Add(Row("dup", VT_INT32, "1"));
  tab.Add(Row("dup", VT_INT32, "2"));
  CLocalValMaps maps;
  maps.Build(tab);
  EXPECT_EQ(maps.NumCount(), 9u);
  EXPECT_EQ(maps.VarCount(), 2u);

  struct Num {
    const char* name;
    uint8_t type;
    double expected;
  };
  // A text is read as far as it fits the row's type: "12.5" as an integer gives 12, "  1xyz" gives
  // 1, "abc" gives 0, and 99999999999 is held at the largest int32. The unknown type 9 keeps its
  // entry but gets 0 whatever its text.
  const Num nums[] = {
      {"f", VT_FLOAT32, 12.5}, {"i", VT_INT32, 12},      {"d", VT_DIGITAL, 1},          {"l", VT_INT64, -3},
      {"g", VT_FLOAT64, 2250}, {"big", VT_INT32, 2147483647.0}, {"none", VT_INT32, 0}, {"odd", 9, 0},
      {"dup", VT_INT32, 2},
  };
  for (const Num& n : nums) {
    SCOPED_TRACE(n.name);
    CBaseVal v;
    // Prefilled so that a field GetNumVal() leaves unwritten shows up as 0xEE bytes and not as a
    // plausible zero.
    memset(&v, 0xEE, sizeof(v));
    ASSERT_EQ(maps.GetNumVal(n.name, &v), 1);
    EXPECT_EQ(v.type, n.type);
    EXPECT_GT(v.time, kQelTimeMin);
    EXPECT_EQ(v.quality, 0);
    double got = 0;
    switch (n.type) {
      case VT_FLOAT32: got = v.value.f32; break;
      case VT_INT64: got = static_cast<double>(v.value.i64); break;
      case VT_FLOAT64: got = v.value.f64; break;
      case VT_DIGITAL:
      case VT_INT32: got = v.value.i32; break;
      default: got = static_cast<double>(v.value.i64); break;
    }
    EXPECT_EQ(got, n.expected);
  }
  CVarVal s;
  ASSERT_EQ(maps.GetVarVal("s", &s), 1);
  EXPECT_EQ(s.type, VT_STRING);
  EXPECT_EQ(s.length, 0);
  ASSERT_EQ(maps.GetVarVal("blob", &s), 1);
  EXPECT_EQ(s.type, VT_STRING) << "blob rows are strings too";
  EXPECT_EQ(s.length, 5);
  // Six bytes are compared for a length of five: the NUL must follow the text although the length
  // does not count it.
  EXPECT_EQ(0, memcmp(s.data, "bytes", 6));

  // Only names held can be written or read; what is written is read back.
  CBaseVal w{};
  w.type = VT_INT32;
  w.value.i32 = 77;
  EXPECT_EQ(maps.SetNumVal("i", &w), 1);
  CBaseVal r{};
  ASSERT_EQ(maps.GetNumVal("i", &r), 1);
  EXPECT_EQ(0, memcmp(&r, &w, sizeof(w)));
  EXPECT_EQ(maps.SetNumVal("nobody", &w), 0);
  EXPECT_EQ(maps.GetNumVal("nobody", &r), 0);
  EXPECT_EQ(maps.GetNumVal("s", &r), 0) << "strings are in the other map";
  EXPECT_EQ(maps.SetNumVal(nullptr, &w), 0);
  EXPECT_EQ(maps.GetNumVal("i", nullptr), 0);
  EXPECT_EQ(maps.SetNumVal(std::string(40, 'i').c_str(), &w), 0);
  maps.Build(CLocalTagTab());
  EXPECT_EQ(maps.GetNumVal("i", &r), 0) << "a new build starts empty";
}

// GetDef() answers 0 for success and 1 for a refusal, the reverse of the value maps, where 1 means
// done. The 0x5A fill makes a write during a refusal visible.
TEST_F(PrjData, LocalTagDefinitions) {
  CLocalTagTab tab;
  tab.Add(Row("a", VT_INT32, "1"));
  tab.Add(Row("b", VT_STRING, "x"));
  t_localtag out;
  memset(&out, 0x5A, sizeof(out));
  const t_localtag before = out;
  // Index 2 is the first one past the two rows; 1 << 30 times a 256-byte row would overflow a
  // 32-bit offset.
  for (int bad : {-1, 2, 1 << 30}) {
    EXPECT_EQ(tab.GetDef(bad, &out), 1) << bad;
  }
  EXPECT_EQ(tab.GetDef(0, nullptr), 1);
  EXPECT_EQ(0, memcmp(&out, &before, sizeof(out)));
  ASSERT_EQ(tab.GetDef(1, &out), 0);
  EXPECT_EQ(0, memcmp(&out, tab.Row(1), sizeof(out)));
}

TEST(ConEntry, ConversionBothWays) {
  DbConArg a;
  memset(&a, 0, sizeof(a));
  memcpy(a.address, "192.168.100.200X", 16);  // no NUL: cut to 15
  strcpy(a.user, "operator");
  strcpy(a.password, "pw");
  // Only the lower 16 bits reach the entry, so 0x12345 becomes 0x2345 and converting back cannot
  // recover the rest.
  a.port = 0x12345;
  a.reserved[0] = 9;
  const DbConEntry e = ToDbConEntry(a);
  EXPECT_STREQ(e.address, "192.168.100.200");
  EXPECT_STREQ(e.account, "operator");
  EXPECT_STREQ(e.password, "pw");
  EXPECT_EQ(e.port, 0x2345);
  EXPECT_EQ(0, memcmp(e.zero, "\0\0\0\0\0\0", 6));
  const DbConArg back = ToDbConArg(e);
  EXPECT_STREQ(back.address, "192.168.100.200");
  EXPECT_EQ(back.port, 0x2345);
  EXPECT_EQ(back.reserved[0], 0);
  EXPECT_EQ(0, memcmp(&back, &e, 48)) << "the texts at the same offsets";

  DbConEntry twelve[12];
  for (int i = 0; i < 12; ++i) {
    a.port = 1000 + i;
    twelve[i] = ToDbConEntry(a);
  }
  struct Case {
    int count;
    uint32_t kept;
  };
  // Counts are brought into 0..8, so -1 gives an empty list and not a huge unsigned number. The
  // port of the last kept entry, 1007 for a count of 12, shows that the first eight are taken.
  for (const Case c : {Case{12, 8}, Case{3, 3}, Case{0, 0}, Case{-1, 0}}) {
    const CDbConArgs args = DbConArgsFromEntries(twelve, c.count);
    EXPECT_EQ(args.count, c.kept) << c.count;
    if (c.kept > 0) {
      EXPECT_EQ(args.entries[c.kept - 1].port, static_cast<int32_t>(1000 + c.kept - 1));
    }
  }
  const CDbConArgs eight = DbConArgsFromEntries(twelve, 12);
  DbConEntry out[8];
  EXPECT_EQ(DbConArgsToEntries(eight, out, 3), 3);
  EXPECT_EQ(out[2].port, 1002);
  EXPECT_EQ(DbConArgsToEntries(eight, out, 8), 8);
  EXPECT_EQ(DbConArgsToEntries(eight, nullptr, 8), 0);
}

// Seeded mutations of a good file (bytes changed, cut, inserted, counts
// set to extremes) end in one of the four answers; a loaded one holds only
// whole, terminated fields.
TEST_F(PrjData, MutatedFilesEndInACleanAnswer) {
  // The mutations start from a saved file and not from HandMade() itself, so they also hit a
  // password in its protected form.
  CPrjData src;
  ASSERT_EQ(src.Load(HandMade()), kPrjLoaded);
  const Bytes good = src.Save();
  // With a fixed seed the generator repeats its sequence, so the iteration number in a failure
  // message leads back to the same edits.
  std::mt19937 rng(4321);
  int loaded = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 empties the file, and the loop must then stop because the next position
    // is taken modulo the size.
    for (int k = 0; k < edits && !b.empty(); ++k) {
      const size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b.resize(at); break;
        case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        case 3:
          if (at + 4 <= b.size()) memset(b.data() + at, (rng() & 1) ? 0xFF : 0x00, 4);
          break;
        default: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      }
    }
    CPrjData p;
    const int rc = p.Load(b);
    // This range check relies on the result codes being consecutive, from kPrjLoaded up to
    // kPrjDamaged.
    ASSERT_TRUE(rc >= kPrjLoaded && rc <= kPrjDamaged) << iter;
    if (rc != kPrjLoaded) continue;
    ++loaded;
    ASSERT_LE(p.connections.count, 8u);
    for (int i = 0; i < p.tags.Count(); ++i) {
      ASSERT_LT(strnlen(p.tags.Row(i)->name, 32), 32u);
      ASSERT_EQ(p.tags.Row(i)->rowFlag, 0);
    }
    for (uint32_t i = 0; i < p.connections.count; ++i) {
      ASSERT_LT(strnlen(p.connections.entries[i].password, 16), 16u);
    }
    // No result is checked here; the call is made to see that a table from a mutated file, with
    // odd types or texts, can be built without a crash.
    p.values.Build(p.tags);
  }
  // Without this the test would also pass if each mutated file were refused, and the checks on
  // loaded files would never have run.
  EXPECT_GT(loaded, 0) << "some mutations still load";
}

}  // namespace
}  // namespace prj_data_test
