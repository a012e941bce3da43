/*
 * Makes time stamps in tenths of a second, either from the system clock or from calendar fields.
 */
#include "drivers/common/drv_time.h"

#include <ctime>

#include "common/base_util.h"

QelTime LocalQelTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<QelTime>(ts.tv_sec) * 10 + ts.tv_nsec / 100000000;
}

QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  const QelTime t = MakeTime(year, month, day, hour, minute, second);
  if (t < 0) return t;
  // Milliseconds are cut, not rounded: 250 adds 2.
  return t + (ms > 0 ? ms / 100 : 0);
}
