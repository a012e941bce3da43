// Picture value expressions: parses and evaluations per second of a
// two-tag expression (values fetched from test windows on the headless
// window layer, as a picture's view and host answer them), with and without
// the tool-tip collection, and of a literal expression. The goal for the
// two-tag evaluation is at least 1,000,000 per second.
#include <benchmark/benchmark.h>

#include "graphics/model/expr_engine.h"
#include "graphics/model/tests/tag_windows.h"

namespace {

constexpr const char* kTwoTags = "TV(a) * 2 + TV(b)";

void BM_ParseTwoTags(benchmark::State& state) {
  hmiexpr::ExpBinding b;
  for (auto _ : state) benchmark::DoNotOptimize(b.SetText(kTwoTags));
}
BENCHMARK(BM_ParseTwoTags);

void EvalTwoTags(benchmark::State& state, bool tips) {
  tagwin::TableWindow view, host;
  view.tags["a"] = tagwin::F32(1.5f);
  view.tags["b"] = tagwin::I32(7);
  host.defs["a"] = tagwin::Def("a", "first", "kPa");
  host.defs["b"] = tagwin::Def("b", "second", "m");
  hmiexpr::ExpBinding b;
  if (b.SetText(kTwoTags) != hmiexpr::kExpOk) {
    state.SkipWithError("expression does not parse");
    return;
  }
  hmiexpr::ExpValue v;
  for (auto _ : state) {
    hmiexpr::TagTipList list;
    if (b.Evaluate(v, host.hwnd, view.hwnd, tips ? &list : nullptr) != hmiexpr::kExpOk) {
      state.SkipWithError("evaluation failed");
      return;
    }
    benchmark::DoNotOptimize(v.d);
    // The windows keep every name asked for; keep their logs small.
    if (view.asked.size() > 4096) {
      view.asked.clear();
      view.codes.clear();
      host.codes.clear();
    }
  }
}
void BM_EvalTwoTags(benchmark::State& state) { EvalTwoTags(state, false); }
void BM_EvalTwoTagsWithTips(benchmark::State& state) { EvalTwoTags(state, true); }
BENCHMARK(BM_EvalTwoTags);
BENCHMARK(BM_EvalTwoTagsWithTips);

void BM_EvalLiteral(benchmark::State& state) {
  hmiexpr::ExpBinding b;
  b.SetText("(1 + 2) * 3.5 - abs(-4) + 0x10 % 3");
  hmiexpr::ExpValue v;
  for (auto _ : state) {
    b.Evaluate(v, 0, 0, nullptr);
    benchmark::DoNotOptimize(v.d);
  }
}
BENCHMARK(BM_EvalLiteral);

}  // namespace

BENCHMARK_MAIN();
