// ViewServices: what a drawing object asks of the window it is shown in
// while it is edited or run, so that the document itself needs no window
// code. Objects name a view only by its handle; repainting part of it,
// the modifier keys of an editing gesture, measuring a text on the view's
// device context, placing child windows in one batch and notifying the
// host all go through the services installed here.
//
// Until the picture run time installs its own (linking the run time does
// it before main), every request does nothing: nothing to repaint, no key
// held, no device context to measure on, nobody acknowledging.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/win_types.h"

class ViewServices {
 public:
  virtual ~ViewServices() = default;
  // Adds the pixel rectangle to the view's update region, erasing or not.
  virtual void Invalidate(HWND view, const RECT& r, bool erase) = 0;
  // Whether Shift is held (the editing gestures' constraint key).
  virtual bool ShiftDown() = 0;
  // The extent of a one-line text in the font on the view's device
  // context; false when the view gives none.
  virtual bool TextExtent(HWND view, const LOGFONTA& font, const std::string& text,
                          SIZE* out) = 0;
  // A batch of child-window placements for `count` windows (null when
  // none can be made) and its end, which applies the batch.
  virtual void* BeginPlaceWindows(int count) = 0;
  virtual void EndPlaceWindows(void* batch) = 0;
  // A notification record with code, argument word and argument address
  // to the window; true when acknowledged.
  virtual bool Notify(HWND window, int32_t code, int32_t nArg, intptr_t pArg) = 0;
};

// The services in use: the installed ones, or the ones that do nothing.
ViewServices& CurrentViewServices();
// Installs the services (null goes back to the ones that do nothing); the
// object must outlive its use.
void SetViewServices(ViewServices* services);
