// CVolDb: the main volume ("qe_4.vol", small edition "qm_4.vol"), root file
// of a database. Besides its header it holds the operator and role table
// (pages 4..7, read and written whole by the volume set), the catalogue of
// data volumes, the latest-volume table (tag id -> month of its newest
// history) and every tag definition. The three tables live in memory as hash
// indexes over fixed slots, each slot mirrored in its page; a lookup never
// reads the file and a slot write rewrites one page.
//
// All operations run under the volume set's lock, except the writing of a
// staged definition page (WriteImage), which the volume set orders itself;
// LoadTagDefs takes the tag name index's own mutex inside it (volume-set
// lock first, never reversed).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/edition.h"
#include "common/tag_record.h"
#include "common/volume_entry.h"
#include "server/storage/volume/vol_file.h"

class CTagNameIdx;

// Page layout shared by both editions.
inline constexpr T_U32 kOptFirstPage = 4;   // operator and role table, 16 KB
inline constexpr T_U32 kOptPageCount = 4;
inline constexpr T_U32 kCatFirstPage = 8;   // data-volume catalogue
inline constexpr T_U32 kCatCapacity = 4096;
inline constexpr T_U32 kCatBuckets = 1024;
inline constexpr T_U32 kLatestSlotSize = 8;
// Header bytes 140..147 of the main volume, zero in volumes written before
// they were used and outside the header's CRC: the highest tag id ever given
// out (uint32), then the Crc32 of those four bytes. Ids are never given
// twice, so a deleted tag's history can never show under a new tag.
inline constexpr size_t kTagIdMarkOffset = 140;
inline constexpr size_t kTagIdMarkCrcOffset = 144;
// OldestVolume of an empty catalogue.
inline constexpr uint32_t kNoOldestVolume = 0x999912;  // 10066194

// Latest-volume slot: tag id (the key), month YYYYMM.
struct LatestVolSlot {
  uint32_t tag_id;
  uint32_t month;
};
static_assert(sizeof(LatestVolSlot) == kLatestSlotSize);

// Where one table lies and how it is indexed.
struct SlotTableShape {
  T_U32 first_page;
  T_U32 capacity;
  T_U32 slot_size;  // divides the page size
  T_U32 buckets;
};
SlotTableShape CatalogueShape();
SlotTableShape LatestVolShape(const EditionTable& ed);
SlotTableShape TagDefShape(const EditionTable& ed);

// Slot n of a table lies in page first + n / per_page at byte
// (n mod per_page) * slot_size.
struct SlotAddress {
  T_U32 page;
  T_U32 offset;
};
SlotAddress SlotAddressOf(const SlotTableShape& shape, T_U32 slot);

// Largest slot of any table (a tag definition).
inline constexpr T_U32 kMaxSlotSize = 256;

// A change of one slot made in memory whose page has still to be written:
// the staged form of Put and Remove, for a writer that writes the page after
// letting its owner's lock go (VolSlotTable::Stage...). version is the
// page's version that holds the change; an image of the page taken at that
// version or later carries it.
struct SlotChange {
  enum Kind : uint8_t { kNone, kInsert, kUpdate, kRemove };
  Kind kind = kNone;  // kNone: nothing to write
  uint32_t key = 0;
  T_U32 slot = 0;
  T_U32 page = 0;  // file page of the slot
  uint64_t version = 0;
  uint8_t before[kMaxSlotSize];  // the slot's bytes before the change
};

// One table of fixed slots, indexed by the slot's first 32-bit word (its
// key; 0 = free slot). Buckets are key mod bucket count, new nodes at the
// head of their chain. The used flags are kept exact: a freed slot is
// offered again at once, and every slot below the first-free hint is used.
//
// Memory holds the table's pages byte for byte (the store, below), so a slot
// write builds its page from memory and never reads the file or the cache.
// Each page has a version that every change raises; a writer that writes
// pages outside the owner's lock writes an image with its version and never
// lets an older image follow a newer one.
class VolSlotTable {
 public:
  // The bytes of one slot as on disk, held in the table's store.
  class SlotBytes {
   public:
    const uint8_t* data() const { return m_p; }
    size_t size() const { return m_n; }

   private:
    friend class VolSlotTable;
    uint8_t* m_p = nullptr;
    size_t m_n = 0;
  };
  struct Node {
    uint32_t key;
    uint32_t slot;
    SlotBytes content;  // slot_size bytes, as on disk
  };

  VolSlotTable(CVolFile* volume, const SlotTableShape& shape);
  ~VolSlotTable();
  VolSlotTable(const VolSlotTable&) = delete;
  VolSlotTable& operator=(const VolSlotTable&) = delete;

  // Forgets every node; all slots free.
  void Reset();
  // Reads the table's pages in order. Duplicate keys are merged into the
  // earlier slot and the later slot is zeroed on disk. A page that cannot be
  // read ends the loading; the slots from that page on are kept reserved so
  // that nothing overwrites definitions that could not be read. False when
  // the loading ended early.
  bool Load();

  const Node* Find(uint32_t key) const;
  // Inserts or updates by key (content's first word is the key, nonzero).
  // A write failure leaves no new node, or the old content on update.
  bool Put(const uint8_t* content);
  // Registers content already on disk in a given slot, without writing it;
  // an existing key is rewritten in its own slot instead. False for a slot
  // outside the table or held by another key.
  bool PutAt(T_U32 slot, const uint8_t* content);
  // Writes zeros over the key's slot; only when that write succeeds is the
  // node dropped and the slot freed. True also when the key is absent.
  bool Remove(uint32_t key);

  // Put and Remove in steps, for a writer that writes the page itself:
  // Stage changes memory only (the new node and its slot are taken at once,
  // a removed key keeps its node and slot, its bytes zeroed); once the page
  // is written, Finish completes a removal; when it could not be written,
  // Undo puts the slot back as it was. Stage is false when the key is 0 or
  // the table is full; a change that changes nothing gives kind kNone.
  bool Stage(const uint8_t* content, SlotChange& ch);
  void StageRemove(uint32_t key, SlotChange& ch);
  void Finish(const SlotChange& ch);
  void Undo(const SlotChange& ch);
  // The image of one of the table's pages as memory holds it, into out
  // (kPageSize bytes); returns the page's version.
  uint64_t PageImage(T_U32 page, uint8_t* out) const;

  // Bucket by bucket, each chain from its head.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& chain : m_buckets)
      for (const Node& n : chain) fn(n);
  }

  uint32_t Count() const { return m_count; }
  T_U32 FirstFree() const { return m_firstFree; }
  bool IsUsed(T_U32 slot) const { return slot < m_shape.capacity && m_used[slot] != 0; }
  const SlotTableShape& Shape() const { return m_shape; }

 private:
  static constexpr uint8_t kUsed = 255;

  // Read-modify-write of one slot's page through the cache (loading only).
  bool WriteSlot(T_U32 slot, const uint8_t* content);
  // Writes the page of a staged change from memory through the cache; on
  // failure undoes the change.
  bool WriteStaged(const SlotChange& ch);
  T_U32 PageOf(T_U32 slot) const { return SlotAddressOf(m_shape, slot).page; }
  void Touch(T_U32 page, SlotChange& ch) {
    ch.page = page;
    ch.version = ++m_versions[page - m_shape.first_page];
  }
  void Link(uint32_t key, T_U32 slot, const uint8_t* content);
  Node* FindMutable(uint32_t key);
  void Unlink(uint32_t key);
  void MarkUsed(T_U32 slot);
  void MarkFree(T_U32 slot);

  // The bytes of every slot, slot n at n * slot_size, as the table's pages
  // hold them on disk (free slots too: a loaded free slot that is not all
  // zero is copied in): one region for the table's whole capacity,
  // committed only as slots are first used, so an entry costs no allocation
  // of its own.
  uint8_t* StoreOf(T_U32 slot) const { return m_store + static_cast<size_t>(slot) * m_shape.slot_size; }
  size_t StoreBytes() const { return static_cast<size_t>(m_shape.capacity) * m_shape.slot_size; }

  CVolFile* m_volume;
  SlotTableShape m_shape;
  uint8_t* m_store = nullptr;
  std::vector<std::vector<Node>> m_buckets;  // [b][0] heads bucket b
  std::vector<uint8_t> m_used;               // capacity + 8 spare bytes
  std::vector<uint64_t> m_versions;          // per page; only grow, also over Reset
  T_U32 m_firstFree = 0;
  uint32_t m_count = 0;
};

class CVolDb : public CVolFile {
 public:
  explicit CVolDb(const EditionTable& edition = kEdition);
  ~CVolDb() override;

  // Result codes of volume files: 0, 4 path length, 6 free space, 7 file,
  // 2 header check (Open). Create never replaces an existing file and
  // makes the file readable by its owner only (it holds operator digests).
  int Create(const char* path, Cpc_PageCache* cache);
  int Open(const char* path, Cpc_PageCache* cache);

  // Catalogue.
  int ListVolumes(uint32_t* out, int max) const;         // hash order
  int ListEntries(VolumeEntry* out, int max) const;      // hash order
  bool GetVolume(uint32_t number, VolumeEntry& out) const;
  bool PutVolume(uint32_t number, int slot, const VolumeEntry& entry);
  bool SetVolumeState(uint32_t number, uint32_t state);
  uint32_t NewestVolume() const;  // 0 when empty
  uint32_t OldestVolume() const;  // kNoOldestVolume when empty

  // Latest-volume table.
  bool SetLatestVolume(uint32_t tag_id, uint32_t month);
  uint32_t GetLatestVolume(uint32_t tag_id) const;  // 0 when none
  // The month of a tag's newest history only moves forward: a back-fill
  // into an older month must not make the start-up read an older value.
  void RaiseLatestVolume(uint32_t tag_id, uint32_t month) {
    if (GetLatestVolume(tag_id) < month) SetLatestVolume(tag_id, month);
  }

  // Tag definitions. RemoveTagDef is false when a slot could not be zeroed;
  // a definition whose slot write failed is kept.
  bool PutTagDef(const t_qeltag& def);
  bool RemoveTagDef(uint32_t tag_id);
  bool LoadTagDefs(CTagNameIdx& idx) const;
  bool GetTagDef(uint32_t tag_id, t_qeltag& out) const;
  // The same in steps, for a caller that writes the definition's page
  // without holding the lock that serialises this object (the volume set,
  // vol_set.h): stage, write the page image (TagDefPageImage, WriteImage),
  // then RefreshCached and FinishRemoveTagDef, or UndoTagDef when the image
  // could not be written. FinishRemoveTagDef also removes the id's
  // latest-volume entry (false when that slot could not be cleared).
  bool StageTagDef(const t_qeltag& def, SlotChange& ch) {
    return m_tagdefs.Stage(reinterpret_cast<const uint8_t*>(&def), ch);
  }
  void StageRemoveTagDef(uint32_t tag_id, SlotChange& ch) { m_tagdefs.StageRemove(tag_id, ch); }
  bool FinishRemoveTagDef(const SlotChange& ch);
  void UndoTagDef(const SlotChange& ch) { m_tagdefs.Undo(ch); }
  uint64_t TagDefPageImage(T_U32 page, uint8_t* out) const { return m_tagdefs.PageImage(page, out); }

  // The database stamp every data volume must carry (header offset 96).
  uint64_t GetStamp() const;
  // The highest tag id ever given, from the header mark; false when the
  // volume has no mark (written before it existed: both words zero) or the
  // mark fails its check.
  bool GetHighestTagId(uint32_t& out) const;
  // Writes the mark into the header page; false when the write failed (the
  // header copy then keeps the old mark).
  bool SetHighestTagId(uint32_t id);

  const VolSlotTable& Catalogue() const { return m_catalogue; }
  const VolSlotTable& LatestVol() const { return m_latest; }
  const VolSlotTable& TagDefs() const { return m_tagdefs; }

 private:
  void ResetTables();

  const EditionTable& m_ed;
  VolSlotTable m_catalogue;
  VolSlotTable m_latest;
  VolSlotTable m_tagdefs;
};
