// picrender: a developer's tool that paints a picture file into a PNG,
// headless.
//
//   picrender <picture.ym> <out.png> [--zoom Z]
//
// Exit 0 when the PNG was written; 1 when the picture cannot be read or
// loaded (an archive error names its kind and byte offset), the output is
// the picture itself, would be too large or cannot be written (nothing is
// written then); 2 for a bad command line. Every failure is one line on
// standard error naming the file and the cause.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "apps/picrender/render.h"
#include "common/cli.h"
#include "graphics/model/pic_archive.h"
#include "platform/core/mem_file.h"
#include "platform/qt/qt_backend.h"

namespace {

constexpr char kProg[] = "picrender";

constexpr char kUsage[] =
    "usage: picrender PICTURE.ym OUT.png [--zoom Z]\n"
    "  Paints the picture file into a PNG, at its own size times the zoom\n"
    "  (default 1; at most 8192 x 8192 pixels). The output never replaces the\n"
    "  picture.\n"
    "  --zoom Z   a positive number\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Exit status: 0 written, 1 the picture could not be read or painted or the\n"
    "PNG could not be written, 2 a bad command line.\n";

bool ParseZoom(const char* text, double* zoom) {
  char* end = nullptr;
  *zoom = std::strtod(text, &end);
  return end != text && *end == '\0';
}

int Fail(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", kProg, path.c_str(), why.c_str());
  return qelcli::kExitFailed;
}

// The picture can be opened for reading and is a regular file; else the
// cause, as the system words it.
bool CheckInput(const std::string& path, struct stat* st, std::string* why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  const bool stat_ok = fstat(fd, st) == 0;
  const int err = errno;
  close(fd);
  if (!stat_ok) *why = strerror(err);
  else if (S_ISDIR(st->st_mode)) *why = strerror(EISDIR);
  else if (!S_ISREG(st->st_mode)) *why = "not a regular file";
  else return true;
  return false;
}

// The output may be written: its folder takes new files, and it is not a
// folder and not the picture itself under another name (the same file by a
// link, a hard link or another path). Checked before the painting starts.
bool CheckOutput(const std::string& path, const struct stat& input, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) {
      *why = "is the input picture; the output never replaces it";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      *why = strerror(EISDIR);
      return false;
    }
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    *why = strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  double zoom = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
    if (a == "--zoom") {
      if (++i >= argc || !ParseZoom(argv[i], &zoom)) return qelcli::UsageError(kProg, "--zoom needs a number", kUsage);
    } else if (a.substr(0, 7) == "--zoom=") {
      if (!ParseZoom(argv[i] + 7, &zoom)) return qelcli::UsageError(kProg, "--zoom needs a number", kUsage);
    } else if (a.size() > 1 && a[0] == '-') {
      return qelcli::UnknownOption(kProg, a, kUsage);
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2) return qelcli::UsageError(kProg, "a picture and an output file are expected", kUsage);
  const std::string& in = files[0];
  const std::string& out = files[1];

  struct stat in_stat {};
  std::string why;
  if (!CheckInput(in, &in_stat, &why)) return Fail(in, why);
  if (!CheckOutput(out, in_stat, &why)) return Fail(out, why);

  std::string error;
  CPicObj pic;
  if (!LoadPictureFile(in, &pic, &error)) return Fail(in, error);
  int32_t w = 0, h = 0;
  if (!picrender::OutputSize(pic, zoom, &w, &h, &error)) return Fail(in, error);
  plat::InstallQtBackend();
  QImage image(w, h, QImage::Format_RGB32);
  if (image.isNull()) return Fail(out, "no memory for a " + std::to_string(w) + " x " + std::to_string(h) + " image");
  picrender::RenderPicture(pic, zoom, &image);
  std::vector<uint8_t> png;
  if (!picrender::EncodePng(image, &png)) return Fail(out, "PNG encoding failed");
  if (!plat::WriteFileBytes(out, png, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProg, error.c_str());
    return qelcli::kExitFailed;
  }
  return qelcli::kExitOk;
}
