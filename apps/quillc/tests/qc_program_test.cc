// The quillc program as the editor runs it: the command line, the three
// files of a compile, exit codes, file faults, every message code through
// the message file and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "apps/quillc/tests/qc_spawn.h"
#include "script/compiler/tests/qc_test_util.h"
#include "common/cli.h"
#include "common/gbk.h"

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
  // Beside the source, wherever it lies; the message file stays in the
  // current folder.
  ASSERT_EQ(mkdir(dir.File("v1.scripts").c_str(), 0755), 0);
  dir.Write("v1.scripts/pump.sc", "int main() { return 1; }");
  dir.Write("v1.scripts/valve", "int main() { return 1; }");
  ASSERT_EQ(RunQuillc(dir.Path(), {"/ch", "v1.scripts/pump.sc"}), 0);
  ASSERT_EQ(RunQuillc(dir.Path(), {"/ch", dir.File("v1.scripts/valve")}), 0);
  EXPECT_TRUE(dir.Exists("v1.scripts/pump.so"));
  EXPECT_TRUE(dir.Exists("v1.scripts/valve.so"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"b.sc", "b.so", "cscerr.txt", "pump.script", "pump.so", "v1.scripts"}));
}

// A folder the compiler's user may write in (the tests may run as root,
// and the compiler then runs as an unprivileged user).
void OpenToAll(const TempDir& dir) { ASSERT_EQ(chmod(dir.Dir().c_str(), 0777), 0); }

struct LineCase {
  std::vector<std::string> args;
  int rc;
  const char* out_starts;  // standard output begins with this
  const char* err_starts;  // standard error begins with this
};

// Command lines the program refuses or answers without compiling: nothing
// in the work folder is touched, not even the message file.
TEST(QuillcProgram, CommandLineIsReadBeforeAnyFile) {
  const std::string version = std::string("quillc ") + qelcli::kVersion + "\n";
  const LineCase kCases[] = {
      {{}, 2, "", "usage: quillc /ch SOURCE\n"},
      {{"--help"}, 0, "usage: quillc /ch SOURCE\n", ""},
      {{"-h"}, 0, "usage: quillc /ch SOURCE\n", ""},
      {{"/ch", "csstmp.sc", "--help"}, 0, "usage: quillc /ch SOURCE\n", ""},
      {{"--version"}, 0, version.c_str(), ""},
      {{"--bogus"}, 2, "", "quillc: unknown option '--bogus'\nusage: quillc /ch SOURCE\n"},
      {{"/ch", "csstmp.sc", "-x"}, 2, "", "quillc: unknown option '-x'\nusage:"},
      {{"/ch"}, 2, "", "quillc: one source file is expected after /ch\nusage:"},
      {{"/ch", ""}, 2, "", "quillc: one source file is expected after /ch\nusage:"},
      {{"/ch", "csstmp.sc", "extra"}, 2, "", "quillc: one source file is expected after /ch\nusage:"},
      {{"/c", "csstmp.sc"}, 2, "", "quillc: the first argument must be /ch\nusage:"},
      {{"csstmp.sc"}, 2, "", "quillc: the first argument must be /ch\nusage:"},
      // The output would replace the source.
      {{"/ch", "old.so"}, 2, "", "quillc: the source must not be named *.so: the output would replace it\n"},
  };
  for (const LineCase& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    TempDir dir;
    OpenToAll(dir);
    ASSERT_TRUE(dir.Write("csstmp.sc", "int main() { return 0; }"));
    ASSERT_TRUE(dir.Write("old.so", "int main() { return 0; }"));
    const QuillcRun run = RunQuillcCaught(dir.Path(), c.args);
    EXPECT_EQ(run.rc, c.rc) << run.err;
    EXPECT_EQ(run.out.rfind(c.out_starts, 0), 0u) << run.out;
    EXPECT_EQ(run.err.rfind(c.err_starts, 0), 0u) << run.err;
    if (c.out_starts[0] == '\0') {
      EXPECT_EQ(run.out, "");
    }
    if (c.err_starts[0] == '\0') {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"csstmp.sc", "old.so"}));
    EXPECT_EQ(dir.Read("old.so"), "int main() { return 0; }");
  }
}

struct FileCase {
  const char* what;
  const char* source;  // the argument after /ch
  const char* line;    // the one message, on standard error and in cscerr.txt
};

// A source that cannot be read: one line naming the file and the cause, on
// standard error and in the message file; exit 1 and no output.
TEST(QuillcProgram, UnreadableSourceIsNamedWithItsCause) {
  const FileCase kCases[] = {
      {"missing", "missing.sc", "quillc: 不能读源文件 missing.sc: No such file or directory"},
      {"a folder", "folder.sc", "quillc: 不能读源文件 folder.sc: Is a directory"},
      {"no read right", "secret.sc", "quillc: 不能读源文件 secret.sc: Permission denied"},
      {"under a file", "plain.sc/x.sc", "quillc: 不能读源文件 plain.sc/x.sc: Not a directory"},
  };
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    OpenToAll(dir);
    ASSERT_EQ(mkdir(dir.File("folder.sc").c_str(), 0755), 0);
    ASSERT_TRUE(dir.Write("secret.sc", "int main() { return 0; }"));
    ASSERT_EQ(chmod(dir.File("secret.sc").c_str(), 0), 0);
    ASSERT_TRUE(dir.Write("plain.sc", "int main() { return 0; }"));
    const QuillcRun run = RunQuillcCaught(dir.Path(), {"/ch", c.source});
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(c.line) + "\n");
    EXPECT_EQ(plat::GbkToUtf8(dir.Read("cscerr.txt")), std::string(c.line) + "\r\n");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"cscerr.txt", "folder.sc", "plain.sc", "secret.sc"}));
  }
}

// The work folder cannot be written: no message file, so the messages
// reach standard error only, the exit code says failure and no output is
// left, even for a clean script (a stale message file would be read).
TEST(QuillcProgram, UnwritableWorkFolderStillReportsOnStandardError) {
  struct Case {
    const char* what;
    const char* source;
    const char* err;
  } kCases[] = {
      {"clean script", "int main() { return 0; }", "quillc: cannot write cscerr.txt: Permission denied\n"},
      {"faulty script", "int main() {\nreturn x; }",
       "quillc: cannot write cscerr.txt: Permission denied\n"
       "csstmp.sc: 第2行 E030: 未声明的名字: x\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.Write("csstmp.sc", c.source));
    ASSERT_EQ(chmod(dir.Dir().c_str(), geteuid() == 0 ? 0755 : 0555), 0);
    const QuillcRun run = RunQuillcCaught(dir.Path(), kEditorArgs);
    ASSERT_EQ(chmod(dir.Dir().c_str(), 0755), 0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"csstmp.sc"}));
  }
}

// The source lies in a folder that cannot be written, the work folder can:
// the output cannot go beside the source; the message file says so.
TEST(QuillcProgram, UnwritableOutputFolderIsReported) {
  TempDir dir;
  OpenToAll(dir);
  ASSERT_EQ(mkdir(dir.File("ro").c_str(), 0755), 0);
  ASSERT_TRUE(dir.Write("ro/pump.sc", "int main() { return 0; }"));
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.File("ro").c_str(), 0555), 0);
  }
  const QuillcRun run = RunQuillcCaught(dir.Path(), {"/ch", "ro/pump.sc"});
  chmod(dir.File("ro").c_str(), 0755);
  const std::string line = "quillc: 不能写输出文件 ro/pump.so: Permission denied";
  EXPECT_EQ(run.rc, 1);
  EXPECT_EQ(run.err, line + "\n");
  EXPECT_EQ(plat::GbkToUtf8(dir.Read("cscerr.txt")), line + "\r\n");
  EXPECT_FALSE(dir.Exists("ro/pump.so"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"cscerr.txt", "ro"}));
}

// Every message goes to standard error too, in UTF-8 and after the source's
// name, line for line as the message file has it in GBK.
TEST(QuillcProgram, MessagesReachStandardErrorInUtf8) {
  TempDir dir;
  OpenToAll(dir);
  ASSERT_TRUE(dir.Write("csstmp.sc", ToGbkCrLf("int main() {\nint a = b;\nreturn c; }")));
  const QuillcRun run = RunQuillcCaught(dir.Path(), kEditorArgs);
  EXPECT_EQ(run.rc, 1);
  EXPECT_EQ(run.out, "");
  const std::string file = dir.Read("cscerr.txt");
  EXPECT_EQ(plat::GbkToUtf8(file),
            "第2行 E030: 未声明的名字: b\r\n"
            "第3行 E030: 未声明的名字: c\r\n");
  EXPECT_EQ(run.err,
            "csstmp.sc: 第2行 E030: 未声明的名字: b\n"
            "csstmp.sc: 第3行 E030: 未声明的名字: c\n");

  // A clean compile says nothing and empties the message file.
  ASSERT_TRUE(dir.Write("csstmp.sc", "int main() { return 0; }"));
  const QuillcRun ok = RunQuillcCaught(dir.Path(), kEditorArgs);
  EXPECT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(dir.Read("cscerr.txt"), "");
  EXPECT_TRUE(dir.Exists("csstmp.so"));
}

// A block over 4 MiB is reported on the declaration that, in source order,
// pushed it past the limit: a global's data or a function's code.
TEST(QuillcProgram, OversizedBlockNamesTheDeclarationThatPassedTheLimit) {
  std::string long_fn = "int f(int x) {\n";
  for (int i = 0; i < 40; ++i) long_fn += "x = x * 3 + 1;\n";
  long_fn += "return x; }\n";
  const struct {
    const char* what;
    std::string src;
    uint32_t line;
  } kCases[] = {
      {"a global first", "char big[4194304];\nint main() {\nreturn 0; }", 1},
      {"a global after others", "int a;\nint b[10];\nchar big[4194304];\nint main() {\nreturn 0; }", 3},
      {"a global after main", "int main() {\nreturn 0; }\nint a;\nchar big[4194304];", 4},
      {"two globals, the second passes", "char one[3000000];\nint main() {\nreturn 0; }\nchar two[2000000];", 4},
      {"a function after a global that fits", "char big[4194000];\n" + long_fn + "int main() {\nreturn f(1); }", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    OpenToAll(dir);
    ASSERT_TRUE(dir.Write("csstmp.sc", c.src));
    const QuillcRun run = RunQuillcCaught(dir.Path(), kEditorArgs);
    EXPECT_EQ(run.rc, 1);
    char want[64];
    std::snprintf(want, sizeof want, "第%u行 E090: 编译后的脚本超过 4 MiB\r\n", c.line);
    EXPECT_EQ(plat::GbkToUtf8(dir.Read("cscerr.txt")), want);
    EXPECT_FALSE(dir.Exists("csstmp.so"));
  }
}

// Each message code through the real program: its line in cscerr.txt, exit
// 1, and no csstmp.so even where a stale one stood.
TEST(QuillcProgram, EachMessageCodeGivesItsLineAndNoOutput) {
  std::vector<DiagCase> cases = DiagnosticCases();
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
