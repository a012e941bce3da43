/*
 * Runs a project's pictures in a child window: one control fills the view, and pop-ups open as
 * windows of their own. LoadProject readies the tags and the client library, Create then makes the
 * window, and its WM_CREATE step makes the control. Requests come back as WM_HMIREQUEST: data
 * services go to the dispatcher with api_ and prj_, a change of picture is posted and done later,
 * and a pop-up is opened at once.
 */
#include "apps/ymrun/pic_run_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "apps/ymrun/ymrun_paths.h"
#include "graphics/host/host_dispatch.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_msg.h"

namespace ymrun {

namespace {

constexpr const char* kViewClass = "YmrunPicRunView";
// Without WS_VISIBLE, so a pop-up stays unseen until it has been loaded and placed.
constexpr DWORD kPopupStyle =
    plat::WS_POPUP | plat::WS_CLIPCHILDREN | plat::WS_CAPTION | plat::WS_SYSMENU | plat::WS_THICKFRAME;
// Captions are shown, not used as names; longer ones are cut.
constexpr size_t kMaxCaptionBytes = 511;

PopupMetrics SystemPopupMetrics() {
  PopupMetrics m;
  m.frameX = plat::GetSystemMetrics(plat::SM_CXFRAME);
  m.frameY = plat::GetSystemMetrics(plat::SM_CYFRAME);
  m.borderX = plat::GetSystemMetrics(plat::SM_CXBORDER);
  m.borderY = plat::GetSystemMetrics(plat::SM_CYBORDER);
  m.vscrollX = plat::GetSystemMetrics(plat::SM_CXVSCROLL);
  m.hscrollY = plat::GetSystemMetrics(plat::SM_CYHSCROLL);
  m.captionY = plat::GetSystemMetrics(plat::SM_CYCAPTION);
  return m;
}

}  // namespace

CPicRunView::~CPicRunView() {
  // Pop-ups go first, since they use this view as the host for their data.
  popups_.clear();
  run_.Destroy();
  // The worker ends before the windows' objects go (the wrapper's own
  // destructor would too; doing it here keeps the order plain).
  api_.StopWorker();
}

bool CPicRunView::LoadProject(const std::string& path, const std::string& clientLib) {
  if (path.empty() || prj_.LoadFile(path) != 0) return false;
  // The value table is built from the loaded tags, and the worker starts last, once the library
  // and the connections are in place.
  prj_.values.Build(prj_.tags);
  // The library from the given path first: Load then finds it loaded and
  // only takes the project's connections.
  if (api_.LoadLib(clientLib.c_str()) != 1) return false;
  if (api_.Load(&prj_.connections) != 1) return false;
  api_.StartWorker();
  return true;
}

bool CPicRunView::Create(HWND frame, const RECT& rect, int32_t id, const std::string& moduleFolder) {
  std::string why;
  // The control's module must be in before the window is made, as WM_CREATE already creates the
  // control.
  if (!LoadRunModule(moduleFolder, &why)) {
    fprintf(stderr, "ymrun: %s\n", why.c_str());
    return false;
  }
  return CreateObjWindow(kViewClass, plat::CS_DBLCLKS | plat::CS_HREDRAW | plat::CS_VREDRAW, "",
                         plat::WS_CHILD | plat::WS_VISIBLE | plat::WS_BORDER, rect, frame, id) != 0;
}

bool CPicRunView::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (msg) {
    case plat::WM_CREATE: {
      RECT client{};
      plat::GetClientRect(Hwnd(), &client);
      if (!run_.Create("", plat::WS_CHILD | plat::WS_VISIBLE | plat::WS_CLIPCHILDREN, client, Hwnd(), kRunCtrlId)) {
        *result = -1;
        return true;
      }
      run_.SetHost(Hwnd());
      *result = 0;
      return true;
    }
    case plat::WM_SIZE:
      if (run_.Alive())
        plat::MoveWindow(run_.Hwnd(), 0, 0, plat::LOWORD(static_cast<uintptr_t>(lParam)),
                         plat::HIWORD(static_cast<uintptr_t>(lParam)), TRUE);
      *result = 0;
      return true;
    // Draws nothing, but BeginPaint and EndPaint must run to validate the area; otherwise WM_PAINT
    // would keep coming.
    case plat::WM_PAINT: {
      plat::PAINTSTRUCT ps{};
      plat::BeginPaint(Hwnd(), &ps);
      plat::EndPaint(Hwnd(), &ps);
      *result = 0;
      return true;
    }
    case plat::WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_HMIREQUEST:
      *result = OnHmiRequest(wParam, lParam);
      return true;
    case kNavigateMsg:
      // Two requests before this message is handled overwrite pending_: the first message loads
      // the later name, the second finds pending_ empty. current_ changes only after a successful
      // load, so a picture that failed can be asked for again.
      if (!pending_.empty()) {
        const std::string name = pending_;
        if (LoadPicFile(name)) current_ = name;
        pending_.clear();
      }
      *result = 0;
      return true;
    default:
      return false;
  }
}

LRESULT CPicRunView::OnHmiRequest(WPARAM wParam, LPARAM lParam) {
  HmiRequest* rec = HmiRequestFrom(wParam, lParam);
  if (rec == nullptr) return 0;
  const int32_t code = rec->nCode;
  if (IsHostServiceCode(code)) {
    HostContext ctx{&api_, &prj_};
    DispatchHostRequest(ctx, wParam, lParam);
    if (code == HSV_READREAL && rec->dwAck == HMIREQ_ACK && rec->nResult == 0) ++goodReads_;
    return 0;
  }
  switch (code) {
    case PICN_VIEWPOS:
      break;
    case PICN_GOTOPIC:
      Navigate(reinterpret_cast<const char*>(rec->pArg));
      break;
    case PICN_POPUPPIC:
      OpenPopup(reinterpret_cast<const HmiArgBlock*>(rec->pArg));
      break;
    default:
      rec->dwAck = 0;
      return 0;
  }
  rec->nResult = 0;
  rec->dwAck = HMIREQ_ACK;
  return 0;
}

bool CPicRunView::LoadPicFile(const std::string& gbkName) {
  std::vector<uint8_t> bytes;
  if (!ReadPictureFile(PicturePath(pictureFolder_, gbkName), &bytes)) return false;
  ++loads_;
  return run_.LoadPicData(Hwnd(), bytes) == 0;
}

// Only notes the name and posts a message, so the load happens after the requesting call has
// returned and the running picture is not replaced in the middle of its own request. An empty name
// or the current picture is ignored.
void CPicRunView::Navigate(const char* gbkName) {
  std::string name;
  if (!TakeName(gbkName, &name) || name.empty()) return;
  if (name == current_) return;
  pending_ = name;
  plat::PostMessageA(Hwnd(), kNavigateMsg, 0, 0);
}

// Slots 0 to 5 hold name, caption, x, y, width and height. Every path returns 0, so a caller
// cannot tell a failure from an opened pop-up.
int CPicRunView::OpenPopup(const HmiArgBlock* block) {
  if (block == nullptr || Hwnd() == 0) return 0;
  std::string name;
  if (!TakeName(HmiSlotAsPtr<const char>(block->slot[0]), &name)) return 0;
  std::vector<uint8_t> bytes;
  if (!ReadPictureFile(PicturePath(pictureFolder_, name), &bytes)) return 0;
  std::string caption;
  // strnlen looks at no more than 511 bytes, which cuts a longer caption; a null slot leaves it
  // empty.
  if (const char* c = HmiSlotAsPtr<const char>(block->slot[1])) caption.assign(c, strnlen(c, kMaxCaptionBytes));
  PopupRequest req;
  req.x = HmiSlotAsInt(block->slot[2]);
  req.y = HmiSlotAsInt(block->slot[3]);
  req.cx = HmiSlotAsInt(block->slot[4]);
  req.cy = HmiSlotAsInt(block->slot[5]);

  PrunePopups();
  auto pop = std::make_unique<CWinPicPop>();
  // Owned by the frame: the pop-up's own navigation and pop-up requests go
  // there, its data requests to this view (its host).
  const HWND owner = plat::GetParent(Hwnd()) != 0 ? plat::GetParent(Hwnd()) : Hwnd();
  if (!pop->Create(caption.c_str(), kPopupStyle, RECT{}, owner, 0)) return 0;
  pop->SetHost(Hwnd());
  pop->LoadPicData(Hwnd(), bytes);

  int32_t picCx = 0, picCy = 0;
  // The picture's own size is fetched only when a requested side is zero or negative: a cx of -1
  // becomes 0 in the max. Otherwise picCx and picCy stay 0.
  if (std::max(req.cx, 0) == 0 || std::max(req.cy, 0) == 0) pop->GetPicSize(&picCx, &picCy);
  RECT client{};
  plat::GetClientRect(Hwnd(), &client);
  RECT desktop{};
  plat::GetWindowRect(plat::GetDesktopWindow(), &desktop);
  const RECT r = PlacePopup(req, picCx, picCy, SystemPopupMetrics(), client.right, client.bottom, desktop);
  plat::SetWindowPos(pop->Hwnd(), 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     plat::SWP_NOZORDER | plat::SWP_NOACTIVATE);
  plat::ShowWindow(pop->Hwnd(), plat::SW_SHOW);
  popups_.push_back(std::move(pop));
  return 0;
}

// A closed pop-up keeps its object in popups_ until this runs, which happens before a new one is
// created and before the list is read.
void CPicRunView::PrunePopups() {
  popups_.erase(std::remove_if(popups_.begin(), popups_.end(), [](const auto& p) { return !p->Alive(); }),
                popups_.end());
}

std::vector<HWND> CPicRunView::Popups() {
  PrunePopups();
  std::vector<HWND> out;
  for (const auto& p : popups_) out.push_back(p->Hwnd());
  return out;
}

}  // namespace ymrun
