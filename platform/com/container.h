// Hosting controls: the window object that creates a control of the class
// table together with a child window under the view, and the property
// frame that runs a control's pages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/com/ole_ifaces.h"

// Told about the window the container made for it (and 0 before that
// window goes), so that a control can invalidate and size itself.
struct IControlWindow : IUnknown {
  static constexpr IID iid = MakeOwnIid(9);
  virtual void SetWindow(HWND hwnd) = 0;
};

namespace plat::com {

// One hosted control and its window. Not copyable; destroying it destroys
// the window and lets the control go.
class ControlSite {
 public:
  ControlSite() = default;
  ~ControlSite();
  ControlSite(const ControlSite&) = delete;
  ControlSite& operator=(const ControlSite&) = delete;

  // Creates the control of clsid and a child window of `parent` with the
  // name, style, rectangle (parent coordinates) and id. REGDB_E_CLASSNOTREG
  // for a class the table lacks, E_FAIL when the window cannot be made;
  // nothing is left behind on failure.
  HRESULT CreateControl(const CLSID& clsid, const char* windowName, DWORD style,
                        const RECT& rect, HWND parent, int32_t id);
  // Creates the control of clsid for a window the caller made (of the
  // class ControlSiteClass()) and keeps; Destroy then lets the control go
  // and leaves the window to the caller.
  HRESULT AttachControl(const CLSID& clsid, HWND hwnd);
  void Destroy();

  HWND Handle() const { return hwnd_; }
  const CLSID& ClassId() const { return clsid_; }
  // The control's IUnknown; null without one. No reference is added.
  IUnknown* Control() const { return control_.Get(); }
  template <class I>
  ComPtr<I> Query() const {
    return control_.template As<I>();
  }

 private:
  ComPtr<IUnknown> control_;
  HWND hwnd_ = 0;
  bool ownsWindow_ = false;
  CLSID clsid_{};
};

// The window class of control sites (registered on first use).
const char* ControlSiteClass();

// What the property frame shows while it runs.
struct PropertyFrame {
  HWND owner = 0;
  std::string caption;  // GBK
  HWND window = 0;      // the frame; each page's dialog is a child of it
  std::vector<IPropertyPage*> pages;
};

// Runs the frame modally (a display backend shows it; a test drives the
// pages' dialogs) and answers IDOK or IDCANCEL. Headless, without a hook,
// the frame is written to stderr and cancelled.
using PropertyFrameHook = std::function<int(const PropertyFrame& frame)>;
PropertyFrameHook SetPropertyFrameHook(PropertyFrameHook hook);

}  // namespace plat::com

namespace plat {

// Creates the pages (from the class table), gives them the objects, shows
// them in a modal frame owned by `owner` and, when the user confirms,
// applies every page with changes. S_OK once the frame was shown (also when
// it was cancelled); the failure of a page that cannot be created or
// applied otherwise. The caption is GBK.
HRESULT OleCreatePropertyFrame(HWND owner, UINT x, UINT y, const char* caption, ULONG objectCount,
                               IUnknown** objects, ULONG pageCount, const CLSID* pages,
                               LCID lcid, DWORD reserved, void* reserved2);

}  // namespace plat
