// The graphics hosts' client wrapper: the library is bound and proven to be
// the suite's own (user_f001 challenge), one connection handle is shared by
// the GUI thread and a connect worker that logs in with entry 0 of the
// project's connection arguments and logs in again after the link broke,
// and tag attributes are cached for a minute.
//
// The library calls themselves are the basic wrapper's (apiwrap/qel_api.h,
// variant kGraphics), which this one owns: it adds the lock around each of
// them, the connect worker and the tag cache. Every library call runs under
// lock_, so the library (which has no locks of its own) never sees two
// threads at once; a tag query's pages reach the caller's callback after
// lock_ is left.
//
// A login never holds up the services: while the worker is inside a login
// (which waits up to the library's connect and reply time-outs for a server
// that does not answer) every service answers 31 at once, without waiting
// for lock_, so the GUI thread never waits on a login. The worker announces
// the login under gate_ before it takes lock_, and a service checks the
// announcement and takes lock_ with gate_ held, so no service can queue up
// behind a login that has been announced. Connect, DisConnect, LoadLib,
// Unload, Create, Destroy and the test helpers (ProcOf, TagCacheSize,
// CachedTagAttr) take lock_ as they are and may wait.
//
// Lock order: worker_mu_ (start and stop) before gate_ before lock_;
// args_mu_, clock_mu_ and stop_mu_ only on their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "apiwrap/con_args.h"
#include "apiwrap/qel_api.h"
#include "clientlib/include/qel4api.h"
#include "common/safe_lock.h"
#include "common/thread_annotations.h"

namespace apiwrap::ext {

class CQelApi {
 public:
  // Seconds since 1970; the tag cache's time source.
  using Clock = std::function<int64_t()>;

  CQelApi();
  virtual ~CQelApi();
  CQelApi(const CQelApi&) = delete;
  CQelApi& operator=(const CQelApi&) = delete;

  // Keeps the arguments and loads qel4api.so from the program's folder;
  // 1 bound and proven, 0 otherwise. Start the worker only after a 1.
  int Load(const CDbConArgs* args) EXCLUDES(lock_);
  // 1 bound and proven (at once when already loaded); 0 for a null or too
  // long path, a file that does not load, a missing user_f001 or a wrong
  // answer to the challenge (the library is unloaded again then).
  int LoadLib(const char* path) EXCLUDES(lock_);
  void Unload() EXCLUDES(lock_);
  QX_HANDLE Create() EXCLUDES(lock_);
  // 0 destroyed or no handle; 1 when loaded but QX_Destory is missing.
  int Destroy() EXCLUDES(lock_);

  int Connect(const char* address, uint16_t port, const char* user, const char* password) EXCLUDES(lock_);
  int DisConnect() EXCLUDES(lock_);
  // Entry 0 of the arguments; false when there is none.
  bool GetConArg(DbConArg* out) EXCLUDES(lock_);
  // Starts the connect worker (creating the handle first); 1.
  int StartWorker() EXCLUDES(lock_);
  // Stops the worker and waits for it to end (it disconnects first); 1.
  int StopWorker() EXCLUDES(lock_);
  // Stops the worker, takes the new arguments and starts it again; 1.
  int SetConArgs(const CDbConArgs* args) EXCLUDES(lock_);
  void ClearTagCache() EXCLUDES(lock_);

  // The record of the tag named at byte 12, from the cache when fetched
  // less than 60 s ago; the fetch time (seconds) is at bytes 248..255.
  // 0 done, 1 failed (a failed refresh keeps the cached record; 1 at once
  // while a login runs, as the login empties the cache anyway).
  int TagGetAttr(t_qeltag* rec) EXCLUDES(lock_);

  int TagQuery(const char* name_pattern, const char* desc_pattern, int type, int kind, TagQueryCallback callback,
               void* user) EXCLUDES(lock_);
  int ReadReal(CNameBaseVal* records, int count) EXCLUDES(lock_);
  int ReadRealVars(CNameVarVal* records, int count) EXCLUDES(lock_);
  int ReadRealVar(const char* name, CVarVal* out) EXCLUDES(lock_);
  int ReadHis(const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out, int max, int* count,
              int* done) EXCLUDES(lock_);
  int ReadHis_EX(CNameBaseVal* items, QelTime t, int n) EXCLUDES(lock_);
  int ReadHisVar(const char* name, QelTime t, int mode, CVarVal* out) EXCLUDES(lock_);
  int GetHisSum(const char* name, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max, double* average,
                double* sum, int* count) EXCLUDES(lock_);
  int GetHisSumExp(const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                   double* average, double* sum, int* count) EXCLUDES(lock_);
  int GetHisSum_EX(const char* name, QelTime t0, QelTime t1, QelTime step, HisSumRecord* out, int max, int* count) EXCLUDES(lock_);
  int QueryHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out,
                  int max, int* count, int* done) EXCLUDES(lock_);
  int CountHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* duration, int* count) EXCLUDES(lock_);
  int CountKstAct(const char* name, QelTime t0, QelTime t1, int open_value, int closed_value, int* count1,
                  int* count2) EXCLUDES(lock_);
  int Ctrl(const char* address, uint16_t port, const char* device, const char* tag, int kind, int data_length,
           const void* data, uint8_t* out_byte, char* out_text, int* out_word, uint8_t* out_data) EXCLUDES(lock_);
  int ReadOrigHis(CNameBaseVal* items, QelTime t, int n, int mode) EXCLUDES(lock_);
  int SoeWrite(const SoeRecord* record) EXCLUDES(lock_);
  int SoeOpenRST(QelTime t0, QelTime t1, const char* filter, int* rst) EXCLUDES(lock_);
  int SoeGetNext(int rst, SoeRecord* out) EXCLUDES(lock_);
  int SoeMoveFirst(int rst) EXCLUDES(lock_);
  int SoeCloseRST(int rst) EXCLUDES(lock_);
  int SoeClearAllRST() EXCLUDES(lock_);
  // 31 without a library call until the worker has logged in.
  int HeartTestConnect() EXCLUDES(lock_);

  // dst holds 80 bytes (GBK); 1 for 0 <= code < 256, else 0 with dst empty.
  int GetErrText(int code, char* dst) const EXCLUDES(lock_);
  static QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds);
  static QelTime NowQelTime();

  bool IsLoaded() const EXCLUDES(lock_);
  bool IsConnected() const { return connected_.load(); }
  // The worker is inside a login (services answer 31 meanwhile).
  bool IsConnecting() const { return connecting_.load(); }
  bool IsRunning() const { return running_.load(); }
  std::string CurrentOperator() const EXCLUDES(lock_);
  void* ProcOf(Qx e) const EXCLUDES(lock_);
  size_t TagCacheSize() const EXCLUDES(lock_);
  // The cached record of a tag, without a library call; false when none.
  bool CachedTagAttr(const char* name, t_qeltag* out) const EXCLUDES(lock_);
  void SetClock(Clock clock) EXCLUDES(lock_);

 private:
  // Export E's call through the core under the lock, or 31 at once while
  // a login runs; a 31 marks the link lost.
  template <Qx E, class... A>
  int Forward(A... args) EXCLUDES(lock_, gate_) {
    if (!EnterService()) return RC_NOT_CONNECTED;
    const int rc = Seen(core_.Forward<E>(args...));
    lock_.unlock();
    return rc;
  }
  // Takes lock_ for a service call, unless the worker has announced a
  // login: then false, at once, with lock_ not taken.
  bool EnterService() TRY_ACQUIRE(true, lock_) EXCLUDES(gate_);
  int Seen(int rc);
  void WorkerLoop() EXCLUDES(lock_, stop_mu_);
  int TagGetAttrLocked(t_qeltag* rec, int64_t now) REQUIRES(lock_);
  bool Challenge() REQUIRES(lock_);
  int LoadLibLocked(const char* path) REQUIRES(lock_);
  void UnloadLocked() REQUIRES(lock_);
  QX_HANDLE CreateLocked() REQUIRES(lock_);
  int ConnectLocked(const char* address, uint16_t port, const char* user, const char* password) REQUIRES(lock_);
  void ClearTagCacheLocked() REQUIRES(lock_);
  void AssignArgs(const CDbConArgs* args) EXCLUDES(args_mu_);
  void SetLogin(bool on) EXCLUDES(gate_);

  mutable QEL::CMutex lock_;
  apiwrap::CQelApi core_ GUARDED_BY(lock_){apiwrap::QelApiVariant::kGraphics};
  std::unordered_map<std::string, std::unique_ptr<t_qeltag>> tag_cache_ GUARDED_BY(lock_);
  // Its own lock: entry 0 is read without waiting on a login.
  mutable QEL::CMutex args_mu_;
  CDbConArgs args_ GUARDED_BY(args_mu_);
  // Held while a service checks for a login and takes lock_, and while the
  // worker announces or ends one.
  QEL::CMutex gate_ ACQUIRED_BEFORE(lock_);
  bool login_ GUARDED_BY(gate_) = false;
  std::atomic<bool> connecting_{false};
  std::atomic<bool> loaded_{false};
  // Its own lock, so a lookup never waits for a login to read it.
  mutable QEL::CMutex clock_mu_;
  Clock clock_ GUARDED_BY(clock_mu_);
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};

  QEL::CMutex worker_mu_ ACQUIRED_BEFORE(gate_);  // serialises StartWorker / StopWorker
  std::thread worker_ GUARDED_BY(worker_mu_);
  QEL::CMutex stop_mu_;
  std::condition_variable_any stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;
};

}  // namespace apiwrap::ext
