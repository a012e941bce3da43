/*
 * Tests the tag model: names and codes, cell texts for the tag lists, the tag table, and CSV
 * import and export. Column numbers select what DefText, HolderCellText and CompareTags work on,
 * and bit masks decide what MergeDriverTag and ImportCsv may add or change. CSV goes through
 * temporary files built from strings, so exported bytes can be compared and fed back into an
 * import. Texts in the tags are GBK bytes, not UTF-8.
 */
#include "acq/core/tag_item.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "acq/core/log_queue.h"

namespace acq {
namespace {

// Returns the file rewound, so an import starts at its first byte. The caller closes it, at which
// point tmpfile removes it.
FILE* FileOf(const std::string& text) {
  FILE* f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  return f;
}

std::string ReadAll(FILE* f) {
  rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  return s;
}

CTagItem Tag(const std::string& name, int type = 3) {
  CTagItem t;
  t.name = name;
  t.db_name = "D." + name;
  t.drv_name = name;
  t.value_type = type;
  return t;
}

// Codes outside the known range fall back to void or no, and unknown names give code 0. Names are
// matched without regard to case.
TEST(TagItem, Names) {
  const char* types[] = {"void", "digital", "int32", "float32", "int64", "float64", "string", "blob", "void"};
  for (int t = 0; t <= 8; ++t) EXPECT_STREQ(TypeName(t), types[t]);
  EXPECT_EQ(TypeCode("FLOAT32"), 3);
  EXPECT_EQ(TypeCode("Blob"), 7);
  EXPECT_EQ(TypeCode("float"), 0);
  EXPECT_STREQ(CompressionName(1), "percent");
  EXPECT_STREQ(CompressionName(5), "no");
  EXPECT_EQ(CompressionCode("ABS"), 2);
  EXPECT_EQ(CompressionCode("x"), 0);
  // At most one sign and one point are accepted, but the sign may follow the digits, as in "5-".
  // Exponents are refused.
  struct {
    const char* text;
    bool ok;
  } numbers[] = {{"1.5", true}, {"-0.5", true}, {"1.5.2", false}, {"", false}, {"+-1", false}, {"1e3", false},
                 {"5-", true}};
  for (auto& c : numbers) EXPECT_EQ(IsNumberText(c.text), c.ok) << c.text;
}

// A star ends at the first place where the following character fits and is not tried again: for
// "*B" on "ABXB" it ends at the first B, the pattern is used up and XB is left, so there is no
// match. A star may also stand for nothing, and an empty pattern accepts the text.
TEST(TagItem, WildMatch) {
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {{"AB", "A*", true},   {"AB", "*B", true},     {"ABXB", "*B", false}, {"ABD", "A?D", true},
               {"ABD", "A?E", false}, {"anything", "", true}, {"x", "*", true},      {"AXBCY", "A*BC*", true},
               {"AB", "AB", true},   {"AB", "ABC", false},    {"ABC", "AB", false},  {"A", "A*", true}};
  for (auto& c : cases) EXPECT_EQ(WildMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(TagItem, ColumnTexts) {
  CTagItem t = Tag("T1");
  // With compression off, the precision column stays blank although the tag still holds 0.5.
  t.comp_kind = 0;
  t.precision = "0.5";
  t.formula = "CX*2";
  EXPECT_EQ(DefText(t, 7), "");
  t.comp_kind = 2;
  EXPECT_EQ(DefText(t, 7), "0.5");
  EXPECT_EQ(DefText(t, 6), "abs");
  EXPECT_EQ(DefText(t, 11), "CX*2");
  EXPECT_EQ(HeadText(8), "时标");
  EXPECT_EQ(TimeText(0, 2, 0), "BADTIME");
  EXPECT_EQ(TimeText(170925120005, 0, 0), "BADTIME");
  setenv("TZ", "UTC", 1);
  tzset();
  // Times count tenths of a second: 17092512005 is 1709251200.5 s, hence the .500. The last
  // argument shifts the shown time by seconds.
  EXPECT_EQ(TimeText(17092512005, 2, 0), "2024-03-01 00:00:00.500");
  EXPECT_EQ(TimeText(17092512005, 2, 8 * 3600), "2024-03-01 08:00:00.500");
  CBaseVal v{};
  v.type = 3;
  v.value.f32 = 1.25f;
  EXPECT_EQ(ValueText(v), "1.250");
  v.type = 4;
  v.value.i64 = -5000000000LL;
  EXPECT_EQ(ValueText(v), "-5000000000");
  v.type = 5;
  v.value.f64 = 0.5;
  EXPECT_EQ(ValueText(v), "0.5");
  // A string has no text in a CBaseVal; its content travels in a CVarVal, as the next test shows.
  v.type = 6;
  EXPECT_EQ(ValueText(v), "");
}

TEST(TagItem, HolderCellsAndSorting) {
  setenv("TZ", "UTC", 1);
  tzset();
  CBaseVal v{};
  EXPECT_EQ(HolderCellText(8, 2, v, nullptr, 0), "BADTIME");
  EXPECT_EQ(HolderCellText(9, 2, v, nullptr, 0), "");
  v.type = 2;
  v.time = 17092512000;
  v.value.i32 = -4;
  v.quality = 3;
  EXPECT_EQ(HolderCellText(9, 2, v, nullptr, 0), "-4");
  EXPECT_EQ(HolderCellText(10, 2, v, nullptr, 0), "3");
  // For types 6 and 7 the time and value cells come from the CVarVal, not from v: v still holds -4
  // here, yet the cell is empty until var is filled.
  CVarVal var{};
  EXPECT_EQ(HolderCellText(9, 6, v, &var, 0), "");
  var.time = 17092512000;
  var.type = 6;
  var.length = 2;
  memcpy(var.data, "ok", 3);
  EXPECT_EQ(HolderCellText(9, 6, v, &var, 0), "ok");
  EXPECT_EQ(HolderCellText(8, 6, v, &var, 0), "2024-03-01 00:00:00.000");
  var.type = 7;
  EXPECT_EQ(HolderCellText(9, 7, v, &var, 0), "blob size = 2");
  // The byte 0xb0 would be negative as a signed char and sort before "a". In column 4 the type
  // codes decide, 5 against 2; by type name, float64 would come before int32.
  CTagItem a = Tag("a", 5), b = Tag("\xb0", 2);
  EXPECT_LT(CompareTags(a, b, 0), 0);  // bytes compare unsigned
  EXPECT_GT(CompareTags(a, b, 4), 0);
  // Column 9 holds live values, which are not part of a CTagItem, so the two compare equal.
  EXPECT_EQ(CompareTags(a, b, 9), 0);
}

TEST(TagItem, TableAddDeleteModify) {
  CTagTable table;
  EXPECT_EQ(table.AddTag(Tag("A")), 1);
  EXPECT_EQ(table.AddTag(Tag("A")), 0);
  CTagItem long_name = Tag("L");
  // Database names may have at most 79 bytes; 80 are refused and 79 accepted.
  long_name.db_name = std::string(80, 'x');
  EXPECT_EQ(table.AddTag(long_name), 0);
  long_name.db_name = std::string(79, 'x');
  EXPECT_EQ(table.AddTag(long_name), 1);
  CTagItem mod = Tag("A");
  mod.unit = "kPa";
  EXPECT_EQ(table.ModifyTag(mod), 1);
  EXPECT_EQ(table.Find("A")->unit, "kPa");
  EXPECT_EQ(table.DeleteTag("A"), 1);
  EXPECT_EQ(table.DeleteTag("A"), 0);
  ASSERT_EQ(table.Count(), 1u);
  EXPECT_EQ(table.At(0)->name, "L");
}

// The result is 2 for a tag added, 1 for one updated and 0 for nothing done. Mask 8 allows adding
// and mask 1 refreshing the description, so the unit stays m3 in the update. The last argument
// leaves out the device prefix of the database name. The float32 tag gets percent compression at
// 0.2, the digital one none.
TEST(TagItem, MergeDriverTag) {
  CTagTable table;
  EXPECT_EQ(table.MergeDriverTag("DEV", "f", "flow", "m3", 3, 8, false), 2);
  EXPECT_EQ(table.MergeDriverTag("DEV", "d", "door", "", 1, 8, true), 2);
  EXPECT_EQ(table.Find("f")->db_name, "DEV.f");
  EXPECT_EQ(table.Find("f")->comp_kind, 1);
  EXPECT_EQ(table.Find("f")->precision, "0.2");
  EXPECT_EQ(table.Find("d")->db_name, "d");
  EXPECT_EQ(table.Find("d")->comp_kind, 0);
  EXPECT_EQ(table.MergeDriverTag("DEV", "f", "new", "x", 2, 1, false), 1);
  EXPECT_EQ(table.Find("f")->description, "new");
  EXPECT_EQ(table.Find("f")->unit, "m3");
  EXPECT_EQ(table.MergeDriverTag("DEV", "f", "n", "x", 2, 8, false), 0);
  EXPECT_EQ(table.MergeDriverTag("DEV", "g", "n", "x", 2, 1, false), 0);
  // The database name would have 70 + 1 + 11 = 82 bytes, past the limit of 79.
  EXPECT_EQ(table.MergeDriverTag(std::string(70, 'D'), "longname123", "", "", 2, 8, false), 0);
}

// The first line must carry the dactags mark, in either case, and the second is skipped. The row
// without a name is not counted, which leaves three lines. Mask 0x100 adds new tags but does not
// touch existing ones.
TEST(TagItem, ImportPolicies) {
  const std::string file =
      "DACTAGS,,,,,,\r\nheader line\r\n"
      "A,DB.A,desc A,kPa,int32,drvA,percent,1.5.2,\r\n"
      "B,DB.B,desc B,m,FLOAT64,drvB,abs,-0.5,CX*2\r\n"
      ",ignored,,,,,,,\r\n"
      "C,DB.C,desc C,,digital,drvC,no,,,extra,fields";  // no line feed at the end
  CTagTable table;
  table.AddTag(Tag("A"));
  int updated = -1, added = -1, lines = -1;
  FILE* f = FileOf(file);
  ASSERT_EQ(table.ImportCsv(f, &updated, &added, &lines, 0x100), 1);
  fclose(f);
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(updated, 0);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(table.Find("A")->db_name, "D.A");  // existing, not updated
  const CTagItem* b = table.Find("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->value_type, 5);
  EXPECT_EQ(b->comp_kind, 2);
  EXPECT_EQ(b->precision, "-0.5");
  EXPECT_EQ(b->formula, "CX*2");
  ASSERT_NE(table.Find("C"), nullptr);  // the last line without a line feed counts
  EXPECT_EQ(table.Find("C")->value_type, 1);

  f = FileOf(file);
  // Without 0x100 nothing is added; the two bits let the unit and the precision through. The
  // updated count covers rows whose tag exists, even if their values stay the same, as for B and
  // C.
  ASSERT_EQ(table.ImportCsv(f, &updated, &added, &lines, 0x40 | 0x04), 1);
  fclose(f);
  EXPECT_EQ(updated, 3);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(table.Find("A")->precision, "");  // 1.5.2 is not a number text
  EXPECT_EQ(table.Find("A")->unit, "kPa");

  f = FileOf("qel4tag,,,\nx\nA,1\n");
  EXPECT_EQ(table.ImportCsv(f, &updated, &added, &lines, 0x1FF), 0);
  fclose(f);
}

TEST(TagItem, ImportRefusesLongDatabaseNames) {
  CTagTable table;
  FILE* f = FileOf("dactags\nh\nA," + std::string(80, 'n') + ",,,int32,a,no,,\nB," + std::string(79, 'n') +
                   ",,,int32,b,no,,\n");
  int updated, added, lines;
  ASSERT_EQ(table.ImportCsv(f, &updated, &added, &lines, 0x100), 1);
  fclose(f);
  // The refused row still counts as a line read, so lines and added may differ.
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(table.Find("A"), nullptr);
  EXPECT_NE(table.Find("B"), nullptr);
}

TEST(TagItem, ExportGoldenAndRoundTrip) {
  CTagItem a = Tag("A", 2);
  a.description = "\xc3\xe8\xca\xf6";  // GBK text
  a.unit = "kPa";
  a.comp_kind = 1;
  a.precision = "0.2";
  a.formula = "CX*10";
  CTagItem d = Tag("D", 1);
  d.selected = 1;
  std::vector<CTagItem> rows = {a, d};

  FILE* f = tmpfile();
  int written = 0;
  ASSERT_EQ(ExportTagCsv(f, rows, &written, false), 1);
  EXPECT_EQ(written, 2);
  const std::string acq = ReadAll(f);
  fclose(f);
  const std::string head2 = "\xb1\xea\xc7\xa9\xc3\xfb\x2c\x71\x65\x6c\x34\xbf\xe2\xb1\xea\xc7\xa9\xc3\xfb";
  EXPECT_EQ(acq.substr(0, 15), "dactags,,,,,,\r\n");
  EXPECT_EQ(acq.substr(15, head2.size()), head2);
  EXPECT_NE(acq.find("\r\nA,D.A,\xc3\xe8\xca\xf6,kPa,int32,A,percent,0.2,CX*10\r\nD,D.D,,,digital,D,no,,\r\n"),
            std::string::npos);

  f = tmpfile();
  // The last argument limits the export to selected tags, so D alone is written. This format
  // starts with the database name and leaves out the driver name and the formula.
  ASSERT_EQ(ExportQelTagCsv(f, rows, &written, true), 1);
  EXPECT_EQ(written, 1);
  const std::string qel = ReadAll(f);
  fclose(f);
  EXPECT_EQ(qel.substr(0, 14), "qel4tag,,,,,\r\n");
  EXPECT_EQ(QelTagCsvLine(a), "D.A,\xc3\xe8\xca\xf6,kPa,int32,percent,0.2,0,3600,0,1,600,DEC,OFF,ON,3,0,100");
  EXPECT_NE(qel.find("\r\nD.D,,,digital,no,,0,3600,0,0,600,DEC,OFF,ON,3,0,100\r\n"), std::string::npos);

  CTagTable back;
  f = FileOf(acq);
  int updated, added, lines;
  ASSERT_EQ(back.ImportCsv(f, &updated, &added, &lines, 0x100), 1);
  fclose(f);
  ASSERT_EQ(back.Count(), 2u);
  CTagItem a2 = *back.Find("A");
  // The selection mark is not part of the CSV, so it is set equal before the whole tags are
  // compared.
  a2.selected = a.selected;
  EXPECT_EQ(a2, a);
}

TEST(TagItem, QueryTags) {
  CTagTable table;
  table.AddTag(Tag("AB", 2));
  table.AddTag(Tag("ABXB", 3));
  table.AddTag(Tag("CD", 2));
  std::vector<CTagItem> list;
  EXPECT_EQ(table.QueryTags(&list, 7, "*B", "", "", "", -1), 1);
  EXPECT_EQ(list[0].device_key, 7);
  // Without a wildcard the text may stand anywhere in the name, so "B" finds AB and ABXB, whereas
  // "*B" found just AB. Type -1 means no type filter.
  EXPECT_EQ(table.QueryTags(&list, 7, "B", "", "", "", -1), 2);
  EXPECT_EQ(table.QueryTags(&list, 7, "", "D.", "", "", 2), 2);
  EXPECT_EQ(table.QueryTags(&list, 7, "", "", "", "C", -1), 1);
}

// Random damage to a valid file only ever gives a clean result.
TEST(TagItem, MutatedCsvImportsCleanly) {
  const std::string seed =
      "dactags,,,,,,\r\nh\r\nA,DB.A,d,u,int32,a,percent,0.2,TV(A)*2\r\nB,DB.B,,,blob,b,no,,\r\n";
  uint32_t s = 99;
  auto rnd = [&] { return s = s * 1664525u + 1013904223u, s >> 8; };
  for (int i = 0; i < 3000; ++i) {
    std::string t = seed;
    for (int k = 0, n = 1 + rnd() % 8; k < n; ++k) {
      const size_t at = rnd() % (t.size() + 1);
      switch (rnd() % 3) {
        case 0: t.insert(at, 1, static_cast<char>(rnd())); break;
        case 1: if (at < t.size()) t.erase(at, 1); break;
        default: if (at < t.size()) t[at] = static_cast<char>(rnd()); break;
      }
    }
    CTagTable table;
    FILE* f = FileOf(t);
    int updated, added, lines;
    const int ok = table.ImportCsv(f, &updated, &added, &lines, 0x1FF);
    fclose(f);
    EXPECT_LE(added, lines);
    // The table starts empty, so its size must equal the number of added tags, and a refused file
    // must leave it empty. The counters are compared after a refusal too, so ImportCsv has to set
    // them before it can give up.
    EXPECT_EQ(static_cast<int>(table.Count()), ok ? added : 0);
  }
  std::string line;
  while (TheLogQueue().Pop(&line)) {
  }
}

}  // namespace
}  // namespace acq
