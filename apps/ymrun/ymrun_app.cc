/*
 * Brings the program up step by step and runs the timed grab sequence. InitInstance creates the
 * frame, checks its project state, shows it and loads the start picture; the caller then runs the
 * message loop or exits with the returned code. GrabSequence lives on that same loop: each timer
 * message leads to Tick, which waits for live values, takes the first grab and later repaints with
 * text collection on for the second. Every outcome goes through Finish, which ends the loop.
 */
#include "apps/ymrun/ymrun_app.h"

#include <cstdio>

#include "apps/ymrun/ymrun_texts.h"
#include "apps/ymrun/ymrun_paths.h"
#include "common/file_io.h"
#include "common/gbk.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/msg_loop.h"
#include "platform/wnd/wnd_msg.h"

namespace ymrun {

CYmrunProgApp::CYmrunProgApp(EngineOptions options) : options_(std::move(options)) {
  // Done before InitInstance hands options_ to the frame, since LoadRunModule appends its file
  // name to a folder without adding a separator.
  options_.moduleFolder = WithSlash(options_.moduleFolder);
}

CYmrunProgApp::~CYmrunProgApp() { ExitInstance(); }

int CYmrunProgApp::InitInstance() {
  frame_ = std::make_unique<CMainFrame>(options_);
  if (!frame_->Create()) {
    fprintf(stderr, "ymrun: the picture view could not be made\n");
    frame_.reset();
    return kExitStartFailed;
  }
  if (frame_->State() == FrameState::kBadProject) {
    ExitInstance();
    return kExitStartFailed;
  }
  plat::ShowWindow(frame_->Hwnd(), plat::SW_SHOW);
  plat::UpdateWindow(frame_->Hwnd());
  const std::string start = frame_->Settings().indexpic;
  // A missing name ends the start-up, while a named picture that fails to load only leaves a line
  // on stderr and the program runs on.
  if (start.empty()) {
    plat::MessageBoxA(frame_->Hwnd(), Texts().noStartPicture.c_str(), Texts().caption.c_str(), plat::MB_OK);
    ExitInstance();
    return kExitStartFailed;
  }
  // The start picture is loaded directly and does not become the current
  // name: a first navigation to it loads it again.
  if (!frame_->View()->LoadPicFile(start))
    fprintf(stderr, "ymrun: the start picture %s was not shown\n", plat::GbkToUtf8(start).c_str());
  return kStillRunning;
}

// Failure paths call this and the destructor calls it again; resetting the empty pointer then does
// nothing.
void CYmrunProgApp::ExitInstance() { frame_.reset(); }

// ---- --grab ---------------------------------------------------------------

namespace {
constexpr const char* kGrabClass = "YmrunGrab";
constexpr plat::UINT_PTR kGrabTimer = 1;
}  // namespace

GrabSequence::GrabSequence(CMainFrame* frame, std::string file, GrabFn grab)
    : frame_(frame), file_(std::move(file)), grab_(std::move(grab)) {}

// The observer's lambda captures this, so it must be removed before the object goes.
GrabSequence::~GrabSequence() { plat::SetPaintObserver(nullptr); }

bool GrabSequence::Start() {
  if (frame_ == nullptr || frame_->View() == nullptr) return false;
  // This empty window without a parent is there to receive the timer's messages.
  if (CreateObjWindow(kGrabClass, 0, "", 0, RECT{}, 0, 0) == 0) return false;
  plat::SetPaintObserver([this](HWND hwnd, const plat::DrawCall& call) {
    CPicRunView* view = frame_->View();
    // Only draws on the main control count, and only while Tick has collecting_ set; paints of
    // other windows are passed over.
    if (!collecting_ || view == nullptr || hwnd != view->ControlHwnd()) return;
    if (call.op == plat::DcOp::kTextOut && !call.points.empty()) {
      texts_.push_back({call.points[0].x, call.points[0].y, call.text});
    } else if (call.op == plat::DcOp::kDrawText) {
      texts_.push_back({call.rect.left, call.rect.top, call.text});
    }
  });
  return plat::SetTimer(Hwnd(), kGrabTimer, kPollMs, nullptr) != 0;
}

bool GrabSequence::OnWindowMessage(UINT msg, WPARAM wParam, LPARAM, LRESULT* result) {
  if (msg != plat::WM_TIMER || wParam != kGrabTimer) return false;
  Tick();
  *result = 0;
  return true;
}

std::string GrabSequence::SecondName(const std::string& file) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // "shot.png" becomes "shot-2.png". In "out.d/shot" the last dot belongs to the folder, so the
  // result is "out.d/shot-2". A name that starts with its only dot has no extension: ".png" gives
  // ".png-2", where slash + 1 wraps from npos to 0.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return file + "-2";
  return file.substr(0, dot) + "-2" + file.substr(dot);
}

void GrabSequence::Tick() {
  if (done_) return;
  // Time is counted in ticks and not read from a clock, so late timer messages stretch every delay
  // below.
  elapsedMs_ += kPollMs;
  CPicRunView* view = frame_->View();
  if (firstGrabAtMs_ < 0) {
    // Live: logged in, and the view's values were read with success at
    // least twice (a value's first read and one refresh). Objects show what
    // they read on their picture's cycle, so one settling period passes
    // before the control repaints what it holds and the frame is grabbed.
    if (liveAtMs_ < 0 && view->Api().IsConnected() && view->GoodValueReads() >= 2) liveAtMs_ = elapsedMs_;
    // Values live at 500 ms give the first grab at 1700 ms and the second at 2900 ms.
    if (liveAtMs_ >= 0 && elapsedMs_ - liveAtMs_ >= kSettleMs) {
      plat::InvalidateRect(view->ControlHwnd(), nullptr, TRUE);
      plat::UpdateWindow(view->ControlHwnd());
      if (!grab_(frame_->Hwnd(), file_)) return Finish(1, "the first grab was not written");
      firstGrabAtMs_ = elapsedMs_;
    } else if (liveAtMs_ < 0 && elapsedMs_ >= kDeadlineMs) {
      // The deadline applies only until values are live; once they are, the sequence may run past
      // it.
      Finish(1, "no live values");
    }
    return;
  }
  if (elapsedMs_ - firstGrabAtMs_ < kSecondGrabMs) return;
  // The texts of one whole paint of the control, which the grab shows.
  texts_.clear();
  // UpdateWindow paints before it returns, so the texts of this one paint arrive while the flag is
  // set.
  collecting_ = true;
  plat::InvalidateRect(view->ControlHwnd(), nullptr, TRUE);
  plat::UpdateWindow(view->ControlHwnd());
  collecting_ = false;
  if (!grab_(frame_->Hwnd(), SecondName(file_))) return Finish(1, "the second grab was not written");
  if (!WriteTexts()) return Finish(1, "the text list was not written");
  Finish(0, nullptr);
}

bool GrabSequence::WriteTexts() {
  std::string out;
  for (const PaintedText& t : texts_)
    out += std::to_string(t.x) + "\t" + std::to_string(t.y) + "\t" + plat::GbkToUtf8(t.text) + "\n";
  std::string error;
  if (!plat::WriteFileBytes(file_ + ".txt", out, &error)) {
    fprintf(stderr, "ymrun: %s\n", error.c_str());
    return false;
  }
  return true;
}

void GrabSequence::Finish(int code, const char* why) {
  // With done_ set, a timer message that still arrives finds nothing to do.
  done_ = true;
  plat::KillTimer(Hwnd(), kGrabTimer);
  if (why != nullptr) fprintf(stderr, "ymrun: %s\n", why);
  plat::PostQuitMessage(code);
}

}  // namespace ymrun
