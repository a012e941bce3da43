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

void CBackupEngine::Refused(const char* name, int code) { NoteRefusal(name, code); }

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
    int tag_no = 0;
    bool due_left = false;
    for (;;) {
      if (StopSeen()) {
        stopped = true;
        break;
      }
      const int64_t now2 = Now();
      if (!soe_.caughtUp || now2 - soe_.lastSoeTime > 10) {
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
      const int type = SourceType(rec->name);
      const bool var = type != 0 ? (type == VT_STRING || type == VT_BLOB) : rec->valueKind == 1;
      if ((var ? CopyVar(*rec, now2, tag_no, pass_no) : CopyNumeric(*rec, now2, tag_no, pass_no)) == 0) {
        due_left = true;
        break;
      }
    }
    file_.Sync();
    passes_.fetch_add(1);
    const std::string left = RefusalText();
    if (!due_left && retry_ && left.empty()) caught_up_passes_.fetch_add(1);
    SetStatus(Gbk("空闲...") + left);
    if (stopped) break;
    wait_ms = 0;
    stopped = WaitStop(0);
  }
  SetStatus(Gbk(" 停止..."));
}

int CBackupEngine::CopyNumeric(TagProgressRecord& rec, int64_t now, int tag_no, int pass_no) {
  static thread_local CBaseVal buf[kNumericBatch];
  const int64_t t0 = SteadyNs();
  int n = 0;
  const int rc = src_.GetHisBaseYbVal(rec.name, rec.progress + 1, buf, kNumericBatch, &n);
  if (rc == RC_NOT_CONNECTED) {
    LinkStatus(true, false, Config());
    retry_ = false;
    return 0;
  }
  if (rc == RC_NO_DATA || (rc == 0 && n == 0)) {
    // Nothing newer: the tag is current until the next period.
    map_.UpdateProgress(rec.name, rec.progress, now);
    ClearRefusal(rec.name);
    return 1;
  }
  if (rc != 0 || n < 1 || n > kNumericBatch) {
    Refused(rec.name, rc != 0 ? rc : RC_BAD_FRAME);
    return 1;
  }
  int64_t last = 0;
  const int w = dst_.WriteHisBaseYbVals(rec.name, buf, n, &last);
  if (w == RC_NOT_CONNECTED) {
    LinkStatus(false, false, Config());
    retry_ = false;
    return 0;
  }
  if (w != 0) {
    Refused(rec.name, w);
    return 1;
  }
  CrashPoint("backup.numeric.written");
  BatchStatus("备份到", rec.name, buf[n - 1].time, tag_no, pass_no, SpeedOf(n, SteadyNs() - t0));
  if (n <= kNumericBatch / 2) {
    map_.UpdateProgress(rec.name, buf[n - 1].time, now);
  } else {
    map_.UpdateProgress(rec.name, buf[n - 1].time, 0);
    retry_ = false;
  }
  ClearRefusal(rec.name);
  return 1;
}

int CBackupEngine::CopyVar(TagProgressRecord& rec, int64_t now, int tag_no, int pass_no) {
  static thread_local CVarVal items[kVarBatch];
  const int64_t t0 = SteadyNs();
  std::memset(items, 0, sizeof(items));
  for (CVarVal& v : items) v.type = VT_BLOB;
  int n = 0;
  const QelTime from = rec.progress < kQelTime2010 ? kQelTime2010 : rec.progress;
  const int rc = src_.VarBakRead(rec.name, from, items, kVarBatch, &n);
  if (rc == RC_NOT_CONNECTED) {
    LinkStatus(true, false, Config());
    retry_ = false;
    return 0;
  }
  if (rc == RC_NO_DATA || (rc == 0 && n == 0)) {
    map_.UpdateProgress(rec.name, rec.progress, now);
    ClearRefusal(rec.name);
    return 1;
  }
  if (rc != 0 || n < 1 || n > kVarBatch) {
    Refused(rec.name, rc != 0 ? rc : RC_BAD_FRAME);
    return 1;
  }
  int written = 0;
  const int w = dst_.VarBakWrite(rec.name, items, n, &written);
  if (w == RC_NOT_CONNECTED) {
    LinkStatus(false, false, Config());
    retry_ = false;
    return 0;
  }
  if (w != 0 || written < 1) {
    Refused(rec.name, w != 0 ? w : RC_FAIL);
    return 1;
  }
  CrashPoint("backup.var.written");
  const int last = std::min(written, n) - 1;
  BatchStatus("备份到", rec.name, items[last].time, tag_no, pass_no, SpeedOf(written, SteadyNs() - t0));
  if (n <= kVarBatch / 2) {
    map_.UpdateProgress(rec.name, items[last].time, now);
  } else {
    map_.UpdateProgress(rec.name, items[last].time, 0);
    retry_ = false;
  }
  ClearRefusal(rec.name);
  return 1;
}

int CBackupEngine::CopySoe(int64_t now, int tag_no, int pass_no) {
  SoeRecord rec;
  std::memset(&rec, 0, sizeof(rec));
  const int64_t t0 = SteadyNs();
  const int rc = src_.SoeGetNextForBak(soe_.position, soe_.index, &rec);
  if (rc == RC_NOT_CONNECTED) {
    LinkStatus(true, false, Config());
    retry_ = false;
    return 0;
  }
  if (rc != 0) {
    soe_.caughtUp = 1;
    soe_.lastSoeTime = now;
    SaveSoeProgress();
    return 1;
  }
  const int w = dst_.SoeBakWrite(&rec);
  if (w == RC_NOT_CONNECTED) {
    LinkStatus(false, false, Config());
    retry_ = false;
    return 0;
  }
  if (w != 0) {
    Refused("SOE", w);
    return 1;
  }
  CrashPoint("backup.soe.written");
  const QelTimeParts p(rec.time);
  SetStatus(Format(Gbk("SOE 备份到 %4d-%2d-%2d %02d:%02d:%02d.%03d,tags =%6d/%d,速度 =%8d记录/秒").c_str(), p.year,
                   p.month, p.day, p.hour, p.minute, p.second, p.millis, tag_no, pass_no,
                   SpeedOf(1, SteadyNs() - t0)));
  soe_.position = rec.time;
  soe_.index = static_cast<uint32_t>(rec.key);
  soe_.caughtUp = 0;
  soe_.lastSoeTime = now;
  SaveSoeProgress();
  ClearRefusal("SOE");
  retry_ = false;
  return 1;
}

}  // namespace tools
