// The script machine (CCvm): any bytes as a compiled block, loaded and, when
// it loads, run from its start, its entries and its plug-in event, every run
// within a small instruction, depth, stack and memory budget. Seeds: the
// compiler's example scripts compiled.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "script/compiler/qc_compile.h"
#include "fuzz/corpus_sources.h"
#include "fuzz/fuzz_util.h"
#include "script/cvm.h"
#include "script/vm_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CCvm vm;
  VmLimits limits;
  limits.maxInstructions = 100'000;
  limits.maxDepth = 64;
  limits.maxStackCells = 4096;
  limits.maxMemory = size_t{1} << 20;
  vm.SetLimits(limits);
  if (vm.Load(data, size) != 0) {
    qelfuzz::Check(vm.Run(0) == kRunNoCode);
    return 0;
  }
  vm.RunInit();
  CompiledScript head{};
  std::memcpy(&head, data, size < sizeof head ? size : sizeof head);
  for (int32_t entry : {0, head.mainEntry, head.initEntry}) {
    vm.Run(entry);
    qelfuzz::Check(vm.LastRunInstructions() <= limits.maxInstructions);
  }
  const uint8_t event[16] = {1, 2, 3, 4};
  vm.RunPlugEvent(1, std::span<const uint8_t>(event));
  vm.Reset();
  vm.Run(head.mainEntry);
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  for (const auto& [name, text] : qelfuzz::ExampleScripts()) {
    const quill::CompileOutput c = quill::CompileScript(text);
    if (c.ok) out.emplace_back(name.substr(0, name.size() - 3) + ".blk", c.block);
  }
}
