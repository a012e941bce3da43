// Private anonymous memory regions advised onto huge pages where the system
// grants them. Memory is committed only as it is first touched, so a large
// region costs nothing until it fills; touched, it costs one fault per 2 MB
// instead of one per 4 KB page, which on virtual machines with software page
// tables is most of the price of memory used for the first time. Without
// huge page support the region simply stays on small pages.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <thread>

#include "common/safe_lock.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace QEL {

// nullptr when the address space is short.
inline void* MapHugeRegion(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

inline void UnmapRegion(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

// Commits the memory of a region that fills from its start a little ahead
// of use, on a thread of its own, so the first write into fresh memory
// (a fault, and on a virtual machine often the host's own first touch too)
// is not paid by whoever writes there. The content is never touched:
// MADV_POPULATE_WRITE only maps the pages. Without that call (kernels
// before 5.14) the warmer does nothing.
class CRegionWarmer {
 public:
  static constexpr size_t kStep = size_t{2} << 20;
  CRegionWarmer() = default;
  CRegionWarmer(const CRegionWarmer&) = delete;
  CRegionWarmer& operator=(const CRegionWarmer&) = delete;
  ~CRegionWarmer() { Stop(); }

  // Starts keeping `lead` bytes of [base, base + bytes) committed beyond
  // the bytes in use.
  void Start(void* base, size_t bytes, size_t lead) EXCLUDES(m_mu) {
    Stop();
    if (base == nullptr || bytes == 0 || lead == 0) return;
    m_base = static_cast<char*>(base);
    m_bytes = bytes;
    m_lead = lead;
    {
      CSafeLock g(&m_mu);
      m_used = 0;
      m_done = 0;
      m_stop = false;
    }
    try {
      m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread: writers fault the memory in themselves, as without one.
    }
  }
  // The region's first `bytes` are in use now. Cheap unless the warmer has
  // to go on; callers tell at most once per kStep.
  void Used(size_t bytes) EXCLUDES(m_mu) {
    CSafeLock g(&m_mu);
    m_used = bytes;
    if (m_done < std::min(m_bytes, m_used + m_lead)) m_cv.notify_one();
  }
  void Stop() EXCLUDES(m_mu) {
    {
      CSafeLock g(&m_mu);
      m_stop = true;
      m_cv.notify_one();
    }
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run() EXCLUDES(m_mu) {
    m_mu.lock();
    for (;;) {
      while (!m_stop && m_done >= std::min(m_bytes, m_used + m_lead)) m_mu.Wait(m_cv);
      if (m_stop) break;
      const size_t from = m_done;
      const size_t len = std::min(kStep, m_bytes - from);
      m_mu.unlock();
      const bool ok = madvise(m_base + from, len, MADV_POPULATE_WRITE) == 0;
      m_mu.lock();
      if (!ok) break;  // not supported, or no memory to commit now
      m_done = from + len;
    }
    m_mu.unlock();
  }

  // Set by Start before the thread starts, read-only while it runs.
  char* m_base = nullptr;
  size_t m_bytes = 0;
  size_t m_lead = 0;
  CMutex m_mu;
  std::condition_variable m_cv;  // waited on with m_mu (CMutex::Wait)
  size_t m_used GUARDED_BY(m_mu) = 0;
  size_t m_done GUARDED_BY(m_mu) = 0;  // committed from the start
  bool m_stop GUARDED_BY(m_mu) = false;
  std::thread m_thread;
};

}  // namespace QEL
