/*
 * Passes jobs from Push to blocked Pop calls through a ring guarded by one mutex. Both move their
 * index under the lock and notify after releasing it. Quit holds until Reset, which also empties
 * the ring.
 */
#include "server/net/job_queue.h"

bool CJobQueue::Push(std::unique_ptr<CJobItem>& job) {
  size_t waiting;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Equal indexes mean empty, so m_read 0 with m_write 511 counts as full.
    if ((m_write + 1) % kSlots == m_read) {
      // Zero marks full; a successful push leaves at least 1.
      waiting = 0;
    } else {
      m_ring[m_write] = std::move(job);
      m_write = (m_write + 1) % kSlots;
      waiting = WaitingLocked();
    }
  }
  if (waiting == 0) {
    // Full: let every worker run so the backlog drains.
    m_wake.notify_all();
    return false;
  }
  if (waiting == 1) {
    m_wake.notify_one();
  } else {
    m_wake.notify_all();
  }
  return true;
}

std::unique_ptr<CJobItem> CJobQueue::Pop() {
  std::unique_ptr<CJobItem> job;
  size_t left;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    m_wake.wait(lock, [this] { return m_quit || m_read != m_write; });
    // Quit wins over waiting jobs, which stay in the ring.
    if (m_quit) return nullptr;
    job = std::move(m_ring[m_read]);
    m_read = (m_read + 1) % kSlots;
    left = WaitingLocked();
  }
  if (left == 1) {
    m_wake.notify_one();
  } else if (left > 1) {
    m_wake.notify_all();
  }
  return job;
}

size_t CJobQueue::RemoveWid(uint32_t wid) {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t removed = 0;
  size_t out = m_read;
  for (size_t in = m_read; in != m_write; in = (in + 1) % kSlots) {
    if (m_ring[in] && m_ring[in]->wid == wid) {
      m_ring[in].reset();
      ++removed;
      continue;
    }
    // Closes gaps in order: removing wid 7 from 7, 5, 7, 9 leaves 5, 9.
    if (out != in) m_ring[out] = std::move(m_ring[in]);
    out = (out + 1) % kSlots;
  }
  m_write = out;
  return removed;
}

void CJobQueue::Quit() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the lock, so a Pop about to sleep cannot miss the wake.
    m_quit = true;
  }
  m_wake.notify_all();
}

void CJobQueue::Reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& slot : m_ring) slot.reset();
  m_read = m_write = 0;
  m_quit = false;
}

size_t CJobQueue::Waiting() {
  std::lock_guard<std::mutex> lock(m_lock);
  return WaitingLocked();
}
