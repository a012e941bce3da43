// CYmrunProgApp: ymrun's start-up and end. Start: the control's module,
// the frame (settings, project, view), the start picture. Every start-up
// failure ends the program with exit status 2 after its message, so a
// station never shows an empty frame that looks like it runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/ymrun/main_frame.h"
#include "apps/ymrun/obj_window.h"

namespace ymrun {

inline constexpr int kStillRunning = -1;
inline constexpr int kExitStartFailed = 2;

class CYmrunProgApp {
 public:
  explicit CYmrunProgApp(EngineOptions options);
  ~CYmrunProgApp();

  // kStillRunning when the program is up (run the message loop next), else
  // the exit code.
  int InitInstance();
  CMainFrame* Frame() { return frame_.get(); }
  // Takes the windows down (the frame, the view, every pop-up).
  void ExitInstance();

 private:
  EngineOptions options_;
  std::unique_ptr<CMainFrame> frame_;
};

// One text the main control painted: its position (view coordinates) and
// GBK text.
struct PaintedText {
  int x = 0, y = 0;
  std::string text;
};

// `ymrun --grab FILE`: once the database link is up and the view's values
// were read from it, and one settling period later (objects show values on
// their picture's cycle), the control repaints and the frame is grabbed to
// FILE;
// 1.2 s later the control repaints whole (its texts collected), the frame
// is grabbed to FILE with "-2" before its extension and FILE + ".txt" gets
// UTF-8 lines "x<TAB>y<TAB>text" of every text of that paint; the message
// loop then ends with 0. Without live values within 30 s it ends
// with 1 ("no live values").
class GrabSequence : public ObjWindow {
 public:
  using GrabFn = std::function<bool(HWND topLevel, const std::string& path)>;
  static constexpr int kPollMs = 100;
  static constexpr int kSecondGrabMs = 1200;
  // From the first live values to the first grab: one cycle of a picture
  // whose cycle is 1 s (ten 110 ms ticks) and a little more.
  static constexpr int kSettleMs = 1200;
  static constexpr int kDeadlineMs = 30000;

  GrabSequence(CMainFrame* frame, std::string file, GrabFn grab);
  ~GrabSequence() override;
  bool Start();
  // FILE with "-2" before its extension.
  static std::string SecondName(const std::string& file);
  const std::vector<PaintedText>& Texts() const { return texts_; }

 protected:
  bool OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 private:
  void Tick();
  void Finish(int code, const char* why);
  bool WriteTexts();

  CMainFrame* frame_;
  std::string file_;
  GrabFn grab_;
  int elapsedMs_ = 0;
  int liveAtMs_ = -1;
  int firstGrabAtMs_ = -1;
  bool collecting_ = false;
  std::vector<PaintedText> texts_;
  bool done_ = false;
};

}  // namespace ymrun
