// The Qt 6 painter backend of the drawing interface.
//
// InstallQtBackend() is called once by every program that paints and by the
// pixel tests: it makes sure a QGuiApplication exists (headless, on the
// offscreen platform, unless the program made its own or QT_QPA_PLATFORM
// says otherwise), sets the image reader's allocation limit and installs
// the image decoder and the measuring context of this backend.
#pragma once

#include <cstdint>
#include <span>

#include "platform/gdi/image.h"

namespace plat {

void InstallQtBackend();

// Image bytes as the decoder reads them: the format is taken from the
// content and must be BMP, JPEG, GIF, PNG or TIFF; at most kMaxImageSide
// pixels a side and kMaxImageBytes of decoded pixels. Anything else (EMF
// and WMF included) is undecodable.
inline constexpr int32_t kMaxImageSide = 16384;
inline constexpr int kMaxImageMegabytes = 64;
Image DecodeImageQt(std::span<const uint8_t> bytes);

}  // namespace plat
