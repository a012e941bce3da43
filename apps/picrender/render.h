// Painting a whole picture offscreen: the background, then the picture in
// its own paint order (CPicObj::Paint), through QtDc.
#pragma once

#include <QImage>
#include <cstdint>
#include <string>
#include <vector>

#include "graphics/doc/pic_obj.h"

namespace picrender {

// The largest output side in pixels.
inline constexpr int32_t kMaxSide = 8192;

// The picture's size at the zoom in pixels; false with a message for a
// zoom that is not a positive finite number, a picture without area, or a
// size above kMaxSide.
bool OutputSize(const CPicObj& pic, double zoom, int32_t* width, int32_t* height,
                std::string* error);
// Paints the picture at the zoom into the image (Format_RGB32 of the
// output size). The objects keep the zoom set on them.
void RenderPicture(CPicObj& pic, double zoom, QImage* image);
// The image as PNG bytes; false when encoding fails.
bool EncodePng(const QImage& image, std::vector<uint8_t>* out);

}  // namespace picrender
