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
#include <mutex>
#include <vector>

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
  bool Push(std::unique_ptr<CJobItem>& job);
  // Blocks until a job can be taken or the queue is told to quit; null at quit.
  std::unique_ptr<CJobItem> Pop();
  // Drops every waiting job of the connection (also one handed to a worker
  // that has not woken yet); the others keep their order.
  size_t RemoveWid(uint32_t wid);
  // Makes every Pop return null, now and later.
  void Quit();
  // Frees every waiting job and lifts the quit state (for a restart).
  void Reset();
  // Jobs in the ring (not those already handed to a worker).
  size_t Waiting();
  // Workers asleep in Pop with nothing handed to them.
  size_t IdleWorkers();

 private:
  // A worker's place while it is inside Pop. Waiters live as long as the
  // queue (a worker takes a free one for each Pop), so Push can wake one
  // after releasing the lock: a waiter that has left Pop in between only
  // gets a wake-up its next owner treats as spurious.
  struct Waiter {
    std::condition_variable wake;
    std::unique_ptr<CJobItem> job;  // handed over by Push; guarded by m_lock
    bool idle = false;              // on m_idle; guarded by m_lock
    bool woken = false;             // on m_woken; guarded by m_lock
  };

  size_t WaitingLocked() const { return (m_write + kSlots - m_read) % kSlots; }
  // With no worker on its way, hands the ring's first job to the worker that
  // went idle last; returns that worker (to be woken after the lock is let
  // go), nullptr when nothing was handed.
  Waiter* HandOnLocked();
  static void Unlist(std::vector<Waiter*>& list, Waiter* w);

  std::mutex m_lock;
  // guarded by m_lock
  std::array<std::unique_ptr<CJobItem>, kSlots> m_ring;
  size_t m_read = 0;
  size_t m_write = 0;
  bool m_quit = false;
  std::vector<Waiter*> m_idle;   // the last to go idle at the back
  std::vector<Waiter*> m_woken;  // handed a job, not yet back from Pop
  std::vector<std::unique_ptr<Waiter>> m_waiters;  // every waiter made
  std::vector<Waiter*> m_free;                     // waiters no Pop holds
  // end guarded by m_lock
};
