/*
 * Works in three steps that share nothing but their arguments: OutputSize yields a checked size,
 * the caller makes an image of that size, RenderPicture fills it and EncodePng turns it into
 * bytes.
 */
#include "apps/picrender/render.h"

#include <QBuffer>
#include <QByteArray>
#include <cmath>

#include "platform/qt/qt_dc.h"

namespace picrender {

bool OutputSize(const CPicObj& pic, double zoom, int32_t* width, int32_t* height,
                std::string* error) {
  if (!std::isfinite(zoom) || zoom <= 0.0) {
    *error = "the zoom must be a positive number";
    return false;
  }
  const double w = std::floor(pic.width * zoom);
  const double h = std::floor(pic.height * zoom);
  // Sides are rounded down, so 3 units at zoom 0.3 give 0.9, then 0, and are refused.
  if (!(w >= 1.0) || !(h >= 1.0)) {
    *error = "the picture has no area at this zoom";
    return false;
  }
  // Compared as doubles, before the int32_t casts below, since casting a value out of range is
  // undefined; fmin guards the message's casts likewise.
  if (w > kMaxSide || h > kMaxSide) {
    *error = "the output would be " + std::to_string(static_cast<int64_t>(std::fmin(w, 1e15))) + " x " +
             std::to_string(static_cast<int64_t>(std::fmin(h, 1e15))) +
             " pixels; at most 8192 x 8192 are written";
    return false;
  }
  *width = static_cast<int32_t>(w);
  *height = static_cast<int32_t>(h);
  return true;
}

void RenderPicture(CPicObj& pic, double zoom, QImage* image) {
  plat::QtDc dc(image);
  dc.FillSolidRect({0, 0, image->width(), image->height()}, pic.backColor);
  pic.Paint(&dc, ViewTransform{zoom, 0, 0});
}

bool EncodePng(const QImage& image, std::vector<uint8_t>* out) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace picrender
