// CAcqCore: everything of the acquisition program that runs without a
// window: the devices with their drivers, the project archive, the value
// store, the connection list, the database writer, the control service and
// the heartbeat server (main) or client (standby) of a main/standby pair.
//
// Lock order of the program: the core lock (m_lock: the device map), then
// a device's driver calls (and the driver's own locks), then the value
// store's lock, then the store's writer wake lock; the log queue's lock is
// last of all. No DC_Stop or DC_Destroy is called under the store lock;
// driver callbacks only reach the store and the log queue, never the core
// lock. A control request holds the core lock across its driver call, so
// its device cannot go away meanwhile. The device tree of the windows is
// called with no lock held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acq/core/acq_settings.h"
#include "acq/core/db_writer.h"
#include "acq/core/dbcon_list.h"
#include "acq/core/drv_item.h"
#include "acq/core/value_store.h"
#include "acq/pair/ctrl_service.h"
#include "acq/pair/heart_link.h"
#include "acq/pair/heart_state.h"
#include "common/safe_lock.h"

namespace acq {

// The device tree of the program's windows; headless programs pass none.
class IDeviceTree {
 public:
  virtual ~IDeviceTree() = default;
  virtual void Clear() = 0;
  // Finds or inserts the driver node and the device node under it.
  virtual void AddDeviceNode(const std::string& driver_file, const std::string& device_name) = 0;
};

// What the services of a node take from its settings.
struct NodeSettings {
  uint16_t ctrlport = CIniConfig::kDefaultCtrlPort;  // 0: any free port (tests)
  uint16_t heartport = CIniConfig::kDefaultHeartPort;
  std::string heartip;     // empty: this node is the main
  std::string bindaddr;    // empty: every address
  std::string ctrlallow;   // empty: loopback and the server of connection entry 0
  std::string heartallow;  // empty: any standby
};
NodeSettings NodeSettingsFrom(const CIniConfig& ini);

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
  int LoadProject(const std::string& path) EXCLUDES(m_lock);
  int SaveProject() EXCLUDES(m_lock);
  // Set before StartServices; a node without settings is a main on the
  // default ports.
  void SetNodeSettings(const NodeSettings& s);
  // Loads system/qel4api.so of the folder; false with the loader's reason
  // ("cannot load <path>: <why>") in *error. A node that cannot reach its
  // server does not start.
  bool LoadClientLib(std::string* error);
  // Logs a load failure of the client library and runs on without a link
  // (a node started by LoadClientLib first never sees that).
  void StartServices(int autorun);
  void StartDevices(int autorun) EXCLUDES(m_lock);
  void CreateDriverInstances(const std::string& driver_folder) EXCLUDES(m_lock);
  void StopAll() EXCLUDES(m_lock);

  int NextDeviceKey() EXCLUDES(m_lock);
  // The device of that name; it stays until RemoveDevice or another
  // LoadProject, which the configurator and tests (single-threaded) know.
  CDrvItem* FindDevice(const std::string& name) EXCLUDES(m_lock);
  int HasDevice(const std::string& name) EXCLUDES(m_lock);
  int IsDeviceRunning(const std::string& name) EXCLUDES(m_lock);
  // Takes the device into the map under its name (replacing one of that
  // name) and adds its tree node.
  void InsertDevice(std::unique_ptr<CDrvItem> device) EXCLUDES(m_lock);
  void RemoveDevice(const std::string& name) EXCLUDES(m_lock);
  // Starts / stops one device as the start-up does (value table, logs).
  int StartDevice(const std::string& name) EXCLUDES(m_lock);
  int StopDevice(const std::string& name) EXCLUDES(m_lock);
  std::vector<std::string> DeviceNames() EXCLUDES(m_lock);

  std::string RoleText() const;
  int MayUpload();
  bool IsMainNode() const { return m_node.heartip.empty(); }

  // The control relay: one datagram in, the 504-byte answer out.
  int OnCtrlDatagram(const uint8_t* data, size_t length, uint8_t* answer);
  // Hands a control request to the named device's driver under the core
  // lock: the driver's result, or 98 (no device or its library not bound),
  // 104 (not running), 105 (no DC_Control).
  int Control(const char* device, const char* tag, int type, const void* data, int length, void* out_data,
              int* out_length, char* text) EXCLUDES(m_lock);
  // The ports the services listen on (after StartServices; 0 when not).
  uint16_t CtrlPort() const { return m_udp.Port(); }
  uint16_t HeartPort() const { return m_heartServer.ListenPort(); }

  const std::string& Folder() const { return m_folder; }
  const std::string& ProjectName() const { return m_project_name; }
  std::string ProjectPath() const;
  bool ProjectUnreadable() const { return m_bad_pending; }
  CValueStore& Store() { return m_store; }
  DbConList& Connections() { return m_dbcon; }
  CWriteQelWap& Link() { return m_link; }
  CAcqWriter& Writer() { return m_writer; }

 private:
  void StartOneLocked(CDrvItem* d) REQUIRES(m_lock);
  CDrvItem* FindDeviceLocked(const std::string& name) REQUIRES(m_lock);
  void FillDeviceTree() EXCLUDES(m_lock);
  void StartPairServices();
  void StopPairServices();

  QEL::CMutex m_lock;  // the core lock
  std::map<std::string, std::unique_ptr<CDrvItem>> m_devices GUARDED_BY(m_lock);
  uint32_t m_next_key GUARDED_BY(m_lock) = 1;
  std::string m_reserved GUARDED_BY(m_lock);
  CValueStore m_store;
  DbConList m_dbcon;
  CWriteQelWap m_link;
  CAcqWriter m_writer;
  std::string m_project_name;
  std::string m_folder;
  IDeviceTree* m_tree = nullptr;
  NodeSettings m_node;
  // The control service and the pair link; stopped before the devices go.
  HeartState m_heart;
  CUdpServer m_udp;
  CHeartServer m_heartServer{&m_heart, [this] { return m_link.IsConnected() != 0; }};
  CHeartClient m_heartClient{&m_heart, [this] { return m_link.IsConnected() != 0; }};
  CCtrlAllowList m_heartAllow;
  bool m_bad_pending = false;  // the file on disk is unreadable: keep it before saving
};

}  // namespace acq
