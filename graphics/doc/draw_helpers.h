// Drawing helpers the object classes share: the dotted selection frame and
// round handles, the pens of the line styles, the gradient brushes of the
// fill modes, handle boxes, and the action rows every class offers.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "graphics/doc/draw_obj.h"
#include "graphics/doc/model_tables.h"
#include "platform/core/win_types.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/gdi_objects.h"

// "No outline" where a class allows it.
inline constexpr COLORREF kNoColor = 0xFFFFFFFF;
// Handle boxes of point handles and frame handles.
inline constexpr COLORREF kHandleLight = 0xE1E1E1;
inline constexpr COLORREF kHandleDark = 0x000000;

// A one-pixel dotted outline just inside the rectangle, alternating black
// and white pixels. Only the part within the largest surface the painter
// draws is walked, so a frame that saturated to the int range stays cheap.
void DrawDottedFrame(plat::Dc* dc, const RECT& r);
// An ellipse in the rectangle, outline and inside in one colour; the
// previous pen and brush are selected again afterwards.
void FillEllipse(plat::Dc* dc, const RECT& r, COLORREF color);

// The box (cx - 3, cy - 3, cx + 3, cy + 3) filled `outside`, its inside one
// pixel smaller filled `inside`.
void FillHandleBox(plat::Dc* dc, int32_t cx, int32_t cy, COLORREF outside, COLORREF inside);
// The box (cx - 3, cy - 3, cx + 3, cy + 3) of a handle around a pixel.
RECT HandleBoxAt(int32_t cx, int32_t cy);
// True when the pixel lies in the box, right and bottom edges excluded.
inline bool InBox(const RECT& r, int32_t x, int32_t y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// Pen of a line style at width w (already zoomed and at least 1):
//  - `geometricStyles`: the styles that get an extended geometric pen with
//    flat caps (style 1 draws dotted like 2; 3 dash-dot; 4 dash-dot-dot);
//    every other style a plain pen of that style;
//  - `border`: the colour may be kNoColor, which makes the plain pen the
//    null pen and the geometric pen's brush hollow.
// Invalid when the platform refuses the style.
enum class StylePens { kOneToFour, kAllButSolid };
plat::Pen MakeStylePen(int lineStyle, int w, COLORREF color, StylePens which, bool border);
// The shared invalidation rectangle of outlined shapes: the box
// normalised, widened by half the object's line width on each side, in
// view pixels, grown by 4 pixels.
void WidenedInvalRect(const CDrawObj& obj, const ViewTransform& view, CFrect box, RECT* out);

// The object's invalidation rectangle (as `view` shows it) repainted
// without erasing on the view window, through the view services; nothing
// without a window.
void InvalidateObject(CDrawObj* obj, const ViewTransform& view, HWND wnd);
// The hit tolerance of an edge drawn at a line width: width / 2 + 1
// (integer halving), at least 2.
double EdgeTolerance(int32_t lineWidth);
// (int)(lineWidth * zoom), saturated, and at least 1.
int ZoomedPenWidth(int32_t lineWidth, double zoom);

// The linear-gradient brush of fill modes 2 to 5 over the pixel box
// (l, t, r, b): 2 left to right and 3 top to bottom, both with colour 2 at
// the ends and colour 1 in the middle; 4 top to bottom and 5 left to right
// from colour 1 to colour 2. Invalid for other modes and when the box has
// no extent in the gradient's direction.
plat::PlusBrush FillModeGradient(int fillMode, const RECT& box, COLORREF c1, COLORREF c2);

// Fills an action list with the given kinds in order: each row's flags are
// the object's link of that kind with 0x300, but 0x200 alone for move (7)
// and the custom script (0); names from the action kind table.
int FillActionList(const CDrawObj& obj, ActList* list, std::initializer_list<int> kinds);
