// Framed edges drawn as one-pixel solid lines: the 3-D rectangle of two
// colours and the system's raised and sunken edges, as owner-drawn
// controls frame themselves. They reach the backend as plain FillSolidRect
// calls, so every backend draws them alike.
#pragma once

#include "platform/core/win_types.h"
#include "platform/gdi/dc.h"

namespace plat {

// Edge kinds: outer and inner borders, raised or sunken.
constexpr UINT BDR_RAISEDOUTER = 0x0001;
constexpr UINT BDR_SUNKENOUTER = 0x0002;
constexpr UINT BDR_RAISEDINNER = 0x0004;
constexpr UINT BDR_SUNKENINNER = 0x0008;
constexpr UINT EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER;
constexpr UINT EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER;
constexpr UINT EDGE_ETCHED = BDR_SUNKENOUTER | BDR_RAISEDINNER;
constexpr UINT EDGE_BUMP = BDR_RAISEDOUTER | BDR_SUNKENINNER;
// Sides.
constexpr UINT BF_LEFT = 0x0001;
constexpr UINT BF_TOP = 0x0002;
constexpr UINT BF_RIGHT = 0x0004;
constexpr UINT BF_BOTTOM = 0x0008;
constexpr UINT BF_RECT = BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM;

// The frame of the cx x cy box at (x, y): its top row (without the last
// pixel) and left column (without the last pixel) in topLeft, its right
// column and bottom row in bottomRight. Nothing for an empty box.
void Draw3dRect(Dc* dc, int32_t x, int32_t y, int32_t cx, int32_t cy, COLORREF topLeft,
                COLORREF bottomRight);
// The outer border on the rectangle's edge and the inner one a pixel inside
// it, on the sides named by `flags`. Colours of the classic scheme: raised
// outer light/black, raised inner white/shadow, sunken outer shadow/white,
// sunken inner dark shadow/light.
void DrawEdge(Dc* dc, const RECT& rect, UINT edge, UINT flags);

}  // namespace plat
