// CPicRunView: the frame's only view. It owns the project's data (CPrjData
// with its local values), the extended client wrapper that reaches the
// database, and the run-time control that shows the current picture; it
// answers the controls' data requests (its own and every pop-up's) and
// carries out their navigation and pop-up requests.
//
// Navigation is deferred: PICN_GOTOPIC keeps the name as pending and posts
// WM_USER+1 to the view, so the control that asked finishes its own
// handling before its picture is replaced. A name becomes the current one
// only once its picture loaded; a missing file leaves everything as it
// was, and the same request succeeds once the file is there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apiwrap/qel_api_ext.h"
#include "apps/ymrun/obj_window.h"
#include "apps/ymrun/popup_place.h"
#include "apps/ymrun/win_pic.h"
#include "graphics/host/prj_data.h"

namespace ymrun {

inline constexpr UINT kNavigateMsg = plat::WM_USER + 1;

class CPicRunView : public ObjWindow {
 public:
  CPicRunView() = default;
  ~CPicRunView() override;

  // TRUE when the file reads, CPrjData loads it and the client library at
  // clientLib (an absolute path) loads with the project's connections;
  // the local values are built between load and connect, and the connect
  // worker is started after a successful load.
  bool LoadProject(const std::string& path, const std::string& clientLib);
  void SetPictureFolder(const std::string& folder) { pictureFolder_ = folder; }
  const std::string& PictureFolder() const { return pictureFolder_; }

  // The child view in the frame with its control (id 1000) filling it;
  // the control's module is loaded from moduleFolder first. False when
  // either fails (the reason on standard error).
  bool Create(HWND frame, const RECT& rect, int32_t id, const std::string& moduleFolder);

  // Reads the picture (picture folder + GBK name) and hands it to the main
  // control; true when the control loaded it.
  bool LoadPicFile(const std::string& gbkName);
  void Navigate(const char* gbkName);
  // {name, caption, x, y, cx, cy}; 0.
  int OpenPopup(const HmiArgBlock* block);

  // Picture-protocol requests for the view (from its control, pop-ups and
  // the frame's forwarding); the message's answer.
  LRESULT OnHmiRequest(WPARAM wParam, LPARAM lParam);

  const std::string& CurrentName() const { return current_; }
  const std::string& PendingName() const { return pending_; }
  HWND ControlHwnd() const { return run_.Hwnd(); }
  // The live pop-up windows (closed ones are forgotten here).
  std::vector<HWND> Popups();
  apiwrap::ext::CQelApi& Api() { return api_; }
  CPrjData& Prj() { return prj_; }
  // Pictures handed to the main control so far.
  uint64_t PictureLoads() const { return loads_; }
  // Data reads answered with success, for the program's --grab.
  uint64_t GoodValueReads() const { return goodReads_; }

 protected:
  bool OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

 private:
  void PrunePopups();

  apiwrap::ext::CQelApi api_;
  CPrjData prj_;
  CWinPicRun run_;
  std::string pictureFolder_;
  std::string current_;  // GBK, below kMaxNameBytes
  std::string pending_;
  std::vector<std::unique_ptr<CWinPicPop>> popups_;
  uint64_t goodReads_ = 0;
  uint64_t loads_ = 0;
};

}  // namespace ymrun
