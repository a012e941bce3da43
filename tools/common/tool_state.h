// CToolState: a transfer tool's state file and what it holds in memory: the
// connection settings (passwords protected on page 1), the SOE position,
// the progress map, and the sync of the file behind the next pass.
//
// The settings are read by the front end's thread and the worker, under
// cfg_mu_. The map, the SOE position and the file belong to the worker
// while it runs and to the caller only while it is stopped; the owning
// engine's own pages (the job table) are written under the engine's lock.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/safe_lock.h"
#include "common/thread_annotations.h"
#include "common/pagefile/page_cache.h"
#include "tools/common/disk_map.h"
#include "tools/common/state_records.h"
#include "tools/common/state_file.h"

namespace tools {

class CToolState {
 public:
  explicit CToolState(ToolKind kind);
  ~CToolState();
  CToolState(const CToolState&) = delete;
  CToolState& operator=(const CToolState&) = delete;

  // Opens or creates the file and loads everything; `load_extra` loads what
  // the engine alone keeps. 1 or 0; on 0 Error() holds 2, 4, 6 or 7 (the
  // state file's result).
  int Open(const char* path, const std::function<int()>& load_extra) EXCLUDES(cfg_mu_);
  int Error() const { return error_; }

  TransferConfig Config() EXCLUDES(cfg_mu_);
  void SetConfig(const TransferConfig& cfg) EXCLUDES(cfg_mu_);
  // Writes the settings with their passwords protected and syncs.
  int SaveConfig() EXCLUDES(cfg_mu_);
  // The stored settings hold a password in clear text (an older file); the
  // next SaveConfig protects it.
  bool ClearTextStored() const { return clear_stored_; }
  int SaveSoe();

  // The file's sync at a pass end: it runs beside the next pass's first
  // steps, and the next pass end (and the worker's end) waits for it
  // before it syncs again. The progress records it covers were written
  // after their batches were confirmed, so a sync that a crash cuts short
  // only means batches sent again, which the target skips as held.
  void SyncBehind();
  void AwaitSync();

  CStateFile& File() { return file_; }
  BI_diskmap& Map() { return map_; }
  SoeProgress& Soe() { return soe_; }
  ToolKind Kind() const { return kind_; }

 private:
  std::string PassLabel(const char* field) const;

  const ToolKind kind_;
  Cpc_PageCache cache_;
  Cpc_PrCache pr_cache_;
  CStateFile file_;
  BI_diskmap map_;
  SoeProgress soe_{};
  int error_ = 0;
  bool clear_stored_ = false;
  std::thread sync_thread_;

  QEL::CMutex cfg_mu_;
  TransferConfig cfg_ GUARDED_BY(cfg_mu_){};
};

}  // namespace tools
