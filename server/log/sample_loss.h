// CSampleLoss: the account of history samples the server took in and could
// not store. Every such sample is counted (the total travels in the server
// information reply) and logged, one line per tag and cause per interval: a
// storm of failures for one tag gives one line a minute that says how many
// samples went, not one line per sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "common/safe_lock.h"

class CSrv_log;

enum class SampleLossCause : uint8_t {
  kHandOut,      // an archived batch the history store did not take whole
  kLateSample,   // a client-written sample older than the tag's in-memory part
  kPendingFull,  // the tag's list of samples waiting for the store was full
  kShutdown,     // still held in memory when the final save ran out of time
};

class CSampleLoss {
 public:
  static constexpr int64_t kDefaultIntervalS = 60;
  // Rows remembered at most; past that, rows whose interval has ended are
  // dropped, and a new pair is reported at once.
  static constexpr size_t kMaxRows = 4096;

  using ClockFn = int64_t (*)();  // seconds

  explicit CSampleLoss(int64_t interval_s = kDefaultIntervalS, ClockFn clock = nullptr);
  CSampleLoss(const CSampleLoss&) = delete;
  CSampleLoss& operator=(const CSampleLoss&) = delete;

  // Where the lines go; nullptr: counted only.
  void SetLog(CSrv_log* log) { m_log.store(log); }
  // n samples of the tag not stored for `cause`; `month` (YYYYMM, 0 when
  // unknown) is named in the line. Never blocks on anything but the log.
  void Note(uint32_t tag_id, SampleLossCause cause, uint32_t month, uint64_t n);
  // Logs the samples counted but not yet reported of every pair whose
  // interval has ended (a loss that was not followed by another); the
  // server calls it now and then, and at shutdown with `all`.
  void ReportDue(bool all = false);
  // Samples counted since the server started.
  uint64_t Total() const { return m_total.load(std::memory_order_relaxed); }

 private:
  void Line(uint64_t key, uint32_t month, uint64_t n);

  struct Row {
    int64_t lastLine = 0;     // when the pair was last logged (seconds)
    uint64_t unreported = 0;  // samples counted since that line
    uint32_t month = 0;       // of the newest loss
  };

  ClockFn m_clock;
  int64_t m_interval;
  std::atomic<CSrv_log*> m_log{nullptr};
  std::atomic<uint64_t> m_total{0};
  QEL::CMutex m_lock;
  std::unordered_map<uint64_t, Row> m_rows GUARDED_BY(m_lock);
};
