#include "graphics/doc/script_host.h"

#include <atomic>

namespace {
// Constant-initialised, so an installer running before main finds it set.
std::atomic<ScriptHost*> g_host{nullptr};
}  // namespace

ScriptHost* CurrentScriptHost() { return g_host.load(std::memory_order_acquire); }

void SetScriptHost(ScriptHost* host) { g_host.store(host, std::memory_order_release); }
