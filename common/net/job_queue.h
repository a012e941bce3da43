// CJobItem, one received frame waiting for a worker, and CJobQueue, the ring
// of 512 slots the receive thread fills and the workers empty.
//
// Waking: a worker that finds the ring empty puts itself on a stack of idle
// workers and sleeps on its own condition variable. At most one worker is
// on its way (woken, not yet back from Pop) at a time. A job pushed while
// a worker is idle and none is on its way goes straight to the worker that
// went idle last (its caches and its processor are the warmest) and wakes
// that worker alone; any other job waits in the ring. The worker on its way
// takes its job and, when more wait and a worker is idle, hands the next one
// on and wakes that worker; a busy worker that finishes takes the next job
// without any wake-up. So the receive thread pays for at most one wake-up
// while others are under way (the rest are paid by the workers, side by
// side), no job waits for a wake-up that does not come, and no worker is
// woken for a job another one takes.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/safe_lock.h"

class CAsynConnect;

struct CJobItem {
  uint32_t wid = 0;            // connection the frame came from
  std::vector<uint8_t> frame;  // one whole frame, header included; the job owns it
  // That connection, so the worker answers it without a table lookup; a
  // connection that has gone meanwhile is marked dead and gets no reply.
  // Null for jobs made outside the receive thread.
  std::shared_ptr<CAsynConnect> conn;
};

class CJobQueue {
 public:
  static constexpr size_t kSlots = 512;  // one slot stays free: at most 511 jobs wait

  // Takes the job when there is room (job becomes null); false when the
  // queue is full, the job is left with the caller.
  bool Push(std::unique_ptr<CJobItem>& job) EXCLUDES(m_lock);
  // Blocks until a job can be taken or the queue is told to quit; null at quit.
  std::unique_ptr<CJobItem> Pop() EXCLUDES(m_lock);
  // Drops every waiting job of the connection (also one handed to a worker
  // that has not woken yet); the others keep their order.
  size_t RemoveWid(uint32_t wid) EXCLUDES(m_lock);
  // Makes every Pop return null, now and later.
  void Quit() EXCLUDES(m_lock);
  // Frees every waiting job and lifts the quit state (for a restart).
  void Reset() EXCLUDES(m_lock);
  // Jobs in the ring (not those already handed to a worker).
  size_t Waiting() EXCLUDES(m_lock);
  // Workers asleep in Pop with nothing handed to them.
  size_t IdleWorkers() EXCLUDES(m_lock);

 private:
  // A worker's place while it is inside Pop. Waiters live as long as the
  // queue (a worker takes a free one for each Pop), so Push can wake one
  // after releasing the lock: a waiter that has left Pop in between only
  // gets a wake-up its next owner treats as spurious. Its fields are
  // guarded by the queue's m_lock (the analysis cannot name an outer
  // object's member from a nested struct, so the functions touching them
  // all REQUIRE or take m_lock).
  struct Waiter {
    std::condition_variable wake;   // waited on with m_lock (CMutex::Wait)
    std::unique_ptr<CJobItem> job;  // handed over by Push
    bool idle = false;              // on m_idle
    bool woken = false;             // on m_woken
  };

  size_t WaitingLocked() const REQUIRES(m_lock) { return (m_write + kSlots - m_read) % kSlots; }
  // With no worker on its way, hands the ring's first job to the worker that
  // went idle last; returns that worker (to be woken after the lock is let
  // go), nullptr when nothing was handed.
  Waiter* HandOnLocked() REQUIRES(m_lock);
  static void Unlist(std::vector<Waiter*>& list, Waiter* w);

  QEL::CMutex m_lock;
  std::array<std::unique_ptr<CJobItem>, kSlots> m_ring GUARDED_BY(m_lock);
  size_t m_read GUARDED_BY(m_lock) = 0;
  size_t m_write GUARDED_BY(m_lock) = 0;
  bool m_quit GUARDED_BY(m_lock) = false;
  std::vector<Waiter*> m_idle GUARDED_BY(m_lock);   // the last to go idle at the back
  std::vector<Waiter*> m_woken GUARDED_BY(m_lock);  // handed a job, not yet back from Pop
  std::vector<std::unique_ptr<Waiter>> m_waiters GUARDED_BY(m_lock);  // every waiter made
  std::vector<Waiter*> m_free GUARDED_BY(m_lock);                     // waiters no Pop holds
};
