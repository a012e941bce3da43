// The fourteen DC_ exports of a driver library loaded by path and bound by
// name, as a host binds them; for tests of drivers and of hosts.
#pragma once

#include <dlfcn.h>

#include <string>

#include "drivers/common/drv_def.h"

struct DrvApi {
  void* lib = nullptr;  // null when the library could not be loaded
  PFN_DC_GetDrvInfo GetDrvInfo = nullptr;
  PFN_DC_Create Create = nullptr;
  PFN_DC_Destroy Destroy = nullptr;
  PFN_DC_Start Start = nullptr;
  PFN_DC_Stop Stop = nullptr;
  PFN_DC_GetRunStatus GetRunStatus = nullptr;
  PFN_DC_GetErrMsg GetErrMsg = nullptr;
  PFN_DC_GetTagDef GetTagDef = nullptr;
  PFN_DC_GetConfigSize GetConfigSize = nullptr;
  PFN_DC_GetConfigData GetConfigData = nullptr;
  PFN_DC_Config Config = nullptr;
  PFN_DC_WriteVal WriteVal = nullptr;
  PFN_DC_WriteVar WriteVar = nullptr;
  PFN_DC_Control Control = nullptr;

  // A missing export stays null. The library is never unloaded.
  static DrvApi Load(const std::string& path) {
    DrvApi a;
    a.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a.lib) return a;
    Bind("DC_GetDrvInfo", a.GetDrvInfo, a.lib);
    Bind("DC_Create", a.Create, a.lib);
    Bind("DC_Destroy", a.Destroy, a.lib);
    Bind("DC_Start", a.Start, a.lib);
    Bind("DC_Stop", a.Stop, a.lib);
    Bind("DC_GetRunStatus", a.GetRunStatus, a.lib);
    Bind("DC_GetErrMsg", a.GetErrMsg, a.lib);
    Bind("DC_GetTagDef", a.GetTagDef, a.lib);
    Bind("DC_GetConfigSize", a.GetConfigSize, a.lib);
    Bind("DC_GetConfigData", a.GetConfigData, a.lib);
    Bind("DC_Config", a.Config, a.lib);
    Bind("DC_WriteVal", a.WriteVal, a.lib);
    Bind("DC_WriteVar", a.WriteVar, a.lib);
    Bind("DC_Control", a.Control, a.lib);
    return a;
  }

 private:
  template <typename T>
  static void Bind(const char* name, T& fn, void* lib) {
    fn = reinterpret_cast<T>(dlsym(lib, name));
  }
};
