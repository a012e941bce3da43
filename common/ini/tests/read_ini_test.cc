/*
 * Checks the settings reader by recording the pairs it hands on and comparing them, in order, with
 * the expected list. The line tests feed text through ParseText; the file tests write exact bytes
 * to a temporary file and run ReadFile on it, which adds line splitting, the 0xFF end mark and the
 * last line without a line feed. Dropped input shows up as a pair missing from the list, so an
 * empty list is a real expectation.
 */
#include "common/ini/read_ini.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Compared field by field and in full, so a stray blank or carriage return left in a value fails
// the test.
struct Pair {
  std::string section, key, value;
  bool operator==(const Pair& o) const { return section == o.section && key == o.key && value == o.value; }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print pairs when a comparison
// fails. It has to stay in the namespace of Pair to be found.
void PrintTo(const Pair& p, std::ostream* os) {
  *os << "[" << p.section << "] \"" << p.key << "\" = \"" << p.value << "\"";
}

// Records every pair the reader hands on.
class RecordingIni : public CReadIni {
 public:
  std::vector<Pair> pairs;

 protected:
  void OnKey(const char* section, const char* key, char* value) override {
    // Copies the three texts into strings: key and value point into local arrays of ParseLine that
    // are gone once it returns, and the section buffer changes with the next section line.
    pairs.push_back({section, key, value});
  }
};

class ReadIniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a directory
    // that was not created.
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    path_ = dir_ + "/qel4.ini";
  }
  // Writes the exact bytes given and reads them back through the reader.
  std::vector<Pair> Read(const std::string& bytes) {
    // "wb" truncates, so each call replaces the bytes of the call before and one path serves a
    // whole table of cases.
    FILE* f = fopen(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // EXPECT_NE records the failure but goes on, so this return keeps fwrite from getting a null
    // stream.
    if (f == nullptr) return {};
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    // A new reader for each call, so the section of one case cannot leak into the next.
    RecordingIni ini;
    EXPECT_TRUE(ini.ReadFile(path_.c_str()));
    return ini.pairs;
  }
  qel_test::TempDir tmp_{"qel_ini"};
  std::string dir_, path_;
};

// Line-level rules, each case a run of lines fed one by one.
TEST(ReadIniLine, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Pair> want;
  };
  // 79 is kNameMax, the longest section name kept; 80 is the first length that empties the section
  // instead of being cut.
  const std::string name79(79, 'n');
  const std::string name80(80, 'n');
  const Case cases[] = {
      {"blanks and case in section names", {"[ lo\tcal ]", "a=1", "[LOCAL]", "b=2"},
       {{"local", "a", "1"}, {"LOCAL", "b", "2"}}},
      {"pair before the first section", {"tcpport=1", "[local]", "tcpport=2"}, {{"local", "tcpport", "2"}}},
      {"blanks removed, comment cut", {"[local]", "tcpport = 16 088 ; port"}, {{"local", "tcpport", "16088"}}},
      {"comment lines", {"[local]", "; a=1", " \t;b=2", "c=3;d=4", ";"}, {{"local", "c", "3"}}},
      {"no '=' ignored", {"[local]", "justtext", "", "   ", "x=9"}, {{"local", "x", "9"}}},
      {"every '=' removed from the value", {"[s]", "a = b = c"}, {{"s", "a", "bc"}}},
      {"empty key and value still handed on", {"[s]", "=v", "k="}, {{"s", "", "v"}, {"s", "k", ""}}},
      {"[] keeps the section", {"[local]", "[]", "a=1", "[]x", "b=2"}, {{"local", "a", "1"}, {"local", "b", "2"}}},
      {"no ']' empties the section", {"[local]", "a=1", "[other", "b=2", "[local]", "c=3"},
       {{"local", "a", "1"}, {"local", "c", "3"}}},
      {"section names a comment cuts off", {"[local]", "[oth;er]", "a=1"}, {}},
      {"section of 79 kept, 80 empties", {"[" + name79 + "]", "a=1", "[" + name80 + "]", "b=2"},
       {{name79, "a", "1"}}},
      {"blank-only brackets name no section", {"[local]", "[ ]", "a=1"}, {}},
      {"text after ']' ignored", {"[local] trailing", "a=1"}, {{"local", "a", "1"}}},
      {"inner carriage return is an ordinary character", {"[s]", "a=b\rc"}, {{"s", "a", "b\rc"}}},
      {"trailing carriage return stripped", {"[s]\r", "workdir=/opt/qel\r", "k = v ; note\r"},
       {{"s", "workdir", "/opt/qel"}, {"s", "k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIni ini;
    // One reader takes all lines of a case, because the section set by one line must still hold
    // for the next.
    for (const std::string& line : c.lines) ini.ParseText(line.c_str());
    EXPECT_EQ(ini.pairs, c.want);
  }
}

// Overlong keys and values are cut, unlike overlong section names, which are refused. The first
// pair is cut from 100 and 300 characters to 79 and 255, the second fits exactly, so both arrive
// the same.
TEST(ReadIniLine, KeyAndValueLengthLimits) {
  RecordingIni ini;
  ini.ParseText("[s]");
  const std::string key100(100, 'k'), value300(300, 'v');
  ini.ParseText((key100 + "=" + value300).c_str());
  ini.ParseText((std::string(79, 'k') + "=" + std::string(255, 'v')).c_str());
  ASSERT_EQ(ini.pairs.size(), 2u);
  EXPECT_EQ(ini.pairs[0].key, std::string(79, 'k'));
  EXPECT_EQ(ini.pairs[0].value, std::string(255, 'v'));
  EXPECT_EQ(ini.pairs[1].key, std::string(79, 'k'));
  EXPECT_EQ(ini.pairs[1].value, std::string(255, 'v'));
  // Blanks do not count toward the limits.
  ini.ParseText(("k=" + std::string(300, ' ') + std::string(255, 'w') + "x").c_str());
  ASSERT_EQ(ini.pairs.size(), 3u);
  // The whole line has 558 characters, well within the 1023 a line may have, so only the value
  // limit acts: the 'x' would be character 256 and is dropped.
  EXPECT_EQ(ini.pairs[2].value, std::string(255, 'w'));
}

TEST_F(ReadIniFile, MissingFileFails) {
  RecordingIni ini;
  EXPECT_FALSE(ini.ReadFile((dir_ + "/nothing.ini").c_str()));
  // A null path is answered before fopen is reached.
  EXPECT_FALSE(ini.ReadFile(nullptr));
  EXPECT_TRUE(ini.pairs.empty());
}

TEST_F(ReadIniFile, FileStructure) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Pair> want;
  };
  // Some literals are split right after \xFF because a hex escape takes in all hex digits that
  // follow it; 'b' or '2' would otherwise become part of the escape.
  const Case cases[] = {
      {"empty file", "", {}},
      {"last line without line feed", "[local]\ntcpport=16088\nworkdir=/opt/qel", 
       {{"local", "tcpport", "16088"}, {"local", "workdir", "/opt/qel"}}},
      {"0xFF ends the file", std::string("[local]\na=1\n\xFF" "b=2\nc=3\n"), {{"local", "a", "1"}}},
      {"0xFF inside a line ends it there", std::string("[local]\na=1\xFF" "23\n"), {{"local", "a", "1"}}},
      {"CRLF file", "[local]\r\ntcpport = 16088\r\nworkdir=/opt/qel/\r\n\r\n",
       {{"local", "tcpport", "16088"}, {"local", "workdir", "/opt/qel/"}}},
      {"CRLF last line without line feed", "[local]\r\nworkdir=/opt/qel\r",
       {{"local", "workdir", "/opt/qel"}}},
      {"bytes above 0x7F other than 0xFF are text", std::string("[s]\nname=\xB0\xA1\xFE\n"),
       {{"s", "name", "\xB0\xA1\xFE"}}},
      {"sections switch", "[a]\nx=1\n[b]\nx=2\n[a]\ny=3\n", {{"a", "x", "1"}, {"b", "x", "2"}, {"a", "y", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes), c.want);
  }
}

// Only the first 1023 characters of a line are parsed; the rest of the line
// is dropped and the next line reads normally.
TEST_F(ReadIniFile, LongLinesCutAt1023) {
  // '=' at index 1020: the value keeps the characters at 1021 and 1022.
  std::string cut = "k" + std::string(1019, ' ') + "=ab" + std::string(977, 'c');
  ASSERT_EQ(cut.size(), 2000u);
  // '=' only at index 1500: past the cut, so the line has no '='.
  std::string lost = std::string(1500, 'x') + "=" + std::string(499, 'y');
  ASSERT_EQ(lost.size(), 2000u);
  // A section line whose ']' lies past the cut empties the section.
  std::string section = "[" + std::string(1999, ' ') + "]";
  // "next=1" proves that neither cut tail spills into the following line and that the section is
  // still local. "after=2" must be missing, since the cut section line before it left no section.
  std::string bytes = "[local]\n" + cut + "\n" + lost + "\nnext=1\n" + section + "\nafter=2\n";
  EXPECT_EQ(Read(bytes), (std::vector<Pair>{{"local", "k", "ab"}, {"local", "next", "1"}}));
}

TEST_F(ReadIniFile, ReaderCanBeUsedTwice) {
  // A second read starts with an empty line buffer: the unfinished last
  // line of the first read does not run into the first line of the second.
  FILE* f = fopen(path_.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The last line has no line feed and nothing after '=', so it is parsed at the end of the file
  // and gives an empty value.
  fputs("[local]\na=1\npartial=", f);
  fclose(f);
  RecordingIni ini;
  ASSERT_TRUE(ini.ReadFile(path_.c_str()));
  ASSERT_TRUE(ini.ReadFile(path_.c_str()));
  EXPECT_EQ(ini.pairs, (std::vector<Pair>{{"local", "a", "1"}, {"local", "partial", ""},
                                          {"local", "a", "1"}, {"local", "partial", ""}}));
}

}  // namespace
