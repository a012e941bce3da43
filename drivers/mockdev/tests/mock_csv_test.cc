// The "mocktags" CSV file: example, import, export, line ends, cut texts,
// unknown words, and mockdev-cfg turning files into blobs and back.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/mockdev/mock_csv.h"
#include "drivers/mockdev/mock_gen.h"
#include "drivers/mockdev/mockdev_obj.h"
#include "testsupport/temp_dir.h"

namespace {

using mockdev::CsvResult;
using mockdev::CTagItem;
using mockdev::MockTagCsvFile;
using mockdev::MockTagTable;

// GBK texts of the example, written out by hand.
const std::string kHeadingGbk =
    "\xb1\xea\xc7\xa9\xc3\xfb,\xc3\xe8\xca\xf6,\xb5\xa5\xce\xbb,\xca\xfd\xbe\xdd\xc0\xe0\xd0\xcd,"
    "\xc4\xa3\xc4\xe2\xb7\xbd\xca\xbd,\xbb\xf9\xd7\xbc\xd6\xb5,\xb7\xf9\xb6\xc8(%)";
// The literal is in pieces because the digits of "32" would otherwise be taken into the hex escape
// before them.
const std::string kDescI32 = "\xca\xbe\xc0\xfd" "32" "\xce\xbb\xd5\xfb\xca\xfd";  // 示例32位整数

// Joins the cells as CellText gives them, so two equal rows agree in what the columns show; the
// selected flag is not part of it.
std::string Row(const MockTagTable& t, int i) {
  std::string row;
  for (int c = 0; c < CTagItem::kColumns; ++c) row += (c ? "|" : "") + t.GetAt(i)->CellText(c);
  return row;
}

std::vector<std::string> Rows(const MockTagTable& t) {
  std::vector<std::string> rows;
  for (int i = 0; i < t.GetCount(); ++i) rows.push_back(Row(t, i));
  return rows;
}

// The example and its export differ in bytes: the example writes INT32 and 20, the export int32
// and 20.0. The first round is therefore compared by rows and fragments, and only the second
// export must equal the first byte for byte.
TEST(MockTagCsv, ExampleExportImportRoundTrip) {
  const std::string example = MockTagCsvFile::Example();
  // 16 is "mocktags" with six commas, 14 bytes, plus its line end; the final 2 is the line end of
  // the heading.
  EXPECT_EQ(example.substr(0, 16 + kHeadingGbk.size() + 2), "mocktags,,,,,,\r\n" + kHeadingGbk + "\r\n");
  EXPECT_NE(example.find("demoi32v," + kDescI32 + ",Kw,INT32,line,100,20\r\n"), std::string::npos);

  MockTagTable first;
  int lines = 0;
  ASSERT_EQ(MockTagCsvFile::Parse(example, first, &lines), CsvResult::kOk);
  // Only tag rows are counted, not the "mocktags" line or the heading.
  EXPECT_EQ(lines, 5);
  ASSERT_EQ(first.GetCount(), 5);
  const CTagItem* k = first.GetAt(0);
  EXPECT_EQ(k->name, "demok101");
  EXPECT_EQ(k->type, VT_DIGITAL);
  EXPECT_EQ(k->mode, mockdev::SIM_LINE);
  EXPECT_EQ(k->base, "1");
  EXPECT_EQ(k->amplitude, 50.0f);
  EXPECT_EQ(first.GetAt(4)->type, VT_FLOAT64);
  EXPECT_EQ(first.GetAt(4)->mode, mockdev::SIM_SIN);

  const std::string exported = MockTagCsvFile::Format(first);
  const std::string expect_row = "demoi32v," + kDescI32 + ",Kw,int32,line,100,20.0\r\n";
  EXPECT_NE(exported.find(expect_row), std::string::npos);
  EXPECT_NE(exported.find("demof64v,"), std::string::npos);
  EXPECT_NE(exported.find(",Kv,float64,sin,2000,50.0\r\n"), std::string::npos);
  EXPECT_NE(exported.find(",,digital,line,1,50.0\r\n"), std::string::npos);

  MockTagTable second;
  ASSERT_EQ(MockTagCsvFile::Parse(exported, second), CsvResult::kOk);
  EXPECT_EQ(Rows(second), Rows(first));
  EXPECT_EQ(MockTagCsvFile::Format(second), exported);

  // A second import of the same file adds nothing but still reads its lines.
  ASSERT_EQ(MockTagCsvFile::Parse(exported, second, &lines), CsvResult::kOk);
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(second.GetCount(), 5);
}

TEST(MockTagCsv, LineEndsAllGiveTheSameTable) {
  const std::string body[] = {"mocktags,,,,,,", "h", "a,d,u,int32,line,1,2", "b,,,FLOAT32,SIN,3,4.5"};
  auto join = [&](const char* eol, bool last_eol) {
    std::string s;
    // The ending follows the first three lines in every case and the fourth only when last_eol is
    // set.
    for (size_t i = 0; i < 4; ++i) s += body[i] + (i < 3 || last_eol ? eol : "");
    return s;
  };
  MockTagTable crlf, lf, no_last;
  ASSERT_EQ(MockTagCsvFile::Parse(join("\r\n", true), crlf), CsvResult::kOk);
  ASSERT_EQ(MockTagCsvFile::Parse(join("\n", true), lf), CsvResult::kOk);
  ASSERT_EQ(MockTagCsvFile::Parse(join("\r\n", false), no_last), CsvResult::kOk);
  ASSERT_EQ(crlf.GetCount(), 2);
  // Checked against literal rows, so the two comparisons below cannot pass merely because all the
  // files were misread alike.
  EXPECT_EQ(Rows(crlf), (std::vector<std::string>{"a|d|u|int32|line|1|2.0", "b|||float32|sin|3|4.5"}));
  EXPECT_EQ(Rows(lf), Rows(crlf));
  EXPECT_EQ(Rows(no_last), Rows(crlf));
}

// The first field of the first line decides the kind of file, in upper or lower case. A heading
// without its line end gives kNoParams, while "MOCKTAGS\r\nh\r\n" is a valid file with no tags. A
// row with an empty name and an empty line are passed over, so the sixth case yields only "b".
TEST(MockTagCsv, FileShapes) {
  struct Case {
    const char* text;
    CsvResult result;
    int tags;
  } cases[] = {
      {"", CsvResult::kNotMockTags, 0},
      {"tags,,,\r\nh\r\na,,,int32,line,1,2\r\n", CsvResult::kNotMockTags, 0},
      {"mocktags", CsvResult::kNoParams, 0},
      {"MockTags,,\r\nheading", CsvResult::kNoParams, 0},
      {"MOCKTAGS\r\nh\r\n", CsvResult::kOk, 0},
      {"mocktags\nh\n,skipped,,int32,line,1,2\n\nb\n", CsvResult::kOk, 1},
      // More than seven fields: the rest is ignored.
      {"mocktags\nh\nx,d,u,int64,sin,5,6,extra,more\n", CsvResult::kOk, 1},
  };
  for (const Case& c : cases) {
    MockTagTable t;
    EXPECT_EQ(MockTagCsvFile::Parse(c.text, t), c.result) << c.text;
    EXPECT_EQ(t.GetCount(), c.tags) << c.text;
  }
  MockTagTable t;
  MockTagCsvFile::Parse("mocktags\nh\nx,d,u,int64,sin,5,6,extra,more\nb\n", t);
  EXPECT_EQ(Row(t, 0), "x|d|u|int64|sin|5|6.0");
  // A bare name: no type or mode word, no base, the default amplitude.
  EXPECT_EQ(Row(t, 1), "b|||void|||20.0");
}

TEST(MockTagCsv, UnknownWordsAndLongTexts) {
  const std::string long_name(100, 'n');
  // The two-byte character would fill bytes 79 and 80. A cut at 79 would keep half of it, so the
  // whole character goes and 78 bytes remain.
  const std::string long_desc = std::string(78, 'd') + "\xce\xc2";  // a GBK character across byte 79
  const std::string text = "mocktags\nh\n"
                           "w1,,,WORD,line,5,10\n"
                           "w2,,,digital,zigzag,5,10\n"
                           "w3,,,int32,zigzag,5,10\n" +
                           long_name + "," + long_desc + "," + std::string(20, 'u') + ",int32,line,1,1\n";
  // The object is here for its table and GetTagDef; no pass or control write runs, so the clock
  // can stand still.
  mockdev::CMockdevObj obj([]() -> QelTime { return 0; });
  ASSERT_EQ(MockTagCsvFile::Parse(text, obj.Table()), CsvResult::kOk);
  MockTagTable& t = obj.Table();
  ASSERT_EQ(t.GetCount(), 4);
  // An unknown type word does not cost the row: the tag is kept with type 0.
  EXPECT_EQ(t.GetAt(0)->type, 0);
  EXPECT_EQ(t.GetAt(0)->CellText(CTagItem::kColType), "void");
  EXPECT_EQ(t.GetAt(1)->mode, -1);
  EXPECT_EQ(t.GetAt(1)->CellText(CTagItem::kColMode), "");
  EXPECT_EQ(t.GetAt(3)->name, std::string(79, 'n'));
  EXPECT_EQ(t.GetAt(3)->description, std::string(78, 'd'));
  EXPECT_EQ(t.GetAt(3)->unit, std::string(15, 'u'));
  // The word "WORD" is not kept anywhere, so an export writes "void" in its place.
  EXPECT_NE(MockTagCsvFile::Format(t).find("w1,,,void,line,5,10.0\r\n"), std::string::npos);

  DrvTagDef def;
  ASSERT_EQ(obj.GetTagDef(0, &def), 0);
  EXPECT_EQ(def.type, 0);
  EXPECT_EQ(def.access, 0);
  ASSERT_EQ(obj.GetTagDef(3, &def), 0);
  EXPECT_EQ(std::string(def.name), std::string(79, 'n'));
  EXPECT_EQ(std::string(def.unit), std::string(15, 'u'));
  EXPECT_EQ(obj.GetTagDef(4, &def), DRV_ERR_NOMORETAGS);

  CNameBaseVal out;
  // The times lie 150 seconds apart, to show that the answer depends on the tag and not on the
  // moment.
  const QelTime times[] = {0, 1500, 3000, 4500};
  for (QelTime when : times) {
    // Each call builds a new generator, so nothing carries over from the time before.
    EXPECT_EQ(mockdev::CTagVal(*t.GetAt(0)).Generate(when, out), 0);  // unknown type
    EXPECT_EQ(mockdev::CTagVal(*t.GetAt(1)).Generate(when, out), 1);  // DIGITAL needs no mode
    EXPECT_EQ(mockdev::CTagVal(*t.GetAt(2)).Generate(when, out), 0);  // no mode, no value
  }
}

TEST(MockTagCsv, SortByColumnReordersTheTable) {
  MockTagTable t;
  ASSERT_EQ(MockTagCsvFile::Parse(MockTagCsvFile::Example(), t), CsvResult::kOk);
  // The second argument is the direction: 1 sorts upwards, 0 downwards.
  t.Sort(CTagItem::kColType, 1);
  EXPECT_EQ(t.GetAt(0)->type, VT_DIGITAL);
  EXPECT_EQ(t.GetAt(4)->type, VT_FLOAT64);
  t.Sort(CTagItem::kColType, 0);
  EXPECT_EQ(t.GetAt(0)->type, VT_FLOAT64);
  t.Sort(CTagItem::kColName, 1);
  EXPECT_EQ(t.GetAt(0)->name, "demof32v");
  EXPECT_EQ(t.GetAt(4)->name, "demok101");
  // Sorted by name, the rows are demof32v, demof64v, demoi32v, demoi64v and demok101, so 1 and 3
  // select the two 64-bit tags.
  t.GetAt(1)->selected = 1;
  t.GetAt(3)->selected = 1;
  // The result says whether something was deleted, not how many: two rows go and it is 1. The
  // second call finds no selection and gives 0.
  EXPECT_EQ(t.DeleteSelected(), 1);
  EXPECT_EQ(t.GetCount(), 3);
  EXPECT_EQ(t.Find("demoi64v"), nullptr);  // gone from the map too
  EXPECT_NE(t.Find("demoi32v"), nullptr);
  EXPECT_EQ(t.DeleteSelected(), 0);
}

TEST(MockTagCsv, MutatedFilesParseCleanly) {
  const std::string example = MockTagCsvFile::Example();
  std::mt19937 rng(1217);
  MockTagTable t;
  // The bytes that matter to the parser: the separator, both line end characters, high bytes that
  // can pass for the first half of a GBK character, a zero byte and plain text.
  const char alphabet[] = {',', '\n', '\r', 'a', '\xff', '\x81', '\0', '9'};
  for (int round = 0; round < 2000; ++round) {
    std::string s = example;
    for (int e = 0; e < 4; ++e) {
      const size_t at = rng() % s.size();
      // About one edit in four removes up to seven bytes; erase stops at the end of the string by
      // itself.
      if (rng() % 4 == 0) s.erase(at, rng() % 8);
      else s[at] = alphabet[rng() % sizeof(alphabet)];
      // With nothing left, the next edit would take a remainder by zero.
      if (s.empty()) break;
    }
    // The table is shared by all rounds, and a name left over from the last one would keep the new
    // row out.
    t.RemoveAll();
    const CsvResult r = MockTagCsvFile::Parse(s, t);
    ASSERT_TRUE(r == CsvResult::kOk || r == CsvResult::kNotMockTags || r == CsvResult::kNoParams);
    for (int i = 0; i < t.GetCount(); ++i) {
      ASSERT_LE(t.GetAt(i)->name.size(), mockdev::kMaxNameBytes);
      ASSERT_LE(t.GetAt(i)->unit.size(), mockdev::kMaxUnitBytes);
    }
  }
}

// ---- mockdev-cfg ------------------------------------------------------------

class MockdevCfg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp also keeps the test body from running, so no test works with a
    // missing directory.
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
  }
  std::string P(const std::string& name) { return dir_ + "/" + name; }
  // Exit status of the program with these arguments; its stdout in *out.
  int Run(const std::string& args, std::string* out = nullptr) {
    // The line goes through the shell, which splits args at spaces; the paths used here must not
    // contain any. Messages on stderr are dropped.
    const std::string cmd = std::string(MOCKDEV_CFG_PATH) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    // Called after the output has been read to its end, so the program is not cut off while still
    // writing.
    const int st = pclose(p);
    if (out) *out = text;
    // A program ended by a signal gives -1, which keeps a crash apart from the refusals 1 and 2
    // that the tests expect.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  static std::string Slurp(const std::string& path) {
    // Binary mode keeps the line ends as they are. A file that cannot be opened gives an empty
    // string, so absence has to be tested in another way.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  qel_test::TempDir tmp_{"mockdev-cfg"};
  std::string dir_;
};

TEST_F(MockdevCfg, CsvToBlobAndBack) {
  ASSERT_EQ(Run("example " + P("ex.csv")), 0);
  EXPECT_EQ(Slurp(P("ex.csv")), MockTagCsvFile::Example());
  // The last name is the output and those before it are inputs. Naming the same input twice adds
  // nothing, as its tags are already in the table.
  ASSERT_EQ(Run("import " + P("ex.csv") + " " + P("ex.csv") + " " + P("dev.blob")), 0);
  ASSERT_EQ(Run("export " + P("dev.blob") + " " + P("out.csv")), 0);
  MockTagTable t;
  ASSERT_EQ(MockTagCsvFile::Parse(MockTagCsvFile::Example(), t), CsvResult::kOk);
  // Compared with Format, not with the example, because the export writes its own spelling of
  // types and amplitudes.
  EXPECT_EQ(Slurp(P("out.csv")), MockTagCsvFile::Format(t));

  // The blob is what the driver itself stores for that table.
  mockdev::CMockdevObj obj([]() -> QelTime { return 0; });
  MockTagCsvFile::Parse(MockTagCsvFile::Example(), obj.Table());
  int size = 0;
  obj.GetConfigSize(&size);
  std::string blob(static_cast<size_t>(size), '\0');
  int len = 0;
  obj.GetConfigData(blob.data(), size, &len);
  EXPECT_EQ(Slurp(P("dev.blob")), blob);

  std::string listed;
  ASSERT_EQ(Run("--utf8 list " + P("dev.blob"), &listed), 0);
  EXPECT_NE(listed.find("demoi32v\t\xe7\xa4\xba\xe4\xbe\x8b" "32\xe4\xbd\x8d\xe6\x95\xb4\xe6\x95\xb0\tKw\tint32\tline\t100\t20.0\n"),
            std::string::npos);

  // UTF-8 in and out.
  ASSERT_EQ(Run("--utf8 example " + P("u.csv")), 0);
  EXPECT_NE(Slurp(P("u.csv")).find("\xe7\xa4\xba\xe4\xbe\x8b" "32"), std::string::npos);
  ASSERT_EQ(Run("--utf8 import " + P("u.csv") + " " + P("u.blob")), 0);
  // The blob stays the same although the CSV was UTF-8, so the texts are turned back into GBK
  // before they are stored.
  EXPECT_EQ(Slurp(P("u.blob")), blob);
}

// Exit status 1 stands for a file that cannot be used, 2 for a command line that makes no sense.
// The streams are temporaries and close at the end of their statements, so the files are complete
// before the program reads them.
TEST_F(MockdevCfg, RefusesWhatIsNotItsOwn) {
  std::ofstream(P("bad.csv")) << "tags\nh\na,,,int32,line,1,2\n";
  std::ofstream(P("short.csv")) << "mocktags\n";
  std::ofstream(P("bad.blob")) << "xxxxxxxx";
  // A valid magic and a count of 0. The length is given because the text holds zero bytes, at
  // which operator<< would stop.
  std::ofstream(P("empty.blob"), std::ios::binary).write("\xd1\xb8\x3b\x04\0\0\0\0", 8);
  EXPECT_EQ(Run("import " + P("bad.csv") + " " + P("o.blob")), 1);
  EXPECT_EQ(Run("import " + P("short.csv") + " " + P("o.blob")), 1);
  EXPECT_EQ(Run("import " + P("missing.csv") + " " + P("o.blob")), 1);
  // Three refused imports have named this output, and none may leave a file behind, not even an
  // empty one.
  EXPECT_FALSE(std::filesystem::exists(P("o.blob")));
  EXPECT_EQ(Run("list " + P("bad.blob")), 1);
  EXPECT_EQ(Run("export " + P("empty.blob") + " " + P("o.csv")), 1);  // no tags to export
  EXPECT_EQ(Run("frobnicate"), 2);
  // An import needs at least one input and one output; a single name is a usage error.
  EXPECT_EQ(Run("import " + P("o.blob")), 2);
}

// A file written is never one of the files read: the same name, another
// spelling of it, or a hard link to it is refused with the input untouched.
TEST_F(MockdevCfg, OutputEqualToAnInputIsRefused) {
  ASSERT_EQ(Run("example " + P("s.csv")), 0);
  ASSERT_EQ(Run("example " + P("t.csv")), 0);
  ASSERT_EQ(Run("import " + P("s.csv") + " " + P("s.blob")), 0);
  // A hard link shares no part of its name with the input, so comparing paths as text would not
  // find it.
  ASSERT_EQ(link(P("s.csv").c_str(), P("hard.csv").c_str()), 0);
  // Taken before the cases run, as the contents both files must still have after each refusal.
  const std::string csv = Slurp(P("s.csv")), blob = Slurp(P("s.blob"));
  struct Case {
    std::string args;
    std::string named;  // the output the message names
  };
  const Case kCases[] = {
      {"import s.csv s.csv", "s.csv"},
      {"import s.csv ./s.csv", "./s.csv"},
      {"import t.csv s.csv " + P("s.csv"), P("s.csv")},
      {"import s.csv hard.csv", "hard.csv"},
      {"--utf8 import s.csv ../" + std::filesystem::path(dir_).filename().string() + "/s.csv",
       "../" + std::filesystem::path(dir_).filename().string() + "/s.csv"},
      {"export s.blob s.blob", "s.blob"},
      {"export s.blob ./s.blob", "./s.blob"},
  };
  for (const Case& c : kCases) {
    // The cd makes the relative names resolve inside the test directory. The order of the
    // redirections matters: stderr is tied to the pipe first and only then is stdout thrown away,
    // so the pipe carries the messages alone.
    const std::string cmd =
        "cd '" + dir_ + "' && " + std::string(MOCKDEV_CFG_PATH) + " " + c.args + " 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) err.append(buf, n);
    const int st = pclose(p);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2) << c.args;
    // rfind from position 0 is a test for the beginning. The message must name the output as it
    // was typed, "./s.csv" and not "s.csv".
    EXPECT_EQ(err.rfind("mockdev-cfg: the output " + c.named + " is also", 0), 0u) << c.args << "\n" << err;
    EXPECT_EQ(Slurp(P("s.csv")), csv) << c.args;
    EXPECT_EQ(Slurp(P("s.blob")), blob) << c.args;
  }
}

}  // namespace
