// CStatusBoard: the status line a transfer tool shows, and the last line of
// a batch or SOE record copied. The worker writes them, front ends read them
// from their own thread.
#pragma once

#include <string>

#include "common/qel_types.h"
#include "common/safe_lock.h"
#include "common/thread_annotations.h"
#include "tools/common/state_records.h"

namespace tools {

class CStatusBoard {
 public:
  CStatusBoard(ToolKind kind, const char* stopped_utf8);
  CStatusBoard(const CStatusBoard&) = delete;
  CStatusBoard& operator=(const CStatusBoard&) = delete;

  void Set(const std::string& gbk) EXCLUDES(mu_);
  // Also kept as the last copy line.
  void SetCopy(const std::string& gbk) EXCLUDES(mu_);
  std::string Text() EXCLUDES(mu_);
  // The last status line of a batch or SOE record copied (empty before the
  // first), for front ends that show progress less often than it changes.
  std::string LastCopy() EXCLUDES(mu_);

  // Status of a numeric or var batch (the tool's verb "同步到"/"备份到").
  // Worker thread only.
  void Batch(const char* name, QelTime t, int tag_no, int pass_no, int speed);
  // "SOE 备份到 ...", with the tag and pass numbers when `tags`.
  void Soe(QelTime t, bool tags, int tag_no, int pass_no, int speed);
  // The link of one side was lost.
  void Link(bool source, const TransferConfig& cfg);
  // The status after a failed connect of one side: the reconnect text with
  // the cause, or the login refusal.
  void ConnectFailed(bool source, const TransferConfig& cfg, int rc);

 private:
  const char* const verb_utf8_;
  // The batch line's format in GBK, converted once: a conversion per batch
  // cost a quarter of the worker's time on small batches. Worker only.
  std::string batch_fmt_;

  QEL::CMutex mu_;
  std::string status_ GUARDED_BY(mu_);
  std::string last_copy_ GUARDED_BY(mu_);
};

}  // namespace tools
