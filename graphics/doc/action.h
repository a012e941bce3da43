// The part of actions and scripts that the drawing-object base drives:
// what kind an action is, how it is linked, when it is due, its binding to
// the live picture and its tip; a script's machine preparation and entry
// runs. The action kinds add their own fields and archive form on top. The
// behaviour (the expression against the tags, each kind's effect, the
// script machine and the compile step) comes from the run time through
// ActionRuntime and ScriptHost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphics/doc/action_runtime.h"
#include "graphics/doc/obj_context.h"
#include "graphics/doc/script_host.h"
#include "platform/core/archive.h"
#include "platform/core/win_types.h"

class CHmiCvm;  // the run time's machine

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

// A block of compiled script code: 1 to kMaxSize bytes, or empty.
class CBinObj {
 public:
  static constexpr int32_t kMaxSize = 0x400000 - 1;

  std::vector<uint8_t> bytes;

  bool Empty() const { return bytes.empty(); }
  void Free() { bytes.clear(); bytes.shrink_to_fit(); }
  // The size word and the bytes. A block outside 1..kMaxSize is stored as
  // size 0 without bytes; a stored size outside that range loads as empty.
  void Serialize(plat::Archive& ar);
  // Replaces the block with a byte code file of 1 to kMaxSize bytes; 1 on
  // success, else 0 with the block empty.
  int LoadFile(const std::string& path);
};

// Reads a byte code file of 1 to CBinObj::kMaxSize bytes; false (out
// untouched) when it cannot be read or its length is outside that range.
bool LoadCompiledFile(const std::string& path, std::vector<uint8_t>* out);

// The script an action carries: its source, its compiled code and, at run
// time, the machine that runs it, made by the installed script host.
// Without compiled code (or without a host) there is no machine, and then
// every run does nothing.
class CScript {
 public:
  CScript();
  virtual ~CScript();
  CScript(const CScript&) = delete;
  CScript& operator=(const CScript&) = delete;

  std::string firstText;  // carried and stored; empty in every script made here
  std::string source;     // GBK, as the script editor holds it
  CBinObj code;
  std::string thirdText;  // carried and stored; empty in every script made here

  // With the source: first text, source, third text, code. Loading drops
  // the machine, which ran the old code.
  void Serialize(plat::Archive& ar);
  // Without the source: first text, third text, code; loading as above.
  void SerializeCompiled(plat::Archive& ar);

  virtual bool HasMachine() const { return vm_ != nullptr; }
  // Compiles the source with the compiler program at the path (through the
  // script host); the number of failures, the compiler's messages appended
  // to *message. The code is replaced only by a successful compile; an
  // empty source is skipped.
  virtual int Compile(const char* compilerPath, std::string* message);
  // Creates the machine for the object's run context and loads the code
  // into it, once, and only when there is code. A block the machine refuses
  // still makes a machine: one that runs nothing.
  virtual void PrepareVm(const ObjContext& ctx);
  // The initialisation entry, once per machine (a script without one waits
  // for its first main, which then runs the global initialisers), and the
  // main entry. Without a machine nothing runs.
  virtual void RunInit();
  virtual void RunMain();
  // The plug-in event entry with the event number and the address of its
  // argument: the run's status, kRunNoEntry (2) when the script has no such
  // entry, and also without a machine.
  virtual int RunPlugEvent(int32_t nEvent, uint32_t pargs);
  // The machine, null before PrepareVm, as the run time's machine type (a
  // template so that only a caller that has that type needs it).
  template <class M = CHmiCvm>
  M* Machine() const {
    return static_cast<M*>(vm_.get());
  }

 private:
  void DropMachine();
  std::unique_ptr<ScriptMachine> vm_;
  bool initRan_ = false;
};

// The base of every action kind and, by itself, the custom-script action.
// Stored as link mode, trigger, period, note, expression text and the
// script; the kinds append their own fields.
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
  ActionBinding binding;

  const char* ArchiveClassName() const override { return "CAction"; }
  void Serialize(plat::Archive& ar) override;
  // The action kind, or the event code of an event action.
  virtual int GetKind() const { return 0; }
  // Nonzero when the action did something. Script mode runs the script's
  // main entry (when there is a machine) and answers 1; other modes 0.
  virtual int Execute(HWND view);
  // The text the hover tip shows for this action; empty by default.
  virtual void GetTip(std::string& out) const { out.clear(); }
  // Keeps the object's run context and binds the expression text through
  // the action run time; the binding is valid when the text is not empty
  // and parses and checks.
  virtual void Bind(const ObjContext& ctx);

  // Runs Execute when the trigger matches and, for periodic actions, the
  // tick is one of the action's own: with n = max(period / 100, 1) the ticks
  // 1, n + 1, 2n + 1, ... (every tick for n = 1).
  int RunIfDue(int triggerKind, unsigned tick, HWND view);

  // Whether the kind acts on its owner's type (checked before the
  // expression runs, so a refused owner keeps its tip text).
  virtual bool TakesOwner(CDrawObj* /*owner*/) const { return true; }
  // After an effect: invalidates the owner at once on the given view
  // window (with erasing), or adds it to the control's repaint rectangle
  // without one.
  void Repaint(HWND view);
};
