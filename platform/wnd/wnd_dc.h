// Device contexts of windows outside painting: the drawing code asks for one
// to measure text (a text object fitting its box to its string). There is no
// screen surface behind it; the installed painter backend measures with real
// fonts, and without a backend the recording context's fixed metrics answer.
#pragma once

#include "platform/core/win_types.h"
#include "platform/gdi/dc.h"

namespace plat {

// A new context for the window (0 for the desktop), to be handed back with
// ReleaseDC; null for a handle that is not a window.
Dc* GetDC(HWND hwnd);
// Frees a context from GetDC; 1, or 0 for a null context.
int ReleaseDC(HWND hwnd, Dc* dc);

}  // namespace plat
