// The history-query filter expressions (CXE_TokenExp): the first bytes give
// the values bound, the rest is the expression text. A text that compiles
// lists its tags and evaluates, with and without a tag source.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "server/storage/expr/expr.h"

namespace {

// Answers depend only on the tag index and the bits from the input, so the same input replays
// identically.
class Source : public IExpTagSource {
 public:
  explicit Source(uint32_t bits) : bits_(bits) {}
  bool TagValue(int index, CXE_Value& value, CXE_Value& quality) override {
    // A set bit makes that tag fail. The mask keeps the shift below 32, so indexes 32 apart share
    // a bit. With bits_ = 2, index 1 fails while 0 and 2 give the integers -3 and -1.
    if (bits_ >> (index & 31) & 1) return false;
    value = index & 1 ? CXE_Value::Double(index * 1.5) : CXE_Value::Int(index - 3);
    quality = CXE_Value::Int(0);
    return true;
  }

 private:
  uint32_t bits_;
};

// Takes five bytes whichever kind is chosen, so the fields after it stay at fixed offsets. For a
// double the 32 bits fill both halves, which lets odd patterns through: raw 0x7FF00000 gives a
// NaN.
CXE_Value ValueOf(qelfuzz::Reader& r) {
  const uint8_t kind = r.U8();
  const uint32_t raw = r.U32();
  if (kind & 1) {
    double d;
    const uint64_t wide = static_cast<uint64_t>(raw) << 32 | raw;
    std::memcpy(&d, &wide, sizeof d);
    return CXE_Value::Double(d);
  }
  return CXE_Value::Int(static_cast<int32_t>(raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelfuzz::Reader r(data, size);
  const CXE_Value val = ValueOf(r);
  const CXE_Value qa = ValueOf(r);
  const uint32_t missing = r.U32();
  // Reading 64 bytes past the limit lets overlong texts reach Parse, which sees them only up to
  // the first zero byte.
  const std::string text(qelfuzz::Text(r.Take(CXE_TokenExp::kMaxText + 64)));
  CXE_TokenExp exp;
  const int rc = exp.Parse(text.c_str());
  qelfuzz::Check(CXE_GetErrorText(rc) != nullptr);
  if (rc != CXE_OK) {
    qelfuzz::Check(exp.Empty());
    return 0;
  }
  char slots[8][CXE_TokenExp::kTagSlot];
  const int n = exp.ListTags(slots, 8);
  // A negative result is a code, not a count, and skips the loop below.
  qelfuzz::Check(n <= 8 && n >= CXE_TokenExp::kListBadName);
  for (int i = 0; i < n; ++i) qelfuzz::Check(strnlen(slots[i], sizeof slots[i]) < sizeof slots[i]);
  exp.SetVar(nullptr, val, qa);
  // Named tags get the pair swapped, so they differ from the unnamed binding whenever val and qa
  // do.
  for (int i = 0; i < exp.TagCount() && i < 4; ++i) exp.SetVar(exp.TagName(i).c_str(), qa, val);
  CXE_Value result;
  qelfuzz::Check(CXE_GetErrorText(exp.Evaluate(&result)) != nullptr);
  Source source(missing);
  // Evaluation may fail, for instance on a missing tag; only a code without a text breaks the
  // check.
  qelfuzz::Check(CXE_GetErrorText(exp.Evaluate(&result, source)) != nullptr);
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  const char* texts[] = {"val > 50 && qa == 0", "10 - 4 - 3", "TV(B1.T01) * 2 + QV(B1.T01) - val / 3",
                         "(val % 7) << 2 | 0x1F ^ !qa", "-val >= 2.5 || TV(a(b)) != 1"};
  int i = 0;
  for (const char* t : texts) {
    // Decodes as val = 60, qa = 0 and missing = 2, so the source refuses tag index 1.
    qelfuzz::Bytes b = {0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0};
    b.insert(b.end(), t, t + std::strlen(t));
    out.emplace_back("expr-" + std::to_string(i++) + ".bin", b);
  }
}
