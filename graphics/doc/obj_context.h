// The run context a picture control hands to every drawing object: six
// words, in-process only (the pointers are native).
#pragma once

#include <cstdint>

#include "platform/core/win_types.h"

class CPicObj;
class CDrawObj;

struct ObjContext {
  CPicObj* picture = nullptr;
  CDrawObj* owner = nullptr;  // Attach and InitRun put the object itself here
  HWND view = 0;              // the picture control's window
  HWND host = 0;              // target of the host data services
  RECT* dirtyRect = nullptr;  // the control's accumulated repaint rectangle
  intptr_t spare = 0;
};
