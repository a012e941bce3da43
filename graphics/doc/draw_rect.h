// CDrawRect: the rectangle (type 5) and the base of every rectangular object
// (ellipse, image, multi-line text, value display). Its geometry is four
// corners, so that it can be turned by any angle and mirrored and still be
// edited with handles along its own edges: corner 0 is the origin, corner 1
// lies along the top edge (the width direction), corner 3 along the left
// edge, corner 2 opposite corner 0. Every operation moves all four rigidly
// or rebuilds them in the rectangle's own frame; the base's position is only
// their bounding box.
//
// Archived as "CDrawRect": the base fields, then the four corners (corner 0
// first, x then y, 64 bytes).
#pragma once

#include <cstdint>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/draw_obj.h"

class CDrawRect : public CDrawObj {
 public:
  CDrawRect() { fillMode = 1; }

  CFpoint corners[4];

  const char* ArchiveClassName() const override { return "CDrawRect"; }
  void Serialize(plat::Archive& ar) override;
  int GetHandleCount() override { return 10; }
  // 1..8 corners and edge midpoints clockwise from corner 0; 9 the
  // rotation handle three quarters along the top edge.
  void GetHandlePoint(CFpoint* out, int handle) override;
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  // Handles 1..8 resize in the rectangle's own frame (refused below 3
  // units); 9 turns it about corner 0. The handle number is never changed.
  int MoveHandleTo(const ViewTransform& view, int* handle, double x, double y, HWND wnd) override;
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  void GetPosition(CFrect* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  void MoveBy(const CFpoint* delta) override;
  void Rotate(double cx, double cy, const CFpoint* pair) override;
  void Mirror(double cx, double cy, int axis) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjRect; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
  void ScaleAbout(const CFpoint* origin, double factor) override;

  virtual double GetWidth();
  virtual double GetHeight();
  // Moves corners 1 and 2 along the top edge (3 and 2 along the left edge)
  // to the distance w (h) from corner 0, on the side they were on; the
  // value is not checked.
  virtual void SetWidth(double w);
  virtual void SetHeight(double h);

  // The direction of the top edge, corner 0 -> corner 1.
  CFpoint Rotation() const;
  // Whether corner 3 lies above corner 0 in the rectangle's own frame.
  bool IsMirrored() const;

 protected:
  // The handle test of handles 1..9 (grown at zooms above 2): the handle
  // number, or -1.
  int HitHandles(const ViewTransform& view, double x, double y);
  // The corners truncated to integers (picture units) contain the
  // truncated point.
  bool CornersContain(double x, double y) const;
  // The image's hit test: handles, then the corners' region whatever the
  // fill mode.
  int HitTestFilledFrame(const ViewTransform& view, double x, double y, CDrawObj** hit);
  // The pen of the line style at the zoomed width (invalid when refused).
  plat::Pen FramePen(const ViewTransform& view) const;
  // SetWidth / SetHeight: corners a and b moved to `length` from corner 0
  // along the top edge (alongX) or the left edge, in the top edge's frame.
  void MoveSide(int a, int b, bool alongX, double length);
  // The base's drawing step (the focus frame) on the refreshed position.
  int DrawBaseStep(plat::Dc* dc, const ViewTransform& view, int state);
  // The percent-fill overlay in the rectangle's own frame.
  void DrawLevel(plat::Dc* dc, const ViewTransform& view);
};

// TOPX, TOPY, WIDTH and HEIGHT rows of a rectangle.
void AddRectSizeRows(CDrawRect* rect, PropList* list);
// The rectangle's SetProp ids after the base's: 4, 5, 6, 7, 8, 9, 10, 11,
// 12 and 23; false for any other id.
bool SetRectProp(CDrawRect* rect, int id, intptr_t value);

// The rectangle's own frame on a device context, for as long as it lives:
// the world transform that puts (0, 0) at corner 0 and the x axis along the
// top edge (reflected across it for a mirrored rectangle), and the frame's
// integral box (0, 0, W, H) in device pixels. `ok` is false when the
// transform could not be set (corners not finite); nothing should then be
// drawn in the frame.
class RectFrame {
 public:
  RectFrame(plat::Dc* dc, CDrawRect& rect, const ViewTransform& view);
  ~RectFrame();
  RectFrame(const RectFrame&) = delete;
  RectFrame& operator=(const RectFrame&) = delete;

  bool ok = false;
  int32_t W = 0;
  int32_t H = 0;

 private:
  plat::Dc* dc_;
  int oldMode_ = 0;
  XFORM oldXform_{};
};
