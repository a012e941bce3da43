// CSrv_Soe: the volume side - creating and opening the file, loading the
// allocation state and the index, page allocation and the ring, and the
// record-page transfers.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/base_util.h"
#include "common/digest.h"
#include "common/safe_lock.h"
#include "server/log/srv_log.h"
#include "server/storage/soe/soe_store.h"

namespace {

// Bytes 0..519 of the bitmap cover pages 0..4159: header, allocation,
// bitmap and index pages, always in use.
constexpr uint32_t kFixedBitmapBytes = CSrv_Soe::kFirstRecordPage / 8;
static_assert(kFixedBitmapBytes == 520);

uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

CSrv_Soe::BufLease::BufLease(CSrv_Soe& soe) : m_soe(soe) {
  if (soe.m_bufsLent < kWorkBuffers && soe.m_bufs[soe.m_bufsLent] &&
      soe.m_bufs[soe.m_bufsLent]->Ready()) {
    m_buf = soe.m_bufs[soe.m_bufsLent++].get();
  }
}

CSrv_Soe::BufLease::~BufLease() {
  if (m_buf != nullptr) --m_soe.m_bufsLent;
}

CSrv_Soe::CSrv_Soe()
    : m_bitmap(new (std::nothrow) uint8_t[kBitmapBytes]()),
      m_allocImage(new (std::nothrow) uint8_t[kPageSize]()) {
  m_cache.Init(kCachePageSize, kCacheFrames);
  m_prCache.Init(kCachePageSize, kPrCacheFrames);
  m_cache.SetPartner(&m_prCache);
  SetPageCache(&m_cache);
  SetVolumeNumber(kVolumeNumber);
  m_index.SetSink(this);
  for (auto& b : m_bufs) b.reset(new (std::nothrow) SoePackBuf());
  // Keys differ from one start of the server to the next; unsigned, so the
  // offset cannot overflow.
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(NowSeconds()));
  m_keyCounter = static_cast<uint32_t>(rng()) + 321073987u;
}

CSrv_Soe::~CSrv_Soe() { Close(); }

void CSrv_Soe::SetGeometryForTest(uint32_t initial, uint32_t grow, uint32_t limit) {
  limit = std::clamp(limit, kFirstRecordPage + 8, kMaxPages) & ~7u;
  m_pageLimit = limit;
  m_initialPages = std::clamp(initial, kFirstRecordPage, limit);
  m_growPages = std::max<uint32_t>(grow, 1);
}

void CSrv_Soe::ResetState() {
  m_index.Reset();
  if (m_bitmap) std::memset(m_bitmap.get(), 0, kBitmapBytes);
  if (m_allocImage) std::memset(m_allocImage.get(), 0, kPageSize);
  m_pageCount = 0;
  m_hint = kFirstRecordPage;
  m_damaged.clear();
}

void CSrv_Soe::CloseVolume() {
  QEL::CSafeLock lock(&m_lock);
  Close();
  ResetState();
}

bool CSrv_Soe::Open(const char* path) {
  int rc;
  const bool exists = path != nullptr && access(path, F_OK) == 0;
  rc = exists ? OpenVolume(path) : CreateVolume(path);
  if (rc != kVolOk && GetLog() != nullptr) {
    GetLog()->AddLog("SOE volume %s: %s failed, code %d", path ? path : "(null)",
                     exists ? "open" : "create", rc);
  }
  return rc == kVolOk;
}

int CSrv_Soe::OpenVolume(const char* path) {
  QEL::CSafeLock lock(&m_lock);
  Close();
  ResetState();
  if (!m_index.Ready() || !m_bitmap || !m_allocImage) return kVolFileError;
  const int rc = OpenFile(path, kVolumeNumber);
  if (rc != kVolOk) return rc;
  if (!CheckSoeHeader(GetHeader()) || !LoadState()) {
    Close();
    ResetState();
    return kVolBadHeader;
  }
  return kVolOk;
}

int CSrv_Soe::CreateVolume(const char* path) {
  QEL::CSafeLock lock(&m_lock);
  Close();
  ResetState();
  if (!m_index.Ready() || !m_bitmap || !m_allocImage) return kVolFileError;
  // Built under a temporary name: a crash part-way leaves no file that a
  // later start would take for a volume.
  int rc = BeginCreate(path, kVolumeNumber, m_initialPages, kVolModeShared);
  if (rc != kVolOk) return rc;
  uint8_t header[kVolHeaderSize];
  BuildSoeHeader(header, NowTenths());
  alignas(16) uint8_t page[kPageSize] = {};
  m_pageCount = m_initialPages;
  m_hint = kFirstRecordPage;
  std::memset(page, 0xFF, kFixedBitmapBytes);
  if (WriteHeaderPage(header) != kVolOk || !WriteAllocPage() ||
      WritePage(kFirstBitmapPage, page, false) != 0) {
    AbortCreate();
    ResetState();
    return kVolFileError;
  }
  if (!LoadState()) {
    AbortCreate();
    ResetState();
    return kVolBadHeader;
  }
  rc = CommitCreate();
  if (rc != kVolOk) ResetState();
  return rc;
}

bool CSrv_Soe::LoadState() {
  alignas(16) uint8_t page[kPageSize];
  if (ReadPage(kAllocPageNo, page, false) != 0 || Crc32(page, 8) != GetU32(page + 8)) {
    ResetState();
    return false;
  }
  std::memcpy(m_allocImage.get(), page, kPageSize);
  // The file's own size is the page count: the stored count may lag behind a
  // growth that a crash interrupted, and pages past the bitmap are never used.
  const uint32_t file_pages = PageCount();
  if (file_pages < kFirstRecordPage) {
    ResetState();
    return false;
  }
  m_pageCount = std::min(file_pages, m_pageLimit);

  for (uint32_t n = 0; n < kBitmapBytes / kPageSize; ++n) {
    if (ReadPage(kFirstBitmapPage + n, m_bitmap.get() + static_cast<size_t>(n) * kPageSize, false) != 0) {
      ResetState();
      return false;
    }
  }
  for (uint32_t n = 0; n < kSoeIndexPages; ++n) {
    if (ReadPage(kSoeIndexFirstPage + n, m_index.TablePage(n), false) != 0) {
      ResetState();
      return false;
    }
  }
  const uint32_t changed = m_index.Rebuild(kFirstRecordPage, m_pageCount);
  if (changed != 0 && GetLog() != nullptr) {
    GetLog()->AddLog("SOE volume %s: index repaired, %u entries dropped or relinked", GetPath(), changed);
  }
  ListOrphans();

  // A listed page must never be handed out again, whatever the bitmap says.
  for (uint32_t j = 1; j < kSoeIndexEntries; ++j) {
    const SoeIndexEntry& e = m_index.Entry(j);
    if (e.first == 0) continue;
    const uint32_t p = static_cast<uint32_t>(e.page);
    if (!PageInUse(p)) {
      m_bitmap[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
      WriteBitmapPageOf(p);
    }
  }

  m_hint = m_pageLimit;
  for (uint32_t b = kFixedBitmapBytes; b < m_pageLimit / 8; ++b) {
    if (m_bitmap[b] != 0xFF) {
      m_hint = b * 8;
      break;
    }
  }
  LoadKeyCounter();
  return true;
}

uint32_t CSrv_Soe::ListOrphans() {
  std::vector<uint8_t> listed(m_pageCount, 0);
  for (uint32_t j = 1; j < kSoeIndexEntries; ++j) {
    const SoeIndexEntry& e = m_index.Entry(j);
    if (e.first != 0 && e.page >= 0 && static_cast<uint32_t>(e.page) < m_pageCount) listed[static_cast<uint32_t>(e.page)] = 1;
  }
  BufLease a(*this);
  BufLease b(*this);
  if (!a || !b) return 0;
  uint32_t relisted = 0;
  uint32_t freed = 0;
  for (uint32_t p = kFirstRecordPage; p < m_pageCount; ++p) {
    if (listed[p] != 0 || !PageInUse(p)) continue;
    bool keep = ReadRecPage(p, *a, true) == PageState::kOk && a->Count() > 0;
    if (keep) {
      // The newer half of an unfinished split: its first record is still
      // in the page it was split from.
      const SoeRecord& r0 = a->Recs()[0];
      const SoeIndex::Spot spot = m_index.FindForInsert(r0.time);
      if (spot.entry != 0 && ReadRecPage(static_cast<uint32_t>(m_index.Entry(spot.entry).page), *b, true) == PageState::kOk) {
        for (uint32_t i = 0; i < b->Count() && keep; ++i)
          keep = !(b->Recs()[i].time == r0.time && b->Recs()[i].key == r0.key);
      }
    }
    if (keep && m_index.InsertEntry(a->Recs()[0].time, static_cast<int32_t>(p))) {
      ++relisted;
    } else {
      ReleasePage(p);
      ++freed;
    }
  }
  if ((relisted != 0 || freed != 0) && GetLog() != nullptr) {
    GetLog()->AddLog("SOE volume %s: %u unlisted record pages listed again, %u given back", GetPath(), relisted, freed);
  }
  return relisted + freed;
}

void CSrv_Soe::LoadKeyCounter() {
  const uint8_t* img = m_allocImage.get();
  m_keysCovered = 0;
  if (GetU32(img + kKeyMarkOffset + 4) == Crc32(img + kKeyMarkOffset, 4)) {
    m_keyCounter = GetU32(img + kKeyMarkOffset);
    return;
  }
  // Written before the mark existed: go on after the largest key stored.
  // Keys are unsigned sequence numbers here, as the counter gives them.
  uint32_t highest = 0;
  bool any = false;
  BufLease buf(*this);
  uint32_t e = m_index.Empty() || !buf ? 0 : 1;
  for (uint32_t steps = 0; e != 0 && steps <= m_index.LiveCount(); ++steps, e = m_index.Next(e)) {
    if (ReadRecPage(static_cast<uint32_t>(m_index.Entry(e).page), *buf, true) != PageState::kOk) continue;
    for (uint32_t i = 0; i < buf->Count(); ++i) {
      highest = std::max(highest, static_cast<uint32_t>(buf->Recs()[i].key));
      any = true;
    }
  }
  if (any) m_keyCounter = highest + 1u;
}

bool CSrv_Soe::CoverKey(uint32_t key) {
  if (m_keysCovered > 0) {
    --m_keysCovered;
    return true;
  }
  uint8_t* img = m_allocImage.get();
  PutU32(img + kKeyMarkOffset, key + kKeyBlock);
  PutU32(img + kKeyMarkOffset + 4, Crc32(img + kKeyMarkOffset, 4));
  if (!WriteAllocPage() || !OrderPoint()) {
    if (GetLog() != nullptr) GetLog()->AddLog("SOE volume %s: key mark not written", GetPath());
    return false;
  }
  m_keysCovered = kKeyBlock - 1;
  return true;
}

bool CSrv_Soe::OrderPoint() { return !m_orderedSync || SyncData() == 0; }

bool CSrv_Soe::WriteAllocPage() {
  uint8_t* img = m_allocImage.get();
  PutU32(img, m_pageCount);
  PutU32(img + 4, m_hint);
  PutU32(img + 8, Crc32(img, 8));
  return WritePage(kAllocPageNo, img, false) == 0;
}

bool CSrv_Soe::WriteBitmapPageOf(uint32_t page) {
  const uint32_t n = (page >> 3) / kPageSize;
  return WritePage(kFirstBitmapPage + n, m_bitmap.get() + static_cast<size_t>(n) * kPageSize, false) == 0;
}

bool CSrv_Soe::WriteIndexPage(uint32_t n, const uint8_t* bytes) {
  if (!IsOpen() || n >= kSoeIndexPages) return false;
  return WritePage(kSoeIndexFirstPage + n, bytes, false) == 0;
}

bool CSrv_Soe::GrowFile() {
  if (m_pageCount >= m_pageLimit) return false;
  // Never past the pages the bitmap can hand out.
  const uint32_t add = std::min(m_growPages, m_pageLimit - m_pageCount);
  if (Grow(add) != 0) return false;
  const uint32_t file_pages = PageCount();
  if (file_pages <= m_pageCount) return false;
  m_pageCount = std::min(file_pages, m_pageLimit);
  // The file size is what counts on the next open; a failed write of the
  // allocation page loses nothing.
  if (!WriteAllocPage() && GetLog() != nullptr) {
    GetLog()->AddLog("SOE volume %s: allocation page not written", GetPath());
  }
  return true;
}

uint32_t CSrv_Soe::RecyclePage() {
  if (m_index.Empty()) return kNoPage;
  const SoeIndexEntry head = m_index.Entry(1);
  const uint32_t page = static_cast<uint32_t>(head.page);
  if (!m_index.RemoveEntry(page, head.first)) return kNoPage;
  return page;
}

uint32_t CSrv_Soe::AllocPage() {
  if (!IsOpen()) return kNoPage;
  if (m_hint < kFirstRecordPage) m_hint = kFirstRecordPage;
  // Each pass either finds a page, grows the file (at most limit / grow
  // times) or ends in the ring.
  for (;;) {
    if (m_hint >= m_pageLimit) return RecyclePage();
    if (m_hint >= m_pageCount) {
      if (m_pageCount >= m_pageLimit) {
        m_hint = m_pageLimit;
        return RecyclePage();
      }
      if (!GrowFile()) return kNoPage;
    }
    // Only pages inside the file are searched.
    const uint32_t end_byte = (m_pageCount + 7) / 8;
    for (uint32_t b = m_hint >> 3; b < end_byte; ++b) {
      if (m_bitmap[b] == 0xFF) continue;
      for (uint32_t bit = 0; bit < 8; ++bit) {
        const uint32_t p = b * 8 + bit;
        if (p < m_hint || p >= m_pageCount) continue;
        if ((m_bitmap[b] & (1u << bit)) != 0) continue;
        m_bitmap[b] |= static_cast<uint8_t>(1u << bit);
        if (!WriteBitmapPageOf(p)) return kNoPage;  // the bit stays set until reopened
        m_hint = p + 1;
        return p;
      }
    }
    m_hint = m_pageCount;
  }
}

void CSrv_Soe::ReleasePage(uint32_t page) {
  if (!IsOpen() || page < kFirstRecordPage || page >= m_pageLimit) return;
  m_bitmap[page >> 3] &= static_cast<uint8_t>(~(1u << (page & 7)));
  WriteBitmapPageOf(page);
  if (page < m_hint) m_hint = page;
}

CSrv_Soe::PageState CSrv_Soe::ReadRecPage(uint32_t page, SoePackBuf& buf, bool unpack) {
  if (page < kFirstRecordPage || page >= m_pageCount) return PageState::kDamaged;
  if (ReadPage(page, buf.Page(), true) != 0) return PageState::kIoError;
  if (!SoePageHeaderValid(buf.Header())) return PageState::kDamaged;
  if (unpack && !buf.Unpack()) return PageState::kDamaged;
  return PageState::kOk;
}

uint32_t CSrv_Soe::WriteRecPage(uint32_t page, const uint8_t* image) {
  if (WritePage(page, image, true) != 0) return 1;
  // A page written anew is sound again; a later fault is reported anew.
  auto it = std::find(m_damaged.begin(), m_damaged.end(), page);
  if (it != m_damaged.end()) m_damaged.erase(it);
  return 0;
}

void CSrv_Soe::NoteDamaged(uint32_t page) {
  if (std::find(m_damaged.begin(), m_damaged.end(), page) != m_damaged.end()) return;
  // The list only keeps the log quiet; past this many pages no more are reported.
  if (m_damaged.size() >= 4096) return;
  m_damaged.push_back(page);
  if (GetLog() != nullptr) {
    GetLog()->AddLog("SOE volume %s: record page %u cannot be read or unpacked, skipped", GetPath(), page);
  }
}
