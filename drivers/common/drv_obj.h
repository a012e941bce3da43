// CDrvObj: the driver object behind a DrvHandle, the base of every driver.
// It keeps the host callbacks, turns the configuration blob into the
// driver's Serialize and back, and owns the run thread.
//
// Callbacks: no host callback is made while one of the driver's locks is
// held. A driver builds its values (a CDrvBatch per answer or pass) and log
// lines under its own lock, queues them (QueueBatch, QueueLog) and hands
// them over with FlushPosts once it has let go of its locks. The queue keeps
// their order and one thread at a time delivers, taking along what other
// threads queue meanwhile; so a callback may call back into the driver
// (also through another thread it waits for) without a deadlock.
//
// Lock order: the start/stop lock, then the driver's own locks, then the
// queue lock (m_outMu), which is held only for queue bookkeeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/safe_lock.h"
#include "drivers/common/drv_def.h"

namespace plat {
class Archive;
class MemFile;
}

// The numeric values of one answer or pass, in the form the host takes: by
// tag index when it registered DcIndexValuesProc, else by driver tag name.
class CDrvBatch {
 public:
  explicit CDrvBatch(bool by_index) : m_byIndex(by_index) {}

  // name() gives the driver tag name of index; asked for only when the host
  // takes names.
  template <class NameFn>
  void Add(int index, const CBaseVal& val, NameFn&& name) {
    if (m_byIndex) {
      DrvIndexVal& r = indexed.emplace_back();
      r.index = index;
      r.reserved = 0;
      r.val = val;
    } else {
      CNameBaseVal& r = named.emplace_back();
      CopyName(r.name, name());
      r.val = val;
    }
  }
  bool ByIndex() const { return m_byIndex; }
  size_t Size() const { return m_byIndex ? indexed.size() : named.size(); }
  bool Empty() const { return Size() == 0; }
  void Clear() {
    indexed.clear();
    named.clear();
  }

  std::vector<DrvIndexVal> indexed;
  std::vector<CNameBaseVal> named;

 private:
  static void CopyName(char* field, const std::string& name);
  bool m_byIndex;
};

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
  int Start() EXCLUDES(m_startStop, m_outMu);
  // Asks the run thread to end, joins it, then Close. Always 0.
  int Stop() EXCLUDES(m_startStop, m_outMu);

  // The host's by-index callback (DC_SetIndexValuesProc); null: by name.
  void SetIndexValuesProc(DcIndexValuesProc proc) { m_indexProc.store(proc); }

  int IsRunning() const { return m_running.load(); }
  DrvHandle* Handle() const { return m_handle; }
  void SetHandle(DrvHandle* handle) { m_handle = handle; }

 protected:
  bool StopRequested() const { return m_stop.load() != 0; }
  void SetRunning(int running) { m_running.store(running); }
  // Starts the thread that calls Run. Throws std::system_error when the
  // system cannot start one (a test driver simulates that).
  virtual void LaunchRunThread(std::thread& thread);

  bool HostTakesValues() const { return m_valuesProc != nullptr || m_indexProc.load() != nullptr; }
  // An empty batch in the form the host takes now.
  CDrvBatch NewBatch() const { return CDrvBatch(m_indexProc.load() != nullptr); }
  // Queue values or a log line for the host; allowed with the driver's own
  // locks held. A batch reaches the host in one call.
  void QueueBatch(CDrvBatch&& batch) EXCLUDES(m_outMu);
  void QueueLog(const std::string& text, int64_t time = 0) EXCLUDES(m_outMu);
  // Hands everything queued to the host callbacks, in order. Called with
  // none of the driver's own locks held; inside Start and Stop, or while
  // another call delivers, it leaves the work to that call.
  void FlushPosts() EXCLUDES(m_outMu);
  // Queue and flush: for callers that hold none of the driver's locks.
  void PostBatch(CDrvBatch&& batch) EXCLUDES(m_outMu) {
    QueueBatch(std::move(batch));
    FlushPosts();
  }
  void PostLog(const std::string& text, int64_t time = 0) EXCLUDES(m_outMu) {
    QueueLog(text, time);
    FlushPosts();
  }

  DrvHandle* m_handle = nullptr;  // back pointer, owned
  DcValuesProc m_valuesProc = nullptr;
  DcVarValueProc m_varProc = nullptr;
  DcLogProc m_logProc = nullptr;
  DcSoeProc m_soeProc = nullptr;

 private:
  void ThreadBody();
  int StartLocked() REQUIRES(m_startStop);
  // The blob in store direction; false when it cannot be written.
  bool StoreConfig(plat::MemFile& file);

  // One queued item: a batch of values or a log line.
  struct Post {
    CDrvBatch batch{false};
    bool is_log = false;
    std::string text;
    int64_t time = 0;
  };
  void Deliver(Post& post);
  // Marks this thread as inside Start or Stop (flushes wait for the end).
  void SetStartStopOwner(bool inside) EXCLUDES(m_outMu);

  std::atomic<int32_t> m_running{0};  // 1 while the run thread works
  std::atomic<int32_t> m_stop{0};     // set to ask the run thread to end
  std::atomic<DcIndexValuesProc> m_indexProc{nullptr};
  QEL::CMutex m_startStop;                   // serialises Start and Stop
  std::thread m_thread GUARDED_BY(m_startStop);

  QEL::CMutex m_outMu ACQUIRED_AFTER(m_startStop);
  std::deque<Post> m_outbox GUARDED_BY(m_outMu);
  std::thread::id m_flusher GUARDED_BY(m_outMu);         // the thread delivering, if any
  std::thread::id m_startStopOwner GUARDED_BY(m_outMu);  // the thread inside Start or Stop
};

// The two hooks every driver library supplies; the DC_ exports stand on them.
// A null or throwing CreateDriverObject makes DC_Create answer null.
CDrvObj* CreateDriverObject();
void FillDrvInfo(DrvInfo* info);

// Copies text into a fixed field: at most size - 1 bytes, NUL-terminated,
// the rest of the field zeroed.
void CopyDrvText(char* field, size_t size, const std::string& text);
