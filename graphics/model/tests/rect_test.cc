// The rectangle family: handle drags and rotation, width and height in the
// rectangle's own frame, hit tests, property rows and what the objects draw
// on a recording device context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "graphics/doc/draw_bitmap.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "common/gbk.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/wnd.h"

namespace {

using plat::DcOp;
using plat::RecordDc;
using shapetest::Count;

using shapetest::Box;

// The rectangle (0, 0)-(w, h) turned by `deg` degrees about the origin.
template <class T = CDrawRect>
std::unique_ptr<T> Turned(double w, double h, double deg) {
  auto obj = Box<T>(0, 0, w, h);
  const double r = deg * kPi / 180;
  const CFpoint pair(std::sin(r), std::cos(r));
  obj->Rotate(0, 0, &pair);
  return obj;
}

void ExpectNear(const CFpoint& got, double x, double y, double eps = 1e-9) {
  EXPECT_NEAR(got.x, x, eps);
  EXPECT_NEAR(got.y, y, eps);
}

TEST(DrawRect, RotationHandleAtThreeQuartersTurnsAboutCornerZero) {
  const ViewTransform vt;
  auto r = Box(0, 0, 100, 50);
  CFpoint h9;
  r->GetHandlePoint(&h9, 9);
  EXPECT_EQ(h9, CFpoint(75, 0));
  CFpoint h6;
  r->GetHandlePoint(&h6, 6);
  EXPECT_EQ(h6, CFpoint(50, 50));
  EXPECT_EQ(r->GetHandleCount(), 10);
  int h = 9;
  r->MoveHandleTo(vt, &h, 0, 100, 0);
  EXPECT_EQ(h, 9);
  ExpectNear(r->corners[0], 0, 0);
  ExpectNear(r->corners[1], 0, 100);
  ExpectNear(r->corners[3], -50, 0);
  ExpectNear(r->corners[2], -50, 100);
  // Closer than 3 units to corner 0: nothing.
  auto s = Box(0, 0, 100, 50);
  r->MoveHandleTo(vt, &h, 2, 2, 0);
  s->MoveHandleTo(vt, &h, 2, 2, 0);
  EXPECT_EQ(s->corners[1], CFpoint(100, 0));
}

TEST(DrawRect, CornerDragBelowThreeUnitsIsRefused) {
  const ViewTransform vt;
  auto r = Box(0, 0, 100, 50);
  int h = 5;
  r->MoveHandleTo(vt, &h, 2, 60, 0);
  EXPECT_EQ(r->corners[2], CFpoint(100, 50));
  r->MoveHandleTo(vt, &h, 3, 60, 0);
  ExpectNear(r->corners[0], 0, 0);
  ExpectNear(r->corners[1], 3, 0);
  ExpectNear(r->corners[2], 3, 60);
  ExpectNear(r->corners[3], 0, 60);
  // Edge handles too: handle 2 within 3 units of the bottom edge.
  h = 2;
  r->MoveHandleTo(vt, &h, 1, 58, 0);
  ExpectNear(r->corners[0], 0, 0);
  r->MoveHandleTo(vt, &h, 1, 57, 0);
  ExpectNear(r->corners[0], 0, 57);
  ExpectNear(r->corners[1], 3, 57);
}

TEST(DrawRect, EdgeDragOfATurnedRectangleChangesOnlyItsHeight) {
  const ViewTransform vt;
  auto r = Turned(100, 40, 30);
  const CFpoint c0 = r->corners[0], c1 = r->corners[1];
  const CFpoint dirBefore = r->Rotation();
  int h = 6;
  r->MoveHandleTo(vt, &h, 100, 100, 0);  // anywhere: only the perpendicular part counts
  ExpectNear(r->corners[0], c0.x, c0.y);
  ExpectNear(r->corners[1], c1.x, c1.y);
  ExpectNear(r->Rotation(), dirBefore.x, dirBefore.y);
  EXPECT_NEAR(r->GetWidth(), 100, 1e-9);
  // The new height is the distance of (100, 100) from the top edge.
  const double want = -std::sin(kPi / 6) * 100 + std::cos(kPi / 6) * 100;
  EXPECT_NEAR(r->GetHeight(), want, 1e-9);
}

TEST(DrawRect, SetWidthWorksInTheOwnFrameMirroredOrDegenerate) {
  auto r = Box(0, 0, 100, 50);
  r->Mirror(0, 25, 1);  // upside down: corner 3 above corner 0
  ASSERT_TRUE(r->IsMirrored());
  const CFpoint c0 = r->corners[0], c3 = r->corners[3];
  r->SetWidth(40);
  EXPECT_EQ(r->corners[0], c0);
  EXPECT_EQ(r->corners[3], c3);
  ExpectNear(r->corners[1], 40, 50);
  ExpectNear(r->corners[2], 40, 0);
  r->SetWidth(0);
  ExpectNear(r->corners[1], r->corners[0].x, r->corners[0].y);
  ExpectNear(r->corners[2], r->corners[3].x, r->corners[3].y);
  // Degenerate: everything stays finite, and the frame still draws.
  EXPECT_EQ(r->GetWidth(), 0.0);
  r->SetWidth(30);
  for (const CFpoint& c : r->corners) {
    EXPECT_TRUE(std::isfinite(c.x));
    EXPECT_TRUE(std::isfinite(c.y));
  }
  EXPECT_NEAR(r->GetWidth(), 30, 1e-9);
  r->SetHeight(20);
  EXPECT_NEAR(r->GetHeight(), 20, 1e-9);
}

TEST(DrawRect, ZeroMoveByIsBitIdentical) {
  auto r = Turned(100, 40, 17);
  CFpoint before[4];
  std::memcpy(before, r->corners, sizeof before);
  const CFpoint zero(0, 0);
  r->MoveBy(&zero);
  EXPECT_EQ(std::memcmp(before, r->corners, sizeof before), 0);
  const CFpoint tiny(0, 1e-300);
  r->MoveBy(&tiny);
  EXPECT_EQ(r->corners[0].y, before[0].y + 1e-300);
}

TEST(DrawRect, HandleBoxesGrowAtZoomThreeNotTwo) {
  ViewTransform vt;
  for (double z : {2.0, 3.0}) {
    auto r = Box(10, 10, 100, 60);
    vt = ViewTransform{z, 0, 0};
    // Handle 1 sits at (10z, 10z); its box reaches 3 pixels (6 at zoom 3).
    const double off = 5.0 / z;
    CDrawObj* hit = nullptr;
    const int got = r->HitTest(vt, 10 - off, 10 - off, &hit);
    EXPECT_EQ(got, z > 2.0 ? 1 : -1) << z;
  }
}

TEST(DrawRect, FilledIsHitInsideUnfilledOnlyAtItsEdges) {
  const ViewTransform vt;
  struct Case {
    int fill;
    double x, y;
    int want;
  } cases[] = {
      {1, 50, 30, 0}, {2, 50, 30, 0}, {0, 50, 30, -1}, {0, 50, 11, 0},
      {0, 50, 8, 0},  {0, 50, 7, -1}, {1, 50, 70, -1},
  };
  for (const Case& c : cases) {
    auto r = Box(10, 10, 100, 60);
    r->fillMode = c.fill;
    CDrawObj* hit = nullptr;
    EXPECT_EQ(r->HitTest(vt, c.x, c.y, &hit), c.want) << c.fill << " " << c.x << "," << c.y;
    EXPECT_EQ(hit, c.want >= 0 ? r.get() : nullptr);
  }
}

TEST(DrawEllipse, OutlineStartsAtAngleZeroAndIsClosed) {
  const ViewTransform vt;
  auto e = Box<CDrawEllipse>(0, 0, 100, 50);
  std::vector<CFpoint> pts;
  e->GetOutline(&pts);
  ASSERT_EQ(pts.size(), 90u);
  EXPECT_EQ(pts[0], CFpoint(100, 25));
  ExpectNear(pts[89], 50 + 50 * std::cos(356 * kPi / 180), 25 + 25 * std::sin(356 * kPi / 180));
  // Unfilled: its frame edges count, its inside does not; filled: the
  // inside counts, the frame's corner area does not.
  e->fillMode = 0;
  EXPECT_EQ(e->HitTest(vt, 10, 1, nullptr), 0);
  EXPECT_EQ(e->HitTest(vt, 50, 25, nullptr), -1);
  e->fillMode = 1;
  EXPECT_EQ(e->HitTest(vt, 50, 25, nullptr), 0);
  EXPECT_EQ(e->HitTest(vt, 6, 6, nullptr), -1);
  EXPECT_EQ(e->HitTest(vt, 10, 1, nullptr), -1);
  // The closing edge (356 -> 0 degrees) is hit-tested like the others: a
  // point just outside its middle, far from any handle.
  auto big = Box<CDrawEllipse>(0, 0, 4000, 2000);
  std::vector<CFpoint> bp;
  big->GetOutline(&bp);
  const double midX = (bp[89].x + bp[0].x) / 2, midY = (bp[89].y + bp[0].y) / 2;
  EXPECT_EQ(big->HitTest(vt, midX + 1, midY, nullptr), 0);
  EXPECT_EQ(big->HitTest(vt, midX + 5, midY, nullptr), -1);
  // Drawn: the fill in the frame, then the 91-point closed outline.
  RecordDc dc;
  e->color = 0xFF;
  e->Draw(&dc, vt, 0);
  const auto lines = dc.CallsOf(DcOp::kPolyline);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].points.size(), 91u);
  EXPECT_EQ(lines[0].points.front().x, lines[0].points.back().x);
  ASSERT_EQ(Count(dc, DcOp::kFillEllipseF), 1);
  EXPECT_EQ(dc.CallsOf(DcOp::kFillEllipseF)[0].Describe(), "FillEllipseF (0,0 100x50) argb/#FFFFFFFF");
}

TEST(DrawBitmap, WithoutBytesItDrawsNothingAndReportsTheDefaultSize) {
  const ViewTransform vt;
  auto b = Box<CDrawBitmap>(0, 0, 40, 30);
  int w = 0, h = 0;
  b->GetImageSize(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(b->EnsureImage(), 0);
  b->marked = 1;
  RecordDc dc;
  b->Draw(&dc, vt, 0);
  EXPECT_TRUE(dc.Calls().empty());  // not even the focus frame
  // Undecodable bytes make an image object of 0 x 0 that draws nothing but
  // the focus frame.
  plat::MemFile file;
  file.Write("not an image", 12);
  EXPECT_EQ(b->LoadImage(file), 1);
  EXPECT_EQ(b->imageSize, 12u);
  b->GetImageSize(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  b->Draw(&dc, vt, 0);
  EXPECT_EQ(Count(dc, DcOp::kDrawImage), 0);
  EXPECT_GT(Count(dc, DcOp::kSetPixel), 0);
  // Hit anywhere inside, whatever the fill mode.
  b->fillMode = 0;
  EXPECT_EQ(b->HitTest(vt, 20, 15, nullptr), 0);
  EXPECT_EQ(b->HitTest(vt, 50, 15, nullptr), -1);
}

TEST(DrawRect, PropertyRowsFollowBorderAndFillMode) {
  auto r = Box(10.7, 20.2, 110.7, 70.2);
  PropItem items[kMaxPropItems];
  PropList list{0, items};
  auto ids = [&] {
    std::vector<int> v;
    for (int i = 0; i < list.count; ++i) v.push_back(items[i].id);
    return v;
  };
  r->GetPropList(&list);
  EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2, 6, 4, 5, 8, 7, 9, 10, 11, 12}));
  EXPECT_EQ(plat::GbkToUtf8(items[3].label), "边框颜色");
  EXPECT_EQ(plat::GbkToUtf8(items[7].label), "填充颜色");
  EXPECT_EQ(items[8].value, 10);
  EXPECT_EQ(items[10].value, 100);
  EXPECT_EQ(items[10].kind, 0x100u);
  EXPECT_EQ(items[10].min, 4);
  r->color = kNoColor;
  r->fillMode = 3;
  r->GetPropList(&list);
  EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2, 6, 8, 7, 23, 9, 10, 11, 12}));
  EXPECT_EQ(plat::GbkToUtf8(items[5].label), "填充颜色1");
  // SetProp: sizes through SetWidth/SetHeight, TOPX moves.
  EXPECT_EQ(r->SetProp(11, 40), 1);
  EXPECT_NEAR(r->GetWidth(), 40, 1e-9);
  EXPECT_EQ(r->SetProp(9, 0), 1);
  EXPECT_NEAR(r->corners[0].x, 0.0, 1e-9);
  EXPECT_EQ(r->SetProp(17, 1), 0);
  ActItem acts[kMaxActItems];
  ActList al{0, acts};
  EXPECT_EQ(r->GetActionList(&al), 11);
  EXPECT_EQ(acts[5].kind, 8);
  EXPECT_EQ(acts[4].flags, 0x200u);
}

TEST(DrawRect, DrawsPolygonOrFrameFillOutlineAndLevel) {
  const ViewTransform vt;
  auto r = Box(10, 20, 110, 70);
  r->color = 0x00FF00;
  r->lineStyle = 1;
  RecordDc dc;
  r->Draw(&dc, vt, 0);
  EXPECT_EQ(dc.Log(),
            "SelectPen geo/dot/1/#00FF00/flat/solid\n"
            "SelectBrush solid/#FFFFFF\n"
            "Polygon (10,20) (110,20) (110,70) (10,70) pen=geo/dot/1/#00FF00/flat/solid brush=solid/#FFFFFF\n"
            "SelectBrush solid/#FFFFFF\n"
            "Polyline (10,20) (110,20) (110,70) (10,70) (10,20) pen=geo/dot/1/#00FF00/flat/solid\n"
            "SelectPen cos/solid/1/#000000\n");
  // Line styles 1 and 2 give the same pen; an unknown style draws nothing.
  dc.Clear();
  r->lineStyle = 2;
  r->Draw(&dc, vt, 0);
  EXPECT_EQ(dc.Calls()[0].pen.Describe(), "geo/dot/1/#00FF00/flat/solid");
  dc.Clear();
  r->lineStyle = 9;
  r->Draw(&dc, vt, 0);
  EXPECT_TRUE(dc.Calls().empty());
  // Gradient in the frame, mirrored frame reflected across the top edge.
  dc.Clear();
  r->lineStyle = 0;
  r->fillMode = 4;
  r->fillColor = 0x0000FF;
  r->fillColor2 = 0xFF0000;
  r->levelDirection = 0;
  r->levelRatio = 0.5;
  r->Draw(&dc, vt, 0);
  const auto fills = dc.CallsOf(DcOp::kFillRectF);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].Describe(), "FillRectF (0,0 100x50) linear/(0,0)-(0,50)/#FFFF0000/#FF0000FF/tile");
  EXPECT_EQ(fills[0].xform.eDx, 10.0f);
  EXPECT_EQ(fills[0].xform.eM22, 1.0f);
  EXPECT_EQ(fills[1].Describe(), "FillRectF (0,25 100x25) argb/#FFFF0000");
  EXPECT_EQ(dc.GetGraphicsMode(), plat::GM_COMPATIBLE);
  // A negative or NaN fraction fills nothing; above 1 reaches past the box.
  for (double ratio : {-0.5, std::numeric_limits<double>::quiet_NaN(), 2.0}) {
    dc.Clear();
    r->levelRatio = ratio;
    r->Draw(&dc, vt, 0);
    EXPECT_EQ(Count(dc, DcOp::kFillRectF), ratio > 1 ? 2 : 1) << ratio;
  }
  r->Mirror(0, 45, 1);
  dc.Clear();
  r->levelDirection = -1;
  r->Draw(&dc, vt, 0);
  ASSERT_EQ(Count(dc, DcOp::kFillRectF), 1);
  const XFORM m = dc.CallsOf(DcOp::kFillRectF)[0].xform;
  EXPECT_EQ(m.eM21, 0.0f);
  EXPECT_EQ(m.eM22, -1.0f);
  EXPECT_EQ(m.eDy, 70.0f);
}

TEST(DrawRect, TrackerBoxesAndInvalidation) {
  const ViewTransform vt;
  auto r = Box(10, 20, 110, 70);
  RecordDc dc;
  r->DrawTracker(&dc, vt, 0);
  EXPECT_TRUE(dc.Calls().empty());
  r->DrawTracker(&dc, vt, 1);
  const auto boxes = dc.CallsOf(DcOp::kFillSolidRect);
  ASSERT_EQ(boxes.size(), 18u);
  EXPECT_EQ(boxes[0].Describe(), "FillSolidRect (7,17,13,23) #E1E1E1");
  EXPECT_EQ(boxes[1].Describe(), "FillSolidRect (8,18,12,22) #000000");
  EXPECT_EQ(boxes[16].Describe(), "FillSolidRect (82,17,88,23) #000000");
  EXPECT_EQ(boxes[17].Describe(), "FillSolidRect (83,18,87,22) #E1E1E1");
  HWND view = plat::CreatePlainWindow(0, {0, 0, 400, 400});
  r->lineWidth = 4;
  int h = 9;
  r->MoveHandleTo(vt, &h, 110, 120, view);
  RECT u{};
  EXPECT_TRUE(plat::GetUpdateRect(view, &u, FALSE));
  EXPECT_EQ(u.top, 14);  // the old frame: 20 - 2 (half the width) - 4
  EXPECT_EQ(u.left, 0);  // the turned one reaches past the window's left
  plat::DestroyWindow(view);
}

}  // namespace
