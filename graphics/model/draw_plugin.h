// CDrawPlugin (type 151): a window-control object whose child window
// belongs to a chart plug-in library. Attaching binds the library named by
// the picture (from the plug-in folder only), creates the plug-in's window,
// hands it its host and stored state; the editor lets the plug-in edit its
// configuration and keeps the resulting bytes; scripts call its methods.
//
// Archive, after the base fields: dllPath (text), the state length (i32),
// then exactly that many state bytes; an empty state is the single word 0.
#pragma once

#include <cstdint>
#include <string>

#include "graphics/model/draw_ctrl.h"
#include "graphics/model/plugin_dll.h"
#include "graphics/model/script_memory.h"
#include "script/vm_format.h"
#include "common/mem_file.h"

class CDrawPlugin : public CDrawCtrl {
 public:
  CDrawPlugin();
  ~CDrawPlugin() override;

  PlugInDll plugin;
  plat::MemFile state{1024};
  int32_t stateLength = 0;
  std::string dllPath;
  CCtrlWnd plugWnd;  // the plug-in's window

  const char* ArchiveClassName() const override { return "CDrawPlugin"; }
  void Serialize(plat::Archive& ar) override;
  // 1 when the window exists already, otherwise 0 (also after creating it).
  int Attach(const ObjContext* ctx, int runMode) override;
  int GetObjType() override { return kObjPlugin; }
  // 1 when the plug-in changed its configuration and the new state was kept.
  int ShowPropPage(HWND parent) override;
  int GetActionList(ActList* list) override;
  int GetPropList(PropList* list) override;
  void ReleaseWindow() override;

  // Calls a plug-in method for a script: values[0] names the method,
  // values[1] gives the wanted return type and the address of the result,
  // values[2..n-1] are the parameters. 1 when the plug-in answered and the
  // result was stored; 0 otherwise (nothing sent when a name, an address or
  // the count is not usable).
  int CallMethod(const VmValue* values, int n, ScriptMemory* memory);

 private:
  int32_t ViewId() const;
};

// The return slot converted to the wanted type (low four bits of a script
// type) into `out` (8 bytes); the width written, 0 for another type.
int ConvertAdnResult(const AdnValue& slot, unsigned wanted, uint8_t out[8]);
