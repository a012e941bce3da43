// The 3-D frame and the sunken edge as the lines they draw.
#include "platform/gdi/edges.h"

#include <gtest/gtest.h>

namespace {

TEST(Edges, Draw3dRectPutsTwoColoursOnOppositeSides) {
  plat::RecordDc dc;
  // The rectangle covers x 10 to 40 and y 20 to 25, ends exclusive. Top and left stop one pixel
  // short (39 and 24), which leaves the shared corners to the second colour.
  plat::Draw3dRect(&dc, 10, 20, 30, 5, 0x111111, 0x222222);
  EXPECT_EQ(dc.Log(),
            "FillSolidRect (10,20,39,21) #111111\n"
            "FillSolidRect (10,20,11,24) #111111\n"
            "FillSolidRect (39,20,40,25) #222222\n"
            "FillSolidRect (10,24,40,25) #222222\n");
  dc.Clear();
  plat::Draw3dRect(&dc, 0, 0, 0, 10, 1, 2);
  EXPECT_TRUE(dc.Calls().empty());
}

TEST(Edges, SunkenEdgeIsShadowOutsideAndDarkShadowInside) {
  plat::RecordDc dc;
  plat::DrawEdge(&dc, RECT{0, 0, 10, 10}, plat::EDGE_SUNKEN, plat::BF_RECT);
  auto calls = dc.CallsOf(plat::DcOp::kFillSolidRect);
  // Four sides for each of two rings: 0 to 3 are the outer ring, 4 to 7 the inner one, inset by
  // one pixel.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].color, 0x808080u);  // outer top
  EXPECT_EQ(calls[3].color, 0xFFFFFFu);  // outer bottom
  EXPECT_EQ(calls[4].color, 0x404040u);  // inner top
  EXPECT_EQ(calls[4].rect.left, 1);
  EXPECT_EQ(calls[4].rect.top, 1);
  EXPECT_EQ(calls[7].rect.bottom, 9);
  dc.Clear();
  plat::DrawEdge(&dc, RECT{0, 0, 10, 10}, plat::EDGE_SUNKEN, plat::BF_TOP);
  // One side, drawn once per ring.
  EXPECT_EQ(dc.Calls().size(), 2u);
}

}  // namespace
