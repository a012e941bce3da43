/*
 * Checks the MD5, CRC-32 and 16-byte hex helpers against fixed expected values and against each
 * other. Known digests pin the one-shot MD5 calls, and those calls then serve as the reference for
 * incremental hashing, where a context goes through Init, Update calls and Final in that order.
 * The hex tests convert bytes to text and back, and check that refused input leaves the output
 * alone. Random data comes from generators with constant seeds, so a failing round repeats on the
 * next run.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives lower-case digits, so expected digests compared with it must be lower case too.
std::string Hex(const uint8_t d[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// "0123456789" repeated and cut to n characters: lengths around the 56- and
// 64-byte padding boundaries.
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

struct Md5Case {
  std::string text;
  const char* digest;
};

// Padding adds one 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block exactly, while
// 56 needs a second block.
std::vector<Md5Case> Md5Cases() {
  return {
      // RFC 1321 test suite.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding boundaries: the length fits in the last block (55), just
      // does not (56), and one or zero bytes short of a whole block.
      {Digits(55), "6e7a4fc92eb1c3f6e652425bcc8d44b5"},
      {Digits(56), "8af270b2847610e742b0791b53648c09"},
      {Digits(63), "c5e256437e758092dbfe06283e489019"},
      {Digits(64), "7f7bfd348709deeaace19e3f535f8c54"},
  };
}

TEST(Md5, KnownVectorsStringAndBufferAgree) {
  for (const Md5Case& c : Md5Cases()) {
    SCOPED_TRACE("length " + std::to_string(c.text.size()));
    uint8_t by_string[16];
    uint8_t by_buffer[16];
    // Md5String gets no length and Md5Buffer does; the two can agree because no case text contains
    // a NUL.
    Md5String(c.text.c_str(), by_string);
    Md5Buffer(c.text.data(), c.text.size(), by_buffer);
    EXPECT_EQ(Hex(by_string), c.digest);
    EXPECT_EQ(Hex(by_buffer), c.digest);
  }
}

TEST(Md5, MillionAsInUnevenPieces) {
  Md5Context ctx;
  ctx.Init();
  // 997 is odd, so successive pieces start at shifting offsets within the 64-byte block: 0, 37, 10
  // and so on. The total is 1003 full pieces and a last one of 9 bytes.
  const std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    size_t n = left < chunk.size() ? left : chunk.size();
    ctx.Update(chunk.data(), n);
    left -= n;
  }
  uint8_t d[16];
  ctx.Final(d);
  EXPECT_EQ(Hex(d), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, FinalClearsTheContext) {
  Md5Context ctx;
  ctx.Init();
  ctx.Update("abc", 3);
  uint8_t d[16];
  ctx.Final(d);
  Md5Context zero;
  memset(&zero, 0, sizeof(zero));
  // Compares the whole object, padding included, so a member that Final leaves set fails here.
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

// Any split of the input into three Update calls gives the one-shot digest.
TEST(Md5, IncrementalSplitsMatchOneShot) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> data(1500);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (int round = 0; round < 1000; ++round) {
    size_t len = rng() % (data.size() + 1);
    size_t cut1 = len == 0 ? 0 : rng() % (len + 1);
    // Keeps cut1 <= cut2 <= len. With len 100 and cut1 40, cut2 is 40 + (0..60), giving pieces of
    // 40, cut2 - 40 and 100 - cut2 bytes. Pieces may be empty, so Update must accept length 0.
    size_t cut2 = cut1 + (len == cut1 ? 0 : rng() % (len - cut1 + 1));
    uint8_t whole[16];
    Md5Buffer(data.data(), len, whole);
    Md5Context ctx;
    ctx.Init();
    ctx.Update(data.data(), cut1);
    ctx.Update(data.data() + cut1, cut2 - cut1);
    ctx.Update(data.data() + cut2, len - cut2);
    uint8_t pieces[16];
    ctx.Final(pieces);
    ASSERT_EQ(Hex(pieces), Hex(whole)) << "len " << len << " cuts " << cut1 << "," << cut2;
  }
}

TEST(Crc32, KnownVectors) {
  struct Case {
    const char* text;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc32(c.text, strlen(c.text)), c.crc) << '"' << c.text << '"';
}

TEST(Crc32, HighBytesAndLength) {
  // Bytes above 0x7F must be taken unsigned: 32 bytes of 0xFF.
  uint8_t ff[32];
  memset(ff, 0xFF, sizeof(ff));
  EXPECT_EQ(Crc32(ff, sizeof(ff)), 0xFF6CAB0Bu);
  // Only `length` bytes count.
  EXPECT_EQ(Crc32("123456789xyz", 9), 0xCBF43926u);
}

TEST(Hex16, WritesUpperCaseInByteOrder) {
  uint8_t d[16];
  Md5String("abc", d);
  // 32 digits, the NUL at index 32 and one guard byte at index 33.
  char text[34];
  memset(text, 'Z', sizeof(text));
  BytesToHex16(d, text);
  EXPECT_STREQ(text, "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(text[33], 'Z');  // nothing written past the NUL
}

TEST(Hex16, RoundTripAndLowerCase) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    uint8_t in[16];
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    char text[33];
    BytesToHex16(in, text);
    uint8_t out[16] = {0};
    ASSERT_TRUE(HexToBytes16(text, out));
    EXPECT_EQ(memcmp(in, out, 16), 0);
    // The loop also passes over the final NUL, which tolower leaves as 0, so the text stays
    // terminated.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    uint8_t out_lower[16] = {0};
    ASSERT_TRUE(HexToBytes16(text, out_lower));
    EXPECT_EQ(memcmp(in, out_lower, 16), 0);
  }
  uint8_t mixed[16];
  ASSERT_TRUE(HexToBytes16("00ff10Ab7e00000000000000000000Fa", mixed));
  const uint8_t want[16] = {0x00, 0xFF, 0x10, 0xAB, 0x7E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFA};
  EXPECT_EQ(memcmp(mixed, want, 16), 0);
}

TEST(Hex16, RefusesShortOrNonHexAndLeavesOutUntouched) {
  const std::string good = "0123456789ABCDEF0123456789abcdef";
  std::vector<std::string> bad = {
      "",
      good.substr(0, 31),  // one digit short
      good.substr(0, 30),
      "0",
  };
  // A non-hex character at the first, a middle and the last position.
  for (size_t pos : {size_t{0}, size_t{17}, size_t{31}}) {
    // Apart from the space, these are the direct neighbours of the valid ranges: '/' and ':'
    // around 0-9, '@' and 'G' around A-F, '`' and 'g' around a-f. They catch a range check that is
    // off by one.
    for (char c : {'G', 'g', ' ', ':', '@', '/', '`'}) {
      std::string s = good;
      s[pos] = c;
      bad.push_back(s);
    }
  }
  for (const std::string& s : bad) {
    uint8_t out[16];
    memset(out, 0x5A, sizeof(out));
    EXPECT_FALSE(HexToBytes16(s.c_str(), out)) << '"' << s << '"';
    // With the bad character at position 31, fifteen good pairs come first, so decoding straight
    // into out would show up here.
    for (uint8_t b : out) ASSERT_EQ(b, 0x5A) << '"' << s << '"';
  }
  uint8_t out[16];
  EXPECT_FALSE(HexToBytes16(nullptr, out));
  // Exactly 32 digits are read; what follows them is not looked at.
  EXPECT_TRUE(HexToBytes16((good + "XYZ").c_str(), out));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[15], 0xEF);
}

}  // namespace
