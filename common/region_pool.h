// Fixed-size entries carved from 2 MB regions on huge pages (huge_region.h),
// with a free list: a freed entry is used again first. Filling a large table
// then costs one page fault per 2 MB of entries instead of a growing heap's
// faults and resizes. The pool has its own small lock, a leaf: no other lock
// is taken while it is held.
//
// T is trivially destructible and has a `T* next` member, which links the
// free entries (an entry's own use of it ends when it is given back).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "common/huge_region.h"
#include "common/safe_lock.h"

namespace QEL {

template <class T>
class CRegionPool {
 public:
  static constexpr size_t kRegionBytes = size_t{2} << 20;
  static constexpr size_t kPerRegion = kRegionBytes / sizeof(T);
  static_assert(kPerRegion > 0);
  static_assert(std::is_trivially_destructible_v<T>, "entries are given back without a destructor call");

  CRegionPool() = default;
  CRegionPool(const CRegionPool&) = delete;
  CRegionPool& operator=(const CRegionPool&) = delete;
  ~CRegionPool() {
    for (void* r : m_regions) UnmapRegion(r, kRegionBytes);
    for (void* r : m_spares) UnmapRegion(r, kRegionBytes);
  }

  // A zeroed entry; nullptr when memory runs out. The entry is cleared (and
  // a fresh region's page faulted in) after the lock is gone.
  T* Get() {
    void* at = nullptr;
    {
      CSafeLock lock(&m_lock);
      if (m_free != nullptr) {
        at = m_free;
        m_free = m_free->next;
      } else {
        if (m_used == kPerRegion) {
          // Room for the region's address first, so a mapped region is
          // never lost to a failed push.
          if (m_regions.size() == m_regions.capacity()) {
            try {
              m_regions.reserve(m_regions.size() * 2 + 8);
            } catch (const std::bad_alloc&) {
              return nullptr;
            }
          }
          void* region = nullptr;
          if (!m_spares.empty()) {
            region = m_spares.back();
            m_spares.pop_back();
          } else {
            region = MapHugeRegion(kRegionBytes);
          }
          if (region == nullptr) return nullptr;
          m_regions.push_back(region);
          m_used = 0;
        }
        at = static_cast<char*>(m_regions.back()) + m_used++ * sizeof(T);
      }
    }
    return new (at) T{};
  }

  void Put(T* e) {
    if (e == nullptr) return;
    CSafeLock lock(&m_lock);
    e->next = m_free;
    m_free = e;
  }

  // Once the newest region is half used, maps a region for the entries to
  // come and touches its pages here, outside the lock and off the path of
  // the thread that takes entries, while fewer than `spares` wait. False
  // when none was needed or none could be mapped.
  bool PrepareSpare(size_t spares) {
    {
      CSafeLock lock(&m_lock);
      // A pool that never needed a region, or that is not filling its
      // newest one, gets none.
      if (m_regions.empty() || m_spares.size() >= spares || m_used < kPerRegion / 2) return false;
    }
    auto* region = static_cast<volatile char*>(MapHugeRegion(kRegionBytes));
    if (region == nullptr) return false;
    for (size_t at = 0; at < kRegionBytes; at += 4096) region[at] = 0;
    CSafeLock lock(&m_lock);
    if (m_spares.size() >= spares) {
      UnmapRegion(const_cast<char*>(region), kRegionBytes);
      return false;
    }
    m_spares.push_back(const_cast<char*>(region));
    return true;
  }

 private:
  CMutex m_lock;
  std::vector<void*> m_regions GUARDED_BY(m_lock);
  size_t m_used GUARDED_BY(m_lock) = kPerRegion;  // entries handed out of the newest region
  T* m_free GUARDED_BY(m_lock) = nullptr;         // given-back entries, linked through next
  std::vector<void*> m_spares GUARDED_BY(m_lock);  // regions touched ahead (PrepareSpare)
};

}  // namespace QEL
