// The text objects.
//
// CDrawText (type 3): one line of text from `anchor` towards `direction`;
// its box is the segment anchor -> direction and the font height below it
// (perpendicular, in the text's own frame). Drawing writes the segment's
// angle into the stored font's escapement, so a stored text carries the
// angle it was last drawn at (-3600 for a text along +x).
//
// CDrawMtext (type 13): a rectangle that draws word-wrapped text inside its
// turned frame. CDrawTagVal (type 11): a multi-line text showing one line,
// vertically centred and aligned by `align` (0 left, 1 centred, 2 right;
// any other stored value draws left-aligned and is kept as stored).
//
// Fonts are stored raw (60-byte LOGFONTA, height in picture units); drawing
// scales the height by the zoom, with saturation.
//
// Archived as "CDrawText": base fields, anchor, direction (four doubles),
// text, font. "CDrawMtext": the rectangle's fields, text, font.
// "CDrawTagVal": the multi-line text's fields, align (u32).
#pragma once

#include <cstdint>
#include <string>

#include "graphics/doc/draw_obj.h"
#include "graphics/doc/draw_rect.h"
#include "platform/core/win_types.h"

// The default font of new text objects: the default GUI font with the
// height |height| + 2 and the width 0.
LOGFONTA DefaultTextFont();
// The font record with its height scaled by the zoom, truncated as the
// texts draw it (saturated).
LOGFONTA ZoomedTextFont(const LOGFONTA& lf, double zoom);

class CDrawText : public CDrawObj {
 public:
  CDrawText();

  std::string text;  // GBK
  LOGFONTA font;
  CFpoint anchor;
  CFpoint direction;
  double exactHeight = 0.0;  // the font height before truncation

  const char* ArchiveClassName() const override { return "CDrawText"; }
  void Serialize(plat::Archive& ar) override;
  int GetHandleCount() override { return 4; }
  // 1 direction, 2 anchor, 3 the box corner below direction, 4 below anchor.
  void GetHandlePoint(CFpoint* out, int handle) override;
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  // Only handle 1 does something: it turns the text about the anchor.
  int MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) override;
  HandleCursor GetHandleCursor(int handle) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  void GetPosition(CFrect* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  void SetText(const char* s) override;
  void GetText(std::string* out) override;
  void MoveBy(const CFpoint* delta) override;
  // Scales anchor and direction; the font height follows the segment's
  // length (not when the segment had no length).
  int Stretch(const CFpoint* origin, const CFpoint* from, const CFpoint* to) override;
  void Rotate(double cx, double cy, const CFpoint* pair) override;
  void Mirror(double cx, double cy, int axis) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjText; }
  // 13 and 3 take the record or text the value points to; a null value
  // changes nothing.
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
  void ScaleAbout(const CFpoint* origin, double factor) override;

  // Fits the direction to the text's measured width (at least the font
  // height) with the view's measuring context; nothing without a window.
  void RecalcExtent(const ViewTransform& view, HWND wnd);
  // The box corners in polygon order: anchor, direction, below direction,
  // below anchor.
  void BoxCorners(CFpoint out[4]) const;
};

class CDrawMtext : public CDrawRect {
 public:
  CDrawMtext();

  std::string text;  // GBK
  LOGFONTA font;

  const char* ArchiveClassName() const override { return "CDrawMtext"; }
  void Serialize(plat::Archive& ar) override;
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  void SetText(const char* s) override;
  void GetText(std::string* out) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjMtext; }
  int SetProp(int id, intptr_t value) override;

 protected:
  // The rectangle, then the text in the frame's box inset by (dx, dy),
  // then the base's step once more.
  int DrawFramedText(plat::Dc* dc, const ViewTransform& view, int state, int32_t dx, int32_t dy,
                     uint32_t format);
  // Ids 3, 13 and 24; false for others.
  bool SetTextProp(int id, intptr_t value);
};

class CDrawTagVal : public CDrawMtext {
 public:
  CDrawTagVal();

  uint32_t align = 2;

  const char* ArchiveClassName() const override { return "CDrawTagVal"; }
  void Serialize(plat::Archive& ar) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjTagVal; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;

  // The DrawText flags of the stored alignment: only 0, 1 and 2 take
  // effect.
  uint32_t AlignFlags() const;
};
