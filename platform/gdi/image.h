// Decoded images and the backend hooks of the drawing interface.
//
// Image bytes come from picture files and are untrusted. Decoding belongs
// to the painter backend, which installs its decoder at start; without one
// (engines, model tests) every image is undecodable. Either way decoding
// always yields an Image: an undecodable one has the size 0 x 0 and draws
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace plat {

class Dc;

// The backend's decoded pixels; only the backend that made them reads them.
class ImagePixels {
 public:
  virtual ~ImagePixels() = default;
};

class Image {
 public:
  Image() = default;  // undecodable, 0 x 0
  Image(int32_t width, int32_t height, std::shared_ptr<const ImagePixels> pixels);

  // False for an image that could not be decoded; it then draws nothing.
  bool IsDecoded() const { return pixels_ != nullptr; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  const ImagePixels* Pixels() const { return pixels_.get(); }

  bool operator==(const Image& o) const {
    return pixels_ == o.pixels_ && width_ == o.width_ && height_ == o.height_;
  }
  // "image/WxH" or "image/none".
  std::string Describe() const;

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::shared_ptr<const ImagePixels> pixels_;
};

// Decodes an image file's bytes with the installed decoder.
Image DecodeImage(std::span<const uint8_t> bytes);

// A device context for measuring text (GetDC of a window): the installed
// backend's, or a RecordDc with its fixed metrics when none is installed.
std::unique_ptr<Dc> CreateMeasureDc();

// Backend installation; both hooks may be replaced and reset (null).
using ImageDecoderFn = Image (*)(std::span<const uint8_t> bytes);
using MeasureDcFn = std::unique_ptr<Dc> (*)();
void SetImageDecoder(ImageDecoderFn fn);
void SetMeasureDcFactory(MeasureDcFn fn);

}  // namespace plat
