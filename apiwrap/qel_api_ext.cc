#include "apiwrap/qel_api_ext.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "apiwrap/err_texts.h"
#include "apiwrap/qel_time.h"
#include "common/lib_auth.h"

namespace apiwrap::ext {

namespace {

constexpr auto kWorkerPace = std::chrono::milliseconds(1000);
constexpr int64_t kTagCacheSeconds = 60;
constexpr size_t kTagTimeOffset = 248;
constexpr size_t kTagCacheBins = 7777;

// A NUL-terminated copy of a fixed text field that may fill all its bytes.
template <size_t N>
void FieldText(const char (&field)[N], char (&out)[N + 1]) {
  memcpy(out, field, N);
  out[N] = '\0';
}

std::string TagName(const t_qeltag* rec) { return std::string(rec->name, strnlen(rec->name, sizeof(rec->name))); }

}  // namespace

CQelApi::CQelApi() : lib_(kQelApiLib), clock_([] { return static_cast<int64_t>(time(nullptr)); }) {
  tag_cache_.reserve(kTagCacheBins);
}

CQelApi::~CQelApi() {
  StopWorker();
  Unload();
  ClearTagCache();
}

template <Qx E>
typename QxFn<E>::type CQelApi::Ready() const {
  if (!lib_.Loaded() || handle_ == nullptr) return nullptr;
  return lib_.Fn<E>();
}

// A 31 means the link is gone: the worker then logs in again.
int CQelApi::Seen(int rc) {
  if (rc == RC_NOT_CONNECTED) connected_ = false;
  return rc;
}

template <Qx E, class... A>
int CQelApi::Forward(A... args) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto fn = Ready<E>();
  return fn != nullptr ? Seen(fn(handle_, args...)) : RC_FAIL;
}

int CQelApi::Load(const CDbConArgs* args) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (args != nullptr) {
      args_.Assign(*args);
    } else {
      args_ = CDbConArgs();
    }
  }
  return LoadLib(kQelApiLib);
}

int CQelApi::LoadLib(const char* path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (lib_.Loaded()) return 1;
  if (!lib_.Load(path, ExtNames())) return 0;
  if (lib_.Proc(Qx::user_f001) == nullptr || !Challenge()) {
    Unload();
    return 0;
  }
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
  lib_.Fn<Qx::user_f001>()(challenge);
  return memcmp(challenge, expected, 16) == 0;
}

void CQelApi::Unload() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!lib_.Loaded()) return;
  Destroy();
  lib_.Unload();
  handle_ = nullptr;
  connected_ = false;
}

QX_HANDLE CQelApi::Create() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!lib_.Loaded()) return nullptr;
  if (handle_ != nullptr) return handle_;
  if (auto create = lib_.Fn<Qx::QX_Create>()) handle_ = create();
  return handle_;
}

int CQelApi::Destroy() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (handle_ == nullptr) return RC_OK;
  auto destroy = lib_.Loaded() ? lib_.Fn<Qx::QX_Destory>() : nullptr;
  if (destroy == nullptr) return RC_FAIL;
  destroy(handle_);
  handle_ = nullptr;
  return RC_OK;
}

int CQelApi::Connect(const char* address, uint16_t port, const char* user, const char* password) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const int rc = Forward<Qx::QX_Connect>(address, static_cast<short>(port), user, password);
  memset(operator_, 0, sizeof(operator_));
  if (rc == RC_OK && user != nullptr) strncpy(operator_, user, sizeof(operator_) - 1);
  return rc;
}

int CQelApi::DisConnect() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  memset(operator_, 0, sizeof(operator_));
  return Forward<Qx::QX_DisConnnect>();
}

bool CQelApi::GetConArg(DbConArg* out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (args_.count == 0 || out == nullptr) return false;
  memcpy(out, &args_.entries[0], sizeof(DbConArg));
  return true;
}

int CQelApi::StartWorker() {
  std::lock_guard<std::mutex> w(worker_mu_);
  if (worker_.joinable()) return 1;
  // Without a handle the worker's login attempts answer 1 and change nothing.
  Create();
  {
    std::lock_guard<std::mutex> s(stop_mu_);
    stop_ = false;
  }
  running_ = true;
  worker_ = std::thread([this] { WorkerLoop(); });
  return 1;
}

int CQelApi::StopWorker() {
  std::lock_guard<std::mutex> w(worker_mu_);
  if (!worker_.joinable()) return 1;
  {
    std::lock_guard<std::mutex> s(stop_mu_);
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
  StopWorker();
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (args != nullptr) {
      args_.Assign(*args);
    } else {
      args_ = CDbConArgs();
    }
  }
  return StartWorker();
}

void CQelApi::WorkerLoop() {
  running_ = true;
  connected_ = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> s(stop_mu_);
      if (stop_cv_.wait_for(s, kWorkerPace, [this] { return stop_; })) break;
    }
    if (connected_) continue;
    std::lock_guard<std::recursive_mutex> g(lock_);
    DbConArg arg;
    if (!GetConArg(&arg)) continue;
    char address[17], user[17], password[17];
    FieldText(arg.address, address);
    FieldText(arg.user, user);
    FieldText(arg.password, password);
    if (Connect(address, static_cast<uint16_t>(arg.port & 0xFFFF), user, password) == RC_OK) {
      ClearTagCache();
      connected_ = true;
    }
  }
  DisConnect();
  connected_ = false;
  running_ = false;
}

void CQelApi::ClearTagCache() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  tag_cache_.clear();
}

int CQelApi::TagGetAttr(t_qeltag* rec) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto fn = Ready<Qx::QX_TagGetAttr>();
  if (fn == nullptr || rec == nullptr) return RC_FAIL;
  const std::string name = TagName(rec);
  const int64_t now = clock_();
  auto it = tag_cache_.find(name);
  if (it != tag_cache_.end()) {
    int64_t fetched;
    memcpy(&fetched, reinterpret_cast<const uint8_t*>(it->second.get()) + kTagTimeOffset, sizeof(fetched));
    if (now - fetched < kTagCacheSeconds) {
      memcpy(rec, it->second.get(), sizeof(t_qeltag));
      return RC_OK;
    }
  }
  if (Seen(fn(handle_, rec)) != RC_OK) return RC_FAIL;
  memcpy(reinterpret_cast<uint8_t*>(rec) + kTagTimeOffset, &now, sizeof(now));
  if (it != tag_cache_.end()) {
    memcpy(it->second.get(), rec, sizeof(t_qeltag));
  } else {
    auto copy = std::make_unique<t_qeltag>();
    memcpy(copy.get(), rec, sizeof(t_qeltag));
    tag_cache_.emplace(name, std::move(copy));
  }
  return RC_OK;
}

int CQelApi::TagQuery(const char* name_pattern, const char* desc_pattern, int type, int kind,
                      TagQueryCallback callback, void* user) {
  return Forward<Qx::QX_TagQuery>(name_pattern, desc_pattern, type, kind, callback, user);
}
int CQelApi::ReadReal(CNameBaseVal* records, int count) { return Forward<Qx::QX_ReadReal>(records, count); }
int CQelApi::ReadRealVars(CNameVarVal* records, int count) { return Forward<Qx::QX_ReadRealVars>(records, count); }
int CQelApi::ReadRealVar(const char* name, CVarVal* out) { return Forward<Qx::QX_ReadRealVar>(name, out); }
int CQelApi::ReadHis(const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out, int max,
                     int* count, int* done) {
  return Forward<Qx::QX_ReadHis>(name, t0, t1, step, mode, out, max, count, done);
}
int CQelApi::ReadHis_EX(CNameBaseVal* items, QelTime t, int n) { return Forward<Qx::QX_ReadHis_EX>(items, t, n); }
int CQelApi::ReadHisVar(const char* name, QelTime t, int mode, CVarVal* out) {
  return Forward<Qx::QX_ReadHisVar>(name, t, mode, out);
}
int CQelApi::GetHisSum(const char* name, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max, double* average,
                       double* sum, int* count) {
  return Forward<Qx::QX_GetHisSum>(name, t0, t1, min, max, average, sum, count);
}
int CQelApi::GetHisSumExp(const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                          double* average, double* sum, int* count) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (Ready<Qx::QX_GetHisSum>() == nullptr) return RC_FAIL;
  return Forward<Qx::QX_GetHisSumExp>(name, expr, t0, t1, min, max, average, sum, count);
}
int CQelApi::GetHisSum_EX(const char* name, QelTime t0, QelTime t1, QelTime step, HisSumRecord* out, int max,
                          int* count) {
  return Forward<Qx::QX_GetHisSum_EX>(name, t0, t1, step, out, max, count);
}
int CQelApi::QueryHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode,
                         CBaseVal* out, int max, int* count, int* done) {
  return Forward<Qx::QX_QueryHisExp>(name, expr, t0, t1, step, mode, out, max, count, done);
}
int CQelApi::CountHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* duration,
                         int* count) {
  return Forward<Qx::QX_CountHisExp>(name, expr, t0, t1, duration, count);
}
int CQelApi::CountKstAct(const char* name, QelTime t0, QelTime t1, int open_value, int closed_value, int* count1,
                         int* count2) {
  return Forward<Qx::QX_CountKstAct>(name, t0, t1, open_value, closed_value, count1, count2);
}
int CQelApi::Ctrl(const char* address, uint16_t port, const char* device, const char* tag, int kind,
                  int data_length, const void* data, uint8_t* out_byte, char* out_text, int* out_word,
                  uint8_t* out_data) {
  return Forward<Qx::QX_ctrl>(address, port, device, tag, kind, data_length, data, out_byte, out_text, out_word,
                              out_data);
}
int CQelApi::ReadOrigHis(CNameBaseVal* items, QelTime t, int n, int mode) {
  return Forward<Qx::QX_ReadOrigHis>(items, t, n, mode);
}
int CQelApi::SoeWrite(const SoeRecord* record) { return Forward<Qx::SOE_Write>(record); }
int CQelApi::SoeOpenRST(QelTime t0, QelTime t1, const char* filter, int* rst) {
  return Forward<Qx::SOE_OpenRST>(t0, t1, filter, rst);
}
int CQelApi::SoeGetNext(int rst, SoeRecord* out) { return Forward<Qx::SOE_GetNext>(rst, out); }
int CQelApi::SoeMoveFirst(int rst) { return Forward<Qx::SOE_MoveFirst>(rst); }
int CQelApi::SoeCloseRST(int rst) { return Forward<Qx::SOE_CloseRST>(rst); }
int CQelApi::SoeClearAllRST() { return Forward<Qx::SOE_ClearAllRST>(); }

int CQelApi::HeartTestConnect() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!connected_) return RC_NOT_CONNECTED;
  return Forward<Qx::Heart_TestConnect>();
}

int CQelApi::GetErrText(int code, char* dst) const { return CopyErrText(code, dst); }

QelTime CQelApi::MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  return apiwrap::MakeQelTime(year, month, day, hour, minute, second, milliseconds);
}
QelTime CQelApi::NowQelTime() { return apiwrap::NowQelTime(); }

bool CQelApi::IsLoaded() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return lib_.Loaded();
}

std::string CQelApi::CurrentOperator() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return operator_;
}

void* CQelApi::ProcOf(Qx e) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return lib_.Proc(e);
}

size_t CQelApi::TagCacheSize() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return tag_cache_.size();
}

bool CQelApi::CachedTagAttr(const char* name, t_qeltag* out) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (name == nullptr || out == nullptr) return false;
  auto it = tag_cache_.find(name);
  if (it == tag_cache_.end()) return false;
  memcpy(out, it->second.get(), sizeof(t_qeltag));
  return true;
}

void CQelApi::SetClock(Clock clock) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  clock_ = clock ? std::move(clock) : Clock([] { return static_cast<int64_t>(time(nullptr)); });
}

}  // namespace apiwrap::ext
