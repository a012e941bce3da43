// CLzoBuf: LZO1X-1 packing of large requests and safe inflation of
// compressed replies, into one 512 KiB output area per connection.
#pragma once

#include <cstdint>
#include <memory>

class CLzoBuf {
 public:
  static constexpr int kOutSize = 524288;  // 512 KiB
  // LZO1X-1 never writes more than this for `size` input bytes.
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
  std::unique_ptr<uint8_t[]> m_out;     // kOutSize bytes
  int m_outLength = 0;                  // of the last result, 0 after a failure
  bool m_ready = false;
  std::unique_ptr<uint64_t[]> m_work;   // LZO1X-1 work memory, 8-byte aligned
};

static_assert(CLzoBuf::WorstCase(CLzoBuf::kMaxPackInput) <= CLzoBuf::kOutSize);
static_assert(CLzoBuf::WorstCase(CLzoBuf::kMaxPackInput + 1) > CLzoBuf::kOutSize);
