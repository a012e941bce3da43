// The display behind the window table. Headless there is none: windows,
// timers and painting work all the same (painting into recording contexts),
// nothing reaches a screen. A display backend (the Qt bridge) installs
// itself here, mirrors the windows it is told about and calls Pump from
// its own event loop.
//
// Every call comes without a lock of the window layer held, so the backend
// may read the window (GetWindowRect, GetClientRect, GetWindowTextString,
// GetWindowLongA ...). QueueWoken may come from any thread; the others come
// on the window's thread.
#pragma once

#include "platform/core/win_types.h"
#include "platform/gdi/dc.h"

namespace plat {

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // After the window entered the table, before WM_CREATE (its parent or
  // owner, when it has one, was announced before it).
  virtual void WindowCreated(HWND) {}
  // After WM_NCDESTROY, children before their parents.
  virtual void WindowDestroyed(HWND) {}
  // WS_VISIBLE changed (also at creation with WS_VISIBLE).
  virtual void WindowShown(HWND, bool /*visible*/) {}
  // Moved or resized (read GetWindowRect / GetClientRect).
  virtual void WindowPlaced(HWND) {}
  // Text, style, check state, pushed look, enabled, read-only or font.
  virtual void WindowChanged(HWND) {}
  // Something was invalidated: schedule a WM_PAINT (Pump sends it too).
  virtual void UpdatePending(HWND) {}
  // A message was posted, a timer set or killed, or a quit asked for, to
  // some thread: run Pump there soon and look at NextTimerDueMs again.
  virtual void QueueWoken() {}
  // The desktop in screen coordinates.
  virtual RECT DesktopRect() { return {0, 0, 1280, 800}; }
  // The context BeginPaint hands out over `clip` (client coordinates); null:
  // a recording context (as headless). The backend's context keeps its own
  // clip box; BeginPaint sets it to `clip` as well.
  virtual Dc* BeginPaintDc(HWND, const RECT& /*clip*/) { return nullptr; }
  // EndPaint hands a context of BeginPaintDc back.
  virtual void EndPaintDc(HWND, Dc*, const RECT& /*clip*/) {}
  // SetCursor changed the cursor; `over` is the window the pointer was last
  // injected over (0: none).
  virtual void CursorChanged(HWND /*over*/, uint32_t /*cursor*/) {}
  // The window's scroll bar (SB_HORZ, SB_VERT) changed: range, page,
  // position or shown (read GetScrollInfo and the style's WS_HSCROLL /
  // WS_VSCROLL).
  virtual void ScrollBarChanged(HWND, int /*bar*/) {}
  // SetCapture / ReleaseCapture: the window with the capture now (0: none).
  virtual void CaptureChanged(HWND /*capture*/) {}
};

// Installs the process-wide backend (null: headless); it must outlive its
// installation.
void SetWindowBackend(WindowBackend* backend);
WindowBackend* GetWindowBackend();

}  // namespace plat
