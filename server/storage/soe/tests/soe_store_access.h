// The SOE store's page allocation, for tests that take pages by hand: each
// step runs under the store's own lock, as the store's writers take it (so
// the thread-safety analysis can see it is held).
#pragma once

#include <cstdint>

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
};
