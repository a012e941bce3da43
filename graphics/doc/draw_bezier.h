// Curves of quadratic Bézier segments: the open curve (type 6) and the
// closed, filled curve (type 7). Points with even index lie on the curve,
// each odd one controls the segment between its neighbours; the closed
// curve appends point 0 before forming segments. Everything that needs the
// outline works on its flattened form (12 steps per segment), rebuilt on
// every call. Both store exactly the point list.
#pragma once

#include <vector>

#include "graphics/doc/draw_poly.h"

// Empties `out`, then for every segment (P0, P1, P2) at k = 0, 2, 4, ...
// while k + 2 < count appends P0, B(i / steps) for i = 0 .. steps - 1 (t in
// single precision) and P2: steps + 2 points per segment.
void FlattenCurve(const CFpoint* points, int count, int steps, std::vector<CFpoint>& out);

class CDrawBezier : public CDrawPoly {
 public:
  static constexpr int kSteps = 12;

  CDrawBezier() { fillMode = 1; }

  const char* ArchiveClassName() const override { return "CDrawBezier"; }
  int HitTest(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  int HitTestBody(const ViewTransform& view, double x, double y, CDrawObj** hit) override;
  // The curve's box united with the points' box (control points included).
  void GetInvalRect(const ViewTransform& view, RECT* out) override;
  // The box of the flattened outline; all zero when there is none. Not
  // stored as the position.
  void GetPosition(CFrect* out) override;
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  // Handles in states 1 and 2; the dotted control polygon in every state.
  void DrawTracker(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetObjType() override { return kObjCurve; }

  // The flattened outline (closed curves: of the points followed by
  // point 0).
  virtual void Outline(std::vector<CFpoint>& out) const;
  virtual bool IsClosed() const { return false; }
};

class CDrawBezierFill : public CDrawBezier {
 public:
  const char* ArchiveClassName() const override { return "CDrawBezierFill"; }
  int Draw(plat::Dc* dc, const ViewTransform& view, int state) override;
  int GetPropList(PropList* list) override;
  int GetObjType() override { return kObjClosedCurve; }
  int SetProp(int id, intptr_t value) override;
  int GetActionList(ActList* list) override;
  void Outline(std::vector<CFpoint>& out) const override;
  bool IsClosed() const override { return true; }
};
