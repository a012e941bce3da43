/*
 * Builds the local-time prefix of a log line; snprintf cuts the text at out_size instead of
 * writing past it.
 */
#include "common/net/log_line_source.h"

#include <cstdio>

#include "common/base_util.h"

void FormatLogStamp(int64_t seconds, char* out, size_t out_size) {
  QelCalendar c;
  SecondsToCalendar(seconds, QelZone::kLocal, &c);
  snprintf(out, out_size, "%04lld-%d-%d %02d:%02d:%02d ", static_cast<long long>(c.year), c.month, c.day, c.hour,
           c.minute, c.second);
}
