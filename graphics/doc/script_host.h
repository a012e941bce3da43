// ScriptHost: what runs and compiles the scripts that actions carry. An
// action keeps its script as data (source, compiled block); the machine
// that runs the block and the compile step that makes it belong to the
// picture run time, which installs its host when it is linked (before
// main). Without a host no script gets a machine (runs do nothing) and a
// compile fails with one line saying so.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graphics/doc/obj_context.h"

// A script's machine as an action drives it.
class ScriptMachine {
 public:
  virtual ~ScriptMachine() = default;
  // The initialisation entry, the main entry, the plug-in event entry
  // (the run's status, or the host's code for "no such entry").
  virtual void StartInit() = 0;
  virtual void StartMain() = 0;
  virtual int StartPlugEvent(int32_t nEvent, uint32_t pargs) = 0;
  // True while a run is under way (a built-in cannot drop its own machine).
  virtual bool IsRunning() const = 0;
};

class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  // A machine for the object's run context with the block loaded; a block
  // the machine refuses still makes a machine, one that runs nothing.
  virtual std::unique_ptr<ScriptMachine> MakeMachine(const ObjContext& ctx,
                                                     std::span<const uint8_t> code) = 0;
  // Compiles the source with the compiler program at the path: on success
  // *block is replaced (0 errors); on failure it is kept and the messages
  // are appended to *message; the number of error lines. An empty source
  // is skipped (0).
  virtual int Compile(const std::string& source, const std::string& compilerPath,
                      std::vector<uint8_t>* block, std::string* message) = 0;
};

// The installed host, or null.
ScriptHost* CurrentScriptHost();
// Installs the host (null takes it out); it must outlive its use.
void SetScriptHost(ScriptHost* host);
