// CToolEngine: what the synchronisation and the backup engine share: the
// status text, the state file with its two caches, the connection settings
// and their protected passwords, the SOE position, the progress map, the
// source and target tag tables and clients, the worker thread with its stop
// signal, the tag-list copy and the three copy steps' common parts.
//
// Threads: the caller's (UI) thread and one worker, which has the source
// reader's thread and the write window's writer threads (each with its own
// target connection) as helpers; only the worker touches the map, the
// progress of a write is recorded by the worker once it takes the answered
// write back. status_mu_ guards the status text; job_mu_ guards the settings (and the sync tool's job table);
// stop_mu_ guards the stop and wake flags. The map, the tables, the clients
// and the SOE position belong to the worker while it runs and to the caller
// only while it is stopped. Lock order: job_mu_ before status_mu_.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "apiwrap/qel_api.h"
#include "common/pagefile/page_cache.h"
#include "tools/common/disk_map.h"
#include "tools/common/source_reader.h"
#include "tools/common/state_records.h"
#include "tools/common/vol_db.h"
#include "tools/common/write_window.h"

namespace tools {

// Seconds since 1970 and a steady nanosecond counter; injectable so tests
// can drive pass alignment and the SOE poll with a virtual clock.
struct ToolClock {
  std::function<int64_t()> now;
  std::function<int64_t()> steady_ns;
  static ToolClock System();
};

// Local calendar parts of a QelTime, milliseconds = tenths digit x 100.
struct QelTimeParts {
  int year, month, day, hour, minute, second, millis;
  explicit QelTimeParts(QelTime t);
};

// A format literal written in UTF-8 here, as the GBK text the tools show.
std::string Gbk(const char* utf8);
// printf into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Why a connect to a server failed, as the status line and the run's log
// show it after the side's name and address: "not configured" (no address
// or port), "host not an address" (not a dotted IPv4 address), "login
// refused, code N (text)" (the server answered the login with N), or, when
// the library only says the connect failed, what a plain TCP connect to
// the address finds: "connection refused", "no answer" or "no login
// answer" (the port accepts but the login was not answered). GBK.
std::string ConnectFailureText(const char* addr, uint16_t port, int rc);
// Whether the side is configured at all: an address and a port.
bool SideConfigured(const char* addr, uint16_t port);

// Records per second moved in `ns` nanoseconds, in steps of 1000; 0 when no
// time passed.
int SpeedOf(int64_t records, int64_t ns);

inline constexpr int kNumericBatch = 1024;
// Reads of one tag a numeric write may carry: a round of the target's
// ordering syncs then takes eight times the samples.
inline constexpr int kReadsPerWrite = 8;
inline constexpr int kVarBatch = 32;
inline constexpr int kTagTableBuckets = 177;
// A tag refused by a server (a code other than the link loss) is tried in
// this many passes of a run before the run gives up on it.
inline constexpr int kRefusalTries = 3;

class CToolEngine {
 public:
  CToolEngine(ToolKind kind, const char* stopped_status_utf8);
  virtual ~CToolEngine();
  CToolEngine(const CToolEngine&) = delete;
  CToolEngine& operator=(const CToolEngine&) = delete;

  // Opens or creates the state file and loads everything. 1 or 0; on 0
  // StartError() holds 2, 4, 6 or 7 (the state file's result).
  int Start(const char* path);
  int StartError() const { return start_error_; }
  bool LibLoaded() const { return lib_loaded_; }

  int StartWorker();
  int StopWorker();
  // Batches written to the target at the same time (1..10); refused (0)
  // while the worker runs. Not stored: each run's setting.
  int SetWindow(int width);
  int Window() const { return window_width_; }
  // Passes the worker began (both engines number their passes).
  uint64_t PassCount() const { return passes_.load(); }
  bool Running() const { return running_.load(); }
  // Wakes an idle worker at once (a job was added, the clock moved).
  void Wake();
  // Times the worker found nothing to do and went to sleep (for front ends
  // that wait until the work is done).
  uint64_t IdleCount() const { return idle_count_.load(); }
  // Steady-clock nanoseconds (std::chrono::steady_clock) of the last sign
  // that the servers answer: both links checked, a batch read or written,
  // an SOE step; 0 before the first. Front ends give up on a run that
  // hears nothing for too long.
  int64_t LastAliveNs() const { return alive_ns_.load(); }

  void SetStatus(const std::string& gbk);
  std::string Status();
  // The last status line of a batch or SOE record copied (empty before the
  // first), for front ends that show progress less often than it changes.
  std::string LastCopyStatus();

  // Refused (0) while the worker runs. Passwords go to page 1 protected.
  int SaveConfig();
  int SaveSoeProgress();
  TransferConfig Config();
  // The stored settings hold a password in clear text (an older file); the
  // next SaveConfig protects it.
  bool ClearTextStored() const { return clear_stored_; }
  // Taken only while the worker is stopped (0 otherwise); not saved.
  int SetConfig(const TransferConfig& cfg);

  SoeProgress Soe() const { return soe_; }
  BI_diskmap& Map() { return map_; }
  CVolDb& File() { return file_; }
  ToolKind Kind() const { return kind_; }
  // Tags (and "SOE") not copied since the worker started (the current run
  // or pass, and runs that ended with tags left), with the code each was
  // refused with.
  std::map<std::string, int> NotCopied();

  void SetClock(ToolClock clock) { clock_ = std::move(clock); }
  // The client library to load at Start (bare name: the program's folder).
  void SetLibPath(std::string path) { lib_path_ = std::move(path); }
  const std::string& LibPath() const { return lib_path_; }

  // The tag-list copy: 0 done or stopped (*stopped), the tag query's
  // failure code, or 31 when the target lost the link.
  int SyncTags(bool* stopped);

 protected:
  virtual void WorkerBody() = 0;
  // A fresh progress record for a source tag.
  virtual void InitRecord(TagProgressRecord& rec, const t_qeltag& def) = 0;
  // Loads what one engine alone keeps (the job table).
  virtual int LoadExtra() { return 1; }

  // True when the stop was requested (consumed). Sleeps at most ms, and
  // returns early without a stop when woken.
  bool WaitStop(int ms);
  bool StopSeen() { return WaitStop(0); }

  // Connects a lost client again; false (after the status and a 500 ms
  // pause) when either side could not be reached.
  bool EnsureLinks(const TransferConfig& cfg, bool* stopped);
  void ConnectBoth(const TransferConfig& cfg);
  // All tags of one server into a table; the query's result.
  int QueryTable(apiwrap::CQelApi& api, TagNameTable& table);
  // The same without waiting for the source reader (run on its thread).
  static int QueryInto(apiwrap::CQelApi& api, TagNameTable& table);
  // The source type of a mapped tag (0 when the source table lacks it).
  int SourceType(const char* name) const;

  void NoteRefusal(const std::string& name, int code);
  void ClearRefusal(const std::string& name);
  // Forgets the refusals of the current run (those kept stay).
  void ResetRefusals();
  // Keeps the current run's refusals for NotCopied() and the status after
  // the run ended with tags left.
  void KeepRefusals();
  // Forgets everything (a new worker session).
  void ForgetRefusals();
  int RefusalTries(const std::string& name);
  // Whether the current run or pass left anything refused.
  bool RunRefused();
  // " 未复制: n (first)" or empty, GBK.
  std::string RefusalText();

  // Status of a numeric or var batch (verb "同步到"/"备份到").
  void BatchStatus(const char* verb_utf8, const char* name, QelTime t, int tag_no, int pass_no, int speed);
  // BatchStatus's format for the verb it saw last (worker thread only).
  std::string batch_verb_;
  std::string batch_fmt_;
  void LinkStatus(bool source, const TransferConfig& cfg);
  // The status after a failed connect of one side: the reconnect text
  // with the cause, or the login refusal.
  void ConnectFailed(bool source, const TransferConfig& cfg, int rc);

  // What one copy step did at once: the source link was lost (status
  // set), the batch was refused (noted), it was copied (read: items the
  // source returned; written: those before the end, all written; last: the
  // time of the last one written), or its write is in flight (kQueued: the
  // engine hears of it in AfterWrite).
  enum class Moved { kLinkLost, kRefused, kCopied, kQueued };
  // A numeric write carries up to kReadsPerWrite reads of one tag: its
  // reads go on while they come back full and before the end, so a tag far
  // behind moves in requests of up to 8,192 samples (read counts `read`,
  // the last read `last_read`).
  struct Batch {
    Moved moved = Moved::kCopied;
    int read = 0;
    int last_read = 0;
    int written = 0;
    QelTime last = 0;
  };
  static constexpr QelTime kNoEnd = INT64_MAX;
  // Where the step stands: the record's place in the map, the numbers of
  // the status line and the pass's clock, kept with its write.
  struct StepAt {
    MapCursor at;
    int tag_no = 0;
    int pass_no = 0;
    int64_t now = 0;
  };
  // Reads up to one batch of numeric samples from `from` on, or of string
  // or blob items after `after`, and hands those before `end` to the write
  // window. A source answering "no data" is a copy of nothing.
  // A batch from the window, named for the tag and its place in the pass.
  std::unique_ptr<WriteBatch> StartBatch(ReadKind kind, const char* name, const StepAt& at);
  Batch MoveNumeric(const char* name, QelTime from, QelTime end, const StepAt& at);
  Batch MoveVar(const char* name, QelTime after, QelTime end, const StepAt& at);
  // A write of the window was answered, in the order the writes were handed
  // in: `b` says what it did (kLinkLost with the status set, kRefused
  // noted, or kCopied).
  virtual void AfterWrite(const WriteBatch& w, const Batch& b) = 0;
  // Takes the oldest write back once answered and finishes it; false when
  // none was in flight.
  bool FinishOldest();
  // Finishes every write in flight (a pass end, a lost link).
  void Drain() {
    while (FinishOldest()) {
    }
  }
  // The next SOE record after the position, when it lies at or before
  // `end`: kCopied (position moved), kRefused, kLinkLost, or kCaughtUp
  // when nothing is to be copied. `tags` adds the tag and pass numbers to
  // the status line.
  enum class SoeMoved { kLinkLost, kRefused, kCopied, kCaughtUp };
  SoeMoved MoveSoe(QelTime end, int64_t now, bool tags, int tag_no, int pass_no, bool read_ahead = false);
  // Hands a filled batch to the window, finishing the oldest while it is
  // full.
  void Queue(std::unique_ptr<WriteBatch> w);
  template <class Item, class Read>
  Batch ReadBatch(const char* name, std::vector<Item>& items, int max, QelTime end, Read read,
                  std::unique_ptr<WriteBatch> w);
  // Whether a step's reads brought a whole batch, all of it before the end
  // (so more may follow).
  static bool Full(const Batch& b, int batch) { return b.last_read == batch && b.written == b.read; }

  // The source client for the worker's own calls: a read ahead in flight
  // is waited for first (its result stays held).
  apiwrap::CQelApi& Src() {
    reader_.Settle();
    return src_;
  }
  // The read a numeric or string/blob step of `rec` makes: its samples
  // from progress + 1 on, or its items after progress (not before 2010).
  static SourceRead ReadOf(const TagProgressRecord& rec, bool var);

  // The state file's sync at a pass end: it runs beside the next pass's
  // first steps, and the next pass end (and the worker's end) waits for it
  // before it syncs again. The progress records it covers were written
  // after their batches were confirmed, so a sync that a crash cuts short
  // only means batches sent again, which the target skips as held.
  void SyncBehind();
  void AwaitSync();

  int64_t Now() const { return clock_.now(); }
  int64_t SteadyNs() const { return clock_.steady_ns(); }

  std::string PassLabel(const char* field) const;

  const ToolKind kind_;
  const char* const tool_name_;

  std::mutex status_mu_;
  std::string status_;     // guarded by status_mu_
  std::string last_copy_;  // guarded by status_mu_
  void SetCopyStatus(const std::string& gbk);

  Cpc_PageCache cache_;
  Cpc_PrCache pr_cache_;
  CVolDb file_;
  bool started_ = false;
  int start_error_ = 0;
  bool lib_loaded_ = false;
  bool clear_stored_ = false;
  std::string lib_path_ = "qel4api_x64.so";

  std::mutex job_mu_;
  TransferConfig cfg_{};  // guarded by job_mu_

  SoeProgress soe_{};
  BI_diskmap map_;
  TagNameTable src_tags_{kTagTableBuckets};
  TagNameTable dst_tags_{kTagTableBuckets};
  apiwrap::CQelApi src_{apiwrap::QelApiVariant::kX64};
  apiwrap::CQelApi dst_{apiwrap::QelApiVariant::kX64};
  // Reads the source's next batch while the current one goes to the target.
  CSourceReader reader_{src_};
  // The batches on their way to the target (connections of their own).
  CWriteWindow window_;
  int window_width_ = kDefaultWindow;
  // Records answered since the window was last empty, and when it began
  // to fill: the speed of the status line.
  int64_t rate_records_ = 0;
  int64_t rate_t0_ = 0;
  // The read the pass loop expects next (the following tag's batch), begun
  // ahead as soon as the current batch is read; none when not set.
  SourceRead ahead_;
  // Tags the target refused to define with another type: never copied.
  std::map<std::string, int> type_refused_;

  std::thread sync_thread_;  // the worker's, see SyncBehind
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> idle_count_{0};
  std::atomic<int64_t> alive_ns_{0};
  void NoteAlive();
  std::atomic<uint64_t> passes_{0};
  std::thread worker_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_flag_ = false;  // guarded by stop_mu_
  bool wake_flag_ = false;  // guarded by stop_mu_

  std::mutex refusal_mu_;
  std::map<std::string, std::pair<int, int>> refusals_;  // name -> (code, tries); guarded by refusal_mu_
  std::map<std::string, int> kept_refusals_;               // guarded by refusal_mu_

  ToolClock clock_ = ToolClock::System();
};

}  // namespace tools
