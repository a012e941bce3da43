// quillc: the script compiler program. The editor starts it as
// "<path>  /ch csstmp.sc" in its work folder and waits at most 10 s; then it
// reads cscerr.txt (empty means success) and loads csstmp.so.
//
// Exit codes: 0 compiled, 1 the script has errors, 2 a usage or file error.
// Every outcome leaves its messages in cscerr.txt, one line each, CR LF; a
// failed compile leaves no <stem>.so behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "apps/quillc/qc_compile.h"
#include "apps/quillc/qc_lexer.h"
#include "platform/core/gbk.h"

namespace {

constexpr char kMessageFile[] = "cscerr.txt";

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes a whole file under a temporary name and renames it into place, so
// a reader never sees half of it. No sync: the files only live until the
// editor has read them, and a lost one means compiling again.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size);
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool WriteMessages(const std::string& text) { return WriteFileAtomic(kMessageFile, text.data(), text.size()); }

// A usage or file error: one message line, exit code 2.
int Fail(const std::string& utf8) {
  WriteMessages(plat::Utf8ToGbk("quillc: " + utf8) + "\r\n");
  return 2;
}

bool IsSwitch(std::string_view a) {
  return a.size() == 3 && (a[0] == '/' || a[0] == '-') && (a[1] == 'c' || a[1] == 'C') && (a[2] == 'h' || a[2] == 'H');
}

// The output's name: the source's file name without its extension, plus
// ".so", in the current folder.
std::string OutputName(const std::string& source) {
  size_t slash = source.find_last_of("/\\");
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name + ".so";
}

// Reads at most one byte more than a source may hold, so that the front end
// reports an oversized source instead of this program reading gigabytes.
bool ReadSource(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  while (out->size() <= quill::kMaxSourceBytes) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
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
  if (argc != 3 || !IsSwitch(argv[1]) || argv[2][0] == '\0') {
    return Fail("用法: quillc /ch <源文件>");
  }
  const std::string source_path = argv[2];
  const std::string output = OutputName(source_path);
  // Whatever happens next, no earlier output may pass for this compile's.
  if (unlink(output.c_str()) != 0 && errno != ENOENT) return Fail("不能删除旧的 " + output);
  // Should this run die half way, the message file must not read as success.
  if (!WriteMessages(plat::Utf8ToGbk("quillc: 编译没有完成") + "\r\n")) return 2;
  std::string source;
  if (!ReadSource(source_path, &source)) return Fail("不能读源文件 " + source_path);
  quill::CompileOutput out = quill::CompileScript(source);
  if (!out.ok) {
    if (!WriteMessages(out.messages)) return 2;
    return 1;
  }
  if (!WriteFileAtomic(output, out.block.data(), out.block.size())) return Fail("不能写 " + output);
  if (!WriteMessages("")) {
    unlink(output.c_str());
    return 2;
  }
  return 0;
}
