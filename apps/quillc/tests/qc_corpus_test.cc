// The corpus: every corpus/*.sc program is compiled by spawning the real
// quillc in a work folder as the editor does, loaded into a machine and
// run; the program states what must come out in a leading comment:
//
//   /* expect
//   reply <built-in> <cell>          the recorded built-in's result from now on
//   run main|init -> <status> [acc <cell>]
//   run plug <nEvent> <pargs>|"<bytes>" -> <status> [acc <cell>]
//   global <name> <cell>             a global after the runs so far
//   global <name>[<i>] <cell>        an element of a global array
//   global <name> "<text>"           the text in a global char array
//   call <built-in> <arg>, <arg>...  the built-in calls of all runs, in order;
//                                    an argument is a cell ("int 5"), "ptr"
//                                    (any address) or "<text>" (an address
//                                    holding that text)
//   */
//
// Cells are written as the machine holds them: "int 5", "double 2.5",
// "uint 4294967295", "int64 5000000000", "char -1".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "apps/quillc/qc_frontend.h"
#include "apps/quillc/tests/qc_spawn.h"
#include "apps/quillc/tests/qc_test_util.h"
#include "apps/quillc/tests/qc_vm_util.h"
#include "graphics/model/script/vm_builtins.h"

namespace quill::test {
namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(QUILLC_CORPUS_DIR)) {
    if (e.path().extension() == ".sc") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b);
}

// The expectation lines of a program.
std::vector<std::string> Expectations(const std::string& src) {
  std::vector<std::string> lines;
  size_t b = src.find("/* expect");
  if (b == std::string::npos) return lines;
  size_t e = src.find("*/", b);
  std::istringstream in(src.substr(b, e - b));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    line = Trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "a, "x, y", b" -> {a, "x, y", b}
std::vector<std::string> SplitArgs(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

std::string Unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

std::string CallText(const RecordedCall& c) {
  const VmBuiltin* b = FindVmBuiltin(c.number);
  std::string s = b ? b->name : std::to_string(c.number);
  for (size_t i = 0; i < c.cells.size(); ++i) {
    s += i == 0 ? " " : ", ";
    s += CellText(c.cells[i]);
    if (c.cells[i].type & kTypeRef) s += "\"" + c.texts[i] + "\"";
  }
  return s;
}

// Does a recorded argument match its expectation?
bool ArgMatches(const VmValue& cell, const std::string& text, const std::string& want) {
  if (want == "ptr") return (cell.type & kTypeRef) != 0;
  if (!want.empty() && want[0] == '"') return (cell.type & kTypeRef) != 0 && text == Unquote(want);
  return CellText(cell) == want;
}

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, RunsAsItsHeaderSays) {
  TempDir dir;
  std::string src;
  {
    std::ifstream f(std::string(QUILLC_CORPUS_DIR) + "/" + GetParam(), std::ios::binary);
    src.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_FALSE(src.empty());
  dir.Write("csstmp.sc", src);
  ASSERT_EQ(RunQuillc(dir.Path(), {"/ch", "csstmp.sc"}), 0);
  std::string err, block;
  ASSERT_TRUE(dir.Read("cscerr.txt", &err));
  ASSERT_EQ(err, "");
  ASSERT_TRUE(dir.Read("csstmp.so", &block));
  // The globals' names: their records follow declaration order.
  auto front = RunFrontEnd(src);
  ASSERT_TRUE(front->Ok());

  RecordingVm vm;
  ASSERT_EQ(vm.Load(block.data(), block.size()), 0);
  std::vector<std::string> wantCalls;
  const std::vector<std::string> lines = Expectations(src);
  ASSERT_FALSE(lines.empty()) << "no expectations";
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string what;
    in >> what;
    std::string rest;
    std::getline(in, rest);
    rest = Trim(rest);
    if (what == "reply") {
      size_t sp = rest.find(' ');
      const VmBuiltin* b = FindVmBuiltin(rest.substr(0, sp));
      ASSERT_NE(b, nullptr);
      std::string cell = rest.substr(sp + 1);
      VmValue v{};
      std::istringstream cs(cell);
      std::string type;
      cs >> type;
      if (type == "int") {
        v.type = VMT_INT;
        cs >> v.i32;
      } else if (type == "double") {
        v.type = VMT_DOUBLE;
        cs >> v.f64;
      } else {
        FAIL() << "reply type " << type;
      }
      vm.replies.emplace_back(b->number, v);
    } else if (what == "run") {
      size_t arrow = rest.find("->");
      ASSERT_NE(arrow, std::string::npos);
      std::istringstream head(rest.substr(0, arrow));
      std::istringstream tail(rest.substr(arrow + 2));
      std::string entry;
      head >> entry;
      int status;
      if (entry == "main") {
        status = vm.Run(vm.MainEntry());
      } else if (entry == "init") {
        status = vm.RunInit();
      } else {
        ASSERT_EQ(entry, "plug");
        int32_t ev;
        head >> ev;
        std::string arg;
        std::getline(head, arg);
        arg = Trim(arg);
        if (!arg.empty() && arg[0] == '"') {
          std::string bytes = Unquote(arg);
          bytes.push_back('\0');
          status = vm.RunPlugEvent(ev, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                bytes.size()));
        } else {
          status = vm.RunPlugEvent(ev, static_cast<uint32_t>(std::stoul(arg)));
        }
      }
      int want;
      tail >> want;
      EXPECT_EQ(status, want);
      std::string acc;
      tail >> acc;
      if (acc == "acc") {
        std::string cell;
        std::getline(tail, cell);
        EXPECT_EQ(CellText(vm.Accumulator()), Trim(cell));
      }
    } else if (what == "global") {
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      std::string want = rest.substr(sp + 1);
      int index = -1;
      size_t br = name.find('[');
      if (br != std::string::npos) {
        index = std::stoi(name.substr(br + 1));
        name.resize(br);
      }
      int g = GlobalIndex(front->program, name);
      ASSERT_GE(g, 0) << name;
      VmValue cell;
      ASSERT_TRUE(vm.Global(static_cast<size_t>(g), &cell));
      if (!want.empty() && want[0] == '"') {
        std::string text;
        ASSERT_TRUE(vm.ReadText(cell.u32, &text));
        EXPECT_EQ(text, Unquote(want));
      } else if (index >= 0) {
        const unsigned base = cell.type & kTypeBaseMask;
        const unsigned w = BaseWidth(base);
        uint32_t left = 0;
        const uint8_t* p = vm.BlockAt(cell.u32 + static_cast<uint32_t>(index) * w, &left);
        ASSERT_TRUE(p != nullptr && left >= w);
        VmValue v{};
        v.type = static_cast<uint8_t>(base);
        std::memcpy(v.raw, p, w);
        EXPECT_EQ(CellText(v), want);
      } else {
        cell.type &= 0x3F;
        EXPECT_EQ(CellText(cell), want);
      }
    } else if (what == "call") {
      wantCalls.push_back(rest);
    } else {
      FAIL() << "unknown expectation";
    }
  }
  EXPECT_FALSE(vm.badCall);
  ASSERT_EQ(vm.calls.size(), wantCalls.size()) << (vm.calls.empty() ? "" : CallText(vm.calls.back()));
  for (size_t i = 0; i < wantCalls.size(); ++i) {
    SCOPED_TRACE(wantCalls[i]);
    const RecordedCall& c = vm.calls[i];
    std::string want = wantCalls[i];
    size_t sp = want.find(' ');
    const VmBuiltin* b = FindVmBuiltin(want.substr(0, sp));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(c.number, b->number) << CallText(c);
    std::vector<std::string> args = sp == std::string::npos ? std::vector<std::string>{}
                                                            : SplitArgs(want.substr(sp + 1));
    ASSERT_EQ(c.cells.size(), args.size()) << CallText(c);
    for (size_t k = 0; k < args.size(); ++k) {
      EXPECT_TRUE(ArgMatches(c.cells[k], c.texts[k], args[k])) << CallText(c) << " / argument " << k;
    }
  }
}

// The editor's two templates, as GBK text with CR LF exactly as it writes
// them, compiled by the program and run through their entries.
TEST(CorpusTemplates, BothTemplatesCompileAndRun) {
  struct Case {
    std::string src;
    bool plug;
  };
  const Case kCases[] = {{OrdinaryTemplate(), false}, {PlugEventTemplate(), true}};
  for (const Case& c : kCases) {
    TempDir dir;
    dir.Write("csstmp.sc", c.src);
    ASSERT_EQ(RunQuillc(dir.Path(), {"/ch", "csstmp.sc"}), 0);
    std::string err, block;
    ASSERT_TRUE(dir.Read("cscerr.txt", &err));
    EXPECT_EQ(err, "");
    ASSERT_TRUE(dir.Read("csstmp.so", &block));
    RecordingVm vm;
    ASSERT_EQ(vm.Load(block.data(), block.size()), 0);
    EXPECT_GT(vm.InitEntry(), 0);
    EXPECT_EQ(vm.PlugEventEntry() > 0, c.plug);
    EXPECT_EQ(vm.RunInit(), kRunEnded);
    EXPECT_EQ(CellText(vm.Accumulator()), "int 0");
    if (c.plug) {
      EXPECT_EQ(vm.RunPlugEvent(110, 0u), kRunEnded);
    } else {
      EXPECT_EQ(vm.Run(vm.MainEntry()), kRunEnded);
    }
    EXPECT_EQ(CellText(vm.Accumulator()), "int 0");
    EXPECT_TRUE(vm.calls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Corpus, ::testing::ValuesIn(CorpusFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param.substr(0, info.param.size() - 3);
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace quill::test
