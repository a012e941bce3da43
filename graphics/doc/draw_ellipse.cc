/*
 * Builds an ellipse as a turned polygon from the rectangle's corners, size and rotation, and uses
 * it for hits and for the outline. The fill does not use the polygon: it is a true ellipse drawn
 * in the rectangle's own upright frame.
 */
#include "graphics/doc/draw_ellipse.h"

#include <cmath>

#include "platform/core/region.h"
#include "platform/core/sat_int.h"

void CDrawEllipse::GetOutline(std::vector<CFpoint>* out) {
  out->clear();
  out->reserve(90);
  const CFpoint m((corners[0].x + corners[2].x) * 0.5, (corners[0].y + corners[2].y) * 0.5);
  const double a = GetWidth() / 2;
  const double b = GetHeight() / 2;
  const CFpoint r = Rotation();
  for (int d = 0; d < 360; d += 4) {
    // For a centre at (0,0), width 200, height 100 and no rotation, 60 degrees gives (50, 43.3),
    // the sixteenth point.
    const double rad = d * kPi / 180.0;
    CFpoint p;
    RotateAbout(&p, m.x, m.y, m.x + a * std::cos(rad), m.y + b * std::sin(rad), r);
    out->push_back(p);
  }
}

int CDrawEllipse::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  // Called without `hit`, because a 0 from the rectangle may still be rejected below; a handle
  // number is final.
  const int frame = CDrawRect::HitTest(view, x, y, nullptr);
  if (frame >= 1) {
    if (hit) *hit = this;
    return frame;
  }
  std::vector<CFpoint> outline;
  GetOutline(&outline);
  const double tol = EdgeTolerance(lineWidth);
  int result = -1;
  for (size_t i = 0; i < outline.size(); ++i) {
    const CFpoint& a = outline[i];
    // The modulo joins the last point to the first.
    const CFpoint& b = outline[(i + 1) % outline.size()];
    if (HitSegment(a.x, a.y, b.x, b.y, x, y, tol) == 0) {
      result = 0;
      break;
    }
  }
  if (result < 0) {
    if (fillMode == 0) {
      // Unfilled: its frame rectangle's edges count as well.
      result = frame;
    } else {
      // The rectangle's own answer is dropped here, so a point in its corner but outside the
      // ellipse misses.
      std::vector<POINT> pts;
      pts.reserve(outline.size());
      for (const CFpoint& p : outline) pts.push_back({plat::SatInt(p.x), plat::SatInt(p.y)});
      if (plat::Region(pts).PtInRegion(plat::SatInt(x), plat::SatInt(y))) result = 0;
    }
  }
  if (result == 0 && hit) *hit = this;
  return result;
}

int CDrawEllipse::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible) return 0;
  const plat::Pen pen = FramePen(view);
  if (!pen.IsValid()) return 0;
  const plat::Pen oldPen = dc->SelectPen(pen);
  {
    // This block ends the frame's life before the outline is drawn: the fill uses coordinates from
    // 0,0 to W,H, the outline points are already turned and in view pixels.
    RectFrame frame(dc, *this, view);
    if (frame.ok) {
      const RECT box{0, 0, frame.W, frame.H};
      const plat::PlusBrush brush =
          fillMode == 1 ? plat::PlusBrush::Solid(plat::ColorRefToArgb(fillColor))
                        : FillModeGradient(fillMode, box, fillColor, fillColor2);
      // Without a valid brush the ellipse stays unfilled, but its outline is still drawn.
      if (brush.IsValid()) {
        dc->FillEllipseF(brush, {0.0f, 0.0f, static_cast<float>(frame.W), static_cast<float>(frame.H)});
      }
    }
  }
  if (color != kNoColor) {
    std::vector<CFpoint> outline;
    GetOutline(&outline);
    std::vector<POINT> pts;
    pts.reserve(outline.size() + 1);
    for (CFpoint p : outline) {
      view.ToView(&p);
      pts.push_back({plat::SatInt(p.x), plat::SatInt(p.y)});
    }
    pts.push_back(pts.front());
    dc->Polyline(pts);
  }
  dc->SelectPen(oldPen);
  return DrawBaseStep(dc, view, state);
}
