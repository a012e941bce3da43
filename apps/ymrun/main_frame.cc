/*
 * Builds the picture view inside the frame's own creation and afterwards passes size, focus and
 * picture requests on to it. Create enters OnCreate through WM_CREATE before it returns, so state_
 * already tells how the settings and the project came out. view_ stays null until the view's
 * window exists, and the message handlers test it before use. closedWith_ links the exit question
 * with WM_DESTROY, which posts the quit message only once it is set.
 */
#include "apps/ymrun/main_frame.h"

#include <cstdio>

#include "apps/ymrun/ymrun_paths.h"
#include "apps/ymrun/ymrun_texts.h"
#include "common/gbk.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_msg.h"

namespace ymrun {

namespace {
constexpr const char* kFrameClass = "YmrunMainFrame";
}  // namespace

// Both folders end in a slash from here on, so file names are appended to them directly below.
CMainFrame::CMainFrame(EngineOptions options) : options_(std::move(options)) {
  options_.dataFolder = WithSlash(options_.dataFolder);
  options_.moduleFolder = WithSlash(options_.moduleFolder);
}

CMainFrame::~CMainFrame() {
  // The view's window goes with the frame's; its object after.
  if (Hwnd() != 0 && plat::IsWindow(Hwnd())) plat::DestroyWindow(Hwnd());
  view_.reset();
}

bool CMainFrame::Create() {
  RECT r{0, 0, 640, 480};
  if (options_.windowCx > 0 && options_.windowCy > 0) r = RECT{0, 0, options_.windowCx, options_.windowCy};
  return CreateObjWindow(kFrameClass, plat::CS_HREDRAW | plat::CS_VREDRAW, "ymrun", plat::WS_OVERLAPPEDWINDOW, r,
                         0, 0) != 0;
}

// Answering 0 keeps the window even without settings or project, and state_ then names the reason.
// Only a view that cannot be made answers -1, which refuses the window and leaves state_ at kNone.
int CMainFrame::OnCreate() {
  CIniConfig ini;
  if (!ini.ReadSettings(options_.dataFolder + "ymrun.ini")) {
    state_ = FrameState::kNoIni;
    plat::MessageBoxA(Hwnd(), Texts().noIni.c_str(), Texts().caption.c_str(), plat::MB_OK);
    return 0;
  }
  settings_ = ini.Settings();

  const std::string project = ProjectFilePath(options_.dataFolder, settings_.project);
  auto view = std::make_unique<CPicRunView>();
  if (!view->LoadProject(project, options_.moduleFolder + "qel4api.so")) {
    state_ = FrameState::kBadProject;
    // With no path to report, the message names the place built from the setting. The path is put
    // together in UTF-8 and turned to GBK as a whole for the box.
    const std::string shown =
        project.empty() ? options_.dataFolder + "project/" + plat::GbkToUtf8(settings_.project) : project;
    const std::string text = Texts().badProjectHead + plat::Utf8ToGbk(shown) + Texts().badProjectTail;
    plat::MessageBoxA(Hwnd(), text.c_str(), Texts().caption.c_str(), plat::MB_OK);
    return 0;
  }
  view->SetPictureFolder(PictureFolder(options_.dataFolder, settings_.project));

  RECT client{};
  plat::GetClientRect(Hwnd(), &client);
  if (!view->Create(Hwnd(), client, kFirstPaneId, options_.moduleFolder)) return -1;
  // view_ must be set before the resize to full screen: the view was made for the client area of
  // the 640x480 frame, and WM_SIZE moves it only through view_.
  view_ = std::move(view);
  state_ = FrameState::kReady;

  if (options_.windowCx > 0 && options_.windowCy > 0) return 0;
  // Full screen: no caption, no frame, the desktop's rectangle.
  const LONG style = plat::GetWindowLongA(Hwnd(), plat::GWL_STYLE);
  plat::SetWindowLongA(Hwnd(), plat::GWL_STYLE,
                       style & ~static_cast<LONG>(plat::WS_CAPTION | plat::WS_THICKFRAME | plat::WS_SYSMENU));
  RECT desk{};
  plat::GetWindowRect(plat::GetDesktopWindow(), &desk);
  plat::SetWindowPos(Hwnd(), 0, desk.left, desk.top, desk.right - desk.left, desk.bottom - desk.top,
                     plat::SWP_NOZORDER);
  return 0;
}

void CMainFrame::OnClose() {
  const int answer = plat::MessageBoxA(Hwnd(), Texts().exitQuestion.c_str(), Texts().exitCaption.c_str(),
                                       plat::MB_YESNOCANCEL | plat::MB_ICONQUESTION);
  if (answer != plat::IDYES) return;
  // Set before DestroyWindow, because WM_DESTROY is handled inside that call and reads it.
  closedWith_ = 0;
  plat::DestroyWindow(Hwnd());
}

LRESULT CMainFrame::OnHmiRequest(WPARAM wParam, LPARAM lParam) {
  HmiRequest* rec = HmiRequestFrom(wParam, lParam);
  if (rec == nullptr) return 0;
  // dwAck 0 marks the request as not taken; here that covers other codes and a frame without a
  // view.
  if (view_ == nullptr || (rec->nCode != PICN_GOTOPIC && rec->nCode != PICN_POPUPPIC)) {
    rec->dwAck = 0;
    return 0;
  }
  if (rec->nCode == PICN_GOTOPIC) {
    view_->Navigate(reinterpret_cast<const char*>(rec->pArg));
  } else {
    view_->OpenPopup(reinterpret_cast<const HmiArgBlock*>(rec->pArg));
  }
  rec->nResult = 0;
  rec->dwAck = HMIREQ_ACK;
  return 0;
}

bool CMainFrame::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (msg) {
    case plat::WM_CREATE:
      *result = OnCreate();
      return true;
    case plat::WM_SIZE:
      if (view_ != nullptr && view_->Hwnd() != 0)
        plat::MoveWindow(view_->Hwnd(), 0, 0, plat::LOWORD(static_cast<uintptr_t>(lParam)),
                         plat::HIWORD(static_cast<uintptr_t>(lParam)), TRUE);
      *result = 0;
      return true;
    case plat::WM_SETFOCUS:
      // The keyboard goes to the picture.
      if (view_ != nullptr && view_->ControlHwnd() != 0) plat::SetFocus(view_->ControlHwnd());
      *result = 0;
      return true;
    case plat::WM_CLOSE:
      OnClose();
      *result = 0;
      return true;
    case plat::WM_DESTROY:
      // Only the exit question ends the program; a frame taken down at a
      // failed start leaves the outcome to the start-up.
      if (closedWith_ >= 0) plat::PostQuitMessage(closedWith_);
      // Not reported as handled, so default processing still follows.
      return false;
    case WM_HMIREQUEST:
      *result = OnHmiRequest(wParam, lParam);
      return true;
    default:
      return false;
  }
}

}  // namespace ymrun
