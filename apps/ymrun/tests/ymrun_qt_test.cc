// The ymrun engine shown through the Qt window bridge (offscreen) against
// the real daemon: a pop-up over the frame while values are live, then the
// connecting band once the daemon has stopped. Both grabs go to the build's
// screens/ folder; their pixels are checked where a user looks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "apps/ymrun/tests/ymrun_station.h"
#include "apps/ymrun/win_pic.h"
#include "common/gbk.h"
#include "graphics/doc/action_kinds.h"
#include "graphics/doc/draw_text.h"
#include "platform/qt/qt_bridge.h"
#include "platform/qt/tests/qt_test_util.h"

namespace ymrun_qt_test {
namespace {

constexpr const char* kTag = "yrqtlevel";
constexpr double kValue = 42.5;
constexpr const char* kValueText = "42.50";
// The band as a user sees it: red on yellow, top-left.
constexpr COLORREF kBandYellow = 0x00FFFF;
constexpr RECT kBandArea{0, 0, 320, 30};
constexpr COLORREF kPanel = 0x805020;     // RGB(32, 80, 128)
constexpr COLORREF kPopupFill = 0x90E0B0;  // RGB(176, 224, 144)

COLORREF Pixel(const QImage& img, int x, int y) {
  const QRgb p = img.pixel(x, y);
  return static_cast<COLORREF>(qRed(p) | (qGreen(p) << 8) | (qBlue(p) << 16));
}
int CountColour(const QImage& img, const RECT& r, COLORREF c) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += Pixel(img, x, y) == c ? 1 : 0;
  return n;
}
// Text is smoothed: its strokes are red where they are mostly red.
int CountReddish(const QImage& img, const RECT& r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      const QRgb p = img.pixel(x, y);
      n += qRed(p) >= 200 && qGreen(p) <= 100 && qBlue(p) <= 100 ? 1 : 0;
    }
  return n;
}

// Runs Qt's events until the condition holds; false after the bound.
bool WaitFor(const std::function<bool()>& done, int boundMs = 15000) { return qttest::WaitFor(done, boundMs); }

// Every (window, text) drawn since the last Clear (windows paint on this,
// the GUI thread).
class DrawnTexts {
 public:
  DrawnTexts() {
    plat::SetPaintObserver([this](HWND h, const plat::DrawCall& c) {
      if (c.op != plat::DcOp::kTextOut && c.op != plat::DcOp::kDrawText) return;
      seen_.emplace(h, c.text);
    });
  }
  ~DrawnTexts() { plat::SetPaintObserver(nullptr); }
  DrawnTexts(const DrawnTexts&) = delete;
  DrawnTexts& operator=(const DrawnTexts&) = delete;
  bool Saw(HWND h, const std::string& text) {
    return seen_.count({h, text}) != 0;
  }
  void Clear() {
    seen_.clear();
  }

 private:
  std::set<std::pair<HWND, std::string>> seen_;
};

std::unique_ptr<CDrawRect> Panel(int l, int t, int r, int b, COLORREF fill) {
  auto rect = ymrun_station::BoxObject(r - l, b - t);
  for (auto& c : rect->corners) {
    c.x += l;
    c.y += t;
  }
  CFrect box;
  rect->GetPosition(&box);
  rect->fillMode = 1;
  rect->fillColor = fill;
  return rect;
}

TEST(YmrunQt, PopupAndConnectingBandGrabs) {
  static int argc = 1;
  static char name[] = "ymrun_qt_tests";
  static char* argv[] = {name, nullptr};
  ASSERT_TRUE(plat::InstallQtBridge(&argc, argv));
  ymrun_station::Station station;
  ASSERT_TRUE(station.Ok());
  e2e::DaemonRunner runner;
  ASSERT_TRUE(runner.Prepare(QEL4UX64_PATH));
  std::string out;
  ASSERT_TRUE(runner.Start(&out)) << out;
  ymrun_station::MakeFloatTag(runner.Port(), kTag, kValue);
  ASSERT_FALSE(HasFatalFailure());

  CPicObj main;
  main.EnsureLayer();
  main.layers[0]->objects.push_back(Panel(40, 60, 640, 360, kPanel));
  main.layers[0]->objects.push_back(ymrun_station::ValueText(kTag, 80, 100));
  ASSERT_TRUE(StorePictureFile(station.PicPath("p1.ym"), main));
  CPicObj pop;
  pop.EnsureLayer();
  pop.layers[0]->objects.push_back(Panel(0, 0, 260, 120, kPopupFill));
  pop.layers[0]->objects.push_back(ymrun_station::ValueText(kTag, 30, 40));
  ASSERT_TRUE(StorePictureFile(station.PicPath("pop.ym"), pop));
  ASSERT_TRUE(station.Ini("p1.ym") && station.Project(runner.Port()));

  DrawnTexts drawn;
  auto app = std::make_unique<ymrun::CYmrunProgApp>(station.Options());
  ASSERT_EQ(app->InitInstance(), ymrun::kStillRunning);
  const HWND frame = app->Frame()->Hwnd();
  ymrun::CPicRunView* view = app->Frame()->View();
  const HWND control = view->ControlHwnd();
  ASSERT_TRUE(WaitFor([&] { return drawn.Saw(control, kValueText); })) << "the value shows";

  // A pop-up over the frame, reading through the same host.
  const std::string caption = plat::Utf8ToGbk("弹出画面");
  HmiArgBlock block{};
  block.slot[0] = HmiSlotPtr("pop.ym");
  block.slot[1] = HmiSlotPtr(caption.c_str());
  block.slot[2] = HmiSlotInt(700);
  block.slot[3] = HmiSlotInt(200);
  ASSERT_TRUE(ymrun::SendHmiRequest(control, PICN_POPUPPIC, 0, reinterpret_cast<intptr_t>(&block)));
  ASSERT_EQ(view->Popups().size(), 1u);
  const HWND popup = view->Popups()[0];
  ASSERT_NE(plat::WidgetOf(popup), nullptr);
  // Grabbed once a full repaint of both shows the values and no band.
  const std::string band = plat::Utf8ToGbk("正在连接实时库...");
  const auto shows_values = [&] {
    drawn.Clear();
    for (const HWND h : {control, popup}) {
      plat::InvalidateRect(h, nullptr, TRUE);
      plat::UpdateWindow(h);
    }
    return drawn.Saw(control, kValueText) && drawn.Saw(popup, kValueText) && !drawn.Saw(control, band) &&
           !drawn.Saw(popup, band);
  };
  ASSERT_TRUE(WaitFor(shows_values)) << "the pop-up's value shows";
  const std::string popupShot = std::string(QEL_SCREENS_DIR) + "/ymrun-popup.png";
  ASSERT_TRUE(plat::GrabWindowPng(frame, popupShot));
  {
    const QImage img(QString::fromStdString(popupShot));
    ASSERT_EQ(img.width(), 1280);
    ASSERT_EQ(img.height(), 800);
    RECT pr{};
    ASSERT_TRUE(plat::GetWindowRect(popup, &pr));
    EXPECT_EQ(pr.left, 700);
    EXPECT_EQ(pr.top, 200);
    EXPECT_EQ(Pixel(img, (pr.left + pr.right) / 2, (pr.top + pr.bottom) / 2), kPopupFill) << "the pop-up's picture";
    EXPECT_EQ(Pixel(img, 300, 300), kPanel) << "the main picture beside it";
    EXPECT_EQ(CountColour(img, kBandArea, kBandYellow), 0) << "connected: no band";
  }
  plat::DestroyWindow(popup);

  // The daemon stops: the band shows top-left, the last value stays.
  ASSERT_TRUE(runner.Stop(&out)) << out;
  ASSERT_TRUE(WaitFor([&] { return drawn.Saw(control, band); })) << "the band";
  drawn.Clear();
  plat::InvalidateRect(control, nullptr, TRUE);
  ASSERT_TRUE(WaitFor([&] { return drawn.Saw(control, band) && drawn.Saw(control, kValueText); }))
      << "band and last value";
  const std::string bandShot = std::string(QEL_SCREENS_DIR) + "/ymrun-band.png";
  ASSERT_TRUE(plat::GrabWindowPng(frame, bandShot));
  const QImage img(QString::fromStdString(bandShot));
  ASSERT_EQ(img.width(), 1280);
  // Yellow behind red text in the band's corner; nothing of it further down.
  const RECT corner{0, 0, 120, 24};
  EXPECT_GT(CountColour(img, corner, kBandYellow), 300) << "yellow band";
  EXPECT_GT(CountReddish(img, corner), 20) << "red text";
  EXPECT_EQ(CountColour(img, RECT{0, 40, 320, 80}, kBandYellow), 0);
  EXPECT_EQ(Pixel(img, 300, 300), kPanel) << "the picture stays";
  app.reset();
}

}  // namespace
}  // namespace ymrun_qt_test
