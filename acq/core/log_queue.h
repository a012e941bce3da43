// The program-wide queue of log lines and the pump that drains it once a
// second into the console and, when saving is on, into the daily log files.
// Any thread may post; only the pump (and the final flush) takes lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "common/safe_lock.h"

namespace acq {

class CAcqLog;

class LogLineQueue {
 public:
  static constexpr size_t kMaxLines = 1024;

  // Appends a finished line; beyond kMaxLines the oldest line is dropped.
  void Push(std::string line) EXCLUDES(m_lock);
  // Takes the oldest line; false when empty.
  bool Pop(std::string* line) EXCLUDES(m_lock);
  size_t Size() EXCLUDES(m_lock);

 private:
  // The last lock of the program: any other may be held when a line is
  // posted, none is taken under it.
  QEL::CMutex m_lock;
  std::deque<std::string> m_lines GUARDED_BY(m_lock);
};

// The one queue of the program.
LogLineQueue& TheLogQueue();

// Local time "%04d-%02d-%02d %02d:%02d:%02d.%03d " followed by the text
// (UTF-8).
void PostLogLine(std::string_view text);
// Local time of that instant "%04d-%02d-%02d %02d:%02d:%02d    " followed
// by the text; seconds of 0 or less behave as PostLogLine.
void PostLogLineAt(int64_t seconds, std::string_view text);

// Drains the queue: lines to stderr and, with savelog on, to a file buffer
// written by CAcqLog every sixth pass or past 16383 characters.
class CLogPump {
 public:
  static constexpr size_t kBufferLimit = 16383;
  static constexpr int kPassesPerWrite = 5;

  CLogPump(LogLineQueue* queue, CAcqLog* log, bool savelog, bool echo_stderr)
      : m_queue(queue), m_log(log), m_savelog(savelog), m_echo(echo_stderr) {}
  ~CLogPump() { Stop(); }

  // A program without a log window writes the file on every pass, so the
  // file tells what happened within a second or two.
  void SetWriteEveryPass(bool on) { m_every_pass = on; }
  // Starts the thread that runs one FlushPass a second.
  void Start() EXCLUDES(m_wait_lock);
  // Ends the thread, then takes every queued line and writes the buffer.
  void Stop() EXCLUDES(m_wait_lock, m_lock);
  // One pass of the once-a-second work.
  void FlushPass() EXCLUDES(m_lock);
  // Takes every queued line into the buffer and writes it (program end).
  void FinalFlush() EXCLUDES(m_lock);

 private:
  void PumpLoop() EXCLUDES(m_wait_lock, m_lock);
  void TakeLines() REQUIRES(m_lock);
  void WriteBuffer() REQUIRES(m_lock);

  LogLineQueue* m_queue;
  CAcqLog* m_log;
  bool m_savelog;
  bool m_echo;
  bool m_every_pass = false;
  // Lock order: m_lock (one pass at a time), then the log file's and the
  // queue's locks; m_wait_lock is taken alone.
  QEL::CMutex m_lock;
  std::string m_buffer GUARDED_BY(m_lock);  // GBK text waiting for the file
  int m_passes GUARDED_BY(m_lock) = 0;
  std::thread m_thread;
  QEL::CMutex m_wait_lock;
  std::condition_variable_any m_wake;
  bool m_stop GUARDED_BY(m_wait_lock) = false;
};

}  // namespace acq
