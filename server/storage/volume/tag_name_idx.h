// CTagNameIdx: every tag definition in memory, with a name -> id table and an
// id -> definition table (chained hash tables, new entries at the head of
// their chain). It answers name lookups for the value and history commands
// and the paged tag search of the tag query command.
//
// Entries are nodes of singly linked chains, allocated before m_lock is
// taken and freed after it is released: a definition then costs no
// allocation (and no page fault of a growing heap) while other threads wait
// for the index. Lookups and searches share m_lock (a reader/writer lock);
// only adding and removing entries hold it alone. Names are hashed before it
// is taken. The largest id is an atomic, drawn and raised without m_lock.
//
// Lock order: the volume-set lock may be held while m_lock is taken, never
// the other way round; no code holds m_lock together with one of the
// real-time tag table's mutexes. Nothing here takes another lock while
// holding m_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/region_pool.h"
#include "common/safe_lock.h"
#include "common/shared_lock.h"
#include "common/edition.h"
#include "common/tag_record.h"

// Position of a paged tag search, handed to the client and back: bucket of
// the definition table and position in that bucket's chain. (0, 0) starts a
// search; bucket kTagCursorEnd means the search is finished.
struct TagCursor {
  uint32_t bucket;
  uint32_t pos;
};
static_assert(sizeof(TagCursor) == 8);
inline constexpr uint32_t kTagCursorEnd = 0xFFFFFFFFu;

// Where a search puts the records it finds. Append returns false when the
// record could not be taken (the match is still counted).
class ITagQueryOut {
 public:
  virtual ~ITagQueryOut() = default;
  virtual bool Append(const t_qeltag& def) = 0;
};

// A growable byte buffer as reply payload: records are appended whole, and
// none once the buffer holds more than 4 MiB - 256 bytes.
class CTagVectorOut : public ITagQueryOut {
 public:
  static constexpr size_t kMaxBytes = 4u << 20;
  explicit CTagVectorOut(std::vector<uint8_t>& buf) : m_buf(buf) {}
  bool Append(const t_qeltag& def) override;

 private:
  std::vector<uint8_t>& m_buf;
};

class CTagNameIdx {
 public:
  // One search call hands out at most this many definitions, so a request
  // never holds the index long and a reply stays under 256000 record bytes.
  static constexpr int kQueryMax = 1000;

  explicit CTagNameIdx(const EditionTable& edition = kEdition);
  ~CTagNameIdx();
  CTagNameIdx(const CTagNameIdx&) = delete;
  CTagNameIdx& operator=(const CTagNameIdx&) = delete;

  // Id of a name, 0 when no tag has it.
  uint32_t FindId(const char* name);
  // Ids of n names at once, 0 for a name no tag has; name i starts at
  // names + i * stride (the name field of an array of records). One lock for
  // the lot, and the table memory of a group of names is fetched together
  // instead of one cache miss after the other.
  void FindIds(const char* names, size_t stride, int n, uint32_t* ids);
  // Definition of a name; false (out untouched) when the name or its
  // definition is missing.
  bool GetAttr(const char* name, t_qeltag& out);
  // Definition of an id; false when there is none.
  bool GetDef(uint32_t id, t_qeltag& out);

  // Next matching definitions from cursor c on, at most kQueryMax; moves the
  // cursor. Patterns: empty or "*" match all; with '*' or '?' a whole-text
  // wildcard match; otherwise a case-sensitive substring. type / kind -1 = any.
  // out.Append is called with no lock of the index held (it may call the
  // index again); the definitions it gets are copies.
  int Query(TagCursor& c, ITagQueryOut& out, const char* namePattern,
            const char* descPattern, int type, int kind);
  int Query(TagCursor& c, std::vector<uint8_t>& buf, const char* namePattern,
            const char* descPattern, int type, int kind);

  // Start-up: hands every definition, in bucket and chain order of the
  // definition table, to tab.AddTag(const t_qeltag&), through Query: each
  // call with no lock of the index held, so the real-time table may lock
  // itself inside AddTag.
  template <class RealTab>
  bool FillRealTab(RealTab& tab) {
    class Out final : public ITagQueryOut {
     public:
      explicit Out(RealTab& t) : m_tab(t) {}
      bool Append(const t_qeltag& def) override {
        m_tab.AddTag(def);
        return true;
      }

     private:
      RealTab& m_tab;
    } out(tab);
    TagCursor c{0, 0};
    while (c.bucket != kTagCursorEnd) Query(c, out, "", "", -1, -1);
    return true;
  }

  // Adds or replaces definitions (by id) and their name entries (by name);
  // raises the largest id in use.
  void AddDefs(const t_qeltag* defs, int count);
  // Tag creation's first step: the name's definition into `stored` (true),
  // or, when no tag has the name and draw_id is set, the id of a new tag
  // (largest id in use + 1) into new_id (false; new_id is 0 when nothing was
  // drawn). The caller keeps other creations of the name out meanwhile (the
  // server's tag-operation lock).
  bool GetAttrOrDrawId(const char* name, bool draw_id, t_qeltag& stored, uint32_t& new_id);
  // Tag deletion: removes the name's entry and its id's definition; returns
  // the id, 0 when no tag has the name.
  uint32_t RemoveTag(const char* name);
  // Draws the id of a new tag: largest id in use + 1. The id stays used even
  // when the tag is never stored.
  uint32_t NextId();
  // The largest id ever given becomes at least `id` (start-up: the volume
  // set's mark, so ids of deleted tags are not given again).
  void RaiseMaxId(uint32_t id);
  uint32_t MaxId();
  // Number of definitions held.
  uint32_t DefCount();

 private:
  struct NameEntry {
    NameEntry* next;
    uint32_t id;
    char name[kTagNameLen + 1];  // bounded to the 80-byte field, always NUL-ended
  };
  struct DefEntry {
    DefEntry* next;
    t_qeltag def;
  };
  // The new entries of one definition, made outside the lock; whatever the
  // insertion did not use (or unlinked) is freed after the lock is gone.
  struct Prepared {
    NameEntry* name = nullptr;
    DefEntry* def = nullptr;
  };

  // Key accessors of the two tables.
  static bool NameKey(const NameEntry* e, const char*& key);
  static bool IdKey(const t_qeltag* e, uint32_t& key);

  // Matches a search copies out per turn of the read lock.
  static constexpr int kQueryRound = 64;
  static constexpr uint32_t kNoBucket = 0xFFFFFFFFu;
  // The name table's bucket of a name, computed without the lock;
  // kNoBucket for a null name or one longer than the field (it matches
  // nothing).
  uint32_t NameBucket(const char* name) const;
  // Both need m_lock held (shared is enough).
  NameEntry* FindName(const char* name, uint32_t bucket) const REQUIRES_SHARED(m_lock);
  static NameEntry* FindIn(NameEntry* head, const char* name);
  t_qeltag* FindDef(uint32_t id) const REQUIRES_SHARED(m_lock);
  void RaiseMaxIdTo(uint32_t id);
  // Links p's entries for def (or copies def over the existing entries, in
  // which case p keeps the unused ones); raises the largest id.
  void InsertLocked(const t_qeltag& def, Prepared& p) REQUIRES(m_lock);
  void Free(Prepared& p);

  // Entries carved from 2 MB regions: defining many tags then costs a page
  // fault per 2 MB of entries instead of a growing heap's faults and resizes.
  QEL::CRegionPool<NameEntry> m_namePool;
  QEL::CRegionPool<DefEntry> m_defPool;
  const uint32_t m_buckets;  // of each table
  mutable QEL::CSharedMutex m_lock;
  std::vector<NameEntry*> m_names GUARDED_BY(m_lock);  // chain heads
  std::vector<DefEntry*> m_defs GUARDED_BY(m_lock);    // chain heads
  std::atomic<uint32_t> m_maxId{0};  // only grows
  uint32_t m_defCount GUARDED_BY(m_lock) = 0;
};
