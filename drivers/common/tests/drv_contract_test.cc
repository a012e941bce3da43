// The driver contract through the test driver, loaded and bound by name as
// a host does.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/drv_def.h"
#include "drivers/common/tests/drv_api.h"
#include "drivers/common/tests/test_driver_cfg.h"
#include "common/safe_lock.h"

namespace {

DrvApi Load(const char* file) { return DrvApi::Load(std::string(QEL_DRIVERS_DIR) + "/" + file); }

// What the callbacks saw, for every handle of a test.
struct Seen {
  // Guards the four vectors: callbacks may arrive on a driver's run thread while the test thread
  // reads. Count and Clear take it themselves, so the tests call them before locking it.
  QEL::CMutex lock;
  std::vector<std::string> log;
  // The record count of each values call, so a pass that was split shows as its pieces, such as
  // 2000 and then 500.
  std::vector<int> batches;
  std::vector<CNameBaseVal> values;
  std::vector<int> keys;  // user1 of the handle of each callback

  int Count(const std::string& line) {
    QEL::CSafeLock g(&lock);
    int n = 0;
    for (const auto& l : log) n += l == line;
    return n;
  }
  void Clear() {
    QEL::CSafeLock g(&lock);
    log.clear();
    batches.clear();
    values.clear();
    keys.clear();
  }
};
Seen g_seen;

int OnValues(DrvHandle* h, const CNameBaseVal* recs, int count) {
  QEL::CSafeLock g(&g_seen.lock);
  g_seen.batches.push_back(count);
  g_seen.keys.push_back(h->user1);
  // The records are copied and appended across calls, so an index into values runs through the
  // batches: 2499 is the last tag of a first pass of 2500.
  g_seen.values.insert(g_seen.values.end(), recs, recs + count);
  return 0;
}

int OnLog(DrvHandle* h, int64_t, const char* text) {
  QEL::CSafeLock g(&g_seen.lock);
  g_seen.log.emplace_back(text);
  g_seen.keys.push_back(h->user1);
  return 0;
}

// Loads the library once for the suite, while handles belong to one test. Those made through Make,
// or added to made_, are destroyed in TearDown. Lines logged during that destruction land in
// g_seen and are dropped by the next SetUp.
class Contract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = Load("testdrv.so"); }
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the unbound, null function pointers
    // are not called.
    ASSERT_NE(api_.lib, nullptr) << dlerror();
    g_seen.Clear();
  }
  void TearDown() override {
    for (DrvHandle* h : made_) api_.Destroy(h);
  }
  // The key comes back as user1 of the handle in each callback, which lets a test check whose
  // values it saw. The blob is a local vector and is gone once Make returns, so the driver must
  // have read it during Create.
  DrvHandle* Make(const testdrv::Switches& sw, int key = 17) {
    const std::vector<uint8_t> blob = testdrv::MakeBlob(sw);
    DrvHandle* h = api_.Create(key, 0, 0, blob.data(), static_cast<int>(blob.size()), OnValues,
                               nullptr, OnLog, nullptr);
    if (h) made_.push_back(h);
    return h;
  }
  int Running(DrvHandle* h) {
    // Starts at -1 so that a status the export never wrote cannot pass for 0 or 1.
    int r = -1;
    EXPECT_EQ(api_.GetRunStatus(h, &r), 0);
    return r;
  }

  static DrvApi api_;
  std::vector<DrvHandle*> made_;
};
DrvApi Contract::api_;

TEST(ContractExports, ExactlyTheFourteenNamesAreBound) {
  DrvApi a = Load("testdrv.so");
  ASSERT_NE(a.lib, nullptr) << dlerror();
  for (const char* name : kDrvExportNames) EXPECT_NE(dlsym(a.lib, name), nullptr) << name;
  // Nothing else shows: neither the hooks nor the base class.
  EXPECT_EQ(dlsym(a.lib, "_Z18CreateDriverObjectv"), nullptr);
  // The strings are the mangled names of CreateDriverObject(), FillDrvInfo(DrvInfo*) and
  // CDrvObj::Start(). A library that exported them would fail here, so the three must change along
  // with those signatures.
  EXPECT_EQ(dlsym(a.lib, "_Z11FillDrvInfoP7DrvInfo"), nullptr);
  EXPECT_EQ(dlsym(a.lib, "_ZN7CDrvObj5StartEv"), nullptr);

  // These two variants lack some exports on purpose: loading still succeeds, the missing entries
  // stay null and the others are bound.
  DrvApi noinfo = Load("testdrv_noinfo.so");
  ASSERT_NE(noinfo.lib, nullptr) << dlerror();
  EXPECT_EQ(noinfo.GetDrvInfo, nullptr);
  EXPECT_NE(noinfo.Create, nullptr);
  DrvApi noctl = Load("testdrv_noctl.so");
  ASSERT_NE(noctl.lib, nullptr) << dlerror();
  EXPECT_EQ(noctl.Control, nullptr);
  EXPECT_EQ(noctl.Config, nullptr);
  EXPECT_NE(noctl.GetDrvInfo, nullptr);

  DrvInfo info;
  // The test driver's FillDrvInfo does not touch reserved2, so with this fill the zeros checked
  // below can only come from the export clearing the structure first.
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(a.GetDrvInfo(&info), 0);
  EXPECT_STREQ(info.name, testdrv::kDrvName);
  EXPECT_EQ(info.interfaceVersion, 0x0400u);
  for (uint8_t b : info.reserved2) EXPECT_EQ(b, 0);
}

TEST_F(Contract, ErrorTextsTable) {
  DrvHandle* h = Make({});
  ASSERT_NE(h, nullptr);
  struct Case {
    int code;
    int result;
    const char* text;  // GBK; nullptr: nothing copied
  } cases[] = {
      {0, 0, ""},
      {5, 0, "\xce\xde\xb8\xfc\xb6\xe0\xb1\xea\xc7\xa9"},          // 无更多标签
      {6, 0, "\xce\xde\xb4\xcb\xb4\xed\xce\xf3\xb4\xfa\xc2\xeb"},  // 无此错误代码
      {7, 6, nullptr},
      {100, 6, nullptr},
      {-1, 6, nullptr},
  };
  for (const Case& c : cases) {
    char buf[64];
    // The fill and the -5 tell "left alone" from "set to empty". Code 0 must write an empty text,
    // while code 7 must leave the buffer as it was and still set the length to 0.
    std::memset(buf, 'x', sizeof(buf));
    int len = -5;
    EXPECT_EQ(api_.GetErrMsg(h, c.code, buf, sizeof(buf), &len), c.result) << c.code;
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.code;
      EXPECT_EQ(len, static_cast<int>(std::strlen(c.text)));
    } else {
      EXPECT_EQ(buf[0], 'x') << c.code;
      EXPECT_EQ(len, 0);
    }
  }
  // Room for the terminator only; then no room at all.
  char buf[4] = {'x', 'x', 'x', 'x'};
  int len = -5;
  EXPECT_EQ(api_.GetErrMsg(h, 5, buf, 1, &len), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(len, 0);
  // The buffer handed over starts in the middle of guard, so a terminator written at its first
  // byte or just before it would show. With sizes 0 and -3 only the length may be written.
  char guard[8] = {'g', 'g', 'g', 'g', 'x', 'x', 'x', 'x'};
  len = -5;
  EXPECT_EQ(api_.GetErrMsg(h, 5, guard + 4, 0, &len), 0);
  EXPECT_EQ(api_.GetErrMsg(h, 5, guard + 4, -3, &len), 0);
  EXPECT_EQ(std::string(guard, 8), "ggggxxxx");
  EXPECT_EQ(len, 0);
}

TEST_F(Contract, StartTwiceRunsOneThreadAndStopJoinsIt) {
  DrvHandle* h = Make({});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(api_.Start(h), 0);
  // The second Start also answers 0 but must neither open the device nor launch a thread again;
  // the counts of 1 below prove it.
  EXPECT_EQ(api_.Start(h), 0);
  EXPECT_EQ(Running(h), 1);
  EXPECT_EQ(api_.Stop(h), 0);
  EXPECT_EQ(Running(h), 0);
  EXPECT_EQ(g_seen.Count("open"), 1);
  EXPECT_EQ(g_seen.Count("run begin"), 1);
  EXPECT_EQ(g_seen.Count("run end"), 1);  // the thread ended before Stop returned
  EXPECT_EQ(g_seen.Count("close"), 1);
  // Start and stop alternate any number of times.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api_.Start(h), 0);
    EXPECT_EQ(api_.Stop(h), 0);
  }
  // One run from the first part plus three from the loop makes 4.
  EXPECT_EQ(g_seen.Count("run begin"), 4);
  EXPECT_EQ(g_seen.Count("close"), 4);
  QEL::CSafeLock g(&g_seen.lock);
  for (int key : g_seen.keys) EXPECT_EQ(key, 17);
}

// Stop calls Close even when Open never ran, so a driver's Close has to cope with a device that
// was not opened.
TEST_F(Contract, StopWithoutStartClosesOnce) {
  DrvHandle* h = Make({});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(api_.Stop(h), 0);
  EXPECT_EQ(g_seen.Count("close"), 1);
  EXPECT_EQ(g_seen.Count("open"), 0);
  EXPECT_EQ(Running(h), 0);
}

TEST_F(Contract, FailedOpenOrThreadLeavesNothingRunning) {
  testdrv::Switches bad_open;
  bad_open.openResult = 1005;
  DrvHandle* h = Make(bad_open);
  ASSERT_NE(h, nullptr);
  // Open's own result comes back unchanged, and no run thread is started after it.
  EXPECT_EQ(api_.Start(h), 1005);
  EXPECT_EQ(Running(h), 0);
  EXPECT_EQ(g_seen.Count("run begin"), 0);

  testdrv::Switches no_thread;
  no_thread.threadFails = 1;
  DrvHandle* t = Make(no_thread);
  ASSERT_NE(t, nullptr);
  // The first handle has already logged "open"; without clearing, the count below would be 2.
  g_seen.Clear();
  EXPECT_EQ(api_.Start(t), DRV_ERR_CREATE);
  EXPECT_EQ(Running(t), 0);
  EXPECT_EQ(g_seen.Count("open"), 1);
  EXPECT_EQ(g_seen.Count("close"), 1);  // what Open took is given back
  // With no thread to join, Stop has to return promptly rather than wait for a run that never
  // began.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.Stop(t), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Another try fails the same way instead of claiming to run.
  EXPECT_EQ(api_.Start(t), DRV_ERR_CREATE);
  EXPECT_EQ(Running(t), 0);
}

TEST_F(Contract, RacingStartAndStopNeverHang) {
  DrvHandle* h = Make({});
  ASSERT_NE(h, nullptr);
  std::atomic<bool> go{false};
  // Short random pauses let the calls of the two threads meet in every
  // order: a Start while a Stop joins, a Stop while a thread is starting.
  auto starter = std::async(std::launch::async, [&] {
    // Fixed seeds repeat the same pauses in each run; how the two threads interleave still varies.
    std::mt19937 rng(1);
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) {
      // Start must answer 0 whether it launches a thread, finds one running or has to wait for a
      // Stop. Any other result ends this loop early and fails the check on starter.get().
      if (api_.Start(h) != 0) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
    return true;
  });
  auto stopper = std::async(std::launch::async, [&] {
    std::mt19937 rng(2);
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) {
      api_.Stop(h);
      // The status is read only to add a third kind of call to the race. Its value is not checked,
      // since the other thread may have started the driver again by now.
      int r = 0;
      api_.GetRunStatus(h, &r);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
    return true;
  });
  go = true;
  const auto limit = std::chrono::seconds(60);
  // Each wait has its own limit of 60 seconds, so a hang is reported after two minutes at the
  // latest.
  if (starter.wait_for(limit) != std::future_status::ready ||
      stopper.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "Start/Stop race hangs\n");
    // A normal test failure would not get out of here: the destructor of a future from std::async
    // waits for its thread, which is the one that hangs.
    std::abort();
  }
  EXPECT_TRUE(starter.get());
  EXPECT_TRUE(stopper.get());
  // The last call of the race may have been a Start, so the driver is stopped once more before the
  // counts are compared.
  EXPECT_EQ(api_.Stop(h), 0);
  EXPECT_EQ(Running(h), 0);
  // Every thread that began also ended.
  EXPECT_EQ(g_seen.Count("run begin"), g_seen.Count("run end"));
}

TEST_F(Contract, NullHandleGivesOneFromEveryHandleExport) {
  // A handle whose first field is null must be refused just like a null pointer, with result 1
  // from each export called below.
  DrvHandle empty{nullptr, 1, 2, 3};
  for (DrvHandle* h : {static_cast<DrvHandle*>(nullptr), &empty}) {
    int out = 5;
    char buf[8] = "abc";
    DrvTagDef def{};
    int len = 9;
    EXPECT_EQ(api_.Destroy(h), 1);
    EXPECT_EQ(api_.Start(h), 1);
    EXPECT_EQ(api_.Stop(h), 1);
    EXPECT_EQ(api_.GetRunStatus(h, &out), 1);
    EXPECT_EQ(api_.GetErrMsg(h, 0, buf, sizeof(buf), &len), 1);
    // Even a refused call sets the text length to 0, so a host does not read 9 stale bytes.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(api_.GetTagDef(h, 0, &def), 1);
    EXPECT_EQ(api_.GetConfigSize(h, &out), 1);
    EXPECT_EQ(api_.GetConfigData(h, buf, sizeof(buf), &out), 1);
    EXPECT_EQ(api_.Config(h, &out), 1);
    EXPECT_EQ(api_.WriteVal(h, 0, 0), 1);
    EXPECT_EQ(api_.WriteVar(h, 0, 0), 1);
    EXPECT_EQ(api_.Control(h, "tdv0", 2, buf, 4, buf, &out, buf), 1);
  }
}

TEST_F(Contract, ConfigBlobRoundTripAndBufferSizes) {
  testdrv::Switches sw;
  sw.tagCount = 7;
  sw.prefix = "pump";
  sw.configChanged = 1;
  DrvHandle* h = Make(sw);
  ASSERT_NE(h, nullptr);
  int size = 0;
  ASSERT_EQ(api_.GetConfigSize(h, &size), 0);
  // MakeBlob and the driver's Serialize have to agree byte for byte; a field added to one must be
  // added to the other in the same place.
  const std::vector<uint8_t> expect = testdrv::MakeBlob(sw);
  ASSERT_EQ(size, static_cast<int>(expect.size()));

  // The four spare bytes reveal a write past the end, and the fill shows that a buffer one byte
  // too small is left untouched. That case still answers 0; only the length of 0 tells the host
  // that nothing was copied.
  std::vector<uint8_t> buf(size + 4, 0xEE);
  int len = -1;
  EXPECT_EQ(api_.GetConfigData(h, buf.data(), size - 1, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(api_.GetConfigData(h, buf.data(), size, &len), 0);
  EXPECT_EQ(len, size);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
  EXPECT_EQ(buf[size], 0xEE);

  // The blob fed back gives the same driver.
  DrvHandle* again = api_.Create(3, 0, 0, buf.data(), size, OnValues, nullptr, OnLog, nullptr);
  ASSERT_NE(again, nullptr);
  made_.push_back(again);
  DrvTagDef def;
  // Seven tags have the indexes 0 to 6, so 6 gives "pump6" while 7 and -1 are out of range.
  EXPECT_EQ(api_.GetTagDef(again, 6, &def), 0);
  EXPECT_STREQ(def.name, "pump6");
  EXPECT_EQ(def.type, VT_INT32);
  EXPECT_EQ(api_.GetTagDef(again, 7, &def), DRV_ERR_NOMORETAGS);
  EXPECT_EQ(api_.GetTagDef(again, -1, &def), DRV_ERR_NOMORETAGS);
  int changed = 5;
  EXPECT_EQ(api_.Config(again, &changed), 0);
  // The driver's Config returns 1 here, from configChanged in the blob; the export reports the
  // change as -1.
  EXPECT_EQ(changed, -1);

  // No blob: the default configuration.
  DrvHandle* plain = api_.Create(4, 0, 0, nullptr, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  made_.push_back(plain);
  EXPECT_EQ(api_.GetTagDef(plain, 3, &def), 0);
  EXPECT_STREQ(def.name, "tdv3");
  EXPECT_EQ(api_.Config(plain, &changed), 0);
  EXPECT_EQ(changed, 0);
}

TEST_F(Contract, TruncatedBlobKeepsWhatWasRead) {
  testdrv::Switches sw;
  sw.tagCount = 9;
  sw.prefix = "valve";
  const std::vector<uint8_t> blob = testdrv::MakeBlob(sw);
  for (size_t cut = 0; cut < blob.size(); ++cut) {
    std::vector<uint8_t> part(blob.begin(), blob.begin() + static_cast<long>(cut));
    DrvHandle* h = api_.Create(1, 0, 0, part.data(), static_cast<int>(cut), nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(h, nullptr) << cut;
    DrvTagDef def;
    // The count is read once the first 16 bytes are there.
    const int expect_tags = cut >= 16 ? 9 : 4;
    // Finding the last index and missing the next one pins the tag count exactly.
    EXPECT_EQ(api_.GetTagDef(h, expect_tags - 1, &def), 0) << cut;
    EXPECT_EQ(api_.GetTagDef(h, expect_tags, &def), DRV_ERR_NOMORETAGS) << cut;
    api_.Destroy(h);
  }
}

TEST_F(Contract, ValuesComeInBatchesAndControlReportsAtOnce) {
  testdrv::Switches sw;
  sw.tagCount = 2500;
  sw.periodMs = 20;
  DrvHandle* h = Make(sw, 42);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(api_.Start(h), 0);
  // Waits up to about two seconds for two batches. The lock is let go before each sleep so that
  // OnValues can get in.
  for (int i = 0; i < 200; ++i) {
    {
      QEL::CSafeLock g(&g_seen.lock);
      if (g_seen.batches.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stop joins the run thread, so no further pass is added while the batches are checked.
  ASSERT_EQ(api_.Stop(h), 0);
  {
    QEL::CSafeLock g(&g_seen.lock);
    ASSERT_GE(g_seen.batches.size(), 2u);
    EXPECT_EQ(g_seen.batches[0], 2000);
    EXPECT_EQ(g_seen.batches[1], 500);
    EXPECT_STREQ(g_seen.values[2499].name, "tdv2499");
    for (int key : g_seen.keys) EXPECT_EQ(key, 42);
  }

  g_seen.Clear();
  char text[kDrvCtrlOutTextLen] = "junk";
  char data[kDrvCtrlOutDataLen];
  int len = 7;
  const int32_t v = 1234;
  // The driver is stopped by now, so the value cannot come from the run thread: Control itself
  // delivers it before it returns.
  EXPECT_EQ(api_.Control(h, "tdv5", VT_INT32, &v, 4, data, &len, text), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(text[0], '\0');
  // Tag names are matched with their case, so "TDV5" is unknown. The next call has a known tag but
  // a type out of range. Neither may post a value, which is why exactly one is expected below.
  EXPECT_EQ(api_.Control(h, "TDV5", VT_INT32, &v, 4, data, &len, text), 99);
  EXPECT_EQ(api_.Control(h, "tdv5", 9, &v, 4, data, &len, text), 112);
  QEL::CSafeLock g(&g_seen.lock);
  ASSERT_EQ(g_seen.values.size(), 1u);
  EXPECT_STREQ(g_seen.values[0].name, "tdv5");
  EXPECT_EQ(g_seen.values[0].val.value.i32, 1234);
}

}  // namespace
