/*
 * Collects stamped lines in one memory buffer and appends them to the current log file, with
 * m_lock guarding the buffer, the file name and the error rows. AddLog, AddLine, WriteError and
 * WriteRestore all end in AddLineLocked, which flushes first when the new line would not fit. The
 * methods ending in Locked expect the caller to hold m_lock. AllocBuffer, SetFolder and ChooseFile
 * have to come before logging: without a buffer lines are discarded, and without a file name a
 * flush writes nothing.
 */
#include "server/log/srv_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base_util.h"
#include "common/safe_lock.h"

namespace {
struct LocalDate {
  int year, month, day;
};

LocalDate TodayLocal() {
  QelCalendar c;
  SecondsToCalendar(NowSeconds(), QelZone::kLocal, &c);
  return {static_cast<int>(c.year), c.month, c.day};
}
}  // namespace

CSrv_log::CSrv_log() {}

CSrv_log::~CSrv_log() {
  free(m_buffer);
  m_buffer = nullptr;
}

bool CSrv_log::AllocBuffer() {
  QEL::CSafeLock lock(&m_lock);
  if (m_buffer == nullptr) m_buffer = static_cast<char*>(calloc(kBufferSize, 1));
  m_length = 0;
  return m_buffer != nullptr;
}

bool CSrv_log::SetFolder(const char* folder) {
  size_t n = folder ? strlen(folder) : 0;
  // The separator counts towards the limit: 254 characters without a final '/' become 255, which
  // with the terminating zero just fill m_folder.
  bool add_sep = n > 0 && folder[n - 1] != '/';
  if (n == 0 || n + (add_sep ? 1 : 0) > 255) return false;
  QEL::CSafeLock lock(&m_lock);
  snprintf(m_folder, sizeof(m_folder), "%s%s", folder, add_sep ? "/" : "");
  return true;
}

// The date is read only when a name is made, in ChooseFile and at roll-over, so a file started
// before midnight goes on taking the next day's lines.
void CSrv_log::SetFileNameLocked(int number) {
  LocalDate d = TodayLocal();
  m_fileNumber = number;
  snprintf(m_fileName, sizeof(m_fileName), "%04d%02d%02d-%04d.txt", d.year, d.month, d.day, number);
}

bool CSrv_log::ChooseFile() {
  QEL::CSafeLock lock(&m_lock);
  DIR* dir = opendir(m_folder);
  if (dir == nullptr) return false;
  // Candidates: names holding ".txt" whose first 13 characters are all at
  // most '9' (digits and '-'); the greatest one byte-wise is the newest.
  // A stray name without the '-' before the running number is not one of
  // ours and is passed over rather than refusing to start.
  std::string best;
  while (struct dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (strstr(name, ".txt") == nullptr || strchr(name, '-') == nullptr) continue;
    bool ok = true;
    for (int i = 0; i < 13 && name[i] != '\0'; ++i)
      if (static_cast<unsigned char>(name[i]) > '9') ok = false;
    if (ok && (best.empty() || strcmp(name, best.c_str()) > 0)) best = name;
  }
  closedir(dir);
  // Kept when no file of today is found; on a new object that is 1.
  int number = m_fileNumber;
  if (!best.empty()) {
    LocalDate d = TodayLocal();
    char today[48];
    snprintf(today, sizeof(today), "%04d%02d%02d", d.year, d.month, d.day);
    if (strncmp(best.c_str(), today, 8) == 0) {
      // Bounded so that a giant number in a name cannot overflow the
      // running number at the next roll-over.
      long v = strtol(strchr(best.c_str(), '-') + 1, nullptr, 10);
      number = v < 1 ? 1 : v > kMaxFileNumber ? kMaxFileNumber : static_cast<int>(v);
    }
  }
  SetFileNameLocked(number);
  return true;
}

std::string CSrv_log::GetFileName() {
  QEL::CSafeLock lock(&m_lock);
  return m_fileName;
}

int CSrv_log::GetFileNumber() {
  QEL::CSafeLock lock(&m_lock);
  return m_fileNumber;
}

void CSrv_log::FillErrorTable() {
  QEL::CSafeLock lock(&m_lock);
  m_errors.clear();
  auto add = [this](uint32_t code, const char* text) REQUIRES(m_lock) {
    ErrorRow row{code, 3600, 0, {0}};
    snprintf(row.text, sizeof(row.text), "%s", text);
    m_errors.push_back(row);
  };
  add(257, "disk full error");
  add(258, "create data volume error");
  add(259, "data volume full error");
}

void CSrv_log::AddLineLocked(const char* line, size_t len) {
  if (m_buffer == nullptr || len == 0) return;
  if (len >= kBufferSize) len = kBufferSize - 1;
  // The flush must precede the copy. It sets m_length to 0 whether or not anything reached the
  // disk, so even a line cut to 32767 bytes fits with its terminating zero.
  if (m_length + len > kFlushLimit) FlushIfRoomLocked();
  memcpy(m_buffer + m_length, line, len);
  m_length += len;
  m_buffer[m_length] = '\0';
  // The hook runs with m_lock held and gets a pointer into the buffer, which later lines overwrite
  // after a flush; an override has to copy what it wants to keep.
  OnLine(m_buffer + m_length - len);
}

void CSrv_log::AddLog(const char* format, ...) {
  char text[kMaxText + 1];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (n <= 0) return;
  char line[544];
  char stamp[40];
  FormatLogStamp(NowSeconds(), stamp, sizeof(stamp));
  int len = snprintf(line, sizeof(line), "%s%s\r\n", stamp, text);
  if (len <= 0) return;
  QEL::CSafeLock lock(&m_lock);
  // snprintf returns the length the whole line would have had, which can exceed the array, so the
  // stored text is measured instead.
  AddLineLocked(line, strnlen(line, sizeof(line)));
}

void CSrv_log::AddLine(const char* line) {
  QEL::CSafeLock lock(&m_lock);
  AddLineLocked(line, strlen(line));
}

void CSrv_log::WriteError(int code) {
  QEL::CSafeLock lock(&m_lock);
  int64_t now = NowSeconds();
  for (ErrorRow& row : m_errors) {
    if (row.code != static_cast<uint32_t>(code)) continue;
    if (row.last_report != 0 && now - row.last_report < static_cast<int64_t>(row.repeat_s)) continue;
    // The time is set even when there is no buffer to write to, so such a report also starts the
    // repeat interval. A report at second 0 holds back one at 3599 and lets one at 3600 through.
    row.last_report = now;
    if (m_buffer != nullptr) {
      char stamp[40];
      FormatLogStamp(now, stamp, sizeof(stamp));
      char line[256];
      int len = snprintf(line, sizeof(line), "%serr[%d]:%s!\r\n", stamp, code, row.text);
      if (len > 0) AddLineLocked(line, strnlen(line, sizeof(line)));
    }
    return;
  }
}

void CSrv_log::WriteRestore(int code) {
  QEL::CSafeLock lock(&m_lock);
  for (ErrorRow& row : m_errors) {
    if (row.code != static_cast<uint32_t>(code) || row.last_report <= 0) continue;
    // Clearing the time also ends the repeat interval: if the error returns, WriteError reports it
    // at once.
    row.last_report = 0;
    if (m_buffer != nullptr) {
      char stamp[40];
      FormatLogStamp(NowSeconds(), stamp, sizeof(stamp));
      char line[256];
      int len = snprintf(line, sizeof(line), "%s%s restore!\r\n", stamp, row.text);
      if (len > 0) AddLineLocked(line, strnlen(line, sizeof(line)));
    }
    return;
  }
}

bool CSrv_log::FlushLocked() {
  char path[2048];
  snprintf(path, sizeof(path), "%s%s", m_folder, m_fileName);
  bool opened = false;
  FILE* f = (m_fileName[0] != '\0') ? fopen(path, "ab") : nullptr;
  if (f != nullptr) {
    opened = true;
    if (m_buffer != nullptr && m_length > 0) fwrite(m_buffer, 1, m_length, f);
    fclose(f);
    struct stat st;
    // The size is checked after the write, so the flush that passes the limit stays whole in the
    // old file and the new name serves the next one.
    if (stat(path, &st) == 0 && st.st_size > kRollBytes) SetFileNameLocked(m_fileNumber + 1);
  }
  // The buffer is emptied even when the file could not be opened: those lines are lost, but later
  // ones have room.
  m_length = 0;
  if (m_buffer != nullptr) m_buffer[0] = '\0';
  return opened;
}

bool CSrv_log::Flush() {
  QEL::CSafeLock lock(&m_lock);
  return FlushLocked();
}

void CSrv_log::FlushIfRoomLocked() {
  if (m_buffer != nullptr && m_length > 0 && DiskFreeMB(m_folder) >= kMinFreeMB) FlushLocked();
  m_length = 0;
  if (m_buffer != nullptr) m_buffer[0] = '\0';
}

void CSrv_log::FlushIfRoom() {
  QEL::CSafeLock lock(&m_lock);
  FlushIfRoomLocked();
}

std::string CSrv_log::BufferedText() {
  QEL::CSafeLock lock(&m_lock);
  return m_buffer ? std::string(m_buffer, m_length) : std::string();
}

void CSrv_log::LogThread(const std::atomic<bool>& stop, std::atomic<bool>& running) {
  running = true;
  unsigned pass = 0;
  char line[256];
  while (!stop) {
    SleepMs(100);
    if (ILogLineSource* src = m_source.load()) {
      while (src->TakeLine(line, sizeof(line))) AddLine(line);
    }
    // The first flush comes in pass 89, after about 9 s, and the next ones 100 passes apart. The
    // loop ends without a flush, so lines still buffered at the stop need a Flush from the caller.
    if (++pass % 100 == 89) FlushIfRoom();
  }
  running = false;
}
