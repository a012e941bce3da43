#include "tools/backupengine/backup_engine.h"

#include <cstring>

#include "common/result_codes.h"

#include "tools/common/test_hook.h"

namespace tools {

CBackupEngine::CBackupEngine()
    : core_(ToolKind::kStowex, "Stop",
            TransferSteps{[this] { WorkerBody(); }, &CBackupEngine::InitRecord, [] { return 1; },
                          [this](const WriteBatch& w, const Batch& b) { AfterWrite(w, b); }}) {}

CBackupEngine::~CBackupEngine() {
  if (core_.Running()) core_.StopWorker();
}

void CBackupEngine::InitRecord(TagProgressRecord& rec, const t_qeltag& def) {
  rec.progress = kQelTime2010;
  rec.lastPass = 0;
  rec.valueKind = def.type == VT_STRING || def.type == VT_BLOB ? 1 : 0;
}

int CBackupEngine::ResetStart(QelTime start, const ResetProgress& progress) {
  if (core_.Running()) return 0;
  const int total = core_.Map().Count();
  int done = 0;
  MapCursor c;
  for (void* p = core_.Map().First(c); p != nullptr; p = core_.Map().Next(c)) {
    auto* rec = static_cast<TagProgressRecord*>(p);
    // One tenth before the start, so a value exactly at the start is copied.
    rec->progress = start - 1;
    rec->lastPass = 0;
    core_.Map().Store(rec->name);
    ++done;
    if (progress) progress(done, total);
  }
  core_.File().Sync();
  return 1;
}

int CBackupEngine::MakeAllDue() {
  if (core_.Running()) return 0;
  MapCursor c;
  for (void* p = core_.Map().First(c); p != nullptr; p = core_.Map().Next(c))
    static_cast<TagProgressRecord*>(p)->lastPass = 0;
  return 1;
}

int CBackupEngine::CatchUp() {
  if (!MakeAllDue()) return 0;
  catch_up_ = true;
  return 1;
}

void CBackupEngine::WorkerBody() {
  retry_ = false;
  int64_t last_attempt = 0;
  const TransferConfig cfg = core_.Config();
  const int64_t period = static_cast<int64_t>(cfg.interval < 1 ? 1 : cfg.interval) * 60;
  core_.ConnectBoth(cfg);
  bool stopped = core_.WaitStop(1);
  MapCursor cursor;  // at the end: the next pass starts at the first record
  int pass_no = 0;
  int wait_ms = 1;
  while (!stopped) {
    const int64_t now = core_.Now();
    if (now / period == last_attempt / period && retry_) {
      // Nothing due until the next period: sleep (a moved clock wakes us).
      core_.Worker().NoteIdle();
      stopped = core_.WaitStop(1000);
      continue;
    }
    last_attempt = now;
    retry_ = false;
    if (!core_.EnsureLinks(cfg, &stopped)) {
      if (!stopped) stopped = core_.WaitStop(wait_ms);
      continue;
    }
    retry_ = true;
    core_.SetStatus(Gbk("正在同步标签..."));
    const int rc = core_.SyncTags(&stopped);
    if (stopped) break;
    if (rc == RC_NOT_CONNECTED) {
      stopped = core_.WaitStop(wait_ms);
      continue;
    }
    if (rc == 0) {
      // A refusal of an earlier pass is forgotten once its tag is handled.
      std::map<std::string, int> old = core_.NotCopied();
      for (const auto& [name, code] : old)
        if (!core_.IsTypeRefused(name) && name != "SOE" && core_.Map().FindRec(name.c_str()) == nullptr)
          core_.Refusals().Clear(name);
    }
    for (const auto& [name, code] : core_.TypeRefused()) {
      (void)code;
      if (core_.Refusals().Tries(name) == 0) core_.Refusals().Note(name, RC_BAD_TYPE);
    }
    if (cursor.AtEnd()) cursor = MapCursor{0, 0};
    wait_ms = 1;
    ++pass_no;
    core_.Worker().NotePass();
    int tag_no = 0;
    bool due_left = false;
    write_lost_ = false;
    bool soe_asked = false;
    for (;;) {
      if (write_lost_) {
        due_left = true;
        break;
      }
      if (core_.StopSeen()) {
        stopped = true;
        break;
      }
      const int64_t now2 = core_.Now();
      const SoeProgress& soe = core_.State().Soe();
      if (!soe.caughtUp || now2 - soe.lastSoeTime > 10 || (catch_up_ && !soe_asked)) {
        soe_asked = true;
        if (CopySoe(now2, tag_no, pass_no) == 0) {
          due_left = true;
          break;
        }
      }
      auto* rec = static_cast<TagProgressRecord*>(core_.Map().Next(cursor));
      if (rec == nullptr) break;
      if (now2 - rec->lastPass < period) continue;
      if (core_.IsTypeRefused(rec->name)) continue;
      ++tag_no;
      const bool var = IsVar(*rec);
      core_.ExpectNext(NextRead(cursor, rec, now2, period));
      const StepAt at{cursor, tag_no, pass_no, now2};
      if ((var ? CopyVar(*rec, at) : CopyNumeric(*rec, at)) == 0) {
        due_left = true;
        break;
      }
    }
    // Every batch of the pass answered before the pass counts.
    core_.Drain();
    if (write_lost_) due_left = true;
    core_.State().SyncBehind();
    if (!due_left && !stopped && retry_) settled_passes_.fetch_add(1);
    core_.SetStatus(Gbk("空闲...") + core_.Refusals().Text());
    if (stopped) break;
    wait_ms = 0;
    stopped = core_.WaitStop(0);
  }
  core_.SetStatus(Gbk(" 停止..."));
}

bool CBackupEngine::IsVar(const TagProgressRecord& rec) const {
  const int type = core_.SourceType(rec.name);
  return type != 0 ? (type == VT_STRING || type == VT_BLOB) : rec.valueKind == 1;
}

// The read of the next due record of the pass after `cur`, so the source
// can make it while the current batch is written; after the last, the
// first due one of the next pass (up to `current`, whose own next read is
// not known before its batch is written).
SourceRead CBackupEngine::NextRead(MapCursor cur, const TagProgressRecord* current, int64_t now, int64_t period) {
  auto due = [&](const TagProgressRecord& rec) {
    return now - rec.lastPass >= period && core_.IsTypeRefused(rec.name) == 0;
  };
  for (auto* rec = static_cast<TagProgressRecord*>(core_.Map().Next(cur)); rec != nullptr;
       rec = static_cast<TagProgressRecord*>(core_.Map().Next(cur))) {
    if (due(*rec)) return CTransferCore::ReadOf(*rec, IsVar(*rec));
  }
  MapCursor from_first{0, 0};
  for (auto* rec = static_cast<TagProgressRecord*>(core_.Map().Next(from_first)); rec != nullptr && rec != current;
       rec = static_cast<TagProgressRecord*>(core_.Map().Next(from_first))) {
    if (due(*rec)) return CTransferCore::ReadOf(*rec, IsVar(*rec));
  }
  return SourceRead{};
}

int CBackupEngine::AfterBatch(const char* name, QelTime progress, const Batch& b, int batch, int64_t now) {
  switch (b.moved) {
    case Moved::kLinkLost: retry_ = false; return 0;
    case Moved::kRefused:
    case Moved::kQueued: return 1;
    case Moved::kCopied: break;
  }
  if (b.written == 0) {
    // Nothing newer: the tag is current until the next period.
    core_.Map().UpdateProgress(name, progress, now);
  } else if (b.last_read <= batch / 2) {
    core_.Map().UpdateProgress(name, b.last, now);
  } else {
    // More than half a batch: the tag stays due and the next pass starts
    // at once.
    core_.Map().UpdateProgress(name, b.last, 0);
    retry_ = false;
  }
  return 1;
}

void CBackupEngine::AfterWrite(const WriteBatch& w, const Batch& b) {
  if (b.moved == Moved::kLinkLost) write_lost_ = true;
  AfterBatch(w.name.c_str(), 0, b, w.kind == ReadKind::kVar ? kVarBatch : kNumericBatch, w.now);
}

int CBackupEngine::CopyNumeric(TagProgressRecord& rec, const StepAt& at) {
  return AfterBatch(rec.name, rec.progress, core_.MoveNumeric(rec.name, rec.progress + 1, kNoEnd, at), kNumericBatch,
                    at.now);
}

int CBackupEngine::CopyVar(TagProgressRecord& rec, const StepAt& at) {
  return AfterBatch(rec.name, rec.progress, core_.MoveVar(rec.name, rec.progress, kNoEnd, at), kVarBatch, at.now);
}

int CBackupEngine::CopySoe(int64_t now, int tag_no, int pass_no) {
  switch (core_.MoveSoe(kNoEnd, now, true, tag_no, pass_no)) {
    case SoeMoved::kLinkLost: retry_ = false; return 0;
    case SoeMoved::kCopied: retry_ = false; return 1;
    case SoeMoved::kRefused:
    case SoeMoved::kCaughtUp: return 1;
  }
  return 1;
}

}  // namespace tools
