// The SOE query filters (SoeFilter): the first bytes are the record the
// filter is run on, the rest is the filter text a client sends. The record
// is taken as it comes, texts without their NUL included, and once more
// with its texts ended within their fields as the store keeps them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/soe_record.h"
#include "fuzz/fuzz_util.h"
#include "server/storage/soe/soe_filter.h"

namespace {

void RunOn(SoeFilter& filter, const SoeRecord& rec) {
  const int rc = filter.Evaluate(rec);
  if (rc != SOEF_OK) return;
  const SoeExpItem& result = filter.Result();
  if (result.vtype == SoeExpItem::kText)
    qelfuzz::Check(strnlen(result.text, sizeof result.text) < sizeof result.text);
  (void)SoeFilter::IsTrue(result);
}

// A record as the store keeps it, in the input's form (mode byte 1).
qelfuzz::Bytes RecordInput(int32_t type, int16_t argtype, uint16_t arglen, const char* src, const char* des) {
  SoeRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.time = 17000000000;
  rec.key = 7;
  rec.type = type;
  rec.argtype = argtype;
  rec.arglen = arglen;
  std::strncpy(rec.src, src, sizeof rec.src - 1);
  std::strncpy(rec.des, des, sizeof rec.des - 1);
  std::memset(rec.arg, 1, sizeof rec.arg);
  qelfuzz::Bytes b(1 + sizeof rec);
  b[0] = 1;
  std::memcpy(b.data() + 1, &rec, sizeof rec);
  return b;
}

}  // namespace

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  struct Seed {
    const char* name;
    int32_t type;
    int16_t argtype;
    uint16_t arglen;
    const char* src;
    const char* des;
    const char* filter;
  };
  const Seed seeds[] = {
      {"type_eq", 2, 1, 4, "STATION-1 PUMP-A", "Valve OPENED", "TYPE == 2"},
      {"mixed", 3, 2, 9, "station 7", "opened by hand",
       "(TYPE * 2 + ARGLEN % 5 > 4) && (SRCLIKESTR(station) || DESLIKESTR(OPENED)) && ~ARGTYPE"},
      {"gbk", 1, 0, 0, "\xb1\xc3 PUMP-a", "", "SRCLIKESTR(\xb1\xc3 PUMP-a)"},
      {"div0", 1, 0, 0, "x", "y", "ARGTYPE / 0"},
  };
  for (const Seed& s : seeds) {
    qelfuzz::Bytes b = RecordInput(s.type, s.argtype, s.arglen, s.src, s.des);
    const size_t at = b.size();
    b.resize(at + std::strlen(s.filter));
    std::memcpy(b.data() + at, s.filter, b.size() - at);
    out.emplace_back(s.name, b);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelfuzz::Reader r(data, size);
  SoeRecord rec;
  std::memset(&rec, 0, sizeof rec);
  const auto head = r.Take(r.U8() & 1 ? sizeof rec : 32);
  std::memcpy(&rec, head.data(), head.size());
  const std::string text(qelfuzz::Text(r.Take(SoeFilter::kMaxText + 64)));

  SoeFilter filter;
  if (filter.Compile(text.c_str()) != SOEF_OK) {
    qelfuzz::Check(filter.Empty());
    return 0;
  }
  RunOn(filter, rec);
  rec.src[sizeof rec.src - 1] = '\0';
  rec.des[sizeof rec.des - 1] = '\0';
  if (rec.arglen > sizeof rec.arg) rec.arglen = sizeof rec.arg;
  RunOn(filter, rec);
  return 0;
}
