// Evaluations per second of acquisition conversion formulas, as the value
// store runs them per sample: the compiled form against reading the postfix
// text again for every sample (what the store did before it kept compiled
// formulas).
#include <benchmark/benchmark.h>

#include <cctype>
#include <string>

#include "acq/core/formula.h"

namespace {

// CX from the record, as the value store's resolver does it.
int ResolveCx(void*, acq::CFormulaOperand* op, const CNameBaseVal* record) {
  std::string upper = op->text;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (upper != "CX" || record == nullptr) return 1;
  op->type = acq::CFormulaOperand::kInt32;
  op->value.i32 = record->val.value.i32;
  return 0;
}

void RunFormula(benchmark::State& state, const char* text, bool compiled) {
  std::string postfix, message;
  acq::CCompiledFormula formula;
  if (acq::InfixToPostfix(text, postfix, message) != 0 || !formula.Compile(postfix)) {
    state.SkipWithError("formula does not compile");
    return;
  }
  CNameBaseVal record{};
  record.val.type = VT_INT32;
  acq::CFormulaOperand result;
  int tv_count = 0;
  for (auto _ : state) {
    ++record.val.value.i32;
    const bool ok = compiled ? formula.Eval(ResolveCx, nullptr, &record, &result, &tv_count)
                             : acq::EvalPostfix(postfix, ResolveCx, nullptr, &record, &result, &tv_count);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(result.value.f32);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FormulaCompiled(benchmark::State& state) { RunFormula(state, "CX*0.1+1", true); }
void BM_FormulaReadPerSample(benchmark::State& state) { RunFormula(state, "CX*0.1+1", false); }
void BM_FormulaLongCompiled(benchmark::State& state) {
  RunFormula(state, "((CX<<2)|0X0F)*0.5-(CX%7)/3+1FH", true);
}
void BM_FormulaLongReadPerSample(benchmark::State& state) {
  RunFormula(state, "((CX<<2)|0X0F)*0.5-(CX%7)/3+1FH", false);
}
BENCHMARK(BM_FormulaCompiled);
BENCHMARK(BM_FormulaReadPerSample);
BENCHMARK(BM_FormulaLongCompiled);
BENCHMARK(BM_FormulaLongReadPerSample);

}  // namespace

BENCHMARK_MAIN();
