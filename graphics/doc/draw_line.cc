/*
 * Points are kept in picture coordinates and converted to pixels for drawing and for handle hits.
 * Hit tests return a negative number for a miss and try handles before edges, and edges before the
 * filled inside. The draw methods select a pen, paint, restore the device context and then hand
 * over to CDrawObj::Draw. Property rows and SetProp form a pair: one lists the current values, the
 * other takes an edited value back by the same id. The closed-shape functions at the end take any
 * CDrawObj, so other closed shapes can share the rows and fills.
 */
#include "graphics/doc/draw_line.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "graphics/doc/draw_helpers.h"
#include "platform/core/archive.h"
#include "common/gbk.h"
#include "platform/core/region.h"
#include "platform/core/sat_int.h"

// ---- line ----

int CDrawLine::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  // Handles have a fixed pixel size, so they are tested in view pixels, while the segment below is
  // tested in picture units with the original x and y.
  CFpoint v(x, y);
  view.ToView(&v);
  int h = HitPointHandle(view, plat::RoundInt(v.x), plat::RoundInt(v.y));
  // HitSegment reports a hit as 0. The body is tried only when no handle answered, so an end point
  // can still be grabbed where the line lies under it.
  if (h < 0 && points.size() >= 2 &&
      HitSegment(points[0].x, points[0].y, points[1].x, points[1].y, x, y,
                 WidthTolerance(lineWidth)) == 0) {
    h = 0;
  }
  if (h >= 0 && hit) *hit = this;
  return h;
}

void CDrawLine::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state != 1 && state != 2) return;
  for (size_t i = 0; i < points.size(); ++i) {
    // The same truncating conversion as in the arrow's Draw, so the boxes centre on the end pixels
    // of its shaft.
    const POINT v = ViewTrunc(view, points[i]);
    if (i == 0) {
      FillHandleBox(dc, v.x, v.y, kHandleLight, kHandleDark);
    } else {
      FillHandleBox(dc, v.x, v.y, kHandleDark, kHandleLight);
    }
  }
}

int CDrawLine::GetActionList(ActList* list) {
  return FillActionList(*this, list, {2, 9, 4, 7, 5, 6, 101, 102, 103, 0});
}

void CDrawLine::SetPointerAngle(double degrees) {
  if (points.size() < 2) return;
  double sc[2];
  DegToSinCos(degrees, sc);
  const CFpoint pair(sc[0], sc[1]);
  // The angle is absolute, and the length comes from the present points. Setting 90 twice
  // therefore leaves the line at 90, not at 180.
  PointAtAngle(&points[1], points[0].x, points[0].y, points[1].x, points[1].y, pair);
}

// ---- arrow ----

void CDrawArrow::Serialize(plat::Archive& ar) {
  // The point list comes first and the two integers follow, size before angle. This is the stored
  // layout, so both branches must keep the same order.
  CDrawPoly::Serialize(ar);
  if (ar.IsStoring()) {
    ar << arrowSize << arrowAngle;
  } else {
    ar >> arrowSize >> arrowAngle;
  }
}

void CDrawArrow::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect box;
  GetPosition(&box);
  box.Normalize();
  // InflateHalf adds half of its argument on each side, so a size of 18 gives 54 and a margin of
  // 27 units. The barb ends lie only 18 units from the tip, which leaves room for the outline of
  // the head.
  const int32_t head = plat::SatInt(3.0 * arrowSize);
  box.InflateHalf(head, head);
  box.InflateHalf(lineWidth, lineWidth);
  view.ToView(&box);
  box.ToRect(out);
  InflateRectSat(out, 4);
}

bool CDrawArrow::Barbs(CFpoint* b1, CFpoint* b2) const {
  if (points.size() < 2) return false;
  const CFpoint& s = points[0];
  const CFpoint& e = points[1];
  const double len = std::hypot(s.x - e.x, s.y - e.y);
  // Written as a negated comparison so that a NaN length fails too. Infinite lengths are refused
  // separately, as dividing by one would lose the direction.
  if (!(len >= 1e-6) || !std::isfinite(len)) return false;
  // The unit vector points from the tip back to the start, and each barb is this vector turned by
  // the angle and scaled. For a line from (0, 0) to (100, 0) with size 18 and angle 15, the barbs
  // are about (82.6, -4.7) and (82.6, 4.7).
  const double dx = (s.x - e.x) / len, dy = (s.y - e.y) / len;
  const double th = arrowAngle * kPi / 180.0;
  const double c = std::cos(th), sn = std::sin(th);
  // R(+th) turns clockwise on the screen (y grows downwards).
  *b1 = {e.x + arrowSize * (dx * c - dy * sn), e.y + arrowSize * (dx * sn + dy * c)};
  *b2 = {e.x + arrowSize * (dx * c + dy * sn), e.y + arrowSize * (-dx * sn + dy * c)};
  return true;
}

int CDrawArrow::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible || points.size() < 2) return 0;
  const plat::Pen pen = StylePen(view, StylePens::kAllButSolid, false);
  // Nothing has been selected yet, so this exit has nothing to restore.
  if (!pen.IsValid()) return 0;
  const plat::Pen oldPen = dc->SelectPen(pen);
  const POINT s = ViewTrunc(view, points[0]);
  const POINT e = ViewTrunc(view, points[1]);
  dc->MoveTo(s.x, s.y);
  dc->LineTo(e.x, e.y);
  CFpoint b1, b2;
  if (Barbs(&b1, &b2)) {
    // The shaft's pen is still selected, so the head is outlined with it and filled in the line
    // colour.
    const POINT head[3] = {e, ViewTrunc(view, b1), ViewTrunc(view, b2)};
    const plat::Brush oldBrush = dc->SelectBrush(plat::CreateSolidBrush(color));
    dc->Polygon(head);
    dc->SelectBrush(oldBrush);
  }
  // Restored before the base draws, so that it finds the device context as the caller passed it.
  dc->SelectPen(oldPen);
  return CDrawObj::Draw(dc, view, state);
}

int CDrawArrow::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  AddLineRows(list);
  // Only the minimum is flagged for the size; its upper bound depends on the line's length and is
  // applied in SetProp.
  AddPropRow(list, kPropArrowSize, kKindHasMin, arrowSize, 5, 100);
  AddPropRow(list, kPropArrowAngle, kKindHasMin | kKindHasMax, arrowAngle, 5, 45);
  CFrect box;
  PointsBox(&box);
  AddTopRows(list, box);
  return list->count;
}

int CDrawArrow::SetProp(int id, intptr_t value) {
  if (CDrawPoly::SetProp(id, value)) return 1;
  const int32_t v = static_cast<int32_t>(value);
  if (id == kPropArrowSize) {
    // The id is still reported as handled, but without two points there is no length to limit the
    // size by, so the value stays as it was.
    if (points.size() < 2) return 1;
    const int32_t len = plat::SatInt(
        PointDistance(points[0].x, points[0].y, points[1].x, points[1].y));
    arrowSize = std::max(std::min(v, len), 3);
    return 1;
  }
  if (id == kPropArrowAngle) {
    arrowAngle = std::clamp(v, 5, 45);
    return 1;
  }
  return 0;
}

// ---- polygon ----

namespace {

// The region of points truncated toward zero, tested at a pixel.
bool InTruncRegion(const std::vector<POINT>& pts, int32_t px, int32_t py) {
  return plat::Region(pts).PtInRegion(px, py);
}

}  // namespace

int CDrawPolygon::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  int h = CDrawPoly::HitTest(view, x, y, hit);
  if (h >= 0) return h;
  const size_t n = points.size();
  // The closing edge from the last point back to the first is not stored in the point list, so it
  // is tested here.
  if (n >= 2 && HitSegment(points[n - 1].x, points[n - 1].y, points[0].x, points[0].y, x, y,
                           WidthTolerance(lineWidth)) == 0) {
    h = 0;
  } else if (fillMode != 0 && n >= 3) {
    // The inside counts only for a filled polygon. It is tested in view pixels, so the region
    // follows the shape as it appears at the current zoom.
    const std::vector<POINT> pts = ViewPoints(view);
    CFpoint v(x, y);
    view.ToView(&v);
    if (InTruncRegion(pts, plat::RoundInt(v.x), plat::RoundInt(v.y))) h = 0;
  }
  if (h >= 0 && hit) *hit = this;
  return h;
}

int CDrawPolygon::HitTestBody(const ViewTransform& /*view*/, double x, double y, CDrawObj** hit) {
  // Unlike HitTest, this ignores the fill mode, so an unfilled polygon also answers inside. It
  // works in whole picture units whatever the zoom; a polygon whose points all truncate to the
  // same unit has an empty region and is never hit.
  if (points.size() < 3) return -1;
  std::vector<POINT> pts;
  pts.reserve(points.size());
  for (const CFpoint& p : points) pts.push_back({plat::SatInt(p.x), plat::SatInt(p.y)});
  if (!InTruncRegion(pts, plat::SatInt(x), plat::SatInt(y))) return -1;
  if (hit) *hit = this;
  return 0;
}

plat::Brush FillModeBrush(int32_t fillMode, COLORREF color) {
  plat::LOGBRUSH lb;
  lb.lbColor = color;
  // Mode 1003 gives hatch index 3, and mode 100 gives brush style 0. Draw calls this only for
  // modes from 100 up, so neither subtraction goes below zero there.
  if (fillMode >= 1000) {
    lb.lbStyle = plat::BS_HATCHED;
    lb.lbHatch = static_cast<uint32_t>(fillMode - 1000);
  } else {
    lb.lbStyle = static_cast<uint32_t>(fillMode - 100);
    lb.lbHatch = 0;
  }
  return plat::CreateBrushIndirect(lb);
}

int CDrawPolygon::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  const size_t n = points.size();
  if (!visible || n < 2) return 0;
  // With `border` set, kNoColor yields a pen that leaves no mark. The fills below need this,
  // because Polygon also outlines with the selected pen.
  const plat::Pen pen = StylePen(view, StylePens::kOneToFour, true);
  if (!pen.IsValid()) return 0;
  const plat::Pen oldPen = dc->SelectPen(pen);
  // Points live on the heap: their number comes from the file.
  std::vector<POINT> ipts;
  std::vector<plat::PointF> fpts;
  ipts.reserve(n + 1);
  fpts.reserve(n);
  for (const CFpoint& p : points) {
    // Two versions of the points are built: whole pixels for the outline and brush fills, and
    // fractional ones for the gradient fill.
    ipts.push_back(ViewTrunc(view, p));
    CFpoint v = p;
    view.ToView(&v);
    fpts.push_back({static_cast<float>(v.x), static_cast<float>(v.y)});
  }
  // Polyline does not close its figure, so the first point is repeated for it. Polygon closes by
  // itself and gets the first n points through `open`, a view that is valid only while ipts is not
  // reallocated.
  ipts.push_back(ipts.front());
  const std::span<const POINT> open(ipts.data(), n);

  if (fillMode == 1) {
    const plat::Brush old = dc->SelectBrush(plat::CreateSolidBrush(fillColor));
    dc->Polygon(open);
    dc->SelectBrush(old);
  } else if (fillMode >= 2 && fillMode <= 5) {
    CFrect box;
    GetPosition(&box);
    box.Normalize();
    // One extra picture unit on each side keeps the outer points off the ends of the gradient. It
    // also gives a flat polygon some extent: a height of 0 becomes 2 units before zooming.
    box = {box.left - 1, box.top - 1, box.right + 1, box.bottom + 1};
    view.ToView(&box);
    RECT r;
    box.ToRect(&r);
    // A gradient without extent (a tiny polygon at a small zoom) fills
    // nothing; the outline still draws.
    dc->FillPolygonF(FillModeGradient(fillMode, r, fillColor, fillColor2), fpts);
  } else if (fillMode >= 100) {
    const plat::Brush brush = FillModeBrush(fillMode, fillColor);
    // A refused brush skips only the fill. Modes 0 and 6 to 99 match no branch and likewise leave
    // just the outline.
    if (brush.IsValid()) {
      const plat::Brush old = dc->SelectBrush(brush);
      dc->Polygon(open);
      dc->SelectBrush(old);
    }
  }
  // The outline comes after the fill, which would otherwise cover its inner half.
  if (color != kNoColor) dc->Polyline(ipts);
  dc->SelectPen(oldPen);
  return CDrawObj::Draw(dc, view, state);
}

PropItem& AddLabelledRow(PropList* list, int id, uint32_t kind, intptr_t value, int32_t min,
                         int32_t max, const std::string& label) {
  PropItem& it = AddPropRow(list, id, kind, value, min, max);
  // Clears whatever label the row already holds. string::copy writes no terminator, so the zeros
  // left behind, including the last byte, end the text.
  std::fill(std::begin(it.label), std::end(it.label), '\0');
  label.copy(it.label, sizeof(it.label) - 1);
  return it;
}

void AddBorderFillRows(CDrawObj* obj, PropList* list) {
  // Labels of their own, in the code page the host shows.
  static const std::string kBorder = plat::Utf8ToGbk("边框颜色");
  static const std::string kFill = plat::Utf8ToGbk("填充颜色");
  AddLabelledRow(list, kPropColor, kKindColor, static_cast<intptr_t>(obj->color), 1, 0, kBorder);
  // Style and width have no effect without a border, so their rows are left out. The set of rows
  // depends on the current values, and a list must be built again after the border colour or fill
  // mode changes.
  if (obj->color != kNoColor) {
    AddPropRow(list, kPropLineStyle, kKindLineStyle, obj->lineStyle);
    AddPropRow(list, kPropLineWidth, kKindHasMin | kKindHasMax, obj->lineWidth, 0, 32);
  }
  AddPropRow(list, kPropFillMode, kKindFillMode, obj->fillMode);
  if (obj->fillMode == 1) {
    AddLabelledRow(list, kPropFillColor, kKindColor, static_cast<intptr_t>(obj->fillColor), 0, 0,
                   kFill);
  } else if (obj->fillMode >= 2) {
    AddPropRow(list, kPropFillColor, kKindColor, static_cast<intptr_t>(obj->fillColor));
    AddPropRow(list, kPropFillColor2, kKindColor, static_cast<intptr_t>(obj->fillColor2));
  }
}

int ClosedShapePropList(CDrawObj* obj, PropList* list, const CFrect& box) {
  // The qualified name bypasses virtual dispatch. A plain call would land in the shape's own
  // GetPropList, which calls this function, and never end.
  obj->CDrawObj::GetPropList(list);
  AddBorderFillRows(obj, list);
  AddTopRows(list, box);
  return list->count;
}

bool SetFillProp(CDrawObj* obj, int id, intptr_t value) {
  switch (id) {
    case kPropFillColor: obj->fillColor = static_cast<COLORREF>(value); return true;
    // The mode is stored as given; Draw decides what it means, and a value it has no branch for
    // paints no fill.
    case kPropFillMode: obj->fillMode = static_cast<int32_t>(value); return true;
    case kPropFillColor2: obj->fillColor2 = static_cast<COLORREF>(value); return true;
    default: return false;
  }
}

int ClosedShapeActionList(const CDrawObj& obj, ActList* list) {
  return FillActionList(obj, list, {2, 3, 4, 5, 7, 8, 6, 101, 102, 103, 0});
}

int CDrawPolygon::GetPropList(PropList* list) {
  CFrect box;
  PointsBox(&box);
  return ClosedShapePropList(this, list, box);
}

int CDrawPolygon::SetProp(int id, intptr_t value) {
  // The point-list class gets the first chance at the id, and only ids it declines reach the fill
  // properties.
  if (CDrawPoly::SetProp(id, value)) return 1;
  return SetFillProp(this, id, value) ? 1 : 0;
}

int CDrawPolygon::GetActionList(ActList* list) { return ClosedShapeActionList(*this, list); }
