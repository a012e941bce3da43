// Straight-edged point lists: the line (type 2, exactly two points), the
// arrow (type 9, a line with a filled head at point 1) and the closed,
// optionally filled polygon (type 4). Lines and polygons store exactly the
// point list; the arrow adds arrowSize and arrowAngle as 32-bit integers.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/doc/draw_poly.h"
#include "platform/gdi/gdi_objects.h"

class CDrawLine : public CDrawPoly {
 public:
  CDrawLine() {
    minPoints = 2;
    maxPoints = 2;
  }

  const char* ArchiveClassName() const override { return "CDrawLine"; }
  // Point handles only (no frame handles), then the segment from point 0
  // to point 1; a line without two points is never hit on its body.
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  // Point handles only: the start light with a dark centre, the others
  // dark with a light centre.
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetObjType() override { return kObjLine; }
  int GetActionList(ActList* list) override;
  // Turns the line about point 0 to the angle (degrees, clockwise on the
  // screen from +x), keeping its length; nothing without two points.
  void SetPointerAngle(double degrees) override;
};

class CDrawArrow : public CDrawLine {
 public:
  int32_t arrowSize = 18;   // picture units from the tip along each barb
  int32_t arrowAngle = 15;  // degrees between shaft and barb

  const char* ArchiveClassName() const override { return "CDrawArrow"; }
  void Serialize(plat::Archive& ar) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjArrow; }
  // 14: size clamped to 3 .. the line's length (3 wins); 15: angle 5 .. 45.
  int SetProp(int id, intptr_t value) override;

  // The two barb points in picture coordinates; false when the two points
  // coincide (no direction: only the shaft is drawn).
  bool Barbs(CFpoint* b1, CFpoint* b2) const;
};

class CDrawPolygon : public CDrawPoly {
 public:
  CDrawPolygon() { fillMode = 1; }

  const char* ArchiveClassName() const override { return "CDrawPolygon"; }
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int HitTestBody(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjPolygon; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
};

// The rows of closed shapes (polygon and closed curve): border colour,
// style and width unless the border is off, fill mode, fill colours by
// mode, TOPX, TOPY.
int ClosedShapePropList(CDrawObj* obj, PropList* list, const CFrect& box);
// Those rows without the base's three and TOPX / TOPY.
void AddBorderFillRows(CDrawObj* obj, PropList* list);
// A row whose label the class sets itself (GBK).
PropItem& AddLabelledRow(PropList* list, int id, uint32_t kind, intptr_t value, int32_t min,
                         int32_t max, const std::string& label);
// Property ids 7, 8 and 23 of closed shapes; false for other ids.
bool SetFillProp(CDrawObj* obj, int id, intptr_t value);
// The action kinds of the rectangle family (closed shapes).
int ClosedShapeActionList(const CDrawObj& obj, ActList* list);
// The brush of fill modes 100 and above: 100 + a brush style (styles that
// need a bitmap are refused) or 1000 + a hatch index (0..5). Invalid when
// the platform refuses it.
plat::Brush FillModeBrush(int32_t fillMode, COLORREF color);
