// The view services of the run time: the document's requests (repaint,
// Shift, text extent, child-window batches, host notifications) carried
// out on the platform's windows; runtime_setup installs them.
#pragma once

#include "graphics/doc/view_services.h"

class WindowViewServices final : public ViewServices {
 public:
  void Invalidate(HWND view, const RECT& r, bool erase) override;
  bool ShiftDown() override;
  bool TextExtent(HWND view, const LOGFONTA& font, const std::string& text, SIZE* out) override;
  void* BeginPlaceWindows(int count) override;
  void EndPlaceWindows(void* batch) override;
  bool Notify(HWND window, int32_t code, int32_t nArg, intptr_t pArg) override;
};

// The services installed by the run time.
WindowViewServices& TheWindowViewServices();
