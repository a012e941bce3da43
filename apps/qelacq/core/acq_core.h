// CAcqCore: everything of the acquisition program that runs without a
// window: the devices with their drivers, the project archive, the value
// store, the connection list and the database writer.
//
// Lock order: the core lock (device map), then a device's driver calls,
// then the store lock. No DC_Stop or DC_Destroy is called under the store
// lock; driver callbacks only reach the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/qelacq/core/db_writer.h"
#include "apps/qelacq/core/dbcon_list.h"
#include "apps/qelacq/core/drv_item.h"
#include "apps/qelacq/core/value_store.h"

namespace acq {

// The device tree of the program's windows; headless programs pass none.
class IDeviceTree {
 public:
  virtual ~IDeviceTree() = default;
  virtual void Clear() = 0;
  // Finds or inserts the driver node and the device node under it.
  virtual void AddDeviceNode(const std::string& driver_file, const std::string& device_name) = 0;
};

class CAcqCore {
 public:
  static constexpr uint32_t kMagic = 0x2A553822;
  static constexpr int kDrainMs = 3000;

  CAcqCore();
  ~CAcqCore();
  CAcqCore(const CAcqCore&) = delete;
  CAcqCore& operator=(const CAcqCore&) = delete;

  // folder ends with '/'; the project name loses every ".dap".
  int Open(const std::string& folder, const std::string& project_name, IDeviceTree* tree);
  int LoadProject(const std::string& path);
  int SaveProject();
  void StartServices(int autorun);
  void StartDevices(int autorun);
  void CreateDriverInstances(const std::string& driver_folder);
  void StopAll();

  int NextDeviceKey();
  CDrvItem* FindDevice(const std::string& name);
  int HasDevice(const std::string& name);
  int IsDeviceRunning(const std::string& name);
  // Takes the device into the map under its name (replacing one of that
  // name) and adds its tree node.
  void InsertDevice(std::unique_ptr<CDrvItem> device);
  void RemoveDevice(const std::string& name);
  // Starts / stops one device as the start-up does (value table, logs).
  int StartDevice(const std::string& name);
  int StopDevice(const std::string& name);
  std::vector<std::string> DeviceNames();

  std::string RoleText() const;
  int MayUpload();

  const std::string& Folder() const { return m_folder; }
  const std::string& ProjectName() const { return m_project_name; }
  std::string ProjectPath() const;
  bool ProjectUnreadable() const { return m_bad_pending; }
  CValueStore& Store() { return m_store; }
  DbConList& Connections() { return m_dbcon; }
  CWriteQelWap& Link() { return m_link; }
  CAcqWriter& Writer() { return m_writer; }
  std::recursive_mutex& Lock() { return m_lock; }

 private:
  void StartOneLocked(CDrvItem* d);  // needs m_lock
  void FillDeviceTree();

  std::recursive_mutex m_lock;  // the core lock
  // guarded by m_lock
  std::map<std::string, std::unique_ptr<CDrvItem>> m_devices;
  uint32_t m_next_key = 1;
  std::string m_reserved;
  // end guarded by m_lock
  CValueStore m_store;
  DbConList m_dbcon;
  CWriteQelWap m_link;
  CAcqWriter m_writer;
  std::string m_project_name;
  std::string m_folder;
  IDeviceTree* m_tree = nullptr;
  bool m_bad_pending = false;  // the file on disk is unreadable: keep it before saving
};

}  // namespace acq
