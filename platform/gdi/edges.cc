/*
 * Draws frames as one-pixel strips sent through FillSolidRect. Both public functions hand their
 * boxes to Border, which works in 64 bits and narrows through Box, so coordinates near the int32
 * limits saturate instead of wrapping.
 */
#include "platform/gdi/edges.h"

#include <algorithm>

#include "platform/core/sys_tables.h"

namespace plat {
namespace {

// Classic scheme colours beside the system table's.
constexpr COLORREF k3dDarkShadow = 0x00404040;
constexpr COLORREF k3dLight = 0x00C8D0D4;

int32_t Sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

RECT Box(int64_t l, int64_t t, int64_t r, int64_t b) { return RECT{Sat(l), Sat(t), Sat(r), Sat(b)}; }

// One border: the chosen sides of r in the two colours.
void Border(Dc* dc, const RECT& r, COLORREF topLeft, COLORREF bottomRight, UINT flags) {
  int64_t l = r.left, t = r.top, rt = r.right, b = r.bottom;
  if (rt - l <= 0 || b - t <= 0) return;
  // For a 4 x 3 box at (0,0), the top strip covers x 0 to 2 and the left one y 0 to 1, which
  // leaves the top-right and bottom-left corners to the bottomRight colour.
  if (flags & BF_TOP) dc->FillSolidRect(Box(l, t, rt - 1, t + 1), topLeft);
  if (flags & BF_LEFT) dc->FillSolidRect(Box(l, t, l + 1, b - 1), topLeft);
  if (flags & BF_RIGHT) dc->FillSolidRect(Box(rt - 1, t, rt, b), bottomRight);
  if (flags & BF_BOTTOM) dc->FillSolidRect(Box(l, b - 1, rt, b), bottomRight);
}

}  // namespace

void Draw3dRect(Dc* dc, int32_t x, int32_t y, int32_t cx, int32_t cy, COLORREF topLeft,
                COLORREF bottomRight) {
  Border(dc, Box(x, y, int64_t{x} + cx, int64_t{y} + cy), topLeft, bottomRight, BF_RECT);
}

void DrawEdge(Dc* dc, const RECT& rect, UINT edge, UINT flags) {
  const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
  const COLORREF highlight = GetSysColor(COLOR_BTNHIGHLIGHT);
  if (edge & BDR_RAISEDOUTER) Border(dc, rect, k3dLight, k3dDarkShadow, flags);
  if (edge & BDR_SUNKENOUTER) Border(dc, rect, shadow, highlight, flags);
  // The inset applies on all four sides, whatever flags says. A rectangle two pixels wide or less
  // leaves nothing inside, and Border then draws nothing.
  RECT inner = Box(int64_t{rect.left} + 1, int64_t{rect.top} + 1, int64_t{rect.right} - 1,
                   int64_t{rect.bottom} - 1);
  if (edge & BDR_RAISEDINNER) Border(dc, inner, highlight, shadow, flags);
  if (edge & BDR_SUNKENINNER) Border(dc, inner, k3dDarkShadow, k3dLight, flags);
}

}  // namespace plat
