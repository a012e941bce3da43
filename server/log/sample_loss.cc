/*
 * Counts samples that could not be stored and gathers repeated losses of one tag and cause in a
 * map row, so that they share log lines. Note adds to the atomic total, updates the row under
 * m_lock and logs when a line is due; ReportDue later picks up the counts still waiting. Both
 * write through Line only after releasing m_lock.
 */
#include "server/log/sample_loss.h"

#include <vector>

#include "common/base_util.h"
#include "server/log/srv_log.h"

namespace {

const char* CauseText(SampleLossCause c) {
  switch (c) {
    case SampleLossCause::kHandOut: return "archived samples not written";
    case SampleLossCause::kLateSample: return "late samples not inserted";
    case SampleLossCause::kPendingFull: return "samples dropped, waiting list full";
    case SampleLossCause::kShutdown: return "held samples not saved, shutdown time used up";
  }
  return "samples not stored";
}

}  // namespace

CSampleLoss::CSampleLoss(int64_t interval_s, ClockFn clock)
    : m_clock(clock != nullptr ? clock : &NowSeconds), m_interval(interval_s > 0 ? interval_s : 1) {}

void CSampleLoss::Note(uint32_t tag_id, SampleLossCause cause, uint32_t month, uint64_t n) {
  if (n == 0) return;
  m_total.fetch_add(n, std::memory_order_relaxed);
  const int64_t now = m_clock();
  // The cause fills the low 8 bits and the tag the bits above: tag 7 with cause 1 gives 0x701.
  // Line splits the key the same way.
  const uint64_t key = (static_cast<uint64_t>(tag_id) << 8) | static_cast<uint8_t>(cause);
  uint64_t report = 0;
  {
    QEL::CSafeLock lock(&m_lock);
    auto it = m_rows.find(key);
    if (it == m_rows.end()) {
      if (m_rows.size() >= kMaxRows) {
        for (auto r = m_rows.begin(); r != m_rows.end();) {
          if (now - r->second.lastLine >= m_interval) r = m_rows.erase(r);
          else ++r;
        }
      }
      if (m_rows.size() < kMaxRows) it = m_rows.emplace(key, Row{}).first;
    }
    if (it == m_rows.end()) {
      report = n;  // no room to remember the pair: report it as it comes
    } else {
      Row& row = it->second;
      row.unreported += n;
      row.month = month;
      // A lastLine of 0 marks a new row, so its first loss is logged at once. With a 60 s
      // interval, 150 samples at second 1000 give a line; 20 more losses of 10 in that second
      // leave 200 in unreported.
      if (row.lastLine == 0 || now - row.lastLine >= m_interval) {
        report = row.unreported;
        row.unreported = 0;
        row.lastLine = now;
      }
    }
  }
  if (report != 0) Line(key, month, report);
}

void CSampleLoss::Line(uint64_t key, uint32_t month, uint64_t n) {
  CSrv_log* log = m_log.load();
  if (log == nullptr) return;
  const auto cause = static_cast<SampleLossCause>(key & 0xFF);
  log->AddLog("tag %u: %llu %s (month %u)", static_cast<uint32_t>(key >> 8), static_cast<unsigned long long>(n),
              CauseText(cause), month);
}

void CSampleLoss::ReportDue(bool all) {
  struct Due {
    uint64_t key;
    uint32_t month;
    uint64_t n;
  };
  // Due rows are copied out first, so that callers of Note do not wait on m_lock while the log
  // takes its own mutex and perhaps writes a file.
  std::vector<Due> due;
  const int64_t now = m_clock();
  {
    QEL::CSafeLock lock(&m_lock);
    for (auto& [key, row] : m_rows) {
      if (row.unreported == 0 || (!all && now - row.lastLine < m_interval)) continue;
      due.push_back({key, row.month, row.unreported});
      row.unreported = 0;
      row.lastLine = now;
    }
  }
  for (const Due& d : due) Line(d.key, d.month, d.n);
}
