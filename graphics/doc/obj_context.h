// The run context a picture control hands to every drawing object: seven
// words, in-process only (the pointers are native).
#pragma once

#include <cstdint>

#include "platform/core/win_types.h"

class CPicObj;
class CDrawObj;
struct ViewTransform;

struct ObjContext {
  CPicObj* picture = nullptr;
  CDrawObj* owner = nullptr;  // Attach and InitRun put the object itself here
  HWND view = 0;              // the picture control's window
  HWND host = 0;              // target of the host data services
  RECT* dirtyRect = nullptr;  // the control's accumulated repaint rectangle
  intptr_t spare = 0;
  // The view's zoom and scroll position, owned by the view (it changes when
  // the view zooms or scrolls); null shows the picture at zoom 1 from the
  // origin. Run-time repaints and the controls' windows go through it.
  const ViewTransform* transform = nullptr;
};

// *ctx.transform, or zoom 1 at the origin without one.
ViewTransform ContextView(const ObjContext& ctx);
