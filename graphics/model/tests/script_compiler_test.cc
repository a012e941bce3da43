// The compile step against a stand-in compiler built with the tests: what
// the compiler is given, how its messages and code come back, that every
// failure is counted and keeps the old code, that a compiler over its time
// goes with what it started, and that compiles run apart.
#include "graphics/model/script_compiler.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "graphics/doc/draw_obj.h"
#include "graphics/model/tests/tag_windows.h"
#include "graphics/protocol/hmi_request.h"
#include "common/gbk.h"
#include "platform/wnd/wnd_msg.h"
#include "platform/dynlib/dynlib.h"
#include "testsupport/temp_dir.h"

namespace {

const std::string kFake = FAKE_QUILLC;
// Seed for the output block. A failed or skipped compile has to leave exactly these bytes behind,
// so comparing with it shows whether the block was touched.
const std::vector<uint8_t> kOld = {1, 2, 3};

// Literals here are UTF-8 while the compile step reports in GBK, so expected messages are
// converted before the bytes are compared.
std::string Gbk(const char* utf8) { return plat::Utf8ToGbk(utf8); }

// Every compile's folder goes below a folder of the test's own, so the test
// sees that it is made and removed.
class Compile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. The separate flag
    // tells an unset variable from an empty one, so TearDown can restore either state.
    oldTmp_ = old != nullptr ? old : "";
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // The limit is static and outlives the test that lowers it. Resetting it here also covers a
    // test that an ASSERT ends early.
    CScriptCompiler::SetTimeLimit(std::chrono::milliseconds(10000));
  }
  // Entries left in the test's temporary folder.
  int CountEntries() {
    DIR* d = opendir(tmp_.Path().c_str());
    // A count that can't be taken is -1, so a comparison with 0 fails instead of passing by
    // accident.
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
  }
  qel_test::TempDir tmp_{"csc"};
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(Compile, TheCompilerRunsInAPrivateFolderWithExactlyItsArguments) {
  std::vector<uint8_t> block = kOld;
  std::string message;
  ASSERT_EQ(CompileScriptSource("report  with \"quotes\" & $(x)", kFake, &block, &message), 0)
      << message;
  const std::string got(block.begin(), block.end());
  const std::string prefix = kFake + "|/ch|csstmp.sc|" + tmp_.Path() + "qelcsc_";
  // The rest of the folder's name after the prefix is not known here, so the start is compared and
  // the remainder is searched for separately.
  ASSERT_EQ(got.compare(0, prefix.size(), prefix), 0) << got;
  EXPECT_NE(got.find("|stdin-empty|0,1,2,|report  with \"quotes\" & $(x)"), std::string::npos)
      << got;
  EXPECT_EQ(CountEntries(), 0);  // the folder is gone
}

TEST_F(Compile, TwoMessageLinesGiveTwoAndTheReformattedText) {
  std::vector<uint8_t> block = kOld;
  std::string message;
  // A positive result is the number of message lines. The lines are joined by a line feed and two
  // tabs, with no break after the last one.
  EXPECT_EQ(CompileScriptSource("lines", kFake, &block, &message), 2);
  EXPECT_EQ(message, "line one\n\t\tline two");
  EXPECT_EQ(block, kOld);
}

TEST_F(Compile, EmptyMessagesAndAHundredBytesOfCodeGiveTheBlock) {
  std::vector<uint8_t> block = kOld;
  std::string message;
  EXPECT_EQ(CompileScriptSource("ok 100", kFake, &block, &message), 0);
  EXPECT_EQ(block.size(), 100u);
  EXPECT_EQ(message, "");
}

TEST_F(Compile, EveryFailureCountsOneAndKeepsTheOldCode) {
  struct Case {
    const char* source;
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {"ok 5", tmp_.Path() + "no-such-compiler", Gbk("编译器无法启动")},
      {"ok 5", "", Gbk("编译器无法启动")},
      {"nocr", kFake, "only text"},
      {"nomessages", kFake, Gbk("编译器没有生成代码")},
      {"nocode", kFake, Gbk("编译器没有生成代码")},
      {"empty", kFake, Gbk("编译器没有生成代码")},
      {"big", kFake, Gbk("编译器没有生成代码")},
  };
  for (const Case& c : cases) {
    // Seeded afresh for each case, so a block overwritten by one case can't affect the next.
    std::vector<uint8_t> block = kOld;
    std::string message;
    EXPECT_EQ(CompileScriptSource(c.source, c.program, &block, &message), 1) << c.source;
    EXPECT_EQ(message, c.message) << c.source;
    EXPECT_EQ(block, kOld) << c.source;
  }
  EXPECT_EQ(CountEntries(), 0);
}

TEST_F(Compile, AnEmptySourceIsSkipped) {
  std::vector<uint8_t> block = kOld;
  std::string message;
  EXPECT_EQ(CompileScriptSource("", kFake, &block, &message), 0);
  EXPECT_EQ(block, kOld);
  EXPECT_EQ(message, "");
  // The class used directly has to skip an empty source just as the function does.
  CScriptCompiler job("", kFake);
  EXPECT_EQ(job.Compile(&block), 0);
  EXPECT_EQ(job.errorText, "");
}

TEST_F(Compile, ACompilerOverItsTimeIsKilledWithItsChildren) {
  CScriptCompiler::SetTimeLimit(std::chrono::milliseconds(1000));
  const std::string pids = tmp_.Path() + "pids";
  std::vector<uint8_t> block = kOld;
  std::string message;
  EXPECT_EQ(CompileScriptSource("hang " + pids, kFake, &block, &message), 1);
  EXPECT_EQ(message, Gbk("编译超时"));
  EXPECT_EQ(block, kOld);
  std::ifstream f(pids);
  // Zero marks an id that was not read. The assertions below stop the test then, before kill(0, 0)
  // could address the test's own process group.
  pid_t child = 0;
  pid_t grandchild = 0;
  f >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // Signal 0 merely checks that the process exists, and a zombie still does. A failing call
  // therefore shows that the child was waited for.
  EXPECT_NE(kill(child, 0), 0);  // reaped
  // The grandchild got SIGKILL with the group; it is gone or a zombie as
  // soon as the kernel has run it.
  auto running = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is the safe mark. In "42 (sh) S" it is at index 6 and the state letter at index 8.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // The kill takes effect asynchronously, so this polls in steps of 1 ms, up to 2000 times, before
  // the check decides.
  for (int i = 0; i < 2000 && running(grandchild); ++i) usleep(1000);
  EXPECT_FALSE(running(grandchild));
}

TEST_F(Compile, ParallelCompilesStayApart) {
  constexpr int kJobs = 6;
  // Sized before the threads start, so nothing reallocates while they run, and each thread writes
  // just the slot of its own index. The -1 shows a job that stored no result.
  std::vector<std::vector<uint8_t>> blocks(kJobs);
  std::vector<int> errors(kJobs, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      std::string message;
      // Sizes run from 10 to 15, so a job that picked up another's output shows a wrong length.
      errors[i] = CompileScriptSource("ok " + std::to_string(10 + i), kFake, &blocks[i], &message);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(errors[i], 0);
    EXPECT_EQ(blocks[i].size(), static_cast<size_t>(10 + i));
  }
  EXPECT_EQ(CountEntries(), 0);
}

TEST_F(Compile, ObjectsCompileTheirScriptsAndReportFailuresToTheHost) {
  tagwin::NoteWindow rx;

  CDrawObj obj;
  obj.name = "s";
  for (const char* source : {"ok 64", "lines", ""}) {
    auto a = std::make_unique<CAction>();
    a->script->source = source;
    a->script->code.bytes = kOld;
    obj.actions.push_back(std::move(a));
  }
  int errors = 0;
  obj.CompileScripts(rx.hwnd, kFake.c_str(), &errors);
  // Just the second script adds to the count: 0 + 2 + 0.
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(obj.actions[0]->script->code.bytes, std::vector<uint8_t>(64, 'c'));
  EXPECT_EQ(obj.actions[1]->script->code.bytes, kOld);  // failed: the old code stays
  EXPECT_EQ(obj.actions[2]->script->code.bytes, kOld);  // empty source: skipped
  ASSERT_EQ(rx.texts.size(), 1u);
  // The text before the colon is left open here; the end of the notification is what has to match.
  const std::string tail = ":\n\t\tline one\n\t\tline two";
  ASSERT_GE(rx.texts[0].size(), tail.size());
  EXPECT_EQ(rx.texts[0].substr(rx.texts[0].size() - tail.size()), tail);

  // The block reader behind the script's code.
  CBinObj bin;
  bin.bytes = kOld;
  ASSERT_TRUE(tmp_.Write("code.so", "abc"));
  EXPECT_EQ(bin.LoadFile(tmp_ / "code.so"), 1);
  EXPECT_EQ(bin.bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  ASSERT_TRUE(tmp_.Write("empty.so", ""));
  // Unlike a failed compile, loading an empty file discards the bytes held before and returns 0.
  EXPECT_EQ(bin.LoadFile(tmp_ / "empty.so"), 0);
  EXPECT_TRUE(bin.Empty());
}

TEST(CompileText, ReformattingAndCompilerPaths) {
  struct Case {
    std::string in;
    int lines;
    std::string out;
  };
  // Carriage returns are what is counted, and line feeds are dropped: "a\nb" gives 0 lines and
  // "ab". The separator appears only when more text follows, so "a\r" ends without one, while the
  // unfinished "z" is kept but not counted.
  const Case cases[] = {{"", 0, ""},
                        {"a\r\nb\r\n", 2, "a\n\t\tb"},
                        {"a\r", 1, "a"},
                        {"a\nb", 0, "ab"},
                        {"x\r\ny\r\nz", 2, "x\n\t\ty\n\t\tz"}};
  for (const Case& c : cases) {
    // The leading mark proves that the function appends to the string instead of replacing it.
    std::string out = "<";
    EXPECT_EQ(ReformatCompileErrors(c.in, &out), c.lines) << c.in;
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
  // Backslashes become slashes, the .exe ending goes in either case, and a relative path is put
  // below the program's folder. An empty path stays empty and does not turn into that folder.
  EXPECT_EQ(ResolveCompilerPath("sc\\quillc.exe"), plat::ProgramFolder() + "sc/quillc");
  EXPECT_EQ(ResolveCompilerPath("/opt/qel/sc/quillc.EXE"), "/opt/qel/sc/quillc");
  EXPECT_EQ(ResolveCompilerPath("/opt/qel/sc/quillc"), "/opt/qel/sc/quillc");
  EXPECT_EQ(ResolveCompilerPath(""), "");
}

}  // namespace
