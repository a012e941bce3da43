/*
 * Keeps a table of record pages ordered by their first time and writes changed parts of it to a
 * sink. Entries form a chain through next that starts at entry 1; link 0 ends it, and a first time
 * of 0 marks a free entry. The small sorted directory only supplies starting points for walks
 * along the chain, so it may be incomplete. Changes collect the touched entries in Notes, whose
 * table pages are then written, together with pages left over from failed writes. When the table's
 * bytes have been filled from outside, Rebuild must run before other calls, since it derives the
 * live count, the cursor and the directory.
 */
#include "server/storage/soe/soe_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- SoeDirectory --------------------------------------------------------------

int SoeDirectory::LowerBound(int64_t t) const {
  // Finds the first pair whose time is not below t, or m_count if there is none. With times 10, 20
  // and 30, t = 20 gives 1, 25 gives 2 and 40 gives 3.
  int lo = 0, hi = m_count;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (m_pairs[mid].time < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void SoeDirectory::Insert(int64_t t, uint32_t entry) {
  const int at = LowerBound(t);
  // Times stay unique in the directory: of several entries with one first time, only the one
  // inserted first has a pair.
  if (at < m_count && m_pairs[at].time == t) return;
  std::memmove(&m_pairs[at + 1], &m_pairs[at], static_cast<size_t>(m_count - at) * sizeof(Pair));
  m_pairs[at] = Pair{t, entry};
  // The array briefly holds kMaxPairs + 1 pairs, so it needs that one spare place.
  if (++m_count <= kMaxPairs) return;
  // Too many pairs: drop the one that adds least, the first closest to its
  // predecessor. Times are sorted, so the unsigned difference is exact.
  int drop = 1;
  // The search starts at pair 1, so the earliest pair is never dropped. For times 10, 50, 55 and
  // 100 the gaps are 40, 5 and 45, and 55 goes. The pair just inserted may be the one to go.
  uint64_t best = static_cast<uint64_t>(m_pairs[1].time) - static_cast<uint64_t>(m_pairs[0].time);
  for (int i = 2; i < m_count; ++i) {
    const uint64_t gap = static_cast<uint64_t>(m_pairs[i].time) - static_cast<uint64_t>(m_pairs[i - 1].time);
    if (gap < best) {
      best = gap;
      drop = i;
    }
  }
  std::memmove(&m_pairs[drop], &m_pairs[drop + 1], static_cast<size_t>(m_count - drop - 1) * sizeof(Pair));
  --m_count;
}

// Finding nothing is normal, as an entry may have lost its pair to thinning or to an equal time.
void SoeDirectory::Remove(uint32_t entry) {
  for (int i = 0; i < m_count; ++i) {
    if (m_pairs[i].entry == entry) {
      std::memmove(&m_pairs[i], &m_pairs[i + 1], static_cast<size_t>(m_count - i - 1) * sizeof(Pair));
      --m_count;
      return;
    }
  }
}

// Gives -1 when no pair lies below t; PairEntry turns that into 0.
int SoeDirectory::LastBelow(int64_t t) const { return LowerBound(t) - 1; }

int SoeDirectory::LastAtMost(int64_t t) const {
  const int at = LowerBound(t);
  // Times are unique, so a pair equal to t can only be at this place.
  if (at < m_count && m_pairs[at].time == t) return at;
  return at - 1;
}

// ---- SoeIndex ------------------------------------------------------------------

void SoeIndex::FreeDeleter::operator()(SoeIndexEntry* p) const { std::free(p); }

SoeIndex::SoeIndex() { Reset(); }

void SoeIndex::Reset() {
  // A fresh zeroed block rather than a memset: untouched pages of the table
  // cost no memory.
  m_tabOwner.reset();
  // Zeroed memory is a table of free entries, because a first time of 0 means free.
  m_tabOwner.reset(static_cast<SoeIndexEntry*>(std::calloc(kSoeIndexEntries, sizeof(SoeIndexEntry))));
  m_tab = m_tabOwner.get();
  // Entry 0 is never handed out, which leaves 0 to mean "none" in links and return values.
  m_cursor = 1;
  m_live = 0;
  m_dir.Clear();
  m_unwritten.clear();
}

uint8_t* SoeIndex::TablePage(uint32_t n) {
  return reinterpret_cast<uint8_t*>(m_tab) + static_cast<size_t>(n) * 4096;
}

const uint8_t* SoeIndex::TablePage(uint32_t n) const {
  return reinterpret_cast<const uint8_t*>(m_tab) + static_cast<size_t>(n) * 4096;
}

// A link outside the table reads as the end of the chain, so walks never index beyond it.
uint32_t SoeIndex::Next(uint32_t j) const {
  const int32_t n = m_tab[j].next;
  return n > 0 && static_cast<uint32_t>(n) < kSoeIndexEntries ? static_cast<uint32_t>(n) : 0;
}

// No free entry lies below m_cursor, so the scan gives the lowest free one. The entry is not
// marked here: the caller has to store a nonzero first time in it.
uint32_t SoeIndex::AllocEntry() {
  for (uint32_t j = m_cursor < 1 ? 1 : m_cursor; j < kSoeIndexEntries; ++j) {
    if (m_tab[j].first == 0) {
      m_cursor = j + 1;
      return j;
    }
  }
  // Makes further calls on a full table return at once, until FreeEntry moves the cursor back.
  m_cursor = kSoeIndexEntries;
  return 0;
}

void SoeIndex::FreeEntry(uint32_t j) {
  if (j < 1 || j >= kSoeIndexEntries) return;
  m_tab[j] = SoeIndexEntry{0, -1, 0};
  // Keeps the cursor at or below the lowest free entry; without this the freed place would not be
  // found again.
  if (j < m_cursor) m_cursor = j;
}

// Trusts a pair only if its entry is live and still has the pair's time. Otherwise it gives 0, and
// callers start from the head.
uint32_t SoeIndex::PairEntry(int i) const {
  if (i < 0 || i >= m_dir.Count()) return 0;
  const SoeDirectory::Pair& p = m_dir.At(i);
  return Live(p.entry) && m_tab[p.entry].first == p.time ? p.entry : 0;
}

// Gives the last entry that starts strictly before t, the head if none does, or 0 for an empty
// index. With first times 10, 20, 20 and 30, t = 20 gives the entry at 10.
uint32_t SoeIndex::FindFirst(int64_t t) const {
  if (Empty() || t <= m_tab[1].first) return Empty() ? 0 : 1;
  uint32_t cur = PairEntry(m_dir.LastBelow(t));
  if (cur == 0) cur = 1;
  // Every live entry is visited at most once, even in a damaged chain.
  for (uint32_t steps = 0; steps <= m_live; ++steps) {
    const uint32_t nxt = Next(cur);
    if (nxt == 0 || m_tab[nxt].first >= t) break;
    cur = nxt;
  }
  return cur;
}

// Unlike FindFirst, this passes entries equal to t: with 10, 20, 20 and 30, t = 20 gives the
// second 20 and, as next, the 30.
SoeIndex::Spot SoeIndex::FindForInsert(int64_t t) const {
  Spot s;
  if (Empty()) return s;
  if (t < m_tab[1].first) {
    s.entry = 1;
    return s;
  }
  uint32_t cur = PairEntry(m_dir.LastAtMost(t));
  if (cur == 0) cur = 1;
  for (uint32_t steps = 0; steps <= m_live; ++steps) {
    const uint32_t nxt = Next(cur);
    if (nxt == 0 || m_tab[nxt].first > t) break;
    cur = nxt;
  }
  s.entry = cur;
  s.next = Next(cur);
  return s;
}

// Finds the entry of a page and its predecessor, which unlinking needs. A result with *prev at 0
// is the head or a miss. The hint only shortens the walk: when it leads nowhere, the search is
// repeated once from the head.
uint32_t SoeIndex::Locate(uint32_t page, int64_t first_hint, uint32_t* prev) const {
  *prev = 0;
  if (Empty()) return 0;
  // The head is tested separately because the walk below only looks at successors.
  if (static_cast<uint32_t>(m_tab[1].page) == page) return 1;
  uint32_t cur = 1;
  if (first_hint > 0) {
    // Start strictly before every page of that time, so the predecessor of
    // the page is met on the way.
    const uint32_t e = PairEntry(m_dir.LastBelow(first_hint));
    if (e != 0) cur = e;
  }
  for (uint32_t steps = 0; steps <= m_live; ++steps) {
    const uint32_t nxt = Next(cur);
    if (nxt == 0) return first_hint > 0 ? Locate(page, 0, prev) : 0;
    if (static_cast<uint32_t>(m_tab[nxt].page) == page) {
      *prev = cur;
      return nxt;
    }
    // Past the hint's time the page cannot follow; a wrong hint falls back
    // to the walk from the head.
    if (first_hint > 0 && m_tab[nxt].first > first_hint) return Locate(page, 0, prev);
    cur = nxt;
  }
  return 0;
}

// The head has to stay in entry 1, so the second entry is copied there and its old place is freed.
// For a chain 1, 7, 4 the result is 1, 4, with entry 1 holding what 7 held. The caller writes the
// notes.
void SoeIndex::DropHead(Notes& notes) {
  m_dir.Remove(1);
  const uint32_t k = Next(1);
  if (k == 0 || !Live(k)) {
    m_tab[1] = SoeIndexEntry{0, -1, 0};
    m_cursor = 1;
  } else {
    // Both old pairs must be gone before the insert, or the directory would still name the freed
    // entry.
    m_dir.Remove(k);
    m_tab[1] = m_tab[k];
    m_dir.Insert(m_tab[1].first, 1);
    FreeEntry(k);
    notes.Add(k);
  }
  notes.Add(1);
  if (m_live > 0) --m_live;
}

bool SoeIndex::InsertEntry(int64_t t, int32_t page, int32_t after_page, int64_t after_first) {
  if (t == 0) return false;  // 0 marks a free entry
  Notes notes;
  uint32_t j = AllocEntry();
  if (j == 0) {
    // Only entries that leaked can fill the table (the page limit keeps the
    // live ones below its size): the oldest page gives way.
    if (Empty()) return false;
    DropHead(notes);
    j = AllocEntry();
    if (j == 0) return false;
  }
  // AllocEntry gives the lowest free entry, so 1 means that the index was empty.
  if (j == 1) {
    m_tab[1] = SoeIndexEntry{t, page, 0};
    m_dir.Insert(t, 1);
    notes.Add(1);
  } else if (t < m_tab[1].first) {
    // The new page becomes the head; the old head moves to entry j.
    m_dir.Remove(1);
    // The old head keeps its next link in its new place, so the rest of the chain needs no change.
    m_tab[j] = m_tab[1];
    m_tab[1] = SoeIndexEntry{t, page, static_cast<int32_t>(j)};
    m_dir.Insert(m_tab[1].first, 1);
    m_dir.Insert(m_tab[j].first, j);
    notes.Add(j);
    notes.Add(1);
  } else {
    uint32_t prev = 0;
    if (after_page >= 0) {
      uint32_t before = 0;
      const uint32_t a = Locate(static_cast<uint32_t>(after_page), after_first, &before);
      const uint32_t an = a != 0 ? Next(a) : 0;
      // The caller's wish counts only if it keeps the times in order. It matters among equal
      // times: with A at 10 and B at 10, a new page at 10 placed after A lands between them;
      // without the wish it follows B.
      if (a != 0 && m_tab[a].first <= t && (an == 0 || t <= m_tab[an].first)) prev = a;
    }
    if (prev == 0) {
      prev = PairEntry(m_dir.LastAtMost(t));
      if (prev == 0) prev = 1;
      // The step limit ends the walk even if damaged links form a loop.
      for (uint32_t steps = 0; steps <= m_live; ++steps) {
        const uint32_t nxt = Next(prev);
        if (nxt == 0 || m_tab[nxt].first > t) break;
        prev = nxt;
      }
    }
    // The new entry takes over the successor before prev is pointed at it; the other way round the
    // rest of the chain would be lost.
    m_tab[j] = SoeIndexEntry{t, page, m_tab[prev].next > 0 ? m_tab[prev].next : 0};
    m_tab[prev].next = static_cast<int32_t>(j);
    m_dir.Insert(t, j);
    notes.Add(j);
    notes.Add(prev);
  }
  ++m_live;
  WriteNotes(notes);
  return true;
}

bool SoeIndex::RemoveEntry(uint32_t page, int64_t first_hint) {
  uint32_t prev = 0;
  const uint32_t e = Locate(page, first_hint, &prev);
  if (e == 0) return false;
  Notes notes;
  if (e == 1) {
    DropHead(notes);
  } else {
    // The link has to be read before FreeEntry clears it.
    m_tab[prev].next = m_tab[e].next;
    m_dir.Remove(e);
    FreeEntry(e);
    notes.Add(e);
    notes.Add(prev);
    if (m_live > 0) --m_live;
  }
  WriteNotes(notes);
  return true;
}

bool SoeIndex::UpdateFirstTime(uint32_t page, int64_t old_first, int64_t new_first) {
  if (new_first == 0) return false;
  uint32_t prev = 0;
  const uint32_t e = Locate(page, old_first, &prev);
  if (e == 0) return false;
  if (m_tab[e].first == new_first) return true;
  const uint32_t nxt = Next(e);
  // Equal times count as fitting. Between neighbours at 10 and 30, a change from 20 to 25 is made
  // in place, while 35 needs a move.
  const bool fits = (prev == 0 || m_tab[prev].first <= new_first) && (nxt == 0 || new_first <= m_tab[nxt].first);
  if (!fits) {
    // One write of the entry's page could not keep the chain in order.
    const int32_t p = m_tab[e].page;
    // The page number was saved because RemoveEntry clears the entry; the page may end up in a
    // different one.
    return RemoveEntry(page, old_first) && InsertEntry(new_first, p);
  }
  // The directory is sorted by time, so the old pair is removed before the time changes and a new
  // one is inserted afterwards.
  m_dir.Remove(e);
  m_tab[e].first = new_first;
  m_dir.Insert(new_first, e);
  Notes notes;
  notes.Add(e);
  WriteNotes(notes);
  return true;
}

void SoeIndex::WriteNotes(const Notes& notes) {
  // Starts with the pages whose last write failed, so each later change tries them again.
  std::vector<uint32_t> pages(m_unwritten);
  for (int i = 0; i < notes.count; ++i) pages.push_back(notes.entry[i] / kSoeEntriesPerPage);
  WritePages(std::move(pages));
}

void SoeIndex::WritePages(std::vector<uint32_t> pages) {
  // Several changed entries often share a table page; sorting and removing duplicates writes each
  // page once.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  m_unwritten.clear();
  for (uint32_t n : pages) {
    // Without a sink, or after a failed write, the page is remembered; the change in memory stands
    // either way.
    if (m_sink == nullptr || !m_sink->WriteIndexPage(n, TablePage(n))) m_unwritten.push_back(n);
  }
}

// Checks the table, repairs it if needed and derives the state kept outside it. Returns the
// entries dropped plus those relinked: one dropped and four relinked give 5, and an intact table
// gives 0.
uint32_t SoeIndex::Rebuild(uint32_t first_page, uint32_t page_limit) {
  m_dir.Clear();
  m_unwritten.clear();
  m_tab[0] = SoeIndexEntry{};  // never used; whatever the file held there

  // Drop entries that cannot name a record page.
  uint32_t dropped = 0, changed = 0;
  std::vector<uint32_t> dirty_pages;
  uint32_t live = 0;
  for (uint32_t j = 1; j < kSoeIndexEntries; ++j) {
    if (m_tab[j].first == 0) continue;
    const int32_t p = m_tab[j].page;
    // The signed comparison comes first, so a negative page is rejected before the cast could make
    // it large.
    if (p < static_cast<int32_t>(first_page) || static_cast<uint32_t>(p) >= page_limit) {
      m_tab[j] = SoeIndexEntry{0, -1, 0};
      dirty_pages.push_back(j / kSoeEntriesPerPage);
      ++dropped;
      continue;
    }
    ++live;
  }

  // Walk the chain: every live entry once, in time order, each page once.
  std::vector<uint32_t> rank(kSoeIndexEntries, 0);  // 1 + position in the walk
  // One bit per page: page 13 is bit 5 of byte 1.
  std::vector<uint8_t> page_seen(page_limit / 8 + 1, 0);
  bool sound = live == 0 || m_tab[1].first != 0;
  uint32_t walked = 0;
  if (live > 0 && sound) {
    uint32_t cur = 1;
    int64_t last = m_tab[1].first;
    while (cur != 0) {
      const uint32_t p = static_cast<uint32_t>(m_tab[cur].page);
      // The chain is broken if it returns to an entry, goes back in time or names a page twice.
      // The rank test also guarantees that the walk ends.
      if (rank[cur] != 0 || m_tab[cur].first < last || (page_seen[p / 8] & (1u << (p % 8))) != 0) {
        sound = false;
        break;
      }
      page_seen[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
      rank[cur] = ++walked;
      last = m_tab[cur].first;
      const int32_t n = m_tab[cur].next;
      if (n <= 0) break;
      if (static_cast<uint32_t>(n) >= kSoeIndexEntries || m_tab[n].first == 0) {
        sound = false;
        break;
      }
      cur = static_cast<uint32_t>(n);
    }
    // A shorter walk means that live entries lie outside the chain.
    if (walked != live) sound = false;
  }

  if (!sound) {
    // Relink the live entries by first time, keeping the walk's order where
    // it was intact, into entries 1..m; a page listed twice keeps one entry.
    struct Live {
      int64_t first;
      uint64_t order;
      int32_t page;
    };
    std::vector<Live> all;
    all.reserve(live);
    uint32_t highest = 0;
    for (uint32_t j = 1; j < kSoeIndexEntries; ++j) {
      if (m_tab[j].first == 0) continue;
      // Entries the walk did not reach sort after reached ones of the same time, because a rank is
      // always below kSoeIndexEntries.
      const uint64_t order = rank[j] != 0 ? rank[j] : static_cast<uint64_t>(kSoeIndexEntries) + j;
      all.push_back(Live{m_tab[j].first, order, m_tab[j].page});
      highest = j;
    }
    std::sort(all.begin(), all.end(), [](const Live& a, const Live& b) {
      return a.first != b.first ? a.first < b.first : a.order < b.order;
    });
    std::fill(page_seen.begin(), page_seen.end(), 0);
    // Entries above highest are already free, so clearing can stop there. The relinked ones fit in
    // the cleared part, as there are no more of them than highest.
    std::memset(m_tab, 0, static_cast<size_t>(highest + 1) * sizeof(SoeIndexEntry));
    uint32_t m = 0;
    for (const Live& e : all) {
      const uint32_t p = static_cast<uint32_t>(e.page);
      if ((page_seen[p / 8] & (1u << (p % 8))) != 0) {
        ++dropped;
        continue;
      }
      page_seen[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
      ++m;
      m_tab[m] = SoeIndexEntry{e.first, e.page, 0};
      if (m > 1) m_tab[m - 1].next = static_cast<int32_t>(m);
    }
    live = m;
    // Relinking may change each entry up to highest, so all their pages are written.
    for (uint32_t n = 0; n <= highest / kSoeEntriesPerPage; ++n) dirty_pages.push_back(n);
    changed += m;
  }

  changed += dropped;
  m_live = live;
  m_cursor = 1;
  while (m_cursor < kSoeIndexEntries && m_tab[m_cursor].first != 0) ++m_cursor;
  // Entries are added in table order; Insert sorts them by time and thins them out once there are
  // too many.
  for (uint32_t j = 1; j < kSoeIndexEntries; ++j) {
    if (m_tab[j].first != 0) m_dir.Insert(m_tab[j].first, j);
  }
  if (!dirty_pages.empty()) WritePages(std::move(dirty_pages));
  return changed;
}
