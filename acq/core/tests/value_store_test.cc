/*
 * Tests the store between driver threads and the writer that collects changed values. Drivers
 * report records by device key and driver tag name, the store updates the tags and computes the
 * formulas that depend on them, and TakeValues hands out changes under their database names.
 * Further tests cover formula binding, type conversion, string values, SOE records, device
 * restarts and concurrent use. Record times matter throughout: a record has to be newer than the
 * value a tag holds to be taken.
 */
#include "acq/core/value_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "acq/core/log_queue.h"
#include "acq/core/tag_item.h"

namespace acq {
namespace {

CTagItem Tag(const std::string& name, const std::string& drv, int type, const std::string& formula = "") {
  CTagItem t;
  t.name = name;
  t.db_name = "DB." + name;
  t.drv_name = drv;
  t.value_type = type;
  t.formula = formula;
  return t;
}

// The value is stored as an int32 whatever type is given, so a caller asking for another type has
// to fill in the matching member itself. Quality starts at 0.
CNameBaseVal Rec(const std::string& drv, QelTime time, int32_t v, uint8_t type = VT_INT32) {
  CNameBaseVal r{};
  snprintf(r.name, sizeof(r.name), "%s", drv.c_str());
  r.val.time = time;
  r.val.type = type;
  r.val.value.i32 = v;
  return r;
}

// Empties the store in batches. If a name comes out more than once, the later value replaces the
// earlier one in the map, so tests about order or duplicates read the batches themselves.
std::map<std::string, CBaseVal> TakeAll(CValueStore& s) {
  std::map<std::string, CBaseVal> out;
  CNameBaseVal buf[2000];
  for (int n; (n = s.TakeValues(buf, 2000)) > 0;)
    for (int i = 0; i < n; ++i) out[buf[i].name] = buf[i].val;
  return out;
}

// A time in tenths of a second, as in the tag texts. Tests add small steps to it to make records
// newer.
constexpr QelTime kT = 17092512000LL;

// F is computed from A as 7 * 2 = 14 and takes the time of that record. G names two tags and gives
// 7 + 10 = 17; it follows the tags it names, since no record for its own driver tag x arrives.
// Scaled has no TV name and is fed by its own driver tag: 9 * 0.5 = 4.5.
TEST(ValueStore, PlainAndFormulaTags) {
  CTagTable tags;
  tags.AddTag(Tag("A", "a", VT_INT32));
  tags.AddTag(Tag("B", "b", VT_INT32));
  tags.AddTag(Tag("F", "a", VT_FLOAT32, "  TV(A)*2 "));
  tags.AddTag(Tag("G", "x", VT_INT32, "TV(A)+TV(B)"));
  tags.AddTag(Tag("CXonly", "a", VT_INT32, "CX"));
  tags.AddTag(Tag("Scaled", "c", VT_FLOAT64, "CX*0.5"));
  CValueStore s;
  s.AddDevice("DEV", 1, &tags);
  EXPECT_EQ(tags.Find("F")->formula, "TV(A)*2");  // trimmed in place

  CNameBaseVal recs[] = {Rec("b", kT + 1, 10), Rec("a", kT + 2, 7), Rec("a", kT + 2, 99), Rec("c", kT + 3, 9)};
  s.OnValues(1, recs, 4);
  auto got = TakeAll(s);
  // Checked before the lookups below, since the map's operator[] would insert a zero value for a
  // name that was not delivered.
  ASSERT_EQ(got.count("DB.A"), 1u);
  EXPECT_EQ(got["DB.A"].value.i32, 7);  // the equal-time record was dropped
  EXPECT_EQ(got["DB.F"].type, VT_FLOAT32);
  EXPECT_EQ(got["DB.F"].value.f32, 14.0f);
  EXPECT_EQ(got["DB.F"].time, kT + 2);
  EXPECT_EQ(got["DB.G"].value.i32, 17);
  EXPECT_NE(got["DB.G"].time, kT + 2);  // two names: the current time
  EXPECT_EQ(got["DB.G"].quality, 0);
  // A formula that is CX alone produces no value, unlike CX*0.5, which does.
  EXPECT_EQ(got.count("DB.CXonly"), 0u);
  EXPECT_DOUBLE_EQ(got["DB.Scaled"].value.f64, 4.5);
  // Taking a value clears its change mark, so nothing is left for a second collection.
  EXPECT_TRUE(TakeAll(s).empty());
}

TEST(ValueStore, FormulaReadingAnInvalidTagKeepsItsValue) {
  CTagTable tags;
  tags.AddTag(Tag("A", "a", VT_INT32));
  tags.AddTag(Tag("F", "a", VT_INT32, "TV(A)+1"));
  CValueStore s;
  s.AddDevice("DEV", 1, &tags);
  CNameBaseVal r = Rec("a", kT + 1, 5);
  s.OnValues(1, &r, 1);
  EXPECT_EQ(TakeAll(s)["DB.F"].value.i32, 6);
  r = Rec("a", kT + 2, 8);
  // The bad value of A is itself delivered with its quality, but F is not computed from it: no new
  // F comes out, instead of one with a bad quality.
  r.val.quality = 1;
  s.OnValues(1, &r, 1);
  auto got = TakeAll(s);
  EXPECT_EQ(got.count("DB.F"), 0u);
  EXPECT_EQ(got["DB.A"].quality, 1);
}

// The table binds each formula's names to its holders once; every
// evaluation must give what asking the resolver by name gives, whatever the
// values' types and qualities and the record's type.
TEST(ValueStore, BoundFormulasReadWhatTheResolverReads) {
  CTagTable tags;
  tags.AddTag(Tag("A", "a", VT_INT32));
  tags.AddTag(Tag("B", "b", VT_FLOAT32));
  tags.AddTag(Tag("C", "c", VT_INT64));
  tags.AddTag(Tag("D", "d", VT_FLOAT64));
  tags.AddTag(Tag("S", "s", VT_STRING));
  const char* formulas[] = {"TV(A)+TV(B)", "TV(C)*TV(D)",     "TV(S)+1",      "TV(Nope)*2",   "cx*TV(A)",
                            "TV(cx)+1",    "A+1",             "TV(A)",        "CX-TV(D)/2",   "TV(A)+TV(B)+TV(A)",
                            "TV(a)+1",     "(TV(C)<<3)|CX",   "TV(D)*0.5-Cx", "-TV(B)",       "CX"};
  for (size_t i = 0; i < std::size(formulas); ++i)
    tags.AddTag(Tag("F" + std::to_string(i), "a", VT_FLOAT64, formulas[i]));
  CDecVal table("DEV", 1);
  table.Bind(&tags);
  // These point into the table, so values set through them in the loop are seen by the resolver
  // and by the bound slots alike.
  CTagVal* a = table.FindTag("A");
  CTagVal* b = table.FindTag("B");
  CTagVal* c = table.FindTag("C");
  CTagVal* d = table.FindTag("D");
  ASSERT_TRUE(a && b && c && d);

  struct State {
    int32_t a;
    float b;
    int64_t c;
    double d;
    uint8_t bad_quality;  // bit per tag A..D
    uint8_t record_type;
    double cx;
  } states[] = {{7, 1.5f, 3, 0.25, 0, VT_INT32, 9},          {-2, -0.5f, INT64_MAX, 1e300, 0, VT_FLOAT64, -3.5},
                {0, 0, 0, 0, 0, VT_FLOAT32, 2.5},              {5, 2, -8, 4, 1, VT_INT32, 1},
                {5, 2, -8, 4, 2, VT_INT64, 40},                {5, 2, -8, 4, 12, VT_DIGITAL, 1},
                {INT32_MIN, 1e30f, 1, -1, 0, 7, 0},            {1, 1, 1, 1, 0, 0, 0}};
  int compared = 0, succeeded = 0;
  for (const State& st : states) {
    a->value.value.i32 = st.a;
    b->value.value.f32 = st.b;
    c->value.value.i64 = st.c;
    d->value.value.f64 = st.d;
    CTagVal* by_bit[] = {a, b, c, d};
    // Bit k spoils the tag at position k: 1 spoils A, 2 spoils B, and 12 (binary 1100) spoils C
    // and D.
    for (int k = 0; k < 4; ++k) by_bit[k]->value.quality = (st.bad_quality >> k) & 1;
    CNameBaseVal rec{};
    rec.val.type = st.record_type;
    switch (st.record_type) {
      case VT_FLOAT32: rec.val.value.f32 = static_cast<float>(st.cx); break;
      case VT_INT64: rec.val.value.i64 = static_cast<int64_t>(st.cx); break;
      case VT_FLOAT64: rec.val.value.f64 = st.cx; break;
      // Also taken for record types 7 and 0, which are there to see that both ways treat an
      // unusual type alike.
      default: rec.val.value.i32 = static_cast<int32_t>(st.cx); break;
    }
    for (size_t i = 0; i < std::size(formulas); ++i) {
      CTagVal* h = table.FindTag("F" + std::to_string(i));
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(h->slots.size(), h->compiled.NameCount()) << formulas[i];
      // Each formula is evaluated with and without a record, since CX has no value to read when
      // there is none.
      const CNameBaseVal* records[] = {&rec, nullptr};
      for (const CNameBaseVal* r : records) {
        CFormulaOperand by_name, bound;
        int tv_by_name = -1, tv_bound = -1;
        const bool ok_by_name = h->compiled.Eval(ResolveFormulaVar, &table, r, &by_name, &tv_by_name);
        const bool ok_bound = h->compiled.Eval(h->slots.data(), h->slots.size(), r, &bound, &tv_bound);
        const std::string what = std::string(formulas[i]) + " a=" + std::to_string(st.a) +
                                 " record type " + std::to_string(st.record_type) + (r ? "" : " no record");
        ++compared;
        ASSERT_EQ(ok_bound, ok_by_name) << what;
        EXPECT_EQ(tv_bound, tv_by_name) << what;
        // If both ways fail, as they must together, there is no result to compare.
        if (!ok_by_name) continue;
        ++succeeded;
        EXPECT_EQ(bound.type, by_name.type) << what;
        EXPECT_EQ(bound.text, by_name.text) << what;
        // Integers are compared as integers, because a double cannot tell large int64 values
        // apart, such as those near INT64_MAX.
        if (bound.type == CFormulaOperand::kInt64 || bound.type == CFormulaOperand::kInt32)
          EXPECT_EQ(bound.AsInt64(), by_name.AsInt64()) << what;
        else
          EXPECT_EQ(bound.AsDouble(), by_name.AsDouble()) << what;
      }
    }
  }
  // Both outcomes were met often enough for the comparison to mean something.
  EXPECT_GT(succeeded, compared / 4);
  // 15 formulas, 8 states and 2 records make 240 comparisons, so between 61 and 179 of them must
  // succeed. Dropping formulas or states can upset this balance.
  EXPECT_LT(succeeded, compared * 3 / 4);

  // A bare name keeps its name in the result, as by the resolver.
  a->value.quality = 0;
  CFormulaOperand out;
  CTagVal* bare = table.FindTag("F7");
  ASSERT_TRUE(bare->compiled.Eval(bare->slots.data(), bare->slots.size(), nullptr, &out, nullptr));
  EXPECT_EQ(out.text, "A");
  // Fewer slots than names (an unbound copy of a holder) fail.
  CTagVal copy = *table.FindTag("F0");
  EXPECT_TRUE(copy.slots.empty());
  // F0 names two tags but the copy has no slots, so Eval has to compare the count it is given with
  // its names before it reads a slot.
  EXPECT_FALSE(copy.compiled.Eval(copy.slots.data(), copy.slots.size(), nullptr, &out, nullptr));
}

// A formula naming a tag the device lacks gives no value; once the device
// is added again with that tag, its formula reads it.
TEST(ValueStore, ReaddingADeviceRebindsItsFormulas) {
  CTagTable first;
  first.AddTag(Tag("A", "a", VT_INT32));
  first.AddTag(Tag("F", "a", VT_INT32, "TV(Later)+CX"));
  CValueStore s;
  s.AddDevice("DEV", 1, &first);
  CNameBaseVal recs[] = {Rec("l", kT + 1, 10), Rec("a", kT + 2, 3)};
  s.OnValues(1, recs, 2);
  auto got = TakeAll(s);
  EXPECT_EQ(got.count("DB.A"), 1u);
  EXPECT_EQ(got.count("DB.F"), 0u);

  CTagTable second;
  second.AddTag(Tag("A", "a", VT_INT32));
  second.AddTag(Tag("F", "a", VT_INT32, "TV(Later)+CX"));
  second.AddTag(Tag("Later", "l", VT_INT32));
  // Using key 1 again replaces the table and binds the formulas anew. Tags of the new table start
  // without a held time, so the same records with the same times are accepted once more.
  s.AddDevice("DEV", 1, &second);
  // Takes out what the replaced table may have left behind, so the checks that follow see values
  // of the new table.
  TakeAll(s);
  // F is fed by the driver tag of the tag it names; CX is that record.
  s.OnValues(1, recs, 2);
  got = TakeAll(s);
  ASSERT_EQ(got.count("DB.F"), 1u);
  // The record for l sets Later to 10 and is also CX, so F is 10 + 10 = 20. Had the record for F's
  // own driver tag a supplied CX, the result would be 10 + 3 = 13.
  EXPECT_EQ(got["DB.F"].value.i32, 20);
  CNameBaseVal next = Rec("l", kT + 3, -4);
  s.OnValues(1, &next, 1);
  EXPECT_EQ(TakeAll(s)["DB.F"].value.i32, -8);

  // Removed again: the missing name fails every evaluation as before.
  s.AddDevice("DEV", 1, &first);
  TakeAll(s);
  next = Rec("a", kT + 4, 6);
  s.OnValues(1, &next, 1);
  got = TakeAll(s);
  EXPECT_EQ(got["DB.A"].value.i32, 6);
  EXPECT_EQ(got.count("DB.F"), 0u);
}

// The destination's type chooses the conversion. Floating values are cut toward zero (-2.9 gives
// -2), held at the limits of the integer type, and NaN gives 0. From int64 to int32 the low 32
// bits are kept instead: 4294967297 is 2^32 + 1 and gives 1. Time and quality are carried over
// unchanged.
TEST(ValueStore, ConvertBaseValSaturates) {
  struct Case {
    uint8_t src_type;
    double v;
    uint8_t dst_type;
    double expect;
  } cases[] = {{VT_FLOAT64, 1e20, VT_INT32, INT32_MAX},  {VT_FLOAT64, NAN, VT_INT32, 0},
               {VT_FLOAT32, -2.9, VT_INT32, -2},        {VT_INT32, -3, VT_INT64, -3},
               {VT_INT64, 4294967297.0, VT_INT32, 1},  {VT_FLOAT64, -1e30, VT_INT64, static_cast<double>(INT64_MIN)},
               {VT_INT32, 7, VT_FLOAT64, 7}};
  for (const Case& c : cases) {
    CBaseVal src{};
    src.type = c.src_type;
    src.time = 5;
    src.quality = 3;
    switch (c.src_type) {
      case VT_INT32: src.value.i32 = static_cast<int32_t>(c.v); break;
      case VT_INT64: src.value.i64 = static_cast<int64_t>(c.v); break;
      case VT_FLOAT32: src.value.f32 = static_cast<float>(c.v); break;
      default: src.value.f64 = c.v; break;
    }
    CBaseVal dst{};
    dst.type = c.dst_type;
    ConvertBaseVal(&dst, src);
    EXPECT_EQ(dst.time, 5);
    EXPECT_EQ(dst.quality, 3);
    EXPECT_EQ(dst.type, c.dst_type);
    EXPECT_DOUBLE_EQ(BaseValDouble(dst), c.expect) << int(c.src_type) << " " << c.v;
  }
  CBaseVal blob{};
  // A destination without a type takes over the type of the source, so the value arrives
  // unconverted.
  blob.type = 0;
  CBaseVal src{};
  src.type = VT_INT64;
  src.value.i64 = 42;
  ConvertBaseVal(&blob, src);
  EXPECT_EQ(blob.type, VT_INT64);
  EXPECT_EQ(blob.value.i64, 42);
}

TEST(ValueStore, StringValuesAndSoeRing) {
  CTagTable tags;
  tags.AddTag(Tag("S", "s", VT_STRING));
  tags.AddTag(Tag("N", "n", VT_INT32));
  CValueStore s;
  s.AddDevice("DEV", 3, &tags);
  CVarVal v{};
  v.time = kT;
  v.type = VT_STRING;
  v.length = 2;
  memcpy(v.data, "hi", 3);
  // Plain records are matched by driver tag name, string values by tag name, so this call must
  // leave nothing to take.
  s.OnVarValue(3, "s", &v);  // the driver tag name is not the tag name
  char name[80];
  CVarVal out;
  EXPECT_EQ(s.TakeVarValue(name, &out), 0);
  s.OnVarValue(3, "S", &v);
  ASSERT_EQ(s.TakeVarValue(name, &out), 1);
  EXPECT_STREQ(name, "DB.S");
  EXPECT_EQ(out.length, 2);
  EXPECT_EQ(s.TakeVarValue(name, &out), 0);

  SoeRecord rec{};
  // The ring holds 127 records. When it is full the new record is dropped, not the oldest: keys 0
  // to 126 come out in order and 127 to 129 are lost.
  for (int i = 0; i < 130; ++i) {
    rec.key = i;
    s.QueueSoe(3, &rec);
  }
  s.QueueSoe(99, &rec);  // no table: dropped
  // The record for device 99 is not in this count; it is turned away before it reaches the ring.
  EXPECT_EQ(s.DroppedSoe(), 3);
  int popped = 0;
  while (s.PopSoe(&rec)) EXPECT_EQ(rec.key, popped++);
  EXPECT_EQ(popped, 127);
  std::string line;
  bool reported = false;
  while (TheLogQueue().Pop(&line)) reported = reported || line.find("SOE缓冲区满,丢弃1个SOE记录") != std::string::npos;
  EXPECT_TRUE(reported);
}

// Replacing or removing a device must not lose values that were not collected yet: they move to a
// ring that TakeValues empties before it looks at the tables. After the restart both old values
// therefore come out ahead of the new one.
TEST(ValueStore, StoppedAndRestartedDevicesFlushIntoTheRing) {
  CTagTable tags;
  tags.AddTag(Tag("A", "a", VT_INT32));
  tags.AddTag(Tag("B", "b", VT_INT32));
  CValueStore s;
  s.AddDevice("DEV", 1, &tags);
  CNameBaseVal recs[] = {Rec("a", kT + 1, 1), Rec("b", kT + 1, 2)};
  s.OnValues(1, recs, 2);
  s.AddDevice("DEV", 1, &tags);  // restart: the old table's values are kept
  CNameBaseVal later = Rec("a", kT + 5, 3);
  s.OnValues(1, &later, 1);
  CNameBaseVal buf[10];
  ASSERT_EQ(s.TakeValues(buf, 10), 3);
  // The order of the two tags within the ring is left open, so their sum 1 + 2 is checked.
  EXPECT_EQ(buf[0].val.value.i32 + buf[1].val.value.i32, 3);  // ring first
  EXPECT_EQ(buf[2].val.value.i32, 3);
  s.OnValues(1, recs, 2);  // older than held: ignored
  later = Rec("b", kT + 9, 4);
  s.OnValues(1, &later, 1);
  // Moves the pending value of B to the ring. A has nothing pending, because its record from kT +
  // 1 was older than the held kT + 5, so a single value is left to take.
  s.RemoveDevice(1);
  s.OnValues(1, &later, 1);  // no table
  ASSERT_EQ(s.TakeValues(buf, 10), 1);
  EXPECT_STREQ(buf[0].name, "DB.B");
  EXPECT_EQ(s.TakeValues(buf, 10), 0);
}

TEST(ValueStore, DatabaseNamesAreCutTo79Bytes) {
  CTagTable tags;
  CTagItem t = Tag("A", "a", VT_INT32);
  t.db_name = std::string(79, 'n');
  tags.AddTag(t);
  CValueStore s;
  s.AddDevice("DEV", 1, &tags);
  CNameBaseVal r = Rec("a", kT, 1);
  s.OnValues(1, &r, 1);
  CNameBaseVal buf[1];
  // Fills the buffer with bytes other than zero, so the end of the name must have been written by
  // TakeValues. Without it strnlen would give 80 instead of 79.
  memset(buf, 0x55, sizeof(buf));
  ASSERT_EQ(s.TakeValues(buf, 1), 1);
  EXPECT_EQ(strnlen(buf[0].name, 80), 79u);
}

// Three devices of 3000 tags each, all changed: collection in batches of
// 2000 serves every device, delivers each tag once and nothing twice.
TEST(ValueStore, RoundRobinWithoutStarvationOrDuplicates) {
  CTagTable tags[3];
  CValueStore s;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 3000; ++i) {
      CTagItem t = Tag("t" + std::to_string(i), "t" + std::to_string(i), VT_INT32);
      t.db_name = "D" + std::to_string(d) + ".t" + std::to_string(i);
      tags[d].AddTag(t);
    }
    s.AddDevice("DEV" + std::to_string(d), d + 1, &tags[d]);
    std::vector<CNameBaseVal> recs;
    for (int i = 0; i < 3000; ++i) recs.push_back(Rec("t" + std::to_string(i), kT + 1, i));
    s.OnValues(d + 1, recs.data(), 3000);
  }
  std::set<std::string> seen;
  std::vector<CNameBaseVal> buf(2000);
  // Three batches hold at most 6000 values, which two devices of 3000 tags could fill alone.
  // Seeing three devices in them shows that a device is not emptied before the next gets its turn.
  // The digit after the D in the name tells the device.
  std::set<char> devices_in_first_three;
  for (int call = 0;; ++call) {
    const int n = s.TakeValues(buf.data(), 2000);
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      // The insert fails if the name was delivered before, which catches a value handed out twice
      // across batches.
      EXPECT_TRUE(seen.insert(buf[i].name).second) << buf[i].name;
      if (call < 3) devices_in_first_three.insert(buf[i].name[1]);
    }
  }
  EXPECT_EQ(seen.size(), 9000u);
  EXPECT_EQ(devices_in_first_three.size(), 3u);
}

// Four driver threads, a writer and a reader on one store (run under
// ThreadSanitizer by the thread-check build).
TEST(ValueStore, ConcurrentDriversWriterAndReader) {
  constexpr int kTags = 500;
  CTagTable tags[4];
  CValueStore s;
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < kTags; ++i) {
      CTagItem t = Tag("t" + std::to_string(i), "t" + std::to_string(i), VT_INT32);
      t.db_name = "D" + std::to_string(d) + ".t" + std::to_string(i);
      tags[d].AddTag(t);
    }
    // Fed by t1, the tag it names, so CX is the record of t1 as well and a pass yields twice its
    // number.
    CTagItem f = Tag("f", "t0", VT_INT32, "TV(t1)+CX");
    f.db_name = "D" + std::to_string(d) + ".f";
    tags[d].AddTag(f);
    s.AddDevice("DEV" + std::to_string(d), d + 1, &tags[d]);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> drivers;
  for (int d = 0; d < 4; ++d) {
    // The device number is captured by value, since the loop changes it while the threads run.
    drivers.emplace_back([&s, d] {
      std::vector<CNameBaseVal> recs(kTags);
      for (int pass = 1; pass <= 50; ++pass) {
        // The time grows with the pass; with equal times the records after the first pass would be
        // dropped.
        for (int i = 0; i < kTags; ++i) recs[i] = Rec("t" + std::to_string(i), kT + pass, pass);
        s.OnValues(d + 1, recs.data(), kTags);
      }
    });
  }
  std::map<std::string, int32_t> last;
  std::thread writer([&] {
    std::vector<CNameBaseVal> buf(2000);
    // The order of the two tests matters. done is set after the drivers have been joined, so once
    // it reads true no more values arrive, and the pending count that follows is final. Read the
    // other way round, values could slip in between and stay uncollected.
    while (!done.load() || s.PendingValues() > 0) {
      const int n = s.TakeValues(buf.data(), 2000);
      for (int i = 0; i < n; ++i) last[buf[i].name] = buf[i].val.value.i32;
    }
  });
  std::thread reader([&] {
    CTagVal v;
    // The result is not checked; the thread is there to read tags of the four devices in turn
    // while others change them.
    for (int i = 0; !done.load(); ++i) s.GetTagValue(1 + i % 4, "t7", &v);
  });
  for (auto& t : drivers) t.join();
  done.store(true);
  writer.join();
  reader.join();
  EXPECT_EQ(last.size(), 4u * (kTags + 1));
  // Read after the writer has been joined, so the map needs no lock. The last pass is 50, and f
  // ends at 50 + 50 = 100.
  for (const auto& [name, v] : last) {
    if (name.substr(2) == ".f") EXPECT_EQ(v, 100) << name;
    else EXPECT_EQ(v, 50) << name;
  }
}

}  // namespace
}  // namespace acq
