/*
 * Carries log lines from the threads that post them to the console and the log file. The posting
 * functions stamp a text with local time and put it in a bounded queue, doing no file work
 * themselves. CLogPump's thread wakes about once a second, empties the queue and, with saving on,
 * gathers the lines in a GBK buffer that goes to CAcqLog only on some passes. Stop joins the
 * thread before the final flush, so lines queued by then are still taken.
 */
#include "acq/core/log_queue.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>

#include "acq/core/acq_log.h"
#include "common/base_util.h"
#include "common/gbk.h"

namespace acq {

void LogLineQueue::Push(std::string line) {
  QEL::CSafeLock g(&m_lock);
  if (m_lines.size() >= kMaxLines) m_lines.pop_front();
  m_lines.push_back(std::move(line));
}

bool LogLineQueue::Pop(std::string* line) {
  QEL::CSafeLock g(&m_lock);
  if (m_lines.empty()) return false;
  *line = std::move(m_lines.front());
  m_lines.pop_front();
  return true;
}

size_t LogLineQueue::Size() {
  QEL::CSafeLock g(&m_lock);
  return m_lines.size();
}

LogLineQueue& TheLogQueue() {
  static LogLineQueue queue;
  return queue;
}

void PostLogLine(std::string_view text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  QelCalendar c;
  SecondsToCalendar(tv.tv_sec, QelZone::kLocal, &c);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%04lld-%02d-%02d %02d:%02d:%02d.%03d ", static_cast<long long>(c.year), c.month,
           c.day, c.hour, c.minute, c.second, static_cast<int>(tv.tv_usec / 1000));
  TheLogQueue().Push(std::string(stamp).append(text));
}

void PostLogLineAt(int64_t seconds, std::string_view text) {
  if (seconds <= 0) {
    PostLogLine(text);
    return;
  }
  QelCalendar c;
  if (!SecondsToCalendar(seconds, QelZone::kLocal, &c)) {
    PostLogLine(text);
    return;
  }
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%04lld-%02d-%02d %02d:%02d:%02d    ", static_cast<long long>(c.year), c.month,
           c.day, c.hour, c.minute, c.second);
  TheLogQueue().Push(std::string(stamp).append(text));
}

void CLogPump::Start() {
  if (m_thread.joinable()) return;
  {
    QEL::CSafeLock g(&m_wait_lock);
    m_stop = false;
  }
  m_thread = std::thread([this] { PumpLoop(); });
}

void CLogPump::PumpLoop() {
  for (;;) {
    {
      QEL::CSafeLock g(&m_wait_lock);
      // The deadline is fixed before the loop, so a spurious wakeup resumes the same one-second
      // wait instead of starting a new one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!m_stop && m_wake.wait_until(m_wait_lock, until) == std::cv_status::no_timeout) {
      }
      if (m_stop) return;
    }
    FlushPass();
  }
}

void CLogPump::Stop() {
  if (m_thread.joinable()) {
    {
      QEL::CSafeLock g(&m_wait_lock);
      // Set under the lock PumpLoop holds while it tests m_stop; otherwise the notify could fall
      // between the test and the wait and be missed.
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  // Runs even when no thread was started, so queued lines are taken in that case too.
  FinalFlush();
}

void CLogPump::TakeLines() {
  std::string line;
  while (m_queue->Pop(&line)) {
    if (m_echo) fprintf(stderr, "%s\n", line.c_str());
    if (m_savelog) {
      m_buffer += plat::Utf8ToGbk(line);
      m_buffer += "\r\n";
    } else {
      m_buffer.clear();
    }
  }
  if (m_echo) fflush(stderr);
}

void CLogPump::WriteBuffer() {
  if (!m_buffer.empty() && m_log != nullptr) m_log->Write(m_buffer);
  m_buffer.clear();
}

void CLogPump::FlushPass() {
  QEL::CSafeLock g(&m_lock);
  ++m_passes;
  TakeLines();
  // m_passes is already incremented here, so counts 1 to 5 wait and 6 writes; then counting
  // restarts.
  if (m_every_pass || m_passes > kPassesPerWrite || m_buffer.size() > kBufferLimit) {
    WriteBuffer();
    m_passes = 0;
  }
}

void CLogPump::FinalFlush() {
  QEL::CSafeLock g(&m_lock);
  TakeLines();
  WriteBuffer();
}

}  // namespace acq
