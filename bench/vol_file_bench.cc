// Page transfers of a volume file per second, and what a data sync after
// each page write costs. The file lies in $QEL_BENCH_DIR (default /var/tmp):
// point it at the disk the server's data folder will use.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "server/storage/volume/vol_file.h"

namespace {

constexpr T_U32 kBenchPages = 4096;  // 16 MB

class BenchVol : public CVolFile {
 public:
  bool Make() {
    const char* dir = getenv("QEL_BENCH_DIR");
    path_ = std::string(dir != nullptr ? dir : "/var/tmp") + "/qel_vol_bench_" +
            std::to_string(getpid()) + ".vol";
    unlink(path_.c_str());
    qel::seam::SetDiskFree([](const char*) -> int64_t { return 1 << 20; });
    const int rc = BeginCreate(path_.c_str(), 201304, kBenchPages, kVolModeShared);
    qel::seam::SetDiskFree(nullptr);
    if (rc != kVolOk) return false;
    uint8_t hdr[kVolHeaderSize];
    BuildDataHeader(hdr, NewDatabaseStamp(), 201304, 0, NowTenths());
    return WriteHeaderPage(hdr) == kVolOk && CommitCreate() == kVolOk;
  }
  ~BenchVol() override {
    Close();
    unlink(path_.c_str());
  }

 private:
  std::string path_;
};

void BM_WritePage(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  BenchVol v;
  if (!v.Make()) {
    state.SkipWithError("cannot create the bench volume");
    return;
  }
  std::vector<uint8_t> page(kPageSize, 0x42);
  T_U32 n = 0;
  for (auto _ : state) {
    page[0] = static_cast<uint8_t>(n);
    if (v.WritePage(1 + n % (kBenchPages - 1), page.data(), true) != 0 ||
        (sync && v.SyncData() != 0)) {
      state.SkipWithError("write failed");
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(sync ? "fdatasync after each page" : "buffered, no sync");
}
// Real time: a data sync waits for the disk, not the processor.
BENCHMARK(BM_WritePage)->Arg(0)->Arg(1)->UseRealTime();

void BM_ReadPage(benchmark::State& state) {
  const bool use_cache = state.range(0) != 0;
  // The caches outlive the volume: closing it drops its pages from them.
  Cpc_PageCache pc;
  Cpc_PrCache pr;
  pc.Init(kCachePageSize, 1024);
  pr.Init(kCachePageSize, 1024);
  pc.SetPartner(&pr);
  BenchVol v;
  if (!v.Make()) {
    state.SkipWithError("cannot create the bench volume");
    return;
  }
  v.SetPageCache(&pc);
  CVolFile::SetReadAheadPages(14);
  std::vector<uint8_t> page(kPageSize);
  T_U32 n = 0;
  for (auto _ : state) {  // sequential: read-ahead serves 13 of every 14 pages
    benchmark::DoNotOptimize(v.ReadPage(1 + n % (kBenchPages - 1), page.data(), use_cache));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(use_cache ? "sequential, caches and read-ahead" : "sequential, no cache");
}
BENCHMARK(BM_ReadPage)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
