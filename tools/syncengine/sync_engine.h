// CSyncEngine: copies the history of time ranges (jobs) from a source to a
// target server, tag by tag in batches, remembering its progress in
// mirrex.pgf so an interrupted job resumes where it stopped. It owns a
// CTransferCore (connections, copy steps, state file, worker) and adds the
// job table and the job's pass loop.
//
// Threads: jobs_mu_ guards the job table (changed by the caller's thread and
// the worker; each change is on disk before the lock is left); it is taken
// alone. held_ and the pass fields belong to the worker.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "common/safe_lock.h"
#include "common/thread_annotations.h"
#include "tools/common/transfer_core.h"

namespace tools {

// The job-state texts, GBK.
std::string JobStateText(uint32_t state);

class CSyncEngine {
 public:
  CSyncEngine();
  ~CSyncEngine();
  CSyncEngine(const CSyncEngine&) = delete;
  CSyncEngine& operator=(const CSyncEngine&) = delete;

  // The shared part: state file, settings, status, worker.
  CTransferCore& Core() { return core_; }

  // Job table (under the job lock; changes are on disk before it is left).
  std::optional<SyncJob> NextJob() EXCLUDES(jobs_mu_);
  int SetJobState(uint32_t id, uint32_t state, int64_t time) EXCLUDES(jobs_mu_);
  int ModifyJob(uint32_t id, int64_t start, int64_t end) EXCLUDES(jobs_mu_);
  // The new id; 0 when refused: a full table without a done job to drop,
  // or a drop needed while the worker runs.
  uint32_t AddJob(int64_t start, int64_t end) EXCLUDES(jobs_mu_);
  std::optional<SyncJob> GetJob(uint32_t id) EXCLUDES(jobs_mu_);
  int DeleteJob(uint32_t id) EXCLUDES(jobs_mu_);
  std::vector<SyncJob> Jobs() EXCLUDES(jobs_mu_);

  // Result of one job run.
  enum class RunResult { kFinished, kStopped, kNotCopied };
  RunResult RunJob(const SyncJob& job, bool resume);

 private:
  void WorkerBody();
  int LoadJobs() EXCLUDES(jobs_mu_);
  int CopyNumeric(TagProgressRecord& rec, QelTime end, const StepAt& at);
  int CopyVar(TagProgressRecord& rec, QelTime end, const StepAt& at);
  int CopySoe(QelTime end);
  void Refused(const char* name);
  SourceRead NextRead(MapCursor cur, const TagProgressRecord* current);
  // Progress after a numeric or var batch; 0 when the link was lost.
  int AfterBatch(const char* name, const Batch& b, int batch, QelTime at_end, MapCursor at);
  void AfterWrite(const WriteBatch& w, const Batch& b);

  // The pass in progress: its end, whether a step left work for another
  // pass, and the first record whose write lost the link (the pass goes on
  // from there).
  QelTime end_ = 0;
  bool more_ = false;
  bool write_lost_ = false;
  MapCursor lost_at_;
  int SaveJobEntry(int index) REQUIRES(jobs_mu_);
  int SaveJobsWhole() REQUIRES(jobs_mu_);  // moves entries

  QEL::CMutex jobs_mu_;
  SyncJobTable jobs_ GUARDED_BY(jobs_mu_){};
  // Jobs that ended with tags not copied: not taken again until the next
  // StartWorker.
  std::set<uint32_t> held_;

  // Last: its worker runs the pass loop above and is joined first.
  CTransferCore core_;
};

}  // namespace tools
