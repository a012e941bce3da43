// Pens, brushes, the plus brushes and the recording device context.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/gdi_objects.h"

namespace {

using namespace plat;

TEST(GdiPen, CosmeticStylesZeroToSixOnly) {
  for (int style = -1; style <= 8; ++style) {
    Pen p = CreatePen(style, 3, 0xFF123456);
    EXPECT_EQ(p.IsValid(), style >= 0 && style <= 6) << style;
    if (p.IsValid()) {
      EXPECT_FALSE(p.IsGeometric());
      EXPECT_EQ(p.Width(), 3);
      EXPECT_EQ(p.Color(), 0x123456u);  // the high byte is dropped
    }
  }
  EXPECT_FALSE(CreatePen(PS_SOLID, -1, 0).IsValid());
  EXPECT_TRUE(GetNullPen().IsNull());
  EXPECT_EQ(GetNullPen().Describe(), "cos/null/1/#000000");
  EXPECT_EQ(Pen().Describe(), "cos/solid/1/#000000");
}

TEST(GdiPen, GeometricPensNeedASolidOrHollowBrushAndAKnownCap) {
  struct Case {
    uint32_t style;
    int width;
    uint32_t brushStyle;
    bool ok;
    const char* text;
  } cases[] = {
      {PS_GEOMETRIC | PS_DOT | PS_ENDCAP_FLAT, 3, BS_SOLID, true, "geo/dot/3/#0000FF/flat/solid"},
      {PS_GEOMETRIC | PS_DASHDOT | PS_ENDCAP_FLAT, 1, BS_HOLLOW, true,
       "geo/dashdot/1/#0000FF/flat/hollow"},
      {PS_GEOMETRIC | PS_INSIDEFRAME | PS_ENDCAP_SQUARE, 2, BS_SOLID, true,
       "geo/insideframe/2/#0000FF/square/solid"},
      {PS_GEOMETRIC | 7 | PS_ENDCAP_FLAT, 1, BS_SOLID, false, "invalid"},
      {PS_GEOMETRIC | PS_DOT | PS_ENDCAP_FLAT, 1, BS_HATCHED, false, "invalid"},
      {PS_GEOMETRIC | PS_DOT | 0x300, 1, BS_SOLID, false, "invalid"},
      {0x00020000 | PS_DOT, 1, BS_SOLID, false, "invalid"},
      {PS_COSMETIC | PS_DOT, 1, BS_SOLID, true, "cos/dot/1/#0000FF"},
      {PS_COSMETIC | PS_DOT, 2, BS_SOLID, false, "invalid"},
  };
  for (const Case& c : cases) {
    LOGBRUSH lb{c.brushStyle, 0x010000FF, 0};
    Pen p = ExtCreatePen(c.style, c.width, lb);
    EXPECT_EQ(p.IsValid(), c.ok) << std::hex << c.style;
    EXPECT_EQ(p.Describe(), c.text) << std::hex << c.style;
  }
  LOGBRUSH hollow{BS_HOLLOW, 0xFF, 0};
  EXPECT_TRUE(ExtCreatePen(PS_GEOMETRIC | PS_ENDCAP_FLAT, 1, hollow).IsNull());
}

TEST(GdiBrush, SolidHollowAndHatchesZeroToFive) {
  EXPECT_EQ(CreateSolidBrush(0xAA00FF00).Describe(), "solid/#00FF00");
  EXPECT_EQ(GetHollowBrush().Describe(), "hollow");
  EXPECT_EQ(Brush().Describe(), "solid/#FFFFFF");
  for (int h = -1; h <= 6; ++h) {
    EXPECT_EQ(CreateHatchBrush(h, 0xFF).IsValid(), h >= 0 && h <= 5) << h;
  }
  struct Case {
    LOGBRUSH lb;
    const char* text;
  } cases[] = {
      {{BS_SOLID, 0x123456, 99}, "solid/#123456"},
      {{BS_HOLLOW, 0x123456, 0}, "hollow"},
      {{BS_HATCHED, 0x123456, HS_FDIAGONAL}, "hatch2/#123456"},
      {{BS_HATCHED, 0x123456, 6}, "invalid"},
      {{3, 0x123456, 0}, "invalid"},  // pattern brushes need a bitmap
      {{5, 0x123456, 0}, "invalid"},
      {{0xFFFFFFFF, 0, 0}, "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(CreateBrushIndirect(c.lb).Describe(), c.text);
}

TEST(GdiPlus, ColoursGradientsAndBlends) {
  EXPECT_EQ(ColorRefToArgb(0x00112233), 0xFF332211u);
  EXPECT_EQ(ColorRefToArgb(0xFF0000FF), 0xFFFF0000u);
  EXPECT_FALSE(PlusBrush().IsValid());
  EXPECT_EQ(PlusBrush::Solid(0x80FF0000).Describe(), "argb/#80FF0000");
  EXPECT_FALSE(PlusBrush::LinearGradient({5, 5}, {5, 5}, 1, 2).IsValid());
  EXPECT_FALSE(PlusBrush::LinearGradient({0, 0}, {std::numeric_limits<float>::infinity(), 5}, 1, 2).IsValid());
  PlusBrush g = PlusBrush::LinearGradient({0, 0}, {10, 0}, 0xFF0000FF, 0xFFFF0000);
  ASSERT_TRUE(g.IsValid());
  const float f[3] = {1, 0, 1}, pos[3] = {0, 0.5f, 1};
  const float backwards[2] = {1, 0};
  EXPECT_FALSE(g.SetBlend(f, backwards, 2));
  EXPECT_FALSE(g.SetBlend(f, pos, 4));
  PlusBrush solid = PlusBrush::Solid(1);
  EXPECT_FALSE(solid.SetBlend(f, pos, 3));
  EXPECT_TRUE(g.SetBlend(f, pos, 3));
  EXPECT_EQ(g.Describe(), "linear/(0,0)-(10,0)/#FF0000FF/#FFFF0000/tile/blend 1@0 0@0.5 1@1");
}

TEST(RecordDc, DefaultsSelectRestoreAndStateOnEveryCall) {
  RecordDc dc;
  EXPECT_EQ(dc.CurrentPen(), Pen());
  EXPECT_EQ(dc.CurrentBrush(), Brush());
  dc.MoveTo(1, 2);
  dc.LineTo(5, 6);
  Pen red = CreatePen(PS_SOLID, 2, 0xFF);
  Pen old = dc.SelectPen(red);
  Brush oldBrush = dc.SelectBrush(CreateHatchBrush(HS_CROSS, 0xFF00));
  // An invalid pen or brush selects nothing.
  EXPECT_FALSE(dc.SelectPen(CreatePen(9, 1, 0)).IsValid());
  EXPECT_FALSE(dc.SelectBrush(CreateHatchBrush(9, 0)).IsValid());
  EXPECT_EQ(dc.SetROP2(R2_XORPEN), R2_COPYPEN);
  EXPECT_EQ(dc.SetROP2(99), 0);
  const POINT tri[] = {{0, 0}, {10, 0}, {0, 10}};
  dc.Polygon(tri);
  dc.Polyline(std::span(tri, 1));  // too short: nothing
  dc.SetROP2(R2_COPYPEN);
  dc.SelectBrush(oldBrush);
  dc.SelectPen(old);
  dc.Rectangle(0, 0, 4, 4);
  dc.FillSolidRect({1, 2, 3, 4}, 0xFFABCDEF);
  dc.FillRect({0, 0, 1, 1}, CreateHatchBrush(9, 0));  // invalid brush: nothing
  dc.InvertRect({0, 0, 6, 6});
  dc.SetPixel(3, 4, 0xFFFFFF);
  EXPECT_EQ(dc.SetBkMode(TRANSPARENT), OPAQUE);
  EXPECT_EQ(dc.SetBkColor(0x10), 0xFFFFFFu);
  EXPECT_EQ(dc.SetPolyFillMode(WINDING), ALTERNATE);
  EXPECT_EQ(dc.Log(),
            "MoveTo (1,2) pen=cos/solid/1/#000000\n"
            "LineTo (1,2) (5,6) pen=cos/solid/1/#000000\n"
            "SelectPen cos/solid/2/#0000FF\n"
            "SelectBrush hatch4/#00FF00\n"
            "SetROP2 7\n"
            "Polygon (0,0) (10,0) (0,10) pen=cos/solid/2/#0000FF brush=hatch4/#00FF00 rop=7\n"
            "SetROP2 13\n"
            "SelectBrush solid/#FFFFFF\n"
            "SelectPen cos/solid/1/#000000\n"
            "Rectangle (0,0,4,4) pen=cos/solid/1/#000000 brush=solid/#FFFFFF\n"
            "FillSolidRect (1,2,3,4) #ABCDEF\n"
            "InvertRect (0,0,6,6)\n"
            "SetPixel (3,4) #FFFFFF\n"
            "SetBkMode 1\n"
            "SetBkColor #000010\n"
            "SetPolyFillMode 2\n");
  // The state travels with each record, also where the line omits it.
  const auto polys = dc.CallsOf(DcOp::kPolygon);
  ASSERT_EQ(polys.size(), 1u);
  EXPECT_EQ(polys[0].bkMode, OPAQUE);
  EXPECT_EQ(polys[0].bkColor, 0xFFFFFFu);
  EXPECT_EQ(dc.Calls().back().bkMode, TRANSPARENT);
  EXPECT_EQ(dc.CurrentPosition().x, 5);
}

TEST(RecordDc, FillPolygonFNeedsABrushAndThreePoints) {
  RecordDc dc;
  const PointF pts[] = {{0, 0}, {10.5f, 0}, {0, 10}};
  EXPECT_FALSE(dc.FillPolygonF(PlusBrush::LinearGradient({1, 1}, {1, 1}, 1, 2), pts));
  EXPECT_FALSE(dc.FillPolygonF(PlusBrush::Solid(0xFF000000), std::span(pts, 2)));
  EXPECT_TRUE(dc.Calls().empty());
  EXPECT_TRUE(dc.FillPolygonF(PlusBrush::Solid(0xFF000000), pts, WINDING));
  EXPECT_EQ(dc.Log(), "FillPolygonF argb/#FF000000 winding (0,0) (10.5,0) (0,10)\n");
}

}  // namespace
