// CModDrv: the Modbus master behind a driver handle. One object per line
// (a serial RS-485 line or one Modbus TCP server); it polls up to 128 slave
// devices on its run thread, hands their values and a status point per
// device to the host, and writes single values on control requests.
//
// Lock: m_lock guards the configuration, the run-time devices, the point
// index, the port and the write ring. The run thread takes it for one
// exchange (request and answer) at a time, so a control write waits for at
// most one exchange. The values of an answer (with the device's status
// point) are queued as one batch under it and handed to the host after it
// is let go (CDrvObj::FlushPosts), so a host callback may call back into
// the driver. Lock order: CDrvObj's start/stop lock, m_lock, the queue lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "drivers/common/drv_obj.h"
#include "drivers/modbus/mod_cfg.h"
#include "drivers/modbus/mod_com.h"
#include "drivers/modbus/mod_frame_queue.h"

namespace modbus {

inline constexpr int DRV_ERR_COMOPEN = 1005;
inline constexpr int DRV_ERR_COMMODE = 1006;
inline constexpr int DRV_ERR_TCPCONNECT = 1007;
// Control result for a write the device did not confirm (no answer, a
// malformed answer or an exception); outText names the cause.
inline constexpr int kCtrlNoAnswer = 102;

// The name of a device's status point, after "<device>.".
inline constexpr const char* kStatusPointName = "dac_device_status";

// Index entry of a point: key "<device>.<point>".
struct CModItemIndex {
  int device;      // index into the run-time devices
  CModItem point;  // register, function and type of the point
};

class CModDrv : public CDrvObj {
 public:
  CModDrv() = default;
  ~CModDrv() override;

  int GetErrMsg(std::string& text, int code) override;
  int WriteVal(int, int) override { return DRV_ERR_UNSUPPORTED; }
  int WriteVar(int, int) override { return DRV_ERR_UNSUPPORTED; }
  int GetTagDef(int index, DrvTagDef* out) override;
  int Control(const char* tag, int type, const void* value, int valueLen, void* outData, int* outLen,
              char* outText) override EXCLUDES(m_lock);
  // The configuration dialog comes with the GUI; without it nothing changes.
  int Config() override { return 0; }
  void Serialize(plat::Archive& ar) override EXCLUDES(m_lock);
  int Open() override EXCLUDES(m_lock);
  void Close() override EXCLUDES(m_lock);
  int Run() override EXCLUDES(m_lock);

  // The configuration as a copy, and a new one put in place (the run-time
  // model follows at once, the port settings at the next Open).
  CModBusCfg GetSettings() EXCLUDES(m_lock);
  void SetSettings(const CModBusCfg& cfg) EXCLUDES(m_lock);

 private:
  // Copies the configured devices into the run-time model and the index.
  void RebuildRuntime() REQUIRES(m_lock);
  // Tag index (DC_GetTagDef) of every run-time point, after the points of
  // a device were sorted or copied.
  void BuildTagIndex() REQUIRES(m_lock);
  // Status changes go into batch, status point included.
  void ReportDeviceStatus(int address, int status, CDrvBatch* batch) REQUIRES(m_lock);
  void ReportAllStatus(int status) REQUIRES(m_lock);
  // Sends the queued write and checks the device's answer: a control result
  // (0, 102 with the cause in outText, 103 no device or port).
  int ExecuteWrite(char* outText) REQUIRES(m_lock);
  // Builds the write of a control request and runs it (Control's body).
  int QueueWrite(const char* tag, int type, const void* value, char* outText) REQUIRES(m_lock);
  void Exchange(size_t device) REQUIRES(m_lock);
  void ParseReply(size_t device, const uint8_t* request, const uint8_t* answer, int length, CDrvBatch* batch)
      REQUIRES(m_lock);
  void AddStatus(size_t device, CDrvBatch* batch) REQUIRES(m_lock);

  QEL::CMutex m_lock;
  CModBusCfg m_cfg GUARDED_BY(m_lock);
  std::vector<CModDec> m_devices GUARDED_BY(m_lock);
  // Per run-time device: the tag index of each of its points, in the order
  // of its (sorted) points.
  std::vector<std::vector<int>> m_tagIndex GUARDED_BY(m_lock);
  std::unordered_map<std::string, CModItemIndex> m_index GUARDED_BY(m_lock);
  std::unique_ptr<CModCom> m_port GUARDED_BY(m_lock);
  ModFrameQueue m_writes GUARDED_BY(m_lock);
};

// Driver tag name of a point or status point: "<device>.<point>", cut to the
// 79 bytes that value records and tag definitions both carry.
std::string DriverTagName(const std::string& device, const std::string& point);

}  // namespace modbus
