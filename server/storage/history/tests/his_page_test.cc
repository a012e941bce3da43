// Numeric history pages: header layout, sample codes against hand-written
// raw blocks, pack/unpack round trips, damaged pages, raw limits,
// searching, appending, interpolation and the buffer pools.
#include "server/storage/history/his_page.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "server/storage/history/tests/his_page_fixture.h"

namespace {

using hispagefix::Bytes;
using hispagefix::Compress;
using hispagefix::Decompress;
using hispagefix::HandHeader;
using hispagefix::HandPage;
using hispagefix::PutLe;

constexpr QelTime kT0 = 13000000000LL;  // 2011-03-13, bytes 00 42 DC 06 03 00 00 00
constexpr uint32_t kTag = 77;

CBaseVal Sample(QelTime t, uint8_t type, int64_t raw_value, uint8_t quality = 0) {
  CBaseVal v{};
  v.time = t;
  v.value.i64 = raw_value;
  v.type = type;
  v.quality = quality;
  return v;
}
CBaseVal F32(QelTime t, float f, uint8_t q = 0) {
  CBaseVal v = Sample(t, VT_FLOAT32, 0, q);
  v.value.f32 = f;
  return v;
}
CBaseVal F64(QelTime t, double d, uint8_t q = 0) {
  CBaseVal v = Sample(t, VT_FLOAT64, 0, q);
  v.value.f64 = d;
  return v;
}

void LoadPage(CHisPageBuf& b, const Bytes& page) {
  ASSERT_EQ(page.size(), 4096u);
  std::memcpy(b.Page(), page.data(), 4096);
}

void Fill(CHisPageBuf& b, const std::vector<CBaseVal>& s) {
  ASSERT_TRUE(b.SetCount(static_cast<int>(s.size())));
  for (size_t i = 0; i < s.size(); ++i) b.Samples()[i] = s[i];
}

// What a sample looks like after a trip through a page of `type`.
CBaseVal Stored(const CBaseVal& s, uint8_t type) {
  CBaseVal r{};
  r.time = s.time;
  r.type = type;
  r.quality = s.quality;
  const int w = type == VT_DIGITAL ? 1 : (type == VT_INT32 || type == VT_FLOAT32) ? 4 : 8;
  std::memcpy(r.value.raw, s.value.raw, w);
  return r;
}

void ExpectSameBytes(const CBaseVal& a, const CBaseVal& b, size_t i) {
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "sample " << i << " time " << a.time << "/" << b.time;
}

// ---- header layout ----------------------------------------------------------------

TEST(HisPageHeader, LayoutMatchesTable) {
  HisPageHeader h{};
  h.magic = kHisPageMagic;
  h.used = 0x0123;
  h.next = 0x000042A0;
  h.tagId = 0x01020304;
  h.firstTime = kT0;
  h.lastTime = -2;
  h.type = VT_FLOAT64;
  h.reserved = 0x5A;
  h.count = 25600;
  h.rawLen = 131054;
  const uint8_t expect[40] = {
      0x75, 0x75, 0x75, 0x75,  0x23, 0x01, 0x00, 0x00,  0xA0, 0x42, 0x00, 0x00,
      0x04, 0x03, 0x02, 0x01,  0x00, 0x42, 0xDC, 0x06, 0x03, 0x00, 0x00, 0x00,
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x05, 0x5A, 0x00, 0x64,  0xEE, 0xFF, 0x01, 0x00};
  uint8_t got[40];
  std::memcpy(got, &h, 40);
  EXPECT_EQ(0, std::memcmp(got, expect, 40));
}

// ---- golden raw blocks, both directions -------------------------------------------

struct GoldenCase {
  const char* name;
  uint8_t type;
  std::vector<CBaseVal> samples;
  Bytes raw;  // by hand from the sample code table
};

std::vector<GoldenCase> GoldenCases() {
  return {
      {"digital",
       VT_DIGITAL,
       {Sample(kT0, VT_DIGITAL, 0x0101),             // low byte only
        Sample(kT0 + 31, VT_DIGITAL, 0),             // delta 31: 5 bits
        Sample(kT0 + 32, VT_DIGITAL, 1, 0x40),       // delta 1, quality
        Sample(kT0 + 8223, VT_DIGITAL, 0),           // delta 8191: 1 time byte
        Sample(kT0 + 16415, VT_DIGITAL, 0x7700)},    // delta 8192: 2 time bytes
       {0x00, 0x01,
        0x1F, 0x00,
        0x81, 0x40, 0x01,
        0x3F, 0xFF, 0x00,
        0x40, 0x00, 0x01, 0x00}},
      {"int32",
       VT_INT32,
       {Sample(kT0, VT_INT32, 0x11223344),
        Sample(kT0 + 5, VT_INT32, static_cast<int64_t>(0xDEADBEEFFFFFFFFFull), 0xC0),
        Sample(kT0 + 40, VT_INT32, 7),                       // delta 35
        Sample(kT0 + 10040, VT_INT32, 0x80000000ll),         // delta 10000
        Sample(kT0 + 2107197, VT_INT32, 0x12345678, 0x01),   // delta 2097157
        Sample(kT0 + 2107197, VT_INT32, 0),                  // equal time
        Sample(kT0 + 538978108, VT_INT32, 2)},               // delta 536870911
       {0x00, 0x44, 0x33, 0x22, 0x11,
        0x85, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x23, 0x01, 0x07, 0x00, 0x00, 0x00,
        0x50, 0x38, 0x01, 0x00, 0x00, 0x00, 0x80,
        0xE5, 0x01, 0x00, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12,
        0x00, 0x00, 0x00, 0x00, 0x00,
        0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}},
      {"float32",
       VT_FLOAT32,
       {F32(kT0, 1.5f), F32(kT0 + 10, -2.25f, 0xFF)},
       {0x00, 0x00, 0x00, 0xC0, 0x3F,
        0x8A, 0xFF, 0x00, 0x00, 0x10, 0xC0}},
      {"int64",
       VT_INT64,
       {Sample(kT0, VT_INT64, 0x0102030405060708ll), Sample(kT0 + 100, VT_INT64, -2)},
       {0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x24, 0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"float64",
       VT_FLOAT64,
       {F64(kT0, 1.0), F64(kT0 + 1, -0.5, 0x03)},
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,
        0x81, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xBF}},
  };
}

TEST(HisPageGolden, PackWritesHandCodedBlock) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    CHisPageBuf b;
    b.InitPage(kTag, c.type);
    HisPageHeader h = b.Header();
    h.next = 0x000042A0;  // Pack must leave the chain link alone
    b.SetHeader(h);
    Fill(b, c.samples);
    ASSERT_TRUE(b.Pack());

    const uint8_t* p = b.Page();
    uint32_t used;
    std::memcpy(&used, p + 4, 4);
    ASSERT_GT(used, 40u);
    ASSERT_LE(used, 4096u);
    const Bytes expect_head =
        HandHeader(static_cast<int32_t>(used), 0x42A0, kTag, c.samples.front().time,
                   c.samples.back().time, c.type, static_cast<int16_t>(c.samples.size()),
                   static_cast<int32_t>(c.raw.size()));
    EXPECT_EQ(Bytes(p, p + 40), expect_head);
    // The block is exactly used - 40 bytes of LZO1X output of the raw block.
    EXPECT_EQ(Decompress(p + 40, used - 40), c.raw);
    // Nothing stale behind the block.
    for (uint32_t i = used; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  }
}

TEST(HisPageGolden, PackLiteralInt32Header) {
  const GoldenCase c = GoldenCases()[1];
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  Fill(b, c.samples);
  ASSERT_TRUE(b.Pack());
  const uint8_t expect[40] = {
      0x75, 0x75, 0x75, 0x75,  0, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF,  0x4D, 0x00, 0x00, 0x00,
      0x00, 0x42, 0xDC, 0x06, 0x03, 0x00, 0x00, 0x00,
      0x3C, 0x69, 0xFC, 0x26, 0x03, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x07, 0x00,  0x2E, 0x00, 0x00, 0x00};
  uint8_t got[40];
  std::memcpy(got, b.Page(), 40);
  std::memset(got + 4, 0, 4);  // used depends on the compressor's output
  EXPECT_EQ(0, std::memcmp(got, expect, 40));
}

TEST(HisPageGolden, UnpackReadsHandMadePage) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    const Bytes block = Compress(c.raw);
    const Bytes page = HandPage(40 + static_cast<int32_t>(block.size()), kNoPage, kTag,
                                c.samples.front().time, c.samples.back().time, c.type,
                                static_cast<int16_t>(c.samples.size()),
                                static_cast<int32_t>(c.raw.size()), block);
    CHisPageBuf b;
    // Leftovers in the buffer must not leak into unpacked samples.
    std::memset(b.Samples(), 0xAB, sizeof(CBaseVal) * 16);
    LoadPage(b, page);
    ASSERT_TRUE(b.Check(kTag));
    EXPECT_FALSE(b.Check(kTag + 1));
    ASSERT_TRUE(b.Unpack());
    ASSERT_EQ(b.Count(), static_cast<int>(c.samples.size()));
    for (size_t i = 0; i < c.samples.size(); ++i) {
      ExpectSameBytes(b.Samples()[i], Stored(c.samples[i], c.type), i);
    }
  }
}

TEST(HisPageGolden, NarrowValuesWidenWithoutSign) {
  // INT32 -1 keeps only its low word; DIGITAL only its low byte.
  const GoldenCase c = GoldenCases()[1];
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  Fill(b, c.samples);
  ASSERT_TRUE(b.Pack());
  ASSERT_TRUE(b.Unpack());
  EXPECT_EQ(b.Samples()[1].value.i32, -1);
  EXPECT_EQ(b.Samples()[1].value.i64, 0xFFFFFFFFll);
  EXPECT_EQ(b.Samples()[1].quality, 0xC0);
  EXPECT_EQ(b.Samples()[3].value.i32, std::numeric_limits<int32_t>::min());

  CHisPageBuf d;
  d.InitPage(kTag, VT_DIGITAL);
  Fill(d, {Sample(kT0, VT_INT64, -1)});
  ASSERT_TRUE(d.Pack());
  ASSERT_TRUE(d.Unpack());
  EXPECT_EQ(d.Samples()[0].value.i64, 0xFF);
  EXPECT_EQ(d.Samples()[0].type, VT_DIGITAL);  // the page's type, not the sample's
}

// ---- empty pages and deltas ------------------------------------------------------------

TEST(HisPage, EmptyPageIsValid) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_FLOAT64);
  ASSERT_TRUE(b.Check(kTag));
  ASSERT_TRUE(b.Unpack());
  EXPECT_EQ(b.Count(), 0);
  // Packing nothing gives an empty page that still reads back as empty.
  ASSERT_TRUE(b.Pack());
  EXPECT_EQ(b.Header().used, 40);
  EXPECT_EQ(b.Header().count, 0);
  ASSERT_TRUE(b.Unpack());
  EXPECT_EQ(b.Count(), 0);
  CBaseVal last;
  EXPECT_FALSE(b.LastSample(last));
}

TEST(HisPage, LargestDeltaPacksNextOneDoesNot) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  Fill(b, {Sample(kT0, VT_INT32, 1), Sample(kT0 + 536870911, VT_INT32, 2)});
  ASSERT_TRUE(b.Pack());
  ASSERT_TRUE(b.Unpack());
  EXPECT_EQ(b.Samples()[1].time, kT0 + 536870911);

  const Bytes before(b.Page(), b.Page() + 4096);
  Fill(b, {Sample(kT0, VT_INT32, 1), Sample(kT0 + 536870912, VT_INT32, 2)});
  EXPECT_FALSE(b.Pack());
  EXPECT_EQ(Bytes(b.Page(), b.Page() + 4096), before);  // image untouched
  // Out of order samples cannot be coded either.
  Fill(b, {Sample(kT0 + 10, VT_INT32, 1), Sample(kT0, VT_INT32, 2)});
  EXPECT_FALSE(b.Pack());
}

TEST(HisPage, PackRefusesUnknownType) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_STRING);
  Fill(b, {Sample(kT0, VT_INT32, 1)});
  EXPECT_FALSE(b.Pack());
  EXPECT_FALSE(b.Check(kTag));
}

// ---- raw limit -----------------------------------------------------------------------

// FLOAT64 samples of one value: 9 code bytes each with delta 1, 10 with
// delta 32 (one time byte). 14561 samples with `wide` of them at delta 32
// make 131049 + wide raw bytes, all highly compressible.
std::vector<CBaseVal> RawSized(int wide) {
  std::vector<CBaseVal> s;
  QelTime t = kT0;
  for (int i = 0; i < 14561; ++i) {
    t += (i > 0 && i <= wide) ? 32 : (i > 0 ? 1 : 0);
    s.push_back(F64(t, 42.5));
  }
  return s;
}

TEST(HisPageLimits, NumericRawLimitIsRefusedNotTruncated) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_FLOAT64);
  Fill(b, RawSized(5));
  ASSERT_TRUE(b.Pack());
  EXPECT_EQ(b.Header().rawLen, 131054);
  EXPECT_EQ(b.Header().count, 14561);
  ASSERT_LE(b.LzoLen(), 4056);
  const Bytes good(b.Page(), b.Page() + 4096);

  Fill(b, RawSized(6));  // 131055 raw bytes: one byte too many
  EXPECT_FALSE(b.Pack());
  EXPECT_EQ(Bytes(b.Page(), b.Page() + 4096), good);
  EXPECT_EQ(b.Count(), 14561);  // nothing dropped from the buffer

  ASSERT_TRUE(b.Unpack());
  ASSERT_EQ(b.Count(), 14561);
  EXPECT_EQ(b.Samples()[14560].time, RawSized(5).back().time);
}

// ---- round trips ----------------------------------------------------------------------

// Random sample runs of every kind: random or repeated values, zero and
// non-zero qualities, equal times and gaps of every code length.
std::vector<CBaseVal> RandomRun(std::mt19937_64& rng, int n) {
  std::vector<CBaseVal> s;
  QelTime t = kQelTimeMin + static_cast<QelTime>(rng() % 1000000000ull);
  const bool constant = rng() % 3 == 0;
  const int64_t const_value = static_cast<int64_t>(rng());
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      switch (rng() % 6) {
        case 0: break;  // equal time
        case 1: t += rng() % 32; break;
        case 2: t += rng() % 8192; break;
        case 3: t += rng() % 2097152; break;
        case 4: t += rng() % kHisDeltaLimit; break;
        default: t += 10; break;
      }
    }
    const uint8_t q = rng() % 2 ? 0 : static_cast<uint8_t>(rng());
    CBaseVal v = Sample(t, static_cast<uint8_t>(1 + rng() % 5),
                        constant ? const_value : static_cast<int64_t>(rng()), q);
    v.status = static_cast<uint8_t>(rng());
    v.reserved2 = static_cast<uint32_t>(rng());
    s.push_back(v);
  }
  return s;
}

TEST(HisPageRoundTrip, RandomRunsSurviveExactly) {
  std::mt19937_64 rng(20240601);
  int packed = 0;
  for (int iter = 0; iter < 600; ++iter) {
    const uint8_t type = static_cast<uint8_t>(1 + rng() % 5);
    const int n = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 3000 : 250));
    const std::vector<CBaseVal> s = RandomRun(rng, n);
    CHisPageBuf b;
    b.InitPage(kTag, type);
    Fill(b, s);
    const Bytes before(b.Page(), b.Page() + 4096);
    if (!b.Pack()) {
      // Only a block that does not compress into the page may be refused.
      EXPECT_GT(b.LzoLen(), 4056) << "iter " << iter;
      EXPECT_EQ(Bytes(b.Page(), b.Page() + 4096), before);
      continue;
    }
    ++packed;
    CHisPageBuf r;
    std::memcpy(r.Page(), b.Page(), 4096);
    ASSERT_TRUE(r.Check(kTag));
    ASSERT_TRUE(r.Unpack()) << "iter " << iter;
    ASSERT_EQ(r.Count(), n);
    for (int i = 0; i < n; ++i) ExpectSameBytes(r.Samples()[i], Stored(s[i], type), i);
    EXPECT_EQ(r.Header().firstTime, s.front().time);
    EXPECT_EQ(r.Header().lastTime, s.back().time);
  }
  EXPECT_GT(packed, 400);  // the property was really exercised
}

// ---- damaged pages ---------------------------------------------------------------------

Bytes GoodPage(uint8_t type = VT_INT32) {
  CHisPageBuf b;
  b.InitPage(kTag, type);
  std::vector<CBaseVal> s;
  for (int i = 0; i < 300; ++i) s.push_back(Sample(kT0 + i * 7, type, i * 1000 + (i % 3), i % 5));
  Fill(b, s);
  EXPECT_TRUE(b.Pack());
  return Bytes(b.Page(), b.Page() + 4096);
}

struct DamageCase {
  const char* name;
  void (*damage)(Bytes& page);
};

void SetI32(Bytes& p, size_t off, int32_t v) { std::memcpy(p.data() + off, &v, 4); }
void SetI16(Bytes& p, size_t off, int16_t v) { std::memcpy(p.data() + off, &v, 2); }
int32_t GetI32(const Bytes& p, size_t off) {
  int32_t v;
  std::memcpy(&v, p.data() + off, 4);
  return v;
}

TEST(HisPageDamage, ReportedWithoutCrash) {
  const DamageCase cases[] = {
      {"used below 40", [](Bytes& p) { SetI32(p, 4, 39); }},
      {"used above 4096", [](Bytes& p) { SetI32(p, 4, 4097); }},
      {"type 0", [](Bytes& p) { p[32] = 0; }},
      {"string type", [](Bytes& p) { p[32] = VT_STRING; }},
      {"truncated lzo (1 byte)", [](Bytes& p) { SetI32(p, 4, GetI32(p, 4) - 1); }},
      {"truncated lzo (half)", [](Bytes& p) { SetI32(p, 4, 40 + (GetI32(p, 4) - 40) / 2); }},
      {"lzo garbage", [](Bytes& p) { std::memset(p.data() + 40, 0xFF, 64); }},
      {"count too high", [](Bytes& p) { SetI16(p, 34, 301); }},
      {"count too low", [](Bytes& p) { SetI16(p, 34, 299); }},
      {"count negative", [](Bytes& p) { SetI16(p, 34, -1); }},
      {"rawLen mismatch", [](Bytes& p) { SetI32(p, 36, GetI32(p, 36) + 1); }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes page = GoodPage();
    c.damage(page);
    CHisPageBuf b;
    LoadPage(b, page);
    EXPECT_FALSE(b.Unpack());
    EXPECT_EQ(b.Count(), 0);
  }
  Bytes bad_magic = GoodPage();
  bad_magic[0] = 0x74;
  CHisPageBuf b;
  LoadPage(b, bad_magic);
  EXPECT_FALSE(b.Check(kTag));
}

TEST(HisPageDamage, CodeRunningPastBlockIsRefused) {
  struct Case {
    const char* name;
    Bytes raw;
    int16_t count;
  };
  const Case cases[] = {
      // INT32 sample whose value has only 3 of its 4 bytes.
      {"short value", {0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x02, 0x03}, 2},
      // Quality flag but the block ends.
      {"missing quality", {0x00, 0x01, 0x02, 0x03, 0x04, 0x80}, 2},
      // Three time bytes announced, one present.
      {"missing time bytes", {0x00, 0x01, 0x02, 0x03, 0x04, 0x60, 0x01}, 2},
      // One extra code past the counted samples.
      {"extra code", {0x00, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 0x02, 0x03, 0x04}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = Compress(c.raw);
    CHisPageBuf b;
    LoadPage(b, HandPage(40 + static_cast<int32_t>(block.size()), kNoPage, kTag, kT0, kT0,
                         VT_INT32, c.count, static_cast<int32_t>(c.raw.size()), block));
    EXPECT_FALSE(b.Unpack());
    EXPECT_EQ(b.Count(), 0);
  }
}

TEST(HisPageDamage, RandomCorruptionNeverCrashes) {
  std::mt19937_64 rng(7);
  const Bytes good = GoodPage(VT_FLOAT64);
  CHisPageBuf b;
  int refused = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes p = good;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) p[40 + rng() % 400] ^= static_cast<uint8_t>(1 + rng() % 255);
    LoadPage(b, p);
    if (b.Unpack()) {
      ASSERT_EQ(b.Count(), b.Header().count);
    } else {
      ++refused;
      EXPECT_EQ(b.Count(), 0);
    }
  }
  EXPECT_GT(refused, 0);
}

// ---- room, searches, append -------------------------------------------------------------

TEST(HisPage, RoomFromHeader) {
  struct Case {
    uint8_t type;
    int32_t used, raw;
    int16_t count;
    int expect;
  };
  const Case cases[] = {
      {VT_FLOAT64, 40, 0, 0, 307},        // (4032-40)/13
      {VT_INT32, 40, 0, 0, 443},          // (4032-40)/9
      {VT_DIGITAL, 1000, 100000, 25590, 10},  // count bound
      {VT_FLOAT32, 100, 129948, 0, 11},   // raw bound (130048-129948)/9
      {VT_DIGITAL, 4032, 0, 0, 0},
      {VT_INT64, 4096, 0, 0, -4},         // (4032-4096)/13, toward zero
      {9, 4096, 0, 0, -12},               // unknown type: width 5
      // A damaged header's extremes: no overflow on the way to the answer.
      {VT_FLOAT64, 40, INT32_MIN + 1, 0, 307},                // page bound
      {VT_INT32, 40, INT32_MAX, 0, (130048 - INT64_C(2147483647)) / 9},
      {VT_DIGITAL, INT32_MIN + 1, INT32_MIN + 1, 0, 25600},  // count bound
  };
  for (const Case& c : cases) {
    CHisPageBuf b;
    b.InitPage(kTag, c.type);
    HisPageHeader h = b.Header();
    h.used = c.used;
    h.rawLen = c.raw;
    h.count = c.count;
    b.SetHeader(h);
    EXPECT_EQ(b.Room(), c.expect) << int(c.type) << " " << c.used;
  }
}

TEST(HisPage, FindFloorAndInsert) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  Fill(b, {Sample(10, 2, 0), Sample(20, 2, 0), Sample(30, 2, 0), Sample(40, 2, 0),
           Sample(50, 2, 0)});
  struct Case {
    QelTime t;
    int floor;
    int insert;
    bool found;
  };
  const Case cases[] = {
      {5, 0, 0, false},  {10, 0, 0, true},  {15, 0, 1, false}, {20, 1, 1, true},
      {30, 2, 2, true},  {45, 3, 4, false}, {50, 4, 4, true},  {55, 4, 5, false},
  };
  for (const Case& c : cases) {
    bool found = !c.found;
    EXPECT_EQ(b.FindFloor(c.t), c.floor) << c.t;
    EXPECT_EQ(b.FindInsert(c.t, found), c.insert) << c.t;
    EXPECT_EQ(found, c.found) << c.t;
  }
  Fill(b, {Sample(10, 2, 0)});
  bool found = false;
  EXPECT_EQ(b.FindInsert(10, found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(b.FindInsert(11, found), 1);
  EXPECT_FALSE(found);
  Fill(b, {});
  EXPECT_EQ(b.FindInsert(11, found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(b.FindFloor(11), 0);
}

TEST(HisPage, InsertSampleKeepsOrderAndBounds) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  Fill(b, {Sample(10, 2, 1), Sample(30, 2, 3)});
  ASSERT_TRUE(b.InsertSample(1, Sample(20, 2, 2)));
  ASSERT_TRUE(b.InsertSample(3, Sample(40, 2, 4)));
  ASSERT_EQ(b.Count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.Samples()[i].value.i32, i + 1);
  EXPECT_FALSE(b.InsertSample(5, Sample(50, 2, 5)));
  EXPECT_FALSE(b.InsertSample(-1, Sample(0, 2, 0)));
  ASSERT_TRUE(b.SetCount(kHisMaxSamples));
  EXPECT_FALSE(b.InsertSample(0, Sample(0, 2, 0)));
  EXPECT_FALSE(b.SetCount(kHisMaxSamples + 1));
  EXPECT_EQ(b.Count(), kHisMaxSamples);
}

TEST(HisPageAppend, SkipsNotNewerAndCountsThem) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  const CBaseVal first[] = {Sample(kT0, 2, 1), Sample(kT0 + 10, 2, 2)};
  int appended = -1;
  ASSERT_EQ(b.AppendSamples(first, 2, &appended), 2);
  EXPECT_EQ(appended, 2);
  const CBaseVal more[] = {Sample(kT0 + 10, 2, 99), Sample(kT0 + 5, 2, 98), Sample(kT0 + 11, 2, 3)};
  ASSERT_EQ(b.AppendSamples(more, 3, &appended), 3);
  EXPECT_EQ(appended, 1);
  CHisPageBuf r;
  std::memcpy(r.Page(), b.Page(), 4096);
  ASSERT_TRUE(r.Unpack());
  ASSERT_EQ(r.Count(), 3);
  EXPECT_EQ(r.Samples()[1].value.i32, 2);
  EXPECT_EQ(r.Samples()[2].time, kT0 + 11);
}

TEST(HisPageAppend, HalfOfferNeverLosesAccountedSamples) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  const CBaseVal base[] = {Sample(kT0, 2, 1)};
  ASSERT_EQ(b.AppendSamples(base, 1), 1);
  // The last offered sample cannot be coded (gap too large), so the whole
  // offer fails and the first half is tried: it must hold x1 and x2, the
  // duplicate x3 not being an appended position.
  const CBaseVal offer[] = {Sample(kT0 + 1, 2, 11), Sample(kT0 + 2, 2, 12), Sample(kT0 + 2, 2, 13),
                            Sample(kT0 + 2 + kHisDeltaLimit, 2, 14)};
  int appended = -1;
  ASSERT_EQ(b.AppendSamples(offer, 4, &appended), 2);
  EXPECT_EQ(appended, 2);
  CHisPageBuf r;
  std::memcpy(r.Page(), b.Page(), 4096);
  ASSERT_TRUE(r.Unpack());
  ASSERT_EQ(r.Count(), 3);
  EXPECT_EQ(r.Samples()[1].value.i32, 11);
  EXPECT_EQ(r.Samples()[2].value.i32, 12);
  // The rest of the offer: the duplicate is skipped, the far one refused.
  EXPECT_EQ(b.AppendSamples(offer + 2, 2, &appended), 1);
  EXPECT_EQ(appended, 0);
  const Bytes before(b.Page(), b.Page() + 4096);
  EXPECT_EQ(b.AppendSamples(offer + 3, 1, &appended), 0);
  EXPECT_EQ(appended, 0);
  EXPECT_EQ(b.Count(), 3);
  EXPECT_EQ(Bytes(b.Page(), b.Page() + 4096), before);
}

TEST(HisPageAppend, FillUntilFullKeepsEverythingTaken) {
  std::mt19937_64 rng(99);
  for (uint8_t type = VT_DIGITAL; type <= VT_FLOAT64; ++type) {
    SCOPED_TRACE(int(type));
    CHisPageBuf b;
    b.InitPage(kTag, type);
    std::vector<CBaseVal> stored;
    QelTime t = kT0;
    int rounds = 0;
    for (;;) {
      CBaseVal batch[40];
      for (auto& v : batch) {
        t += 1 + static_cast<QelTime>(rng() % 300);
        v = Sample(t, type, static_cast<int64_t>(rng() % 1000), rng() % 4 == 0 ? 1 : 0);
      }
      int offset = 0;
      while (offset < 40) {
        int appended = 0;
        const int taken = b.AppendSamples(batch + offset, 40 - offset, &appended);
        if (taken == 0) break;
        ASSERT_EQ(appended, taken);  // all strictly later here
        for (int i = 0; i < taken; ++i) stored.push_back(batch[offset + i]);
        offset += taken;
      }
      if (offset < 40) break;
      ASSERT_LT(++rounds, 2000);
    }
    CHisPageBuf r;
    std::memcpy(r.Page(), b.Page(), 4096);
    ASSERT_TRUE(r.Unpack());
    ASSERT_EQ(r.Count(), static_cast<int>(stored.size()));
    for (size_t i = 0; i < stored.size(); ++i) ExpectSameBytes(r.Samples()[i], Stored(stored[i], type), i);
    EXPECT_LE(r.Header().used, 4096);
  }
}

// An append after an unpack codes only the new samples behind the stored
// codes; the page must come out byte for byte as packing all of them anew
// would make it, for every type and over several appends until it is full.
TEST(HisPageAppend, AppendAfterUnpackMatchesAFullPack) {
  std::mt19937_64 rng(7);
  for (uint8_t type = VT_DIGITAL; type <= VT_FLOAT64; ++type) {
    SCOPED_TRACE(int(type));
    std::vector<CBaseVal> all;
    QelTime t = kT0;
    auto next = [&] {
      t += 1 + static_cast<QelTime>(rng() % 5000);
      return Sample(t, type, static_cast<int64_t>(rng()), rng() % 5 == 0 ? 3 : 0);
    };
    CHisPageBuf w;
    w.InitPage(kTag, type);
    for (int i = 0; i < 30; ++i) all.push_back(next());
    Fill(w, all);
    ASSERT_TRUE(w.Pack());
    for (int round = 0; round < 400; ++round) {
      // Each round is a new hand-out: the stored page read and unpacked.
      CHisPageBuf b;
      std::memcpy(b.Page(), w.Page(), 4096);
      ASSERT_TRUE(b.Unpack());
      CBaseVal batch[25];
      for (auto& v : batch) v = next();
      int appended = 0;
      const int took = b.AppendSamples(batch, 25, &appended);
      if (took == 0) break;
      ASSERT_EQ(appended, took);
      for (int i = 0; i < took; ++i) all.push_back(batch[i]);
      CHisPageBuf ref;
      ref.InitPage(kTag, type);
      Fill(ref, all);
      ASSERT_TRUE(ref.Pack());
      ASSERT_EQ(Bytes(b.Page(), b.Page() + 4096), Bytes(ref.Page(), ref.Page() + 4096)) << "round " << round;
      std::memcpy(w.Page(), b.Page(), 4096);
    }
    CHisPageBuf r;
    std::memcpy(r.Page(), w.Page(), 4096);
    ASSERT_TRUE(r.Unpack());
    ASSERT_EQ(r.Count(), static_cast<int>(all.size()));
    EXPECT_GT(r.Count(), 100);
    for (size_t i = 0; i < all.size(); ++i) ExpectSameBytes(r.Samples()[i], Stored(all[i], type), i);
  }
}

// A sample changed in place after an unpack (a late sample replacing a
// stored value) is coded again by the next pack, also when samples are
// appended behind it in the same buffer.
TEST(HisPageAppend, EditedSampleIsCodedAgain) {
  CHisPageBuf w;
  w.InitPage(kTag, VT_INT32);
  Fill(w, {Sample(kT0, 2, 1), Sample(kT0 + 10, 2, 2), Sample(kT0 + 20, 2, 3)});
  ASSERT_TRUE(w.Pack());
  CHisPageBuf b;
  std::memcpy(b.Page(), w.Page(), 4096);
  ASSERT_TRUE(b.Unpack());
  b.Samples()[1].value.i32 = 42;
  const CBaseVal more[] = {Sample(kT0 + 30, 2, 4)};
  ASSERT_EQ(b.AppendSamples(more, 1), 1);
  CHisPageBuf r;
  std::memcpy(r.Page(), b.Page(), 4096);
  ASSERT_TRUE(r.Unpack());
  ASSERT_EQ(r.Count(), 4);
  EXPECT_EQ(r.Samples()[1].value.i32, 42);
  EXPECT_EQ(r.Samples()[3].value.i32, 4);
}

// A stored block need not be coded the way this packer codes it: the
// first code may carry a delta from firstTime, and a small delta may spend
// an extra time byte. Appending behind such a block must still read back
// every time and value.
TEST(HisPageAppend, AppendBehindOtherwiseCodedBlock) {
  for (const uint8_t first_delta : {uint8_t{0}, uint8_t{5}}) {
    SCOPED_TRACE(int(first_delta));
    Bytes raw;
    raw.push_back(first_delta);
    PutLe(raw, 100, 4);
    raw.push_back(0x23);  // one extra time byte for delta 3
    raw.push_back(0x00);
    PutLe(raw, 200, 4);
    const Bytes block = Compress(raw);
    const QelTime t1 = kT0 + first_delta;
    CHisPageBuf b;
    LoadPage(b, HandPage(40 + static_cast<int32_t>(block.size()), kNoPage, kTag, kT0, t1 + 3, VT_INT32, 2,
                         static_cast<int32_t>(raw.size()), block));
    ASSERT_TRUE(b.Unpack());
    ASSERT_EQ(b.Count(), 2);
    const CBaseVal more[] = {Sample(t1 + 20, 2, 300), Sample(t1 + 9000, 2, 400)};
    ASSERT_EQ(b.AppendSamples(more, 2), 2);
    CHisPageBuf r;
    std::memcpy(r.Page(), b.Page(), 4096);
    ASSERT_TRUE(r.Unpack());
    ASSERT_EQ(r.Count(), 4);
    const QelTime times[] = {t1, t1 + 3, t1 + 20, t1 + 9000};
    const int32_t values[] = {100, 200, 300, 400};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(r.Samples()[i].time, times[i]) << i;
      EXPECT_EQ(r.Samples()[i].value.i32, values[i]) << i;
    }
    EXPECT_EQ(r.Header().firstTime, t1);
    EXPECT_EQ(r.Header().lastTime, t1 + 9000);
  }
}

// A run appended with AppendRun: the page comes out byte for byte as a
// pack of all its samples would make it, and it is full (no room left) or
// took the whole run; the next page of the run, started with the ratio the
// first one left, fills the same way. Data that packs well, that does not
// pack at all and in between, for every type, onto an empty page and onto
// a stored page read back.
TEST(HisPageAppendRun, FillsPagesAsAFullPackWould) {
  struct Case {
    const char* name;
    int64_t (*value)(std::mt19937_64&, int);
    QelTime (*gap)(std::mt19937_64&);
    int quality_every;  // 0: no qualities
  };
  const Case cases[] = {
      {"ramp", [](std::mt19937_64&, int i) { return int64_t{i} * 3; }, [](std::mt19937_64&) { return QelTime{10}; }, 0},
      {"constant", [](std::mt19937_64&, int) { return int64_t{7}; }, [](std::mt19937_64&) { return QelTime{10}; }, 0},
      {"noise", [](std::mt19937_64& g, int) { return static_cast<int64_t>(g()); },
       [](std::mt19937_64& g) { return static_cast<QelTime>(1 + g() % 5000); }, 0},
      {"mixed", [](std::mt19937_64& g, int i) { return int64_t{i} + static_cast<int64_t>(g() % 16); },
       [](std::mt19937_64& g) { return static_cast<QelTime>(1 + g() % 40); }, 5},
  };
  for (const Case& c : cases) {
    for (uint8_t type = VT_DIGITAL; type <= VT_FLOAT64; ++type) {
      for (const int stored_before : {0, 30}) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type) + " stored " +
                     std::to_string(stored_before));
        std::mt19937_64 rng(type * 31 + stored_before);
        std::vector<CBaseVal> run;
        QelTime t = kT0;
        for (int i = 0; i < 40000; ++i) {
          const uint8_t q = c.quality_every > 0 && i % c.quality_every == 0 ? 2 : 0;
          run.push_back(Sample(t, type, c.value(rng, i), q));
          t += c.gap(rng);
        }
        CHisPageBuf b;
        b.InitPage(kTag, type);
        if (stored_before > 0) {
          CHisPageBuf w;
          w.InitPage(kTag, type);
          Fill(w, std::vector<CBaseVal>(run.begin(), run.begin() + stored_before));
          ASSERT_TRUE(w.Pack());
          std::memcpy(b.Page(), w.Page(), 4096);
          ASSERT_TRUE(b.Unpack());
        }
        double ratio = 0;
        size_t at = stored_before;
        for (int page = 0; page < 2; ++page) {
          const size_t first = page == 0 ? 0 : at;
          if (page == 1) {
            b.Clear();
            b.InitPage(kTag, type);
            ASSERT_TRUE(b.Unpack());
          }
          // Offered in chunks as the group writer offers them; a chunk not
          // taken whole means the page is full.
          while (at < run.size()) {
            const int offer = static_cast<int>(std::min<size_t>(8192, run.size() - at));
            int appended = -1;
            const int took = b.AppendRun(run.data() + at, offer, &appended, ratio);
            ASSERT_EQ(appended, took);
            at += static_cast<size_t>(took);
            if (took < offer) break;
          }
          ASSERT_GT(at, first);
          EXPECT_GT(ratio, 0.0);
          const std::vector<CBaseVal> on_page(run.begin() + static_cast<long>(first), run.begin() + static_cast<long>(at));
          ASSERT_EQ(b.Count(), static_cast<int>(on_page.size()));
          CHisPageBuf ref;
          ref.InitPage(kTag, type);
          Fill(ref, on_page);
          ASSERT_TRUE(ref.Pack());
          ASSERT_EQ(Bytes(b.Page(), b.Page() + 4096), Bytes(ref.Page(), ref.Page() + 4096)) << "page " << page;
          if (at < run.size()) {
            EXPECT_LE(b.Room(), 0) << "page " << page << " used " << b.Header().used;
          }
          CHisPageBuf r;
          std::memcpy(r.Page(), b.Page(), 4096);
          ASSERT_TRUE(r.Unpack());
          ASSERT_EQ(r.Count(), static_cast<int>(on_page.size()));
          for (size_t i = 0; i < on_page.size(); ++i) ExpectSameBytes(r.Samples()[i], Stored(on_page[i], type), i);
        }
      }
    }
  }
}

// The run's edges: leading samples not later than the page's last are
// counted and left out, the run ends before a sample out of order or one
// too far to code, a short run is taken whole, and a page without room
// takes nothing and stays as it was.
TEST(HisPageAppendRun, EdgesOfTheRun) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  double ratio = 0;
  const CBaseVal first[] = {Sample(kT0, 2, 1), Sample(kT0 + 10, 2, 2)};
  int appended = -1;
  ASSERT_EQ(b.AppendRun(first, 2, &appended, ratio), 2);
  EXPECT_EQ(appended, 2);
  EXPECT_GT(b.Room(), 0);
  // Two not later than the page's last, two new, one out of order.
  const CBaseVal more[] = {Sample(kT0 + 5, 2, 90), Sample(kT0 + 10, 2, 91), Sample(kT0 + 11, 2, 3),
                           Sample(kT0 + 12, 2, 4), Sample(kT0 + 12, 2, 92)};
  ASSERT_EQ(b.AppendRun(more, 5, &appended, ratio), 4);
  EXPECT_EQ(appended, 2);
  // Too far to code: nothing of it.
  const CBaseVal far[] = {Sample(kT0 + 20, 2, 5), Sample(kT0 + 20 + kHisDeltaLimit, 2, 6)};
  ASSERT_EQ(b.AppendRun(far, 2, &appended, ratio), 1);
  EXPECT_EQ(appended, 1);
  const Bytes before(b.Page(), b.Page() + 4096);
  ASSERT_EQ(b.AppendRun(far + 1, 1, &appended, ratio), 0);
  EXPECT_EQ(appended, 0);
  EXPECT_EQ(Bytes(b.Page(), b.Page() + 4096), before);
  CHisPageBuf r;
  std::memcpy(r.Page(), b.Page(), 4096);
  ASSERT_TRUE(r.Unpack());
  ASSERT_EQ(r.Count(), 5);
  const int32_t values[] = {1, 2, 3, 4, 5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.Samples()[i].value.i32, values[i]) << i;

  // A full page takes nothing.
  std::vector<CBaseVal> lots;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) lots.push_back(Sample(kT0 + 100 + i * 7, 2, static_cast<int64_t>(rng())));
  const int took = b.AppendRun(lots.data(), 5000, &appended, ratio);
  ASSERT_GT(took, 0);
  ASSERT_LT(took, 5000);
  ASSERT_LE(b.Room(), 0);
  const Bytes full(b.Page(), b.Page() + 4096);
  EXPECT_EQ(b.AppendRun(lots.data() + took, 5000 - took, &appended, ratio), 0);
  EXPECT_EQ(Bytes(b.Page(), b.Page() + 4096), full);
  EXPECT_EQ(b.Count(), 5 + took);
}


// ---- interpolation ---------------------------------------------------------------------

CBaseVal At(QelTime t, uint8_t type, double v, uint8_t q = 0) {
  CBaseVal s{};
  s.time = t;
  s.type = type;
  s.quality = q;
  switch (type) {
    case VT_DIGITAL:
    case VT_INT32: s.value.i32 = static_cast<int32_t>(v); break;
    case VT_FLOAT32: s.value.f32 = static_cast<float>(v); break;
    case VT_INT64: s.value.i64 = static_cast<int64_t>(v); break;
    case VT_FLOAT64: s.value.f64 = v; break;
    default: s.value.i64 = static_cast<int64_t>(v); break;
  }
  return s;
}

TEST(InterpolateAt, Table) {
  struct Case {
    const char* name;
    CBaseVal p, n;
    QelTime t;
    bool ok;
    int64_t expect_raw;  // the whole 8-byte slot of the result
  };
  auto raw_f32 = [](float f) {
    int64_t r = 0;
    std::memcpy(&r, &f, 4);
    return r;
  };
  auto raw_f64 = [](double d) {
    int64_t r;
    std::memcpy(&r, &d, 8);
    return r;
  };
  const Case cases[] = {
      {"before p", At(100, 2, 10), At(200, 2, 20), 99, false, 0},
      {"after n", At(100, 2, 10), At(200, 2, 20), 201, false, 0},
      {"type 0", At(100, 0, 10), At(200, 2, 20), 150, false, 0},
      {"type 6", At(100, 6, 10), At(200, 2, 20), 150, false, 0},
      {"int32 middle", At(100, 2, 10), At(200, 2, 20), 150, true, 15},
      {"int32 truncates", At(100, 2, 10), At(200, 2, 20), 133, true, 13},
      {"int32 toward zero", At(100, 2, -10), At(200, 2, -20), 133, true, 0xFFFFFFF3ll},
      {"int32 at p", At(100, 2, 10), At(200, 2, 20), 100, true, 10},
      {"int32 saturates", At(100, 2, 0), At(200, 5, 1e12), 150, true, 0x7FFFFFFF},
      {"int32 from float n", At(100, 2, 0), At(200, 3, 10.5), 140, true, 4},
      {"int64", At(0, 4, 0), At(3, 4, 10), 1, true, 3},
      {"int64 large", At(0, 4, 4e15), At(10, 4, 5e15), 5, true, 4500000000000000ll},
      {"int64 saturates", At(0, 4, 0), At(2, 5, 1e300), 1, true, std::numeric_limits<int64_t>::max()},
      {"float64", At(100, 5, 1.0), At(200, 5, 2.0), 125, true, raw_f64(1.25)},
      {"float64 from int32 n", At(0, 5, 0.5), At(4, 2, 100), 1, true, raw_f64(25.375)},
      {"float32", At(100, 3, 1.0), At(200, 3, 3.0), 150, true, raw_f32(2.0f)},
      {"float32 from int32 n", At(0, 3, 0.5), At(4, 2, 100), 1, true, raw_f32(25.375f)},
      {"digital holds", At(100, 1, 1), At(200, 1, 0), 199, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBaseVal out;
    std::memset(&out, 0xCD, sizeof out);
    ASSERT_EQ(InterpolateAt(c.t, c.p, c.n, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.time, c.t);
    EXPECT_EQ(out.type, c.p.type);
    EXPECT_EQ(out.value.i64, c.expect_raw);
  }
}

TEST(InterpolateAt, CarriesEarlierSampleFlags) {
  CBaseVal p = At(100, VT_DIGITAL, 1, 0x0C);
  p.value.i64 = 0x1234567800000001ll;  // high half must not survive
  p.status = 9;
  p.reserved1 = 8;
  p.reserved2 = 0xA1B2C3D4;
  CBaseVal n = At(200, VT_DIGITAL, 0, 0x33);
  CBaseVal out;
  ASSERT_TRUE(InterpolateAt(150, p, n, out));
  EXPECT_EQ(out.value.i64, 1);
  EXPECT_EQ(out.quality, 0x0C);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.reserved1, 0);
  EXPECT_EQ(out.reserved2, 0xA1B2C3D4u);

  // Equal times give p itself, every byte.
  ASSERT_TRUE(InterpolateAt(100, p, At(100, VT_DIGITAL, 5), out));
  EXPECT_EQ(0, std::memcmp(&out, &p, sizeof p));
  // NaN cannot become an integer: 0.
  CBaseVal nan = At(200, VT_FLOAT64, std::nan(""));
  ASSERT_TRUE(InterpolateAt(150, At(100, VT_INT32, 1), nan, out));
  EXPECT_EQ(out.value.i64, 0);
}

TEST(ValueInArray, Table) {
  const CBaseVal a[] = {At(10, 2, 100), At(20, 2, 200), At(30, 2, 300), At(40, 2, 400)};
  struct Case {
    int count;
    QelTime t;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {0, 10, false, 0}, {1, 10, true, 100}, {1, 11, false, 0}, {2, 15, true, 150},
      {4, 9, false, 0},  {4, 10, true, 100}, {4, 25, true, 250}, {4, 30, true, 300},
      {4, 39, true, 390}, {4, 40, true, 400}, {4, 41, false, 0},
  };
  for (const Case& c : cases) {
    CBaseVal out{};
    ASSERT_EQ(ValueInArray(a, c.count, c.t, out), c.ok) << c.count << " " << c.t;
    if (c.ok) {
      EXPECT_EQ(out.value.i32, c.value);
      EXPECT_EQ(out.time, c.t);
    }
  }
}

TEST(ValueInPage, WalksWithPreviousSample) {
  CHisPageBuf b;
  b.InitPage(kTag, VT_INT32);
  CBaseVal prev{};
  CBaseVal out{};
  EXPECT_FALSE(b.ValueInPage(15, prev, out));  // empty page
  Fill(b, {At(10, 2, 100), At(20, 2, 200), At(30, 2, 300)});
  EXPECT_FALSE(b.ValueInPage(5, prev, out));  // before, no previous page
  prev = At(0, 2, 0);
  prev.time = 2;
  ASSERT_TRUE(b.ValueInPage(6, prev, out));  // between previous page and first
  EXPECT_EQ(out.value.i32, 50);
  ASSERT_TRUE(b.ValueInPage(20, prev, out));
  EXPECT_EQ(out.value.i32, 200);
  ASSERT_TRUE(b.ValueInPage(25, prev, out));
  EXPECT_EQ(out.value.i32, 250);
  EXPECT_FALSE(b.ValueInPage(31, prev, out));
  EXPECT_EQ(0, std::memcmp(&prev, &b.Samples()[2], sizeof prev));
}

// ---- pools ---------------------------------------------------------------------------------

TEST(HisBufPool, EightThenRefusedThenReusable) {
  CHisPagePool pool;
  std::vector<CHisPagePool::Lease> leases;
  for (int i = 0; i < 8; ++i) {
    leases.push_back(pool.Take());
    ASSERT_TRUE(leases.back());
    leases.back()->SetCount(5);
  }
  EXPECT_EQ(pool.Depth(), 8);
  EXPECT_FALSE(pool.Take());
  CHisPageBuf* third = leases[2].get();
  leases[2].Release();
  EXPECT_EQ(pool.Depth(), 7);
  {
    auto again = pool.Take();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), third);
    EXPECT_EQ(again->Count(), 0);  // cleared on take
    EXPECT_EQ(pool.Depth(), 8);
  }
  EXPECT_EQ(pool.Depth(), 7);
  leases.clear();
  EXPECT_EQ(pool.Depth(), 0);
}

}  // namespace
