// CTransferCore: what the synchronisation and the backup engine share, as a
// part each engine owns: the connections to the source and the target (with
// the source reader and the write window), the copy steps of numeric
// batches, string/blob batches and SOE records, the tag-list copy, and the
// run of the worker. It is made of narrower parts: the state file
// (CToolState), the status lines (CStatusBoard), the refusals (CRefusals)
// and the worker thread with its stop signal (CToolWorker).
//
// The engine hands in its share as TransferSteps: its pass loop, its fresh
// progress records, its own pages of the state file and its bookkeeping
// after each answered write.
//
// Threads: the caller's (UI) thread and one worker, which has the source
// reader's thread and the write window's writer threads (each with its own
// target connection) as helpers; only the worker touches the map, the
// progress of a write is recorded by the worker once it takes the answered
// write back. The tables, the clients and the SOE position belong to the
// worker while it runs and to the caller only while it is stopped. Each
// part's lock is taken alone (none is held while another is taken).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "tools/common/disk_map.h"
#include "tools/common/refusals.h"
#include "tools/common/source_reader.h"
#include "tools/common/state_records.h"
#include "tools/common/status_board.h"
#include "tools/common/tool_state.h"
#include "tools/common/tool_text.h"
#include "tools/common/tool_worker.h"
#include "tools/common/write_window.h"

namespace tools {

// What one copy step did at once: the source link was lost (status set),
// the batch was refused (noted), it was copied (read: items the source
// returned; written: those before the end, all written; last: the time of
// the last one written), or its write is in flight (kQueued: the engine
// hears of it in its after_write step).
enum class Moved { kLinkLost, kRefused, kCopied, kQueued };
// A numeric write carries up to kReadsPerWrite reads of one tag: its reads
// go on while they come back full and before the end, so a tag far behind
// moves in requests of up to 8,192 samples (read counts `read`, the last
// read `last_read`).
struct Batch {
  Moved moved = Moved::kCopied;
  int read = 0;
  int last_read = 0;
  int written = 0;
  QelTime last = 0;
};
// Whether a step's reads brought a whole batch, all of it before the end
// (so more may follow).
inline bool Full(const Batch& b, int batch) { return b.last_read == batch && b.written == b.read; }
// Where the step stands: the record's place in the map, the numbers of the
// status line and the pass's clock, kept with its write.
struct StepAt {
  MapCursor at;
  int tag_no = 0;
  int pass_no = 0;
  int64_t now = 0;
};
// The next SOE record after the position: kCopied (position moved),
// kRefused, kLinkLost, or kCaughtUp when nothing is to be copied.
enum class SoeMoved { kLinkLost, kRefused, kCopied, kCaughtUp };
inline constexpr QelTime kNoEnd = INT64_MAX;

// The owning engine's share of the work.
struct TransferSteps {
  // The worker's pass loop.
  std::function<void()> body;
  // A fresh progress record for a source tag.
  std::function<void(TagProgressRecord& rec, const t_qeltag& def)> init_record;
  // Loads what one engine alone keeps (the job table); 1 or 0.
  std::function<int()> load_extra;
  // A write of the window was answered, in the order the writes were handed
  // in: `b` says what it did (kLinkLost with the status set, kRefused
  // noted, or kCopied).
  std::function<void(const WriteBatch& w, const Batch& b)> after_write;
};

class CTransferCore {
 public:
  CTransferCore(ToolKind kind, const char* stopped_status_utf8, TransferSteps steps);
  ~CTransferCore();
  CTransferCore(const CTransferCore&) = delete;
  CTransferCore& operator=(const CTransferCore&) = delete;

  // Opens or creates the state file and loads everything. 1 or 0; on 0
  // StartError() holds 2, 4, 6 or 7 (the state file's result).
  int Start(const char* path);
  int StartError() const { return state_.Error(); }
  bool LibLoaded() const { return lib_loaded_; }

  int StartWorker();
  int StopWorker();
  // Batches written to the target at the same time (1..10); refused (0)
  // while the worker runs. Not stored: each run's setting.
  int SetWindow(int width);
  int Window() const { return window_width_; }
  // Passes the worker began (both engines number their passes).
  uint64_t PassCount() const { return worker_.Passes(); }
  bool Running() const { return worker_.Running(); }
  // Wakes an idle worker at once (a job was added, the clock moved).
  void Wake() { worker_.Wake(); }
  // Times the worker found nothing to do and went to sleep (for front ends
  // that wait until the work is done).
  uint64_t IdleCount() const { return worker_.Idles(); }
  // Steady-clock nanoseconds (std::chrono::steady_clock) of the last sign
  // that the servers answer: both links checked, a batch read or written,
  // an SOE step; 0 before the first. Front ends give up on a run that
  // hears nothing for too long.
  int64_t LastAliveNs() const { return alive_ns_.load(); }

  void SetStatus(const std::string& gbk) { status_.Set(gbk); }
  std::string Status() { return status_.Text(); }
  std::string LastCopyStatus() { return status_.LastCopy(); }

  // Refused (0) while the worker runs. Passwords go to page 1 protected.
  int SaveConfig();
  TransferConfig Config() { return state_.Config(); }
  bool ClearTextStored() const { return state_.ClearTextStored(); }
  // Taken only while the worker is stopped (0 otherwise); not saved.
  int SetConfig(const TransferConfig& cfg);

  SoeProgress Soe() { return state_.Soe(); }
  BI_diskmap& Map() { return state_.Map(); }
  CStateFile& File() { return state_.File(); }
  ToolKind Kind() const { return kind_; }
  // Tags (and "SOE") not copied since the worker started (the current run
  // or pass, and runs that ended with tags left), with the code each was
  // refused with.
  std::map<std::string, int> NotCopied() { return refusals_.NotCopied(); }

  void SetClock(ToolClock clock) { clock_ = std::move(clock); }
  // The client library to load at Start (bare name: the program's folder).
  void SetLibPath(std::string path) { lib_path_ = std::move(path); }
  const std::string& LibPath() const { return lib_path_; }

  // The tag-list copy: 0 done or stopped (*stopped), the tag query's
  // failure code, or 31 when the target lost the link.
  int SyncTags(bool* stopped);

  // The parts, for the owning engine's pass loop (worker thread).
  CToolState& State() { return state_; }
  CStatusBoard& Board() { return status_; }
  CRefusals& Refusals() { return refusals_; }
  CToolWorker& Worker() { return worker_; }
  bool WaitStop(int ms) { return worker_.WaitStop(ms); }
  bool StopSeen() { return worker_.StopSeen(); }

  // Connects a lost client again; false (after the status and a 500 ms
  // pause) when either side could not be reached.
  bool EnsureLinks(const TransferConfig& cfg, bool* stopped);
  void ConnectBoth(const TransferConfig& cfg);
  // Drops both connections (the next EnsureLinks makes them again).
  void DisconnectBoth();
  // All source tags into the source table; the query's result.
  int QuerySourceTags();
  // The source type of a mapped tag (0 when the source table lacks it).
  int SourceType(const char* name) const;
  // Tags the target refused to define with another type: never copied.
  const std::map<std::string, int>& TypeRefused() const { return type_refused_; }
  bool IsTypeRefused(const std::string& name) const { return type_refused_.count(name) != 0; }

  // Reads up to one batch of numeric samples from `from` on, or of string
  // or blob items after `after`, and hands those before `end` to the write
  // window. A source answering "no data" is a copy of nothing.
  Batch MoveNumeric(const char* name, QelTime from, QelTime end, const StepAt& at);
  Batch MoveVar(const char* name, QelTime after, QelTime end, const StepAt& at);
  // The next SOE record after the position, when it lies at or before
  // `end`. `tags` adds the tag and pass numbers to the status line.
  SoeMoved MoveSoe(QelTime end, int64_t now, bool tags, int tag_no, int pass_no, bool read_ahead = false);
  // The read the pass loop expects next (the following tag's batch), begun
  // ahead as soon as the current batch is read.
  void ExpectNext(SourceRead r) { ahead_ = std::move(r); }
  // The read a numeric or string/blob step of `rec` makes: its samples
  // from progress + 1 on, or its items after progress (not before 2010).
  static SourceRead ReadOf(const TagProgressRecord& rec, bool var);
  // Finishes every write in flight (a pass end, a lost link).
  void Drain() {
    while (FinishOldest()) {
    }
  }

  int64_t Now() const { return clock_.now(); }
  int64_t SteadyNs() const { return clock_.steady_ns(); }

 private:
  // All tags of one server into a table; the query's result.
  static int QueryInto(apiwrap::CQelApi& api, TagNameTable& table);
  // A batch from the window, named for the tag and its place in the pass.
  std::unique_ptr<WriteBatch> StartBatch(ReadKind kind, const char* name, const StepAt& at);
  // Hands a filled batch to the window, finishing the oldest while it is
  // full.
  void Queue(std::unique_ptr<WriteBatch> w);
  template <class Item, class Read>
  Batch ReadBatch(const char* name, std::vector<Item>& items, int max, QelTime end, Read read,
                  std::unique_ptr<WriteBatch> w);
  // Takes the oldest write back once answered and finishes it; false when
  // none was in flight.
  bool FinishOldest();
  // The source client for the worker's own calls: a read ahead in flight
  // is waited for first (its result stays held).
  apiwrap::CQelApi& Src() {
    reader_.Settle();
    return src_;
  }
  void NoteAlive();
  void RunWorker();

  const ToolKind kind_;
  const TransferSteps steps_;
  CToolState state_;
  CStatusBoard status_;
  CRefusals refusals_;

  bool lib_loaded_ = false;
  std::string lib_path_ = "qel4api_x64.so";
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
  SourceRead ahead_;
  std::map<std::string, int> type_refused_;
  std::atomic<int64_t> alive_ns_{0};
  ToolClock clock_ = ToolClock::System();
  // Last: stopped and joined before any part its body uses goes.
  CToolWorker worker_;
};

}  // namespace tools
