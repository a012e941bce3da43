// The tag table as CSV text: golden bytes written by hand, the reader's
// rules row by row (with the rows it refuses rather than cut or shift),
// the encodings it takes, and a seeded mutation run that sees only clean
// answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "common/tag_csv.h"

namespace {

// Line 2 in GBK, byte by byte.
const std::string kHeaderGbk =
    "\xB1\xEA\xC7\xA9\xC3\xFB,\xC3\xE8\xCA\xF6,\xB9\xA4\xB3\xCC\xB5\xA5\xCE\xBB,\xCA\xFD\xBE\xDD\xC0\xE0\xD0\xCD,"
    "\xD1\xB9\xCB\xF5\xB7\xBD\xCA\xBD,COMPDEV,COMPMIN(\xC3\xEB),COMPMAX(\xC3\xEB),EXCDEV,EXCMIN(\xC3\xEB),"
    "EXCMAX(\xC3\xEB),\xB7\xD6\xC0\xE0,\xCC\xDD\xD0\xCE\xB2\xE5\xD6\xB5,\xB9\xE9\xB5\xB5,\xCF\xD4\xCA\xBE\xBE\xAB"
    "\xB6\xC8,\xCF\xC2\xCF\xDE,\xC9\xCF\xCF\xDE";
// The same header as UTF-8 (what a spreadsheet saves).
const std::string kHeaderUtf8 =
    "标签名,描述,工程单位,数据类型,压缩方式,COMPDEV,COMPMIN(秒),COMPMAX(秒),EXCDEV,EXCMIN(秒),EXCMAX(秒),分类,"
    "梯形插值,归档,显示精度,下限,上限";

// The record starts zeroed and at most 79 bytes are copied, so even a longer name keeps its final
// NUL.
t_qeltag Tag(const char* name, uint8_t type) {
  t_qeltag t{};
  strncpy(t.name, name, sizeof(t.name) - 1);
  t.type = type;
  return t;
}

TEST(TagCsv, WrittenBytesAreTheGoldenOnes) {
  t_qeltag a = Tag("B1.T01", 3);
  strcpy(a.description, "\xCE\xC2\xB6\xC8");  // 温度
  strcpy(a.unit, "\xC9\xE3\xCA\xCF\xB6\xC8");  // 摄氏度
  a.compMode = COMP_PERCENT;
  a.COMPDEV = 0.5f;
  a.COMPMIN = 10;
  a.COMPMAX = 3600;
  a.EXCDEV = 0.125f;
  a.EXCMIN = 0;
  a.EXCMAX = 600;
  a.kind = 2;
  a.interpolation = 1;
  a.archive = 1;
  // The field is unsigned and holds 254 here. The row must show -2, so the writer has to read it
  // as signed.
  a.precision = static_cast<uint8_t>(-2);
  a.low = -40.0f;
  // Large limits come out in exponent form, 1.5E+07, while the 0.0001 of the second record stays
  // plain.
  a.high = 1.5e7f;
  // A type without a word is written as void, but an unknown mode or kind leaves its field empty.
  t_qeltag b = Tag("x", 9);  // unknown type, mode and kind words
  b.compMode = 7;
  b.kind = 9;
  b.COMPMAX = 300;
  b.high = 0.0001f;
  const std::string want = std::string("qel4tag,,,,,\r\n") + kHeaderGbk + "\r\n" +
                           "B1.T01,\xCE\xC2\xB6\xC8,\xC9\xE3\xCA\xCF\xB6\xC8,float32,percent,0.500,10,3600,0.125,0,600,"
                           "PRESET,ON,ON,-2,-40,1.5E+07\r\n"
                           "x,,,void,,0.000,0,300,0.000,0,0,,OFF,OFF,0,0,0.0001\r\n";
  // Deviations carry three decimals, so 0.5 becomes 0.500, and a zero limit is a bare 0.
  EXPECT_EQ(TagCsvText({FormatTagCsvRow(a), FormatTagCsvRow(b)}), want);
  EXPECT_EQ(TagCsvHeader(), kHeaderGbk);
}

TEST(TagCsv, WordTables) {
  const char* types[] = {"void", "digital", "int32", "float32", "int64", "float64", "string", "blob", "void"};
  // Code 8 lies past the last known type and falls back to void like code 0.
  for (int t = 0; t <= 8; ++t) EXPECT_STREQ(TagTypeWord(t), types[t]);
  EXPECT_STREQ(CompModeWord(0), "no");
  EXPECT_STREQ(CompModeWord(2), "abs");
  EXPECT_STREQ(CompModeWord(3), "");
  EXPECT_STREQ(TagKindWord(0), "DEC");
  EXPECT_STREQ(TagKindWord(3), "CURVE");
  EXPECT_STREQ(TagKindWord(4), "");
  struct Case {
    int (*code)(std::string_view);
    const char* word;
    int want;
  };
  // Case never matters, but blanks do: type and mode words must match without them, while kind and
  // switch words are trimmed first. An unknown word gives 0, the same code as void, no, DEC or
  // off, so 0 alone does not tell a bad word from a valid one.
  const Case cases[] = {
      {TagTypeCode, "Float32", 3},  {TagTypeCode, "FLOAT32", 3}, {TagTypeCode, " float32", 0},
      {TagTypeCode, "blob", 7},     {TagTypeCode, "void", 0},    {CompModeCode, "Percent", 1},
      {CompModeCode, "ABS", 2},     {CompModeCode, " abs", 0},   {CompModeCode, "no", 0},
      {TagKindCode, " curve ", 3},  {TagKindCode, "define", 1},  {TagKindCode, "DEC", 0},
      {OnOffCode, " on ", 1},       {OnOffCode, "On", 1},        {OnOffCode, "yes", 0},
      {OnOffCode, "1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code(c.word), c.want) << c.word;
}

std::string File(const std::string& rows) { return "qel4tag,,,,,\r\n" + kHeaderGbk + "\r\n" + rows; }

// One row through the reader: the record, or the refusal's reason.
struct RowResult {
  bool read = false;
  t_qeltag tag{};
  // Stays empty when the row was read.
  std::string why;
};
// Sends one row through the whole reader and expects exactly one item or one refusal. A row that
// vanishes or splits in two fails the test here, and the result then says not read, with no
// reason.
RowResult ReadRow(const std::string& row) {
  const TagCsvRead r = ReadTagCsv(File(row + "\r\n"));
  RowResult out;
  EXPECT_EQ(r.status, TagCsvStatus::kOk);
  if (r.items.size() == 1) {
    out.read = true;
    out.tag = r.items[0].tag;
    EXPECT_EQ(r.items[0].line, 3);
  } else if (r.refusals.size() == 1) {
    out.why = r.refusals[0].why;
    EXPECT_EQ(r.refusals[0].line, 3);
  } else {
    ADD_FAILURE() << "no single answer for " << row;
  }
  return out;
}

TEST(TagCsv, RowsReadOrRefusedByTheTable) {
  const std::string name100(100, 'n');
  const std::string name79(79, 'n');
  // 40 Chinese characters: 80 GBK bytes, cut to 39 characters (78 bytes).
  std::string desc80;
  for (int i = 0; i < 40; ++i) desc80 += "\xCE\xC2";
  struct Case {
    std::string row;
    bool read;
    // Null for refused rows, which have no record to check.
    void (*check)(const t_qeltag&);
    const char* why;  // part of the reason when refused
  };
  // Rows may stop early, and the fields left out count as empty. A COMPMIN that is not below
  // COMPMAX becomes half of it: 400 with 300 gives 150, and 70000 with 3000 gives 1500. An EXCDEV
  // of 2 is held to the COMPDEV of 1. A description that is too long is cut, but a name that is
  // too long refuses the row, since a cut name would be another tag.
  const Case cases[] = {
      {"a,d,u,Float32,percent,5,0,300,1,0,10,,ON,OFF,2,0,100", true,
       [](const t_qeltag& t) {
         EXPECT_EQ(t.type, 3);
         EXPECT_FLOAT_EQ(t.COMPDEV, 5.0f);
         // The two switches differ in this row, so a swap of fields 13 and 14 would show.
         EXPECT_EQ(t.interpolation, 1);
         EXPECT_EQ(t.archive, 0);
       },
       ""},
      // Compression no: the deviation field is not taken; percent -5 is 0.
      {"a,,,int32,no,5,0,300", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPDEV, 0.0f); }, ""},
      {"a,,,int32,percent,-5,0,300", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPDEV, 0.0f); }, ""},
      // Normalisation of the seconds and deviations.
      {"a,,,int32,abs,1,0,100", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPMAX, 300); }, ""},
      {"a,,,int32,abs,1,0,5000", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPMAX, 3600); }, ""},
      {"a,,,int32,abs,1,400,300", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPMIN, 150); }, ""},
      {"a,,,int32,abs,1,0,300,0,0,700", true, [](const t_qeltag& t) { EXPECT_EQ(t.EXCMAX, 600); }, ""},
      {"a,,,int32,abs,1.0,0,300,2.0", true, [](const t_qeltag& t) { EXPECT_FLOAT_EQ(t.EXCDEV, 1.0f); }, ""},
      // Integers saturate before normalising: 70000 is not 4464, 300 not 44.
      {"a,,,int32,abs,1,70000,3000", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPMIN, 1500); }, ""},
      {"a,,,int32,abs,1,-70000,3000", true, [](const t_qeltag& t) { EXPECT_EQ(t.COMPMIN, 0); }, ""},
      {"a,,,int32,no,,,,,,,,,,300", true, [](const t_qeltag& t) { EXPECT_EQ(static_cast<int8_t>(t.precision), 127); },
       ""},
      {"a,,,int32,no,,,,,,,,,,-300", true,
       [](const t_qeltag& t) { EXPECT_EQ(static_cast<int8_t>(t.precision), -128); }, ""},
      // Leading numbers; decimal only.
      {"a,,,float64,no,,,,,,,,,,3x,12.5kg,1e3", true,
       [](const t_qeltag& t) {
         // Reading stops at the first character that cannot belong to the number, so 3x gives 3
         // and 12.5kg gives 12.5.
         EXPECT_EQ(t.precision, 3);
         EXPECT_FLOAT_EQ(t.low, 12.5f);
         EXPECT_FLOAT_EQ(t.high, 1000.0f);
       },
       ""},
      {"a,,,float64,no,,,,,,,,,,,nan,inf", true,
       [](const t_qeltag& t) {
         // The words nan and inf are not taken as numbers and read as 0, which keeps such values
         // out of the limits.
         EXPECT_EQ(t.low, 0.0f);
         EXPECT_EQ(t.high, 0.0f);
       },
       ""},
      {"a,,,float64,no,,,,,,,,,,,0x10,-1e999", true,
       [](const t_qeltag& t) {
         // 0x10 ends at the x and leaves 0.
         EXPECT_EQ(t.low, 0.0f);
         // A number too large for a float stops at the largest finite one instead of becoming
         // infinite.
         EXPECT_EQ(t.high, -FLT_MAX);
       },
       ""},
      {"a,,,float64,no,,,,,,,,,,,1e-999,+2.5", true,
       [](const t_qeltag& t) {
         // A number too small for a float becomes 0.
         EXPECT_EQ(t.low, 0.0f);
         EXPECT_EQ(t.high, 2.5f);
       },
       ""},
      // Kind words; DEC is 0 like anything unknown.
      {"a,,,digital,no,,,,,,, Curve ", true, [](const t_qeltag& t) { EXPECT_EQ(t.kind, 3); }, ""},
      // Texts: a 79-byte name fits; descriptions and units are cut on a
      // character boundary.
      {name79 + ",,,int32", true, [](const t_qeltag& t) { EXPECT_EQ(strlen(t.name), 79u); }, ""},
      {"a," + desc80 + ",\xC9\xE3\xCA\xCF\xB6\xC8\xC9\xE3\xCA\xCF\xB6\xC8,int32", true,
       [](const t_qeltag& t) {
         EXPECT_EQ(strlen(t.description), 78u);
         // Six characters of two bytes make 12 bytes, which fit the 15 that the unit can hold
         // beside its NUL, so nothing is cut.
         EXPECT_EQ(std::string(t.unit), "\xC9\xE3\xCA\xCF\xB6\xC8\xC9\xE3\xCA\xCF\xB6\xC8");
       },
       ""},
      {"a,,0123456789abcdefXYZ,int32", true, [](const t_qeltag& t) { EXPECT_EQ(std::string(t.unit), "0123456789abcde"); },
       ""},
      // Trailing empty fields (a spreadsheet's) are harmless.
      {"a,,,int32,no,,,,,,,,,,,,,,,,", true, [](const t_qeltag& t) { EXPECT_EQ(t.type, 2); }, ""},
      // Refused rows: never sent, never cut, never shifted.
      {name100 + ",,,int32", false, nullptr, "name longer than 79"},
      {"a,,,float32 ,no", false, nullptr, "unknown type word"},
      {"a,,, float32,no", false, nullptr, "unknown type word"},
      {"a,x,y,z,int32,no,0,0,300,0,0,600,DEC,OFF,ON,3,0,100", false, nullptr, "more than 17 fields"},
      {"a,d\xC3\xE8,d2,,int32,no,0,0,300,0,0,600,DEC,OFF,ON,3,0,100", false, nullptr, "more than 17 fields"},
      {"a," + std::string(1025, 'd') + ",,int32", false, nullptr, "longer than 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.substr(0, 60));
    const RowResult r = ReadRow(c.row);
    // Stops the test on a wrong answer, so that no check runs on the empty record of a refused
    // row.
    ASSERT_EQ(r.read, c.read) << r.why;
    if (c.read) {
      c.check(r.tag);
      // What a reader produced is already normalised.
      t_qeltag again = r.tag;
      NormaliseTagRecord(again);
      // Comparing all bytes covers every field at once: normalising a second time must change
      // nothing.
      EXPECT_EQ(memcmp(&again, &r.tag, sizeof(again)), 0);
    } else {
      EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
    }
  }
}

TEST(TagCsv, FileLevelAnswers) {
  struct Case {
    std::string bytes;
    TagCsvStatus status;
    size_t rows;
  };
  // The signature ignores case but must be the whole first field, so qel4tag2 is refused. The
  // header's words are not checked, and a plain h passes. The header line does need its line end:
  // without it the answer is kNoRows, with it kOk and zero rows.
  const Case cases[] = {
      {"QEL4TAG\r\nh\r\na,,,int32\r\n", TagCsvStatus::kOk, 1},
      {"Qel4Tag,,\nh\na,,,int32", TagCsvStatus::kOk, 1},  // LF only, last row without a line end
      {"qel4tag2,,,,,\r\nh\r\na,,,int32\r\n", TagCsvStatus::kNotTagCsv, 0},
      {"", TagCsvStatus::kNotTagCsv, 0},
      {"qel4tag,,,,,\r\n", TagCsvStatus::kNoRows, 0},
      {"qel4tag,,,,,\r\nh", TagCsvStatus::kNoRows, 0},
      {"qel4tag,,,,,\r\nh\r\n", TagCsvStatus::kOk, 0},
      // Rows with an empty name are skipped; 0xFF ends the reading.
      {"qel4tag\nh\n,,,int32\nb,,,int32\n\xFF" "c,,,int32\n", TagCsvStatus::kOk, 1},
  };
  for (const Case& c : cases) {
    const TagCsvRead r = ReadTagCsv(c.bytes);
    EXPECT_EQ(r.status, c.status) << c.bytes;
    EXPECT_EQ(r.RowCount(), c.rows) << c.bytes;
  }
  std::string many = "qel4tag\nh\n";
  // The loop runs up to and including the limit, so the file has one row too many.
  for (size_t i = 0; i <= kTagCsvMaxRows; ++i) many += "t" + std::to_string(i) + ",,,int32\n";
  EXPECT_EQ(ReadTagCsv(many).status, TagCsvStatus::kTooManyRows);
  // One byte over the limit. These bytes carry no signature either, so the size has to be judged
  // before the signature for this status to come out.
  EXPECT_EQ(ReadTagCsv(std::string(kTagCsvMaxBytes + 1, 'q')).status, TagCsvStatus::kTooLarge);
}

TEST(TagCsv, Utf8LfAndBomCopiesReadLikeTheGbkOriginal) {
  const std::string gbk = File("T1,\xCE\xC2\xB6\xC8,\xC9\xE3\xCA\xCF\xB6\xC8,float32,abs,0.5,0,600,0,0,60,,ON,ON,2,0,100\r\n"
                               "T2,,,int32,no,,,,,,,,,,,,\r\n");
  const std::string utf8 = "qel4tag,,,,,\r\n" + kHeaderUtf8 + "\r\n" +
                           "T1,温度,摄氏度,float32,abs,0.5,0,600,0,0,60,,ON,ON,2,0,100\r\nT2,,,int32,no,,,,,,,,,,,,\r\n";
  std::string lf = gbk;
  // Erases only the CR of each pair and ends when no pair is left.
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  const TagCsvRead base = ReadTagCsv(gbk);
  ASSERT_EQ(base.items.size(), 2u);
  // The text holds bytes such as CE C2, which are not valid UTF-8, and the automatic choice must
  // answer GBK.
  EXPECT_FALSE(base.utf8);
  struct Case {
    std::string bytes;
    TagCsvEncoding enc;
    bool utf8;
  };
  // The copies with another line end, encoding or a byte order mark must give the same two
  // records. The mark has to be skipped before the signature is compared, or the first field would
  // not match.
  const Case cases[] = {
      {lf, TagCsvEncoding::kAuto, false},
      {utf8, TagCsvEncoding::kAuto, true},
      {"\xEF\xBB\xBF" + utf8, TagCsvEncoding::kAuto, true},
      {utf8, TagCsvEncoding::kUtf8, true},
      {gbk, TagCsvEncoding::kGbk, false},
  };
  for (const Case& c : cases) {
    const TagCsvRead r = ReadTagCsv(c.bytes, c.enc);
    EXPECT_EQ(r.utf8, c.utf8);
    ASSERT_EQ(r.items.size(), 2u);
    // The comparison takes in the bytes behind each NUL, so the reader must leave them the same
    // whatever the encoding was.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(memcmp(&r.items[i].tag, &base.items[i].tag, sizeof(t_qeltag)), 0);
  }
  // Forced GBK reads the UTF-8 bytes as GBK: different texts, not an error.
  const TagCsvRead forced = ReadTagCsv(utf8, TagCsvEncoding::kGbk);
  ASSERT_EQ(forced.items.size(), 2u);
  EXPECT_NE(std::string(forced.items[0].tag.description), std::string(base.items[0].tag.description));
  // UTF-8 text without a GBK form is refused, not sent as '?'.
  const TagCsvRead emoji = ReadTagCsv("qel4tag\n" + kHeaderUtf8 + "\nT\xF0\x9F\x98\x80,,,int32\n");
  ASSERT_EQ(emoji.refusals.size(), 1u);
  EXPECT_NE(emoji.refusals[0].why.find("GBK"), std::string::npos);
}

// A comma in the description would push each later field one place to the right, and a line break
// would split the row in two. The caller must ask TagCsvRowWritable about a formatted row before
// writing it.
TEST(TagCsv, ExportRefusesFieldsThatWouldShift) {
  t_qeltag t = Tag("a", 2);
  EXPECT_TRUE(TagCsvRowWritable(FormatTagCsvRow(t)));
  strcpy(t.description, "x,y");
  EXPECT_FALSE(TagCsvRowWritable(FormatTagCsvRow(t)));
  strcpy(t.description, "x\ny");
  EXPECT_FALSE(TagCsvRowWritable(FormatTagCsvRow(t)));
}

// The values are chosen to survive both normalising and the decimals of the text, so the records
// can be compared byte for byte afterwards.
TEST(TagCsv, ExportThenReadGivesTheSameDefinitions) {
  std::vector<TagCsvRow> rows;
  std::vector<t_qeltag> tags;
  for (int i = 0; i < 50; ++i) {
    // Types run from 1 to 7. Type 0 is left out because the reader gives no record of type void.
    t_qeltag t = Tag(("R." + std::to_string(i)).c_str(), static_cast<uint8_t>(1 + i % 7));
    t.compMode = static_cast<uint8_t>(i % 3);
    // Mode 0 needs a zero deviation, as the reader does not take that field when compression is
    // off.
    t.COMPDEV = t.compMode ? static_cast<float>(i) * 0.25f : 0.0f;
    // Half of COMPDEV stays under the cap that COMPDEV sets. At i = 1 it is 0.125, which three
    // decimals hold exactly.
    t.EXCDEV = t.COMPDEV / 2;
    t.COMPMIN = static_cast<int16_t>(i);
    // Runs from 300 to 3240, inside the 300 to 3600 that normalising allows.
    t.COMPMAX = static_cast<int16_t>(300 + i * 60);
    // Reaches 490 at most, below the cap of 600, and is never less than EXCMIN.
    t.EXCMAX = static_cast<int16_t>(i * 10);
    t.EXCMIN = static_cast<int16_t>(i);
    t.kind = static_cast<uint8_t>(i % 4);
    t.interpolation = static_cast<uint8_t>(i % 2);
    t.archive = static_cast<uint8_t>((i / 2) % 2);
    t.precision = static_cast<uint8_t>(i % 9);
    t.low = -static_cast<float>(i) * 8;
    // The largest value is 49000.5, whose six digits must come back unchanged.
    t.high = static_cast<float>(i) * 1000 + 0.5f;
    // The reader returns normalised records, so the expected ones are normalised too before they
    // are kept.
    NormaliseTagRecord(t);
    tags.push_back(t);
    rows.push_back(FormatTagCsvRow(t));
  }
  const TagCsvRead r = ReadTagCsv(TagCsvText(rows));
  ASSERT_EQ(r.items.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i)
    EXPECT_EQ(memcmp(&r.items[i].tag, &tags[i], sizeof(t_qeltag)), 0) << tags[i].name;
}

// Seeded mutations of a valid file: every answer is a status, rows and
// refusals, never a crash or an out-of-bounds read (the sanitizer build
// checks the latter), and every row read is normalised.
TEST(TagCsv, MutatedFilesGetCleanAnswers) {
  // The second row already holds values out of range, such as 99999 seconds, precision 300 and
  // -1e39, so clamping is exercised even where an edit leaves it alone.
  std::string seed_file = File(
      "T1,\xCE\xC2\xB6\xC8,\xC9\xE3,float32,abs,0.5,0,600,0,0,60,CURVE,ON,ON,2,-1,100\r\n"
      "T2,d,u,int32,percent,1e3,-5,99999,7,8,9,DEC,OFF,on,300,1E+38,-1e39\r\n"
      "T3,,,blob\r\n");
  // Bytes that mean something to the reader: separators, the 0xFF that ends reading, the byte
  // order mark, a GBK lead byte, and the characters of numbers and words. They reach deeper into
  // the parser than random bytes do.
  const std::string alphabet = ",\r\n\xFF\xEF\xBB\xBF\xCE-+.eE0123456789 qel4tagINT32";
  // The fixed seed gives the same files on each run, so a failing round can be repeated.
  std::mt19937 rng(40);
  for (int round = 0; round < 3000; ++round) {
    std::string s = seed_file;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      // Earlier edits may have emptied the text. Position 0 then avoids a division by zero and is
      // still valid for the inserts.
      const size_t at = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 4) {
        case 0: if (!s.empty()) s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.insert(at, 1, static_cast<char>(rng() & 0xFF)); break;
        // The length may run past the end, as erase stops there by itself.
        case 2: if (!s.empty()) s.erase(at, 1 + rng() % 20); break;
        // Copies a slice of up to 63 bytes to another place, which can double fields and line
        // ends. The + 1 allows a start at the very end, which gives an empty slice, and keeps the
        // divisor above zero for an empty text.
        default: s.insert(at, s.substr(rng() % (s.size() + 1), rng() % 64)); break;
      }
    }
    for (TagCsvEncoding e : {TagCsvEncoding::kAuto, TagCsvEncoding::kGbk, TagCsvEncoding::kUtf8}) {
      const TagCsvRead r = ReadTagCsv(s, e);
      if (r.status != TagCsvStatus::kOk) {
        // A file refused as a whole must not hand out rows or refusals gathered before the
        // refusal.
        EXPECT_TRUE(r.items.empty() && r.refusals.empty());
        continue;
      }
      for (const TagCsvItem& it : r.items) {
        ASSERT_GE(it.line, 3);
        ASSERT_GE(it.tag.type, 1);
        ASSERT_LE(it.tag.type, 7);
        ASSERT_EQ(it.tag.name[79], '\0');
        ASSERT_GE(it.tag.COMPMAX, 300);
        ASSERT_LE(it.tag.COMPMAX, 3600);
        // COMPMIN must be strictly below COMPMAX, since an equal or larger one is replaced by half
        // the maximum.
        ASSERT_LT(it.tag.COMPMIN, it.tag.COMPMAX);
        // NaN would slip through range checks written as comparisons, as it compares false with
        // everything.
        ASSERT_FALSE(std::isnan(it.tag.COMPDEV) || std::isnan(it.tag.low) || std::isnan(it.tag.high));
      }
      for (const TagCsvRefusal& f : r.refusals) ASSERT_FALSE(f.why.empty());
    }
  }
}

}  // namespace
