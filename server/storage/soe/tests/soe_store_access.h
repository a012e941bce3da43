// The SOE store's page allocation and inner state, for tests that take pages
// by hand or look at the bitmap, index and counters: each step runs under the
// store's own lock, as the store's writers take it (so the thread-safety
// analysis can see it is held).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/safe_lock.h"
#include "server/storage/soe/soe_store.h"

struct SoeStoreTestAccess {
  static uint32_t AllocPage(CSrv_Soe& s) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    return s.AllocPage();
  }
  static void ReleasePage(CSrv_Soe& s, uint32_t page) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    s.ReleasePage(page);
  }
  static bool PageInUse(CSrv_Soe& s, uint32_t page) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    return s.PageInUse(page);
  }
  static uint32_t PageCountNow(CSrv_Soe& s) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    return s.m_pageCount;
  }
  // Where the next page search starts.
  static uint32_t Hint(CSrv_Soe& s) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    return s.m_hint;
  }
  // Record pages reported as damaged since the volume was opened.
  static size_t DamagedPages(CSrv_Soe& s) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    return s.m_damaged.size();
  }
  // fn(const SoeIndex&) under the store's lock; its result by value.
  template <class Fn>
  static auto WithIndex(CSrv_Soe& s, Fn&& fn) EXCLUDES(s.m_lock) {
    QEL::CSafeLock lock(&s.m_lock);
    return fn(std::as_const(s.m_index));
  }
};
