#include "tools/syncengine/sync_engine.h"

#include <cstring>

#include "common/result_codes.h"

#include "tools/common/test_hook.h"

namespace tools {
namespace {

constexpr int kJobsPerPage3 = (kStatePageSize - 32) / 32;  // entries 0..126 in page 3

// The page holding job entry i.
int JobPageOf(int i) { return i < kJobsPerPage3 ? kJobPage : kJobPage + 1; }

}  // namespace

std::string JobStateText(uint32_t state) {
  switch (state) {
    case kJobPending: return Gbk("待处理");
    case kJobPaused: return Gbk("暂停");
    case kJobRunning: return Gbk("处理中...");
    case kJobDone: return Gbk("完成");
    default: return {};
  }
}

CSyncEngine::CSyncEngine()
    : core_(ToolKind::kMirrex, "停止",
            TransferSteps{[this] { WorkerBody(); }, [](TagProgressRecord&, const t_qeltag&) {},
                          [this] { return LoadJobs(); },
                          [this](const WriteBatch& w, const Batch& b) { AfterWrite(w, b); }}) {}

CSyncEngine::~CSyncEngine() {
  if (core_.Running()) core_.StopWorker();
}

int CSyncEngine::LoadJobs() {
  alignas(16) uint8_t pages[2 * kStatePageSize];
  CStateFile& file = core_.File();
  if (!file.ReadPage(kJobPage, pages, true) || !file.ReadPage(kJobPage + 1, pages + kStatePageSize, true)) return 0;
  QEL::CSafeLock g(&jobs_mu_);
  std::memcpy(&jobs_, pages, sizeof(jobs_));
  if (jobs_.count > kMaxJobs) jobs_.count = kMaxJobs;
  // A job the program left running (it ended during a run) is paused, so
  // it is taken again and resumed.
  for (uint32_t i = 0; i < jobs_.count; ++i) {
    if (jobs_.jobs[i].state == kJobRunning) {
      jobs_.jobs[i].state = kJobPaused;
      SaveJobEntry(static_cast<int>(i));
    }
  }
  return 1;
}

int CSyncEngine::SaveJobEntry(int index) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&jobs_);
  const int page = JobPageOf(index);
  return core_.File().WritePage(page, base + (page - kJobPage) * kStatePageSize, true);
}

int CSyncEngine::SaveJobsWhole() { return core_.File().ReplacePages(kJobPage, 2, &jobs_); }

std::optional<SyncJob> CSyncEngine::NextJob() {
  QEL::CSafeLock g(&jobs_mu_);
  for (uint32_t i = 0; i < jobs_.count; ++i) {
    const SyncJob& j = jobs_.jobs[i];
    if (j.state < kJobRunning && held_.count(j.id) == 0) return j;
  }
  return std::nullopt;
}

int CSyncEngine::SetJobState(uint32_t id, uint32_t state, int64_t time) {
  QEL::CSafeLock g(&jobs_mu_);
  for (uint32_t i = 0; i < jobs_.count; ++i) {
    if (jobs_.jobs[i].id != id) continue;
    jobs_.jobs[i].state = state;
    jobs_.jobs[i].stateTime = time;
    const int ok = SaveJobEntry(static_cast<int>(i)) && core_.File().Sync();
    CrashPoint("job.state");
    return ok;
  }
  return 0;
}

int CSyncEngine::ModifyJob(uint32_t id, int64_t start, int64_t end) {
  QEL::CSafeLock g(&jobs_mu_);
  for (uint32_t i = 0; i < jobs_.count; ++i) {
    if (jobs_.jobs[i].id != id) continue;
    jobs_.jobs[i].start = start;
    jobs_.jobs[i].end = end;
    return SaveJobEntry(static_cast<int>(i)) && core_.File().Sync();
  }
  return 0;
}

uint32_t CSyncEngine::AddJob(int64_t start, int64_t end) {
  uint32_t id = 0;
  {
    QEL::CSafeLock g(&jobs_mu_);
    if (jobs_.nextId == 0) jobs_.nextId = 1;
    SyncJob job{jobs_.nextId, kJobPending, start, end, 0};
    if (jobs_.count >= static_cast<uint32_t>(kMaxJobs)) {
      // Only a finished job may make room; the table is rewritten whole.
      if (core_.Running()) return 0;
      uint32_t drop = jobs_.count;
      for (uint32_t i = 0; i < jobs_.count; ++i) {
        if (jobs_.jobs[i].state == kJobDone) {
          drop = i;
          break;
        }
      }
      if (drop == jobs_.count) return 0;
      const SyncJobTable before = jobs_;
      std::memmove(&jobs_.jobs[drop], &jobs_.jobs[drop + 1], (jobs_.count - drop - 1) * sizeof(SyncJob));
      jobs_.jobs[jobs_.count - 1] = job;
      ++jobs_.nextId;
      if (!SaveJobsWhole()) {
        jobs_ = before;
        return 0;
      }
      id = job.id;
    } else {
      const int index = static_cast<int>(jobs_.count);
      jobs_.jobs[index] = job;
      // The entry before the count: a file cut in between shows no job.
      if (JobPageOf(index) != kJobPage) {
        if (!SaveJobEntry(index)) return 0;
        CrashPoint("job.entry");
      }
      ++jobs_.count;
      ++jobs_.nextId;
      if (!SaveJobEntry(0) || !core_.File().Sync()) {
        --jobs_.count;
        --jobs_.nextId;
        return 0;
      }
      id = job.id;
    }
  }
  core_.Wake();
  return id;
}

std::optional<SyncJob> CSyncEngine::GetJob(uint32_t id) {
  QEL::CSafeLock g(&jobs_mu_);
  for (uint32_t i = 0; i < jobs_.count; ++i)
    if (jobs_.jobs[i].id == id) return jobs_.jobs[i];
  return std::nullopt;
}

std::vector<SyncJob> CSyncEngine::Jobs() {
  QEL::CSafeLock g(&jobs_mu_);
  return std::vector<SyncJob>(jobs_.jobs, jobs_.jobs + jobs_.count);
}

int CSyncEngine::DeleteJob(uint32_t id) {
  if (core_.Running()) return 0;
  QEL::CSafeLock g(&jobs_mu_);
  for (uint32_t i = 0; i < jobs_.count; ++i) {
    if (jobs_.jobs[i].id != id) continue;
    const SyncJobTable before = jobs_;
    std::memmove(&jobs_.jobs[i], &jobs_.jobs[i + 1], (jobs_.count - i - 1) * sizeof(SyncJob));
    --jobs_.count;
    std::memset(&jobs_.jobs[jobs_.count], 0, sizeof(SyncJob));
    if (!SaveJobsWhole()) {
      jobs_ = before;
      return 0;
    }
    return 1;
  }
  return 0;
}

void CSyncEngine::WorkerBody() {
  held_.clear();
  core_.Refusals().Forget();
  bool stopped = core_.WaitStop(1);
  while (!stopped) {
    std::optional<SyncJob> job = NextJob();
    if (job) {
      const RunResult r = RunJob(*job, job->state == kJobPaused);
      // A fresh job stopped before it was prepared stays pending.
      const std::optional<SyncJob> now_job = GetJob(job->id);
      if (now_job && now_job->state == kJobRunning)
        SetJobState(job->id, r == RunResult::kFinished ? kJobDone : kJobPaused, core_.Now());
      if (r == RunResult::kStopped) break;
      if (r == RunResult::kNotCopied) {
        core_.Refusals().KeepRun();
        held_.insert(job->id);
      }
      continue;
    }
    // Jobs held for tags not copied name them (count and first tag).
    core_.SetStatus(Gbk("空闲中...") + core_.Refusals().Text());
    core_.Worker().NoteIdle();
    stopped = core_.WaitStop(1000);
  }
  core_.SetStatus(Gbk("停止"));
}

CSyncEngine::RunResult CSyncEngine::RunJob(const SyncJob& job, bool resume) {
  const TransferConfig cfg = core_.Config();
  core_.ConnectBoth(cfg);
  if (core_.WaitStop(1)) return RunResult::kStopped;
  core_.Refusals().ResetRun();
  const QelTime start = job.start * 10;
  const QelTime end = job.end * 10;
  bool prepared = false;
  bool stopped = false;
  bool continue_pass = false;
  MapCursor cursor;
  MapCursor resume_at;
  int pass_no = 0;
  for (;;) {
    if (!core_.EnsureLinks(cfg, &stopped)) {
      if (stopped || core_.WaitStop(1)) return RunResult::kStopped;
      continue;
    }
    if (!prepared) {
      int rc;
      if (!resume) {
        core_.SetStatus(Gbk("正在同步标签..."));
        rc = core_.SyncTags(&stopped);
        if (stopped) return RunResult::kStopped;
      } else {
        // The step of each tag follows its source type; nothing is written.
        rc = core_.QuerySourceTags();
      }
      if (rc == RC_NOT_CONNECTED) {
        if (core_.WaitStop(1)) return RunResult::kStopped;
        continue;
      }
      // Reading from one tenth before the start takes a value exactly at
      // the start, which the job before (ending there) left out.
      for (void* p = core_.Map().First(cursor); p != nullptr; p = core_.Map().Next(cursor)) {
        auto* rec = static_cast<TagProgressRecord*>(p);
        if (!resume) {
          rec->caughtUp = 0;
          rec->progress = start - 1;
          core_.Map().Store(rec->name);
        } else if (rec->progress >= end) {
          rec->caughtUp = 1;
        } else if (rec->progress < start - 1) {
          rec->progress = start - 1;
        }
      }
      if (!resume) {
        SoeProgress& soe = core_.State().Soe();
        soe = SoeProgress{start, 0, 0, soe.lastSoeTime};
        core_.State().SaveSoe();
        core_.File().Sync();
        CrashPoint("sync.prepared");
      }
      SetJobState(job.id, kJobRunning, core_.Now());
      prepared = true;
    }

    more_ = false;
    write_lost_ = false;
    end_ = end;
    ++pass_no;
    core_.Worker().NotePass();
    int tag_no = 0;
    MapCursor cur = continue_pass ? resume_at : MapCursor{0, 0};
    continue_pass = false;
    for (;;) {
      const MapCursor here = cur;
      auto* rec = static_cast<TagProgressRecord*>(core_.Map().Next(cur));
      if (rec == nullptr) break;
      if (core_.StopSeen()) {
        stopped = true;
        break;
      }
      if (rec->caughtUp) continue;
      if (core_.IsTypeRefused(rec->name)) {
        core_.Refusals().Note(rec->name, RC_BAD_TYPE);
        continue;
      }
      ++tag_no;
      const int type = core_.SourceType(rec->name);
      core_.ExpectNext(NextRead(cur, rec));
      const StepAt at{here, tag_no, pass_no, 0};
      int ok;
      if (type == VT_STRING || type == VT_BLOB)
        ok = CopyVar(*rec, end, at);
      else if (type >= 1 && type <= 5)
        ok = CopyNumeric(*rec, end, at);
      else {
        // Gone from the source since the job began: nothing to copy.
        core_.Map().UpdateProgress(rec->name, end, 1);
        ok = 1;
      }
      if (!ok) {
        // The source link was lost: the next cycle takes this tag again.
        resume_at = here;
        continue_pass = true;
        break;
      }
      // A write answered meanwhile lost the target link.
      if (write_lost_) break;
    }
    // Every batch of the pass answered before the pass counts.
    core_.Drain();
    if (write_lost_) {
      // The earliest record whose write was lost comes before any later
      // one the source lost.
      resume_at = lost_at_;
      continue_pass = true;
    }
    if (!stopped && !continue_pass && !core_.State().Soe().caughtUp) {
      while (!core_.State().Soe().caughtUp) {
        const int r = CopySoe(end);
        if (r <= 0) break;
        if (core_.StopSeen()) {
          stopped = true;
          break;
        }
      }
    }
    core_.State().SyncBehind();
    CrashPoint("sync.pass.end");
    if (stopped) return RunResult::kStopped;
    if (!more_) return core_.Refusals().RunRefused() ? RunResult::kNotCopied : RunResult::kFinished;
  }
}

// The read of the next record of the pass after `cur` that a step will
// copy from, so the source can make it while the current batch is written.
// After the last, the first of the next pass (up to `current`, whose own
// next read is not known before its batch is written).
SourceRead CSyncEngine::NextRead(MapCursor cur, const TagProgressRecord* current) {
  auto read_of = [&](const TagProgressRecord& rec) {
    if (rec.caughtUp || core_.IsTypeRefused(rec.name)) return SourceRead{};
    const int type = core_.SourceType(rec.name);
    if (type == VT_STRING || type == VT_BLOB) return CTransferCore::ReadOf(rec, true);
    if (type >= 1 && type <= 5) return CTransferCore::ReadOf(rec, false);
    return SourceRead{};
  };
  for (auto* rec = static_cast<TagProgressRecord*>(core_.Map().Next(cur)); rec != nullptr;
       rec = static_cast<TagProgressRecord*>(core_.Map().Next(cur))) {
    const SourceRead r = read_of(*rec);
    if (r.kind != ReadKind::kNone) return r;
  }
  MapCursor from_first{0, 0};
  for (auto* rec = static_cast<TagProgressRecord*>(core_.Map().Next(from_first)); rec != nullptr && rec != current;
       rec = static_cast<TagProgressRecord*>(core_.Map().Next(from_first))) {
    const SourceRead r = read_of(*rec);
    if (r.kind != ReadKind::kNone) return r;
  }
  return SourceRead{};
}

// A refused step: retried in later passes of this run, a few times.
void CSyncEngine::Refused(const char* name) {
  if (core_.Refusals().Tries(name) < kRefusalTries) more_ = true;
}

int CSyncEngine::AfterBatch(const char* name, const Batch& b, int batch, QelTime end, MapCursor at) {
  switch (b.moved) {
    case Moved::kLinkLost:
      more_ = true;
      if (!write_lost_) {
        write_lost_ = true;
        lost_at_ = at;
      }
      return 0;
    case Moved::kRefused: Refused(name); return 1;
    case Moved::kQueued: return 1;
    case Moved::kCopied: break;
  }
  if (Full(b, batch)) {
    core_.Map().UpdateProgress(name, b.last, 0);
    more_ = true;
    return 1;
  }
  // Fewer than a batch before the end: the tag has reached the job's end.
  core_.Map().UpdateProgress(name, end, 1);
  return 1;
}

void CSyncEngine::AfterWrite(const WriteBatch& w, const Batch& b) {
  AfterBatch(w.name.c_str(), b, w.kind == ReadKind::kVar ? kVarBatch : kNumericBatch, end_, w.at);
}

int CSyncEngine::CopyNumeric(TagProgressRecord& rec, QelTime end, const StepAt& at) {
  const Batch b = core_.MoveNumeric(rec.name, rec.progress + 1, end, at);
  // A source link lost is the pass's own end, not a write's.
  if (b.moved == Moved::kLinkLost) {
    more_ = true;
    return 0;
  }
  return AfterBatch(rec.name, b, kNumericBatch, end, at.at);
}

int CSyncEngine::CopyVar(TagProgressRecord& rec, QelTime end, const StepAt& at) {
  const Batch b = core_.MoveVar(rec.name, rec.progress, end, at);
  if (b.moved == Moved::kLinkLost) {
    more_ = true;
    return 0;
  }
  return AfterBatch(rec.name, b, kVarBatch, end, at.at);
}

int CSyncEngine::CopySoe(QelTime end) {
  switch (core_.MoveSoe(end, core_.Now(), false, 0, 0, true)) {
    case SoeMoved::kLinkLost: more_ = true; return 0;
    case SoeMoved::kRefused:
      // Offered again in the next pass; the run gives up after a few.
      Refused("SOE");
      return -1;
    case SoeMoved::kCopied: more_ = true; return 1;
    case SoeMoved::kCaughtUp: return 1;
  }
  return 1;
}

}  // namespace tools
