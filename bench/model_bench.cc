// Picture model: store and load of a 10,000-object picture (bytes per
// second each way; goal 100 MB/s) and one timer tick's FireEvent walk over
// 10,000 objects without actions (goal: under 0.2 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "graphics/doc/pic_archive.h"
#include "graphics/doc/pic_obj.h"

namespace {

constexpr int kObjects = 10000;

void Fill(CPicObj& pic) {
  pic.name = "bench";
  pic.EnsureLayer();
  pic.layers.push_back(std::make_unique<CPicLayer>());
  for (int i = 0; i < kObjects; ++i) {
    auto o = std::make_unique<CDrawObj>();
    o->name = "object_" + std::to_string(i);
    o->comment = "pump station feed line";
    o->position = CFrect(i % 100 * 10.0, i / 100 * 8.0, i % 100 * 10.0 + 9.5, i / 100 * 8.0 + 7.5);
    o->color = 0x00FF8000;
    pic.layers[i % 2]->objects.push_back(std::move(o));
  }
}

// Into one memory file kept between stores, as an editor keeping undo
// snapshots would.
void BM_StorePicture(benchmark::State& state) {
  CPicObj pic;
  Fill(pic);
  plat::MemFile file(4096);
  for (auto _ : state) {
    file.SetLength(0);
    if (!StorePicture(pic, file)) state.SkipWithError("store failed");
    benchmark::DoNotOptimize(file.Bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.GetLength());
  state.counters["bytes"] = static_cast<double>(file.GetLength());
}
BENCHMARK(BM_StorePicture)->Unit(benchmark::kMillisecond);

// Into fresh memory each time: the first touch of every new page counts.
void BM_StorePictureFresh(benchmark::State& state) {
  CPicObj pic;
  Fill(pic);
  std::vector<uint8_t> bytes;
  for (auto _ : state) {
    if (!StorePicture(pic, &bytes)) state.SkipWithError("store failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_StorePictureFresh)->Unit(benchmark::kMillisecond);

void BM_LoadPicture(benchmark::State& state) {
  CPicObj pic;
  Fill(pic);
  std::vector<uint8_t> bytes;
  StorePicture(pic, &bytes);
  for (auto _ : state) {
    CPicObj loaded;
    if (!LoadPicture(bytes, &loaded)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded.layers.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_LoadPicture)->Unit(benchmark::kMillisecond);

void BM_FireTickWalk(benchmark::State& state) {
  CPicObj pic;
  Fill(pic);
  unsigned tick = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pic.FireTick(++tick));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObjects);
}
BENCHMARK(BM_FireTickWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
