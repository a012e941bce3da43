/*
 * Appends text to numbered log files in one folder, moving to the next number when a file grows
 * too large. Open must succeed in setting the folder before Write does anything; it also finds the
 * number to continue from. Folder, file name and number change together under one lock, so writers
 * on several threads agree on the current file.
 */
#include "acq/core/acq_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "acq/core/log_queue.h"
#include "common/base_util.h"

namespace acq {
namespace {

std::string Today() {
  QelCalendar c;
  SecondsToCalendar(NowSeconds(), QelZone::kLocal, &c);
  char buf[48];
  snprintf(buf, sizeof(buf), "%04lld%02d%02d", static_cast<long long>(c.year), c.month, c.day);
  return buf;
}

}  // namespace

int CAcqLog::Open(std::string_view folder) {
  QEL::CSafeLock g(&m_lock);
  m_folder = folder;
  if (m_folder.empty() || m_folder.back() != '/') m_folder += '/';
  if (!MakeDirs(m_folder.c_str())) return 0;
  // The newest ".txt" file decides whether today's numbering goes on.
  std::string newest;
  struct timespec newest_time {};
  if (DIR* dir = opendir(m_folder.c_str())) {
    while (struct dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      const size_t len = strlen(name);
      if (len < 4 || strcmp(name + len - 4, ".txt") != 0) continue;
      struct stat st;
      if (stat((m_folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (newest.empty() || st.st_mtim.tv_sec > newest_time.tv_sec ||
          (st.st_mtim.tv_sec == newest_time.tv_sec && st.st_mtim.tv_nsec > newest_time.tv_nsec)) {
        newest = name;
        newest_time = st.st_mtim;
      }
    }
    closedir(dir);
  }
  const std::string today = Today();
  if (!newest.empty() && newest.compare(0, 8, today) == 0) {
    std::string stem = newest.substr(0, newest.find('.'));
    size_t dash = stem.find('-');
    // "20240105-0003.txt" continues at 3 if that is today's date. A name without a dash counts as
    // 1, and so does one with no number after the dash, since strtol then gives 0.
    long v = dash == std::string::npos ? 1 : strtol(stem.c_str() + dash + 1, nullptr, 10);
    // Bounded so a hostile name cannot overflow the number at the next roll.
    m_number = v < 1 ? 1 : v > 99999999 ? 99999999 : static_cast<int>(v);
  }
  SetNameLocked();
  return 1;
}

void CAcqLog::SetNameLocked() {
  char buf[32];
  snprintf(buf, sizeof(buf), "-%04d.txt", m_number);
  m_file = Today() + buf;
}

int CAcqLog::Write(std::string_view text) {
  bool low_disk = false;
  {
    QEL::CSafeLock g(&m_lock);
    if (m_folder.empty()) return 0;
    if (DiskFreeMB(m_folder.c_str()) < kMinFreeMB) {
      const int64_t now = NowSeconds();
      // The first shortage is reported at once and further ones at least 300 seconds apart; calls
      // in between fail silently.
      if (m_last_low_disk == 0 || now - m_last_low_disk >= kLowDiskRepeatS) {
        m_last_low_disk = now;
        low_disk = true;
      } else {
        return 0;
      }
    }
    if (!low_disk) {
      const std::string path = m_folder + m_file;
      // The file is opened anew for each call, so one deleted meanwhile is simply created again.
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return 0;
      size_t done = 0;
      // write may take only part of the text, so the rest is offered again. An error midway leaves
      // the part already written in the file.
      while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
          close(fd);
          return 0;
        }
        done += static_cast<size_t>(n);
      }
      struct stat st;
      // The size is checked after writing, so a text is never split between two files: the one
      // that passes the limit stays whole, and the next call uses the new name.
      const bool roll = fstat(fd, &st) == 0 && st.st_size > kRollBytes;
      close(fd);
      if (roll) {
        if (m_number < INT_MAX) ++m_number;
        SetNameLocked();
      }
      return 1;
    }
  }
  // Reached only on low disk space, and outside the block above so that m_lock is already
  // released.
  PostLogLine("磁盘空间小于50M，终止日志写盘!");
  return 0;
}

std::string CAcqLog::FileName() {
  QEL::CSafeLock g(&m_lock);
  return m_file;
}

int CAcqLog::Number() {
  QEL::CSafeLock g(&m_lock);
  return m_number;
}

}  // namespace acq
