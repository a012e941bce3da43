// SoeRecordSet: one client-side record set over the SOE store. The server
// keeps no state for a walk; the client holds the range, the filter text and
// the last record returned, and each fetch asks for the record after it.
#pragma once

#include <cstddef>

#include "common/qel_types.h"
#include "common/soe_record.h"

inline constexpr int kSoeRecordSets = 16;
inline constexpr size_t kSoeFilterSize = 512;

struct SoeRecordSet {
  SoeRecord cursor;             // last record returned; all zero when none
  char filter[kSoeFilterSize];  // NUL-terminated, empty for no filter
  QelTime t0;                   // start of the range; 0 marks a free slot
  QelTime t1;                   // end of the range
};
