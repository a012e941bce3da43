// Private anonymous memory regions advised onto huge pages where the system
// grants them. Memory is committed only as it is first touched, so a large
// region costs nothing until it fills; touched, it costs one fault per 2 MB
// instead of one per 4 KB page, which on virtual machines with software page
// tables is most of the price of memory used for the first time. Without
// huge page support the region simply stays on small pages.
#pragma once

#include <sys/mman.h>

#include <cstddef>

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

}  // namespace QEL
