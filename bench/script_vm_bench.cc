// Script machine: instructions per second on an arithmetic loop (goal at
// least 50 million), script calls per second (goal at least 2 million), and
// the memory a loaded 1000-instruction script holds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "script/cvm.h"
#include "script/tests/vm_asm.h"

namespace {

constexpr int kLoops = 100000;

std::vector<uint8_t> Block(const std::string& text) {
  std::string err;
  std::vector<uint8_t> b = vmasm::Assemble(text, &err);
  if (!err.empty()) std::abort();
  return b;
}

// Runs the script's main entry over and over: instructions per second, or
// kLoops script calls per run when `calls` is set.
void RunLoop(benchmark::State& state, const std::string& text, bool calls = false) {
  const std::vector<uint8_t> b = Block(text);
  CCvm vm;
  VmLimits lim;
  lim.maxInstructions = uint64_t{1} << 40;
  vm.SetLimits(lim);
  if (vm.Load(b.data(), b.size()) != 0) std::abort();
  uint64_t count = 0;
  for (auto _ : state) {
    if (vm.Run(0) != kRunEnded) std::abort();
    count += calls ? kLoops : vm.LastRunInstructions();
  }
  state.counters[calls ? "calls/s" : "instr/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

// Register arithmetic, as compiled expressions run.
void BM_ArithmeticLoop(benchmark::State& state) {
  RunLoop(state,
          "ldi d=1 t=int\nldi d=2 t=int\n"
          "L:\nc.add d=2 s=1\nci.mul d=2 t=int a=3\nci.and d=2 t=int a=65535\nci.add d=1 t=int a=1\n"
          "mov d=3 s=1\nci.lt d=3 t=int a=" + std::to_string(kLoops) + "\njnz d=3 a=L\nmov s=2\nret\n");
}
BENCHMARK(BM_ArithmeticLoop);

// The same work on global variables, through index references.
void BM_VariableLoop(benchmark::State& state) {
  RunLoop(state,
          "ref d=1 a=0\nref d=2 a=1\nai.st d=1 t=int\n"
          "L:\nav.add d=2 a=0\nai.mul d=2 t=int a=3\nai.and d=2 t=int a=65535\ninc d=1\n"
          "ldv d=3 a=0\nci.lt d=3 t=int a=" + std::to_string(kLoops) + "\njnz d=3 a=L\nref a=1\nret\n"
          ".record 0x04 0\n.record 0x04 0\n");
}
BENCHMARK(BM_VariableLoop);

// A script function with one argument, called in a loop.
void BM_Calls(benchmark::State& state) {
  RunLoop(state,
          "ldi d=1 t=int\n"
          "L:\npush d=1\ncall a=F\nci.add d=1 t=int a=1\nmov d=3 s=1\nci.lt d=3 t=int a=" + std::to_string(kLoops) +
              "\njnz d=3 a=L\nret\n"
              "F:\npop\nldv d=1 a=4194304\nci.add d=1 t=int a=1\nmov s=1\nret\n",
          true);
}
BENCHMARK(BM_Calls);

// A 1000-instruction script with 50 globals (scalars, strings, arrays):
// load time and the bytes the loaded machine holds.
void BM_Load1000(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000 - 1; ++i) {
    text += i % 3 == 0 ? "ref d=1 a=" + std::to_string(i % 50) + "\n"
                       : i % 3 == 1 ? "ai.add d=1 t=int a=1\n" : "ci.mul d=2 t=int a=7\n";
  }
  text += "ret\n";
  for (int g = 0; g < 50; ++g) {
    text += g % 5 == 0 ? ".record 0x10 11 \"some string\"\n" : g % 5 == 1 ? ".record 0x14 15\n" : ".record 0x04 0\n";
  }
  const std::vector<uint8_t> b = Block(text);
  size_t footprint = 0;
  for (auto _ : state) {
    CCvm vm;
    if (vm.Load(b.data(), b.size()) != 0) std::abort();
    footprint = vm.MemoryFootprint();
    benchmark::DoNotOptimize(footprint);
  }
  state.counters["block_bytes"] = static_cast<double>(b.size());
  state.counters["machine_bytes"] = static_cast<double>(footprint);
}
BENCHMARK(BM_Load1000);

}  // namespace

BENCHMARK_MAIN();
