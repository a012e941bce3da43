// mockdev.so loaded by path and bound by name, as the acquisition program
// loads it: its information record, its blob, and 3 s of live values
// checked record by record against the generators.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/drv_def.h"
#include "drivers/common/drv_time.h"
#include "drivers/common/tests/drv_api.h"
#include "drivers/mockdev/mock_gen.h"
#include "drivers/mockdev/mockdev_obj.h"
#include "drivers/mockdev/tests/mock_test_util.h"
#include "common/safe_lock.h"

namespace mockdev_so_test {
namespace {

// The library is loaded once, on the first call, and the tests, callbacks and writer thread share
// the bound functions. A failed load shows as a null lib, which each test checks first.
const DrvApi& Mockdev() {
  static const DrvApi a = DrvApi::Load(std::string(QEL_DRIVERS_DIR) + "/mockdev.so");
  return a;
}

TEST(MockdevSo, DrvInfoGoldenBytes) {
  const DrvApi& a = Mockdev();
  ASSERT_NE(a.lib, nullptr) << dlerror();
  for (const char* name : kDrvExportNames) EXPECT_NE(dlsym(a.lib, name), nullptr) << name;
  uint8_t expect[256] = {};
  std::memcpy(expect, "Simulate Driver for qelacq", 26);
  std::memcpy(expect + 32, "Simulated square wave, ramp and sine signals", 44);
  std::memcpy(expect + 160, "4.0.0.0", 7);
  expect[176] = 0x00;
  expect[177] = 0x04;
  uint8_t got[256];
  // With this fill, a byte the driver leaves unwritten differs from the zeros expected behind the
  // texts.
  std::memset(got, 0x5A, sizeof(got));
  ASSERT_EQ(a.GetDrvInfo(reinterpret_cast<DrvInfo*>(got)), 0);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 256), std::vector<uint8_t>(expect, expect + 256));
}

TEST(MockdevSo, BlobComesBackByteForByte) {
  const DrvApi& a = Mockdev();
  ASSERT_NE(a.lib, nullptr) << dlerror();
  const std::vector<uint8_t> blob = mockdev::GoldenBlob();
  ASSERT_EQ(blob.size(), 375u);
  DrvHandle* h = a.Create(9, 0, 0, blob.data(), static_cast<int>(blob.size()), nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  int size = 0;
  ASSERT_EQ(a.GetConfigSize(h, &size), 0);
  ASSERT_EQ(size, 375);
  std::vector<uint8_t> out(400, 0);
  int len = -1;
  // One byte short of 375 is no error: the call returns 0, and only a length of 0 tells the host
  // that the blob did not fit.
  EXPECT_EQ(a.GetConfigData(h, out.data(), size - 1, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(a.GetConfigData(h, out.data(), size, &len), 0);
  ASSERT_EQ(len, 375);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 375), blob);

  DrvTagDef def;
  ASSERT_EQ(a.GetTagDef(h, 0, &def), 0);
  EXPECT_STREQ(def.name, "a1");
  // The tag definition cuts the 300-byte description to 79 bytes, while the blob compared above
  // still held all 300.
  EXPECT_EQ(std::string(def.description), std::string(79, 'd'));
  EXPECT_STREQ(def.unit, "kW");
  EXPECT_EQ(def.type, VT_INT32);
  ASSERT_EQ(a.GetTagDef(h, 2, &def), 0);
  EXPECT_STREQ(def.name, "\xCE\xC2\xB6\xC8");
  EXPECT_EQ(def.type, 0);
  EXPECT_EQ(a.GetTagDef(h, 3, &def), DRV_ERR_NOMORETAGS);

  char text[16];
  int tlen = 0;
  EXPECT_EQ(a.GetErrMsg(h, 100, text, sizeof(text), &tlen), DRV_ERR_NOCODE);
  EXPECT_EQ(a.WriteVal(h, 1, 2), DRV_ERR_UNSUPPORTED);
  int changed = 7;
  EXPECT_EQ(a.Config(h, &changed), 0);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(a.Destroy(h), 0);

  // Wrong magic: an empty table, still a driver.
  std::vector<uint8_t> wrong = blob;
  // Byte 3 is the high byte of the little-endian magic; count and tags stay intact, so the magic
  // alone empties the table. The 8 bytes expected below are magic and count.
  wrong[3] = 0x05;
  h = a.Create(9, 0, 0, wrong.data(), static_cast<int>(wrong.size()), nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(a.GetTagDef(h, 0, &def), DRV_ERR_NOMORETAGS);
  EXPECT_EQ(a.GetConfigSize(h, &size), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(a.Destroy(h), 0);
}

// Filled by OnValues and read by the test after Stop, both under the lock. It is global because
// the callback gets only the handle, the records and their count.
struct Seen {
  QEL::CMutex lock;
  std::vector<int> counts;
  std::vector<CNameBaseVal> records;
  int bad_key = 0;
};
Seen g_seen;

int OnValues(DrvHandle* h, const CNameBaseVal* recs, int count) {
  QEL::CSafeLock g(&g_seen.lock);
  // user1 carries the first argument of Create, 77 here. A mismatch is only counted, and the test
  // asserts on the count afterwards.
  if (h->user1 != 77) ++g_seen.bad_key;
  g_seen.counts.push_back(count);
  g_seen.records.insert(g_seen.records.end(), recs, recs + count);
  return 0;
}

// The model object only builds a table and its blob and is not started, so a fixed time is enough.
QelTime NoClock() { return 0; }

TEST(MockdevSo, LiveValuesEqualTheGenerators) {
  const DrvApi& a = Mockdev();
  ASSERT_NE(a.lib, nullptr) << dlerror();
  // 4500 tags over every numeric type and both modes.
  mockdev::CMockdevObj model(&NoClock);
  // The type changes with each tag and the mode every five tags, so ten tags in a row cover all
  // pairs. For i = 7 this gives sim7 with type 3, mode 1, base "59" and amplitude 12.
  for (int i = 0; i < 4500; ++i) {
    model.Table().Add(mockdev::MakeTag("sim" + std::to_string(i), 1 + i % 5, (i / 5) % 2,
                                       std::to_string(10 + i * 7), static_cast<float>(5 + i % 60)));
  }
  int size = 0;
  model.GetConfigSize(&size);
  std::vector<uint8_t> blob(static_cast<size_t>(size));
  int len = 0;
  model.GetConfigData(blob.data(), size, &len);
  std::map<std::string, std::unique_ptr<mockdev::CTagVal>> reference;
  for (int i = 0; i < model.Table().GetCount(); ++i) {
    const mockdev::CTagItem* t = model.Table().GetAt(i);
    reference[t->name] = std::make_unique<mockdev::CTagVal>(*t);
  }

  DrvHandle* h = a.Create(77, 0, 0, blob.data(), len, OnValues, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  DrvTagDef def;
  EXPECT_EQ(a.GetTagDef(h, 4499, &def), 0);
  EXPECT_EQ(a.GetTagDef(h, 4500, &def), DRV_ERR_NOMORETAGS);

  // Read just before Start, as last is read after Stop, so that the two enclose the time stamp of
  // every record.
  const QelTime first = LocalQelTimeNow();
  ASSERT_EQ(a.Start(h), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto stop_begin = std::chrono::steady_clock::now();
  EXPECT_EQ(a.Stop(h), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_begin, std::chrono::seconds(1));
  const QelTime last = LocalQelTimeNow();
  int running = -1;
  EXPECT_EQ(a.GetRunStatus(h, &running), 0);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(a.Destroy(h), 0);

  QEL::CSafeLock g(&g_seen.lock);
  EXPECT_EQ(g_seen.bad_key, 0);
  // At least two passes of 2000, 2000 and 500 records in three seconds.
  ASSERT_GE(g_seen.counts.size(), 6u);
  // A count divisible by three means that Stop let the pass under way finish instead of cutting it
  // between two calls.
  ASSERT_EQ(g_seen.counts.size() % 3, 0u);
  for (size_t i = 0; i < g_seen.counts.size(); ++i) EXPECT_EQ(g_seen.counts[i], i % 3 == 2 ? 500 : 2000) << i;
  QelTime previous_pass = 0;
  for (size_t i = 0; i < g_seen.records.size(); ++i) {
    const CNameBaseVal& r = g_seen.records[i];
    ASSERT_GE(r.val.time, first);
    ASSERT_LE(r.val.time, last);
    // Records 0, 4500, 9000 and so on begin a pass. Time counts tenths of a second, so the 10
    // below keeps passes at least one second apart.
    if (i % 4500 == 0) {
      if (previous_pass) {
        EXPECT_GE(r.val.time - previous_pass, 10);
      }
      previous_pass = r.val.time;
    }
    const auto it = reference.find(r.name);
    ASSERT_NE(it, reference.end()) << r.name;
    CNameBaseVal expect;
    ASSERT_EQ(it->second->Compute(r.val.time, expect), 1);
    // The whole record is compared, including the bytes behind the name's end and the unused half
    // of a 32-bit value, so driver and generator must fill those alike.
    ASSERT_EQ(std::memcmp(&r, &expect, sizeof(r)), 0) << r.name << " at " << r.val.time;
  }
}

// What the re-entering host saw: driver tag names and values per call, and
// the control write it made from inside the first call.
struct Reentry {
  QEL::CMutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, int32_t>> values;
  bool tried = false;
  bool control_in_time = false;
  int control = -1;
  std::thread writer;  // joined by the test
};
// Points to the Reentry on the test's stack; it is set before Create and cleared only after
// Destroy, so a callback always finds it valid.
Reentry* g_reentry = nullptr;
// The ramp of a1 stays between 100 and 119 (base 100, 20 %), so this value can only come from the
// control write.
constexpr int32_t kWritten = 4321;

// Shared end of both callbacks: it stores the values and, on the first call only, makes the
// control write. The lock is released before the wait, so that a callback on another thread can
// store its values meanwhile.
void OnReentryCall(DrvHandle* h, std::vector<std::pair<std::string, int32_t>> values) {
  Reentry& r = *g_reentry;
  bool first = false;
  {
    QEL::CSafeLock g(&r.lock);
    first = !r.tried;
    r.tried = true;
    r.values.insert(r.values.end(), values.begin(), values.end());
  }
  r.changed.notify_all();
  if (!first) return;
  std::promise<int> done;
  std::future<int> result = done.get_future();
  // The promise moves into the thread because this function may time out and return before the
  // write ends; a reference to a local would then dangle.
  std::thread writer([h, p = std::move(done)]() mutable {
    char data[kDrvCtrlOutDataLen];
    char text[kDrvCtrlOutTextLen];
    int len = 0;
    p.set_value(Mockdev().Control(h, "a1", VT_INT32, &kWritten, 4, data, &len, text));
  });
  // A bounded wait: if the driver held a lock that Control needs, the test would fail after 10 s
  // instead of hanging.
  const bool in_time = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  QEL::CSafeLock g(&r.lock);
  r.control_in_time = in_time;
  r.control = in_time ? result.get() : -1;
  // Handed over even after a timeout, since destroying a joinable thread ends the process.
  r.writer = std::move(writer);
}

int OnReentryValues(DrvHandle* h, const CNameBaseVal* recs, int count) {
  std::vector<std::pair<std::string, int32_t>> values;
  for (int i = 0; i < count; ++i) values.emplace_back(recs[i].name, recs[i].val.value.i32);
  OnReentryCall(h, std::move(values));
  return 0;
}

int OnReentryIndexValues(DrvHandle* h, const DrvIndexVal* recs, int count) {
  std::vector<std::pair<std::string, int32_t>> values;
  for (int i = 0; i < count; ++i) {
    DrvTagDef def{};
    // GetTagDef is itself a call back into the driver, made on the callback's own thread. A failed
    // lookup gets a name that cannot pass for a1.
    if (Mockdev().GetTagDef(h, recs[i].index, &def) != 0) std::strcpy(def.name, "?");
    values.emplace_back(def.name, recs[i].val.value.i32);
  }
  OnReentryCall(h, std::move(values));
  return 0;
}

// A values callback may call back into the driver: a pass reaches the host
// after the generator lock is let go, so a control write from another
// thread, waited for inside the callback, is done, and its value follows
// the pass. By name and by tag index alike.
TEST(MockdevSo, ACallbackMayCallBackIntoTheDriver) {
  const DrvApi& a = Mockdev();
  ASSERT_NE(a.lib, nullptr) << dlerror();
  const std::vector<uint8_t> blob = mockdev::GoldenBlob();
  for (const bool by_index : {false, true}) {
    SCOPED_TRACE(by_index ? "by index" : "by name");
    Reentry r;
    g_reentry = &r;
    DrvHandle* h = a.Create(5, 0, 0, blob.data(), static_cast<int>(blob.size()), OnReentryValues, nullptr, nullptr,
                            nullptr);
    ASSERT_NE(h, nullptr);
    if (by_index) {
      auto set = reinterpret_cast<PFN_DC_SetIndexValuesProc>(dlsym(a.lib, kDrvIndexExportName));
      ASSERT_NE(set, nullptr);
      ASSERT_EQ(set(h, OnReentryIndexValues), 0);
    }
    ASSERT_EQ(a.Start(h), 0);
    // Reads r.values without locking: the caller holds the lock, or has stopped the driver and
    // joined the writer.
    auto written = [&] {
      for (const auto& [name, value] : r.values)
        if (name == "a1" && value == kWritten) return true;
      return false;
    };
    {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      QEL::CSafeLock g(&r.lock);
      // The values are checked again after each wake-up, so a pass without the written value only
      // leads to another wait until the deadline.
      while (!written() && r.lock.WaitUntil(r.changed, until)) {
      }
    }
    EXPECT_EQ(a.Stop(h), 0);
    // The join follows Stop, when the callback must have handed over the thread, and precedes
    // Destroy, because the writer uses the handle.
    if (r.writer.joinable()) r.writer.join();
    EXPECT_EQ(a.Destroy(h), 0);
    g_reentry = nullptr;
    EXPECT_TRUE(r.control_in_time);
    EXPECT_EQ(r.control, 0);
    EXPECT_TRUE(written());
  }
}

}  // namespace
}  // namespace mockdev_so_test
