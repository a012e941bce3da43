// Evaluations per second of acquisition conversion formulas: bound (names
// turned into value addresses when the formula is bound, as the value
// store runs them per sample), compiled with the names asked of a resolver
// by their text per sample, and reading the postfix text again for every
// sample (what the store did before it kept compiled formulas).
#include <benchmark/benchmark.h>

#include <cctype>
#include <string>
#include <vector>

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

enum class Mode { kBound, kCompiled, kReadPerSample };

void RunFormula(benchmark::State& state, const char* text, Mode mode) {
  std::string postfix, message;
  acq::CCompiledFormula formula;
  if (acq::InfixToPostfix(text, postfix, message) != 0 || !formula.Compile(postfix)) {
    state.SkipWithError("formula does not compile");
    return;
  }
  CNameBaseVal record{};
  record.val.type = VT_INT32;
  std::vector<acq::CFormulaSlot> slots(formula.NameCount());
  for (size_t i = 0; i < slots.size(); ++i)
    if (acq::IsRecordName(formula.Name(i))) slots[i].kind = acq::CFormulaSlot::kRecord;
  acq::CFormulaOperand result;
  int tv_count = 0;
  for (auto _ : state) {
    ++record.val.value.i32;
    bool ok = false;
    switch (mode) {
      case Mode::kBound: ok = formula.Eval(slots.data(), slots.size(), &record, &result, &tv_count); break;
      case Mode::kCompiled: ok = formula.Eval(ResolveCx, nullptr, &record, &result, &tv_count); break;
      case Mode::kReadPerSample:
        ok = acq::EvalPostfix(postfix, ResolveCx, nullptr, &record, &result, &tv_count);
        break;
    }
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(result.value.f32);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr const char* kShort = "CX*0.1+1";
constexpr const char* kLong = "((CX<<2)|0X0F)*0.5-(CX%7)/3+1FH";

void BM_FormulaBound(benchmark::State& state) { RunFormula(state, kShort, Mode::kBound); }
void BM_FormulaCompiled(benchmark::State& state) { RunFormula(state, kShort, Mode::kCompiled); }
void BM_FormulaReadPerSample(benchmark::State& state) { RunFormula(state, kShort, Mode::kReadPerSample); }
void BM_FormulaLongBound(benchmark::State& state) { RunFormula(state, kLong, Mode::kBound); }
void BM_FormulaLongCompiled(benchmark::State& state) { RunFormula(state, kLong, Mode::kCompiled); }
void BM_FormulaLongReadPerSample(benchmark::State& state) { RunFormula(state, kLong, Mode::kReadPerSample); }
BENCHMARK(BM_FormulaBound);
BENCHMARK(BM_FormulaCompiled);
BENCHMARK(BM_FormulaReadPerSample);
BENCHMARK(BM_FormulaLongBound);
BENCHMARK(BM_FormulaLongCompiled);
BENCHMARK(BM_FormulaLongReadPerSample);

}  // namespace

BENCHMARK_MAIN();
