/*
 * Runs the external script compiler on a source text and turns the outcome into byte code or
 * counted error lines. CompileScriptSource makes one CScriptCompiler job, whose Compile writes the
 * source to a fresh folder, runs the program there and reads back its messages and code. The text
 * of a failed job passes through ReformatCompileErrors, whose count becomes the result. Jobs on
 * different threads share just the time limit, which is atomic.
 */
#include "graphics/model/script_compiler.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/gbk.h"
#include "common/file_io.h"
#include "platform/core/process.h"
#include "platform/dynlib/dynlib.h"

namespace {

std::atomic<long long> g_limitMs{10000};

// The compiler's messages are read up to this much; a compiler that writes
// more is broken, and the editor shows a page of them at most.
constexpr size_t kMaxErrorBytes = size_t{1} << 20;

// The reference is to one buffer per thread that the next call overwrites, so callers copy it at
// once.
const std::string& Line(const char* utf8) {
  // Texts of the three failures without compiler messages, GBK with CR LF.
  static thread_local std::string text;
  text = plat::Utf8ToGbk(utf8) + "\r\n";
  return text;
}
const char* const kNotStarted = "编译器无法启动";
const char* const kTimedOut = "编译超时";
const char* const kNoCode = "编译器没有生成代码";

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string root = (t != nullptr && t[0] == '/') ? t : "/tmp";
  if (root.back() != '/') root += '/';
  return root;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // The result is ignored and 0 returned so that one entry that cannot be removed does not stop
  // the walk.
  remove(path);
  return 0;
}

void RemoveFolder(const std::string& path) {
  // FTW_DEPTH visits contents before their folder, which can only be removed empty. FTW_PHYS keeps
  // the walk from following symbolic links out of the folder.
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

bool WriteNewFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  return close(fd) == 0;
}

// The whole message file in pieces of 1024 bytes, at most kMaxErrorBytes;
// false when it cannot be opened.
bool ReadMessages(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char piece[1024];
  for (;;) {
    ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(piece, static_cast<size_t>(n));
    if (out->size() >= kMaxErrorBytes) {
      out->resize(kMaxErrorBytes);
      break;
    }
  }
  close(fd);
  return true;
}

}  // namespace

void CScriptCompiler::SetTimeLimit(std::chrono::milliseconds limit) { g_limitMs = limit.count(); }
std::chrono::milliseconds CScriptCompiler::TimeLimit() {
  return std::chrono::milliseconds(g_limitMs.load());
}

std::string ResolveCompilerPath(const std::string& path) {
  if (path.empty()) return {};
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // The size test keeps a bare ".exe" from becoming an empty name.
  if (p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".exe") == 0) p.resize(p.size() - 4);
  // Backslashes are already converted, so "\sc\quillc.exe" counts as absolute and gives
  // "/sc/quillc".
  if (p[0] == '/') return p;
  const std::string folder = plat::ProgramFolder();
  return folder.empty() ? std::string() : folder + p;
}

int CScriptCompiler::Compile(std::vector<uint8_t>* block) {
  errorText.clear();
  secondText.clear();
  if (source.empty()) return 0;

  const std::string program = ResolveCompilerPath(compilerPath);
  std::string folder = TempRoot() + "qelcsc_XXXXXX";
  // An empty program stops the test before mkdtemp, so no folder is left behind. On success
  // mkdtemp has written the real name over the X's in folder.
  if (program.empty() || mkdtemp(folder.data()) == nullptr) {
    errorText = Line(kNotStarted);
    return 0;
  }
  workFolder = folder;
  int result = 0;
  const std::string dir = folder + "/";
  if (!WriteNewFile(dir + "csstmp.sc", source)) {
    errorText = Line(kNotStarted);
  } else {
    // The source is named without a folder because the process runs inside the private one.
    const plat::ProcessResult run =
        plat::RunProcess({program, "/ch", "csstmp.sc"}, folder, TimeLimit());
    std::string messages;
    if (run.outcome == plat::ProcessResult::Outcome::kStartFailed) {
      errorText = Line(kNotStarted);
    } else if (run.outcome == plat::ProcessResult::Outcome::kTimedOut) {
      errorText = Line(kTimedOut);
    } else if (!ReadMessages(dir + "cscerr.txt", &messages)) {
      errorText = Line(kNoCode);
    } else if (messages.empty()) {
      // Success needs a message file that exists and is empty, plus code that loads. The code is
      // read into a local vector so that a failed load leaves *block alone.
      std::vector<uint8_t> code;
      if (LoadCompiledFile(dir + "csstmp.so", &code)) {
        *block = std::move(code);
        result = 1;
      } else {
        errorText = Line(kNoCode);
      }
    } else {
      errorText = std::move(messages);
      // A message without a line end still counts as one error.
      if (errorText.find('\r') == std::string::npos) errorText += "\r\n";
    }
  }
  // Every path after mkdtemp comes through here, so an early return added above would leave the
  // folder behind.
  RemoveFolder(folder);
  workFolder.clear();
  return result;
}

int ReformatCompileErrors(const std::string& errorText, std::string* out) {
  int lines = 0;
  const size_t n = errorText.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = errorText[i];
    if (c == '\r') {
      ++lines;
      // For "a\r\nb\r\n" n is 6: the CR at 1 starts a new indented line, the CR at 4 is only
      // counted. The output is "a\n\t\tb" and the result 2.
      if (i + 2 < n) out->append("\n\t\t");
    } else if (c != '\n') {
      out->push_back(c);
    }
  }
  return lines;
}

int CompileScriptSource(const std::string& source, const std::string& compilerPath,
                        std::vector<uint8_t>* block, std::string* message) {
  if (source.empty()) return 0;
  CScriptCompiler job(source, compilerPath);
  // Compile returns 1 for success, while this function returns 0 errors. A failed job's text holds
  // at least one CR, so a failure never counts as 0.
  if (job.Compile(block) == 1) return 0;
  return ReformatCompileErrors(job.errorText, message);
}
