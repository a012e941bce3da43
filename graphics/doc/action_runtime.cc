#include "graphics/doc/action_runtime.h"

#include <atomic>

namespace {
// Constant-initialised, so an installer running before main finds it set.
std::atomic<ActionRuntime*> g_runtime{nullptr};
}  // namespace

ActionRuntime* CurrentActionRuntime() { return g_runtime.load(std::memory_order_acquire); }

void SetActionRuntime(ActionRuntime* runtime) {
  g_runtime.store(runtime, std::memory_order_release);
}
