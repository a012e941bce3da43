// Time stamps of driver values: the local calendar time as a QelTime
// (calendar seconds x 10 plus milliseconds / 100), which is the wall clock.
#pragma once

#include "common/base_util.h"

inline QelTime LocalQelTimeNow() { return QelClockNow(); }
