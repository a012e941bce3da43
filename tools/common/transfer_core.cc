/*
 * The worker moves tag batches and SOE records from the source server to the target. A tag batch
 * is read by MoveNumeric or MoveVar, queued in window_ by ReadBatch, and settled later by
 * FinishOldest, which hands the outcome to the engine's after_write. SOE records bypass the
 * window: MoveSoe reads and writes one, then saves the position. Reads ahead run on reader_ and
 * are picked up by the step that wants the same data. Start must load the state before
 * StartWorker, and settings change only while the worker is stopped.
 */
#include "tools/common/transfer_core.h"

#include <chrono>
#include <cstring>

#include "common/result_codes.h"
#include "tools/common/test_hook.h"

namespace tools {

CTransferCore::CTransferCore(ToolKind kind, const char* stopped_status_utf8, TransferSteps steps)
    : kind_(kind), steps_(std::move(steps)), state_(kind), status_(kind, stopped_status_utf8) {}

CTransferCore::~CTransferCore() {
  // The owning engine stops its worker first (its body is gone by now).
  worker_.Join();
}

int CTransferCore::Start(const char* path) {
  if (!state_.Open(path, steps_.load_extra)) return 0;
  lib_loaded_ = true;
  // A library that fails to load only clears lib_loaded_. Start still returns 1, as the state file
  // itself is open.
  for (apiwrap::CQelApi* api : {&src_, &dst_}) {
    if (api->LoadLib(lib_path_.c_str()) == 1)
      api->Create();
    else
      lib_loaded_ = false;
  }
  return 1;
}

// Runs on the worker thread and brackets the engine's body. The closing steps also run when the
// window could not start and the body was skipped.
void CTransferCore::RunWorker() {
  reader_.Start();
  if (window_.Start(lib_path_, window_width_)) {
    steps_.body();
  } else {
    status_.Set(Gbk(kind_ == ToolKind::kMirrex ? "停止" : " 停止...") + " (" + lib_path_ + " not loaded)");
  }
  state_.AwaitSync();
  // Whatever is still in flight was not counted as copied.
  window_.Stop();
  reader_.Stop();
}

int CTransferCore::StartWorker() {
  return worker_.Start([this] { RunWorker(); });
}

int CTransferCore::StopWorker() {
  // Stop joins the worker, so the connections are closed only after its body has finished using
  // them.
  worker_.Stop();
  DisconnectBoth();
  return 1;
}

void CTransferCore::DisconnectBoth() {
  src_.DisConnect();
  dst_.DisConnect();
}

int CTransferCore::SetWindow(int width) {
  // RunWorker reads the width once, when it starts the window, so a change is refused during a
  // run.
  if (Running() || width < 1 || width > kMaxWindow) return 0;
  window_width_ = width;
  return 1;
}

int CTransferCore::SetConfig(const TransferConfig& cfg) {
  if (Running()) return 0;
  state_.SetConfig(cfg);
  return 1;
}

int CTransferCore::SaveConfig() {
  if (Running()) return 0;
  return state_.SaveConfig();
}

void CTransferCore::NoteAlive() {
  alive_ns_.store(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
}

void CTransferCore::ConnectBoth(const TransferConfig& cfg) {
  reader_.Drop();
  src_.Connect(cfg.srcAddr, cfg.srcPort, cfg.srcUser, cfg.srcPass);
  dst_.Connect(cfg.dstAddr, cfg.dstPort, cfg.dstUser, cfg.dstPass);
}

// Reconnects only the side whose heartbeat failed. False means this cycle cannot copy; a failed
// source connect returns before the target is handled. *stopped is set when a stop arrives during
// the half-second pause and is not cleared here, so the caller must initialise it to false.
bool CTransferCore::EnsureLinks(const TransferConfig& cfg, bool* stopped) {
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
      status_.ConnectFailed(source, cfg, rc);
      if (WaitStop(500)) *stopped = true;
      return false;
    }
  }
  // The window's own connections to the target (nothing is in flight at a
  // cycle's start).
  if (const int rc = window_.Connect(cfg); rc != 0) {
    status_.ConnectFailed(false, cfg, rc);
    if (WaitStop(500)) *stopped = true;
    return false;
  }
  NoteAlive();
  return true;
}

// One batch from the source: `read(&n)` fills the batch's items; the
// leading ones before `end` go to the window.
template <class Item, class Read>
Batch CTransferCore::ReadBatch(const char* name, std::vector<Item>& items, int max, QelTime end, Read read,
                               std::unique_ptr<WriteBatch> w) {
  // Each early return gives the write batch back to the window. The returned Batch describes only
  // the read; how the write went is known later, in FinishOldest.
  Batch b;
  int n = 0;
  int last = 0;
  const int rc = read(items, &n, &last);
  if (rc == RC_NOT_CONNECTED) {
    ahead_ = SourceRead{};
    status_.Link(true, Config());
    b.moved = Moved::kLinkLost;
    window_.Recycle(std::move(w));
    return b;
  }
  NoteAlive();
  // The source reads the next tag's batch while this one is written.
  reader_.Ahead(ahead_);
  // The request is handed over once, so a later batch does not ask for the same read again.
  ahead_ = SourceRead{};
  // No data is a good answer with zero items. A count outside 0 to max or beyond the buffer is
  // noted as a bad frame, before it can be used as an index.
  if (rc == RC_NO_DATA)
    n = last = 0;
  else if (rc != 0 || n < 0 || n > max || n > static_cast<int>(items.size())) {
    refusals_.Note(name, rc != 0 ? rc : RC_BAD_FRAME);
    b.moved = Moved::kRefused;
    window_.Recycle(std::move(w));
    return b;
  }
  b.read = n;
  b.last_read = last;
  // Items count up to the first one at or after `end`, which is itself excluded: times 10, 20, 30
  // with end 30 give k = 2. The batch then writes 2 items but still reports 3 read.
  int k = 0;
  while (k < n && items[k].time < end) ++k;
  if (k == 0) {
    refusals_.Clear(name);
    window_.Recycle(std::move(w));
    return b;
  }
  w->count = k;
  w->read = n;
  w->last_read = last;
  b.moved = Moved::kQueued;
  Queue(std::move(w));
  return b;
}

// Making room can run after_write for older batches before this one is submitted.
void CTransferCore::Queue(std::unique_ptr<WriteBatch> w) {
  while (window_.Full()) FinishOldest();
  // An empty window starts a new speed measurement, so idle time between bursts does not lower the
  // figure.
  if (window_.InFlight() == 0) {
    rate_records_ = 0;
    rate_t0_ = SteadyNs();
  }
  window_.Submit(std::move(w));
}

// Settles one write, oldest first; false when none is in flight. after_write is called for lost
// links and refusals too, so the engine hears of every batch taken here.
bool CTransferCore::FinishOldest() {
  std::unique_ptr<WriteBatch> w = window_.TakeOldest();
  if (!w) return false;
  Batch b;
  b.read = w->read;
  b.last_read = w->last_read;
  const bool var = w->kind == ReadKind::kVar;
  if (w->rc == RC_NOT_CONNECTED) {
    status_.Link(false, Config());
    b.moved = Moved::kLinkLost;
  } else if (w->rc != 0 || w->written < 1) {
    NoteAlive();
    refusals_.Note(w->name, w->rc != 0 ? w->rc : RC_FAIL);
    b.moved = Moved::kRefused;
  } else {
    // This point lies between the target's confirmation and after_write, where the copy is done
    // but the engine has not yet been told.
    CrashPoint(kind_ == ToolKind::kMirrex ? (var ? "sync.var.written" : "sync.numeric.written")
                                          : (var ? "backup.var.written" : "backup.numeric.written"));
    NoteAlive();
    b.moved = Moved::kCopied;
    // The target's count is capped by what was sent because it indexes the items next. With 1324
    // sent and 1000 written, the last time is that of item 999.
    b.written = std::min(w->written, w->count);
    b.last = var ? w->items[b.written - 1].time : w->samples[b.written - 1].time;
    rate_records_ += b.written;
    status_.Batch(w->name.c_str(), b.last, w->tag_no, w->pass_no, SpeedOf(rate_records_, SteadyNs() - rate_t0_));
    refusals_.Clear(w->name);
  }
  // Must come before Recycle, which takes the batch away.
  steps_.after_write(*w, b);
  window_.Recycle(std::move(w));
  return true;
}

std::unique_ptr<WriteBatch> CTransferCore::StartBatch(ReadKind kind, const char* name, const StepAt& at) {
  std::unique_ptr<WriteBatch> w = window_.Fresh();
  w->kind = kind;
  w->name = name;
  w->at = at.at;
  w->tag_no = at.tag_no;
  w->pass_no = at.pass_no;
  w->now = at.now;
  return w;
}

// Gathers up to 8192 samples (8 reads of 1024) into one write. `last` reports the size of the
// final read, apart from the total: a full read followed by one of 300 gives n = 1324 and last =
// 300.
Batch CTransferCore::MoveNumeric(const char* name, QelTime from, QelTime end, const StepAt& at) {
  std::unique_ptr<WriteBatch> w = StartBatch(ReadKind::kNumeric, name, at);
  const SourceRead want{ReadKind::kNumeric, name, from, 0};
  std::vector<CBaseVal>& buf = w->samples;
  return ReadBatch(
      name, buf, kNumericBatch * kReadsPerWrite, end,
      [&](std::vector<CBaseVal>& v, int* n, int* last) {
        v.resize(kNumericBatch);
        ReadResult r;
        int rc;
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
          v.resize(static_cast<size_t>(*n) + kNumericBatch);
          int m = 0;
          // Continues one tick after the last sample held, so that sample is not read twice.
          const int more = Src().GetHisBaseYbVal(name, v[*n - 1].time + 1, v.data() + *n, kNumericBatch, &m);
          // No data sets `last` to 0, telling the caller the tag is exhausted. A failed read
          // leaves it at 1024, so the tag still looks as if it had more.
          if (more == RC_NO_DATA) {
            *last = 0;
            break;
          }
          if (more != 0 || m < 1 || m > kNumericBatch) break;
          *n += m;
          *last = m;
        }
        return rc;
      },
      std::move(w));
}

Batch CTransferCore::MoveVar(const char* name, QelTime after, QelTime end, const StepAt& at) {
  std::unique_ptr<WriteBatch> w = StartBatch(ReadKind::kVar, name, at);
  w->items.resize(kVarBatch);
  // resize leaves elements that already exist untouched, so the whole array is zeroed before each
  // item is marked as a blob for the library to fill.
  std::memset(w->items.data(), 0, kVarBatch * sizeof(CVarVal));
  for (CVarVal& v : w->items) v.type = VT_BLOB;
  // The library refuses times before 2010-01-01.
  const QelTime from = after < kQelTime2010 ? kQelTime2010 : after;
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

// Copies at most one SOE record, the one following the saved position and index. Both move only
// after the target accepted the record, so a lost link or a refusal leaves the same record to be
// tried again.
SoeMoved CTransferCore::MoveSoe(QelTime end, int64_t now, bool tags, int tag_no, int pass_no, bool read_ahead) {
  SoeProgress& soe = state_.Soe();
  SoeRecord rec;
  std::memset(&rec, 0, sizeof(rec));
  const int64_t t0 = SteadyNs();
  // Only a caller that reads SOE records ahead looks for one held: another
  // keeps a tag's batch read ahead for its next step.
  ReadResult held;
  const int rc = read_ahead && reader_.Take(SourceRead{ReadKind::kSoe, {}, soe.position, soe.index}, &rec, 1,
                                            sizeof(rec), &held, true)
                     ? held.rc
                     : Src().SoeGetNextForBak(soe.position, soe.index, &rec);
  if (rc == RC_NOT_CONNECTED) {
    status_.Link(true, Config());
    return SoeMoved::kLinkLost;
  }
  NoteAlive();
  // The record after this one is read while this one is written.
  if (read_ahead && rc == 0 && rec.time <= end)
    reader_.Ahead(SourceRead{ReadKind::kSoe, {}, rec.time, static_cast<uint32_t>(rec.key)});
  // Here `end` is inclusive, unlike in ReadBatch: a record at exactly `end` is still copied. A
  // later one stays unwritten and the position does not move.
  if (rc != 0 || rec.time > end) {
    soe.caughtUp = 1;
    if (rc != 0) soe.lastSoeTime = now;
    state_.SaveSoe();
    return SoeMoved::kCaughtUp;
  }
  const int w = dst_.SoeBakWrite(&rec);
  if (w == RC_NOT_CONNECTED) {
    status_.Link(false, Config());
    return SoeMoved::kLinkLost;
  }
  if (w != 0) {
    // The same record is offered again.
    refusals_.Note("SOE", w);
    return SoeMoved::kRefused;
  }
  CrashPoint(kind_ == ToolKind::kMirrex ? "sync.soe.written" : "backup.soe.written");
  status_.Soe(rec.time, tags, tag_no, pass_no, SpeedOf(1, SteadyNs() - t0));
  // Time and key together form the position. They match the request read ahead above, so the next
  // call can pick up that record.
  soe.position = rec.time;
  soe.index = static_cast<uint32_t>(rec.key);
  soe.caughtUp = 0;
  soe.lastSoeTime = now;
  state_.SaveSoe();
  refusals_.Clear("SOE");
  return SoeMoved::kCopied;
}

namespace {
void TagQueryToTable(const t_qeltag* records, int count, void* user) {
  auto* table = static_cast<TagNameTable*>(user);
  if (records == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) {
    // The records are const, so the name is terminated in a copy before it serves as the table
    // key.
    t_qeltag r = records[i];
    r.name[kTagNameLen - 1] = '\0';
    table->Put(r.name, r);
  }
}
}  // namespace

int CTransferCore::QueryInto(apiwrap::CQelApi& api, TagNameTable& table) {
  // Cleared first, so tags of an earlier query do not linger.
  table.Clear();
  return api.TagQuery("", "", -1, -1, &TagQueryToTable, &table);
}

int CTransferCore::QuerySourceTags() {
  // The reading thread also uses src_, so its work is settled before this thread queries on the
  // same connection.
  reader_.Settle();
  return QueryInto(src_, src_tags_);
}

// Builds the request in the form MoveNumeric and MoveVar look for. Numeric progress 5000 asks from
// 5001, while a var read starts at the progress itself, raised to 2010 when earlier.
SourceRead CTransferCore::ReadOf(const TagProgressRecord& rec, bool var) {
  if (var) return SourceRead{ReadKind::kVar, rec.name, rec.progress < kQelTime2010 ? kQelTime2010 : rec.progress, 0};
  return SourceRead{ReadKind::kNumeric, rec.name, rec.progress + 1, 0};
}

// Answers from the table filled by the last QuerySourceTags; 0 when the tag is not in it.
int CTransferCore::SourceType(const char* name) const {
  const t_qeltag* def = src_tags_.Find(name);
  return def == nullptr ? 0 : def->type;
}

}  // namespace tools
