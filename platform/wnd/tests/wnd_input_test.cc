// Input: hit testing and child routing, double clicks, the capture, the
// context menu going up to the parent, cursors, hover and leave on the
// virtual clock, keys, scroll bar clamping and the client area, and the
// pop-up menu hook.
#include "platform/wnd/wnd_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wnd/key_state.h"
#include "platform/wnd/popup_menu.h"
#include "platform/wnd/wnd_backend.h"

namespace wnd_input_test {
namespace {

using namespace plat;

// One message exactly as the window procedure received it. The parameters stay packed, so tests
// take the coordinates out with GET_X_LPARAM and GET_Y_LPARAM.
struct Got {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// Points at the running test's got_ and is null between tests, when InputProc logs nothing.
std::vector<Got>* g_got = nullptr;
HWND g_handlesMenu = 0;    // answers WM_CONTEXTMENU itself
HWND g_keepsCursor = 0;    // answers WM_SETCURSOR with TRUE (for its children too)

// Only input results are logged. Several tests compare the whole log or its size, so a message
// added here can show up in lists that expect an exact sequence.
bool Logged(UINT msg) {
  switch (msg) {
    case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK: case WM_MBUTTONDOWN:
    case WM_MBUTTONUP: case WM_MBUTTONDBLCLK: case WM_MOUSEWHEEL: case WM_CONTEXTMENU:
    case WM_CAPTURECHANGED: case WM_MOUSEHOVER: case WM_MOUSELEAVE: case WM_KEYDOWN:
    case WM_KEYUP: case WM_CHAR: case WM_HSCROLL: case WM_VSCROLL: case WM_SIZE: case WM_COMMAND:
      return true;
    default:
      return false;
  }
}

// Logs before it answers, so the window that handles WM_CONTEXTMENU still appears in the log as
// the last one reached. Everything not answered here goes to DefWindowProcA, which supplies the
// behaviour under test, such as passing the menu to the parent.
LRESULT InputProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (g_got != nullptr && Logged(msg)) g_got->push_back(Got{h, msg, w, l});
  if (msg == WM_CONTEXTMENU && h == g_handlesMenu) return 0;
  // TRUE ends the cursor search. DefWindowProcA asks the parent before it sets a class cursor, so
  // this answer also holds for a child under the pointer.
  if (msg == WM_SETCURSOR && h == g_keepsCursor) return TRUE;
  return DefWindowProcA(h, msg, w, l);
}

// Sees cursor and scroll bar changes.
class Recorder : public WindowBackend {
 public:
  void CursorChanged(HWND over, uint32_t cursor) override { cursors.push_back({over, cursor}); }
  void ScrollBarChanged(HWND hwnd, int bar) override { bars.push_back({hwnd, bar}); }
  std::vector<std::pair<HWND, uint32_t>> cursors;
  std::vector<std::pair<HWND, int>> bars;
};

class WndInput : public ::testing::Test {
 protected:
  // Registers the two classes once for the whole suite. They share InputProc and differ in double
  // click style and cursor, so a test picks the behaviour by class name.
  static void SetUpTestSuite() {
    WNDCLASSA wc;
    wc.lpfnWndProc = &InputProc;
    wc.lpszClassName = "QelInDbl";
    wc.style = CS_DBLCLKS;
    wc.hCursor = LoadCursorA(nullptr, IDC_HAND);
    ASSERT_NE(RegisterClassA(&wc), 0);
    wc.lpszClassName = "QelInPlain";
    // The same structure is registered twice, so the style has to be reset or the plain class
    // would get double clicks too.
    wc.style = 0;
    wc.hCursor = LoadCursorA(nullptr, IDC_CROSS);
    ASSERT_NE(RegisterClassA(&wc), 0);
  }
  void SetUp() override {
    // Counted before the test makes a window, so that TearDown can tell whether every window is
    // gone.
    base_ = WindowCount();
    SetClock(&clock_);
    SetWindowBackend(&backend_);
    // Capture, buttons, clicks and key states are kept outside the fixture, so they are cleared
    // here and again in TearDown to keep one test from reaching the next.
    ResetInputState();
    ResetKeyState();
    g_got = &got_;
  }
  void TearDown() override {
    // Destroying a top-level window takes its children along. A window that the test has already
    // destroyed just yields FALSE here.
    for (HWND h : made_) DestroyWindow(h);
    // Delivers what is still queued while got_, the clock and the backend are in place.
    Pump();
    g_got = nullptr;
    g_handlesMenu = 0;
    g_keepsCursor = 0;
    ResetInputState();
    ResetKeyState();
    // The backend and the clock are members of the fixture, so both must be unhooked before it
    // goes away.
    SetWindowBackend(nullptr);
    SetClock(nullptr);
    EXPECT_EQ(WindowCount(), base_);
  }
  // A visible top-level window (no frame) at the screen rectangle.
  HWND Top(const char* cls, int32_t x, int32_t y, int32_t cx, int32_t cy, DWORD style = 0) {
    // Without a frame the client area starts at (x, y), so a client point is the screen point
    // minus the window's corner.
    HWND h = CreateWindowExA(0, cls, "", WS_VISIBLE | WS_POPUP | style, x, y, cx, cy, 0, 0, nullptr);
    made_.push_back(h);
    return h;
  }
  HWND Child(HWND parent, const char* cls, int32_t x, int32_t y, int32_t cx, int32_t cy,
             DWORD style = WS_VISIBLE) {
    // Not entered in made_, because the child goes when its parent is destroyed.
    return CreateWindowExA(0, cls, "", WS_CHILD | style, x, y, cx, cy, parent, 0, nullptr);
  }
  // The messages of one kind, in order.
  std::vector<Got> Of(UINT msg) const {
    // Builds a copy, so a result stays valid after got_.clear() and does not grow with later
    // messages.
    std::vector<Got> out;
    for (const Got& g : got_) {
      if (g.msg == msg) out.push_back(g);
    }
    return out;
  }
  // Time moves only when a test calls Advance, so the limits can be checked to the millisecond.
  VirtualClock clock_{1000};
  Recorder backend_;
  std::vector<Got> got_;
  std::vector<HWND> made_;
  size_t base_ = 0;
};

// Each case moves the pointer to a screen point and checks three things: the window InjectMouse
// returns, the window PointerWindow remembers, and the client coordinates in the one WM_MOUSEMOVE.
TEST_F(WndInput, ThePointReachesTheDeepestVisibleEnabledWindowInItsClientCoordinates) {
  HWND top = Top("QelInPlain", 100, 100, 400, 300);
  HWND a = Child(top, "QelInPlain", 10, 10, 100, 100);
  HWND b = Child(top, "QelInPlain", 60, 60, 100, 100);  // newer: above a
  HWND hidden = Child(top, "QelInPlain", 200, 10, 50, 50, 0);
  HWND off = Child(top, "QelInPlain", 300, 10, 50, 50, WS_VISIBLE | WS_DISABLED);
  // WS_BORDER takes one pixel on each side. The window starts at screen (110, 250), so its client
  // area starts at (111, 251).
  HWND framed = Child(top, "QelInPlain", 10, 150, 100, 100, WS_VISIBLE | WS_BORDER);
  HWND inner = Child(framed, "QelInPlain", 20, 20, 30, 30);
  // Owned by top but placed in screen coordinates. It overlaps the last 50 pixels of top in each
  // direction, so (460, 360) lies in both windows and the pop-up must win.
  HWND popup = CreateWindowExA(0, "QelInPlain", "", WS_VISIBLE | WS_POPUP, 450, 350, 100, 100, top,
                               0, nullptr);
  ASSERT_NE(popup, 0u);
  (void)hidden;
  (void)off;
  // The client point is the screen point minus every origin on the way down. For inner that is 100
  // + 10 + 1 + 20 = 131 across and 100 + 150 + 1 + 20 = 271 down, so (135, 275) becomes (4, 4).
  struct Case {
    POINT screen;
    HWND want;
    POINT client;
  } cases[] = {
      {{115, 115}, a, {5, 5}},         // a alone
      {{170, 170}, b, {10, 10}},       // a and b overlap: the newer
      {{305, 115}, top, {205, 15}},    // the hidden child is not there
      {{405, 115}, top, {305, 15}},    // the disabled child passes it to its parent
      {{110, 250}, 0, {0, 0}},         // the framed child's border: no client area
      {{111, 251}, framed, {0, 0}},    // inside its frame
      {{135, 275}, inner, {4, 4}},     // the grandchild (1 px frame of its parent)
      {{460, 360}, popup, {10, 10}},   // the pop-up over its owner
      {{499, 399}, popup, {49, 49}},
      {{90, 90}, 0, {0, 0}},           // outside every window
  };
  for (const Case& c : cases) {
    got_.clear();
    // With window 0 the point is in screen coordinates. The result is the window that received the
    // message, or 0.
    HWND at = InjectMouse(0, MouseAction::kMove, c.screen);
    EXPECT_EQ(at, c.want) << c.screen.x << "," << c.screen.y;
    EXPECT_EQ(PointerWindow(), c.want);
    // No window was hit, so no message may have gone out, and there is no entry to read
    // coordinates from.
    if (c.want == 0) {
      EXPECT_TRUE(Of(WM_MOUSEMOVE).empty());
      continue;
    }
    auto moves = Of(WM_MOUSEMOVE);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].hwnd, c.want);
    EXPECT_EQ(GET_X_LPARAM(moves[0].lParam), c.client.x);
    EXPECT_EQ(GET_Y_LPARAM(moves[0].lParam), c.client.y);
  }
  // A point given in a window's client coordinates is the same point.
  EXPECT_EQ(InjectMouse(top, MouseAction::kMove, POINT{70, 70}), b);
  // Client (5, 5) of a is screen (115, 115), the same point as in the first case.
  EXPECT_EQ(InjectMouse(a, MouseAction::kMove, POINT{5, 5}), a);
  // A disabled top-level window takes nothing.
  EnableWindow(top, FALSE);
  // The point lies over child a, which is itself enabled. A disabled top-level window therefore
  // shuts off its children as well, unlike a disabled child, which only hands the point to its
  // parent.
  EXPECT_EQ(InjectMouse(0, MouseAction::kMove, POINT{115, 115}), 0u);
}

// The button flags describe the state after the event: a press includes its own button, and a
// release no longer does. That is why the left release carries only MK_RBUTTON, the button still
// held.
TEST_F(WndInput, ButtonsAndKeysTravelInWParam) {
  HWND top = Top("QelInPlain", 0, 0, 200, 200);
  InjectMouse(top, MouseAction::kLeftDown, POINT{5, 5});
  // MK_SHIFT is passed for this one event and does not stick: the right press that follows comes
  // without it.
  InjectMouse(top, MouseAction::kMove, POINT{6, 6}, MK_SHIFT);
  InjectMouse(top, MouseAction::kRightDown, POINT{6, 6});
  InjectMouse(top, MouseAction::kLeftUp, POINT{6, 6});
  // From here MK_CONTROL comes from the key state, since the next two events pass no key flags of
  // their own.
  SetKeyState(VK_CONTROL, true);
  InjectMouse(top, MouseAction::kRightUp, POINT{6, 6});
  InjectMouse(top, MouseAction::kWheel, POINT{7, 8}, 0, -WHEEL_DELTA);
  SetKeyState(VK_CONTROL, false);
  std::vector<std::pair<UINT, WPARAM>> seen;
  for (const Got& g : got_) {
    // The right release also brings up WM_CONTEXTMENU, and a window can get WM_SIZE. Neither
    // carries button flags, so both are left out of the comparison.
    if (g.msg != WM_SIZE && g.msg != WM_CONTEXTMENU) seen.push_back({g.msg, g.wParam});
  }
  std::vector<std::pair<UINT, WPARAM>> want = {
      {WM_LBUTTONDOWN, MK_LBUTTON},
      {WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT},
      {WM_RBUTTONDOWN, MK_LBUTTON | MK_RBUTTON},
      {WM_LBUTTONUP, MK_RBUTTON},
      {WM_RBUTTONUP, MK_CONTROL},
      {WM_MOUSEWHEEL, MAKEWPARAM(MK_CONTROL, static_cast<WORD>(-WHEEL_DELTA))},
  };
  EXPECT_EQ(seen, want);
  auto wheel = Of(WM_MOUSEWHEEL);
  ASSERT_EQ(wheel.size(), 1u);
  // The distance travels in the high word as 16 bits, so -120 is stored as 0xFF88 and has to be
  // read back with its sign.
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wParam), -WHEEL_DELTA);
  EXPECT_EQ(GET_X_LPARAM(wheel[0].lParam), 7);  // screen coordinates
  // Mouse buttons are kept in the key state too. The left one was released above, so the result
  // must not be negative.
  EXPECT_EQ(GetKeyState(VK_LBUTTON) < 0, false);
}

// A press pairs with the one before it if the class has CS_DBLCLKS, at most 500 ms have passed,
// and the pointer is no more than 2 pixels away in either direction. The cases sit on both sides
// of each limit: 500 against 501 ms, 2 against 3 pixels.
TEST_F(WndInput, SecondPressesBecomeDoubleClicksOnlyForTheirClassWithinTimeAndBox) {
  // afterMs runs from the first release to the second press. The clock stands still between the
  // first press and its release, so it is also the time from press to press.
  struct Case {
    const char* cls;
    MouseAction down, up;
    int64_t afterMs;
    int32_t dx, dy;
    UINT second;
  } cases[] = {
      {"QelInDbl", MouseAction::kLeftDown, MouseAction::kLeftUp, 200, 0, 0, WM_LBUTTONDBLCLK},
      {"QelInDbl", MouseAction::kLeftDown, MouseAction::kLeftUp, 500, 2, -2, WM_LBUTTONDBLCLK},
      {"QelInDbl", MouseAction::kLeftDown, MouseAction::kLeftUp, 501, 0, 0, WM_LBUTTONDOWN},
      {"QelInDbl", MouseAction::kLeftDown, MouseAction::kLeftUp, 100, 3, 0, WM_LBUTTONDOWN},
      {"QelInDbl", MouseAction::kLeftDown, MouseAction::kLeftUp, 100, 0, -3, WM_LBUTTONDOWN},
      {"QelInDbl", MouseAction::kRightDown, MouseAction::kRightUp, 100, 1, 1, WM_RBUTTONDBLCLK},
      {"QelInDbl", MouseAction::kMiddleDown, MouseAction::kMiddleUp, 100, 0, 0, WM_MBUTTONDBLCLK},
      {"QelInPlain", MouseAction::kLeftDown, MouseAction::kLeftUp, 100, 0, 0, WM_LBUTTONDOWN},
      {"QelInPlain", MouseAction::kRightDown, MouseAction::kRightUp, 100, 0, 0, WM_RBUTTONDOWN},
  };
  for (const Case& c : cases) {
    HWND h = Top(c.cls, 0, 0, 100, 100);
    // Puts the previous case's presses far outside the double click time, so the first press here
    // starts a new pair.
    clock_.Advance(10000);
    InjectMouse(h, c.down, POINT{50, 50});
    InjectMouse(h, c.up, POINT{50, 50});
    clock_.Advance(c.afterMs);
    // Drops the first click, so only the second one is looked at.
    got_.clear();
    InjectMouse(h, c.down, POINT{50 + c.dx, 50 + c.dy});
    InjectMouse(h, c.up, POINT{50 + c.dx, 50 + c.dy});
    std::vector<UINT> presses;
    for (const Got& g : got_) {
      // Releases and the context menu are expected and skipped. Anything else stays in the list,
      // so a stray move or an extra press would fail the comparison.
      if (g.msg != WM_CONTEXTMENU && g.msg != WM_RBUTTONUP && g.msg != WM_LBUTTONUP &&
          g.msg != WM_MBUTTONUP) {
        presses.push_back(g.msg);
      }
    }
    EXPECT_EQ(presses, std::vector<UINT>{c.second}) << c.cls << " after " << c.afterMs;
    // Leaves the place free for the next case, whose window opens at the same rectangle.
    DestroyWindow(h);
  }
  // A third quick press is a plain one again, and a press on another
  // window never pairs with the first.
  HWND h = Top("QelInDbl", 0, 0, 100, 100);
  HWND other = Top("QelInDbl", 200, 0, 100, 100);
  got_.clear();
  // The clock does not move in this loop, so time alone would let every press pair. The second
  // press uses the pair up, which makes the third a first press again.
  for (int i = 0; i < 3; ++i) {
    InjectMouse(h, MouseAction::kLeftDown, POINT{5, 5});
    InjectMouse(h, MouseAction::kLeftUp, POINT{5, 5});
  }
  InjectMouse(other, MouseAction::kLeftDown, POINT{5, 5});
  std::vector<UINT> want = {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN, WM_LBUTTONDOWN};
  std::vector<UINT> presses;
  for (const Got& g : got_) {
    if (g.msg != WM_LBUTTONUP) presses.push_back(g.msg);
  }
  EXPECT_EQ(presses, want);
}

// While a window holds the capture, hit testing no longer picks the receiver, but the coordinates
// are still given relative to the holder's client area.
TEST_F(WndInput, TheCaptureWindowGetsEveryMouseMessageWherever) {
  HWND top = Top("QelInPlain", 100, 100, 300, 200);
  HWND a = Child(top, "QelInPlain", 0, 0, 100, 100);
  HWND b = Child(top, "QelInPlain", 150, 0, 100, 100);
  // SetCapture returns the previous holder, and nobody held the capture yet.
  EXPECT_EQ(SetCapture(a), 0u);
  EXPECT_EQ(GetCapture(), a);
  EXPECT_EQ(InjectMouse(0, MouseAction::kMove, POINT{160, 110}), a);  // over b
  EXPECT_EQ(InjectMouse(0, MouseAction::kLeftUp, POINT{50, 60}), a);  // off every window
  auto up = Of(WM_LBUTTONUP);
  ASSERT_EQ(up.size(), 1u);
  // The client area of a starts at screen (100, 100), so (50, 60) becomes (-50, -40). Reading the
  // halves as unsigned words would give large positive numbers.
  EXPECT_EQ(GET_X_LPARAM(up[0].lParam), -50);  // signed client coordinates
  EXPECT_EQ(GET_Y_LPARAM(up[0].lParam), -40);
  // The pointer is over nothing, though the capture took the message.
  EXPECT_EQ(PointerWindow(), 0u);

  got_.clear();
  // The old holder is returned and is also told by WM_CAPTURECHANGED, with the new holder in
  // lParam.
  EXPECT_EQ(SetCapture(b), a);
  EXPECT_EQ(SetCapture(0), 0u);  // not a window: nothing changes
  EXPECT_EQ(GetCapture(), b);
  EXPECT_TRUE(ReleaseCapture());
  EXPECT_EQ(GetCapture(), 0u);
  auto changed = Of(WM_CAPTURECHANGED);
  // One message for the change from a to b and one for the release. The refused SetCapture(0) must
  // add none.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].hwnd, a);
  EXPECT_EQ(changed[0].lParam, static_cast<LPARAM>(b));
  EXPECT_EQ(changed[1].hwnd, b);
  EXPECT_EQ(changed[1].lParam, 0);
  EXPECT_EQ(InjectMouse(0, MouseAction::kMove, POINT{110, 110}), a);  // routing again

  SetCapture(b);
  // A destroyed window must not remain the holder, or later mouse input would go to a dead handle.
  DestroyWindow(b);
  EXPECT_EQ(GetCapture(), 0u);
}

// The menu request starts at the window under the pointer and climbs one parent at a time until a
// procedure answers it. The log of InputProc gives the path.
TEST_F(WndInput, AnUnansweredContextMenuGoesUpToTheParent) {
  HWND top = Top("QelInPlain", 100, 100, 300, 200);
  HWND mid = Child(top, "QelInPlain", 10, 10, 200, 150);
  HWND leaf = Child(mid, "QelInPlain", 10, 10, 100, 100);
  // reached lists the windows in the order they were asked, ending with the handler. With no
  // handler the climb ends at the top-level window.
  struct Case {
    HWND handler;  // answers WM_CONTEXTMENU (0: nobody)
    std::vector<HWND> reached;
  } cases[] = {
      {0, {leaf, mid, top}},
      {mid, {leaf, mid}},
      {leaf, {leaf}},
  };
  for (const Case& c : cases) {
    g_handlesMenu = c.handler;
    got_.clear();
    // leaf starts at screen (120, 120), the sum of the three offsets, so this point is (5, 10)
    // inside it.
    InjectMouse(0, MouseAction::kRightDown, POINT{125, 130});
    EXPECT_TRUE(Of(WM_CONTEXTMENU).empty());  // the press opens nothing
    InjectMouse(0, MouseAction::kRightUp, POINT{125, 130});
    auto menus = Of(WM_CONTEXTMENU);
    std::vector<HWND> reached;
    for (const Got& g : menus) {
      // Each window on the way gets the same parameters: neither the clicked window nor the point
      // is rewritten for the parent.
      reached.push_back(g.hwnd);
      EXPECT_EQ(g.wParam, static_cast<WPARAM>(leaf));  // the window clicked
      EXPECT_EQ(GET_X_LPARAM(g.lParam), 125);          // the screen point
      EXPECT_EQ(GET_Y_LPARAM(g.lParam), 130);
    }
    EXPECT_EQ(reached, c.reached);
  }
}

TEST_F(WndInput, ClassCursorsAreSetOverTheClientAreaAndTheBackendHears) {
  HWND top = Top("QelInPlain", 0, 0, 300, 200);
  HWND hand = Child(top, "QelInDbl", 10, 10, 50, 50);
  HWND edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE, 100, 10, 50, 20, top, 1, nullptr);
  // Starts from a cursor that none of the three windows uses, so the first move is a real change.
  // The record is cleared afterwards to leave this call out.
  SetCursor(IDC_ARROW);
  backend_.cursors.clear();
  struct Case {
    POINT client;
    HCURSOR want;
  } cases[] = {{{20, 20}, IDC_HAND}, {{200, 100}, IDC_CROSS}, {{110, 15}, IDC_IBEAM}};
  for (const Case& c : cases) {
    InjectMouse(top, MouseAction::kMove, c.client);
    EXPECT_EQ(GetCursor(), c.want);
  }
  // Each move lands on a different cursor than the last, so three moves give three reports.
  ASSERT_EQ(backend_.cursors.size(), 3u);
  // The report names the child under the pointer, not the window whose coordinates were passed to
  // InjectMouse.
  EXPECT_EQ(backend_.cursors[0], (std::pair<HWND, uint32_t>{hand, IDC_HAND}));
  // Changing the class cursor through a window counts for the class.
  EXPECT_EQ(SetClassLongA(hand, GCL_HCURSOR, IDC_SIZEALL), IDC_HAND);
  // The other class keeps its cursor, since the change applies to the class of hand alone.
  EXPECT_EQ(GetClassLongA(top, GCL_HCURSOR), IDC_CROSS);
  // Same point as in the first case: the new class cursor must be picked up although the pointer
  // is over the same window.
  InjectMouse(top, MouseAction::kMove, POINT{20, 20});
  EXPECT_EQ(GetCursor(), IDC_SIZEALL);
  // The class outlives this test, so its cursor has to be put back for the tests that follow.
  EXPECT_EQ(SetClassLongA(hand, GCL_HCURSOR, IDC_HAND), IDC_SIZEALL);
  // A parent that answers WM_SETCURSOR keeps its children's cursor.
  g_keepsCursor = top;
  // A cursor that no class here uses, so it can survive the move only if no class cursor was set.
  SetCursor(IDC_WAIT);
  InjectMouse(top, MouseAction::kMove, POINT{21, 21});
  EXPECT_EQ(GetCursor(), IDC_WAIT);
  // An unknown cursor id gives 0.
  EXPECT_EQ(LoadCursorA(nullptr, 12345), 0u);
  DestroyWindow(edit);
}

// One request is followed through its whole life: hover after the time is up, a restart by
// movement, leave, cancel and the default time. Hover and posted leave messages are checked after
// Pump, so each step advances the clock first and then pumps.
TEST_F(WndInput, HoverComesOncePerRequestOnTheClockAndLeaveWhenThePointerGoes) {
  HWND top = Top("QelInPlain", 0, 0, 300, 200);
  HWND a = Child(top, "QelInPlain", 0, 0, 100, 100);
  InjectMouse(top, MouseAction::kMove, POINT{20, 30});
  TRACKMOUSEEVENT tme;
  tme.dwFlags = TME_HOVER | TME_LEAVE;
  tme.hwndTrack = a;
  tme.dwHoverTime = 1000;
  ASSERT_TRUE(TrackMouseEvent(&tme));
  TRACKMOUSEEVENT q;
  // A query overwrites the structure with the request in force, including dwFlags, so TME_QUERY
  // has to be set again before each further query.
  q.dwFlags = TME_QUERY;
  ASSERT_TRUE(TrackMouseEvent(&q));
  EXPECT_EQ(q.hwndTrack, a);
  EXPECT_EQ(q.dwFlags, TME_HOVER | TME_LEAVE);
  EXPECT_EQ(q.dwHoverTime, 1000u);

  clock_.Advance(600);
  Pump();
  InjectMouse(top, MouseAction::kMove, POINT{22, 28});  // within the hover box
  // 600 + 399 = 999 ms since the request, one short of the hover time. The small move in between,
  // 2 pixels each way, must not restart the count.
  clock_.Advance(399);
  Pump();
  EXPECT_TRUE(Of(WM_MOUSEHOVER).empty());
  clock_.Advance(1);
  Pump();
  auto hover = Of(WM_MOUSEHOVER);
  ASSERT_EQ(hover.size(), 1u);
  EXPECT_EQ(hover[0].hwnd, a);
  // The message carries the latest position, not the one at the time of the request.
  EXPECT_EQ(GET_X_LPARAM(hover[0].lParam), 22);
  EXPECT_EQ(GET_Y_LPARAM(hover[0].lParam), 28);
  clock_.Advance(5000);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 1u);  // once per request

  // Asked again, a move out of the box starts the count anew.
  ASSERT_TRUE(TrackMouseEvent(&tme));
  // The move after 900 ms goes 18 pixels across and restarts the count. At 1800 ms there is still
  // no hover; it comes 100 ms later, 1000 ms after that move.
  clock_.Advance(900);
  Pump();
  InjectMouse(top, MouseAction::kMove, POINT{40, 30});
  clock_.Advance(900);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 1u);
  clock_.Advance(100);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 2u);

  // Leaving the window (onto its parent) ends the tracking with one leave.
  EXPECT_TRUE(Of(WM_MOUSELEAVE).empty());
  // a is 100 pixels wide, so this point belongs to top. The second move is there to show that the
  // leave is not repeated.
  InjectMouse(top, MouseAction::kMove, POINT{150, 30});
  InjectMouse(top, MouseAction::kMove, POINT{160, 30});
  auto leave = Of(WM_MOUSELEAVE);
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].hwnd, a);
  q.dwFlags = TME_QUERY;
  TrackMouseEvent(&q);
  // The leave used up the request, so the query finds no tracked window.
  EXPECT_EQ(q.hwndTrack, 0u);

  // Hover asked for and the pointer leaving every window before it comes.
  InjectMouse(top, MouseAction::kMove, POINT{20, 30});
  ASSERT_TRUE(TrackMouseEvent(&tme));
  // The pointer leaves all windows, so the point is not used. This sends the leave and drops the
  // pending hover, which the next 2000 ms confirm.
  InjectMouse(0, MouseAction::kLeave, POINT{});
  clock_.Advance(2000);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 2u);
  EXPECT_EQ(Of(WM_MOUSELEAVE).size(), 2u);

  // Leave tracking asked for a window the pointer is not over: at once,
  // posted.
  tme.dwFlags = TME_LEAVE;
  // After kLeave the pointer is over nothing, so the condition already holds. The count stays at 2
  // until Pump delivers the posted message.
  ASSERT_TRUE(TrackMouseEvent(&tme));
  EXPECT_EQ(Of(WM_MOUSELEAVE).size(), 2u);
  Pump();
  EXPECT_EQ(Of(WM_MOUSELEAVE).size(), 3u);

  // Cancelled hover never comes.
  InjectMouse(top, MouseAction::kMove, POINT{20, 30});
  tme.dwFlags = TME_HOVER;
  ASSERT_TRUE(TrackMouseEvent(&tme));
  // TME_CANCEL withdraws the kinds named beside it, here the hover just asked for.
  tme.dwFlags = TME_HOVER | TME_CANCEL;
  ASSERT_TRUE(TrackMouseEvent(&tme));
  clock_.Advance(2000);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 2u);

  // The default hover time.
  tme.dwFlags = TME_HOVER;
  // The default is 400 ms, checked as 399 without a message and one more with it. The pointer
  // still rests on a from the move above.
  tme.dwHoverTime = HOVER_DEFAULT;
  ASSERT_TRUE(TrackMouseEvent(&tme));
  clock_.Advance(399);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 2u);
  clock_.Advance(1);
  Pump();
  EXPECT_EQ(Of(WM_MOUSEHOVER).size(), 3u);

  TRACKMOUSEEVENT bad;
  bad.cbSize = 4;
  EXPECT_FALSE(TrackMouseEvent(&bad));
  // The size is right again, so the second refusal can only come from the unknown window.
  bad.cbSize = sizeof(bad);
  bad.hwndTrack = 12345;
  bad.dwFlags = TME_LEAVE;
  EXPECT_FALSE(TrackMouseEvent(&bad));
}

// Injected keys always update the key state, but a message goes out only if a window has the
// focus.
TEST_F(WndInput, KeysGoToTheFocusWindowWithTheirStateBits) {
  HWND top = Top("QelInPlain", 0, 0, 100, 100);
  EXPECT_EQ(InjectKey('A', true), 0u);  // no focus: only the key state
  EXPECT_LT(GetKeyState('A'), 0);
  // Lets the key up again, so the next press counts as a first press and not as a repeat.
  InjectKey('A', false);
  SetFocus(top);
  EXPECT_EQ(InjectKey('A', true), top);
  InjectKey('A', true);  // held: a repeat
  // Characters are injected on their own. The two key presses above produce no WM_CHAR.
  InjectChar('a');
  InjectKey('A', false);
  std::vector<std::pair<UINT, LPARAM>> seen;
  for (const Got& g : got_) {
    if (g.msg == WM_KEYDOWN || g.msg == WM_KEYUP || g.msg == WM_CHAR) {
      EXPECT_EQ(g.wParam, g.msg == WM_CHAR ? WPARAM{'a'} : WPARAM{'A'});
      seen.push_back({g.msg, g.lParam});
    }
  }
  // The low bits hold the repeat count, 1. Bit 30 says the key was already down and bit 31 that it
  // is going up, so the held press adds 1 << 30 and the release, with both bits, is 0xC0000001.
  std::vector<std::pair<UINT, LPARAM>> want = {
      {WM_KEYDOWN, 1}, {WM_KEYDOWN, 1 | (1 << 30)}, {WM_CHAR, 1}, {WM_KEYUP, LPARAM{0xC0000001}}};
  EXPECT_EQ(seen, want);
  SetFocus(0);
}

TEST_F(WndInput, ScrollInfoIsClampedAsThePageAndRangeSay) {
  HWND h = Top("QelInPlain", 0, 0, 400, 300);
  // The cases run in order on the same bar and build on each other: only fields named in mask are
  // applied, the rest stay from the row before. Row two sets only the position, so 5000 is held to
  // 2999 - 401 + 1 = 2599. In the row with the full 32-bit range the limit is 2147483647 -
  // 4000000000 + 1 = -1852516352, which needs 64-bit arithmetic on the way.
  struct Case {
    UINT mask;
    int32_t min, max;
    UINT page;
    int32_t pos;
    int32_t wantMax;
    UINT wantPage;
    int32_t wantPos;
    bool shown;
  } cases[] = {
      {SIF_ALL, 0, 2999, 401, 10, 2999, 401, 10, true},
      {SIF_POS, 0, 0, 0, 5000, 2999, 401, 2599, true},       // at most max - page + 1
      {SIF_POS, 0, 0, 0, -7, 2999, 401, 0, true},            // at least min
      {SIF_PAGE, 0, 0, 3000, 0, 2999, 3000, 0, false},       // the page holds all: hidden
      {SIF_PAGE, 0, 0, 5000, 0, 2999, 3000, 0, false},       // page at most the range
      {SIF_ALL, 0, 200, 401, 50, 200, 201, 0, false},        // range within the page
      {SIF_ALL, 0, 0, 0, 3, 0, 0, 0, false},                 // empty range
      {SIF_ALL, 10, 5, 0, 7, 10, 0, 10, false},              // max below min: max = min
      {SIF_ALL, 0, 80000, 1001, 70000, 80000, 1001, 70000, true},  // beyond 16 bits
      {SIF_POS, 0, 0, 0, 79500, 80000, 1001, 79000, true},
      {SIF_ALL, -5, 2000000000, 0, 2000000000, 2000000000, 0, 2000000000, true},
      {SIF_ALL, INT32_MIN, INT32_MAX, 4000000000u, 0, INT32_MAX, 4000000000u,
       static_cast<int32_t>(int64_t{INT32_MAX} - 4000000000 + 1), true},
      {SIF_ALL | SIF_DISABLENOSCROLL, 0, 100, 400, 0, 100, 101, 0, true},
  };
  for (const Case& c : cases) {
    SCROLLINFO si;
    si.fMask = c.mask;
    si.nMin = c.min;
    si.nMax = c.max;
    si.nPage = c.page;
    si.nPos = c.pos;
    // Returns the position after clamping, which must agree with what GetScrollInfo reads back.
    int pos = SetScrollInfo(h, SB_HORZ, &si, TRUE);
    SCROLLINFO got;
    got.fMask = SIF_ALL;
    ASSERT_TRUE(GetScrollInfo(h, SB_HORZ, &got));
    EXPECT_EQ(pos, c.wantPos) << c.max << " " << c.pos;
    EXPECT_EQ(got.nPos, c.wantPos) << c.max << " " << c.pos;
    EXPECT_EQ(got.nMax, c.wantMax);
    EXPECT_EQ(got.nPage, c.wantPage);
    // Whether the bar is shown is kept in the window style. SIF_DISABLENOSCROLL keeps it shown
    // even when the page holds the whole range.
    EXPECT_EQ((GetWindowLongA(h, GWL_STYLE) & WS_HSCROLL) != 0, c.shown) << c.max << " " << c.page;
  }
  SCROLLINFO si;
  EXPECT_EQ(SetScrollInfo(h, SB_CTL, &si, TRUE), 0);
  EXPECT_FALSE(GetScrollInfo(h, 7, &si));
  EXPECT_FALSE(GetScrollInfo(12345, SB_VERT, &si));
  si.fMask = SIF_RANGE | SIF_PAGE;
  si.nMin = 0;
  si.nMax = 100;
  si.nPage = 10;
  SetScrollInfo(h, SB_VERT, &si, TRUE);
  // SetScrollPos returns the position before the call, so the clamped value appears only in
  // GetScrollPos: 100 - 10 + 1 = 91.
  EXPECT_EQ(SetScrollPos(h, SB_VERT, 5, TRUE), 0);
  EXPECT_EQ(SetScrollPos(h, SB_VERT, 500, TRUE), 5);
  EXPECT_EQ(GetScrollPos(h, SB_VERT), 91);
}

TEST_F(WndInput, ShownBarsTakeTheirWidthFromTheClientAreaAndThumbsTrackIn32Bits) {
  HWND h = Top("QelInPlain", 0, 0, 400, 300);
  RECT c{};
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  si.nMax = 2999;
  si.nPage = 401;
  // Drops messages from creating the window, so the WM_SIZE count below covers the two bars only.
  got_.clear();
  SetScrollInfo(h, SB_VERT, &si, TRUE);
  GetClientRect(h, &c);
  EXPECT_EQ(c.right, 400 - GetSystemMetrics(SM_CXVSCROLL));
  EXPECT_EQ(c.bottom, 300);
  SetScrollInfo(h, SB_HORZ, &si, TRUE);
  GetClientRect(h, &c);
  EXPECT_EQ(c.bottom, 300 - GetSystemMetrics(SM_CYHSCROLL));
  auto sizes = Of(WM_SIZE);
  ASSERT_EQ(sizes.size(), 2u);
  // Each bar takes 17 pixels: 400 - 17 = 383 wide and 300 - 17 = 283 high. The low word is the
  // width.
  EXPECT_EQ(LOWORD(sizes[1].lParam), 383);
  EXPECT_EQ(HIWORD(sizes[1].lParam), 283);
  EXPECT_EQ(backend_.bars.size(), 2u);
  ShowScrollBar(h, SB_BOTH, FALSE);
  GetClientRect(h, &c);
  EXPECT_EQ(c.right, 400);
  EXPECT_EQ(c.bottom, 300);
  ShowScrollBar(h, SB_VERT, TRUE);
  EXPECT_EQ(GetWindowLongA(h, GWL_STYLE) & (WS_HSCROLL | WS_VSCROLL), static_cast<LONG>(WS_VSCROLL));

  // A drag beyond 65,535: the message holds 16 bits, the bar all 32.
  si.nMax = 79999;
  si.nPage = 1001;
  si.nPos = 0;
  SetScrollInfo(h, SB_HORZ, &si, TRUE);
  // From here the log must hold the three scroll messages and nothing else.
  got_.clear();
  ASSERT_TRUE(InjectScroll(h, SB_HORZ, SB_THUMBTRACK, 70000));
  ASSERT_TRUE(InjectScroll(h, SB_VERT, SB_LINEDOWN));
  ASSERT_TRUE(InjectScroll(h, SB_HORZ, SB_THUMBTRACK, 90000));  // held to the bar
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[0].msg, WM_HSCROLL);
  EXPECT_EQ(LOWORD(got_[0].wParam), SB_THUMBTRACK);
  // 70000 does not fit in 16 bits, so the message carries 70000 - 65536 = 4464. A window that
  // needs the full value reads nTrackPos.
  EXPECT_EQ(HIWORD(got_[0].wParam), 70000 & 0xFFFF);
  EXPECT_EQ(got_[1].msg, WM_VSCROLL);
  EXPECT_EQ(got_[1].wParam, MAKEWPARAM(SB_LINEDOWN, 0));
  SCROLLINFO t;
  t.fMask = SIF_TRACKPOS | SIF_POS;
  GetScrollInfo(h, SB_HORZ, &t);
  // The last drag, to 90000, is held to 79999 - 1001 + 1 = 78999.
  EXPECT_EQ(t.nTrackPos, 78999);  // max - page + 1
  EXPECT_EQ(t.nPos, 0);  // the window moves the bar itself
  EXPECT_FALSE(InjectScroll(h, SB_CTL, SB_LINEDOWN));
}

TEST_F(WndInput, PopupMenusAreAnsweredByTheHook) {
  HWND owner = Top("QelInPlain", 0, 0, 100, 100);
  const std::vector<MenuItem> items = {
      {"Main", 0, MF_GRAYED}, {"", 0, MF_SEPARATOR}, {"Exit\tAlt+F4", 57665, MF_STRING},
      {"Gray", 40, MF_GRAYED}};
  {
    // The script gives one answer per menu shown, by command id or by item text, and 0 dismisses.
    // "Exit" finds "Exit\tAlt+F4", so the part after the tab does not count. The recorder is
    // hooked in for this block only.
    MenuRecorder menus({57665, "Exit", 40, 99, 0u});
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, owner, TPM_RETURNCMD), 57665);
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, owner, TPM_RETURNCMD), 57665);  // by text
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, owner, TPM_RETURNCMD), 0);      // grayed
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, owner, TPM_RETURNCMD), 0);      // not an item
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, owner, TPM_RETURNCMD), 0);      // dismissed
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, owner, TPM_RETURNCMD), 0);      // script used up
    EXPECT_EQ(TrackPopupMenuTable(items, 30, 40, 12345, TPM_RETURNCMD), 0);      // no owner
    EXPECT_EQ(TrackPopupMenuTable({}, 30, 40, owner, TPM_RETURNCMD), 0);
    auto shown = menus.Menus();
    // Eight calls, but only six menus: an unknown owner or an empty table ends the call before the
    // hook is asked. The call after the script ran out still counts as shown.
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[0].owner, owner);
    EXPECT_EQ(shown[0].at.x, 30);
    EXPECT_EQ(shown[0].at.y, 40);
    EXPECT_EQ(shown[0].items.size(), 4u);
    EXPECT_EQ(shown[0].items[2].text, "Exit\tAlt+F4");
  }
  {
    // Without TPM_RETURNCMD the command is posted to the owner.
    MenuRecorder menus({57665, 0u});
    // In this mode the result only says whether something was chosen, not which command.
    EXPECT_EQ(TrackPopupMenuTable(items, 0, 0, owner, 0), 1);
    EXPECT_EQ(TrackPopupMenuTable(items, 0, 0, owner, 0), 0);
    // Cleared before Pump, so a command that had been sent at once instead of posted would be
    // missing below.
    got_.clear();
    Pump();
    auto commands = Of(WM_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].hwnd, owner);
    EXPECT_EQ(commands[0].wParam, MAKEWPARAM(57665, 0));
  }
  // The recorder is gone: headless, the menu is dismissed.
  EXPECT_EQ(TrackPopupMenuTable(items, 0, 0, owner, TPM_RETURNCMD), 0);
}

}  // namespace
}  // namespace wnd_input_test
