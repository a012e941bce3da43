/*
 * Holds one history page of string or blob records and converts it between its stored image and an
 * array of records. On disk a header is followed by one LZO block; unpacked, that block is a row
 * of entries, each an 8-byte-aligned head plus the used front part of a record. A page is read
 * into the image, checked and unpacked, and changes go back through packing, which rewrites header
 * and block together. The raw and packed buffers are scratch shared by unpacking, packing and size
 * probes, so their content lasts until the next such call.
 */
#include "server/storage/his_var.h"

#include <algorithm>
#include <cstring>

namespace {

// k: data bytes kept for the record (a STRING keeps its terminating zero),
// rounded up to a multiple of 8.
int32_t VarDataSpan(const CVarVal& rec) {
  // A string of 3 bytes needs 4 with its zero and takes 8; one of 8 bytes needs 9 and takes 16,
  // while a blob of 8 stays at 8.
  int32_t k = rec.length + (rec.type == VT_STRING ? 1 : 0);
  return (k + 7) & ~7;
}

}  // namespace

// Rounding can carry the span past kVarDataMax, and the entry then takes the full size. Unpack
// recomputes this length for stored entries, so changing the formula makes existing pages
// unreadable.
int32_t VarEntryLen(const CVarVal& rec) {
  const int32_t k = VarDataSpan(rec);
  return k > kVarDataMax ? kVarEntryMax : kVarEntryMin + k;
}

// The page image starts zeroed, so Header reads defined bytes before a page is loaded; the scratch
// buffers are left unset because they are written before use. The work memory is counted in 64-bit
// words, rounded up, to give it their alignment.
CHisVarBuf::CHisVarBuf()
    : m_page(std::make_unique<uint8_t[]>(kHisPageBytes)),
      m_recs(std::make_unique_for_overwrite<CVarVal[]>(kHisMaxRecords)),
      m_raw(std::make_unique_for_overwrite<uint8_t[]>(kHisRawCap)),
      m_packed(std::make_unique_for_overwrite<uint8_t[]>(kLzoOutCap)),
      m_wrkmem(std::make_unique_for_overwrite<uint64_t[]>((LzoWorkMemSize() + 7) / 8)) {
  LzoReady();
}

CHisVarBuf::~CHisVarBuf() = default;

// The page image and its header stay as they are.
void CHisVarBuf::Clear() {
  m_count = 0;
  m_rawLen = 0;
  m_lzoLen = 0;
}

HisPageHeader CHisVarBuf::Header() const {
  HisPageHeader h;
  std::memcpy(&h, m_page.get(), sizeof h);
  return h;
}

void CHisVarBuf::SetHeader(const HisPageHeader& h) { std::memcpy(m_page.get(), &h, sizeof h); }

// Resets the image alone: records already decoded stay until Clear or SetCount.
void CHisVarBuf::InitPage(uint32_t tagId, uint8_t type) {
  std::memset(m_page.get(), 0, kHisPageBytes);
  HisPageHeader h{};
  h.magic = kHisPageMagic;
  h.used = kHisHeaderSize;
  h.next = kNoPage;
  h.tagId = tagId;
  h.type = type;
  SetHeader(h);
}

// FindFloor searches by halving, so the records counted here must be in ascending time order.
bool CHisVarBuf::SetCount(int n) {
  if (n < 0 || n > kHisMaxRecords) return false;
  m_count = n;
  return true;
}

bool CHisVarBuf::Check(uint32_t tagId) const { return CheckHisHeader(Header(), tagId, false); }

// The count is set at the very end, so a failure at any step leaves the buffer with no records.
bool CHisVarBuf::Unpack() {
  m_count = 0;
  m_rawLen = 0;
  const HisPageHeader h = Header();
  if (h.used < kHisHeaderSize || h.used > kHisPageBytes) return false;
  if (h.type != VT_STRING && h.type != VT_BLOB) return false;
  if (h.used == kHisHeaderSize) return true;

  const int32_t out = LzoDecompress(m_page.get() + kHisHeaderSize, h.used - kHisHeaderSize,
                                    m_raw.get(), kHisRawCap);
  if (out < 0) return false;
  if (out == 0) return h.count == 0;
  // Shorter than one entry head: a valid page without records.
  if (out < static_cast<int32_t>(sizeof(VarEntry))) return true;
  if (out != h.rawLen || h.count <= 0 || h.count > kHisMaxRecords) return false;

  const uint8_t* raw = m_raw.get();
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
    // h.count was checked against kHisMaxRecords, so this also keeps recs[n] inside the array.
    if (n >= h.count) return false;  // more entries than the header counts
    CVarVal& r = recs[n];
    const size_t body = static_cast<size_t>(len) - sizeof(VarEntry);
    std::memcpy(&r, raw + pos + sizeof(VarEntry), body);
    // Clears what an earlier page left behind the copied part of this record.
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

// Lays out the entries with repl standing in for record repl_i, so a change can be tried without
// altering m_recs. Returns -1 when the block would pass the limit.
int32_t CHisVarBuf::BuildRaw(int count, const CVarVal* repl, int repl_i) {
  uint8_t* raw = m_raw.get();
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

// The image is written after compression has succeeded, so a refusal leaves it untouched, also
// when it is the buffer's own page.
bool CHisVarBuf::PackInto(uint8_t* image, const CVarVal* repl, int repl_i) {
  HisPageHeader h = Header();
  if (m_count == 0) {
    // No block at all: an empty page reads back as empty.
    m_rawLen = 0;
    m_lzoLen = 0;
    h.used = kHisHeaderSize;
    h.count = 0;
    h.rawLen = 0;
    std::memcpy(image, &h, sizeof h);
    std::memset(image + kHisHeaderSize, 0, kHisBlockMax);
    return true;
  }
  const int32_t raw_len = BuildRaw(m_count, repl, repl_i);
  m_rawLen = raw_len < 0 ? 0 : raw_len;
  if (raw_len < 0) return false;  // refused, not truncated
  const int32_t out = LzoCompress(m_raw.get(), raw_len, m_packed.get(), m_wrkmem.get());
  m_lzoLen = out < 0 ? 0 : out;
  if (out <= 0 || out > kHisBlockMax) return false;

  // The header times must come from the replacement when it is the first or last record.
  const CVarVal& first = (repl && repl_i == 0) ? *repl : m_recs[0];
  const CVarVal& last = (repl && repl_i == m_count - 1) ? *repl : m_recs[m_count - 1];
  h.used = kHisHeaderSize + out;
  h.count = static_cast<int16_t>(m_count);
  h.firstTime = first.time;
  h.lastTime = last.time;
  h.rawLen = raw_len;
  std::memcpy(image, &h, sizeof h);
  std::memcpy(image + kHisHeaderSize, m_packed.get(), static_cast<size_t>(out));
  std::memset(image + kHisHeaderSize + out, 0, static_cast<size_t>(kHisBlockMax - out));
  return true;
}

bool CHisVarBuf::Pack() {
  const HisPageHeader h = Header();
  if (h.type != VT_STRING && h.type != VT_BLOB) return false;
  return PackInto(m_page.get(), nullptr, -1);
}

// Writes to a separate image, leaving the own page and records unchanged; out_image needs room for
// the header plus kHisBlockMax bytes.
bool CHisVarBuf::PackReplacing(const CVarVal& rec, int i, uint8_t* out_image) {
  const HisPageHeader h = Header();
  if (out_image == nullptr || out_image == m_page.get()) return false;
  if (h.type != VT_STRING && h.type != VT_BLOB) return false;
  if (i < 0 || i >= m_count) return false;
  return PackInto(out_image, &rec, i);
}

// Returns 1 when stored, 0 when the page cannot take the record. Order is not checked, so rec must
// not be earlier than the last record.
int CHisVarBuf::AppendRecord(const CVarVal& rec) {
  const HisPageHeader h = Header();
  const int32_t k = VarDataSpan(rec);
  const int32_t raw_size = k < 1001 ? k + 24 : 1024;
  // Half the raw size is a guess at the packed size: a span of 104 asks for 64 free bytes.
  if (kHisUsedSoft - h.used < raw_size / 2 || m_count >= kHisMaxRecords) return 0;
  // The raw block must stay within its limit, or Pack would have to drop
  // records to fit.
  int32_t raw_len = VarEntryLen(rec);
  for (int i = 0; i < m_count; ++i) raw_len += VarEntryLen(m_recs[i]);
  if (raw_len > kHisVarRawLimit) return 0;
  m_recs[m_count++] = rec;
  if (Pack()) return 1;
  // A failed Pack left the page alone, so dropping the count undoes the append.
  --m_count;
  return 0;
}

// Compresses the first n records just to measure them; the page is not touched, but the scratch
// buffers are overwritten.
int32_t CHisVarBuf::PackedSize(int n) {
  n = std::clamp(n, 0, m_count);
  uint8_t* raw = m_raw.get();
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
  const int32_t out = LzoCompress(raw, pos, m_packed.get(), m_wrkmem.get());
  return out < 0 ? 0 : out;
}

// With times 10, 20, 20, 30 and t = 20 the bound is 3 and the result 2. An empty page or a t
// before the first record also gives 0, so callers must compare the time.
int CHisVarBuf::FindFloor(QelTime t) const {
  const CVarVal* a = m_recs.get();
  const CVarVal* it = std::upper_bound(a, a + m_count, t, [](QelTime v, const CVarVal& r) {
    return v < r.time;
  });
  const int idx = static_cast<int>(it - a);
  return idx == 0 ? 0 : idx - 1;
}

// Halves toward a front part whose packed size lies between the two bounds, with at most four
// compressions. For 100 records it tries 49, then 74 if that was too small or 24 if too large.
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

// The page goes into buf's image, so its records do not match until Unpack is called.
int LocateVarHisPage(CVolData& vol, CHisVarBuf& buf, uint32_t tagId, QelTime t, HisPageLoc& out) {
  return LocateChainPage(vol, tagId, t, false, buf.Page(), out);
}
