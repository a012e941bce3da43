// The index of SOE record pages: a table of 1,048,576 16-byte entries held
// wholly in memory (16 MB, pages 64..4159 of the SOE volume), chained in
// ascending order of each page's first record time, with a small sorted
// directory of (time, entry) pairs that shortens every lookup to a search
// over the directory plus a short walk.
//
// Entry 0 is never used; entry 1 is always the head (the page with the
// oldest records), free when the index is empty. A page whose first time
// equals that of pages already listed is listed after them, so records of
// equal time keep the order in which they were stored.
//
// Directory pairs are hints: each names a live entry whose first time is the
// pair's time, and lookups start only from pairs strictly before the time
// they look for (or from the head), so a thinned directory or several pages
// of one time never hide a page.
//
// Every change writes the index pages holding the changed entries through
// the sink; a page whose write failed is written again with the next change.
// No lock of its own: the SOE store's lock covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr uint32_t kSoeIndexEntries = 1048576;
inline constexpr uint32_t kSoeEntriesPerPage = 256;
inline constexpr uint32_t kSoeIndexFirstPage = 64;
inline constexpr uint32_t kSoeIndexPages = kSoeIndexEntries / kSoeEntriesPerPage;  // 4096

#pragma pack(push, 1)
struct SoeIndexEntry {
  int64_t first;  // time of the page's first record; 0 marks a free entry
  int32_t page;   // record page number; -1 in a freed entry
  int32_t next;   // entry of the following page; 0 or less: none
};
#pragma pack(pop)
static_assert(sizeof(SoeIndexEntry) == 16);

// Writes one page of the table: table page n (0..4095) is volume page 64 + n.
class ISoeIndexSink {
 public:
  virtual ~ISoeIndexSink() = default;
  virtual bool WriteIndexPage(uint32_t n, const uint8_t* bytes) = 0;
};

// Up to 255 (time, entry) pairs sorted by time, one pair per time.
class SoeDirectory {
 public:
  static constexpr int kMaxPairs = 255;
  struct Pair {
    int64_t time;
    uint32_t entry;
  };

  void Clear() { m_count = 0; }
  // Nothing when a pair of time t exists; else adds it, and when that makes
  // 256 pairs removes, among pairs 1..255, the first one closest in time to
  // its predecessor (pair 0 stays).
  void Insert(int64_t t, uint32_t entry);
  // Removes the pair of this entry, if any.
  void Remove(uint32_t entry);
  // Index of the last pair with time below t / at most t; -1 when none.
  int LastBelow(int64_t t) const;
  int LastAtMost(int64_t t) const;

  int Count() const { return m_count; }
  const Pair& At(int i) const { return m_pairs[i]; }

 private:
  // First index whose time is not below t.
  int LowerBound(int64_t t) const;

  Pair m_pairs[kMaxPairs + 1] = {};
  int m_count = 0;
};

class SoeIndex {
 public:
  // Result of FindForInsert: the page a record of that time goes to, and the
  // page listed after it; 0 = none.
  struct Spot {
    uint32_t entry = 0;
    uint32_t next = 0;
  };

  SoeIndex();
  SoeIndex(const SoeIndex&) = delete;
  SoeIndex& operator=(const SoeIndex&) = delete;

  bool Ready() const { return m_tab != nullptr; }
  void SetSink(ISoeIndexSink* sink) { m_sink = sink; }

  // Zeroed table, cursor 1, empty directory.
  void Reset();
  // The 4096 bytes of table page n, for loading from the volume.
  uint8_t* TablePage(uint32_t n);
  const uint8_t* TablePage(uint32_t n) const;

  // After the table pages were loaded: checks every entry and the chain
  // (record pages in first_page..page_limit-1, each page listed once, chain
  // reaches every live entry once, in time order). A damaged chain is
  // rebuilt from the live entries and written back. Then sets the cursor and
  // builds the directory in entry-number order. Returns the number of
  // entries dropped plus, for a rebuilt chain, the entries relinked (0 for a
  // sound index).
  uint32_t Rebuild(uint32_t first_page, uint32_t page_limit);

  // First free entry from the cursor on (the cursor then follows it), 0
  // when the table is full.
  uint32_t AllocEntry();
  void FreeEntry(uint32_t j);

  // Lists page p with first time t. With `after_page` (first time
  // `after_first`), the page is listed directly after that page when the
  // order allows (a split keeps its two halves together); otherwise after
  // every page whose first time is at most t. False when nothing could be
  // listed.
  bool InsertEntry(int64_t t, int32_t page, int32_t after_page = -1, int64_t after_first = 0);
  // Unlists page p. `first_hint` (its first time, 0 unknown) shortens the
  // search. False when p is not listed.
  bool RemoveEntry(uint32_t page, int64_t first_hint = 0);
  // Page p's first time changes from old_first to new_first: the entry is
  // updated in place when its place in the chain stays right, else it is
  // unlisted and listed again. False when p is not listed.
  bool UpdateFirstTime(uint32_t page, int64_t old_first, int64_t new_first);

  // Entry to start reading at time t: the last page whose first time is
  // below t (it may still hold records of t), or the head when t is at or
  // before it. 0 when the index is empty.
  uint32_t FindFirst(int64_t t) const;
  // Where a record of time t goes: the head alone when t is below every
  // first time; else the last page whose first time is at most t, with the
  // page after it.
  Spot FindForInsert(int64_t t) const;

  // Entry following j, 0 when none or out of range.
  uint32_t Next(uint32_t j) const;
  const SoeIndexEntry& Entry(uint32_t j) const { return m_tab[j]; }
  bool Empty() const { return m_tab[1].first == 0; }
  uint32_t LiveCount() const { return m_live; }
  uint32_t Cursor() const { return m_cursor; }
  const SoeDirectory& Dir() const { return m_dir; }
  // Table pages whose last write failed (written again with the next change).
  size_t UnwrittenPages() const { return m_unwritten.size(); }

 private:
  struct Notes {
    uint32_t entry[16];
    int count = 0;
    void Add(uint32_t j) {
      if (count < 16) entry[count++] = j;
    }
  };

  bool Live(uint32_t j) const { return j >= 1 && j < kSoeIndexEntries && m_tab[j].first != 0; }
  // Entry of a directory pair when the pair still describes it, else 0.
  uint32_t PairEntry(int i) const;
  // Finds the entry listing page p and its predecessor (0 for the head).
  uint32_t Locate(uint32_t page, int64_t first_hint, uint32_t* prev) const;
  // The head's entry takes the content of its successor (the head page is
  // unlisted); notes both.
  void DropHead(Notes& notes);
  void WriteNotes(const Notes& notes);
  void WritePages(std::vector<uint32_t> pages);

  struct FreeDeleter {
    void operator()(SoeIndexEntry* p) const;
  };
  std::unique_ptr<SoeIndexEntry, FreeDeleter> m_tabOwner;
  SoeIndexEntry* m_tab = nullptr;
  ISoeIndexSink* m_sink = nullptr;
  uint32_t m_cursor = 1;
  uint32_t m_live = 0;
  SoeDirectory m_dir;
  std::vector<uint32_t> m_unwritten;
};
