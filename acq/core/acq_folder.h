// The program folder of the acquisition programs: one node per folder,
// guarded by an advisory lock on system/qelacq.lock, and its settings file
// system/qelacq.ini.
#pragma once

#include <string>

#include "acq/core/acq_settings.h"

namespace acq {

// The absolute folder with a trailing '/': `folder` when given (relative to
// the working folder), else the program's own folder; empty when the
// working folder cannot be named.
std::string ResolveFolder(const std::string& folder);

// 1 when a process holds the folder's lock (a running qelacq, or a
// qelacq-cfg that is changing the folder); the lock file is not created.
int NodeRunsIn(const std::string& folder);

// Holds the folder's lock while alive.
class CFolderLock {
 public:
  ~CFolderLock();
  // 1 taken; 0 when another process holds it; -1 when the lock file cannot
  // be opened (no system folder).
  int Take(const std::string& folder);

 private:
  int m_fd = -1;
};

// Reads system/qelacq.ini; false with the message to show (UTF-8) when the
// file cannot be read or names no project.
bool ReadSettings(const std::string& folder, CIniConfig* config, std::string* message);

}  // namespace acq
