// The one rule by which the value and backup commands decide, when a sample
// arrives, whether the history store can take it.
#pragma once

#include "common/qel_types.h"
#include "server/storage/history/vol_set.h"

// Whether the history store has a place for a sample of time t, asked once
// per month of a request: a sample the store cannot place (a month far ahead
// of the clock, an OFFLINE volume) is refused with RC_BAD_TIME when it
// arrives, instead of being acknowledged, taken as the tag's current value
// and dropped when it is handed out.
class HisPlaceCheck {
 public:
  explicit HisPlaceCheck(CVolSet& vs) : m_vs(vs) {}
  bool operator()(QelTime t) {
    if (t < kQelTimeMin || t > kQelTimeMax) return false;
    if (t < m_begin || t >= m_end) {
      const uint32_t month = CVolSet::MonthOf(t);
      m_begin = CVolSet::MonthBegin(month);
      m_end = CVolSet::MonthBegin(CVolSet::NextMonth(month));
      m_ok = m_vs.CanPlace(t);
    }
    return m_ok;
  }

 private:
  CVolSet& m_vs;
  QelTime m_begin = 0;
  QelTime m_end = 0;  // empty range: nothing asked yet
  bool m_ok = false;
};
