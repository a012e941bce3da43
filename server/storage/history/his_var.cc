/*
 * Converts between a page's compressed block of string and blob records and an array of those
 * records in memory. Unpack inflates the block and checks each entry before exposing any record;
 * Pack runs the other way, laying the records out as entries in a raw buffer and deflating them
 * into a page image. Appending and replacing go through the same packing path, so a page is
 * rebuilt whole each time. Unpacking, packing and size probes share that one raw buffer, so each
 * overwrites what the last one left there, while the record array survives packing and probing.
 */
#include "server/storage/history/his_var.h"

#include <algorithm>
#include <cstring>

namespace {

// k: data bytes kept for the record (a STRING keeps its terminating zero),
// rounded up to a multiple of 8.
int32_t VarDataSpan(const CVarVal& rec) {
  // The terminating zero can cost a whole step: 8 data bytes span 8 in a BLOB but 9, rounded to
  // 16, in a STRING.
  int32_t k = rec.length + (rec.type == VT_STRING ? 1 : 0);
  return (k + 7) & ~7;
}

}  // namespace

int32_t VarEntryLen(const CVarVal& rec) {
  const int32_t k = VarDataSpan(rec);
  // A STRING close to the data limit can round past it with its zero, so the entry length is
  // capped.
  return k > kVarDataMax ? kVarEntryMax : kVarEntryMin + k;
}

CHisVarBuf::CHisVarBuf() : m_recs(std::make_unique_for_overwrite<CVarVal[]>(kHisMaxRecords)) {}

CHisVarBuf::~CHisVarBuf() = default;

// Sets only the count: the caller must fill the slots in time order before Pack.
bool CHisVarBuf::SetCount(int n) {
  if (n < 0 || n > kHisMaxRecords) return false;
  m_count = n;
  return true;
}

bool CHisVarBuf::Check(uint32_t tagId) const { return CheckHisHeader(Header(), tagId, false); }

bool CHisVarBuf::Unpack() {
  // Cleared first, and set again only after the last check, so a refused page shows no records.
  m_count = 0;
  m_rawLen = 0;
  const HisPageHeader h = Header();
  if (h.used < kHisHeaderSize || h.used > kHisPageBytes) return false;
  if (h.type != VT_STRING && h.type != VT_BLOB) return false;
  if (h.used == kHisHeaderSize) return true;

  const int32_t out = InflateBlock(h);
  if (out < 0) return false;
  if (out == 0) return h.count == 0;
  // Shorter than one entry head: a valid page without records.
  if (out < static_cast<int32_t>(sizeof(VarEntry))) return true;
  if (out != h.rawLen || h.count <= 0 || h.count > kHisMaxRecords) return false;

  const uint8_t* raw = Raw();
  CVarVal* recs = m_recs.get();
  int32_t pos = 0;
  int n = 0;
  // Fewer than 8 trailing bytes are not an entry and are ignored.
  while (out - pos >= static_cast<int32_t>(sizeof(VarEntry))) {
    VarEntry e;
    std::memcpy(&e, raw + pos, sizeof e);
    if (e.marker != kVarEntryMarker) return false;
    // Bounded, non-zero steps: a damaged length can neither loop nor run
    // past the block or the record.
    if (e.length < static_cast<uint32_t>(kVarEntryMin) ||
        e.length > static_cast<uint32_t>(kVarEntryMax) || (e.length & 7) != 0) {
      return false;
    }
    const int32_t len = static_cast<int32_t>(e.length);
    if (len > out - pos) return false;
    if (n >= h.count) return false;  // more entries than the header counts
    CVarVal& r = recs[n];
    const size_t body = static_cast<size_t>(len) - sizeof(VarEntry);
    std::memcpy(&r, raw + pos + sizeof(VarEntry), body);
    // An entry stores only the front of the record; clearing the rest keeps a slot's earlier,
    // longer record from showing through.
    std::memset(reinterpret_cast<uint8_t*>(&r) + body, 0, sizeof(CVarVal) - body);
    // The entry length must be the one the record's own length implies.
    if (r.length > kVarDataMax || VarEntryLen(r) != len) return false;
    pos += len;
    ++n;
  }
  if (n != h.count) return false;
  m_count = n;
  m_rawLen = out;
  return true;
}

// Lays out the first count records, taking repl in place of record repl_i without changing the
// array. Returns the raw length, or -1 when the limit would be passed.
int32_t CHisVarBuf::BuildRaw(int count, const CVarVal* repl, int repl_i) {
  uint8_t* raw = Raw();
  int32_t pos = 0;
  for (int i = 0; i < count; ++i) {
    const CVarVal& r = (i == repl_i && repl) ? *repl : m_recs[i];
    const int32_t len = VarEntryLen(r);
    if (pos + len > kHisVarRawLimit) return -1;
    const VarEntry e{static_cast<uint32_t>(len), kVarEntryMarker};
    std::memcpy(raw + pos, &e, sizeof e);
    std::memcpy(raw + pos + sizeof e, &r, static_cast<size_t>(len) - sizeof e);
    pos += len;
  }
  return pos;
}

bool CHisVarBuf::PackInto(uint8_t* image, const CVarVal* repl, int repl_i) {
  const HisPageHeader h = Header();
  if (m_count == 0) {
    PutEmptyBlock(image, h);
    return true;
  }
  const int32_t raw_len = BuildRaw(m_count, repl, repl_i);
  if (raw_len < 0) {
    m_rawLen = 0;
    return false;  // refused, not truncated
  }
  // The header's time range comes from the end records, so a replacement at either end must supply
  // its own time.
  const CVarVal& first = (repl && repl_i == 0) ? *repl : m_recs[0];
  const CVarVal& last = (repl && repl_i == m_count - 1) ? *repl : m_recs[m_count - 1];
  return PutBlock(image, h, raw_len, m_count, first.time, last.time);
}

bool CHisVarBuf::Pack() {
  const HisPageHeader h = Header();
  if (h.type != VT_STRING && h.type != VT_BLOB) return false;
  return PackInto(Page(), nullptr, -1);
}

// The result goes to another image, so this page and its records stay as they were;
// InsertVarLocked splits from them when the replacement does not fit.
bool CHisVarBuf::PackReplacing(const CVarVal& rec, int i, uint8_t* out_image) {
  const HisPageHeader h = Header();
  if (out_image == nullptr || out_image == Page()) return false;
  if (h.type != VT_STRING && h.type != VT_BLOB) return false;
  if (i < 0 || i >= m_count) return false;
  return PackInto(out_image, &rec, i);
}

int CHisVarBuf::AppendRecord(const CVarVal& rec) {
  const HisPageHeader h = Header();
  const int32_t k = VarDataSpan(rec);
  const int32_t raw_size = k < 1001 ? k + 24 : 1024;
  // A quick estimate that asks room for half the entry: a 100-byte BLOB spans 104, makes 128 and
  // needs 64 free. Pack below has the final say.
  if (kHisUsedSoft - h.used < raw_size / 2 || m_count >= kHisMaxRecords) return 0;
  // The raw block must stay within its limit, or Pack would have to drop
  // records to fit.
  int32_t raw_len = VarEntryLen(rec);
  for (int i = 0; i < m_count; ++i) raw_len += VarEntryLen(m_recs[i]);
  if (raw_len > kHisVarRawLimit) return 0;
  m_recs[m_count++] = rec;
  if (Pack()) return 1;
  // The record did not fit once packed, so it is taken off again and the caller can go on to a new
  // page.
  --m_count;
  return 0;
}

int32_t CHisVarBuf::PackedSize(int n) {
  n = std::clamp(n, 0, m_count);
  uint8_t* raw = Raw();
  int32_t pos = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t len = VarEntryLen(m_recs[i]);
    if (pos + len > kHisRawCap) break;
    const VarEntry e{static_cast<uint32_t>(len), kVarEntryMarker};
    std::memcpy(raw + pos, &e, sizeof e);
    std::memcpy(raw + pos + sizeof e, &m_recs[i], static_cast<size_t>(len) - sizeof e);
    pos += len;
  }
  m_rawLen = pos;
  const int32_t out = DeflateRaw(pos);
  return out < 0 ? 0 : out;
}

// Returns how many leading records stay in the first page, by a binary search on their packed size
// with at most four probes. With 10 records it tries 4; if that is too small, 7; if that is too
// large, 5. It can return 0, which PackHalves raises to 1.
int CHisVarBuf::SplitPoint() {
  int hi = m_count - 1;
  int lo = 0;
  int mid = hi / 2;
  int32_t size = PackedSize(mid);
  m_splitProbes = 1;
  if (mid >= hi) return mid;
  for (int probe = 0; probe < 3 && (size < kVarSplitLow || size > kVarSplitHigh); ++probe) {
    if (size < kVarSplitLow) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    mid = (lo + hi) / 2;
    size = PackedSize(mid);
    ++m_splitProbes;
    if (mid >= hi) break;
  }
  return mid;
}

HisRead LocateVarHisPage(CVolData& vol, CHisVarBuf& buf, uint32_t tagId, QelTime t, HisPageLoc& out) {
  // The search reads pages into buf's page area, so records unpacked earlier no longer match it:
  // call Check and Unpack again before using them.
  return LocateChainPage(vol, tagId, t, false, buf.Page(), out);
}
