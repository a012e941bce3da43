/*
 * Converts record pages between their packed 4096-byte image and an array of records. Unpack
 * checks the header before decompressing, then checks the result against it, so a caller sees a
 * count only for a consistent page. Pack builds the matching header from records the caller
 * already holds in time order.
 */
#include "server/storage/soe/soe_page.h"

#include <cstring>
#include <new>

#include "common/net/lzo_codec.h"

namespace {

// Worst-case LZO growth for incompressible input: 131072 + 8192 + 67 = 139331 bytes.
constexpr size_t kPackedCap = kSoeUnpackCap + kSoeUnpackCap / 16 + 67;

}  // namespace

bool SoePageHeaderValid(const SoePageHeader& h) {
  // The lower bound on used keeps the packed length, used minus 40, from wrapping below zero.
  return h.marker == kSoePageMarker && h.used >= kSoePageHeaderSize && h.used <= kPageSize &&
         h.count <= kSoeMaxRecords && h.unpacked <= kSoeUnpackCap && h.first_time <= h.last_time;
}

SoePackBuf::SoePackBuf()
    : m_recs(new (std::nothrow) SoeRecord[kSoeUnpackCap / kSoeRecordSize]),
      m_page(new (std::nothrow) uint8_t[kPageSize]),
      m_packed(new (std::nothrow) uint8_t[kPackedCap]),
      m_wrkmem(new (std::nothrow) uint64_t[(LzoWorkMemSize() + 7) / 8]) {
  // Ready() tests m_recs alone, so one failed allocation must clear it.
  if (!m_page || !m_packed || !m_wrkmem) m_recs.reset();
}

bool SoePackBuf::Unpack() {
  // Reset first, so every failure leaves a count of 0.
  m_count = 0;
  const SoePageHeader& h = Header();
  if (!SoePageHeaderValid(h)) return false;
  if (h.used == kSoePageHeaderSize) return h.count == 0 && h.unpacked == 0;
  const int32_t out = LzoDecompress(m_page.get() + kSoePageHeaderSize,
                                    static_cast<int32_t>(h.used - kSoePageHeaderSize),
                                    reinterpret_cast<uint8_t*>(m_recs.get()),
                                    static_cast<int32_t>(kSoeUnpackCap));
  if (out <= 0 || out % static_cast<int32_t>(kSoeRecordSize) != 0) return false;
  const uint32_t n = static_cast<uint32_t>(out) / kSoeRecordSize;
  // A header that disagrees with its own data is not trusted either.
  if (n != h.count || static_cast<uint32_t>(out) != h.unpacked) return false;
  // Walks steer by these times: records out of order, or times that
  // disagree with the header, mark a damaged page.
  const SoeRecord* r = m_recs.get();
  // n is at least 1 here because out is a positive multiple of 512.
  if (r[0].time != h.first_time || r[n - 1].time != h.last_time) return false;
  for (uint32_t i = 1; i < n; ++i) {
    if (r[i].time < r[i - 1].time) return false;
  }
  m_count = n;
  return true;
}

bool SoePackBuf::Pack(const SoeRecord* recs, uint32_t n, uint8_t* page) {
  if (n == 0 || n > kSoeMaxRecords) return false;
  const int32_t len = LzoCompress(reinterpret_cast<const uint8_t*>(recs),
                                  static_cast<int32_t>(n * kSoeRecordSize), m_packed.get(),
                                  m_wrkmem.get());
  // Packing goes through m_packed, so a failure up to here leaves page untouched.
  if (len <= 0 || static_cast<uint32_t>(len) > kSoeMaxPacked) return false;
  SoePageHeader h{};
  h.marker = kSoePageMarker;
  h.used = kSoePageHeaderSize + static_cast<uint32_t>(len);
  h.first_time = recs[0].time;
  h.last_time = recs[n - 1].time;
  h.count = static_cast<uint16_t>(n);
  h.unpacked = n * static_cast<uint32_t>(kSoeRecordSize);
  std::memset(page, 0, kPageSize);
  std::memcpy(page, &h, sizeof(h));
  std::memcpy(page + kSoePageHeaderSize, m_packed.get(), static_cast<size_t>(len));
  return true;
}
