// CSrv_Main: the one server object. The process host builds it, calls Start
// with the folder of the settings file, later Stop, and destroys it. It owns
// every table, store and thread of the server; Start brings them up in a
// fixed order so no client is served before the data is loaded, Stop takes
// them down in the opposite direction.
#pragma once

#include <atomic>
#include <thread>

#include "server/log/srv_log.h"
#include "server/service/ini_config.h"
#include "server/storage/real_tag_tab.h"
#include "server/storage/tag_name_idx.h"
#include "server/storage/vol_set.h"

// Keeps the operator pages (main-volume pages 4..7) as they are stored until
// the operator table takes over this role; a new database gets zero pages.
class CRawOptImage : public IOptStore {
 public:
  void AddDefaults() override;
  bool SaveTable(uint8_t* pages) override;
  bool LoadTable(const uint8_t* pages) override;

 private:
  uint8_t m_image[kImageBytes] = {0};
};

class CSrv_Main : public CIniConfig {
 public:
  CSrv_Main();
  ~CSrv_Main() override;
  CSrv_Main(const CSrv_Main&) = delete;
  CSrv_Main& operator=(const CSrv_Main&) = delete;

  // iniDir ends with '/'. True when the server runs.
  bool Start(const char* iniDir);
  // Only after Start returned true. Always 1.
  int Stop();

  bool StartLogThread();
  bool StopLogThread();

  // Current values restored from each tag's newest stored samples.
  int LoadSnapshots();

  CSrv_log& Log() { return m_log; }
  uint32_t ShutdownBudgetMs() const { return m_shutdownMs; }
  CTagNameIdx& TagIdx() { return m_tagIdx; }
  CRealTagTab& RealTab() { return m_realTab; }
  CVolSet& VolSet() { return m_volSet; }

 private:
  struct ThreadCtl {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread thread;
  };

  // Writes what the log buffer holds when the log's disk has room; empties it.
  void FinalFlush();
  bool FailStart(const char* reason);

  // Members in construction order; destroyed in the opposite order.
  CSrv_log m_log;
  CRawOptImage m_opt;
  CTagNameIdx m_tagIdx;
  CRealTagTab m_realTab;
  CVolSet m_volSet;
  ThreadCtl m_logThread;
  uint32_t m_shutdownMs = 20000;
  bool m_directIo = true;  // reported only; volume files use buffered I/O on Linux
};
