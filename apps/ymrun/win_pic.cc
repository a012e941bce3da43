/*
 * Drives picture control windows through window messages alone, with the control's code coming
 * from a separately loaded module. LoadRunModule has to succeed before Create can find the window
 * class. Each request then travels in a record on the stack, so the pointers it carries need to
 * stay valid only until the send returns.
 */
#include "apps/ymrun/win_pic.h"

#include "platform/dynlib/dynlib.h"
#include "platform/wnd/wnd_msg.h"

namespace ymrun {

bool LoadRunModule(const std::string& folder, std::string* why) {
  // Held for the life of the process: a pop-up or a picture object may still
  // run the module's code while another window goes.
  static plat::HMODULE module = nullptr;
  if (module == nullptr) {
    const std::string path = folder + kRunModule;
    module = plat::LoadLibrary(path.c_str());
    if (module == nullptr) {
      if (why != nullptr) *why = "cannot load " + path + ": " + plat::LastLoadError();
      return false;
    }
  }
  // Checked on every call: a library that loaded is no proof that its class was registered.
  if (!plat::IsClassRegistered(kRunClass)) {
    if (why != nullptr) *why = std::string(kRunModule) + " did not register " + kRunClass;
    return false;
  }
  return true;
}

bool SendHmiRequest(HWND target, int32_t code, int32_t nArg, intptr_t pArg, int32_t* result) {
  if (target == 0) return false;
  HmiRequest rec{};
  rec.nCode = code;
  rec.nArg = nArg;
  rec.pArg = pArg;
  const bool acked = ::SendHmiRequest(plat::SendMessageA, target, &rec);
  if (result != nullptr) *result = rec.nResult;
  return acked;
}

CWinPicRun::~CWinPicRun() { Destroy(); }

bool CWinPicRun::Create(const char* caption, DWORD style, const RECT& rect, HWND parent, int32_t id) {
  Destroy();
  hwnd_ = plat::CreateWindowExA(0, kRunClass, caption, style, rect.left, rect.top, rect.right - rect.left,
                                rect.bottom - rect.top, parent, id, nullptr);
  return hwnd_ != 0;
}

void CWinPicRun::Destroy() {
  // The window may already be gone while hwnd_ still holds its handle, so IsWindow is asked first.
  if (hwnd_ != 0 && plat::IsWindow(hwnd_)) plat::DestroyWindow(hwnd_);
  hwnd_ = 0;
}

bool CWinPicRun::Alive() const { return hwnd_ != 0 && plat::IsWindow(hwnd_); }

void CWinPicRun::SetHost(HWND host) {
  if (!Alive()) return;
  SendHmiRequest(hwnd_, PIC_SETHOST, 0, static_cast<intptr_t>(host));
}

int CWinPicRun::LoadPicData(HWND host, const std::vector<uint8_t>& bytes) {
  if (!Alive()) return 1;
  PicDataBlock block{};
  block.host = host;
  block.bytes = bytes.data();
  block.count = bytes.size();
  int32_t result = 1;
  // Without an acknowledgement result is still overwritten with the record's nResult, which starts
  // at 0, so this path returns 1 itself.
  if (!SendHmiRequest(hwnd_, PIC_LOADPICDATA, 0, reinterpret_cast<intptr_t>(&block), &result)) return 1;
  return result;
}

void CWinPicRun::GetPicSize(int32_t* cx, int32_t* cy) {
  int32_t size[2] = {0, 0};
  if (!Alive() || !SendHmiRequest(hwnd_, PIC_GETPICSIZE, 0, reinterpret_cast<intptr_t>(size))) {
    // Drops whatever an unacknowledged request may have left in size.
    size[0] = size[1] = 0;
  }
  *cx = size[0];
  *cy = size[1];
}

}  // namespace ymrun
