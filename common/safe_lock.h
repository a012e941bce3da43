// QEL::CSafeLock: the scoped lock every shared table of the server takes,
// over QEL::CMutex, a std::mutex that the clang thread-safety analysis knows
// as a lock: a field marked GUARDED_BY(m) may only be touched, and a
// function marked REQUIRES(m) only be called, while m is held.
#pragma once

#include <pthread.h>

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

// A reader/writer lock for tables that many threads read at once and few
// change: readers share it, a writer has it alone. Writers are preferred (a
// waiting writer holds new readers back), so a steady stream of lookups can
// never keep a change out.
class CAPABILITY("mutex") CSharedMutex {
 public:
  CSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_rw, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~CSharedMutex() { pthread_rwlock_destroy(&m_rw); }
  CSharedMutex(const CSharedMutex&) = delete;
  CSharedMutex& operator=(const CSharedMutex&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&m_rw); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&m_rw); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&m_rw); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&m_rw); }

 private:
  pthread_rwlock_t m_rw;
};

// Holds a CSharedMutex alone, or shared with other readers, for the
// lifetime of the object.
class SCOPED_CAPABILITY CWriteLock {
 public:
  explicit CWriteLock(CSharedMutex* mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->lock(); }
  ~CWriteLock() RELEASE() { m_mutex->unlock(); }
  CWriteLock(const CWriteLock&) = delete;
  CWriteLock& operator=(const CWriteLock&) = delete;

 private:
  CSharedMutex* m_mutex;
};

class SCOPED_CAPABILITY CReadLock {
 public:
  explicit CReadLock(CSharedMutex* mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex->lock_shared(); }
  ~CReadLock() RELEASE_GENERIC() { m_mutex->unlock_shared(); }
  CReadLock(const CReadLock&) = delete;
  CReadLock& operator=(const CReadLock&) = delete;

 private:
  CSharedMutex* m_mutex;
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
