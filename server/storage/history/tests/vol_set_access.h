// The tests' way to the volume set's internals, which in the server only
// the history store reaches: the data volume of a month, the main volume
// and the work-buffer pools, each under the volume-set lock
// (CVolSet::ReadScope).
#pragma once

#include <cstdint>

#include "server/storage/history/vol_set.h"

struct VolSetTestAccess {
  static CVolData* GetDataVol(CVolSet& vs, uint32_t month, bool create) REQUIRES(vs.VolLock()) {
    return vs.GetDataVol(month, create);
  }
  static CVolDb& MainVol(CVolSet& vs) REQUIRES(vs.VolLock()) { return vs.MainVol(); }
  static CHisPagePool::Lease TakePageBuf(CVolSet& vs) REQUIRES(vs.VolLock()) { return vs.TakePageBuf(); }
  static CHisVarPool::Lease TakeVarBuf(CVolSet& vs) REQUIRES(vs.VolLock()) { return vs.TakeVarBuf(); }
};
