// CDrawEllipse (type 8): the ellipse inscribed in a rectangle object's
// frame, filled and outlined like the rectangle and turned with it. Its
// outline and hit test use a closed polygon of 90 points. Archived as
// "CDrawEllipse" with exactly the rectangle's fields.
#pragma once

#include <vector>

#include "graphics/doc/draw_rect.h"

class CDrawEllipse : public CDrawRect {
 public:
  const char* ArchiveClassName() const override { return "CDrawEllipse"; }
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetObjType() override { return kObjEllipse; }

  // The 90 outline points at 0, 4, ..., 356 degrees, turned with the
  // rectangle; the polygon is closed (the last point joins the first).
  void GetOutline(std::vector<CFpoint>* out);
};
