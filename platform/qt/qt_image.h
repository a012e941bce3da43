// The decoded pixels of this backend, as QtDc draws them.
#pragma once

#include <QImage>

#include "platform/gdi/image.h"

namespace plat {

struct QtImagePixels : ImagePixels {
  explicit QtImagePixels(QImage img) : image(std::move(img)) {}
  QImage image;  // Format_ARGB32_Premultiplied
};

}  // namespace plat
