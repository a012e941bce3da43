// QEL::CSafeLock: the scoped lock every shared table of the server takes,
// over QEL::CMutex, a std::mutex that the clang thread-safety analysis knows
// as a lock: a field marked GUARDED_BY(m) may only be touched, and a
// function marked REQUIRES(m) only be called, while m is held.
#pragma once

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
