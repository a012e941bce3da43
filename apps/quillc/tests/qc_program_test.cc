// The quillc program as the editor runs it: the command line, the three
// files of a compile, exit codes, and every message code through the
// message file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/quillc/qc_compile.h"
#include "apps/quillc/tests/qc_spawn.h"
#include "apps/quillc/tests/qc_test_util.h"
#include "platform/core/gbk.h"

namespace quill::test {
namespace {

const std::vector<std::string> kEditorArgs = {"/ch", "csstmp.sc"};

// Every line ends in CR LF and nothing follows the last.
bool AllLinesCrLf(const std::string& text) {
  if (text.empty() || text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
  }
  return true;
}

TEST(QuillcProgram, CompilesIntoTheWorkFolder) {
  TempDir dir;
  const std::string src = OrdinaryTemplate();
  dir.Write("csstmp.sc", src);
  dir.Write("cscerr.txt", "old message\r\n");
  ASSERT_EQ(RunQuillc(dir.Path(), kEditorArgs), 0);
  std::string err, block;
  ASSERT_TRUE(dir.Read("cscerr.txt", &err));
  EXPECT_EQ(err, "");
  ASSERT_TRUE(dir.Read("csstmp.so", &block));
  CompileOutput in = CompileScript(src);
  ASSERT_TRUE(in.ok);
  EXPECT_EQ(block, std::string(in.block.begin(), in.block.end()));
  // It reads and writes nothing else: no temporary file stays behind.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cscerr.txt", "csstmp.sc", "csstmp.so"}));

  // The same source always gives the same bytes.
  ASSERT_EQ(RunQuillc(dir.Path(), kEditorArgs), 0);
  std::string again;
  ASSERT_TRUE(dir.Read("csstmp.so", &again));
  EXPECT_EQ(again, block);
}

TEST(QuillcProgram, OutputIsNamedAfterTheSource) {
  TempDir dir;
  dir.Write("pump.script", "int main() { return 1; }");
  ASSERT_EQ(RunQuillc(dir.Path(), {"-CH", "pump.script"}), 0);
  EXPECT_TRUE(dir.Exists("pump.so"));
  dir.Write("b.sc", "int main() { return 2; }");
  ASSERT_EQ(RunQuillc(dir.Path(), {"/cH", "b.sc"}), 0);
  EXPECT_TRUE(dir.Exists("b.so"));
}

TEST(QuillcProgram, BadCommandLinesAndFilesGiveExitTwo) {
  const std::vector<std::vector<std::string>> kLines = {
      {}, {"/ch"}, {"/c", "csstmp.sc"}, {"ch", "csstmp.sc"}, {"/ch", "csstmp.sc", "extra"}, {"/ch", ""},
      {"/ch", "missing.sc"}, {"/ch", "."},
  };
  for (const auto& args : kLines) {
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0] + " " + (args.size() > 1 ? args[1] : ""));
    TempDir dir;
    dir.Write("csstmp.sc", "int main() { return 0; }");
    EXPECT_EQ(RunQuillc(dir.Path(), args), 2);
    std::string err;
    ASSERT_TRUE(dir.Read("cscerr.txt", &err));
    EXPECT_TRUE(AllLinesCrLf(err)) << err;
    EXPECT_FALSE(dir.Exists("csstmp.so"));
  }
}

// Each message code through the real program: its line in cscerr.txt, exit
// 1, and no csstmp.so even where a stale one stood.
TEST(QuillcProgram, EachMessageCodeGivesItsLineAndNoOutput) {
  std::vector<DiagCase> cases = DiagnosticCases();
  // Found only by code generation: a block larger than a picture holds.
  cases.push_back({"char big[4194304];\nint main() {\nreturn 0; }", 2, Err::kBlockTooLarge, 1});
  for (const DiagCase& c : cases) {
    SCOPED_TRACE(c.src);
    TempDir dir;
    dir.Write("csstmp.sc", c.src);
    dir.Write("csstmp.so", "stale");
    int rc = RunQuillc(dir.Path(), kEditorArgs);
    std::string err;
    ASSERT_TRUE(dir.Read("cscerr.txt", &err));
    if (c.count < 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(err, "");
      EXPECT_TRUE(dir.Exists("csstmp.so"));
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(dir.Exists("csstmp.so"));
    ASSERT_TRUE(AllLinesCrLf(err)) << err;
    char head[48];
    std::snprintf(head, sizeof head, "第%u行 E%03u: ", c.line, static_cast<unsigned>(c.code));
    EXPECT_EQ(plat::GbkToUtf8(err).rfind(head, 0), 0u) << plat::GbkToUtf8(err);
    if (c.count > 0) {
      size_t lines = 0;
      for (char ch : err) lines += ch == '\n';
      EXPECT_EQ(lines, static_cast<size_t>(c.count));
    }
  }
}

TEST(QuillcProgram, TooManyMessagesEndWithTheStopLine) {
  std::string src = "int main() {\n";
  for (int i = 0; i < 101; ++i) src += "x" + std::to_string(i) + " = 1;\n";
  src += "return 0; }\n";
  TempDir dir;
  dir.Write("csstmp.sc", src);
  EXPECT_EQ(RunQuillc(dir.Path(), kEditorArgs), 1);
  std::string err;
  ASSERT_TRUE(dir.Read("cscerr.txt", &err));
  ASSERT_TRUE(AllLinesCrLf(err));
  size_t lines = 0;
  for (char ch : err) lines += ch == '\n';
  EXPECT_EQ(lines, 101u);
  EXPECT_NE(plat::GbkToUtf8(err).find("错误太多,停止编译\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quill::test
