// The history store's inner steps, for tests that take them by hand under
// the store's own lock (so the thread-safety analysis can see it is held).
#pragma once

#include <cstddef>

#include "common/safe_lock.h"
#include "server/storage/history/his_store.h"

struct HisStoreTestAccess {
  static CHisPagePool::Lease TakePageBuf(CHisStore& hs) REQUIRES(hs.VolLock()) { return hs.TakePageBuf(); }
  // Page buffers lent out of the volume set's pool.
  static int PageBufDepth(CHisStore& hs) REQUIRES(hs.VolLock()) { return hs.m_vs.PageBufDepth(); }
  // Requests queued for the group writer and not yet taken.
  static size_t Queued(CHisStore& hs) EXCLUDES(hs.m_groupMu) {
    QEL::CSafeLock g(&hs.m_groupMu);
    return hs.m_groupQueue.size();
  }
};
