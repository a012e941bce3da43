// CBackupEngine: keeps a target server current with a source server: once
// in every period of the configured interval (periods aligned to
// 1970-01-01 UTC), and at once again while work is left over, each tag's
// history is copied from where it last stopped up to the newest sample,
// and the SOE records after the last one copied. It owns a CTransferCore
// (connections, copy steps, state file, worker) and adds the periodic pass
// loop; its own fields belong to the worker (set by the caller only while
// the worker is stopped).
#pragma once

#include <atomic>
#include <functional>

#include "tools/common/transfer_core.h"

namespace tools {

// Progress of ResetStart: records handled and the total.
using ResetProgress = std::function<void(int done, int total)>;

class CBackupEngine {
 public:
  CBackupEngine();
  ~CBackupEngine();
  CBackupEngine(const CBackupEngine&) = delete;
  CBackupEngine& operator=(const CBackupEngine&) = delete;

  // The shared part: state file, settings, status, worker.
  CTransferCore& Core() { return core_; }

  // Every tag's progress moves to just before `start` (QelTime) and the tag
  // becomes due. Refused (0) while the worker runs.
  int ResetStart(QelTime start, const ResetProgress& progress);

  // Passes that left nothing over: every due tag at its newest sample or
  // refused (NotCopied names those), the SOE records copied (for front ends
  // waiting on that).
  uint64_t SettledPasses() const { return settled_passes_.load(); }
  // Makes every tag due in the next pass, whatever its last pass time (in
  // memory; the records are stored as their tags are copied). Refused (0)
  // while the worker runs.
  int MakeAllDue();
  // A run that ends once caught up: every tag due in the first pass, and
  // every pass asks the source for SOE records at least once, whatever the
  // pause between SOE polls (that pause is for the passes of a running
  // service; a last pass must see the newest records). Refused (0) while
  // the worker runs.
  int CatchUp();

 private:
  void WorkerBody();
  static void InitRecord(TagProgressRecord& rec, const t_qeltag& def);
  int CopyNumeric(TagProgressRecord& rec, const StepAt& at);
  int CopyVar(TagProgressRecord& rec, const StepAt& at);
  int CopySoe(int64_t now, int tag_no, int pass_no);
  // Whether the record's steps are the string/blob ones (by its source
  // type, or its stored value kind when the source no longer lists it).
  bool IsVar(const TagProgressRecord& rec) const;
  SourceRead NextRead(MapCursor cur, const TagProgressRecord* current, int64_t now, int64_t period);
  // Progress after a numeric or var batch; 0 when the link was lost.
  int AfterBatch(const char* name, QelTime progress, const Batch& b, int batch, int64_t now);
  void AfterWrite(const WriteBatch& w, const Batch& b);

  bool retry_ = false;
  bool catch_up_ = false;
  // A write answered in this pass lost the target link.
  bool write_lost_ = false;
  std::atomic<uint64_t> settled_passes_{0};

  // Last: its worker runs the pass loop above and is joined first.
  CTransferCore core_;
};

}  // namespace tools
