// The widget bridge on Qt's offscreen platform: the queue run from the Qt
// loop, painting through BeginPaint into the widgets, windows of each kind
// placed and grabbed, controls as Qt widgets, message boxes as QMessageBox.
// Pictures of what was shown go to the build's screens/ folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QWheelEvent>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/gbk.h"
#include "platform/gdi/dc.h"
#include "platform/qt/qt_bridge.h"
#include "platform/qt/qt_message_box.h"
#include "platform/qt/tests/qt_test_util.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/popup_menu.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_input.h"
#include "platform/wnd/wnd_msg.h"

namespace qt_bridge_test {

using namespace plat;

// A COLORREF keeps red in its low byte, so 0x0000FF is red and 0xFF0000 is blue, the reverse of a
// QRgb. Grey and magenta read the same both ways; only red and blue would show swapped channels.
constexpr COLORREF kGrey = 0xC0C0C0;
constexpr COLORREF kRed = 0x0000FF;
constexpr COLORREF kBlue = 0xFF0000;
constexpr COLORREF kGreen = 0x00FF00;
constexpr COLORREF kMagenta = 0xFF00FF;

// The folder comes from the build as the QEL_SCREENS_DIR macro; the name includes the extension,
// which selects the image format where QPixmap saves the file.
std::string Screen(const std::string& name) { return std::string(QEL_SCREENS_DIR) + "/" + name; }

// Rebuilds the pixel in COLORREF byte order and drops alpha, so it can be compared exactly with
// the constants above.
COLORREF Pixel(const QImage& img, int x, int y) {
  const QRgb p = img.pixel(x, y);
  return RGB(static_cast<BYTE>(qRed(p)), static_cast<BYTE>(qGreen(p)), static_cast<BYTE>(qBlue(p)));
}

// Runs Qt's events until the condition holds; false after the bound.
bool WaitFor(const std::function<bool()>& done, int boundMs = 5000) { return qttest::WaitFor(done, boundMs); }

// A window's behaviour given as a function: true when it handled the
// message.
class Handler : public WndObject {
 public:
  using Fn = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)>;
  // Tests give a window the address of a Handler on their own stack, and the function mostly
  // captures locals by reference. The handler must be detached, or its window destroyed, before
  // the test returns.
  explicit Handler(Fn fn) : fn_(std::move(fn)) {}
  bool OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override {
    return fn_(hwnd, msg, wParam, lParam, result);
  }

 private:
  Fn fn_;
};

// A class per background colour; its procedure is the default one.
const char* ClassOf(COLORREF background) {
  // A function-local static, so the classes are registered once, at the first call, however many
  // tests ask for a name. The names here and in the switch below must stay the same.
  static const struct Reg {
    Reg() {
      const std::pair<const char*, COLORREF> classes[] = {
          {"QtBridgeGrey", kGrey}, {"QtBridgeRed", kRed}, {"QtBridgeBlue", kBlue},
          {"QtBridgePlain", kNoBackground}};
      for (const auto& [name, colour] : classes) {
        WNDCLASSA wc;
        wc.lpfnWndProc = &DefWindowProcA;
        wc.lpszClassName = name;
        wc.background = colour;
        RegisterClassA(&wc);
      }
    }
  } reg;
  // Only the three listed colours have a class of their own; anything else, kGreen included, gets
  // the class without a background.
  switch (background) {
    case kGrey: return "QtBridgeGrey";
    case kRed: return "QtBridgeRed";
    case kBlue: return "QtBridgeBlue";
    default: return "QtBridgePlain";
  }
}

// Paints the clip box in one colour through a memory context copied back
// with BitBlt, as the picture view does; WM_ERASEBKGND does nothing.
bool PaintThroughMemory(HWND hwnd, UINT msg, COLORREF colour, std::vector<RECT>* clips,
                        LRESULT* result) {
  // Claiming the erase as done keeps the class background out, so the colours read back later come
  // from WM_PAINT.
  if (msg == WM_ERASEBKGND) {
    *result = 1;
    return true;
  }
  if (msg != WM_PAINT) return false;
  PAINTSTRUCT ps;
  Dc* dc = BeginPaint(hwnd, &ps);
  RECT box{};
  // The clip box is read from the context and not copied from rcPaint, so a test can check it
  // against the rectangle it invalidated.
  GetClipBox(dc, &box);
  if (clips != nullptr) clips->push_back(box);
  const RECT& r = ps.rcPaint;
  // The memory context keeps the logical coordinates of its area, so the same r serves for the
  // fill, the source and the destination. If no context can be made nothing is drawn, but EndPaint
  // still runs.
  if (std::unique_ptr<Dc> mem = dc->CreateCompatible(r)) {
    mem->FillSolidRect(r, colour);
    BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem.get(), r.left, r.top, SRCCOPY);
  }
  EndPaint(hwnd, &ps);
  *result = 0;
  return true;
}

// A 10 ms timer has to reach the handler through RunQtLoop, and the code given to PostQuitMessage
// has to come back as the loop's result.
TEST(QtBridgeLoop, TimerTicksComeFromTheQtLoopUntilQuit) {
  int ticks = 0;
  Handler h([&ticks](HWND hwnd, UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
    if (msg != WM_TIMER || wParam != 7) return false;
    if (++ticks == 3) {
      // Stopped before the quit, so that a further tick cannot raise the count past 3.
      KillTimer(hwnd, 7);
      PostQuitMessage(42);
    }
    *result = 0;
    return true;
  });
  HWND w = CreateWindowExA(0, ClassOf(kGrey), "ticks", WS_POPUP, 0, 0, 50, 50, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  SetWindowObject(w, &h);
  ASSERT_EQ(SetTimer(w, 7, 10, nullptr), 7u);
  EXPECT_EQ(RunQtLoop(), 42);
  EXPECT_EQ(ticks, 3);
  // The quit was taken: the next loop runs again.
  EXPECT_FALSE(QuitPosted(nullptr));
  SetWindowObject(w, nullptr);
  DestroyWindow(w);
}

TEST(QtBridgeLoop, PostedMessagesKeepTheirOrderAlsoFromAnotherThread) {
  std::vector<WPARAM> got;
  // Declared outside the handler, because the thread is started inside it and joined after the
  // loop has ended.
  std::thread poster;
  // Declared before the handler that captures it and set before the loop runs, so the thread
  // started later copies the real handle.
  HWND w = 0;
  Handler h([&](HWND hwnd, UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
    if (msg != WM_USER + 1) return false;
    got.push_back(wParam);
    // Posted from inside a handler: after everything posted before it.
    if (wParam == 1) PostMessageA(hwnd, WM_USER + 1, 4, 0);
    // The Qt loop wakes for a message posted by another thread.
    if (wParam == 4) poster = std::thread([w] { PostMessageA(w, WM_USER + 1, 5, 0); });
    if (wParam == 5) PostQuitMessage(7);
    *result = 0;
    return true;
  });
  w = CreateWindowExA(0, ClassOf(kGrey), "posts", WS_POPUP, 0, 0, 50, 50, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  SetWindowObject(w, &h);
  // The queue starts as 1, 2, 3. Handling 1 adds 4 behind 3, handling 4 starts the thread that
  // adds 5, and 5 quits with 7.
  for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageA(w, WM_USER + 1, i, 0));
  // A bound in case a wake is lost.
  QTimer::singleShot(10000, [] { PostQuitMessage(-1); });
  // If a wake were lost, the timer's quit would make this -1, so the test fails instead of
  // hanging.
  EXPECT_EQ(RunQtLoop(), 7);
  // The thread exists only if message 4 arrived, and destroying a std::thread that is still
  // joinable would end the program.
  if (poster.joinable()) poster.join();
  EXPECT_EQ(got, (std::vector<WPARAM>{1, 2, 3, 4, 5}));
  SetWindowObject(w, nullptr);
  DestroyWindow(w);
}

// Paints the whole window green, then a part of it red, and tells from the colours left on the
// widget what the second paint touched.
TEST(QtBridgePaint, TheInvalidatedRectangleIsTheClipBoxAndIsPainted) {
  COLORREF colour = kGreen;
  std::vector<RECT> clips;
  Handler h([&](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT* result) {
    return PaintThroughMemory(hwnd, msg, colour, &clips, result);
  });
  HWND w = CreateWindowExA(0, ClassOf(kGrey), "paint", WS_POPUP, 30, 40, 200, 120, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  SetWindowObject(w, &h);
  ShowWindow(w, SW_SHOW);
  QWidget* widget = WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  // A plain WS_POPUP has no frame, so the widget's geometry is the rectangle passed at creation.
  EXPECT_EQ(widget->geometry(), QRect(30, 40, 200, 120));
  // The first paint covers the client area.
  ASSERT_TRUE(WaitFor([&] { return !clips.empty(); }));
  EXPECT_EQ(clips[0].right, 200);
  EXPECT_EQ(clips[0].bottom, 120);
  // The handler reads the colour by reference, so the next paint is red. The clips are cleared
  // first, so what follows belongs to that paint alone.
  colour = kRed;
  clips.clear();
  const RECT part{10, 20, 50, 60};
  InvalidateRect(w, &part, FALSE);
  ASSERT_TRUE(WaitFor([&] { return !clips.empty(); }));
  // One invalidation must lead to one paint, not to a full repaint besides it.
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].left, 10);
  EXPECT_EQ(clips[0].top, 20);
  EXPECT_EQ(clips[0].right, 50);
  EXPECT_EQ(clips[0].bottom, 60);
  const QImage shot = widget->grab().toImage();
  // Right and bottom are exclusive: {10, 20, 50, 60} covers x 10 to 49 and y 20 to 59. So (49, 59)
  // is red, while (50, 59) and (9, 20) keep the green of the first paint.
  EXPECT_EQ(Pixel(shot, 10, 20), kRed);
  EXPECT_EQ(Pixel(shot, 49, 59), kRed);
  EXPECT_EQ(Pixel(shot, 50, 59), kGreen);
  EXPECT_EQ(Pixel(shot, 9, 20), kGreen);
  EXPECT_EQ(Pixel(shot, 199, 119), kGreen);
  SetWindowObject(w, nullptr);
  DestroyWindow(w);
  EXPECT_EQ(WidgetOf(w), nullptr);
}

TEST(QtBridgeWindows, FrameChildAndOwnedPopupAreShownWhereTheyAre) {
  std::vector<RECT> childClips;
  Handler child([&](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT* result) {
    return PaintThroughMemory(hwnd, msg, kRed, &childClips, result);
  });
  std::vector<std::pair<int, int>> sizes;
  int closes = 0;
  bool allowClose = false;
  Handler popup([&](HWND hwnd, UINT msg, WPARAM, LPARAM lParam, LRESULT* result) {
    // The size is only noted: the message falls through to PaintThroughMemory, which leaves it
    // unhandled for the default procedure.
    if (msg == WM_SIZE) sizes.emplace_back(LOWORD(lParam), HIWORD(lParam));
    if (msg == WM_CLOSE) {
      ++closes;
      // Swallowing WM_CLOSE keeps the window open. Once allowClose is set the message goes on to
      // the default procedure, which destroys the window.
      if (!allowClose) {
        *result = 0;
        return true;
      }
    }
    return PaintThroughMemory(hwnd, msg, kBlue, nullptr, result);
  });
  // The frame: no caption, erased grey by its class.
  HWND frame = CreateWindowExA(0, ClassOf(kGrey), "frame", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300,
                               0, 0, nullptr);
  ASSERT_NE(frame, 0u);
  HWND c = CreateWindowExA(0, ClassOf(kNoBackground), "", WS_CHILD | WS_VISIBLE, 50, 40, 100, 80,
                           frame, 1000, nullptr);
  ASSERT_NE(c, 0u);
  SetWindowObject(c, &child);
  // The child was created visible before it had its handler, so it is invalidated again to be
  // painted by the handler.
  InvalidateRect(c, nullptr, TRUE);
  // An owned pop-up with caption and sizing frame, its parent the child:
  // its owner is the frame.
  const DWORD popupStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
  HWND pop = CreateWindowExA(0, ClassOf(kNoBackground), Utf8ToGbk("弹出").c_str(), popupStyle,
                             200, 150, 150, 120, c, 0, nullptr);
  ASSERT_NE(pop, 0u);
  SetWindowObject(pop, &popup);
  ShowWindow(pop, SW_SHOW);
  EXPECT_EQ(GetWindow(pop, GW_OWNER), frame);

  QWidget* fw = WidgetOf(frame);
  QWidget* cw = WidgetOf(c);
  QWidget* pw = WidgetOf(pop);
  ASSERT_TRUE(fw != nullptr && cw != nullptr && pw != nullptr);
  EXPECT_TRUE(fw->isWindow());
  EXPECT_TRUE(fw->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(cw->parentWidget(), fw);
  EXPECT_EQ(cw->geometry(), QRect(50, 40, 100, 80));
  // The pop-up stays above its owner: a window of its own parented to it.
  EXPECT_TRUE(pw->isWindow());
  EXPECT_EQ(pw->parentWidget(), fw);
  EXPECT_FALSE(pw->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(pw->windowTitle(), QString::fromUtf8("弹出"));
  // The 150 by 120 given at creation includes caption and frame, while the widget covers the
  // client area alone. The expected geometry is therefore worked out from the client origin on the
  // screen and the client size.
  POINT at{0, 0};
  ClientToScreen(pop, &at);
  RECT client{};
  GetClientRect(pop, &client);
  EXPECT_EQ(pw->geometry(), QRect(at.x, at.y, client.right, client.bottom));

  ASSERT_TRUE(WaitFor([&] { return !childClips.empty(); }));
  const std::string path = Screen("bridge-frame-child-popup.png");
  ASSERT_TRUE(GrabWindowPng(frame, path));
  QImage shot(QString::fromStdString(path));
  ASSERT_EQ(shot.size(), QSize(400, 300));
  // The frame lies at the screen's origin, so screen points are also points in its picture. The
  // child covers x 50 to 149 and y 40 to 119: (149, 119) is its last pixel and (150, 120) is frame
  // again.
  EXPECT_EQ(Pixel(shot, 10, 10), kGrey);                // the frame
  EXPECT_EQ(Pixel(shot, 60, 50), kRed);                 // the child
  EXPECT_EQ(Pixel(shot, 149, 119), kRed);
  EXPECT_EQ(Pixel(shot, 150, 120), kGrey);
  EXPECT_EQ(Pixel(shot, at.x + 5, at.y + 5), kBlue);    // the pop-up over it
  EXPECT_EQ(Pixel(shot, at.x + client.right - 1, at.y + client.bottom - 1), kBlue);

  // The user resizes the pop-up: WM_SIZE with the new client size.
  sizes.clear();
  // The size is checked right after this without running the loop, so WM_SIZE has to arrive during
  // the resize itself.
  pw->resize(200, 100);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), std::make_pair(200, 100));
  GetClientRect(pop, &client);
  EXPECT_EQ(client.right, 200);
  EXPECT_EQ(client.bottom, 100);

  // The close button asks the window; it stays until it agrees.
  pw->close();
  ASSERT_TRUE(WaitFor([&] { return closes == 1; }));
  EXPECT_TRUE(IsWindow(pop));
  EXPECT_NE(WidgetOf(pop), nullptr);
  // The second close is left to the default procedure, so both the window and its widget have to
  // go.
  allowClose = true;
  pw->close();
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(pop); }));
  EXPECT_EQ(WidgetOf(pop), nullptr);

  SetWindowObject(c, nullptr);
  // Destroying the frame takes the child with it; the child's handler was detached just before.
  DestroyWindow(frame);
  EXPECT_FALSE(IsWindow(c));
  EXPECT_EQ(WidgetOf(c), nullptr);
}

TEST(QtBridgeControls, ButtonsAndEditShowTextAndState) {
  bool drawn = false;
  int changes = 0;
  Handler parent([&](HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // Counted but not handled: the next line returns false for it.
    if (msg == WM_COMMAND && HIWORD(wParam) == EN_CHANGE) ++changes;
    if (msg != WM_DRAWITEM) return false;
    // For WM_DRAWITEM, lParam carries a pointer to the structure with the context and the
    // rectangle to fill; it is used only while the message is being handled.
    const auto* dis = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
    dis->hDC->FillSolidRect(dis->rcItem, kMagenta);
    drawn = true;
    *result = TRUE;
    return true;
  });
  HWND frame = CreateWindowExA(0, ClassOf(kGrey), "controls", WS_POPUP, 0, 0, 320, 200, 0, 0,
                               nullptr);
  ASSERT_NE(frame, 0u);
  SetWindowObject(frame, &parent);
  const DWORD child = WS_CHILD | WS_VISIBLE;
  HWND push = CreateWindowExA(0, "BUTTON", Utf8ToGbk("确定").c_str(), child | BS_PUSHBUTTON, 10, 10,
                              90, 28, frame, 1, nullptr);
  HWND check = CreateWindowExA(0, "BUTTON", "Check", child | BS_AUTOCHECKBOX, 10, 50, 120, 24,
                               frame, 2, nullptr);
  HWND radio = CreateWindowExA(0, "BUTTON", "Radio", child | BS_AUTORADIOBUTTON, 10, 80, 120, 24,
                               frame, 3, nullptr);
  HWND edit = CreateWindowExA(0, "EDIT", Utf8ToGbk("数值").c_str(), child | ES_READONLY, 10, 110,
                              200, 24, frame, 4, nullptr);
  HWND owner = CreateWindowExA(0, "BUTTON", "", child | BS_OWNERDRAW, 220, 10, 60, 60, frame, 5,
                               nullptr);
  ASSERT_TRUE(push && check && radio && edit && owner);
  // Set before the frame is shown, so the test covers a state the widget has from the start as
  // well as the later changes.
  SendMessageA(check, BM_SETCHECK, BST_CHECKED, 0);
  ShowWindow(frame, SW_SHOW);

  // qobject_cast gives null for a widget of another class, so the assertion below also checks that
  // each control became the right kind of widget.
  auto* qpush = qobject_cast<QPushButton*>(WidgetOf(push));
  auto* qcheck = qobject_cast<QCheckBox*>(WidgetOf(check));
  auto* qradio = qobject_cast<QRadioButton*>(WidgetOf(radio));
  auto* qedit = qobject_cast<QLineEdit*>(WidgetOf(edit));
  ASSERT_TRUE(qpush && qcheck && qradio && qedit);
  EXPECT_EQ(qpush->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(qpush->geometry(), QRect(10, 10, 90, 28));
  EXPECT_EQ(qcheck->checkState(), Qt::Checked);
  EXPECT_FALSE(qradio->isChecked());
  EXPECT_EQ(qedit->text(), QString::fromUtf8("数值"));
  EXPECT_TRUE(qedit->isReadOnly());

  // Changes in the window layer reach the widgets.
  SendMessageA(check, BM_SETCHECK, BST_UNCHECKED, 0);
  // These changes are checked below without running Qt's loop, so each has to reach its widget
  // during the call.
  SendMessageA(radio, BM_SETCHECK, BST_CHECKED, 0);
  SetWindowTextA(edit, "42.5");
  SendMessageA(edit, EM_SETREADONLY, FALSE, 0);
  EnableWindow(push, FALSE);
  EXPECT_EQ(qcheck->checkState(), Qt::Unchecked);
  EXPECT_TRUE(qradio->isChecked());
  EXPECT_EQ(qedit->text(), QString("42.5"));
  EXPECT_FALSE(qedit->isReadOnly());
  EXPECT_FALSE(qpush->isEnabled());
  // A click on the Qt check box goes through the window layer.
  QTest::mouseClick(qcheck, Qt::LeftButton, Qt::NoModifier, QPoint(8, qcheck->height() / 2));
  // The box had just been unchecked, so one click must leave it checked. The window's state and
  // the widget's are both read, to show that they moved together.
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(qcheck->checkState(), Qt::Checked);

  // Typing into the Qt line edit changes the window's text (EN_CHANGE to
  // the parent).
  QTest::keyClicks(qedit, "7");
  // The typed 7 lands behind the "42.5" set earlier. The counter runs over the whole test, so a
  // total of 1 also means that SetWindowTextA raised no EN_CHANGE.
  EXPECT_EQ(GetWindowTextString(edit), "42.57");
  EXPECT_EQ(changes, 1);

  // The picture is taken only after the owner-drawn button was asked to paint itself.
  ASSERT_TRUE(WaitFor([&] { return drawn; }));
  const std::string path = Screen("bridge-controls.png");
  ASSERT_TRUE(GrabWindowPng(frame, path));
  QImage shot(QString::fromStdString(path));
  // That button covers x 220 to 279 and y 10 to 69, so (250, 40) is its middle; (300, 150) lies
  // outside every control and shows the frame's background.
  EXPECT_EQ(Pixel(shot, 250, 40), kMagenta);  // the owner-drawn button
  EXPECT_EQ(Pixel(shot, 300, 150), kGrey);
  SetWindowObject(frame, nullptr);
  DestroyWindow(frame);
}

// The message box on screen, null when none is.
QMessageBox* VisibleBox() {
  // A message box is a window of its own even when it has a parent, so it is among the top-level
  // widgets. The object name keeps other boxes out.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box != nullptr && box->isVisible() && box->objectName() == kMessageBoxObjectName) return box;
  }
  return nullptr;
}

// Acts on the next box once it shows (from inside its modal loop); gives
// up after about five seconds.
void WhenBoxShows(std::function<void(QMessageBox*)> act, int attempts = 500) {
  // Has to be called before the box is opened, since opening it blocks the caller; the timer then
  // fires inside the box's own event loop. Each failed try starts a new 10 ms timer with one
  // attempt fewer, and after the last one act never runs.
  QTimer::singleShot(10, [act = std::move(act), attempts] {
    if (QMessageBox* box = VisibleBox()) {
      act(box);
    } else if (attempts > 0) {
      WhenBoxShows(act, attempts - 1);
    }
  });
}

// Each kind of box, shown as a QMessageBox and answered by a button (or
// Escape) the test presses.
struct BoxCase {
  // Names the case in the test's trace and in the file name of its picture.
  const char* name;
  UINT type;
  QMessageBox::StandardButton press;  // NoButton: Escape
  int answer;
  // The complete set of buttons expected, in no particular order.
  std::vector<QMessageBox::StandardButton> buttons;
};

TEST(QtBridgeMessageBox, EachKindShowsItsButtonsAndMapsTheAnswer) {
  // The two Escape cases differ on purpose: without a Cancel button Escape means No, and with one
  // it means Cancel.
  const BoxCase cases[] = {
      {"ok", MB_OK | MB_ICONINFORMATION, QMessageBox::Ok, IDOK, {QMessageBox::Ok}},
      {"okcancel", MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Cancel, IDCANCEL,
       {QMessageBox::Ok, QMessageBox::Cancel}},
      {"yesno", MB_YESNO | MB_ICONERROR, QMessageBox::No, IDNO, {QMessageBox::Yes, QMessageBox::No}},
      {"yesno-escape", MB_YESNO, QMessageBox::NoButton, IDNO, {QMessageBox::Yes, QMessageBox::No}},
      {"yesnocancel", MB_YESNOCANCEL | MB_ICONQUESTION, QMessageBox::Yes, IDYES,
       {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}},
      {"yesnocancel-escape", MB_YESNOCANCEL | MB_ICONQUESTION, QMessageBox::NoButton, IDCANCEL,
       {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}},
  };
  HWND frame = CreateWindowExA(0, ClassOf(kGrey), "owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, 0,
                               0, nullptr);
  ASSERT_NE(frame, 0u);
  const std::string text = Utf8ToGbk("是否要退出ymrun?");
  const std::string caption = Utf8ToGbk("ymrun提示");
  for (const BoxCase& t : cases) {
    SCOPED_TRACE(t.name);
    // The checks on the box run inside the callback, so without this flag a box that never
    // appeared would skip them unnoticed.
    bool seen = false;
    WhenBoxShows([&](QMessageBox* box) {
      seen = true;
      EXPECT_EQ(box->windowTitle(), QString::fromUtf8("ymrun提示"));
      EXPECT_EQ(box->text(), QString::fromUtf8("是否要退出ymrun?"));
      EXPECT_EQ(box->parentWidget(), WidgetOf(frame));
      std::vector<QMessageBox::StandardButton> buttons;
      for (QAbstractButton* b : box->buttons()) buttons.push_back(box->standardButton(b));
      // Qt orders the buttons by the platform's layout, so both lists are sorted before they are
      // compared.
      std::sort(buttons.begin(), buttons.end());
      std::vector<QMessageBox::StandardButton> want = t.buttons;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(buttons, want);
      box->grab().save(
          QString::fromStdString(Screen(std::string("bridge-msgbox-") + t.name + ".png")));
      if (t.press == QMessageBox::NoButton) {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        QTest::mouseClick(box->button(t.press), Qt::LeftButton);
      }
    });
    // Blocks until the callback set up above has answered the box, which is why the callback can
    // refer to this iteration's locals.
    EXPECT_EQ(MessageBoxA(frame, text.c_str(), caption.c_str(), t.type), t.answer);
    EXPECT_TRUE(seen);
  }
  DestroyWindow(frame);
}

TEST(QtBridgeMessageBox, AHookAnswersBoxesOpenedInsideAHandler) {
  // A box opened while a handler runs, answered by the test's hook in
  // place of the Qt one, which comes back afterwards.
  int answer = 0;
  Handler h([&answer](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT* result) {
    if (msg != WM_USER + 2) return false;
    // Runs nested inside the SendMessageA below, so the answer is set by the time that call
    // returns.
    answer = MessageBoxA(hwnd, "q", "c", MB_YESNOCANCEL);
    *result = 0;
    return true;
  });
  HWND w = CreateWindowExA(0, ClassOf(kGrey), "hooked", WS_POPUP, 0, 0, 50, 50, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  SetWindowObject(w, &h);
  {
    // While the recorder lives it answers IDNO and notes the owner and type without a box on
    // screen; the end of the scope brings the Qt box back.
    MessageBoxRecorder rec(IDNO);
    SendMessageA(w, WM_USER + 2, 0, 0);
    ASSERT_EQ(rec.Boxes().size(), 1u);
    EXPECT_EQ(rec.Boxes()[0].owner, w);
    EXPECT_EQ(rec.Boxes()[0].type, MB_YESNOCANCEL);
  }
  EXPECT_EQ(answer, IDNO);
  bool shown = false;
  // The same message now has to open a real box. It is answered with Cancel, because another No
  // could not be told from the recorder's answer.
  WhenBoxShows([&shown](QMessageBox* box) {
    shown = true;
    QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
  });
  SendMessageA(w, WM_USER + 2, 0, 0);
  EXPECT_TRUE(shown);
  EXPECT_EQ(answer, IDCANCEL);
  SetWindowObject(w, nullptr);
  DestroyWindow(w);
}

}  // namespace qt_bridge_test

namespace qt_bridge_test {

TEST(QtBridgeWindows, AFrameLosingItsCaptionOverTheDesktopIsFullScreen) {
  // As the run-time program's frame: made with a caption, then caption
  // removed and sized to the desktop.
  HWND frame = CreateWindowExA(0, ClassOf(kBlue), "frame", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                               300, 200, 0, 0, nullptr);
  ASSERT_NE(frame, 0u);
  QWidget* w = WidgetOf(frame);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
  const LONG style = GetWindowLongA(frame, GWL_STYLE);
  // Clears only the caption and sizing bits; the others, WS_VISIBLE among them, stay, so the frame
  // must still be on screen afterwards.
  SetWindowLongA(frame, GWL_STYLE, style & ~static_cast<LONG>(WS_CAPTION | WS_THICKFRAME));
  RECT desk{};
  GetWindowRect(GetDesktopWindow(), &desk);
  SetWindowPos(frame, 0, desk.left, desk.top, desk.right - desk.left, desk.bottom - desk.top,
               SWP_NOZORDER);
  // Looked up again, so the test does not depend on the widget surviving the change of style.
  w = WidgetOf(frame);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(w->geometry(), QRect(desk.left, desk.top, desk.right - desk.left, desk.bottom - desk.top));
  const std::string path = Screen("bridge-full-screen-frame.png");
  ASSERT_TRUE(GrabWindowPng(frame, path));
  QImage shot(QString::fromStdString(path));
  EXPECT_EQ(shot.size(), QSize(desk.right - desk.left, desk.bottom - desk.top));
  // The opposite corners are compared with the class colour: the far one lies outside the original
  // 300 by 200 window unless the desktop is that small, so the background has to be filled again
  // after growing.
  EXPECT_EQ(Pixel(shot, 0, 0), kBlue);
  EXPECT_EQ(Pixel(shot, shot.width() - 1, shot.height() - 1), kBlue);
  DestroyWindow(frame);
}

}  // namespace qt_bridge_test

namespace qt_bridge_test {

TEST(QtBridgePaint, ThePaintObserverSeesTextDrawnThroughAMemoryContext) {
  std::vector<std::pair<HWND, std::string>> texts;
  // The lambda refers to the local list, so the observer that was set before is kept and put back
  // at the end of the test.
  PaintObserver previous = SetPaintObserver([&texts](HWND hwnd, const DrawCall& call) {
    if (call.op == DcOp::kTextOut) texts.emplace_back(hwnd, call.text);
  });
  Handler h([](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT* result) {
    if (msg != WM_PAINT) return false;
    PAINTSTRUCT ps;
    Dc* dc = BeginPaint(hwnd, &ps);
    const RECT& r = ps.rcPaint;
    // The text is drawn on the memory context and reaches the window only through BitBlt, yet the
    // observer has to report it under the window's handle.
    if (std::unique_ptr<Dc> mem = dc->CreateCompatible(r)) {
      mem->FillSolidRect(r, kGrey);
      mem->SetTextColor(kRed);
      mem->TextOut(4, 4, "12.5");
      BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem.get(), r.left, r.top,
             SRCCOPY);
    }
    EndPaint(hwnd, &ps);
    *result = 0;
    return true;
  });
  HWND w = CreateWindowExA(0, ClassOf(kNoBackground), "text", WS_POPUP, 0, 0, 120, 40, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  SetWindowObject(w, &h);
  ShowWindow(w, SW_SHOW);
  ASSERT_TRUE(WaitFor([&] { return !texts.empty(); }));
  EXPECT_EQ(texts[0].first, w);
  EXPECT_EQ(texts[0].second, "12.5");
  // The text's pixels reached the widget.
  const QImage shot = WidgetOf(w)->grab().toImage();
  // Counts the pixels that differ from the grey fill in the corner where the text starts. The
  // bound is low and not an exact number, since the glyphs depend on the font in use.
  int inked = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 60; ++x) inked += Pixel(shot, x, y) != kGrey ? 1 : 0;
  }
  EXPECT_GT(inked, 10);
  SetPaintObserver(std::move(previous));
  SetWindowObject(w, nullptr);
  DestroyWindow(w);
}

}  // namespace qt_bridge_test

namespace qt_bridge_test {

TEST(QtBridgePaint, AWindowGrowingWhilePaintingGetsAWholeImageAfterwards) {
  int paints = 0;
  Handler h([&paints](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT* result) {
    if (msg != WM_PAINT) return false;
    PAINTSTRUCT ps;
    Dc* dc = BeginPaint(hwnd, &ps);
    // The first paint grows the window under its own context.
    if (++paints == 1) SetWindowPos(hwnd, 0, 0, 0, 160, 90, SWP_NOMOVE | SWP_NOZORDER);
    // rcPaint was set by BeginPaint, before the window grew, so the first fill does not take in
    // the new area.
    dc->FillSolidRect(ps.rcPaint, kBlue);
    EndPaint(hwnd, &ps);
    *result = 0;
    return true;
  });
  HWND w = CreateWindowExA(0, ClassOf(kNoBackground), "grow", WS_POPUP, 0, 0, 80, 40, 0, 0, nullptr);
  ASSERT_NE(w, 0u);
  SetWindowObject(w, &h);
  ShowWindow(w, SW_SHOW);
  // The second paint has to come from the growth itself; nothing in the test invalidates the
  // window.
  ASSERT_TRUE(WaitFor([&] { return paints >= 2; }));
  QWidget* widget = WidgetOf(w);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->size(), QSize(160, 90));
  const QImage shot = widget->grab().toImage();
  // (159, 89) is the last pixel of the new size and lies outside the old 80 by 40. The class has
  // no background, so blue there comes from the later paint.
  EXPECT_EQ(Pixel(shot, 159, 89), kBlue);
  EXPECT_EQ(Pixel(shot, 0, 0), kBlue);
  SetWindowObject(w, nullptr);
  DestroyWindow(w);
}

TEST(QtBridgeInput, QtMouseEventsReachTheWindowUnderThePointerWithItsCursor) {
  // Registered once, by the static's initialiser. CS_DBLCLKS is what lets the window receive
  // WM_LBUTTONDBLCLK, and the class cursor is the one expected under the pointer later.
  static const ATOM cls = [] {
    WNDCLASSA wc;
    wc.lpfnWndProc = &DefWindowProcA;
    wc.lpszClassName = "QtBridgeInput";
    wc.style = CS_DBLCLKS;
    wc.hCursor = LoadCursorA(nullptr, IDC_HAND);
    wc.background = kGrey;
    return RegisterClassA(&wc);
  }();
  ASSERT_NE(cls, 0);
  // Presses at one clock time: the second of a pair is a double click.
  VirtualClock clock(5000);
  // The clock is a local of this test, so the real one has to be restored before the test returns.
  SetClock(&clock);
  ResetInputState();
  struct Got {
    HWND hwnd;
    UINT msg;
    int x, y;
  };
  std::vector<Got> got;
  // Both windows share this log, and it returns false, so the default procedures still run; they
  // pass the wheel and context menu messages from the child on to its parent.
  Handler log([&](HWND hwnd, UINT msg, WPARAM, LPARAM lParam, LRESULT*) {
    if (msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP ||
        msg == WM_LBUTTONDBLCLK || msg == WM_RBUTTONUP || msg == WM_CONTEXTMENU ||
        msg == WM_MOUSEWHEEL || msg == WM_MOUSELEAVE) {
      // The point means different things by message: client coordinates for moves and buttons,
      // screen coordinates for the wheel and the context menu.
      got.push_back(Got{hwnd, msg, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    }
    return false;
  });
  HWND top = CreateWindowExA(0, ClassOf(kGrey), "", WS_POPUP | WS_VISIBLE, 10, 10, 300, 200, 0, 0,
                             nullptr);
  ASSERT_NE(top, 0u);
  HWND child = CreateWindowExA(0, "QtBridgeInput", "", WS_CHILD | WS_VISIBLE, 50, 40, 100, 80, top,
                               7, nullptr);
  ASSERT_NE(child, 0u);
  SetWindowObject(top, &log);
  SetWindowObject(child, &log);
  QWidget* cw = WidgetOf(child);
  ASSERT_NE(cw, nullptr);
  ASSERT_TRUE(WaitFor([&] { return cw->isVisible(); }));
  // Waits until the window is really exposed before mouse events are aimed at it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(cw->window()));

  QTest::mouseMove(cw, QPoint(5, 6));
  ASSERT_TRUE(WaitFor([&] { return !got.empty(); }));
  EXPECT_EQ(got.back().hwnd, child);
  EXPECT_EQ(got.back().msg, WM_MOUSEMOVE);
  EXPECT_EQ(got.back().x, 5);
  EXPECT_EQ(got.back().y, 6);
  // The move alone must select the cursor, both in the window layer and on the Qt widget.
  EXPECT_EQ(GetCursor(), IDC_HAND);
  EXPECT_EQ(cw->cursor().shape(), Qt::PointingHandCursor);

  got.clear();
  QTest::mouseClick(cw, Qt::LeftButton, {}, QPoint(7, 8));
  // Puts a second between the click at (7, 8) and the next press, so those two do not make a
  // double click.
  clock.Advance(1000);
  // As Qt gives a double click to widgets: press, release, the double
  // click in place of the second press, release.
  QTest::mouseClick(cw, Qt::LeftButton, {}, QPoint(9, 9));
  QTest::mouseDClick(cw, Qt::LeftButton, {}, QPoint(9, 9));
  QTest::mouseRelease(cw, Qt::LeftButton, {}, QPoint(9, 9));
  // The right button's release opens the context menu, which climbs to the
  // top window with the screen point.
  QTest::mouseClick(cw, Qt::RightButton, {}, QPoint(3, 4));
  std::vector<UINT> msgs;
  // Moves are left out, as they say nothing about the order of presses and releases.
  for (const Got& g : got) {
    if (g.msg != WM_MOUSEMOVE) msgs.push_back(g.msg);
  }
  // WM_CONTEXTMENU appears twice, first at the child and then at the top window. The right
  // button's press is missing because the log does not record WM_RBUTTONDOWN.
  std::vector<UINT> want = {WM_LBUTTONDOWN,   WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP,
                            WM_LBUTTONDBLCLK, WM_LBUTTONUP, WM_RBUTTONUP,   WM_CONTEXTMENU,
                            WM_CONTEXTMENU};
  EXPECT_EQ(msgs, want);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().hwnd, top);
  // The top window's origin, the child's offset and the click add up to the screen point (63, 54).
  EXPECT_EQ(got.back().x, 10 + 50 + 3);
  EXPECT_EQ(got.back().y, 10 + 40 + 4);
  EXPECT_EQ(got[0].hwnd, child);
  EXPECT_EQ(got[0].x, 7);
  EXPECT_EQ(got[0].y, 8);


  // The wheel (left to the default by the child) reaches the top window
  // with the screen point; leaving the top widget ends leave tracking.
  got.clear();
  // An angle of -120 is one notch towards the user. The event is sent and not posted, so its
  // messages are in the log when sendEvent returns.
  QWheelEvent wheel(QPointF(4, 5), QPointF(cw->mapToGlobal(QPoint(4, 5))), QPoint(),
                    QPoint(0, -120), Qt::NoButton, Qt::ShiftModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(cw, &wheel);
  // Tracking is asked for on the child, while the leave event below goes to the top widget;
  // WM_MOUSELEAVE must still arrive at the child.
  TRACKMOUSEEVENT tme;
  tme.dwFlags = TME_LEAVE;
  tme.hwndTrack = child;
  ASSERT_TRUE(TrackMouseEvent(&tme));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(cw->window(), &leave);
  // The expected three are the wheel at the child, the wheel at its parent and the leave message.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].msg, WM_MOUSEWHEEL);
  EXPECT_EQ(got[0].hwnd, child);
  EXPECT_EQ(got[1].msg, WM_MOUSEWHEEL);
  EXPECT_EQ(got[1].hwnd, top);
  EXPECT_EQ(got[1].x, 10 + 50 + 4);
  EXPECT_EQ(got[2].msg, WM_MOUSELEAVE);
  EXPECT_EQ(got[2].hwnd, child);
  EXPECT_EQ(PointerWindow(), 0u);

  SetWindowObject(top, nullptr);
  SetWindowObject(child, nullptr);
  DestroyWindow(top);
  // Pointer state and clock are shared by all windows, so both are reset for the tests that
  // follow.
  ResetInputState();
  SetClock(nullptr);
}

// Runs `act` on the pop-up menu once it shows (polling from the menu's
// own loop).
void WhenMenuShows(std::function<void(QMenu*)> act, int attempts = 500) {
  // Works like WhenBoxShows but looks at the active pop-up; with none open the cast gives null and
  // the next try is scheduled.
  QTimer::singleShot(10, [act = std::move(act), attempts] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu != nullptr && menu->objectName() == QLatin1String(kPopupMenuObjectName) &&
        menu->isVisible()) {
      act(menu);
    } else if (attempts > 0) {
      WhenMenuShows(act, attempts - 1);
    }
  });
}

TEST(QtBridgeMenu, APopupMenuShowsItsItemsAndAnswersTheChoice) {
  HWND frame = CreateWindowExA(0, ClassOf(kGrey), "owner", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, 0,
                               0, nullptr);
  ASSERT_NE(frame, 0u);
  // A greyed entry, a separator and one entry that can be chosen; only the last has a command id.
  // The tab sets the shortcut text apart and has to reach the QAction unchanged.
  const std::vector<MenuItem> items = {{Utf8ToGbk("主菜单"), 0, MF_GRAYED},
                                       {"", 0, MF_SEPARATOR},
                                       {Utf8ToGbk("退出\tAlt+F4"), 57665, MF_STRING}};
  // Escape is expected to answer 0, which no entry that can be chosen uses as its id.
  struct Case {
    const char* name;
    bool choose;  // else Escape
    int answer;
  } cases[] = {{"choose", true, 57665}, {"escape", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool seen = false;
    // Set up before the menu is opened, because TrackPopupMenuTable returns only after the menu
    // has closed.
    WhenMenuShows([&](QMenu* menu) {
      seen = true;
      const QList<QAction*> actions = menu->actions();
      ASSERT_EQ(actions.size(), 3);
      EXPECT_EQ(actions[0]->text(), QString::fromUtf8("主菜单"));
      EXPECT_FALSE(actions[0]->isEnabled());
      EXPECT_TRUE(actions[1]->isSeparator());
      EXPECT_EQ(actions[2]->text(), QString::fromUtf8("退出\tAlt+F4"));
      EXPECT_TRUE(actions[2]->isEnabled());
      // The coordinates given to the call are screen coordinates, so the menu's corner is exactly
      // there.
      EXPECT_EQ(menu->pos(), QPoint(40, 50));
      if (c.choose) {
        menu->grab().save(QString::fromStdString(Screen("bridge-menu.png")));
        // Return triggers the active entry, so the entry has to be made active first.
        menu->setActiveAction(actions[2]);
        QTest::keyClick(menu, Qt::Key_Return);
      } else {
        QTest::keyClick(menu, Qt::Key_Escape);
      }
    });
    // TPM_RETURNCMD makes the chosen id the return value, so the choice can be checked without a
    // WM_COMMAND handler on the frame.
    EXPECT_EQ(TrackPopupMenuTable(items, 40, 50, frame, TPM_RETURNCMD), c.answer);
    EXPECT_TRUE(seen);
  }
  DestroyWindow(frame);
}

}  // namespace qt_bridge_test
