// SOE record pages: up to 255 SoeRecords in time order, packed with LZO1X-1
// behind a 40-byte header, one 4096-byte page each.
//
//   0  uint32 marker 0xA5A57575
//   4  uint32 used length: 40 + packed length (40 without records), <= 4096
//   8  8 bytes zero
//  16  int64  time of the first record
//  24  int64  time of the last record
//  32  uint16 zero
//  34  uint16 record count, 0..255
//  36  uint32 unpacked length, record count x 512
//  40  packed records, 1..4056 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/soe_record.h"
#include "server/storage/volume/vol_file.h"

inline constexpr uint32_t kSoePageMarker = 0xA5A57575u;
inline constexpr uint32_t kSoePageHeaderSize = 40;
inline constexpr uint32_t kSoeMaxPacked = kPageSize - kSoePageHeaderSize;  // 4056
inline constexpr uint32_t kSoeMaxRecords = 255;
// A page takes another record only below this used length (4032 - used > 256)
// and with at most 254 records.
inline constexpr uint32_t kSoeFullUsed = 3776;
// Room of an unpacked page: 256 records.
inline constexpr uint32_t kSoeUnpackCap = 256 * kSoeRecordSize;  // 131072

#pragma pack(push, 1)
struct SoePageHeader {
  uint32_t marker;     // 0
  uint32_t used;       // 4
  uint8_t zero1[8];    // 8
  int64_t first_time;  // 16
  int64_t last_time;   // 24
  uint16_t zero2;      // 32
  uint16_t count;      // 34
  uint32_t unpacked;   // 36
};
#pragma pack(pop)
static_assert(sizeof(SoePageHeader) == kSoePageHeaderSize);
static_assert(offsetof(SoePageHeader, used) == 4);
static_assert(offsetof(SoePageHeader, first_time) == 16);
static_assert(offsetof(SoePageHeader, last_time) == 24);
static_assert(offsetof(SoePageHeader, count) == 34);
static_assert(offsetof(SoePageHeader, unpacked) == 36);

// True when the header of a page read back may be unpacked: marker, used
// length at most 4096, count below 256, unpacked length at most 131072, and
// a first time not after the last.
bool SoePageHeaderValid(const SoePageHeader& h);

// True when a page holding `count` records with this used length takes one
// more record (before the repacking test).
inline bool SoePageHasRoom(uint32_t count, uint32_t used) {
  return count < kSoeMaxRecords && used < kSoeFullUsed;
}

// One work buffer: room for 256 unpacked records, one page image, and the
// compressor's output and work memory.
class SoePackBuf {
 public:
  SoePackBuf();
  SoePackBuf(const SoePackBuf&) = delete;
  SoePackBuf& operator=(const SoePackBuf&) = delete;

  bool Ready() const { return m_recs != nullptr; }
  SoeRecord* Recs() { return m_recs.get(); }
  const SoeRecord* Recs() const { return m_recs.get(); }
  uint8_t* Page() { return m_page.get(); }
  const SoePageHeader& Header() const { return *reinterpret_cast<const SoePageHeader*>(m_page.get()); }
  uint32_t Count() const { return m_count; }
  void SetCount(uint32_t n) { m_count = n; }

  // Unpacks Page() into Recs(); the count follows from the unpacked length,
  // which must be a multiple of 512 (none for a page of used length 40).
  // False for a header that is not valid, data that does not unpack, a count
  // or length that disagrees with the header, or record times out of order
  // or not matching the header's first and last time.
  bool Unpack();
  // Packs `n` records (1..255) into `page` (4096 bytes, fully written):
  // false when they do not fit in 4056 packed bytes or the compressor
  // fails. `recs` may be Recs() of this or another buffer.
  bool Pack(const SoeRecord* recs, uint32_t n, uint8_t* page);

 private:
  std::unique_ptr<SoeRecord[]> m_recs;
  std::unique_ptr<uint8_t[]> m_page;
  std::unique_ptr<uint8_t[]> m_packed;
  std::unique_ptr<uint64_t[]> m_wrkmem;
  uint32_t m_count = 0;
};
