// The part of actions and scripts that the drawing-object base drives:
// what kind an action is, how it is linked, when it is due, its binding to
// the live picture and its tip; a script's machine preparation and entry
// runs. The action kinds add their own fields, archive form and effects on
// top; the script classes add the source's compile step and the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "graphics/model/obj_context.h"
#include "platform/core/archive.h"
#include "platform/core/win_types.h"

// How an action is driven.
enum LinkMode : uint32_t {
  kLinkNone = 0,
  kLinkExpression = 1,
  kLinkScript = 2,
};

// Trigger codes: 0 every picture cycle, 1 periodic with the action's own
// period; events carry their own codes.
enum TriggerKind : uint32_t {
  kTriggerCycle = 0,
  kTriggerPeriodic = 1,
};

// Event codes that FireEvent delivers.
enum EventCode : int {
  kEventCycle = 0,
  kEventTick = 1,
  kEventClick = 101,
  kEventLeftDown = 102,
  kEventLeftUp = 103,
  kEventRightDown = 104,
  kEventRightUp = 105,
  kEventPlugin = 110,
  kEventButtonClicked = 500,
  kEventFocusGained = 510,
  kEventFocusLost = 511,
  kEventChanged = 520,
};

// The script an action carries. Without compiled code there is no machine,
// and then every run does nothing.
class CScript {
 public:
  virtual ~CScript() = default;

  std::string source;  // GBK, as the script editor holds it

  virtual bool HasMachine() const { return false; }
  // Compiles the source with the compiler program at the path; the number
  // of failures, the compiler's messages into *message. Without a compile
  // step (this build's plain script) nothing fails.
  virtual int Compile(const char* /*compilerPath*/, std::string* /*message*/) { return 0; }
  // Creates and loads the machine once, when there is compiled code.
  virtual void PrepareVm(const ObjContext& /*ctx*/) {}
  // The initialisation entry, and the main entry.
  virtual void RunInit() {}
  virtual void RunMain() {}
};

class CAction : public plat::ArchObject {
 public:
  CAction();
  ~CAction() override;

  uint32_t linkMode = kLinkScript;
  uint32_t trigger = kTriggerCycle;
  uint32_t period = 1000;  // milliseconds
  std::string note;
  std::string expressionText;
  std::unique_ptr<CScript> script;  // never null

  // Run-time context, never archived.
  HWND view = 0;
  HWND host = 0;
  CPicObj* picture = nullptr;
  CDrawObj* owner = nullptr;
  RECT* dirtyRect = nullptr;

  // The action kind, or the event code of an event action.
  virtual int GetKind() const { return 0; }
  // Nonzero when the action did something.
  virtual int Execute(HWND view);
  // The text the hover tip shows for this action; empty by default.
  virtual void GetTip(std::string& out) const { out.clear(); }
  // Keeps the object's run context.
  virtual void Bind(const ObjContext& ctx);

  // Runs Execute when the trigger matches and, for periodic actions, the
  // tick is one of the action's own: with n = max(period / 100, 1) the ticks
  // 1, n + 1, 2n + 1, ... (every tick for n = 1).
  int RunIfDue(int triggerKind, unsigned tick, HWND view);
};
