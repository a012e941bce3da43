// The database side of the acquisition program: CWriteQelWap, the one
// connection (the client library's handle plus a connect thread), and
// CAcqWriter, the thread that takes changed values, string values and SOE
// records from the value store and writes them to the server.
//
// The client library has no lock of its own: every call on the handle is
// made under m_handle_lock, so no write overlaps a connect; the connection
// state is a cached flag that readers take without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apiwrap/qel_api.h"
#include "acq/core/dbcon_list.h"
#include "common/safe_lock.h"
#include "common/soe_record.h"
#include "common/value_records.h"

namespace acq {

class CValueStore;

// What the log says about the server link: a change of state or of the
// reason of a failure at once, the same failure again only after
// kRepeatMs while it lasts.
class LinkLogThrottle {
 public:
  static constexpr int64_t kRepeatMs = 5 * 60 * 1000;

  // True when `line`, due at now_ms (a monotonic clock), goes to the log.
  bool Pass(const std::string& line, int64_t now_ms);

 private:
  std::string m_last;
  int64_t m_last_ms = 0;
};

// The log line for the outcome of one connect: "connected to A:P as U",
// "login refused for U (34)", "cannot connect to A:P: <why>". `sys_error`
// is the errno the client library left after a failed link (0: unknown).
std::string ConnectOutcomeText(const DbConEntry& args, int result, int sys_error);

class CWriteQelWap {
 public:
  static constexpr int kConnectSpacingMs = 1000;

  CWriteQelWap();
  ~CWriteQelWap();

  // Loads the client library by absolute path; 1 bound.
  int LoadLib(const std::string& path);
  void SetConnectArgs(const DbConEntry& entry);
  DbConEntry ConnectArgs() const;

  // The cached link state (never waits for a write or a connect).
  int IsConnected() const { return m_connected.load() ? 1 : 0; }
  bool IsConnecting() const { return m_connecting.load(); }
  // Starts the connect thread unless it runs or the last attempt began less
  // than a second ago.
  void EnsureConnected();
  // Marks the link down after a failed call (and logs the change).
  void MarkDown();

  // Calls on the handle, serialised with the connect.
  int Create();
  int WriteReal(CNameBaseVal* records, int count);
  int WriteRealVar(const char* name, int type, int reserved, QelTime t, int quality, const void* data, int length);
  int SoeWrite(const SoeRecord* record);
  // QX_IsConnnect on the handle; updates the cached flag.
  int CheckLink();
  // Waits for the connect thread, disconnects and destroys the handle.
  void Close();

 private:
  void ConnectProc();
  void SetConnected(bool up);
  void Report(const std::string& line);

  // Lock order: m_thread_lock (alone: it is let go before the others are
  // taken), then m_handle_lock, then m_args_lock or m_report_lock (each
  // held for a copy or a check only; the report lock before the log
  // queue's). No lock is held across a callback.
  mutable QEL::CMutex m_handle_lock;  // every call on m_api's handle
  apiwrap::CQelApi m_api GUARDED_BY(m_handle_lock){apiwrap::QelApiVariant::kAcquisition};
  mutable QEL::CMutex m_args_lock ACQUIRED_AFTER(m_handle_lock);
  DbConEntry m_args GUARDED_BY(m_args_lock){};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_connecting{false};
  QEL::CMutex m_thread_lock;
  std::thread m_connect_thread GUARDED_BY(m_thread_lock);
  int64_t m_last_attempt_ms GUARDED_BY(m_thread_lock) = 0;
  QEL::CMutex m_report_lock ACQUIRED_AFTER(m_handle_lock);
  LinkLogThrottle m_report GUARDED_BY(m_report_lock);
};

class CAcqWriter {
 public:
  static constexpr int kBatch = 2000;
  static constexpr int kIdleWaitMs = 50;  // longest idle wait, see Run

  CAcqWriter(CWriteQelWap* link, CValueStore* store, std::function<bool()> may_upload)
      : m_link(link), m_store(store), m_may_upload(std::move(may_upload)), m_buffer(kBatch) {}
  ~CAcqWriter() { Stop(); }

  void Start();
  void Stop();
  bool IsRunning() const { return m_running.load(); }
  // Milliseconds of the last call that carried a full batch.
  double LastFullBatchMs();
  int64_t Written() const { return m_written.load(); }

  // One pass of each kind (the thread's body; tests drive it directly).
  int WriteValues();
  int WriteVarValue();
  int WriteSoe();

 private:
  void Run();
  void ReportFailures(int n);
  // After a failed call: true (link marked down, reconnect started) when
  // the link is lost.
  bool LinkLost(int result);
  // Result of a one-record write: 1 sent, 0 kept for the reconnect, -1
  // dropped.
  int Settle(int result, bool* pending);

  CWriteQelWap* m_link;
  CValueStore* m_store;
  std::function<bool()> m_may_upload;
  std::vector<CNameBaseVal> m_buffer;
  int m_pending = 0;  // a batch cut off by a lost link, sent first again
  bool m_var_pending = false;
  char m_var_name[kTagNameLen] = {};
  CVarVal m_var{};
  bool m_soe_pending = false;
  SoeRecord m_soe{};
  std::unordered_set<std::string> m_failed_names;  // each logged once
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  std::atomic<int64_t> m_written{0};
  QEL::CMutex m_duration_lock;  // taken alone
  double m_duration_ms GUARDED_BY(m_duration_lock) = 0;
  std::thread m_thread;
};

}  // namespace acq
