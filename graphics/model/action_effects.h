// The run time's action behaviour: an action's expression parsed and
// checked against the tags (hmiexpr::ExpBinding) when its picture goes
// live, and the effect of each kind on its object, driven by the value the
// expression gives (or by its script in script mode). runtime_setup
// installs it.
#pragma once

#include "graphics/doc/action_runtime.h"

class PictureActionRuntime final : public ActionRuntime {
 public:
  void BindExpression(CAction& action) override;
  int RunTagVal(CActTagVal& action, HWND view) override;
  int RunColor(CActColor& action, HWND view, bool fill) override;
  int RunFlash(CActFlash& action, HWND view) override;
  int RunShowHide(CActShowHide& action, HWND view) override;
  int RunRoll(CActRoll& action, HWND view) override;
  int RunPointer(CActPointer& action, HWND view) override;
  int RunPerFill(CActPerFill& action, HWND view) override;
  int RunEvent(CActEvent& action, HWND view) override;
};

PictureActionRuntime& ThePictureActionRuntime();
