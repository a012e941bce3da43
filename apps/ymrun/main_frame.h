// CMainFrame: ymrun's top-level window. Its creation reads ymrun.ini,
// loads the project into a new view and makes itself full screen (or the
// window size asked for); closing asks "是否要退出ymrun?" and only Yes
// closes. Pop-ups are owned by the frame, so their navigation and pop-up
// requests arrive here and go to the view.
#pragma once

#include <memory>
#include <string>

#include "apps/ymrun/obj_window.h"
#include "apps/ymrun/pic_run_view.h"
#include "apps/ymrun/ymrun_ini.h"

namespace ymrun {

struct EngineOptions {
  std::string dataFolder;    // ymrun.ini and project/
  std::string moduleFolder;  // ymrunv4.so, qel4api.so
  int windowCx = 0;          // both above 0: a normal window of that client size
  int windowCy = 0;
};

// What the frame's creation came to.
enum class FrameState {
  kNone,        // not created
  kNoIni,       // ymrun.ini unreadable: no view
  kBadProject,  // the project did not load: no view
  kReady,       // view and control made
};

inline constexpr int32_t kFirstPaneId = 0xE900;

class CMainFrame : public ObjWindow {
 public:
  explicit CMainFrame(EngineOptions options);
  ~CMainFrame() override;

  // Creates the window (its creation steps run inside); false when the
  // window itself could not be made.
  bool Create();
  FrameState State() const { return state_; }
  const YmrunSettings& Settings() const { return settings_; }
  CPicRunView* View() { return view_.get(); }
  // The exit code once the frame was closed by Yes (0), -1 before.
  int ClosedWith() const { return closedWith_; }

 protected:
  bool OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 private:
  int OnCreate();
  void OnClose();
  LRESULT OnHmiRequest(WPARAM wParam, LPARAM lParam);

  EngineOptions options_;
  YmrunSettings settings_;
  FrameState state_ = FrameState::kNone;
  std::unique_ptr<CPicRunView> view_;
  int closedWith_ = -1;
};

}  // namespace ymrun
