// Host side of the driver contract: CDrvWap loads one driver library from
// the program's drivers folder and binds its fourteen DC_ exports; CDrvItem
// (one configured device) wraps every call with fixed results for a missing
// library (-1, control 98) or entry point (-2, control 105); the host
// callbacks route driver values by the device key in user1. A driver that
// exports DC_SetIndexValuesProc hands its values by tag index
// (OnDrvIndexValues), so no driver tag name is made and looked up per value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acq/core/tag_item.h"
#include "drivers/common/drv_def.h"
#include "platform/dynlib/dynlib.h"

namespace acq {

class CValueStore;

class CDrvWap {
 public:
  CDrvWap() = default;
  virtual ~CDrvWap() { Unload(); }
  CDrvWap(const CDrvWap&) = delete;
  CDrvWap& operator=(const CDrvWap&) = delete;

  // 1 bound (also when already bound), 0 refused with the reason in error.
  int LoadDriver(std::string& error);
  void Unload();
  bool IsBound() const { return m_module != nullptr; }

  std::string drv_file;    // stored driver library name, e.g. "mockdev.dll"
  std::string drv_folder;  // absolute, ends with '/'
  DrvInfo info{};

 protected:
  plat::HMODULE m_module = nullptr;
  PFN_DC_GetDrvInfo m_GetDrvInfo = nullptr;
  PFN_DC_Create m_Create = nullptr;
  PFN_DC_Destroy m_Destroy = nullptr;
  PFN_DC_Start m_Start = nullptr;
  PFN_DC_Stop m_Stop = nullptr;
  PFN_DC_GetRunStatus m_GetRunStatus = nullptr;
  PFN_DC_GetErrMsg m_GetErrMsg = nullptr;
  PFN_DC_GetTagDef m_GetTagDef = nullptr;
  PFN_DC_GetConfigSize m_GetConfigSize = nullptr;
  PFN_DC_GetConfigData m_GetConfigData = nullptr;
  PFN_DC_Config m_Config = nullptr;
  PFN_DC_WriteVal m_WriteVal = nullptr;
  PFN_DC_WriteVar m_WriteVar = nullptr;
  PFN_DC_Control m_Control = nullptr;
  PFN_DC_SetIndexValuesProc m_SetIndexValuesProc = nullptr;  // optional
};

// The file a stored driver name loads from the drivers folder: empty when
// the name could leave the folder ('/', '\\' or ".."); "x.dll" -> "x.so".
std::string DriverFileName(const std::string& stored);

class CDrvItem : public CDrvWap {
 public:
  // Control results for a missing library / entry point.
  static constexpr int kCtrlNoDriver = 98;
  static constexpr int kCtrlNoEntry = 105;

  CDrvItem() = default;
  // Destroys the driver instance and unloads the library.
  ~CDrvItem() override;

  std::string name;
  int key = 0;
  std::vector<uint8_t> blob;  // configuration blob, opaque
  CTagTable tags;
  DrvHandle* handle = nullptr;

  // DC_Create with the stored blob and the host callbacks; the existing
  // handle when there is one.
  DrvHandle* Create();
  int Start();
  int Stop();
  int GetErrMsg(int code, char* buffer, int size, int* length);
  int GetDrvInfo(DrvInfo* out);
  int Config(int* arg);
  int Control(const char* tag, int type, const void* data, int length, void* out_data, int* out_length,
              char* text);
  int GetTagDef(int index, DrvTagDef* out);
  // The driver's tag names in DC_GetTagDef order (empty when unbound).
  std::vector<std::string> DriverTagNames();
  // Asks the driver for its values by tag index (OnDrvIndexValues), once the
  // store knows the device's DriverTagNames; false when the driver cannot.
  bool EnableIndexValues();
  int IsRunning();
  // Fetches the driver's current blob into a new buffer; the stored blob
  // changes only when the whole fetch succeeded. 1 fetched, 0 not.
  int RefreshConfig();
  // Destroys the driver instance (when bound) and forgets the handle.
  void DestroyInstance();
};

// Host callbacks handed to DC_Create; values reach the store registered
// here, by the device key in the handle's user1.
void SetCallbackStore(CValueStore* store);
int OnDrvValues(DrvHandle* handle, const CNameBaseVal* records, int count);
int OnDrvIndexValues(DrvHandle* handle, const DrvIndexVal* records, int count);
int OnDrvVarValue(DrvHandle* handle, const char* name, const CVarVal* value);
int OnDrvLog(DrvHandle* handle, int64_t time, const char* text);
int OnDrvSoe(DrvHandle* handle, const SoeRecord* record);

}  // namespace acq
