// Polygon regions: which pixels a polygon covers, judged at pixel centres
// with the even-odd rule.
#include "platform/core/region.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

struct Probe {
  int32_t x, y;
  bool in;
};

void Check(const plat::Region& r, std::initializer_list<Probe> probes) {
  for (const Probe& p : probes) {
    EXPECT_EQ(r.PtInRegion(p.x, p.y), p.in) << "(" << p.x << ", " << p.y << ")";
  }
}

TEST(Region, RectangleExcludesRightAndBottom) {
  plat::Region r = plat::Region::FromRect({0, 0, 10, 10});
  Check(r, {{0, 0, true}, {9, 9, true}, {9, 0, true}, {10, 5, false}, {5, 10, false},
            {-1, 0, false}, {0, -1, false}});
  RECT box = r.GetBox();
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.right, 10);
  // Corner order and orientation do not matter.
  POINT ccw[] = {{10, 10}, {10, 0}, {0, 0}, {0, 10}};
  Check(plat::Region(ccw), {{0, 0, true}, {9, 9, true}, {10, 0, false}});
  Check(plat::Region::FromRect({-10, -10, -5, -5}),
        {{-10, -10, true}, {-6, -6, true}, {-5, -6, false}, {-6, -5, false}});
}

TEST(Region, DiagonalEdgesJudgedAtPixelCentres) {
  // Hypotenuse x + y = 10: centre (x + .5) + (y + .5) < 10 is inside; a
  // centre on it (x + y = 9) lies on a right-hand edge and is outside.
  POINT tri[] = {{0, 0}, {10, 0}, {0, 10}};
  plat::Region r(tri);
  Check(r, {{0, 0, true}, {4, 4, true}, {8, 0, true}, {9, 0, false}, {4, 5, false},
            {5, 4, false}, {0, 9, false}, {0, 8, true}});
  // Centre on a left-hand diagonal edge belongs to the region.
  POINT tri2[] = {{0, 0}, {10, 10}, {0, 10}};  // edge x = y, region to its left
  POINT tri3[] = {{0, 0}, {10, 0}, {10, 10}};  // same edge, region to its right
  plat::Region left(tri2), right(tri3);
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(left.PtInRegion(i, i), right.PtInRegion(i, i)) << i;
    EXPECT_TRUE(right.PtInRegion(i, i)) << i;
  }
}

TEST(Region, EvenOddLeavesTheMiddleOfAStarOpen) {
  POINT star[] = {{50, 0}, {79, 90}, {2, 35}, {97, 35}, {21, 90}};
  plat::Region r(star);
  Check(r, {{50, 50, false}, {50, 10, true}, {85, 36, true}, {10, 36, true}, {50, 95, false}});
}

TEST(Region, DegenerateAndExtremeCorners) {
  POINT two[] = {{0, 0}, {10, 10}};
  EXPECT_TRUE(plat::Region(two).IsEmpty());
  EXPECT_FALSE(plat::Region(two).PtInRegion(0, 0));
  POINT line[] = {{0, 0}, {5, 5}, {10, 10}};
  plat::Region flat(line);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(flat.PtInRegion(i, i));
  EXPECT_TRUE(plat::Region().IsEmpty());

  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  plat::Region huge = plat::Region::FromRect({kMin, kMin, kMax, kMax});
  Check(huge, {{0, 0, true}, {kMin, kMin, true}, {kMax - 1, kMax - 1, true}, {kMax, 0, false}});
  POINT sliver[] = {{kMin, kMin}, {kMax, kMax}, {kMin, kMax}};
  Check(plat::Region(sliver), {{kMin, kMax - 1, true}, {0, -1, false}, {-1, 0, true}});
}

}  // namespace
