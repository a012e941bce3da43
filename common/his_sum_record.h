// HisSumRecord: one step interval of the interval statistics, the same in
// the server's reply and in the client's records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qel_types.h"
#include "common/value_records.h"

// One step interval of GetHisSum_EX, as sent to the client (little-endian).
struct HisSumRecord {
  QelTime start;   // 0: interval start
  QelTime end;     // 8: start + step
  int32_t count;   // 16: samples in the interval
  int32_t zero;    // 20: always 0
  double average;  // 24: sum / count, 0 without samples
  double sum;      // 32
  CBaseVal min;    // 40: the minimum sample, whole (own time and quality)
  CBaseVal max;    // 64
};
static_assert(sizeof(HisSumRecord) == 88);
static_assert(offsetof(HisSumRecord, end) == 8 && offsetof(HisSumRecord, count) == 16);
static_assert(offsetof(HisSumRecord, zero) == 20 && offsetof(HisSumRecord, average) == 24);
static_assert(offsetof(HisSumRecord, sum) == 32 && offsetof(HisSumRecord, min) == 40);
static_assert(offsetof(HisSumRecord, max) == 64);
