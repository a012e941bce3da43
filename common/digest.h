// Digests of the system: MD5 for password digests, CRC-32 for every
// integrity check on disk and on the wire, and hex text of 16-byte digests.
#pragma once

#include <cstddef>
#include <cstdint>

// RFC 1321 MD5, incremental form.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits hashed so far, low word first
  uint8_t buffer[64];

  void Init();
  void Update(const void* data, size_t length);
  // Writes the 16-byte digest and clears the context.
  void Final(uint8_t digest[16]);
};

// MD5 of the bytes of a NUL-terminated text (the NUL excluded).
void Md5String(const char* text, uint8_t digest[16]);
void Md5Buffer(const void* data, size_t length, uint8_t digest[16]);

// IEEE 802.3 CRC-32 (reflected 0x04C11DB7, init and final xor 0xFFFFFFFF).
uint32_t Crc32(const void* data, size_t length);

// 32 upper-case hex digits and a NUL.
void BytesToHex16(const uint8_t digest[16], char text[33]);
// Reads exactly 32 hex digits (either case). Returns false, leaving out
// untouched, when text is shorter or holds a character that is not a hex digit.
bool HexToBytes16(const char* text, uint8_t out[16]);
