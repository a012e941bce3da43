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

  CSrv_log& Log() { return m_log; }
  uint32_t ShutdownBudgetMs() const { return m_shutdownMs; }

 private:
  struct ThreadCtl {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread thread;
  };

  // Writes what the log buffer holds when the log's disk has room; empties it.
  void FinalFlush();
  bool FailStart(const char* reason);

  CSrv_log m_log;
  ThreadCtl m_logThread;
  uint32_t m_shutdownMs = 20000;
  bool m_directIo = true;  // reported only; volume files use buffered I/O on Linux
};
