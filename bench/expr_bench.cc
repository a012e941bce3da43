// Evaluations per second of compiled history-query expressions: compile
// once, then bind and evaluate per sample, as the filtered queries do.
#include <benchmark/benchmark.h>

#include <string>

#include "server/storage/expr/expr.h"

namespace {

// Hands out fixed values for every referenced tag.
class ConstSource : public IExpTagSource {
 public:
  // The value depends on the index alone: index 0 reads 10, index 7 reads 17. Quality 0 lets a
  // QV(...) == 0 test hold.
  bool TagValue(int index, CXE_Value& value, CXE_Value& quality) override {
    value = CXE_Value::Double(10.0 + index);
    quality = CXE_Value::Int(0);
    return true;
  }
};

// Parses outside the timed loop, then binds val and qa and evaluates on each pass. with_source
// picks the Evaluate overload that asks ConstSource for tags; expressions without TV or QV do
// without it.
void RunEval(benchmark::State& state, const char* text, bool with_source) {
  CXE_TokenExp e;
  if (e.Parse(text) != CXE_OK) {
    state.SkipWithError("expression does not parse");
    return;
  }
  ConstSource src;
  CXE_Value result;
  int32_t n = 0;
  for (auto _ : state) {
    // val cycles through 0 to 99, so a test such as val > 50 goes both ways, true on 49 of 100
    // passes.
    e.SetVar(nullptr, CXE_Value::Double(n++ % 100), CXE_Value::Int(0));
    int rc = with_source ? e.Evaluate(&result, src) : e.Evaluate(&result);
    // Keeps the compiler from dropping work whose results nothing else reads.
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExprCompare(benchmark::State& state) { RunEval(state, "val > 50 && qa == 0", false); }

void BM_ExprArithmetic(benchmark::State& state) {
  RunEval(state, "(val * 3 - 7) / 2 + (val % 7) * (val - 1) >= 100 || ~qa & 0xFF == 0", false);
}

void BM_ExprOneTag(benchmark::State& state) {
  RunEval(state, "val > TV(Flow1) && QV(Flow1) == 0", true);
}

std::string EightTags() {
  std::string s = "val > 0";
  // At val = 99 the limit is -1, still below the tag values supplied here, so no tag term cuts the
  // && chain short.
  for (int k = 0; k < 8; ++k) s += " && TV(Tag" + std::to_string(k) + ") > val - 100";
  return s;
}

void BM_ExprEightTags(benchmark::State& state) {
  // Static, as the library may call this function several times while it settles on an iteration
  // count.
  static const std::string text = EightTags();
  RunEval(state, text.c_str(), true);
}

// Binding by name, as a caller without a tag source does.
void BM_ExprEightTagsSetVar(benchmark::State& state) {
  static const std::string text = EightTags();
  CXE_TokenExp e;
  if (e.Parse(text.c_str()) != CXE_OK) {
    state.SkipWithError("expression does not parse");
    return;
  }
  std::string names[8];
  for (int k = 0; k < 8; ++k) names[k] = "Tag" + std::to_string(k);
  CXE_Value result;
  int32_t n = 0;
  for (auto _ : state) {
    e.SetVar(nullptr, CXE_Value::Int(n++ % 100), CXE_Value::Int(0));
    // Each pass makes nine SetVar calls, against one in BM_ExprEightTags, and their cost is part
    // of the figure.
    for (int k = 0; k < 8; ++k) e.SetVar(names[k].c_str(), CXE_Value::Double(k), CXE_Value::Int(0));
    int rc = e.Evaluate(&result);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExprCompile(benchmark::State& state) {
  static const std::string text = EightTags();
  for (auto _ : state) {
    // A new object per pass, so its construction and destruction are timed along with Parse.
    CXE_TokenExp e;
    benchmark::DoNotOptimize(e.Parse(text.c_str()));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ExprCompare);
BENCHMARK(BM_ExprArithmetic);
BENCHMARK(BM_ExprOneTag);
BENCHMARK(BM_ExprEightTags);
BENCHMARK(BM_ExprEightTagsSetVar);
BENCHMARK(BM_ExprCompile);
BENCHMARK_MAIN();
