// Expression-filtered history queries of the history store.
#include "server/storage/history/his_exp.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base_util.h"
#include "common/result_codes.h"
#include "common/safe_lock.h"
#include "common/tag_record.h"
#include "server/storage/history/his_stat.h"
#include "server/storage/history/his_step.h"
#include "server/storage/history/his_walk.h"
#include "server/storage/volume/tag_name_idx.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/history/his_store.h"

namespace {

bool HasText(const char* expr) { return expr != nullptr && expr[0] != '\0'; }

// The values of the referenced tags at one instant, in slot order (the
// order of CXE_TokenExp::ListTags, which Evaluate asks by).
class SlotValues final : public IExpTagSource {
 public:
  SlotValues(const CBaseVal* vals, int n) : m_vals(vals), m_n(n) {}
  bool TagValue(int index, CXE_Value& value, CXE_Value& quality) override {
    if (index < 0 || index >= m_n) return false;
    value = ExpBindValue(m_vals[index]);
    quality = ExpBindQuality(m_vals[index]);
    return true;
  }

 private:
  const CBaseVal* m_vals;
  int m_n;
};

// The filter as the statistics' sample test.
class FilterKeep final : public IHisSampleFilter {
 public:
  FilterKeep(CHisStore& vs, CHisExpFilter& f, QelTime t1) : m_vs(vs), m_f(f), m_t1(t1) {}
  // Called back from a walk the filtered operation runs under the lock (the
  // analysis checks the body, not the walk's virtual call).
  bool Keep(const CBaseVal& s) override REQUIRES(m_vs.VolLock()) { return m_f.Pass(m_vs, s, m_t1); }

 private:
  CHisStore& m_vs;
  CHisExpFilter& m_f;
  QelTime m_t1;
};

}  // namespace

// ---- binding ----------------------------------------------------------------------------

CXE_Value ExpBindValue(const CBaseVal& s) {
  switch (s.type) {
    case VT_FLOAT32:
      return CXE_Value::Double(static_cast<double>(s.value.f32));
    case VT_FLOAT64:
      return CXE_Value::Double(s.value.f64);
    case VT_DIGITAL:
    case VT_INT32:
      return CXE_Value::Int(s.value.i32);
    case VT_INT64:
      return CXE_Value::Int(
          static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s.value.i64))));
    default:
      return CXE_Value::Int(0);
  }
}

CXE_Value ExpBindQuality(const CBaseVal& s) {
  return CXE_Value::Int(static_cast<int8_t>(s.quality));
}

// ---- referenced tags --------------------------------------------------------------------

bool ExpTagSlot::ValueAt(CHisStore& vs, QelTime t, QelTime t1, CBaseVal& out) {
  if (count == 0 || cache[count - 1].time < t) {
    if (exhausted) return false;
    Load(vs, t, t1);
  }
  return ValueInArray(cache, count, t, out);
}

void ExpTagSlot::Load(CHisStore& vs, QelTime t, QelTime t1) {
  // The load starts at t led by the newest sample before t, found by the
  // walk itself: the samples between the old cache's end and t are not
  // skipped, so t interpolates between its true neighbours.
  int n = 0;
  const HisRead rc = vs.ReadCacheSamples(tagId, t, t1, cache, kCacheSize, &n, true);
  count = rc == kHisOk ? n : 0;
  // An instant outside the valid range says nothing about later ones.
  if (rc == kHisBadTime) return;
  if (rc != kHisOk || n < kCacheSize) exhausted = true;
}

HisRead CHisStore::ReadCacheSamples(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal* out,
                                  int capacity, int* count, bool with_before) {
  if (count != nullptr) *count = 0;
  if (!HisRangeOk(t0, t1)) return kHisBadTime;
  if (out == nullptr || capacity <= 0) return kHisFail;
  CHisStoreWalk walk(*this, HisWalkRange(tag_id, t0, t1, with_before));
  if (!walk) return kHisFail;
  int n = 0;
  CBaseVal s;
  // The first sample at or after t1 is the right neighbour of the last
  // instants before t1; nothing later is needed.
  while (n < capacity && walk.Next(s)) {
    out[n++] = s;
    if (s.time >= t1) break;
  }
  LogHisDamage(*this, tag_id, walk.Walker());
  if (count != nullptr) *count = n;
  return n > 0 ? kHisOk : kHisNoData;
}

// ---- the filter ---------------------------------------------------------------------------

HisQuery CHisExpFilter::Prepare(CTagNameIdx* idx, const char* text) {
  m_active = false;
  m_nslots = 0;
  m_slots.reset();
  if (!HasText(text)) return HisQuery::kOk;
  if (m_exp.Parse(text) != CXE_OK) return HisQuery::kBadExpr;

  char names[kExpMaxTags][CXE_TokenExp::kTagSlot];
  const int n = m_exp.ListTags(names, kExpMaxTags);
  if (n == CXE_TokenExp::kListTooMany) return HisQuery::kTooManyTags;
  // A name too long for the slot cannot be a tag's name.
  if (n < 0) return HisQuery::kUnknownTag;
  uint32_t ids[kExpMaxTags] = {};
  for (int i = 0; i < n; ++i) {
    t_qeltag def;
    if (idx == nullptr || !idx->GetAttr(names[i], def) || !IsNumericType(def.type) || def.id == 0) {
      return HisQuery::kUnknownTag;
    }
    ids[i] = def.id;
  }
  if (n > 0) {
    // About 48 KB per referenced tag: the heap, not a worker's stack.
    m_slots.reset(new (std::nothrow) ExpTagSlot[static_cast<size_t>(n)]);
    if (!m_slots) return HisQuery::kFailed;
    for (int i = 0; i < n; ++i) {
      ExpTagSlot& slot = m_slots[static_cast<size_t>(i)];
      slot.tagId = ids[i];
      std::memcpy(slot.name, names[i], sizeof slot.name);
    }
  }
  m_nslots = n;
  m_active = true;
  return HisQuery::kOk;
}

bool CHisExpFilter::Pass(CHisStore& vs, const CBaseVal& cand, QelTime t1) {
  if (!m_active) return true;
  return vs.EvalFilter(m_exp, m_slots.get(), m_nslots, cand, cand.time, t1);
}

bool CHisStore::EvalFilter(CXE_TokenExp& filter, ExpTagSlot* slots, int nslots, const CBaseVal& cand,
                         QelTime t, QelTime t1) {
  if (nslots < 0 || nslots > kExpMaxTags || (nslots > 0 && slots == nullptr)) return false;
  filter.SetVar(nullptr, ExpBindValue(cand), ExpBindQuality(cand));
  CBaseVal vals[kExpMaxTags];
  for (int i = 0; i < nslots; ++i) {
    if (!slots[i].ValueAt(*this, t, t1, vals[i])) return false;
  }
  SlotValues source(vals, nslots);
  CXE_Value result;
  if (filter.Evaluate(&result, source) != CXE_OK) return false;
  return CXE_IsTrue(result);
}

// ---- queries ------------------------------------------------------------------------------

HisQuery CHisStore::QueryHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, QelTime step,
                              CBaseVal* out, int capacity, int* count) {
  if (count != nullptr) *count = 0;
  if (!HisRangeOk(t0, t1)) return HisQuery::kBadTime;
  QEL::CSafeLock lock(&m_vs.m_lock);
  if (!MainVol().IsOpen()) return HisQuery::kFailed;
  const bool filtered = HasText(expr);
  if (step != 0) {
    return filtered ? QueryStepHisExp(tag_id, expr, t0, t1, step, out, capacity, count)
                    : QueryOutcome(ReadStepHis(tag_id, t0, t1, step, out, capacity, count));
  }
  return filtered ? QueryRawHisExp(tag_id, expr, t0, t1, out, capacity, count)
                  : QueryOutcome(ReadRawHis(tag_id, t0, t1, out, capacity, count));
}

HisQuery CHisStore::QueryRawHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1,
                                 CBaseVal* out, int capacity, int* count) {
  if (count != nullptr) *count = 0;
  if (!HisRangeOk(t0, t1)) return HisQuery::kBadTime;
  CHisExpFilter filter;
  const HisQuery prc = filter.Prepare(TagIdx(), expr);
  if (prc != HisQuery::kOk) return prc;
  if (out == nullptr || capacity <= 0) return HisQuery::kFailed;
  FilterKeep keep(*this, filter, t1);
  return QueryOutcome(ReadHisRange(*this, tag_id, t0, t1, &keep, out, capacity, count));
}

HisQuery CHisStore::QueryStepHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1,
                                  QelTime step, CBaseVal* out, int capacity, int* count) {
  if (count != nullptr) *count = 0;
  if (!HisRangeOk(t0, t1) || step <= 0) return HisQuery::kBadTime;
  CHisExpFilter filter;
  const HisQuery prc = filter.Prepare(TagIdx(), expr);
  if (prc != HisQuery::kOk) return prc;
  const CHisStepGrid grid(t0, t1, step);
  if (filter.Active() && grid.Points() > kExpStepGridMax) return HisQuery::kBadTime;
  if (out == nullptr || capacity <= 0) return HisQuery::kFailed;
  FilterKeep keep(*this, filter, t1);
  return QueryOutcome(ReadHisSteps(*this, tag_id, grid, &keep, out, capacity, count));
}

// ---- hold time and statistics -------------------------------------------------------------

HisQuery CHisStore::CountHisExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, int64_t* hold,
                              int* count) {
  if (hold != nullptr) *hold = 0;
  if (count != nullptr) *count = 0;
  if (!HisRangeOk(t0, t1)) return HisQuery::kBadTime;
  QEL::CSafeLock lock(&m_vs.m_lock);
  if (!MainVol().IsOpen()) return HisQuery::kFailed;
  CHisExpFilter filter;
  const HisQuery prc = filter.Prepare(TagIdx(), expr);
  if (prc != HisQuery::kOk) return prc;
  // The walk is led by the sample in force at t0.
  CHisStoreWalk walk(*this, HisWalkRange(tag_id, t0, t1, true));
  if (!walk) return HisQuery::kFailed;

  // A passing sample holds from its own time until the next sample's.
  int64_t held = 0;
  int passed = 0;
  bool have_p = false;
  CBaseVal p{};
  bool first = true;
  bool have_h = false;
  QelTime h = 0;
  bool reached_end = false;  // met a sample at or after t1
  CBaseVal s;
  while (walk.Next(s)) {
    if (s.time < t0) {
      p = s;
      have_p = true;
      continue;
    }
    if (s.time >= t1) {
      reached_end = true;
      break;
    }
    if (first) {
      first = false;
      if (have_p && filter.Pass(*this, p, t1)) held += s.time - t0;
    } else if (have_h) {
      held += s.time - h;
    }
    if (filter.Pass(*this, s, t1)) {
      ++passed;
      h = s.time;
      have_h = true;
    } else {
      have_h = false;
    }
  }
  if (have_h) {
    if (reached_end || walk.Walker().PassedHorizon()) {
      held += t1 - h;
    } else {
      // The last passing sample still holds, but only up to the present;
      // a sample dated in the future has not begun to hold yet.
      held += std::max<int64_t>(0, std::min(NowTenths(), t1) - h);
    }
  }
  LogHisDamage(*this, tag_id, walk.Walker());
  if (hold != nullptr) *hold = held;
  if (count != nullptr) *count = passed;
  return passed > 0 ? HisQuery::kOk : HisQuery::kNoData;
}

HisQuery CHisStore::GetHisSumExp(uint32_t tag_id, const char* expr, QelTime t0, QelTime t1, CBaseVal& min,
                               CBaseVal& max, double& average, double& sum, int& count) {
  min = CBaseVal{};
  max = CBaseVal{};
  average = 0.0;
  sum = 0.0;
  count = 0;
  if (!HisRangeOk(t0, t1)) return HisQuery::kBadTime;
  QEL::CSafeLock lock(&m_vs.m_lock);
  CHisExpFilter filter;
  const HisQuery prc = filter.Prepare(TagIdx(), expr);
  if (prc != HisQuery::kOk) return prc;
  FilterKeep keep(*this, filter, t1);
  HisSumAcc acc;
  const HisRead rc = SumHisSamples(*this, tag_id, t0, t1, filter.Active() ? &keep : nullptr, acc);
  if (rc != kHisOk) return QueryOutcome(rc);
  if (acc.count == 0) return HisQuery::kNoData;
  min = acc.min;
  max = acc.max;
  sum = acc.sum;
  count = acc.count;
  average = acc.Average();
  return HisQuery::kOk;
}
