// QEL::CSafeLock: the scoped lock every shared table of the server takes.
#pragma once

#include <mutex>

namespace QEL {

// Locks the mutex (when not null) for the lifetime of the object.
class CSafeLock {
 public:
  explicit CSafeLock(std::mutex* mutex) : m_mutex(mutex) {
    if (m_mutex) m_mutex->lock();
  }
  virtual ~CSafeLock() {
    if (m_mutex) m_mutex->unlock();
  }
  CSafeLock(const CSafeLock&) = delete;
  CSafeLock& operator=(const CSafeLock&) = delete;

 private:
  std::mutex* m_mutex;
};

}  // namespace QEL
