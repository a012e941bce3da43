/*
 * Runs the shared core of a tool that copies tag history from a source server to a target server,
 * with one worker thread doing the copying. Start opens the state file and loads settings, SOE
 * position and map; the derived WorkerBody, run by StartWorker, works from that state. A numeric
 * or var step reads through reader_ or Src(), hands the batch to window_ through Queue, and learns
 * its outcome later in FinishOldest, which calls AfterWrite. MoveSoe instead writes its single
 * record at once and saves the position itself. Status, settings, stop flags and refusals sit
 * behind separate mutexes, as the caller's thread reaches them while the worker runs.
 */
#include "tools/common/tool_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "common/con_pass.h"
#include "common/result_codes.h"
#include "platform/core/gbk.h"
#include "tools/common/test_hook.h"

namespace tools {

// Wall time can jump when the system clock is set, so durations are taken from the steady counter,
// which does not run backwards.
ToolClock ToolClock::System() {
  ToolClock c;
  c.now = [] { return static_cast<int64_t>(::time(nullptr)); };
  c.steady_ns = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  return c;
}

// QelTime counts tenths of a second since 1970: t = 12345 gives 1234 seconds and 500 millis.
// localtime_r then applies the process's time zone.
QelTimeParts::QelTimeParts(QelTime t) {
  const time_t secs = static_cast<time_t>(t / 10);
  tm parts{};
  localtime_r(&secs, &parts);
  year = parts.tm_year + 1900;
  month = parts.tm_mon + 1;
  day = parts.tm_mday;
  hour = parts.tm_hour;
  minute = parts.tm_min;
  second = parts.tm_sec;
  millis = static_cast<int>(t % 10) * 100;
}

std::string Gbk(const char* utf8) { return plat::Utf8ToGbk(utf8); }

std::string Format(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have needed, so it is capped at the 2047
  // bytes that buf really holds. A formatting error gives an empty string.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof(buf) - 1)));
}

bool SideConfigured(const char* addr, uint16_t port) { return addr != nullptr && addr[0] != '\0' && port != 0; }

namespace {

// What a plain TCP connect to the address finds within a second; *err is
// the connect's error when it failed otherwise (unreachable, ...).
enum class Probe { kRefused, kNoAnswer, kAccepted, kError };
// The socket is non-blocking so that the wait is bounded by poll and not by the system's own
// connect timeout. err_out is meant to be read for kError; a socket that cannot be created counts
// as no answer.
Probe ProbeTcp(const in_addr& ip, uint16_t port, int* err_out) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::kNoAnswer;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = ip;
  Probe out = Probe::kNoAnswer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    out = Probe::kAccepted;
  } else if (errno == ECONNREFUSED) {
    out = Probe::kRefused;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A pending connect turns writable once it is decided, whether it succeeded or not, so
    // SO_ERROR must be asked for the outcome. When the second passes without an event, out stays
    // kNoAnswer.
    if (poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      out = err == 0 ? Probe::kAccepted : err == ECONNREFUSED ? Probe::kRefused : Probe::kError;
      *err_out = err;
    }
  } else {
    *err_out = errno;
    out = Probe::kError;
  }
  close(fd);
  return out;
}

}  // namespace

// The checks run from the cheapest to the dearest: settings, address form, the server's own login
// answer, and last a TCP probe, which can hold the calling thread for up to a second.
std::string ConnectFailureText(const char* addr, uint16_t port, int rc) {
  if (!SideConfigured(addr, port)) return "not configured";
  in_addr ip{};
  if (inet_pton(AF_INET, addr, &ip) != 1) return "host not an address";
  if (rc == RC_NO_ROLE || rc == RC_NO_USER || rc == RC_BAD_PASSWORD || rc == RC_USER_FROZEN) {
    const char* text = ResultText(rc);
    return Format("login refused, code %d (%s)", rc, text != nullptr ? Gbk(text).c_str() : "");
  }
  if (rc == RC_FAIL || rc == RC_NOT_CONNECTED) {
    int err = 0;
    switch (ProbeTcp(ip, port, &err)) {
      case Probe::kRefused: return "connection refused";
      case Probe::kNoAnswer: return "no answer";
      case Probe::kAccepted: return "no login answer";
      case Probe::kError: {
        // strerror's text, lower case like the others ("network is unreachable").
        std::string text = strerror(err);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char may hold.
        if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return text;
      }
    }
  }
  return Format("code %d", rc);
}

// Rounds down to whole thousands: 8192 records in 1.5 s are 5461 a second and give 5000, while
// anything below 1000 a second gives 0.
int SpeedOf(int64_t records, int64_t ns) {
  if (ns <= 0 || records <= 0) return 0;
  const double per_second = static_cast<double>(records) * 1e9 / static_cast<double>(ns);
  const double thousands = std::floor(per_second / 1000.0);
  // Below 2e6 thousands the product is at most 1,999,999,000 and fits an int; faster rates are
  // shown as 2,000,000,000.
  if (!(thousands < 2e6)) return 2000000000;
  return static_cast<int>(thousands) * 1000;
}

// The defaults set here stay in force for a newly created state file, since Start reads the config
// page only from a file that already existed.
CToolEngine::CToolEngine(ToolKind kind, const char* stopped_status_utf8)
    : kind_(kind),
      tool_name_(kind == ToolKind::kMirrex ? "mirrex" : "stowex"),
      file_(kind),
      map_(kind) {
  status_ = Gbk(stopped_status_utf8);
  cfg_.srcPort = kDefaultPort;
  cfg_.dstPort = kDefaultPort;
  cfg_.interval = kDefaultInterval;
  map_.Init(kMapBuckets, kRecordSlots);
}

CToolEngine::~CToolEngine() {
  // The derived engine stops its worker first (its body is gone by now).
  if (worker_.joinable()) worker_.join();
}

// The label ties a stored password to the tool, the field and the random value in this file's
// header. Start reveals with it and SaveConfig protects with it, so both must build it the same
// way, and the file must be open by then.
std::string CToolEngine::PassLabel(const char* field) const {
  return ConPassLabel(tool_name_, field, Format("%08x", file_.Header().random));
}

// Each failure sets start_error_ and returns 0, and a failure after the file was opened closes it
// again. A client library that does not load is no failure here: the result is still 1 and
// LibLoaded tells the difference.
int CToolEngine::Start(const char* path) {
  start_error_ = 0;
  if (!cache_.Init(kStatePageSize, 4096) || !pr_cache_.Init(kStatePageSize, 4096)) {
    start_error_ = kVolIoError;
    return 0;
  }
  cache_.SetPartner(&pr_cache_);
  struct stat st;
  const bool exists = path != nullptr && ::stat(path, &st) == 0;
  const int rc = exists ? file_.OpenExisting(path, &cache_) : file_.CreateNew(path, &cache_);
  if (rc != kVolOk) {
    start_error_ = rc;
    return 0;
  }
  alignas(16) uint8_t page[kStatePageSize];
  if (exists) {
    if (!file_.ReadPage(kConfigPage, page, true)) {
      start_error_ = kVolIoError;
      file_.Close();
      return 0;
    }
    TransferConfig cfg;
    // The page holds TransferConfig as raw bytes, just as SaveConfig writes it, so the struct's
    // layout is part of the file format.
    std::memcpy(&cfg, page, sizeof(cfg));
    EndTextsInFields(&cfg);
    // A field in neither form (or a key that cannot be read) gives an empty
    // password: the login then fails with the server's own answer.
    for (auto [field, label] : {std::pair<char*, const char*>{cfg.srcPass, "source"}, {cfg.dstPass, "target"}}) {
      std::string clear, error;
      // The field's last byte tells the two forms apart: kConPassMark means protected. Any other
      // value there, with text in the field, counts as clear text, which ClearTextStored reports
      // until a SaveConfig succeeds.
      if (static_cast<uint8_t>(field[kConPassSize - 1]) != kConPassMark && field[0] != '\0') clear_stored_ = true;
      if (!ConPassReveal(field, PassLabel(label), &clear, &error)) clear.clear();
      // Wiping the whole field first keeps the tail of the protected form from staying behind a
      // shorter clear password.
      std::memset(field, 0, kConPassSize);
      std::memcpy(field, clear.data(), std::min(clear.size(), kConPassTextMax));
    }
    std::lock_guard<std::mutex> g(job_mu_);
    cfg_ = cfg;
  }
  if (file_.ReadPage(kSoePage, page, true)) std::memcpy(&soe_, page, sizeof(soe_));
  map_.Clear(true);
  map_.Attach(&file_);
  // A record or job page that cannot be read would be taken as empty and
  // written over by the next change: the file is refused instead.
  if (!map_.Load() || !LoadExtra()) {
    // The map is emptied and detached from file_ before the file is closed.
    map_.Clear(true);
    map_.Attach(nullptr);
    start_error_ = kVolIoError;
    file_.Close();
    return 0;
  }
  started_ = true;
  lib_loaded_ = true;
  for (apiwrap::CQelApi* api : {&src_, &dst_}) {
    if (api->LoadLib(lib_path_.c_str()) == 1) api->Create();
    else lib_loaded_ = false;
  }
  return 1;
}

int CToolEngine::StartWorker() {
  if (running_.load()) return 1;
  // A worker that ended by itself is still joinable, and assigning a new thread over a joinable
  // one would terminate the process.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_flag_ = false;
  }
  // Set before the thread exists, so that SetConfig and SaveConfig refuse from this moment on, and
  // so that a worker ending at once cannot have its own store(false) overwritten.
  running_.store(true);
  try {
    worker_ = std::thread([this] {
      reader_.Start();
      // When the window cannot start, the body is skipped and the status says why, but the same
      // shutdown steps below still run.
      if (window_.Start(lib_path_, window_width_)) {
        WorkerBody();
      } else {
        SetStatus(Gbk(kind_ == ToolKind::kMirrex ? "停止" : " 停止...") + " (" + lib_path_ + " not loaded)");
      }
      AwaitSync();
      // Whatever is still in flight was not counted as copied.
      window_.Stop();
      reader_.Stop();
      // Cleared last, because the caller may use the map, the clients and the SOE position as soon
      // as Running() is false.
      running_.store(false);
    });
  } catch (...) {
    running_.store(false);
    return 0;
  }
  return 1;
}

// Must be called from a thread other than the worker, since it joins it. It waits for the worker's
// current step to end, so it can take as long as a server call does.
int CToolEngine::StopWorker() {
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    // Set under the mutex so that a worker between testing its flags and falling asleep cannot
    // miss the notification.
    stop_flag_ = true;
  }
  stop_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    // The worker may have ended without taking the stop request, so what is left of it is cleared
    // here.
    stop_flag_ = false;
  }
  // The clients belong to the worker while it runs, so they are disconnected only after the join.
  src_.DisConnect();
  dst_.DisConnect();
  return 1;
}

int CToolEngine::SetWindow(int width) {
  if (running_.load() || width < 1 || width > kMaxWindow) return 0;
  window_width_ = width;
  return 1;
}

// Waiting first keeps at most one sync under way and leaves sync_thread_ free to be assigned. If
// no thread can be started, the sync is done in line, so the caller is slower but the sync still
// happens.
void CToolEngine::SyncBehind() {
  AwaitSync();
  try {
    sync_thread_ = std::thread([this] { file_.Sync(); });
  } catch (...) {
    file_.Sync();
  }
}

void CToolEngine::AwaitSync() {
  if (sync_thread_.joinable()) sync_thread_.join();
}

// The flag outlasts the notification: a wake that comes while the worker is busy makes its next
// WaitStop return without sleeping.
void CToolEngine::Wake() {
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    wake_flag_ = true;
  }
  stop_cv_.notify_all();
}

// A stop is reported once: the call that sees it clears it, so a caller that gets true must act on
// it or pass it on, as EnsureLinks does through *stopped. The wake flag is cleared by each call as
// well.
bool CToolEngine::WaitStop(int ms) {
  std::unique_lock<std::mutex> g(stop_mu_);
  if (ms > 0 && !stop_flag_ && !wake_flag_)
    stop_cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_flag_ || wake_flag_; });
  wake_flag_ = false;
  if (!stop_flag_) return false;
  stop_flag_ = false;
  return true;
}

void CToolEngine::SetStatus(const std::string& gbk) {
  std::lock_guard<std::mutex> g(status_mu_);
  // The cap equals the longest text Format can return, so it bites only on text that was put
  // together in another way.
  status_.assign(gbk, 0, std::min<size_t>(gbk.size(), 2047));
}

// Both texts change under one lock. A later link or refusal status replaces status_ but leaves
// last_copy_ as it is.
void CToolEngine::SetCopyStatus(const std::string& gbk) {
  std::lock_guard<std::mutex> g(status_mu_);
  status_.assign(gbk, 0, std::min<size_t>(gbk.size(), 2047));
  last_copy_ = status_;
}

std::string CToolEngine::LastCopyStatus() {
  std::lock_guard<std::mutex> g(status_mu_);
  return last_copy_;
}

std::string CToolEngine::Status() {
  std::lock_guard<std::mutex> g(status_mu_);
  return status_;
}

TransferConfig CToolEngine::Config() {
  std::lock_guard<std::mutex> g(job_mu_);
  return cfg_;
}

int CToolEngine::SetConfig(const TransferConfig& cfg) {
  if (running_.load()) return 0;
  std::lock_guard<std::mutex> g(job_mu_);
  cfg_ = cfg;
  return 1;
}

// Works on a copy, so cfg_ keeps the clear passwords that Connect needs and job_mu_ is not held
// during file access.
int CToolEngine::SaveConfig() {
  if (running_.load() || !file_.IsOpen()) return 0;
  TransferConfig stored;
  {
    std::lock_guard<std::mutex> g(job_mu_);
    stored = cfg_;
  }
  for (auto [field, label] : {std::pair<char*, const char*>{stored.srcPass, "source"}, {stored.dstPass, "target"}}) {
    // strnlen bounds the read to the field, so a password filling it without a closing zero does
    // not run into the next member.
    const std::string clear(field, strnlen(field, kConPassSize));
    std::string error;
    if (!ConPassProtect(clear, PassLabel(label), field, &error)) return 0;
  }
  alignas(16) uint8_t page[kStatePageSize];
  // The page is read first so that the bytes after TransferConfig survive when the whole page is
  // written back.
  if (!file_.ReadPage(kConfigPage, page, true)) return 0;
  std::memcpy(page, &stored, sizeof(stored));
  if (!file_.WritePage(kConfigPage, page, true) || !file_.Sync()) return 0;
  // Dropped only once both the write and the sync have succeeded; until then the file may still
  // hold clear text.
  clear_stored_ = false;
  return 1;
}

int CToolEngine::SaveSoeProgress() {
  if (!file_.IsOpen()) return 0;
  return file_.WritePart(kSoePage, 0, &soe_, sizeof(soe_));
}

// Refusals of the current run win over kept ones: kept A with code 5 and current A with code 7 and
// B with code 5 give A 7, B 5.
std::map<std::string, int> CToolEngine::NotCopied() {
  std::lock_guard<std::mutex> g(refusal_mu_);
  std::map<std::string, int> out = kept_refusals_;
  for (const auto& [name, r] : refusals_) out[name] = r.first;
  return out;
}

// A new entry starts at zero tries, so the first refusal counts as 1. The code is that of the
// latest refusal.
void CToolEngine::NoteRefusal(const std::string& name, int code) {
  std::lock_guard<std::mutex> g(refusal_mu_);
  auto& r = refusals_[name];
  r.first = code;
  ++r.second;
}

// Erasing also restarts the count of tries. A refusal kept from an earlier run is not touched and
// still shows in NotCopied.
void CToolEngine::ClearRefusal(const std::string& name) {
  std::lock_guard<std::mutex> g(refusal_mu_);
  refusals_.erase(name);
}

void CToolEngine::ResetRefusals() {
  std::lock_guard<std::mutex> g(refusal_mu_);
  refusals_.clear();
}

void CToolEngine::KeepRefusals() {
  std::lock_guard<std::mutex> g(refusal_mu_);
  for (const auto& [name, r] : refusals_) kept_refusals_[name] = r.first;
}

void CToolEngine::ForgetRefusals() {
  std::lock_guard<std::mutex> g(refusal_mu_);
  refusals_.clear();
  kept_refusals_.clear();
}

int CToolEngine::RefusalTries(const std::string& name) {
  std::lock_guard<std::mutex> g(refusal_mu_);
  auto it = refusals_.find(name);
  return it == refusals_.end() ? 0 : it->second.second;
}

bool CToolEngine::RunRefused() {
  std::lock_guard<std::mutex> g(refusal_mu_);
  return !refusals_.empty();
}

// NotCopied takes refusal_mu_, so this must not be called with that mutex held. The tag named is
// the first in name order, not the first refused.
std::string CToolEngine::RefusalText() {
  const std::map<std::string, int> left = NotCopied();
  if (left.empty()) return {};
  static const std::string fmt = Gbk(" 未复制: %d (%s)");
  return Format(fmt.c_str(), static_cast<int>(left.size()), left.begin()->first.c_str());
}

void CToolEngine::BatchStatus(const char* verb_utf8, const char* name, QelTime t, int tag_no, int pass_no,
                              int speed) {
  const QelTimeParts p(t);
  // The line's format in GBK, converted once per verb: a conversion per
  // batch cost a quarter of the worker's time on small batches.
  if (batch_verb_ != verb_utf8) {
    batch_fmt_ =
        Gbk((std::string("%s \r\n") + verb_utf8 + " %4d-%2d-%2d %02d:%02d:%02d.%03d,tags =%6d/%d,速度 =%8d记录/秒").c_str());
    batch_verb_ = verb_utf8;
  }
  // The format is built at run time and the compiler cannot check it, so these arguments must be
  // kept in step with it by hand.
  SetCopyStatus(Format(batch_fmt_.c_str(), name, p.year, p.month, p.day, p.hour, p.minute, p.second, p.millis, tag_no,
                       pass_no, speed));
}

void CToolEngine::LinkStatus(bool source, const TransferConfig& cfg) {
  const char* fmt = source ? "源库[%s:%d] 断开连接!" : "目标库[%s:%d] 断开连接!";
  SetStatus(Format(Gbk(fmt).c_str(), source ? cfg.srcAddr : cfg.dstAddr, source ? cfg.srcPort : cfg.dstPort));
}

void CToolEngine::ConnectFailed(bool source, const TransferConfig& cfg, int rc) {
  const char* addr = source ? cfg.srcAddr : cfg.dstAddr;
  const uint16_t port = source ? cfg.srcPort : cfg.dstPort;
  // May take up to a second, as the cause can come from a TCP probe.
  const std::string cause = ConnectFailureText(addr, port, rc);
  // A refused login is no lost link: the server is up and says no; a side
  // without settings has no link to lose.
  if (cause.rfind("login refused", 0) == 0 || !SideConfigured(addr, port)) {
    SetStatus(Format(Gbk(source ? "源库[%s:%d] %s" : "目标库[%s:%d] %s").c_str(), addr, port, cause.c_str()));
    return;
  }
  const char* fmt = source ? "源库[%s:%d] 断开连接,正在试图连接... (%s)" : "目标库[%s:%d] 断开连接,正在试图连接... (%s)";
  SetStatus(Format(Gbk(fmt).c_str(), addr, port, cause.c_str()));
}

// Reads the real steady clock and not clock_, because front ends compare LastAliveNs with
// std::chrono::steady_clock even when a virtual clock is set.
void CToolEngine::NoteAlive() {
  alive_ns_.store(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
}

// The connect results are not looked at here: EnsureLinks finds a dead side by its heartbeat and
// connects it again.
void CToolEngine::ConnectBoth(const TransferConfig& cfg) {
  reader_.Drop();
  src_.Connect(cfg.srcAddr, cfg.srcPort, cfg.srcUser, cfg.srcPass);
  dst_.Connect(cfg.dstAddr, cfg.dstPort, cfg.dstUser, cfg.dstPass);
}

// Makes one attempt for each dead side and leaves the repeating to the caller. *stopped is only
// ever set to true, so the caller must start it at false.
bool CToolEngine::EnsureLinks(const TransferConfig& cfg, bool* stopped) {
  // A batch read ahead stays held while the links hold; a new connection
  // reads afresh.
  reader_.Settle();
  // Both heartbeats at once, the source's on the reading thread; the
  // outcomes are handled source first.
  reader_.Begin([this] { return src_.HeartTestConnect(); });
  const int dst_beat = dst_.HeartTestConnect();
  const int src_beat = reader_.Join();
  for (bool source : {true, false}) {
    apiwrap::CQelApi& api = source ? src_ : dst_;
    if ((source ? src_beat : dst_beat) == 0) continue;
    reader_.Drop();
    api.DisConnect();
    const int rc = source ? api.Connect(cfg.srcAddr, cfg.srcPort, cfg.srcUser, cfg.srcPass)
                          : api.Connect(cfg.dstAddr, cfg.dstPort, cfg.dstUser, cfg.dstPass);
    if (rc != 0) {
      // The status names the cause (and stays the same while it does, so
      // a log of status changes gets it once).
      ConnectFailed(source, cfg, rc);
      if (WaitStop(500)) *stopped = true;
      return false;
    }
  }
  // The window's own connections to the target (nothing is in flight at a
  // cycle's start).
  if (const int rc = window_.Connect(cfg); rc != 0) {
    ConnectFailed(false, cfg, rc);
    if (WaitStop(500)) *stopped = true;
    return false;
  }
  NoteAlive();
  return true;
}

// One batch from the source: `read(&n)` fills the batch's items; the
// leading ones before `end` go to the window.
template <class Item, class Read>
CToolEngine::Batch CToolEngine::ReadBatch(const char* name, std::vector<Item>& items, int max, QelTime end,
                                          Read read, std::unique_ptr<WriteBatch> w) {
  Batch b;
  int n = 0;
  int last = 0;
  // n counts the items of all the step's reads together, last those of the final read alone; Full
  // uses last to tell whether more may follow.
  const int rc = read(items, &n, &last);
  if (rc == RC_NOT_CONNECTED) {
    // No read is begun ahead on a link that is gone. The batch goes back to the window here, as on
    // each path that does not queue it.
    ahead_ = SourceRead{};
    LinkStatus(true, Config());
    b.moved = Moved::kLinkLost;
    window_.Recycle(std::move(w));
    return b;
  }
  NoteAlive();
  // The source reads the next tag's batch while this one is written.
  reader_.Ahead(ahead_);
  // The expected read is used up, so a later step does not begin it a second time.
  ahead_ = SourceRead{};
  // No data counts as a success with nothing to copy and ends in the k == 0 branch, which also
  // clears the tag's refusal. Other counts are checked before they are used to index items.
  if (rc == RC_NO_DATA) n = last = 0;
  else if (rc != 0 || n < 0 || n > max || n > static_cast<int>(items.size())) {
    NoteRefusal(name, rc != 0 ? rc : RC_BAD_FRAME);
    b.moved = Moved::kRefused;
    window_.Recycle(std::move(w));
    return b;
  }
  b.read = n;
  b.last_read = last;
  // Stops at the first item at or past `end`, so it relies on the items coming in time order. With
  // 1024 read and 1000 before the end, k is 1000 while read stays 1024, and Full later says that
  // nothing more is to be fetched.
  int k = 0;
  while (k < n && items[k].time < end) ++k;
  if (k == 0) {
    ClearRefusal(name);
    window_.Recycle(std::move(w));
    return b;
  }
  // The counts travel with the write, because FinishOldest builds a new Batch from them when the
  // answer comes.
  w->count = k;
  w->read = n;
  w->last_read = last;
  b.moved = Moved::kQueued;
  Queue(std::move(w));
  return b;
}

// Making room finishes older writes, so AfterWrite can run for other tags inside this call, before
// the new batch is handed in.
void CToolEngine::Queue(std::unique_ptr<WriteBatch> w) {
  while (window_.Full()) FinishOldest();
  // The speed is measured afresh after an empty window, so that time with nothing in flight does
  // not lower it.
  if (window_.InFlight() == 0) {
    rate_records_ = 0;
    rate_t0_ = SteadyNs();
  }
  window_.Submit(std::move(w));
}

bool CToolEngine::FinishOldest() {
  std::unique_ptr<WriteBatch> w = window_.TakeOldest();
  if (!w) return false;
  Batch b;
  b.read = w->read;
  b.last_read = w->last_read;
  const bool var = w->kind == ReadKind::kVar;
  if (w->rc == RC_NOT_CONNECTED) {
    LinkStatus(false, Config());
    b.moved = Moved::kLinkLost;
  } else if (w->rc != 0 || w->written < 1) {
    NoteAlive();
    NoteRefusal(w->name, w->rc != 0 ? w->rc : RC_FAIL);
    b.moved = Moved::kRefused;
  } else {
    // This point lies between the target's confirmation and AfterWrite: the data is written, but
    // its progress is not yet recorded.
    CrashPoint(kind_ == ToolKind::kMirrex ? (var ? "sync.var.written" : "sync.numeric.written")
                                          : (var ? "backup.var.written" : "backup.numeric.written"));
    NoteAlive();
    b.moved = Moved::kCopied;
    // Limiting written to count keeps the index on the next line inside the items that were handed
    // over.
    b.written = std::min(w->written, w->count);
    b.last = var ? w->items[b.written - 1].time : w->samples[b.written - 1].time;
    rate_records_ += b.written;
    BatchStatus(kind_ == ToolKind::kMirrex ? "同步到" : "备份到", w->name.c_str(), b.last, w->tag_no, w->pass_no,
                SpeedOf(rate_records_, SteadyNs() - rate_t0_));
    ClearRefusal(w->name);
  }
  // Called for a lost link and a refusal too, and before Recycle, as it still reads the batch.
  AfterWrite(*w, b);
  window_.Recycle(std::move(w));
  return true;
}

std::unique_ptr<WriteBatch> CToolEngine::StartBatch(ReadKind kind, const char* name, const StepAt& at) {
  std::unique_ptr<WriteBatch> w = window_.Fresh();
  w->kind = kind;
  w->name = name;
  w->at = at.at;
  w->tag_no = at.tag_no;
  w->pass_no = at.pass_no;
  w->now = at.now;
  return w;
}

CToolEngine::Batch CToolEngine::MoveNumeric(const char* name, QelTime from, QelTime end, const StepAt& at) {
  std::unique_ptr<WriteBatch> w = StartBatch(ReadKind::kNumeric, name, at);
  const SourceRead want{ReadKind::kNumeric, name, from, 0};
  // The reference stays good after w is moved into ReadBatch, since only the pointer changes hands
  // and not the batch it points to.
  std::vector<CBaseVal>& buf = w->samples;
  return ReadBatch(
      name, buf, kNumericBatch * kReadsPerWrite, end,
      [&](std::vector<CBaseVal>& v, int* n, int* last) {
        v.resize(kNumericBatch);
        ReadResult r;
        int rc;
        // Uses the result read ahead if it was begun for this same tag, kind and start time;
        // otherwise the source is asked now.
        if (reader_.Take(want, v.data(), kNumericBatch, sizeof(CBaseVal), &r)) {
          *n = r.count;
          rc = r.rc;
        } else {
          rc = Src().GetHisBaseYbVal(name, from, v.data(), kNumericBatch, n);
        }
        *last = *n;
        // The tag's next batches into the same write while they come full
        // and before the end. A failing read ends the run of reads; the
        // next step meets its cause again.
        while (rc == 0 && *last == kNumericBatch && *n < kNumericBatch * kReadsPerWrite && v[*n - 1].time < end) {
          // Growing the vector may move it, so the pointer for the next read is taken afterwards.
          // That read starts one tenth after the last sample. Three full reads and one of 100 give
          // n = 3172 and last = 100.
          v.resize(static_cast<size_t>(*n) + kNumericBatch);
          int m = 0;
          const int more = Src().GetHisBaseYbVal(name, v[*n - 1].time + 1, v.data() + *n, kNumericBatch, &m);
          if (more == RC_NO_DATA) {
            *last = 0;
            break;
          }
          // last keeps the full count of the read before, so Full still reports that more may
          // follow and the next step is made.
          if (more != 0 || m < 1 || m > kNumericBatch) break;
          *n += m;
          *last = m;
        }
        return rc;
      },
      std::move(w));
}

CToolEngine::Batch CToolEngine::MoveVar(const char* name, QelTime after, QelTime end, const StepAt& at) {
  std::unique_ptr<WriteBatch> w = StartBatch(ReadKind::kVar, name, at);
  w->items.resize(kVarBatch);
  std::memset(w->items.data(), 0, kVarBatch * sizeof(CVarVal));
  for (CVarVal& v : w->items) v.type = VT_BLOB;
  // The library refuses times before 2010-01-01.
  const QelTime from = after < kQelTime2010 ? kQelTime2010 : after;
  // The start, with its 2010 floor, must be worked out as in ReadOf, or a batch read ahead for
  // this tag would not be recognised.
  const SourceRead want{ReadKind::kVar, name, from, 0};
  std::vector<CVarVal>& items = w->items;
  return ReadBatch(
      name, items, kVarBatch, end,
      [&](std::vector<CVarVal>& v, int* n, int* last) {
        ReadResult r;
        int rc;
        if (reader_.Take(want, v.data(), kVarBatch, sizeof(CVarVal), &r)) {
          *n = r.count;
          rc = r.rc;
        } else {
          rc = Src().VarBakRead(name, from, v.data(), kVarBatch, n);
        }
        *last = *n;
        return rc;
      },
      std::move(w));
}

// Moves one record: read what follows the saved position, write it, then advance and save. The
// position moves only after the target took the record, so a refused write or lost link leaves it
// in place.
CToolEngine::SoeMoved CToolEngine::MoveSoe(QelTime end, int64_t now, bool tags, int tag_no, int pass_no,
                                           bool read_ahead) {
  SoeRecord rec;
  std::memset(&rec, 0, sizeof(rec));
  const int64_t t0 = SteadyNs();
  // Only a caller that reads SOE records ahead looks for one held: another
  // keeps a tag's batch read ahead for its next step.
  ReadResult held;
  const int rc =
      read_ahead &&
              reader_.Take(SourceRead{ReadKind::kSoe, {}, soe_.position, soe_.index}, &rec, 1, sizeof(rec), &held, true)
          ? held.rc
          : Src().SoeGetNextForBak(soe_.position, soe_.index, &rec);
  if (rc == RC_NOT_CONNECTED) {
    LinkStatus(true, Config());
    return SoeMoved::kLinkLost;
  }
  NoteAlive();
  // The record after this one is read while this one is written.
  if (read_ahead && rc == 0 && rec.time <= end)
    reader_.Ahead(SourceRead{ReadKind::kSoe, {}, rec.time, static_cast<uint32_t>(rec.key)});
  // A record past `end` and a read that brings none both end the SOE work for now; lastSoeTime
  // changes only in the second case.
  if (rc != 0 || rec.time > end) {
    soe_.caughtUp = 1;
    if (rc != 0) soe_.lastSoeTime = now;
    SaveSoeProgress();
    return SoeMoved::kCaughtUp;
  }
  const int w = dst_.SoeBakWrite(&rec);
  if (w == RC_NOT_CONNECTED) {
    LinkStatus(false, Config());
    return SoeMoved::kLinkLost;
  }
  if (w != 0) {
    // The same record is offered again.
    NoteRefusal("SOE", w);
    return SoeMoved::kRefused;
  }
  CrashPoint(kind_ == ToolKind::kMirrex ? "sync.soe.written" : "backup.soe.written");
  const QelTimeParts p(rec.time);
  // SpeedOf rounds down to thousands, so a record that took 2 ms shows 0 and one that took 0.5 ms
  // shows 2000.
  const int speed = SpeedOf(1, SteadyNs() - t0);
  if (tags) {
    static const std::string fmt = Gbk("SOE 备份到 %4d-%2d-%2d %02d:%02d:%02d.%03d,tags =%6d/%d,速度 =%8d记录/秒");
    SetCopyStatus(Format(fmt.c_str(), p.year, p.month, p.day, p.hour, p.minute, p.second, p.millis, tag_no, pass_no,
                         speed));
  } else {
    static const std::string fmt = Gbk("SOE 备份到 %4d-%2d-%2d %02d:%02d:%02d.%03d,速度 =%8d记录/秒");
    SetCopyStatus(Format(fmt.c_str(), p.year, p.month, p.day, p.hour, p.minute, p.second, p.millis, speed));
  }
  // Time and key are the same pair the read ahead was begun with, so the next call finds its
  // record held.
  soe_.position = rec.time;
  soe_.index = static_cast<uint32_t>(rec.key);
  soe_.caughtUp = 0;
  soe_.lastSoeTime = now;
  SaveSoeProgress();
  ClearRefusal("SOE");
  return SoeMoved::kCopied;
}

namespace {
void TagQueryToTable(const t_qeltag* records, int count, void* user) {
  auto* table = static_cast<TagNameTable*>(user);
  if (records == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) {
    // Works on a copy so that the name can be closed with a zero without writing to the query's
    // const records.
    t_qeltag r = records[i];
    r.name[kTagNameLen - 1] = '\0';
    table->Put(r.name, r);
  }
}
}  // namespace

// The table is emptied before the query, so after a failure it does not hold the earlier tags;
// callers must look at the result.
int CToolEngine::QueryInto(apiwrap::CQelApi& api, TagNameTable& table) {
  table.Clear();
  return api.TagQuery("", "", -1, -1, &TagQueryToTable, &table);
}

int CToolEngine::QueryTable(apiwrap::CQelApi& api, TagNameTable& table) {
  // The reader's thread shares only the source client, so only a query on src_ has to wait for it.
  if (&api == &src_) reader_.Settle();
  return QueryInto(api, table);
}

// A numeric read starts after the last copied sample (progress 5000 reads from 5001), while a var
// read starts from progress itself, raised to 2010 if it lies earlier.
SourceRead CToolEngine::ReadOf(const TagProgressRecord& rec, bool var) {
  if (var) return SourceRead{ReadKind::kVar, rec.name, rec.progress < kQelTime2010 ? kQelTime2010 : rec.progress, 0};
  return SourceRead{ReadKind::kNumeric, rec.name, rec.progress + 1, 0};
}

int CToolEngine::SourceType(const char* name) const {
  const t_qeltag* def = src_tags_.Find(name);
  return def == nullptr ? 0 : def->type;
}

}  // namespace tools
