/*
 * Hands out newly created measuring contexts for live windows or the desktop and deletes them on
 * return.
 */
#include "platform/wnd/wnd_dc.h"

#include "platform/gdi/image.h"
#include "platform/wnd/wnd.h"

namespace plat {

Dc* GetDC(HWND hwnd) {
  if (hwnd != 0 && !IsWindow(hwnd)) return nullptr;
  return CreateMeasureDc().release();
}

int ReleaseDC(HWND /*hwnd*/, Dc* dc) {
  if (dc == nullptr) return 0;
  delete dc;
  return 1;
}

}  // namespace plat
