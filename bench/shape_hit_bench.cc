// Hit-testing one point against 10,000 ten-point polylines and against
// 10,000 ten-point pipes, as a mouse move over a large picture does (the
// walk asks every object; goal: under 5 ms for the whole walk).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_poly.h"

namespace {

constexpr int kObjects = 10000;

template <class T>
std::vector<std::unique_ptr<CDrawObj>> Zigzags() {
  std::vector<std::unique_ptr<CDrawObj>> objs;
  objs.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    auto o = std::make_unique<T>();
    const double x0 = (i % 100) * 40.0, y0 = (i / 100) * 30.0;
    for (int k = 0; k < 10; ++k) o->points.emplace_back(x0 + k * 3.0, y0 + (k % 2) * 20.0);
    objs.push_back(std::move(o));
  }
  return objs;
}

void Walk(benchmark::State& state, std::vector<std::unique_ptr<CDrawObj>>& objs) {
  const ViewTransform vt;
  // Between the objects, so every one is asked and none answers early.
  const double x = 2037.0, y = 1525.0;
  for (auto _ : state) {
    int hits = 0;
    for (auto& o : objs) {
      CDrawObj* hit = nullptr;
      if (o->HitTest(vt, x, y, &hit) >= 0) ++hits;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_HitPolylines(benchmark::State& state) {
  auto objs = Zigzags<CDrawPoly>();
  Walk(state, objs);
}
BENCHMARK(BM_HitPolylines)->Unit(benchmark::kMillisecond);

void BM_HitPipes(benchmark::State& state) {
  auto objs = Zigzags<CDrawPipe>();
  Walk(state, objs);
}
BENCHMARK(BM_HitPipes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
