#include "common/net/log_line_source.h"

#include <cstdio>
#include <ctime>

void FormatLogStamp(int64_t seconds, char* out, size_t out_size) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm_val;
  localtime_r(&t, &tm_val);
  snprintf(out, out_size, "%04d-%d-%d %02d:%02d:%02d ", tm_val.tm_year + 1900, tm_val.tm_mon + 1,
           tm_val.tm_mday, tm_val.tm_hour, tm_val.tm_min, tm_val.tm_sec);
}
