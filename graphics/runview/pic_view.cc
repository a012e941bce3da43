/*
 * Runs one picture window: messages become tick, paint, load and value requests on a picture the
 * view owns. Host requests arrive as records through WindowProc and HandleRequest, and picture
 * bytes go on through LoadPicData to ApplyLoad, which swaps the picture in and starts its objects.
 * Code that calls into the objects can cause further requests to this view, so a depth counter
 * marks such stretches, and loads arriving meanwhile queue until the outermost one ends. The
 * window's first message creates the view, and its last one deletes it.
 */
#include "graphics/runview/pic_view.h"

#include <cstring>
#include <span>
#include <utility>

#include "graphics/doc/draw_obj.h"
#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/doc/view_services.h"
#include "graphics/model/host_link.h"
#include "graphics/model/runtime_setup.h"
#include "graphics/model/windowed_obj.h"
#include "platform/gdi/dc.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd.h"

namespace {

// Every object of the picture in the view's order: layers from the last
// to the first, each layer's objects in list order.
template <class Fn>
void ForEachObject(CPicObj& pic, Fn&& fn) {
  for (auto layer = pic.layers.rbegin(); layer != pic.layers.rend(); ++layer) {
    for (auto& obj : (*layer)->objects) {
      if (obj) fn(*obj);
    }
  }
}

bool RectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

CPicView::CPicView(HWND hwnd) : hwnd_(hwnd) {}

CPicView::~CPicView() = default;

bool CPicView::OnMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  *result = WindowProc(msg, wParam, lParam);
  return true;
}

LRESULT CPicView::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case plat::WM_CREATE: {
      const LRESULT r = plat::DefWindowProcA(hwnd_, msg, wParam, lParam);
      OnCreate();
      return r;
    }
    case plat::WM_TIMER:
      // Timers with another id fall through to the default procedure.
      if (wParam != kViewTimerId) break;
      OnTick();
      return 0;
    case plat::WM_PAINT:
      OnPaint();
      return 0;
    // Claims the background is erased: Paint fills the whole clip itself, so a separate erase
    // would only flicker.
    case plat::WM_ERASEBKGND:
      return 1;
    case plat::WM_CLOSE:
      if (pic_) ReleaseWindows(*pic_);
      break;
    // The timer stops first, then the queued loads go before the picture does, so nothing is left
    // to start a new one.
    case plat::WM_DESTROY: {
      OnDestroy();
      const LRESULT r = plat::DefWindowProcA(hwnd_, msg, wParam, lParam);
      caches_.Clear();
      pending_.clear();
      DropPicture();
      return r;
    }
    case plat::WM_NCDESTROY: {
      const LRESULT r = plat::DefWindowProcA(hwnd_, msg, wParam, lParam);
      // The window's last message: the view goes with it.
      plat::SetWindowObject(hwnd_, nullptr);
      // No member may be touched after this; the result was saved in a local, and the window has
      // already let go of the object.
      delete this;
      return r;
    }
    case WM_HMIREQUEST: {
      HmiRequest* rec = HmiRequestFrom(wParam, lParam);
      if (rec != nullptr) HandleRequest(rec);
      return 0;
    }
    default:
      break;
  }
  return plat::DefWindowProcA(hwnd_, msg, wParam, lParam);
}

void CPicView::OnCreate() {
  timer_ = plat::SetTimer(hwnd_, kViewTimerId, kViewTickMs, nullptr);
}

void CPicView::OnDestroy() {
  if (timer_ != 0) plat::KillTimer(hwnd_, timer_);
  timer_ = 0;
}

void CPicView::HandleRequest(HmiRequest* rec) {
  // Acknowledged up front; the default case takes it back and leaves nResult as the sender set it,
  // so an unknown code can be told from a failed one.
  rec->dwAck = HMIREQ_ACK;
  switch (rec->nCode) {
    case PIC_SETHOST:
      // Keeps the low 32 bits, so a sign-extended argument such as 0xFFFFFFFF80000001 still gives
      // the handle 0x80000001.
      host_ = static_cast<HWND>(static_cast<uintptr_t>(rec->pArg) & 0xFFFFFFFFu);
      rec->nResult = 0;
      break;
    case PIC_LOADPICDATA: {
      const auto* block = reinterpret_cast<const PicDataBlock*>(rec->pArg);
      rec->nResult = block == nullptr ? 1 : LoadPicData(*block);
      break;
    }
    case PIC_SETZOOM:
      // The view stays at 100 % until it handles input and scrolling.
      rec->nResult = 0;
      break;
    case PICN_GOTOPIC:
    case PICN_POPUPPIC:
      Forward(*rec);
      rec->nResult = 0;
      break;
    case PIC_GETPICSIZE: {
      auto* size = reinterpret_cast<int32_t*>(rec->pArg);
      if (size != nullptr) {
        size[0] = pic_ ? extentCx_ : 0;
        size[1] = pic_ ? extentCy_ : 0;
      }
      rec->nResult = 0;
      break;
    }
    case PIC_GETTAGVAL:
    case PIC_GETTAGVARVAL: {
      const auto* block = reinterpret_cast<const HmiArgBlock*>(rec->pArg);
      if (block == nullptr) {
        rec->nResult = 1;
      } else if (rec->nCode == PIC_GETTAGVAL) {
        rec->nResult = GetTagVal(HmiSlotAsPtr<const char>(block->slot[0]), HmiSlotAsPtr<CBaseVal>(block->slot[1]));
      } else {
        rec->nResult =
            GetTagVarVal(HmiSlotAsPtr<const char>(block->slot[0]), HmiSlotAsPtr<CVarVal>(block->slot[1]));
      }
      break;
    }
    default:
      // PLG_EVENT included: plug-in events are routed once the view
      // handles input.
      rec->dwAck = 0;
      break;
  }
}

// Passes the request up under this view's own control id in place of the sender's, since the
// parent knows the view and not the objects inside it.
void CPicView::Forward(const HmiRequest& rec) {
  const int32_t id = plat::GetDlgCtrlID(hwnd_);
  NotifyHost(plat::GetParent(hwnd_), rec.nCode, rec.nReserved1, id, id, rec.pArg);
}

// The context points at the view's own dirty_ and transform_, so it must not outlive the view;
// areas the objects mark there are invalidated later by OnTick or ApplyLoad.
ObjContext CPicView::Context() {
  ObjContext ctx;
  ctx.picture = pic_.get();
  ctx.view = hwnd_;
  ctx.host = host_;
  ctx.dirtyRect = &dirty_;
  ctx.transform = &transform_;
  return ctx;
}

// When the outermost walk returns, a queued load may already have replaced the picture, so callers
// must not use object or picture pointers from before it.
template <class Fn>
void CPicView::Walk(Fn&& fn) {
  ++walkDepth_;
  fn();
  --walkDepth_;
  if (walkDepth_ == 0) RunPendingLoads();
}

void CPicView::RunPendingLoads() {
  while (!pending_.empty() && walkDepth_ == 0) {
    PendingLoad next = std::move(pending_.front());
    // The entry leaves the queue before it is applied, because ApplyLoad walks too and comes back
    // into this function.
    pending_.erase(pending_.begin());
    ApplyLoad(std::move(next));
  }
}

void CPicView::DropPicture() {
  if (!pic_) return;
  ReleaseWindows(*pic_);
  pic_.reset();
  pressed_ = nullptr;
}

// The bytes are read before returning, so the block need not outlive the call even when the load
// waits. A failed read still goes on with a null picture, which empties the view and takes the new
// host. Exactly 67,108,864 bytes are accepted, one more is refused.
int CPicView::LoadPicData(const PicDataBlock& block) {
  PendingLoad load;
  load.host = block.host;
  int rc = 0;
  if (block.bytes != nullptr && block.count > 0 && block.count <= kMaxPicBytes) {
    // The archive reads all or nothing: a stream that does not load leaves
    // no partly built picture behind.
    auto pic = std::make_unique<CPicObj>();
    if (LoadPicture(std::span<const uint8_t>(block.bytes, static_cast<size_t>(block.count)), pic.get())) {
      load.picture = std::move(pic);
    } else {
      rc = 1;
    }
  } else {
    rc = 1;
  }
  if (walkDepth_ > 0) {
    pending_.push_back(std::move(load));
  } else {
    ApplyLoad(std::move(load));
  }
  return rc;
}

// Old state goes first, then every object is attached before any is initialised, and windows are
// placed last. Init scripts wait until the parent has been told the view position.
void CPicView::ApplyLoad(PendingLoad load) {
  DropPicture();
  tick_ = 0;
  dirty_ = RECT{0, 0, 0, 0};
  pressed_ = nullptr;
  host_ = load.host;
  caches_.Clear();
  pic_ = std::move(load.picture);
  ++loadsApplied_;
  zoom_ = 1.0;
  originX_ = 0;
  originY_ = 0;
  transform_ = ViewTransform{zoom_, originX_, originY_};
  extentCx_ = 0;
  extentCy_ = 0;
  if (pic_) {
    pic_->GetExtent(&extentCx_, &extentCy_);
    Walk([this] {
      const ObjContext ctx = Context();
      CPicObj* pic = pic_.get();
      ForEachObject(*pic, [&](CDrawObj& o) { o.Attach(&ctx, kRunModeRun); });
      if (pic_.get() != pic) return;
      ForEachObject(*pic, [&](CDrawObj& o) { o.InitRun(&ctx); });
      if (pic_.get() != pic) return;
      // Counted first because the batch is opened with its size; a picture without windows opens
      // none.
      int windows = 0;
      ForEachWindowed(*pic, [&](IWindowedObj& w) { w.CountWindows(&windows); });
      if (windows > 0) {
        ViewServices& services = CurrentViewServices();
        void* batch = services.BeginPlaceWindows(windows);
        // The batch handle goes by address, so each call can hand a changed one to the next.
        ForEachWindowed(*pic, [&](IWindowedObj& w) { w.PlaceWindow(&batch); });
        services.EndPlaceWindows(batch);
      }
    });
  }
  SendViewPos();
  plat::InvalidateRect(hwnd_, nullptr, TRUE);
  if (pic_) {
    Walk([this] {
      CPicObj* pic = pic_.get();
      ForEachObject(*pic, [](CDrawObj& o) { o.RunInitScripts(); });
    });
    if (!RectEmpty(dirty_)) plat::InvalidateRect(hwnd_, &dirty_, TRUE);
  }
}

// The record lives on the stack, so its address is good only during the call. It is sent for an
// empty view too.
void CPicView::SendViewPos() {
  struct {
    double x, y;
    int32_t zoomPercent, zero;
  } pos{originX_ / zoom_, originY_ / zoom_, ZoomPercent(), 0};
  static_assert(sizeof pos == 24);
  const int32_t id = plat::GetDlgCtrlID(hwnd_);
  NotifyHost(plat::GetParent(hwnd_), PICN_VIEWPOS, 0, id, id, reinterpret_cast<intptr_t>(&pos));
}

void CPicView::OnTick() {
  // Kept in a local because a load applied during the walk sets tick_ back to 0.
  const unsigned tick = ++tick_;
  if (pic_) {
    const uint64_t loads = loadsApplied_;
    dirty_ = RECT{0, 0, 0, 0};
    Walk([this, tick] { pic_->FireTick(tick); });
    // A picture put in place by the walk starts its own count of ticks.
    if (loadsApplied_ != loads) return;
    if (!RectEmpty(dirty_)) plat::InvalidateRect(hwnd_, &dirty_, TRUE);
  }
  // Tick 4 gives 4 % 5 == 4, so the first refresh comes on the fourth tick and later ones 550 ms
  // apart.
  if (tick % kRefreshEvery == kRefreshEvery - 1) {
    int r = 0;
    // Run as a walk because the host may send a load while answering, and applying it at once
    // would clear the caches in mid-refresh.
    Walk([this, &r] {
      RefreshVarValues();
      r = RefreshNumValues();
    });
    // Only the numeric result counts: 31 shows the band, while another failure such as 5 still
    // means connected.
    const int connected = r != kNotConnected ? 1 : 0;
    if (connected != connected_) {
      connected_ = connected;
      plat::InvalidateRect(hwnd_, &kBandRect, TRUE);
    }
  }
}

int CPicView::GetTagVal(const char* name, CBaseVal* out) { return caches_.GetTagVal(host_, name, out); }

int CPicView::GetTagVarVal(const char* name, CVarVal* out) { return caches_.GetTagVarVal(host_, name, out); }

int CPicView::RefreshNumValues() { return caches_.RefreshNumValues(host_); }

int CPicView::RefreshVarValues() { return caches_.RefreshVarValues(host_); }

void CPicView::OnPaint() {
  plat::PAINTSTRUCT ps{};
  plat::Dc* dc = plat::BeginPaint(hwnd_, &ps);
  if (dc == nullptr) return;
  Paint(dc, ps.rcPaint);
  plat::EndPaint(hwnd_, &ps);
}

void CPicView::Paint(plat::Dc* dc, const RECT& clip) {
  if (RectEmpty(clip)) return;
  const COLORREF back = pic_ ? pic_->backColor : kViewBackground;
  const COLORREF oldBack = dc->SetBkColor(back);
  // Without a memory context, drawing goes straight to dc and the final copy is skipped.
  std::unique_ptr<plat::Dc> mem = dc->CreateCompatible(clip);
  plat::Dc* target = mem ? mem.get() : dc;
  target->FillSolidRect(clip, back);
  if (pic_) {
    // Counts by hand instead of using Walk, which would apply queued loads on return, before the
    // band is drawn and the buffer copied. They run at the end, unless this paint is itself inside
    // a walk; then the outer walk runs them.
    ++walkDepth_;  // an object's drawing must not see its picture replaced
    pic_->Paint(target, transform_);
    --walkDepth_;
  }
  if (connected_ == 0) {
    const COLORREF oldText = target->SetTextColor(kBandTextColor);
    const COLORREF oldBand = target->SetBkColor(kBandBackColor);
    const int oldMode = target->SetBkMode(plat::OPAQUE);
    target->TextOut(0, 0, kBandText);
    target->SetBkMode(oldMode);
    target->SetBkColor(oldBand);
    target->SetTextColor(oldText);
  }
  dc->SetBkColor(oldBack);
  if (mem) {
    plat::BitBlt(dc, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top, mem.get(), clip.left,
                 clip.top, plat::SRCCOPY);
  }
  if (walkDepth_ == 0) RunPendingLoads();
}

CPicView* PicViewOf(HWND hwnd) { return dynamic_cast<CPicView*>(plat::GetWindowObject(hwnd)); }

LRESULT PicRunWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A window that already has an object gets default handling here, so a second view is never made
  // for it.
  if (plat::GetWindowObject(hwnd) != nullptr) return plat::DefWindowProcA(hwnd, msg, wParam, lParam);
  // The window's first message: its view is made and takes this message
  // and every later one.
  auto* view = new CPicView(hwnd);
  // Attached before the message is handled, so messages sent meanwhile find this view. The view
  // frees itself on WM_NCDESTROY.
  plat::SetWindowObject(hwnd, view);
  return view->WindowProc(msg, wParam, lParam);
}

BOOL RegisterPicRunClass() {
  // Comes before registration so that no window of the class can exist without the run time; it
  // stays in place even if registration fails.
  InstallPictureRuntime();
  plat::WNDCLASSA wc{};
  wc.style = plat::CS_GLOBALCLASS | plat::CS_DBLCLKS;
  wc.background = kViewBackground;
  wc.lpfnWndProc = PicRunWndProc;
  wc.lpszClassName = kPicRunClass;
  return plat::RegisterClassA(&wc) != 0 ? TRUE : FALSE;
}

BOOL UnregisterPicRunClass() { return plat::UnregisterClassA(kPicRunClass); }
