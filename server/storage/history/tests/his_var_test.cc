// String and blob history pages: entry lengths, hand-written raw blocks,
// round trips, damaged entries, the raw limit, appends, replacement and
// the split point.
#include "server/storage/history/his_var.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/storage/history/tests/his_page_fixture.h"

namespace his_var_test {
namespace {

using hispagefix::Bytes;
using hispagefix::Compress;
using hispagefix::Decompress;
using hispagefix::HandHeader;
using hispagefix::PutLe;

// Larger than 32 bits, so a time cut to four bytes would lose the 03 and fail the golden blocks.
constexpr QelTime kT0 = 13000000000LL;  // bytes 00 42 DC 06 03 00 00 00
constexpr uint32_t kTag = 4242;

// Clears the whole record first, because tests compare records and blocks byte by byte and stray
// bytes would differ. The data must fit the record's 1000 bytes; nothing here checks that.
CVarVal Rec(QelTime t, uint8_t type, const Bytes& data, uint8_t quality = 0) {
  CVarVal r;
  std::memset(&r, 0, sizeof r);
  r.time = t;
  r.type = type;
  r.quality = quality;
  r.length = static_cast<uint16_t>(data.size());
  if (!data.empty()) std::memcpy(r.data, data.data(), data.size());
  return r;
}
// The length leaves out the closing zero, which is there anyway because Rec cleared the data area.
CVarVal Str(QelTime t, const std::string& s, uint8_t quality = 0) {
  return Rec(t, VT_STRING, Bytes(s.begin(), s.end()), quality);
}

// A last page of the chain holding `raw` compressed.
Bytes HandPage(uint8_t type, int16_t count, int64_t first, int64_t last, const Bytes& raw) {
  // Without raw bytes the page gets no block at all, so its used size is just the 40-byte header.
  // Compressing nothing would still yield some bytes.
  const Bytes block = raw.empty() ? Bytes{} : Compress(raw);
  return hispagefix::HandPage(static_cast<int32_t>(40 + block.size()), 0xFFFFFFFFu, kTag, first,
                              last, type, count, static_cast<int32_t>(raw.size()), block);
}

// Changes the records only; the page keeps its old bytes until Pack is called. A failed assertion
// here leaves this helper but not the test that called it.
void Fill(CHisVarBuf& b, const std::vector<CVarVal>& recs) {
  ASSERT_TRUE(b.SetCount(static_cast<int>(recs.size())));
  for (size_t i = 0; i < recs.size(); ++i) b.Records()[i] = recs[i];
}

// What a record looks like after a page trip: its first L - 8 bytes, the
// rest zero.
void ExpectStored(const CVarVal& got, const CVarVal& want, size_t i) {
  // The 8 bytes taken off are the length and marker, which are not part of the record. For "AB" L
  // is 40, so 32 bytes are kept: 24 of record head and 8 of data. Clearing the rest of w makes
  // leftovers behind the data an error.
  const size_t body = static_cast<size_t>(VarEntryLen(want)) - 8;
  CVarVal w;
  std::memset(&w, 0, sizeof w);
  std::memcpy(&w, &want, body);
  EXPECT_EQ(0, std::memcmp(&got, &w, sizeof w)) << "record " << i;
}

// A copy of the page for before-and-after comparisons, as a refused operation has to leave each
// byte as it was.
Bytes PageBytes(const CHisVarBuf& b) { return Bytes(b.Page(), b.Page() + 4096); }

// ---- entry lengths ------------------------------------------------------------------

TEST(VarEntry, LengthTable) {
  struct Case {
    uint8_t type;
    uint16_t length;
    int32_t expect;
  };
  // L is 8 bytes of entry head, 24 of record head and the data, rounded up to 8 and capped at
  // 1032. A string counts one byte more for its zero: 7 characters make 40, 8 make 41 and so 48,
  // where a blob of 8 stays at 40. Lengths above the data area, such as 60000, stop at the cap.
  const Case cases[] = {
      {VT_BLOB, 0, 32},    {VT_STRING, 0, 40},   {VT_BLOB, 1, 40},     {VT_STRING, 7, 40},
      {VT_STRING, 8, 48},  {VT_BLOB, 8, 40},     {VT_BLOB, 992, 1024}, {VT_BLOB, 993, 1032},
      {VT_STRING, 991, 1024}, {VT_STRING, 992, 1032}, {VT_STRING, 999, 1032},
      {VT_STRING, 1000, 1032}, {VT_BLOB, 1000, 1032}, {VT_BLOB, 60000, 1032},
  };
  for (const Case& c : cases) {
    CVarVal r{};
    r.type = c.type;
    r.length = c.length;
    EXPECT_EQ(VarEntryLen(r), c.expect) << int(c.type) << " " << c.length;
  }
}

// ---- golden raw blocks ---------------------------------------------------------------

struct GoldenCase {
  const char* name;
  uint8_t type;
  std::vector<CVarVal> recs;
  // The block before compression, which is what both directions are checked against.
  Bytes raw;
};

std::vector<GoldenCase> GoldenCases() {
  return {
      {"string",
       VT_STRING,
       {Str(kT0, "AB"), Str(kT0 + 10, "123456789", 0xC0)},
       {// entry 0: L 40
        0x28, 0x00, 0x00, 0x00, 0xA4, 0xA3, 0xA2, 0xA1,
        0x00, 0x42, 0xDC, 0x06, 0x03, 0x00, 0x00, 0x00,  // time
        0, 0, 0, 0, 0, 0, 0, 0,                          // value slot
        0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,  // type, quality, reserved, length
        0x41, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // "AB" and its zero
        // entry 1: L 48
        0x30, 0x00, 0x00, 0x00, 0xA4, 0xA3, 0xA2, 0xA1,
        0x0A, 0x42, 0xDC, 0x06, 0x03, 0x00, 0x00, 0x00,
        0, 0, 0, 0, 0, 0, 0, 0,
        0x06, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00,
        0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
        0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"blob",
       VT_BLOB,
       {Rec(kT0, VT_BLOB, {}), Rec(kT0 + 1, VT_BLOB, {1, 2, 3, 4, 5}, 0x80)},
       {// entry 0: L 32, no data
        0x20, 0x00, 0x00, 0x00, 0xA4, 0xA3, 0xA2, 0xA1,
        0x00, 0x42, 0xDC, 0x06, 0x03, 0x00, 0x00, 0x00,
        0, 0, 0, 0, 0, 0, 0, 0,
        0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // entry 1: L 40
        0x28, 0x00, 0x00, 0x00, 0xA4, 0xA3, 0xA2, 0xA1,
        0x01, 0x42, 0xDC, 0x06, 0x03, 0x00, 0x00, 0x00,
        0, 0, 0, 0, 0, 0, 0, 0,
        0x07, 0x80, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
        0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00}},
  };
}

TEST(HisVarGolden, PackWritesHandCodedBlock) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    CHisVarBuf b;
    b.InitPage(kTag, c.type);
    Fill(b, c.recs);
    ASSERT_TRUE(b.Pack());
    const uint8_t* p = b.Page();
    uint32_t used;
    std::memcpy(&used, p + 4, 4);
    // Fatal because used is unsigned: with less than 40, the used - 40 below would wrap to a huge
    // length.
    ASSERT_GT(used, 40u);
    const Bytes head =
        HandHeader(static_cast<int32_t>(used), 0xFFFFFFFFu, kTag, c.recs.front().time,
                   c.recs.back().time, c.type, static_cast<int16_t>(c.recs.size()),
                   static_cast<int32_t>(c.raw.size()));
    EXPECT_EQ(Bytes(p, p + 40), head);
    // The block is compared after decompression, so the test fixes the raw layout but not the
    // exact bytes the compressor chooses.
    EXPECT_EQ(Decompress(p + 40, used - 40), c.raw);
  }
}

TEST(HisVarGolden, UnpackReadsHandMadePage) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    CHisVarBuf b;
    // Fills the records with junk beyond the two that are read. ExpectStored wants zeros behind
    // the data, so Unpack has to clear what it doesn't fill.
    std::memset(b.Records(), 0xAB, sizeof(CVarVal) * 4);
    const Bytes page = HandPage(c.type, static_cast<int16_t>(c.recs.size()), c.recs.front().time,
                                c.recs.back().time, c.raw);
    std::memcpy(b.Page(), page.data(), 4096);
    ASSERT_TRUE(b.Check(kTag));
    // The page is intact, but it belongs to another tag and must not be accepted for this one.
    EXPECT_FALSE(b.Check(kTag + 1));
    ASSERT_TRUE(b.Unpack());
    ASSERT_EQ(b.Count(), static_cast<int>(c.recs.size()));
    for (size_t i = 0; i < c.recs.size(); ++i) ExpectStored(b.Records()[i], c.recs[i], i);
  }
}

TEST(HisVar, EmptyAndTinyBlocksAreValid) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_STRING);
  ASSERT_TRUE(b.Unpack());
  EXPECT_EQ(b.Count(), 0);
  ASSERT_TRUE(b.Pack());
  // Packing no records writes no block, so only the header counts as used.
  EXPECT_EQ(b.Header().used, 40);
  ASSERT_TRUE(b.Unpack());
  // A block shorter than one entry head holds no records.
  const Bytes page = HandPage(VT_STRING, 0, 0, 0, {1, 2, 3, 4, 5});
  std::memcpy(b.Page(), page.data(), 4096);
  ASSERT_TRUE(b.Unpack());
  EXPECT_EQ(b.Count(), 0);
  EXPECT_FALSE(b.Check(kTag + 1));
  // The tag matches, but a numeric type has no place in this kind of page, so both the check and
  // the unpacking refuse it.
  b.InitPage(kTag, VT_INT32);
  EXPECT_FALSE(b.Check(kTag));
  EXPECT_FALSE(b.Unpack());
}

// ---- round trips ---------------------------------------------------------------------

TEST(HisVarRoundTrip, RandomRecordsAppendedUntilFull) {
  // A fixed seed, so a failing iteration can be repeated.
  std::mt19937_64 rng(31337);
  for (int iter = 0; iter < 60; ++iter) {
    const uint8_t type = iter % 2 ? VT_STRING : VT_BLOB;
    CHisVarBuf b;
    b.InitPage(kTag, type);
    std::vector<CVarVal> stored;
    QelTime t = kQelTimeMin + static_cast<QelTime>(rng() % 100000000);
    const int style = static_cast<int>(rng() % 3);  // random, repeated text, short
    // More rounds than the 2048 records a page can take, so each page is filled until an append is
    // refused, whether by count, raw size or compressed size.
    for (int i = 0; i < 4000; ++i) {
      t += static_cast<QelTime>(rng() % 50);  // equal times allowed
      // A string of 1000 characters would leave no room in the data area for its closing zero.
      const int max_len = type == VT_STRING ? 999 : 1000;
      const int len = style == 2 ? static_cast<int>(rng() % 12)
                                 : static_cast<int>(rng() % (max_len + 1));
      Bytes data(static_cast<size_t>(len));
      // Style 0 hardly compresses and fills the page soon. The others repeat one letter per
      // record, which packs well and leads to pages with many records.
      for (auto& c : data) c = style == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>('a' + i % 3);
      if (type == VT_STRING)
        for (auto& c : data) c = c ? c : 'z';
      const CVarVal r = Rec(t, type, data, rng() % 2 ? 0 : static_cast<uint8_t>(rng()));
      // The refused record is not put into stored, so the read back below also proves that a
      // failed append left no trace in the page.
      if (b.AppendRecord(r) == 0) break;
      stored.push_back(r);
    }
    ASSERT_FALSE(stored.empty());
    // A fresh buffer that gets only the page bytes; records still held in b can't hide an error in
    // what was written.
    CHisVarBuf r;
    std::memcpy(r.Page(), b.Page(), 4096);
    ASSERT_TRUE(r.Check(kTag));
    ASSERT_TRUE(r.Unpack()) << "iter " << iter;
    ASSERT_EQ(r.Count(), static_cast<int>(stored.size()));
    for (size_t i = 0; i < stored.size(); ++i) ExpectStored(r.Records()[i], stored[i], i);
    EXPECT_EQ(r.Header().firstTime, stored.front().time);
    EXPECT_EQ(r.Header().lastTime, stored.back().time);
  }
}

// ---- damaged pages ---------------------------------------------------------------------

Bytes Entry(uint32_t len, uint32_t marker, const CVarVal& rec, size_t body) {
  // Length, marker and body size are given separately, so a case can state a length that its bytes
  // don't bear out. The body is copied straight from the record and must not be longer than it.
  Bytes e;
  PutLe(e, len, 4);
  PutLe(e, marker, 4);
  const uint8_t* r = reinterpret_cast<const uint8_t*>(&rec);
  e.insert(e.end(), r, r + body);
  return e;
}

TEST(HisVarDamage, BadEntriesAreReportedWithoutLooping) {
  const CVarVal s2 = Str(kT0, "AB");  // L 40
  const CVarVal big = Rec(kT0, VT_BLOB, Bytes(1000, 7));  // L 1032
  struct Case {
    const char* name;
    Bytes raw;
    int16_t count;
  };
  // Each case breaks one rule of the entry chain. A zero length would keep a careless reader on
  // the same entry for ever. In "length disagrees with record" 48 bytes are really there, but "AB"
  // needs only 40. The two count cases hold sound entries whose number differs from the header's.
  const Case cases[] = {
      {"bad marker", Entry(40, 0xA1A2A3A5, s2, 32), 1},
      {"zero length", Entry(0, kVarEntryMarker, s2, 32), 1},
      {"length below 32", Entry(24, kVarEntryMarker, s2, 32), 1},
      {"length not multiple of 8", Entry(36, kVarEntryMarker, s2, 32), 1},
      {"length above 1032", Entry(1040, kVarEntryMarker, big, 1024), 1},
      {"length past block", Entry(48, kVarEntryMarker, s2, 32), 1},
      {"length disagrees with record", Entry(48, kVarEntryMarker, s2, 40), 1},
      {"count too high", Entry(40, kVarEntryMarker, s2, 32), 2},
      {"count too low", [&] {
         Bytes two = Entry(40, kVarEntryMarker, s2, 32);
         const Bytes e = Entry(40, kVarEntryMarker, s2, 32);
         two.insert(two.end(), e.begin(), e.end());
         return two;
       }(), 1},
      {"record length above 1000", [&] {
         CVarVal r = big;
         // VarEntryLen caps this length at 1032 too, so the entry's L agrees with the record even
         // though the data length is out of range.
         r.length = 1001;
         return Entry(1032, kVarEntryMarker, r, 1024);
       }(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHisVarBuf b;
    const Bytes page = HandPage(VT_STRING, c.count, kT0, kT0, c.raw);
    std::memcpy(b.Page(), page.data(), 4096);
    EXPECT_FALSE(b.Unpack());
    // A failed Unpack must leave no records behind, not even those read before the damage.
    EXPECT_EQ(b.Count(), 0);
  }
}

TEST(HisVarDamage, HeaderAndLzoDamage) {
  CHisVarBuf good;
  good.InitPage(kTag, VT_STRING);
  std::vector<CVarVal> recs;
  for (int i = 0; i < 20; ++i) recs.push_back(Str(kT0 + i, "value " + std::to_string(i * 7919)));
  Fill(good, recs);
  ASSERT_TRUE(good.Pack());
  const Bytes page = PageBytes(good);
  int32_t used;
  std::memcpy(&used, page.data() + 4, 4);

  struct Case {
    const char* name;
    size_t off;
    int32_t value;
    int width;
  };
  // Offsets are those of the page header: used at 4, type at 32, rawLen at 36. A used size below
  // 40 or above 4096 can't be right, and a shortened one cuts off the end of the compressed block.
  const Case cases[] = {
      {"used 39", 4, 39, 4},           {"used 4097", 4, 4097, 4},
      {"lzo cut by 1", 4, used - 1, 4}, {"lzo cut in half", 4, 40 + (used - 40) / 2, 4},
      {"rawLen off", 36, 0, 4},        {"numeric type", 32, VT_FLOAT64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = page;
    std::memcpy(p.data() + c.off, &c.value, static_cast<size_t>(c.width));
    CHisVarBuf b;
    std::memcpy(b.Page(), p.data(), 4096);
    EXPECT_FALSE(b.Unpack());
    EXPECT_EQ(b.Count(), 0);
  }
  std::mt19937_64 rng(5);
  CHisVarBuf b;
  for (int iter = 0; iter < 2000; ++iter) {
    Bytes p = page;
    // The XOR value runs from 1 to 255 and is never 0, so each hit alters its byte. Only the block
    // is damaged; the header stays valid, so the decompressor really gets to see the bad bytes.
    for (int f = 0; f < 4; ++f) p[40 + rng() % static_cast<size_t>(used - 40)] ^= static_cast<uint8_t>(1 + rng() % 255);
    std::memcpy(b.Page(), p.data(), 4096);
    // Random damage may still decompress into valid entries, so success is allowed. What counts is
    // that the reader stays within its buffers and that the record count then agrees with the
    // header.
    if (b.Unpack()) {
      EXPECT_EQ(b.Count(), b.Header().count);
    }
  }
}

// ---- raw limit, append, replace, split -------------------------------------------------

std::vector<CVarVal> Blobs(int n, int len, QelTime t0 = kT0) {
  // One repeated byte compresses so well that the raw size reaches its limit long before the page
  // is full.
  std::vector<CVarVal> v;
  for (int i = 0; i < n; ++i) v.push_back(Rec(t0 + i, VT_BLOB, Bytes(static_cast<size_t>(len), 0x5A)));
  return v;
}

TEST(HisVarLimits, RawLimitIsRefusedNotTruncated) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_BLOB);
  Fill(b, Blobs(126, 1000));  // 126 x 1032 = 130032 raw bytes
  ASSERT_TRUE(b.Pack());
  EXPECT_EQ(b.Header().rawLen, 130032);
  EXPECT_EQ(b.Header().count, 126);
  const Bytes good = PageBytes(b);

  // 125 x 1032 + 1000 + 40 = 130040: over the limit by one entry.
  std::vector<CVarVal> over = Blobs(125, 1000);
  // Entries of 1000 and 40 bytes replace the last one of 1032. The total rises from 130032, which
  // was accepted, by 8 bytes, the smallest step entry lengths allow.
  over.push_back(Rec(kT0 + 200, VT_BLOB, Bytes(968, 0x5A)));
  over.push_back(Rec(kT0 + 201, VT_BLOB, Bytes(8, 0x5A)));
  ASSERT_EQ(VarEntryLen(over[125]) + VarEntryLen(over[126]), 1040);
  Fill(b, over);
  EXPECT_FALSE(b.Pack());
  EXPECT_EQ(PageBytes(b), good);
  // Pack doesn't shorten the list to make it fit; the caller still holds all 127 records and can
  // split them.
  EXPECT_EQ(b.Count(), 127);

  // AppendRecord checks the same limit and leaves the page as it was.
  Fill(b, Blobs(126, 1000));
  ASSERT_TRUE(b.Pack());
  // Even an empty blob needs 32 raw bytes, which would make 130064.
  EXPECT_EQ(b.AppendRecord(Rec(kT0 + 500, VT_BLOB, {})), 0);
  EXPECT_EQ(b.Count(), 126);
  EXPECT_EQ(PageBytes(b), good);
}

TEST(HisVarAppend, FullRecordCountRefused) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_BLOB);
  // Empty blobs take 2048 x 32 = 65536 raw bytes, well below the raw limit, so the append further
  // down is refused for the record count alone.
  Fill(b, Blobs(2048, 0, 0));
  for (int i = 0; i < 2048; ++i) b.Records()[i].time = kT0;  // one repeated entry
  ASSERT_TRUE(b.Pack());
  EXPECT_EQ(b.Header().count, 2048);
  const Bytes before = PageBytes(b);
  EXPECT_EQ(b.AppendRecord(Rec(kT0 + 1, VT_BLOB, {})), 0);
  EXPECT_EQ(b.Count(), 2048);
  EXPECT_EQ(PageBytes(b), before);
  CHisVarBuf r;
  std::memcpy(r.Page(), b.Page(), 4096);
  ASSERT_TRUE(r.Unpack());
  EXPECT_EQ(r.Count(), 2048);
}

TEST(HisVarAppend, UncompressibleRecordRefusedAndPageKept) {
  std::mt19937_64 rng(11);
  CHisVarBuf b;
  b.InitPage(kTag, VT_BLOB);
  int added = 0;
  int refused_at = -1;
  for (int i = 0; i < 20; ++i) {
    // Random bytes don't shrink, so each record costs about a kilobyte of the page and 20 attempts
    // are more than enough to fill it.
    Bytes data(1000);
    for (auto& c : data) c = static_cast<uint8_t>(rng());
    const Bytes before = PageBytes(b);
    if (b.AppendRecord(Rec(kT0 + i, VT_BLOB, data)) == 0) {
      EXPECT_EQ(PageBytes(b), before);
      refused_at = i;
      break;
    }
    ++added;
  }
  // Also fails if no append was refused, as refused_at is then still -1.
  ASSERT_GE(refused_at, 1);  // random kilobytes: only a few fit
  EXPECT_EQ(b.Count(), added);
  CHisVarBuf r;
  std::memcpy(r.Page(), b.Page(), 4096);
  ASSERT_TRUE(r.Unpack());
  EXPECT_EQ(r.Count(), added);
}

TEST(HisVarReplace, ImageBuiltAsideBufferUntouched) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_STRING);
  Fill(b, {Str(kT0, "one"), Str(kT0 + 5, "two"), Str(kT0 + 9, "three")});
  ASSERT_TRUE(b.Pack());
  const Bytes own = PageBytes(b);
  const CVarVal rec1 = b.Records()[1];

  Bytes image(4096, 0xEE);
  const CVarVal longer = Str(kT0 + 9, "a much longer replacement text");
  // The new page goes into the caller's buffer of 4096 bytes, while b keeps its own page. The
  // longer text has the time of the record it replaces, so the header's first and last time stay
  // the same.
  ASSERT_TRUE(b.PackReplacing(longer, 2, image.data()));
  EXPECT_EQ(PageBytes(b), own);
  EXPECT_EQ(0, std::memcmp(&b.Records()[1], &rec1, sizeof rec1));
  CHisVarBuf r;
  std::memcpy(r.Page(), image.data(), 4096);
  ASSERT_TRUE(r.Unpack());
  ASSERT_EQ(r.Count(), 3);
  ExpectStored(r.Records()[2], longer, 2);
  EXPECT_EQ(r.Header().lastTime, kT0 + 9);
  EXPECT_EQ(r.Header().firstTime, kT0);

  // Index 3 equals the count and is one past the last record. Replacing can't append.
  EXPECT_FALSE(b.PackReplacing(longer, 3, image.data()));
  EXPECT_FALSE(b.PackReplacing(longer, -1, image.data()));
}

TEST(HisVarReplace, TooLargeReplacementFailsAndSplitStillWorks) {
  std::mt19937_64 rng(3);
  CHisVarBuf b;
  b.InitPage(kTag, VT_BLOB);
  // Fill with random 300-byte blobs until the page is full.
  for (int i = 0;; ++i) {
    Bytes data(300);
    for (auto& c : data) c = static_cast<uint8_t>(rng());
    // The loop has no other end: it relies on AppendRecord refusing once the page is full.
    if (b.AppendRecord(Rec(kT0 + i, VT_BLOB, data)) == 0) break;
  }
  ASSERT_GE(b.Count(), 4);
  const Bytes own = PageBytes(b);
  Bytes data(1000);
  for (auto& c : data) c = static_cast<uint8_t>(rng());
  Bytes image(4096);
  // Needs about 700 bytes more than the record it replaces, in a page that couldn't take another
  // 300.
  EXPECT_FALSE(b.PackReplacing(Rec(kT0, VT_BLOB, data), 0, image.data()));
  EXPECT_EQ(PageBytes(b), own);

  // The number of records that stay in the first page. From 1 to Count() - 1, so that neither half
  // is empty.
  const int keep = b.SplitPoint();
  EXPECT_GE(keep, 1);
  EXPECT_LE(keep, b.Count() - 1);
  EXPECT_LE(b.SplitProbes(), 4);
  // Both halves pack on their own.
  const int total = b.Count();
  ASSERT_TRUE(b.SetCount(keep));
  EXPECT_TRUE(b.Pack());
  CHisVarBuf second;
  second.InitPage(kTag, VT_BLOB);
  ASSERT_TRUE(second.SetCount(total - keep));
  // Copies the records from index keep on, which now lie above b's reduced count but are still in
  // its buffer.
  std::memcpy(second.Records(), b.Records() + keep, sizeof(CVarVal) * static_cast<size_t>(total - keep));
  EXPECT_TRUE(second.Pack());
}

TEST(HisVarSplit, TwoRecordsSplitOneOneAfterTwoProbes) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_STRING);
  Fill(b, {Str(kT0, "x"), Str(kT0 + 1, "y")});
  // No Pack has run here: the split point is worked out from the records, not from the page.
  EXPECT_EQ(b.SplitPoint(), 1);
  EXPECT_EQ(b.SplitProbes(), 2);
  Fill(b, {Str(kT0, "x")});
  // A single record can't be divided, and 0 tells the caller so.
  EXPECT_EQ(b.SplitPoint(), 0);
  EXPECT_EQ(b.SplitProbes(), 1);
}

TEST(HisVarSplit, PackedSizeMatchesIndependentCompression) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_STRING);
  const std::vector<CVarVal> recs = {Str(kT0, "AB"), Str(kT0 + 10, "123456789", 0xC0)};
  Fill(b, recs);
  // PackedSize gives the compressed block without the 40-byte header; for no records it is the
  // size of an empty input compressed.
  EXPECT_EQ(b.PackedSize(0), static_cast<int32_t>(Compress({}).size()));
  const Bytes raw = GoldenCases()[0].raw;
  // The first golden entry is 40 bytes long, so this is the block of record 0 alone.
  EXPECT_EQ(b.PackedSize(1), static_cast<int32_t>(Compress(Bytes(raw.begin(), raw.begin() + 40)).size()));
  EXPECT_EQ(b.PackedSize(2), static_cast<int32_t>(Compress(raw).size()));
  EXPECT_EQ(b.PackedSize(5), b.PackedSize(2));  // clamped to the count
}

TEST(HisVar, FindFloor) {
  CHisVarBuf b;
  b.InitPage(kTag, VT_STRING);
  Fill(b, {Str(10, "a"), Str(20, "b"), Str(30, "c")});
  // The result is the last record at or before t: 19 gives 0 and 20 gives 1. A time before the
  // first record also gives 0, so a caller has to compare that record's time itself.
  const std::pair<QelTime, int> cases[] = {{5, 0}, {10, 0}, {19, 0}, {20, 1}, {29, 1}, {30, 2}, {99, 2}};
  for (const auto& [t, idx] : cases) EXPECT_EQ(b.FindFloor(t), idx) << t;
}

TEST(HisVarPool, SixBuffers) {
  CHisVarPool pool;
  // Declared after the pool, so the leases are destroyed first, while the pool they belong to
  // still exists.
  std::vector<CHisVarPool::Lease> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(pool.Take());
    ASSERT_TRUE(held.back());
  }
  // With all six lent out, Take returns an empty lease at once. Destroying one lease, as pop_back
  // does, makes its buffer available again.
  EXPECT_FALSE(pool.Take());
  held.pop_back();
  EXPECT_TRUE(pool.Take());
}

}  // namespace
}  // namespace his_var_test
