// CDrawBitmap (type 12): an image file kept byte for byte inside the object
// and the picture file, decoded on first need and drawn stretched onto the
// rectangle's frame (corners 0, 1 and 3 give the image's upper-left,
// upper-right and lower-left corners, so it turns and mirrors with it).
//
// Archived as "CDrawBitmap": the rectangle's fields, the byte count N (u32),
// then the N bytes of the file. A count beyond the rest of the stream is an
// archive error before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graphics/doc/draw_rect.h"
#include "common/mem_file.h"
#include "platform/gdi/image.h"

class CDrawBitmap : public CDrawRect {
 public:
  std::vector<uint8_t> imageBytes;  // the file's bytes exactly as read
  uint32_t imageSize = 0;
  // Made at the first need; undecodable bytes still make one (0 x 0, it
  // draws nothing).
  std::optional<plat::Image> image;

  const char* ArchiveClassName() const override { return "CDrawBitmap"; }
  void Serialize(plat::Archive& ar) override;
  // Handles, then the corners' region whatever the fill mode.
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetObjType() override { return kObjImage; }

  // Takes the whole source file (read from its start in pieces of 4096
  // bytes) and decodes it; nonzero when an image object exists.
  int LoadImage(plat::MemFile& source);
  // The decoded size; (320, 240) while no image object exists.
  void GetImageSize(int* width, int* height) const;
  // Decodes the bytes once; nonzero when an image object exists (0 without
  // bytes).
  int EnsureImage();
};
