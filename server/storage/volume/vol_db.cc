/*
 * Keeps the main volume's keyed tables (volume catalogue, latest volume per tag, tag definitions)
 * in fixed page ranges, with a memory mirror of each table's pages. Open loads the tables through
 * Load, and lookups are then answered from memory. A change is staged in the mirror first, then
 * WriteStaged writes the whole page built from the mirror. After that Finish completes a removal,
 * or Undo puts the old bytes back when the write failed. Put and Remove run these steps in order.
 * The first four bytes of a slot are its key, and key 0 means the slot is free.
 */
#include "server/storage/volume/vol_db.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/byte_io.h"
#include "common/base_util.h"
#include "common/digest.h"
#include "common/huge_region.h"
#include "server/log/srv_log.h"
#include "server/storage/volume/tag_name_idx.h"

namespace {

}  // namespace

// ---- shapes -------------------------------------------------------------------

SlotTableShape CatalogueShape() {
  // The catalogue's place and size are constants, while the other two tables take theirs from the
  // edition table.
  return {kCatFirstPage, kCatCapacity, sizeof(VolumeEntry), kCatBuckets};
}

SlotTableShape LatestVolShape(const EditionTable& ed) {
  return {ed.latest_first_page, ed.latest_capacity, kLatestSlotSize, ed.latest_buckets};
}

SlotTableShape TagDefShape(const EditionTable& ed) {
  return {ed.tagdef_first_page, ed.tagdef_capacity, sizeof(t_qeltag), ed.tagdef_buckets};
}

// Slots never straddle a page, because the slot size divides the page size. With 512-byte slots
// there are 8 per page, so slot 19 of a table starting at page 10 lies on page 12 (19 / 8 = 2) at
// offset 1536 (19 % 8 = 3).
SlotAddress SlotAddressOf(const SlotTableShape& shape, T_U32 slot) {
  const T_U32 per_page = kPageSize / shape.slot_size;
  return {shape.first_page + slot / per_page, (slot % per_page) * shape.slot_size};
}

// ---- VolSlotTable -------------------------------------------------------------

VolSlotTable::VolSlotTable(CVolFile* volume, const SlotTableShape& shape)
    : m_volume(volume),
      m_shape(shape),
      m_store(static_cast<uint8_t*>(QEL::MapHugeRegion(StoreBytes()))),
      m_buckets(shape.buckets),
      m_used(shape.capacity + 8),
      m_versions(shape.capacity / (kPageSize / shape.slot_size) + 1, 0) {
  if (m_store == nullptr) throw std::bad_alloc();
  if (shape.slot_size == 0 || shape.slot_size > kMaxSlotSize || kPageSize % shape.slot_size != 0)
    throw std::invalid_argument("slot size");
}

VolSlotTable::~VolSlotTable() { QEL::UnmapRegion(m_store, StoreBytes()); }

// Empties the memory side only; the slots in the file stay as they are.
void VolSlotTable::Reset() {
  // The store mirrors the pages: a table loaded again starts from zeros, as
  // a fresh region does (the pages go back to the system).
  madvise(m_store, StoreBytes(), MADV_DONTNEED);
  for (auto& chain : m_buckets) chain.clear();
  std::fill(m_used.begin(), m_used.end(), 0);
  m_firstFree = 0;
  m_count = 0;
}

VolSlotTable::Node* VolSlotTable::FindMutable(uint32_t key) {
  // Without buckets the modulo below would divide by zero.
  if (m_buckets.empty()) return nullptr;
  for (Node& n : m_buckets[key % m_buckets.size()])
    if (n.key == key) return &n;
  return nullptr;
}

const VolSlotTable::Node* VolSlotTable::Find(uint32_t key) const {
  return const_cast<VolSlotTable*>(this)->FindMutable(key);
}

// The node's content is a view into the mirror, not a copy of its own: whatever changes the slot's
// bytes in the mirror changes what Find hands out. The caller must have made sure that the key is
// not linked yet and must do the used mark and the count itself.
void VolSlotTable::Link(uint32_t key, T_U32 slot, const uint8_t* content) {
  Node node{key, slot, {}};
  node.content.m_p = StoreOf(slot);
  node.content.m_n = m_shape.slot_size;
  memcpy(node.content.m_p, content, m_shape.slot_size);
  auto& chain = m_buckets[key % m_buckets.size()];
  chain.insert(chain.begin(), node);
}

void VolSlotTable::Unlink(uint32_t key) {
  auto& chain = m_buckets[key % m_buckets.size()];
  for (auto it = chain.begin(); it != chain.end(); ++it) {
    if (it->key == key) {
      chain.erase(it);
      return;
    }
  }
}

void VolSlotTable::MarkUsed(T_U32 slot) { m_used[slot] = kUsed; }

// Keeps the rule that no slot below m_firstFree is free, which lets Stage start its search there.
// If m_firstFree is 6 and slot 2 is released, it drops to 2; releasing slot 9 leaves it at 6.
void VolSlotTable::MarkFree(T_U32 slot) {
  m_used[slot] = 0;
  if (slot < m_firstFree) m_firstFree = slot;
}

// Reads the page from the volume, patches one slot and writes it back. Load needs this form
// because the mirror does not yet hold the later slots of the page: an image built from it would
// write zeros over them.
bool VolSlotTable::WriteSlot(T_U32 slot, const uint8_t* content) {
  if (slot >= m_shape.capacity || !m_volume->IsOpen()) return false;
  const SlotAddress at = SlotAddressOf(m_shape, slot);
  alignas(16) uint8_t page[kPageSize];
  if (m_volume->ReadPage(at.page, page, true) != 0) return false;
  memcpy(page + at.offset, content, m_shape.slot_size);
  return m_volume->WritePage(at.page, page, true) == 0;
}

// Reads the table page by page, links each slot with a new key and merges duplicates on the way.
// Returns false when a page could not be read; what was read up to there stays usable.
bool VolSlotTable::Load() {
  Reset();
  if (!m_volume->IsOpen()) return false;
  const T_U32 per_page = kPageSize / m_shape.slot_size;
  const T_U32 pages = m_shape.capacity / per_page;
  const std::vector<uint8_t> zeros(m_shape.slot_size, 0);
  alignas(16) uint8_t page[kPageSize];
  bool complete = true;

  for (T_U32 p = 0; p < pages; ++p) {
    if (m_volume->ReadPage(m_shape.first_page + p, page, true) != 0) {
      // Slots that could not be read may hold live entries: keep them out
      // of reach of insertions until the next start.
      for (T_U32 s = p * per_page; s < m_shape.capacity; ++s) MarkUsed(s);
      // The mirror of the unread pages is still zero, so a page image taken from there would wipe
      // the entries on disk. With their slots marked as used, Stage does not place an insertion on
      // them.
      complete = false;
      break;
    }
    for (T_U32 i = 0; i < per_page; ++i) {
      const T_U32 slot = p * per_page + i;
      const uint8_t* content = page + i * m_shape.slot_size;
      const uint32_t key = LoadRaw<uint32_t>(content);
      // Bytes that stay on disk in a slot without a node are copied too, so
      // that a page built from memory writes them back unchanged.
      const bool all_zero = memcmp(content, zeros.data(), m_shape.slot_size) == 0;
      if (key == 0) {
        // The slot still counts as free, since only the key decides that.
        if (!all_zero) memcpy(StoreOf(slot), content, m_shape.slot_size);
        continue;
      }
      Node* node = FindMutable(key);
      if (node == nullptr) {
        if (m_count < m_shape.capacity) {
          Link(key, slot, content);
          MarkUsed(slot);
          ++m_count;
        } else {
          memcpy(StoreOf(slot), content, m_shape.slot_size);
        }
        continue;
      }
      // A duplicate left on disk: the later slot's content wins and moves
      // into the earlier slot; the later slot is then cleared so that a
      // removal of the key cannot be undone by the next load.
      if (node->slot < m_shape.capacity && WriteSlot(node->slot, content)) {
        // Example: key 7 is in slots 3 and 9. Slot 9's content is written to slot 3 on disk first
        // and only then copied to the mirror, and slot 9 is zeroed last, so a stop between the
        // writes leaves the key on disk at least once.
        memcpy(node->content.m_p, content, m_shape.slot_size);
        // If the clearing fails, the mirror must show the bytes that are still on disk in the
        // later slot.
        if (!WriteSlot(slot, zeros.data())) memcpy(StoreOf(slot), content, m_shape.slot_size);
      } else {
        // The earlier slot could not be rewritten, so both slots keep their disk content and the
        // node stays with the earlier one.
        memcpy(StoreOf(slot), content, m_shape.slot_size);
      }
    }
  }

  m_firstFree = m_shape.capacity;
  for (T_U32 s = 0; s < m_shape.capacity; ++s) {
    if (m_used[s] == 0) {
      m_firstFree = s;
      break;
    }
  }
  return complete;
}

// Inserts or updates by key and writes the page. On false the table is as it was before the call.
bool VolSlotTable::Put(const uint8_t* content) {
  SlotChange ch;
  if (!Stage(content, ch)) return false;
  return WriteStaged(ch);
}

// Applies an insert or update to the mirror and records in ch what Undo needs, without writing to
// the file. False means the key is 0 or no slot is free. True with kind kNone means that nothing
// changed and nothing has to be written.
bool VolSlotTable::Stage(const uint8_t* content, SlotChange& ch) {
  ch.kind = SlotChange::kNone;
  const uint32_t key = LoadRaw<uint32_t>(content);
  if (key == 0) return false;
  if (Node* node = FindMutable(key)) {
    // Memory mirrors the slot, so an unchanged content needs no write.
    if (memcmp(node->content.data(), content, m_shape.slot_size) == 0) return true;
    ch.kind = SlotChange::kUpdate;
    ch.key = key;
    ch.slot = node->slot;
    // The old bytes must be saved first: the node's content is the same memory as StoreOf(slot),
    // so the next copy overwrites them.
    memcpy(ch.before, StoreOf(ch.slot), m_shape.slot_size);
    memcpy(node->content.m_p, content, m_shape.slot_size);
    Touch(PageOf(ch.slot), ch);
    return true;
  }
  if (m_count >= m_shape.capacity) return false;
  // All slots below m_firstFree are in use, so the scan can start here. With slots 0, 1 and 3 used
  // it takes slot 2 and sets m_firstFree to 3; the next insertion steps over 3 and takes 4.
  T_U32 slot = m_firstFree;
  while (slot < m_shape.capacity && m_used[slot] != 0) ++slot;
  if (slot >= m_shape.capacity) return false;
  ch.kind = SlotChange::kInsert;
  ch.key = key;
  ch.slot = slot;
  // A free slot may hold leftover bytes without a key; Undo has to bring those back too.
  memcpy(ch.before, StoreOf(slot), m_shape.slot_size);
  MarkUsed(slot);
  m_firstFree = slot + 1;
  Link(key, slot, content);
  ++m_count;
  Touch(PageOf(slot), ch);
  return true;
}

// Zeroes the slot in the mirror but leaves the node linked and the slot marked as used, so no
// insertion can take it before the write is known to have succeeded. Until Finish or Undo, Find
// still returns the node, with its content reading as zeros.
void VolSlotTable::StageRemove(uint32_t key, SlotChange& ch) {
  ch.kind = SlotChange::kNone;
  // The key is set even when the tag has no entry, because FinishRemoveTagDef uses it to remove
  // the latest-volume entry.
  ch.key = key;
  const Node* node = FindMutable(key);
  if (node == nullptr) return;
  ch.kind = SlotChange::kRemove;
  ch.key = key;
  ch.slot = node->slot;
  memcpy(ch.before, StoreOf(ch.slot), m_shape.slot_size);
  memset(StoreOf(ch.slot), 0, m_shape.slot_size);
  Touch(PageOf(ch.slot), ch);
}

// To be called only after the page has been written. Inserts and updates are already complete in
// memory once staged, so only a removal has work left.
void VolSlotTable::Finish(const SlotChange& ch) {
  if (ch.kind != SlotChange::kRemove) return;
  Unlink(ch.key);
  MarkFree(ch.slot);
  --m_count;
}

// Takes a staged change back. An insert loses its node and slot; an update or removal still has
// its node and needs only the old bytes.
void VolSlotTable::Undo(const SlotChange& ch) {
  if (ch.kind == SlotChange::kNone) return;
  if (ch.kind == SlotChange::kInsert) {
    Unlink(ch.key);
    MarkFree(ch.slot);
    --m_count;
  }
  memcpy(StoreOf(ch.slot), ch.before, m_shape.slot_size);
  // The page's bytes changed once more, so an image taken before the undo must not pass for the
  // current one.
  ++m_versions[ch.page - m_shape.first_page];
}

// Copies the page as the mirror has it, including other changes staged on the same page. The
// returned version belongs to this copy; a different value later tells the caller that the page
// has changed since.
uint64_t VolSlotTable::PageImage(T_U32 page, uint8_t* out) const {
  const T_U32 index = page - m_shape.first_page;
  memcpy(out, m_store + static_cast<size_t>(index) * kPageSize, kPageSize);
  return m_versions[index];
}

// Writes the page of a staged change. On failure it has already called Undo, so the caller must
// call neither Undo nor Finish for this change.
bool VolSlotTable::WriteStaged(const SlotChange& ch) {
  if (ch.kind == SlotChange::kNone) return true;
  alignas(16) uint8_t page[kPageSize];
  PageImage(ch.page, page);
  if (m_volume->IsOpen() && m_volume->WritePage(ch.page, page, true) == 0) return true;
  Undo(ch);
  return false;
}

bool VolSlotTable::PutAt(T_U32 slot, const uint8_t* content) {
  const uint32_t key = LoadRaw<uint32_t>(content);
  if (key == 0 || slot >= m_shape.capacity) return false;
  // A key that is already in the table stays in its slot; the requested slot is then ignored.
  if (FindMutable(key) != nullptr) return Put(content);
  if (m_used[slot] != 0 || m_count >= m_shape.capacity) return false;
  MarkUsed(slot);
  Link(key, slot, content);
  ++m_count;
  return true;
}

// Removing a key that is not there succeeds without a write.
bool VolSlotTable::Remove(uint32_t key) {
  SlotChange ch;
  StageRemove(key, ch);
  // Keep the entry when its slot still holds it on disk: forgetting it in
  // memory only would bring it back at the next start.
  if (!WriteStaged(ch)) return false;
  Finish(ch);
  return true;
}

// ---- CVolDb -------------------------------------------------------------------

CVolDb::CVolDb(const EditionTable& edition)
    : m_ed(edition),
      m_catalogue(this, CatalogueShape()),
      m_latest(this, LatestVolShape(edition)),
      m_tagdefs(this, TagDefShape(edition)) {}

CVolDb::~CVolDb() { Close(); }

void CVolDb::ResetTables() {
  m_catalogue.Reset();
  m_latest.Reset();
  m_tagdefs.Reset();
}

// Closes any open database and empties the tables before the path is checked, so a refused path
// also leaves this object closed.
int CVolDb::Create(const char* path, Cpc_PageCache* cache) {
  Close();
  ResetTables();
  if (path == nullptr) return kVolFileError;
  if (!PathLengthOk(path, 4, 255)) return kVolBadPath;
  SetPageCache(cache);
  int rc = BeginCreate(path, 0, m_ed.main_pages, kVolModePrivate);
  if (rc != kVolOk) return rc;
  uint8_t header[kVolHeaderSize];
  BuildMainHeader(header, NewDatabaseStamp(), NowTenths(), m_ed);
  rc = WriteHeaderPage(header);
  if (rc != kVolOk) {
    AbortCreate();
    return rc;
  }
  // Every table starts free: no other page is written.
  return CommitCreate();
}

// As with Create, the former database is closed even when the new path is refused.
int CVolDb::Open(const char* path, Cpc_PageCache* cache) {
  Close();
  ResetTables();
  if (path == nullptr) return kVolFileError;
  if (!PathLengthOk(path, 4, 255)) return kVolBadPath;
  SetPageCache(cache);
  int rc = OpenFile(path, 0);
  if (rc != kVolOk) return rc;
  if (!CheckMainHeader(GetHeader(), m_ed)) {
    // Without this the object would stay open on a file whose header was not accepted.
    Close();
    return kVolBadHeader;
  }
  // A table that cannot be read to its end keeps what was read; the
  // database still opens.
  const struct {
    VolSlotTable* table;
    const char* name;
  } tables[] = {{&m_catalogue, "volume catalogue"},
                {&m_latest, "latest-volume table"},
                {&m_tagdefs, "tag definitions"}};
  for (const auto& t : tables) {
    if (!t.table->Load() && GetLog() != nullptr)
      GetLog()->AddLog("main volume: %s not fully loaded", t.name);
  }
  return kVolOk;
}

uint64_t CVolDb::GetStamp() const {
  uint64_t stamp;
  memcpy(&stamp, GetHeader() + offsetof(VolHeader, stamp), sizeof(stamp));
  return stamp;
}

// Returns false and leaves out untouched when the stored CRC does not match the mark.
bool CVolDb::GetHighestTagId(uint32_t& out) const {
  const uint8_t* h = GetHeader();
  const uint32_t id = LoadRaw<uint32_t>(h + kTagIdMarkOffset);
  if (LoadRaw<uint32_t>(h + kTagIdMarkCrcOffset) != Crc32(h + kTagIdMarkOffset, 4)) return false;
  out = id;
  return true;
}

bool CVolDb::SetHighestTagId(uint32_t id) {
  if (!IsOpen()) return false;
  uint8_t header[kVolHeaderSize];
  // The id and its CRC are set in a copy and go out in one header write. The id is stored as
  // given, even when it is lower than the present mark.
  memcpy(header, GetHeader(), sizeof(header));
  StoreRaw<uint32_t>(header + kTagIdMarkOffset, id);
  StoreRaw<uint32_t>(header + kTagIdMarkCrcOffset, Crc32(header + kTagIdMarkOffset, 4));
  return WriteHeaderPage(header) == kVolOk;
}

// Returns how many numbers were stored, at most max; a result equal to max may mean that the
// catalogue holds more.
int CVolDb::ListVolumes(uint32_t* out, int max) const {
  int n = 0;
  if (out == nullptr) return 0;
  m_catalogue.ForEach([&](const VolSlotTable::Node& node) {
    if (n < max) out[n++] = node.key;
  });
  return n;
}

int CVolDb::ListEntries(VolumeEntry* out, int max) const {
  int n = 0;
  if (out == nullptr) return 0;
  m_catalogue.ForEach([&](const VolSlotTable::Node& node) {
    if (n < max) memcpy(&out[n++], node.content.data(), sizeof(VolumeEntry));
  });
  return n;
}

bool CVolDb::GetVolume(uint32_t number, VolumeEntry& out) const {
  const VolSlotTable::Node* node = m_catalogue.Find(number);
  if (node == nullptr) return false;
  memcpy(&out, node->content.data(), sizeof(out));
  return true;
}

bool CVolDb::PutVolume(uint32_t number, int slot, const VolumeEntry& entry) {
  VolumeEntry e = entry;
  e.volume = number;  // the slot's key is the volume number
  const auto* content = reinterpret_cast<const uint8_t*>(&e);
  if (slot == -1) return m_catalogue.Put(content);
  // Only -1 means that the table may choose the slot; other negative numbers would turn into huge
  // slot numbers in the cast.
  if (slot < 0) return false;
  return m_catalogue.PutAt(static_cast<T_U32>(slot), content);
}

bool CVolDb::SetVolumeState(uint32_t number, uint32_t state) {
  VolumeEntry e;
  if (!GetVolume(number, e)) return false;
  if (e.state == state) return true;
  e.state = state;
  return m_catalogue.Put(reinterpret_cast<const uint8_t*>(&e));
}

// Returns 0 for an empty catalogue, which cannot be mistaken for a volume because key 0 is never
// linked.
uint32_t CVolDb::NewestVolume() const {
  uint32_t newest = 0;
  m_catalogue.ForEach([&](const VolSlotTable::Node& n) { newest = std::max(newest, n.key); });
  return newest;
}

uint32_t CVolDb::OldestVolume() const {
  // Also the result for an empty catalogue, so callers must check for it before using the number.
  uint32_t oldest = kNoOldestVolume;
  m_catalogue.ForEach([&](const VolSlotTable::Node& n) { oldest = std::min(oldest, n.key); });
  return oldest;
}

// Setting the month a tag already has costs no write, since Stage finds the content unchanged. Tag
// id 0 is refused.
bool CVolDb::SetLatestVolume(uint32_t tag_id, uint32_t month) {
  const LatestVolSlot slot{tag_id, month};
  return m_latest.Put(reinterpret_cast<const uint8_t*>(&slot));
}

// 0 means that no month is recorded for the tag.
uint32_t CVolDb::GetLatestVolume(uint32_t tag_id) const {
  const VolSlotTable::Node* node = m_latest.Find(tag_id);
  if (node == nullptr) return 0;
  LatestVolSlot slot;
  memcpy(&slot, node->content.data(), sizeof(slot));
  return slot.month;
}

bool CVolDb::PutTagDef(const t_qeltag& def) {
  return m_tagdefs.Put(reinterpret_cast<const uint8_t*>(&def));
}

// The definition goes first: if its removal fails, the latest-volume entry is left alone. A tag
// without a latest-volume entry still gives true.
bool CVolDb::RemoveTagDef(uint32_t tag_id) {
  if (!m_tagdefs.Remove(tag_id)) return false;
  return m_latest.Remove(tag_id);
}

// The second half of RemoveTagDef for a caller that staged the removal and wrote the page itself.
// The latest-volume entry is removed here with its own page write, and the result tells only about
// that write.
bool CVolDb::FinishRemoveTagDef(const SlotChange& ch) {
  m_tagdefs.Finish(ch);
  return m_latest.Remove(ch.key);
}

bool CVolDb::GetTagDef(uint32_t tag_id, t_qeltag& out) const {
  const VolSlotTable::Node* node = m_tagdefs.Find(tag_id);
  if (node == nullptr) return false;
  memcpy(&out, node->content.data(), sizeof(out));
  return true;
}

// Adds the definitions held in memory to idx one at a time; an empty table adds nothing and still
// gives true.
bool CVolDb::LoadTagDefs(CTagNameIdx& idx) const {
  m_tagdefs.ForEach([&](const VolSlotTable::Node& n) {
    t_qeltag def;
    memcpy(&def, n.content.data(), sizeof(def));
    idx.AddDefs(&def, 1);
  });
  return true;
}
