#include "tools/backupengine/backup_engine.h"

#include <cstring>

#include "tools/common/test_hook.h"

namespace tools {

CBackupEngine::CBackupEngine() : CToolEngine(ToolKind::kStowex, "Stop") {}

CBackupEngine::~CBackupEngine() {
  if (Running()) StopWorker();
}

void CBackupEngine::InitRecord(TagProgressRecord& rec, const t_qeltag& def) {
  rec.progress = kQelTime2010;
  rec.lastPass = 0;
  rec.valueKind = def.type == VT_STRING || def.type == VT_BLOB ? 1 : 0;
}

int CBackupEngine::ResetStart(QelTime start, const ResetProgress& progress) {
  if (Running()) return 0;
  const int total = map_.Count();
  int done = 0;
  MapCursor c;
  for (void* p = map_.First(c); p != nullptr; p = map_.Next(c)) {
    auto* rec = static_cast<TagProgressRecord*>(p);
    // One tenth before the start, so a value exactly at the start is copied.
    rec->progress = start - 1;
    rec->lastPass = 0;
    map_.Store(rec->name);
    ++done;
    if (progress) progress(done, total);
  }
  file_.Sync();
  return 1;
}

int CBackupEngine::MakeAllDue() {
  if (Running()) return 0;
  MapCursor c;
  for (void* p = map_.First(c); p != nullptr; p = map_.Next(c)) static_cast<TagProgressRecord*>(p)->lastPass = 0;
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
  const TransferConfig cfg = Config();
  const int64_t period = static_cast<int64_t>(cfg.interval < 1 ? 1 : cfg.interval) * 60;
  ConnectBoth(cfg);
  bool stopped = WaitStop(1);
  MapCursor cursor;  // at the end: the next pass starts at the first record
  int pass_no = 0;
  int wait_ms = 1;
  while (!stopped) {
    const int64_t now = Now();
    if (now / period == last_attempt / period && retry_) {
      // Nothing due until the next period: sleep (a moved clock wakes us).
      idle_count_.fetch_add(1);
      stopped = WaitStop(1000);
      continue;
    }
    last_attempt = now;
    retry_ = false;
    if (!EnsureLinks(cfg, &stopped)) {
      if (!stopped) stopped = WaitStop(wait_ms);
      continue;
    }
    retry_ = true;
    SetStatus(Gbk("正在同步标签..."));
    const int rc = SyncTags(&stopped);
    if (stopped) break;
    if (rc == RC_NOT_CONNECTED) {
      stopped = WaitStop(wait_ms);
      continue;
    }
    if (rc == 0) {
      // A refusal of an earlier pass is forgotten once its tag is handled.
      std::map<std::string, int> old = NotCopied();
      for (const auto& [name, code] : old)
        if (!type_refused_.count(name) && name != "SOE" && map_.FindRec(name.c_str()) == nullptr) ClearRefusal(name);
    }
    for (const auto& [name, code] : type_refused_) {
      (void)code;
      if (RefusalTries(name) == 0) NoteRefusal(name, RC_BAD_TYPE);
    }
    if (cursor.AtEnd()) cursor = MapCursor{0, 0};
    wait_ms = 1;
    ++pass_no;
    passes_.fetch_add(1);
    int tag_no = 0;
    bool due_left = false;
    write_lost_ = false;
    bool soe_asked = false;
    for (;;) {
      if (write_lost_) {
        due_left = true;
        break;
      }
      if (StopSeen()) {
        stopped = true;
        break;
      }
      const int64_t now2 = Now();
      if (!soe_.caughtUp || now2 - soe_.lastSoeTime > 10 || (catch_up_ && !soe_asked)) {
        soe_asked = true;
        if (CopySoe(now2, tag_no, pass_no) == 0) {
          due_left = true;
          break;
        }
      }
      auto* rec = static_cast<TagProgressRecord*>(map_.Next(cursor));
      if (rec == nullptr) break;
      if (now2 - rec->lastPass < period) continue;
      if (type_refused_.count(rec->name)) continue;
      ++tag_no;
      const bool var = IsVar(*rec);
      ahead_ = NextRead(cursor, rec, now2, period);
      const StepAt at{cursor, tag_no, pass_no, now2};
      if ((var ? CopyVar(*rec, at) : CopyNumeric(*rec, at)) == 0) {
        due_left = true;
        break;
      }
    }
    // Every batch of the pass answered before the pass counts.
    Drain();
    if (write_lost_) due_left = true;
    SyncBehind();
    if (!due_left && !stopped && retry_) settled_passes_.fetch_add(1);
    SetStatus(Gbk("空闲...") + RefusalText());
    if (stopped) break;
    wait_ms = 0;
    stopped = WaitStop(0);
  }
  SetStatus(Gbk(" 停止..."));
}

bool CBackupEngine::IsVar(const TagProgressRecord& rec) const {
  const int type = SourceType(rec.name);
  return type != 0 ? (type == VT_STRING || type == VT_BLOB) : rec.valueKind == 1;
}

// The read of the next due record of the pass after `cur`, so the source
// can make it while the current batch is written; after the last, the
// first due one of the next pass (up to `current`, whose own next read is
// not known before its batch is written).
SourceRead CBackupEngine::NextRead(MapCursor cur, const TagProgressRecord* current, int64_t now, int64_t period) {
  auto due = [&](const TagProgressRecord& rec) {
    return now - rec.lastPass >= period && type_refused_.count(rec.name) == 0;
  };
  for (auto* rec = static_cast<TagProgressRecord*>(map_.Next(cur)); rec != nullptr;
       rec = static_cast<TagProgressRecord*>(map_.Next(cur))) {
    if (due(*rec)) return ReadOf(*rec, IsVar(*rec));
  }
  MapCursor from_first{0, 0};
  for (auto* rec = static_cast<TagProgressRecord*>(map_.Next(from_first)); rec != nullptr && rec != current;
       rec = static_cast<TagProgressRecord*>(map_.Next(from_first))) {
    if (due(*rec)) return ReadOf(*rec, IsVar(*rec));
  }
  return SourceRead{};
}

int CBackupEngine::AfterBatch(const char* name, QelTime progress, const Batch& b, int batch, int64_t now) {
  switch (b.moved) {
    case Moved::kLinkLost:
      retry_ = false;
      return 0;
    case Moved::kRefused:
    case Moved::kQueued:
      return 1;
    case Moved::kCopied:
      break;
  }
  if (b.written == 0) {
    // Nothing newer: the tag is current until the next period.
    map_.UpdateProgress(name, progress, now);
  } else if (b.last_read <= batch / 2) {
    map_.UpdateProgress(name, b.last, now);
  } else {
    // More than half a batch: the tag stays due and the next pass starts
    // at once.
    map_.UpdateProgress(name, b.last, 0);
    retry_ = false;
  }
  return 1;
}

void CBackupEngine::AfterWrite(const WriteBatch& w, const Batch& b) {
  if (b.moved == Moved::kLinkLost) write_lost_ = true;
  AfterBatch(w.name.c_str(), 0, b, w.kind == ReadKind::kVar ? kVarBatch : kNumericBatch, w.now);
}

int CBackupEngine::CopyNumeric(TagProgressRecord& rec, const StepAt& at) {
  return AfterBatch(rec.name, rec.progress, MoveNumeric(rec.name, rec.progress + 1, kNoEnd, at), kNumericBatch,
                    at.now);
}

int CBackupEngine::CopyVar(TagProgressRecord& rec, const StepAt& at) {
  return AfterBatch(rec.name, rec.progress, MoveVar(rec.name, rec.progress, kNoEnd, at), kVarBatch, at.now);
}

int CBackupEngine::CopySoe(int64_t now, int tag_no, int pass_no) {
  switch (MoveSoe(kNoEnd, now, true, tag_no, pass_no)) {
    case SoeMoved::kLinkLost:
      retry_ = false;
      return 0;
    case SoeMoved::kCopied:
      retry_ = false;
      return 1;
    case SoeMoved::kRefused:
    case SoeMoved::kCaughtUp:
      return 1;
  }
  return 1;
}

}  // namespace tools
