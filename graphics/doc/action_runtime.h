// ActionRuntime: what gives actions their behaviour. An action is data
// (link mode, trigger, period, expression text, its kind's fields and its
// script); parsing its expression against the tags and the effect of its
// kind on its object (value output, colours, flashing, showing, turning,
// pointer, fill level, links to other pictures) come from the run time,
// which installs its action run time when it is linked (before main).
// Without one no expression binds and only script mode runs.
#pragma once

#include <memory>

#include "platform/core/win_types.h"

class CAction;
class CActColor;
class CActEvent;
class CActFlash;
class CActPerFill;
class CActPointer;
class CActRoll;
class CActShowHide;
class CActTagVal;

// The run time's parsed form of an action's expression, opaque here.
class ActionBindingState {
 public:
  virtual ~ActionBindingState() = default;
};

// An action's expression as bound when the picture goes live.
struct ActionBinding {
  bool valid = false;  // the text is not empty, parses and checks
  std::unique_ptr<ActionBindingState> state;
};

class ActionRuntime {
 public:
  virtual ~ActionRuntime() = default;
  // Parses and checks the action's expression text (not empty) into its
  // binding, setting binding.valid.
  virtual void BindExpression(CAction& action) = 0;
  // The effect of each kind (the fill-colour action is the colour action
  // into the fill colour): nonzero when it did something.
  virtual int RunTagVal(CActTagVal& action, HWND view) = 0;
  virtual int RunColor(CActColor& action, HWND view, bool fill) = 0;
  virtual int RunFlash(CActFlash& action, HWND view) = 0;
  virtual int RunShowHide(CActShowHide& action, HWND view) = 0;
  virtual int RunRoll(CActRoll& action, HWND view) = 0;
  virtual int RunPointer(CActPointer& action, HWND view) = 0;
  virtual int RunPerFill(CActPerFill& action, HWND view) = 0;
  virtual int RunEvent(CActEvent& action, HWND view) = 0;
};

// The installed run time, or null.
ActionRuntime* CurrentActionRuntime();
// Installs the run time (null takes it out); it must outlive its use.
void SetActionRuntime(ActionRuntime* runtime);
