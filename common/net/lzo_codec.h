// The one LZO1X-1 codec of the suite: page blocks of the volume files, the
// packed frames of the database protocol on both ends of the wire, and the
// test clients all go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// LZO1X-1 never writes more than this for n input bytes.
constexpr size_t LzoWorstCase(size_t n) { return n + n / 16 + 64 + 3; }

// Initialises liblzo2 once per process (thread-safe); false when the
// library refuses, in which case every pack and unpack fails.
bool LzoReady();
// Work memory one LZO1X-1 compressor needs.
size_t LzoWorkMemSize();
// LZO1X-1 compression; `out` must hold LzoWorstCase(len) bytes. Returns the
// output length, or -1 on a compressor error.
int32_t LzoCompress(const uint8_t* in, int32_t len, uint8_t* out, void* wrkmem);
// Safe LZO1X decompression into at most `cap` bytes. Returns the output
// length, or -1 when the input is damaged, runs short or does not fit.
int32_t LzoDecompress(const uint8_t* in, int32_t len, uint8_t* out, int32_t cap);

// CLzoBuf: packing of large requests and safe inflation of packed replies
// into one 512 KiB output area per connection, with its own work memory.
class CLzoBuf {
 public:
  static constexpr int kOutSize = 524288;  // 512 KiB
  static constexpr long long WorstCase(long long size) { return size + size / 16 + 64 + 3; }
  // The largest input Pack accepts: its worst case still fits the area.
  static constexpr int kMaxPackInput = 493385;

  CLzoBuf();
  ~CLzoBuf();
  CLzoBuf(const CLzoBuf&) = delete;
  CLzoBuf& operator=(const CLzoBuf&) = delete;

  // False when the library did not initialise or memory was short; Pack and
  // Unpack then always give 0.
  bool Ready() const { return m_ready; }

  // Compresses into the output area; the output length, or 0 when the input
  // is empty, larger than kMaxPackInput, or compression fails.
  int Pack(const void* data, int size);
  // Safe decompression into the output area (at most kOutSize bytes); the
  // output length, or 0 when the input is not valid LZO1X or does not fit.
  int Unpack(const void* data, int size);

  const uint8_t* Output() const { return m_out.get(); }
  int OutLength() const { return m_outLength; }

 private:
  std::unique_ptr<uint8_t[]> m_out;    // kOutSize bytes
  int m_outLength = 0;                 // of the last result, 0 after a failure
  bool m_ready = false;
  std::unique_ptr<uint64_t[]> m_work;  // LZO1X-1 work memory, 8-byte aligned
};

static_assert(CLzoBuf::WorstCase(1000) == static_cast<long long>(LzoWorstCase(1000)));
static_assert(CLzoBuf::WorstCase(CLzoBuf::kMaxPackInput) <= CLzoBuf::kOutSize);
static_assert(CLzoBuf::WorstCase(CLzoBuf::kMaxPackInput + 1) > CLzoBuf::kOutSize);
