// Windows as the rest of the system sees them: process-wide handles, a
// parent, a client rectangle and the area waiting to be repainted. Objects
// and controls invalidate what they changed; whoever paints asks for the
// accumulated rectangle and clears it. The table is shared by every module
// of the process (hence a shared library) and may be used from any thread.
#pragma once

#include "platform/core/win_types.h"

namespace plat {

// A window with the given parent (0 for a top-level window) whose client
// area is `rect` (its size gives the client rectangle, its corner the
// position in the parent). 0 when the parent is given but is not a window.
HWND CreatePlainWindow(HWND parent, const RECT& rect);

// TRUE while hwnd names a live window. Handles are not reused while the
// process runs, so a stale handle never reaches a newer window.
BOOL IsWindow(HWND hwnd);
// Destroys the window and, first, all its descendants. FALSE for a handle
// that is not a window.
BOOL DestroyWindow(HWND hwnd);
// The parent, 0 for top-level windows and for handles that are not windows.
HWND GetParent(HWND hwnd);
// The client rectangle: (0, 0, width, height).
BOOL GetClientRect(HWND hwnd, RECT* rect);
// Adds rect (client coordinates; null for the whole client area), clipped to
// the client area, to the update rectangle, which grows to the bounding box
// of everything invalidated since the last validation. The erase flag is
// kept when any invalidation asked for it. FALSE for a handle that is not a
// window.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
// TRUE when something waits to be repainted; its bounding box into *rect
// (when given), all zero otherwise. `erase` is accepted for the familiar
// call shape; the flag itself is read with UpdateNeedsErase.
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
// Whether any invalidation since the last validation asked for the
// background to be erased.
bool UpdateNeedsErase(HWND hwnd);
// Clears the update rectangle and the erase flag when rect is null or
// covers the whole update rectangle; a smaller rect leaves it as it is
// (repainting a little more is harmless, less is not).
BOOL ValidateRect(HWND hwnd, const RECT* rect);

// Number of live windows (for leak checks in tests and at shutdown).
size_t WindowCount();

}  // namespace plat
