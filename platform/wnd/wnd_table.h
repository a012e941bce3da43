// The process-wide window table behind wnd.h and wnd_msg.h. Internal to
// the library: one lock guards the table and is never held while a message
// is delivered, so handlers may create, change and destroy windows.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/safe_lock.h"
#include "platform/core/win_types.h"
#include "platform/wnd/wnd_msg.h"

namespace plat::detail {

// Which built-in behaviour a class has.
enum class BuiltinKind { kNone, kButton, kEdit };

struct ClassRec {
  std::string name;
  WNDPROC proc = nullptr;
  BuiltinKind kind = BuiltinKind::kNone;
  UINT style = 0;
  COLORREF background = kNoBackground;
  // The class cursor; changed through any window of the class (under the
  // table lock, hence mutable in a record the windows point to as const).
  mutable HCURSOR cursor = 0;
  // Unregistered records stay (windows point at them) but are not found.
  bool gone = false;
};

struct WindowRec {
  HWND parent = 0;
  std::vector<HWND> children;  // creation order
  HWND owner = 0;              // owned pop-ups: the top-level owner
  std::vector<HWND> owned;     // the pop-ups this window owns
  // The window rectangle: in the parent's client coordinates, in screen
  // coordinates for windows without a parent. The client area is inside
  // the frame the style asks for (FrameOf).
  RECT rect{};
  // The client size last told with WM_SIZE (-1: not yet).
  int32_t toldCx = -1, toldCy = -1;
  RECT update{};
  bool hasUpdate = false;
  bool erase = false;

  const ClassRec* cls = nullptr;  // classes are never unregistered
  DWORD style = 0;
  DWORD exStyle = 0;
  int32_t id = 0;
  std::string text;  // GBK
  bool hasFont = false;
  LOGFONTA font{};
  WndObject* object = nullptr;
  std::thread::id thread;

  // The window's own scroll bars (SB_HORZ, SB_VERT).
  struct ScrollBar {
    int32_t min = 0, max = 0;
    UINT page = 0;
    int32_t pos = 0, trackPos = 0;
  };
  ScrollBar bars[2];

  // Buttons: check state and pushed look.
  int32_t check = 0;
  bool pushed = false;

  int depth = 0;            // messages being delivered to this window now
  bool destroying = false;  // WM_DESTROY / WM_NCDESTROY under way
  bool destroyPending = false;
};

// The one lock of the table, the classes and the focus.
extern QEL::CMutex g_tableLock;
std::unordered_map<HWND, WindowRec>& Table() REQUIRES(g_tableLock);
WindowRec* Find(HWND hwnd) REQUIRES(g_tableLock);
// Null for an unknown name; the built-in classes are always there.
const ClassRec* FindClass(const char* name) REQUIRES(g_tableLock);

// Creates the record; 0 when the parent is given but is not a live window.
HWND NewWindow(HWND parent, const RECT& rect, const ClassRec* cls) REQUIRES(g_tableLock);

// The built-in class procedures.
LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// WM_COMMAND with (id, code) from a control to its parent.
void NotifyParent(HWND control, WORD code);

int32_t RectWidth(const RECT& r);
int32_t RectHeight(const RECT& r);

// SetWindowLongA's change of a word; the previous value.
LONG SetLong(WindowRec* w, int index, LONG value) REQUIRES(g_tableLock);

// The fixed system metrics.
constexpr int32_t kScrollBar = 17;
constexpr int32_t kCaptionCy = 23;
constexpr int32_t kBorderCx = 1;
constexpr int32_t kBorderCy = 1;
constexpr int32_t kFrameCx = 4;
constexpr int32_t kFrameCy = 4;

// Adds the rectangle (client coordinates, null: all) to the update area;
// false when nothing of it lies in the client area.
bool AddUpdate(WindowRec* w, const RECT* rect, bool erase) REQUIRES(g_tableLock);

// The frame thickness on each side that the style asks for.
RECT FrameOf(DWORD style);
// The client rectangle (0, 0, width, height) of a window record.
RECT ClientOf(const WindowRec& w);
// The screen position of the window's client origin.
POINT ClientOriginOnScreen(HWND hwnd) REQUIRES(g_tableLock);
// Whether the window and every parent up to its top-level window are
// visible.
bool VisibleChain(HWND hwnd) REQUIRES(g_tableLock);

// ---- input (wnd_input.cc) ----
// A window leaves the table: it no longer has the capture, the tracking or
// the pointer.
void ForgetInputWindow(HWND hwnd) REQUIRES(g_tableLock);
// DefWindowProcA's handling of the input messages; false for another
// message.
bool DefInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

// ---- the message loop's side (msg_loop.cc) ----
// Delivery of one message on this thread: handlers are numbered, so that a
// message posted from inside one waits until it has returned.
void EnterHandler();
void LeaveHandler();
// Timers and posted messages of a window that is gone; the window's thread.
void DropQueued(HWND hwnd, std::thread::id thread);
// Wakes the thread's loop (something to repaint).
void WakeThread(std::thread::id thread);

// ---- painting (wnd_paint.cc) ----
// Sends WM_PAINT to the windows of this thread that are visible and have
// something to repaint, parents first; the number sent.
size_t PaintPending();

}  // namespace plat::detail
