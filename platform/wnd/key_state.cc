/*
 * Keeps one byte per virtual key in a shared table, which SetKeyState updates by compare-exchange
 * and GetKeyState widens to a signed 16-bit value.
 */
#include "platform/wnd/key_state.h"

#include <atomic>

namespace plat {
namespace {

constexpr int kKeys = 256;
constexpr uint8_t kDown = 0x80;
constexpr uint8_t kToggled = 0x01;

// Written by the input thread, read anywhere: one atomic byte per key.
std::atomic<uint8_t> g_keys[kKeys];

}  // namespace

int16_t GetKeyState(int vk) {
  if (vk < 0 || vk >= kKeys) return 0;
  const uint8_t k = g_keys[vk].load(std::memory_order_relaxed);
  int16_t v = (k & kToggled) ? 1 : 0;
  if (k & kDown) v = static_cast<int16_t>(v | INT16_MIN);
  return v;
}

void SetKeyState(int vk, bool down) {
  if (vk < 0 || vk >= kKeys) return;
  uint8_t cur = g_keys[vk].load(std::memory_order_relaxed);
  uint8_t next;
  do {
    const bool wasDown = (cur & kDown) != 0;
    // Only a press from the released state flips the toggle; a repeated press keeps it: 0x00
    // becomes 0x81, stays 0x81 on repeat, 0x01 on release, then 0x80.
    next = down ? static_cast<uint8_t>(kDown | ((wasDown ? cur : cur ^ kToggled) & kToggled))
                : static_cast<uint8_t>(cur & kToggled);
  } while (!g_keys[vk].compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

void ResetKeyState() {
  for (auto& k : g_keys) k.store(0, std::memory_order_relaxed);
}

}  // namespace plat
