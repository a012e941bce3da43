// QtDc: exact pixels where the drawing calls define them (pixels, solid
// rectangles, inversion), probe pixels for everything the rasteriser
// decides, raster operations, hatches, transforms, images and text.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/core/sys_tables.h"
#include "platform/gdi/dc.h"
#include "platform/qt/qt_dc.h"
#include "platform/qt/qt_image.h"
#include "platform/qt/tests/qt_test_util.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_dc.h"

namespace {

using namespace plat;
using qttest::At;
using qttest::Distance;
using qttest::Surface;

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBlack = 0x000000;
constexpr COLORREF kRed = 0x0000FF;
constexpr COLORREF kBlue = 0xFF0000;

TEST(QtDc, PixelsSolidRectanglesAndInversionAreExact) {
  QImage img = Surface(20, 20);
  {
    QtDc dc(&img);
    dc.SetPixel(3, 4, kRed);
    dc.FillSolidRect({5, 5, 11, 11}, 0xE1E1E1);
    dc.FillSolidRect({6, 6, 10, 10}, kBlack);
    dc.InvertRect({0, 15, 4, 17});
  }
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      COLORREF want = kWhite;
      if (x == 3 && y == 4) want = kRed;
      if (x >= 5 && x < 11 && y >= 5 && y < 11) want = 0xE1E1E1;
      if (x >= 6 && x < 10 && y >= 6 && y < 10) want = kBlack;
      if (x < 4 && y >= 15 && y < 17) want = kBlack;  // white inverted
      ASSERT_EQ(At(img, x, y), want) << x << "," << y;
    }
  }
  qttest::DumpOnFailure(img);
}

TEST(QtDc, XorAndInvertTwiceRestoreTheImage) {
  QImage img = Surface(40, 40);
  {
    QtDc dc(&img);
    dc.FillSolidRect({0, 0, 20, 40}, 0x336699);
    dc.SetPixel(30, 30, 0x010203);
  }
  const QImage before = img.copy();
  {
    QtDc dc(&img);
    dc.SetROP2(R2_XORPEN);
    dc.SelectPen(CreatePen(PS_SOLID, 1, 0x808080));
    dc.SelectBrush(CreateSolidBrush(0x00FF00));
    const POINT tri[] = {{2, 2}, {37, 5}, {10, 35}};
    dc.Polygon(tri);
    dc.Rectangle(5, 5, 30, 30);
    EXPECT_NE(img, before);
    dc.Polygon(tri);
    dc.Rectangle(5, 5, 30, 30);
    dc.SetROP2(R2_NOT);
    dc.Ellipse(0, 0, 40, 40);
    dc.SetROP2(R2_COPYPEN);
    dc.InvertRect({3, 3, 33, 33});
    dc.InvertRect({3, 3, 33, 33});
  }
  {
    QtDc dc(&img);
    dc.SetROP2(R2_NOT);
    dc.Ellipse(0, 0, 40, 40);
  }
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(At(img, x, y), At(before, x, y)) << x << "," << y;
  qttest::DumpOnFailure(img);
}

TEST(QtDc, ForwardDiagonalHatchRunsDownRightWithOpaqueGaps) {
  QImage img = Surface(64, 64, kBlue);
  {
    QtDc dc(&img);
    dc.SelectPen(GetNullPen());
    dc.SelectBrush(CreateHatchBrush(HS_FDIAGONAL, kBlack));
    dc.SetBkColor(kRed);
    dc.FillRect({0, 0, 64, 32}, CreateHatchBrush(HS_FDIAGONAL, kBlack));
    dc.SetBkMode(TRANSPARENT);
    dc.FillRect({0, 32, 64, 64}, CreateHatchBrush(HS_FDIAGONAL, kBlack));
  }
  // A black pixel of a hatch line continues at (+1, +1), not at (-1, +1).
  int down_right = 0, down_left = 0, black = 0;
  for (int y = 1; y < 30; ++y) {
    for (int x = 1; x < 62; ++x) {
      if (At(img, x, y) != kBlack) continue;
      ++black;
      if (At(img, x + 1, y + 1) == kBlack) ++down_right;
      if (At(img, x - 1, y + 1) == kBlack) ++down_left;
    }
  }
  EXPECT_GT(black, 100);
  EXPECT_GT(down_right, black * 9 / 10);
  EXPECT_LT(down_left, black / 10);
  // Opaque gaps take the background colour; transparent ones keep what
  // was there.
  int red = 0, blueTop = 0, blueBottom = 0, redBottom = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const COLORREF c = At(img, x, y);
      if (y < 32) {
        red += c == kRed;
        blueTop += c == kBlue;
      } else {
        blueBottom += c == kBlue;
        redBottom += c == kRed;
      }
    }
  }
  EXPECT_GT(red, 32 * 64 / 2);
  EXPECT_EQ(blueTop, 0);
  EXPECT_GT(blueBottom, 32 * 64 / 2);
  EXPECT_EQ(redBottom, 0);
  qttest::DumpOnFailure(img);
}

// The same drawing through QtDc and straight through Qt, side by side.
struct SideBySide {
  QImage ours, qts;
  QtDc dc{&ours};
  QPainter qt{&qts};
  explicit SideBySide(int w = 120, int h = 90) : ours(Surface(w, h)), qts(Surface(w, h)), dc(&ours), qt(&qts) {
    qt.setRenderHint(QPainter::Antialiasing, false);
  }
  static QColor Colour(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
  // Every pixel the same.
  void ExpectSame() {
    qt.end();
    int differ = 0;
    for (int y = 0; y < ours.height(); ++y) {
      for (int x = 0; x < ours.width(); ++x) differ += At(ours, x, y) != At(qts, x, y);
    }
    EXPECT_EQ(differ, 0);
    if (differ != 0) qttest::DumpOnFailure(ours);
  }
};

// Wide round-ended lines are filled in from shapes worked out once per pen
// and direction; the result must be Qt's own stroke pixel for pixel, also
// where lines leave the image, where they overlap, for dots and for lines
// too long to keep as shapes. Flat and square ends stay Qt's.
TEST(QtDc, WideLinesAreExactlyQtsOwnStroke) {
  struct PenCase {
    const char* name;
    Pen pen;
    Qt::PenCapStyle cap;
  } pens[] = {
      {"cosmetic 2", CreatePen(PS_SOLID, 2, 0), Qt::RoundCap},
      {"cosmetic 3", CreatePen(PS_SOLID, 3, 0), Qt::RoundCap},
      {"cosmetic 6", CreatePen(PS_SOLID, 6, 0), Qt::RoundCap},
      {"geometric flat 4", ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 4, LOGBRUSH{BS_SOLID, 0, 0}),
       Qt::FlatCap},
      {"geometric square 5",
       ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_SQUARE, 5, LOGBRUSH{BS_SOLID, 0, 0}), Qt::SquareCap},
  };
  std::mt19937 rng(20261217);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (const PenCase& pc : pens) {
    SCOPED_TRACE(pc.name);
    ASSERT_TRUE(pc.pen.IsValid());
    SideBySide sbs;
    for (int i = 0; i < 300; ++i) {
      const COLORREF c = static_cast<COLORREF>(uniform(0, 0xFFFFFF));
      // Most directions repeat (the shapes are reused), some reach far.
      const int reach = i % 10 == 0 ? 300 : 12;
      const int x = uniform(-20, 140), y = uniform(-20, 110);
      int dx = uniform(-reach, reach), dy = uniform(-reach, reach);
      if (i % 25 == 0) dx = dy = 0;  // a dot
      const Pen pen = pc.pen.IsGeometric()
                          ? ExtCreatePen(PS_GEOMETRIC | PS_SOLID |
                                             (pc.cap == Qt::FlatCap ? PS_ENDCAP_FLAT : PS_ENDCAP_SQUARE),
                                         pc.pen.Width(), LOGBRUSH{BS_SOLID, c, 0})
                          : CreatePen(PS_SOLID, pc.pen.Width(), c);
      sbs.dc.SelectPen(pen);
      sbs.dc.MoveTo(x, y);
      sbs.dc.LineTo(x + dx, y + dy);
      QPen q(SideBySide::Colour(c));
      q.setWidth(pc.pen.Width());
      q.setCapStyle(pc.cap);
      q.setJoinStyle(Qt::RoundJoin);
      sbs.qt.setPen(q);
      sbs.qt.drawLine(x, y, x + dx, y + dy);
    }
    sbs.ExpectSame();
  }
}

// A zigzag crossing itself on every row has too many runs to keep; it is
// Qt's to draw, pixel for pixel, also when drawn again elsewhere.
TEST(QtDc, ZigzagsTooDenseToKeepAreQtsOwn) {
  std::vector<POINT> zigzag;
  for (int i = 0; i < 128; ++i) zigzag.push_back({i * 2, i % 2 == 0 ? 0 : 250});
  SideBySide sbs(600, 600);
  for (const POINT at : {POINT{20, 20}, POINT{300, 310}, POINT{20, 20}}) {
    std::vector<POINT> pts;
    QPolygon q;
    for (const POINT& p : zigzag) {
      pts.push_back({p.x + at.x, p.y + at.y});
      q << QPoint(p.x + at.x, p.y + at.y);
    }
    sbs.dc.SelectPen(CreatePen(PS_SOLID, 1, RGB(200, 30, 30)));
    sbs.dc.Polyline(pts);
    QPen qp(QColor(200, 30, 30));
    qp.setWidth(1);
    qp.setCosmetic(true);
    qp.setCapStyle(Qt::FlatCap);
    sbs.qt.setPen(qp);
    sbs.qt.drawPolyline(q);
  }
  sbs.ExpectSame();
}

// Thin outlines well inside the image come from kept shapes too; near and
// across the image's edges, and for dotted pens, Qt draws them. Either way
// the pixels are Qt's own.
TEST(QtDc, ThinOutlinesAreExactlyQtsOwn) {
  struct PenCase {
    const char* name;
    int style;
    int width;
  } pens[] = {{"solid 1", PS_SOLID, 1}, {"solid 0", PS_SOLID, 0}, {"dotted", PS_DOT, 1}};
  std::mt19937 rng(1217);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // A few shapes drawn many times, as a picture's rectangles and ellipses are.
  std::vector<std::vector<POINT>> shapes;
  for (int i = 0; i < 12; ++i) {
    std::vector<POINT> s(static_cast<size_t>(uniform(2, 9)));
    for (POINT& p : s) p = {uniform(0, 40), uniform(0, 30)};
    shapes.push_back(s);
  }
  shapes.push_back({{0, 0}, {0, 0}});                            // a dot
  shapes.push_back({{0, 0}, {30, 0}, {30, 20}, {0, 20}, {0, 0}});  // a closed box
  // Ellipse outlines of 91 and (too many to keep) 181 points.
  for (int step : {4, 2}) {
    std::vector<POINT> ring;
    for (int d = 0; d <= 360; d += step) {
      const double r = d * 3.14159265358979 / 180;
      ring.push_back({static_cast<int32_t>(std::lround(20 + 18 * std::cos(r))),
                      static_cast<int32_t>(std::lround(12 + 10 * std::sin(r)))});
    }
    shapes.push_back(ring);
  }
  for (const PenCase& pc : pens) {
    SCOPED_TRACE(pc.name);
    SideBySide sbs;
    for (int i = 0; i < 400; ++i) {
      const COLORREF c = static_cast<COLORREF>(uniform(0, 0xFFFFFF));
      const auto& shape = shapes[static_cast<size_t>(uniform(0, static_cast<int>(shapes.size()) - 1))];
      const int x = uniform(-30, 130), y = uniform(-30, 100);
      std::vector<POINT> pts;
      QPolygon q;
      for (const POINT& s : shape) {
        pts.push_back({s.x + x, s.y + y});
        q << QPoint(s.x + x, s.y + y);
      }
      sbs.dc.SelectPen(CreatePen(pc.style, pc.width, c));
      sbs.dc.Polyline(pts);
      QPen qp(SideBySide::Colour(c));
      qp.setWidth(1);
      qp.setCosmetic(true);
      qp.setCapStyle(Qt::FlatCap);
      if (pc.style == PS_DOT) qp.setDashPattern({3, 3});
      sbs.qt.setPen(qp);
      sbs.qt.drawPolyline(q);
    }
    sbs.ExpectSame();
  }
}

TEST(QtDc, GradientRectangleEndsNearItsTwoColours) {
  QImage img = Surface(50, 100);
  {
    QtDc dc(&img);
    PlusBrush g = PlusBrush::LinearGradient({0, 0}, {0, 100}, ColorRefToArgb(kRed), ColorRefToArgb(kBlue));
    ASSERT_TRUE(dc.FillRectF(g, {0, 0, 50, 100}));
  }
  EXPECT_LE(Distance(At(img, 25, 0), kRed), 8);
  EXPECT_LE(Distance(At(img, 25, 99), kBlue), 8);
  EXPECT_LE(Distance(At(img, 25, 50), 0x800080), 12);
  qttest::DumpOnFailure(img);
}

TEST(QtDc, WorldTransformTurnsTheAntiAliasedFills) {
  QImage img = Surface(200, 200);
  {
    QtDc dc(&img);
    ASSERT_EQ(dc.SetGraphicsMode(GM_ADVANCED), GM_COMPATIBLE);
    // 30 degrees about (100, 100); the 80 x 20 bar centred there.
    const float s = 0.5f, c = 0.8660254f;
    ASSERT_TRUE(dc.SetWorldTransform({c, s, -s, c, 100, 100}));
    ASSERT_TRUE(dc.FillRectF(PlusBrush::Solid(0xFF000000), {-40, -10, 80, 20}));
    ASSERT_TRUE(dc.SetWorldTransform(kIdentityXform));
    EXPECT_EQ(dc.SetGraphicsMode(GM_COMPATIBLE), GM_ADVANCED);
  }
  EXPECT_EQ(At(img, 100, 100), kBlack);
  // 30 units along the bar's own axis is inside it; the same point of the
  // unturned bar, (130, 100), is 15 units off its axis: outside.
  EXPECT_EQ(At(img, 126, 115), kBlack);
  EXPECT_EQ(At(img, 130, 100), kWhite);
  EXPECT_EQ(At(img, 100, 125), kWhite);
  qttest::DumpOnFailure(img);
}

TEST(QtDc, MirroredImageShowsItsCornerPixelAtTheOtherSide) {
  QImage src(4, 4, QImage::Format_ARGB32_Premultiplied);
  src.fill(Qt::white);
  src.setPixel(0, 0, qRgb(255, 0, 0));  // the image's upper-left pixel is red
  Image image(4, 4, std::make_shared<QtImagePixels>(src));
  QImage img = Surface(100, 100);
  {
    QtDc dc(&img);
    // Upper-left at (90, 10), upper-right at (10, 10): mirrored left-right,
    // scaled 20 times.
    const PointF dest[3] = {{90, 10}, {10, 10}, {90, 90}};
    ASSERT_TRUE(dc.DrawImage(image, dest));
    EXPECT_FALSE(dc.DrawImage(Image(), dest));
  }
  EXPECT_EQ(Distance(At(img, 85, 15), kRed), 0);
  EXPECT_EQ(Distance(At(img, 15, 15), kWhite), 0);
  EXPECT_EQ(Distance(At(img, 85, 85), kWhite), 0);
  qttest::DumpOnFailure(img);
}

// Dark pixels in the rectangle (channels all below 128).
int DarkPixels(const QImage& img, int l, int t, int r, int b) {
  int n = 0;
  for (int y = std::max(t, 0); y < std::min(b, img.height()); ++y)
    for (int x = std::max(l, 0); x < std::min(r, img.width()); ++x)
      n += Distance(At(img, x, y), kBlack) < 128;
  return n;
}

LOGFONTA SongFont(int32_t height) {
  LOGFONTA lf = DefaultGuiFont();  // face "宋体"
  lf.lfHeight = height;
  return lf;
}

TEST(QtDcText, SongFaceResolvesToTheCjkFontAndDrawsGlyphs) {
  const QFont f = QtDc::MakeQFont(SongFont(-20));
  EXPECT_EQ(QFontInfo(f).family().toStdString(), "WenQuanYi Zen Hei");
  EXPECT_EQ(f.pixelSize(), 20);
  QImage img = Surface(120, 40);
  {
    QtDc dc(&img);
    dc.SelectFont(CreateFontIndirect(SongFont(-20)));
    dc.SetBkMode(TRANSPARENT);
    dc.TextOut(10, 10, "\xD6\xD0\xCE\xC4");  // "中文" in GBK
  }
  EXPECT_GT(DarkPixels(img, 10, 10, 50, 30), 40);
  EXPECT_EQ(DarkPixels(img, 0, 0, 120, 9), 0);
  EXPECT_EQ(DarkPixels(img, 60, 0, 120, 40), 0);
  qttest::DumpOnFailure(img);
}

TEST(QtDcText, HeightSignChoosesEmOrCellAndSaturates) {
  const QFont em = QtDc::MakeQFont(SongFont(-30));
  const QFont cell = QtDc::MakeQFont(SongFont(30));
  EXPECT_EQ(em.pixelSize(), 30);
  const QFontMetrics fm(cell);
  EXPECT_NEAR(fm.ascent() + fm.descent(), 30, 2);
  EXPECT_LT(cell.pixelSize(), 30);
  // Extreme heights from a file stay within the backend's limit.
  EXPECT_LE(QtDc::MakeQFont(SongFont(INT32_MIN)).pixelSize(), 2048);
  EXPECT_LE(QtDc::MakeQFont(SongFont(INT32_MAX)).pixelSize(), 2048);
  // A face without its NUL is read within 31 bytes.
  LOGFONTA lf = SongFont(-12);
  std::memset(lf.lfFaceName, 'A', sizeof(lf.lfFaceName));
  EXPECT_EQ(QtDc::MakeQFont(lf).family().toStdString(), std::string(31, 'A'));
}

TEST(QtDcText, OpaqueBackgroundEscapementAndColour) {
  QImage img = Surface(200, 200);
  {
    QtDc dc(&img);
    LOGFONTA lf = SongFont(-20);
    lf.lfEscapement = 900;  // a quarter turn counter-clockwise: upwards
    dc.SelectFont(CreateFontIndirect(lf));
    dc.SetTextColor(kRed);
    dc.SetBkColor(kBlue);
    dc.TextOut(100, 150, "ABCDEF");
  }
  // Runs up from the reference point, the background behind it.
  int red = 0, blue = 0;
  for (int y = 60; y < 150; ++y)
    for (int x = 100; x < 121; ++x) {
      red += Distance(At(img, x, y), kRed) < 100;
      blue += At(img, x, y) == kBlue;
    }
  EXPECT_GT(red, 50);
  EXPECT_GT(blue, 500);
  EXPECT_EQ(At(img, 150, 140), kWhite);  // nothing to the right
  EXPECT_EQ(At(img, 110, 160), kWhite);  // nothing below
  qttest::DumpOnFailure(img);
}

TEST(QtDcText, DrawTextAlignsClipsAndIgnoresOtherBits) {
  QImage img = Surface(300, 60);
  {
    QtDc dc(&img);
    dc.SelectFont(CreateFontIndirect(SongFont(-16)));
    dc.SetBkMode(TRANSPARENT);
    dc.DrawText("WWW", {0, 0, 300, 20}, DT_RIGHT | DT_SINGLELINE | DT_VCENTER);
    // DT_CALCRECT (0x400) and DT_MODIFYSTRING (0x10000) take no effect.
    dc.DrawText("WWW", {0, 20, 300, 40}, DT_CENTER | 0x400 | 0x10000);
    // Clipped to its rectangle: nothing below row 56.
    dc.DrawText("WWW WWW WWW WWW", {0, 40, 40, 56}, DT_WORDBREAK);
  }
  EXPECT_GT(DarkPixels(img, 250, 0, 300, 20), 20);
  EXPECT_EQ(DarkPixels(img, 0, 0, 200, 20), 0);
  EXPECT_GT(DarkPixels(img, 120, 20, 180, 40), 20);
  EXPECT_EQ(DarkPixels(img, 0, 20, 100, 40), 0);
  EXPECT_GT(DarkPixels(img, 0, 40, 40, 56), 20);
  EXPECT_EQ(DarkPixels(img, 0, 56, 300, 60), 0);
  EXPECT_EQ(DarkPixels(img, 41, 40, 300, 60), 0);
  qttest::DumpOnFailure(img);
}

TEST(QtDcText, MeasuringGoesThroughTheInstalledBackend) {
  HWND w = CreatePlainWindow(0, {0, 0, 100, 100});
  Dc* dc = GetDC(w);
  ASSERT_NE(dc, nullptr);
  dc->SelectFont(CreateFontIndirect(SongFont(-20)));
  const SIZE one = dc->GetTextExtent("\xD6\xD0");
  const SIZE two = dc->GetTextExtent("\xD6\xD0\xD6\xD0");
  EXPECT_GE(one.cy, 20);
  EXPECT_GT(one.cx, 10);
  EXPECT_EQ(two.cx, 2 * one.cx);
  EXPECT_EQ(ReleaseDC(w, dc), 1);
  DestroyWindow(w);
}

}  // namespace

namespace qt_dc_memory {

using namespace plat;
using qttest::At;
using qttest::Surface;

// A few calls of each path (stamped wide line, stamped thin outline, Qt's
// fills, text) at coordinates shifted by (dx, dy).
void DrawScene(Dc* dc, int dx, int dy) {
  dc->SelectPen(CreatePen(PS_SOLID, 5, 0x00AA00));
  dc->MoveTo(dx + 10, dy + 10);
  dc->LineTo(dx + 60, dy + 30);
  dc->SelectPen(CreatePen(PS_SOLID, 1, 0x0000FF));
  dc->SelectBrush(CreateSolidBrush(0xFFFF00));
  dc->Rectangle(dx + 5, dy + 35, dx + 40, dy + 55);
  const POINT zig[] = {{dx + 45, dy + 40}, {dx + 55, dy + 50}, {dx + 65, dy + 40}, {dx + 75, dy + 52}};
  dc->Polyline(zig);
  dc->Ellipse(dx + 50, dy + 5, dx + 75, dy + 25);
  dc->SetTextColor(0x800000);
  dc->TextOut(dx + 2, dy + 2, "Ab");
}

TEST(QtDcMemory, DrawsAtItsAreaAsAPlainContextDrawsAtItsOrigin) {
  constexpr RECT kArea{200, 100, 280, 160};
  QImage plain = Surface(80, 60);
  {
    QtDc dc(&plain);
    DrawScene(&dc, 0, 0);
  }
  QImage host = Surface(10, 10);
  QtDc hostDc(&host);
  std::vector<DcOp> seen;
  hostDc.SetDrawObserver([&seen](const DrawCall& c) { seen.push_back(c.op); });
  std::unique_ptr<Dc> mem = hostDc.CreateCompatible(kArea);
  ASSERT_NE(mem, nullptr);
  RECT clip{};
  EXPECT_EQ(GetClipBox(mem.get(), &clip), SIMPLEREGION);
  EXPECT_EQ(clip.left, kArea.left);
  EXPECT_EQ(clip.bottom, kArea.bottom);
  DrawScene(mem.get(), kArea.left, kArea.top);
  const auto* qmem = dynamic_cast<QtDc*>(mem.get());
  ASSERT_NE(qmem, nullptr);
  ASSERT_NE(qmem->Target(), nullptr);
  const QImage& got = *qmem->Target();
  ASSERT_EQ(got.size(), plain.size());
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) ASSERT_EQ(At(got, x, y), At(plain, x, y)) << x << "," << y;
  }
  // The host's observer saw the memory context's calls.
  EXPECT_NE(std::find(seen.begin(), seen.end(), DcOp::kTextOut), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), DcOp::kRectangle), seen.end());
  qttest::DumpOnFailure(got);
}

// BitBlt from a memory context over (100, 50)-(140, 80), red in its
// top-left 10 x 10 and white elsewhere, onto a blue 60 x 60 image.
struct BlitCase {
  const char* name;
  int32_t x, y, cx, cy, sx, sy;
  bool transformDst;  // a world transform on the destination (not applied)
  RECT red;           // where red must land, in destination pixels
  RECT white;         // where the rest of the copy lands (the memory's white)
};

TEST(QtDcMemory, BitBltCopiesTheInsidePartUntransformed) {
  constexpr COLORREF kBlue = 0xFF0000, kRed = 0x0000FF, kWhite = 0xFFFFFF;
  const BlitCase cases[] = {
      {"whole", 10, 10, 40, 30, 100, 50, false, {10, 10, 20, 20}, {10, 10, 50, 40}},
      {"transform ignored", 10, 10, 40, 30, 100, 50, true, {10, 10, 20, 20}, {10, 10, 50, 40}},
      // The source starts 5 pixels left and above its image: those are
      // not copied, the rest lands shifted.
      {"source cut", 10, 10, 20, 20, 95, 45, false, {15, 15, 25, 25}, {15, 15, 30, 30}},
      // Past the destination's edge nothing is written.
      {"destination cut", 55, 55, 40, 30, 100, 50, false, {55, 55, 60, 60}, {0, 0, 0, 0}},
      {"empty", 10, 10, 0, 0, 100, 50, false, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const BlitCase& t : cases) {
    SCOPED_TRACE(t.name);
    QImage img = Surface(60, 60, kBlue);
    QtDc dst(&img);
    std::unique_ptr<Dc> mem = dst.CreateCompatible({100, 50, 140, 80});
    ASSERT_NE(mem, nullptr);
    mem->FillSolidRect({100, 50, 110, 60}, kRed);
    if (t.transformDst) {
      dst.SetGraphicsMode(GM_ADVANCED);
      dst.SetWorldTransform(XFORM{2.0f, 0.0f, 0.0f, 2.0f, 7.0f, 3.0f});
    }
    EXPECT_TRUE(BitBlt(&dst, t.x, t.y, t.cx, t.cy, mem.get(), t.sx, t.sy, SRCCOPY));
    const auto in = [](const RECT& r, int x, int y) {
      return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
    };
    for (int y = 0; y < 60; ++y) {
      for (int x = 0; x < 60; ++x) {
        const COLORREF want = in(t.red, x, y) ? kRed : in(t.white, x, y) ? kWhite : kBlue;
        ASSERT_EQ(At(img, x, y), want) << x << "," << y;
      }
    }
  }
}

TEST(QtDcMemory, WithinOneImageAndRefusedSizes) {
  QImage img = Surface(40, 20);
  {
    QtDc dc(&img);
    dc.FillSolidRect({0, 0, 10, 10}, 0x0000FF);
    // Overlapping copy within the same image.
    EXPECT_TRUE(BitBlt(&dc, 5, 5, 20, 10, &dc, 0, 0, SRCCOPY));
    // Too large to allocate: null; an empty area: a context with nothing
    // to draw on, copying nothing.
    EXPECT_EQ(dc.CreateCompatible({0, 0, 20000, 10}), nullptr);
    EXPECT_EQ(dc.CreateCompatible({0, 0, 10000, 10000}), nullptr);
    std::unique_ptr<Dc> empty = dc.CreateCompatible({5, 5, 5, 9});
    ASSERT_NE(empty, nullptr);
    empty->FillSolidRect({0, 0, 100, 100}, 0x00FF00);
    EXPECT_TRUE(BitBlt(&dc, 0, 0, 40, 20, empty.get(), 0, 0, SRCCOPY));
  }
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool red = (x < 10 && y < 10) || (x >= 5 && x < 15 && y >= 5 && y < 15);
      ASSERT_EQ(At(img, x, y), red ? 0x0000FFu : 0xFFFFFFu) << x << "," << y;
    }
  }
}

}  // namespace qt_dc_memory
