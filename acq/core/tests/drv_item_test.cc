/*
 * Checks CDrvItem against small test driver libraries: how a configured file name becomes a
 * library, what the wrappers return in each binding state, how a start failure is reported, and
 * how values find their device. A test builds an item with Device, which packs the driver's
 * switches into the blob, then calls LoadDriver, Create and Start in that order. The log queue and
 * the callback store are shared between devices, so tests that start devices empty the queue, and
 * the routing test unregisters its store at the end of each pass.
 */
#include "acq/core/drv_item.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "acq/core/log_queue.h"
#include "acq/core/value_store.h"
#include "drivers/common/tests/test_driver_cfg.h"

namespace acq {
namespace drv_item_test {
namespace {

const std::string kDrivers = std::string(QEL_DRIVERS_DIR) + "/";

// Loads nothing: a bad file name is only noticed by LoadDriver. The name follows from the key, so
// key 11 gives DEV11, which the routing test looks for in the log.
std::unique_ptr<CDrvItem> Device(const std::string& file, int key, const testdrv::Switches& sw = {}) {
  auto d = std::make_unique<CDrvItem>();
  d->name = "DEV" + std::to_string(key);
  d->key = key;
  d->drv_file = file;
  d->drv_folder = kDrivers;
  d->blob = testdrv::MakeBlob(sw);
  return d;
}

void Drain() {
  std::string line;
  while (TheLogQueue().Pop(&line)) {
  }
}

TEST(DrvItem, DriverFileNames) {
  EXPECT_EQ(DriverFileName("mockdev.dll"), "mockdev.so");
  EXPECT_EQ(DriverFileName("x.DLL"), "x.so");
  EXPECT_EQ(DriverFileName("x.so"), "x.so");
  // A name with a path separator or a bare parent reference must give an empty result, so that a
  // configured name cannot select a library outside the driver folder.
  for (const char* bad : {"", "../x.so", "a/b.so", "a\\b.dll", ".."}) EXPECT_EQ(DriverFileName(bad), "") << bad;
  auto d = Device("../drivers/testdrv.so", 1);
  std::string error;
  EXPECT_EQ(d->LoadDriver(error), 0);
  EXPECT_NE(error.find("Err:can't find driver<"), std::string::npos);
  d = Device("testdrv_noinfo.so", 1);
  EXPECT_EQ(d->LoadDriver(error), 0);  // no DC_GetDrvInfo: refused
  EXPECT_FALSE(d->IsBound());
  d = Device("testdrv.dll", 1);
  ASSERT_EQ(d->LoadDriver(error), 1) << error;
  EXPECT_STREQ(d->info.name, testdrv::kDrvName);
  EXPECT_EQ(d->LoadDriver(error), 1);  // bound once
}

// The wrappers' results for an unbound library, a missing entry point and
// a present one.
TEST(DrvItem, WrapperResults) {
  auto unbound = Device("testdrv.so", 1);
  auto noctl = Device("testdrv_noctl.so", 2);
  auto full = Device("testdrv.so", 3);
  std::string error;
  ASSERT_EQ(noctl->LoadDriver(error), 1) << error;
  ASSERT_EQ(full->LoadDriver(error), 1) << error;
  ASSERT_NE(noctl->Create(), nullptr);
  ASSERT_NE(full->Create(), nullptr);
  DrvHandle* h = full->handle;
  EXPECT_EQ(full->Create(), h);  // no second instance
  EXPECT_EQ(unbound->Create(), nullptr);

  int arg = 0, out_len = 0;
  char out[400], text[96];
  const int32_t v = 5;
  // Config reports a missing library as -1 and a missing function as -2, while Control reports the
  // same two states as 98 and 105.
  struct Row {
    const char* what;
    int unbound_result, missing_result, present_result;
    std::function<int(CDrvItem*)> call;
  } rows[] = {
      {"Config", -1, -2, 0, [&](CDrvItem* d) { return d->Config(&arg); }},
      {"Control", 98, 105, 0, [&](CDrvItem* d) { return d->Control("tdv1", VT_INT32, &v, 4, out, &out_len, text); }},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(unbound.get()), r.unbound_result) << r.what;
    EXPECT_EQ(r.call(noctl.get()), r.missing_result) << r.what;
    EXPECT_EQ(r.call(full.get()), r.present_result) << r.what;
  }
  EXPECT_EQ(unbound->Start(), -1);
  EXPECT_EQ(unbound->Stop(), -1);
  EXPECT_EQ(unbound->GetErrMsg(5, text, sizeof(text), &out_len), -1);
  EXPECT_EQ(unbound->GetTagDef(0, nullptr), -1);
  // Unbound, these two answer 0 and not -1: their results are yes or no, with 1 meaning running or
  // refreshed.
  EXPECT_EQ(unbound->IsRunning(), 0);
  EXPECT_EQ(unbound->RefreshConfig(), 0);
  EXPECT_EQ(full->Control("nope", VT_INT32, &v, 4, out, &out_len, text), 99);
  EXPECT_EQ(full->Start(), 0);
  EXPECT_EQ(full->IsRunning(), 1);
  EXPECT_EQ(full->Stop(), 0);
  EXPECT_EQ(full->IsRunning(), 0);
  DrvTagDef def;
  // Indexes start at 0, so 3 is the last tag and 4 the first past the end, answered with 5.
  EXPECT_EQ(full->GetTagDef(3, &def), 0);
  EXPECT_STREQ(def.name, "tdv3");
  EXPECT_EQ(full->GetTagDef(4, &def), 5);
  Drain();
}

TEST(DrvItem, StartFailureTextAndConfigRefresh) {
  testdrv::Switches sw;
  // Loading and creating still succeed with this switch; code 5 first shows at Start, which hands
  // it through unchanged.
  sw.openResult = 5;
  sw.tagCount = 2;
  auto d = Device("testdrv.so", 4, sw);
  std::string error;
  ASSERT_EQ(d->LoadDriver(error), 1);
  ASSERT_NE(d->Create(), nullptr);
  EXPECT_EQ(d->Start(), 5);
  char text[64];
  int len = 0;
  ASSERT_EQ(d->GetErrMsg(5, text, sizeof(text), &len), 0);
  EXPECT_STREQ(text, DrvErrText(5));
  // Junk replaces the item's own copy, so getting the original bytes back shows that RefreshConfig
  // takes them from the driver instance.
  d->blob = {9, 9};
  ASSERT_EQ(d->RefreshConfig(), 1);
  EXPECT_EQ(d->blob, testdrv::MakeBlob(sw));
  Drain();
}

// Values of two devices on one driver library reach each device's table by
// the key in user1.
// Values reach the device of their key, by name and (once the store knows
// the driver's tag list) by tag index alike.
TEST(DrvItem, CallbacksRouteByDeviceKey) {
  for (const bool by_index : {false, true}) {
    SCOPED_TRACE(by_index ? "by index" : "by name");
    CValueStore store;
    SetCallbackStore(&store);
    testdrv::Switches sw;
    sw.tagCount = 2;
    sw.periodMs = 10;
    auto a = Device("testdrv.so", 11, sw);
    // The second device's driver tags become other0 and other1, so a value delivered by name to
    // the wrong table would match no tag there.
    sw.prefix = "other";
    auto b = Device("testdrv.so", 12, sw);
    CTagTable& ta = a->tags;
    CTagItem t;
    t.name = "x";
    t.db_name = "A.x";
    t.drv_name = "tdv1";
    t.value_type = VT_INT32;
    ta.AddTag(t);
    t.db_name = "B.x";
    t.drv_name = "other1";
    b->tags.AddTag(t);
    std::string error;
    for (CDrvItem* d : {a.get(), b.get()}) {
      ASSERT_EQ(d->LoadDriver(error), 1);
      ASSERT_NE(d->Create(), nullptr);
      std::vector<std::string> drv_tags;
      if (by_index) {
        drv_tags = d->DriverTagNames();
        ASSERT_EQ(drv_tags.size(), 2u);
      }
      // The store must know the device before Start, because values can arrive from then on. Index
      // values are enabled after this call, since the store needs the tag list to turn an index
      // into a tag.
      store.AddDevice(d->name, d->key, &d->tags, drv_tags);
      if (by_index) {
        ASSERT_TRUE(d->EnableIndexValues());
      }
      ASSERT_EQ(d->Start(), 0);
    }
    std::set<std::string> names;
    CNameBaseVal buf[16];
    // Polls for about two seconds at most (200 rounds of 10 ms) and ends early once both names
    // were seen; the set absorbs repeated samples.
    for (int i = 0; i < 200 && names.size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int n = store.TakeValues(buf, 16);
      for (int k = 0; k < n; ++k) names.insert(buf[k].name);
    }
    a->Stop();
    b->Stop();
    EXPECT_EQ(names, (std::set<std::string>{"A.x", "B.x"}));
    bool routed_log = false;
    std::string line;
    while (TheLogQueue().Pop(&line)) routed_log = routed_log || line.find("Device<DEV11> open") != std::string::npos;
    EXPECT_TRUE(routed_log);
    // The devices go first, then the store is unregistered, and it is destroyed at the end of the
    // pass. In another order a driver callback could reach a store that is gone.
    a.reset();
    b.reset();
    SetCallbackStore(nullptr);
  }
}

}  // namespace
}  // namespace drv_item_test
}  // namespace acq
