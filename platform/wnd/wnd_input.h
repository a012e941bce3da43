// Mouse and keyboard input, the mouse capture, cursors, hover and leave
// tracking, and the window scroll bars.
//
// Input reaches the windows through one entry, InjectMouse / InjectKey,
// called by the display backend for what the user does and by tests in its
// place. InjectMouse finds the window under the point (the capture window
// first), sends WM_SETCURSOR and the mouse message in that window's client
// coordinates, turns a second press into a double click for classes with
// CS_DBLCLKS, and keeps the hover and leave tracking of TrackMouseEvent.
// Messages are sent (synchronously, on the calling thread, which must be
// the windows' thread); WM_MOUSEHOVER comes from a thread timer on the
// window layer's clock, so a test drives it with a VirtualClock and Pump.
#pragma once

#include <cstdint>

#include "platform/core/win_types.h"
#include "platform/wnd/wnd_msg.h"

namespace plat {

// ---- messages -------------------------------------------------------------
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_CONTEXTMENU = 0x007B;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_CAPTURECHANGED = 0x0215;
constexpr UINT WM_MOUSEHOVER = 0x02A1;
constexpr UINT WM_MOUSELEAVE = 0x02A3;

// Mouse messages: wParam carries the buttons and keys held (after the
// press or release the message reports), lParam the client point
// (MAKELPARAM(x, y), read back signed with GET_X_LPARAM / GET_Y_LPARAM).
// WM_MOUSEWHEEL: wParam = MAKEWPARAM(keys, delta), lParam the screen point;
// a child that leaves it to DefWindowProcA passes it to its parent.
constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_RBUTTON = 0x0002;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;
constexpr WPARAM MK_MBUTTON = 0x0010;
constexpr int WHEEL_DELTA = 120;

constexpr int GET_X_LPARAM(LPARAM lp) { return static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lp))); }
constexpr int GET_Y_LPARAM(LPARAM lp) { return static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(lp))); }
constexpr int GET_WHEEL_DELTA_WPARAM(WPARAM wp) { return static_cast<int16_t>(HIWORD(wp)); }
constexpr WORD GET_KEYSTATE_WPARAM(WPARAM wp) { return LOWORD(wp); }
// A client or screen point as the mouse messages carry it.
constexpr LPARAM PointToLParam(POINT p) {
  return MAKELPARAM(static_cast<WORD>(p.x & 0xFFFF), static_cast<WORD>(p.y & 0xFFFF));
}

// WM_SETCURSOR: wParam the window under the pointer, lParam =
// MAKELPARAM(hit-test code, the mouse message that caused it).
constexpr WORD HTNOWHERE = 0;
constexpr WORD HTCLIENT = 1;

// Double clicks: the second press within this time (on the window layer's
// clock) and within this box around the first press, on the same window.
constexpr int64_t kDoubleClickMs = 500;
constexpr int32_t kDoubleClickBox = 4;  // SM_CXDOUBLECLK, SM_CYDOUBLECLK
// Hover: the pointer stays within this box for the hover time.
constexpr int32_t kHoverBox = 4;  // SM_CXMOUSEHOVER, SM_CYMOUSEHOVER

// ---- capture --------------------------------------------------------------
// While a window has the capture, every mouse message goes to it, wherever
// the pointer is (no WM_SETCURSOR then). Setting or releasing it sends
// WM_CAPTURECHANGED (lParam = the new capture window, 0 on release) to the
// window that loses it. A destroyed window loses it silently. SetCapture
// answers the previous capture window (0 for a handle that is not a window,
// nothing changed then).
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();

// ---- cursors --------------------------------------------------------------
// The standard cursors; LoadCursorA(0, id) answers the id itself (0 for
// one it does not know).
constexpr HCURSOR IDC_ARROW = 32512;
constexpr HCURSOR IDC_IBEAM = 32513;
constexpr HCURSOR IDC_WAIT = 32514;
constexpr HCURSOR IDC_CROSS = 32515;
constexpr HCURSOR IDC_UPARROW = 32516;
constexpr HCURSOR IDC_SIZENWSE = 32642;
constexpr HCURSOR IDC_SIZENESW = 32643;
constexpr HCURSOR IDC_SIZEWE = 32644;
constexpr HCURSOR IDC_SIZENS = 32645;
constexpr HCURSOR IDC_SIZEALL = 32646;
constexpr HCURSOR IDC_NO = 32648;
constexpr HCURSOR IDC_HAND = 32649;
HCURSOR LoadCursorA(void* instance, HCURSOR id);

// The cursor shown (process-wide); SetCursor answers the previous one and
// tells the backend (CursorChanged) on a change. DefWindowProcA answers
// WM_SETCURSOR over the client area with the class cursor (a child first
// asks its parent, which may answer TRUE to keep its own).
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

// The class cursor of the window's class (shared by every window of the
// class): GetClassLongA / SetClassLongA with GCL_HCURSOR (the previous
// value; 0 for a handle that is not a window or another index).
constexpr int GCL_HCURSOR = -12;
uint32_t GetClassLongA(HWND hwnd, int index);
uint32_t SetClassLongA(HWND hwnd, int index, uint32_t value);

// ---- hover and leave tracking ----------------------------------------------
constexpr DWORD TME_HOVER = 0x00000001;
constexpr DWORD TME_LEAVE = 0x00000002;
constexpr DWORD TME_QUERY = 0x40000000;
constexpr DWORD TME_CANCEL = 0x80000000;
constexpr DWORD HOVER_DEFAULT = 0xFFFFFFFF;
constexpr DWORD kHoverDefaultMs = 400;

struct TRACKMOUSEEVENT {
  DWORD cbSize = sizeof(TRACKMOUSEEVENT);
  DWORD dwFlags = 0;
  HWND hwndTrack = 0;
  DWORD dwHoverTime = HOVER_DEFAULT;
};

// One window is tracked at a time. TME_HOVER: WM_MOUSEHOVER (wParam the
// keys, lParam the client point) once the pointer has rested within the
// hover box over the window for the hover time; once per request.
// TME_LEAVE: WM_MOUSELEAVE when the pointer leaves the window's client
// area (posted at once when it is not over the window at the request);
// leaving ends all tracking. TME_CANCEL removes the flags given; TME_QUERY
// fills the record with the current request. FALSE for a bad record or a
// handle that is not a window.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* track);

// ---- window scroll bars -----------------------------------------------------
constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr int SB_CTL = 2;
constexpr int SB_BOTH = 3;

// WM_HSCROLL / WM_VSCROLL: wParam = MAKEWPARAM(code, 16-bit position for
// the thumb codes), lParam 0 for the window's own bars. The full 32-bit
// position of a thumb drag is the bar's nTrackPos (GetScrollInfo with
// SIF_TRACKPOS).
constexpr WORD SB_LINEUP = 0;
constexpr WORD SB_LINELEFT = 0;
constexpr WORD SB_LINEDOWN = 1;
constexpr WORD SB_LINERIGHT = 1;
constexpr WORD SB_PAGEUP = 2;
constexpr WORD SB_PAGELEFT = 2;
constexpr WORD SB_PAGEDOWN = 3;
constexpr WORD SB_PAGERIGHT = 3;
constexpr WORD SB_THUMBPOSITION = 4;
constexpr WORD SB_THUMBTRACK = 5;
constexpr WORD SB_TOP = 6;
constexpr WORD SB_LEFT = 6;
constexpr WORD SB_BOTTOM = 7;
constexpr WORD SB_RIGHT = 7;
constexpr WORD SB_ENDSCROLL = 8;

constexpr UINT SIF_RANGE = 0x0001;
constexpr UINT SIF_PAGE = 0x0002;
constexpr UINT SIF_POS = 0x0004;
constexpr UINT SIF_DISABLENOSCROLL = 0x0008;
constexpr UINT SIF_TRACKPOS = 0x0010;
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

struct SCROLLINFO {
  UINT cbSize = sizeof(SCROLLINFO);
  UINT fMask = 0;
  int32_t nMin = 0;
  int32_t nMax = 0;
  UINT nPage = 0;
  int32_t nPos = 0;
  int32_t nTrackPos = 0;
};

// Sets what fMask names of the bar (SB_HORZ or SB_VERT) and answers the
// position. The maximum is at least the minimum; the page is at most
// max - min + 1; the position lies within [min, max - max(page, 1) + 1]
// (all in 64-bit arithmetic, so any 32-bit range works). When the range or
// page is set, the bar shows exactly while the range exceeds the page
// (max - min >= page, and max > min); with SIF_DISABLENOSCROLL it stays
// shown. A bar that appears or goes takes its SM_CXVSCROLL / SM_CYHSCROLL
// from the client area (WM_SIZE follows). The backend hears of every
// change (ScrollBarChanged). 0 for a handle that is not a window or another
// bar.
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* info, BOOL redraw);
// Fills what fMask names; FALSE for a handle that is not a window, another
// bar or a null record.
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* info);
// SIF_POS alone; the previous position.
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);
int GetScrollPos(HWND hwnd, int bar);
// Shows or hides one bar or both (SB_BOTH) whatever the range says: the
// style's WS_HSCROLL / WS_VSCROLL, the client area and WM_SIZE follow.
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show);

// ---- injection --------------------------------------------------------------
enum class MouseAction {
  kMove,
  kLeftDown,
  kLeftUp,
  kRightDown,
  kRightUp,
  kMiddleDown,
  kMiddleUp,
  kWheel,  // `wheel` is the delta (WHEEL_DELTA per notch, positive away)
  kLeave,  // the pointer left every window (the point is not used)
};

// One mouse event at `point`, given in `window`'s client coordinates (0:
// screen coordinates). The target is the capture window when there is one,
// else the deepest visible window whose client area holds the point: the
// top-level windows and owned pop-ups are searched newest first, then
// their children, newest first; a disabled child passes the event to its
// parent, and a disabled top-level window takes nothing. `keys` adds
// MK_SHIFT / MK_CONTROL; the buttons come from what was injected before
// (and the key state of VK_LBUTTON... follows). Presses on a class with
// CS_DBLCLKS become WM_xBUTTONDBLCLK when they follow a press of the same
// button on the same window within kDoubleClickMs and kDoubleClickBox.
// Answers the window that got the message (0: none).
HWND InjectMouse(HWND window, MouseAction action, POINT point, WPARAM keys = 0, int wheel = 0);

// A key pressed or released: the key state, then WM_KEYDOWN / WM_KEYUP
// (wParam the key, lParam repeat count 1, bit 30 the previous state, bit
// 31 set on release) to the focus window. A character typed: WM_CHAR to
// the focus window. Both answer the window that got the message (0: none).
HWND InjectKey(int vk, bool down);
HWND InjectChar(BYTE ch);

// A scroll bar operation of the user: for the thumb codes the bar's track
// position becomes `pos`, held to the positions the bar takes (the window
// moves the bar itself, as for every code), then
// WM_HSCROLL / WM_VSCROLL with MAKEWPARAM(code, low 16 bits of pos) goes to
// the window. FALSE for a handle that is not a window or another bar.
BOOL InjectScroll(HWND hwnd, int bar, WORD code, int32_t pos = 0);

// Where the pointer was last injected (screen coordinates) and the window
// whose client area it is over (0: none). For tests and the backend.
POINT PointerPosition();
HWND PointerWindow();

// Clears the capture, tracking, buttons held, the double-click memory and
// the pointer (a backend's or a test's start).
void ResetInputState();

}  // namespace plat
