/*
 * Puts a lock, a connect worker and a tag cache around the basic wrapper core_, so that a GUI
 * thread and the worker can share one library handle. A service call first passes EnterService,
 * which takes lock_ or refuses at once during an announced login; the library's result then goes
 * through Seen, where a 31 clears connected_. The worker looks at connected_ about once a second,
 * logs in again when it is false, and empties the cache on success. Callers load the library
 * before they start the worker, and the destructor ends the worker before it unloads the library.
 */
#include "apiwrap/qel_api_ext.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "apiwrap/err_texts.h"
#include "apiwrap/qel_time.h"
#include "common/lib_auth.h"

namespace apiwrap::ext {

namespace {

constexpr auto kWorkerPace = std::chrono::milliseconds(1000);
constexpr int64_t kTagCacheSeconds = 60;
// The fetch time is kept inside the record itself, so a cached record carries its own age and the
// map needs no second field for it.
constexpr size_t kTagTimeOffset = 248;
// Room reserved up front to spare rehashing while the cache fills; it is no limit, and the map
// grows past it when needed.
constexpr size_t kTagCacheBins = 7777;

// A NUL-terminated copy of a fixed text field that may fill all its bytes.
template <size_t N>
void FieldText(const char (&field)[N], char (&out)[N + 1]) {
  memcpy(out, field, N);
  out[N] = '\0';
}

// The name may fill its field without a terminator, so the length is bounded by the field size.
std::string TagName(const t_qeltag* rec) { return std::string(rec->name, strnlen(rec->name, sizeof(rec->name))); }

// The pages of a tag query, kept until the lock is left.
struct QueryPages {
  std::vector<std::vector<t_qeltag>> pages;
  static void QX_STDCALL Keep(const t_qeltag* records, int count, void* user) {
    auto* self = static_cast<QueryPages*>(user);
    // An empty page is kept as an empty vector, so TagQuery can still pass it on, as null with
    // count 0, in its place among the others.
    if (records == nullptr || count <= 0) {
      self->pages.emplace_back();
      return;
    }
    // Copies the records, so the later replay does not depend on memory the library owns.
    self->pages.emplace_back(records, records + count);
  }
};

}  // namespace

CQelApi::CQelApi() : clock_([] { return static_cast<int64_t>(time(nullptr)); }) {
  QEL::CSafeLock g(&lock_);
  tag_cache_.reserve(kTagCacheBins);
}

// The order matters: the worker may be inside a library call, so it is joined before the unload.
// Joining also leaves worker_ empty; destroying a std::thread that is still joinable would end the
// program.
CQelApi::~CQelApi() {
  StopWorker();
  Unload();
  ClearTagCache();
}

// A 31 means the link is gone: the worker then logs in again.
int CQelApi::Seen(int rc) {
  // Only a 31 changes the state. Other failures, such as a refused password, pass through and
  // leave connected_ as it was.
  if (rc == RC_NOT_CONNECTED) connected_ = false;
  return rc;
}

void CQelApi::AssignArgs(const CDbConArgs* args) {
  QEL::CSafeLock g(&args_mu_);
  if (args != nullptr) {
    args_.Assign(*args);
  } else {
    // Null empties the arguments: GetConArg then returns false, and a running worker idles without
    // trying to log in.
    args_ = CDbConArgs();
  }
}

int CQelApi::Load(const CDbConArgs* args) {
  // The arguments are kept even when the library then fails to load.
  AssignArgs(args);
  return LoadLib(kQelApiLib);
}

int CQelApi::LoadLib(const char* path) {
  QEL::CSafeLock g(&lock_);
  return LoadLibLocked(path);
}

int CQelApi::LoadLibLocked(const char* path) {
  // A library already loaded stays in place, whatever path is asked for now.
  if (core_.Loaded()) return 1;
  if (!core_.LoadLib(path)) return 0;
  // The export is tested first because Challenge calls it without a null check. If either test
  // fails, the library is unloaded again, so a later LoadLib starts afresh.
  if (core_.ProcOf(Qx::user_f001) == nullptr || !Challenge()) {
    UnloadLocked();
    return 0;
  }
  loaded_ = true;
  return 1;
}

// The library answers a fresh challenge as only the suite's own can.
bool CQelApi::Challenge() {
  const QelTime now = apiwrap::NowQelTime();
  const uint64_t inverse = ~static_cast<uint64_t>(now);
  uint8_t challenge[16];
  memcpy(challenge, &now, 8);
  memcpy(challenge + 8, &inverse, 8);
  uint8_t expected[16];
  memcpy(expected, challenge, 16);
  LibAuthAnswer(expected);
  core_.Export<Qx::user_f001>()(challenge);
  return memcmp(challenge, expected, 16) == 0;
}

void CQelApi::Unload() {
  QEL::CSafeLock g(&lock_);
  UnloadLocked();
}

void CQelApi::UnloadLocked() {
  if (!core_.Loaded()) return;
  core_.Unload();
  // Both flags are cleared along with the library, so IsLoaded and IsConnected, which read them
  // without lock_, do not report a library that is gone.
  loaded_ = false;
  connected_ = false;
}

QX_HANDLE CQelApi::Create() {
  QEL::CSafeLock g(&lock_);
  return CreateLocked();
}

QX_HANDLE CQelApi::CreateLocked() { return core_.Create(); }

int CQelApi::Destroy() {
  QEL::CSafeLock g(&lock_);
  return core_.Destroy();
}

int CQelApi::Connect(const char* address, uint16_t port, const char* user, const char* password) {
  QEL::CSafeLock g(&lock_);
  return ConnectLocked(address, port, user, password);
}

// Success is not recorded here: WorkerLoop alone sets connected_ to true. After a login through
// the public Connect, HeartTestConnect therefore still answers 31.
int CQelApi::ConnectLocked(const char* address, uint16_t port, const char* user, const char* password) {
  return Seen(core_.Connect(address, port, user, password));
}

int CQelApi::DisConnect() {
  QEL::CSafeLock g(&lock_);
  return core_.DisConnect();
}

bool CQelApi::GetConArg(DbConArg* out) {
  // Takes args_mu_ and not lock_, so the answer does not wait behind a login. The entry is copied
  // out, and later changes to args_ do not reach the caller.
  QEL::CSafeLock g(&args_mu_);
  if (args_.count == 0 || out == nullptr) return false;
  memcpy(out, &args_.entries[0], sizeof(DbConArg));
  return true;
}

int CQelApi::StartWorker() {
  QEL::CSafeLock w(&worker_mu_);
  // A second start while a worker exists changes nothing. worker_mu_ is held throughout, so two
  // callers cannot both create a thread.
  if (worker_.joinable()) return 1;
  // Without a handle the worker's login attempts answer 1 and change nothing.
  Create();
  {
    // Must come before the thread is created: an earlier StopWorker leaves stop_ true, and the new
    // worker would end at its first check.
    QEL::CSafeLock s(&stop_mu_);
    stop_ = false;
  }
  // Set here as well as in the loop, so IsRunning is already true when StartWorker returns, even
  // if the thread has not been scheduled yet.
  running_ = true;
  worker_ = std::thread([this] { WorkerLoop(); });
  return 1;
}

int CQelApi::StopWorker() {
  QEL::CSafeLock w(&worker_mu_);
  if (!worker_.joinable()) return 1;
  {
    // stop_ changes under the mutex the worker waits with, so the notification cannot fall between
    // the worker's test of stop_ and its wait and be lost.
    QEL::CSafeLock s(&stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Joined without a time limit: a login under way ends within the
  // library's own connect time-out, and the library must not be freed
  // under it.
  worker_.join();
  return 1;
}

int CQelApi::SetConArgs(const CDbConArgs* args) {
  // A connected worker does not look at the arguments again, so replacing them alone would not
  // move it. Stopping it disconnects and clears connected_, and the new worker then logs in with
  // the new entry.
  StopWorker();
  AssignArgs(args);
  return StartWorker();
}

void CQelApi::WorkerLoop() {
  running_ = true;
  connected_ = false;
  for (;;) {
    {
      QEL::CSafeLock s(&stop_mu_);
      // The deadline is fixed once per pass, so a spurious wake-up goes back to waiting for the
      // rest of the second instead of a full new one.
      const auto until = std::chrono::steady_clock::now() + kWorkerPace;
      while (!stop_ && stop_cv_.wait_until(stop_mu_, until) != std::cv_status::timeout) {
      }
      // Leaves the loop, not the function: the disconnect and the flag resets below still run.
      if (stop_) break;
    }
    if (connected_) continue;
    DbConArg arg;
    // Read anew on each pass. Without an entry there is no attempt, just another wait.
    if (!GetConArg(&arg)) continue;
    char address[17], user[17], password[17];
    FieldText(arg.address, address);
    FieldText(arg.user, user);
    FieldText(arg.password, password);
    // Announced first: from here on the services answer 31 instead of
    // waiting for lock_ behind the login.
    SetLogin(true);
    {
      // A service that took lock_ before the announcement finishes its library call first; the
      // login waits for it here.
      QEL::CSafeLock g(&lock_);
      // Only the low 16 bits of the stored port are used: 73616 (0x11F90) becomes 8080 (0x1F90).
      if (ConnectLocked(address, static_cast<uint16_t>(arg.port & 0xFFFF), user, password) == RC_OK) {
        // Emptied under the same hold of lock_ as the login and before connected_ is set, so
        // whoever sees the new connection finds no records from the previous one.
        ClearTagCacheLocked();
        connected_ = true;
      }
    }
    // Called after lock_ is left, because gate_ comes before lock_. Taking gate_ with lock_ held
    // could deadlock with a service that holds gate_ and waits for lock_ in EnterService.
    SetLogin(false);
  }
  DisConnect();
  connected_ = false;
  running_ = false;
}

void CQelApi::SetLogin(bool on) {
  QEL::CSafeLock g(&gate_);
  // login_ is what EnterService decides on under gate_; connecting_ is the copy that IsConnecting
  // and CurrentOperator read without a lock.
  login_ = on;
  connecting_ = on;
}

bool CQelApi::EnterService() {
  // After true the caller owns lock_ and must unlock it on its way out. gate_ is released on
  // return, so it is not held during the library call; while one service waits here for another,
  // an announcement waits too.
  QEL::CSafeLock g(&gate_);
  if (login_) return false;
  lock_.lock();
  return true;
}

void CQelApi::ClearTagCache() {
  QEL::CSafeLock g(&lock_);
  ClearTagCacheLocked();
}

void CQelApi::ClearTagCacheLocked() { tag_cache_.clear(); }

int CQelApi::TagGetAttr(t_qeltag* rec) {
  // The clock may be the caller's function (SetClock): it runs with no lock
  // of ours held.
  Clock clock;
  {
    QEL::CSafeLock g(&clock_mu_);
    clock = clock_;
  }
  // One reading serves both the age check and the new stamp. It is taken before lock_, so a slow
  // clock function does not hold up other services.
  const int64_t now = clock();
  // While a login runs: failed, at once (the cache is emptied by the login).
  if (!EnterService()) return RC_FAIL;
  const int rc = TagGetAttrLocked(rec, now);
  lock_.unlock();
  return rc;
}

int CQelApi::TagGetAttrLocked(t_qeltag* rec, int64_t now) {
  if (!core_.CanCall(Qx::QX_TagGetAttr) || rec == nullptr) return RC_FAIL;
  // Copied before the library call, which receives rec and may rewrite it; the cache key stays the
  // name that was asked for.
  const std::string name = TagName(rec);
  auto it = tag_cache_.find(name);
  if (it != tag_cache_.end()) {
    int64_t fetched;
    memcpy(&fetched, reinterpret_cast<const uint8_t*>(it->second.get()) + kTagTimeOffset, sizeof(fetched));
    // With a fetch time of 1000, a lookup at 1059 is served from the cache (59 < 60) and one at
    // 1060 goes to the library.
    if (now - fetched < kTagCacheSeconds) {
      memcpy(rec, it->second.get(), sizeof(t_qeltag));
      return RC_OK;
    }
  }
  // Callers get 1 for any library error, but Seen has looked at the real code first, so a 31 still
  // marks the link lost.
  if (Seen(core_.Forward<Qx::QX_TagGetAttr>(rec)) != RC_OK) return RC_FAIL;
  // Stamped before the copy into the cache, so the caller's record and the cached one carry the
  // same fetch time.
  memcpy(reinterpret_cast<uint8_t*>(rec) + kTagTimeOffset, &now, sizeof(now));
  // The iterator from the lookup is still good: lock_ has been held since and the map has not
  // changed. An expired record is overwritten in place.
  if (it != tag_cache_.end()) {
    memcpy(it->second.get(), rec, sizeof(t_qeltag));
  } else {
    auto copy = std::make_unique<t_qeltag>();
    memcpy(copy.get(), rec, sizeof(t_qeltag));
    tag_cache_.emplace(name, std::move(copy));
  }
  return RC_OK;
}

// The library hands the pages over during the call; they reach the caller's
// callback once the lock is left, so the callback may call this wrapper.
int CQelApi::TagQuery(const char* name_pattern, const char* desc_pattern, int type, int kind,
                      TagQueryCallback callback, void* user) {
  QueryPages kept;
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.TagQuery(name_pattern, desc_pattern, type, kind,
                                     callback != nullptr ? &QueryPages::Keep : nullptr, &kept));
  lock_.unlock();
  // Pages already collected are passed on even when the query failed; rc tells the caller about
  // the failure. A refused login-time call returned earlier, without any callback.
  if (callback != nullptr) {
    for (const std::vector<t_qeltag>& page : kept.pages)
      callback(page.empty() ? nullptr : page.data(), static_cast<int>(page.size()), user);
  }
  return rc;
}

int CQelApi::ReadHis(const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out, int max,
                     int* count, int* done) {
  // When a login turns the call away here, none of the output parameters has been written.
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.ReadHis(name, t0, t1, step, mode, out, max, count, done));
  lock_.unlock();
  return rc;
}
int CQelApi::GetHisSumExp(const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                          double* average, double* sum, int* count) {
  if (!EnterService()) return RC_NOT_CONNECTED;
  // Only a library with the plain summary has the expression one.
  const int rc = core_.CanCall(Qx::QX_GetHisSum)
                     ? Seen(core_.GetHisSumExp(name, expr, t0, t1, min, max, average, sum, count))
                     : RC_FAIL;
  lock_.unlock();
  return rc;
}
int CQelApi::QueryHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode,
                         CBaseVal* out, int max, int* count, int* done) {
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.QueryHisExp(name, expr, t0, t1, step, mode, out, max, count, done));
  lock_.unlock();
  return rc;
}
int CQelApi::CountHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* duration,
                         int* count) {
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.CountHisExp(name, expr, t0, t1, duration, count));
  lock_.unlock();
  return rc;
}
int CQelApi::CountKstAct(const char* name, QelTime t0, QelTime t1, int open_value, int closed_value, int* count1,
                         int* count2) {
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.CountKstAct(name, t0, t1, open_value, closed_value, count1, count2));
  lock_.unlock();
  return rc;
}
int CQelApi::ReadOrigHis(CNameBaseVal* items, QelTime t, int n, int mode) {
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.ReadOrigHis(items, t, n, mode));
  lock_.unlock();
  return rc;
}
int CQelApi::SoeWrite(const SoeRecord* record) {
  if (!EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.SoeWrite(record));
  lock_.unlock();
  return rc;
}

int CQelApi::HeartTestConnect() {
  // connected_ is tested first, so without a link neither gate_ nor lock_ is taken and the answer
  // comes at once.
  if (!connected_ || !EnterService()) return RC_NOT_CONNECTED;
  const int rc = Seen(core_.HeartTestConnect());
  lock_.unlock();
  return rc;
}

// The graphics hosts' own calls, which the other programs do not make.
int CQelApi::ReadReal(CNameBaseVal* records, int count) { return Forward<Qx::QX_ReadReal>(records, count); }
int CQelApi::ReadRealVars(CNameVarVal* records, int count) { return Forward<Qx::QX_ReadRealVars>(records, count); }
int CQelApi::ReadRealVar(const char* name, CVarVal* out) { return Forward<Qx::QX_ReadRealVar>(name, out); }
// Unlike the basic wrapper's, the items are left as they are before the call.
int CQelApi::ReadHis_EX(CNameBaseVal* items, QelTime t, int n) { return Forward<Qx::QX_ReadHis_EX>(items, t, n); }
int CQelApi::ReadHisVar(const char* name, QelTime t, int mode, CVarVal* out) {
  return Forward<Qx::QX_ReadHisVar>(name, t, mode, out);
}
int CQelApi::GetHisSum(const char* name, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max, double* average,
                       double* sum, int* count) {
  return Forward<Qx::QX_GetHisSum>(name, t0, t1, min, max, average, sum, count);
}
int CQelApi::GetHisSum_EX(const char* name, QelTime t0, QelTime t1, QelTime step, HisSumRecord* out, int max,
                          int* count) {
  return Forward<Qx::QX_GetHisSum_EX>(name, t0, t1, step, out, max, count);
}
int CQelApi::Ctrl(const char* address, uint16_t port, const char* device, const char* tag, int kind,
                  int data_length, const void* data, uint8_t* out_byte, char* out_text, int* out_word,
                  uint8_t* out_data) {
  return Forward<Qx::QX_ctrl>(address, port, device, tag, kind, data_length, data, out_byte, out_text, out_word,
                              out_data);
}
int CQelApi::SoeOpenRST(QelTime t0, QelTime t1, const char* filter, int* rst) {
  return Forward<Qx::SOE_OpenRST>(t0, t1, filter, rst);
}
int CQelApi::SoeGetNext(int rst, SoeRecord* out) { return Forward<Qx::SOE_GetNext>(rst, out); }
int CQelApi::SoeMoveFirst(int rst) { return Forward<Qx::SOE_MoveFirst>(rst); }
int CQelApi::SoeCloseRST(int rst) { return Forward<Qx::SOE_CloseRST>(rst); }
int CQelApi::SoeClearAllRST() { return Forward<Qx::SOE_ClearAllRST>(); }

int CQelApi::GetErrText(int code, char* dst) const { return CopyErrText(code, dst); }

QelTime CQelApi::MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  return apiwrap::MakeQelTime(year, month, day, hour, minute, second, milliseconds);
}
QelTime CQelApi::NowQelTime() { return apiwrap::NowQelTime(); }

bool CQelApi::IsLoaded() const { return loaded_.load(); }

std::string CQelApi::CurrentOperator() const {
  // Nobody is logged in while a login runs.
  if (connecting_) return std::string();
  QEL::CSafeLock g(&lock_);
  // The name is copied into the returned string while lock_ is held, so the caller keeps nothing
  // that a later login could change.
  return core_.CurrentOperator();
}

void* CQelApi::ProcOf(Qx e) const {
  QEL::CSafeLock g(&lock_);
  return core_.ProcOf(e);
}

size_t CQelApi::TagCacheSize() const {
  QEL::CSafeLock g(&lock_);
  return tag_cache_.size();
}

// The age is not checked: a record older than a minute is still returned, as long as it is in the
// cache.
bool CQelApi::CachedTagAttr(const char* name, t_qeltag* out) const {
  QEL::CSafeLock g(&lock_);
  if (name == nullptr || out == nullptr) return false;
  auto it = tag_cache_.find(name);
  if (it == tag_cache_.end()) return false;
  memcpy(out, it->second.get(), sizeof(t_qeltag));
  return true;
}

void CQelApi::SetClock(Clock clock) {
  QEL::CSafeLock g(&clock_mu_);
  // An empty function brings back the system clock. TagGetAttr calls the clock without testing it,
  // and calling an empty std::function throws.
  clock_ = clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(time(nullptr)); });
}

}  // namespace apiwrap::ext
