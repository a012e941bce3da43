// CSrv_Main: the one server object. The process host builds it, calls Start
// with the folder of the settings file, later Stop, and destroys it. It owns
// every table, store and thread of the server; Start reads the settings once
// and brings the rest up as a table of stages in a fixed order, so no client
// is served before the data is loaded; a stage that fails undoes the ones
// before it. Stop takes them down in the opposite direction.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/safe_lock.h"
#include "server/log/sample_loss.h"
#include "server/log/srv_log.h"
#include "server/service/ini_config.h"
#include "server/service/qel_tcp_srv.h"
#include "server/service/srv_opt.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/soe/soe_store.h"
#include "server/storage/history/his_store.h"
#include "server/storage/history/vol_set.h"

class CSrv_Main {
 public:
  CSrv_Main();
  ~CSrv_Main();
  CSrv_Main(const CSrv_Main&) = delete;
  CSrv_Main& operator=(const CSrv_Main&) = delete;

  // iniDir ends with '/'. True when the server runs.
  bool Start(const char* iniDir);
  // After a failed Start: what failed, one line naming the stage, the
  // setting or folder, and the system's reason where there is one (also when
  // no log could be written).
  const std::string& StartError() const { return m_startError; }
  // Only after Start returned true. Always 1.
  int Stop();

  bool StartLogThread();
  bool StopLogThread();

  // Current values restored from each tag's newest stored samples.
  int LoadSnapshots();

  // The settings as read by Start (the edition's defaults before).
  const SrvSettings& Settings() const { return m_settings; }
  // Direct I/O as reported: always on (Linux volume files use buffered I/O;
  // the setting chooses whether new pages are synced before their links).
  bool DirectIo() const { return true; }

  CSrv_log& Log() { return m_log; }
  CSampleLoss& SampleLoss() { return m_loss; }
  uint32_t ShutdownBudgetMs() const { return m_shutdownMs; }
  CTagNameIdx& TagIdx() { return m_tagIdx; }
  CRealTagTab& RealTab() { return m_realTab; }
  CVolSet& VolSet() { return m_volSet; }
  CHisStore& HisStore() { return m_hisStore; }
  CSrv_Soe& Soe() { return m_soe; }
  CQelTcpSrv& Tcp() { return m_tcp; }
  CSrv_Opt& Opt() { return m_opt; }

  // ---- tag definitions and the operator table (srv_tags.cc) ----
  // Creates the tag named in rec, or merges the attributes that `mask` names
  // into the stored definition of an existing one. rec becomes the definition
  // as the server holds it, outcome byte 0 nothing changed, 1 changed, 2
  // created. RC_OK; RC_BAD_TYPE (type change or no value type); RC_FAIL when
  // the name is empty or the main volume did not take it (memory unchanged).
  ResultCode AddTag(t_qeltag& rec, uint32_t mask);
  // RC_OK when no tag has the name afterwards; RC_FAIL when the stored
  // definition could not be removed (the tag then stays whole).
  ResultCode DelTag(const char* name);
  // Writes the operator table to its main-volume pages when it has changed;
  // true when written or nothing to write.
  bool SaveOptTable();

 private:
  struct ThreadCtl {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread thread;
  };

  // Writes what the log buffer holds when the log's disk has room; empties it.
  void FinalFlush();
  // Logs the reason of a failed stage; always false. `console` (null: the
  // reason) becomes StartError.
  bool StageFailed(const char* reason, const std::string* console = nullptr);

  // ---- start-up stages, in their order (srv_main.cc) ----
  // Each `Up` logs why it failed; a stage's `Down` runs only when a later
  // stage failed, and undoes what its `Up` did.
  struct StartStage {
    bool (CSrv_Main::*up)();
    void (CSrv_Main::*down)();  // nullptr: nothing to undo
  };
  static const StartStage kStartStages[];
  bool UpLog();
  void DownLog();
  bool UpListenAddress();
  bool UpDataFolder();
  bool UpVolumes();
  void DownVolumes();
  bool UpSoe();
  bool UpTags();
  bool UpSnapshots();
  bool UpSaveThreads();
  void DownSaveThreads();
  bool UpTcp();
  void DownTcp();

  SrvSettings m_settings;
  // Worked out by the stages from the settings.
  uint32_t m_bindAddress = 0;  // host order, 0 every local address
  std::string m_dataDir;       // ends with '/'
  std::string m_startError;
  std::string m_iniPath;  // the settings file Start read

  // Members in construction order; destroyed in the opposite order.
  CSrv_log m_log;
  // Samples taken in and not stored: counted, logged, reported.
  CSampleLoss m_loss;
  CSrv_Opt m_opt;
  CTagNameIdx m_tagIdx;
  CRealTagTab m_realTab;
  CVolSet m_volSet;
  CHisStore m_hisStore{m_volSet};
  // The SOE store; open from Start until the destructor.
  CSrv_Soe m_soe;
  // The protocol service; its workers reach this object through the back pointer.
  CQelTcpSrv m_tcp{kEdition.tcpport, this};
  CQelAccountsOf<CSrv_Opt> m_accounts{m_opt};
  ThreadCtl m_logThread;
  uint32_t m_shutdownMs = 20000;

  // One log line with the history store's write counters (data syncs,
  // groups, appends, new pages) since start-up.
  void LogWriteStats(const char* when);

  // ==== value intake, history queue and save threads ====
  // (srv_values.cc, srv_save_threads.cc)
 public:
  static constexpr uint32_t kHisRingSlots = 4096;  // one slot always stays free
  static constexpr int kHisPassItems = 20;         // history items per pass
  static constexpr int kHisPushWaitDefaultMs = 18000;

  // Current values of n records; status[i] 0 on entry marks a record to
  // write (its name byte 79 forced to NUL, time range and type tested by the
  // caller) and receives its outcome; a record with another status is left
  // alone. `now` is the request time in tenths.
  void WriteReals(const CNameBaseVal* recs, int n, uint8_t* status, int64_t now);
  // Fill every record in place (time, value, type, quality, status byte).
  void ReadReal(CNameBaseVal* recs, int n);
  void ReadRealVars(CNameVarVal* recs, int n);

  // Appends the whole batch to the history queue, or nothing when the free
  // room is smaller than the batch (a batch is never split). kClosed when
  // nothing would ever write the items: no queue, or its consumer has ended.
  enum class HisPush : uint8_t { kPushed, kNoRoom, kClosed };
  HisPush PushHisItems(const HisItem* items, int n);
  uint32_t HisQueueCount();

  // How long CMD_WRITEHIS waits for room in a full history queue before it
  // refuses the batch (18 s; tests shorten it).
  int HisPushWaitMs() const { return m_hisPushWaitMs.load(std::memory_order_relaxed); }
  void SetHisPushWaitMs(int ms) { m_hisPushWaitMs.store(ms, std::memory_order_relaxed); }

  bool StartSaveThread();
  bool StopSaveThread();
  bool StartHisSaveThread();
  // Ends the history-save thread after it has emptied the queue.
  bool StopHisSaveThread();
  void SaveThread();
  void HisSaveThread();

 private:
  // One pass of the history-save thread; returns the items taken.
  int HisSavePass();
  void SetHisOpen(bool open);

  QEL::CMutex m_hisLock;
  // Built with the object (null when memory ran out: no history queue).
  std::unique_ptr<HisItem[]> m_hisRing GUARDED_BY(m_hisLock){new (std::nothrow) HisItem[kHisRingSlots]()};
  std::atomic<int> m_hisPushWaitMs{kHisPushWaitDefaultMs};
  uint32_t m_hisRead GUARDED_BY(m_hisLock) = 0;
  uint32_t m_hisWrite GUARDED_BY(m_hisLock) = 0;
  bool m_hisOpen GUARDED_BY(m_hisLock) = false;  // the consumer takes items
  ThreadCtl m_saveThread;
  ThreadCtl m_hisSaveThread;
  // ==== end of value intake ====
  // Tag creation, change and deletion of one name one at a time (so a new
  // name is created once, and a deletion never interleaves with a change of
  // the same tag); taken before any other lock. One lock per group of names
  // (by the name index's own hash): definitions of different names do not
  // wait for each other's disk write, and the homes they update each keep
  // their own lock.
  static constexpr size_t kTagOpLocks = 64;
  QEL::CMutex* TagOpLock(const char* name);
  std::array<QEL::CMutex, kTagOpLocks> m_tagOpLocks;
};
