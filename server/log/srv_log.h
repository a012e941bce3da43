// CSrv_log: the server's log. Lines gather in a 32 KB buffer and go to
// numbered text files in the log folder ("%04d%02d%02d-%04d.txt", a new file
// past 2 MB) at flush points: the log thread about every 10 s, a buffer that
// would overflow, and the final flushes of start-up and shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/log_line_source.h"
#include "common/safe_lock.h"

class CSrv_log {
 public:
  static constexpr size_t kBufferSize = 32768;
  static constexpr size_t kFlushLimit = 32766;      // buffer + line above this: flush first
  static constexpr int64_t kRollBytes = 2097151;    // larger file: next running number
  static constexpr int64_t kMinFreeMB = 50;          // no writes below this
  static constexpr size_t kMaxText = 503;            // formatted text of one AddLog line
  static constexpr int kMaxFileNumber = 99999999;    // running number read from a file name

  struct ErrorRow {
    uint32_t code;
    uint32_t repeat_s;
    int64_t last_report;  // seconds since 1970, 0 = not reported
    char text[112];
  };

  CSrv_log();
  virtual ~CSrv_log();
  CSrv_log(const CSrv_log&) = delete;
  CSrv_log& operator=(const CSrv_log&) = delete;

  // Called after every line added to the buffer; the server's does nothing.
  virtual void OnLine(const char* /*line*/) {}

  // Allocates the empty 32 KB buffer (the server object does this once).
  bool AllocBuffer();
  // Folder of the log files, '/' appended when missing; false past 255 chars.
  bool SetFolder(const char* folder);
  const char* GetFolder() const { return m_folder; }
  // Continues today's newest log file found in the folder (see the .cc);
  // false when the folder cannot be listed.
  bool ChooseFile();
  std::string GetFileName();
  int GetFileNumber();
  // The error rows of the storage engine: 257 disk full, 258 create data
  // volume, 259 data volume full.
  void FillErrorTable();

  void AddLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Adds an already finished line (time stamp and CR LF included) unchanged.
  void AddLine(const char* line);
  // Error row line "err[%d]:%s!", at most once per repeat interval.
  void WriteError(int code);
  // Ends an error condition with "%s restore!" when the row was reported.
  void WriteRestore(int code);
  // Writes the buffer to the current file and empties it; true when the
  // file could be opened.
  bool Flush();
  // Under the mutex: write the buffer when it holds text and the log's disk
  // has at least kMinFreeMB free, then empty it in any case.
  void FlushIfRoom();

  // Body of the log thread: 100 ms passes, drains the line source, writes
  // the buffer about every 10 s, until stop is set.
  void LogThread(const std::atomic<bool>& stop, std::atomic<bool>& running);
  void SetLineSource(ILogLineSource* src) { m_source.store(src); }

  // Test access: a copy of the buffered text.
  std::string BufferedText();

 private:
  void AddLineLocked(const char* line, size_t len) REQUIRES(m_lock);
  bool FlushLocked() REQUIRES(m_lock);
  void FlushIfRoomLocked() REQUIRES(m_lock);
  void SetFileNameLocked(int number) REQUIRES(m_lock);

  QEL::CMutex m_lock;
  char* m_buffer GUARDED_BY(m_lock) = nullptr;
  size_t m_length GUARDED_BY(m_lock) = 0;
  char m_folder[256] GUARDED_BY(m_lock) = {0};
  char m_fileName[64] GUARDED_BY(m_lock) = {0};
  int m_fileNumber GUARDED_BY(m_lock) = 1;
  std::vector<ErrorRow> m_errors GUARDED_BY(m_lock);
  std::atomic<ILogLineSource*> m_source{nullptr};
};
