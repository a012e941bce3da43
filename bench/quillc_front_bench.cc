// The script compiler's front end over a generated 20,000-line script:
// lexing, macros, parsing and typing (goal: well under 0.5 s per run).
#include <benchmark/benchmark.h>

#include <string>

#include "apps/quillc/qc_frontend.h"

namespace {

std::string Script(int lines) {
  std::string s = "#define LIMIT 100\nint total = 0;\ndouble samples[64];\n";
  int made = 3;
  int fn = 0;
  while (made < lines - 8) {
    std::string n = std::to_string(fn++);
    s += "int step" + n + "(int a, double* p) {\n";
    s += "  int i; double acc = 0.0; char buf[32];\n";
    s += "  for (i = 0; i < a && i < LIMIT; ++i) { acc += p[i % 64] * 1.5 + (i << 2); }\n";
    s += "  if (dbr_GetDbVal(\"T" + n + "\", &acc) && acc > 3.0) sprintf(buf, \"%d %f\", a, acc);\n";
    s += "  switch (a & 3) { case 0: total += a; break; case 1: total -= a; default: break; }\n";
    s += "  while (total > 1000) total /= 2;\n";
    s += "  return (int)acc + strlen(buf);\n";
    s += "}\n";
    made += 8;
  }
  s += "int main() {\n  int r = 0;\n";
  for (int i = 0; i < fn && i < 200; ++i) s += "  r += step" + std::to_string(i) + "(r, samples);\n";
  s += "  return r;\n}\n";
  return s;
}

void BM_FrontEnd20kLines(benchmark::State& state) {
  std::string src = Script(20000);
  for (auto _ : state) {
    auto r = quill::RunFrontEnd(src);
    if (!r->Ok()) {
      state.SkipWithError(quill::Diagnostics::Format(r->diags.List()[0]).c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = 20000;
  state.counters["bytes"] = static_cast<double>(src.size());
}
BENCHMARK(BM_FrontEnd20kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
