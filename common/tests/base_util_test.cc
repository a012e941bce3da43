/*
 * Checks the base utilities, mostly with tables of inputs and expected results: hashing,
 * comparison and wildcards, the bounded string, the scoped lock, clock and calendar, free disk
 * space and directory creation. Tests that need a fixed clock or disk figure install a function
 * through qel::seam and pass null afterwards, so that later tests meet the system's own again.
 * Zone-dependent cases run under a TzGuard, and the directory tests work inside a temporary
 * folder.
 */
#include "common/base_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "common/civil_days.h"
#include "common/safe_lock.h"
#include "common/simp_string.h"
#include "common/tests/tz_guard.h"
#include "testsupport/temp_dir.h"

namespace {

// ---- strings and hashing ----------------------------------------------------

TEST(HashStr, SignedBytesAndWrapAround) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  // The expected values follow h = h * 33 + c from h = 0, with c as a signed char: "ab" gives 97 *
  // 33 + 98 = 3299. For the three high bytes, -80 * 33 - 95 = -2735 and -2735 * 33 - 1 = -90256,
  // which is 0xFFFE9F70 modulo 2^32.
  const Case cases[] = {
      {"", 0u},
      {"a", 97u},
      {"ab", 97u * 33u + 98u},
      {"\xB0", static_cast<uint32_t>(-80)},  // 0xB0 counts as -80, not 176
      {"a\xB0", 97u * 33u - 80u},
      {"\xB0\xA1\xFF", 0xFFFE9F70u},
      {"QEL4_TAG_NAME_0001", 0xF0218931u},  // wraps past 2^32 several times
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashStr(c.text), c.hash) << '"' << c.text << '"';
    // A width far beyond the text must change nothing, because the NUL ends the bounded form
    // first.
    EXPECT_EQ(HashStrN(c.text, 1000), c.hash) << '"' << c.text << '"';
  }
}

TEST(HashStr, BoundedFormStopsAtWidthOrNul) {
  EXPECT_EQ(HashStrN("abc", 2), HashStr("ab"));
  EXPECT_EQ(HashStrN("abc", 0), 0u);
  // The bytes behind the NUL are deliberately not zero; hashing them would give a different result
  // from "ab".
  const char with_nul[6] = {'a', 'b', '\0', 'z', 'z', 'z'};
  EXPECT_EQ(HashStrN(with_nul, 6), HashStr("ab"));
  const char full_width[4] = {'w', 'x', 'y', 'z'};  // no NUL inside the field
  EXPECT_EQ(HashStrN(full_width, 4), HashStr("wxyz"));
}

TEST(CompareStr, ExactBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {"abc", "abc", true},  {"abc", "abd", false},
      {"abc", "ab", false},  {"ab", "abc", false},  {"Abc", "abc", false},
      {"\xB0x", "\xB0x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareStr(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(CompareNoCase, FoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // The last three pairs differ by 0x20, just as A and a do, but are not ASCII letters. A fold
  // whose range reached one character too far would make "[" equal to "{" or "@" equal to "`".
  const Case cases[] = {
      {"", "", 0},       {"ABC", "abc", 0},  {"TagName", "tAGnAME", 0}, {"abc", "abd", -1},
      {"ABD", "abc", 1}, {"b", "A", 1},      {"abc", "ab", 1},          {"ab", "ABC", -1},
      {"[", "{", -1},    {"@", "`", -1},     {"\xC0", "\xE0", -1},  // only A-Z fold
  };
  for (const Case& c : cases) {
    int r = CompareNoCase(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so the test fixes the sign and not the size of the
    // difference.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
}

TEST(MatchWild, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    int match;
  };
  // An empty pattern matches any text, "?" takes exactly one byte and case counts. "abcbc" against
  // "*bc" needs the star to move on after a first "bc" that is not at the end. "a*a*a*a" asks for
  // four letters, so "aaa" fails and "aaaa" fits. A two-byte GBK character counts as two bytes,
  // hence "\xB0?".
  const Case cases[] = {
      {"abc", "", 1},          {"", "", 1},
      {"abc", "*", 1},         {"", "*", 1},
      {"abc", "a*", 1},        {"abc", "a?c", 1},
      {"abc", "ab", 0},        {"xxabc", "*bc", 1},
      {"abcbc", "*bc", 1},     {"xxabc", "*abc*d", 0},
      {"abc", "abc", 1},       {"abc", "ABC", 0},
      {"abcd", "abc", 0},      {"ab", "abc", 0},
      {"", "?", 0},            {"a", "?", 1},
      {"ab", "?", 0},          {"abc", "a**c", 1},
      {"ac", "a*?c", 0},       {"abxc", "a*?c", 1},
      {"a?c", "a?c", 1},       {"a*c", "a*c", 1},
      {"tag.pv", "*.pv", 1},   {"tag.pv.x", "*.pv", 0},
      {"mississippi", "*sip*", 1},
      {"mississippi", "m*iss*ppi", 1},
      {"mississippi", "m*x*", 0},
      {"aaa", "a*a*a*a", 0},   {"aaaa", "a*a*a*a", 1},
      {"\xB0\xA1", "\xB0?", 1}, {"\xB0\xA1", "\xB1*", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchWild(c.text, c.pattern), c.match) << '"' << c.text << "\" ~ \"" << c.pattern << '"';
}

// A backtracking matcher takes exponential time here and never returns.
TEST(MatchWild, ManyStarsFinish) {
  const std::string many_a(5000, 'a');
  const char* stars_b = "*a*a*a*a*a*a*a*a*a*a*b";
  // The text holds no b, so the mismatch shows only at the pattern's last character, after the
  // stars have had 5000 letters to share out. One b at the end makes the same pattern fit.
  EXPECT_EQ(MatchWild(many_a.c_str(), stars_b), 0);
  EXPECT_EQ(MatchWild((many_a + "b").c_str(), stars_b), 1);
  EXPECT_EQ(MatchWild(many_a.c_str(), "*a*a*a*a*a*a*a*a*a*a*a"), 1);
  EXPECT_EQ(MatchWild(many_a.c_str(), "*?*?*?*?*?*?*?*?*?*?c"), 0);
}

// ---- CSimpString ------------------------------------------------------------

TEST(SimpString, KeepsAtMost2043Characters) {
  const std::string long_text(3000, 'x');
  CSimpString s(long_text.c_str());
  // Longer input is cut without an error, so index 2042 is the last character kept.
  EXPECT_EQ(s.GetLength(), 2043);
  EXPECT_EQ(std::string(s.c_str()), long_text.substr(0, 2043));
  s.Append('y');  // full: ignored
  EXPECT_EQ(s.GetLength(), 2043);
  EXPECT_EQ(s[2042], 'x');

  CSimpString t("ab");
  t.Append('c');
  EXPECT_STREQ(t.c_str(), "abc");
  EXPECT_EQ(t[0], 'a');
  EXPECT_EQ(t[2], 'c');

  CSimpString none(nullptr);
  EXPECT_EQ(none.GetLength(), 0);
  EXPECT_STREQ(none.c_str(), "");
}

TEST(SimpString, CompareAndCopy) {
  CSimpString s("abc");
  EXPECT_EQ(s.Compare("abc"), 0);
  EXPECT_LT(s.Compare("abd"), 0);
  EXPECT_GT(s.Compare("ab"), 0);
  // Null is accepted and ranks below "abc".
  EXPECT_GT(s.Compare(nullptr), 0);
  // As unsigned, 0xB0 is 176 and sorts after 'a' at 97; as signed it would be -80 and sort before.
  // HashStr, in contrast, takes bytes as signed.
  EXPECT_LT(s.Compare("\xB0"), 0);  // byte-wise, unsigned
  // The target starts out longer than the source, so characters left over from the old text would
  // show.
  CSimpString copy("old text that is longer");
  s.CopyTo(copy);
  EXPECT_STREQ(copy.c_str(), "abc");
  EXPECT_EQ(copy.GetLength(), 3);
}

// ---- CSafeLock --------------------------------------------------------------

bool TryLockElsewhere(QEL::CMutex& m) {
  bool got = false;
  std::thread t([&] {
    if (m.try_lock()) {  // the analysis follows the call, not a stored result
      got = true;
      m.unlock();
    }
  });
  // Joining first makes the read of `got` free of a race.
  t.join();
  return got;
}

TEST(SafeLock, HoldsForItsScope) {
  QEL::CMutex m;
  {
    QEL::CSafeLock lock(&m);
    EXPECT_FALSE(TryLockElsewhere(m));
  }
  EXPECT_TRUE(TryLockElsewhere(m));
  { QEL::CSafeLock nothing(nullptr); }  // a null mutex makes a lock that does nothing
  EXPECT_TRUE(TryLockElsewhere(m));
}

// Wait lets the mutex go while asleep (the other thread can take it to set
// the flag) and holds it again on return, for every round.
TEST(SafeLock, WaitReleasesWhileAsleepAndHoldsOnReturn) {
  struct Shared {
    QEL::CMutex mu;
    std::condition_variable cv;
    int round GUARDED_BY(mu) = 0;
  } sh;
  constexpr int kRounds = 50;
  std::thread setter([&sh] {
    // The setter does not wait for the other side, so several rounds may pass before the waiter
    // wakes. The waiter therefore loops on the value of `round` and does not count wake-ups, which
    // also covers spurious ones.
    for (int i = 1; i <= kRounds; ++i) {
      {
        QEL::CSafeLock lock(&sh.mu);
        sh.round = i;
      }
      // Notifies after the inner scope has released the mutex, so the woken thread need not block
      // on it at once.
      sh.cv.notify_one();
    }
  });
  {
    QEL::CSafeLock lock(&sh.mu);
    while (sh.round < kRounds) sh.mu.Wait(sh.cv);
    EXPECT_EQ(sh.round, kRounds);
    EXPECT_FALSE(TryLockElsewhere(sh.mu));  // held again after the wait
  }
  // Joined outside the lock's scope and before `sh` goes away, since the setter may still be
  // inside notify_one when the last round is seen.
  setter.join();
  EXPECT_TRUE(TryLockElsewhere(sh.mu));
}

// ---- time and seams ---------------------------------------------------------

int64_t FixedClock() { return 1330905607; }

TEST(Time, ClockSeamDrivesNowSecondsAndNowTenths) {
  qel::seam::SetClock(&FixedClock);
  EXPECT_EQ(NowSeconds(), 1330905607);
  EXPECT_EQ(NowTenths(), 13309056070);
  qel::seam::SetClock(nullptr);
  int64_t sys = static_cast<int64_t>(time(nullptr));
  // The two clock readings are taken separately, so a margin is allowed instead of equality.
  EXPECT_LE(std::llabs(NowSeconds() - sys), 60);
  // NowTenths is whole seconds times ten, so its last digit stays 0; QelClockNow is the one with
  // real tenths.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NowTenths() % 10, 0);
}

TEST(Time, QelClockNowIsTheSystemClockInTenths) {
  // time() reads the coarse clock, which may lag gettimeofday by a tick
  // across a second boundary; compare with the same clock the value uses.
  auto wall_seconds = [] {
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  const int64_t before = wall_seconds();
  const QelTime now = QelClockNow();
  const int64_t after = wall_seconds();
  EXPECT_GE(now, before * 10);
  // `after` has lost its fraction, so up to nine tenths may lie above it: at 100.95 s it is 100,
  // while the value may be 1009.
  EXPECT_LE(now, after * 10 + 9);
  // The seam moves NowSeconds, not the value clock.
  qel::seam::SetClock(&FixedClock);
  // The fixed clock stands in 2012, so a value taken from it would fall far below `before`.
  EXPECT_GE(QelClockNow(), before * 10);
  qel::seam::SetClock(nullptr);
}

TEST(Time, MakeTimeUsesLocalZone) {
  struct Case {
    const char* tz;
    int y, mo, d, h, mi, s;
    int64_t utc_seconds;
  };
  // POSIX zone texts count hours west of Greenwich, so "CST-8" lies eight hours east and its
  // midnight comes 8 * 3600 seconds earlier in UTC. Noon in the EST5EDT zone is 16:00 UTC in July
  // and 17:00 UTC in January.
  const Case cases[] = {
      {"UTC0", 2012, 3, 5, 0, 0, 0, 1330905600},
      {"CST-8", 2012, 3, 5, 0, 0, 0, 1330905600 - 8 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 2012, 7, 1, 12, 0, 0, 1341158400},  // daylight saving
      {"EST5EDT,M3.2.0,M11.1.0", 2012, 1, 15, 12, 0, 0, 1326646800},  // standard time
  };
  for (const Case& c : cases) {
    TzGuard tz(c.tz);
    // The table holds seconds and MakeTime returns tenths, hence the factor of ten.
    EXPECT_EQ(MakeTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.utc_seconds * 10) << c.tz;
  }
}

// Central European rules written out, so the cases do not hang on tzdata.
constexpr char kBerlinTz[] = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Calendar, SplitsSecondsInUtcAndLocalZone) {
  struct Case {
    const char* what;
    const char* tz;
    QelZone zone;
    int64_t seconds;
    int64_t year;
    int month, day, hour, minute, second, weekday, yearday, isdst;
    int64_t gmtoff;
    bool round_trip;  // false where the local time happens twice
  };
  // Weekdays count from Sunday as 0 and days of the year from 0, so 29 February is 31 + 28 = 59.
  // In spring the second after 01:59:59 is 03:00:00. In autumn 02:59:59 is followed by 02:00:00,
  // so that hour occurs twice and its local time cannot lead back to a single instant.
  const Case cases[] = {
      {"epoch", "UTC0", QelZone::kUtc, 0, 1970, 1, 1, 0, 0, 0, 4, 0, 0, 0, true},
      {"epoch, Berlin", kBerlinTz, QelZone::kLocal, 0, 1970, 1, 1, 1, 0, 0, 4, 0, 0, 3600, true},
      {"UTC ignores TZ", kBerlinTz, QelZone::kUtc, 0, 1970, 1, 1, 0, 0, 0, 4, 0, 0, 0, true},
      {"second before epoch", "UTC0", QelZone::kUtc, -1, 1969, 12, 31, 23, 59, 59, 3, 364, 0, 0, true},
      {"leap day", "UTC0", QelZone::kUtc, 1709208000, 2024, 2, 29, 12, 0, 0, 4, 59, 0, 0, true},
      {"last winter second", kBerlinTz, QelZone::kLocal, 1711846799, 2024, 3, 31, 1, 59, 59, 0, 90, 0, 3600, true},
      {"first summer second", kBerlinTz, QelZone::kLocal, 1711846800, 2024, 3, 31, 3, 0, 0, 0, 90, 1, 7200, true},
      {"last summer second", kBerlinTz, QelZone::kLocal, 1729990799, 2024, 10, 27, 2, 59, 59, 0, 300, 1, 7200, false},
      {"hour repeated", kBerlinTz, QelZone::kLocal, 1729990800, 2024, 10, 27, 2, 0, 0, 0, 300, 0, 3600, false},
      {"year 10000", "UTC0", QelZone::kUtc, 253402300800, 10000, 1, 1, 0, 0, 0, 6, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    TzGuard tz(c.tz);
    QelCalendar cal;
    ASSERT_TRUE(SecondsToCalendar(c.seconds, c.zone, &cal)) << c.what;
    EXPECT_EQ(cal.year, c.year) << c.what;
    EXPECT_EQ(cal.month, c.month) << c.what;
    EXPECT_EQ(cal.day, c.day) << c.what;
    EXPECT_EQ(cal.hour, c.hour) << c.what;
    EXPECT_EQ(cal.minute, c.minute) << c.what;
    EXPECT_EQ(cal.second, c.second) << c.what;
    EXPECT_EQ(cal.tenth, 0) << c.what;
    EXPECT_EQ(cal.weekday, c.weekday) << c.what;
    EXPECT_EQ(cal.yearday, c.yearday) << c.what;
    // The C library uses a positive value for summer time, so the comparison does not insist on
    // exactly 1.
    EXPECT_EQ(cal.isdst > 0 ? 1 : 0, c.isdst) << c.what;
    EXPECT_EQ(cal.gmtoff, c.gmtoff) << c.what;
    // Back to the same instant where the local time names one instant.
    int64_t back = 0;
    if (c.round_trip) {
      ASSERT_TRUE(CalendarToSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second, c.zone, &back)) << c.what;
      EXPECT_EQ(back, c.seconds) << c.what;
    }
  }
}

TEST(Calendar, QelTimeTenthsRoundDown) {
  struct Case {
    QelTime t;
    int64_t year;
    int month, day, hour, minute, second, tenth;
  };
  // Negative times split with a floor, which keeps the tenth within 0..9: -15 is -2 seconds plus 5
  // tenths and so reads 23:59:58.5. Truncating would give -1 second and a negative tenth.
  // kQelTimeMax is itself exclusive, so one tenth less is the last moment of 2349.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 0},
      {7, 1970, 1, 1, 0, 0, 0, 7},
      {-1, 1969, 12, 31, 23, 59, 59, 9},
      {-15, 1969, 12, 31, 23, 59, 58, 5},
      {-10, 1969, 12, 31, 23, 59, 59, 0},
      {kQelTimeMin, 2010, 1, 1, 0, 0, 0, 0},
      {kQelTimeMax - 1, 2349, 12, 31, 23, 59, 59, 9},
      {17092080003, 2024, 2, 29, 12, 0, 0, 3},
  };
  TzGuard tz("UTC0");
  for (const Case& c : cases) {
    QelCalendar cal;
    ASSERT_TRUE(QelTimeToCalendar(c.t, QelZone::kUtc, &cal)) << c.t;
    EXPECT_EQ(cal.year, c.year) << c.t;
    EXPECT_EQ(cal.month, c.month) << c.t;
    EXPECT_EQ(cal.day, c.day) << c.t;
    EXPECT_EQ(cal.hour, c.hour) << c.t;
    EXPECT_EQ(cal.minute, c.minute) << c.t;
    EXPECT_EQ(cal.second, c.second) << c.t;
    EXPECT_EQ(cal.tenth, c.tenth) << c.t;
  }
}

TEST(Calendar, OutOfRangeFailsCleanly) {
  TzGuard tz(kBerlinTz);
  // The last number is the first UTC second of the year 2147485548. That is one year more than a
  // 32-bit tm_year, counted from 1900, can hold.
  const int64_t kHuge[] = {INT64_MAX, INT64_MIN, INT64_MAX / 10, 67768036191676800LL};
  for (const QelZone zone : {QelZone::kUtc, QelZone::kLocal}) {
    for (const int64_t s : kHuge) {
      QelCalendar cal;
      // A stale value, to prove that a failed conversion overwrites the result instead of leaving
      // it as it was.
      cal.day = 17;
      EXPECT_FALSE(SecondsToCalendar(s, zone, &cal)) << s;
      // What a zeroed struct tm would say, as the callers print it.
      EXPECT_EQ(cal.year, 1900) << s;
      EXPECT_EQ(cal.month, 1) << s;
      EXPECT_EQ(cal.day, 0) << s;
      EXPECT_EQ(cal.hour, 0) << s;
    }
    QelCalendar cal;
    EXPECT_FALSE(QelTimeToCalendar(INT64_MAX, zone, &cal));
    // Here the rule is the opposite: a failed CalendarToSeconds must leave the output alone, so
    // the 7 has to survive.
    int64_t back = 7;
    EXPECT_FALSE(CalendarToSeconds(INT64_MAX, 1, 1, 0, 0, 0, zone, &back));
    // The first year that no longer fits: 2147483647 + 1900 + 1 = 2147485548.
    EXPECT_FALSE(CalendarToSeconds(int64_t{INT32_MAX} + 1900 + 1, 1, 1, 0, 0, 0, zone, &back));
    EXPECT_EQ(back, 7);
  }
}

TEST(Calendar, BackCarriesFieldsAndKeepsMinusOne) {
  struct Case {
    const char* what;
    const char* tz;
    QelZone zone;
    int64_t year;
    int month, day, hour, minute, second;
    int64_t seconds;
  };
  // Fields past their range carry over: February 2011 has 28 days, so the 30th becomes 2 March.
  // The instant -1 is also what mktime returns on an error, so it needs its own cases to show that
  // it still counts as a valid time. Noon in Berlin is 10:00 UTC in summer and 11:00 UTC in
  // winter.
  const Case cases[] = {
      {"2011-02-30 is 2011-03-02", "UTC0", QelZone::kUtc, 2011, 2, 30, 0, 0, 0, 1299024000},
      {"same in the local zone", "UTC0", QelZone::kLocal, 2011, 2, 30, 0, 0, 0, 1299024000},
      {"second 60 carries", "UTC0", QelZone::kUtc, 1970, 1, 1, 0, 0, 60, 60},
      {"the instant -1 is a time", "UTC0", QelZone::kUtc, 1969, 12, 31, 23, 59, 59, -1},
      {"the instant -1, local", "UTC0", QelZone::kLocal, 1969, 12, 31, 23, 59, 59, -1},
      {"Berlin summer noon", kBerlinTz, QelZone::kLocal, 2024, 7, 1, 12, 0, 0, 1719828000},
      {"Berlin winter noon", kBerlinTz, QelZone::kLocal, 2024, 1, 15, 12, 0, 0, 1705316400},
      {"UTC ignores TZ", kBerlinTz, QelZone::kUtc, 2024, 7, 1, 12, 0, 0, 1719835200},
  };
  for (const Case& c : cases) {
    TzGuard tz(c.tz);
    int64_t got = 0;
    ASSERT_TRUE(CalendarToSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second, c.zone, &got)) << c.what;
    EXPECT_EQ(got, c.seconds) << c.what;
  }
}

TEST(Calendar, DayCountsWithoutTheCLibrary) {
  struct Case {
    int64_t days;
    int64_t year;
    int month, day;
  };
  // Covers the Gregorian leap rules: 2000 has a 29 February, and so does year 0, where the day
  // before 1 March is -719469. The last entry, 146097, is the number of days in 400 years, which
  // leads from 1970 to 2370.
  const Case cases[] = {
      {0, 1970, 1, 1},         {-1, 1969, 12, 31},      {59, 1970, 3, 1},
      {19782, 2024, 2, 29},    {19783, 2024, 3, 1},     {11016, 2000, 2, 29},
      {-25508, 1900, 3, 1},    {-719468, 0, 3, 1},      {-719469, 0, 2, 29},
      {2932896, 9999, 12, 31}, {146097, 2370, 1, 1},
  };
  for (const Case& c : cases) {
    const qelcal::CivilDate d = qelcal::CivilFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
    EXPECT_EQ(qelcal::DaysFromCivil(c.year, c.month, c.day), c.days) << c.days;
  }
  // A day past the month's end counts on; floor division keeps -1 / 10 at -1.
  EXPECT_EQ(qelcal::DaysFromCivil(2023, 2, 29), 19417);  // 2023-03-01
  EXPECT_EQ(qelcal::FloorDiv(-1, 10), -1);
  EXPECT_EQ(qelcal::FloorDiv(-10, 10), -1);
  EXPECT_EQ(qelcal::FloorDiv(9, 10), 0);
  // The arithmetic agrees with the C library's UTC calendar day by day
  // over four centuries around 1970.
  TzGuard tz("UTC0");
  // Steps of seven days from about 1770 to 2169, so the range includes 1800 and 1900, which are
  // not leap years, and 2000, which is.
  for (int64_t days = -73000; days <= 73000; days += 7) {
    QelCalendar cal;
    ASSERT_TRUE(SecondsToCalendar(days * 86400, QelZone::kUtc, &cal));
    const qelcal::CivilDate d = qelcal::CivilFromDays(days);
    ASSERT_EQ(d.year, cal.year) << days;
    ASSERT_EQ(d.month, cal.month) << days;
    ASSERT_EQ(d.day, cal.day) << days;
  }
}

TEST(Time, SleepMsReturnsSelectResult) {
  // select returns 0 when its time runs out, so 0 means that the sleep was not cut short by a
  // signal.
  EXPECT_EQ(SleepMs(0), 0);
  EXPECT_EQ(SleepMs(5), 0);
}

const char* g_seen_path = nullptr;
int64_t FakeDiskFree(const char* path) {
  g_seen_path = path;
  return 49;
}

TEST(DiskFree, SeamAndSystemQuery) {
  const char* path = "/some/log/folder/";
  qel::seam::SetDiskFree(&FakeDiskFree);
  EXPECT_EQ(DiskFreeMB(path), 49);
  // Compares the pointers and not the texts: the replacement has to receive the caller's own path.
  EXPECT_EQ(g_seen_path, path);
  qel::seam::SetDiskFree(nullptr);
  EXPECT_GE(DiskFreeMB("/tmp"), 0);
  EXPECT_EQ(DiskFreeMB("/no/such/folder/at/all"), 0);  // unknown counts as full
}

// ---- MakeDirs ---------------------------------------------------------------

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // root_ and creates folders at the top of the file system.
    ASSERT_TRUE(tmp_.Ok());
    root_ = tmp_.Dir();
  }
  void TearDown() override {
    ASSERT_TRUE(tmp_.Remove());
  }
  // Tells a directory from a plain file; Exists below accepts either.
  static bool IsDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  qel_test::TempDir tmp_{"qel_makedirs"};
  std::string root_;
};

TEST_F(MakeDirsTest, NestedCreationAndRepeat) {
  EXPECT_EQ(MakeDirs((root_ + "/a/b/").c_str()), 1);
  EXPECT_TRUE(IsDir(root_ + "/a"));
  EXPECT_TRUE(IsDir(root_ + "/a/b"));
  // Levels that exist already count as success, so callers may repeat the call.
  EXPECT_EQ(MakeDirs((root_ + "/a/b/").c_str()), 1);  // all there already

  EXPECT_EQ(MakeDirs((root_ + "/x/y").c_str()), 1);  // last level without separator
  EXPECT_TRUE(IsDir(root_ + "/x/y"));

  EXPECT_EQ(MakeDirs((root_ + "/p\\q\\").c_str()), 1);  // backslash is a boundary too
  EXPECT_TRUE(IsDir(root_ + "/p/q"));

  // Doubled separators must not be taken for levels with empty names.
  EXPECT_EQ(MakeDirs((root_ + "//m//").c_str()), 1);
  EXPECT_TRUE(IsDir(root_ + "/m"));
}

TEST_F(MakeDirsTest, RefusesBareNamesAndBlockedPaths) {
  EXPECT_EQ(MakeDirs(nullptr), 0);
  EXPECT_EQ(MakeDirs(""), 0);
  EXPECT_EQ(MakeDirs("/"), 0);

  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  // Moves into the temporary folder first, so that a "data" folder created by mistake would land
  // there and be found by the next check.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  // A name without a separator is refused, while "rel/sub/" below is accepted although it is
  // relative too.
  EXPECT_EQ(MakeDirs("data"), 0);
  EXPECT_FALSE(Exists(root_ + "/data"));
  EXPECT_EQ(MakeDirs("rel/sub/"), 1);  // relative paths work from the current folder
  // Goes back before the checks that follow, so later tests and the removal of the folder do not
  // run from inside it.
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_TRUE(IsDir(root_ + "/rel/sub"));

  // A file where a directory should be.
  std::string file = root_ + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(MakeDirs((file + "/sub/").c_str()), 0);
  // A plain file in the place of the last level is a failure, even though something of that name
  // exists.
  EXPECT_EQ(MakeDirs((root_ + "/plain").c_str()), 0);
}

TEST_F(MakeDirsTest, CreatesWithMode0775) {
  // With the common mask 022 the mode would come out as 0775 & ~022 = 0755, so the mask is cleared
  // for this one call.
  mode_t old = umask(0);
  int r = MakeDirs((root_ + "/mode/").c_str());
  // Put back before the first ASSERT, which would leave the function on failure and let the
  // cleared mask reach later tests.
  umask(old);
  ASSERT_EQ(r, 1);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/mode").c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0775u);
}

}  // namespace
