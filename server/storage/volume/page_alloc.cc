// Page allocation of data volumes: the bitmap of pages in use (pages
// 32..1055, one bit per page) and the allocation record in page 1.
//
// The cursor and the page count live in memory and are written back only
// when the file grows, so after opening the cursor is the one of the last
// growth. The search goes forward from the cursor and never past the page
// count; reaching the count grows the file by the edition's step.

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/byte_io.h"
#include "common/digest.h"
#include "server/log/srv_log.h"
#include "server/storage/volume/vol_data.h"

namespace {

enum class Search { kFound, kNone, kIoError };

inline void StoreU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

bool CVolData::WriteAllocRecord(T_U32 page_count, T_U32 cursor) {
  alignas(16) uint8_t page[kPageSize];
  if (ReadPage(kAllocRecordPage, page, true) != 0) return false;
  AllocRecord rec{page_count, cursor, 0};
  rec.crc = Crc32(&rec, 8);
  std::memcpy(page, &rec, sizeof(rec));
  return WritePage(kAllocRecordPage, page, true) == 0;
}

bool CVolData::LoadAllocRecord(T_U32& page_count, T_U32& cursor) {
  alignas(16) uint8_t page[kPageSize];
  if (ReadPage(kAllocRecordPage, page, true) != 0) return false;
  AllocRecord rec;
  std::memcpy(&rec, page, sizeof(rec));
  if (Crc32(&rec, 8) != rec.crc) return false;
  page_count = rec.pageCount;
  cursor = rec.cursor;
  return true;
}

T_U32 CVolData::FindFreePage() {
  const T_U32 floor = m_ed.first_his_page;
  const T_U32 end = std::min(m_page_count, kDataMaxPages);
  if (m_cursor < floor) m_cursor = floor;
  if (m_cursor >= end) return kNoPage;

  alignas(16) uint8_t page[kPageSize];
  T_U32 i = m_cursor / kBitsPerBitmapPage;
  T_U32 j = (m_cursor / 32) % (kPageSize / 4);
  for (; i < kBitmapPages; ++i, j = 0) {
    const T_U32 first_of_page = i * kBitsPerBitmapPage;
    if (first_of_page >= end) break;
    if (ReadPage(kBitmapFirstPage + i, page, true) != 0) return kNoPage;
    for (; j < kPageSize / 4; ++j) {
      const T_U32 base = first_of_page + j * 32;
      if (base >= end) break;
      uint32_t free_bits = ~LoadRaw<uint32_t>(page + j * 4);
      // A damaged bitmap must not hand out the reserved area or pages the
      // file does not have.
      if (base < floor) free_bits &= floor - base >= 32 ? 0u : ~0u << (floor - base);
      if (end - base < 32) free_bits &= (1u << (end - base)) - 1u;
      if (free_bits == 0) continue;
      const T_U32 k = static_cast<T_U32>(std::countr_zero(free_bits));
      StoreU32(page + j * 4, LoadRaw<uint32_t>(page + j * 4) | (1u << k));
      if (WritePage(kBitmapFirstPage + i, page, true) != 0) return kNoPage;
      m_cursor = base + k + 1;
      return base + k;
    }
  }
  // Everything from the cursor to the end is in use.
  m_cursor = m_page_count;
  return kNoPage;
}

bool CVolData::GrowForAlloc() {
  if (m_page_count >= kDataMaxPages) return false;
  const T_U32 target = static_cast<T_U32>(
      std::min<uint64_t>(static_cast<uint64_t>(m_page_count) + m_ed.data_grow_pages, kDataMaxPages));
  // A growth that reached the file but not the record (crash, failed record
  // write) is not repeated: the file is only extended up to the target.
  const T_U32 have = PageCount();
  if (have < target && Grow(target - have) != 0) return false;
  // The new size must be on disk before the record that counts it.
  if (!OrderPoint()) return false;
  if (!WriteAllocRecord(target, m_cursor)) return false;
  m_page_count = target;
  return true;
}

T_U32 CVolData::AllocPage(CSrv_log* log) {
  if (!IsOpen()) return kNoPage;
  if (m_cursor < m_ed.first_his_page) m_cursor = m_ed.first_his_page;
  if (m_cursor < m_page_count) {
    const T_U32 before = m_cursor;
    const T_U32 p = FindFreePage();
    if (p != kNoPage) return p;
    // A failed bitmap transfer leaves the cursor; only a search that saw
    // every page to the end in use may grow the file.
    if (m_cursor == before) return kNoPage;
  }
  if (m_page_count >= kDataMaxPages) {
    if (log != nullptr) log->WriteError(kErrDataVolFull);
    return kNoPage;
  }
  if (!GrowForAlloc()) return kNoPage;
  return FindFreePage();
}

bool CVolData::FreePage(T_U32 page) {
  if (!IsOpen() || page < m_ed.first_his_page || page >= m_page_count) return false;
  alignas(16) uint8_t buf[kPageSize];
  const T_U32 bitmap_page = kBitmapFirstPage + page / kBitsPerBitmapPage;
  if (ReadPage(bitmap_page, buf, true) != 0) return false;
  const T_U32 bit = page % kBitsPerBitmapPage;
  buf[bit / 8] = static_cast<uint8_t>(buf[bit / 8] & ~(1u << (bit % 8)));
  if (WritePage(bitmap_page, buf, true) != 0) return false;
  m_cursor = page;
  // A released page holds nothing: zero it all, so no old history header
  // can be mistaken for a live one. Bypasses the page cache on purpose; a
  // cached copy is refreshed by the write itself.
  std::memset(buf, 0, sizeof(buf));
  WritePage(page, buf, false);
  return true;
}
