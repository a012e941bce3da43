// CDrvObj: the driver object behind a DrvHandle, the base of every driver.
// It keeps the host callbacks, turns the configuration blob into the
// driver's Serialize and back, and owns the run thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/common/drv_def.h"

namespace plat {
class Archive;
class MemFile;
}

class CDrvObj {
 public:
  CDrvObj();
  // Frees the handle. The owner stops the object first (DC_Destroy does):
  // the run thread calls into the derived class.
  virtual ~CDrvObj();
  CDrvObj(const CDrvObj&) = delete;
  CDrvObj& operator=(const CDrvObj&) = delete;

  // Text of codes 0..6 and 0; any other code gives 6 and an empty text.
  virtual int GetErrMsg(std::string& text, int code);
  virtual int WriteVal(int a, int b);
  virtual int WriteVar(int a, int b);
  // DRV_ERR_NOMORETAGS unless the driver has a tag at that index.
  virtual int GetTagDef(int index, DrvTagDef* out);
  // Clears outText[0] when given and answers DRV_ERR_UNSUPPORTED.
  virtual int Control(const char* tag, int type, const void* value, int valueLen, void* outData,
                      int* outLen, char* outText);
  // Runs the configuration UI; nonzero when the configuration changed.
  virtual int Config() = 0;
  // Writes (store direction) or reads the configuration blob. A load may
  // throw plat::ArchiveError at any point; what was read before stays.
  virtual void Serialize(plat::Archive& ar) = 0;
  // Prepares the device connection; a nonzero result is a DrvErrCode.
  virtual int Open() = 0;
  virtual void Close() = 0;
  // Body of the run thread: works until StopRequested(), keeps the running
  // flag at 1 meanwhile (SetRunning) and clears it as its last step.
  virtual int Run() = 0;

  // Keeps the callbacks and loads the blob when there is one. A blob that
  // cannot be read to its end leaves what was read before the damage.
  void LoadConfig(const void* cfg, int cfgLen, DcValuesProc values, DcVarValueProc var,
                  DcLogProc log, DcSoeProc soe);
  // Length of the blob Serialize writes now; DRV_ERR_CONFIG (size 0) when it
  // cannot be written.
  int GetConfigSize(int* size);
  // *outLen = 0, then the blob when it fits into bufSize.
  int GetConfigData(void* buf, int bufSize, int* outLen);
  // 0 when started or already running; Open's nonzero result; 4 when the
  // run thread could not be started (the device is closed again).
  int Start();
  // Asks the run thread to end, joins it, then Close. Always 0.
  int Stop();

  int IsRunning() const { return m_running.load(); }
  DrvHandle* Handle() const { return m_handle; }
  void SetHandle(DrvHandle* handle) { m_handle = handle; }

 protected:
  bool StopRequested() const { return m_stop.load() != 0; }
  void SetRunning(int running) { m_running.store(running); }
  // Starts the thread that calls Run. Throws std::system_error when the
  // system cannot start one (a test driver simulates that).
  virtual void LaunchRunThread(std::thread& thread);

  // Callback helpers: nothing happens for a null callback.
  int PostValues(const CNameBaseVal* records, int count);
  int PostLog(const char* text, int64_t time = 0);

  DrvHandle* m_handle = nullptr;  // back pointer, owned
  DcValuesProc m_valuesProc = nullptr;
  DcVarValueProc m_varProc = nullptr;
  DcLogProc m_logProc = nullptr;
  DcSoeProc m_soeProc = nullptr;

 private:
  void ThreadBody();
  // The blob in store direction; false when it cannot be written.
  bool StoreConfig(plat::MemFile& file);

  std::atomic<int32_t> m_running{0};  // 1 while the run thread works
  std::atomic<int32_t> m_stop{0};     // set to ask the run thread to end
  std::mutex m_startStop;             // serialises Start and Stop
  std::thread m_thread;               // guarded by m_startStop
};

// The two hooks every driver library supplies; the DC_ exports stand on them.
// A null or throwing CreateDriverObject makes DC_Create answer null.
CDrvObj* CreateDriverObject();
void FillDrvInfo(DrvInfo* info);

// Copies text into a fixed field: at most size - 1 bytes, NUL-terminated,
// the rest of the field zeroed.
void CopyDrvText(char* field, size_t size, const std::string& text);
