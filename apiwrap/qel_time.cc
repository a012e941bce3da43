#include "apiwrap/qel_time.h"

#include "common/base_util.h"

namespace apiwrap {

QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  // MakeTime leaves summer time to the zone's rule for the moment given.
  const QelTime t = MakeTime(year, month, day, hour, minute, second);
  if (t <= 0) return -1;
  return t + milliseconds / 100;
}

QelTime NowQelTime() { return QelClockNow(); }

}  // namespace apiwrap
