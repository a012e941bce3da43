/*
 * Keeps one month of tag history in a paged volume file, with a hashed tag directory whose entries
 * name the first and last page of a history chain and hold a sparse time index into it. A tag id
 * selects a home slot, and collisions continue through linked overflow slots. Lookups go through
 * one walk of that chain; changes edit a copy of the entry and store it back. Writes that add
 * pages run in a fixed order, new page, then link, then directory entry, with an order point
 * between steps. Create or Open must succeed before the directory can be used, since they set the
 * month start that index offsets are measured from.
 */
#include "server/storage/volume/vol_data.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base_util.h"
#include "server/log/srv_log.h"
#include "server/storage/volume/his_page_header.h"

namespace {

int32_t AsSigned(T_U32 offset) { return static_cast<int32_t>(offset); }

}  // namespace

// Distance from the month start, saturated to the signed 32-bit range and stored as raw bits. A
// time one unit before the start gives -1, stored as 0xFFFFFFFF, and AsSigned turns it back into
// -1. Times too far away pin to the nearest limit instead of wrapping round to the wrong side of
// the month.
T_U32 IndexOffset(QelTime t, QelTime month_start) {
  int64_t d;
  if (__builtin_sub_overflow(t, month_start, &d)) d = t < month_start ? INT64_MIN : INT64_MAX;
  d = std::clamp<int64_t>(d, INT32_MIN, INT32_MAX);
  return static_cast<T_U32>(static_cast<int32_t>(d));
}

QelTime IndexTime(T_U32 offset, QelTime month_start) {
  return month_start + AsSigned(offset);
}

CVolData::CVolData(const EditionTable& ed) : m_ed(ed), m_free_hint(ed.dir_home_slots) {}

// The base class syncs and closes the file.
CVolData::~CVolData() = default;

// ---- create and open ------------------------------------------------------------

int CVolData::Create(CSrv_log* log, const char* folder, int year, int month,
                     Cpc_PageCache* cache, uint64_t stamp) {
  m_log = log;
  SetLog(log);
  // Closing comes before the argument checks, so a rejected call does not carry on with the
  // previously open volume.
  Close();
  if (year < kDataMinYear || year > kDataMaxCreateYear || month < 1 || month > 12) {
    return kVolBadMonth;
  }
  if (folder == nullptr) return kVolFileError;
  if (!PathLengthOk(folder, 2, 242)) return kVolBadPath;
  // The volume number is year and month in decimal: 2024 and 3 give 202403. The file name and the
  // header are both built from it.
  const T_U32 volume = static_cast<T_U32>(year * 100 + month);
  std::string path(folder);
  if (path.back() != '/') path += '/';
  path += DataVolumeName(volume, m_ed);

  const QelTime month_start = MakeTime(year, month, 1, 0, 0, 0);
  if (month_start == -10) return kVolBadMonth;

  SetPageCache(cache);
  const int rc = BeginCreate(path.c_str(), static_cast<int32_t>(volume), m_ed.data_pages,
                             kVolModeShared);
  if (rc != kVolOk) {
    if (log != nullptr) log->WriteError(rc == kVolNoSpace ? kErrDiskFull : kErrCreateDataVol);
    return rc;
  }
  // Shared exit for failures between BeginCreate and CommitCreate: the half-built file is
  // abandoned before the error is logged.
  auto fail = [&]() {
    AbortCreate();
    if (log != nullptr) log->WriteError(kErrCreateDataVol);
    return kVolFileError;
  };

  uint8_t header[kVolHeaderSize];
  BuildDataHeader(header, stamp, volume, month_start, NowTenths(), m_ed);
  if (WriteHeaderPage(header) != kVolOk) return fail();
  if (!WriteAllocRecord(m_ed.data_pages, m_ed.first_his_page)) return fail();

  // The reserved area (header, record, bitmap, directory) is in use.
  alignas(16) uint8_t page[kPageSize];
  // Each pass fills one bitmap page, with a set bit meaning the page is taken. Whole bytes come
  // first, then the remainder from the low bit up: 13 bits give 0xFF followed by 0x1F. Without
  // these bits the reserved pages would look free to the allocator.
  for (T_U32 first = 0; first < m_ed.first_his_page; first += kBitsPerBitmapPage) {
    const T_U32 bits = std::min(m_ed.first_his_page - first, kBitsPerBitmapPage);
    std::memset(page, 0, sizeof(page));
    std::memset(page, 0xFF, bits / 8);
    if (bits % 8 != 0) page[bits / 8] = static_cast<uint8_t>((1u << (bits % 8)) - 1u);
    if (WritePage(kBitmapFirstPage + first / kBitsPerBitmapPage, page, true) != 0) return fail();
  }
  if (CommitCreate() != kVolOk) {
    if (log != nullptr) log->WriteError(kErrCreateDataVol);
    return kVolFileError;
  }

  // Set only after the commit, so a failed create leaves these members untouched.
  m_month_start = month_start;
  m_page_count = m_ed.data_pages;
  m_cursor = m_ed.first_his_page;
  m_free_hint = m_ed.dir_home_slots;
  if (log != nullptr) {
    log->WriteRestore(kErrCreateDataVol);
    log->WriteRestore(kErrDiskFull);
  }
  return kVolOk;
}

int CVolData::Open(CSrv_log* log, const char* path, int year, int month, Cpc_PageCache* cache,
                   uint64_t stamp, bool preload) {
  m_log = log;
  SetLog(log);
  Close();
  if (year < m_ed.data_open_min_year || year >= kDataMaxCreateYear || month < 1 || month > 12) {
    return kVolBadMonth;
  }
  if (!PathLengthOk(path, 4, 255)) return kVolBadPath;
  const T_U32 volume = static_cast<T_U32>(year * 100 + month);
  SetPageCache(cache);
  const int rc = OpenFile(path, static_cast<int32_t>(volume));
  if (rc != kVolOk) return rc;
  if (!CheckDataHeader(GetHeader(), volume, stamp, m_ed)) {
    Close();
    return kVolBadHeader;
  }
  // The month start is read from the file rather than computed again, because the stored index
  // offsets are relative to the value written at creation.
  std::memcpy(&m_month_start, GetHeader() + 128, sizeof(m_month_start));

  T_U32 count = 0;
  T_U32 cursor = 0;
  // The record must describe pages the file really has.
  if (!LoadAllocRecord(count, cursor) || count <= m_ed.first_his_page || count > kDataMaxPages ||
      count > PageCount()) {
    Close();
    return kVolBadHeader;
  }
  m_page_count = count;
  // A cursor outside the history area is pulled back into range rather than refused; 0, for
  // example, becomes the first history page.
  m_cursor = std::clamp(cursor, m_ed.first_his_page, count);
  // The hint is not kept in the file, so after each open the first search starts at the beginning
  // of the overflow area.
  m_free_hint = m_ed.dir_home_slots;

  if (preload) {
    alignas(16) uint8_t page[kPageSize];
    const T_U32 dir_end = kDirFirstPage + m_ed.dir_slots / kDirSlotsPerPage;
    const T_U32 end = std::min(kDirFirstPage + kDirPreloadPages, dir_end);
    // Contents and result are both dropped, so a failed read here does not fail the open.
    for (T_U32 p = kDirFirstPage; p < end; ++p) ReadPage(p, page, true);
  }
  return kVolOk;
}

// ---- directory slots ------------------------------------------------------------

bool CVolData::ReadDirSlot(TagDirEntry& out, int32_t slot) {
  if (!IsOpen() || slot < 0 || static_cast<T_U32>(slot) >= m_ed.dir_slots) return false;
  alignas(16) uint8_t page[kPageSize];
  const T_U32 s = static_cast<T_U32>(slot);
  if (ReadPage(kDirFirstPage + s / kDirSlotsPerPage, page, true) != 0) return false;
  std::memcpy(&out, page + (s % kDirSlotsPerPage) * kDirSlotSize, kDirSlotSize);
  return true;
}

// Reads the whole directory page, replaces one slot and writes the page back, which preserves the
// neighbouring entries. If the read fails nothing is written.
bool CVolData::WriteDirSlot(const TagDirEntry& e, int32_t slot) {
  if (!IsOpen() || slot < 0 || static_cast<T_U32>(slot) >= m_ed.dir_slots) return false;
  alignas(16) uint8_t page[kPageSize];
  const T_U32 s = static_cast<T_U32>(slot);
  const T_U32 pg = kDirFirstPage + s / kDirSlotsPerPage;
  if (ReadPage(pg, page, true) != 0) return false;
  std::memcpy(page + (s % kDirSlotsPerPage) * kDirSlotSize, &e, kDirSlotSize);
  return WritePage(pg, page, true) == 0;
}

// Finds an overflow slot whose tagId is 0, scanning forward from the hint. Returns -1 when the
// area is full or a page cannot be read. Nothing marks the slot as taken until the caller writes
// an entry into it.
int32_t CVolData::FindFreeDirSlot() {
  if (!IsOpen() || m_free_hint >= m_ed.dir_slots) return -1;
  const T_U32 start = std::max(m_free_hint, m_ed.dir_home_slots);
  const T_U32 dir_end = kDirFirstPage + m_ed.dir_slots / kDirSlotsPerPage;
  alignas(16) uint8_t page[kPageSize];
  for (T_U32 pg = kDirFirstPage + start / kDirSlotsPerPage; pg < dir_end; ++pg) {
    if (ReadPage(pg, page, true) != 0) return -1;
    for (T_U32 k = 0; k < kDirSlotsPerPage; ++k) {
      const T_U32 slot = (pg - kDirFirstPage) * kDirSlotsPerPage + k;
      // The scan starts at a page boundary, so the first page may also hold home slots. Those must
      // stay reserved for tags that hash to them, even when empty.
      if (slot < m_ed.dir_home_slots) continue;
      uint32_t tag_id;
      std::memcpy(&tag_id, page + k * kDirSlotSize, 4);
      if (tag_id == 0) {
        m_free_hint = slot + 1;
        return static_cast<int32_t>(slot);
      }
    }
  }
  return -1;
}

// A link is either -1, the end of the chain, or an overflow slot. A link into the home area would
// join two hash chains, so it counts as damage.
bool CVolData::NextSlotOk(int32_t next) const {
  return next == -1 || (next >= static_cast<int32_t>(m_ed.dir_home_slots) &&
                        static_cast<T_U32>(next) < m_ed.dir_slots);
}

// Other code uses count as a loop bound over the items array, so an oversized value from disk must
// be stopped here.
bool CVolData::EntryLooksSound(const TagDirEntry& e) const {
  return e.count <= kMaxIndexItems && NextSlotOk(e.next);
}

// Follows the chain from the tag's home slot; with 1000 home slots, tag 2005 starts at slot 5. The
// out and slot results are written only on kFound. Home receives the home slot as soon as it has
// been read, even if the tag is then absent, and StoreEntry uses that to decide where a new entry
// goes.
CVolData::Lookup CVolData::Walk(T_U32 tag_id, TagDirEntry& out, int32_t* slot,
                                TagDirEntry* home) {
  if (tag_id == 0) return Lookup::kAbsent;
  const int32_t h = static_cast<int32_t>(tag_id % m_ed.dir_home_slots);
  TagDirEntry cur;
  if (!ReadDirSlot(cur, h)) return Lookup::kReadError;
  if (home != nullptr) *home = cur;
  if (cur.tagId == 0) return Lookup::kAbsent;

  int32_t cur_slot = h;
  // Brent's cycle check: a chain that comes back to a remembered slot is a
  // loop. The step bound guards what the check would miss.
  int32_t mark = h;
  T_U32 power = 1;
  T_U32 lam = 0;
  // A sound chain has one home slot and at most every overflow slot once, so it needs no more hops
  // than there are overflow slots.
  const T_U32 max_steps = m_ed.dir_slots - m_ed.dir_home_slots;
  for (T_U32 steps = 0;; ++steps) {
    if (cur.tagId == tag_id) {
      if (!EntryLooksSound(cur)) return Lookup::kDamaged;
      out = cur;
      if (slot != nullptr) *slot = cur_slot;
      return Lookup::kFound;
    }
    if (!NextSlotOk(cur.next)) return Lookup::kDamaged;
    if (cur.next == -1) return Lookup::kAbsent;
    if (cur.next == mark || steps >= max_steps) return Lookup::kDamaged;
    cur_slot = cur.next;
    if (!ReadDirSlot(cur, cur_slot)) return Lookup::kReadError;
    if (cur.tagId == 0) return Lookup::kAbsent;
    // The remembered slot moves up after hops 1, 3, 7, 15 and so on. The doubling gaps mean a loop
    // of any length is eventually spanned, using no more memory than one slot number.
    if (++lam == power) {
      mark = cur_slot;
      power <<= 1;
      lam = 0;
    }
  }
}

CVolData::Lookup CVolData::LookupEntry(TagDirEntry& out, T_U32 tag_id, int32_t* slot) {
  return Walk(tag_id, out, slot, nullptr);
}

// Absent, unreadable and damaged all come back as false. Code that creates on absence must use
// LookupEntry, which keeps them apart.
bool CVolData::FindEntry(TagDirEntry& out, T_U32 tag_id) {
  return LookupEntry(out, tag_id, nullptr) == Lookup::kFound;
}

// Updates the tag's entry in place or inserts it at the head of its chain. The caller's next field
// is ignored and overwritten with the link stored on disk. Read errors and damaged chains are
// refused, since inserting then could duplicate a tag or lose part of the chain.
bool CVolData::StoreEntry(TagDirEntry& e) {
  if (e.tagId == 0 || e.count > kMaxIndexItems) return false;
  const int32_t h = static_cast<int32_t>(e.tagId % m_ed.dir_home_slots);
  TagDirEntry home;
  TagDirEntry found;
  int32_t slot = -1;
  switch (Walk(e.tagId, found, &slot, &home)) {
    case Lookup::kFound:
      // The caller's copy may predate a change to the chain, so the link just read from disk wins.
      e.next = found.next;
      return WriteDirSlot(e, slot);
    case Lookup::kAbsent:
      break;
    default:
      return false;
  }
  if (home.tagId == 0) {
    e.next = -1;
    return WriteDirSlot(e, h);
  }
  // The new tag takes its home slot; the earlier holder moves to an overflow
  // slot with its own link. The copy must be on disk before the home slot
  // points at it, or a crash could cut the chain.
  if (!NextSlotOk(home.next)) return false;
  const int32_t f = FindFreeDirSlot();
  if (f < 0) return false;
  if (!WriteDirSlot(home, f)) return false;
  if (!OrderPoint()) return false;
  // If tag A held home slot 5 and was copied to slot 1200, the new tag B is written to slot 5 with
  // next 1200, and the chain reads B, A, then whatever followed A.
  e.next = f;
  return WriteDirSlot(e, h);
}

// ---- history chains ---------------------------------------------------------------

bool CVolData::OrderPoint() {
  // Held writes reach the file first, under the owner's lock, which the
  // sync may let go.
  if (Holding() && !WriteHeldFirst()) return false;
  // With ordered sync off, flushing the held writes is all that is done. Otherwise the sync goes
  // through m_sync when one is set, or directly to this file.
  if (!m_ordered_sync) return true;
  return m_sync != nullptr ? m_sync->OrderSync(*this) : SyncWritten() == 0;
}

bool CVolData::WriteNewHisPage(T_U32 page, T_U32 tag_id, T_U8 type, QelTime first,
                               QelTime last) {
  alignas(16) uint8_t buf[kPageSize];
  BuildNewHisPage(buf, tag_id, type, first, last);
  return WritePage(page, buf, true) == 0;
}

// An empty page has used equal to the header size, so data begins right after the header, and next
// set to kNoPage because page number 0 would read as a link.
void CVolData::BuildNewHisPage(uint8_t* buf, T_U32 tag_id, T_U8 type, QelTime first, QelTime last) {
  std::memset(buf, 0, kPageSize);
  HisPageHeader hdr{};
  hdr.magic = kHisPageMagic;
  hdr.used = kHisHeaderSize;
  hdr.next = kNoPage;
  hdr.tagId = tag_id;
  hdr.firstTime = first;
  hdr.lastTime = last;
  hdr.type = type;
  std::memcpy(buf, &hdr, sizeof(hdr));
}

// Loads the tag's entry, or starts a chain when create is set and the tag is truly absent. The
// time t only sets the first index item; the new page's own header times start at 0.
bool CVolData::GetEntry(TagDirEntry& out, T_U32 tag_id, T_U8 type, bool create, QelTime t) {
  switch (LookupEntry(out, tag_id, nullptr)) {
    case Lookup::kFound:
      return true;
    case Lookup::kAbsent:
      break;
    default:
      // A damaged directory is never papered over with a fresh chain.
      return false;
  }
  if (!create || tag_id == 0) return false;
  const T_U32 p = AllocPage(m_log);
  if (p == kNoPage) return false;
  // The first page goes to disk before the entry that names it.
  if (!WriteNewHisPage(p, tag_id, type, 0, 0) || !OrderPoint()) {
    FreePage(p);
    return false;
  }
  TagDirEntry e = FirstEntry(tag_id, type, p, t);
  if (!StoreEntry(e)) {
    FreePage(p);
    return false;
  }
  out = e;
  return true;
}

TagDirEntry CVolData::FirstEntry(T_U32 tag_id, T_U8 type, T_U32 page, QelTime t) const {
  TagDirEntry e;
  std::memset(&e, 0, sizeof(e));
  e.tagId = tag_id;
  e.firstPage = page;
  e.lastPage = page;
  e.next = -1;
  e.type = type;
  e.count = 1;
  e.items[0] = {page, IndexOffset(t, m_month_start)};
  return e;
}

// Batch form of the creation in GetEntry: all first pages are written, one order point covers
// them, then the entries are stored. Returns the number of chains made; tags that already exist,
// or cannot be looked up, are skipped and not counted.
int CVolData::CreateEntries(const ChainStart* wants, int n) {
  if (!IsOpen() || wants == nullptr || n <= 0) return 0;
  struct Started {
    const ChainStart* want;
    T_U32 page;
  };
  std::vector<Started> started;
  std::unordered_set<T_U32> seen;
  for (int i = 0; i < n; ++i) {
    const ChainStart& w = wants[i];
    // A repeated tag would still look absent here, because entries are stored only later, and
    // would take a second page.
    if (w.tagId == 0 || !seen.insert(w.tagId).second) continue;
    TagDirEntry e;
    if (LookupEntry(e, w.tagId, nullptr) != Lookup::kAbsent) continue;
    const T_U32 p = AllocPage(m_log);
    // Running out of pages ends the gathering, but the chains already started are still completed
    // below.
    if (p == kNoPage) break;
    if (!WriteNewHisPage(p, w.tagId, w.type, 0, 0)) {
      FreePage(p);
      continue;
    }
    started.push_back({&w, p});
  }
  if (started.empty()) return 0;
  // Every first page on disk before any entry names it.
  if (!OrderPoint()) {
    for (const Started& s : started) FreePage(s.page);
    return 0;
  }
  int made = 0;
  for (const Started& s : started) {
    TagDirEntry e = FirstEntry(s.want->tagId, s.want->type, s.page, s.want->first);
    if (StoreEntry(e)) ++made;
    else FreePage(s.page);
  }
  return made;
}

// Adds an empty page at the end of the tag's chain and makes it the entry's last page. The entry
// passed in is the caller's copy and is changed along the way.
bool CVolData::AppendPage(TagDirEntry& e, QelTime t) {
  if (!IsOpen() || e.tagId == 0 || !EntryLooksSound(e) || !IsHisPage(e.lastPage)) return false;
  // The page to link from must be this tag's history page; anything else
  // means the entry is damaged and must not steer a write.
  alignas(16) uint8_t last[kPageSize];
  if (ReadPage(e.lastPage, last, true) != 0) return false;
  HisPageHeader hdr;
  std::memcpy(&hdr, last, sizeof(hdr));
  if (hdr.magic != kHisPageMagic || hdr.tagId != e.tagId) return false;

  const T_U32 p = AllocPage(m_log);
  if (p == kNoPage) return false;
  if (!WriteNewHisPage(p, e.tagId, e.type, t, t) || !OrderPoint()) {
    FreePage(p);
    return false;
  }
  hdr.next = p;
  std::memcpy(last, &hdr, sizeof(hdr));
  if (WritePage(e.lastPage, last, true) != 0) {
    FreePage(p);
    return false;
  }
  // The link before the entry: a crash in between leaves an empty page at
  // the chain's end, never an entry naming a page the chain does not reach.
  if (!OrderPoint()) return false;
  return AddIndexItem(e, p, t, true);
}

bool CVolData::AddIndexItem(T_U32 tag_id, T_U32 page, QelTime t, bool set_last) {
  TagDirEntry e;
  if (LookupEntry(e, tag_id, nullptr) != Lookup::kFound) return false;
  return AddIndexItem(e, page, t, set_last);
}

bool CVolData::AddIndexItem(TagDirEntry& e, T_U32 page, QelTime t, bool set_last) {
  return PutIndexItem(e, page, t, set_last) && StoreEntry(e);
}

// Changes only the entry in memory; the caller must store it. A page dropped from a full index
// stays in the history chain and is merely no longer a direct entry point.
bool CVolData::PutIndexItem(TagDirEntry& e, T_U32 page, QelTime t, bool set_last) const {
  if (e.count > kMaxIndexItems) return false;
  const DirIndexItem item{page, IndexOffset(t, m_month_start)};
  if (e.count < kMaxIndexItems) {
    e.items[e.count++] = item;
  } else {
    // Full: drop the item closest in time to its predecessor, keeping the
    // first and the newest so the index still spans the month.
    int drop = 1;
    int64_t best = INT64_MAX;
    // With room for four items at offsets 0, 100, 110 and 300, the gaps tested are 100 and 10, so
    // 110 is dropped. The first and last positions are never candidates, and on a tie the earlier
    // item goes.
    for (int i = 1; i < kMaxIndexItems - 1; ++i) {
      const int64_t gap = static_cast<int64_t>(AsSigned(e.items[i].offset)) -
                          AsSigned(e.items[i - 1].offset);
      if (gap < best) {
        best = gap;
        drop = i;
      }
    }
    std::memmove(&e.items[drop], &e.items[drop + 1],
                 sizeof(DirIndexItem) * static_cast<size_t>(kMaxIndexItems - 1 - drop));
    e.items[kMaxIndexItems - 1] = item;
  }
  // The new time may lie before existing ones, and GetPageIndex relies on ascending order. The
  // comparison is signed so that times before the month start sort first rather than last.
  std::stable_sort(e.items, e.items + e.count, [](const DirIndexItem& a, const DirIndexItem& b) {
    return AsSigned(a.offset) < AsSigned(b.offset);
  });
  if (set_last) e.lastPage = page;
  return true;
}

bool CVolData::UpdateIndexTime(T_U32 tag_id, T_U32 page, QelTime t) {
  TagDirEntry e;
  if (LookupEntry(e, tag_id, nullptr) != Lookup::kFound || e.count == 0) return false;
  const T_U32 offset = IndexOffset(t, m_month_start);
  for (int i = 0; i < e.count; ++i) {
    if (e.items[i].page != page) continue;
    if (e.items[i].offset == offset) return true;
    e.items[i].offset = offset;
    return StoreEntry(e);
  }
  // A page missing from the index is not an error, since PutIndexItem may have dropped it when the
  // index was full.
  return true;
}

bool CVolData::SetLastPage(T_U32 tag_id, T_U32 page) {
  if (!IsHisPage(page)) return false;
  TagDirEntry e;
  if (LookupEntry(e, tag_id, nullptr) != Lookup::kFound) return false;
  e.lastPage = page;
  return StoreEntry(e);
}

// Lists the indexed pages from the last item at or before t onwards. With items at 10, 20 and 30,
// t = 25 yields 20 and 30, since the page starting at 20 may hold data for 25. A t of 0, or one
// before the first item, yields the whole index. A failed lookup gives an empty list.
int32_t CVolData::GetPageIndex(T_U32 tag_id, PageIndexList& out, QelTime t) {
  out.count = 0;
  TagDirEntry e;
  if (LookupEntry(e, tag_id, nullptr) != Lookup::kFound || e.count == 0) return 0;
  int start = 0;
  if (t != 0) {
    for (int i = 0; i < e.count; ++i) {
      if (IndexTime(e.items[i].offset, m_month_start) <= t) start = i;
    }
  }
  int32_t n = 0;
  for (int i = start; i < e.count; ++i, ++n) {
    out.times[n] = IndexTime(e.items[i].offset, m_month_start);
    out.pages[n] = e.items[i].page;
  }
  out.count = n;
  return n;
}
