// The acquisition program's value path: values per second from the driver
// callback through the value store to the writer's batches (in-process,
// 100k tags, plain and with formulas, by tag index as drivers hand them and
// by driver tag name as drivers without DC_SetIndexValuesProc do), into the real daemon through the
// writer compared with one client's QX_WriteReal, and the simulation driver
// with 100k tags at its one pass a second. A driver program, run by hand:
//   qelacq_bench [tags]
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acq/core/db_writer.h"
#include "acq/core/drv_item.h"
#include "acq/core/log_queue.h"
#include "acq/core/tag_item.h"
#include "acq/core/value_store.h"
#include "bench/bench_daemon.h"

namespace {

using bench::Clock;
using bench::Seconds;

// Base time of all records. Each pass adds another 10, so a tag never gets the same time twice
// within one run.
constexpr QelTime kT0 = 17092512000LL;

std::string DrvName(int i) { return "v" + std::to_string(i); }
std::string DbName(int i) { return "B.v" + std::to_string(i); }

// Tag i is "v7" to the driver and "B.v7" in the database for i = 7. The prefix is the device name
// given to AddDevice, and the order of insertion follows the index.
void MakeTags(acq::CTagTable* tags, int n, bool formulas) {
  for (int i = 0; i < n; ++i) {
    acq::CTagItem t;
    t.name = t.drv_name = DrvName(i);
    t.db_name = DbName(i);
    // The formula has a fractional factor, so its tags are 64-bit floats. Plain tags keep the
    // INT32 type that the records carry.
    t.value_type = formulas ? VT_FLOAT64 : VT_INT32;
    if (formulas) t.formula = "CX*0.1+1";
    tags->AddTag(t);
  }
}

std::vector<CNameBaseVal> Pass(int n, QelTime t) {
  std::vector<CNameBaseVal> recs(n);
  for (int i = 0; i < n; ++i) {
    memset(&recs[i], 0, sizeof(recs[i]));
    snprintf(recs[i].name, sizeof(recs[i].name), "%s", DrvName(i).c_str());
    recs[i].val.time = t;
    recs[i].val.type = VT_INT32;
    // The sum does not fit 32 bits and the cast keeps the low ones: kT0 alone becomes -87357184.
    // Neighbouring tags still differ by 1, and a tag moves by 10 from pass to pass.
    recs[i].val.value.i32 = static_cast<int32_t>(t + i);
  }
  return recs;
}

// Same values as Pass, but each record names its tag by position. Index i has to mean DrvName(i),
// which holds because InProcess registers the driver tags in that order.
std::vector<DrvIndexVal> IndexPass(int n, QelTime t) {
  std::vector<DrvIndexVal> recs(n);
  for (int i = 0; i < n; ++i) {
    memset(&recs[i], 0, sizeof(recs[i]));
    recs[i].index = i;
    recs[i].val.time = t;
    recs[i].val.type = VT_INT32;
    recs[i].val.value.i32 = static_cast<int32_t>(t + i);
  }
  return recs;
}

// Driver callback (batches of 2000, as drivers deliver) to the writer's
// batches of 2000, on one thread.
double InProcess(int n, bool formulas, bool by_index) {
  acq::CTagTable tags;
  MakeTags(&tags, n, formulas);
  acq::CValueStore store;
  std::vector<std::string> drv_tags;
  for (int i = 0; i < n; ++i) drv_tags.push_back(DrvName(i));
  store.AddDevice("B", 1, &tags, drv_tags);
  // The driver callbacks receive only a handle and the records, so the store they fill is set
  // globally. The 1 in the handle below is the same key that AddDevice was given.
  acq::SetCallbackStore(&store);
  DrvHandle handle{nullptr, 1, 0, 0};
  std::vector<CNameBaseVal> out(2000);
  const int passes = 20;
  std::vector<std::vector<CNameBaseVal>> data;
  std::vector<std::vector<DrvIndexVal>> index_data;
  // All passes are built before the clock starts, so formatting names and filling records does not
  // count. This keeps 20 * n records in memory at once.
  for (int p = 0; p < passes; ++p) {
    if (by_index)
      index_data.push_back(IndexPass(n, kT0 + 10 * (p + 1)));
    else
      data.push_back(Pass(n, kT0 + 10 * (p + 1)));
  }
  int64_t taken = 0;
  const auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    // The last batch may be short: n = 4500 is delivered as 2000, 2000 and 500.
    for (int i = 0; i < n; i += 2000) {
      if (by_index)
        acq::OnDrvIndexValues(&handle, index_data[p].data() + i, std::min(2000, n - i));
      else
        acq::OnDrvValues(&handle, data[p].data() + i, std::min(2000, n - i));
    }
    // The store is emptied after each pass, so no more than one pass piles up. The rate rests on
    // the values that came out, not on those put in.
    for (int got; (got = store.TakeValues(out.data(), 2000)) > 0;) taken += got;
  }
  const double s = Seconds(t0, Clock::now());
  // The store is local to this function, so the global pointer must be cleared before it goes.
  acq::SetCallbackStore(nullptr);
  return static_cast<double>(taken) / s;
}

// Creates the tags under their database names. This has to run before either write measurement, as
// both address these names.
void MakeServerTags(QX_HANDLE h, int n) {
  for (int i = 0; i < n; ++i) {
    t_qeltag t;
    memset(&t, 0, sizeof(t));
    t.type = VT_INT32;
    t.archive = 1;
    t.COMPMAX = 3600;
    t.EXCMAX = 600;
    snprintf(t.name, sizeof(t.name), "%s", DbName(i).c_str());
    uint8_t outcome;
    QX_TagInport(h, 0xFFFF, &t, &outcome);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 100000;
  printf("tags: %d\n", n);
  // Each figure the better of two runs, so a neighbour's burst on a shared
  // machine does not decide the comparison.
  auto best = [n](bool formulas, bool by_index) {
    // InProcess returns a rate, so the better run is the larger figure.
    return std::max(InProcess(n, formulas, by_index), InProcess(n, formulas, by_index)) / 1e6;
  };
  printf("in-process, plain:        %.2f M values/s\n", best(false, true));
  printf("in-process, formulas:     %.2f M values/s\n", best(true, true));
  printf("  by name, plain:         %.2f M values/s\n", best(false, false));
  printf("  by name, formulas:      %.2f M values/s\n", best(true, false));

  e2e::DaemonRunner daemon;
  if (!daemon.Prepare(QEL4UX64_PATH) || !daemon.Start()) {
    fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  QX_HANDLE h = bench::AdminSession(daemon);
  MakeServerTags(h, n);
  // One client writing batches of 2000 as fast as it can.
  const int passes = 5;
  int64_t direct = 0;
  auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    auto recs = Pass(n, kT0 + 10 * (p + 1));
    // Pass fills in driver names, but the daemon knows the tags by database name. This renaming
    // and Pass itself lie inside the timed section.
    for (int i = 0; i < n; ++i) snprintf(recs[i].name, sizeof(recs[i].name), "%s", DbName(i).c_str());
    for (int i = 0; i < n; i += 2000) {
      const int k = std::min(2000, n - i);
      // Only batches that the call accepted count, so failed writes lower the rate.
      if (QX_WriteReal(h, recs.data() + i, k) == 0) direct += k;
    }
  }
  const double direct_rate = static_cast<double>(direct) / Seconds(t0, Clock::now());

  // The same values through the store and the writer.
  acq::CTagTable tags;
  MakeTags(&tags, n, false);
  acq::CValueStore store;
  // The store works with a pointer to tags, which the simulation part uses again further down, so
  // the table has to outlive both stores.
  store.AddDevice("B", 1, &tags);
  acq::CWriteQelWap link;
  link.LoadLib(QEL4API_PATH);
  acq::DbConEntry e{};
  strcpy(e.address, "127.0.0.1");
  strcpy(e.account, "admin");
  strcpy(e.password, e2e::kAdminPassword);
  e.port = daemon.Port();
  link.SetConnectArgs(e);
  acq::CAcqWriter writer(&link, &store, [] { return true; });
  writer.Start();
  // Waits up to 5 s (500 times 10 ms) for the link, so that connecting stays out of the measured
  // time. The run goes on even if the link is not up by then.
  for (int i = 0; i < 500 && !link.IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    // The offset of 1000 makes these records newer than the client's: those ended at kT0 + 50,
    // these begin at kT0 + 1010.
    auto recs = Pass(n, kT0 + 1000 + 10 * (p + 1));
    // The whole pass goes in with one call under device key 1. The wait that follows lets the
    // store run empty before the next pass is added.
    store.OnValues(1, recs.data(), n);
    while (store.PendingValues() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double writer_rate = static_cast<double>(writer.Written()) / Seconds(t0, Clock::now());
  writer.Stop();
  printf("into the daemon, client:  %.0f values/s\n", direct_rate);
  printf("into the daemon, qelacq:  %.0f values/s (%.0f%% of the client)\n", writer_rate,
         100.0 * writer_rate / direct_rate);

#ifdef QEL_MOCKDEV_PATH
  // The simulation driver with n INT32 ramp tags: values delivered a second.
  {
    std::string blob;
    // Numbers go into the blob as four bytes in the machine's own byte order.
    auto put32 = [&blob](int32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    auto text = [&blob](const std::string& s) {
      // The length takes a single byte, so a text may have at most 255 characters.
      blob += static_cast<char>(s.size());
      blob += s;
    };
    put32(71022801);
    put32(n);
    for (int i = 0; i < n; ++i) {
      text(DrvName(i));
      text("");
      text("");
      put32(VT_INT32);
      put32(0);
      text(std::to_string(1000 + i));
      const float amp = 20;
      blob.append(reinterpret_cast<const char*>(&amp), 4);
    }
    acq::CDrvItem dev;
    dev.name = "B";
    dev.key = 1;
    dev.drv_file = "mockdev.so";
    dev.drv_folder = QEL_DRIVERS_DIR "/";
    dev.blob.assign(blob.begin(), blob.end());
    acq::CValueStore mock_store;
    // The store and its device have to be in place before the driver starts, because values may
    // arrive from then on.
    acq::SetCallbackStore(&mock_store);
    mock_store.AddDevice("B", 1, &tags);
    std::string error;
    // Each step runs only if the one before it succeeded. Start reports success as 0, the other
    // two as true.
    if (dev.LoadDriver(error) && dev.Create() && dev.Start() == 0) {
      std::vector<CNameBaseVal> out(2000);
      int64_t taken = 0;
      // The driver gets 1.5 s to settle, and what it delivered meanwhile is thrown away, so the
      // count starts with an empty store.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      while (mock_store.TakeValues(out.data(), 2000) > 0) {
      }
      t0 = Clock::now();
      while (Seconds(t0, Clock::now()) < 5) {
        const int got = mock_store.TakeValues(out.data(), 2000);
        taken += got;
        // Sleeping only when nothing was waiting avoids a busy loop without slowing the draining
        // of a full store.
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The driver is stopped before the callback store is cleared and mock_store leaves scope, so
      // deliveries end while their target still exists.
      dev.Stop();
      printf("mockdev, %d tags:     %.0f values/s delivered\n", n, static_cast<double>(taken) / 5.0);
    } else {
      printf("mockdev: %s\n", error.c_str());
    }
    acq::SetCallbackStore(nullptr);
  }
#endif
  std::string line;
  // Messages logged during the run are taken out and dropped without being printed.
  while (acq::TheLogQueue().Pop(&line)) {
  }
  daemon.Stop();
  daemon.CleanUp();
  return 0;
}
