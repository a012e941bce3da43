#include "server/service/srv_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/base_util.h"

CSrv_Main::CSrv_Main() : CIniConfig(kEdition) { m_log.AllocBuffer(); }

CSrv_Main::~CSrv_Main() {
  // Stop was not called after a failed Start: make sure no thread outlives us.
  StopLogThread();
}

bool CSrv_Main::StartLogThread() {
  if (m_logThread.thread.joinable()) return true;
  m_logThread.stop = false;
  try {
    m_logThread.thread = std::thread([this] { m_log.LogThread(m_logThread.stop, m_logThread.running); });
  } catch (...) {
    m_logThread.running = false;
    return false;
  }
  m_logThread.running = true;
  return true;
}

bool CSrv_Main::StopLogThread() {
  m_logThread.stop = true;
  if (m_logThread.thread.joinable()) m_logThread.thread.join();
  m_logThread.stop = false;
  m_logThread.running = false;
  return true;
}

void CSrv_Main::FinalFlush() { m_log.FlushIfRoom(); }

bool CSrv_Main::FailStart(const char* reason) {
  if (reason != nullptr) m_log.AddLog("%s", reason);
  m_log.AddLog("Qel database start failed!");
  m_log.AddLog("Stop logs server!");
  StopLogThread();
  FinalFlush();
  return false;
}

bool CSrv_Main::Start(const char* iniDir) {
  // 1. Settings. Nothing can be logged yet: the log has no folder.
  std::string ini_path = std::string(iniDir ? iniDir : "") + kEdition.ini_name;
  if (!ReadFile(ini_path.c_str())) return false;

  // 2. Direct I/O is always reported on; the budget comes from the file.
  directio = true;
  m_directIo = true;
  m_shutdownMs = sys_shutdown_time;

  // 3.-6. Log folder and file.
  if (workdir[0] == '\0') return false;
  m_log.FillErrorTable();
  std::string log_dir = std::string(workdir) + "logs/";
  if (log_dir.size() > 255) return false;
  if (!MakeDirs(log_dir.c_str())) return false;
  if (!m_log.SetFolder(log_dir.c_str())) return false;
  if (!m_log.ChooseFile()) return false;

  // 7.-8. Log thread and the settings report.
  m_log.AddLog("%s", std::string(57, '-').c_str());
  StartLogThread();
  m_log.AddLog(
      "Direct IO,config:\r\n\tdirectio = yes \r\n\tcachesize = %dMB \r\n\tread_ahead_pages = %d "
      "\r\n\tread_ahead_buf = %dMB ",
      cachesize, read_ahead_pages, read_ahead_buf);
  m_log.AddLog("Shutdown timeout: \r\n\tsys_shutdown_time = %d ms,", static_cast<int>(m_shutdownMs));

  // A port of 0 would let the system pick one no client knows.
  if (!TcpPortValid()) {
    char reason[160];
    snprintf(reason, sizeof(reason), "Invalid tcpport <%s> in %s, expected 1..65535!", TcpPortText(),
             kEdition.ini_name);
    return FailStart(reason);
  }

  // 10. Data folder.
  std::string data_dir = std::string(workdir) + "data/";
  if (!MakeDirs(data_dir.c_str())) return FailStart("Create history directory failed!");

  // 11.-17. Volumes, tag tables, save threads and the TCP service join here
  // as they are built; until then the server holds no data.
  m_log.AddLog("Storage engine and TCP service are not part of this build; serving nothing.");

  m_log.AddLog("Qel database start success!");
  FinalFlush();
  return true;
}

int CSrv_Main::Stop() {
  m_log.AddLog("***received SIGTERM,start to exit...");
  m_log.AddLog("\t\tStop TCP server!");
  m_log.AddLog("\t\tStop save server!");
  StopLogThread();
  m_log.AddLog("\t\tStop logs server!");
  m_log.AddLog("Qel database stopped success!\r\n");
  FinalFlush();
  return 1;
}
