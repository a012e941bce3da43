// Objects of a picture that own a child window of the view (controls,
// ActiveX and plug-in objects). The picture document knows no windows; the
// run time finds the windowed objects by walking the picture, into groups
// through their member lists, and places, counts and releases their
// windows through this interface.
#pragma once

#include <functional>

#include "platform/core/win_types.h"

class CDrawGroup;
class CDrawObj;
class CPicObj;

class IWindowedObj {
 public:
  // The object's own child window, or 0.
  virtual HWND GetWindow() { return 0; }
  // Destroys the window (the object stays in the picture).
  virtual void ReleaseWindow() {}
  // Adds the number of windows the object places to *counter.
  virtual void CountWindows(int*) {}
  // `batch` is the platform's deferred window-position batch; the window
  // goes where the context's view shows the object.
  virtual void PlaceWindow(void**) {}
  // The object's own property page over `parent`; 1 when it changed the
  // object, 0 when there is none or nothing changed.
  virtual int ShowPropPage(HWND) { return 0; }

 protected:
  IWindowedObj() = default;
  IWindowedObj(const IWindowedObj&) = default;
  IWindowedObj& operator=(const IWindowedObj&) = default;
  ~IWindowedObj() = default;
};

// The object's window side, or null when it owns no window.
IWindowedObj* AsWindowed(CDrawObj* obj);

// Calls `fn` for each windowed object at or under `obj`, group members in
// order, depth first.
void ForEachWindowed(CDrawObj& obj, const std::function<void(IWindowedObj&)>& fn);
// The same over every object of the picture, the top layer first.
void ForEachWindowed(CPicObj& pic, const std::function<void(IWindowedObj&)>& fn);

// Places the windows of the group's members in one deferred batch through
// the current view services; no batch when no member has a window.
void ArrangeWindows(CDrawGroup& group);
// Destroys the window of every windowed object in the picture.
void ReleaseWindows(CPicObj& pic);
