/*
 * Passes jobs to worker threads through a ring under one lock, with a condition variable for each
 * waiting worker. Push stores a job and may hand the oldest one to an idle worker; that worker, on
 * leaving Pop, wakes the next if jobs remain, so workers start one after another. After Quit, Pop
 * returns no job until Reset.
 */
#include "common/net/job_queue.h"

#include <algorithm>

void CJobQueue::Unlist(std::vector<Waiter*>& list, Waiter* w) {
  auto it = std::find(list.begin(), list.end(), w);
  if (it != list.end()) list.erase(it);
}

CJobQueue::Waiter* CJobQueue::HandOnLocked() {
  // At most one worker is woken and not yet under way; it continues the chain itself.
  if (m_quit || m_idle.empty() || !m_woken.empty() || m_read == m_write) return nullptr;
  Waiter* w = m_idle.back();
  m_idle.pop_back();
  w->idle = false;
  w->woken = true;
  w->job = std::move(m_ring[m_read]);
  m_read = (m_read + 1) % kSlots;
  m_woken.push_back(w);
  return w;
}

bool CJobQueue::Push(std::unique_ptr<CJobItem>& job) {
  Waiter* w = nullptr;
  {
    QEL::CSafeLock lock(&m_lock);
    // One slot stays free to tell full from empty. On false the caller still owns the job.
    if ((m_write + 1) % kSlots == m_read) return false;
    m_ring[m_write] = std::move(job);
    m_write = (m_write + 1) % kSlots;
    w = HandOnLocked();
  }
  // Outside the lock, so the woken worker does not block on it at once.
  if (w != nullptr) w->wake.notify_one();
  return true;
}

std::unique_ptr<CJobItem> CJobQueue::Pop() {
  std::unique_ptr<CJobItem> job;
  Waiter* next = nullptr;
  {
    QEL::CSafeLock lock(&m_lock);
    Waiter* me = nullptr;
    for (;;) {
      if (m_quit) break;
      if (me != nullptr && me->job) {
        job = std::move(me->job);
        break;
      }
      if (m_read != m_write) {
        job = std::move(m_ring[m_read]);
        m_read = (m_read + 1) % kSlots;
        break;
      }
      if (me == nullptr) {
        if (m_free.empty()) {
          // Waiters are reused through m_free and stay in m_waiters, so a notify sent after
          // unlocking still reaches a live object; a late one only costs another turn of the loop.
          m_waiters.push_back(std::make_unique<Waiter>());
          m_free.push_back(m_waiters.back().get());
        }
        me = m_free.back();
        m_free.pop_back();
      }
      if (me->woken) {  // its job went with a closed connection
        Unlist(m_woken, me);
        me->woken = false;
      }
      if (!me->idle) {
        me->idle = true;
        m_idle.push_back(me);
      }
      m_lock.Wait(me->wake);
    }
    if (me != nullptr) {
      if (me->idle) Unlist(m_idle, me);
      if (me->woken) Unlist(m_woken, me);
      me->idle = me->woken = false;
      me->job.reset();  // handed over just as the queue quit
      m_free.push_back(me);
    }
    // This worker is under way; when more jobs wait, the next idle one is.
    next = job ? HandOnLocked() : nullptr;
  }
  if (next != nullptr) next->wake.notify_one();
  return job;
}

size_t CJobQueue::RemoveWid(uint32_t wid) {
  QEL::CSafeLock lock(&m_lock);
  size_t removed = 0;
  for (Waiter* w : m_woken) {
    if (w->job && w->job->wid == wid) {
      w->job.reset();
      ++removed;
    }
  }
  // Closes the gaps in place and keeps the order: wids 7, 5, 7, 9 without 7 become 5, 9.
  size_t out = m_read;
  for (size_t in = m_read; in != m_write; in = (in + 1) % kSlots) {
    if (m_ring[in] && m_ring[in]->wid == wid) {
      m_ring[in].reset();
      ++removed;
      continue;
    }
    if (out != in) m_ring[out] = std::move(m_ring[in]);
    out = (out + 1) % kSlots;
  }
  m_write = out;
  return removed;
}

void CJobQueue::Quit() {
  QEL::CSafeLock lock(&m_lock);
  m_quit = true;
  for (Waiter* w : m_idle) w->wake.notify_one();
  for (Waiter* w : m_woken) w->wake.notify_one();
}

// Call once the workers have left Pop: one that has not yet seen m_quit would go back to waiting.
void CJobQueue::Reset() {
  QEL::CSafeLock lock(&m_lock);
  for (auto& slot : m_ring) slot.reset();
  m_read = m_write = 0;
  m_quit = false;
}

size_t CJobQueue::Waiting() {
  QEL::CSafeLock lock(&m_lock);
  return WaitingLocked();
}

size_t CJobQueue::IdleWorkers() {
  QEL::CSafeLock lock(&m_lock);
  return m_idle.size();
}
