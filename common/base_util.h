// Small dependency-free helpers used by every server module: time stamps,
// sleeping, free disk space, directory creation, the string hash and the
// wildcard matcher of tag-name queries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qel_types.h"

// ---- time -------------------------------------------------------------------

// Current time in whole seconds x 10 (the tenths digit is always 0).
QelTime NowTenths();
// Current time in whole seconds since 1970-01-01 UTC.
int64_t NowSeconds();
// The wall clock as a QelTime with its tenth of a second (seconds x 10 plus
// tenths), the stamp of values taken now: the same value as MakeTime of the
// local calendar time plus its tenths, also in the hour repeated when summer
// time ends. Reads the system clock itself, not the clock seam.
QelTime QelClockNow();
// Local calendar time (mktime, daylight saving left to the system) x 10;
// -10 when the system cannot convert it.
QelTime MakeTime(int year, int month, int day, int hour, int minute, int second);

// ---- calendar time ------------------------------------------------------------
// The one conversion between instants (whole seconds since 1970-01-01 UTC, or
// QelTime) and calendar fields; every module formats its own text from these.

enum class QelZone { kLocal, kUtc };

// struct tm's fields with the year and month as people write them.
struct QelCalendar {
  int64_t year = 1900;  // wide enough for every time_t the system converts
  int month = 1;        // 1..12
  int day = 0;          // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;       // 0..60 (a leap second where the zone has them)
  int tenth = 0;        // 0..9, from QelTimeToCalendar only
  int weekday = 0;      // 0 = Sunday
  int yearday = 0;      // 0..365
  int isdst = 0;        // > 0 in summer time
  int64_t gmtoff = 0;   // seconds east of UTC in force at that instant
};

// Splits seconds since 1970 in the local zone (TZ, daylight saving left to
// the system) or in UTC. On false (the system cannot convert it) *out holds
// the fields of a zeroed struct tm: 1900-01-00 00:00:00.
bool SecondsToCalendar(int64_t seconds, QelZone zone, QelCalendar* out);
// The same for a QelTime: the seconds are t / 10 rounded down, the tenth
// t mod 10 in 0..9, also for times before 1970.
bool QelTimeToCalendar(QelTime t, QelZone zone, QelCalendar* out);
// Back from calendar fields (month 1..12) to seconds since 1970. Fields out
// of their range carry over as mktime does (2011-02-30 is 2011-03-02); a
// local time in the hour skipped or repeated by daylight saving is taken as
// the system decides. False when the system cannot convert it.
bool CalendarToSeconds(int64_t year, int month, int day, int hour, int minute, int second, QelZone zone,
                       int64_t* out);

// Milliseconds of the time-of-day clock, wrapping at 2^32; a varying stamp only.
uint32_t NowMs();
// Sleeps by a select() with no descriptors; returns what select returned.
int SleepMs(int ms);

// ---- file system ------------------------------------------------------------

// Free space (superuser reserve included) of the file system holding path,
// in MiB; 0 when it cannot be queried, which callers treat as a full disk.
int64_t DiskFreeMB(const char* path);
// 1 when every directory of path exists or was created, 0 otherwise.
// A bare name without any separator is not created.
int MakeDirs(const char* path);

// ---- strings ----------------------------------------------------------------

// h = h * 33 + (signed char)c over the text, unsigned 32-bit arithmetic.
uint32_t HashStr(const char* text);
// Same hash over at most max_len bytes (stops earlier at a NUL); used for
// fixed-size name fields that may fill their whole width.
uint32_t HashStrN(const char* text, size_t max_len);
// True when both NUL-terminated texts are byte-for-byte equal.
bool CompareStr(const char* a, const char* b);
// Case-insensitive comparison, ASCII letters folded.
int CompareNoCase(const char* a, const char* b);
// Whole-text wildcard match: '*' any run, '?' one character, else the byte
// itself. An empty pattern matches everything. Runs in O(len(text) x
// len(pattern)) at worst, without backtracking blow-ups.
int MatchWild(const char* text, const char* pattern);

// ---- seams for tests --------------------------------------------------------
// Tests replace the clock and the free-space query; nullptr restores the
// system's own. Not meant to be switched while other threads run.
namespace qel::seam {
using ClockFn = int64_t (*)();                  // seconds since 1970
using DiskFreeFn = int64_t (*)(const char* path);  // MiB
void SetClock(ClockFn fn);
void SetDiskFree(DiskFreeFn fn);
}  // namespace qel::seam
