// The rectangle family and the texts painted through QtDc: exact pixels for
// the handle boxes and the dotted focus frame, probes for fills in turned
// frames, the percent fill, a mirrored image and CJK text.
#include <gtest/gtest.h>

#include <QBuffer>
#include <cmath>

#include "graphics/doc/draw_bitmap.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/tests/shape_test_util.h"
#include "common/gbk.h"
#include "platform/qt/qt_dc.h"
#include "platform/qt/tests/qt_test_util.h"

namespace {

using qttest::At;
using qttest::Distance;
using qttest::Surface;

using shapetest::Box;

void Turn(CDrawObj& obj, double deg, double cx, double cy) {
  const double r = deg * kPi / 180;
  const CFpoint pair(std::sin(r), std::cos(r));
  obj.Rotate(cx, cy, &pair);
}

void Paint(QImage& img, CDrawObj& obj, int tracker = 0) {
  const ViewTransform vt;
  plat::QtDc dc(&img);
  obj.Draw(&dc, vt, 0);
  if (tracker) obj.DrawTracker(&dc, vt, tracker);
}

TEST(PaintRect, HandleBoxesAndTheDottedFrameAreExact) {
  auto r = Box(20, 20, 60, 50);
  r->color = kNoColor;
  r->fillMode = 0;
  r->marked = 1;
  QImage img = Surface(80, 80, 0x808080);
  Paint(img, *r, 1);
  // Handle 1 at (20, 20): light ring, dark inside; handle 9 at (50, 20)
  // the other way round.
  for (int y = 17; y < 23; ++y) {
    for (int x = 17; x < 23; ++x) {
      const bool inner = x >= 18 && x < 22 && y >= 18 && y < 22;
      ASSERT_EQ(At(img, x, y), inner ? 0x000000u : 0xE1E1E1u) << x << "," << y;
      ASSERT_EQ(At(img, x + 30, y), inner ? 0xE1E1E1u : 0x000000u) << x + 30 << "," << y;
    }
  }
  // The focus frame: two dotted rectangles 2 and 1 pixels outside the
  // position, black and white alternating from the corner.
  for (int x = 24; x < 36; ++x) {  // between the handle boxes
    EXPECT_EQ(At(img, x, 18), (x - 18) % 2 == 0 ? 0x000000u : 0xFFFFFFu) << x;
    EXPECT_EQ(At(img, x, 19), (x - 19) % 2 == 0 ? 0x000000u : 0xFFFFFFu) << x;
  }
  EXPECT_EQ(At(img, 40, 35), 0x808080u);  // nothing inside
  qttest::DumpOnFailure(img);
}

TEST(PaintRect, VerticalGradientEndsNearItsColours) {
  auto r = Box(0, 0, 60, 100);
  r->color = kNoColor;
  r->fillMode = 4;
  r->fillColor = 0x0000FF;   // red at the top
  r->fillColor2 = 0xFF0000;  // blue at the bottom
  QImage img = Surface(60, 100);
  Paint(img, *r);
  EXPECT_LE(Distance(At(img, 30, 0), 0x0000FF), 8);
  EXPECT_LE(Distance(At(img, 30, 99), 0xFF0000), 8);
  qttest::DumpOnFailure(img);
}

TEST(PaintRect, ThirtyDegreeFillCoversItsCentreOnly) {
  auto r = Box(60, 90, 140, 110);  // 80 x 20 about (100, 100)
  Turn(*r, 30, 100, 100);
  r->color = kNoColor;
  r->fillMode = 5;
  r->fillColor = r->fillColor2 = 0x00AA00;
  QImage img = Surface(200, 200);
  Paint(img, *r);
  EXPECT_EQ(At(img, 100, 100), 0x00AA00u);
  EXPECT_EQ(At(img, 126, 115), 0x00AA00u);  // 30 along its own axis
  EXPECT_EQ(At(img, 130, 100), 0xFFFFFFu);  // inside the unturned bar, outside this one
  EXPECT_EQ(At(img, 95, 112), 0xFFFFFFu);   // just past its long edge
  qttest::DumpOnFailure(img);
}

TEST(PaintRect, PercentFillFillsItsOwnBottomHalfWhenTurned) {
  auto r = Box(0, 0, 100, 50);
  Turn(*r, 90, 0, 0);
  const CFpoint d(60, 10);
  r->MoveBy(&d);  // corners (60,10) (60,110) (10,110) (10,10)
  r->color = kNoColor;
  r->fillMode = 0;
  r->levelDirection = 0;
  r->levelRatio = 0.5;
  r->levelColor = 0x0000FF;
  QImage img = Surface(120, 120);
  Paint(img, *r);
  EXPECT_EQ(At(img, 20, 30), 0x0000FFu);  // its own bottom: next to corners 3 -> 2
  EXPECT_EQ(At(img, 20, 100), 0x0000FFu);
  EXPECT_EQ(At(img, 50, 100), 0xFFFFFFu);  // the screen's bottom half, its own top
  EXPECT_EQ(At(img, 50, 30), 0xFFFFFFu);
  qttest::DumpOnFailure(img);
}

// The picture paints in its own order: layers from the last to the first,
// each layer's objects in order, hidden layers left out, every object
// through the view's zoom and scroll position.
TEST(PaintPicture, LayersLastToFirstHiddenLeftOutThroughTheView) {
  CPicObj pic;
  for (int i = 0; i < 3; ++i) pic.layers.push_back(std::make_unique<CPicLayer>());
  auto add = [&](int layer, double l, double t, double r, double b, COLORREF fill) {
    auto box = Box(l, t, r, b);
    box->color = kNoColor;
    box->fillColor = fill;
    pic.layers[layer]->objects.push_back(std::move(box));
  };
  add(2, 0, 0, 40, 40, 0xFF0000);    // bottom layer: blue, then yellow over it
  add(2, 30, 30, 40, 40, 0x00FFFF);
  add(1, 0, 0, 50, 50, 0x00FF00);    // hidden: green over everything
  pic.layers[1]->visible = 0;
  add(0, 10, 10, 20, 20, 0x0000FF);  // top layer: red
  QImage img = Surface(100, 100);
  plat::QtDc dc(&img);
  pic.Paint(&dc, ViewTransform{2.0, 10, 20});
  // Picture point p shows at 2p - (10, 20).
  EXPECT_EQ(At(img, 20, 10), 0x0000FFu);  // (15, 15): red on top of blue
  EXPECT_EQ(At(img, 40, 4), 0xFF0000u);   // (25, 12): blue
  EXPECT_EQ(At(img, 60, 50), 0x00FFFFu);  // (35, 35): yellow after blue
  EXPECT_EQ(At(img, 84, 70), 0xFFFFFFu);  // (47, 45): under the hidden green only
  qttest::DumpOnFailure(img);
}

TEST(PaintEllipse, FilledInsideItsFrameNotInTheCorners) {
  auto e = Box<CDrawEllipse>(10, 10, 110, 60);
  e->fillColor = 0x00FFFF;
  e->color = 0x000000;
  QImage img = Surface(120, 70);
  Paint(img, *e);
  EXPECT_EQ(At(img, 60, 35), 0x00FFFFu);
  EXPECT_EQ(At(img, 13, 13), 0xFFFFFFu);
  EXPECT_EQ(At(img, 110, 35), 0x000000u);  // the outline at angle 0
  qttest::DumpOnFailure(img);
}

TEST(PaintBitmap, MirroredImageShowsItsCornerPixelOnTheOtherSide) {
  QImage src(4, 4, QImage::Format_RGB32);
  src.fill(Qt::white);
  src.setPixel(0, 0, qRgb(255, 0, 0));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  ASSERT_TRUE(src.save(&buf, "PNG"));
  plat::MemFile file;
  file.Write(png.constData(), static_cast<size_t>(png.size()));
  auto b = Box<CDrawBitmap>(10, 10, 90, 90);
  ASSERT_EQ(b->LoadImage(file), 1);
  int w = 0, h = 0;
  b->GetImageSize(&w, &h);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 4);
  QImage straight = Surface(100, 100);
  Paint(straight, *b);
  EXPECT_LE(Distance(At(straight, 15, 15), 0x0000FF), 8);
  EXPECT_LE(Distance(At(straight, 85, 15), 0xFFFFFF), 8);
  b->Mirror(50, 50, 0);
  QImage mirrored = Surface(100, 100);
  Paint(mirrored, *b);
  EXPECT_LE(Distance(At(mirrored, 85, 15), 0x0000FF), 8);
  EXPECT_LE(Distance(At(mirrored, 15, 15), 0xFFFFFF), 8);
  qttest::DumpOnFailure(mirrored);
}

TEST(PaintText, CjkTextLeavesGlyphPixels) {
  CDrawText t;
  t.text = plat::Utf8ToGbk("中文字");
  t.anchor = {10, 10};
  t.direction = {70, 10};
  t.fillColor = kNoColor;
  t.font.lfHeight = 20;
  QImage img = Surface(100, 40);
  Paint(img, t);
  int dark = 0;
  for (int y = 10; y < 32; ++y)
    for (int x = 10; x < 80; ++x) dark += Distance(At(img, x, y), 0) < 128;
  EXPECT_GT(dark, 60);
  EXPECT_EQ(At(img, 5, 5), 0xFFFFFFu);
  qttest::DumpOnFailure(img);
}

}  // namespace
