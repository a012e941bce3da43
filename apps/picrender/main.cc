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
#include "graphics/doc/pic_archive.h"
#include "common/file_io.h"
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

  std::string why;
  if (!plat::CheckInputFile(in, &why)) return Fail(in, why);
  if (!plat::CheckOutputFile(out, &why, in)) return Fail(out, why);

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
