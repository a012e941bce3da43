// The script compiler over a generated 20,000-line script: the front end
// alone (lexing, macros, parsing and typing; goal: well under 0.5 s per
// run) and the whole compile to the block (goal: under 1 s; the editor waits
// at most 10 s). Also reports instructions per source line on the corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "script/compiler/qc_frontend.h"

namespace {

// The three opening lines are followed by functions of eight lines each. For 20000 the loop stops
// after 2,499 functions at 19,995 lines, and main adds 204 more.
std::string Script(int lines) {
  std::string s = "#define LIMIT 100\nint total = 0;\ndouble samples[64];\n";
  int made = 3;
  int fn = 0;
  while (made < lines - 8) {
    std::string n = std::to_string(fn++);
    s += "int step" + n + "(int a, double* p) {\n";
    s += "  int i; double acc = 0.0; char buf[32];\n";
    s += "  for (i = 0; i < a && i < LIMIT; ++i) { acc += p[i % 64] * 1.5 + (i << 2); }\n";
    // The function number in the literal gives each function a string of its own, so the strings
    // are not all alike.
    s += "  if (dbr_GetDbVal(\"T" + n + "\", &acc) && acc > 3.0) sprintf(buf, \"%d %f\", a, acc);\n";
    s += "  switch (a & 3) { case 0: total += a; break; case 1: total -= a; default: break; }\n";
    s += "  while (total > 1000) total /= 2;\n";
    s += "  return (int)acc + strlen(buf);\n";
    s += "}\n";
    made += 8;
  }
  s += "int main() {\n  int r = 0;\n";
  // Only the first 200 functions are called, which keeps main short. The others are still
  // compiled.
  for (int i = 0; i < fn && i < 200; ++i) s += "  r += step" + std::to_string(i) + "(r, samples);\n";
  s += "  return r;\n}\n";
  return s;
}

void BM_FrontEnd20kLines(benchmark::State& state) {
  // The script is built once, outside the measured loop.
  std::string src = Script(20000);
  for (auto _ : state) {
    auto r = quill::RunFrontEnd(src);
    if (!r->Ok()) {
      state.SkipWithError(quill::Diagnostics::Format(r->diags.List()[0]).c_str());
      // SkipWithError does not leave the loop by itself, so the break is needed. The message is
      // the first diagnostic, which takes for granted that a failed run has at least one.
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = 20000;
  state.counters["bytes"] = static_cast<double>(src.size());
}
BENCHMARK(BM_FrontEnd20kLines)->Unit(benchmark::kMillisecond);

void BM_Compile20kLines(benchmark::State& state) {
  std::string src = Script(20000);
  // These outlive the loop because out is gone after each iteration. Every iteration compiles the
  // same text, so the last values stand for all.
  size_t instructions = 0, bytes = 0;
  for (auto _ : state) {
    quill::CompileOutput out = quill::CompileScript(src);
    if (!out.ok) {
      state.SkipWithError(out.messages.c_str());
      break;
    }
    instructions = out.image.code.size();
    bytes = out.block.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lines"] = 20000;
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Compile20kLines)->Unit(benchmark::kMillisecond);

// Instructions per non-blank source line over the compiler's corpus.
void BM_CorpusInstructionsPerLine(benchmark::State& state) {
  // The corpus is read into memory up front, so file access is not measured.
  std::vector<std::string> sources;
  for (const auto& e : std::filesystem::directory_iterator(QUILLC_CORPUS_DIR)) {
    if (e.path().extension() != ".sc") continue;
    std::ifstream f(e.path(), std::ios::binary);
    sources.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  size_t lines = 0, instructions = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the ratio describes one pass over the corpus however often the
    // loop runs.
    lines = instructions = 0;
    for (const std::string& src : sources) {
      quill::CompileOutput out = quill::CompileScript(src);
      // A program that fails to compile adds neither instructions nor lines, but it is still
      // included in the "programs" counter.
      if (!out.ok) continue;
      instructions += out.image.code.size();
      size_t start = 0;
      while (start < src.size()) {
        size_t end = src.find('\n', start);
        if (end == std::string::npos) end = src.size();
        // The search may run past this line, so its result counts only if it lies before end. In
        // "a\n \nb" the second line finds its own line break at end and is skipped, which gives 2
        // lines.
        if (src.find_first_not_of(" \t\r", start) < end) ++lines;
        start = end + 1;
      }
    }
  }
  state.counters["programs"] = static_cast<double>(sources.size());
  // With no lines counted, as for an empty corpus, the ratio is reported as 0 instead of dividing
  // by zero.
  state.counters["instr_per_line"] = lines ? static_cast<double>(instructions) / static_cast<double>(lines) : 0;
}
BENCHMARK(BM_CorpusInstructionsPerLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
