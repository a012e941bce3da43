/*
 * Routes image decoding and the making of measuring contexts through two process-wide atomic
 * hooks, with a fallback for each while its hook is null.
 */
#include "platform/gdi/image.h"

#include <atomic>

#include "platform/gdi/dc.h"

namespace plat {
namespace {

std::atomic<ImageDecoderFn> g_decoder{nullptr};
std::atomic<MeasureDcFn> g_measureDc{nullptr};

}  // namespace

// Members are initialised in declaration order, so both sizes test pixels before it is moved from.
// Null pixels force 0 x 0.
Image::Image(int32_t width, int32_t height, std::shared_ptr<const ImagePixels> pixels)
    : width_(pixels ? width : 0), height_(pixels ? height : 0), pixels_(std::move(pixels)) {}

std::string Image::Describe() const {
  if (!IsDecoded()) return "image/none";
  return "image/" + std::to_string(width_) + "x" + std::to_string(height_);
}

Image DecodeImage(std::span<const uint8_t> bytes) {
  ImageDecoderFn fn = g_decoder.load();
  if (fn == nullptr || bytes.empty()) return Image();
  return fn(bytes);
}

std::unique_ptr<Dc> CreateMeasureDc() {
  MeasureDcFn fn = g_measureDc.load();
  if (fn != nullptr) {
    // A factory that returns null also ends in the RecordDc fallback.
    if (auto dc = fn()) return dc;
  }
  return std::make_unique<RecordDc>();
}

void SetImageDecoder(ImageDecoderFn fn) { g_decoder.store(fn); }
void SetMeasureDcFactory(MeasureDcFn fn) { g_measureDc.store(fn); }

}  // namespace plat
