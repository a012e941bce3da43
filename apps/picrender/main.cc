// picrender: a developer's tool that paints a picture file into a PNG,
// headless.
//
//   picrender <picture.ym> <out.png> [--zoom Z]
//
// Exit 0 when the PNG was written; 1 when the picture cannot be read or
// loaded (an archive error names its kind and byte offset), the output
// would be too large or cannot be written (nothing is written then); 2 for
// bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/picrender/render.h"
#include "graphics/model/pic_archive.h"
#include "platform/core/mem_file.h"
#include "platform/qt/qt_backend.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: picrender <picture.ym> <out.png> [--zoom Z]\n");
  return 2;
}

bool ParseZoom(const char* text, double* zoom) {
  char* end = nullptr;
  *zoom = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  double zoom = 1.0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--zoom") == 0) {
      if (++i >= argc || !ParseZoom(argv[i], &zoom)) return Usage();
    } else if (std::strncmp(a, "--zoom=", 7) == 0) {
      if (!ParseZoom(a + 7, &zoom)) return Usage();
    } else if (a[0] == '-' && a[1] != '\0') {
      return Usage();
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2) return Usage();
  const std::string& in = files[0];
  const std::string& out = files[1];

  std::string error;
  CPicObj pic;
  if (!LoadPictureFile(in, &pic, &error)) {
    std::fprintf(stderr, "picrender: %s: %s\n", in.c_str(), error.c_str());
    return 1;
  }
  int32_t w = 0, h = 0;
  if (!picrender::OutputSize(pic, zoom, &w, &h, &error)) {
    std::fprintf(stderr, "picrender: %s: %s\n", in.c_str(), error.c_str());
    return 1;
  }
  plat::InstallQtBackend();
  QImage image(w, h, QImage::Format_RGB32);
  if (image.isNull()) {
    std::fprintf(stderr, "picrender: no memory for a %d x %d image\n", w, h);
    return 1;
  }
  picrender::RenderPicture(pic, zoom, &image);
  std::vector<uint8_t> png;
  if (!picrender::EncodePng(image, &png) || !plat::WriteFileBytes(out, png, &error)) {
    std::fprintf(stderr, "picrender: %s: %s\n", out.c_str(), error.empty() ? "PNG encoding failed" : error.c_str());
    return 1;
  }
  return 0;
}
