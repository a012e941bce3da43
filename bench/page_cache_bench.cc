// Page-cache operations per second: hits, misses, refreshes and inserts that
// recycle the least recent page, at a few cache sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/pagefile/page_cache.h"

namespace {

// pc is handed the address of the pr beside it, so a Pair is built in place and used there; a
// copy's pc could still refer to the first object's pr.
struct Pair {
  Cpc_PageCache pc;
  Cpc_PrCache pr;
  explicit Pair(int32_t frames) {
    pc.Init(kCachePageSize, frames);
    // The partner gets a quarter of the frames, but at least one: 4096 gives 1024, while 3 would
    // give 0 and is raised to 1.
    pr.Init(kCachePageSize, frames / 4 > 0 ? frames / 4 : 1);
    pc.SetPartner(&pr);
  }
};

// Cheap key scatter so lookups do not walk memory in order.
inline uint32_t Scatter(uint64_t i, uint32_t n) {
  // The product is formed in 64 bits before the remainder. The multiplier is odd, so for a
  // power-of-two n any n consecutive i reach each value below n once: with n = 4096, i = 1 gives
  // 2481 and i = 2 gives 866. n must not be 0.
  return static_cast<uint32_t>((i * 2654435761u) % n);
}

void BM_PageCacheGetHit(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Pair c(frames);
  std::vector<uint8_t> page(kCachePageSize, 1);
  // Page numbers 0 to frames - 1 are exactly the range Scatter draws from, so the timed loop asks
  // only for keys that were put here.
  for (int32_t i = 0; i < frames; ++i) c.pc.Put(MakePageKey(201304, i), page.data());
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.pc.Get(MakePageKey(201304, Scatter(i++, frames)), page.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCacheGetHit)->Arg(4096)->Arg(65536);

void BM_PageCacheGetMiss(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Pair c(frames);
  std::vector<uint8_t> page(kCachePageSize, 1);
  for (int32_t i = 0; i < frames; ++i) c.pc.Put(MakePageKey(201304, i), page.data());
  uint64_t i = 0;
  for (auto _ : state) {  // same buckets, other volume: full chain compare, then the partner
    benchmark::DoNotOptimize(c.pc.Get(MakePageKey(201305, Scatter(i++, frames)), page.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCacheGetMiss)->Arg(4096)->Arg(65536);

void BM_PageCacheGetPartnerHit(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Pair c(frames);
  const int32_t pr_frames = c.pr.FrameCount();
  std::vector<uint8_t> page(kCachePageSize, 1);
  // Only pr is filled, so pc starts empty and a lookup has to go on to the partner. The keys stop
  // at pr's own frame count, not at the larger one of pc.
  for (int32_t i = 0; i < pr_frames; ++i) c.pr.Put(MakePageKey(201304, i), page.data());
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        c.pc.Get(MakePageKey(201304, Scatter(i++, static_cast<uint32_t>(pr_frames))), page.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCacheGetPartnerHit)->Arg(4096)->Arg(65536);

void BM_PageCachePutRefresh(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Pair c(frames);
  std::vector<uint8_t> page(kCachePageSize, 1);
  for (int32_t i = 0; i < frames; ++i) c.pc.Put(MakePageKey(0, i), page.data());
  uint64_t i = 0;
  for (auto _ : state) {
    // Scatter stays within the page numbers stored above, so the timed Put meets existing keys and
    // brings in no new ones.
    benchmark::DoNotOptimize(c.pc.Put(MakePageKey(0, Scatter(i++, frames)), page.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCachePutRefresh)->Arg(4096)->Arg(65536);

void BM_PageCachePutRecycle(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Pair c(frames);
  std::vector<uint8_t> page(kCachePageSize, 1);
  // Shared by the fill and the timed loop so that numbering runs on: with 4096 frames the fill
  // takes 0 to 4095 and the first timed Put uses 4096.
  uint32_t next = 0;
  for (int32_t i = 0; i < frames; ++i) c.pc.Put(MakePageKey(0, next++), page.data());
  for (auto _ : state) {  // every Put is new: the least recent page is recycled
    benchmark::DoNotOptimize(c.pc.Put(MakePageKey(0, next++), page.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCachePutRecycle)->Arg(4096)->Arg(65536);

void BM_PrCachePutRun16(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Cpc_PrCache pr;
  pr.Init(kCachePageSize, frames);
  std::vector<uint8_t> run(16 * kCachePageSize, 2);
  uint32_t next = 0;
  for (auto _ : state) {
    pr.PutRun(MakePageKey(201304, next), run.data(), 16);
    // Steps past the whole run, so successive runs cover 0 to 15, then 16 to 31, without overlap.
    next += 16;
  }
  // Counts pages rather than PutRun calls, which keeps the rate comparable with the single-page
  // benchmarks.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PrCachePutRun16)->Arg(4096)->Arg(65536);

void BM_PageCachePurgeVolume(benchmark::State& state) {
  const int32_t frames = static_cast<int32_t>(state.range(0));
  Pair c(frames);
  std::vector<uint8_t> page(kCachePageSize, 1);
  // Odd pages go to volume 201304 and even ones to 0. The purge names 201305, which matches
  // neither, so the cache stays full and each iteration meets the same contents.
  for (int32_t i = 0; i < frames; ++i) c.pc.Put(MakePageKey(i % 2 ? 201304 : 0, i), page.data());
  for (auto _ : state) {  // the cost paid on every volume open and close
    c.pc.PurgeVolume(201305);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCachePurgeVolume)->Arg(4096)->Arg(153600);

}  // namespace

BENCHMARK_MAIN();
