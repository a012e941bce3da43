// The simulation engine: generation passes and the run thread through the
// clock seam, and control writes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/mockdev/mockdev_obj.h"
#include "drivers/mockdev/tests/mock_test_util.h"
#include "common/safe_lock.h"

namespace {

using mockdev::CMockdevObj;
using mockdev::CTagItem;
using mockdev::CTagVal;

using mockdev::MakeTag;

// What the host's value callback saw.
struct Sink {
  QEL::CMutex lock;
  // One entry per callback, so the list shows how the values were split into batches.
  std::vector<int> counts;
  std::vector<CNameBaseVal> records;
};
// Global because OnValues is a plain function with no object of the test in its arguments. The run
// thread fills it while the test reads it, hence the lock.
Sink g_sink;

int OnValues(DrvHandle*, const CNameBaseVal* recs, int count) {
  QEL::CSafeLock g(&g_sink.lock);
  g_sink.counts.push_back(count);
  g_sink.records.insert(g_sink.records.end(), recs, recs + count);
  return 0;
}

// Atomic, since the run thread reads it while the test moves it.
std::atomic<QelTime> g_now{0};
QelTime FakeClock() { return g_now.load(); }

class Engine : public ::testing::Test {
 protected:
  // Also called by ControlTable between its cases to empty the sink.
  void SetUp() override {
    QEL::CSafeLock g(&g_sink.lock);
    g_sink.counts.clear();
    g_sink.records.clear();
  }
  size_t Calls() {
    QEL::CSafeLock g(&g_sink.lock);
    return g_sink.counts.size();
  }
  // 4500 generating tags and one string tag that never generates.
  void Fill(CMockdevObj& obj) {
    // An empty configuration: the call is here to register OnValues, and the tags are added by
    // hand afterwards.
    obj.LoadConfig(nullptr, 0, OnValues, nullptr, nullptr, nullptr);
    for (int i = 0; i < 4500; ++i)
      obj.Table().Add(MakeTag("t" + std::to_string(i), 1 + i % 5, i % 2, std::to_string(i + 1), 20));
    obj.Table().Add(MakeTag("text", VT_STRING, 0, "1", 20));
    // Comes after the table is filled, as the generators are built from it here.
    ASSERT_EQ(obj.Open(), 0);
  }
};

TEST_F(Engine, PassesOfBatchesAndAClockSetBack) {
  CMockdevObj obj(&FakeClock);
  Fill(obj);
  const QelTime t0 = 17000000000;
  EXPECT_EQ(obj.Step(t0), 1);
  {
    QEL::CSafeLock g(&g_sink.lock);
    EXPECT_EQ(g_sink.counts, (std::vector<int>{2000, 2000, 500}));
    for (const CNameBaseVal& r : g_sink.records) EXPECT_STRNE(r.name, "text");
    // Records keep the table order across batches, so index 4499 is the last generating tag.
    EXPECT_STREQ(g_sink.records[4499].name, "t4499");
  }
  EXPECT_EQ(obj.Step(t0 + 9), 0);
  EXPECT_EQ(obj.Step(t0 + 10), 1);
  EXPECT_EQ(Calls(), 6u);
  // The clock goes back an hour: nothing until it passes the last pass
  // time by a second again.
  EXPECT_EQ(obj.Step(t0 - 36000), 0);
  // A refused step does not move the last pass time. It is still t0 + 10, so t0 + 19 is one unit
  // short and t0 + 20 is enough.
  EXPECT_EQ(obj.Step(t0 + 19), 0);
  EXPECT_EQ(Calls(), 6u);
  EXPECT_EQ(obj.Step(t0 + 20), 1);
  EXPECT_EQ(Calls(), 9u);
}

TEST_F(Engine, RunThreadFollowsTheClockSeam) {
  CMockdevObj obj(&FakeClock);
  Fill(obj);
  const QelTime t0 = 17000000000;
  // Set before Start, so the first pass already sees this time.
  g_now = t0;
  ASSERT_EQ(obj.Start(), 0);
  auto wait_for_calls = [&](size_t n) {
    // Waits up to five seconds but leaves as soon as the calls are there; the count is returned so
    // that a failure shows it.
    for (int i = 0; i < 500 && Calls() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Calls();
  };
  // Exactly three: the clock stands still, so the thread finds no reason for a second pass.
  EXPECT_EQ(wait_for_calls(3), 3u);
  g_now = t0 - 600;  // set back
  // Long enough for several turns of the loop, which sleeps 20 ms when no pass is due.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Calls(), 3u);
  g_now = t0 + 10;
  EXPECT_EQ(wait_for_calls(6), 6u);
  EXPECT_EQ(obj.Stop(), 0);
  EXPECT_EQ(obj.IsRunning(), 0);
  EXPECT_EQ(obj.GeneratorCount(), 0);  // Close deleted them
  QEL::CSafeLock g(&g_sink.lock);
  EXPECT_EQ(g_sink.records.back().val.time, t0 + 10);
}

TEST_F(Engine, ControlTable) {
  CMockdevObj obj(&FakeClock);
  obj.LoadConfig(nullptr, 0, OnValues, nullptr, nullptr, nullptr);
  obj.Table().Add(MakeTag("i32", VT_INT32, 0, "100", 20));
  obj.Table().Add(MakeTag("i64", VT_INT64, 0, "100", 20));
  obj.Table().Add(MakeTag("f32", VT_FLOAT32, 1, "1", 20));
  obj.Table().Add(MakeTag("f64", VT_FLOAT64, 1, "1", 20));
  obj.Table().Add(MakeTag("txt", VT_STRING, 0, "", 20));
  ASSERT_EQ(obj.Open(), 0);
  g_now = 16000000123;

  struct Case {
    const char* tag;
    int type;
    std::vector<uint8_t> value;
    int result;
    int out_type;
    std::vector<uint8_t> out_raw;  // the reported 8 value bytes
  };
  auto f64 = [](double d) {
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &d, 8);
    return v;
  };
  // The four bytes behind the float are zero, and the comparison expects the same of the reported
  // value.
  auto f32 = [](float f) {
    std::vector<uint8_t> v(8, 0);
    std::memcpy(v.data(), &f, 4);
    return v;
  };
  auto raw8 = [](std::initializer_list<int> b) {
    std::vector<uint8_t> v(8, 0);
    size_t i = 0;
    for (int x : b) v[i++] = static_cast<uint8_t>(x);
    return v;
  };
  // A number tag keeps its own type and converts what it is given: 12.7 becomes 12 and -12.7
  // becomes -12 (F4 FF FF FF), 1e30 stops at the largest int32, NaN and text give 0. An int64 of 5
  // plus 2^32 keeps only its low half, 5. The string tag takes over the written type instead and
  // keeps at most 8 bytes.
  const Case cases[] = {
      {"i32", VT_FLOAT64, f64(12.7), 0, VT_INT32, raw8({12})},
      {"i32", VT_FLOAT64, f64(-12.7), 0, VT_INT32, raw8({0xF4, 0xFF, 0xFF, 0xFF})},
      {"i32", VT_FLOAT64, f64(1e30), 0, VT_INT32, raw8({0xFF, 0xFF, 0xFF, 0x7F})},
      {"i32", VT_FLOAT64, f64(std::nan("")), 0, VT_INT32, raw8({})},
      {"i32", VT_INT64, raw8({5, 0, 0, 0, 1, 0, 0, 0}), 0, VT_INT32, raw8({5})},  // low 32 bits
      {"i32", VT_STRING, raw8({'a', 'b'}), 0, VT_INT32, raw8({})},
      {"i32", VT_INT32, {7, 0}, 0, VT_INT32, raw8({7})},  // 2 bytes given
      {"i64", VT_FLOAT32, f32(-3e20f), 0, VT_INT64, raw8({0, 0, 0, 0, 0, 0, 0, 0x80})},
      {"f32", VT_INT32, raw8({3}), 0, VT_FLOAT32, f32(3.0f)},
      {"f32", VT_FLOAT64, f64(1e300), 0, VT_FLOAT32, f32(std::numeric_limits<float>::infinity())},
      {"f64", VT_INT64, raw8({0, 1}), 0, VT_FLOAT64, f64(256.0)},
      {"txt", VT_STRING, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, 0, VT_STRING, raw8({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})},
      {"txt", VT_INT32, raw8({9}), 0, VT_INT32, raw8({9})},
      {"i32", 9, f64(1), 112, 0, {}},
      {"i32", 0, f64(1), 112, 0, {}},
      {"I32", VT_INT32, raw8({1}), 99, 0, {}},
      {"nosuch", VT_INT32, raw8({1}), 99, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tag << " type " << c.type);
    SetUp();
    // Text and length start with other contents, to prove that Control clears both even when it
    // refuses the write.
    char text[kDrvCtrlOutTextLen] = "old";
    int len = 5;
    EXPECT_EQ(obj.Control(c.tag, c.type, c.value.data(), static_cast<int>(c.value.size()), nullptr, &len, text),
              c.result);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(text[0], '\0');
    // Taken after Control has returned, because OnValues takes the same lock on this thread during
    // the call.
    QEL::CSafeLock g(&g_sink.lock);
    if (c.result != 0) {
      EXPECT_TRUE(g_sink.counts.empty());
      continue;
    }
    // The single record is there as soon as Control returns; no pass is needed to deliver it.
    ASSERT_EQ(g_sink.counts, std::vector<int>{1});
    const CNameBaseVal& r = g_sink.records[0];
    EXPECT_STREQ(r.name, c.tag);
    EXPECT_EQ(r.val.type, c.out_type);
    EXPECT_EQ(r.val.quality, 0);
    EXPECT_EQ(r.val.time, 16000000123);
    // Comparing all 8 raw bytes also catches leftovers behind a shorter value.
    EXPECT_EQ(std::vector<uint8_t>(r.val.value.raw, r.val.value.raw + 8), c.out_raw);
  }
  // A string tag stays out of the passes after a control write.
  SetUp();
  obj.Step(16000000200);
  QEL::CSafeLock g(&g_sink.lock);
  for (const CNameBaseVal& r : g_sink.records) EXPECT_STRNE(r.name, "txt");
  // The four number tags; "txt" is missing although its last write gave it an int32 value.
  EXPECT_EQ(g_sink.records.size(), 4u);
}

}  // namespace
