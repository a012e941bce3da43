// Time stamps of driver values: the local calendar time as a QelTime
// (calendar seconds x 10 plus milliseconds / 100), which is the wall clock.
#pragma once

#include "apiwrap/qel_time.h"

inline QelTime LocalQelTimeNow() { return apiwrap::NowQelTime(); }
