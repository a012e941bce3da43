// Time stamps of driver values: the local calendar time converted to a
// QelTime, i.e. calendar seconds x 10 plus milliseconds / 100.
#pragma once

#include "common/qel_types.h"

// Now, from the wall clock (CLOCK_REALTIME: the same instant mktime gives
// for the local calendar fields). Follows the clock when it is set back.
QelTime LocalQelTimeNow();
// A local calendar time (month 1..12); -10 when the system cannot convert it.
QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int ms);
