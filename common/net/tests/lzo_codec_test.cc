// The LZO codec: a hand-written stream, round trips through the per-
// connection buffer and the page functions, and hostile input.
#include "common/net/lzo_codec.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <random>
#include <vector>

namespace lzo_codec_test {

using Bytes = std::vector<uint8_t>;

// The generator is seeded, so a given seed yields the same bytes on every run and a failure can be
// reproduced. Such bytes hardly compress, which pushes packed output towards its worst-case size.
Bytes Garbage(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Steps by 7 modulo 256, so start 3 gives 3, 10, 17 and so on. As 7 is odd, the sequence repeats
// only after 256 bytes; longer inputs give the compressor matches at that distance.
Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Half-open range: the byte at `to` is left out. Callers must keep from <= to <= b.size(), as
// nothing is checked here.
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// LZO1X: a first literal run of n bytes is announced by n + 17; the stream
// ends with the marker 0x11 0x00 0x00.
TEST(LzoCodec, HandWrittenStreamInflates) {
  // 0x14 is 20, and 20 - 17 = 3 literals: a, b, c.
  const Bytes stream = {0x14, 'a', 'b', 'c', 0x11, 0x00, 0x00};
  uint8_t out[16] = {};
  ASSERT_EQ(LzoDecompress(stream.data(), static_cast<int32_t>(stream.size()), out, sizeof(out)), 3);
  EXPECT_EQ(memcmp(out, "abc", 3), 0);
  // One byte of room too few: refused, not cut short.
  EXPECT_EQ(LzoDecompress(stream.data(), static_cast<int32_t>(stream.size()), out, 2), -1);
  CLzoBuf lzo;
  ASSERT_EQ(lzo.Unpack(stream.data(), static_cast<int>(stream.size())), 3);
  EXPECT_EQ(memcmp(lzo.Output(), "abc", 3), 0);
}

TEST(LzoCodec, PageFunctionsRoundTripWithinTheWorstCase) {
  ASSERT_TRUE(LzoReady());
  // Counted in uint64_t words to give the work memory 8-byte alignment; adding 7 before dividing
  // rounds up, so 17 bytes would take 3 words.
  std::vector<uint64_t> work((LzoWorkMemSize() + 7) / 8);
  for (const Bytes& in : {Bytes{7}, Pattern(4096, 3), Garbage(4096, 5), Bytes(65536, 0)}) {
    // LzoCompress is given no output capacity, so the buffer must hold the worst case before the
    // call.
    Bytes packed(LzoWorstCase(in.size()));
    const int32_t n = LzoCompress(in.data(), static_cast<int32_t>(in.size()), packed.data(), work.data());
    ASSERT_GT(n, 0);
    ASSERT_LE(static_cast<size_t>(n), packed.size());
    Bytes back(in.size());
    ASSERT_EQ(LzoDecompress(packed.data(), n, back.data(), static_cast<int32_t>(back.size())),
              static_cast<int32_t>(in.size()));
    EXPECT_EQ(back, in);
  }
  uint8_t out[4];
  EXPECT_EQ(LzoDecompress(out, -1, out, 4), -1);
  EXPECT_EQ(LzoCompress(out, -1, out, work.data()), -1);
}

TEST(LzoBuf, PacksAndUnpacksRoundTrip) {
  CLzoBuf lzo;
  ASSERT_TRUE(lzo.Ready());
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"one byte", {7}},
      {"repetitive 4097", Pattern(4097, 1)},
      {"random 200000", Garbage(200000, 42)},
      {"largest accepted input, incompressible", Garbage(CLzoBuf::kMaxPackInput, 43)},
  };
  for (const auto& c : cases) {
    const int packed = lzo.Pack(c.data.data(), static_cast<int>(c.data.size()));
    ASSERT_GT(packed, 0) << c.name;
    EXPECT_EQ(lzo.OutLength(), packed);
    // Output() holds the result of Pack and Unpack alike, so the packed bytes are copied out
    // before Unpack replaces them.
    Bytes copy(lzo.Output(), lzo.Output() + packed);
    const int unpacked = lzo.Unpack(copy.data(), packed);
    ASSERT_EQ(unpacked, static_cast<int>(c.data.size())) << c.name;
    EXPECT_EQ(memcmp(lzo.Output(), c.data.data(), c.data.size()), 0) << c.name;
  }
}

TEST(LzoBuf, RefusesInputWhoseWorstCaseDoesNotFit) {
  CLzoBuf lzo;
  // One byte above the largest size that the round-trip test packs successfully.
  Bytes zeros(CLzoBuf::kMaxPackInput + 1, 0);
  // Even input that would pack small is refused: the bound is on the worst case.
  EXPECT_EQ(lzo.Pack(zeros.data(), static_cast<int>(zeros.size())), 0);
  EXPECT_EQ(lzo.OutLength(), 0);
  EXPECT_EQ(lzo.Pack(nullptr, 10), 0);
  EXPECT_EQ(lzo.Pack(zeros.data(), 0), 0);
}

TEST(LzoBuf, UnpackRefusesDamagedOrOversizedInput) {
  CLzoBuf lzo;
  ASSERT_TRUE(lzo.Ready());
  // Input that inflates beyond the 512 KiB area, made with the library itself.
  Bytes zeros(600000, 0);
  // Room for incompressible data: 600000 + 37500 + 67 = 637567 bytes.
  Bytes packed(zeros.size() + zeros.size() / 16 + 64 + 3);
  std::vector<uint64_t> work((LZO1X_1_MEM_COMPRESS + 7) / 8);
  lzo_uint out_len = packed.size();
  ASSERT_EQ(lzo1x_1_compress(zeros.data(), zeros.size(), packed.data(), &out_len, work.data()), LZO_E_OK);
  // Cut to the real stream; leftover zeros behind it would make this a second trailing-bytes case.
  packed.resize(out_len);

  Bytes ok_src = Pattern(10000, 5);
  ASSERT_GT(lzo.Pack(ok_src.data(), 10000), 0);
  // A copy, because the Unpack calls below reuse the same output area.
  Bytes ok(lzo.Output(), lzo.Output() + lzo.OutLength());

  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"garbage", Garbage(500, 12)},
      {"truncated stream", Slice(ok, 0, ok.size() / 2)},
      {"trailing bytes", Cat({ok, Bytes{1, 2, 3}})},
      {"inflates past 512 KiB", packed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lzo.Unpack(c.data.data(), static_cast<int>(c.data.size())), 0) << c.name;
    // The Pack above left a nonzero length, so the first case also shows that a refusal resets it.
    EXPECT_EQ(lzo.OutLength(), 0) << c.name;
  }
  EXPECT_EQ(lzo.Unpack(nullptr, 5), 0);
}

}  // namespace lzo_codec_test
