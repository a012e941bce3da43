// Painting, window kinds and geometry: BeginPaint's clip box and erasing,
// WM_SIZE and WM_CLOSE, owned pop-ups in screen coordinates, the system
// metrics, the desktop rectangle, the display backend's calls, the paint
// observer through a memory context, and a message box opened inside a
// handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/wnd/message_box.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_msg.h"

namespace wnd_paint_test {
namespace {

using namespace plat;

// Doubles as the background of the registered class and as the colour the erase table counts. It
// has to differ from the blue the double-buffered paint uses, or drawing by the window would be
// counted as erasing.
constexpr COLORREF kGrey = RGB(0xC0, 0xC0, 0xC0);

// What the paint class's windows receive.
struct PaintLog {
  // In order of arrival, which lets a test check that WM_SIZE comes right after WM_CREATE.
  std::vector<UINT> msgs;
  std::vector<WPARAM> eraseDcs;  // wParam of each WM_ERASEBKGND
  std::vector<PAINTSTRUCT> paints;
  std::vector<RECT> clipBoxes;  // GetClipBox of each paint's context
  std::vector<LPARAM> sizes;     // lParam of each WM_SIZE
  // When false the message goes on to DefWindowProcA, which fills with the class background if
  // there is one.
  bool answerErase = false;      // WM_ERASEBKGND answered 1 by the window itself
  bool doubleBuffer = false;     // WM_PAINT draws into a memory context and blits it
  bool askOnUser = false;        // WM_USER opens a Yes/No box, the answer into boxAnswers
  std::vector<int> boxAnswers;
};
// Null except while a test of the fixture runs. It points at a member of the fixture, so it must
// not stay set after TearDown.
PaintLog* g_paint = nullptr;

// Records first and decides afterwards, so msgs also holds the messages that are then passed to
// DefWindowProcA. The switches in the log choose between answering a message here and leaving it
// to the default.
LRESULT PaintProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (g_paint == nullptr) return DefWindowProcA(h, msg, w, l);
  g_paint->msgs.push_back(msg);
  switch (msg) {
    case WM_SIZE:
      g_paint->sizes.push_back(l);
      return 0;
    case WM_ERASEBKGND:
      g_paint->eraseDcs.push_back(w);
      if (g_paint->answerErase) return 1;
      return DefWindowProcA(h, msg, w, l);
    case WM_PAINT: {
      PAINTSTRUCT ps;
      Dc* dc = BeginPaint(h, &ps);
      // Without a context there is nothing to end, so EndPaint is skipped and no paint is logged.
      if (dc == nullptr) return 0;
      g_paint->paints.push_back(ps);
      RECT box{};
      GetClipBox(dc, &box);
      g_paint->clipBoxes.push_back(box);
      if (g_paint->doubleBuffer) {
        // The memory context is made for the update rectangle but is still drawn in client
        // coordinates. The blit therefore uses the same left and top for source and destination;
        // for {20, 10, 60, 30} it copies 40 x 20 pixels from (20, 10) to (20, 10).
        std::unique_ptr<Dc> mem = dc->CreateCompatible(ps.rcPaint);
        mem->FillSolidRect(ps.rcPaint, RGB(0, 0, 0xFF));
        mem->TextOut(ps.rcPaint.left + 2, ps.rcPaint.top + 3, "42.5");
        BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
               ps.rcPaint.bottom - ps.rcPaint.top, mem.get(), ps.rcPaint.left, ps.rcPaint.top,
               SRCCOPY);
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_USER:
      if (g_paint->askOnUser) {
        // Three boxes in a row: the scripted test supplies two answers, so the third shows what
        // happens once the script has run out.
        g_paint->boxAnswers.push_back(MessageBoxA(h, "q1", "c", MB_YESNOCANCEL));
        g_paint->boxAnswers.push_back(MessageBoxA(h, "q2", "c", MB_YESNOCANCEL));
        g_paint->boxAnswers.push_back(MessageBoxA(h, "q3", "c", MB_YESNOCANCEL));
      }
      return 0;
    default:
      return DefWindowProcA(h, msg, w, l);
  }
}

void RegisterPaintClasses() {
  // Classes belong to the process and outlast a single test, while RegisterClassA returns 0 for a
  // name already in use. Without this check the second SetUp would fail. Both classes are
  // registered together, so one name stands for both.
  if (IsClassRegistered("QelTestPaint")) return;
  WNDCLASSA wc;
  wc.lpfnWndProc = &PaintProc;
  wc.lpszClassName = "QelTestPaint";
  wc.style = CS_DBLCLKS | CS_GLOBALCLASS;
  wc.background = kGrey;
  ASSERT_NE(RegisterClassA(&wc), 0);
  wc.lpszClassName = "QelTestPaintBare";  // no background
  wc.background = kNoBackground;
  ASSERT_NE(RegisterClassA(&wc), 0);
}

class WndPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterPaintClasses();
    g_paint = &log_;
    // Taken before the test makes a window, so TearDown can demand the same count and catch any
    // window left behind.
    base_ = WindowCount();
  }
  void TearDown() override {
    // The hooks are cleared here as well because a failed ASSERT returns early from the test body,
    // and the observers capture locals of that body by reference.
    g_paint = nullptr;
    SetPaintObserver(nullptr);
    SetWindowBackend(nullptr);
    SetDesktopRectForTest(nullptr);
    EXPECT_EQ(WindowCount(), base_);
  }
  // The defaults make a window without parent or owner. Style 0 gives a hidden window without a
  // frame, so its client area is as large as the window.
  HWND Make(DWORD style, int32_t x, int32_t y, int32_t cx, int32_t cy, HWND parent = 0,
            const char* cls = "QelTestPaint") {
    return CreateWindowExA(0, cls, "", style, x, y, cx, cy, parent, 0, nullptr);
  }
  PaintLog log_;
  size_t base_ = 0;
};

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string Str(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
         "," + std::to_string(r.bottom);
}

TEST_F(WndPaint, BeginPaintClipsToTheInvalidatedRectangleAndValidates) {
  HWND h = Make(0, 0, 0, 200, 100);
  RECT a{10, 20, 30, 40}, b{50, 5, 60, 25};
  InvalidateRect(h, &a, FALSE);
  InvalidateRect(h, &b, FALSE);
  // The window is hidden and the pump would pass it over, so WM_PAINT is sent directly.
  SendMessageA(h, WM_PAINT, 0, 0);
  ASSERT_EQ(log_.paints.size(), 1u);
  // Left is min(10, 50), top min(20, 5), right max(30, 60) and bottom max(40, 25). The box also
  // covers ground that neither rectangle asked for.
  const RECT want{10, 5, 60, 40};  // the bounding box of both
  EXPECT_TRUE(SameRect(log_.paints[0].rcPaint, want)) << Str(log_.paints[0].rcPaint);
  EXPECT_TRUE(SameRect(log_.clipBoxes[0], want)) << Str(log_.clipBoxes[0]);
  // Painting has used up the update rectangle; if it stayed, the pump would offer the same paint
  // again and again.
  EXPECT_FALSE(GetUpdateRect(h, nullptr, FALSE));

  // Nothing invalid: an empty clip box.
  SendMessageA(h, WM_PAINT, 0, 0);
  ASSERT_EQ(log_.paints.size(), 2u);
  EXPECT_TRUE(SameRect(log_.paints[1].rcPaint, RECT{}));
  PAINTSTRUCT ps;
  // The handle names no window. BeginPaint then gives no context, and EndPaint refuses the
  // PAINTSTRUCT that was never begun.
  EXPECT_EQ(BeginPaint(0xFFFFFFF0u, &ps), nullptr);
  EXPECT_FALSE(EndPaint(h, &ps));
  DestroyWindow(h);
}

// Erasing: asked for or not, by a class with or without a background, with
// or without the window answering it itself.
struct EraseCase {
  const char* name;
  const char* cls;
  BOOL erase;
  bool windowAnswers;
  // Either 0 or 1: the message is sent at most once for a paint, and not at all when the
  // invalidation did not ask for erasing.
  size_t erases;    // WM_ERASEBKGND sent
  // Stays TRUE if erasing was asked for but neither the window nor its class did it, which leaves
  // the job to the WM_PAINT handler.
  BOOL fErase;      // the paint still has to erase
  size_t greyFills;  // class background fills seen
};

class EraseTable : public WndPaint, public ::testing::WithParamInterface<EraseCase> {};

// Creating a hidden window leaves no update rectangle, so the one invalidated here is all there is
// to paint. UpdateWindow paints it at once without the pump.
TEST_P(EraseTable, EraseBackgroundOnlyWhenAskedFor) {
  const EraseCase& c = GetParam();
  HWND h = Make(0, 0, 0, 50, 50, 0, c.cls);
  std::vector<DrawCall> drawn;
  SetPaintObserver([&drawn](HWND, const DrawCall& call) { drawn.push_back(call); });
  log_.answerErase = c.windowAnswers;
  RECT r{5, 5, 15, 15};
  InvalidateRect(h, &r, c.erase);
  UpdateWindow(h);
  ASSERT_EQ(log_.paints.size(), 1u);
  EXPECT_EQ(log_.eraseDcs.size(), c.erases);
  // The erase message carries the context of the paint it belongs to, so a handler that erases
  // draws through the same clip box.
  if (!log_.eraseDcs.empty()) {
    EXPECT_EQ(log_.eraseDcs[0], reinterpret_cast<WPARAM>(log_.paints[0].hdc));
  }
  EXPECT_EQ(log_.paints[0].fErase, c.fErase);
  size_t grey = 0;
  for (const DrawCall& d : drawn) {
    // Only a grey fill of exactly the update rectangle counts; a fill of the whole client area
    // would miss and fail the case.
    if (d.op == DcOp::kFillSolidRect && d.color == kGrey && SameRect(d.rect, r)) ++grey;
  }
  EXPECT_EQ(grey, c.greyFills);
  DestroyWindow(h);
}

// The first case never sends the message. In the second the default procedure fills once, in the
// third the window's answer of 1 keeps it from doing so, and in the last there is no background to
// fill with, so fErase stays TRUE.
INSTANTIATE_TEST_SUITE_P(
    Cases, EraseTable,
    ::testing::Values(EraseCase{"NotAsked", "QelTestPaint", FALSE, false, 0, FALSE, 0},
                      EraseCase{"ClassBackground", "QelTestPaint", TRUE, false, 1, FALSE, 1},
                      EraseCase{"WindowErasesItself", "QelTestPaint", TRUE, true, 1, FALSE, 0},
                      EraseCase{"NoBackground", "QelTestPaintBare", TRUE, false, 1, TRUE, 0}),
    [](const ::testing::TestParamInfo<EraseCase>& i) { return std::string(i.param.name); });

TEST_F(WndPaint, PumpPaintsVisibleWindowsOnly) {
  HWND shown = Make(WS_VISIBLE, 0, 0, 40, 40);
  HWND hidden = Make(0, 0, 0, 40, 40);
  // The child has WS_VISIBLE itself but sits in a hidden parent, so it does not count as visible.
  HWND child = Make(WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, hidden);
  // Creating a visible window leaves all of it to paint.
  RECT u{};
  EXPECT_TRUE(GetUpdateRect(shown, &u, FALSE));
  EXPECT_TRUE(SameRect(u, RECT{0, 0, 40, 40}));
  // Invalidating works on hidden windows too: the rectangle is kept and waits until the window can
  // be seen.
  InvalidateRect(hidden, nullptr, FALSE);
  InvalidateRect(child, nullptr, FALSE);
  log_.msgs.clear();
  // Only the paint left over from creating the first window is due. The other two keep their
  // update rectangles.
  EXPECT_EQ(Pump(), 1u);
  EXPECT_EQ(log_.paints.size(), 1u);
  EXPECT_TRUE(GetUpdateRect(hidden, nullptr, FALSE));
  // Shown: the parent, then its child.
  ShowWindow(hidden, SW_SHOW);
  // Showing the parent makes the child visible as well, so both kept rectangles are painted in one
  // go. The next call finds nothing left.
  EXPECT_EQ(Pump(), 2u);
  EXPECT_EQ(Pump(), 0u);
  DestroyWindow(shown);
  DestroyWindow(hidden);
}

TEST_F(WndPaint, SizeFollowsCreationAndResizingTheClientArea) {
  HWND h = Make(WS_OVERLAPPEDWINDOW, 10, 20, 300, 200);
  // After WM_CREATE, the client size inside the frame and caption.
  ASSERT_GE(log_.msgs.size(), 2u);
  EXPECT_EQ(log_.msgs[0], WM_CREATE);
  EXPECT_EQ(log_.msgs[1], WM_SIZE);
  // The frame is taken off on both sides: 300 - 2 * 4 = 292.
  const int32_t cx = 300 - 2 * GetSystemMetrics(SM_CXFRAME);
  // The caption is taken off once, at the top: 200 - 2 * 4 - 23 = 169.
  const int32_t cy = 200 - 2 * GetSystemMetrics(SM_CYFRAME) - GetSystemMetrics(SM_CYCAPTION);
  ASSERT_EQ(log_.sizes.size(), 1u);
  // The width travels in the low word and the height in the high word.
  EXPECT_EQ(log_.sizes[0], MAKELPARAM(static_cast<WORD>(cx), static_cast<WORD>(cy)));
  RECT client{};
  GetClientRect(h, &client);
  EXPECT_TRUE(SameRect(client, RECT{0, 0, cx, cy})) << Str(client);

  // Same size at another place: the client size last reported still holds, so no WM_SIZE follows.
  MoveWindow(h, 50, 60, 300, 200, FALSE);  // moved only
  EXPECT_EQ(log_.sizes.size(), 1u);
  MoveWindow(h, 50, 60, 400, 250, FALSE);
  ASSERT_EQ(log_.sizes.size(), 2u);
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(log_.sizes[1])), 400 - 8);
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(log_.sizes[1])), 250 - 8 - 23);
  // Taking the caption and frame away grows the client area at the next
  // placing, even without a change of the window rectangle.
  SetWindowLongA(h, GWL_STYLE, static_cast<LONG>(WS_POPUP));
  // Every flag says to leave things alone, yet the client size is worked out again from the new
  // style. It goes from 392 x 219 to 400 x 250, and that difference is what sends WM_SIZE.
  SetWindowPos(h, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
  ASSERT_EQ(log_.sizes.size(), 3u);
  EXPECT_EQ(log_.sizes[2], MAKELPARAM(400, 250));
  DestroyWindow(h);
}

TEST_F(WndPaint, CloseDestroysByDefault) {
  HWND h = Make(WS_OVERLAPPEDWINDOW, 0, 0, 100, 100);
  HWND child = Make(WS_CHILD, 0, 0, 10, 10, h);
  // The window is still handling WM_CLOSE when it is destroyed, so the destruction waits until the
  // handler returns. It is done before SendMessageA comes back, which is why the handles can be
  // checked at once.
  SendMessageA(h, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(WndPaint, OwnedPopupsLiveInScreenCoordinatesAndDieWithTheirOwner) {
  HWND frame = Make(WS_POPUP, 100, 50, 800, 600);
  HWND view = Make(WS_CHILD | WS_BORDER, 0, 0, 800, 600, frame);
  // Created with the view as parent: the frame becomes the owner.
  HWND pop = Make(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, 0, 0, 0, view);
  ASSERT_NE(pop, 0u);
  EXPECT_EQ(GetWindow(pop, GW_OWNER), frame);
  // A pop-up has no parent in the table, so GetParent falls back to its owner.
  EXPECT_EQ(GetParent(pop), frame);
  EXPECT_EQ(GetWindow(view, GW_OWNER), 0u);
  // Owned pop-ups are listed apart from children, so the pop-up does not turn up here.
  EXPECT_EQ(GetWindow(frame, GW_CHILD), view);

  MoveWindow(pop, 30, 40, 200, 150, TRUE);
  RECT r{};
  GetWindowRect(pop, &r);
  EXPECT_TRUE(SameRect(r, RECT{30, 40, 230, 190})) << Str(r);  // not moved by its owner
  POINT p{0, 0};
  ClientToScreen(pop, &p);
  // The window's left edge plus the thick frame: 30 + 4. Below, the caption is added to the top
  // edge and frame, 40 + 4 + 23 = 67.
  EXPECT_EQ(p.x, 34);
  EXPECT_EQ(p.y, 40 + 4 + 23);
  // A child is placed in its parent's client area: inside the view's border.
  HWND inner = Make(WS_CHILD, 5, 6, 10, 10, view);
  GetWindowRect(inner, &r);
  // Across: 100 for the frame window, 1 for the view's border and 5 for the child itself. Down: 50
  // + 1 + 6.
  EXPECT_TRUE(SameRect(r, RECT{106, 57, 116, 67})) << Str(r);
  ScreenToClient(inner, &p);
  // Still holds the pop-up's origin at x 34, which lies left of the child, so the result is
  // negative: -72.
  EXPECT_EQ(p.x, 34 - 106);

  // Takes the owned pop-up along with the children, although the two are linked in different
  // lists.
  DestroyWindow(frame);
  EXPECT_FALSE(IsWindow(pop));
  EXPECT_FALSE(IsWindow(view));
}

// Only the index differs between the cases.
struct MetricCase {
  int index;
  int value;
};

class MetricTable : public ::testing::TestWithParam<MetricCase> {};

TEST_P(MetricTable, FixedSystemMetrics) {
  // This suite has no WndPaint fixture, so it clears the desktop override itself. The screen size
  // then comes from the built-in 1280 x 800.
  SetDesktopRectForTest(nullptr);
  EXPECT_EQ(GetSystemMetrics(GetParam().index), GetParam().value) << GetParam().index;
}

// The last three indices have no case in GetSystemMetrics and must give 0.
INSTANTIATE_TEST_SUITE_P(Table, MetricTable,
                         ::testing::Values(MetricCase{SM_CXSCREEN, 1280}, MetricCase{SM_CYSCREEN, 800},
                                           MetricCase{SM_CXVSCROLL, 17}, MetricCase{SM_CYHSCROLL, 17},
                                           MetricCase{SM_CYCAPTION, 23}, MetricCase{SM_CXBORDER, 1},
                                           MetricCase{SM_CYBORDER, 1}, MetricCase{SM_CXFRAME, 4},
                                           MetricCase{SM_CYFRAME, 4}, MetricCase{7, 0},
                                           MetricCase{-1, 0}, MetricCase{1000, 0}));

// A backend that logs its calls and hands out its own contexts.
class LogBackend : public WindowBackend {
 public:
  void WindowCreated(HWND h) override { Add("created", h); }
  void WindowDestroyed(HWND h) override { Add("destroyed", h); }
  void WindowShown(HWND h, bool visible) override { Add(visible ? "shown" : "hidden", h); }
  void WindowPlaced(HWND h) override { Add("placed", h); }
  void WindowChanged(HWND h) override { Add("changed", h); }
  void UpdatePending(HWND h) override { Add("update", h); }
  // Counted apart from the logged calls, so that wake-ups do not get into the exact call lists the
  // test compares.
  void QueueWoken() override { ++woken; }
  RECT DesktopRect() override { return RECT{0, 0, 1920, 1080}; }
  // Hands out the address of a member. The backend keeps ownership, so whoever paints must give
  // the context back and not delete it.
  Dc* BeginPaintDc(HWND h, const RECT&) override {
    Add("begin", h);
    return &dc;
  }
  void EndPaintDc(HWND h, Dc* d, const RECT& clip) override {
    // The question mark shows up in the compared list if a context other than the one handed out
    // comes back.
    Add(d == &dc ? "end" : "end?", h);
    lastClip = clip;
  }
  void Add(const char* what, HWND h) { calls.push_back(std::string(what) + ":" + std::to_string(h)); }

  std::vector<std::string> calls;
  int woken = 0;
  RecordDc dc;
  RECT lastClip{};
};

TEST_F(WndPaint, TheBackendHearsOfWindowsAndGivesDesktopAndPaintContexts) {
  LogBackend backend;
  SetWindowBackend(&backend);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  RECT d{};
  GetWindowRect(GetDesktopWindow(), &d);
  EXPECT_TRUE(SameRect(d, RECT{0, 0, 1920, 1080}));
  // The desktop has a handle and rectangles, but no record in the window table.
  EXPECT_FALSE(IsWindow(GetDesktopWindow()));
  // The test override wins over the backend.
  RECT small{0, 0, 640, 480};
  SetDesktopRectForTest(small);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 480);
  GetClientRect(GetDesktopWindow(), &d);
  EXPECT_TRUE(SameRect(d, small));
  SetDesktopRectForTest(nullptr);

  HWND h = Make(WS_VISIBLE, 0, 0, 50, 50);
  std::string id = std::to_string(h);
  SetWindowTextA(h, "x");
  MoveWindow(h, 1, 1, 50, 50, FALSE);
  // Creation invalidates a visible window before it reports it as shown, hence update before
  // shown. The move keeps the size and asks for no repaint, so it adds only the placing.
  std::vector<std::string> want{"created:" + id, "update:" + id, "shown:" + id, "changed:" + id,
                                "placed:" + id};
  EXPECT_EQ(backend.calls, want);

  backend.calls.clear();
  log_.doubleBuffer = true;
  EXPECT_EQ(Pump(), 1u);
  ASSERT_EQ(log_.paints.size(), 1u);
  EXPECT_EQ(log_.paints[0].hdc, &backend.dc);  // the backend's context, not freed
  EXPECT_TRUE(SameRect(backend.lastClip, RECT{0, 0, 50, 50}));
  // The fill and the text went into the memory context; the backend's own context receives the
  // finished picture in one blit.
  EXPECT_EQ(backend.dc.CallsOf(DcOp::kBitBlt).size(), 1u);
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"begin:" + id, "end:" + id}));

  int before = backend.woken;
  PostMessageA(h, WM_USER + 9, 0, 0);
  SetTimer(h, 1, 100, nullptr);
  KillTimer(h, 1);
  // Posting, setting a timer and killing it wake the queue once each.
  EXPECT_EQ(backend.woken, before + 3);
  Pump();

  backend.calls.clear();
  DestroyWindow(h);
  EXPECT_EQ(backend.calls, std::vector<std::string>{"destroyed:" + id});
  // Has to happen while the backend still exists, since it is a local of this test and TearDown
  // runs only after it is gone.
  SetWindowBackend(nullptr);
}

TEST_F(WndPaint, TheObserverSeesTextsDrawnIntoAMemoryContextAndBlitted) {
  HWND h = Make(WS_VISIBLE, 0, 0, 120, 80);
  HWND other = Make(0, 0, 0, 10, 10);
  struct Seen {
    HWND hwnd;
    DcOp op;
    std::string text;
  };
  std::vector<Seen> seen;
  SetPaintObserver([&seen](HWND w, const DrawCall& c) { seen.push_back(Seen{w, c.op, c.text}); });
  log_.doubleBuffer = true;
  RECT r{20, 10, 60, 30};
  // Creation left the whole client area to paint. Clearing that first makes the small rectangle
  // the only thing to paint.
  ValidateRect(h, nullptr);
  InvalidateRect(h, &r, FALSE);
  Pump();
  ASSERT_EQ(log_.paints.size(), 1u);
  std::vector<std::string> texts;
  bool blitted = false;
  for (const Seen& s : seen) {
    // Drawing into the memory context is reported under the window being painted too, not under
    // some window of its own.
    EXPECT_EQ(s.hwnd, h);
    if (s.op == DcOp::kTextOut) texts.push_back(s.text);
    if (s.op == DcOp::kBitBlt) blitted = true;
  }
  EXPECT_EQ(texts, std::vector<std::string>{"42.5"});
  EXPECT_TRUE(blitted);
  // Contexts outside painting are not observed.
  seen.clear();
  // A context from GetDC belongs to no BeginPaint, so its text must not reach the observer.
  Dc* dc = GetDC(other);
  dc->TextOut(0, 0, "not painted");
  ReleaseDC(other, dc);
  EXPECT_TRUE(seen.empty());
  DestroyWindow(h);
  DestroyWindow(other);
}

TEST_F(WndPaint, ScriptedBoxesAnswerInsideASendMessageHandler) {
  HWND h = Make(0, 0, 0, 10, 10);
  // Two answers for three boxes. The third box falls back to its default button, which is Yes for
  // this set of buttons.
  MessageBoxRecorder boxes(std::vector<int>{IDNO, IDCANCEL});
  log_.askOnUser = true;
  SendMessageA(h, WM_USER, 0, 0);
  // The script in order, then the default button.
  EXPECT_EQ(log_.boxAnswers, (std::vector<int>{IDNO, IDCANCEL, IDYES}));
  auto seen = boxes.Boxes();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].owner, h);
  EXPECT_EQ(seen[2].text, "q3");
  DestroyWindow(h);
}

TEST_F(WndPaint, UnregisteredClassesMakeNoWindows) {
  WNDCLASSA wc;
  wc.lpfnWndProc = &PaintProc;
  wc.lpszClassName = "QelTestGone";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND h = Make(0, 0, 0, 1, 1, 0, "QelTestGone");
  // Records of living windows point at their class, so it cannot be given up before the window is
  // destroyed.
  EXPECT_FALSE(UnregisterClassA("QelTestGone"));  // a window of it lives
  DestroyWindow(h);
  // Class names are compared without regard to case.
  EXPECT_TRUE(UnregisterClassA("qeltestgone"));
  EXPECT_FALSE(IsClassRegistered("QelTestGone"));
  EXPECT_EQ(Make(0, 0, 0, 1, 1, 0, "QelTestGone"), 0u);
  // The built-in control classes cannot be unregistered.
  EXPECT_FALSE(UnregisterClassA("BUTTON"));
  EXPECT_NE(RegisterClassA(&wc), 0);  // the name is free again
  // Leaves the name free, so that the test can run again in the same process.
  EXPECT_TRUE(UnregisterClassA("QelTestGone"));
}

}  // namespace
}  // namespace wnd_paint_test
