// The text objects: defaults, the box below the text's segment, turning,
// stretching, extents measured through the window's context (fixed metrics
// without a painter backend) and what they draw.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "graphics/doc/draw_text.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "common/gbk.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/wnd.h"

namespace {

using plat::DcOp;
using plat::RecordDc;
using shapetest::Count;

TEST(DrawText, DefaultsOfTheThreeTexts) {
  CDrawText t;
  EXPECT_EQ(plat::GbkToUtf8(t.text), "单行文字");
  EXPECT_EQ(t.font.lfHeight, 14);
  EXPECT_EQ(t.font.lfWidth, 0);
  EXPECT_EQ(plat::GbkToUtf8(t.font.lfFaceName), "宋体");
  // The height is also held as a double beside the integer in the font; stretching scales from it.
  EXPECT_EQ(t.exactHeight, 14.0);
  EXPECT_EQ(t.GetObjType(), 3);
  CDrawMtext m;
  EXPECT_EQ(plat::GbkToUtf8(m.text), "多行文本");
  EXPECT_EQ(m.fillMode, 1);
  CDrawTagVal v;
  EXPECT_EQ(v.text, "##.##");
  EXPECT_EQ(v.align, 2u);
  EXPECT_EQ(v.AlignFlags(), plat::DT_RIGHT);
}

// Escapement is in tenths of a degree, counterclockwise, while y grows downwards on screen.
// Straight down is thus 90 degrees clockwise, or -900. Along +x the stored value is a full turn,
// -3600, and not 0.
TEST(DrawText, EscapementIsStoredAtEveryDrawing) {
  const ViewTransform vt;
  struct Case {
    CFpoint direction;
    int32_t want;
  } cases[] = {
      {{50, 0}, -3600},  // along +x
      {{0, 50}, -900},   // straight down
      {{0, 0}, -3600},   // no direction at all: like +x, never NaN
      {{-50, 0}, -1800},
  };
  for (const Case& c : cases) {
    CDrawText t;
    t.direction = c.direction;
    RecordDc dc;
    t.Draw(&dc, vt, 0);
    EXPECT_EQ(t.font.lfEscapement, c.want) << c.direction.x << "," << c.direction.y;
    // The font given to the output call must carry the same angle, so the angle has to be stored
    // before that font is made.
    EXPECT_EQ(dc.CallsOf(DcOp::kTextOut)[0].font.Log().lfEscapement, c.want);
  }
}

TEST(DrawText, DrawingZoomsTheFontAndRestoresTheState) {
  ViewTransform vt;
  CDrawText t;
  t.anchor = {10.9, 20.9};
  t.direction = {60, 20.9};
  t.color = 0x0000FF;
  t.fillColor = kNoColor;
  vt = ViewTransform{2.0, 5, 0};
  RecordDc dc;
  t.Draw(&dc, vt, 0);
  const auto outs = dc.CallsOf(DcOp::kTextOut);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].points[0].x, 16);  // 21.8 - 5, truncated
  EXPECT_EQ(outs[0].points[0].y, 41);
  // Zoom 2 doubles the height, 14 to 28, in the drawing font. The y above is 20.9 x 2 = 41.8, cut
  // to 41.
  EXPECT_EQ(outs[0].font.Height(), 28);
  EXPECT_EQ(outs[0].textColor, 0x0000FFu);
  EXPECT_EQ(outs[0].bkMode, plat::TRANSPARENT);
  // The default font is selected again, so the text's font does not stay behind for whatever draws
  // next on this context.
  EXPECT_EQ(dc.CurrentFont(), plat::Font());
  EXPECT_EQ(dc.Calls().back().op, DcOp::kSetTextColor);
  // An opaque background, restored afterwards; INT_MIN heights saturate.
  t.fillColor = 0x00FF00;
  // Doubled in 32 bits this value would wrap to 0. It has to stay at INT_MIN.
  t.font.lfHeight = INT_MIN;
  dc.Clear();
  t.Draw(&dc, vt, 0);
  const auto opaque = dc.CallsOf(DcOp::kTextOut)[0];
  EXPECT_EQ(opaque.bkMode, plat::OPAQUE);
  EXPECT_EQ(opaque.bkColor, 0x00FF00u);
  EXPECT_EQ(opaque.font.Height(), INT_MIN);
  EXPECT_EQ(dc.CurrentFont(), plat::Font());
  // The last background colour set is white again, not the text's fill.
  EXPECT_EQ(dc.CallsOf(DcOp::kSetBkColor).back().color, 0xFFFFFFu);
}

TEST(DrawText, HandleOneTurnsFromTenUnitsAway) {
  const ViewTransform vt;
  CDrawText t;
  t.anchor = {100, 100};
  t.direction = {150, 100};
  int h = 1;
  t.MoveHandleTo(vt, &h, 100, 109, 0);  // 9 units: nothing
  EXPECT_EQ(t.direction, CFpoint(150, 100));
  t.MoveHandleTo(vt, &h, 100, 110, 0);  // 10 units: turned, length kept
  // The segment was 50 long along +x. The mouse gives just the new direction, so the end moves to
  // (100, 100 + 50) and not to the mouse.
  EXPECT_NEAR(t.direction.x, 100, 1e-9);
  EXPECT_NEAR(t.direction.y, 150, 1e-9);
  h = 2;
  // Handle 2 is no handle of this text, and dragging it must leave the anchor where it is.
  t.MoveHandleTo(vt, &h, 0, 0, 0);
  EXPECT_EQ(t.anchor, CFpoint(100, 100));
  EXPECT_EQ(t.GetHandleCursor(0), HandleCursor::kSizeAll);
  EXPECT_EQ(t.GetHandleCursor(3), HandleCursor::kHand);
}

TEST(DrawText, BoxHangsBelowTheSegmentInTheTextsOwnFrame) {
  const ViewTransform vt;
  CDrawText t;
  t.anchor = {10, 10};
  t.direction = {10, 60};  // straight down: "below" is towards -x
  CFpoint c[4];
  t.BoxCorners(c);
  // The box is one font height deep. With the text turned a quarter clockwise, that depth runs
  // towards -x: 10 - 14 = -4. Corner 2 lies below the segment's end and corner 3 below the anchor.
  EXPECT_NEAR(c[2].x, -4, 1e-9);
  EXPECT_NEAR(c[2].y, 60, 1e-9);
  EXPECT_NEAR(c[3].x, -4, 1e-9);
  EXPECT_NEAR(c[3].y, 10, 1e-9);
  CFrect pos;
  t.GetPosition(&pos);
  EXPECT_NEAR(pos.left, -4, 1e-9);
  // The box spans x from -4 to 10, so x = 3 hits the body, which answers 0, and x = 13 misses with
  // -1.
  EXPECT_EQ(t.HitTest(vt, 3, 30, nullptr), 0);
  EXPECT_EQ(t.HitTest(vt, 13, 30, nullptr), -1);
  EXPECT_EQ(t.HitTest(vt, 10, 60, nullptr), 1);  // the direction's handle
  EXPECT_EQ(t.HitTest(vt, 9, 10, nullptr), 0);  // the anchor's handle is not tested
}

TEST(DrawText, ExtentFollowsTheMeasuredTextButIsAtLeastTheFontHeight) {
  const ViewTransform vt;
  HWND view = plat::CreatePlainWindow(0, {0, 0, 500, 500});
  CDrawText t;
  t.anchor = {20, 20};
  // One unit long, so it gives little more than the direction. RecalcExtent keeps the angle and
  // sets the length, here to end at 20 + 56 = 76.
  t.direction = {21, 20};
  t.RecalcExtent(vt, view);
  // Fixed metrics: 8 GBK bytes at height 14 are 7 x 8 = 56 wide.
  EXPECT_NEAR(t.direction.x, 76, 1e-9);
  RECT u{};
  EXPECT_TRUE(plat::GetUpdateRect(view, &u, FALSE));
  t.SetText("");
  t.RecalcExtent(vt, view);
  EXPECT_NEAR(t.direction.x, 34, 1e-9);  // as long as the font height
  // A null text is taken as an empty one.
  t.SetText(nullptr);
  EXPECT_EQ(t.text, "");
  // No window: nothing.
  t.SetText("abcdefgh");
  // Without a window there is no context to measure with, so the end keeps the 34 of the empty
  // text although eight letters are set now.
  t.RecalcExtent(vt, 0);
  EXPECT_NEAR(t.direction.x, 34, 1e-9);
  plat::DestroyWindow(view);
}

TEST(DrawText, StretchScalesTheHeightSetByTheLastFontChange) {
  CDrawText t;
  t.anchor = {0, 0};
  t.direction = {50, 0};
  LOGFONTA lf = t.font;
  lf.lfHeight = 21;
  // The property value is the address of a LOGFONTA passed as an integer. Setting it also resets
  // the exact height, which the stretch below starts from.
  ASSERT_EQ(t.SetProp(13, reinterpret_cast<intptr_t>(&lf)), 1);
  EXPECT_EQ(t.exactHeight, 21.0);
  const CFpoint o(0, 0), from(50, 10), to(100, 10);
  // Seen from the origin the drag goes from x = 50 to x = 100 with y unchanged, a factor of 2 in
  // x. The segment grows from 50 to 100 and the height follows: 21 x 2 = 42.
  EXPECT_EQ(t.Stretch(&o, &from, &to), 0);
  EXPECT_EQ(t.direction, CFpoint(100, 0));
  EXPECT_EQ(t.font.lfHeight, 42);
  // A null value changes nothing.
  EXPECT_EQ(t.SetProp(13, 0), 1);
  EXPECT_EQ(t.SetProp(3, 0), 1);
  EXPECT_EQ(t.font.lfHeight, 42);
  EXPECT_EQ(plat::GbkToUtf8(t.text), "单行文字");
  // A text without length keeps its height (no division by zero).
  CDrawText d;
  const CFpoint o2(-10, -10), f2(10, 10), t2(30, 30);
  // The fixed point is (-10,-10), and the drag grows the distance from 20 to 40. The anchor at
  // (0,0) was 10 away and ends 20 away, at (10,10).
  d.Stretch(&o2, &f2, &t2);
  EXPECT_EQ(d.font.lfHeight, 14);
  EXPECT_EQ(d.anchor, CFpoint(10, 10));
}

TEST(DrawText, PropertyRowsCarryTheTextAndFontAddresses) {
  CDrawText t;
  PropItem items[kMaxPropItems];
  // The list writes into the caller's array. It is reused for the three objects below, and each
  // call starts its count again.
  PropList list{0, items};
  t.GetPropList(&list);
  ASSERT_EQ(list.count, 9);
  EXPECT_EQ(items[3].id, 3);
  // The row holds the address of the object's own text, not a copy, so it must not be used after
  // the text changes or the object is gone.
  EXPECT_EQ(reinterpret_cast<const char*>(items[3].value), t.text.c_str());
  EXPECT_EQ(plat::GbkToUtf8(items[4].label), "字体颜色");
  EXPECT_EQ(items[5].value, reinterpret_cast<intptr_t>(&t.font));
  EXPECT_EQ(items[5].kind, 5u);
  EXPECT_EQ(plat::GbkToUtf8(items[6].label), "背景颜色");
  EXPECT_EQ(items[6].min, 1);
  CDrawTagVal v;
  v.corners[1] = {64, 0};
  v.corners[2] = {64, 20};
  v.corners[3] = {0, 20};
  v.GetPropList(&list);
  std::vector<int> ids;
  for (int i = 0; i < list.count; ++i) ids.push_back(items[i].id);
  // The order of the rows is checked as well, and it does not follow the ids.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 24, 13, 6, 4, 5, 8, 7, 17, 9, 10, 11, 12}));
  CDrawMtext m;
  m.GetPropList(&list);
  EXPECT_EQ(items[3].id, 50);
  EXPECT_EQ(items[3].kind, 10u);
  EXPECT_EQ(plat::GbkToUtf8(items[3].label), "编辑文本");
  ActItem acts[kMaxActItems];
  ActList al{0, acts};
  EXPECT_EQ(t.GetActionList(&al), 10);
  // The calls share one array, so the first entry has to be read before the next call overwrites
  // it. The frame texts have one action more than the single line, and their first entries differ
  // in kind.
  EXPECT_EQ(v.GetActionList(&al), 11);
  EXPECT_EQ(acts[0].kind, 1);
  EXPECT_EQ(m.GetActionList(&al), 11);
  EXPECT_EQ(acts[0].kind, 2);
}

TEST(DrawText, FrameTextsDrawInTheFrameAndHiddenOnesNothing) {
  const ViewTransform vt;
  CDrawTagVal v;
  v.corners[1] = {64, 0};
  v.corners[2] = {64, 20};
  v.corners[3] = {0, 20};
  v.textColor = 0x123456;
  RecordDc dc;
  v.Draw(&dc, vt, 0);
  auto texts = dc.CallsOf(DcOp::kDrawText);
  ASSERT_EQ(texts.size(), 1u);
  // The text rectangle is the 64 by 20 frame drawn in by 3 at the sides and by 2 at top and
  // bottom.
  EXPECT_EQ(texts[0].Describe(), "DrawText (3,2,61,18) 0x266 \"##.##\"");
  EXPECT_EQ(texts[0].textColor, 0x123456u);
  EXPECT_EQ(texts[0].bkMode, plat::TRANSPARENT);
  EXPECT_EQ(texts[0].graphicsMode, plat::GM_ADVANCED);
  // Align 1 centres; another stored value draws left-aligned and stays.
  EXPECT_EQ(v.SetProp(17, 1), 1);
  dc.Clear();
  v.Draw(&dc, vt, 0);
  // The alignment sits in the lowest bits of the flags: 0x266 for right, 0x265 for centre, 0x264
  // for left.
  EXPECT_EQ(dc.CallsOf(DcOp::kDrawText)[0].value, 0x265);
  v.SetProp(17, 0x10400);  // DT_CALCRECT | DT_MODIFYSTRING on the original
  dc.Clear();
  v.Draw(&dc, vt, 0);
  // Neither extra bit of the stored value may reach the call, since DT_CALCRECT would make
  // DrawText measure instead of draw. The property itself keeps the value unchanged.
  EXPECT_EQ(dc.CallsOf(DcOp::kDrawText)[0].value, 0x264);
  EXPECT_EQ(v.align, 0x10400u);
  CDrawMtext m;
  m.corners[1] = {100, 0};
  m.corners[2] = {100, 50};
  m.corners[3] = {0, 50};
  dc.Clear();
  m.Draw(&dc, vt, 0);
  EXPECT_EQ(dc.CallsOf(DcOp::kDrawText)[0].Describe(),
            "DrawText (4,4,96,46) 0x250 \"" + m.text + "\"");
  // Being marked must not bring a hidden object back. The tag value is handled through its base
  // class, so the same check covers both.
  for (CDrawMtext* obj : {static_cast<CDrawMtext*>(&m), static_cast<CDrawMtext*>(&v)}) {
    obj->visible = 0;
    obj->marked = 1;
    dc.Clear();
    obj->Draw(&dc, vt, 0);
    EXPECT_TRUE(dc.Calls().empty());
  }
}

TEST(DrawText, TrackerInvertsHandleOneAndXorsTheOthers) {
  const ViewTransform vt;
  CDrawText t;
  t.anchor = {10, 10};
  t.direction = {50, 10};
  RecordDc dc;
  t.DrawTracker(&dc, vt, 1);
  EXPECT_EQ(Count(dc, DcOp::kInvertRect), 1);
  // Handle 1 is the end of the segment at (50,10), and its square reaches 3 units to each side.
  EXPECT_EQ(dc.CallsOf(DcOp::kInvertRect)[0].Describe(), "InvertRect (47,7,53,13)");
  const auto rects = dc.CallsOf(DcOp::kRectangle);
  ASSERT_EQ(rects.size(), 3u);
  // Drawing the same outline a second time with an XOR pen removes it again. The hollow brush
  // leaves the inside of each rectangle alone.
  EXPECT_EQ(rects[0].rop2, plat::R2_XORPEN);
  EXPECT_EQ(rects[0].pen.Describe(), "cos/solid/0/#808080");
  EXPECT_TRUE(rects[0].brush.IsHollow());
}

}  // namespace
