// The script compiler (CompileScript): any source text. A compile either
// gives a block and no messages or messages and no block. Seeds: the
// compiler's example scripts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "script/compiler/qc_compile.h"
#include "fuzz/corpus_sources.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Scripts are typed by hand; 64 KiB is far above any real one.
  if (size > 65536) return 0;
  const quill::CompileOutput out = quill::CompileScript(std::string_view(reinterpret_cast<const char*>(data), size));
  if (out.ok)
    qelfuzz::Check(!out.block.empty() && out.messages.empty());
  else
    qelfuzz::Check(out.block.empty() && !out.messages.empty());
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  for (const auto& [name, text] : qelfuzz::ExampleScripts()) out.emplace_back(name, qelfuzz::ToBytes(text));
}
