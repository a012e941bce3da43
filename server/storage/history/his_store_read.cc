// History reads of the history store: raw and stepped range reads of one tag,
// the value of many tags at one instant, and the stored sample next to or
// in force at an instant. Range reads are the shared range and step reads
// (his_step.h) over the one walker (his_walk.h); the point reads locate the
// instant in one month's chain.
#include <cstring>

#include "common/safe_lock.h"
#include "server/storage/history/his_step.h"
#include "server/storage/history/his_walk.h"
#include "server/storage/realtime/real_tag_tab.h"
#include "server/storage/history/his_store.h"

namespace {

// A batch record without a value: its other fields mean nothing.
void MarkNoValue(CBaseVal& r) {
  std::memset(&r, 0, sizeof r);
  r.quality = 2;
}

}  // namespace

// ---- range reads --------------------------------------------------------------------

HisRead CHisStore::ReadHis(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step, uint32_t /*mode*/,
                         CBaseVal* out, int capacity, int* count, bool* last_pending) {
  if (count != nullptr) *count = 0;
  if (last_pending != nullptr) *last_pending = false;
  QEL::CSafeLock lock(&m_vs.m_lock);
  if (!MainVol().IsOpen()) return kHisFail;
  return step == 0 ? ReadRawHis(tag_id, t0, t1, out, capacity, count, last_pending)
                   : ReadStepHis(tag_id, t0, t1, step, out, capacity, count);
}

HisRead CHisStore::ReadRawHis(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal* out, int capacity,
                            int* count, bool* last_pending) {
  if (count != nullptr) *count = 0;
  if (last_pending != nullptr) *last_pending = false;
  if (!HisRangeOk(t0, t1)) return kHisBadTime;
  if (out == nullptr || capacity <= 0) return kHisFail;
  return ReadHisRange(*this, tag_id, t0, t1, nullptr, out, capacity, count, last_pending);
}

HisRead CHisStore::ReadStepHis(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step, CBaseVal* out,
                             int capacity, int* count) {
  if (count != nullptr) *count = 0;
  if (!HisRangeOk(t0, t1) || step <= 0) return kHisBadTime;
  if (out == nullptr || capacity <= 0) return kHisFail;
  return ReadHisSteps(*this, tag_id, CHisStepGrid(t0, t1, step), nullptr, out, capacity, count);
}

// ---- batch reads at one instant --------------------------------------------------------

HisRead CHisStore::ReadHis_EX(const uint32_t* ids, QelTime t, CBaseVal* out, int n) {
  if (!HisTimeOk(t)) return kHisBadTime;
  if (n <= 0) return kHisOk;
  if (ids == nullptr || out == nullptr) return kHisFail;
  QEL::CSafeLock lock(&m_vs.m_lock);
  const uint32_t month = MonthOf(t);
  // At the start of a month its volume may not exist yet while the real-time
  // table already holds the month's samples, so a missing volume still
  // answers from there.
  const bool have_vol = GetDataVol(month, false) != nullptr;
  int answered = 0;
  for (int i = 0; i < n; ++i) {
    // Asked again per tag: an earlier tag's lookups may have closed it.
    CVolData* vol = have_vol ? GetDataVol(month, false) : nullptr;
    if (ValueAt(vol, ids[i], out[i], t) == kHisOk) {
      ++answered;
    } else {
      MarkNoValue(out[i]);
    }
  }
  return (have_vol || answered > 0) ? kHisOk : kHisNoData;
}

HisRead CHisStore::ReadOrigHis(const uint32_t* ids, QelTime t, CBaseVal* out, int n, uint32_t mode) {
  if (!HisTimeOk(t)) return kHisBadTime;
  if (n <= 0) return kHisOk;
  if (ids == nullptr || out == nullptr) return kHisFail;
  QEL::CSafeLock lock(&m_vs.m_lock);
  for (int i = 0; i < n; ++i) {
    const HisRead rc = mode == 1 ? NextSampleAt(ids[i], out[i], t) : SampleInForce(ids[i], out[i], t);
    if (rc != kHisOk) MarkNoValue(out[i]);
  }
  return kHisOk;
}

// ---- point reads (caller holds the lock) ---------------------------------------------

HisRead CHisStore::ValueAt(CVolData* vol, uint32_t tag_id, CBaseVal& out, QelTime t) {
  if (tag_id == 0) return kHisNoData;
  if (RealTab() != nullptr && RealTab()->ValueAtTime(tag_id, out, t, nullptr)) return kHisOk;
  CHisPagePool::Lease lease = TakePageBuf();
  if (!lease) return kHisFail;
  CHisPageBuf& buf = *lease;
  const uint32_t month = MonthOf(t);

  HisChainSpot spot;
  if (vol != nullptr) FindChainSpot(*vol, buf, tag_id, t, spot);
  switch (spot.kind) {
    case HisChainSpot::kDamaged:
      return kHisNoData;

    case HisChainSpot::kNone: {
      // Nothing stored this month (its volume may not even exist yet): the
      // real-time table goes on from the newest sample of the month before.
      CBaseVal before;
      CVolData* pv = GetDataVol(PrevMonth(month), false);
      if (RealTab() != nullptr && pv != nullptr && LastSampleOfMonth(*pv, buf, tag_id, before) &&
          RealTab()->ValueAtTime(tag_id, out, t, &before)) {
        return kHisOk;
      }
      return kHisNoData;
    }

    case HisChainSpot::kWithin: {
      if (!buf.Unpack()) return kHisNoData;
      CBaseVal prev{};
      return buf.ValueInPage(t, prev, out) ? kHisOk : kHisNoData;
    }

    case HisChainSpot::kBefore: {
      CBaseVal earlier;
      if (spot.prevPage != kNoPage) {
        if (!LastSampleOfHisPage(*vol, buf, spot.prevPage, tag_id, earlier)) return kHisNoData;
      } else {
        CVolData* pv = GetDataVol(PrevMonth(month), false);
        if (pv == nullptr || !LastSampleOfMonth(*pv, buf, tag_id, earlier)) return kHisNoData;
        // Opening the month before may have closed this month's volume.
        vol = GetDataVol(month, false);
        if (vol == nullptr) return kHisNoData;
      }
      if (vol->ReadPage(spot.page, buf.Page(), true) != 0 || !buf.Check(tag_id) || !buf.Unpack() ||
          buf.Count() <= 0) {
        return kHisNoData;
      }
      return InterpolateAt(t, earlier, buf.Samples()[0], out) ? kHisOk : kHisNoData;
    }

    case HisChainSpot::kAfterAll: {
      CBaseVal last;
      if (!LastSampleOfHisPage(*vol, buf, spot.page, tag_id, last)) return kHisNoData;
      CBaseVal next;
      CVolData* nv = GetDataVol(NextMonth(month), false);
      if (nv != nullptr && FirstSampleOfMonth(*nv, buf, tag_id, next) &&
          InterpolateAt(t, last, next, out)) {
        return kHisOk;
      }
      if (RealTab() != nullptr && RealTab()->ValueAtTime(tag_id, out, t, &last)) return kHisOk;
      return kHisNoData;
    }
  }
  return kHisNoData;
}

HisRead CHisStore::NextSampleAt(uint32_t tag_id, CBaseVal& out, QelTime t) {
  if (tag_id == 0) return kHisNoData;
  CHisStoreWalk walk(*this, HisWalkOnwards(tag_id, t));
  if (!walk) return kHisFail;
  return walk.Next(out) ? kHisOk : kHisNoData;
}

HisRead CHisStore::SampleInForce(uint32_t tag_id, CBaseVal& out, QelTime t) {
  if (tag_id == 0) return kHisNoData;
  CHisStoreSource src(*this);
  {
    CBaseVal pend[kHisPendingMax];
    const int np = src.Pending(tag_id, pend, kHisPendingMax, false);
    for (int i = np - 1; i >= 0; --i) {
      if (pend[i].time <= t) {
        out = pend[i];
        return kHisOk;
      }
    }
  }
  CHisPagePool::Lease lease = TakePageBuf();
  if (!lease) return kHisFail;
  CHisPageBuf& buf = *lease;
  const uint32_t month = MonthOf(t);

  HisChainSpot spot;
  if (CVolData* vol = GetDataVol(month, false)) {
    FindChainSpot(*vol, buf, tag_id, t, spot);
    switch (spot.kind) {
      case HisChainSpot::kDamaged:
        return kHisNoData;
      case HisChainSpot::kWithin: {
        if (!buf.Unpack() || buf.Count() <= 0) return kHisNoData;
        const CBaseVal& s = buf.Samples()[buf.FindFloor(t)];
        if (s.time > t) return kHisNoData;
        out = s;
        return kHisOk;
      }
      case HisChainSpot::kAfterAll:
        return LastSampleOfHisPage(*vol, buf, spot.page, tag_id, out) ? kHisOk : kHisNoData;
      case HisChainSpot::kBefore:
        if (spot.prevPage != kNoPage) {
          return LastSampleOfHisPage(*vol, buf, spot.prevPage, tag_id, out) ? kHisOk : kHisNoData;
        }
        break;
      case HisChainSpot::kNone:
        break;
    }
  }
  // Nothing in force within t's month: the newest sample of the months
  // before it, down to the oldest catalogued one.
  const uint32_t oldest = OldestMonth();
  for (uint32_t m = PrevMonth(month); oldest != 0 && m >= oldest && IsMonthNumber(m);
       m = PrevMonth(m)) {
    CVolData* vol = GetDataVol(m, false);
    if (vol != nullptr && LastSampleOfMonth(*vol, buf, tag_id, out)) return kHisOk;
  }
  return kHisNoData;
}

bool CHisStore::FirstSampleInMonth(uint32_t month, CBaseVal& out, uint32_t tag_id) {
  CHisPagePool::Lease buf = TakePageBuf();
  if (!buf) return false;
  CVolData* vol = GetDataVol(month, false);
  return vol != nullptr && FirstSampleOfMonth(*vol, *buf, tag_id, out);
}

bool CHisStore::LastSampleInMonth(uint32_t month, CBaseVal& out, uint32_t tag_id) {
  CHisPagePool::Lease buf = TakePageBuf();
  if (!buf) return false;
  CVolData* vol = GetDataVol(month, false);
  return vol != nullptr && LastSampleOfMonth(*vol, *buf, tag_id, out);
}
