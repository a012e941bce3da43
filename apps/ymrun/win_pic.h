// The run-time picture controls ymrun hosts, reached through window
// messages only. The control's module, ymrunv4.so, is loaded once from the
// program's folder (its loading registers the window class YMRUNCTRLV4)
// and never unloaded: pop-ups and the main view share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/protocol/hmi_request.h"
#include "platform/core/win_types.h"

namespace ymrun {

inline constexpr const char* kRunModule = "ymrunv4.so";
inline constexpr const char* kRunClass = "YMRUNCTRLV4";
inline constexpr int32_t kRunCtrlId = 1000;

// Loads folder + ymrunv4.so (the first time) and checks that the control's
// class is there; false with the reason in *why.
bool LoadRunModule(const std::string& folder, std::string* why);

// Sends a picture-protocol request built on the stack; true when the
// receiver acknowledged it, its nResult in *result (when given). False,
// nothing sent, for a null window.
bool SendHmiRequest(HWND target, int32_t code, int32_t nArg, intptr_t pArg, int32_t* result = nullptr);

// A run-time control window: the main view's child or a pop-up.
class CWinPicRun {
 public:
  CWinPicRun() = default;
  virtual ~CWinPicRun();
  CWinPicRun(const CWinPicRun&) = delete;
  CWinPicRun& operator=(const CWinPicRun&) = delete;

  // Creates the control window; false when the class is missing or the
  // window refuses.
  bool Create(const char* caption, DWORD style, const RECT& rect, HWND parent, int32_t id);
  void Destroy();
  HWND Hwnd() const { return hwnd_; }
  bool Alive() const;

  // Nothing without a window.
  void SetHost(HWND host);
  // PIC_LOADPICDATA with {host, bytes, count}: the control's nResult, 1
  // without a window or an acknowledgement.
  int LoadPicData(HWND host, const std::vector<uint8_t>& bytes);
  // PIC_GETPICSIZE; 0, 0 without an answer.
  void GetPicSize(int32_t* cx, int32_t* cy);

 private:
  HWND hwnd_ = 0;
};

// A pop-up control: a top-level window owned by the main frame, living
// until the user closes it.
class CWinPicPop : public CWinPicRun {};

}  // namespace ymrun
