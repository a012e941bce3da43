/*
 * Forwards view requests to the platform layer and the host link, holding no state of its own. A
 * placement batch travels as an opaque pointer from BeginPlaceWindows to EndPlaceWindows.
 */
#include "graphics/model/window_services.h"

#include "graphics/model/host_link.h"
#include "platform/gdi/dc.h"
#include "platform/gdi/gdi_objects.h"
#include "platform/wnd/key_state.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_dc.h"
#include "platform/wnd/wnd_msg.h"

void WindowViewServices::Invalidate(HWND view, const RECT& r, bool erase) {
  plat::InvalidateRect(view, &r, erase ? TRUE : FALSE);
}

// The high bit means the key is down and makes the state negative; the toggle bit alone gives 1,
// which is not down.
bool WindowViewServices::ShiftDown() { return plat::GetKeyState(plat::VK_SHIFT) < 0; }

bool WindowViewServices::TextExtent(HWND view, const LOGFONTA& font, const std::string& text,
                                    SIZE* out) {
  plat::Dc* dc = plat::GetDC(view);
  if (dc == nullptr) return false;
  const plat::Font old = dc->SelectFont(plat::CreateFontIndirect(font));
  *out = dc->GetTextExtent(text);
  // The previous font must go back in before the DC is released.
  dc->SelectFont(old);
  plat::ReleaseDC(view, dc);
  return true;
}

void* WindowViewServices::BeginPlaceWindows(int count) { return plat::BeginDeferWindowPos(count); }

void WindowViewServices::EndPlaceWindows(void* batch) {
  // A null batch has nothing to commit.
  if (batch != nullptr) plat::EndDeferWindowPos(static_cast<plat::HDWP>(batch));
}

bool WindowViewServices::Notify(HWND window, int32_t code, int32_t nArg, intptr_t pArg) {
  return NotifyHost(window, code, 0, 0, nArg, pArg) != FALSE;
}

WindowViewServices& TheWindowViewServices() {
  static WindowViewServices services;
  return services;
}
