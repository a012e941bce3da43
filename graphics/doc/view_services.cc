/*
 * Holds one process-wide pointer to the view services and falls back to a do-nothing object when
 * it is null, so callers always get a usable reference.
 */
#include "graphics/doc/view_services.h"

#include <atomic>

namespace {

class NoViewServices final : public ViewServices {
 public:
  void Invalidate(HWND, const RECT&, bool) override {}
  bool ShiftDown() override { return false; }
  bool TextExtent(HWND, const LOGFONTA&, const std::string&, SIZE*) override { return false; }
  void* BeginPlaceWindows(int) override { return nullptr; }
  void EndPlaceWindows(void*) override {}
  bool Notify(HWND, int32_t, int32_t, intptr_t) override { return false; }
};

NoViewServices g_none;
// Constant-initialised, so an installer running before main finds it set.
std::atomic<ViewServices*> g_installed{nullptr};

}  // namespace

ViewServices& CurrentViewServices() {
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // object built behind it.
  ViewServices* s = g_installed.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_none;
}

void SetViewServices(ViewServices* services) {
  g_installed.store(services, std::memory_order_release);
}
