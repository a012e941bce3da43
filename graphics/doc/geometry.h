// Picture geometry: points and rectangles of doubles in picture units (one
// unit is one pixel at zoom 1.0, x to the right, y downwards), their
// conversion to pixel rectangles, and the small vector helpers the drawing
// objects share.
//
// A rotation travels as a (sine, cosine) pair held in a CFpoint: x is the
// sine, y the cosine.
//
// Values read from picture files can be NaN or huge; every conversion to an
// integer saturates (NaN gives 0) instead of invoking undefined behaviour.
#pragma once

#include <cstdint>

#include "platform/core/win_types.h"

namespace plat {
class Archive;
}

struct CFpoint {
  double x = 0.0;
  double y = 0.0;

  CFpoint() = default;
  CFpoint(double px, double py) : x(px), y(py) {}

  // Exact comparison: 0.1 + 0.2 is not 0.3.
  bool operator==(const CFpoint& o) const { return x == o.x && y == o.y; }
  bool operator!=(const CFpoint& o) const { return !(*this == o); }

  // Two little-endian doubles, x first.
  void Serialize(plat::Archive& ar);
};
static_assert(sizeof(CFpoint) == 16);

// Not kept normalised: an object dragged up or to the left keeps right <
// left (bottom < top) until something normalises it.
struct CFrect {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;

  CFrect() = default;
  CFrect(double l, double t, double r, double b) : left(l), top(t), right(r), bottom(b) {}
  explicit CFrect(const RECT& r) { Set(r.left, r.top, r.right, r.bottom); }

  void SetEmpty() { left = top = right = bottom = 0.0; }
  void Set(double l, double t, double r, double b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
  }
  void Set(int l, int t, int r, int b) {
    Set(static_cast<double>(l), static_cast<double>(t), static_cast<double>(r),
        static_cast<double>(b));
  }
  void Copy(const CFrect& o) { *this = o; }
  double Width() const { return right - left; }
  double Height() const { return bottom - top; }
  void Normalize();
  // Grows by half of cx (cy) on each side, outward with respect to the
  // rectangle's own orientation.
  void InflateHalf(int cx, int cy);
  // Each side (v + 0.5) truncated toward zero, saturated to int32.
  void ToRect(RECT* out) const;

  bool operator==(const CFrect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }

  // Four little-endian doubles: left, top, right, bottom.
  void Serialize(plat::Archive& ar);
};
static_assert(sizeof(CFrect) == 32);

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// P1 + R(pair)(P2 - P1).
void RotateAbout(CFpoint* out, double x1, double y1, double x2, double y2, const CFpoint& pair);
// The same with the angle negated.
void RotateAboutBack(CFpoint* out, double x1, double y1, double x2, double y2,
                     const CFpoint& pair);
// The point at |P2 - P1| from P1 in the direction of the pair.
void PointAtAngle(CFpoint* out, double x1, double y1, double x2, double y2, const CFpoint& pair);
// Direction of P1->P2 as a pair; a segment shorter than 1e-12 gives (0, 1),
// the direction of +x, instead of NaN (zero widths and empty texts reach
// here from files and from the editor).
void SegmentSinCos(double x1, double y1, double x2, double y2, CFpoint* pair);
// |P2 - P1|, but 0 when the squared distance is below 1e-6.
double PointDistance(double x1, double y1, double x2, double y2);
// Direction angle of P1->P2 in (0, 2pi]; +x gives 2pi, and so does a
// degenerate segment.
double SegmentAngle(CFpoint p1, CFpoint p2);
// Pairs of the sum and of the difference a - b of two angles.
void SinCosAdd(const CFpoint& a, const CFpoint& b, CFpoint* out);
void SinCosSub(const CFpoint& a, const CFpoint& b, CFpoint* out);
// out[0] = sine, out[1] = cosine; pi is taken as 3.1415926 here, so 90
// degrees gives a sine slightly below 1.
void DegToSinCos(double degrees, double out[2]);
// 0 when (px, py) lies within `tolerance` of the segment P1P2 (a band not
// extended past the ends, tested on truncated pixel coordinates), -1
// otherwise, for a degenerate segment and for one with a non-finite end.
int HitSegment(double x1, double y1, double x2, double y2, double px, double py,
               double tolerance);

// How one view shows a picture: its zoom and its scroll position (the
// zoomed picture pixel at the view's top left), so a picture point p shows
// at p * zoom - origin. It belongs to the view, not to the picture.
// Painting and hit-testing take it as an argument and leave the picture's
// objects as they were.
struct ViewTransform {
  double zoom = 1.0;
  int32_t originX = 0;
  int32_t originY = 0;

  // Picture units to view pixels (still doubles).
  void ToView(CFpoint* p) const {
    p->x = p->x * zoom - originX;
    p->y = p->y * zoom - originY;
  }
  void ToView(CFrect* r) const {
    r->left = r->left * zoom - originX;
    r->top = r->top * zoom - originY;
    r->right = r->right * zoom - originX;
    r->bottom = r->bottom * zoom - originY;
  }
};
