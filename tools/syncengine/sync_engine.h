// CSyncEngine: copies the history of time ranges (jobs) from a source to a
// target server, tag by tag in batches, remembering its progress in
// mirrex.pgf so an interrupted job resumes where it stopped.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "tools/common/tool_engine.h"

namespace tools {

// The job-state texts, GBK.
std::string JobStateText(uint32_t state);

class CSyncEngine : public CToolEngine {
 public:
  CSyncEngine();
  ~CSyncEngine() override;

  // Job table (under the job lock; changes are on disk before it is left).
  std::optional<SyncJob> NextJob();
  int SetJobState(uint32_t id, uint32_t state, int64_t time);
  int ModifyJob(uint32_t id, int64_t start, int64_t end);
  // The new id; 0 when refused: a full table without a done job to drop,
  // or a drop needed while the worker runs.
  uint32_t AddJob(int64_t start, int64_t end);
  std::optional<SyncJob> GetJob(uint32_t id);
  int DeleteJob(uint32_t id);
  std::vector<SyncJob> Jobs();

  // Result of one job run.
  enum class RunResult { kFinished, kStopped, kNotCopied };
  RunResult RunJob(const SyncJob& job, bool resume);

 protected:
  void WorkerBody() override;
  void InitRecord(TagProgressRecord& rec, const t_qeltag& def) override;
  int LoadExtra() override;

 private:
  int CopyNumeric(TagProgressRecord& rec, QelTime end, const StepAt& at);
  int CopyVar(TagProgressRecord& rec, QelTime end, const StepAt& at);
  int CopySoe(QelTime end);
  void Refused(const char* name);
  SourceRead NextRead(MapCursor cur, const TagProgressRecord* current);
  // Progress after a numeric or var batch; 0 when the link was lost.
  int AfterBatch(const char* name, const Batch& b, int batch, QelTime at_end, MapCursor at);
  void AfterWrite(const WriteBatch& w, const Batch& b) override;

  // The pass in progress: its end, whether a step left work for another
  // pass, and the first record whose write lost the link (the pass goes on
  // from there).
  QelTime end_ = 0;
  bool more_ = false;
  bool write_lost_ = false;
  MapCursor lost_at_;
  int SaveJobEntry(int index);  // job_mu_ held
  int SaveJobsWhole();          // job_mu_ held; moves entries

  SyncJobTable jobs_{};  // guarded by job_mu_
  // Jobs that ended with tags not copied: not taken again until the next
  // StartWorker.
  std::set<uint32_t> held_;
};

}  // namespace tools
