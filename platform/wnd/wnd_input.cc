// Input: the window under the pointer, mouse messages and double clicks,
// the capture, cursors, hover and leave tracking, keys, and the window
// scroll bars. The state lives under the table lock; messages and timer
// calls are made after it is released.
#include "platform/wnd/wnd_input.h"

#include <algorithm>
#include <cstdlib>

#include "platform/wnd/key_state.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_backend.h"
#include "platform/wnd/wnd_table.h"

namespace plat {

using detail::Find;
using detail::g_tableLock;
using detail::WindowRec;

namespace {

// The default value means no press is remembered; its zero window and button -1 match no real
// press.
struct Press {
  HWND hwnd = 0;
  int button = -1;  // 0 left, 1 right, 2 middle; -1 none
  int64_t timeMs = 0;
  POINT screen{};
};

// One instance serves the whole process, so there is a single capture, a single pointer and a
// single tracked window at a time.
struct InputState {
  HWND capture = 0;
  HCURSOR cursor = IDC_ARROW;
  POINT pointer{};
  HWND pointerWindow = 0;  // whose client area the pointer is over
  WPARAM buttons = 0;      // MK_LBUTTON | MK_RBUTTON | MK_MBUTTON held
  Press lastPress;         // the press a double click would follow
  // TrackMouseEvent.
  HWND track = 0;
  DWORD trackFlags = 0;
  // Kept after the request so that a hover count restarted by movement uses the same time.
  DWORD hoverMs = kHoverDefaultMs;
  POINT hoverAnchor{};
  UINT_PTR hoverTimer = 0;  // the thread timer counting the hover time
};

InputState g_input GUARDED_BY(g_tableLock);

// Saturates at the 32-bit limits, so sums of extreme coordinates stick to the edge instead of
// wrapping to the other side.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Sign 1 goes from client to screen, -1 from screen to client: screen point (130, 75) with origin
// (100, 50) and -1 gives (30, 25).
POINT Offset(POINT p, POINT by, int sign) {
  return POINT{Clamp32(int64_t{p.x} + sign * int64_t{by.x}), Clamp32(int64_t{p.y} + sign * int64_t{by.y})};
}

// The window rectangle in screen coordinates.
RECT ScreenRectOf(const WindowRec& w) REQUIRES(g_tableLock) {
  // A child's rect is relative to its parent's client area; a top-level rect is already in screen
  // coordinates, so the offset stays zero.
  POINT o{0, 0};
  if (w.parent != 0) o = detail::ClientOriginOnScreen(w.parent);
  return RECT{Clamp32(int64_t{w.rect.left} + o.x), Clamp32(int64_t{w.rect.top} + o.y),
              Clamp32(int64_t{w.rect.right} + o.x), Clamp32(int64_t{w.rect.bottom} + o.y)};
}

// The right and bottom edges are outside, so of two windows that touch only one holds a point on
// the shared edge.
bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

// A point can be inside the window rectangle and still fail here, when it lies on a part outside
// the client area such as a scroll bar.
bool InClient(HWND hwnd, const WindowRec& w, POINT screen) REQUIRES(g_tableLock) {
  POINT o = detail::ClientOriginOnScreen(hwnd);
  RECT c = detail::ClientOf(w);
  int64_t x = int64_t{screen.x} - o.x, y = int64_t{screen.y} - o.y;
  return x >= 0 && y >= 0 && x < c.right && y < c.bottom;
}

bool Usable(const WindowRec& w) { return (w.style & WS_VISIBLE) != 0 && !w.destroying; }

// The window whose client area holds the screen point, 0 for none.
HWND HitTest(POINT screen) REQUIRES(g_tableLock) {
  HWND top = 0;
  // Handles grow with creation: the newest top-level window or pop-up is
  // the one on top (pop-ups are made after their owners).
  for (const auto& [h, w] : detail::Table()) {
    // Comparing handles makes the result independent of the table's iteration order.
    if (w.parent == 0 && Usable(w) && h > top && Inside(ScreenRectOf(w), screen)) top = h;
  }
  if (top == 0) return 0;
  WindowRec* cur = Find(top);
  // A disabled top window still covers what is below it: the answer is none, not the next window
  // down.
  if ((cur->style & WS_DISABLED) != 0) return 0;
  HWND at = top;
  // Each pass goes one level deeper; the bound ends the walk even if the child links formed a
  // loop.
  for (int guard = 0; guard < 4096; ++guard) {
    HWND next = 0;
    // Walks the child list from its end, so where siblings overlap the later entry wins.
    for (auto it = cur->children.rbegin(); it != cur->children.rend(); ++it) {
      WindowRec* c = Find(*it);
      if (c != nullptr && Usable(*c) && Inside(ScreenRectOf(*c), screen)) {
        next = *it;
        break;
      }
    }
    if (next == 0) break;
    WindowRec* n = Find(next);
    // The disabled child also hides siblings beneath it, because the search had already settled on
    // it. `at` and `cur` stay on the parent.
    if ((n->style & WS_DISABLED) != 0) break;  // the parent takes it
    at = next;
    cur = n;
  }
  // Here `at` and `cur` name the same window. Only its client area counts, so a hit on its frame
  // or scroll bar gives 0.
  return InClient(at, *cur, screen) ? at : 0;
}

// Shift and Control count when either the caller or the key state reports them. Button bits in
// `keys` are dropped; callers add those from g_input.buttons, which tracks the injected presses.
WPARAM Modifiers(WPARAM keys) {
  WPARAM m = keys & (MK_SHIFT | MK_CONTROL);
  if (GetKeyState(VK_SHIFT) < 0) m |= MK_SHIFT;
  if (GetKeyState(VK_CONTROL) < 0) m |= MK_CONTROL;
  return m;
}

// These five tables are indexed by the number ButtonOf returns, so all must keep the order left,
// right, middle.
constexpr WPARAM kButtonBits[3] = {MK_LBUTTON, MK_RBUTTON, MK_MBUTTON};
constexpr int kButtonVk[3] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
constexpr UINT kDownMsg[3] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
constexpr UINT kUpMsg[3] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
constexpr UINT kDblMsg[3] = {WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};

// The button an action presses or releases (-1: none), and whether down.
int ButtonOf(MouseAction a, bool* down) {
  switch (a) {
    case MouseAction::kLeftDown: *down = true; return 0;
    case MouseAction::kLeftUp: *down = false; return 0;
    case MouseAction::kRightDown: *down = true; return 1;
    case MouseAction::kRightUp: *down = false; return 1;
    case MouseAction::kMiddleDown: *down = true; return 2;
    case MouseAction::kMiddleUp: *down = false; return 2;
    default: *down = false; return -1;
  }
}

WindowBackend* Backend() { return GetWindowBackend(); }

// Runs when the hover time has passed without the pointer leaving the hover box. It uses up the
// request under the lock, then kills the timer and sends WM_MOUSEHOVER outside it.
void HoverTimerProc(HWND /*hwnd*/, UINT /*msg*/, UINT_PTR id, DWORD /*timeMs*/) {
  HWND target = 0;
  WPARAM keys = 0;
  POINT client{};
  {
    QEL::CSafeLock lock(&g_tableLock);
    if (id != g_input.hoverTimer) {
      // A stale tick of a timer already replaced.
    } else {
      g_input.hoverTimer = 0;
      WindowRec* w = Find(g_input.track);
      if (w != nullptr && (g_input.trackFlags & TME_HOVER) != 0) {
        // One hover per request.
        g_input.trackFlags &= ~TME_HOVER;
        target = g_input.track;
        // A leave request made along with the hover stays active; tracking ends only when no flag
        // is left.
        if (g_input.trackFlags == 0) g_input.track = 0;
        keys = g_input.buttons;
        client = Offset(g_input.pointer, detail::ClientOriginOnScreen(target), -1);
      }
    }
  }
  // Thread timers repeat until killed, so this runs for a stale tick as well as for the current
  // one.
  KillTimer(0, id);
  if (target != 0) SendMessageA(target, WM_MOUSEHOVER, keys | Modifiers(0), PointToLParam(client));
}

// Starts (or restarts) the hover count; outside the lock.
void StartHoverTimer(UINT_PTR old, DWORD ms) {
  // The old timer goes first, so two hover counts don't run side by side.
  if (old != 0) KillTimer(0, old);
  UINT_PTR id = SetTimer(0, 0, ms, &HoverTimerProc);
  QEL::CSafeLock lock(&g_tableLock);
  // HoverTimerProc accepts a tick only when its id equals this field; any other id is treated as
  // stale.
  g_input.hoverTimer = id;
}

// Ends the tracking of the window under the lock; the hover timer to kill.
UINT_PTR StopTracking() REQUIRES(g_tableLock) {
  // Timer calls are made without the table lock, so the id goes back to the caller, which must
  // kill it after releasing the lock. 0 means no timer was running.
  UINT_PTR t = g_input.hoverTimer;
  g_input.hoverTimer = 0;
  g_input.track = 0;
  g_input.trackFlags = 0;
  return t;
}

}  // namespace

namespace detail {

// Takes no lock itself: the caller must already hold g_tableLock. It clears every reference to the
// window in the input state, so later input is not routed to a dead handle.
void ForgetInputWindow(HWND hwnd) {
  if (g_input.capture == hwnd) g_input.capture = 0;
  if (g_input.pointerWindow == hwnd) g_input.pointerWindow = 0;
  if (g_input.lastPress.hwnd == hwnd) g_input.lastPress = Press{};
  // The hover timer (if any) finds no window and ends itself.
  if (g_input.track == hwnd) {
    g_input.track = 0;
    g_input.trackFlags = 0;
  }
}

// Returns true when the message was dealt with here, even if *result stays 0; false leaves it to
// the caller.
bool DefInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_RBUTTONUP: {
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      {
        QEL::CSafeLock lock(&g_tableLock);
        // The exact pointer when this is the injected release, else the
        // message's 16-bit point.
        if (g_input.pointerWindow == hwnd || g_input.capture == hwnd) {
          POINT c = Offset(g_input.pointer, ClientOriginOnScreen(hwnd), -1);
          // A client x of 40000 arrives in the message as -25536. When the stored pointer shrinks
          // to the same 16 bits, the full value is taken instead.
          if (static_cast<int16_t>(c.x) == p.x && static_cast<int16_t>(c.y) == p.y) p = c;
        }
      }
      ClientToScreen(hwnd, &p);
      // WM_CONTEXTMENU carries screen coordinates, unlike the button message that led to it, hence
      // the conversion just before.
      SendMessageA(hwnd, WM_CONTEXTMENU, hwnd, PointToLParam(p));
      return true;
    }
    case WM_CONTEXTMENU:
    case WM_MOUSEWHEEL: {
      HWND parent = 0;
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w != nullptr) parent = w->parent;
      }
      // If the parent leaves the message to its default handling too, it climbs on to the next
      // ancestor. At a top-level window it ends with result 0.
      if (parent != 0) *result = SendMessageA(parent, msg, wParam, lParam);
      return true;
    }
    case WM_SETCURSOR: {
      HWND parent = 0;
      HCURSOR cursor = 0;
      {
        QEL::CSafeLock lock(&g_tableLock);
        WindowRec* w = Find(hwnd);
        if (w == nullptr) return true;
        parent = w->parent;
        cursor = w->cls->cursor;
      }
      // The parent is asked first, and a nonzero answer stops the search, so an ancestor can
      // override the class cursor.
      if (parent != 0 && SendMessageA(parent, WM_SETCURSOR, wParam, lParam) != 0) {
        *result = TRUE;
        return true;
      }
      // A parent sets no cursor for its children: their classes choose.
      if (static_cast<HWND>(wParam) == hwnd && LOWORD(static_cast<uintptr_t>(lParam)) == HTCLIENT &&
          cursor != 0) {
        SetCursor(cursor);
        *result = TRUE;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace detail

// ---- capture ----------------------------------------------------------------

HWND SetCapture(HWND hwnd) {
  HWND old = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    // A refusal returns 0, the same value as when no window had the capture before.
    if (w == nullptr || w->destroying) return 0;
    old = g_input.capture;
    g_input.capture = hwnd;
  }
  // Capturing again with the same window sends nothing. The new capture is stored before the old
  // window hears of it, so GetCapture in its handler already gives the new one.
  if (old != hwnd) {
    if (old != 0) SendMessageA(old, WM_CAPTURECHANGED, 0, static_cast<LPARAM>(hwnd));
    if (WindowBackend* b = Backend()) b->CaptureChanged(hwnd);
  }
  return old;
}

BOOL ReleaseCapture() {
  HWND old = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    old = g_input.capture;
    // Cleared before the message goes out: a handler that calls ReleaseCapture again finds no
    // capture, and no second notice follows.
    g_input.capture = 0;
  }
  if (old != 0) {
    SendMessageA(old, WM_CAPTURECHANGED, 0, 0);
    if (WindowBackend* b = Backend()) b->CaptureChanged(0);
  }
  return TRUE;
}

HWND GetCapture() {
  QEL::CSafeLock lock(&g_tableLock);
  return g_input.capture;
}

// ---- cursors ------------------------------------------------------------------

HCURSOR LoadCursorA(void* /*instance*/, HCURSOR id) {
  // The predefined ids serve as their own handles; there is nothing to load or free. Any other id
  // gives 0.
  switch (id) {
    case IDC_ARROW:
    case IDC_IBEAM:
    case IDC_WAIT:
    case IDC_CROSS:
    case IDC_UPARROW:
    case IDC_SIZENWSE:
    case IDC_SIZENESW:
    case IDC_SIZEWE:
    case IDC_SIZENS:
    case IDC_SIZEALL:
    case IDC_NO:
    case IDC_HAND:
      return id;
    default:
      return 0;
  }
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR old = 0;
  HWND over = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    old = g_input.cursor;
    g_input.cursor = cursor;
    over = g_input.pointerWindow;
  }
  // Setting the same cursor again, as happens on repeated mouse moves, does not bother the
  // backend.
  if (old != cursor) {
    if (WindowBackend* b = Backend()) b->CursorChanged(over, cursor);
  }
  return old;
}

HCURSOR GetCursor() {
  QEL::CSafeLock lock(&g_tableLock);
  return g_input.cursor;
}

uint32_t GetClassLongA(HWND hwnd, int index) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr || index != GCL_HCURSOR) return 0;
  return w->cls->cursor;
}

uint32_t SetClassLongA(HWND hwnd, int index, uint32_t value) {
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr || index != GCL_HCURSOR) return 0;
  uint32_t old = w->cls->cursor;
  // Written through the class pointer, so every window sharing this class record gets the cursor
  // at its next default WM_SETCURSOR.
  w->cls->cursor = value;
  return old;
}

// ---- tracking -------------------------------------------------------------------

BOOL TrackMouseEvent(TRACKMOUSEEVENT* t) {
  if (t == nullptr || t->cbSize != sizeof(TRACKMOUSEEVENT)) return FALSE;
  // A query is answered before hwndTrack is looked at, so that field need not be filled in; it is
  // overwritten with the tracked window.
  if ((t->dwFlags & TME_QUERY) != 0) {
    QEL::CSafeLock lock(&g_tableLock);
    t->dwFlags = g_input.trackFlags;
    t->hwndTrack = g_input.track;
    t->dwHoverTime = g_input.hoverMs;
    return TRUE;
  }
  const HWND hwnd = t->hwndTrack;
  const DWORD wanted = t->dwFlags & (TME_HOVER | TME_LEAVE);
  UINT_PTR kill = 0;
  bool postLeave = false;
  bool startHover = false;
  DWORD hoverMs = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr || w->destroying) return FALSE;
    if ((t->dwFlags & TME_CANCEL) != 0) {
      if (g_input.track == hwnd) {
        // Only the named flags are cancelled: cancelling TME_HOVER leaves a pending TME_LEAVE in
        // force, and the window stays tracked.
        g_input.trackFlags &= ~wanted;
        if ((g_input.trackFlags & TME_HOVER) == 0) {
          kill = g_input.hoverTimer;
          g_input.hoverTimer = 0;
        }
        if (g_input.trackFlags == 0) g_input.track = 0;
      }
    } else if (g_input.pointerWindow != hwnd) {
      // Not over the window: it has left already.
      postLeave = (wanted & TME_LEAVE) != 0;
    } else {
      // Only one window is tracked at a time. A request from another window drops the earlier one
      // without sending it WM_MOUSELEAVE.
      if (g_input.track != hwnd) kill = StopTracking();
      g_input.track = hwnd;
      // Flags add up over calls for the same window, so asking for hover first and leave later
      // keeps both.
      g_input.trackFlags |= wanted;
      if ((wanted & TME_HOVER) != 0) {
        g_input.hoverMs = t->dwHoverTime == HOVER_DEFAULT ? kHoverDefaultMs : t->dwHoverTime;
        g_input.hoverAnchor = g_input.pointer;
        hoverMs = g_input.hoverMs;
        // After a change of window, `kill` may already hold the old timer. Otherwise this picks up
        // the same window's running timer, so a new hover request restarts the count.
        if (kill == 0) kill = g_input.hoverTimer;
        g_input.hoverTimer = 0;
        startHover = true;
      }
    }
  }
  if (startHover) {
    StartHoverTimer(kill, hoverMs);
  } else if (kill != 0) {
    KillTimer(0, kill);
  }
  // Posted rather than sent, so the caller is not re-entered before TrackMouseEvent returns.
  if (postLeave) PostMessageA(hwnd, WM_MOUSELEAVE, 0, 0);
  return TRUE;
}

// ---- injection --------------------------------------------------------------------

HWND InjectMouse(HWND window, MouseAction action, POINT point, WPARAM keys, int wheel) {
  // The locked block updates the pointer, tracking, buttons and double-click state, and picks
  // target and message into these locals. After it come key state, timers, WM_MOUSELEAVE,
  // WM_SETCURSOR and last the mouse message, all with the lock released because handlers may call
  // back into this layer.
  bool down = false;
  const int button = ButtonOf(action, &down);
  HWND target = 0;
  HWND left = 0;  // gets WM_MOUSELEAVE
  UINT_PTR kill = 0;
  bool restartHover = false;
  DWORD hoverMs = 0;
  bool captured = false;
  UINT msg = 0;
  WPARAM wp = 0;
  LPARAM lp = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    POINT screen = point;
    if (window != 0) {
      if (Find(window) == nullptr) return 0;
      // With a window given, the point is in its client coordinates; otherwise it is a screen
      // point already.
      screen = Offset(point, detail::ClientOriginOnScreen(window), 1);
    }
    HWND hit = 0;
    // On kLeave the last pointer position is kept, but no window counts as being under it.
    if (action != MouseAction::kLeave) {
      g_input.pointer = screen;
      hit = HitTest(screen);
    }
    g_input.pointerWindow = hit;
    if (g_input.track != 0 && g_input.track != hit) {
      // Tracking ends with the first move off the window; the window must call TrackMouseEvent
      // again to be told of the next leave.
      if ((g_input.trackFlags & TME_LEAVE) != 0) left = g_input.track;
      kill = StopTracking();
    } else if (hit != 0 && g_input.track == hit && (g_input.trackFlags & TME_HOVER) != 0 &&
               (std::abs(int64_t{screen.x} - g_input.hoverAnchor.x) > kHoverBox / 2 ||
                std::abs(int64_t{screen.y} - g_input.hoverAnchor.y) > kHoverBox / 2)) {
      // Moved out of the hover box: the count starts again from here.
      g_input.hoverAnchor = screen;
      // Movement is measured from the anchor, not from the previous point, so slow drift also
      // restarts the count. With a box of 4, a shift of 2 pixels keeps counting and one of 3
      // starts over.
      kill = g_input.hoverTimer;
      g_input.hoverTimer = 0;
      hoverMs = g_input.hoverMs;
      restartHover = true;
    }
    if (button >= 0) {
      if (down) {
        // Updated before wp is built: a press message includes its own button and a release
        // message no longer does. This happens even when no window gets the message.
        g_input.buttons |= kButtonBits[button];
      } else {
        g_input.buttons &= ~kButtonBits[button];
      }
    }
    captured = g_input.capture != 0;
    // The window with the capture gets the input wherever the pointer is, so its client
    // coordinates can be negative or beyond its size.
    target = captured ? g_input.capture : hit;
    if (action == MouseAction::kLeave && !captured) target = 0;
    WindowRec* t = Find(target);
    if (t == nullptr) {
      target = 0;
    } else {
      POINT client = Offset(screen, detail::ClientOriginOnScreen(target), -1);
      wp = g_input.buttons | Modifiers(keys);
      lp = PointToLParam(client);
      switch (action) {
        case MouseAction::kMove:
          msg = WM_MOUSEMOVE;
          break;
        case MouseAction::kLeave:
          // Leaving has no mouse message of its own; the only notice is WM_MOUSELEAVE to a window
          // that tracked it.
          target = 0;
          break;
        case MouseAction::kWheel:
          msg = WM_MOUSEWHEEL;
          // The wheel amount goes into the high word as a signed 16-bit value: -120 becomes
          // 0xFF88. Clamping stops larger amounts from changing sign.
          wp = MAKEWPARAM(static_cast<WORD>(wp & 0xFFFF), static_cast<WORD>(static_cast<int16_t>(
                                                              std::clamp(wheel, -32768, 32767))));
          // Wheel messages carry the screen point, while the other mouse messages carry the client
          // point.
          lp = PointToLParam(screen);
          break;
        default:
          if (!down) {
            msg = kUpMsg[button];
            break;
          }
          msg = kDownMsg[button];
          {
            const int64_t now = ClockNowMs();
            const Press& last = g_input.lastPress;
            // A double click needs a class with CS_DBLCLKS and the same window and button as the
            // last press, within the time limit and the box around that press. Distances are taken
            // in screen coordinates, so a window that moved between the presses does not disturb
            // them.
            const bool dbl = (t->cls->style & CS_DBLCLKS) != 0 && last.hwnd == target &&
                             last.button == button && now - last.timeMs <= kDoubleClickMs &&
                             std::abs(int64_t{screen.x} - last.screen.x) <= kDoubleClickBox / 2 &&
                             std::abs(int64_t{screen.y} - last.screen.y) <= kDoubleClickBox / 2;
            if (dbl) {
              msg = kDblMsg[button];
              g_input.lastPress = Press{};  // a third press is a plain one
            } else {
              // A press that fails the test becomes the first half of a possible next double
              // click.
              g_input.lastPress = Press{target, button, now, screen};
            }
          }
          break;
      }
    }
  }
  // Set before any message goes out, so a handler that calls GetKeyState sees the button as the
  // message describes it.
  if (button >= 0) SetKeyState(kButtonVk[button], down);
  if (restartHover) {
    StartHoverTimer(kill, hoverMs);
  } else if (kill != 0) {
    KillTimer(0, kill);
  }
  // The window being left hears of it before the new one gets its first message.
  if (left != 0) SendMessageA(left, WM_MOUSELEAVE, 0, 0);
  if (target == 0 || msg == 0) return 0;
  // While a window has the capture the cursor is left alone, so a drag keeps its cursor even over
  // other windows.
  if (!captured && msg != WM_MOUSEWHEEL) {
    SendMessageA(target, WM_SETCURSOR, target, MAKELPARAM(HTCLIENT, static_cast<WORD>(msg)));
  }
  SendMessageA(target, msg, wp, lp);
  return target;
}

HWND InjectKey(int vk, bool down) {
  // Must be read before SetKeyState overwrites it; it tells a first press from a repeat. The key
  // state changes even when no window has the focus.
  const bool was = GetKeyState(vk) < 0;
  SetKeyState(vk, down);
  HWND focus = GetFocus();
  if (focus == 0) return 0;
  // The low bits hold a repeat count of 1. A first press gives 0x00000001, a repeat 0x40000001,
  // and the release of a held key 0xC0000001.
  uint32_t bits = 1;
  if (was) bits |= 1u << 30;
  if (!down) bits |= 1u << 31;
  SendMessageA(focus, down ? WM_KEYDOWN : WM_KEYUP, static_cast<WPARAM>(vk & 0xFF),
               static_cast<LPARAM>(bits));
  return focus;
}

HWND InjectChar(BYTE ch) {
  HWND focus = GetFocus();
  if (focus == 0) return 0;
  // Sends only the character, with a repeat count of 1. The key state is untouched, and InjectKey
  // does not produce this message itself.
  SendMessageA(focus, WM_CHAR, ch, 1);
  return focus;
}

POINT PointerPosition() {
  QEL::CSafeLock lock(&g_tableLock);
  return g_input.pointer;
}

HWND PointerWindow() {
  QEL::CSafeLock lock(&g_tableLock);
  return g_input.pointerWindow;
}

void ResetInputState() {
  UINT_PTR kill = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    kill = g_input.hoverTimer;
    HCURSOR cursor = g_input.cursor;
    // Capture, tracking and pointer are dropped without telling any window. Only the current
    // cursor is carried over.
    g_input = InputState{};
    g_input.cursor = cursor;
  }
  if (kill != 0) KillTimer(0, kill);
  // The button state is also held in the key table, so it must be released there to match the
  // cleared button bits.
  for (int vk : kButtonVk) SetKeyState(vk, false);
}

// ---- scroll bars ------------------------------------------------------------------

namespace {

bool ValidBar(int bar) { return bar == SB_HORZ || bar == SB_VERT; }
DWORD BarStyle(int bar) { return bar == SB_HORZ ? WS_HSCROLL : WS_VSCROLL; }

// The highest position the bar takes.
int32_t MaxPos(const WindowRec::ScrollBar& b) {
  // Range 0 to 99 with page 10 gives 90, where the last page shows 90 to 99. Page 0 counts as 1,
  // so the same range then reaches 99.
  int64_t hi = int64_t{b.max} - std::max<int64_t>(b.page, 1) + 1;
  return static_cast<int32_t>(std::max<int64_t>(hi, b.min));
}

// The order matters: the page limit depends on the corrected range, and the position limit on
// both. An inverted range collapses to its minimum.
void Clamp(WindowRec::ScrollBar* b) {
  if (b->max < b->min) b->max = b->min;
  const int64_t span = int64_t{b->max} - b->min + 1;
  if (int64_t{b->page} > span) b->page = static_cast<UINT>(span);
  b->pos = std::clamp(b->pos, b->min, MaxPos(*b));
}

// The client area changed with a bar's style bit: WM_SIZE and the backend.
void BarsChanged(HWND hwnd, bool styleChanged, int bar) {
  if (styleChanged) {
    SetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (WindowBackend* b = Backend()) b->WindowChanged(hwnd);
  }
  if (WindowBackend* b = Backend()) {
    // The backend is told about one bar at a time, so SB_BOTH becomes two calls.
    if (bar == SB_BOTH) {
      b->ScrollBarChanged(hwnd, SB_HORZ);
      b->ScrollBarChanged(hwnd, SB_VERT);
    } else {
      b->ScrollBarChanged(hwnd, bar);
    }
  }
}

}  // namespace

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL /*redraw*/) {
  if (info == nullptr || !ValidBar(bar)) return 0;
  bool styleChanged = false;
  int pos = 0;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr) return 0;
    // The bar constant is the array index, which is why ValidBar must have passed first; SB_BOTH
    // is not accepted here.
    WindowRec::ScrollBar& b = w->bars[bar];
    if ((info->fMask & SIF_RANGE) != 0) {
      b.min = info->nMin;
      b.max = info->nMax;
    }
    if ((info->fMask & SIF_PAGE) != 0) b.page = info->nPage;
    if ((info->fMask & SIF_POS) != 0) b.pos = info->nPos;
    // Runs after all fields are stored, so a range, page and position set in one call are checked
    // against each other and not against old values.
    Clamp(&b);
    if ((info->fMask & (SIF_RANGE | SIF_PAGE)) != 0) {
      // Range 0 to 99 with page 100 fits completely and hides the bar; with page 99 it is shown.
      // Setting only the position never shows or hides it.
      bool need = b.max > b.min && int64_t{b.max} - b.min >= int64_t{b.page};
      if ((info->fMask & SIF_DISABLENOSCROLL) != 0) need = true;
      const bool has = (w->style & BarStyle(bar)) != 0;
      if (need != has) {
        w->style ^= BarStyle(bar);
        styleChanged = true;
      }
    }
    // The position after clamping, which may differ from the one asked for.
    pos = b.pos;
  }
  BarsChanged(hwnd, styleChanged, bar);
  return pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info) {
  if (info == nullptr || !ValidBar(bar)) return FALSE;
  QEL::CSafeLock lock(&g_tableLock);
  WindowRec* w = Find(hwnd);
  if (w == nullptr) return FALSE;
  const WindowRec::ScrollBar& b = w->bars[bar];
  // Only the fields named in the mask are written; the rest of the caller's struct stays as it
  // was.
  if ((info->fMask & SIF_RANGE) != 0) {
    info->nMin = b.min;
    info->nMax = b.max;
  }
  if ((info->fMask & SIF_PAGE) != 0) info->nPage = b.page;
  if ((info->fMask & SIF_POS) != 0) info->nPos = b.pos;
  if ((info->fMask & SIF_TRACKPOS) != 0) info->nTrackPos = b.trackPos;
  return TRUE;
}

int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw) {
  int old = GetScrollPos(hwnd, bar);
  SCROLLINFO si;
  si.fMask = SIF_POS;
  si.nPos = pos;
  // With SIF_POS alone, range, page and visibility stay as they are, and the position is clamped
  // like in any other call.
  SetScrollInfo(hwnd, bar, &si, redraw);
  return old;
}

int GetScrollPos(HWND hwnd, int bar) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show) {
  if (!ValidBar(bar) && bar != SB_BOTH) return FALSE;
  const DWORD bits = bar == SB_BOTH ? (WS_HSCROLL | WS_VSCROLL) : BarStyle(bar);
  bool changed = false;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr) return FALSE;
    // Sets the style bits directly, whatever the range. A later SetScrollInfo with a range or page
    // decides the visibility anew.
    const DWORD next = show ? (w->style | bits) : (w->style & ~bits);
    changed = next != w->style;
    w->style = next;
  }
  BarsChanged(hwnd, changed, bar);
  return TRUE;
}

BOOL InjectScroll(HWND hwnd, int bar, WORD code, int32_t pos) {
  if (!ValidBar(bar)) return FALSE;
  {
    QEL::CSafeLock lock(&g_tableLock);
    WindowRec* w = Find(hwnd);
    if (w == nullptr) return FALSE;
    if (code == SB_THUMBTRACK || code == SB_THUMBPOSITION) {
      WindowRec::ScrollBar& b = w->bars[bar];
      // Only trackPos is stored. The bar's real position moves when the window's handler sets it,
      // for example with SetScrollPos.
      b.trackPos = std::clamp(pos, b.min, MaxPos(b));
      pos = b.trackPos;
    }
  }
  const bool thumb = code == SB_THUMBTRACK || code == SB_THUMBPOSITION;
  // The message has room for 16 bits of position: 70000 arrives as 4464. A handler with a long
  // range reads the full value with GetScrollInfo and SIF_TRACKPOS. Codes other than the two thumb
  // codes send 0.
  SendMessageA(hwnd, bar == SB_HORZ ? WM_HSCROLL : WM_VSCROLL,
               MAKEWPARAM(code, thumb ? static_cast<WORD>(pos & 0xFFFF) : 0), 0);
  return TRUE;
}

}  // namespace plat
