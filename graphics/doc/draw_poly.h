// CDrawPoly: a drawing object whose geometry is an ordered list of points
// (the open polyline, type 1), and the base of lines, arrows, polygons,
// curves and pipes. The position is always the points' bounding box.
// Handles: point k is 100 + k; the box has the frame handles 1 to 8.
//
// Archived as "CDrawPoly": the base fields, the point count as a 32-bit
// integer (not the list count encoding), then each point as two doubles.
// A count that is negative or larger than the rest of the stream can hold
// is an archive error; more than maxPoints still loads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_obj.h"

class CDrawPoly : public CDrawObj {
 public:
  CDrawPoly() = default;

  std::vector<CFpoint> points;
  int32_t maxPoints = 384;
  int32_t minPoints = 3;  // the drawing tool drops an object left with fewer

  const char* ArchiveClassName() const override { return "CDrawPoly"; }
  void Serialize(plat::Archive& ar) override;
  int GetHandleCount() override;
  void GetHandlePoint(CFpoint* out, int handle) override;
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int HitTestBody(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  void GetPosition(CFrect* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  void MoveBy(const CFpoint* delta) override;
  int Stretch(const CFpoint* anchor, const CFpoint* from, const CFpoint* to) override;
  void Rotate(double cx, double cy, const CFpoint* pair) override;
  void Mirror(double cx, double cy, int axis) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjPolyline; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
  void ScaleAbout(const CFpoint* origin, double factor) override;
  // Appends a point unless the list already holds more than maxPoints
  // (a list of exactly maxPoints takes one more); 1 when appended.
  virtual int AddPoint(const CFpoint& p, int control);

 protected:
  // The segment tolerance of a line width: width / 2 + 1, at least 2.
  static double WidthTolerance(int32_t width);
  // Point handles (grown at zooms above 2), frame handles, then the
  // segments with the tolerance; segments need two points.
  int HitTestWith(const ViewTransform& view, double x, double y, CDrawObj** hit, double tolerance);
  // True when neither a handle nor a segment can be within reach of the
  // point: the cheap test before the handles and segments.
  bool FarFromPoints(const ViewTransform& view, double x, double y, double tolerance);
  // The point handle under a view pixel (grown at zooms above 2), or -1.
  int HitPointHandle(const ViewTransform& view, int32_t px, int32_t py);
  // The segments of a point run within the tolerance.
  static bool HitRun(const std::vector<CFpoint>& run, double x, double y, double tolerance);
  // The bounding box of the points themselves (stored as the position).
  void PointsBox(CFrect* out);
  // A view point, each coordinate truncated.
  POINT ViewTrunc(const ViewTransform& view, const CFpoint& p) const;
  // Every point as a truncated view point.
  std::vector<POINT> ViewPoints(const ViewTransform& view) const;
  // The pen of the line style at the zoomed line width (see MakeStylePen).
  plat::Pen StylePen(const ViewTransform& view, StylePens which, bool border) const;
  // The point handles as light boxes with dark centres, then the frame
  // handles dark with light centres.
  void DrawPointAndFrameHandles(plat::Dc* dc, const ViewTransform& view);
  // The rows after the base three: colour, style, width, TOPX, TOPY.
  int AddLineRows(PropList* list);
};

// Appends one property row with its value and bounds; the count grows.
PropItem& AddPropRow(PropList* list, int id, uint32_t kind, intptr_t value, int32_t min = 0,
                     int32_t max = 0);
// The bounding box of points; false (all zero) when there are none.
bool BoxOfPoints(std::span<const CFpoint> pts, CFrect* out);
// The left and top of a box as the TOPX / TOPY rows show them.
void AddTopRows(PropList* list, const CFrect& box);
// SetProp ids 9 and 10 on any object: move by value - left (top).
bool SetTopProp(CDrawObj* obj, int id, intptr_t value, const CFrect& box);
