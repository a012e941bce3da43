// QEL::CSafeLock: the scoped lock every shared table of the server takes,
// over QEL::CMutex, a std::mutex that the clang thread-safety analysis knows
// as a lock: a field marked GUARDED_BY(m) may only be touched, and a
// function marked REQUIRES(m) only be called, while m is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace QEL {

class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // BasicLockable, so std::condition_variable_any can wait on it.
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // Sleeps on cv with this mutex held: let go while asleep, held again on
  // return (also on a spurious wake-up, so callers loop on their condition).
  // A plain std::condition_variable over the underlying std::mutex, for the
  // hot paths where std::condition_variable_any's own inner lock would cost.
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_mutex, std::adopt_lock);
    cv.wait(lock);
    lock.release();  // still held; the caller's scope lets it go
  }
  // As Wait, up to the deadline; false once it has passed.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_mutex, std::adopt_lock);
    const std::cv_status st = cv.wait_until(lock, deadline);
    lock.release();
    return st == std::cv_status::no_timeout;
  }

 private:
  std::mutex m_mutex;
};

// Holds the mutex (when not null) for the lifetime of the object.
class SCOPED_CAPABILITY CSafeLock {
 public:
  explicit CSafeLock(CMutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) {
    if (m_mutex) m_mutex->lock();
  }
  ~CSafeLock() RELEASE() {
    if (m_mutex) m_mutex->unlock();
  }
  CSafeLock(const CSafeLock&) = delete;
  CSafeLock& operator=(const CSafeLock&) = delete;

 private:
  CMutex* m_mutex;
};

}  // namespace QEL
