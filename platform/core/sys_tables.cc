/*
 * Answers colour lookups from a fixed switch and builds the default font from constants, without
 * asking the desktop.
 */
#include "platform/core/sys_tables.h"

#include <cstring>

namespace plat {

COLORREF GetSysColor(int index) {
  // The classic desktop scheme; only the entries the system draws with.
  switch (index) {
    // A COLORREF is 0x00BBGGRR: here red D4, green D0, blue C8.
    case COLOR_SCROLLBAR: return 0x00C8D0D4;
    case COLOR_BACKGROUND: return 0x00A56E3A;
    case COLOR_WINDOW: return 0x00FFFFFF;
    case COLOR_WINDOWTEXT: return 0x00000000;
    case COLOR_BTNFACE: return kBtnFaceColor;
    case COLOR_BTNSHADOW: return 0x00808080;
    case COLOR_GRAYTEXT: return 0x00808080;
    case COLOR_BTNTEXT: return 0x00000000;
    case COLOR_BTNHIGHLIGHT: return 0x00FFFFFF;
    default: return 0;
  }
}

LOGFONTA DefaultGuiFont() {
  LOGFONTA lf;
  // Also clears the face name's unused tail, which would otherwise hold stray bytes.
  std::memset(&lf, 0, sizeof(lf));
  lf.lfHeight = -12;
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = GB2312_CHARSET;
  // "宋体" in GBK.
  static constexpr char kFace[] = "\xCB\xCE\xCC\xE5";
  std::memcpy(lf.lfFaceName, kFace, sizeof(kFace));
  return lf;
}

}  // namespace plat
