/*
 * Keeps a rectangle as four corners and does most edge-aligned work by turning them upright with a
 * sine/cosine pair, changing plain x and y there, and turning them back. Hit testing, dragging,
 * property edits and drawing all start from the corners, so any change to them shows up in the
 * rest. The inherited position is derived: GetPosition recomputes it from the corners and stores
 * it, so code relying on it must call that first. Drawing inside a turned rectangle goes through
 * RectFrame, which changes the device context while it lives and restores it on destruction.
 */
#include "graphics/doc/draw_rect.h"

#include <algorithm>
#include <cmath>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_poly.h"
#include "platform/core/archive.h"
#include "platform/core/region.h"
#include "platform/core/sat_int.h"

namespace {

// The smallest side a handle drag may leave.
constexpr double kMinSide = 3.0;

CFpoint Mid(const CFpoint& a, const CFpoint& b) { return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5}; }

// Two 32-bit edges can lie further apart than 32 bits can hold, so callers subtract in 64 bits and
// the result is limited here.
int32_t ClampSpan(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

RectFrame::RectFrame(plat::Dc* dc, CDrawRect& rect, const ViewTransform& view) : dc_(dc) {
  const CFpoint& c0 = rect.corners[0];
  // The size is measured on an unturned box at corner 0, so W and H are the pixel lengths of the
  // sides and do not vary with the angle.
  CFrect box(c0.x, c0.y, c0.x + rect.GetWidth(), c0.y + rect.GetHeight());
  view.ToView(&box);
  RECT px;
  box.ToRect(&px);
  W = ClampSpan(int64_t{px.right} - px.left);
  H = ClampSpan(int64_t{px.bottom} - px.top);
  CFpoint origin = c0;
  view.ToView(&origin);
  const CFpoint r = rect.Rotation();
  const float s = static_cast<float>(r.x), c = static_cast<float>(r.y);
  // Rotation() holds the sine in x and the cosine in y. The mirrored matrix reverses the y axis:
  // with no turn (sine 0, cosine 1), frame point (0, 10) lands 10 pixels above corner 0 instead of
  // below.
  XFORM x = rect.IsMirrored()
                ? XFORM{c, s, s, -c, static_cast<float>(origin.x), static_cast<float>(origin.y)}
                : XFORM{c, s, -s, c, static_cast<float>(origin.x), static_cast<float>(origin.y)};
  // A world transform is accepted only in advanced graphics mode, so the mode is switched before
  // the old transform is read and the new one set.
  oldMode_ = dc_->SetGraphicsMode(plat::GM_ADVANCED);
  dc_->GetWorldTransform(&oldXform_);
  ok = dc_->SetWorldTransform(x);
}

RectFrame::~RectFrame() {
  // The transform goes back before the mode, because GDI refuses to leave advanced mode while a
  // transform other than identity is set.
  if (ok) dc_->SetWorldTransform(oldXform_);
  if (oldMode_ != 0) dc_->SetGraphicsMode(oldMode_);
}

void CDrawRect::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  for (CFpoint& c : corners) c.Serialize(ar);
}

void CDrawRect::GetHandlePoint(CFpoint* out, int handle) {
  const CFpoint* c = corners;
  switch (handle) {
    case 1: *out = c[0]; break;
    case 2: *out = Mid(c[0], c[1]); break;
    case 3: *out = c[1]; break;
    case 4: *out = Mid(c[1], c[2]); break;
    case 5: *out = c[2]; break;
    case 6: *out = Mid(c[2], c[3]); break;
    case 7: *out = c[3]; break;
    case 8: *out = Mid(c[3], c[0]); break;
    // With a top edge from (0, 0) to (40, 0) this is (30, 0), clear of the midpoint handle at (20,
    // 0).
    case 9:
      *out = {c[0].x + 0.75 * (c[1].x - c[0].x), c[0].y + 0.75 * (c[1].y - c[0].y)};
      break;
    default: *out = {0.0, 0.0}; break;
  }
}

CFpoint CDrawRect::Rotation() const {
  CFpoint r;
  SegmentSinCos(corners[0].x, corners[0].y, corners[1].x, corners[1].y, &r);
  return r;
}

// Corner 3 is turned back about corner 0 by the top edge's angle, so the test holds at any
// rotation. With no turn, corner 0 at (0, 0) and corner 3 at (0, -20) is mirrored; a zero height
// is not.
bool CDrawRect::IsMirrored() const {
  CFpoint p;
  RotateAboutBack(&p, corners[0].x, corners[0].y, corners[3].x, corners[3].y, Rotation());
  return p.y < corners[0].y;
}

// The test is made in view pixels, and the lowest number wins where handle boxes overlap. At zoom
// 2.5 each box is inflated by 2, the truncated zoom.
int CDrawRect::HitHandles(const ViewTransform& view, double x, double y) {
  CFpoint v(x, y);
  view.ToView(&v);
  const int32_t px = plat::RoundInt(v.x);
  const int32_t py = plat::RoundInt(v.y);
  for (int n = 1; n <= 9; ++n) {
    RECT box;
    GetHandleRect(view, &box, n);
    if (view.zoom > 2.0) InflateRectSat(&box, plat::SatInt(view.zoom));
    if (InBox(box, px, py)) return n;
  }
  return -1;
}

bool CDrawRect::CornersContain(double x, double y) const {
  POINT pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = {plat::SatInt(corners[i].x), plat::SatInt(corners[i].y)};
  return plat::Region(pts).PtInRegion(plat::SatInt(x), plat::SatInt(y));
}

int CDrawRect::HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  CFrect box;
  // The box itself is not used; the call is made because it refreshes the stored position.
  GetPosition(&box);
  int h = HitHandles(view, x, y);
  if (h < 0) {
    // Without a fill only the outline counts as the body, so a click in the middle misses. The
    // result is 1 to 9 for a handle, 0 for the body and -1 for a miss.
    if (fillMode == 0) {
      const double tol = EdgeTolerance(lineWidth);
      for (int i = 0; i < 4; ++i) {
        const CFpoint& a = corners[i];
        const CFpoint& b = corners[(i + 1) % 4];
        if (HitSegment(a.x, a.y, b.x, b.y, x, y, tol) == 0) {
          h = 0;
          break;
        }
      }
    } else if (CornersContain(x, y)) {
      h = 0;
    }
  }
  if (h >= 0 && hit) *hit = this;
  return h;
}

int CDrawRect::HitTestFilledFrame(const ViewTransform& view, double x, double y, CDrawObj** hit) {
  CFrect box;
  GetPosition(&box);
  int h = HitHandles(view, x, y);
  if (h < 0 && CornersContain(x, y)) h = 0;
  if (h >= 0 && hit) *hit = this;
  return h;
}

int CDrawRect::MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) {
  const int h = *handle;
  if (h == 9) {
    CFpoint& c0 = corners[0];
    // Close to the pivot the direction to the pointer is unstable, and at the pivot it does not
    // exist, so the turn is refused there.
    if (std::hypot(x - c0.x, y - c0.y) < kMinSide) return h;
    InvalidateObject(this, view, wnd);
    CFpoint a, b;
    SegmentSinCos(c0.x, c0.y, corners[1].x, corners[1].y, &a);
    SegmentSinCos(c0.x, c0.y, x, y, &b);
    // Sine and cosine of the new angle minus the old one, from the subtraction formulas. From a =
    // (0, 1), no turn, to b = (1, 0), a quarter turn, this gives (1, 0). Corner 0 is the pivot and
    // is left out of the loop.
    const CFpoint turn(a.y * b.x - a.x * b.y, a.y * b.y + b.x * a.x);
    for (int i = 1; i < 4; ++i) RotateAbout(&corners[i], c0.x, c0.y, corners[i].x, corners[i].y, turn);
    InvalidateObject(this, view, wnd);
    return h;
  }
  if (h < 1 || h > 8) return h;
  const bool corner = (h % 2) == 1;
  // A corner drag invalidates the old area even if the size is refused below; an edge drag does so
  // only once accepted. An accepted drag also invalidates the new area at the end.
  if (corner) InvalidateObject(this, view, wnd);
  // Handles 5 and 7 take the angle from the reversed top edge, the others
  // from the bottom edge: half a turn apart, the same frame.
  CFpoint rot;
  if (h == 5 || h == 7) {
    SegmentSinCos(corners[1].x, corners[1].y, corners[0].x, corners[0].y, &rot);
  } else {
    SegmentSinCos(corners[3].x, corners[3].y, corners[2].x, corners[2].y, &rot);
  }
  // The work is done on a copy, so a refused drag leaves the real corners untouched.
  CFpoint c[4] = {corners[0], corners[1], corners[2], corners[3]};
  CFpoint pt(x, y);
  CFpoint centre;
  if (corner) {
    // Handles 1, 3, 5, 7 map to corners 0 to 3, and (k + 2) % 4 is the opposite one: handle 5
    // gives k = 2, opposite corner 0. Turning about the midpoint and back with the same pair
    // returns that opposite corner to its place.
    const int k = (h - 1) / 2;
    c[k] = pt;
    centre = Mid(c[k], c[(k + 2) % 4]);
  } else {
    centre = Mid(c[0], c[2]);
    RotateAboutBack(&pt, centre.x, centre.y, pt.x, pt.y, rot);
  }
  for (CFpoint& p : c) RotateAboutBack(&p, centre.x, centre.y, p.x, p.y, rot);
  // For a corner drag the dragged corner and its opposite fix the diagonal, and the other two are
  // rebuilt from it: (0, 0) and (40, 30) give (40, 0) and (0, 30). An edge drag takes one
  // coordinate of the pointer, so movement along the edge has no effect.
  switch (h) {
    case 1:
    case 5:
      c[1] = {c[2].x, c[0].y};
      c[3] = {c[0].x, c[2].y};
      break;
    case 3:
    case 7:
      c[0] = {c[3].x, c[1].y};
      c[2] = {c[1].x, c[3].y};
      break;
    case 2: c[0].y = c[1].y = pt.y; break;
    case 4: c[1].x = c[2].x = pt.x; break;
    case 6: c[2].y = c[3].y = pt.y; break;
    case 8: c[0].x = c[3].x = pt.x; break;
  }
  // Absolute values let a side be dragged past its opposite. With the bottom at 30, pulling the
  // top to 40 leaves a height of 10 and a mirrored rectangle.
  const double w = std::fabs(c[1].x - c[0].x);
  const double ht = std::fabs(c[3].y - c[0].y);
  // An edge drag checks only the side it changes, so a rectangle that is already too flat can
  // still be widened.
  const bool refused = corner ? (w < kMinSide || ht < kMinSide)
                              : ((h == 2 || h == 6) ? ht < kMinSide : w < kMinSide);
  // `!(a >= b)` so that NaN refuses as well.
  if (refused || !(w >= 0.0) || !(ht >= 0.0)) return h;
  if (!corner) InvalidateObject(this, view, wnd);
  for (int i = 0; i < 4; ++i) RotateAbout(&corners[i], centre.x, centre.y, c[i].x, c[i].y, rot);
  InvalidateObject(this, view, wnd);
  return h;
}

void CDrawRect::GetPosition(CFrect* out) {
  BoxOfPoints(corners, out);
  position = *out;
}

void CDrawRect::GetInvalRect(const ViewTransform& view, RECT* out) {
  CFrect box;
  GetPosition(&box);
  WidenedInvalRect(*this, view, box, out);
}

plat::Pen CDrawRect::FramePen(const ViewTransform& view) const {
  return MakeStylePen(lineStyle, ZoomedPenWidth(lineWidth, view.zoom), color, StylePens::kAllButSolid,
                      true);
}

int CDrawRect::Draw(plat::Dc* dc, const ViewTransform& view, int state) {
  if (!visible) return 0;
  const plat::Pen pen = FramePen(view);
  // This return comes before anything is selected into the device context, so there is nothing to
  // restore.
  if (!pen.IsValid()) return 0;
  const plat::Pen oldPen = dc->SelectPen(pen);
  POINT ipts[5];
  for (int i = 0; i < 4; ++i) {
    CFpoint v = corners[i];
    view.ToView(&v);
    ipts[i] = {plat::RoundInt(v.x), plat::RoundInt(v.y)};
  }
  ipts[4] = ipts[0];
  if (fillMode == 1) {
    const plat::Brush old = dc->SelectBrush(plat::CreateSolidBrush(fillColor));
    dc->Polygon(std::span<const POINT>(ipts, 4));
    dc->SelectBrush(old);
  } else {
    // The frame lives only in this block: the outline below uses view pixels and would be
    // transformed a second time if the frame were still active.
    RectFrame frame(dc, *this, view);
    if (frame.ok) {
      const plat::PlusBrush brush =
          FillModeGradient(fillMode, RECT{0, 0, frame.W, frame.H}, fillColor, fillColor2);
      if (brush.IsValid()) {
        dc->FillRectF(brush, {0.0f, 0.0f, static_cast<float>(frame.W), static_cast<float>(frame.H)});
      }
    }
  }
  if (color != kNoColor) dc->Polyline(ipts);
  dc->SelectPen(oldPen);
  DrawLevel(dc, view);
  return DrawBaseStep(dc, view, state);
}

int CDrawRect::DrawBaseStep(plat::Dc* dc, const ViewTransform& view, int state) {
  CFrect box;
  GetPosition(&box);
  return CDrawObj::Draw(dc, view, state);
}

void CDrawRect::DrawLevel(plat::Dc* dc, const ViewTransform& view) {
  if (levelDirection == -1) return;
  RectFrame frame(dc, *this, view);
  if (!frame.ok) return;
  // The fraction is not limited (above 1 reaches past the box); a negative
  // length fills nothing.
  const int64_t W = frame.W, H = frame.H;
  // The length is truncated: H = 50 at ratio 0.25 gives 12. It is held in 64 bits so that H - h
  // cannot overflow when the product saturates.
  const int64_t h = plat::SatInt(static_cast<double>(H) * levelRatio);
  const int64_t w = plat::SatInt(static_cast<double>(W) * levelRatio);
  double l = 0, t = 0, rw = 0, rh = 0;
  switch (levelDirection) {
    // Direction 0 fills from the bottom up: H = 200 and h = 50 start at 150. Direction 1 fills
    // from the top, 2 from the left and 3 from the right, all in the rectangle's own frame.
    case 0: l = 0; t = static_cast<double>(H - h); rw = static_cast<double>(W); rh = static_cast<double>(h); break;
    case 1: rw = static_cast<double>(W); rh = static_cast<double>(h); break;
    case 2: rw = static_cast<double>(w); rh = static_cast<double>(H); break;
    case 3: l = static_cast<double>(W - w); rw = static_cast<double>(w); rh = static_cast<double>(H); break;
    default: return;
  }
  if (!(rw > 0.0) || !(rh > 0.0)) return;
  dc->FillRectF(plat::PlusBrush::Solid(plat::ColorRefToArgb(levelColor)),
                {static_cast<float>(l), static_cast<float>(t), static_cast<float>(rw),
                 static_cast<float>(rh)});
}

void CDrawRect::DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) {
  if (state != 1 && state != 2) return;
  for (int n = 1; n <= 9; ++n) {
    CFpoint p;
    GetHandlePoint(&p, n);
    view.ToView(&p);
    const int32_t x = plat::SatInt(p.x), y = plat::SatInt(p.y);
    // The rotation handle has its colours swapped to set it apart from the resize handles.
    if (n == 9) {
      FillHandleBox(dc, x, y, kHandleDark, kHandleLight);
    } else {
      FillHandleBox(dc, x, y, kHandleLight, kHandleDark);
    }
  }
}

// Like Rotate, Mirror and ScaleAbout, this changes only the corners; the stored position stays old
// until the next GetPosition.
void CDrawRect::MoveBy(const CFpoint* d) {
  if (d->x == 0.0 && d->y == 0.0) return;
  for (CFpoint& p : corners) {
    p.x += d->x;
    p.y += d->y;
  }
}

void CDrawRect::Rotate(double cx, double cy, const CFpoint* pair) {
  for (CFpoint& p : corners) RotateAbout(&p, cx, cy, p.x, p.y, *pair);
}

// A nonzero axis flips y about cy, zero flips x about cx: with cx = 50, x = 20 becomes 80. Either
// flip reverses the order of the corners, which IsMirrored then detects.
void CDrawRect::Mirror(double cx, double cy, int axis) {
  for (CFpoint& p : corners) {
    if (axis != 0) {
      p.y = 2 * cy - p.y;
    } else {
      p.x = 2 * cx - p.x;
    }
  }
}

// One factor for both axes keeps the corners square at any rotation. The line width is not scaled.
void CDrawRect::ScaleAbout(const CFpoint* o, double f) {
  for (CFpoint& p : corners) {
    p.x = o->x + (p.x - o->x) * f;
    p.y = o->y + (p.y - o->y) * f;
  }
}

double CDrawRect::GetWidth() {
  return PointDistance(corners[0].x, corners[0].y, corners[1].x, corners[1].y);
}

double CDrawRect::GetHeight() {
  return PointDistance(corners[0].x, corners[0].y, corners[3].x, corners[3].y);
}

void CDrawRect::MoveSide(int a, int b, bool alongX, double length) {
  // In the frame of the top edge, turned back about corner 0, the two
  // corners of the moved side share the coordinate set here.
  const CFpoint r = Rotation();
  const CFpoint& c0 = corners[0];
  CFpoint pa, pb;
  RotateAboutBack(&pa, c0.x, c0.y, corners[a].x, corners[a].y, r);
  RotateAboutBack(&pb, c0.x, c0.y, corners[b].x, corners[b].y, r);
  // The side keeps the side of corner 0 it was on (corner 1 for x, 3 for y).
  CFpoint ref;
  RotateAboutBack(&ref, c0.x, c0.y, corners[alongX ? 1 : 3].x, corners[alongX ? 1 : 3].y, r);
  if (alongX) {
    // Both corners get the same coordinate, which keeps the side straight. For y, a mirrored
    // rectangle with corner 0 at 0 and corner 3 at -20 set to height 50 ends at -50, so it stays
    // mirrored.
    pa.x = pb.x = c0.x < ref.x ? c0.x + length : c0.x - length;
  } else {
    pa.y = pb.y = c0.y < ref.y ? c0.y + length : c0.y - length;
  }
  RotateAbout(&corners[a], c0.x, c0.y, pa.x, pa.y, r);
  RotateAbout(&corners[b], c0.x, c0.y, pb.x, pb.y, r);
}

void CDrawRect::SetWidth(double w) { MoveSide(1, 2, true, w); }

void CDrawRect::SetHeight(double h) { MoveSide(3, 2, false, h); }

int CDrawRect::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  AddBorderFillRows(this, list);
  AddRectSizeRows(this, list);
  return list->count;
}

void AddRectSizeRows(CDrawRect* rect, PropList* list) {
  CFrect box;
  rect->GetPosition(&box);
  AddTopRows(list, box);
  // The rows show rounded sizes with a minimum of 4, but SetRectProp applies whatever value it is
  // given without checking that bound.
  AddPropRow(list, kPropWidth, kKindHasMin, plat::RoundInt(rect->GetWidth()), 4, 0);
  AddPropRow(list, kPropHeight, kKindHasMin, plat::RoundInt(rect->GetHeight()), 4, 0);
}

bool SetRectProp(CDrawRect* rect, int id, intptr_t value) {
  switch (id) {
    case kPropLineStyle: rect->lineStyle = static_cast<int32_t>(value); return true;
    case kPropLineWidth: rect->lineWidth = static_cast<int32_t>(value); return true;
    case kPropColor: rect->color = static_cast<COLORREF>(value); return true;
    case kPropWidth: rect->SetWidth(static_cast<double>(static_cast<int32_t>(value))); return true;
    case kPropHeight: rect->SetHeight(static_cast<double>(static_cast<int32_t>(value))); return true;
    default: break;
  }
  if (SetFillProp(rect, id, value)) return true;
  // The remaining ids move the object by value minus the box edge, so the box must be current:
  // left 100 and value 130 move it by 30.
  CFrect box;
  rect->GetPosition(&box);
  return SetTopProp(rect, id, value, box);
}

int CDrawRect::SetProp(int id, intptr_t value) {
  // The base class sees the id first; only ids it does not accept reach the rectangle's own
  // properties.
  if (CDrawObj::SetProp(id, value)) return 1;
  return SetRectProp(this, id, value) ? 1 : 0;
}

int CDrawRect::GetActionList(ActList* list) { return ClosedShapeActionList(*this, list); }
