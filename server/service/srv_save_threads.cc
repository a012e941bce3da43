// The snapshot-save thread, which writes the samples the real-time tag table
// holds back once they are due, and the history-save thread, which empties
// the history queue that CMD_WRITEHIS fills.
#include <memory>
#include <new>

#include "common/base_util.h"
#include "server/service/srv_main.h"

namespace {

// An idle save thread looks again after this long.
constexpr int kIdleSleepMs = 10;

}  // namespace

void CSrv_Main::SetHisOpen(bool open) {
  QEL::CSafeLock lock(&m_hisLock);
  m_hisOpen = open;
}

bool CSrv_Main::StartSaveThread() {
  if (m_saveThread.thread.joinable()) return true;
  m_saveThread.stop = false;
  try {
    m_saveThread.thread = std::thread([this] { SaveThread(); });
  } catch (...) {
    m_saveThread.running = false;
    return false;
  }
  m_saveThread.running = true;
  return true;
}

bool CSrv_Main::StopSaveThread() {
  m_saveThread.stop = true;
  if (m_saveThread.thread.joinable()) m_saveThread.thread.join();
  m_saveThread.stop = false;
  m_saveThread.running = false;
  return true;
}

bool CSrv_Main::StartHisSaveThread() {
  if (m_hisSaveThread.thread.joinable()) return true;
  m_hisSaveThread.stop = false;
  // Open before the thread exists, so no producer is refused in between.
  SetHisOpen(true);
  try {
    m_hisSaveThread.thread = std::thread([this] { HisSaveThread(); });
  } catch (...) {
    SetHisOpen(false);
    m_hisSaveThread.running = false;
    return false;
  }
  m_hisSaveThread.running = true;
  return true;
}

bool CSrv_Main::StopHisSaveThread() {
  m_hisSaveThread.stop = true;
  if (m_hisSaveThread.thread.joinable()) m_hisSaveThread.thread.join();
  m_hisSaveThread.stop = false;
  m_hisSaveThread.running = false;
  return true;
}

void CSrv_Main::SaveThread() {
  m_saveThread.running = true;
  RtCursor cursor;  // (0, 0)
  // The batches due in one slice of the table are written as one group.
  std::unique_ptr<HisBatch[]> batches(new (std::nothrow) HisBatch[kHandOutGroupMax]);
  HisBatch one;
  HisBatch* out = batches ? batches.get() : &one;
  const int cap = batches ? kHandOutGroupMax : 1;
  int64_t loss_report_at = 0;
  while (!m_saveThread.stop) {
    int got = 0;
    while (got < cap && m_realTab.CollectChanged(cursor, out[got]) > 0) ++got;
    if (got > 0) {
      m_realTab.WriteOutGroup(m_hisStore, out, got);
      continue;
    }
    // New tags' records find their memory touched already.
    m_realTab.PrepareRecords();
    // Losses not followed by another within their interval still get their line.
    if (const int64_t now = NowSeconds(); now != loss_report_at) {
      loss_report_at = now;
      m_loss.ReportDue();
    }
    SleepMs(kIdleSleepMs);
  }
  // What the table still holds is handed out by the final save.
  m_saveThread.running = false;
}

int CSrv_Main::HisSavePass() {
  HisItem taken[kHisPassItems];
  int n = 0;
  {
    QEL::CSafeLock lock(&m_hisLock);
    while (m_hisRing && n < kHisPassItems && m_hisRead != m_hisWrite) {
      taken[n++] = m_hisRing[m_hisRead];
      m_hisRead = (m_hisRead + 1) % kHisRingSlots;
    }
  }
  if (n == 0) return 0;

  HisItem backfill[kHisPassItems];
  int nb = 0;
  // The pass's hand-outs are written as one group; a tag whose batch is
  // held here would wait for it, so the group goes first.
  std::unique_ptr<HisBatch[]> batches(new (std::nothrow) HisBatch[kHisPassItems]);
  HisBatch one;
  HisBatch* out = batches ? batches.get() : &one;
  const int cap = batches ? kHisPassItems : 1;
  int handed = 0;
  for (int i = 0; i < n; ++i) {
    bool held = false;
    for (int k = 0; k < handed && !held; ++k) held = out[k].tagId == taken[i].tagId;
    if (held || handed == cap) {
      m_realTab.WriteOutGroup(m_hisStore, out, handed);
      handed = 0;
    }
    HisBatch& batch = out[handed];
    batch.count = 0;
    // A sample newer than what the tag holds is merged into its in-memory
    // state; an older one (or one of a tag deleted meanwhile) is stored at
    // its place in the history.
    if (m_realTab.ArchiveTest(taken[i].tagId, taken[i].val, &batch)) {
      if (batch.count > 0) ++handed;
    } else {
      backfill[nb++] = taken[i];
    }
  }
  if (handed > 0) m_realTab.WriteOutGroup(m_hisStore, out, handed);
  if (nb > 0) m_hisStore.SaveHisItems(backfill, nb);
  return n;
}

void CSrv_Main::HisSaveThread() {
  m_hisSaveThread.running = true;
  while (!m_hisSaveThread.stop) {
    if (HisSavePass() == 0) SleepMs(kIdleSleepMs);
  }
  // Every queued sample was acknowledged to its client: empty the queue
  // before ending, and close it in the same step as the last emptiness
  // check, so that no producer can slip an item in behind it.
  for (;;) {
    if (HisSavePass() > 0) continue;
    QEL::CSafeLock lock(&m_hisLock);
    if (m_hisRead == m_hisWrite) {
      m_hisOpen = false;
      break;
    }
  }
  m_hisSaveThread.running = false;
}
