// History page appends through a data volume per second, with the ordering
// syncs on (the default) and off, plus the allocator and entry creation
// alone. The volume lies in $QEL_BENCH_DIR (default /var/tmp): point it at
// the disk the server's data folder will use.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/base_util.h"
#include "server/storage/volume/vol_data.h"

namespace {

constexpr int kBenchTags = 64;
// Appends per run: bounded, so the unsynced case writes no more than the
// synced one (about 16 KB per append).
constexpr int kAppends = 3000;

// A fresh data volume in its own folder, removed again at the end.
class BenchDataVol {
 public:
  BenchDataVol() {
    const char* base = getenv("QEL_BENCH_DIR");
    dir_ = std::string(base != nullptr ? base : "/var/tmp") + "/qel_voldata_bench_" +
           std::to_string(getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    pr_.Init(4096, 4096);
    cache_.Init(4096, 16384);
    cache_.SetPartner(&pr_);
    qel::seam::SetDiskFree([](const char*) -> int64_t { return 1 << 20; });
    ok_ = vol_.Create(nullptr, dir_.c_str(), 2013, 4, &cache_, NewDatabaseStamp()) == kVolOk;
    qel::seam::SetDiskFree(nullptr);
  }
  ~BenchDataVol() {
    vol_.Close();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  CVolData& vol() { return vol_; }

 private:
  std::string dir_;
  Cpc_PrCache pr_;
  Cpc_PageCache cache_;
  CVolData vol_;
  bool ok_ = false;
};

// Page appends spread over several tags, as the history writer does.
void BM_AppendPage(benchmark::State& state) {
  BenchDataVol b;
  if (!b.ok()) {
    state.SkipWithError("cannot create the bench volume");
    return;
  }
  CVolData& v = b.vol();
  v.SetOrderedSync(state.range(0) != 0);
  TagDirEntry entries[kBenchTags];
  const QelTime start = v.GetMonthStart();
  for (int i = 0; i < kBenchTags; ++i) {
    if (!v.GetEntry(entries[i], static_cast<T_U32>(i + 1), VT_FLOAT32, true, start)) {
      state.SkipWithError("cannot create an entry");
      return;
    }
  }
  int n = 0;
  for (auto _ : state) {
    if (!v.AppendPage(entries[n % kBenchTags], start + n)) {
      state.SkipWithError("append failed");
      break;
    }
    ++n;
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendPage)->ArgName("sync")->Arg(1)->Arg(0)->Iterations(kAppends)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

// First pages of new tags: allocation, first page, directory entry.
void BM_GetEntryCreate(benchmark::State& state) {
  BenchDataVol b;
  if (!b.ok()) {
    state.SkipWithError("cannot create the bench volume");
    return;
  }
  CVolData& v = b.vol();
  v.SetOrderedSync(state.range(0) != 0);
  T_U32 tag = 1;
  TagDirEntry e;
  for (auto _ : state) {
    if (!v.GetEntry(e, tag++, VT_INT32, true, v.GetMonthStart())) {
      state.SkipWithError("create failed");
      break;
    }
  }
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(tag - 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetEntryCreate)->ArgName("sync")->Arg(1)->Arg(0)->Iterations(2000)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bitmap alone: take a page and give it back.
void BM_AllocFree(benchmark::State& state) {
  BenchDataVol b;
  if (!b.ok()) {
    state.SkipWithError("cannot create the bench volume");
    return;
  }
  CVolData& v = b.vol();
  int64_t n = 0;
  for (auto _ : state) {
    const T_U32 p = v.AllocPage(nullptr);
    if (p == kNoPage || !v.FreePage(p)) {
      state.SkipWithError("allocation failed");
      break;
    }
    ++n;
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AllocFree)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
