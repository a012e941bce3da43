// History statistics: minimum, maximum, average, sum and count of a tag's
// samples over a range (CHisStore::GetHisSum) or per step interval
// (CHisStore::GetHisSum_EX), and the switch actions of a two-state tag
// (CHisStore::CountKstAct). The operations are CHisStore members declared in
// his_store.h; their bodies and the helpers below live in his_stat.cc.
//
// Every statistic reads the tag's history through the one shared walk
// (his_walk.h): stored samples month by month, then the samples still
// waiting in the real-time table. Ranges are half-open (t0 <= time < t1)
// and the quality byte is not looked at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/his_sum_record.h"
#include "common/qel_types.h"
#include "common/value_records.h"
#include "server/storage/history/his_store.h"

class CHisWalker;

// ---- the interval record ------------------------------------------------------

// The interval record (HisSumRecord) is shared with the client library.

// Intervals one GetHisSum_EX call reports at most; a longer range is cut to
// this many steps (and nothing behind the last one is read).
inline constexpr int kHisSumMaxRecords = 512;
// Smallest step of GetHisSum_EX: one second.
inline constexpr QelTime kHisSumMinStep = 10;
// The reply buffer is given back to the heap when a call finds it grown
// beyond this, and never grows beyond kHisSumReplyMax.
inline constexpr size_t kHisSumKeepCapacity = 256u * 1024u;
inline constexpr size_t kHisSumReplyMax = 4u * 1024u * 1024u;
static_assert(kHisSumMaxRecords * sizeof(HisSumRecord) <= kHisSumReplyMax,
              "a full interval table always fits the reply");

// ---- helpers shared with the filtered queries ---------------------------------

// The value of a sample as a number: DIGITAL/INT32 the int32, FLOAT32,
// INT64, FLOAT64; any other type 0.
double HisSampleNumber(const CBaseVal& s);
// The value as a switch state: DIGITAL, INT32 and INT64 by the low 32 bits,
// FLOAT32 and FLOAT64 cut toward zero (saturating); any other type 0.
int32_t HisSwitchValue(const CBaseVal& s);

// Running minimum, maximum, sum and count of samples offered in time order.
// Among equal extremes the earliest sample stays. The comparison is in
// 64-bit integers while the extreme held is DIGITAL, INT32 or INT64, in
// double otherwise.
struct HisSumAcc {
  CBaseVal min{};
  CBaseVal max{};
  double sum = 0.0;
  int32_t count = 0;

  void Add(const CBaseVal& s);
  double Average() const { return count > 0 ? sum / count : 0.0; }
};

// Which samples a statistic takes (the filtered statistics pass their
// expression filter); null takes every sample.
class IHisSampleFilter {
 public:
  virtual ~IHisSampleFilter() = default;
  virtual bool Keep(const CBaseVal& s) = 0;
};

// The statistics of the tag's samples with t0 <= time < t1 that `keep`
// accepts, added into acc. Caller holds the volume-set lock and has checked
// the times. kHisOk, or kHisFail when no page work buffer is free.
HisRead SumHisSamples(CHisStore& vs, uint32_t tag_id, QelTime t0, QelTime t1, IHisSampleFilter* keep,
                      HisSumAcc& acc) REQUIRES(vs.VolLock());

// Logs the damaged pages a walk passed over, once per operation.
void LogHisDamage(CHisStore& vs, uint32_t tag_id, const CHisWalker& walk);
