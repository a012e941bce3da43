// Local calendar time to QelTime, as the hosts and drivers stamp local values.
#pragma once

#include "common/qel_types.h"

namespace apiwrap {

// The local time given (month 1..12) as calendar seconds times 10 plus
// milliseconds / 100; the zone's own rule decides summer time for that
// moment. -1 when the time is not representable or not after 1970.
QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds);
// The current local time so converted.
QelTime NowQelTime();

}  // namespace apiwrap
