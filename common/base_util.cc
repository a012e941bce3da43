/*
 * Time stamps, calendar conversion, sleeping, free disk space, directory creation, and string
 * hashing and matching. Two atomic function pointers are the state shared here: NowSeconds, and
 * NowTenths through it, and DiskFreeMB call the replacement when one is set, while QelClockNow and
 * NowMs read the system clock directly. Calendar work is layered: QelTimeToCalendar splits off the
 * tenth and leaves the rest to SecondsToCalendar, and MakeTime scales the result of
 * CalendarToSeconds.
 */
#include "common/base_util.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/simp_string.h"

namespace {
std::atomic<qel::seam::ClockFn> g_clock{nullptr};
std::atomic<qel::seam::DiskFreeFn> g_disk_free{nullptr};

int64_t SystemDiskFreeMB(const char* path) {
  struct statfs st;
  if (path == nullptr || statfs(path, &st) != 0) return 0;
  // Widened to 64 bits before the multiplication; the shift by 20 turns bytes into MiB. 4096-byte
  // blocks with 2560000 free give 10000.
  return static_cast<int64_t>((static_cast<uint64_t>(st.f_bsize) * st.f_bfree) >> 20);
}
}  // namespace

namespace qel::seam {
void SetClock(ClockFn fn) { g_clock.store(fn); }
void SetDiskFree(DiskFreeFn fn) { g_disk_free.store(fn); }
}  // namespace qel::seam

int64_t NowSeconds() {
  // Loaded once, so the pointer tested is the pointer called even if SetClock stores another in
  // between.
  if (auto fn = g_clock.load()) return fn();
  return static_cast<int64_t>(time(nullptr));
}

QelTime NowTenths() { return NowSeconds() * 10; }

QelTime QelClockNow() {
  timeval tv = {};
  gettimeofday(&tv, nullptr);
  return static_cast<QelTime>(tv.tv_sec) * 10 + tv.tv_usec / 100000;
}

bool SecondsToCalendar(int64_t seconds, QelZone zone, QelCalendar* out) {
  *out = QelCalendar{};
  // Checked before the cast: a time_t narrower than 64 bits would otherwise turn the value into
  // some other date.
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return false;
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm_val {};
  if ((zone == QelZone::kUtc ? gmtime_r(&t, &tm_val) : localtime_r(&t, &tm_val)) == nullptr) return false;
  out->year = static_cast<int64_t>(tm_val.tm_year) + 1900;
  out->month = tm_val.tm_mon + 1;
  out->day = tm_val.tm_mday;
  out->hour = tm_val.tm_hour;
  out->minute = tm_val.tm_min;
  out->second = tm_val.tm_sec;
  out->weekday = tm_val.tm_wday;
  out->yearday = tm_val.tm_yday;
  out->isdst = tm_val.tm_isdst;
  out->gmtoff = static_cast<int64_t>(tm_val.tm_gmtoff);
  return true;
}

bool QelTimeToCalendar(QelTime t, QelZone zone, QelCalendar* out) {
  int64_t seconds = t / 10;
  int tenth = static_cast<int>(t % 10);
  // Division truncates towards zero, so a negative t needs a borrow: t = -1 splits into 0 s and -1
  // tenth, which becomes -1 s and 9 tenths, the last tenth before 1970.
  if (tenth < 0) {
    tenth += 10;
    --seconds;
  }
  if (!SecondsToCalendar(seconds, zone, out)) return false;
  out->tenth = tenth;
  return true;
}

bool CalendarToSeconds(int64_t year, int month, int day, int hour, int minute, int second, QelZone zone,
                       int64_t* out) {
  if (year - 1900 < std::numeric_limits<int>::min() || year - 1900 > std::numeric_limits<int>::max()) return false;
  struct tm tm_val {};
  tm_val.tm_year = static_cast<int>(year - 1900);
  tm_val.tm_mon = month - 1;
  tm_val.tm_mday = day;
  tm_val.tm_hour = hour;
  tm_val.tm_min = minute;
  tm_val.tm_sec = second;
  // Lets mktime find out whether summer time applies at that date; a fixed 0 would move summer
  // times by the daylight-saving shift.
  tm_val.tm_isdst = -1;
  // -1 is also 1969-12-31 23:59:59 UTC; only a conversion that succeeded
  // fills in the weekday.
  tm_val.tm_wday = -1;
  const time_t t = zone == QelZone::kUtc ? timegm(&tm_val) : mktime(&tm_val);
  if (t == static_cast<time_t>(-1) && tm_val.tm_wday == -1) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

QelTime MakeTime(int year, int month, int day, int hour, int minute, int second) {
  int64_t t = 0;
  // A successful conversion to -1 also ends here, with the same -10 that the multiplication below
  // would give.
  if (!CalendarToSeconds(year, month, day, hour, minute, second, QelZone::kLocal, &t) || t == -1) return -10;
  return static_cast<QelTime>(t) * 10;
}

uint32_t NowMs() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                               static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

int SleepMs(int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder goes here because tv_usec must stay below one million: 1500 ms is 1 s and 500000
  // us. A signal can end the wait early, and select then returns -1.
  tv.tv_usec = (ms % 1000) * 1000;
  return select(0, nullptr, nullptr, nullptr, &tv);
}

int64_t DiskFreeMB(const char* path) {
  if (auto fn = g_disk_free.load()) return fn(path);
  return SystemDiskFreeMB(path);
}

namespace {
bool EnsureDir(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(path, 0775) == 0) return true;
  // Another process may create the directory between the stat and the mkdir. EEXIST is therefore
  // checked again, and accepted when the name is a directory.
  return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int MakeDirs(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  CSimpString src(path);
  CSimpString so_far;
  bool met_boundary = false;
  const int n = src.GetLength();
  for (int i = 0; i < n; ++i) {
    char c = src[i];
    bool sep = (c == '/' || c == '\\');
    // A leading separator is copied like a letter, so EnsureDir is not asked for an empty name.
    // "/a/b" leads to calls for "/a" and then "/a/b".
    if (!sep || i == 0) {
      so_far.Append(c);
      continue;
    }
    met_boundary = true;
    if (so_far.GetLength() > 0 && so_far[so_far.GetLength() - 1] == ':') {
      so_far.Append(c);  // drive prefix such as "C:\"
      continue;
    }
    if (!EnsureDir(so_far.c_str())) return 0;
    so_far.Append('/');
  }
  if (!met_boundary) return 0;
  char last = src[n - 1];
  // With a trailing separator the loop has already made the last directory; otherwise the final
  // component is still pending in so_far.
  if (last != '/' && last != '\\') return EnsureDir(so_far.c_str()) ? 1 : 0;
  return 1;
}

uint32_t HashStr(const char* text) {
  uint32_t h = 0;
  // Bytes are read as signed whatever the platform's plain char is, so 0xE9 adds -23 modulo 2^32.
  // "ab" hashes to 97 * 33 + 98 = 3299.
  for (const signed char* p = reinterpret_cast<const signed char*>(text); *p; ++p)
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(*p));
  return h;
}

uint32_t HashStrN(const char* text, size_t max_len) {
  uint32_t h = 0;
  const signed char* p = reinterpret_cast<const signed char*>(text);
  // The length is tested before the byte is read, so a field filled to its full width needs no
  // NUL.
  for (size_t i = 0; i < max_len && p[i]; ++i)
    h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(p[i]));
  return h;
}

bool CompareStr(const char* a, const char* b) { return strcmp(a, b) == 0; }

int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = static_cast<unsigned char>(*a);
    int cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    // Equal bytes continue until both texts end together. A text that is a prefix of the other
    // compares as less, since its NUL meets a nonzero byte.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int MatchWild(const char* text, const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return 1;
  if (text == nullptr) text = "";
  // Greedy matcher with a single backtrack point (the last '*'): each star
  // only ever moves its resume point forward, so the work is bounded by
  // len(text) x len(pattern).
  const char* t = text;
  const char* p = pattern;
  const char* star_p = nullptr;
  const char* star_t = nullptr;
  while (*t) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return 1;
      star_p = p;
      star_t = t;
    } else if (*p == '?' || *p == *t) {
      ++p;
      ++t;
    } else if (star_p != nullptr) {
      // Lets the last star swallow one more character and retries. For "abcbd" against "a*bd", the
      // try at "bcbd" fails on 'c', the one at "cbd" fails at once, and "bd" matches.
      p = star_p;
      t = ++star_t;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  // The text is used up, so the pattern must be too, apart from stars, which match an empty run.
  return *p == '\0' ? 1 : 0;
}
