// History statistics and switch counts of the history store.
#include "server/storage/history/his_stat.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/safe_lock.h"
#include "server/log/srv_log.h"
#include "server/storage/history/his_walk.h"
#include "server/storage/realtime/value_convert.h"
#include "server/storage/history/his_store.h"

namespace {

bool IsIntegerType(uint8_t type) {
  return type == VT_DIGITAL || type == VT_INT32 || type == VT_INT64;
}

// The value as a 64-bit integer, for comparisons with an integer extreme.
int64_t SampleInteger(const CBaseVal& s) {
  switch (s.type) {
    case VT_DIGITAL:
    case VT_INT32:
      return s.value.i32;
    case VT_INT64:
      return s.value.i64;
    case VT_FLOAT32:
      return SaturateToInt64(static_cast<double>(s.value.f32));
    case VT_FLOAT64:
      return SaturateToInt64(s.value.f64);
    default:
      return 0;
  }
}

// Whether s is greater (sign 1) or smaller (sign -1) than the held extreme,
// compared the way the held extreme's type asks for.
bool Beyond(const CBaseVal& s, const CBaseVal& held, int sign) {
  if (IsIntegerType(held.type)) {
    const int64_t a = SampleInteger(s);
    const int64_t b = SampleInteger(held);
    return sign > 0 ? a > b : a < b;
  }
  const double a = HisSampleNumber(s);
  const double b = HisSampleNumber(held);
  return sign > 0 ? a > b : a < b;
}

QelTime SaturatingAdd(QelTime a, QelTime b) {
  QelTime r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<QelTime>::max() : r;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------

double HisSampleNumber(const CBaseVal& s) {
  switch (s.type) {
    case VT_DIGITAL:
    case VT_INT32:
      return static_cast<double>(s.value.i32);
    case VT_FLOAT32:
      return static_cast<double>(s.value.f32);
    case VT_INT64:
      return static_cast<double>(s.value.i64);
    case VT_FLOAT64:
      return s.value.f64;
    default:
      return 0.0;
  }
}

int32_t HisSwitchValue(const CBaseVal& s) {
  switch (s.type) {
    case VT_DIGITAL:
    case VT_INT32:
      return s.value.i32;
    case VT_INT64:
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s.value.i64)));
    case VT_FLOAT32:
      return SaturateToInt32(static_cast<double>(s.value.f32));
    case VT_FLOAT64:
      return SaturateToInt32(s.value.f64);
    default:
      return 0;
  }
}

void HisSumAcc::Add(const CBaseVal& s) {
  if (count == 0) {
    min = s;
    max = s;
  } else {
    if (Beyond(s, max, 1)) max = s;
    if (Beyond(s, min, -1)) min = s;
  }
  sum += HisSampleNumber(s);
  ++count;
}

void LogHisDamage(CHisStore& vs, uint32_t tag_id, const CHisWalker& walk) {
  if (walk.Damaged() > 0 && vs.Log() != nullptr) {
    vs.Log()->AddLog("history of tag %u: %d damaged page(s) skipped, first %u in month %u", tag_id,
                     walk.Damaged(), walk.DamagedPage(), walk.DamagedMonth());
  }
}

HisRead SumHisSamples(CHisStore& vs, uint32_t tag_id, QelTime t0, QelTime t1, IHisSampleFilter* keep,
                      HisSumAcc& acc) {
  CHisStoreWalk walk(vs, HisWalkRange(tag_id, t0, t1));
  if (!walk) return kHisFail;
  CBaseVal s;
  while (walk.Next(s) && s.time < t1) {
    if (keep == nullptr || keep->Keep(s)) acc.Add(s);
  }
  LogHisDamage(vs, tag_id, walk.Walker());
  return kHisOk;
}

// ---- range statistics -------------------------------------------------------------------

HisRead CHisStore::GetHisSum(uint32_t tag_id, QelTime t0, QelTime t1, CBaseVal& min, CBaseVal& max,
                           double& average, double& sum, int& count) {
  // The filtered statistics without a filter text: every sample counts.
  return ReadOutcome(GetHisSumExp(tag_id, nullptr, t0, t1, min, max, average, sum, count));
}

// ---- interval statistics ----------------------------------------------------------------

HisRead CHisStore::GetHisSum_EX(uint32_t tag_id, QelTime t0, QelTime t1, QelTime step,
                              std::vector<uint8_t>& reply) {
  if (reply.capacity() > kHisSumKeepCapacity) {
    std::vector<uint8_t>().swap(reply);
  } else {
    reply.clear();
  }
  if (!HisRangeOk(t0, t1) || step < kHisSumMinStep || t1 == t0) return kHisBadTime;

  // Only the first kHisSumMaxRecords intervals are reported, so the range
  // is cut at the end of the last of them: nothing behind it is read.
  const QelTime span = t1 - t0;
  int64_t n = span / step + (span % step != 0 ? 1 : 0);
  if (n > kHisSumMaxRecords) {
    n = kHisSumMaxRecords;
    t1 = t0 + kHisSumMaxRecords * step;  // below the old t1, so no overflow
  }

  QEL::CSafeLock lock(&m_vs.m_lock);
  CHisStoreWalk walk(*this, HisWalkRange(tag_id, t0, t1));
  if (!walk) return kHisFail;

  // The intervals are built in the reply itself: it is the handler's
  // buffer, reused from call to call, so nothing is allocated per call once
  // it has grown and nothing large sits on a worker's stack.
  const size_t rec = sizeof(HisSumRecord);
  reply.assign(static_cast<size_t>(n) * rec, 0);
  for (int64_t k = 0; k < n; ++k) {
    HisSumRecord r{};
    r.start = t0 + k * step;
    r.end = SaturatingAdd(r.start, step);
    std::memcpy(reply.data() + static_cast<size_t>(k) * rec, &r, rec);
  }
  // Samples come in time order, so one interval is filled at a time and
  // written out when the next one begins.
  int64_t cur = -1;
  HisSumAcc acc;
  auto flush = [&]() {
    if (cur < 0 || acc.count == 0) return;
    HisSumRecord r;
    uint8_t* at = reply.data() + static_cast<size_t>(cur) * rec;
    std::memcpy(&r, at, rec);
    r.count = acc.count;
    r.average = acc.Average();
    r.sum = acc.sum;
    r.min = acc.min;
    r.max = acc.max;
    std::memcpy(at, &r, rec);
  };

  CBaseVal s;
  // A sample on an interval boundary belongs to the interval it starts.
  while (walk.Next(s) && s.time < t1) {
    const int64_t k = std::min<int64_t>((s.time - t0) / step, n - 1);
    if (k != cur) {
      flush();
      acc = HisSumAcc{};
      cur = k;
    }
    acc.Add(s);
  }
  flush();
  LogHisDamage(*this, tag_id, walk.Walker());
  return kHisOk;
}

// ---- switch counts ------------------------------------------------------------------------

HisRead CHisStore::CountKstAct(uint32_t tag_id, QelTime t0, QelTime t1, int32_t value_a, int32_t value_b,
                             int* to_b, int* to_a) {
  if (to_b != nullptr) *to_b = 0;
  if (to_a != nullptr) *to_a = 0;
  if (!HisRangeOk(t0, t1)) return kHisBadTime;
  QEL::CSafeLock lock(&m_vs.m_lock);
  if (!MainVol().IsOpen()) return kHisFail;
  // The value in force at t0, from this month's pages or the month before,
  // decides whether the first sample of the range is a switch.
  CHisStoreWalk walk(*this, HisWalkRange(tag_id, t0, t1, true));
  if (!walk) return kHisFail;

  // -1 stands for "no previous value".
  int32_t prev = -1;
  bool seen = false;  // a sample of the range was met
  int count_a = 0;
  int count_b = 0;
  CBaseVal s;
  while (walk.Next(s)) {
    const int32_t v = HisSwitchValue(s);
    if (s.time < t0) {
      prev = v;
      continue;
    }
    if (s.time >= t1) break;
    if ((prev != -1 || seen) && v != prev) {
      if (v == value_a) {
        ++count_a;
      } else if (v == value_b) {
        ++count_b;
      }
    }
    prev = v;
    seen = true;
  }
  LogHisDamage(*this, tag_id, walk.Walker());
  if (to_b != nullptr) *to_b = count_b;
  if (to_a != nullptr) *to_a = count_a;
  return seen ? kHisOk : kHisNoData;
}
