// Bézier curves and pipes: flattening, boxes, hit tests and what they draw.
#include <gtest/gtest.h>

#include <cmath>

#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "platform/gdi/dc.h"

namespace {

using plat::DcOp;
using plat::RecordDc;
using shapetest::Count;
using shapetest::Make;
using shapetest::SelectedPens;

TEST(FlattenCurve, CountsPerSegment) {
  const CFpoint pts[6] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}};
  std::vector<CFpoint> out{{9, 9}};
  const struct {
    int count, steps;
    size_t want;
  } cases[] = {{0, 12, 0}, {2, 12, 0}, {3, 12, 14}, {4, 12, 14}, {5, 12, 28}, {6, 12, 28},
               {3, 5, 7}};
  for (const auto& c : cases) {
    FlattenCurve(pts, c.count, c.steps, out);
    EXPECT_EQ(out.size(), c.want) << c.count << "/" << c.steps;
  }
  FlattenCurve(pts, 3, 12, out);
  EXPECT_EQ(out[0], pts[0]);
  EXPECT_EQ(out[1], pts[0]);  // B(0) repeats P0
  EXPECT_EQ(out[13], pts[2]);
  EXPECT_EQ(out[7], CFpoint(1, 0.5));  // B(0.5)
}

TEST(DrawBezier, BoxHandlesAndInvalidationCoverTheControlPoint) {
  const ViewTransform vt;
  auto curve = Make<CDrawBezier>({{0, 0}, {50, 100}, {100, 0}});
  CFrect box;
  curve->GetPosition(&box);
  EXPECT_EQ(box, CFrect(0, 0, 100, 50));
  CFpoint h6;
  curve->GetHandlePoint(&h6, 6);
  EXPECT_EQ(h6, CFpoint(50, 50));
  RECT r;
  curve->GetInvalRect(vt, &r);
  EXPECT_EQ(r.bottom, 100 + 1 + 4);
  EXPECT_EQ(curve->HitTest(vt, 50, 100, nullptr), 101);
  EXPECT_EQ(curve->HitTest(vt, 25, 38, nullptr), 0);  // B(0.25) = (25, 37.5)
  EXPECT_EQ(curve->HitTest(vt, 50, 20, nullptr), -1);
  EXPECT_EQ(curve->HitTestBody(vt, 25, 38, nullptr), 0);
  // Fewer than three points: no outline, an empty box, misses.
  auto two = Make<CDrawBezierFill>({{10, 10}});
  two->GetPosition(&box);
  EXPECT_EQ(box, CFrect());
  EXPECT_EQ(two->HitTest(vt, 200, 200, nullptr), -1);
  EXPECT_EQ(two->HitTestBody(vt, 10, 10, nullptr), -1);
  two->GetInvalRect(vt, &r);
  EXPECT_EQ(r.left, 11 - 4);  // the point's own box (grown inside out), not the origin
  CDrawBezierFill none;
  EXPECT_EQ(none.HitTestBody(vt, 0, 0, nullptr), -1);
  RecordDc dc;
  none.Draw(&dc, vt, 0);
  EXPECT_TRUE(dc.Calls().empty());
}

TEST(DrawBezier, OpenCurveDrawsOneMoveAndThirteenLines) {
  const ViewTransform vt;
  auto curve = Make<CDrawBezier>({{0, 0}, {50, 100}, {100, 0}, {120, 50}});
  RecordDc dc;
  curve->Draw(&dc, vt, 0);
  EXPECT_EQ(Count(dc, DcOp::kMoveTo), 1);
  const auto lines = dc.CallsOf(DcOp::kLineTo);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0].points[1].x, 0);
  EXPECT_EQ(lines[6].points[1].y, 50);  // B(0.5)
  EXPECT_EQ(lines[12].points[1].x, 100);
  EXPECT_EQ(lines[12].points[1].y, 0);
  // The control polygon, dotted, even at state 0; handles only when selected.
  RecordDc t0;
  curve->DrawTracker(&t0, vt, 0);
  EXPECT_EQ(t0.Log(),
            "SelectPen geo/dot/1/#000000/flat/solid\n"
            "Polyline (0,0) (50,100) (100,0) (120,50) pen=geo/dot/1/#000000/flat/solid\n"
            "SelectPen cos/solid/1/#000000\n");
  RecordDc t1;
  curve->DrawTracker(&t1, vt, 1);
  EXPECT_EQ(Count(t1, DcOp::kFillSolidRect), 2 * (4 + 8));
  EXPECT_EQ(Count(t1, DcOp::kPolyline), 1);
}

TEST(DrawBezierFill, ClosedCurveFillsAndHits) {
  const ViewTransform vt;
  // A square-ish closed curve through (0,0) (100,0) (100,100) (0,100)
  // controlled outwards.
  const std::initializer_list<CFpoint> pts = {{0, 0}, {100, -20}, {100, 100}, {-20, 120}};
  auto curve = Make<CDrawBezierFill>(pts);
  RecordDc dc;
  curve->Draw(&dc, vt, 0);
  const auto polys = dc.CallsOf(DcOp::kPolygon);
  ASSERT_EQ(polys.size(), 1u);
  EXPECT_EQ(polys[0].points.size(), 28u);
  EXPECT_EQ(polys[0].brush.Describe(), "solid/#FFFFFF");
  const auto outline = dc.CallsOf(DcOp::kPolyline);
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(outline[0].points.size(), 29u);

  const struct {
    int fillMode;
    CFpoint at;
    int hit, body;
  } cases[] = {
      {0, {50, 50}, -1, -1},  {0, {75, 15}, 0, 0},  {0, {76, 14}, 0, 0}, {2, {50, 50}, 0, 0},
      {2, {76, 14}, 0, -1},  // the tolerance band outside the region: HitTest only
      {1002, {50, 50}, 0, 0},
  };
  for (const auto& c : cases) {
    auto cc = Make<CDrawBezierFill>(pts);
    cc->fillMode = c.fillMode;
    EXPECT_EQ(cc->HitTest(vt, c.at.x, c.at.y, nullptr), c.hit) << c.fillMode << " " << c.at.x;
    EXPECT_EQ(cc->HitTestBody(vt, c.at.x, c.at.y, nullptr), c.body) << c.fillMode << " " << c.at.x;
  }
  // Brush styles do not apply to the curve.
  auto hatched = Make<CDrawBezierFill>(pts);
  hatched->fillMode = 1002;
  RecordDc dh;
  hatched->Draw(&dh, vt, 0);
  EXPECT_EQ(Count(dh, DcOp::kPolygon), 0);
  EXPECT_EQ(Count(dh, DcOp::kSelectBrush), 0);
  EXPECT_EQ(Count(dh, DcOp::kPolyline), 1);
}

TEST(DrawBezierFill, GradientBoxIsTheOutlineGrownByAPixel) {
  const ViewTransform vt;
  const char* want[] = {
      "linear/(-1,-1)-(101,-1)/#FF000000/#FFFFFFFF/tile/blend 1@0 0@0.5 1@1",
      "linear/(-1,-1)-(-1,51)/#FF000000/#FFFFFFFF/tile/blend 1@0 0@0.5 1@1",
      "linear/(-1,-1)-(-1,51)/#FF000000/#FFFFFFFF/tile",
      "linear/(-1,-1)-(101,-1)/#FF000000/#FFFFFFFF/tile",
  };
  for (int mode = 2; mode <= 5; ++mode) {
    // Two segments: (0,0)-(50,100)-(100,0) and back along y = 0.
    auto curve = Make<CDrawBezierFill>({{0, 0}, {50, 100}, {100, 0}, {50, 0}});
    curve->fillMode = mode;
    curve->fillColor = 0;
    curve->fillColor2 = 0xFFFFFF;
    curve->color = kNoColor;
    RecordDc dc;
    curve->Draw(&dc, vt, 0);
    const auto fills = dc.CallsOf(DcOp::kFillPolygonF);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].plusBrush.Describe(), want[mode - 2]);
    EXPECT_EQ(fills[0].pointsF.size(), 28u);
    EXPECT_EQ(Count(dc, DcOp::kPolyline), 0);  // no border
    EXPECT_EQ(SelectedPens(dc)[0], "cos/null/1/#FFFFFF");
  }
}

// Pens the pipe selected after its centre pen, one per half-width pixel.
std::vector<COLORREF> RampPens(const RecordDc& dc) {
  std::vector<COLORREF> out;
  const auto pens = dc.CallsOf(DcOp::kSelectPen);
  // centre, then (ramp pen, centre again) per pixel, then the caller's pen
  for (size_t i = 1; i + 1 < pens.size(); i += 2) out.push_back(pens[i].pen.Color());
  return out;
}

TEST(DrawPipe, ShadingPolylinesRampAndPens) {
  ViewTransform vt;
  auto pipe = Make<CDrawPipe>({{0, 50}, {200, 50}, {200, 150}});
  RecordDc dc;
  pipe->Draw(&dc, vt, 0);
  EXPECT_EQ(pipe->HalfWidth(vt.zoom), 7);
  EXPECT_EQ(Count(dc, DcOp::kMoveTo), 2 * 7 + 1);
  const auto pens = dc.CallsOf(DcOp::kSelectPen);
  EXPECT_EQ(pens[0].pen.Describe(), "cos/solid/2/#FFFFFF");
  const std::vector<COLORREF> ramp = RampPens(dc);
  ASSERT_EQ(ramp.size(), 7u);
  EXPECT_EQ(ramp[6], 0x666666u);
  for (size_t i = 0; i + 1 < pens.size(); ++i) EXPECT_EQ(pens[i].pen.Width(), 2);
  EXPECT_EQ(dc.Calls().back().pen.Describe(), "cos/solid/1/#000000");  // the caller's pen back

  auto red = Make<CDrawPipe>({{0, 0}, {100, 0}});
  red->pipeWidth = 8;
  red->fillColor = 0x0000FF;
  red->color = 0;
  EXPECT_EQ(red->ColorRamp(4), (std::vector<COLORREF>{0xFF, 192, 128, 64, 0}));

  const struct {
    int width;
    double zoom;
    int h, penWidth;
  } cases[] = {{5, 1.0, 2, 1}, {6, 1.0, 3, 2}, {5, 0.2, 0, 1}, {15, 2.0, 15, 2}};
  for (const auto& c : cases) {
    auto p = Make<CDrawPipe>({{0, 0}, {100, 0}});
    p->pipeWidth = c.width;
    vt = ViewTransform{c.zoom, 0, 0};
    RecordDc d;
    p->Draw(&d, vt, 0);
    EXPECT_EQ(Count(d, DcOp::kMoveTo), 2 * c.h + 1) << c.width << "@" << c.zoom;
    EXPECT_EQ(d.Calls()[0].pen.Width(), c.penWidth) << c.width;
  }
}

TEST(DrawPipe, JoinsMitreInsideCurveOutside) {
  const ViewTransform vt;
  auto pipe = Make<CDrawPipe>({{0, 0}, {100, 0}, {100, 100}});
  std::vector<CFpoint> a, b, joined;
  pipe->OffsetSegments(vt, 5, a, b);
  ASSERT_EQ(a.size(), 4u);
  // Side A lies left of the direction of travel: above the first segment,
  // right of the second, so it is the outer side of this right turn.
  EXPECT_EQ(a[0], CFpoint(0, -5));
  EXPECT_EQ(a[2], CFpoint(105, 0));
  pipe->JoinSide(vt.zoom, b, joined);
  ASSERT_EQ(joined.size(), 3u);
  EXPECT_NEAR(joined[1].x, 95, 1e-9);
  EXPECT_NEAR(joined[1].y, 5, 1e-9);
  pipe->JoinSide(vt.zoom, a, joined);
  ASSERT_EQ(joined.size(), 1u + 1u + 7u + 1u + 1u);
  EXPECT_EQ(joined[1], CFpoint(100, -5));
  EXPECT_EQ(joined[9], CFpoint(105, 0));
  EXPECT_EQ(joined.back(), CFpoint(105, 100));

  // Collinear points: no joint at all.
  auto straight = Make<CDrawPipe>({{0, 0}, {50, 0}, {100, 0}});
  straight->OffsetSegments(vt, 3, a, b);
  straight->JoinSide(vt.zoom, a, joined);
  EXPECT_EQ(joined.size(), 3u);
  // Degenerate segments drop out; a pipe of one point has no sides.
  auto dup = Make<CDrawPipe>({{0, 0}, {0, 0}, {10, 0}});
  dup->OffsetSegments(vt, 3, a, b);
  EXPECT_EQ(a.size(), 2u);
  auto single = Make<CDrawPipe>({{0, 0}, {0, 0}});
  single->OffsetSegments(vt, 3, a, b);
  EXPECT_TRUE(a.empty());
  RecordDc dc;
  single->Draw(&dc, vt, 0);
  EXPECT_EQ(Count(dc, DcOp::kMoveTo), 1);
}

TEST(DrawPipe, SharpBendPullsTheControlPointBack) {
  const ViewTransform vt;
  // Out along +x and almost straight back: the offsets' meeting point lies
  // far beyond the gap on the outer side.
  auto pipe = Make<CDrawPipe>({{0, 0}, {100, 0}, {0, 10}});
  std::vector<CFpoint> a, b, joined;
  pipe->OffsetSegments(vt, 7, a, b);
  for (const auto* side : {&a, &b}) {
    pipe->JoinSide(vt.zoom, *side, joined);
    if (joined.size() != 11u) continue;
    const CFpoint p2 = joined[1], q1 = joined[8];
    const CFpoint mid((p2.x + q1.x) / 2, (p2.y + q1.y) / 2);
    // B(t) = (1-t)^2 P2 + 2t(1-t) K + t^2 Q1 at t = 0.2 gives K back.
    const double t = static_cast<float>(1) / static_cast<float>(5);
    const CFpoint bt = joined[4];  // S0, P2, then the curve: P2, B(0), B(0.2)
    const double kx = (bt.x - (1 - t) * (1 - t) * p2.x - t * t * q1.x) / (2 * t * (1 - t));
    const double ky = (bt.y - (1 - t) * (1 - t) * p2.y - t * t * q1.y) / (2 * t * (1 - t));
    EXPECT_NEAR(std::hypot(kx - mid.x, ky - mid.y), 1.8 * 15, 1e-3);
    return;
  }
  ADD_FAILURE() << "no outer side with a curved joint";
}

TEST(DrawPipe, HitsWithinHalfItsWidth) {
  const ViewTransform vt;
  auto pipe = Make<CDrawPipe>({{0, 0}, {200, 0}});
  EXPECT_EQ(pipe->HitTest(vt, 100, 7, nullptr), 0);
  EXPECT_EQ(pipe->HitTest(vt, 100, -7, nullptr), 0);
  EXPECT_EQ(pipe->HitTest(vt, 100, 10, nullptr), -1);
  // The body test keeps the line-width tolerance.
  EXPECT_EQ(pipe->HitTestBody(vt, 100, 7, nullptr), -1);
  EXPECT_EQ(pipe->SetProp(kPropPipeWidth, 100), 1);
  EXPECT_EQ(pipe->pipeWidth, 100);
  EXPECT_EQ(pipe->SetProp(kPropFillColor, 0x12), 1);
  EXPECT_EQ(pipe->fillColor, 0x12u);
}

TEST(DrawPipe, HugeWidthDrawsWithinTheCap) {
  const ViewTransform vt;
  auto pipe = Make<CDrawPipe>({{0, 0}, {100, 0}, {100, 100}});
  pipe->pipeWidth = 2000000000;
  EXPECT_EQ(pipe->HalfWidth(vt.zoom), CDrawPipe::kMaxHalfWidth);
  RecordDc dc;
  pipe->Draw(&dc, vt, 0);
  EXPECT_EQ(Count(dc, DcOp::kMoveTo), 2 * CDrawPipe::kMaxHalfWidth + 1);
  RECT r;
  pipe->GetInvalRect(vt, &r);
  EXPECT_LT(r.left, -1000000000);
  EXPECT_GT(r.bottom, 1000000000);
  pipe->pipeWidth = -40;
  RecordDc neg;
  pipe->Draw(&neg, vt, 0);
  EXPECT_EQ(Count(neg, DcOp::kMoveTo), 1);
}

}  // namespace
