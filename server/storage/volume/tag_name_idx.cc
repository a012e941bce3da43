/*
 * Resolves a tag name in two steps, name to id in one hash table and id to definition in the
 * other, and changes both under one write lock so that readers see them in step. Lookups and
 * searches give out copies made under the read lock, which lets a removed entry go back to its
 * pool. Adding fetches entries first, links them under the lock and returns the leftovers. A
 * search keeps its place only in the caller's cursor, so it pins no entry between rounds.
 */
#include "server/storage/volume/tag_name_idx.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base_util.h"
#include "common/safe_lock.h"

namespace {

// A client's search pattern, classified once and copied into a bounded
// buffer so that every match costs at most (80 x 79) steps.
struct Pattern {
  enum Kind { kAll, kWild, kPlain } kind = kAll;
  char text[kTagNameLen] = {};  // at most 79 characters

  explicit Pattern(const char* p) {
    if (p == nullptr) return;
    size_t n = FieldLen(p, sizeof(text) - 1);
    memcpy(text, p, n);
    text[n] = '\0';
    // A lone "*" skips matching altogether. "PUMP" is plain and also finds "OLDPUMP1", while
    // "PUMP*" has to fit the text from its start.
    if (n == 0 || (n == 1 && text[0] == '*')) kind = kAll;
    else if (strpbrk(text, "*?") != nullptr) kind = kWild;
    else kind = kPlain;
  }

  // field: a fixed-width text of the record, possibly without a NUL.
  bool Matches(const char* field, size_t width) const {
    if (kind == kAll) return true;
    char bounded[kTagNameLen + 1];
    size_t n = FieldLen(field, width);
    memcpy(bounded, field, n);
    bounded[n] = '\0';
    if (kind == kWild) return MatchWild(bounded, text) != 0;
    return strstr(bounded, text) != nullptr;
  }
};

bool NameEquals(const char* stored, const char* name) { return CompareStr(stored, name); }

}  // namespace

bool CTagVectorOut::Append(const t_qeltag& def) {
  // The subtraction is on the constant side, so the test cannot wrap. With 256-byte records, a
  // buffer of 4194048 bytes takes one last record and ends at exactly 4194304.
  if (m_buf.size() > kMaxBytes - sizeof(t_qeltag)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(&def);
  m_buf.insert(m_buf.end(), p, p + sizeof(t_qeltag));
  return true;
}

CTagNameIdx::CTagNameIdx(const EditionTable& edition)
    : m_buckets(edition.tag_buckets), m_names(m_buckets, nullptr), m_defs(m_buckets, nullptr) {}

// The pools give their regions back with the index; entries need no
// destructor.
CTagNameIdx::~CTagNameIdx() = default;

bool CTagNameIdx::NameKey(const NameEntry* e, const char*& key) {
  if (e == nullptr) return false;
  key = e->name;
  return true;
}

bool CTagNameIdx::IdKey(const t_qeltag* e, uint32_t& key) {
  if (e == nullptr) return false;
  key = e->id;
  return true;
}

uint32_t CTagNameIdx::NameBucket(const char* name) const {
  if (name == nullptr || m_buckets == 0) return kNoBucket;
  // One byte more than the field is examined to tell a full name from one too long: 80 characters
  // pass, 81 give kNoBucket instead of being cut to a name that might exist.
  if (FieldLen(name, kTagNameLen + 1) > static_cast<size_t>(kTagNameLen)) return kNoBucket;
  return HashStrN(name, kTagNameLen) % m_buckets;
}

CTagNameIdx::NameEntry* CTagNameIdx::FindIn(NameEntry* head, const char* name) {
  for (NameEntry* e = head; e != nullptr; e = e->next) {
    const char* key;
    if (NameKey(e, key) && NameEquals(key, name)) return e;
  }
  return nullptr;
}

CTagNameIdx::NameEntry* CTagNameIdx::FindName(const char* name, uint32_t bucket) const {
  return bucket == kNoBucket ? nullptr : FindIn(m_names[bucket], name);
}

t_qeltag* CTagNameIdx::FindDef(uint32_t id) const {
  if (m_defs.empty()) return nullptr;
  for (DefEntry* e = m_defs[id % m_defs.size()]; e != nullptr; e = e->next) {
    uint32_t key;
    if (IdKey(&e->def, key) && key == id) return &e->def;
  }
  return nullptr;
}

uint32_t CTagNameIdx::FindId(const char* name) {
  const uint32_t bucket = NameBucket(name);
  QEL::CReadLock lock(&m_lock);
  const NameEntry* e = FindName(name, bucket);
  return e ? e->id : 0;
}

void CTagNameIdx::FindIds(const char* names, size_t stride, int n, uint32_t* ids) {
  if (names == nullptr || ids == nullptr || n <= 0) return;
  // A group's names are hashed before the lock is taken; under it, two
  // passes: touch the chain heads' first entries, then compare, so the
  // misses of a group overlap.
  constexpr int kGroup = 32;
  // With n = 70 the groups are 32, 32 and 6. The lock is released between groups, so a tag added
  // or removed meanwhile can affect the later ids of a call but not the earlier ones.
  for (int g = 0; g < n; g += kGroup) {
    const int m = n - g < kGroup ? n - g : kGroup;
    uint32_t buckets[kGroup];
    for (int k = 0; k < m; ++k) buckets[k] = NameBucket(names + static_cast<size_t>(g + k) * stride);
    QEL::CReadLock lock(&m_lock);
    NameEntry* heads[kGroup];
    for (int k = 0; k < m; ++k) {
      heads[k] = buckets[k] == kNoBucket ? nullptr : m_names[buckets[k]];
      if (heads[k] == nullptr) continue;
      const char* first = reinterpret_cast<const char*>(heads[k]);
      __builtin_prefetch(first);
      __builtin_prefetch(first + sizeof(NameEntry) - 1);
    }
    for (int k = 0; k < m; ++k) {
      const NameEntry* e = FindIn(heads[k], names + static_cast<size_t>(g + k) * stride);
      ids[g + k] = e ? e->id : 0;
    }
  }
}

bool CTagNameIdx::GetAttr(const char* name, t_qeltag& out) {
  const uint32_t bucket = NameBucket(name);
  // One hold of the lock covers both lookups and the copy; otherwise RemoveTag could take the
  // definition away between them or recycle it during the copy.
  QEL::CReadLock lock(&m_lock);
  const NameEntry* e = FindName(name, bucket);
  if (e == nullptr) return false;
  const t_qeltag* d = FindDef(e->id);
  if (d == nullptr) return false;
  out = *d;
  return true;
}

bool CTagNameIdx::GetDef(uint32_t id, t_qeltag& out) {
  QEL::CReadLock lock(&m_lock);
  const t_qeltag* d = FindDef(id);
  if (d == nullptr) return false;
  out = *d;
  return true;
}

int CTagNameIdx::Query(TagCursor& c, std::vector<uint8_t>& buf, const char* namePattern,
                       const char* descPattern, int type, int kind) {
  CTagVectorOut out(buf);
  return Query(c, out, namePattern, descPattern, type, kind);
}

int CTagNameIdx::Query(TagCursor& c, ITagQueryOut& out, const char* namePattern,
                       const char* descPattern, int type, int kind) {
  const Pattern name_pat(namePattern);
  const Pattern desc_pat(descPattern);

  // Matches are copied out a few at a time under the read lock and handed
  // to `out` with no lock held, so the sink may use the index itself (or
  // locks ordered before it) meanwhile. Between two rounds the cursor
  // carries the position, as between two calls.
  std::vector<t_qeltag> page;
  page.reserve(kQueryRound);
  int found = 0;
  while (found < kQueryMax && c.bucket != kTagCursorEnd) {
    page.clear();
    // The last round is cut to what is left of kQueryMax: 1000 matches take 15 rounds of 64 and
    // one of 40.
    const size_t want = static_cast<size_t>(std::min(kQueryRound, kQueryMax - found));
    {
      QEL::CReadLock lock(&m_lock);
      const uint32_t nb = static_cast<uint32_t>(m_defs.size());
      while (page.size() < want && c.bucket != kTagCursorEnd) {
        if (nb == 0 || c.bucket >= nb) {
          c.bucket = kTagCursorEnd;
          break;
        }
        // Chains are a few entries long (ids spread evenly over the buckets).
        const DefEntry* e = m_defs[c.bucket];
        // The cursor counts entries instead of pointing at one, since entries can go while no lock
        // is held. Counts shift with the chain: at pos 2, a new head makes the old second entry
        // come again, and removing an earlier entry skips one.
        for (uint32_t i = 0; e != nullptr && i < c.pos; ++i) e = e->next;
        if (e == nullptr) {
          // The chain shrank under a paused search, or the bucket is empty.
          c.pos = 0;
          if (++c.bucket >= nb) c.bucket = kTagCursorEnd;
          continue;
        }
        const t_qeltag& def = e->def;
        // The cursor moves on before the filters run, so the `continue` of a rejected entry
        // reaches the next one; moving it afterwards would test the same entry forever.
        if (e->next != nullptr) {
          ++c.pos;
        } else {
          uint32_t b = c.bucket + 1;
          while (b < nb && m_defs[b] == nullptr) ++b;
          c.bucket = b;  // nb when nothing follows: the next round ends the search
          c.pos = 0;
        }
        // Cheap filters first: the patterns are the costly part of the test.
        if (type != -1 && def.type != type) continue;
        if (kind != -1 && def.kind != kind) continue;
        if (!name_pat.Matches(def.name, sizeof(def.name))) continue;
        if (!desc_pat.Matches(def.description, sizeof(def.description))) continue;
        page.push_back(def);
      }
    }
    for (const t_qeltag& def : page) out.Append(def);
    found += static_cast<int>(page.size());
  }
  // A full count does not tell whether more follows. If the table's last entry is the 1000th
  // match, the bucket is left at the table size, and only the next call returns 0 and sets
  // kTagCursorEnd.
  return found;
}

void CTagNameIdx::Free(Prepared& p) {
  m_namePool.Put(p.name);
  m_defPool.Put(p.def);
  p = Prepared{};
}

void CTagNameIdx::InsertLocked(const t_qeltag& def, Prepared& p) {
  if (t_qeltag* d = FindDef(def.id)) {
    *d = def;
  } else {
    DefEntry*& head = m_defs[def.id % m_defs.size()];
    p.def->def = def;
    p.def->next = head;
    head = p.def;
    // The chain owns the entry now; the null keeps the final Free in AddDefs from putting a live
    // entry back into the pool.
    p.def = nullptr;
    ++m_defCount;
  }

  // The stored name may fill its whole field without a NUL.
  char name[kTagNameLen + 1] = {};
  // The buffer is zeroed and one byte longer than the field, so even an 80-character name ends in
  // a NUL and NameBucket cannot reject it for its length.
  memcpy(name, def.name, FieldLen(def.name, kTagNameLen));
  const uint32_t bucket = NameBucket(name);
  if (NameEntry* e = FindName(name, bucket)) {
    e->id = def.id;
    memcpy(e->name, name, sizeof(name));
  } else {
    NameEntry*& head = m_names[bucket];
    p.name->id = def.id;
    memcpy(p.name->name, name, sizeof(name));
    p.name->next = head;
    head = p.name;
    p.name = nullptr;
  }

  RaiseMaxIdTo(def.id);
}

void CTagNameIdx::AddDefs(const t_qeltag* defs, int count) {
  if (defs == nullptr || count <= 0) return;
  // Both entries are fetched even for a definition that only replaces one, because that is known
  // only under the lock. If a pool runs out, nothing is linked yet and the exception leaves the
  // tables as they were.
  std::vector<Prepared> prepared(static_cast<size_t>(count));
  for (Prepared& p : prepared) {
    p.name = m_namePool.Get();
    p.def = m_defPool.Get();
    if (p.name == nullptr || p.def == nullptr) {
      for (Prepared& q : prepared) Free(q);
      throw std::bad_alloc();
    }
  }
  {
    QEL::CWriteLock lock(&m_lock);
    for (int i = 0; i < count; ++i) InsertLocked(defs[i], prepared[static_cast<size_t>(i)]);
  }
  for (Prepared& p : prepared) Free(p);
}

bool CTagNameIdx::GetAttrOrDrawId(const char* name, bool draw_id, t_qeltag& stored, uint32_t& new_id) {
  new_id = 0;
  const uint32_t bucket = NameBucket(name);
  {
    QEL::CReadLock lock(&m_lock);
    if (const NameEntry* e = FindName(name, bucket)) {
      if (const t_qeltag* d = FindDef(e->id)) {
        stored = *d;
        return true;
      }
    }
  }
  if (draw_id) new_id = NextId();
  return false;
}

uint32_t CTagNameIdx::RemoveTag(const char* name) {
  NameEntry* name_gone = nullptr;
  DefEntry* def_gone = nullptr;
  uint32_t id = 0;
  const uint32_t bucket = NameBucket(name);
  if (bucket == kNoBucket) return 0;
  {
    QEL::CWriteLock lock(&m_lock);
    // `link` is the address of the pointer leading to the entry, so the chain's head and a later
    // entry are unlinked by the same assignment.
    for (NameEntry** link = &m_names[bucket]; *link != nullptr; link = &(*link)->next) {
      if (!NameEquals((*link)->name, name)) continue;
      name_gone = *link;
      *link = name_gone->next;
      break;
    }
    if (name_gone == nullptr) return 0;
    id = name_gone->id;
    for (DefEntry** link = &m_defs[id % m_defs.size()]; *link != nullptr; link = &(*link)->next) {
      if ((*link)->def.id != id) continue;
      def_gone = *link;
      *link = def_gone->next;
      --m_defCount;
      break;
    }
  }
  // Readers had to leave before the write lock was granted, and the entries are unlinked, so no
  // lookup can still reach them when the pools reuse them.
  m_namePool.Put(name_gone);
  m_defPool.Put(def_gone);
  return id;
}

// fetch_add returns the old mark: at 41 one caller gets 42 and a simultaneous one 43. A fresh
// index starts with 1, which leaves 0 free to mean no tag.
uint32_t CTagNameIdx::NextId() { return m_maxId.fetch_add(1) + 1; }

void CTagNameIdx::RaiseMaxIdTo(uint32_t id) {
  uint32_t seen = m_maxId.load();
  // A failed exchange loads the current mark into `seen` and the test runs again. Raising 50 to 70
  // retries if a draw makes it 51 meanwhile, and stops without writing if another thread has made
  // it 90.
  while (id > seen && !m_maxId.compare_exchange_weak(seen, id)) {
  }
}

void CTagNameIdx::RaiseMaxId(uint32_t id) { RaiseMaxIdTo(id); }

uint32_t CTagNameIdx::MaxId() { return m_maxId.load(); }

uint32_t CTagNameIdx::DefCount() {
  QEL::CReadLock lock(&m_lock);
  return m_defCount;
}
