/*
 * Keeps an encoded image with a rectangle and paints the decoded form onto the rectangle's
 * corners. Reading from an archive or a source file replaces the bytes and drops the decoded
 * image, which EnsureImage then makes again. Code that changes the bytes has to drop it as well,
 * or the old picture stays on screen.
 */
#include "graphics/doc/draw_bitmap.h"

#include "platform/core/archive.h"

namespace {

constexpr size_t kPiece = 4096;

}  // namespace

void CDrawBitmap::Serialize(plat::Archive& ar) {
  CDrawRect::Serialize(ar);
  if (ar.IsStoring()) {
    // Taken from the bytes at every store, so the count written matches the data after it.
    imageSize = static_cast<uint32_t>(imageBytes.size());
    ar << imageSize;
    // 10000 bytes go out as 4096, 4096 and 1808.
    for (size_t at = 0; at < imageBytes.size(); at += kPiece) {
      ar.WriteBytes(imageBytes.data() + at, std::min(kPiece, imageBytes.size() - at));
    }
    return;
  }
  const uint32_t n = ar.Read<uint32_t>();
  // ReadBlock checks the count against the rest of the stream first.
  imageBytes = ar.ReadBlock(n);
  imageSize = n;
  image.reset();
}

// The result is kept even when the bytes did not decode, so they are not tried again at each
// drawing.
int CDrawBitmap::EnsureImage() {
  if (image) return 1;
  if (imageSize == 0 || imageBytes.empty()) return 0;
  image = plat::DecodeImage(imageBytes);
  return 1;
}

int CDrawBitmap::LoadImage(plat::MemFile& source) {
  imageBytes.clear();
  source.SeekToBegin();
  uint8_t piece[kPiece];
  for (;;) {
    const size_t got = source.Read(piece, sizeof piece);
    if (got == 0) break;
    imageBytes.insert(imageBytes.end(), piece, piece + got);
  }
  image.reset();
  imageSize = static_cast<uint32_t>(imageBytes.size());
  return EnsureImage();
}

void CDrawBitmap::GetImageSize(int* width, int* height) const {
  if (!image) {
    *width = 320;
    *height = 240;
    return;
  }
  *width = image->Width();
  *height = image->Height();
}

int CDrawBitmap::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  return HitTestFilledFrame(view, x, y, hit);
}

int CDrawBitmap::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible || !EnsureImage()) return 0;
  // Selected for the drawing's duration like every frame pen, though an
  // image has no outline.
  const plat::Pen pen = FramePen(view);
  if (!pen.IsValid()) return 0;
  const plat::Pen oldPen = dc->SelectPen(pen);
  plat::PointF dest[3];
  // Three corners fix the parallelogram; corner 2 follows from them.
  const int idx[3] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) {
    CFpoint p = corners[idx[i]];
    view.ToView(&p);
    dest[i] = {static_cast<float>(p.x), static_cast<float>(p.y)};
  }
  dc->DrawImage(*image, dest);
  dc->SelectPen(oldPen);
  return DrawBaseStep(dc, view, state);
}
