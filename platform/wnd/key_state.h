// Which keys and mouse buttons are held, as the input backend last saw
// them. The backend that feeds the windows (or a test in its place) reports
// every press and release; code that reacts to a modifier during a mouse
// drag asks GetKeyState, as the drawing tools do for Shift.
#pragma once

#include <cstdint>

namespace plat {

// Virtual key codes that the model and the controls ask for.
constexpr int VK_LBUTTON = 0x01;
constexpr int VK_RBUTTON = 0x02;
constexpr int VK_MBUTTON = 0x04;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr int VK_ESCAPE = 0x1B;

// The high bit (the value is negative) while the key is held; the low bit
// toggles on every press. Codes outside 0..255 are never held.
int16_t GetKeyState(int vk);
// Called by the input backend for every press (down = true) and release.
void SetKeyState(int vk, bool down);
// Releases every key (a backend that loses the keyboard, a test's set-up).
void ResetKeyState();

}  // namespace plat
