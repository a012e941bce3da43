// A page chain a tag needs in the data volume of a month: what the final
// hand-out asks the volume set to start before it writes, so that many
// chains share one data sync.
#pragma once

#include <cstdint>

#include "common/qel_types.h"

struct ChainStart {
  uint32_t tagId;
  uint8_t type;   // ValueType of the tag's samples
  QelTime first;  // time of the first sample the chain will take
};
