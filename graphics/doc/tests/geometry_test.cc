// Geometry primitives: rectangle operations, the vector helpers and the
// segment hit test, with the values the drawing objects rely on and the
// NaN / huge values that files can carry.
#include "graphics/doc/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Calls the geometry helpers on fixed inputs and compares the results, first for rectangles and
// points, then for sine/cosine pairs, angles, distances and segment hits. Results come back
// through out parameters or return values, and the tests share no state beyond this NaN, which
// stands in for a damaged coordinate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Geometry, RectOperations) {
  RECT r;
  // The results fit adding 0.5 and cutting toward zero: -1.7 becomes -1.2, then -1, where rounding
  // to nearest would give -2.
  CFrect(-1.7, 2.5, 0.49, -0.5).ToRect(&r);
  EXPECT_EQ(r.left, -1);
  EXPECT_EQ(r.top, 3);
  EXPECT_EQ(r.right, 0);
  EXPECT_EQ(r.bottom, 0);

  CFrect n(10, 20, 5, 30);
  n.Normalize();
  EXPECT_EQ(n, CFrect(5, 20, 10, 30));
  CFrect same(5, 5, 5, 5);
  same.Normalize();
  EXPECT_EQ(same, CFrect(5, 5, 5, 5));

  CFrect rev(10, 10, 0, 0);
  // Each side moves by half the amount, 2 across and 3 down, away from the opposite side even when
  // the rectangle is reversed: left 10 becomes 12, right 0 becomes -2.
  rev.InflateHalf(4, 6);
  EXPECT_EQ(rev, CFrect(12, 13, -2, -3));
  CFrect fwd(0, 0, 10, 10);
  fwd.InflateHalf(4, 6);
  EXPECT_EQ(fwd, CFrect(-2, -3, 12, 13));

  EXPECT_EQ(CFrect(3, 4, 1, 10).Width(), -2);
  EXPECT_EQ(CFrect(3, 4, 1, 10).Height(), 6);
  CFrect from_ints;
  from_ints.Set(1, 2, 3, 4);
  EXPECT_EQ(from_ints, CFrect(RECT{1, 2, 3, 4}));
}

TEST(Geometry, ToRectSaturatesNaNAndHugeValues) {
  RECT r;
  CFrect(kNaN, 1e300, -1e300, std::numeric_limits<double>::infinity()).ToRect(&r);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, INT32_MAX);
  EXPECT_EQ(r.right, INT32_MIN);
  EXPECT_EQ(r.bottom, INT32_MAX);
}

TEST(Geometry, PointEqualityIsExact) {
  EXPECT_FALSE(CFpoint(0.1 + 0.2, 0) == CFpoint(0.3, 0));
  EXPECT_TRUE(CFpoint(0.5, -1) == CFpoint(0.5, -1));
  EXPECT_EQ(CFpoint(), CFpoint(0, 0));
}

TEST(Geometry, RotationHelpers) {
  const CFpoint quarter(1.0, 0.0);  // sine 1, cosine 0: +90 degrees
  CFpoint out;
  // The offset (2,0) from the centre (1,1) turns to (0,2), giving (1,3); turning back gives
  // (0,-2), so (1,-1).
  RotateAbout(&out, 1, 1, 3, 1, quarter);
  EXPECT_DOUBLE_EQ(out.x, 1);
  EXPECT_DOUBLE_EQ(out.y, 3);
  RotateAboutBack(&out, 1, 1, 3, 1, quarter);
  EXPECT_DOUBLE_EQ(out.x, 1);
  EXPECT_DOUBLE_EQ(out.y, -1);
  // The distance from (0,0) to (3,4), 5, is laid off along the given direction.
  PointAtAngle(&out, 0, 0, 3, 4, CFpoint(1, 0));
  EXPECT_DOUBLE_EQ(out.x, 0);
  EXPECT_DOUBLE_EQ(out.y, 5);

  CFpoint sum;
  SinCosAdd(CFpoint(std::sin(0.3), std::cos(0.3)), CFpoint(std::sin(0.5), std::cos(0.5)), &sum);
  EXPECT_NEAR(sum.x, std::sin(0.8), 1e-15);
  EXPECT_NEAR(sum.y, std::cos(0.8), 1e-15);
  CFpoint diff;
  SinCosSub(CFpoint(std::sin(0.3), std::cos(0.3)), CFpoint(std::sin(0.5), std::cos(0.5)), &diff);
  EXPECT_NEAR(diff.x, std::sin(-0.2), 1e-15);
  EXPECT_NEAR(diff.y, std::cos(-0.2), 1e-15);

  double sc[2];
  DegToSinCos(90, sc);
  // The strict bounds hold the conversion slightly short of a quarter turn; an exact pi/2 would
  // give a sine of 1.0 and fail.
  EXPECT_LT(sc[0], 1.0);
  EXPECT_GT(sc[1], 0.0);
  EXPECT_NEAR(sc[0], 1.0, 1e-12);
}

TEST(Geometry, SegmentDirectionAndLength) {
  // Direction zero is reported as a full turn, so callers must not expect 0 here.
  EXPECT_EQ(SegmentAngle({0, 0}, {1, 0}), kTwoPi);
  EXPECT_NEAR(SegmentAngle({0, 0}, {0, 1}), kPi / 2, 1e-15);
  EXPECT_EQ(SegmentAngle({0, 0}, {-1, 0}), kPi);
  EXPECT_NEAR(SegmentAngle({0, 0}, {0, -1}), 1.5 * kPi, 1e-15);
  // Degenerate and non-finite segments give a defined angle, not NaN.
  EXPECT_EQ(SegmentAngle({2, 2}, {2, 2}), kTwoPi);
  EXPECT_EQ(SegmentAngle({kNaN, 0}, {1, 0}), kTwoPi);

  CFpoint pair;
  SegmentSinCos(5, 5, 5, 5, &pair);
  EXPECT_EQ(pair, CFpoint(0, 1));
  SegmentSinCos(0, 0, 3, 4, &pair);
  EXPECT_DOUBLE_EQ(pair.x, 0.8);
  EXPECT_DOUBLE_EQ(pair.y, 0.6);

  // Tiny distances collapse to exactly zero: 0.0005 does, 0.002 is kept.
  EXPECT_EQ(PointDistance(0, 0, 0.0005, 0), 0.0);
  EXPECT_DOUBLE_EQ(PointDistance(0, 0, 0.002, 0), 0.002);
  EXPECT_DOUBLE_EQ(PointDistance(1, 1, 4, 5), 5.0);
}

TEST(Geometry, HitSegmentTable) {
  struct Case {
    double x1, y1, x2, y2, px, py, tol;
    int want;
  };
  // A hit returns 0, a miss -1. Distance is measured across the segment: on the diagonal, (50,52)
  // lies 2/√2, about 1.41, away and hits, while (50,56) lies about 4.24 away and misses.
  const Case kCases[] = {
      {0, 0, 100, 0, 50, 2, 3, 0},
      {0, 0, 100, 0, 50, 5, 3, -1},
      {0, 0, 100, 0, -2, 0, 3, -1},  // not extended past the ends
      {0, 0, 100, 0, 50, 3, 3, -1},  // the band's lower edge is outside
      {0, 0, 100, 0, 50, -3, 3, 0},  // its upper edge inside
      {100, 0, 0, 0, 50, 2, 3, 0},   // direction does not matter
      {0, 0, 0, 100, 2, 50, 3, 0},
      {0, 0, 100, 100, 50, 52, 3, 0},
      {0, 0, 100, 100, 50, 56, 3, -1},
      {5, 5, 5.0000001, 5, 5, 5, 3, -1},  // degenerate: always a miss
      {kNaN, 0, 100, 0, 50, 0, 3, -1},
      {0, 0, 1e300, 0, 50, 0, 3, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.x1 << "," << c.y1 << "-" << c.x2 << "," << c.y2
                                      << " at " << c.px << "," << c.py);
    EXPECT_EQ(HitSegment(c.x1, c.y1, c.x2, c.y2, c.px, c.py, c.tol), c.want);
  }
}

}  // namespace
