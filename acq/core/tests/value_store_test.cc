#include "acq/core/value_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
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

CNameBaseVal Rec(const std::string& drv, QelTime time, int32_t v, uint8_t type = VT_INT32) {
  CNameBaseVal r{};
  snprintf(r.name, sizeof(r.name), "%s", drv.c_str());
  r.val.time = time;
  r.val.type = type;
  r.val.value.i32 = v;
  return r;
}

std::map<std::string, CBaseVal> TakeAll(CValueStore& s) {
  std::map<std::string, CBaseVal> out;
  CNameBaseVal buf[2000];
  for (int n; (n = s.TakeValues(buf, 2000)) > 0;)
    for (int i = 0; i < n; ++i) out[buf[i].name] = buf[i].val;
  return out;
}

constexpr QelTime kT = 17092512000LL;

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
  ASSERT_EQ(got.count("DB.A"), 1u);
  EXPECT_EQ(got["DB.A"].value.i32, 7);  // the equal-time record was dropped
  EXPECT_EQ(got["DB.F"].type, VT_FLOAT32);
  EXPECT_EQ(got["DB.F"].value.f32, 14.0f);
  EXPECT_EQ(got["DB.F"].time, kT + 2);
  EXPECT_EQ(got["DB.G"].value.i32, 17);
  EXPECT_NE(got["DB.G"].time, kT + 2);  // two names: the current time
  EXPECT_EQ(got["DB.G"].quality, 0);
  EXPECT_EQ(got.count("DB.CXonly"), 0u);
  EXPECT_DOUBLE_EQ(got["DB.Scaled"].value.f64, 4.5);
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
  r.val.quality = 1;
  s.OnValues(1, &r, 1);
  auto got = TakeAll(s);
  EXPECT_EQ(got.count("DB.F"), 0u);
  EXPECT_EQ(got["DB.A"].quality, 1);
}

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
  for (int i = 0; i < 130; ++i) {
    rec.key = i;
    s.QueueSoe(3, &rec);
  }
  s.QueueSoe(99, &rec);  // no table: dropped
  EXPECT_EQ(s.DroppedSoe(), 3);
  int popped = 0;
  while (s.PopSoe(&rec)) EXPECT_EQ(rec.key, popped++);
  EXPECT_EQ(popped, 127);
  std::string line;
  bool reported = false;
  while (TheLogQueue().Pop(&line)) reported = reported || line.find("SOE缓冲区满,丢弃1个SOE记录") != std::string::npos;
  EXPECT_TRUE(reported);
}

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
  EXPECT_EQ(buf[0].val.value.i32 + buf[1].val.value.i32, 3);  // ring first
  EXPECT_EQ(buf[2].val.value.i32, 3);
  s.OnValues(1, recs, 2);  // older than held: ignored
  later = Rec("b", kT + 9, 4);
  s.OnValues(1, &later, 1);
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
  std::set<char> devices_in_first_three;
  for (int call = 0;; ++call) {
    const int n = s.TakeValues(buf.data(), 2000);
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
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
    CTagItem f = Tag("f", "t0", VT_INT32, "TV(t1)+CX");
    f.db_name = "D" + std::to_string(d) + ".f";
    tags[d].AddTag(f);
    s.AddDevice("DEV" + std::to_string(d), d + 1, &tags[d]);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> drivers;
  for (int d = 0; d < 4; ++d) {
    drivers.emplace_back([&s, d] {
      std::vector<CNameBaseVal> recs(kTags);
      for (int pass = 1; pass <= 50; ++pass) {
        for (int i = 0; i < kTags; ++i) recs[i] = Rec("t" + std::to_string(i), kT + pass, pass);
        s.OnValues(d + 1, recs.data(), kTags);
      }
    });
  }
  std::map<std::string, int32_t> last;
  std::thread writer([&] {
    std::vector<CNameBaseVal> buf(2000);
    while (!done.load() || s.PendingValues() > 0) {
      const int n = s.TakeValues(buf.data(), 2000);
      for (int i = 0; i < n; ++i) last[buf[i].name] = buf[i].val.value.i32;
    }
  });
  std::thread reader([&] {
    CTagVal v;
    for (int i = 0; !done.load(); ++i) s.GetTagValue(1 + i % 4, "t7", &v);
  });
  for (auto& t : drivers) t.join();
  done.store(true);
  writer.join();
  reader.join();
  EXPECT_EQ(last.size(), 4u * (kTags + 1));
  for (const auto& [name, v] : last) {
    if (name.substr(2) == ".f") EXPECT_EQ(v, 100) << name;
    else EXPECT_EQ(v, 50) << name;
  }
}

}  // namespace
}  // namespace acq
