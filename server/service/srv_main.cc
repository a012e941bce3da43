#include "server/service/srv_main.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/base_util.h"

CSrv_Main::CSrv_Main() : CIniConfig(kEdition) {
  m_log.AllocBuffer();
  m_loss.SetLog(&m_log);
  m_realTab.SetLossReport(&m_loss);
  m_volSet.SetLossReport(&m_loss);
}

CSrv_Main::~CSrv_Main() {
  // Stop was not called after a failed Start: make sure no thread outlives us.
  m_tcp.Stop();
  StopSaveThread();
  StopHisSaveThread();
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

  uint32_t bind_address = 0;
  if (bindaddr[0] != '\0') {
    in_addr a{};
    if (inet_pton(AF_INET, bindaddr, &a) != 1) {
      char reason[160];
      snprintf(reason, sizeof(reason), "Invalid bindaddr <%s> in %s, expected a dotted IPv4 address!", bindaddr,
               kEdition.ini_name);
      return FailStart(reason);
    }
    bind_address = ntohl(a.s_addr);
  }

  if (ctrl_allow.Dropped() > 0)
    m_log.AddLog("ctrl_allow: %d entries ignored (not an IPv4 address or network)", ctrl_allow.Dropped());

  // 10. Data folder.
  std::string data_dir = std::string(workdir) + "data/";
  if (!MakeDirs(data_dir.c_str())) return FailStart("Create history directory failed!");

  // 11. Volume set: main volume, operator pages, catalogue, newest data volumes.
  m_volSet.SetOrderedSync(ordered_sync);
  m_opt.Configure(&m_log, admin_password);
  if (!m_volSet.Open(&m_log, &m_opt, &m_realTab, &m_tagIdx, cachesize, read_ahead_buf, data_dir.c_str())) {
    m_log.AddLog("OpenDb Error!");
    StopLogThread();
    FinalFlush();
    return false;
  }
  // 12. SOE volume; it stays open until the destructor, whatever happens later.
  m_soe.SetLog(&m_log);
  if (!m_soe.Open(data_dir + SoeVolumeName())) {
    m_log.AddLog("Open SoeVol Error!");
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

  // 16. Save threads (their results are ignored: the server runs on without them).
  StartSaveThread();
  StartHisSaveThread();
  m_log.AddLog("Save disk server start success!");

  // 17. Clients are served only now that the data is loaded.
  m_tcp.SetMain(this);
  m_tcp.SetAccounts(&m_accounts);
  m_tcp.SetPort(tcpport);
  m_tcp.SetBindAddress(bind_address);
  m_tcp.Opt().connection_limit = CQelTcpSrv::kConnectionLimit;
  m_log.SetLineSource(&m_tcp);
  char tcp_err[CAsynTcpServer::kErrTextSize] = {0};
  if (!m_tcp.Start(tcp_err)) {
    m_log.AddLog("TCP server start failed,Pleas check tcp server port!");
    if (tcp_err[0] != '\0') m_log.AddLog("%s", tcp_err);
    m_tcp.Stop();
    StopSaveThread();
    StopHisSaveThread();
    m_volSet.CloseAll();
    m_log.AddLog("Qel database start failed!");
    StopLogThread();
    FinalFlush();
    return false;
  }
  // 18.
  m_log.AddLog("TCP server start success!");

  m_log.AddLog("Qel database start success!");
  FinalFlush();
  return true;
}

int CSrv_Main::LoadSnapshots() { return m_realTab.LoadAll(m_volSet); }

int CSrv_Main::Stop() {
  m_log.AddLog("***received SIGTERM,start to exit...");
  m_log.AddLog("\t\tStop TCP server!");
  m_tcp.Stop();
  m_log.AddLog("\t\tStop save server!");
  StopSaveThread();
  StopHisSaveThread();

  // 4. Final hand-out of every held value, window point and pending sample.
  int budget_s = static_cast<int>(m_shutdownMs / 1000) - 2;
  int stored = m_realTab.SaveAll(m_volSet, budget_s);
  m_log.AddLog("Final save: %d samples stored", stored);
  m_loss.ReportDue(true);
  if (m_loss.Total() > 0)
    m_log.AddLog("History samples not stored since start: %llu", static_cast<unsigned long long>(m_loss.Total()));

  StopLogThread();
  // 6. No thread uses the volumes any more.
  m_volSet.CloseAll();
  m_log.AddLog("\t\tStop logs server!");
  m_log.AddLog("Qel database stopped success!\r\n");
  FinalFlush();
  return 1;
}
