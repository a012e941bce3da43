// quillc: the script compiler program. The editor starts it as
// "<path>  /ch csstmp.sc" in its work folder and waits at most 10 s; then it
// reads cscerr.txt (empty means success) and loads csstmp.so.
//
// The compiled block goes beside the source, under the source's name with
// ".so" in place of its extension (csstmp.sc gives csstmp.so). The messages
// go to cscerr.txt in the current folder, in GBK, one line each ending in
// CR LF, empty on success; and each message also goes to standard error in
// UTF-8. A failed compile leaves no .so behind.
//
// Exit codes: 0 compiled; 1 the script has errors, or a file could not be
// read or written (the message says which and why); 2 a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "script/compiler/qc_lexer.h"
#include "common/cli.h"
#include "common/gbk.h"
#include "common/file_io.h"

namespace {

constexpr char kProg[] = "quillc";
constexpr char kMessageFile[] = "cscerr.txt";

constexpr char kUsage[] =
    "usage: quillc /ch SOURCE\n"
    "  Compiles the script SOURCE into a block for the picture's script machine,\n"
    "  written beside SOURCE under its name with .so in place of its extension\n"
    "  (csstmp.sc gives csstmp.so). The messages go to cscerr.txt in the current\n"
    "  folder (GBK, one per CR LF line, empty on success) and to standard error.\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Exit status: 0 compiled, 1 the script has errors or a file could not be\n"
    "read or written, 2 a bad command line.\n";

// The message file and the compiled block go into place whole, so a reader
// never sees half of one. No sync: the files only live until the editor has
// read them, and a lost one means compiling again. A failed write keeps its
// cause in errno.
constexpr plat::WriteFileOptions kUnsynced{0644, true, false};

// The messages of one run: each line is shown on standard error at once
// and kept for the message file.
class Messages {
 public:
  explicit Messages(std::string source) : source_(std::move(source)) {}

  // A message of the compiler about the script.
  void Script(const std::string& utf8) {
    fprintf(stderr, "%s: %s\n", source_.c_str(), utf8.c_str());
    file_ += plat::Utf8ToGbk(utf8) + "\r\n";
  }
  // A message about a file: "quillc: <what> <path>: <cause>".
  void FileError(const char* what_utf8, const std::string& path, int err) {
    const std::string line = std::string(kProg) + ": " + what_utf8 + " " + path + ": " + strerror(err);
    fprintf(stderr, "%s\n", line.c_str());
    file_ += plat::Utf8ToGbk(line) + "\r\n";
  }
  // Replaces the message file with the lines so far (none: empty). A
  // failure is reported on standard error only; false then.
  bool Store() {
    if (plat::WriteFileBytes(kMessageFile, std::string_view(file_), nullptr, kUnsynced)) return true;
    fprintf(stderr, "%s: cannot write %s: %s\n", kProg, kMessageFile, strerror(errno));
    return false;
  }

 private:
  std::string source_;
  std::string file_;
};

bool IsSwitch(std::string_view a) {
  return a.size() == 3 && (a[0] == '/' || a[0] == '-') && (a[1] == 'c' || a[1] == 'C') && (a[2] == 'h' || a[2] == 'H');
}

// The output's path: the source's folder and file name, the extension
// replaced by ".so".
std::string OutputPath(const std::string& source) {
  const size_t slash = source.find_last_of('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = source.rfind('.');
  std::string out = source;
  if (dot != std::string::npos && dot > name_at) out.resize(dot);
  return out + ".so";
}

// Reads at most one byte more than a source may hold, so that the front end
// reports an oversized source instead of this program reading gigabytes.
// False with errno set (EISDIR for a folder, EINVAL for another kind of
// file that is not a regular one).
bool ReadSource(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool stat_ok = fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    const int err = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = err;
    return false;
  }
  out->clear();
  char buf[65536];
  while (out->size() <= quill::kMaxSourceBytes) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The whole command line is read before any file is touched.
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
    if (a.size() > 1 && a[0] == '-' && !IsSwitch(a)) return qelcli::UnknownOption(kProg, a, kUsage);
    words.push_back(a);
  }
  if (words.empty()) return qelcli::UsageError(kProg, "", kUsage);
  if (!IsSwitch(words[0])) return qelcli::UsageError(kProg, "the first argument must be /ch", kUsage);
  if (words.size() != 2 || words[1].empty()) return qelcli::UsageError(kProg, "one source file is expected after /ch", kUsage);

  const std::string source_path(words[1]);
  const std::string output = OutputPath(source_path);
  if (output == source_path) return qelcli::UsageError(kProg, "the source must not be named *.so: the output would replace it", kUsage);

  Messages msgs(source_path);
  // Whatever happens next, no earlier output may pass for this compile's.
  if (unlink(output.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    msgs.FileError("不能删除旧的输出文件", output, errno);
    msgs.Store();
    return qelcli::kExitFailed;
  }
  // Should this run die half way, the message file must not read as
  // success. When it cannot be written at all the compile still runs, so
  // that its messages reach standard error, but it yields no output.
  const std::string unfinished = plat::Utf8ToGbk("quillc: 编译没有完成") + "\r\n";
  const bool message_file_ok = plat::WriteFileBytes(kMessageFile, std::string_view(unfinished), nullptr, kUnsynced);
  if (!message_file_ok) fprintf(stderr, "%s: cannot write %s: %s\n", kProg, kMessageFile, strerror(errno));

  std::string source;
  if (!ReadSource(source_path, &source)) {
    msgs.FileError("不能读源文件", source_path, errno);
    if (message_file_ok) msgs.Store();
    return qelcli::kExitFailed;
  }
  quill::CompileOutput out = quill::CompileScript(source);
  if (!out.ok) {
    for (const std::string& line : out.front->diags.Lines()) msgs.Script(line);
    if (message_file_ok) msgs.Store();
    return qelcli::kExitFailed;
  }
  if (!message_file_ok) return qelcli::kExitFailed;
  if (!plat::WriteFileBytes(output, out.block, nullptr, kUnsynced)) {
    msgs.FileError("不能写输出文件", output, errno);
    msgs.Store();
    return qelcli::kExitFailed;
  }
  if (!msgs.Store()) {
    unlink(output.c_str());
    return qelcli::kExitFailed;
  }
  return qelcli::kExitOk;
}
