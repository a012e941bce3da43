// The image decoder: the five formats it reads, the ones it refuses by
// content, and hostile bytes (oversized headers, a decompression bomb,
// random and mutated files) that must come back undecodable, never as a
// crash or a huge allocation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/gdi/image.h"
#include "platform/qt/qt_backend.h"
#include "platform/qt/qt_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const QImage& img, const char* format) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  EXPECT_TRUE(img.save(&buf, format)) << format;
  return Bytes(out.begin(), out.end());
}

QImage Sample(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::white);
  img.setPixel(0, 0, qRgb(255, 0, 0));
  return img;
}

void PutU32BE(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// One PNG chunk with its CRC.
void Chunk(Bytes& png, const char* type, const Bytes& data) {
  PutU32BE(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  PutU32BE(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A greyscale PNG of w x h at the bit depth whose rows are all zero,
// deflated as one stream (a 20000 x 20000 one-bit image is 50 MB of rows
// in a few tens of kilobytes).
Bytes ZeroPng(uint32_t w, uint32_t h, uint8_t depth) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  PutU32BE(ihdr, w);
  PutU32BE(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, 0, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  const size_t rowBytes = 1 + (static_cast<size_t>(w) * depth + 7) / 8;
  const Bytes row(rowBytes, 0);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes idat;
  uint8_t out[65536];
  for (uint32_t y = 0; y < h; ++y) {
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == h ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      deflate(&z, flush);
      idat.insert(idat.end(), out, out + (sizeof out - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  Chunk(png, "IDAT", idat);
  Chunk(png, "IEND", {});
  return png;
}

TEST(QtImage, ReadsTheFiveFormatsByContent) {
  const QImage src = Sample(7, 5);
  const char* formats[] = {"BMP", "PNG", "JPEG", "TIFF"};
  for (const char* f : formats) {
    const plat::Image img = plat::DecodeImage(Encode(src, f));
    ASSERT_TRUE(img.IsDecoded()) << f;
    EXPECT_EQ(img.Width(), 7) << f;
    EXPECT_EQ(img.Height(), 5) << f;
  }
  // A 1 x 1 GIF written out by hand (Qt has no GIF writer).
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF,
                     0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};
  const plat::Image g = plat::DecodeImage(gif);
  EXPECT_TRUE(g.IsDecoded());
  EXPECT_EQ(g.Width(), 1);
  // The decoded pixels keep the file's orientation.
  const plat::Image png = plat::DecodeImage(Encode(src, "PNG"));
  const auto* px = dynamic_cast<const plat::QtImagePixels*>(png.Pixels());
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px->image.pixel(0, 0), qRgb(255, 0, 0));
}

TEST(QtImage, OtherFormatsAndMetafilesAreUndecodable) {
  const QImage src = Sample(4, 4);
  for (const char* f : {"XPM", "PPM", "ICO"}) {
    const Bytes bytes = Encode(src, f);
    ASSERT_FALSE(bytes.empty()) << f;
    const plat::Image img = plat::DecodeImage(bytes);
    EXPECT_FALSE(img.IsDecoded()) << f;
    EXPECT_EQ(img.Width(), 0) << f;
    EXPECT_EQ(img.Height(), 0) << f;
  }
  // The start of a placeable WMF and of an EMF.
  const Bytes wmf = {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0, 0, 0, 0x20, 3, 0x58, 2, 0xE8, 3, 0, 0, 0, 0, 0, 0};
  Bytes emf(88, 0);
  emf[0] = 1;
  std::memcpy(&emf[40], " EMF", 4);
  EXPECT_FALSE(plat::DecodeImage(wmf).IsDecoded());
  EXPECT_FALSE(plat::DecodeImage(emf).IsDecoded());
  EXPECT_FALSE(plat::DecodeImage({}).IsDecoded());
}

TEST(QtImageHostile, OversizedHeadersAndBombsDecodeToNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"header claims 16384 x 16385", ZeroPng(16384, 16385, 1)},
      {"20000 x 20000 bomb", ZeroPng(20000, 20000, 1)},
      {"8000 x 8000 beyond the allocation limit", ZeroPng(8000, 8000, 1)},
  };
  for (const Case& c : cases) {
    const plat::Image img = plat::DecodeImage(c.bytes);
    EXPECT_FALSE(img.IsDecoded()) << c.what;
    EXPECT_EQ(img.Width(), 0) << c.what;
  }
  // Within the limits the same construction decodes.
  const plat::Image small = plat::DecodeImage(ZeroPng(3000, 2000, 1));
  EXPECT_TRUE(small.IsDecoded());
  EXPECT_EQ(small.Width(), 3000);
  // A header cut off after its size.
  Bytes cut = ZeroPng(10, 10, 8);
  cut.resize(30);
  EXPECT_FALSE(plat::DecodeImage(cut).IsDecoded());
}

TEST(QtImageHostile, RandomAndMutatedBytesOnlyEverGiveCleanResults) {
  std::mt19937 rng(16);
  for (int i = 0; i < 200; ++i) {
    Bytes junk(1 + rng() % 600);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    const plat::Image img = plat::DecodeImage(junk);
    EXPECT_FALSE(img.IsDecoded());
  }
  const QImage src = Sample(16, 12);
  for (const char* f : {"PNG", "BMP", "JPEG", "TIFF"}) {
    const Bytes good = Encode(src, f);
    for (int i = 0; i < 150; ++i) {
      Bytes m = good;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0) m.resize(rng() % m.size());
      const plat::Image img = plat::DecodeImage(m);
      if (img.IsDecoded()) {
        EXPECT_GT(img.Width(), 0);
        EXPECT_LE(img.Width(), plat::kMaxImageSide);
        EXPECT_LE(img.Height(), plat::kMaxImageSide);
        EXPECT_LE(int64_t{img.Width()} * img.Height() * 4, int64_t{plat::kMaxImageMegabytes} << 20);
      }
    }
  }
}

}  // namespace
