/*
 * Computes MD5 and CRC-32 over byte ranges and turns 16-byte digests into hex text and back. MD5
 * runs as Init, then zero or more Update calls, then Final; between calls the context holds the
 * four state words, the bit count and the bytes of an unfinished 64-byte block. Update hands full
 * blocks to Md5Transform, Final pads through Update, and Md5Buffer wraps the whole sequence for
 * data held in one piece. The CRC uses a table made at compile time and keeps no state between
 * calls.
 */
#include "common/digest.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// ---- MD5 (RFC 1321) -----------------------------------------------------------

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into state. Words are put together byte by byte, lowest first, so
// neither host byte order nor alignment matters and Update can pass pointers straight into the
// caller's data.
void Md5Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The & 15 is a modulo 16, so each group of 16 steps takes every message word once in its
      // own order: steps 16, 17 and 18 take words 1, 6 and 11.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = tmp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ---- CRC-32 -------------------------------------------------------------------

constexpr uint32_t Reflect(uint32_t v, int bits) {
  // Mirrors the low `bits` bits of v and drops those above. Reflect(6, 8) moves bits 1 and 2 to 6
  // and 5, giving 0x60.
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i)
    if (v & (1u << i)) r |= 1u << (bits - 1 - i);
  return r;
}

// Built at compile time: no first-call race between threads.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    // The division runs high bit first on the mirrored index and its remainder is mirrored back,
    // which suits the right-shifting loop in Crc32. Entry 1 starts as 0x80000000 and ends as
    // 0x77073096.
    uint32_t c = Reflect(i, 8) << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    t[i] = Reflect(c, 32);
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x77073096u);

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Md5Context::Init() {
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  count[0] = count[1] = 0;
  memset(buffer, 0, sizeof(buffer));
}

void Md5Context::Update(const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t index = (count[0] >> 3) & 0x3F;
  uint64_t bits = (static_cast<uint64_t>(count[1]) << 32 | count[0]) + (static_cast<uint64_t>(length) << 3);
  count[0] = static_cast<uint32_t>(bits);
  count[1] = static_cast<uint32_t>(bits >> 32);
  size_t part = 64 - index;
  size_t i = 0;
  // With 60 bytes buffered and 10 given, part is 4: four bytes complete the block, i becomes 4 and
  // the last six start the buffer again. Shorter input is only appended.
  if (length >= part) {
    memcpy(buffer + index, in, part);
    Md5Transform(state, buffer);
    for (i = part; i + 63 < length; i += 64) Md5Transform(state, in + i);
    index = 0;
  }
  if (length > i) memcpy(buffer + index, in + i, length - i);
}

void Md5Context::Final(uint8_t digest[16]) {
  // The length is saved before padding, because Update counts the padding bytes too.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(count[0] >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(count[1] >> (8 * i));
  }
  static const uint8_t kPad[64] = {0x80};
  size_t index = (count[0] >> 3) & 0x3F;
  // Pads to 56 modulo 64, leaving room for the 8 length bytes. An index of 55 takes 1 byte; 56
  // takes 64, the most kPad must supply, and spills into another block.
  size_t pad_len = index < 56 ? 56 - index : 120 - index;
  Update(kPad, pad_len);
  Update(bits, 8);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[i * 4 + k] = static_cast<uint8_t>(state[i] >> (8 * k));
  // The zeroed state is not the MD5 starting state, so a context needs Init before it is used
  // again.
  memset(this, 0, sizeof(*this));
}

void Md5Buffer(const void* data, size_t length, uint8_t digest[16]) {
  Md5Context ctx;
  ctx.Init();
  ctx.Update(data, length);
  ctx.Final(digest);
}

// A null text gives the digest of the empty text.
void Md5String(const char* text, uint8_t digest[16]) {
  Md5Buffer(text, text ? strlen(text) : 0, digest);
}

// An empty range gives 0, as the initial and final xor cancel out.
uint32_t Crc32(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

void BytesToHex16(const uint8_t digest[16], char text[33]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    text[i * 2] = kHex[digest[i] >> 4];
    text[i * 2 + 1] = kHex[digest[i] & 15];
  }
  text[32] = '\0';
}

// Digits are read in pairs, high half first; whatever follows the 32nd digit is not looked at.
bool HexToBytes16(const char* text, uint8_t out[16]) {
  if (text == nullptr) return false;
  uint8_t tmp[16];
  for (int i = 0; i < 16; ++i) {
    // A NUL stops the scan here, so nothing past a short text is read.
    int hi = HexValue(text[i * 2]);
    if (hi < 0) return false;
    int lo = HexValue(text[i * 2 + 1]);
    if (lo < 0) return false;
    tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  memcpy(out, tmp, 16);
  return true;
}
