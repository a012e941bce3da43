#include "server/storage/history/his_page.h"

#include "server/storage/volume/vol_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

int HisValueWidth(uint8_t type) {
  switch (type) {
    case VT_DIGITAL: return 1;
    case VT_INT32:
    case VT_FLOAT32: return 4;
    case VT_INT64:
    case VT_FLOAT64: return 8;
    default: return 0;
  }
}

// ---- CHisBlockBuf ----------------------------------------------------------------

CHisBlockBuf::CHisBlockBuf()
    : m_page(std::make_unique<uint8_t[]>(kHisPageBytes)),
      m_raw(std::make_unique_for_overwrite<uint8_t[]>(kHisRawCap)),
      m_packed(std::make_unique_for_overwrite<uint8_t[]>(kLzoOutCap)),
      m_wrkmem(std::make_unique_for_overwrite<uint64_t[]>((LzoWorkMemSize() + 7) / 8)) {
  LzoReady();
}

CHisBlockBuf::~CHisBlockBuf() = default;

HisPageHeader CHisBlockBuf::Header() const {
  HisPageHeader h;
  std::memcpy(&h, m_page.get(), sizeof h);
  return h;
}

void CHisBlockBuf::SetHeader(const HisPageHeader& h) { std::memcpy(m_page.get(), &h, sizeof h); }

void CHisBlockBuf::InitPage(uint32_t tagId, uint8_t type) {
  std::memset(m_page.get(), 0, kHisPageBytes);
  HisPageHeader h{};
  h.magic = kHisPageMagic;
  h.used = kHisHeaderSize;
  h.next = kNoPage;
  h.tagId = tagId;
  h.type = type;
  SetHeader(h);
}

int32_t CHisBlockBuf::InflateBlock(const HisPageHeader& h) {
  return LzoDecompress(m_page.get() + kHisHeaderSize, h.used - kHisHeaderSize, m_raw.get(),
                       kHisRawCap);
}

int32_t CHisBlockBuf::DeflateRaw(int32_t len) {
  return LzoCompress(m_raw.get(), len, m_packed.get(), m_wrkmem.get());
}

void CHisBlockBuf::PutEmptyBlock(uint8_t* image, HisPageHeader h) {
  // No block at all: an empty page reads back as empty.
  h.used = kHisHeaderSize;
  h.count = 0;
  h.rawLen = 0;
  m_rawLen = 0;
  m_lzoLen = 0;
  std::memcpy(image, &h, sizeof h);
  std::memset(image + kHisHeaderSize, 0, kHisBlockMax);
}

bool CHisBlockBuf::PutBlock(uint8_t* image, HisPageHeader h, int32_t raw_len, int count,
                            QelTime first, QelTime last) {
  const int32_t out = DeflateRaw(raw_len);
  m_rawLen = raw_len;
  m_lzoLen = out < 0 ? 0 : out;
  if (out <= 0 || out > kHisBlockMax) return false;

  h.used = kHisHeaderSize + out;
  h.count = static_cast<int16_t>(count);
  h.firstTime = first;
  h.lastTime = last;
  h.rawLen = raw_len;
  std::memcpy(image, &h, sizeof h);
  std::memcpy(image + kHisHeaderSize, m_packed.get(), static_cast<size_t>(out));
  std::memset(image + kHisHeaderSize + out, 0, static_cast<size_t>(kHisBlockMax - out));
  return true;
}

namespace {

// Decodes the sample codes of a numeric raw block whose values are W bytes
// wide into `a`: the number of samples, or -1 when the block is damaged (a
// code that runs past the block, or more codes than `limit`). The width is
// a template argument so that the value copy is a fixed-size move and not a
// library call per sample: a page of noisy FLOAT64 samples decodes in a
// third of the time.
template <int W>
int DecodeSamples(const uint8_t* raw, int32_t len, int limit, QelTime first, uint8_t type, CBaseVal* a) {
  // Unsigned steps: a damaged firstTime must not overflow a signed add.
  uint64_t time = static_cast<uint64_t>(first);
  int32_t pos = 0;
  int n = 0;
  while (pos < len) {
    if (n >= limit) return -1;
    const uint8_t ctl = raw[pos];
    const int extra = (ctl >> 5) & 3;
    const int has_q = ctl >> 7;
    if (1 + has_q + extra + W > len - pos) return -1;
    ++pos;
    const uint8_t quality = has_q != 0 ? raw[pos] : 0;
    pos += has_q;
    uint32_t delta = ctl & 0x1F;
    for (int b = 0; b < extra; ++b) delta |= static_cast<uint32_t>(raw[pos + b]) << (5 + 8 * b);
    pos += extra;
    time += delta;
    CBaseVal& s = a[n++];
    s.time = static_cast<QelTime>(time);
    s.value.i64 = 0;
    std::memcpy(s.value.raw, raw + pos, W);
    pos += W;
    s.type = type;
    s.quality = quality;
    s.status = 0;
    s.reserved1 = 0;
    s.reserved2 = 0;
  }
  return n;
}

}  // namespace

// ---- CHisPageBuf ----------------------------------------------------------------

CHisPageBuf::CHisPageBuf()
    : m_samples(std::make_unique_for_overwrite<CBaseVal[]>(kHisMaxSamples)),
      m_ends(std::make_unique_for_overwrite<int32_t[]>(kHisMaxSamples)),
      m_trial(std::make_unique<uint8_t[]>(kHisPageBytes)),
      m_best(std::make_unique<uint8_t[]>(kHisPageBytes)) {}

CHisPageBuf::~CHisPageBuf() = default;

bool CHisPageBuf::SetCount(int n) {
  if (n < 0 || n > kHisMaxSamples) return false;
  m_count = n;
  m_codedCount = -1;
  return true;
}

bool CHisPageBuf::InsertSample(int i, const CBaseVal& s) {
  if (i < 0 || i > m_count || m_count >= kHisMaxSamples) return false;
  m_codedCount = -1;
  CBaseVal* a = m_samples.get();
  std::memmove(a + i + 1, a + i, sizeof(CBaseVal) * static_cast<size_t>(m_count - i));
  a[i] = s;
  ++m_count;
  return true;
}

bool CheckHisHeader(const HisPageHeader& h, uint32_t tagId, bool numeric) {
  if (h.magic != kHisPageMagic || h.used < kHisHeaderSize || h.used > kHisPageBytes ||
      h.tagId != tagId) {
    return false;
  }
  return numeric ? (h.type >= VT_DIGITAL && h.type <= VT_FLOAT64)
                 : (h.type == VT_STRING || h.type == VT_BLOB);
}

bool CHisPageBuf::Check(uint32_t tagId) const { return CheckHisHeader(Header(), tagId, true); }

bool CHisPageBuf::Unpack() {
  m_count = 0;
  m_rawLen = 0;
  m_codedCount = 0;
  m_codedLen = 0;
  const HisPageHeader h = Header();
  const int width = HisValueWidth(h.type);
  if (h.used < kHisHeaderSize || h.used > kHisPageBytes || width == 0) return false;
  if (h.used == kHisHeaderSize) return true;

  const int32_t out = InflateBlock(h);
  if (out < 0) return false;
  // An empty block only belongs to a page that claims no samples.
  if (out == 0) return h.count == 0;
  // The header describes the block it was packed with; a mismatch is damage.
  if (out != h.rawLen || h.count <= 0 || h.count > kHisMaxSamples) return false;

  const uint8_t* raw = Raw();
  CBaseVal* a = m_samples.get();
  int n;
  switch (width) {
    case 1: n = DecodeSamples<1>(raw, out, h.count, h.firstTime, h.type, a); break;
    case 4: n = DecodeSamples<4>(raw, out, h.count, h.firstTime, h.type, a); break;
    default: n = DecodeSamples<8>(raw, out, h.count, h.firstTime, h.type, a); break;
  }
  if (n != h.count) return false;
  m_count = n;
  m_rawLen = out;
  // The block's codes are what Pack would write for these samples when the
  // first one starts at firstTime (the first delta 0); only then can an
  // append keep them and code just the new samples behind them.
  if (a[0].time == h.firstTime) {
    m_codedCount = n;
    m_codedLen = out;
    m_codedType = h.type;
  }
  return true;
}

bool CHisPageBuf::Pack() {
  if (m_codedCount > 0 && m_codedCount <= m_count && m_codedLen <= kHisNumRawLimit &&
      m_codedType == Header().type)
    return PackFrom(m_codedCount, m_codedLen);
  return PackFrom(0, 0);
}

bool CHisPageBuf::PackFrom(int from, int32_t from_len) {
  HisPageHeader h = Header();
  const int width = HisValueWidth(h.type);
  if (width == 0) return false;

  if (m_count == 0) {
    PutEmptyBlock(Page(), h);
    m_codedCount = 0;
    m_codedLen = 0;
    return true;
  }

  // The raw area from `from_len` on is rewritten from here on; the codes
  // before it stay valid whatever happens below.
  m_rawLen = 0;
  if (from == 0) {
    m_codedCount = 0;
    m_codedLen = 0;
  }
  // Refuse rather than drop the samples that would not fit.
  int32_t pos = from_len;
  if (CodeRange(from, m_count, pos, kHisNumRawLimit, nullptr) != m_count) return false;

  const CBaseVal* a = m_samples.get();
  if (!PutBlock(Page(), h, pos, m_count, a[0].time, a[m_count - 1].time)) return false;
  m_codedCount = m_count;
  m_codedLen = pos;
  m_codedType = h.type;
  return true;
}

int CHisPageBuf::CodeRange(int from, int to, int32_t& len, int32_t raw_limit, int32_t* ends) {
  const int width = HisValueWidth(Header().type);
  const CBaseVal* a = m_samples.get();
  uint8_t* raw = Raw();
  int32_t pos = len;
  uint32_t prev_low = static_cast<uint32_t>(a[from > 0 ? from - 1 : 0].time);
  int i = from;
  for (; i < to; ++i) {
    const CBaseVal& s = a[i];
    const uint32_t low = static_cast<uint32_t>(s.time);
    const uint32_t delta = low - prev_low;  // first sample: 0
    if (delta >= kHisDeltaLimit) break;
    const int extra = delta < 32 ? 0 : delta < 8192 ? 1 : delta < 2097152 ? 2 : 3;
    // Each code is at most 13 bytes and the limit is below the raw area's
    // size, so the raw area (131072) cannot overflow.
    if (pos + 1 + (s.quality != 0 ? 1 : 0) + extra + width > raw_limit) break;
    prev_low = low;
    uint8_t ctl = static_cast<uint8_t>((delta & 0x1F) | (extra << 5));
    if (s.quality != 0) ctl |= 0x80;
    raw[pos++] = ctl;
    if (s.quality != 0) raw[pos++] = s.quality;
    for (int b = 0; b < extra; ++b) raw[pos++] = static_cast<uint8_t>(delta >> (5 + 8 * b));
    std::memcpy(raw + pos, s.value.raw, static_cast<size_t>(width));
    pos += width;
    if (ends != nullptr) ends[i - from] = pos;
  }
  len = pos;
  return i;
}

int CHisPageBuf::Room() const { return HisRoomOf(Header()); }

namespace {

// The bytes Room() counts for one sample of a page type: its longest code.
int RoomWidth(uint8_t type) {
  switch (type) {
    case VT_DIGITAL: return 6;
    case VT_INT32:
    case VT_FLOAT32: return 9;
    case VT_INT64:
    case VT_FLOAT64: return 13;
    default: return 5;
  }
}

}  // namespace

int HisRoomOf(const HisPageHeader& h) {
  // 64-bit terms: the header may come from a damaged page, and its fields
  // anywhere in their range; the least of the three fits an int.
  const int64_t w = RoomWidth(h.type);
  const int64_t by_page = (int64_t{kHisUsedSoft} - h.used) / w;
  const int64_t by_raw = (int64_t{kHisNumRawSoft} - h.rawLen) / w;
  const int64_t by_count = int64_t{kHisMaxSamples} - h.count;
  return static_cast<int>(std::min({by_page, by_raw, by_count}));
}

int CHisPageBuf::FindInsert(QelTime t, bool& found) const {
  found = false;
  const CBaseVal* a = m_samples.get();
  const CBaseVal* it = std::lower_bound(a, a + m_count, t, [](const CBaseVal& s, QelTime v) {
    return s.time < v;
  });
  const int idx = static_cast<int>(it - a);
  if (idx < m_count && a[idx].time == t) found = true;
  return idx;
}

bool CHisPageBuf::LastSample(CBaseVal& out) const {
  if (m_count <= 0) return false;
  out = m_samples[m_count - 1];
  return true;
}

int CHisPageBuf::AppendSamples(const CBaseVal* s, int n, int* appended) {
  if (appended) *appended = 0;
  const int k = std::min(Room(), kHisMaxSamples - m_count);
  if (k <= 0 || n <= 0 || s == nullptr) return 0;
  n = std::min(n, k);
  const int before = m_count;
  const bool had_last = before > 0;
  const QelTime last_before = had_last ? m_samples[before - 1].time : 0;

  // Appends the first `m` offered samples onto the state before the call;
  // a sample not later than the page's last is skipped.
  auto apply = [&](int m) {
    m_count = before;
    bool have = had_last;
    QelTime last = last_before;
    for (int i = 0; i < m; ++i) {
      if (have && s[i].time <= last) continue;
      m_samples[m_count++] = s[i];
      last = s[i].time;
      have = true;
    }
  };

  apply(n);
  if (Pack()) {
    if (appended) *appended = m_count - before;
    return n;
  }
  // Too much for the page: try with the first half of the offer. The result
  // always says exactly which offered samples are in, so none are lost.
  const int half = n / 2;
  if (half > 0) {
    apply(half);
    if (Pack()) {
      if (appended) *appended = m_count - before;
      return half;
    }
  }
  m_count = before;
  return 0;
}

int CHisPageBuf::AppendRun(const CBaseVal* s, int n, int* appended, double& ratio) {
  if (appended) *appended = 0;
  if (s == nullptr || n <= 0) return 0;
  const HisPageHeader h = Header();
  const int width = HisValueWidth(h.type);
  if (width == 0 || std::min(Room(), kHisMaxSamples - m_count) <= 0) return 0;
  const int before = m_count;
  const int32_t raw_at_entry = m_rawLen;
  const int32_t lzo_at_entry = m_lzoLen;
  CBaseVal* a = m_samples.get();

  // The codes of the samples already on the page lead the raw area.
  int32_t base_len = 0;
  if (before > 0) {
    if (m_codedCount == before && m_codedType == h.type) {
      base_len = m_codedLen;
    } else {
      if (CodeRange(0, before, base_len, kHisNumRawLimit, nullptr) != before) return 0;
      m_codedCount = before;
      m_codedLen = base_len;
      m_codedType = h.type;
    }
  }

  int skip = 0;
  if (before > 0)
    while (skip < n && s[skip].time <= a[before - 1].time) ++skip;
  // Candidate j (0-based) is s[skip + j] at a[before + j]; they are copied
  // and coded as far as a guess needs them. `avail` shrinks to where the
  // run's order breaks or the codes reach the raw limit.
  int avail = std::min(n - skip, kHisMaxSamples - before);
  int coded = 0;
  int32_t coded_len = base_len;
  int32_t* const ends = m_ends.get();
  auto grow = [&](int k) {
    int j = coded;
    for (; j < k; ++j) {
      const CBaseVal& v = s[skip + j];
      if (before + j > 0 && v.time <= a[before + j - 1].time) {
        avail = j;
        break;
      }
      a[before + j] = v;
    }
    const int done = CodeRange(before + coded, before + j, coded_len, kHisNumRawSoft, ends + coded) - before;
    if (done < j) avail = done;
    coded = done;
  };
  // How many candidates have their codes end at or below `raw` bytes.
  auto within = [&](int64_t raw) {
    while (coded < avail && (coded == 0 || ends[coded - 1] <= raw)) {
      const int32_t have = coded > 0 ? ends[coded - 1] : base_len;
      const int64_t per = coded > 0 ? std::max<int64_t>(1, (have - base_len) / coded) : width + 1;
      const int64_t more = std::max<int64_t>(16, (raw - have) / per + 16);
      grow(static_cast<int>(std::min<int64_t>(avail, coded + more)));
    }
    return static_cast<int>(std::upper_bound(ends, ends + coded, raw) - ends);
  };

  // A page is full when its room (Room()) is down to nothing: its packed
  // block ends within one sample's worst-case code (`step`) of the limit.
  // The guesses aim at the middle of that window.
  constexpr int32_t kFull = kHisUsedSoft - kHisHeaderSize;
  const int32_t full_from = kFull - RoomWidth(h.type) + 1;
  const double aim = kFull - RoomWidth(h.type) / 2.0;
  // Largest count known to fit (lo) and smallest known not to (hi), with
  // their packed sizes.
  int lo = 0;
  int hi = kHisMaxSamples + 1;
  int32_t lo_out = 0;
  int32_t hi_out = 0;
  double r = ratio;
  if (!(r > 0)) r = h.rawLen > 0 && h.used > kHisHeaderSize ? double(h.used - kHisHeaderSize) / h.rawLen : 0.5;
  int last_k = 0;
  int32_t last_raw = base_len;
  int32_t last_out = h.used > kHisHeaderSize ? h.used - kHisHeaderSize : 0;
  for (int tries = 0; tries < 24; ++tries) {
    int k;
    if (tries >= 6) {
      // The guesses keep missing: halve the gap.
      within(std::numeric_limits<int32_t>::max() / 2);
      k = lo + (std::min(hi, avail + 1) - lo) / 2;
    } else if (lo > 0 && hi <= kHisMaxSamples && hi_out > lo_out) {
      // Between a count that fits and one that does not: along the line.
      k = lo + static_cast<int>((aim - lo_out) * (hi - lo) / (hi_out - lo_out));
    } else {
      // From the last pack on (the page as it was at first) by the ratio.
      k = within(last_raw + static_cast<int64_t>((aim - last_out) / r));
      if (last_k > 0 && k == last_k) k += aim > last_out ? 1 : -1;
    }
    k = std::max(k, lo + 1);
    if (k > coded) grow(std::min(k, avail));
    k = std::min({k, hi - 1, avail, coded});
    if (k <= lo) break;
    const int32_t raw_len = ends[k - 1];
    m_count = before + k;
    const bool put = PutBlock(m_trial.get(), h, raw_len, before + k, a[0].time, a[before + k - 1].time);
    const int32_t out = m_lzoLen;
    if (out > 0 && raw_len > 0) r = double(out) / raw_len;
    last_k = k;
    last_raw = raw_len;
    last_out = out;
    if (put && out <= kFull) {
      lo = k;
      lo_out = out;
      std::swap(m_trial, m_best);
      if (out >= full_from || k >= avail) break;
    } else {
      hi = k;
      hi_out = out > 0 ? out : kHisBlockMax + 1;
    }
  }
  if (lo == 0) {
    m_count = before;
    m_rawLen = raw_at_entry;
    m_lzoLen = lzo_at_entry;
    return skip;
  }
  std::memcpy(Page(), m_best.get(), kHisPageBytes);
  m_count = before + lo;
  m_codedCount = m_count;
  m_codedLen = ends[lo - 1];
  m_codedType = h.type;
  m_rawLen = m_codedLen;
  m_lzoLen = lo_out;
  ratio = double(lo_out) / m_codedLen;
  if (appended) *appended = lo;
  return skip + lo;
}

bool CHisPageBuf::ValueInPage(QelTime t, CBaseVal& prev, CBaseVal& out) const {
  if (m_count <= 0) return false;
  const CBaseVal* a = m_samples.get();
  if (t < a[0].time) {
    if (prev.time == 0) return false;
    return InterpolateAt(t, prev, a[0], out);
  }
  if (t > a[m_count - 1].time) {
    prev = a[m_count - 1];
    return false;
  }
  bool found = false;
  const int i = FindInsert(t, found);
  if (found) {
    out = a[i];
    return true;
  }
  // a[0].time < t < a[last].time, so 0 < i < m_count.
  return InterpolateAt(t, a[i - 1], a[i], out);
}

// ---- chains in a data volume ------------------------------------------------------

uint32_t MaxChainSteps(const CVolData& vol) {
  const uint32_t count = vol.GetAllocPageCount();
  const uint32_t first = vol.FirstHisPage();
  return count > first ? count - first : 0;
}

bool ChainContinues(const CVolData& vol, uint32_t next) {
  return next != kNoPage && next >= vol.FirstHisPage();
}

HisRead LocateChainPage(CVolData& vol, uint32_t tagId, QelTime t, bool numeric, uint8_t* image,
                        HisPageLoc& out) {
  out = HisPageLoc{};
  if (!HisTimeOk(t)) return kHisBadTime;
  PageIndexList index;
  if (vol.GetPageIndex(tagId, index, t) <= 0) return kHisNoData;

  uint32_t page = index.pages[0];
  const uint32_t max_steps = MaxChainSteps(vol);
  uint32_t steps = 0;
  while (ChainContinues(vol, page)) {
    // A page beyond the file or a chain longer than the volume is damage.
    if (!vol.IsHisPage(page) || ++steps > max_steps) return kHisNoData;
    if (vol.ReadPage(page, image, true) != 0) return kHisNoData;
    HisPageHeader h;
    std::memcpy(&h, image, sizeof h);
    if (!CheckHisHeader(h, tagId, numeric)) return kHisNoData;
    out.page = page;
    out.count = h.count;
    out.room = numeric ? HisRoomOf(h) : 0;
    out.next = h.next;
    out.firstTime = h.firstTime;
    out.lastTime = h.lastTime;
    if (h.lastTime >= t) break;
    page = h.next;
  }
  return kHisOk;
}

HisRead LocateHisPage(CVolData& vol, CHisPageBuf& buf, uint32_t tagId, QelTime t, HisPageLoc& out) {
  return LocateChainPage(vol, tagId, t, true, buf.Page(), out);
}

bool LastSampleOfHisPage(CVolData& vol, CHisPageBuf& buf, uint32_t page, uint32_t tagId,
                         CBaseVal& out) {
  if (!vol.IsHisPage(page)) return false;
  if (vol.ReadPage(page, buf.Page(), true) != 0) return false;
  if (!buf.Check(tagId) || !buf.Unpack()) return false;
  return buf.LastSample(out);
}

uint32_t ChainEnd(CVolData& vol, uint32_t tag_id, uint32_t last, uint8_t* image, bool numeric) {
  const uint32_t max_steps = MaxChainSteps(vol);
  uint32_t page = last;
  for (uint32_t steps = 0;; ++steps) {
    if (!vol.IsHisPage(page) || steps > max_steps) return kNoPage;
    if (vol.ReadPage(page, image, true) != 0) return kNoPage;
    HisPageHeader h;
    std::memcpy(&h, image, sizeof h);
    if (!CheckHisHeader(h, tag_id, numeric)) return kNoPage;
    if (!ChainContinues(vol, h.next)) return page;
    page = h.next;
  }
}

uint32_t TailPage(CVolData& vol, TagDirEntry& e, uint8_t* image, bool numeric) {
  const uint32_t tail = ChainEnd(vol, e.tagId, e.lastPage, image, numeric);
  if (tail != kNoPage && tail != e.lastPage) {
    e.lastPage = tail;
    vol.StoreEntry(e);  // a failure is repaired again next time
  }
  return tail;
}
