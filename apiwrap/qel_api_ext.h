// The graphics hosts' client wrapper: the library is bound and proven to be
// the suite's own (user_f001 challenge), one connection handle is shared by
// the GUI thread and a connect worker that logs in with entry 0 of the
// project's connection arguments and logs in again after the link broke,
// and tag attributes are cached for a minute.
//
// Every library call runs under the one re-entrant lock, so the library
// (which has no locks of its own) never sees two threads at once. Lock
// order: lock_ may be held while taking nothing else; worker_mu_ (start and
// stop) is taken before lock_, stop_mu_ only on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "apiwrap/con_args.h"
#include "apiwrap/qel_lib.h"
#include "clientlib/include/qel4api.h"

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
  int Load(const CDbConArgs* args);
  // 1 bound and proven (at once when already loaded); 0 for a null or too
  // long path, a file that does not load, a missing user_f001 or a wrong
  // answer to the challenge (the library is unloaded again then).
  int LoadLib(const char* path);
  void Unload();
  QX_HANDLE Create();
  // 0 destroyed or no handle; 1 when loaded but QX_Destory is missing.
  int Destroy();

  int Connect(const char* address, uint16_t port, const char* user, const char* password);
  int DisConnect();
  // Entry 0 of the arguments; false when there is none.
  bool GetConArg(DbConArg* out);
  // Starts the connect worker (creating the handle first); 1.
  int StartWorker();
  // Stops the worker and waits for it to end (it disconnects first); 1.
  int StopWorker();
  // Stops the worker, takes the new arguments and starts it again; 1.
  int SetConArgs(const CDbConArgs* args);
  void ClearTagCache();

  // The record of the tag named at byte 12, from the cache when fetched
  // less than 60 s ago; the fetch time (seconds) is at bytes 248..255.
  // 0 done, 1 failed (a failed refresh keeps the cached record).
  int TagGetAttr(t_qeltag* rec);

  int TagQuery(const char* name_pattern, const char* desc_pattern, int type, int kind, TagQueryCallback callback,
               void* user);
  int ReadReal(CNameBaseVal* records, int count);
  int ReadRealVars(CNameVarVal* records, int count);
  int ReadRealVar(const char* name, CVarVal* out);
  int ReadHis(const char* name, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out, int max, int* count,
              int* done);
  int ReadHis_EX(CNameBaseVal* items, QelTime t, int n);
  int ReadHisVar(const char* name, QelTime t, int mode, CVarVal* out);
  int GetHisSum(const char* name, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max, double* average,
                double* sum, int* count);
  int GetHisSumExp(const char* name, const char* expr, QelTime t0, QelTime t1, CBaseVal* min, CBaseVal* max,
                   double* average, double* sum, int* count);
  int GetHisSum_EX(const char* name, QelTime t0, QelTime t1, QelTime step, HisSumRecord* out, int max, int* count);
  int QueryHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, QelTime step, int mode, CBaseVal* out,
                  int max, int* count, int* done);
  int CountHisExp(const char* name, const char* expr, QelTime t0, QelTime t1, int64_t* duration, int* count);
  int CountKstAct(const char* name, QelTime t0, QelTime t1, int open_value, int closed_value, int* count1,
                  int* count2);
  int Ctrl(const char* address, uint16_t port, const char* device, const char* tag, int kind, int data_length,
           const void* data, uint8_t* out_byte, char* out_text, int* out_word, uint8_t* out_data);
  int ReadOrigHis(CNameBaseVal* items, QelTime t, int n, int mode);
  int SoeWrite(const SoeRecord* record);
  int SoeOpenRST(QelTime t0, QelTime t1, const char* filter, int* rst);
  int SoeGetNext(int rst, SoeRecord* out);
  int SoeMoveFirst(int rst);
  int SoeCloseRST(int rst);
  int SoeClearAllRST();
  // 31 without a library call until the worker has logged in.
  int HeartTestConnect();

  // dst holds 80 bytes (GBK); 1 for 0 <= code < 256, else 0 with dst empty.
  int GetErrText(int code, char* dst) const;
  static QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds);
  static QelTime NowQelTime();

  bool IsLoaded() const;
  bool IsConnected() const { return connected_.load(); }
  bool IsRunning() const { return running_.load(); }
  std::string CurrentOperator() const;
  void* ProcOf(Qx e) const;
  size_t TagCacheSize() const;
  // The cached record of a tag, without a library call; false when none.
  bool CachedTagAttr(const char* name, t_qeltag* out) const;
  void SetClock(Clock clock);

 private:
  template <Qx E>
  typename QxFn<E>::type Ready() const;
  template <Qx E, class... A>
  int Forward(A... args);
  int Seen(int rc);
  void WorkerLoop();
  bool Challenge();

  mutable std::recursive_mutex lock_;
  char operator_[260] = {};                // guarded by lock_
  QelLib lib_;                             // guarded by lock_
  QX_HANDLE handle_ = nullptr;             // guarded by lock_
  std::unordered_map<std::string, std::unique_ptr<t_qeltag>> tag_cache_;  // guarded by lock_
  CDbConArgs args_;                        // guarded by lock_
  Clock clock_;                            // guarded by lock_
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};

  std::mutex worker_mu_;  // serialises StartWorker / StopWorker
  std::thread worker_;    // guarded by worker_mu_
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;     // guarded by stop_mu_
};

}  // namespace apiwrap::ext
