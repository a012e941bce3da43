// The test stand-in for a picture's host (or view) window: a plain window
// on the window layer whose object answers WM_HMIREQUEST. Tests derive
// from it and answer the decoded records from their own tables; the window
// is made with the object and goes with it.
#pragma once

#include "graphics/protocol/hmi_request.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace reqwin {

class RequestWindow : public plat::WndObject {
 public:
  explicit RequestWindow(const RECT& area = RECT{0, 0, 400, 300}) {
    hwnd = plat::CreatePlainWindow(0, area);
    plat::SetWindowObject(hwnd, this);
  }
  ~RequestWindow() override {
    plat::SetWindowObject(hwnd, nullptr);
    plat::DestroyWindow(hwnd);
  }
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg == WM_HMIREQUEST) {
      *result = OnRawRequest(w, l);
      return true;
    }
    return OnOtherMessage(msg, w, l, result);
  }

  HWND hwnd = 0;

 protected:
  // The message as it came; by default the record is decoded and handed to
  // OnRequest (a wParam that is not its guarded address is left alone).
  // The message's result.
  virtual LRESULT OnRawRequest(WPARAM w, LPARAM l) {
    HmiRequest* rec = HmiRequestFrom(w, l);
    if (rec != nullptr) OnRequest(*rec);
    return 0;
  }
  virtual void OnRequest(HmiRequest&) {}
  // Any other message; false hands it to the default procedure.
  virtual bool OnOtherMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }
};

}  // namespace reqwin
