// The picture value expressions (hmiexpr::ExpBinding): any text, parsed,
// checked and evaluated without a host window, so tag references answer as
// a picture shown without its program does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "graphics/model/expr_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Expressions are typed into an object's properties; 4 KiB is far above any.
  if (size > 4096) return 0;
  hmiexpr::ExpBinding b;
  const int rc = b.SetText(qelfuzz::Text({data, size}));
  qelfuzz::Check(hmiexpr::CXE_GetErrorText(rc) != nullptr);
  b.exp.Describe();
  hmiexpr::ExpValue v;
  hmiexpr::TagTipList tips;
  const int e = b.Evaluate(v, 0, 0, &tips);
  qelfuzz::Check(hmiexpr::CXE_GetErrorText(e) != nullptr);
  qelfuzz::Check(v.s.size() <= hmiexpr::kMaxText);
  v.Format();
  std::string text;
  tips.Format(text);
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  const char* texts[] = {"1 + 2 * 3", "sqrt(fabs(-16)) + pow(2, 10) % 7", "TV(B1.T01) > 50 && LV(x) == 0",
                         "atof(\"12.5\") * 2", "floor(ceil(1.5) / 0x10) << 2 | 3 ^ !0",
                         "fmod(log10(1000), exp(1)) - atoi(\"42\")"};
  int i = 0;
  for (const char* t : texts) out.emplace_back("expr-" + std::to_string(i++) + ".txt", qelfuzz::ToBytes(t));
}
