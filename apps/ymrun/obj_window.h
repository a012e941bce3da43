// ymrun's own windows (the frame and the view) are C++ objects behind
// windows of classes it registers: the object handed to CreateWindowExA as
// its parameter is attached when WM_CREATE arrives and sees every later
// message first; it detaches itself at WM_NCDESTROY.
#pragma once

#include "platform/wnd/wnd_msg.h"

namespace ymrun {

class ObjWindow : public plat::WndObject {
 public:
  ObjWindow() = default;
  ~ObjWindow() override;
  ObjWindow(const ObjWindow&) = delete;
  ObjWindow& operator=(const ObjWindow&) = delete;

  HWND Hwnd() const { return hwnd_; }

 protected:
  // Registers the class once (by name) and creates the window; 0 when the
  // window refused (WM_CREATE answered -1).
  HWND CreateObjWindow(const char* className, UINT classStyle, const char* title, DWORD style, const RECT& rect,
                       HWND parent, int32_t id);
  // Every message of the window, WM_CREATE included; true when handled.
  virtual bool OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
  // The window is gone (after WM_NCDESTROY); Hwnd() is 0 again.
  virtual void OnWindowGone() {}

 private:
  bool OnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) final;
  static LRESULT ClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  HWND hwnd_ = 0;
};

}  // namespace ymrun
