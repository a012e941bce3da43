/*
 * Everything here works in view pixels, except that the two width helpers and the invalidation box
 * start from picture units. The object classes call these functions from their draw, tracker and
 * hit-test code. Functions that select a pen or brush put the earlier one back before they return.
 * Pens and gradient brushes are handed back by value, and an invalid one tells the caller that the
 * style or mode cannot be drawn. No state is kept between calls.
 */
#include "graphics/doc/draw_helpers.h"

#include <algorithm>
#include <cstring>

#include "graphics/doc/view_services.h"
#include "platform/core/sat_int.h"

namespace {

// View pixels are relative to the window, and no window is this large:
// pixels beyond it are never seen.
constexpr int64_t kSurfaceLimit = 1 << 13;

// First value of l, l + 2, ... that is not below lo.
int64_t FirstOnGrid(int64_t l, int64_t lo) {
  // Moves forward in steps of two, so the parity of l, and with it the black and white pattern,
  // survives the clipping. With lo = -8193, l = -10001 gives -8193 and l = -10000 gives -8192.
  if (l >= lo) return l;
  return l + ((lo - l + 1) / 2) * 2;
}

}  // namespace

void DrawDottedFrame(plat::Dc* dc, const RECT& r) {
  // The edges are widened to 64 bits because rr - 2 or b - 1 would overflow for a rectangle
  // saturated at the lowest int.
  const int64_t l = r.left, t = r.top, rr = r.right, b = r.bottom;
  const auto px = [dc](int64_t x, int64_t y, COLORREF c) {
    // The loops start one pixel before the limit so that a pair with only its white pixel inside
    // still draws it; this test drops the black one, as well as whole sides that lie outside.
    if (x < -kSurfaceLimit || x > kSurfaceLimit || y < -kSurfaceLimit || y > kSurfaceLimit) return;
    dc->SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), c);
  };
  // Pairs stop at rr - 2 because the right side draws column rr - 1 itself. For l = 0 and rr = 10
  // the last i is 6, which covers columns 0 to 7.
  const int64_t xEnd = std::min(rr - 2, kSurfaceLimit + 1);
  for (int64_t i = FirstOnGrid(l, -kSurfaceLimit - 1); i < xEnd; i += 2) {
    px(i, t, 0x000000);
    px(i + 1, t, 0xFFFFFF);
    px(i, b - 1, 0x000000);
    px(i + 1, b - 1, 0xFFFFFF);
  }
  const int64_t yEnd = std::min(b - 2, kSurfaceLimit + 1);
  for (int64_t j = FirstOnGrid(t, -kSurfaceLimit - 1); j < yEnd; j += 2) {
    px(l, j, 0x000000);
    px(l, j + 1, 0xFFFFFF);
    px(rr - 1, j, 0x000000);
    px(rr - 1, j + 1, 0xFFFFFF);
  }
}

void FillEllipse(plat::Dc* dc, const RECT& r, COLORREF color) {
  plat::Pen oldPen = dc->SelectPen(plat::CreatePen(plat::PS_SOLID, 0, color));
  plat::Brush oldBrush = dc->SelectBrush(plat::CreateSolidBrush(color));
  dc->Ellipse(r.left, r.top, r.right, r.bottom);
  dc->SelectBrush(oldBrush);
  dc->SelectPen(oldPen);
}

RECT HandleBoxAt(int32_t cx, int32_t cy) {
  RECT r{cx, cy, cx, cy};
  InflateRectSat(&r, 3);
  return r;
}

void FillHandleBox(plat::Dc* dc, int32_t cx, int32_t cy, COLORREF outside, COLORREF inside) {
  // The inner box is painted over the outer one, leaving a ring one pixel wide, so the order of
  // the two fills matters.
  RECT r = HandleBoxAt(cx, cy);
  dc->FillSolidRect(r, outside);
  InflateRectSat(&r, -1);
  dc->FillSolidRect(r, inside);
}

void WidenedInvalRect(const CDrawObj& obj, const ViewTransform& view, CFrect box, RECT* out) {
  // Normalising comes first, since widening a reversed box would shrink it. The line width is
  // added in picture units so that it scales with the zoom, and the last 4 pixels are added after
  // the conversion so that they do not.
  box.Normalize();
  box.InflateHalf(obj.lineWidth, obj.lineWidth);
  view.ToView(&box);
  box.ToRect(out);
  InflateRectSat(out, 4);
}

double EdgeTolerance(int32_t lineWidth) {
  // Widths up to 3 give 2.0, and width 5 gives 5 / 2 + 1 = 3.0.
  const int32_t half = lineWidth / 2;
  return half <= 0 ? 2.0 : static_cast<double>(half) + 1.0;
}

int ZoomedPenWidth(int32_t lineWidth, double zoom) {
  const int32_t w = plat::SatInt(lineWidth * zoom);
  return w < 1 ? 1 : w;
}

plat::Pen MakeStylePen(int lineStyle, int w, COLORREF color, StylePens which, bool border) {
  // Without `border`, kNoColor has no special meaning and is passed on as an ordinary colour.
  const bool none = border && color == kNoColor;
  const bool geometric = which == StylePens::kOneToFour ? (lineStyle >= 1 && lineStyle <= 4)
                                                        : lineStyle != 0;
  if (geometric) {
    // Only kAllButSolid lets a negative style get this far. It must stop here, because the cast
    // below would turn it into high bits that spill into the other pen flags.
    if (lineStyle < 0) return plat::CreatePen(-1, 0, 0);  // refused like any unknown style
    const uint32_t pattern = lineStyle == 1 ? plat::PS_DOT : static_cast<uint32_t>(lineStyle);
    plat::LOGBRUSH lb{none ? plat::BS_HOLLOW : plat::BS_SOLID, color, 0};
    return plat::ExtCreatePen(plat::PS_GEOMETRIC | pattern | plat::PS_ENDCAP_FLAT, w, lb);
  }
  return plat::CreatePen(none ? plat::PS_NULL : lineStyle, w, color);
}

plat::PlusBrush FillModeGradient(int fillMode, const RECT& box, COLORREF c1, COLORREF c2) {
  const plat::PointF lt{static_cast<float>(box.left), static_cast<float>(box.top)};
  const plat::PointF rt{static_cast<float>(box.right), static_cast<float>(box.top)};
  const plat::PointF lb{static_cast<float>(box.left), static_cast<float>(box.bottom)};
  const uint32_t a1 = plat::ColorRefToArgb(c1);
  const uint32_t a2 = plat::ColorRefToArgb(c2);
  plat::PlusBrush brush;
  switch (fillMode) {
    case 2: brush = plat::PlusBrush::LinearGradient(lt, rt, a1, a2); break;
    case 3: brush = plat::PlusBrush::LinearGradient(lt, lb, a1, a2); break;
    case 4: return plat::PlusBrush::LinearGradient(lt, lb, a1, a2);
    case 5: return plat::PlusBrush::LinearGradient(lt, rt, a1, a2);
    default: return brush;
  }
  // Colour 2 at both ends, colour 1 along the centre line.
  static const float kFactors[3] = {1.0f, 0.0f, 1.0f};
  static const float kPositions[3] = {0.0f, 0.5f, 1.0f};
  // A factor is the share of the second colour, blended linearly between positions. Across a box
  // 100 pixels wide, x = 0 is pure c2, x = 25 half of each and x = 50 pure c1. Modes 4 and 5
  // return earlier and keep the plain two-colour run.
  brush.SetBlend(kFactors, kPositions, 3);
  return brush;
}

int FillActionList(const CDrawObj& obj, ActList* list, std::initializer_list<int> kinds) {
  int n = 0;
  for (int kind : kinds) {
    ActItem& it = list->items[n++];
    // Clearing the row also terminates the name, because strncpy below leaves the last byte
    // untouched. The kinds passed in must fit in list->items.
    std::memset(&it, 0, sizeof(it));
    it.kind = kind;
    const uint32_t allowed = (kind == 7 || kind == 0) ? kActCanScript : kActCanExpression | kActCanScript;
    // Only the low byte of the link is kept, so the permission bits come from `allowed` alone. A
    // link of 5 becomes 0x305 for kind 2 and 0x205 for kind 7.
    it.flags = (obj.GetActionLink(kind) & 0xFF) | allowed;
    const char* name = GetActionName(kind);
    if (name) std::strncpy(it.name, name, sizeof(it.name) - 1);
  }
  list->count = n;
  return n;
}

void InvalidateObject(CDrawObj* obj, const ViewTransform& view, HWND wnd) {
  if (wnd == 0) return;
  RECT r;
  // The rectangle reflects the object as it is now, so a change that moves or shrinks it needs one
  // call before, for the area it leaves, and one after.
  obj->GetInvalRect(view, &r);
  CurrentViewServices().Invalidate(wnd, r, false);
}
