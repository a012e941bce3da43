// Point lists, lines, arrows and polygons: geometry tables, hit tests and
// what they draw on a recording device context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "common/gbk.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/key_state.h"
#include "platform/wnd/wnd.h"

namespace {

using plat::DcOp;
using plat::RecordDc;
using shapetest::Count;
using shapetest::Make;
using shapetest::SelectedPens;

// The limit is checked before the point is added, with the count still allowed to equal 384, so a
// list can hold 385 points. AddPoint returns 1 when it appended and 0 when it refused, and a
// refusal leaves the list as it was.
TEST(DrawPoly, AddPointTakesOneBeyondMaxPoints) {
  CDrawPoly poly;
  for (int i = 0; i < 384; ++i) ASSERT_EQ(poly.AddPoint({double(i), 0}, 0), 1);
  EXPECT_EQ(poly.AddPoint({1, 1}, 0), 1);  // the 385th
  EXPECT_EQ(poly.AddPoint({1, 1}, 0), 0);
  EXPECT_EQ(poly.points.size(), 385u);
}

// With Shift down, a dragged point snaps relative to the point before it, here (0,0). The larger
// of the two offsets is kept and the other becomes 0 or the same size with its own sign: (10,2)
// gives (10,0), while (-10,9) gives (-10,10). A drag onto the predecessor itself must stay at
// (0,0).
TEST(DrawPoly, ShiftKeepsPointsOnAxesAndDiagonals) {
  const ViewTransform vt;
  struct Case {
    CFpoint to, want;
  } cases[] = {
      {{10, 9}, {10, 10}}, {{10, 2}, {10, 0}}, {{2, 10}, {0, 10}}, {{-10, 9}, {-10, 10}},
      {{0, 0}, {0, 0}},
  };
  // The key state outlives this test, so it has to be released again below. Only EXPECT checks
  // stand in between, which lets a failing case still reach the release.
  plat::SetKeyState(plat::VK_SHIFT, true);
  for (const Case& c : cases) {
    auto poly = Make<CDrawPoly>({{0, 0}, {10, 0}});
    // Handles from 100 up address the points themselves, 100 plus the index, so 101 is point 1.
    // The low numbers are left to the handles of the surrounding box.
    int h = 101;
    poly->MoveHandleTo(vt, &h, c.to.x, c.to.y, 0);
    EXPECT_EQ(poly->points[1], c.want) << c.to.x << "," << c.to.y;
    // Point 0 has no predecessor and follows the pointer.
    h = 100;
    poly->MoveHandleTo(vt, &h, 3, 7, 0);
    EXPECT_EQ(poly->points[0], CFpoint(3, 7));
  }
  plat::SetKeyState(plat::VK_SHIFT, false);
  auto poly = Make<CDrawPoly>({{0, 0}, {10, 0}});
  int h = 101;
  poly->MoveHandleTo(vt, &h, 10, 9, 0);
  EXPECT_EQ(poly->points[1], CFpoint(10, 9));
  h = 102;  // beyond the list: nothing
  poly->MoveHandleTo(vt, &h, 50, 50, 0);
  EXPECT_EQ(poly->points.size(), 2u);
}

// A box handle scales all points about the opposite side or corner. Dragging handle 1 to (150,150)
// keeps (100,100) fixed and scales by (100 - 150) / 100 = -0.5, so (0,0) lands on (150,150) and
// (0,100) on (150,100). A negative factor means the box has turned over, and the handle number
// changes to the opposite one so that the drag goes on from the right place.
TEST(DrawPoly, BoxHandlesStretchWithADeadZoneAndFlip) {
  const ViewTransform vt;
  struct Case {
    int handle;
    double x, y;
    std::vector<CFpoint> want;
    // MoveHandleTo takes the handle by pointer and rewrites it after a flip. A caller has to pass
    // the same variable on to the next move of the drag.
    int handleAfter;
  } cases[] = {
      {2, 0, 98, {{0, 0}, {100, 100}, {0, 100}}, 2},    // within 4 of the bottom
      {2, 0, 50, {{0, 50}, {100, 100}, {0, 100}}, 2},   // heights halved about the bottom
      {2, 0, 120, {{0, 120}, {100, 100}, {0, 100}}, 6}, // past the bottom: flipped
      {4, 200, 0, {{0, 0}, {200, 100}, {0, 100}}, 4},   // x distances from the left doubled
      {5, 3, 50, {{0, 0}, {100, 100}, {0, 100}}, 5},    // a corner's dead zone in x cancels all
      {1, 150, 150, {{150, 150}, {100, 100}, {150, 100}}, 5},
  };
  for (const Case& c : cases) {
    auto poly = Make<CDrawPoly>({{0, 0}, {100, 100}, {0, 100}});
    int h = c.handle;
    poly->MoveHandleTo(vt, &h, c.x, c.y, 0);
    EXPECT_EQ(poly->points, c.want) << c.handle << " to " << c.x << "," << c.y;
    EXPECT_EQ(h, c.handleAfter) << c.handle << " to " << c.x << "," << c.y;
  }
  // With a view the union of before and after is invalidated with erasing.
  HWND view = plat::CreatePlainWindow(0, RECT{0, 0, 400, 400});
  auto poly = Make<CDrawPoly>({{10, 10}, {50, 50}});
  int h = 5;
  // The old box ends at 50 and the new one at 90. Half the pen width of 1 is added on each side,
  // so the edges are 9.5 and 90.5, which round up to 10 and 91 before the margin of 4 is applied.
  poly->MoveHandleTo(vt, &h, 90, 90, view);
  RECT u;
  EXPECT_TRUE(plat::GetUpdateRect(view, &u, FALSE));
  EXPECT_EQ(u.left, 10 - 4);  // 9.5 rounds to 10
  EXPECT_EQ(u.right, 90 + 1 + 4);
  EXPECT_TRUE(plat::UpdateNeedsErase(view));
  plat::DestroyWindow(view);
}

// The cases fit a tolerance of width / 2 + 1 in integer division, but at least 2: width 3 gives 2,
// width 4 gives 3 and width 10 gives 6. Zero and negative widths fall back to the minimum. The
// comparison is strict, so a point exactly at the tolerance misses.
TEST(DrawPoly, SegmentToleranceFollowsTheLineWidth) {
  const ViewTransform vt;
  const struct {
    int width, tolerance;
  } cases[] = {{1, 2}, {2, 2}, {3, 2}, {4, 3}, {10, 6}, {0, 2}, {-7, 2}};
  for (const auto& c : cases) {
    auto poly = Make<CDrawPoly>({{0, 0}, {100, 0}});
    poly->lineWidth = c.width;
    CDrawObj* hit = nullptr;
    // x = 25 keeps clear of the handles at 0, 50 and 100, so the full HitTest below also answers
    // for the segment and not for a handle.
    EXPECT_EQ(poly->HitTestBody(vt, 25, c.tolerance - 1, &hit), 0) << c.width;
    EXPECT_EQ(hit, poly.get());
    EXPECT_EQ(poly->HitTestBody(vt, 25, c.tolerance, nullptr), -1) << c.width;
    EXPECT_EQ(poly->HitTest(vt, 25, -(c.tolerance - 1), nullptr), 0) << c.width;
  }
}

// HitTest takes document coordinates, so each pixel position is divided by the zoom. Point handles
// are tried before the frame's: point 1 is also the box's lower right corner, yet the answer is
// 101.
TEST(DrawPoly, PointHandlesGrowAtZoomThreeButBoxHandlesDoNot) {
  ViewTransform vt;
  auto poly = Make<CDrawPoly>({{10, 10}, {40, 40}});
  vt = ViewTransform{3.0, 0, 0};
  // Point 1 sits at view (120, 120); 5 pixels off is inside the grown box.
  EXPECT_EQ(poly->HitTest(vt, 125.0 / 3, 120.0 / 3, nullptr), 101);
  // Frame handle 2 at view (75, 30): its box is not grown.
  EXPECT_EQ(poly->HitTest(vt, 77.0 / 3, 10, nullptr), 2);
  EXPECT_EQ(poly->HitTest(vt, 79.0 / 3, 10, nullptr), -1);
  vt = ViewTransform{2.0, 0, 0};
  // At zoom 2 the point sits at view (80,80) and its box reaches only 3 pixels, so 4 pixels off
  // misses and 2 pixels off hits.
  EXPECT_EQ(poly->HitTest(vt, 84.0 / 2, 80.0 / 2, nullptr), -1);
  EXPECT_EQ(poly->HitTest(vt, 82.0 / 2, 80.0 / 2, nullptr), 101);
  // No points: only the zero box's handles remain.
  CDrawPoly empty;
  EXPECT_EQ(empty.HitTest(vt, 50, 50, nullptr), -1);
  CFrect box;
  empty.GetPosition(&box);
  EXPECT_EQ(box, CFrect());
}

// The dashed styles use geometric pens, since a plain GDI pen wider than 1 draws its dashes solid.
// Styles outside 0 to 6 draw nothing at all and do not even select a pen.
TEST(DrawPoly, PenPerLineStyle) {
  ViewTransform vt;
  const struct {
    int style;
    const char* pen;  // "" when nothing is drawn
  } cases[] = {
      {0, "cos/solid/3/#0000FF"},
      {1, "geo/dot/3/#0000FF/flat/solid"},
      {2, "geo/dot/3/#0000FF/flat/solid"},
      {3, "geo/dashdot/3/#0000FF/flat/solid"},
      {4, "geo/dashdotdot/3/#0000FF/flat/solid"},
      {5, "cos/null/3/#0000FF"},
      {6, "cos/insideframe/3/#0000FF"},
      {7, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    // The fractions show that points are scaled first and then cut toward zero: 1.9 * 1.5 = 2.85
    // becomes 2, and -0.5 * 1.5 = -0.75 becomes 0, not -1. The pen width is scaled too, 2 * 1.5 =
    // 3.
    auto poly = Make<CDrawPoly>({{1.9, 2.9}, {10, 10}, {-0.5, 20}});
    poly->color = 0xFF;
    poly->lineWidth = 2;
    poly->lineStyle = c.style;
    vt = ViewTransform{1.5, 0, 0};
    RecordDc dc;
    poly->Draw(&dc, vt, 0);
    if (*c.pen == '\0') {
      EXPECT_TRUE(dc.Calls().empty()) << c.style;
      continue;
    }
    // The last SelectPen puts back the pen the context had before, so drawing leaves no selection
    // behind.
    EXPECT_EQ(dc.Log(),
              std::string("SelectPen ") + c.pen + "\nPolyline (2,4) (15,15) (0,30) pen=" + c.pen +
                  "\nSelectPen cos/solid/1/#000000\n")
        << c.style;
  }
}

// 2000000000 * 1e6 is far outside an int, and converting such a double directly is undefined in
// C++. The width has to be limited before the conversion.
TEST(DrawPoly, ZoomedPenWidthSaturates) {
  ViewTransform vt;
  auto poly = Make<CDrawPoly>({{0, 0}, {1, 1}});
  poly->lineWidth = 2000000000;
  vt = ViewTransform{1e6, 0, 0};
  RecordDc dc;
  poly->Draw(&dc, vt, 0);
  ASSERT_FALSE(dc.Calls().empty());
  EXPECT_EQ(dc.Calls()[0].pen.Width(), INT32_MAX);
}

TEST(DrawLine, HitsOnlyPointHandlesAndTheSegment) {
  ViewTransform vt;
  auto line = Make<CDrawLine>({{0, 0}, {100, 0}});
  EXPECT_EQ(line->HitTest(vt, 100, 2, nullptr), 101);
  EXPECT_EQ(line->HitTest(vt, 50, 1, nullptr), 0);  // frame handle 2 would be here
  EXPECT_EQ(line->HitTest(vt, 50, 5, nullptr), -1);
  vt = ViewTransform{3.0, 0, 0};
  // At zoom 3 the position is (4.5, 3) in pixels, inside the grown box. At zoom 2 it is (3, 2),
  // and 3 is already outside, because the right edge of a handle box does not belong to it.
  EXPECT_EQ(line->HitTest(vt, 1.5, 1, nullptr), 100);
  vt = ViewTransform{2.0, 0, 0};
  EXPECT_EQ(line->HitTest(vt, 1.5, 1, nullptr), 0);  // on the segment, not the handle
  // A line loaded with fewer than two points never reaches for point 1.
  auto one = Make<CDrawLine>({{5, 5}});
  EXPECT_EQ(one->HitTest(ViewTransform{}, 50, 50, nullptr), -1);
  one->SetPointerAngle(90);
  EXPECT_EQ(one->points.size(), 1u);
  CDrawArrow bare;
  // Without two points there is no length to limit the size by. The property still counts as
  // handled and returns 1, but the size keeps its default of 18.
  EXPECT_EQ(bare.SetProp(kPropArrowSize, 50), 1);
  EXPECT_EQ(bare.arrowSize, 18);
  RecordDc dc;
  EXPECT_EQ(bare.Draw(&dc, vt, 0), 0);
  EXPECT_TRUE(dc.Calls().empty());
}

// State 0 means not selected and draws nothing. Otherwise each point gets a 6 pixel square with a
// second one inset by 1 in the opposite shade, and the start point has the two shades swapped. The
// coordinate 10.7 is cut to 10, hence 7 to 13.
TEST(DrawLine, TrackerStartLightOthersDark) {
  const ViewTransform vt;
  auto line = Make<CDrawLine>({{10.7, 10}, {40, 20}});
  RecordDc dc;
  line->DrawTracker(&dc, vt, 0);
  EXPECT_TRUE(dc.Calls().empty());
  line->DrawTracker(&dc, vt, 2);
  EXPECT_EQ(dc.Log(),
            "FillSolidRect (7,7,13,13) #E1E1E1\n"
            "FillSolidRect (8,8,12,12) #000000\n"
            "FillSolidRect (37,17,43,23) #000000\n"
            "FillSolidRect (38,18,42,22) #E1E1E1\n");
}

// The angle is in degrees and the length of 10 is kept. The turned point is compared with a
// tolerance because the cosine of 90 degrees does not come out as exactly 0, while the start must
// not change by a single bit.
TEST(DrawLine, PointerAngleTurnsAboutTheStart) {
  auto line = Make<CDrawLine>({{10, 10}, {20, 10}});
  line->SetPointerAngle(90);
  EXPECT_NEAR(line->points[1].x, 10, 1e-6);
  EXPECT_NEAR(line->points[1].y, 20, 1e-6);
  EXPECT_EQ(line->points[0], CFpoint(10, 10));
}

// Both barbs lie at the arrow size from the tip, turned by the arrow angle to either side of the
// shaft. With the defaults of 18 and 15 degrees that is 18 * cos 15 = 17.39 back from x = 100 and
// 18 * sin 15 = 4.66 to each side.
TEST(DrawArrow, BarbsSizeAndAngleClamps) {
  auto arrow = Make<CDrawArrow>({{0, 0}, {100, 0}});
  CFpoint b1, b2;
  ASSERT_TRUE(arrow->Barbs(&b1, &b2));
  EXPECT_NEAR(b1.x, 82.61, 0.005);
  EXPECT_NEAR(b1.y, -4.66, 0.005);
  EXPECT_NEAR(b2.x, 82.61, 0.005);
  EXPECT_NEAR(b2.y, 4.66, 0.005);

  // The offsets 30 and 40 make a length of exactly 50, which is the upper limit for the arrow
  // size. The lower limit is 3, and the angle is held between 5 and 45.
  auto fifty = Make<CDrawArrow>({{0, 0}, {30, 40}});
  const struct {
    int id, value, want;
  } cases[] = {{kPropArrowSize, 200, 50}, {kPropArrowSize, 1, 3}, {kPropArrowSize, 20, 20},
               {kPropArrowAngle, 60, 45}, {kPropArrowAngle, 0, 5}, {kPropArrowAngle, 30, 30}};
  for (const auto& c : cases) {
    EXPECT_EQ(fifty->SetProp(c.id, c.value), 1);
    EXPECT_EQ(c.id == kPropArrowSize ? fifty->arrowSize : fifty->arrowAngle, c.want)
        << c.id << " " << c.value;
  }
  // With a length of 2 the upper limit falls below the lower one, and the lower one wins: 50 is
  // cut to 2 and then raised to 3.
  auto two = Make<CDrawArrow>({{0, 0}, {2, 0}});
  two->SetProp(kPropArrowSize, 50);
  EXPECT_EQ(two->arrowSize, 3);
  EXPECT_EQ(two->SetProp(99, 1), 0);
}

// Brush and pen are put back in the reverse order of their selection. The barbs are cut toward
// zero like other points, so (82.61, -4.66) becomes (82, -4).
TEST(DrawArrow, DrawsShaftThenFilledHead) {
  const ViewTransform vt;
  auto arrow = Make<CDrawArrow>({{0, 0}, {100, 0}});
  arrow->color = 0x00FF00;
  RecordDc dc;
  arrow->Draw(&dc, vt, 0);
  EXPECT_EQ(dc.Log(),
            "SelectPen cos/solid/1/#00FF00\n"
            "MoveTo (0,0) pen=cos/solid/1/#00FF00\n"
            "LineTo (0,0) (100,0) pen=cos/solid/1/#00FF00\n"
            "SelectBrush solid/#00FF00\n"
            "Polygon (100,0) (82,-4) (82,4) pen=cos/solid/1/#00FF00 brush=solid/#00FF00\n"
            "SelectBrush solid/#FFFFFF\n"
            "SelectPen cos/solid/1/#000000\n");
  // Coinciding points have no direction: the shaft only.
  auto dot = Make<CDrawArrow>({{5, 5}, {5, 5}});
  dot->lineStyle = 2;
  RecordDc dc2;
  dot->Draw(&dc2, vt, 0);
  EXPECT_EQ(Count(dc2, DcOp::kPolygon), 0);
  EXPECT_EQ(Count(dc2, DcOp::kLineTo), 1);
  EXPECT_EQ(SelectedPens(dc2)[0], "geo/dot/1/#000000/flat/solid");
  // The head's reach is in the invalidation rectangle, also for huge sizes.
  RECT r;
  // The reach is 1.5 times the arrow size, 27 for 18, plus half the pen width, so the edges are
  // -27.5 and 127.5. Halves round up, giving -27 and 128 before the margin of 4.
  arrow->GetInvalRect(vt, &r);
  EXPECT_EQ(r.left, -27 - 4);  // -27.5 rounds to -27
  EXPECT_EQ(r.right, 128 + 4);
  // Setting the field directly gets past the limits in SetProp. The reach would then be about 3e9,
  // more than an int holds, and a wrapped value would put the edges on the wrong sides.
  arrow->arrowSize = 2000000000;
  arrow->GetInvalRect(vt, &r);
  EXPECT_LT(r.left, -1000000000);
  EXPECT_GT(r.right, 1000000000);
}

TEST(DrawArrow, PropertyRows) {
  auto arrow = Make<CDrawArrow>({{3.7, 4}, {30, 40}});
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  // The count is asserted because the rows below are read by index. The first three rows are
  // skipped here, and the position rows carry whole numbers, so a left edge of 3.7 shows as 3.
  ASSERT_EQ(arrow->GetPropList(&list), 10);
  const struct {
    int id;
    uint32_t kind;
    intptr_t value;
    int min, max;
  } want[] = {{6, 2, 0, 0, 0},       {4, 7, 0, 0, 0},       {5, 768, 1, 0, 32}, {14, 256, 18, 5, 100},
              {15, 768, 15, 5, 45},  {9, 0, 3, 0, 0},       {10, 0, 4, 0, 0}};
  for (int i = 0; i < 7; ++i) {
    const PropItem& it = items[3 + i];
    EXPECT_EQ(it.id, want[i].id);
    EXPECT_EQ(it.kind, want[i].kind) << it.id;
    EXPECT_EQ(it.value, want[i].value) << it.id;
    EXPECT_EQ(it.min, want[i].min) << it.id;
    EXPECT_EQ(it.max, want[i].max) << it.id;
  }
}

// Without a fill only the edges count, including the one from the last point back to the first:
// (1,30) is one unit from the edge between (0,100) and (0,0). Any of the filled modes listed also
// makes the inside count.
TEST(DrawPolygon, HitsByFillModeIncludingTheClosingEdge) {
  const ViewTransform vt;
  const struct {
    int fillMode;
    CFpoint at;
    int want;
  } cases[] = {
      {0, {50, 50}, -1}, {0, {1, 30}, 0},   {0, {30, 99}, 0}, {0, {160, 50}, -1},
      {1, {50, 50}, 0},  {2, {50, 50}, 0},  {1002, {50, 50}, 0}, {1, {150, 50}, -1},
  };
  for (const auto& c : cases) {
    auto poly = Make<CDrawPolygon>({{0, 0}, {100, 0}, {100, 100}, {0, 100}});
    poly->fillMode = c.fillMode;
    EXPECT_EQ(poly->HitTest(vt, c.at.x, c.at.y, nullptr), c.want)
        << c.fillMode << " at " << c.at.x << "," << c.at.y;
    // The body test ignores the fill mode and the tolerance.
    EXPECT_EQ(poly->HitTestBody(vt, c.at.x, c.at.y, nullptr),
              (c.at.x > 0 && c.at.x < 100 && c.at.y > 0 && c.at.y < 100) ? 0 : -1);
  }
  CDrawPolygon empty;
  EXPECT_EQ(empty.HitTest(vt, 50, 50, nullptr), -1);
  auto one = Make<CDrawPolygon>({{50, 50}});
  EXPECT_EQ(one->HitTest(vt, 50, 60, nullptr), -1);
  EXPECT_EQ(one->HitTestBody(vt, 50, 50, nullptr), -1);
}

// A hatch fill is 1000 plus the hatch index, so 1002 is hatch 2 and 1006 would be index 6. Without
// a border the null pen keeps Polygon from drawing an edge, and the closing Polyline is left out.
// The pen is selected and put back even when nothing is filled.
TEST(DrawPolygon, FillsHatchesAndBorderless) {
  const ViewTransform vt;
  struct Case {
    int fillMode;
    COLORREF border;
    const char* log;
  } cases[] = {
      {1, 0x0000FF,
       "SelectPen cos/solid/1/#0000FF\nSelectBrush solid/#00FF00\n"
       "Polygon (0,0) (10,0) (0,10) pen=cos/solid/1/#0000FF brush=solid/#00FF00\n"
       "SelectBrush solid/#FFFFFF\n"
       "Polyline (0,0) (10,0) (0,10) (0,0) pen=cos/solid/1/#0000FF\n"
       "SelectPen cos/solid/1/#000000\n"},
      {101, 0x0000FF,
       "SelectPen cos/solid/1/#0000FF\nSelectBrush hollow\n"
       "Polygon (0,0) (10,0) (0,10) pen=cos/solid/1/#0000FF brush=hollow\n"
       "SelectBrush solid/#FFFFFF\n"
       "Polyline (0,0) (10,0) (0,10) (0,0) pen=cos/solid/1/#0000FF\n"
       "SelectPen cos/solid/1/#000000\n"},
      {1002, kNoColor,
       "SelectPen cos/null/1/#FFFFFF\nSelectBrush hatch2/#00FF00\n"
       "Polygon (0,0) (10,0) (0,10) pen=cos/null/1/#FFFFFF brush=hatch2/#00FF00\n"
       "SelectBrush solid/#FFFFFF\n"
       "SelectPen cos/solid/1/#000000\n"},
      // Styles that need a bitmap and hatch indices past 5: no fill.
      {103, kNoColor, "SelectPen cos/null/1/#FFFFFF\nSelectPen cos/solid/1/#000000\n"},
      {1006, kNoColor, "SelectPen cos/null/1/#FFFFFF\nSelectPen cos/solid/1/#000000\n"},
      {6, kNoColor, "SelectPen cos/null/1/#FFFFFF\nSelectPen cos/solid/1/#000000\n"},
  };
  for (const Case& c : cases) {
    auto poly = Make<CDrawPolygon>({{0, 0}, {10, 0}, {0, 10}});
    poly->fillMode = c.fillMode;
    poly->fillColor = 0x00FF00;
    poly->color = c.border;
    RecordDc dc;
    poly->Draw(&dc, vt, 0);
    EXPECT_EQ(dc.Log(), c.log) << c.fillMode;
  }
  // A borderless dashed outline gets a hollow geometric pen.
  auto dashed = Make<CDrawPolygon>({{0, 0}, {10, 0}, {0, 10}});
  dashed->color = kNoColor;
  dashed->lineStyle = 3;
  RecordDc dc;
  dashed->Draw(&dc, vt, 0);
  EXPECT_EQ(SelectedPens(dc)[0], "geo/dashdot/1/#FFFFFF/flat/hollow");
}

// The end points come from the box grown by 1 on each side: 10 to 110 becomes 9 to 111. Modes 2
// and 5 run across, 3 and 4 run down. In the blend a factor of 1 stands for the end colour, so
// modes 2 and 3 show the second colour at both edges and the first in the middle.
TEST(DrawPolygon, GradientEndPointsAndBlendPerMode) {
  ViewTransform vt;
  const char* want[] = {
      "linear/(9,19)-(111,19)/#FF0000FF/#FFFF0000/tile/blend 1@0 0@0.5 1@1",
      "linear/(9,19)-(9,72)/#FF0000FF/#FFFF0000/tile/blend 1@0 0@0.5 1@1",
      "linear/(9,19)-(9,72)/#FF0000FF/#FFFF0000/tile",  // 71.5 rounds up
      "linear/(9,19)-(111,19)/#FF0000FF/#FFFF0000/tile",
  };
  for (int mode = 2; mode <= 5; ++mode) {
    auto poly = Make<CDrawPolygon>({{10, 20}, {110, 20}, {110, 70.5}, {10, 70}});
    poly->fillMode = mode;
    // A COLORREF holds red in its lowest byte, while the gradient brush is described as ARGB. That
    // is why 0xFF0000 appears as #FF0000FF in the table.
    poly->fillColor = 0xFF0000;   // blue
    poly->fillColor2 = 0x0000FF;  // red
    RecordDc dc;
    poly->Draw(&dc, vt, 0);
    const auto fills = dc.CallsOf(DcOp::kFillPolygonF);
    ASSERT_EQ(fills.size(), 1u) << mode;
    EXPECT_EQ(fills[0].plusBrush.Describe(), want[mode - 2]) << mode;
    EXPECT_EQ(fills[0].pointsF.size(), 4u);
    // The fill keeps fractions of a pixel, unlike the points passed to the pen calls, which are
    // whole numbers.
    EXPECT_EQ(fills[0].pointsF[2].y, 70.5f);
    EXPECT_EQ(Count(dc, DcOp::kPolyline), 1);
  }
  // A gradient without extent (a thin polygon at a small zoom) fills
  // nothing, but the outline still draws.
  auto thin = Make<CDrawPolygon>({{0, 0}, {0, 100}, {0.5, 50}});
  thin->fillMode = 5;
  vt = ViewTransform{0.2, 0, 0};
  RecordDc dc;
  thin->Draw(&dc, vt, 0);
  EXPECT_EQ(Count(dc, DcOp::kFillPolygonF), 0);
  EXPECT_EQ(Count(dc, DcOp::kPolyline), 1);
}

// Rows 4 and 5 appear only with a border colour. Row 7 needs a fill, and row 23 joins it for the
// two-colour mode 3; a negative mode gives neither.
TEST(DrawPolygon, PropertyRowsFollowBorderAndFillMode) {
  // Labels are stored as GBK bytes, so the expected text is converted before it is compared.
  const std::string border = plat::Utf8ToGbk("边框颜色");
  const std::string fill = plat::Utf8ToGbk("填充颜色");
  const struct {
    COLORREF color;
    int fillMode;
    std::vector<int> ids;
  } cases[] = {
      {0, 0, {6, 4, 5, 8, 9, 10}},
      {0, 1, {6, 4, 5, 8, 7, 9, 10}},
      {0, 3, {6, 4, 5, 8, 7, 23, 9, 10}},
      {kNoColor, -2, {6, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    auto poly = Make<CDrawPolygon>({{1, 2}, {10, 0}, {0, 10}});
    poly->color = c.color;
    poly->fillMode = c.fillMode;
    PropItem items[kMaxPropItems];
    PropList list{0, items};
    const int n = poly->GetPropList(&list);
    ASSERT_EQ(n, 3 + static_cast<int>(c.ids.size()));
    for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(items[3 + i].id, c.ids[i]) << i;
    EXPECT_EQ(border, items[3].label);
    EXPECT_EQ(items[3].min, 1);
    if (c.fillMode == 1) {
      EXPECT_EQ(fill, items[7].label);
    }
  }
  auto poly = Make<CDrawPolygon>({{1, 2}, {10, 0}, {0, 10}});
  EXPECT_EQ(poly->SetProp(kPropFillColor2, 0x123), 1);
  EXPECT_EQ(poly->fillColor2, 0x123u);
  EXPECT_EQ(poly->SetProp(kPropTopX, 11), 1);
  EXPECT_EQ(poly->points[0], CFpoint(12, 2));  // moved by 11 - left (0)
  // A property that the class does not have returns 0 and is left to the caller.
  EXPECT_EQ(poly->SetProp(kPropArrowSize, 1), 0);
}

// The lists depend on the class alone, since these objects have no points. The closing entry of
// kind 0 is included in the returned count.
TEST(ShapeActions, ListsPerClass) {
  const struct {
    std::unique_ptr<CDrawObj> obj;
    std::vector<int> kinds;
  } cases[] = {
      {std::make_unique<CDrawPoly>(), {2, 4, 7, 5, 6, 101, 102, 103, 0}},
      {std::make_unique<CDrawLine>(), {2, 9, 4, 7, 5, 6, 101, 102, 103, 0}},
      {std::make_unique<CDrawArrow>(), {2, 9, 4, 7, 5, 6, 101, 102, 103, 0}},
      {std::make_unique<CDrawPolygon>(), {2, 3, 4, 5, 7, 8, 6, 101, 102, 103, 0}},
  };
  // The cases own their objects through unique_ptr and cannot be copied, so the loop has to take
  // them by reference.
  for (const auto& c : cases) {
    ActItem items[kMaxActItems];
    ActList list{0, items};
    ASSERT_EQ(c.obj->GetActionList(&list), static_cast<int>(c.kinds.size()));
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(items[i].kind, c.kinds[i]);
      // Kinds 7 and 0 lack the 0x100 bit that the other entries carry next to 0x200.
      const bool scriptOnly = c.kinds[i] == 7 || c.kinds[i] == 0;
      EXPECT_EQ(items[i].flags, scriptOnly ? 0x200u : 0x300u);
      EXPECT_STREQ(items[i].name, GetActionName(c.kinds[i]));
    }
  }
}

}  // namespace
