// CDrawPipe (type 10): a thick polyline of at most 10 points shaded like a
// cylinder: the centre line in the centre colour (fillColor), then for
// every view pixel of the half width two offset polylines stepping towards
// the edge colour (color), with mitred inner and curved outer corners.
// Archived as the point list followed by pipeWidth (32 bits).
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/doc/draw_poly.h"

class CDrawPipe : public CDrawPoly {
 public:
  // However wide a stored pipe claims to be, a paint draws at most this
  // many pixels of half width (each one a pair of polylines).
  static constexpr int32_t kMaxHalfWidth = 512;

  CDrawPipe() {
    maxPoints = 10;
    color = 0x666666;
  }

  int32_t pipeWidth = 15;  // picture units; stored as given

  const char* ArchiveClassName() const override { return "CDrawPipe"; }
  void Serialize(plat::Archive& ar) override;
  // The point-list hit test with the pipe's tolerance pipeWidth / 2 + 1.
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjPipe; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;

  // Half width in view pixels, (int)(pipeWidth * zoom + 0.5) / 2, capped.
  int32_t HalfWidth(double zoom) const;
  // Entry k of 0..h: the centre colour stepped towards the edge colour per
  // channel, base + k * (edge - base) / h; entry h is the edge colour.
  std::vector<COLORREF> ColorRamp(int32_t h) const;
  // Both sides of the pipe offset by x view pixels: two points (start,
  // end) per segment whose ends differ; degenerate segments are left out.
  void OffsetSegments(const ViewTransform& view, double x, std::vector<CFpoint>& sideA,
                      std::vector<CFpoint>& sideB) const;
  // One side's offset segments joined into one polyline: mitre points on
  // the inner side of a bend, a 5-step curve on the outer side.
  void JoinSide(double zoom, const std::vector<CFpoint>& side, std::vector<CFpoint>& out) const;
};
