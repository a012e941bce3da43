#include "server/service/srv_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/base_util.h"

void CRawOptImage::AddDefaults() { memset(m_image, 0, sizeof(m_image)); }

bool CRawOptImage::SaveTable(uint8_t* pages) {
  memcpy(pages, m_image, sizeof(m_image));
  return true;
}

bool CRawOptImage::LoadTable(const uint8_t* pages) {
  memcpy(m_image, pages, sizeof(m_image));
  return true;
}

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
  // Linux volume files use buffered I/O, so the configured value chooses
  // whether new pages are synced before the links that point to them.
  const bool ordered_sync = directio;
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
  if (!ordered_sync) m_log.AddLog("directio = no: new history pages are not synced before they are linked");

  // 9. Every read-ahead transfer reads the configured pages plus 8.
  CVolFile::SetReadAheadPages(read_ahead_pages + 8);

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

  // 11. Volume set: main volume, operator pages, catalogue, newest data volumes.
  m_volSet.SetOrderedSync(ordered_sync);
  if (!m_volSet.Open(&m_log, &m_opt, &m_realTab, &m_tagIdx, cachesize, read_ahead_buf, data_dir.c_str())) {
    m_log.AddLog("OpenDb Error!");
    StopLogThread();
    FinalFlush();
    return false;
  }
  m_log.AddLog("Open database volume success !");

  // 14. Tag definitions into the name index and the real-time tag table.
  m_volSet.LoadTagDefs(m_tagIdx);
  m_tagIdx.FillRealTab(m_realTab);
  m_log.AddLog("Initialize real tagtab success,tags = %d !",
               static_cast<int>(m_realTab.NumericCount() + m_realTab.VarCount()));

  // 15. Current values from each tag's newest stored samples.
  m_log.AddLog("Load snapshots success,snapshots = %d !", LoadSnapshots());

  // 16.-17. The save threads and the TCP service join here as they are built.
  m_log.AddLog("TCP service is not part of this build; no client is served.");

  m_log.AddLog("Qel database start success!");
  FinalFlush();
  return true;
}

int CSrv_Main::LoadSnapshots() { return m_realTab.LoadAll(m_volSet); }

int CSrv_Main::Stop() {
  m_log.AddLog("***received SIGTERM,start to exit...");
  m_log.AddLog("\t\tStop TCP server!");
  m_log.AddLog("\t\tStop save server!");

  // 4. Final hand-out of every held value, window point and pending sample.
  int budget_s = static_cast<int>(m_shutdownMs / 1000) - 2;
  int stored = m_realTab.SaveAll(m_volSet, budget_s);
  m_log.AddLog("Final save: %d samples stored", stored);

  StopLogThread();
  // 6. No thread uses the volumes any more.
  m_volSet.CloseAll();
  m_log.AddLog("\t\tStop logs server!");
  m_log.AddLog("Qel database stopped success!\r\n");
  FinalFlush();
  return 1;
}
