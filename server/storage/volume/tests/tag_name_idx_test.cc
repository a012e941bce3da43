/*
 * Checks the 256-byte tag record and the in-memory index that finds such records by name and by
 * id. The first tests pin the record's byte layout and the clamping done by NormalizeTagRecord.
 * The TagIdx tests then run once per edition, fill an index through AddDefs, and compare lookups,
 * wildcard queries, removal and id drawing with fixed expectations. Query results come back as
 * packed records, which Ids reduces to their ids, while a TagCursor carries the position from one
 * call to the next. Ids that differ by the edition's bucket count share a chain, which is how the
 * tests build collisions.
 */
#include "server/storage/volume/tag_name_idx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

// Text longer than its field is cut to the field size, and the zeroed record ends shorter text
// with a NUL. A name of 80 bytes or more therefore fills the field with no terminator, which
// several tests below rely on.
t_qeltag MakeDef(uint32_t id, const std::string& name, uint8_t type = VT_FLOAT32,
                 uint8_t kind = 0, const std::string& desc = "") {
  t_qeltag d{};
  d.id = id;
  d.type = type;
  d.kind = kind;
  memcpy(d.name, name.data(), std::min(name.size(), sizeof(d.name)));
  memcpy(d.description, desc.data(), std::min(desc.size(), sizeof(d.description)));
  return d;
}

// Steps through the buffer in whole 256-byte records and takes the first four bytes of each, where
// the record keeps its id. The ids keep the order in which the query delivered them, so callers
// can compare chain order too.
std::vector<uint32_t> Ids(const std::vector<uint8_t>& buf) {
  std::vector<uint32_t> ids;
  for (size_t off = 0; off + 256 <= buf.size(); off += 256) {
    uint32_t id;
    memcpy(&id, buf.data() + off, 4);
    ids.push_back(id);
  }
  return ids;
}

// ---- t_qeltag layout -------------------------------------------------------

TEST(TagRecord, GoldenLayout) {
  // Distinct nonzero values make a moved, swapped or wrongly sized field visible. The markers in
  // the first and last element of reserved3 pin both ends of that array: 212 + 41 = 253.
  t_qeltag d{};
  d.id = 0x01020304;
  d.type = 3;
  d.kind = 2;
  d.compMode = 1;
  d.reserved1 = 0x11;
  d.COMPDEV = 1.5f;
  memcpy(d.name, "TA01", 4);
  memcpy(d.description, "d", 1);
  memcpy(d.unit, "kPa", 3);
  d.precision = 2;
  d.reserved2 = 0x22;
  d.interpolation = 1;
  d.archive = 1;
  d.low = -1.0f;
  d.high = 100.0f;
  d.EXCDEV = 0.5f;
  d.EXCMIN = 5;
  d.EXCMAX = 600;
  d.COMPMIN = -2;
  d.COMPMAX = 3600;
  d.reserved3[0] = 0xAA;
  d.reserved3[41] = 0xBB;
  d.outcome = 2;
  d.reserved4 = 0xCC;

  // Expected bytes, written from the record table (little-endian).
  struct Run {
    size_t off;
    std::vector<uint8_t> bytes;
  };
  // Each run is an offset and the bytes expected there. In the run at 204, EXCMAX 600 is 0x0258
  // and so stored as 58 02, COMPMIN -2 as FE FF, and COMPMAX 3600 (0x0E10) as 10 0E.
  const Run runs[] = {
      {0, {0x04, 0x03, 0x02, 0x01, 0x03, 0x02, 0x01, 0x11}},
      {8, {0x00, 0x00, 0xC0, 0x3F}},              // 1.5f
      {12, {'T', 'A', '0', '1'}},
      {92, {'d'}},
      {172, {'k', 'P', 'a'}},
      {188, {0x02, 0x22, 0x01, 0x01}},
      {192, {0x00, 0x00, 0x80, 0xBF}},            // -1.0f
      {196, {0x00, 0x00, 0xC8, 0x42}},            // 100.0f
      {200, {0x00, 0x00, 0x00, 0x3F}},            // 0.5f
      {204, {0x05, 0x00, 0x58, 0x02, 0xFE, 0xFF, 0x10, 0x0E}},
      {212, {0xAA}},
      {253, {0xBB, 0x02, 0xCC}},
  };
  // Starts as zeros, so the comparison also requires every byte outside the runs to be zero, such
  // as the unused tails of the text fields.
  uint8_t expect[256] = {};
  for (const Run& r : runs) memcpy(expect + r.off, r.bytes.data(), r.bytes.size());
  EXPECT_EQ(0, memcmp(expect, &d, 256));
}

// ---- NormalizeTagRecord ----------------------------------------------------

TEST(TagRecord, NormalizeTable) {
  struct Case {
    const char* what;
    float compdev, excdev;
    int16_t excmin, excmax, compmin, compmax;
    float want_compdev, want_excdev;
    int16_t want_excmin, want_excmax, want_compmin, want_compmax;
  };
  // The order of the clamps matters. COMPMAX is brought into 300..3600 before COMPMIN is compared
  // with it: 200 against 100 becomes 200 against 300 and stays. A COMPMIN that is not below
  // COMPMAX becomes half of it in integer division, so 301 gives 150. EXCMIN is instead lowered to
  // EXCMAX. The last row would give 600 and 3600 if the times were read as unsigned, because
  // -32768 would then be 32768.
  const Case cases[] = {
      {"in range", 2, 1, 5, 60, 10, 600, 2, 1, 5, 60, 10, 600},
      {"excdev above compdev", 1, 2, 0, 0, 0, 300, 1, 1, 0, 0, 0, 300},
      {"negative devs", -1, -3, 0, 0, 0, 300, 0, 0, 0, 0, 0, 300},
      {"excmax above 600", 0, 0, 0, 700, 0, 300, 0, 0, 0, 600, 0, 300},
      {"excmax negative", 0, 0, 0, -1, 0, 300, 0, 0, 0, 0, 0, 300},
      {"excmin negative", 0, 0, -5, 10, 0, 300, 0, 0, 0, 10, 0, 300},
      {"excmin above excmax", 0, 0, 50, 10, 0, 300, 0, 0, 10, 10, 0, 300},
      {"compmax below 300", 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 300},
      {"compmax above 3600", 0, 0, 0, 0, 0, 4000, 0, 0, 0, 0, 0, 3600},
      {"compmin equals compmax", 0, 0, 0, 0, 300, 300, 0, 0, 0, 0, 150, 300},
      {"compmin above compmax", 0, 0, 0, 0, 999, 301, 0, 0, 0, 0, 150, 301},
      {"compmin negative", 0, 0, 0, 0, -7, 300, 0, 0, 0, 0, 0, 300},
      {"compmin vs clamped compmax", 0, 0, 0, 0, 200, 100, 0, 0, 0, 0, 200, 300},
      {"signed times", 0, 0, 0, -32768, -32768, -32768, 0, 0, 0, 0, 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t_qeltag d{};
    d.COMPDEV = c.compdev;
    d.EXCDEV = c.excdev;
    d.EXCMIN = c.excmin;
    d.EXCMAX = c.excmax;
    d.COMPMIN = c.compmin;
    d.COMPMAX = c.compmax;
    EXPECT_TRUE(NormalizeTagRecord(d));
    EXPECT_EQ(c.want_compdev, d.COMPDEV);
    EXPECT_EQ(c.want_excdev, d.EXCDEV);
    EXPECT_EQ(c.want_excmin, d.EXCMIN);
    EXPECT_EQ(c.want_excmax, d.EXCMAX);
    EXPECT_EQ(c.want_compmin, d.COMPMIN);
    EXPECT_EQ(c.want_compmax, d.COMPMAX);
  }
}

// Comparisons with NaN are false, so neither the lower bound on COMPDEV nor the cap of EXCDEV at
// COMPDEV may take effect. Rewriting a clamp with its condition inverted could change this result.
TEST(TagRecord, NormalizeNanStays) {
  t_qeltag d{};
  d.COMPDEV = std::numeric_limits<float>::quiet_NaN();
  d.EXCDEV = 5.0f;
  d.COMPMAX = 300;
  NormalizeTagRecord(d);
  EXPECT_TRUE(std::isnan(d.COMPDEV));
  EXPECT_EQ(5.0f, d.EXCDEV);
}

// Normalizing must leave each text field terminated inside its own width and zero everything after
// the first NUL. Fields that are completely full lose their last character: 80 becomes 79 for the
// name and 16 becomes 15 for the unit.
TEST(TagRecord, NormalizeTextFields) {
  t_qeltag d{};
  memset(d.name, 'N', sizeof(d.name));          // 80 characters, no NUL
  memset(d.description, 'x', sizeof(d.description));
  memcpy(d.description, "ab\0zz", 5);           // junk behind the NUL
  memset(d.unit, 'u', sizeof(d.unit));
  d.COMPMAX = 300;
  NormalizeTagRecord(d);
  EXPECT_EQ(79u, strlen(d.name));
  EXPECT_EQ(0, d.name[79]);
  EXPECT_STREQ("ab", d.description);
  for (size_t i = 2; i < sizeof(d.description); ++i) EXPECT_EQ(0, d.description[i]) << i;
  EXPECT_EQ(15u, strlen(d.unit));

  // The boundary just below the cut: byte 79 is already the NUL, so nothing may be shortened.
  t_qeltag e{};
  memset(e.name, 'M', 79);
  e.COMPMAX = 300;
  NormalizeTagRecord(e);
  EXPECT_EQ(79u, strlen(e.name));  // 79 characters stay whole
}

// ---- CTagNameIdx, both editions -------------------------------------------

class TagIdx : public ::testing::TestWithParam<const EditionTable*> {
 protected:
  CTagNameIdx idx{*GetParam()};
  uint32_t nb() const { return GetParam()->tag_buckets; }
};

// The edition's file prefix becomes the suffix of the test name, so it has to be unique among the
// editions and consist of characters that gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Editions, TagIdx,
                         ::testing::Values(&kFullEdition, &kSmallEdition),
                         [](const auto& info) { return std::string(info.param->file_prefix); });

TEST_P(TagIdx, LookupsAndReplace) {
  t_qeltag defs[] = {MakeDef(7, "TA01"), MakeDef(3, "TB02", VT_INT32)};
  idx.AddDefs(defs, 2);
  EXPECT_EQ(7u, idx.FindId("TA01"));
  EXPECT_EQ(3u, idx.FindId("TB02"));
  // Names match as a whole, so a prefix of a stored name is unknown. FindId reports an unknown
  // name as 0.
  EXPECT_EQ(0u, idx.FindId("TA0"));
  EXPECT_EQ(0u, idx.FindId(""));
  EXPECT_EQ(7u, idx.MaxId());
  EXPECT_EQ(2u, idx.DefCount());

  t_qeltag out{};
  ASSERT_TRUE(idx.GetAttr("TB02", out));
  EXPECT_EQ(3u, out.id);
  EXPECT_EQ(VT_INT32, out.type);
  // Filled with a recognizable id to show that a failed lookup by name leaves the caller's record
  // as it was.
  t_qeltag untouched = MakeDef(99, "keep");
  EXPECT_FALSE(idx.GetAttr("nope", untouched));
  EXPECT_EQ(99u, untouched.id);
  EXPECT_FALSE(idx.GetDef(4, untouched));
  ASSERT_TRUE(idx.GetDef(7, out));
  EXPECT_STREQ("TA01", out.name);

  // Same id again replaces the copy; no second entry.
  t_qeltag changed = MakeDef(7, "TA01", VT_FLOAT32, 3);
  idx.AddDefs(&changed, 1);
  EXPECT_EQ(2u, idx.DefCount());
  ASSERT_TRUE(idx.GetAttr("TA01", out));
  EXPECT_EQ(3, out.kind);

  // Drawing an id raises the maximum at once, without waiting for a definition to be added: from 7
  // the draws give 8 and then 9.
  EXPECT_EQ(8u, idx.NextId());
  EXPECT_EQ(9u, idx.NextId());
  EXPECT_EQ(9u, idx.MaxId());

  EXPECT_EQ(7u, idx.RemoveTag("TA01"));
  // The first removal returns the id that was freed, and a repeated one returns 0 because the name
  // is gone.
  EXPECT_EQ(0u, idx.RemoveTag("TA01"));
  EXPECT_EQ(0u, idx.FindId("TA01"));
  EXPECT_FALSE(idx.GetDef(7, out));
  EXPECT_EQ(1u, idx.DefCount());
  EXPECT_EQ(9u, idx.MaxId());  // the largest id only grows
}

TEST_P(TagIdx, FullWidthNamesStayInTheirField) {
  // 80 name bytes without a NUL, followed by a description that would join
  // the name if anything read past the field.
  std::string name80(80, 'Q');
  name80[0] = 'A';
  t_qeltag d = MakeDef(5, name80, VT_FLOAT32, 0, "DESC");
  // Confirms the setup: the byte right after the 80 name bytes is nonzero, so a plain strlen on
  // the name would run on into the description.
  ASSERT_NE(0, d.description[0]);
  idx.AddDefs(&d, 1);

  EXPECT_EQ(5u, idx.FindId(name80.c_str()));
  t_qeltag out{};
  ASSERT_TRUE(idx.GetAttr(name80.c_str(), out));
  EXPECT_EQ(0, memcmp(out.name, name80.data(), 80));
  // A name one byte shorter, and one that continues with the description text, are both different
  // names. The comparison must cover the full field width and also notice that the caller's string
  // goes on.
  EXPECT_EQ(0u, idx.FindId(name80.substr(0, 79).c_str()));
  EXPECT_EQ(0u, idx.FindId((name80 + "DESC").c_str()));

  std::vector<uint8_t> buf;
  TagCursor c{0, 0};
  EXPECT_EQ(1, idx.Query(c, buf, ("*" + name80.substr(70)).c_str(), "", -1, -1));
  c = {0, 0};
  EXPECT_EQ(0, idx.Query(c, buf, "*DESC", "", -1, -1));  // the name ends at its field
  c = {0, 0};
  // A pattern without wildcards matches anywhere in the name, so this would hit the seam between
  // the last Q and the D of the description if the search left the field.
  EXPECT_EQ(0, idx.Query(c, buf, "QD", "", -1, -1));
  EXPECT_EQ(5u, idx.RemoveTag(name80.c_str()));
}

TEST_P(TagIdx, FindIdsAnswersAsFindIdForEveryName) {
  // Enough names for several lookup groups and shared chains.
  std::vector<t_qeltag> defs;
  // Ids are three times the number in the name, so an answer that returned a position instead of
  // the id would show up. The largest is 9000, which leaves 9001 free for the 80-byte name.
  for (uint32_t i = 1; i <= 3000; ++i) defs.push_back(MakeDef(i * 3, "n" + std::to_string(i)));
  std::string name80(80, 'W');
  defs.push_back(MakeDef(9001, name80));
  idx.AddDefs(defs.data(), static_cast<int>(defs.size()));

  // Names in fixed 96-byte fields, as the name fields of a record array:
  // known, unknown, empty, 80 bytes without a NUL (known), 80 bytes followed
  // by more text (longer than the field: unknown).
  constexpr size_t kStride = 96;
  std::vector<std::string> names;
  for (uint32_t i = 1; i <= 3000; i += 7) names.push_back("n" + std::to_string(i));
  // The insert positions fix the indexes checked at the end. Each insert shifts only what follows,
  // so going upward keeps 5, 40 and 41 valid.
  names.insert(names.begin() + 5, "n0");
  names.insert(names.begin() + 40, "");
  names.insert(names.begin() + 41, name80);
  names.push_back("n3001");
  // Zero filling ends every shorter name. With a stride of 96, even an 80-byte name is followed by
  // 16 zero bytes, so FindId can read the same field as a C string.
  std::vector<char> fields(names.size() * kStride + 1, 0);
  for (size_t i = 0; i < names.size(); ++i) memcpy(&fields[i * kStride], names[i].data(), names[i].size());
  const size_t over = names.size();  // one more field: 80 bytes and then text
  fields.resize((over + 1) * kStride, 0);
  memcpy(&fields[over * kStride], name80.data(), 80);
  memcpy(&fields[over * kStride + 80], "XY", 2);
  const int n = static_cast<int>(over + 1);

  // The filler is no id in use, so an entry that FindIds skipped would differ from the 0 expected
  // for an unknown name.
  std::vector<uint32_t> ids(n, 0xDEADBEEF);
  idx.FindIds(fields.data(), kStride, n, ids.data());
  // Comparing with FindId alone would miss a mistake common to both, so the fixed values below pin
  // the special fields independently.
  for (int i = 0; i < n; ++i) EXPECT_EQ(idx.FindId(&fields[i * kStride]), ids[i]) << i;
  EXPECT_EQ(3u, ids[0]);        // n1
  EXPECT_EQ(0u, ids[5]);        // n0
  EXPECT_EQ(0u, ids[40]);       // empty
  EXPECT_EQ(9001u, ids[41]);    // 80 bytes filling the field
  EXPECT_EQ(0u, ids[over - 1]); // n3001
  EXPECT_EQ(0u, ids[over]);     // runs past the field
  EXPECT_EQ(3u * 2997u, ids[over - 2]);  // n2997, the last known name asked for
}

TEST_P(TagIdx, QueryPatternsAndFilters) {
  t_qeltag defs[] = {
      MakeDef(1, "TA01", VT_FLOAT32, 0, "boiler temp"),
      MakeDef(2, "TA011", VT_INT32, 2, "boiler flow"),
      MakeDef(3, "XB", VT_FLOAT32, 2, "pump"),
      MakeDef(4, "ta01", VT_DIGITAL, 1, ""),
  };
  idx.AddDefs(defs, 4);
  struct Case {
    const char* name;
    const char* desc;
    int type, kind;
    std::set<uint32_t> want;
  };
  // Type and kind of -1 switch that filter off, and the conditions that are set must all hold.
  // Text without wildcards matches anywhere: 01 finds TA01, TA011 and ta01. With a wildcard the
  // whole text must fit, so T?01 rejects the five characters of TA011. Case counts, an empty
  // pattern accepts everything, and a lone * also accepts the empty description of tag 4.
  const Case cases[] = {
      {"*", "", -1, -1, {1, 2, 3, 4}},
      {"", "", -1, -1, {1, 2, 3, 4}},
      {"T?01", "", -1, -1, {1}},
      {"01", "", -1, -1, {1, 2, 4}},
      {"TA01", "", -1, -1, {1, 2}},
      {"ta01", "*", -1, -1, {4}},
      {"", "boiler", -1, -1, {1, 2}},
      {"", "*temp", -1, -1, {1}},
      {"", "", VT_FLOAT32, -1, {1, 3}},
      {"", "", -1, 2, {2, 3}},
      {"T*", "", VT_INT32, 2, {2}},
      {"none", "", -1, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.desc);
    std::vector<uint8_t> buf;
    TagCursor cur{0, 0};
    int n = idx.Query(cur, buf, c.name, c.desc, c.type, c.kind);
    auto ids = Ids(buf);
    EXPECT_EQ(static_cast<int>(c.want.size()), n);
    // A set is compared because matches arrive in table order, not id order. The count checked
    // above would expose an entry reported twice.
    EXPECT_EQ(c.want, std::set<uint32_t>(ids.begin(), ids.end()));
    EXPECT_EQ(kTagCursorEnd, cur.bucket);
  }
}

TEST_P(TagIdx, LongPatternsAreCutTo79) {
  std::string name80(80, 'A');
  t_qeltag d = MakeDef(1, name80);
  idx.AddDefs(&d, 1);
  std::vector<uint8_t> buf;
  TagCursor c{0, 0};
  // The pattern has 82 characters. Cut to 79 it is all A and is found inside the 80-character
  // name; uncut, the trailing Z characters could not match.
  EXPECT_EQ(1, idx.Query(c, buf, (std::string(79, 'A') + "ZZZ").c_str(), "", -1, -1));
}

TEST_P(TagIdx, QueryPages2500As1000_1000_500) {
  std::vector<t_qeltag> defs;
  for (uint32_t id = 1; id <= 2500; ++id) defs.push_back(MakeDef(id, "T" + std::to_string(id)));
  // A few ids that share a bucket, so chains longer than one are walked.
  for (uint32_t k = 1; k <= 3; ++k) defs.push_back(MakeDef(2500 + k * nb(), "X" + std::to_string(k), VT_INT32));
  idx.AddDefs(defs.data(), static_cast<int>(defs.size()));

  std::set<uint32_t> seen;
  TagCursor c{0, 0};
  const int want[] = {1000, 1000, 500};
  for (int round = 0; round < 3; ++round) {
    // Query appends to the buffer it is given, so each round needs an empty one for the size check
    // to hold.
    std::vector<uint8_t> buf;
    int n = idx.Query(c, buf, "T*", "", VT_FLOAT32, -1);
    EXPECT_EQ(want[round], n) << round;
    EXPECT_EQ(static_cast<size_t>(n) * 256, buf.size());
    // The insert fails for an id already seen, which catches a cursor that resumes on an entry it
    // has already delivered.
    for (uint32_t id : Ids(buf)) EXPECT_TRUE(seen.insert(id).second) << id;
    // The cursor must reach the end mark in the same call that returns the last 500 matches, so
    // that a caller needs no extra empty round to learn that it is done.
    EXPECT_EQ(round == 2, c.bucket == kTagCursorEnd) << round;
  }
  EXPECT_EQ(2500u, seen.size());
  std::vector<uint8_t> buf;
  EXPECT_EQ(0, idx.Query(c, buf, "", "", -1, -1));  // past the end
  EXPECT_TRUE(buf.empty());
}

TEST_P(TagIdx, CursorEdgesAndChainOrder) {
  // Same bucket: the newest entry heads the chain.
  t_qeltag a = MakeDef(1, "A"), b = MakeDef(1 + nb(), "B");
  idx.AddDefs(&a, 1);
  idx.AddDefs(&b, 1);
  std::vector<uint8_t> buf;
  TagCursor c{0, 0};
  ASSERT_EQ(2, idx.Query(c, buf, "", "", -1, -1));
  EXPECT_EQ((std::vector<uint32_t>{1 + nb(), 1}), Ids(buf));

  // Resume in the middle of the chain.
  buf.clear();
  // The cursor is a bucket and a position in its chain. Position 0 of bucket 1 is the newer id, 1
  // + nb(), so position 1 leaves only id 1.
  c = {1, 1};
  ASSERT_EQ(1, idx.Query(c, buf, "", "", -1, -1));
  EXPECT_EQ(std::vector<uint32_t>{1}, Ids(buf));
  EXPECT_EQ(kTagCursorEnd, c.bucket);

  // A cursor naming a bucket past the table, or a position past the chain.
  c = {nb(), 0};
  EXPECT_EQ(0, idx.Query(c, buf, "", "", -1, -1));
  EXPECT_EQ(kTagCursorEnd, c.bucket);
  c = {1, 7};
  EXPECT_EQ(0, idx.Query(c, buf, "", "", -1, -1));
  EXPECT_EQ(kTagCursorEnd, c.bucket);
}

TEST_P(TagIdx, RemovingAnyEntryOfAChainKeepsTheOthers) {
  // Three ids of one bucket: removed at the head, in the middle, at the end.
  for (int gone = 0; gone < 3; ++gone) {
    // Each pass needs its own index, since the previous one has already lost an entry.
    CTagNameIdx chain(*GetParam());
    std::vector<t_qeltag> defs;
    for (uint32_t k = 0; k < 3; ++k) defs.push_back(MakeDef(1 + k * nb(), "C" + std::to_string(k)));
    // Added one at a time, so the chain order is C2, C1, C0. Removing C2, C1 and C0 in turn then
    // covers the head, the middle and the tail.
    for (const t_qeltag& d : defs) chain.AddDefs(&d, 1);
    const std::string name = "C" + std::to_string(2 - gone);  // the head is the newest
    EXPECT_EQ(1 + (2 - gone) * nb(), chain.RemoveTag(name.c_str())) << gone;

    std::vector<uint32_t> left;
    // Collects the survivors from newest to oldest, the order in which Query walks a chain, so the
    // lists can be compared directly below.
    for (int k = 2; k >= 0; --k) {
      if (k == 2 - gone) continue;
      left.push_back(defs[k].id);
      t_qeltag out{};
      EXPECT_EQ(defs[k].id, chain.FindId(defs[k].name)) << gone;
      EXPECT_TRUE(chain.GetDef(defs[k].id, out)) << gone;
    }
    EXPECT_EQ(0u, chain.FindId(name.c_str())) << gone;
    std::vector<uint8_t> buf;
    TagCursor c{0, 0};
    EXPECT_EQ(2, chain.Query(c, buf, "", "", -1, -1)) << gone;
    EXPECT_EQ(left, Ids(buf)) << gone;
    EXPECT_EQ(2u, chain.DefCount()) << gone;
  }
}

TEST_P(TagIdx, GetAttrOrDrawIdDrawsOnlyForANewNameWhenAsked) {
  t_qeltag known = MakeDef(12, "KNOWN");
  idx.AddDefs(&known, 1);
  t_qeltag stored{};
  // A nonzero start value shows that the call itself sets the id to 0 when nothing is drawn.
  uint32_t id = 99;
  EXPECT_TRUE(idx.GetAttrOrDrawId("KNOWN", true, stored, id));
  EXPECT_EQ(12u, stored.id);
  EXPECT_EQ(0u, id);
  EXPECT_FALSE(idx.GetAttrOrDrawId("NEW", false, stored, id));
  EXPECT_EQ(0u, id);
  // Asking without drawing must not use up an id, so the next draw still gives 13.
  EXPECT_EQ(12u, idx.MaxId());
  EXPECT_FALSE(idx.GetAttrOrDrawId("NEW", true, stored, id));
  EXPECT_EQ(13u, id);
  EXPECT_EQ(13u, idx.MaxId());
  EXPECT_EQ(0u, idx.FindId("NEW"));  // drawing an id adds no entry
}

TEST_P(TagIdx, FillRealTabVisitsEveryDefInTableOrder) {
  std::vector<t_qeltag> defs;
  for (uint32_t id = 1; id <= 50; ++id) defs.push_back(MakeDef(id * 37, "N" + std::to_string(id)));
  // Shares a bucket with id 37, so the order inside a chain is compared as well as the order of
  // the buckets.
  defs.push_back(MakeDef(37 + nb(), "same-bucket"));
  idx.AddDefs(defs.data(), static_cast<int>(defs.size()));

  // FillRealTab accepts this unrelated local type because all it needs is a matching AddTag.
  // Recording the ids in call order lets them be compared with a query over everything, whose 51
  // matches fit in one call.
  struct FakeTab {
    std::vector<uint32_t> ids;
    bool AddTag(const t_qeltag& d) {
      ids.push_back(d.id);
      return true;
    }
  } tab;
  EXPECT_TRUE(idx.FillRealTab(tab));
  std::vector<uint8_t> buf;
  TagCursor c{0, 0};
  idx.Query(c, buf, "", "", -1, -1);
  EXPECT_EQ(51u, tab.ids.size());
  EXPECT_EQ(Ids(buf), tab.ids);
}

// The sink gets each match with no lock of the index held: it may look
// definitions up and even replace them (the index's write lock) from inside
// Append, over several rounds of the search's copying.
TEST_P(TagIdx, QuerySinkMayCallTheIndexAgain) {
  std::vector<t_qeltag> defs;
  for (uint32_t id = 1; id <= 300; ++id)
    defs.push_back(MakeDef(id, (id % 3 == 0 ? "M" : "S") + std::to_string(id)));
  idx.AddDefs(defs.data(), static_cast<int>(defs.size()));

  // Calls back into the index for every match. If Query kept its lock while calling Append, the
  // AddDefs call here would wait for a lock its own thread holds, and the test would hang instead
  // of failing.
  class ReentrantOut final : public ITagQueryOut {
   public:
    explicit ReentrantOut(CTagNameIdx& idx) : m_idx(idx) {}
    bool Append(const t_qeltag& def) override {
      ids.push_back(def.id);
      t_qeltag stored{};
      if (!m_idx.GetDef(def.id, stored) || m_idx.FindId(def.name) != def.id) ++lookupsFailed;
      // Only the description changes. The id and name stay, so the entry is replaced in place and
      // must keep its position in the chain while the query is still running.
      t_qeltag changed = def;
      memcpy(changed.description, "seen", 5);
      m_idx.AddDefs(&changed, 1);
      return true;
    }
    std::vector<uint32_t> ids;
    int lookupsFailed = 0;

   private:
    CTagNameIdx& m_idx;
  };

  struct Case {
    const char* pattern;
    size_t matches;
  } cases[] = {{"M*", 100}, {"", 300}};
  for (const Case& k : cases) {
    // This run through the plain buffer comes first and gives the expected ids and order, before
    // the sink starts replacing entries.
    std::vector<uint8_t> plain;
    TagCursor pc{0, 0};
    idx.Query(pc, plain, k.pattern, "", -1, -1);

    ReentrantOut out(idx);
    TagCursor c{0, 0};
    EXPECT_EQ(static_cast<int>(k.matches), idx.Query(c, out, k.pattern, "", -1, -1)) << k.pattern;
    EXPECT_EQ(kTagCursorEnd, c.bucket) << k.pattern;
    EXPECT_EQ(0, out.lookupsFailed) << k.pattern;
    EXPECT_EQ(Ids(plain), out.ids) << k.pattern;  // same matches, same order
    for (uint32_t id : out.ids) {
      t_qeltag d{};
      ASSERT_TRUE(idx.GetDef(id, d)) << id;
      EXPECT_STREQ("seen", d.description) << id;
    }
  }
  // All those replacements must not have added any entries.
  EXPECT_EQ(300u, idx.DefCount());
}

TEST(TagVectorOut, StopsAppendingNear4MiB) {
  t_qeltag d = MakeDef(1, "A");
  // Leaves room for exactly one more 256-byte record, so the first Append fills the buffer to the
  // limit and the second is refused.
  std::vector<uint8_t> buf(CTagVectorOut::kMaxBytes - 256);
  CTagVectorOut out(buf);
  EXPECT_TRUE(out.Append(d));
  EXPECT_EQ(CTagVectorOut::kMaxBytes, buf.size());
  EXPECT_FALSE(out.Append(d));

  // The match is counted even when the buffer cannot take it.
  CTagNameIdx idx(kSmallEdition);
  idx.AddDefs(&d, 1);
  TagCursor c{0, 0};
  EXPECT_EQ(1, idx.Query(c, buf, "", "", -1, -1));
  EXPECT_EQ(CTagVectorOut::kMaxBytes, buf.size());
}

}  // namespace
