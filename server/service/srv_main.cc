#include "server/service/srv_main.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "common/base_util.h"

CSrv_Main::CSrv_Main() {
  m_log.AllocBuffer();
  m_loss.SetLog(&m_log);
  m_realTab.SetLossReport(&m_loss);
  m_hisStore.SetLossReport(&m_loss);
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

bool CSrv_Main::StageFailed(const char* reason) {
  m_log.AddLog("%s", reason);
  return false;
}

// The order is the data's: the log first so every later failure is told,
// the volumes before the tags and values read from them, clients last.
const CSrv_Main::StartStage CSrv_Main::kStartStages[] = {
    {&CSrv_Main::UpLog, &CSrv_Main::DownLog},
    {&CSrv_Main::UpListenAddress, nullptr},
    {&CSrv_Main::UpDataFolder, nullptr},
    {&CSrv_Main::UpVolumes, &CSrv_Main::DownVolumes},
    // The SOE volume stays open until the destructor, whatever happens later.
    {&CSrv_Main::UpSoe, nullptr},
    {&CSrv_Main::UpTags, nullptr},
    {&CSrv_Main::UpSnapshots, nullptr},
    {&CSrv_Main::UpSaveThreads, &CSrv_Main::DownSaveThreads},
    {&CSrv_Main::UpTcp, &CSrv_Main::DownTcp},
};

bool CSrv_Main::Start(const char* iniDir) {
  // Nothing can be logged before the log stage: the log has no folder yet.
  const std::string ini_path = std::string(iniDir ? iniDir : "") + kEdition.ini_name;
  if (!ReadSrvSettings(ini_path.c_str(), m_settings)) return false;
  m_shutdownMs = m_settings.sys_shutdown_time;

  const StartStage* const first = std::begin(kStartStages);
  const StartStage* const end = std::end(kStartStages);
  const StartStage* failed = first;
  while (failed != end && (this->*(failed->up))()) ++failed;
  if (failed == end) {
    m_log.AddLog("Qel database start success!");
    FinalFlush();
    return true;
  }
  // Undone in the opposite order, the failed stage itself excepted.
  for (const StartStage* s = failed; s != first;) {
    --s;
    if (s->down != nullptr) (this->*(s->down))();
  }
  return false;
}

bool CSrv_Main::UpLog() {
  const SrvSettings& s = m_settings;
  if (s.workdir[0] == '\0') return false;
  m_log.FillErrorTable();
  const std::string log_dir = std::string(s.workdir) + "logs/";
  if (log_dir.size() > 255) return false;
  if (!MakeDirs(log_dir.c_str())) return false;
  if (!m_log.SetFolder(log_dir.c_str())) return false;
  if (!m_log.ChooseFile()) return false;

  m_log.AddLog("%s", std::string(57, '-').c_str());
  StartLogThread();
  m_log.AddLog(
      "Direct IO,config:\r\n\tdirectio = yes \r\n\tcachesize = %dMB \r\n\tread_ahead_pages = %d "
      "\r\n\tread_ahead_buf = %dMB ",
      s.cachesize, s.read_ahead_pages, s.read_ahead_buf);
  m_log.AddLog("Shutdown timeout: \r\n\tsys_shutdown_time = %d ms,", static_cast<int>(m_shutdownMs));
  if (!s.directio) m_log.AddLog("directio = no: new history pages are not synced before they are linked");
  if (s.ctrl_allow.Dropped() > 0)
    m_log.AddLog("ctrl_allow: %d entries ignored (not an IPv4 address or network)", s.ctrl_allow.Dropped());

  // Every read-ahead transfer reads the configured pages plus 8.
  CVolFile::SetReadAheadPages(s.read_ahead_pages + 8);
  return true;
}

void CSrv_Main::DownLog() {
  m_log.AddLog("Qel database start failed!");
  m_log.AddLog("Stop logs server!");
  StopLogThread();
  FinalFlush();
}

bool CSrv_Main::UpListenAddress() {
  const SrvSettings& s = m_settings;
  char reason[160];
  // A port of 0 would let the system pick one no client knows.
  if (!s.tcpportValid) {
    snprintf(reason, sizeof(reason), "Invalid tcpport <%s> in %s, expected 1..65535!", s.tcpportText,
             kEdition.ini_name);
    return StageFailed(reason);
  }
  m_bindAddress = 0;
  if (s.bindaddr[0] != '\0') {
    in_addr a{};
    if (inet_pton(AF_INET, s.bindaddr, &a) != 1) {
      snprintf(reason, sizeof(reason), "Invalid bindaddr <%s> in %s, expected a dotted IPv4 address!", s.bindaddr,
               kEdition.ini_name);
      return StageFailed(reason);
    }
    m_bindAddress = ntohl(a.s_addr);
  }
  return true;
}

bool CSrv_Main::UpDataFolder() {
  m_dataDir = std::string(m_settings.workdir) + "data/";
  if (!MakeDirs(m_dataDir.c_str())) return StageFailed("Create history directory failed!");
  return true;
}

// Main volume, operator pages, catalogue, newest data volumes.
bool CSrv_Main::UpVolumes() {
  m_volSet.SetOrderedSync(m_settings.directio);
  m_opt.Configure(&m_log, m_settings.admin_password);
  if (!m_volSet.Open(&m_log, &m_opt, &m_realTab, &m_tagIdx, m_settings.cachesize, m_settings.read_ahead_buf,
                     m_dataDir.c_str()))
    return StageFailed("OpenDb Error!");
  return true;
}

void CSrv_Main::DownVolumes() { m_volSet.CloseAll(); }

bool CSrv_Main::UpSoe() {
  m_soe.SetLog(&m_log);
  m_soe.SetOrderedSync(m_settings.directio);
  if (!m_soe.Open(m_dataDir + SoeVolumeName())) return StageFailed("Open SoeVol Error!");
  m_log.AddLog("Open database volume success !");
  return true;
}

// Tag definitions into the name index and the real-time tag table.
bool CSrv_Main::UpTags() {
  m_volSet.LoadTagDefs(m_tagIdx);
  m_tagIdx.FillRealTab(m_realTab);
  m_log.AddLog("Initialize real tagtab success,tags = %d !",
               static_cast<int>(m_realTab.NumericCount() + m_realTab.VarCount()));
  return true;
}

// Current values from each tag's newest stored samples.
bool CSrv_Main::UpSnapshots() {
  m_log.AddLog("Load snapshots success,snapshots = %d !", LoadSnapshots());
  return true;
}

// Their results are ignored: the server runs on without them.
bool CSrv_Main::UpSaveThreads() {
  StartSaveThread();
  StartHisSaveThread();
  m_log.AddLog("Save disk server start success!");
  return true;
}

void CSrv_Main::DownSaveThreads() {
  StopSaveThread();
  StopHisSaveThread();
}

// Clients are served only now that the data is loaded.
bool CSrv_Main::UpTcp() {
  m_tcp.SetMain(this);
  m_tcp.SetAccounts(&m_accounts);
  m_tcp.SetPort(m_settings.tcpport);
  m_tcp.SetBindAddress(m_bindAddress);
  m_tcp.Opt().connection_limit = CQelTcpSrv::kConnectionLimit;
  m_log.SetLineSource(&m_tcp);
  char tcp_err[CAsynTcpServer::kErrTextSize] = {0};
  if (!m_tcp.Start(tcp_err)) {
    m_log.AddLog("TCP server start failed,Pleas check tcp server port!");
    if (tcp_err[0] != '\0') m_log.AddLog("%s", tcp_err);
    m_tcp.Stop();
    return false;
  }
  m_log.AddLog("TCP server start success!");
  return true;
}

void CSrv_Main::DownTcp() { m_tcp.Stop(); }

int CSrv_Main::LoadSnapshots() { return m_realTab.LoadAll(m_hisStore); }

int CSrv_Main::Stop() {
  m_log.AddLog("***received SIGTERM,start to exit...");
  m_log.AddLog("\t\tStop TCP server!");
  m_tcp.Stop();
  m_log.AddLog("\t\tStop save server!");
  StopSaveThread();
  StopHisSaveThread();

  // Final hand-out of every held value, window point and pending sample.
  LogWriteStats("before the final save");
  int budget_s = static_cast<int>(m_shutdownMs / 1000) - 2;
  uint64_t unsaved = 0;
  int stored = m_realTab.SaveAll(m_hisStore, budget_s, &unsaved);
  m_log.AddLog("Final save: %d samples stored", stored);
  if (unsaved > 0)
    m_log.AddLog("Final save: shutdown time used up, %llu held samples not saved",
                 static_cast<unsigned long long>(unsaved));
  LogWriteStats("at stop");
  m_loss.ReportDue(true);
  if (m_loss.Total() > 0)
    m_log.AddLog("History samples not stored since start: %llu", static_cast<unsigned long long>(m_loss.Total()));

  StopLogThread();
  // No thread uses the volumes any more.
  m_volSet.CloseAll();
  m_log.AddLog("\t\tStop logs server!");
  m_log.AddLog("Qel database stopped success!\r\n");
  FinalFlush();
  return 1;
}

void CSrv_Main::LogWriteStats(const char* when) {
  const HisWriteStats w = m_hisStore.WriteStats();
  m_log.AddLog("History writes %s: %llu data syncs, %llu groups, %llu appends, %llu new pages", when,
               static_cast<unsigned long long>(w.dataSyncs), static_cast<unsigned long long>(w.groups),
               static_cast<unsigned long long>(w.appends), static_cast<unsigned long long>(w.newPages));
}
