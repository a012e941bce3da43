/*
 * Keeps a shape as a list of points and derives its frame from them. PointsBox is the link between
 * the two: it computes the bounding box and copies it into `position`, so even queries such as
 * GetPosition refresh the stored frame. Points answer to handles 100 and up and the frame to
 * handles 1 to 8; hit tests return these numbers and MoveHandleTo takes them back, either moving
 * one point or stretching all of them. The property row helpers are free functions that append to
 * a list already started by the base.
 */
#include "graphics/doc/draw_poly.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "graphics/doc/draw_helpers.h"
#include "platform/core/archive.h"
#include "platform/core/sat_int.h"
#include "graphics/doc/view_services.h"

namespace {

// Dead zone around the opposite side of a box drag.
constexpr double kDeadZone = 4.0;

}  // namespace

void CDrawPoly::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  if (ar.IsStoring()) {
    ar << static_cast<int32_t>(points.size());
    for (CFpoint& p : points) p.Serialize(ar);
    return;
  }
  // The count is checked before the resize, so a damaged one cannot cause a huge allocation.
  const int32_t n = ar.Read<int32_t>();
  // A negative count reads as a huge one and fails the same check.
  ar.Require(static_cast<uint32_t>(n), sizeof(CFpoint));
  points.clear();
  points.resize(static_cast<size_t>(n));
  for (CFpoint& p : points) p.Serialize(ar);
}

// Counts only the points, whose handles start at 100, and leaves out the frame's eight. The base
// loops over 1 to the count and would not fit this numbering, so hit tests and the tracker are
// overridden too.
int CDrawPoly::GetHandleCount() { return static_cast<int>(points.size()); }

void CDrawPoly::GetHandlePoint(CFpoint* out, int handle) {
  const int k = handle - 100;
  // A number past the last point falls through to the frame lookup, which answers (0, 0) for it.
  if (handle >= 100 && k < GetHandleCount()) {
    *out = points[static_cast<size_t>(k)];
    return;
  }
  CFrect box;
  GetPosition(&box);
  HandlePointOn(box, handle, out);
}

double CDrawPoly::WidthTolerance(int32_t width) { return EdgeTolerance(width); }

// The lowest index wins when boxes overlap, so of two coinciding points the earlier one is picked.
int CDrawPoly::HitPointHandle(const ViewTransform& view, int32_t px, int32_t py) {
  const int n = GetHandleCount();
  for (int k = 0; k < n; ++k) {
    RECT box;
    GetHandleRect(view, &box, 100 + k);
    if (view.zoom > 2.0) InflateRectSat(&box, plat::SatInt(view.zoom));
    if (InBox(box, px, py)) return 100 + k;
  }
  return -1;
}

bool CDrawPoly::HitRun(const std::vector<CFpoint>& run, double x, double y, double tolerance) {
  // The band test builds a region; a segment whose box (grown by the
  // tolerance and a pixel either way for the truncations) misses the point
  // cannot hit, and a mouse move asks every segment of every object.
  const double m = tolerance + 2.0;
  // Writing the bound as k + 1 < size keeps an empty run from wrapping below zero; a run of fewer
  // than two points has no segment and is not hit.
  for (size_t k = 0; k + 1 < run.size(); ++k) {
    const CFpoint& a = run[k];
    const CFpoint& b = run[k + 1];
    // A segment is skipped only if both ends lie beyond the margin on the same side. With a
    // tolerance of 2 the margin is 4, so a segment along y = 0 is passed over for a point at y =
    // 5.
    if ((x < a.x - m && x < b.x - m) || (x > a.x + m && x > b.x + m) ||
        (y < a.y - m && y < b.y - m) || (y > a.y + m && y > b.y + m)) {
      continue;
    }
    if (HitSegment(run[k].x, run[k].y, run[k + 1].x, run[k + 1].y, x, y, tolerance) == 0) {
      return true;
    }
  }
  return false;
}

// A cheap early answer for HitTestWith. False means only that the point might hit, so a zoom that
// is not positive or an empty list leads to the full test.
bool CDrawPoly::FarFromPoints(const ViewTransform& view, double x, double y, double tolerance) {
  const double zoom = view.zoom;
  if (!(zoom > 0.0) || points.empty()) return false;
  CFrect b;
  PointsBox(&b);
  // Handle boxes reach 3 view pixels (grown by the zoom above 2) past the
  // points' box, segments the tolerance; one more pixel for the rounding.
  const double grow = zoom > 2.0 ? plat::SatInt(zoom) : 0;
  // Pixel reach is divided by the zoom to get picture units. With a tolerance of 2 the margin is 5
  // at zoom 1, where the handles decide, and 4 at zoom 4, where (3 + 4 + 2) / 4 = 2.25 is less
  // than the segment margin.
  const double m = std::max(tolerance + 2.0, (3.0 + grow + 2.0) / zoom);
  return x < b.left - m || x > b.right + m || y < b.top - m || y > b.bottom + m;
}

// Tries point handles, then frame handles, then the line, so a point sitting on a frame corner can
// still be dragged by itself. The results are 100 + index, 1 to 8, 0 for the line and -1 for a
// miss; `*hit` is written only on a hit. Derived classes pass their own tolerance.
int CDrawPoly::HitTestWith(const ViewTransform& view, double x, double y, CDrawObj** hit,
                           double tolerance) {
  if (FarFromPoints(view, x, y, tolerance)) return -1;
  CFpoint v(x, y);
  view.ToView(&v);
  const int32_t px = plat::RoundInt(v.x);
  const int32_t py = plat::RoundInt(v.y);
  int h = HitPointHandle(view, px, py);
  if (h < 0) {
    for (int n = 1; n <= 8; ++n) {
      RECT box;
      GetHandleRect(view, &box, n);
      if (InBox(box, px, py)) {
        h = n;
        break;
      }
    }
  }
  if (h < 0 && HitRun(points, x, y, tolerance)) h = 0;
  if (h >= 0 && hit) *hit = this;
  return h;
}

int CDrawPoly::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  return HitTestWith(view, x, y, hit, WidthTolerance(lineWidth));
}

// Tests the line alone, so unlike the base version it answers only 0 or -1 and does not report a
// handle.
int CDrawPoly::HitTestBody(const ViewTransform& /*view*/, double x, double y, CDrawObj** hit) {
  if (!HitRun(points, x, y, WidthTolerance(lineWidth))) return -1;
  if (hit) *hit = this;
  return 0;
}

int CDrawPoly::MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) {
  const int h = *handle;
  if (h >= 100) {
    const size_t k = static_cast<size_t>(h - 100);
    if (k >= points.size()) return h;
    RECT r;
    if (wnd != 0) {
      GetInvalRect(view, &r);
      CurrentViewServices().Invalidate(wnd, r, false);
    }
    CFpoint to(x, y);
    // The first point has no predecessor to align with, so Shift does not affect it.
    if (k > 0 && CurrentViewServices().ShiftDown()) {
      // Shift keeps the segment horizontal, vertical or on a diagonal.
      const CFpoint& p = points[k - 1];
      const double dx = x - p.x, dy = y - p.y;
      const double ax = std::fabs(dx), ay = std::fabs(dy);
      // True when neither distance is twice the other or more, which selects the diagonal; the
      // longer distance then sets both. From (0, 0), a pointer at (10, 7) gives 3 < 5.67 and snaps
      // to (10, 10), while (10, 4) gives 6 against 4.67 and snaps to (10, 0).
      if (std::fabs(ax - ay) < (ax + ay) / 3.0) {
        if (ax >= ay) {
          to = {p.x + dx, p.y + (dy < 0 ? -ax : ax)};
        } else {
          to = {p.x + (dx < 0 ? -ay : ay), p.y + dy};
        }
      } else if (ay > ax) {
        to = {p.x, y};
      } else {
        to = {x, p.y};
      }
    }
    points[k] = to;
    if (wnd != 0) {
      GetInvalRect(view, &r);
      CurrentViewServices().Invalidate(wnd, r, false);
    }
    return h;
  }

  const int eff = (h >= 1 && h <= 8) ? h : 1;
  CFrect box;
  GetPosition(&box);
  box.Normalize();
  // Handles 2 and 6 move only vertically, 4 and 8 only horizontally, and the corners do both. The
  // side opposite the dragged one stays in place as the anchor.
  const bool movesX = eff != 2 && eff != 6;
  const bool movesY = eff != 4 && eff != 8;
  const bool right = eff == 3 || eff == 4 || eff == 5;
  const bool top = eff == 1 || eff == 2 || eff == 3;
  const double oppX = right ? box.left : box.right;
  const double oppY = top ? box.bottom : box.top;
  // Within 4 units of the opposite side the drag is ignored. Squeezing the box flat there would
  // put all points on one line, and Stretch could not spread them out again.
  if (movesX && x >= oppX - kDeadZone && x <= oppX + kDeadZone) return h;
  if (movesY && y >= oppY - kDeadZone && y <= oppY + kDeadZone) return h;

  RECT before{};
  if (wnd != 0) GetInvalRect(view, &before);
  CFpoint from;
  HandlePointOn(box, eff, &from);
  // On an axis that does not move, anchor, start and target share one coordinate, which makes
  // Stretch use a factor of 0 there.
  const CFpoint anchor(movesX ? oppX : from.x, movesY ? oppY : from.y);
  const CFpoint to(movesX ? x : from.x, movesY ? y : from.y);
  Stretch(&anchor, &from, &to);

  int turned = eff;
  bool flipped = false;
  // The pointer has passed the opposite side, so the stretch has mirrored the shape. For a box
  // from 0 to 10, dragging handle 4 to x = -5 sends the right edge to -5 and turns the handle into
  // 8.
  if (movesX && (right ? x < oppX - kDeadZone : x > oppX + kDeadZone)) {
    static const int kFlipX[9] = {0, 3, 2, 1, 8, 7, 6, 5, 4};
    turned = kFlipX[turned];
    flipped = true;
  }
  if (movesY && (top ? y > oppY + kDeadZone : y < oppY - kDeadZone)) {
    // Applied to the result of the horizontal swap, so a corner dragged across both sides changes
    // twice: 1 becomes 3, then 5.
    static const int kFlipY[9] = {0, 7, 6, 5, 4, 3, 2, 1, 8};
    turned = kFlipY[turned];
    flipped = true;
  }
  // The caller keeps dragging with the handle on the side it crossed to.
  if (flipped) *handle = turned;
  if (wnd != 0) {
    RECT after;
    GetInvalRect(view, &after);
    // Old and new areas are merged into one erasing invalidation. An empty rectangle is kept out
    // of the union, as its coordinates would only enlarge it.
    RECT u = before;
    if (IsRectEmptyPx(u)) {
      u = after;
    } else if (!IsRectEmptyPx(after)) {
      u = {std::min(u.left, after.left), std::min(u.top, after.top), std::max(u.right, after.right),
           std::max(u.bottom, after.bottom)};
    }
    CurrentViewServices().Invalidate(wnd, u, true);
  }
  return *handle;
}

// Starts from the first point rather than from zero, which would pull the origin into the box. An
// empty list gives an empty box and false, and PointsBox uses that to leave `position` alone.
bool BoxOfPoints(std::span<const CFpoint> pts, CFrect* out) {
  if (pts.empty()) {
    out->SetEmpty();
    return false;
  }
  CFrect b(pts[0].x, pts[0].y, pts[0].x, pts[0].y);
  for (const CFpoint& p : pts) {
    b.left = std::min(b.left, p.x);
    b.top = std::min(b.top, p.y);
    b.right = std::max(b.right, p.x);
    b.bottom = std::max(b.bottom, p.y);
  }
  *out = b;
  return true;
}

void CDrawPoly::PointsBox(CFrect* out) {
  // Without points the position keeps its value.
  if (BoxOfPoints(points, out)) position = *out;
}

void CDrawPoly::GetPosition(CFrect* out) { PointsBox(out); }

void CDrawPoly::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect box;
  GetPosition(&box);
  WidenedInvalRect(*this, view, box, out);
}

// Both the drawn line and the handle boxes convert through here, so they truncate alike and a
// handle sits exactly on its vertex.
POINT CDrawPoly::ViewTrunc(const ViewTransform& view, const CFpoint& p) const {
  CFpoint v = p;
  view.ToView(&v);
  return POINT{plat::SatInt(v.x), plat::SatInt(v.y)};
}

std::vector<POINT> CDrawPoly::ViewPoints(const ViewTransform& view) const {
  std::vector<POINT> pts;
  // Leaves room for one more point, so a caller can append one without reallocation.
  pts.reserve(points.size() + 1);
  for (const CFpoint& p : points) pts.push_back(ViewTrunc(view, p));
  return pts;
}

plat::Pen CDrawPoly::StylePen(const ViewTransform& view, StylePens which, bool border) const {
  return MakeStylePen(lineStyle, ZoomedPenWidth(lineWidth, view.zoom), color, which, border);
}

int CDrawPoly::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible || points.empty()) return 0;
  const plat::Pen pen = StylePen(view, StylePens::kOneToFour, false);
  if (!pen.IsValid()) return 0;
  const plat::Pen old = dc->SelectPen(pen);
  dc->Polyline(ViewPoints(view));
  // The local pen has to be out of the device context before it is destroyed at the end of the
  // method.
  dc->SelectPen(old);
  return CDrawObj::Draw(dc, view, state);
}

void CDrawPoly::DrawPointAndFrameHandles(plat::Dc* dc, const ViewTransform& view) {
  for (const CFpoint& p : points) {
    const POINT v = ViewTrunc(view, p);
    // Point handles and frame handles use the two colours in opposite roles, which tells them
    // apart where they lie close together.
    FillHandleBox(dc, v.x, v.y, kHandleLight, kHandleDark);
  }
  for (int h = 1; h <= 8; ++h) {
    CFpoint p;
    GetHandlePoint(&p, h);
    const POINT v = ViewTrunc(view, p);
    FillHandleBox(dc, v.x, v.y, kHandleDark, kHandleLight);
  }
}

void CDrawPoly::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state == 1 || state == 2) DrawPointAndFrameHandles(dc, view);
}

void CDrawPoly::MoveBy(const CFpoint* d) {
  if (d->x == 0.0 && d->y == 0.0) return;
  for (CFpoint& p : points) {
    p.x += d->x;
    p.y += d->y;
  }
  CFrect box;
  // The box itself is not needed; the call is made to bring `position` up to date after the move.
  PointsBox(&box);
}

// Moves the points so that one at `f` lands on `t` while those at `a` stay, with the rest in
// proportion. With a = 0, f = 10 and t = -5 the factor is -1.5, so a point at 4 goes to -2. An
// axis where `f` equals `a` gets 0, which avoids dividing by zero.
int CDrawPoly::Stretch(const CFpoint* a, const CFpoint* f, const CFpoint* t) {
  const double fx = f->x != a->x ? (t->x - f->x) / (f->x - a->x) : 0.0;
  const double fy = f->y != a->y ? (t->y - f->y) / (f->y - a->y) : 0.0;
  if (fx == 0.0 && fy == 0.0) return 0;
  for (CFpoint& p : points) {
    p.x += fx * (p.x - a->x);
    p.y += fy * (p.y - a->y);
  }
  CFrect box;
  PointsBox(&box);
  return 0;
}

// Rotate, Mirror and ScaleAbout change only the points; `position` catches up at the next
// PointsBox call, for example through GetPosition.
void CDrawPoly::Rotate(double cx, double cy, const CFpoint* pair) {
  for (CFpoint& p : points) RotateAbout(&p, cx, cy, p.x, p.y, *pair);
}

void CDrawPoly::Mirror(double cx, double cy, int axis) {
  for (CFpoint& p : points) {
    // A nonzero axis flips vertically about `cy`, zero horizontally about `cx`. With cy = 10, a y
    // of 4 becomes 16.
    if (axis != 0) {
      p.y = cy + (cy - p.y);
    } else {
      p.x = cx + (cx - p.x);
    }
  }
}

void CDrawPoly::ScaleAbout(const CFpoint* o, double f) {
  for (CFpoint& p : points) {
    p.x = o->x + f * (p.x - o->x);
    p.y = o->y + f * (p.y - o->y);
  }
}

int CDrawPoly::AddPoint(const CFpoint& p, int /*control*/) {
  if (points.size() > static_cast<size_t>(std::max(maxPoints, 0))) return 0;
  points.push_back(p);
  return 1;
}

// Appends at the current count, so the count must already be valid, which the base GetPropList
// sees to, and the caller must leave room in the array. The value and range are written after
// MakePropItem has set up the row.
PropItem& AddPropRow(PropList* list, int id, uint32_t kind, intptr_t value, int32_t min,
                     int32_t max) {
  PropItem& it = list->items[list->count++];
  MakePropItem(id, kind, &it);
  it.value = value;
  it.min = min;
  it.max = max;
  return it;
}

void AddTopRows(PropList* list, const CFrect& box) {
  AddPropRow(list, kPropTopX, kKindInt, plat::SatInt(box.left));
  AddPropRow(list, kPropTopY, kKindInt, plat::SatInt(box.top));
}

// Turns an absolute coordinate into a shift: with the box's left at 12.5, setting 20 moves the
// object by 7.5. It goes through the virtual MoveBy, so each class moves its own data. False means
// the id is some other property.
bool SetTopProp(CDrawObj* obj, int id, intptr_t value, const CFrect& box) {
  const double v = static_cast<double>(static_cast<int32_t>(value));
  if (id == kPropTopX) {
    const CFpoint d(v - box.left, 0.0);
    obj->MoveBy(&d);
    return true;
  }
  if (id == kPropTopY) {
    const CFpoint d(0.0, v - box.top);
    obj->MoveBy(&d);
    return true;
  }
  return false;
}

int CDrawPoly::AddLineRows(PropList* list) {
  AddPropRow(list, kPropColor, kKindColor, static_cast<intptr_t>(color));
  AddPropRow(list, kPropLineStyle, kKindLineStyle, lineStyle);
  AddPropRow(list, kPropLineWidth, kKindHasMin | kKindHasMax, lineWidth, 0, 32);
  return list->count;
}

int CDrawPoly::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  AddLineRows(list);
  CFrect box;
  PointsBox(&box);
  AddTopRows(list, box);
  return list->count;
}

int CDrawPoly::SetProp(int id, intptr_t value) {
  // Name and comment are settled by the base first. The box is worked out only after the plain
  // fields have been ruled out, because just the two top left coordinates need it.
  if (CDrawObj::SetProp(id, value)) return 1;
  switch (id) {
    case kPropLineStyle: lineStyle = static_cast<int32_t>(value); return 1;
    case kPropLineWidth: lineWidth = static_cast<int32_t>(value); return 1;
    case kPropColor: color = static_cast<COLORREF>(value); return 1;
    default: break;
  }
  CFrect box;
  PointsBox(&box);
  return SetTopProp(this, id, value, box) ? 1 : 0;
}

int CDrawPoly::GetActionList(ActList* list) {
  return FillActionList(*this, list, {2, 4, 7, 5, 6, 101, 102, 103, 0});
}
