// CAcqLog: daily numbered log files "%04d%02d%02d-%04d.txt" of the
// acquisition program; a file past 2 MB continues under the next number,
// and nothing is written while the disk has less than 50 MB free.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace acq {

class CAcqLog {
 public:
  static constexpr int64_t kRollBytes = 0x1FFFFF;
  static constexpr int64_t kMinFreeMB = 50;
  static constexpr int64_t kLowDiskRepeatS = 300;

  // Creates the folder and picks the file to continue; 0 when the folder
  // cannot be created.
  int Open(std::string_view folder);
  // Appends text; 0 on low disk space or a file error.
  int Write(std::string_view text);

  std::string FileName();
  int Number();

 private:
  void SetNameLocked();  // needs m_lock

  std::mutex m_lock;
  // guarded by m_lock
  std::string m_folder;  // ends with '/'
  std::string m_file;
  int m_number = 1;
  int64_t m_last_low_disk = 0;
  // end guarded by m_lock
};

}  // namespace acq
