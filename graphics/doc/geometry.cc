/*
 * Supplies the plane geometry that drawing objects use for turning, measuring and hit-testing.
 * Directions are carried as sine and cosine pairs: they are taken from a segment or an angle in
 * degrees, combined by the sum and difference helpers, and applied by the rotation helpers, so
 * turning a point needs no further trigonometric call. Functions keep no state and write results
 * through pointers.
 */
#include "graphics/doc/geometry.h"

#include <cmath>
#include <utility>

#include "platform/core/archive.h"
#include "platform/core/region.h"
#include "platform/core/sat_int.h"

void CFpoint::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar << x << y;
  } else {
    ar >> x >> y;
  }
}

void CFrect::Normalize() {
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
}

void CFrect::InflateHalf(int cx, int cy) {
  const double hx = cx * 0.5;
  const double hy = cy * 0.5;
  // An empty width takes the else branch like a reversed one: left and right both at 10 with cx 4
  // become 12 and 8.
  if (right > left) {
    left -= hx;
    right += hx;
  } else {
    left += hx;
    right -= hx;
  }
  if (bottom > top) {
    top -= hy;
    bottom += hy;
  } else {
    top += hy;
    bottom -= hy;
  }
}

// Adding a half and then truncating treats the signs differently: 2.7 gives 3, but -2.7 gives -2.
void CFrect::ToRect(RECT* out) const {
  out->left = plat::RoundInt(left);
  out->top = plat::RoundInt(top);
  out->right = plat::RoundInt(right);
  out->bottom = plat::RoundInt(bottom);
}

void CFrect::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    ar << left << top << right << bottom;
  } else {
    ar >> left >> top >> right >> bottom;
  }
}

// The coordinates come by value, so `out` may be the very point being turned. It must not be
// `pair`'s owner elsewhere in the same chain unless that pair is no longer needed.
void RotateAbout(CFpoint* out, double x1, double y1, double x2, double y2, const CFpoint& pair) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  const double s = pair.x;
  const double c = pair.y;
  out->x = x1 + dx * c - dy * s;
  out->y = y1 + dy * c + dx * s;
}

void RotateAboutBack(CFpoint* out, double x1, double y1, double x2, double y2,
                     const CFpoint& pair) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  const double s = pair.x;
  const double c = pair.y;
  out->x = x1 + dx * c + dy * s;
  out->y = y1 + dy * c - dx * s;
}

void PointAtAngle(CFpoint* out, double x1, double y1, double x2, double y2, const CFpoint& pair) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  const double len = std::hypot(dx, dy);
  out->x = x1 + len * pair.y;
  out->y = y1 + len * pair.x;
}

void SegmentSinCos(double x1, double y1, double x2, double y2, CFpoint* pair) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  // hypot: squaring a coordinate of 1e200 would overflow to infinity.
  const double len = std::hypot(dx, dy);
  // `!(len >= ...)` also catches NaN coordinates.
  if (!(len >= 1e-12)) {
    pair->x = 0.0;
    pair->y = 1.0;
    return;
  }
  pair->x = dy / len;
  pair->y = dx / len;
}

double PointDistance(double x1, double y1, double x2, double y2) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  const double sq = dx * dx + dy * dy;
  // The limit is on the square, so lengths below 0.001 count as 0.
  if (sq < 1e-6) return 0.0;
  return std::hypot(dx, dy);
}

double SegmentAngle(CFpoint p1, CFpoint p2) {
  CFpoint pair;
  SegmentSinCos(p1.x, p1.y, p2.x, p2.y, &pair);
  // Rounding can push the sine a hair past 1, where asin has no value.
  double s = pair.x;
  if (s > 1.0) s = 1.0;
  if (s < -1.0) s = -1.0;
  // asin covers just the half with a cosine of 0 or more; the other half is mirrored through pi.
  // Pointing down gives 5pi/2, reduced to pi/2, and pointing left gives pi. For +x the sum is
  // exactly 2pi, which the next test leaves alone, so 0 is not returned.
  double a = pair.y >= 0.0 ? std::asin(s) + kTwoPi : kPi - std::asin(s);
  if (a > kTwoPi) a -= kTwoPi;
  return a;
}

void SinCosAdd(const CFpoint& a, const CFpoint& b, CFpoint* out) {
  // Both results are computed before either is stored, so `out` may be one of the inputs.
  const double s = a.x * b.y + a.y * b.x;
  const double c = a.y * b.y - a.x * b.x;
  out->x = s;
  out->y = c;
}

void SinCosSub(const CFpoint& a, const CFpoint& b, CFpoint* out) {
  const double s = a.x * b.y - a.y * b.x;
  const double c = a.x * b.x + a.y * b.y;
  out->x = s;
  out->y = c;
}

void DegToSinCos(double degrees, double out[2]) {
  const double r = degrees * 3.1415926 / 180.0;
  out[0] = std::sin(r);
  out[1] = std::cos(r);
}

int HitSegment(double x1, double y1, double x2, double y2, double px, double py,
               double tolerance) {
  if (std::fabs(x1 - x2) < 1e-6 && std::fabs(y1 - y2) < 1e-6) return -1;
  // A segment with a NaN or infinite end has no band to be near.
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) {
    return -1;
  }
  CFpoint dir;
  SegmentSinCos(x1, y1, x2, y2, &dir);
  // A point at the tolerance along the segment from each end, turned a
  // quarter to either side, gives the band's corners.
  const CFpoint quarter(1.0, 0.0);
  const double ax = x1 + tolerance * dir.y;
  const double ay = y1 + tolerance * dir.x;
  const double bx = x2 + tolerance * dir.y;
  const double by = y2 + tolerance * dir.x;
  CFpoint a1, a2, b1, b2;
  RotateAboutBack(&a1, x1, y1, ax, ay, quarter);
  RotateAbout(&a2, x1, y1, ax, ay, quarter);
  RotateAbout(&b2, x2, y2, bx, by, quarter);
  RotateAboutBack(&b1, x2, y2, bx, by, quarter);
  // The corners must run round the band. For (0,0) to (100,0) with tolerance 3 they are (0,-3),
  // (0,3), (100,3) and (100,-3).
  const POINT corners[4] = {
      {plat::SatInt(a1.x), plat::SatInt(a1.y)},
      {plat::SatInt(a2.x), plat::SatInt(a2.y)},
      {plat::SatInt(b2.x), plat::SatInt(b2.y)},
      {plat::SatInt(b1.x), plat::SatInt(b1.y)},
  };
  const plat::Region band(corners);
  return band.PtInRegion(plat::SatInt(px), plat::SatInt(py)) ? 0 : -1;
}
