// The archive decision of one numeric tag: exception test, compression
// window, DIGITAL rule, hand-out rules and the merge of client-written
// history samples.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "server/storage/realtime/real_tag_tab.h"

namespace {

// QelTime counts tenths of a second, so one second is 10 and one hour is 36000 in every offset
// below.
constexpr QelTime kT = 17127072000LL;     // 2024-04-10 00:00:00 UTC
constexpr QelTime kMay = 17145216000LL;   // 2024-05-01 00:00:00 UTC

// Tag settings with defaults for one test. The four time bounds are in seconds while sample times
// are in tenths: excMax 600 is reached at an offset of 6000.
struct Cfg {
  uint8_t type = VT_FLOAT64;
  uint8_t mode = COMP_ABSOLUTE;
  float compDev = 0.5f;
  float excDev = 0.00001f;
  int16_t excMin = 0, excMax = 600, compMin = 0, compMax = 3600;
  uint8_t archive = 1;
};

// Builds a fresh record: Init sets the start clock, then ApplyDef loads the settings. No value has
// arrived yet, so the first one fed is treated as the first of the tag.
std::unique_ptr<TagRtRecord> MakeRec(const Cfg& c) {
  auto r = std::make_unique<TagRtRecord>();
  r->Init(kT);
  t_qeltag d{};
  d.id = 7;
  d.type = c.type;
  d.compMode = c.mode;
  d.COMPDEV = c.compDev;
  d.EXCDEV = c.excDev;
  d.EXCMIN = c.excMin;
  d.EXCMAX = c.excMax;
  d.COMPMIN = c.compMin;
  d.COMPMAX = c.compMax;
  d.archive = c.archive;
  r->ApplyDef(d);
  return r;
}

// A point relative to kT: time offset in tenths, value, quality.
struct P {
  QelTime t;
  double v;
  uint8_t q = 0;
};

// The value goes into the union member that belongs to the type. DIGITAL and INT32 share the last
// branch and lose the fraction, so 2.9 becomes 2.
CBaseVal Val(const P& p, uint8_t type = VT_FLOAT64) {
  CBaseVal s{};
  s.time = kT + p.t;
  s.type = type;
  if (type == VT_FLOAT64) s.value.f64 = p.v;
  else if (type == VT_FLOAT32) s.value.f32 = static_cast<float>(p.v);
  else if (type == VT_INT64) s.value.i64 = static_cast<int64_t>(p.v);
  else s.value.i32 = static_cast<int32_t>(p.v);
  s.quality = p.q;
  return s;
}

// Every value arrives with the server clock at its own time.
void Feed(TagRtRecord& r, const std::vector<P>& pts, uint8_t type = VT_FLOAT64) {
  for (const P& p : pts) {
    // Starts at -1 so that the check below proves Update wrote the status.
    int status = -1;
    // Without a batch nothing can be handed out here, so archived samples stay in pending where
    // the tests look at them.
    r.Update(Val(p, type), status, nullptr, kT + p.t);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(status, 0) << "t=" << p.t;
  }
}

// Turns absolute times back into offsets from kT, so expectations can be written in the same small
// numbers as the fed points.
std::vector<QelTime> Times(const CBaseVal* s, int n) {
  std::vector<QelTime> t;
  for (int i = 0; i < n; ++i) t.push_back(s[i].time - kT);
  return t;
}
std::vector<QelTime> PendingTimes(const TagRtRecord& r) { return Times(r.pending, r.pendingCount); }
std::vector<QelTime> WindowTimes(const TagRtRecord& r) { return Times(r.window, r.windowCount); }

using TV = std::vector<QelTime>;

// ---- exception test -----------------------------------------------------

struct ExcCase {
  const char* what;
  Cfg cfg;
  uint8_t type;
  P first, next;
  bool pass;
};

Cfg Abs(float exc, int16_t emin = 0, int16_t emax = 600) {
  Cfg c;
  c.excDev = exc;
  c.excMin = emin;
  c.excMax = emax;
  return c;
}
// In percent mode excDev is a percentage of the last passed value: from 100 to 101 is exactly 1%
// and passes a limit of 1.
Cfg Pct(float exc) {
  Cfg c = Abs(exc);
  c.mode = COMP_PERCENT;
  return c;
}

TEST(ExceptionTest, DeadbandAndTimeBounds) {
  // The cases sit on both sides of each limit. A change equal to EXCDEV passes, as 10.0 to 10.5
  // does at 0.5. Before EXCMIN only another quality passes: 49 tenths is under 5 s, so even a jump
  // to 1000 is kept back. With a last value of 0 the percent ratio is infinite or NaN, and both
  // must pass.
  const ExcCase cases[] = {
      {"abs: below EXCDEV keeps", Abs(0.5f), VT_FLOAT64, {0, 10.0}, {10, 10.4}, false},
      {"abs: equal to EXCDEV passes", Abs(0.5f), VT_FLOAT64, {0, 10.0}, {10, 10.5}, true},
      {"abs: downwards passes", Abs(0.5f), VT_FLOAT64, {0, 10.0}, {10, 9.5}, true},
      {"abs float32: 10.4 keeps", Abs(0.5f), VT_FLOAT32, {0, 10.0}, {10, 10.4}, false},
      {"abs float32: 10.5 passes", Abs(0.5f), VT_FLOAT32, {0, 10.0}, {10, 10.5}, true},
      {"abs int32: step of 1 over 0.5", Abs(0.5f), VT_INT32, {0, 4}, {10, 5}, true},
      {"abs: no change keeps", Abs(0.00001f), VT_FLOAT64, {0, 3}, {10, 3}, false},
      {"pct: 0.9% keeps", Pct(1.0f), VT_FLOAT64, {0, 100}, {10, 100.9}, false},
      {"pct: 1% passes", Pct(1.0f), VT_FLOAT64, {0, 100}, {10, 101}, true},
      {"pct: last 0, infinite ratio passes", Pct(50.0f), VT_FLOAT64, {0, 0}, {10, 0.000001}, true},
      {"pct: last 0, NaN ratio passes", Pct(50.0f), VT_FLOAT64, {0, 0}, {10, 0}, true},
      {"EXCMIN 5: 4.9 s keeps any size", Abs(0.5f, 5), VT_FLOAT64, {0, 0}, {49, 1000}, false},
      {"EXCMIN 5: other quality passes", Abs(0.5f, 5), VT_FLOAT64, {0, 0}, {49, 1000, 192}, true},
      {"EXCMIN 5: at 5 s the deadband decides (pass)", Abs(0.5f, 5), VT_FLOAT64, {0, 0}, {50, 1000}, true},
      {"EXCMIN 5: at 5 s the deadband decides (keep)", Abs(0.5f, 5), VT_FLOAT64, {0, 0}, {50, 0.1}, false},
      {"EXCMAX 600: 599.9 s unchanged keeps", Abs(0.5f), VT_FLOAT64, {0, 5}, {5999, 5}, false},
      {"EXCMAX 600: 600 s unchanged passes", Abs(0.5f), VT_FLOAT64, {0, 5}, {6000, 5}, true},
      {"EXCMIN and EXCMAX 0: everything passes", Abs(0.5f, 0, 0), VT_FLOAT64, {0, 5}, {10, 5}, true},
      {"EXCMAX 0, EXCMIN 5: everything passes", Abs(0.5f, 5, 0), VT_FLOAT64, {0, 5}, {10, 5}, true},
  };
  for (const ExcCase& c : cases) {
    SCOPED_TRACE(c.what);
    Cfg cfg = c.cfg;
    cfg.type = c.type;
    auto r = MakeRec(cfg);
    // This puts the first point into lastPassed, the reference the next value is compared with.
    Feed(*r, {c.first}, c.type);
    EXPECT_EQ(r->lastPassed.time, kT + c.first.t);  // the first value always passes
    const CBaseVal v = Val(c.next, c.type);
    // The exception test is called directly, so the window and the pending list play no part in
    // the result.
    EXPECT_EQ(r->ExceptionTest(v, kT + c.next.t), c.pass);
    EXPECT_EQ(r->current.time, v.time);  // kept or passed, it is the current value
    EXPECT_EQ(r->lastPassed.time, c.pass ? v.time : kT + c.first.t);
    // heldSince is 0 when no value is held; otherwise it carries the server clock at which the
    // value was held back.
    EXPECT_EQ(r->heldSince, c.pass ? 0 : kT + c.next.t);
  }
}

// ---- compression window and DIGITAL rule ---------------------------------

struct SeqCase {
  const char* what;
  Cfg cfg;
  std::vector<P> feed;
  // Offsets of the archived samples that wait for hand-out, oldest first.
  TV pending;
  // Offsets left in the compression window after the last value; the first is the anchor, which
  // has already been archived.
  TV window;
};

// The settings are taken by value, so all_pass stays unchanged for the other cases. Only a lambda
// without captures converts to this function pointer.
Cfg With(Cfg c, void (*f)(Cfg&)) {
  f(c);
  return c;
}

// Each value equals its own offset, so all points lie exactly on one line and the line test never
// has a reason to archive one.
std::vector<P> Ramp(int n, QelTime step) {
  std::vector<P> v;
  for (int i = 0; i < n; ++i) v.push_back({i * step, static_cast<double>(i * step)});
  return v;
}

TEST(ArchiveDecision, WindowSequences) {
  // With EXCMAX 0 no value is held back, so these cases show the window rules alone.
  const Cfg all_pass = Abs(0.5f, 0, 0);  // every value passes the exception test
  // In the first case 20 and 30 repeat the 0 and are held, 30 replacing 20. When 40 brings 5, the
  // held 30 enters first. The line from 10 to 40 gives about 3.3 at 30, more than 0.5 away from 0,
  // so 30 is archived and becomes the new anchor. In the percent case the line from 100 to 130
  // gives 115 at 20, where the value is 100; what gets archived is still 30, the point just before
  // the newest.
  const SeqCase cases[] = {
      {"step in a flat signal archives the point before it",
       Cfg{}, {{10, 0}, {20, 0}, {30, 0}, {40, 5}}, {10, 30}, {30, 40}},
      {"exact ramp: window fills to 8, the earliest interior point goes",
       Cfg{}, Ramp(8, 10), {0}, {0, 20, 30, 40, 50, 60, 70}},
      {"exact ramp, one more: again the earliest interior point",
       Cfg{}, Ramp(9, 10), {0}, {0, 30, 40, 50, 60, 70, 80}},
      {"COMPMAX 300 s forces an archived point",
       With(Cfg{}, [](Cfg& c) { c.compMax = 300; }), Ramp(5, 1000), {0, 3000}, {3000, 4000}},
      {"COMPMIN 10 s: a value 9 s after the newest point stays out",
       With(all_pass, [](Cfg& c) { c.compMin = 10; }), {{0, 0}, {90, 5}}, {0}, {0}},
      {"COMPMIN 10 s: at 10 s it enters",
       With(all_pass, [](Cfg& c) { c.compMin = 10; }), {{0, 0}, {90, 5}, {100, 7}}, {0}, {0, 100}},
      {"quality change archives the newest point and the new value",
       all_pass, {{0, 0}, {10, 1}, {20, 2, 192}}, {0, 10, 20}, {20}},
      {"quality change after the anchor alone",
       all_pass, {{0, 0}, {10, 1, 192}}, {0, 10}, {10}},
      {"percent line test: 15% off the line exceeds 10%",
       With(all_pass, [](Cfg& c) { c.mode = COMP_PERCENT; c.compDev = 10.0f; }),
       {{0, 100}, {10, 105}, {20, 100}, {30, 100}, {40, 130}}, {0, 30}, {30, 40}},
      {"archive flag 0: the window stays empty, nothing archived",
       With(all_pass, [](Cfg& c) { c.archive = 0; }), {{0, 0}, {10, 5}, {20, 0}}, {}, {}},
  };
  for (const SeqCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = MakeRec(c.cfg);
    Feed(*r, c.feed);
    EXPECT_EQ(PendingTimes(*r), c.pending);
    EXPECT_EQ(WindowTimes(*r), c.window);
    // Held, left out by COMPMIN or not archived at all, the last value fed is still the current
    // one.
    EXPECT_EQ(r->current.time, kT + c.feed.back().t);
  }
}

TEST(ArchiveDecision, CompModeNoneTakesDefaultsAtFirstValue) {
  Cfg c;
  // The numbers that follow all differ from the expected defaults, so each check shows that a
  // setting was replaced and not just kept.
  c.mode = COMP_NONE;
  c.compDev = 7;
  c.excDev = 3;
  c.excMin = 9;
  c.excMax = 11;
  c.compMin = 12;
  c.compMax = 400;
  auto r = MakeRec(c);
  // ApplyDef leaves the mode alone; the defaults come in only with the first value.
  EXPECT_EQ(r->compMode, COMP_NONE);
  Feed(*r, {{0, 1}});
  EXPECT_EQ(r->compMode, COMP_ABSOLUTE);
  EXPECT_FLOAT_EQ(r->compDev, 0.0001f);
  EXPECT_FLOAT_EQ(r->excDev, 0.00001f);
  EXPECT_EQ(r->compMin, 0);
  EXPECT_EQ(r->compMax, 3600);
  EXPECT_EQ(r->excMin, 0);
  EXPECT_EQ(r->excMax, 600);
}

TEST(ArchiveDecision, ValueNotNewerThanCurrentChangesNothing) {
  auto r = MakeRec(Cfg{});
  Feed(*r, {{10, 1}});
  // A byte copy of the whole record catches a change in any field, including counters and clocks
  // that have no check of their own.
  std::vector<uint8_t> before(sizeof(TagRtRecord));
  std::memcpy(before.data(), r.get(), before.size());
  // A repeat of the current time, one tenth earlier, and far earlier: all three must be refused
  // with status 64.
  for (QelTime t : {QelTime{10}, QelTime{9}, QelTime{-100}}) {
    int status = 0;
    r->Update(Val({t, 99}), status, nullptr, kT + 50);
    EXPECT_EQ(status, 64);
  }
  EXPECT_EQ(0, std::memcmp(before.data(), r.get(), before.size()));
  int status = -1;
  // The smallest possible step forward is enough to be accepted.
  r->Update(Val({11, 99}), status, nullptr, kT + 50);  // one tenth later
  EXPECT_EQ(status, 0);
}

TEST(ArchiveDecision, DigitalRule) {
  struct Case {
    const char* what;
    std::vector<P> feed;
    TV pending;
  };
  std::vector<P> every_second;
  // The end is included, so the last repeat comes exactly 36000 tenths after the first value.
  for (QelTime t = 0; t <= 36000; t += 10) every_second.push_back({t, 0});
  // Drops only the repeat at 36000, which leaves the run ten tenths short of the hour.
  std::vector<P> up_to_35990(every_second.begin(), every_second.end() - 1);
  // An unchanged value is held, each repeat replacing the one before, until an hour has passed
  // since the archived one. A change first archives the held value, so the history shows how long
  // the old state lasted: 0 at 20, then 1 at 30. The sample at 10 was replaced and is not stored.
  const Case cases[] = {
      {"0 every second: the hour repeat archives the held value too", every_second, {0, 35990, 36000}},
      {"0 every second for less than an hour: only the first", up_to_35990, {0}},
      {"repeat after 35999 tenths is not archived", {{0, 0}, {35999, 0}}, {0}},
      {"repeat after 36000 tenths is archived", {{0, 0}, {36000, 0}}, {0, 36000}},
      {"change 0 to 1 archives the held 0 and the 1", {{0, 0}, {10, 0}, {20, 0}, {30, 1}}, {0, 20, 30}},
      {"change without a held value", {{0, 0}, {10, 1}, {20, 0}}, {0, 10, 20}},
      {"quality change archives", {{0, 1}, {10, 1, 192}}, {0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cfg cfg;
    cfg.type = VT_DIGITAL;
    cfg.archive = 0;  // DIGITAL tags are archived whatever the flag
    auto r = MakeRec(cfg);
    Feed(*r, c.feed, VT_DIGITAL);
    EXPECT_EQ(PendingTimes(*r), c.pending);
    // DIGITAL samples go straight to pending and never enter the line window.
    EXPECT_EQ(r->windowCount, 0);
  }
}

TEST(ArchiveDecision, DigitalComparesTheValueAsTheTagHoldsIt) {
  Cfg cfg;
  cfg.type = VT_DIGITAL;
  auto r = MakeRec(cfg);
  Feed(*r, {{0, 1}}, VT_DIGITAL);
  // The value must be converted to the tag's type before it is compared; a comparison of raw type
  // or bytes would see a change and archive 10 as well.
  Feed(*r, {{10, 1.0}}, VT_FLOAT64);  // the same 1, sent as a double
  EXPECT_EQ(PendingTimes(*r), TV{0});
  EXPECT_EQ(r->current.type, VT_DIGITAL);
  EXPECT_EQ(r->current.value.i32, 1);
}

// ---- hand-out rules --------------------------------------------------------

void FillPending(TagRtRecord& r, int n, QelTime from, QelTime step = 10) {
  // Appends directly, past the exception test and the window, so current and the window keep their
  // state. Each value is its index.
  for (int i = 0; i < n; ++i) r.AppendPending(Val({from + i * step, static_cast<double>(i)}));
}

TEST(HandOut, CountAndAgeRules) {
  struct Case {
    const char* what;
    int pending;
    QelTime age;  // now - lastFlushTime, tenths
    int handed;
  };
  // Two rules make a hand-out due: at least 90 samples waiting, or at least one waiting and 9000
  // tenths since the last hand-out. The first case stays just below both limits.
  const Case cases[] = {
      {"89 waiting, 899.9 s", 89, 8999, 0},
      {"90 waiting", 90, 0, 90},
      {"1 waiting, 900 s", 1, 9000, 1},
      {"158 waiting", 158, 0, 158},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = MakeRec(Cfg{});
    FillPending(*r, c.pending, 0);
    // Later than the newest sample of any case; 158 samples reach only to offset 1570.
    const QelTime now = kT + 100000;
    r->lastFlushTime = now - c.age;
    HisBatch b{};
    EXPECT_EQ(r->DueFlush(b, now), c.handed);
    EXPECT_EQ(b.count, c.handed);
    // The tag id and type are filled in even when no sample is handed out.
    EXPECT_EQ(b.tagId, 7u);
    EXPECT_EQ(b.type, VT_FLOAT64);
    EXPECT_EQ(r->pendingCount, c.pending - c.handed);
    // The clock restarts only when samples really went out; otherwise the age goes on growing
    // towards 900 s.
    EXPECT_EQ(r->lastFlushTime, c.handed ? now : now - c.age);
    if (c.handed) {
      EXPECT_EQ(Times(b.samples, b.count).front(), 0);
    }
  }
  // Nothing waits and 900 s passed: the clock of the last hand-out restarts.
  auto r = MakeRec(Cfg{});
  HisBatch b{};
  // Without this restart the next sample to arrive would count as overdue at once.
  EXPECT_EQ(r->DueFlush(b, kT + 9001), 0);
  EXPECT_EQ(r->lastFlushTime, kT + 9001);
}

TEST(HandOut, WriterHandsOutAt150) {
  auto r = MakeRec(Cfg{});
  FillPending(*r, 149, -100000);  // older samples, same month as the value
  HisBatch b{};
  int status = -1;
  EXPECT_EQ(r->Update(Val({0, 1}), status, &b, kT), 0);  // the anchor is the 150th
  EXPECT_EQ(b.count, 150);
  // The new value is the last of the batch, so the list was cut after the append and not before
  // it.
  EXPECT_EQ(b.samples[149].time, kT);
  // The batch counts as in flight until EndFlush; no further one would be given out before that.
  r->EndFlush();
  // Below 150 the writer leaves them to the saver.
  FillPending(*r, 148, 1);
  // 148 is enough for DueFlush but not for the writer. The value at 5000 only becomes the window's
  // second point and adds nothing to pending.
  r->Update(Val({5000, 9}), status, &b, kT + 5000);
  // The batch still held 150 from the first call, so Update has to reset the count itself.
  EXPECT_EQ(b.count, 0);
}

TEST(HandOut, OneMonthPerBatchAndNoSecondBatchInFlight) {
  auto r = MakeRec(Cfg{});
  // These lie 30, 20 and 10 tenths before midnight, so the month changes between two neighbouring
  // samples of the list.
  FillPending(*r, 3, kMay - kT - 30);  // three April samples
  FillPending(*r, 2, kMay - kT);       // two May samples
  r->lastFlushTime = kT;
  const QelTime now = kMay + 100000;
  HisBatch b{};
  // Five samples are below the count rule; this hand-out is due by age.
  ASSERT_EQ(r->DueFlush(b, now), 3);
  EXPECT_EQ(TagRtRecord::MonthOf(b.samples[2].time), 202404);
  EXPECT_EQ(r->pendingCount, 2);
  EXPECT_EQ(r->pending[0].time, kMay);
  // May samples are left over, so the old clock stays and they are still due at the next call.
  EXPECT_EQ(r->lastFlushTime, kT);  // not a complete hand-out
  // Until the April batch is reported written, May waits.
  EXPECT_EQ(r->DueFlush(b, now), 0);
  EXPECT_EQ(r->pendingCount, 2);
  r->EndFlush();
  ASSERT_EQ(r->DueFlush(b, now), 2);
  EXPECT_EQ(b.samples[0].time, kMay);
  EXPECT_EQ(r->pendingCount, 0);
  EXPECT_EQ(r->lastFlushTime, now);
}

// The span of a time's month holds exactly the times MonthOf puts in that
// month: the hand-out cuts its batch by the span.
TEST(HandOut, MonthSpanMatchesMonthOf) {
  constexpr QelTime kDay = 864000;
  // Each month start is paired where possible with the tenth of a second before it, because an
  // error in the calendar arithmetic shows at the edges. Leap years are covered by 2000 and 2024,
  // the skipped one by 2100.
  const QelTime kCases[] = {
      0,                          // 1970-01-01 00:00
      -1,                         // before 1970: month 0
      -kDay * 400,                // far before
      17092512000LL,              // 2024-03-01 00:00 (after a leap February)
      17092512000LL - 1,          // 2024-02-29 23:59:59.9
      17092512000LL - 29 * kDay,  // 2024-02-01
      17040672000LL,              // 2024-01-01 00:00 (a year begins)
      17040672000LL - 1,          // 2023-12-31 23:59:59.9
      9517824000LL,               // 2000-02-29 00:00 (leap century)
      41024448000LL,              // 2100-01-01 00:00
      41024448000LL + 59 * kDay,  // 2100-03-01 (2100 has no February 29)
      253402300799LL * 10,        // 9999-12-31 23:59:59
  };
  for (const QelTime t : kCases) {
    SCOPED_TRACE(t);
    QelTime begin = 0, end = 0;
    TagRtRecord::MonthSpan(t, &begin, &end);
    ASSERT_LE(begin, t);
    // The span is half open: begin belongs to the month, end is the first time after it.
    ASSERT_LT(t, end);
    const int month = TagRtRecord::MonthOf(t);
    // For a negative begin the case's own time is asked instead.
    EXPECT_EQ(TagRtRecord::MonthOf(begin < 0 ? t : begin), month);
    EXPECT_EQ(TagRtRecord::MonthOf(end - 1), month);
    EXPECT_NE(TagRtRecord::MonthOf(end), month);
    // The assertion above keeps begin at or below t, so the three cases at or before 0 skip this
    // check.
    if (begin > 0) {
      EXPECT_NE(TagRtRecord::MonthOf(begin - 1), month);
    }
  }
}

TEST(HandOut, HeldValueAfterExcMaxEntersTheWindowOnce) {
  // Anchor and one held value: the held value becomes the second point.
  auto r = MakeRec(Cfg{});
  Feed(*r, {{0, 0}, {20, 0}});
  // The 0 at 20 repeats the last passed value and is held instead of entering the window.
  ASSERT_EQ(r->heldSince, kT + 20);
  HisBatch b{};
  // One tenth short of EXCMAX, counted from the moment the value was held.
  r->DueFlush(b, kT + 20 + 5999);
  EXPECT_EQ(WindowTimes(*r), (TV{0}));
  r->DueFlush(b, kT + 20 + 6000);
  EXPECT_EQ(WindowTimes(*r), (TV{0, 20}));
  // Cleared on entry; otherwise the next call would put the same value in again.
  EXPECT_EQ(r->heldSince, 0);

  // A window of 7 points on a ramp and a held value: the window never grows
  // past 8 and every point appears once.
  auto w = MakeRec(Cfg{});
  Feed(*w, Ramp(8, 10));
  // Eight points were fed, but on reaching 8 the window gives up its earliest interior point, here
  // the one at 10.
  ASSERT_EQ(w->windowCount, 7);
  Feed(*w, {{80, 70}});  // equal to the last passed value: held
  ASSERT_NE(w->heldSince, 0);
  // The held value becomes the eighth point. The line from 0 at 0 to 70 at 80 gives 61.25 at 70,
  // where the value is 70. That is more than 0.5 off, so 70 is archived and the window restarts
  // there.
  w->DueFlush(b, kT + 80 + 6000);
  EXPECT_EQ(WindowTimes(*w), (TV{70, 80}));  // the held 70 broke the line after 70
  EXPECT_EQ(PendingTimes(*w), (TV{0, 70}));
}

TEST(HandOut, CompMaxWithoutNewValues) {
  auto r = MakeRec(Cfg{});
  Feed(*r, {{0, 0}, {10, 1}});
  ASSERT_EQ(WindowTimes(*r), (TV{0, 10}));
  r->lastFlushTime = kT + 100000;  // no hand-out by age in this part
  HisBatch b{};
  // The time runs from the newest point at 10, not from the anchor: the anchor is already 36009
  // tenths old here and nothing happens yet.
  r->DueFlush(b, kT + 10 + 36000 - 1);
  EXPECT_EQ(WindowTimes(*r), (TV{0, 10}));
  r->DueFlush(b, kT + 10 + 36000);
  // The newest point is archived and stays behind as the new anchor.
  EXPECT_EQ(WindowTimes(*r), (TV{10}));
  EXPECT_EQ(PendingTimes(*r), (TV{0, 10}));

  // With the pending list full the window waits instead of losing its point.
  auto f = MakeRec(Cfg{});
  Feed(*f, {{0, 0}, {10, 1}});
  // Together with the anchor archived by the first value this fills the list to its limit of 158.
  FillPending(*f, 157, 20);
  ASSERT_EQ(f->pendingCount, 158);
  f->lastFlushTime = kT + 10 + 36000;  // not due by age; 158 waiting is due
  ASSERT_EQ(f->DueFlush(b, kT + 10 + 36000), 158);
  // The window is looked at while the list is still full, so its point stays where it is in this
  // call.
  EXPECT_EQ(WindowTimes(*f), (TV{0, 10}));
  f->EndFlush();
  // Now there is room: the point moves to pending and waits there, one sample not yet being due by
  // count or age.
  f->DueFlush(b, kT + 10 + 36001);
  EXPECT_EQ(PendingTimes(*f), (TV{10}));
}

TEST(HandOut, HeldDigitalValueWaitsForRoomInsteadOfBeingDropped) {
  Cfg dc;
  dc.type = VT_DIGITAL;
  auto r = MakeRec(dc);
  FillPending(*r, 157, -200000);
  Feed(*r, {{0, 1}, {10, 1}}, VT_DIGITAL);  // the 158th, then a held repeat
  ASSERT_EQ(r->pendingCount, 158);
  const QelTime now = kT + 10 + 36000;  // held for more than an hour of server time
  HisBatch b{};
  // The held value finds no room in this call, so it must stay held rather than be cleared.
  ASSERT_EQ(r->DueFlush(b, now), 158);
  r->EndFlush();
  // The held value is archived in this call, but a single sample right after a hand-out is not
  // due.
  EXPECT_EQ(r->DueFlush(b, now), 0);
  EXPECT_EQ(PendingTimes(*r), TV{10});
  EXPECT_EQ(r->heldSince, 0);
}

TEST(HandOut, FinalFlushHandsOutHeldValueAndNewestPoint) {
  auto r = MakeRec(Cfg{});
  Feed(*r, {{0, 0}, {10, 1}, {20, 1}});  // 20 is held
  HisBatch b{};
  ASSERT_EQ(r->FinalFlush(b), 2);
  // The value at 10 is not stored: the line from 0 to 20 gives 0.5 there, and the difference to 1
  // is no more than COMPDEV.
  EXPECT_EQ(Times(b.samples, b.count), (TV{0, 20}));
  EXPECT_EQ(r->windowCount, 0);
  r->EndFlush();
  // A result of 0 says nothing is left, so a caller can repeat the call until it gets 0.
  EXPECT_EQ(r->FinalFlush(b), 0);

  // Pending across a month boundary: one month per pass.
  auto m = MakeRec(Cfg{});
  FillPending(*m, 2, kMay - kT - 20);
  FillPending(*m, 2, kMay - kT);
  ASSERT_EQ(m->FinalFlush(b), 2);
  // EndFlush is not called between the passes: unlike DueFlush, FinalFlush does not wait for the
  // batch in flight.
  ASSERT_EQ(m->FinalFlush(b), 2);
  EXPECT_EQ(b.samples[0].time, kMay);
  EXPECT_EQ(m->FinalFlush(b), 0);

  // DIGITAL: the held value goes out.
  Cfg dc;
  dc.type = VT_DIGITAL;
  auto d = MakeRec(dc);
  Feed(*d, {{0, 1}, {10, 1}, {20, 1}}, VT_DIGITAL);
  ASSERT_EQ(d->FinalFlush(b), 2);
  // The repeat at 20 replaced the one at 10 as the held value, so only the last one is stored.
  EXPECT_EQ(Times(b.samples, b.count), (TV{0, 20}));
}

TEST(HandOut, FinalFlushWithFullPendingKeepsTheRestForTheNextPass) {
  auto r = MakeRec(Cfg{});
  FillPending(*r, 157, -200000);         // older, same month
  Feed(*r, {{0, 0}, {10, 1}, {20, 1}});  // the anchor is the 158th; window [0, 10], 20 held
  ASSERT_EQ(r->pendingCount, 158);
  HisBatch b{};
  // The full list goes out first; the window and the held value must survive this pass, or the
  // newest value of the tag would be lost.
  ASSERT_EQ(r->FinalFlush(b), 158);
  r->EndFlush();
  ASSERT_EQ(r->FinalFlush(b), 1);  // the window's newest point: the held 20
  EXPECT_EQ(Times(b.samples, b.count), (TV{20}));
  EXPECT_EQ(b.samples[0].value.f64, 1.0);
  EXPECT_EQ(r->FinalFlush(b), 0);
}

// ---- merge of client-written history samples -------------------------------

TEST(ArchiveTest, MergeCases) {
  const Cfg all_pass = Abs(0.5f, 0, 0);
  {
    SCOPED_TRACE("archive flag 0 drops the sample");
    auto r = MakeRec(With(all_pass, [](Cfg& c) { c.archive = 0; }));
    CBaseVal s = Val({5, 1});
    // True means the sample needs no further work by the caller, which includes a sample that is
    // dropped. False sends it to the back-fill.
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT));
    EXPECT_EQ(r->current.time, 0);
  }
  {
    SCOPED_TRACE("newer than current: a real-time update, converted in place");
    auto r = MakeRec(With(all_pass, [](Cfg& c) { c.type = VT_INT32; }));
    CBaseVal s = Val({5, 2.9});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 5));
    // The caller's own sample is changed to the tag's type, and 2.9 is cut to 2, not rounded.
    EXPECT_EQ(s.type, VT_INT32);
    EXPECT_EQ(s.value.i32, 2);
    EXPECT_EQ(r->current.time, kT + 5);
    EXPECT_EQ(PendingTimes(*r), TV{5});
  }
  {
    SCOPED_TRACE("between two window points: inserted, line test runs");
    auto r = MakeRec(all_pass);
    Feed(*r, {{0, 0}, {10, 10}, {20, 20}});
    ASSERT_EQ(WindowTimes(*r), (TV{0, 10, 20}));
    // The line from 0 to 20 gives 15 at this time, so the inserted point is 85 off. It is the one
    // before the newest and therefore becomes the archived point and new anchor.
    CBaseVal s = Val({15, 100});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 30));
    EXPECT_EQ(PendingTimes(*r), (TV{0, 15}));
    EXPECT_EQ(WindowTimes(*r), (TV{15, 20}));
  }
  {
    SCOPED_TRACE("between window points on the line: window grows");
    auto r = MakeRec(all_pass);
    Feed(*r, {{0, 0}, {10, 10}, {20, 20}});
    CBaseVal s = Val({15, 15});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 30));
    EXPECT_EQ(WindowTimes(*r), (TV{0, 10, 15, 20}));
  }
  {
    SCOPED_TRACE("the time of a window point replaces its value");
    auto r = MakeRec(all_pass);
    Feed(*r, {{0, 0}, {10, 10}, {20, 20}});
    CBaseVal s = Val({10, 11, 5});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 30));
    // The new value is 1 off the line and its quality differs, yet all three points stay: a
    // replacement runs neither the line test nor the quality rule.
    EXPECT_EQ(WindowTimes(*r), (TV{0, 10, 20}));
    EXPECT_EQ(r->window[1].value.f64, 11.0);
    EXPECT_EQ(r->window[1].quality, 5);
  }
  {
    SCOPED_TRACE("the time of a pending sample: kept in place, list re-thinned with half COMPDEV");
    auto r = MakeRec(With(all_pass, [](Cfg& c) { c.compDev = 1.0f; }));
    r->AppendPending(Val({0, 0}));
    r->AppendPending(Val({10, 3}));
    r->AppendPending(Val({20, 1.6}));
    r->AppendPending(Val({30, 0}));
    // Set by hand because AppendPending does not touch current; otherwise the late sample would
    // count as newer and be taken as a real-time update.
    r->current = Val({100, 0});
    CBaseVal s = Val({10, 5});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 200));
    // The line from 3 at 10 to 0 at 30 gives 1.5 at 20, only 0.1 from the stored 1.6, so that
    // sample is thinned out.
    EXPECT_EQ(PendingTimes(*r), (TV{0, 10, 30}));  // 1.6 lies within 0.5 of the line 3 -> 0
    // The sample already waiting wins; the 5 written for the same time is not stored.
    EXPECT_EQ(r->pending[1].value.f64, 3.0);
  }
  {
    SCOPED_TRACE("between pending samples off the line: inserted");
    auto r = MakeRec(all_pass);
    r->AppendPending(Val({0, 0}));
    r->AppendPending(Val({30, 0}));
    r->current = Val({100, 0});
    CBaseVal s = Val({15, 9});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 200));
    // The line between the two neighbours is 0 at 15, so the new 9 is far outside the limit and
    // all three samples are kept.
    EXPECT_EQ(PendingTimes(*r), (TV{0, 15, 30}));
  }
  {
    SCOPED_TRACE("older than every pending sample, no window: back-fill");
    auto r = MakeRec(all_pass);
    r->AppendPending(Val({10, 0}));
    r->current = Val({100, 0});
    CBaseVal s = Val({5, 1});
    EXPECT_FALSE(r->ArchiveTest(s, nullptr, kT + 200));
    EXPECT_EQ(PendingTimes(*r), TV{10});
  }
  {
    SCOPED_TRACE("merged at the held value's time: that instant is archived once");
    auto r = MakeRec(Cfg{});
    Feed(*r, {{0, 0}, {10, 1}, {20, 1}});  // 20 is held
    CBaseVal s = Val({20, 5});
    EXPECT_TRUE(r->ArchiveTest(s, nullptr, kT + 30));
    // The merged 5 takes the held value's place. The line from 0 to 5 gives 2.5 at 10, where the
    // value is 1, so 10 is archived and becomes the anchor.
    EXPECT_EQ(WindowTimes(*r), (TV{10, 20}));
    HisBatch b{};
    // A held value left in place would go out here as a second sample for time 20.
    ASSERT_EQ(r->FinalFlush(b), 3);
    EXPECT_EQ(Times(b.samples, b.count), (TV{0, 10, 20}));
    EXPECT_EQ(b.samples[2].value.f64, 5.0);
  }
  {
    SCOPED_TRACE("at or before the anchor and nothing pending: back-fill");
    auto r = MakeRec(all_pass);
    Feed(*r, {{10, 0}, {20, 1}});
    // The anchor at 10 is now out of reach, so even a sample with exactly its time has to go to
    // the back-fill.
    r->pendingCount = 0;  // as if handed out
    for (QelTime t : {QelTime{10}, QelTime{5}}) {
      CBaseVal s = Val({t, 5});
      EXPECT_FALSE(r->ArchiveTest(s, nullptr, kT + 200));
    }
    EXPECT_EQ(WindowTimes(*r), (TV{10, 20}));
  }
}

TEST(ArchiveTest, PassesTheBatchSoABurstIsHandedOut) {
  auto r = MakeRec(Abs(0.5f, 0, 0));
  FillPending(*r, 149, -100000);
  HisBatch b{};
  CBaseVal s = Val({0, 1});  // newer than current: becomes the anchor, the 150th
  EXPECT_TRUE(r->ArchiveTest(s, &b, kT));
  EXPECT_EQ(b.count, 150);
  EXPECT_EQ(r->pendingCount, 0);

  // The re-thinning path hands out as well.
  auto p = MakeRec(Abs(0.5f, 0, 0));
  // The values alternate between 0 and 9, so each one lies far off the line of its neighbours and
  // re-thinning cannot bring the list below the 150 needed for a hand-out.
  for (int i = 0; i < 151; ++i) p->AppendPending(Val({i * 10, static_cast<double>(i % 2) * 9}));
  p->current = Val({5000, 0});
  CBaseVal late = Val({15, 100});
  EXPECT_TRUE(p->ArchiveTest(late, &b, kT + 6000));
  // Only the lower limit is checked, since the exact count depends on what the re-thinning keeps.
  EXPECT_GE(b.count, 150);
}

TEST(HandOut, AppendPendingStopsAt158) {
  auto r = MakeRec(Cfg{});
  FillPending(*r, 160, 0);
  EXPECT_EQ(r->pendingCount, 158);
  // The two samples over the limit are dropped and the newest kept one is number 157, so nothing
  // stored is overwritten.
  EXPECT_EQ(r->pending[157].time, kT + 1570);
}

}  // namespace
