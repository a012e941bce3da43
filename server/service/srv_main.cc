#include "server/service/srv_main.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "common/base_util.h"
#include "common/cli.h"
#include "server/service/work_folder.h"

namespace {

// An IPv4 address in host order as text; 0 is "0.0.0.0" (every local address).
std::string DottedAddress(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

}  // namespace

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

bool CSrv_Main::StageFailed(const char* reason, const std::string* console) {
  m_log.AddLog("%s", reason);
  if (m_startError.empty()) m_startError = console != nullptr ? *console : reason;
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
  m_startError.clear();
  if (!ReadSrvSettings(ini_path.c_str(), m_settings)) {
    const int err = access(ini_path.c_str(), R_OK) == 0 ? EIO : errno;
    m_startError = "cannot read the settings file " + ini_path + ": " + strerror(err);
    return false;
  }
  m_iniPath = ini_path;
  m_shutdownMs = m_settings.sys_shutdown_time;

  const StartStage* const first = std::begin(kStartStages);
  const StartStage* const end = std::end(kStartStages);
  const StartStage* failed = first;
  while (failed != end && (this->*(failed->up))()) ++failed;
  if (failed == end) {
    m_log.AddLog("Qel database start success!");
    m_log.AddLog("qel4ux64 %s running, pid %d, listening on %s:%u", qelcli::kVersion, static_cast<int>(getpid()),
                 DottedAddress(m_tcp.Opt().bind_address).c_str(), static_cast<unsigned>(m_tcp.ListenPort()));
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
  // Nothing is created for a workdir that is not set or not absolute: a
  // relative one would be taken from whatever folder the process runs in.
  for (const std::string& refusal : SettingsRefusals(s, m_iniPath.c_str())) {
    if (refusal.compare(0, 7, "workdir") == 0) {
      m_startError = refusal;
      return false;
    }
  }
  m_log.FillErrorTable();
  const std::string log_dir = std::string(s.workdir) + "logs/";
  if (log_dir.size() > 255) {
    m_startError = "log folder " + log_dir + " is longer than 255 characters";
    return false;
  }
  std::string why;
  if (!CreateFolder(log_dir, &why)) {
    m_startError = "cannot create log folder " + why;
    return false;
  }
  if (!m_log.SetFolder(log_dir.c_str()) || !m_log.ChooseFile()) {
    m_startError = "cannot list log folder " + log_dir + ": " + strerror(errno != 0 ? errno : EIO);
    return false;
  }

  m_log.AddLog("%s", std::string(57, '-').c_str());
  StartLogThread();
  m_log.AddLog("qel4ux64 %s starting, pid %d, settings %s", qelcli::kVersion, static_cast<int>(getpid()),
               m_iniPath.c_str());
  for (const std::string& w : s.warnings) m_log.AddLog("Settings warning: %s", w.c_str());
  m_log.AddLog(
      "Direct IO,config:\r\n\tdirectio = yes \r\n\tcachesize = %dMB \r\n\tread_ahead_pages = %d "
      "\r\n\tread_ahead_buf = %dMB ",
      s.cachesize, s.read_ahead_pages, s.read_ahead_buf);
  m_log.AddLog("Shutdown timeout: \r\n\tsys_shutdown_time = %d ms,", static_cast<int>(m_shutdownMs));
  if (!s.directio) m_log.AddLog("directio = no: new history pages are not synced before they are linked");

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
    const std::string console =
        "tcpport <" + std::string(s.tcpportText) + "> in " + m_iniPath + " is not a port number, expected 1..65535";
    return StageFailed(reason, &console);
  }
  m_bindAddress = 0;
  if (s.bindaddr[0] != '\0') {
    in_addr a{};
    if (inet_pton(AF_INET, s.bindaddr, &a) != 1) {
      snprintf(reason, sizeof(reason), "Invalid bindaddr <%s> in %s, expected a dotted IPv4 address!", s.bindaddr,
               kEdition.ini_name);
      const std::string console =
          "bindaddr <" + std::string(s.bindaddr) + "> in " + m_iniPath + " is not a dotted IPv4 address";
      return StageFailed(reason, &console);
    }
    m_bindAddress = ntohl(a.s_addr);
  }
  return true;
}

bool CSrv_Main::UpDataFolder() {
  m_dataDir = std::string(m_settings.workdir) + "data/";
  std::string why;
  if (!CreateFolder(m_dataDir, &why)) {
    const std::string console = "cannot create data folder " + why;
    m_log.AddLog("%s", console.c_str());
    return StageFailed("Create history directory failed!", &console);
  }
  // Root passes access() whatever the mode bits say; the volumes then fail
  // with the system's own reason.
  if (access(m_dataDir.c_str(), W_OK | X_OK) != 0) {
    const std::string console = "data folder " + m_dataDir + " is not writable: " + strerror(errno);
    m_log.AddLog("%s", console.c_str());
    return StageFailed("Create history directory failed!", &console);
  }
  return true;
}

// Main volume, operator pages, catalogue, newest data volumes.
bool CSrv_Main::UpVolumes() {
  m_volSet.SetOrderedSync(m_settings.directio);
  m_opt.Configure(&m_log, m_settings.admin_password);
  if (!m_volSet.Open(&m_log, &m_opt, &m_realTab, &m_tagIdx, m_settings.cachesize, m_settings.read_ahead_buf,
                     m_dataDir.c_str()))
  {
    const std::string console = "cannot open the database volumes in " + m_dataDir + " (the log tells why)";
    return StageFailed("OpenDb Error!", &console);
  }
  return true;
}

void CSrv_Main::DownVolumes() { m_volSet.CloseAll(); }

bool CSrv_Main::UpSoe() {
  m_soe.SetLog(&m_log);
  m_soe.SetOrderedSync(m_settings.directio);
  if (!m_soe.Open(m_dataDir + SoeVolumeName())) {
    const std::string console = "cannot open the SOE volume " + m_dataDir + SoeVolumeName();
    return StageFailed("Open SoeVol Error!", &console);
  }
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
    const int err = m_tcp.StartErrno();
    m_log.AddLog("TCP server start failed,Pleas check tcp server port!");
    if (tcp_err[0] != '\0') m_log.AddLog("%s", tcp_err);
    m_tcp.Stop();
    m_startError = "cannot listen on " + DottedAddress(m_tcp.Opt().bind_address) + ":" + std::to_string(m_settings.tcpport) + ": " +
                   (err != 0 ? strerror(err) : (tcp_err[0] != '\0' ? tcp_err : "TCP server start failed"));
    m_log.AddLog("%s", m_startError.c_str());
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
