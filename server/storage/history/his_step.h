// Range and step reads over the shared walk (his_walk.h): the bodies that
// the plain reads of the history store (ReadRawHis, ReadStepHis) and the
// expression-filtered queries (his_exp.h) have in common. A filtered query
// is the plain read with a sample test: every value the plain read would
// give is offered to the test and kept only when it passes.
//
// Everything here runs under the volume-set lock.
#pragma once

#include <cstdint>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "server/storage/history/his_store.h"

class IHisSampleFilter;

// The grid of a step read: t0 + k * step below t1 (step > 0).
class CHisStepGrid {
 public:
  CHisStepGrid(QelTime t0, QelTime t1, QelTime step)
      : m_t0(t0), m_t1(t1), m_step(step), m_kmax(t1 > t0 ? (t1 - t0 - 1) / step : -1) {}
  QelTime Begin() const { return m_t0; }
  QelTime End() const { return m_t1; }
  int64_t Points() const { return m_kmax + 1; }
  // The first grid point; t1 for an empty grid.
  QelTime First() const { return m_kmax >= 0 ? m_t0 : m_t1; }
  // True for a grid point (x >= t0).
  bool On(QelTime x) const { return x < m_t1 && (x - m_t0) % m_step == 0; }
  // The first grid point later than x (x >= t0); t1 when none is left. The
  // products stay below t1 - t0, so a huge step cannot overflow.
  QelTime After(QelTime x) const {
    const QelTime k = (x - m_t0) / m_step + 1;
    return k <= m_kmax ? m_t0 + k * m_step : m_t1;
  }

 private:
  QelTime m_t0, m_t1, m_step, m_kmax;
};

// The tag's samples with t0 <= time < t1 that `keep` accepts (every one
// with null), at most `capacity` of them, into out; *count (when given)
// receives how many. The caller holds the lock and has checked the times,
// out and capacity. kHisOk, kHisNoData when none, kHisFail when no page
// work buffer is free. Damaged pages passed over are logged.
// With `last_pending`, whether the last sample out came from the real-time
// table's pending samples.
HisRead ReadHisRange(CHisStore& vs, uint32_t tag_id, QelTime t0, QelTime t1, IHisSampleFilter* keep,
                     CBaseVal* out, int capacity, int* count, bool* last_pending = nullptr)
    REQUIRES(vs.VolLock());

// The tag's values on the grid that `keep` accepts, at most `capacity`:
// a grid point on a stored sample is that sample, one between two samples
// their interpolation; before the tag's first sample nothing is known.
// Same preconditions and results as ReadHisRange.
HisRead ReadHisSteps(CHisStore& vs, uint32_t tag_id, const CHisStepGrid& grid, IHisSampleFilter* keep,
                     CBaseVal* out, int capacity, int* count) REQUIRES(vs.VolLock());
