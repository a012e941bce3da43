/*
 * Ties a window's lifetime to a C++ object in both directions. Creation passes the object through
 * CreateWindowExA to ClassProc, which stores the handle and attaches the object; later messages
 * come in through OnMessage. Whichever side ends first clears hwnd_ and the attachment.
 */
#include "apps/ymrun/obj_window.h"

namespace ymrun {

ObjWindow::~ObjWindow() {
  if (hwnd_ != 0 && plat::IsWindow(hwnd_)) {
    const HWND h = hwnd_;
    // Detached first: the derived part is already destroyed, so a message from DestroyWindow must
    // not reach the pure virtual OnWindowMessage.
    plat::SetWindowObject(h, nullptr);
    hwnd_ = 0;
    plat::DestroyWindow(h);
  }
}

HWND ObjWindow::CreateObjWindow(const char* className, UINT classStyle, const char* title, DWORD style,
                                const RECT& rect, HWND parent, int32_t id) {
  if (!plat::IsClassRegistered(className)) {
    plat::WNDCLASSA wc{};
    wc.style = classStyle;
    wc.lpfnWndProc = &ObjWindow::ClassProc;
    wc.lpszClassName = className;
    plat::RegisterClassA(&wc);
  }
  const HWND h = plat::CreateWindowExA(0, className, title, style, rect.left, rect.top, rect.right - rect.left,
                                       rect.bottom - rect.top, parent, id, this);
  // WM_CREATE may have stored a handle before the window was refused.
  if (h == 0) hwnd_ = 0;
  return h;
}

LRESULT ObjWindow::ClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == plat::WM_CREATE && lParam != 0) {
    const auto* cs = reinterpret_cast<const plat::CREATESTRUCTA*>(lParam);
    auto* self = static_cast<ObjWindow*>(cs->lpCreateParams);
    if (self != nullptr) {
      self->hwnd_ = hwnd;
      plat::SetWindowObject(hwnd, self);
      LRESULT result = 0;
      if (self->OnWindowMessage(msg, wParam, lParam, &result)) return result;
    }
  }
  return plat::DefWindowProcA(hwnd, msg, wParam, lParam);
}

bool ObjWindow::OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (hwnd != hwnd_) return false;
  // Not passed to OnWindowMessage; hwnd_ is already 0 when OnWindowGone runs.
  if (msg == plat::WM_NCDESTROY) {
    plat::SetWindowObject(hwnd, nullptr);
    hwnd_ = 0;
    OnWindowGone();
    return false;
  }
  return OnWindowMessage(msg, wParam, lParam, result);
}

}  // namespace ymrun
