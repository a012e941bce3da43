// SOE filters in process: evaluations per second of a compiled filter on
// one record, as a filtered record-set walk runs it per candidate record:
// a field comparison, a substring test on the source text and a filter
// mixing both with arithmetic.
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/soe_record.h"
#include "server/storage/soe/soe_filter.h"

namespace {

SoeRecord BenchRecord() {
  SoeRecord rec{};
  rec.type = 3;
  rec.argtype = 1;
  rec.arglen = 8;
  std::strcpy(rec.src, "Pump station 7 / feed pump B");
  std::strcpy(rec.des, "discharge pressure high, operator acknowledged");
  return rec;
}

void RunFilter(benchmark::State& state, const char* text) {
  SoeFilter f;
  if (f.Compile(text) != SOEF_OK) {
    state.SkipWithError("filter does not compile");
    return;
  }
  SoeRecord rec = BenchRecord();
  for (auto _ : state) {
    ++rec.arglen;
    benchmark::DoNotOptimize(f.Passes(rec));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SoeFilterFields(benchmark::State& state) { RunFilter(state, "TYPE == 3 && ARGTYPE != 0"); }
void BM_SoeFilterSubstring(benchmark::State& state) { RunFilter(state, "SRCLIKESTR(feed pump)"); }
void BM_SoeFilterMixed(benchmark::State& state) {
  RunFilter(state, "(TYPE * 2 + ARGLEN % 5 > 4) && (SRCLIKESTR(station) || DESLIKESTR(PRESSURE))");
}
BENCHMARK(BM_SoeFilterFields);
BENCHMARK(BM_SoeFilterSubstring);
BENCHMARK(BM_SoeFilterMixed);

}  // namespace

BENCHMARK_MAIN();
