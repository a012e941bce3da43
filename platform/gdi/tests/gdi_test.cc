// Pens, brushes, the plus brushes and the recording device context.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/gdi_objects.h"
#include "platform/gdi/image.h"

namespace {

using namespace plat;

TEST(GdiPen, CosmeticStylesZeroToSixOnly) {
  // Runs past both ends of the range, so -1, 7 and 8 must come back invalid.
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
  // Only the style differs from a default pen; width 1 and black are the defaults.
  EXPECT_EQ(GetNullPen().Describe(), "cos/null/1/#000000");
  EXPECT_EQ(Pen().Describe(), "cos/solid/1/#000000");
}

TEST(GdiPen, GeometricPensNeedASolidOrHollowBrushAndAKnownCap) {
  // The refused rows each pass a mask but fail a finer test: 7 fits the style bits but lies past
  // PS_INSIDEFRAME, 0x300 fits the cap bits but is no cap, and 0x00020000 fits the type bits but
  // is neither type. The others fail on a hatched brush and on a cosmetic width of 2.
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
    // The colour has a bit set in its high byte, so the expected "#0000FF" also checks the
    // masking.
    LOGBRUSH lb{c.brushStyle, 0x010000FF, 0};
    Pen p = ExtCreatePen(c.style, c.width, lb);
    EXPECT_EQ(p.IsValid(), c.ok) << std::hex << c.style;
    EXPECT_EQ(p.Describe(), c.text) << std::hex << c.style;
  }
  LOGBRUSH hollow{BS_HOLLOW, 0xFF, 0};
  // The style bits are 0, which is PS_SOLID, so it is the hollow brush alone that makes this pen
  // null.
  EXPECT_TRUE(ExtCreatePen(PS_GEOMETRIC | PS_ENDCAP_FLAT, 1, hollow).IsNull());
}

TEST(GdiBrush, SolidHollowAndHatchesZeroToFive) {
  EXPECT_EQ(CreateSolidBrush(0xAA00FF00).Describe(), "solid/#00FF00");
  EXPECT_EQ(GetHollowBrush().Describe(), "hollow");
  EXPECT_EQ(Brush().Describe(), "solid/#FFFFFF");
  // Both neighbours of the valid range, -1 and 6, are tried as well.
  for (int h = -1; h <= 6; ++h) {
    EXPECT_EQ(CreateHatchBrush(h, 0xFF).IsValid(), h >= 0 && h <= 5) << h;
  }
  // The hatch word counts for hatched brushes only, so 99 does no harm to a solid one; the hollow
  // row loses its colour.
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
  // Red and blue change places: 0x33 moves from the low byte to bits 16 to 23, 0x11 goes down to
  // the low byte, and alpha becomes 0xFF.
  EXPECT_EQ(ColorRefToArgb(0x00112233), 0xFF332211u);
  // The high byte of the COLORREF is ignored; alpha is 0xFF in either case.
  EXPECT_EQ(ColorRefToArgb(0xFF0000FF), 0xFFFF0000u);
  EXPECT_FALSE(PlusBrush().IsValid());
  EXPECT_EQ(PlusBrush::Solid(0x80FF0000).Describe(), "argb/#80FF0000");
  EXPECT_FALSE(PlusBrush::LinearGradient({5, 5}, {5, 5}, 1, 2).IsValid());
  // One infinite coordinate is enough to refuse the gradient.
  EXPECT_FALSE(PlusBrush::LinearGradient({0, 0}, {std::numeric_limits<float>::infinity(), 5}, 1, 2).IsValid());
  PlusBrush g = PlusBrush::LinearGradient({0, 0}, {10, 0}, 0xFF0000FF, 0xFFFF0000);
  ASSERT_TRUE(g.IsValid());
  const float f[3] = {1, 0, 1}, pos[3] = {0, 0.5f, 1};
  const float backwards[2] = {1, 0};
  // Position 0 after 1 falls, which the order test catches at the second entry.
  EXPECT_FALSE(g.SetBlend(f, backwards, 2));
  // A count above kMaxBlend is refused before the arrays are read, so the three-element arrays are
  // not overrun.
  EXPECT_FALSE(g.SetBlend(f, pos, 4));
  PlusBrush solid = PlusBrush::Solid(1);
  EXPECT_FALSE(solid.SetBlend(f, pos, 3));
  EXPECT_TRUE(g.SetBlend(f, pos, 3));
  // Each blend entry reads factor@position; %g prints whole numbers without a decimal point.
  EXPECT_EQ(g.Describe(), "linear/(0,0)-(10,0)/#FF0000FF/#FFFF0000/tile/blend 1@0 0@0.5 1@1");
}

TEST(RecordDc, DefaultsSelectRestoreAndStateOnEveryCall) {
  RecordDc dc;
  EXPECT_EQ(dc.CurrentPen(), Pen());
  EXPECT_EQ(dc.CurrentBrush(), Brush());
  dc.MoveTo(1, 2);
  dc.LineTo(5, 6);
  Pen red = CreatePen(PS_SOLID, 2, 0xFF);
  // Each select returns the object it replaces; old and oldBrush are put back further down.
  Pen old = dc.SelectPen(red);
  Brush oldBrush = dc.SelectBrush(CreateHatchBrush(HS_CROSS, 0xFF00));
  // An invalid pen or brush selects nothing.
  EXPECT_FALSE(dc.SelectPen(CreatePen(9, 1, 0)).IsValid());
  EXPECT_FALSE(dc.SelectBrush(CreateHatchBrush(9, 0)).IsValid());
  EXPECT_EQ(dc.SetROP2(R2_XORPEN), R2_COPYPEN);
  // An unknown mode returns 0, leaves no line in the log and keeps R2_XORPEN, as the rop=7 of the
  // polygon shows.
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
  // The log also proves what was refused: there is no line for the invalid selects, the one-point
  // polyline or the fill with an invalid brush. The rop appears on the polygon but not on the
  // rectangle, which is drawn after the return to R2_COPYPEN.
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
  // The polygon came before SetBkMode and SetBkColor, so its record keeps the old values; the last
  // record, made after them, has TRANSPARENT.
  EXPECT_EQ(polys[0].bkMode, OPAQUE);
  EXPECT_EQ(polys[0].bkColor, 0xFFFFFFu);
  EXPECT_EQ(dc.Calls().back().bkMode, TRANSPARENT);
  // Set by LineTo to (5,6); the shapes drawn since have not moved it.
  EXPECT_EQ(dc.CurrentPosition().x, 5);
}

TEST(RecordDc, FillPolygonFNeedsABrushAndThreePoints) {
  RecordDc dc;
  const PointF pts[] = {{0, 0}, {10.5f, 0}, {0, 10}};
  // Equal end points make the gradient invalid, so the brush is at fault here and the point count
  // in the next call.
  EXPECT_FALSE(dc.FillPolygonF(PlusBrush::LinearGradient({1, 1}, {1, 1}, 1, 2), pts));
  EXPECT_FALSE(dc.FillPolygonF(PlusBrush::Solid(0xFF000000), std::span(pts, 2)));
  EXPECT_TRUE(dc.Calls().empty());
  EXPECT_TRUE(dc.FillPolygonF(PlusBrush::Solid(0xFF000000), pts, WINDING));
  EXPECT_EQ(dc.Log(), "FillPolygonF argb/#FF000000 winding (0,0) (10.5,0) (0,10)\n");
}

TEST(RecordDc, WorldTransformOnlyInAdvancedModeAndBackOnlyFromIdentity) {
  RecordDc dc;
  // The determinant is 0 * 0 - 1 * (-1) = 1, so the matrix can be inverted and is accepted once
  // the mode allows it.
  const XFORM turn{0.0f, 1.0f, -1.0f, 0.0f, 10.0f, 20.0f};
  EXPECT_FALSE(dc.SetWorldTransform(turn));  // compatible mode
  // An unknown mode returns 0 and changes nothing: the next call still reports GM_COMPATIBLE as
  // the previous mode.
  EXPECT_EQ(dc.SetGraphicsMode(3), 0);
  EXPECT_EQ(dc.SetGraphicsMode(GM_ADVANCED), GM_COMPATIBLE);
  EXPECT_TRUE(dc.SetWorldTransform(turn));
  XFORM got{};
  ASSERT_TRUE(dc.GetWorldTransform(&got));
  EXPECT_EQ(std::memcmp(&got, &turn, sizeof(XFORM)), 0);
  // Singular or non-finite transforms are refused and change nothing.
  EXPECT_FALSE(dc.SetWorldTransform({1, 2, 2, 4, 0, 0}));
  EXPECT_FALSE(dc.SetWorldTransform({std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 0, 0}));
  EXPECT_EQ(dc.SetGraphicsMode(GM_COMPATIBLE), 0);  // not while turned
  dc.FillRectF(PlusBrush::Solid(0xFF0000FF), {0, 0, 4, 2});
  // The identity must be set first; only then does the switch back to compatible mode succeed.
  EXPECT_TRUE(dc.SetWorldTransform(kIdentityXform));
  EXPECT_EQ(dc.SetGraphicsMode(GM_COMPATIBLE), GM_ADVANCED);
  const auto fills = dc.CallsOf(DcOp::kFillRectF);
  ASSERT_EQ(fills.size(), 1u);
  // The context is back in compatible mode by now, yet the record holds the mode and transform in
  // force when the rectangle was filled.
  EXPECT_EQ(fills[0].graphicsMode, GM_ADVANCED);
  EXPECT_EQ(fills[0].xform.eDx, 10.0f);
  EXPECT_EQ(fills[0].Describe(), "FillRectF (0,0 4x2) argb/#FF0000FF");
  EXPECT_FALSE(dc.FillEllipseF(PlusBrush(), {0, 0, 1, 1}));
  EXPECT_FALSE(dc.FillRectF(PlusBrush::Solid(1), {0, 0, std::numeric_limits<float>::infinity(), 1}));
}

TEST(RecordDc, FontsTextAndFixedMetrics) {
  RecordDc dc;
  EXPECT_EQ(dc.CurrentFont(), Font());
  EXPECT_EQ(Font().Height(), -12);
  // Default font: 12 high, 6 per byte.
  EXPECT_EQ(dc.GetTextExtent("abcd").cx, 24);
  EXPECT_EQ(dc.GetTextExtent("abcd").cy, 12);
  LOGFONTA lf = Font().Log();
  lf.lfHeight = 21;
  lf.lfEscapement = -900;
  std::memset(lf.lfFaceName, 'F', sizeof(lf.lfFaceName));  // no NUL
  const Font f = CreateFontIndirect(lf);
  EXPECT_EQ(std::string(f.Face()), std::string(31, 'F'));
  dc.SelectFont(f);
  // Width counts bytes, not characters: these two bytes at 21 / 2 = 10 each, rounded down, give
  // 20.
  EXPECT_EQ(dc.GetTextExtent("\xD6\xD0").cx, 20);
  EXPECT_EQ(dc.GetTextExtent("").cx, 0);
  lf.lfHeight = INT32_MIN;  // saturates instead of overflowing
  dc.SelectFont(CreateFontIndirect(lf));
  EXPECT_EQ(dc.GetTextExtent("").cy, INT32_MAX);
  // Half of INT32_MAX rounds down to 1073741823 per byte, and two bytes make 2147483646.
  EXPECT_EQ(dc.GetTextExtent("ab").cx, INT32_MAX - 1);
  lf.lfHeight = 0;
  dc.SelectFont(CreateFontIndirect(lf));
  // Height 0 falls back to the default size of 12, so again 6 per byte.
  EXPECT_EQ(dc.GetTextExtent("ab").cx, 12);
  // Drops the records of the font selects but not the state: the font of height 0 stays selected
  // and shows up in the TextOut record below.
  dc.Clear();
  EXPECT_EQ(dc.SetTextColor(0xFF123456), 0u);
  dc.TextOut(3, 4, "hi");
  // Only the honoured format bits travel; an empty rectangle draws nothing.
  dc.DrawText("x", {0, 0, 10, 10}, DT_CENTER | 0x400 | 0x10000 | DT_WORDBREAK);
  // Left equals right, so the rectangle has no width.
  dc.DrawText("x", {5, 0, 5, 10}, DT_LEFT);
  EXPECT_EQ(dc.Log(),
            "SetTextColor #123456\n"
            "TextOut (3,4) \"hi\"\n"
            "DrawText (0,0,10,10) 0x11 \"x\"\n");
  EXPECT_EQ(dc.Calls()[1].textColor, 0x123456u);
  EXPECT_EQ(dc.Calls()[1].font.Height(), 0);
}

TEST(RecordDc, ImagesWithoutABackendAreUndecodableAndDrawNothing) {
  // The signature that opens a PNG file. The span is not empty, so it is the lack of a decoder
  // that makes the image undecodable; the test needs the hook to be unset.
  const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const Image img = DecodeImage(png);
  EXPECT_FALSE(img.IsDecoded());
  EXPECT_EQ(img.Width(), 0);
  EXPECT_EQ(img.Height(), 0);
  EXPECT_EQ(img.Describe(), "image/none");
  RecordDc dc;
  const PointF dest[3] = {{0, 0}, {10, 0}, {0, 10}};
  EXPECT_FALSE(dc.DrawImage(img, dest));
  EXPECT_TRUE(dc.Calls().empty());
  // The measuring context without a backend has the fixed metrics.
  auto m = CreateMeasureDc();
  ASSERT_NE(m, nullptr);
  // Three bytes at 6 each, the metrics of the RecordDc that CreateMeasureDc falls back to.
  EXPECT_EQ(m->GetTextExtent("abc").cx, 18);
}

}  // namespace
