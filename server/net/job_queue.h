// CJobItem, one received frame waiting for a worker, and CJobQueue, the ring
// of 512 slots the receive thread fills and the workers empty.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct CJobItem {
  uint32_t wid = 0;            // connection the frame came from
  std::vector<uint8_t> frame;  // one whole frame, header included; the job owns it
};

class CJobQueue {
 public:
  static constexpr size_t kSlots = 512;  // one slot stays free: at most 511 jobs wait

  // Takes the job when there is room (job becomes null); false when the
  // queue is full, the job is left with the caller.
  bool Push(std::unique_ptr<CJobItem>& job);
  // Blocks until a job can be taken or the queue is told to quit; null at quit.
  std::unique_ptr<CJobItem> Pop();
  // Drops every waiting job of the connection; the others keep their order.
  size_t RemoveWid(uint32_t wid);
  // Makes every Pop return null, now and later.
  void Quit();
  // Frees every waiting job and lifts the quit state (for a restart).
  void Reset();
  size_t Waiting();

 private:
  size_t WaitingLocked() const { return (m_write + kSlots - m_read) % kSlots; }

  std::mutex m_lock;
  std::condition_variable m_wake;
  // guarded by m_lock
  std::array<std::unique_ptr<CJobItem>, kSlots> m_ring;
  size_t m_read = 0;
  size_t m_write = 0;
  bool m_quit = false;
  // end guarded by m_lock
};
