#include "apiwrap/qel_time.h"

#include <sys/time.h>

#include <ctime>

namespace apiwrap {

QelTime MakeQelTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Summer time as it applies at the moment given, not at the present one.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t <= 0) return -1;
  return static_cast<QelTime>(t) * 10 + milliseconds / 100;
}

// The clock's own seconds: the same value as MakeQelTime of the local
// calendar time, also in the hour repeated when summer time ends.
QelTime NowQelTime() {
  timeval tv = {};
  gettimeofday(&tv, nullptr);
  return static_cast<QelTime>(tv.tv_sec) * 10 + tv.tv_usec / 100000;
}

}  // namespace apiwrap
