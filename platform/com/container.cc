/*
 * Creates a control by class id, ties it to a window, and runs property pages in a frame. A
 * ControlSite holds one control at a time: CreateControl makes a window and passes it to
 * AttachControl, which creates the control and tells it the window; Destroy undoes this.
 * OleCreatePropertyFrame creates the pages, activates them in a frame window and lets the
 * installed hook choose between OK and cancel. That hook is shared by all callers, so a lock
 * guards it.
 */
#include "platform/com/container.h"

#include <cstdio>

#include "common/safe_lock.h"
#include "common/gbk.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/wnd_msg.h"

namespace plat::com {
namespace {

constexpr const char* kSiteClass = "QelControlSite";

LRESULT SiteProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

QEL::CMutex g_frameHookLock;
PropertyFrameHook g_frameHook GUARDED_BY(g_frameHookLock);

// The frame's page area, in frame coordinates.
constexpr RECT kPageRect{8, 30, 408, 330};
// The page area is 400 by 300, which leaves 8 at either side, 30 above and 50 below it.
constexpr RECT kFrameRect{0, 0, 416, 380};

}  // namespace

ControlSite::~ControlSite() { Destroy(); }

const char* ControlSiteClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA wc;
    wc.lpfnWndProc = SiteProc;
    wc.lpszClassName = kSiteClass;
    RegisterClassA(&wc);
  });
  return kSiteClass;
}

HRESULT ControlSite::CreateControl(const CLSID& clsid, const char* windowName, DWORD style,
                                   const RECT& rect, HWND parent, int32_t id) {
  Destroy();
  // The class is looked at first: an unknown control gets no window at all.
  if (!IsClassRegistered(clsid)) return REGDB_E_CLASSNOTREG;
  HWND hwnd = CreateWindowExA(0, ControlSiteClass(), windowName != nullptr ? windowName : "",
                              style, rect.left, rect.top, rect.right - rect.left,
                              rect.bottom - rect.top, parent, id, nullptr);
  if (hwnd == 0) return E_FAIL;
  // AttachControl runs Destroy again, but hwnd is not stored in the site yet, so the new window
  // survives that.
  HRESULT hr = AttachControl(clsid, hwnd);
  if (FAILED(hr)) {
    DestroyWindow(hwnd);
    return hr;
  }
  // Set only now, because AttachControl marks the window as the caller's.
  ownsWindow_ = true;
  return S_OK;
}

HRESULT ControlSite::AttachControl(const CLSID& clsid, HWND hwnd) {
  Destroy();
  if (!IsWindow(hwnd)) return E_INVALIDARG;
  // Held in a local until creation succeeds, so a failure leaves the site empty.
  ComPtr<IUnknown> control;
  HRESULT hr = CoCreateInstance(clsid, IUnknown::iid, control.OutVoid());
  if (FAILED(hr)) return hr;
  control_ = std::move(control);
  hwnd_ = hwnd;
  ownsWindow_ = false;
  clsid_ = clsid;
  if (auto w = control_.As<IControlWindow>()) w->SetWindow(hwnd_);
  return S_OK;
}

void ControlSite::Destroy() {
  // The control hears of the loss while its window still exists; the window goes next and the
  // reference last.
  if (control_) {
    if (auto w = control_.As<IControlWindow>()) w->SetWindow(0);
  }
  if (hwnd_ != 0 && ownsWindow_) DestroyWindow(hwnd_);
  hwnd_ = 0;
  ownsWindow_ = false;
  control_.Reset();
  clsid_ = CLSID{};
}

PropertyFrameHook SetPropertyFrameHook(PropertyFrameHook hook) {
  QEL::CSafeLock lock(&g_frameHookLock);
  PropertyFrameHook old = std::move(g_frameHook);
  g_frameHook = std::move(hook);
  return old;
}

}  // namespace plat::com

namespace plat {

HRESULT OleCreatePropertyFrame(HWND owner, UINT /*x*/, UINT /*y*/, const char* caption,
                               ULONG objectCount, IUnknown** objects, ULONG pageCount,
                               const CLSID* pages, LCID /*lcid*/, DWORD /*reserved*/,
                               void* /*reserved2*/) {
  if ((objectCount != 0 && objects == nullptr) || (pageCount != 0 && pages == nullptr)) {
    return E_POINTER;
  }
  if (pageCount == 0) return E_INVALIDARG;
  std::vector<ComPtr<IPropertyPage>> made;
  for (ULONG i = 0; i < pageCount; ++i) {
    ComPtr<IPropertyPage> page;
    HRESULT hr = CoCreateInstance(pages[i], IPropertyPage::iid, page.OutVoid());
    if (FAILED(hr)) return hr;
    hr = page->SetObjects(objectCount, objects);
    if (FAILED(hr)) return hr;
    made.push_back(std::move(page));
  }
  com::PropertyFrame frame;
  frame.owner = owner;
  frame.caption = caption != nullptr ? caption : "";
  frame.window = CreatePlainWindow(0, com::kFrameRect);
  if (frame.window == 0) return E_FAIL;
  HRESULT hr = S_OK;
  // A failed activation does not end the loop: the hook is then skipped, but all pages still reach
  // the cleanup below.
  for (auto& page : made) {
    HRESULT a = page->Activate(frame.window, com::kPageRect, TRUE);
    if (FAILED(a)) hr = a;
    frame.pages.push_back(page.Get());
  }
  if (SUCCEEDED(hr)) {
    com::PropertyFrameHook hook;
    {
      // The hook is copied under the lock and called outside it, so a hook may itself call
      // SetPropertyFrameHook without deadlock.
      QEL::CSafeLock lock(&com::g_frameHookLock);
      hook = com::g_frameHook;
    }
    int answer = IDCANCEL;
    if (hook) {
      answer = hook(frame);
    } else {
      std::fprintf(stderr, "[%s] property pages need a display; closed unchanged\n",
                   GbkToUtf8(frame.caption).c_str());
    }
    if (answer == IDOK) {
      for (auto& page : made) {
        if (page->IsPageDirty() != S_OK) continue;
        HRESULT a = page->Apply();
        if (FAILED(a)) {
          hr = a;
          // Pages applied before the failing one keep their changes; later ones are not applied.
          break;
        }
      }
    }
  }
  // Runs after OK, cancel and failure alike, and before the frame window that holds the page
  // dialogs is destroyed.
  for (auto& page : made) {
    page->Deactivate();
    page->SetObjects(0, nullptr);
  }
  DestroyWindow(frame.window);
  return hr;
}

}  // namespace plat
