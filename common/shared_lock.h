// QEL::CSharedMutex: a reader/writer lock the clang thread-safety analysis
// knows as a lock (shared holds for readers), and its scoped holders.
#pragma once

#include <pthread.h>

#include "common/thread_annotations.h"

// The shared forms of the annotations of thread_annotations.h.
#define REQUIRES_SHARED(...) QEL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QEL_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QEL_TSA(release_generic_capability(__VA_ARGS__))

namespace QEL {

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

}  // namespace QEL
