// History pages as a volume holds them: a 4096-byte image checked and
// unpacked by the numeric (CHisPageBuf) and the string/blob (CHisVarBuf)
// work buffers, read as the queries read it and packed again; or samples
// packed into a page and unpacked, which must give them back.
//
// Mode byte bit 0 clear: the rest is the page image. Set: a value type, then
// samples (u16 time step, 8 value bytes, quality) coded by the page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/qel_types.h"
#include "common/value_records.h"
#include "fuzz/fuzz_util.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_var.h"
#include "server/storage/volume/vol_file.h"

namespace {

using qelfuzz::Check;

constexpr uint32_t kTag = 0x1234;
constexpr QelTime kBase = 17000000000LL;  // 2023 in tenths of seconds

int Width(uint8_t type) { return type == VT_DIGITAL ? 1 : (type == VT_INT32 || type == VT_FLOAT32) ? 4 : 8; }

void ReadNumericPage(CHisPageBuf& b, uint32_t tag) {
  if (!b.Check(tag) || !b.Unpack()) return;
  const int n = b.Count();
  Check(n >= 0);
  CBaseVal last{};
  if (n > 0) {
    Check(b.LastSample(last));
    const QelTime probes[] = {b.Samples()[0].time, last.time, last.time + 1, kBase};
    for (QelTime t : probes) {
      b.FindFloor(t);
      bool found = false;
      const int at = b.FindInsert(t, found);
      Check(at >= 0 && at <= n);
      CBaseVal prev{};
      CBaseVal out{};
      b.ValueInPage(t, prev, out);
    }
  }
  b.Room();
  if (b.Pack()) {
    static CHisPageBuf again;
    again.Clear();
    std::memcpy(again.Page(), b.Page(), kPageSize);
    Check(again.Check(tag) && again.Unpack() && again.Count() == n);
  }
}

void ReadVarPage(CHisVarBuf& v, uint32_t tag) {
  if (!v.Check(tag) || !v.Unpack()) return;
  const int n = v.Count();
  for (int i = 0; i < n; ++i) Check(v.Records()[i].length <= 1000);
  if (n > 0) v.FindFloor(v.Records()[n - 1].time);
  v.SplitPoint();
  if (v.Pack()) {
    static CHisVarBuf again;
    again.Clear();
    std::memcpy(again.Page(), v.Page(), kPageSize);
    Check(again.Check(tag) && again.Unpack() && again.Count() == n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CHisPageBuf numeric;  // each holds its LZO work memory: made once
  static CHisVarBuf var;
  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  if ((mode & 1) == 0) {
    const auto image = r.Take(kPageSize);
    numeric.Clear();
    std::memset(numeric.Page(), 0, kPageSize);
    std::memcpy(numeric.Page(), image.data(), image.size());
    uint32_t tag;
    std::memcpy(&tag, numeric.Page() + 12, 4);
    ReadNumericPage(numeric, tag);
    var.Clear();
    std::memset(var.Page(), 0, kPageSize);
    std::memcpy(var.Page(), image.data(), image.size());
    ReadVarPage(var, tag);
    return 0;
  }
  const uint8_t type = static_cast<uint8_t>(1 + r.U8() % 5);
  std::vector<CBaseVal> samples;
  QelTime t = kBase;
  while (r.Left() > 0 && samples.size() < 2000) {
    CBaseVal s{};
    t += 1 + r.U16();
    s.time = t;
    s.type = type;
    const auto v = r.Take(8);
    std::memcpy(s.value.raw, v.data(), v.size());
    s.quality = r.U8();
    samples.push_back(s);
  }
  numeric.Clear();
  numeric.InitPage(kTag, type);
  if (!numeric.SetCount(static_cast<int>(samples.size()))) return 0;
  for (size_t i = 0; i < samples.size(); ++i) numeric.Samples()[i] = samples[i];
  if (!numeric.Pack()) return 0;
  static CHisPageBuf again;
  again.Clear();
  std::memcpy(again.Page(), numeric.Page(), kPageSize);
  Check(again.Check(kTag) && again.Unpack());
  Check(again.Count() == static_cast<int>(samples.size()));
  const int w = Width(type);
  for (size_t i = 0; i < samples.size(); ++i) {
    const CBaseVal& a = samples[i];
    const CBaseVal& b = again.Samples()[i];
    Check(a.time == b.time && a.quality == b.quality && std::memcmp(a.value.raw, b.value.raw, w) == 0);
  }
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // Pages the page buffer packs, one per numeric type, as images and as the
  // samples they were packed from; and a string page.
  for (uint8_t type = VT_DIGITAL; type <= VT_FLOAT64; ++type) {
    qelfuzz::Bytes described = {0x01, static_cast<uint8_t>(type - 1)};
    CHisPageBuf b;
    b.InitPage(kTag, type);
    std::vector<CBaseVal> s;
    for (int i = 0; i < 24; ++i) {
      CBaseVal v{};
      v.time = kBase + 1 + i * 10;
      v.type = type;
      v.value.i64 = type == VT_FLOAT64 ? 0 : i * 3 - 7;
      if (type == VT_FLOAT64) v.value.f64 = i * 0.25;
      if (type == VT_FLOAT32) v.value.f32 = static_cast<float>(i) * 1.5f;
      v.quality = i % 5 == 0 ? 1 : 0;
      s.push_back(v);
      described.insert(described.end(), {static_cast<uint8_t>(i == 0 ? 0 : 9), 0});
      described.insert(described.end(), v.value.raw, v.value.raw + 8);
      described.push_back(v.quality);
    }
    b.SetCount(static_cast<int>(s.size()));
    for (size_t i = 0; i < s.size(); ++i) b.Samples()[i] = s[i];
    if (!b.Pack()) continue;
    HisPageHeader h = b.Header();
    qelfuzz::Bytes image = {0x00};
    image.insert(image.end(), b.Page(), b.Page() + h.used);
    out.emplace_back("page-type" + std::to_string(type) + ".bin", image);
    out.emplace_back("samples-type" + std::to_string(type) + ".bin", described);
  }
  CHisVarBuf v;
  v.InitPage(kTag, VT_STRING);
  for (int i = 0; i < 5; ++i) {
    CVarVal rec{};
    rec.time = kBase + i * 100;
    rec.type = VT_STRING;
    const char* text = i % 2 ? "pump running" : "pump stopped";
    rec.length = static_cast<uint16_t>(std::strlen(text));
    std::memcpy(rec.data, text, rec.length);
    v.AppendRecord(rec);
  }
  if (v.Pack()) {
    qelfuzz::Bytes image = {0x00};
    image.insert(image.end(), v.Page(), v.Page() + v.Header().used);
    out.emplace_back("page-string.bin", image);
  }
}
