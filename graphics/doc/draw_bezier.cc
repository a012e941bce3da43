/*
 * Turns runs of quadratic control points into polylines, and uses those to measure, hit and paint
 * open and closed curves. Box and hit code is shared and gets its points through the virtual
 * Outline, so the closed kind changes both by handing over a list with its first point repeated.
 * Hits on the curve are decided in picture coordinates, hits on handles in view pixels. The open
 * curve maps its control points to the view and then flattens them, while the filled one flattens
 * first and maps each result.
 */
#include "graphics/doc/draw_bezier.h"

#include <algorithm>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_line.h"
#include "platform/core/region.h"
#include "platform/core/sat_int.h"

// Segments share end points: 5 points give segments at k = 0 and 2, so 12 steps yield 28 points. A
// last point that completes no segment is ignored, and fewer than three points leave the result
// empty. The input must not lie inside `out`, which is emptied before the input is read.
void FlattenCurve(const CFpoint* points, int count, int steps, std::vector<CFpoint>& out) {
  out.clear();
  if (steps < 1) return;
  for (int k = 0; k + 2 < count; k += 2) {
    const CFpoint& p0 = points[k];
    const CFpoint& p1 = points[k + 1];
    const CFpoint& p2 = points[k + 2];
    out.push_back(p0);
    for (int i = 0; i < steps; ++i) {
      const double t = static_cast<float>(i) / static_cast<float>(steps);
      // Interpolates along both legs, then between the two results. With P0 (0,0), P1 (10,20), P2
      // (20,0) and t = 0.5, a is (5,10), q is (15,10) and the curve point is (10,10).
      const CFpoint a(p0.x + (p1.x - p0.x) * t, p0.y + (p1.y - p0.y) * t);
      const CFpoint q(p1.x + (p2.x - p1.x) * t, p1.y + (p2.y - p1.y) * t);
      out.emplace_back(a.x + (q.x - a.x) * t, a.y + (q.y - a.y) * t);
    }
    // The loop stops one step short of t = 1, so the end point is appended exactly instead of
    // being computed.
    out.push_back(p2);
  }
}

void CDrawBezier::Outline(std::vector<CFpoint>& out) const {
  FlattenCurve(points.data(), static_cast<int>(points.size()), kSteps, out);
}

void CDrawBezierFill::Outline(std::vector<CFpoint>& out) const {
  out.clear();
  if (points.empty()) return;
  // The last segment returns to point 0 only for an even number of points: 4 become 5 and form two
  // segments, while 3 become 4 and form one that ends at point 2.
  std::vector<CFpoint> closed(points);
  closed.push_back(points.front());
  FlattenCurve(closed.data(), static_cast<int>(closed.size()), kSteps, out);
}

namespace {

// The outline region in picture coordinates, each coordinate truncated.
bool InOutlineRegion(const std::vector<CFpoint>& outline, double x, double y) {
  std::vector<POINT> pts;
  pts.reserve(outline.size());
  for (const CFpoint& p : outline) pts.push_back({plat::SatInt(p.x), plat::SatInt(p.y)});
  return plat::Region(pts).PtInRegion(plat::RoundInt(x), plat::RoundInt(y));
}

}  // namespace

void CDrawBezier::GetPosition(CFrect* out) {
  std::vector<CFpoint> outline;
  Outline(outline);
  BoxOfPoints(outline, out);
}

void CDrawBezier::GetInvalRect(const ViewTransform& view, RECT* out) {
  std::vector<CFpoint> outline;
  Outline(outline);
  CFrect box;
  // The control points can lie well outside the curve, and the tracker draws lines to them, so
  // their box has to be repainted too.
  PointsBox(&box);
  box.Normalize();
  CFrect curve;
  // An empty outline adds nothing (not the origin).
  if (BoxOfPoints(outline, &curve)) {
    box = {std::min(box.left, curve.left), std::min(box.top, curve.top),
           std::max(box.right, curve.right), std::max(box.bottom, curve.bottom)};
  }
  // The line width is added in picture units and so follows the zoom; the 4 added after ToView are
  // pixels at every zoom.
  box.InflateHalf(lineWidth, lineWidth);
  view.ToView(&box);
  box.ToRect(out);
  InflateRectSat(out, 4);
}

// Returns a handle number, 0 for the curve itself or -1 for a miss. Point handles are tried first,
// then the eight frame handles, then the outline, so a handle lying on the curve wins over it.
int CDrawBezier::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  CFpoint v(x, y);
  view.ToView(&v);
  const int32_t px = plat::RoundInt(v.x), py = plat::RoundInt(v.y);
  int h = HitPointHandle(view, px, py);
  for (int n = 1; h < 0 && n <= 8; ++n) {
    RECT box;
    GetHandleRect(view, &box, n);
    if (px >= box.left && px < box.right && py >= box.top && py < box.bottom) h = n;
  }
  if (h < 0) {
    std::vector<CFpoint> outline;
    Outline(outline);
    if (HitRun(outline, x, y, WidthTolerance(lineWidth)) ||
        (IsClosed() && fillMode != 0 && InOutlineRegion(outline, x, y))) {
      h = 0;
    }
  }
  if (h >= 0 && hit) *hit = this;
  return h;
}

int CDrawBezier::HitTestBody(const ViewTransform& /*view*/, double x, double y, CDrawObj** hit) {
  std::vector<CFpoint> outline;
  Outline(outline);
  // A filled closed curve is tested by its region alone here, without the line tolerance that
  // HitTest also grants it.
  const bool on = (IsClosed() && fillMode != 0) ? InOutlineRegion(outline, x, y)
                                                : HitRun(outline, x, y, WidthTolerance(lineWidth));
  if (!on) return -1;
  if (hit) *hit = this;
  return 0;
}

int CDrawBezier::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible || points.empty()) return 0;
  const plat::Pen pen = StylePen(view, StylePens::kAllButSolid, false);
  if (!pen.IsValid()) return 0;
  const plat::Pen old = dc->SelectPen(pen);
  std::vector<CFpoint> shown(points);
  for (CFpoint& p : shown) view.ToView(&p);
  std::vector<CFpoint> flat;
  FlattenCurve(shown.data(), static_cast<int>(shown.size()), kSteps, flat);
  // Per segment: move to P0 (truncated), 12 lines to B(i / 12) (rounded),
  // one to P2 (truncated).
  const size_t per = kSteps + 2;
  // A list too short for one segment gives no flat points, so the loop is skipped and just the
  // base step runs.
  for (size_t s = 0; s + per <= flat.size(); s += per) {
    dc->MoveTo(plat::SatInt(flat[s].x), plat::SatInt(flat[s].y));
    for (size_t i = 1; i <= kSteps; ++i) {
      dc->LineTo(plat::RoundInt(flat[s + i].x), plat::RoundInt(flat[s + i].y));
    }
    // Truncated like the next segment's MoveTo, so neighbouring segments meet on the same pixel.
    dc->LineTo(plat::SatInt(flat[s + per - 1].x), plat::SatInt(flat[s + per - 1].y));
  }
  dc->SelectPen(old);
  return CDrawObj::Draw(dc, view, state);
}

void CDrawBezier::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state == 1 || state == 2) DrawPointAndFrameHandles(dc, view);
  plat::LOGBRUSH lb{plat::BS_SOLID, color, 0};
  const plat::Pen pen =
      plat::ExtCreatePen(plat::PS_GEOMETRIC | plat::PS_DOT | plat::PS_ENDCAP_FLAT, 1, lb);
  const plat::Pen old = dc->SelectPen(pen);
  dc->Polyline(ViewPoints(view));
  dc->SelectPen(old);
}

int CDrawBezierFill::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible || points.empty()) return 0;
  const plat::Pen pen = StylePen(view, StylePens::kAllButSolid, true);
  if (!pen.IsValid()) return 0;
  std::vector<CFpoint> outline;
  Outline(outline);
  // One point, even with its copy appended, forms no segment; leaving here keeps front() below
  // from being called on an empty list.
  if (outline.empty()) return CDrawObj::Draw(dc, view, state);
  const plat::Pen oldPen = dc->SelectPen(pen);
  // Closes the line for Polyline. When the flattened curve ends elsewhere, as with three points,
  // this adds a straight edge back to the start.
  outline.push_back(outline.front());
  std::vector<POINT> ipts;
  std::vector<plat::PointF> fpts;
  ipts.reserve(outline.size());
  fpts.reserve(outline.size());
  // Starts inside out so that the first point sets all four sides.
  RECT box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (const CFpoint& p : outline) {
    CFpoint v = p;
    view.ToView(&v);
    const POINT ip{plat::SatInt(v.x), plat::SatInt(v.y)};
    ipts.push_back(ip);
    fpts.push_back({static_cast<float>(v.x), static_cast<float>(v.y)});
    box = {std::min(box.left, ip.x), std::min(box.top, ip.y), std::max(box.right, ip.x),
           std::max(box.bottom, ip.y)};
  }
  // The fills get the list without the repeated first point, since a polygon closes itself.
  const size_t open = ipts.size() - 1;
  if (fillMode == 1) {
    const plat::Brush old = dc->SelectBrush(plat::CreateSolidBrush(fillColor));
    dc->Polygon(std::span<const POINT>(ipts.data(), open));
    dc->SelectBrush(old);
  } else if (fillMode >= 2 && fillMode <= 5) {
    // Gives the gradient a pixel of margin around the shape: a span of 10..50 becomes 9..51.
    InflateRectSat(&box, 1);
    dc->FillPolygonF(FillModeGradient(fillMode, box, fillColor, fillColor2),
                     std::span<const plat::PointF>(fpts.data(), open));
  }
  // Drawn after the fill, which would otherwise cover the inner half of the line.
  if (color != kNoColor) dc->Polyline(ipts);
  dc->SelectPen(oldPen);
  return CDrawObj::Draw(dc, view, state);
}

int CDrawBezierFill::GetPropList(PropList* list) {
  // The rows use the box of all points, which can be larger than the curve's box that GetPosition
  // returns.
  CFrect box;
  PointsBox(&box);
  return ClosedShapePropList(this, list, box);
}

int CDrawBezierFill::SetProp(int id, intptr_t value) {
  if (CDrawPoly::SetProp(id, value)) return 1;
  return SetFillProp(this, id, value) ? 1 : 0;
}

int CDrawBezierFill::GetActionList(ActList* list) { return ClosedShapeActionList(*this, list); }
