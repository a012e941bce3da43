// The one interpolation rule of the history store, used by the real-time
// table's pending samples and by the history reads alike.
#pragma once

#include "common/qel_types.h"
#include "common/value_records.h"

// The one interpolation rule of the history store: the value at t between
// the earlier sample p and the later sample n. DIGITAL is held, numbers are
// interpolated in double precision (integers truncated toward zero and
// saturated to their range). False when t lies outside p..n or p's type is
// not numeric.
bool InterpolateAt(QelTime t, const CBaseVal& p, const CBaseVal& n, CBaseVal& out);

// The same lookup over a sorted in-memory array of samples: the sample at t
// itself, or the interpolation between the two that enclose t; false when t
// lies outside the array or the array is empty.
bool ValueInArray(const CBaseVal* samples, int count, QelTime t, CBaseVal& out);
