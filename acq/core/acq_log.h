// CAcqLog: daily numbered log files "%04d%02d%02d-%04d.txt" of the
// acquisition program; a file past 2 MB continues under the next number,
// and nothing is written while the disk has less than 50 MB free.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/safe_lock.h"

namespace acq {

class CAcqLog {
 public:
  static constexpr int64_t kRollBytes = 0x1FFFFF;
  static constexpr int64_t kMinFreeMB = 50;
  static constexpr int64_t kLowDiskRepeatS = 300;

  // Creates the folder and picks the file to continue; 0 when the folder
  // cannot be created.
  int Open(std::string_view folder) EXCLUDES(m_lock);
  // Appends text; 0 on low disk space or a file error.
  // Posts a log line (after letting go of the lock) on low disk space.
  int Write(std::string_view text) EXCLUDES(m_lock);

  std::string FileName() EXCLUDES(m_lock);
  int Number() EXCLUDES(m_lock);

 private:
  void SetNameLocked() REQUIRES(m_lock);

  // Taken before the log queue's lock, never inside another lock.
  QEL::CMutex m_lock;
  std::string m_folder GUARDED_BY(m_lock);  // ends with '/'
  std::string m_file GUARDED_BY(m_lock);
  int m_number GUARDED_BY(m_lock) = 1;
  int64_t m_last_low_disk GUARDED_BY(m_lock) = 0;
};

}  // namespace acq
