#include "apiwrap/qel_time.h"

#include <sys/time.h>

#include "common/base_util.h"

namespace apiwrap {

QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  // MakeTime leaves summer time to the zone's rule for the moment given.
  const QelTime t = MakeTime(year, month, day, hour, minute, second);
  if (t <= 0) return -1;
  return t + milliseconds / 100;
}

// The clock's own seconds: the same value as MakeQelTime of the local
// calendar time, also in the hour repeated when summer time ends.
QelTime NowQelTime() {
  timeval tv = {};
  gettimeofday(&tv, nullptr);
  return static_cast<QelTime>(tv.tv_sec) * 10 + tv.tv_usec / 100000;
}

}  // namespace apiwrap
