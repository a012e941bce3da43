// Button captions painted through QtDc: the CJK default caption leaves
// glyph pixels in the text colour where its kind puts it, a pressed push
// button's caption sinks by exactly one pixel, and a disabled button looks
// like an enabled one.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <climits>
#include <memory>

#include "graphics/model/draw_ctrl.h"
#include "platform/qt/qt_dc.h"
#include "platform/qt/tests/qt_test_util.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace {

using qttest::At;
using qttest::Distance;
using qttest::Surface;

constexpr COLORREF kText = 0x0000FF;  // red
constexpr COLORREF kFace = 0xC8D0D4;

// The pixels close to the text colour: their count and bounding box.
struct Ink {
  int count = 0;
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
};

Ink FindInk(const QImage& img) {
  Ink ink;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      if (Distance(At(img, x, y), kText) > 48) continue;
      ++ink.count;
      ink.left = std::min(ink.left, x);
      ink.top = std::min(ink.top, y);
      ink.right = std::max(ink.right, x);
      ink.bottom = std::max(ink.bottom, y);
    }
  }
  return ink;
}

class CtrlPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = plat::CreatePlainWindow(0, RECT{0, 0, 400, 300});
    ctx_.view = view_;
  }
  void TearDown() override { plat::DestroyWindow(view_); }

  // A 120 x 40 button of the kind with a 20-pixel font and red text.
  std::unique_ptr<CDrawPushBt> Make(int type, int runMode = kRunModeRun) {
    std::unique_ptr<CDrawPushBt> b;
    if (type == kObjCheckBox) {
      b = std::make_unique<CDrawCheckBt>();
    } else if (type == kObjRadioButton) {
      b = std::make_unique<CDrawRadioBt>();
    } else {
      b = std::make_unique<CDrawPushBt>();
    }
    b->position = CFrect(0, 0, 120, 40);
    b->font.lfHeight = 20;
    b->color = kText;
    b->SetText("\xB0\xB4\xC5\xA5");  // 按钮
    EXPECT_EQ(b->Attach(&ctx_, runMode), 1);
    return b;
  }

  static QImage Paint(CDrawPushBt& b) {
    QImage img = Surface(120, 40, 0x00FF00);
    plat::QtDc dc(&img);
    plat::SendMessageA(b.GetWindow(), plat::WM_PRINTCLIENT, reinterpret_cast<WPARAM>(&dc), 0);
    return img;
  }

  ObjContext ctx_{};
  HWND view_ = 0;
};

TEST_F(CtrlPaint, PushButtonCaptionIsCentredAndSinksOnePixelWhenPressed) {
  auto b = Make(kObjPushButton);
  const QImage up = Paint(*b);
  const Ink a = FindInk(up);
  ASSERT_GT(a.count, 40) << "no glyph pixels";
  // Centred: the ink's middle within a few pixels of the button's.
  EXPECT_NEAR((a.left + a.right) / 2.0, 60, 3);
  EXPECT_NEAR((a.top + a.bottom) / 2.0, 20, 4);
  EXPECT_EQ(At(up, 6, 6), kFace);  // the face around it

  plat::SendMessageA(b->GetWindow(), plat::BM_SETSTATE, 1, 0);
  const QImage down = Paint(*b);
  const Ink p = FindInk(down);
  EXPECT_EQ(p.count, a.count);
  EXPECT_EQ(p.left, a.left + 1);
  EXPECT_EQ(p.top, a.top + 1);
  EXPECT_EQ(p.right, a.right + 1);
  EXPECT_EQ(p.bottom, a.bottom + 1);
  qttest::DumpOnFailure(HasFailure() ? down : up);
}

TEST_F(CtrlPaint, CheckAndRadioCaptionsStartBesideTheirMark) {
  struct Case {
    int type;
    int start;  // the caption rectangle's left side
  } cases[] = {
      {kObjCheckBox, 1 + 24},  // 1.2 x 20
      {kObjRadioButton, 25},   // 1.25 x 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto b = Make(c.type);
    const QImage img = Paint(*b);
    const Ink ink = FindInk(img);
    ASSERT_GT(ink.count, 40) << "no glyph pixels";
    EXPECT_GE(ink.left, c.start);
    EXPECT_LE(ink.left, c.start + 4);  // left-aligned, not centred
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 20, 4);
    EXPECT_EQ(At(img, 7, 3), kFace);  // above the mark
    EXPECT_EQ(At(img, 10, 20), 0xFFFFFFu);  // inside the mark
    qttest::DumpOnFailure(img);
  }
}

TEST_F(CtrlPaint, DisabledButtonLooksLikeAnEnabledOne) {
  for (int type : {kObjPushButton, kObjCheckBox}) {
    auto off = Make(type, kRunModeEdit);
    auto on = Make(type, kRunModeRun);
    ASSERT_FALSE(plat::IsWindowEnabled(off->GetWindow()));
    const QImage a = Paint(*off);
    EXPECT_GT(FindInk(a).count, 40);
    EXPECT_TRUE(a == Paint(*on)) << type;
  }
}

}  // namespace
