// Two-level cache of 4096-byte volume pages.
//
// Cpc_PageCache keeps recently read or written pages in least-recently-used
// order; its partner Cpc_PrCache keeps the extra pages a read-ahead transfer
// brought in until they are wanted once. A page-cache miss asks the partner.
//
// The caches are write-through: a page enters only after it was read from
// its file or written to it with success, and nothing is ever written back,
// so dropping entries (PurgeVolume) never loses data.
//
// No locks of their own: the owner serialises every call (the volume set's
// lock for its pair, the SOE store's lock for the SOE pair). A pool's
// warmer (CRegionWarmer) runs on its own thread and keeps its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/huge_region.h"

// Key of one page of one volume file: the volume number (signed, so the SOE
// volume -1 gives 0xFFFFFFFF in the high half) shifted left by 32, plus the
// page number in the low half.
using PageKey = uint64_t;

inline constexpr PageKey MakePageKey(int32_t volume, uint32_t page) {
  return (static_cast<uint64_t>(static_cast<int64_t>(volume)) << 32) | page;
}
inline constexpr int32_t PageKeyVolume(PageKey key) {
  return static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
}
inline constexpr uint32_t PageKeyPage(PageKey key) {
  return static_cast<uint32_t>(key);
}

// Marks a list node that holds no page (a frame freed by PurgeVolume). It is
// volume -1 with the "no page" number 0xFFFFFFFF, which no file can hold, so
// the caches refuse it as a key.
inline constexpr PageKey kNoPageKey = ~0ull;

// Every copy into or out of a frame is exactly this many bytes.
inline constexpr int32_t kCachePageSize = 4096;
// Memory of a pool committed ahead of the frames in use.
inline constexpr size_t kWarmLead = size_t{16} << 20;

// Fixed set of page frames, handed out in index order and never given back.
class Cpc_PagePool {
 public:
  Cpc_PagePool();
  virtual ~Cpc_PagePool();
  Cpc_PagePool(const Cpc_PagePool&) = delete;
  Cpc_PagePool& operator=(const Cpc_PagePool&) = delete;

  // Reserves `frames` frames (fewer when the address space is short) in one
  // region whose memory is committed only as frames are first written.
  // True without change when already initialised.
  bool Init(int32_t page_size, int32_t frames);
  // Next frame not yet handed out, or -1 when all are.
  int32_t AllocFrame();
  // Copy kCachePageSize bytes in / out; false for an index not below the
  // frame count.
  bool WriteFrame(int32_t frame, const void* page);
  bool ReadFrame(int32_t frame, void* page) const;

  int32_t PageSize() const { return m_page_size; }
  int32_t FrameCount() const { return m_frame_count; }
  uint32_t FramesInUse() const { return m_in_use; }

 private:
  int32_t m_page_size = 8192;
  uint8_t* m_base = nullptr;   // frame i at m_base + i * m_frame_bytes
  size_t m_region_bytes = 0;
  size_t m_frame_bytes = 0;
  int32_t m_frame_count = 0;
  uint32_t m_in_use = 0;
  bool m_ready = false;
  // Commits the frames' memory ahead of the frames handed out.
  QEL::CRegionWarmer m_warmer;
};

// Chained hash from PageKey to list slot. The bucket is the page number
// modulo the bucket count; the volume does not enter the choice.
class Cpc_PageMapIdx {
 public:
  Cpc_PageMapIdx();
  virtual ~Cpc_PageMapIdx();
  Cpc_PageMapIdx(const Cpc_PageMapIdx&) = delete;
  Cpc_PageMapIdx& operator=(const Cpc_PageMapIdx&) = delete;

  // Updates the slot of an existing key or inserts at the head of its chain.
  bool Set(PageKey key, int32_t slot);
  // Slot of the key, -1 when absent.
  int32_t Find(PageKey key) const;
  // True when a node was unlinked and freed.
  bool Remove(PageKey key);
  // Replaces the bucket array by a zeroed one, only while empty and count > 0.
  bool Resize(uint32_t bucket_count);

  uint32_t BucketCount() const { return m_bucket_count; }
  uint32_t Count() const { return m_count; }

 private:
  struct Node {
    Node* next;
    int32_t slot;
    PageKey key;
  };
  bool EnsureBuckets();
  void FreeAll();

  Node** m_buckets = nullptr;
  uint32_t m_bucket_count = 177;
  uint32_t m_count = 0;
};

// Recency list over a fixed array of nodes; slot i is handed out with frame i.
class Cpc_ListIdx {
 public:
  struct Node {
    PageKey key;     // kNoPageKey: on the free list
    int32_t frame;
    int32_t slot;
    int32_t to_lru;  // neighbour toward the LRU end, -1 at the end
    int32_t to_mru;  // neighbour toward the MRU end, -1 at the end; on the
                     // free list: the next free node
  };

  Cpc_ListIdx();
  virtual ~Cpc_ListIdx();
  Cpc_ListIdx(const Cpc_ListIdx&) = delete;
  Cpc_ListIdx& operator=(const Cpc_ListIdx&) = delete;

  bool Init(int32_t capacity);
  // Slot of the new node at the MRU end, or -1 when the array is full.
  int32_t PushFront(PageKey key, int32_t frame);
  // A slot not below the node count is ignored.
  void MoveToFront(int32_t slot);
  void MoveToBack(int32_t slot);
  // Takes the LRU node, gives it `key`, moves it to the MRU end and returns
  // its previous key (kNoPageKey for a freed node). With an empty list: *slot
  // and *frame are -1 and kNoPageKey is returned.
  PageKey RecycleLru(PageKey key, int32_t* frame, int32_t* slot);
  // Drops the key of a node and takes it out of the recency order onto a
  // free list, so its frame is reused before any page is recycled.
  void Unkey(int32_t slot);
  // Reuses a node of the free list for `key` at the MRU end; its slot, or -1
  // when the free list is empty. *frame receives the node's frame.
  int32_t TakeFree(PageKey key, int32_t* frame);

  // Node of a slot below the node count, else nullptr.
  const Node* At(int32_t slot) const;
  int32_t NodeCount() const { return m_count; }
  int32_t Capacity() const { return m_capacity; }
  int32_t LruSlot() const { return m_lru; }
  int32_t MruSlot() const { return m_mru; }
  int32_t FreeCount() const { return m_free_count; }

 private:
  void Unlink(int32_t slot);
  void LinkAtMru(int32_t slot);
  void LinkAtLru(int32_t slot);

  int32_t m_lru = -1;
  int32_t m_mru = -1;
  Node* m_nodes = nullptr;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
  int32_t m_free = -1;  // head of the free list
  int32_t m_free_count = 0;
};

class Cpc_PrCache;

// First level: least recently read or written pages are recycled first.
class Cpc_PageCache {
 public:
  Cpc_PageCache();
  virtual ~Cpc_PageCache();
  Cpc_PageCache(const Cpc_PageCache&) = delete;
  Cpc_PageCache& operator=(const Cpc_PageCache&) = delete;

  // True when ready (also when already initialised); the pool may hold fewer
  // frames than asked when the heap runs short.
  bool Init(int32_t page_size, int32_t frames);
  // Set by the owner after both caches are initialised; may be nullptr.
  void SetPartner(Cpc_PrCache* partner) { m_partner = partner; }
  Cpc_PrCache* GetPartner() const { return m_partner; }

  // Stores or refreshes the page and makes it most recent. False on an
  // inconsistent slot, an empty list or the kNoPageKey key.
  bool Put(PageKey key, const void* page);
  // Copies the page out on a hit here (made most recent) or in the partner;
  // false on a miss, leaving `out` untouched. A partner hit is not copied in.
  bool Get(PageKey key, void* out);
  // Replaces the bytes of a page held here, recency unchanged; false when
  // absent. Lets a write made without the cache flag refresh a stale copy.
  bool UpdateIfPresent(PageKey key, const void* page);
  // Drops every page of the volume here and in the partner; the freed frames
  // are reused before any page is recycled. Called when a volume file is
  // opened or closed.
  void PurgeVolume(int32_t volume);

  // Presence without touching recency (diagnostics and tests).
  bool Contains(PageKey key) const;
  uint32_t Count() const { return m_map.Count(); }
  int32_t FrameCount() const { return m_frame_count; }
  bool IsReady() const { return m_ready; }

 private:
  Cpc_PrCache* m_partner = nullptr;
  Cpc_PagePool m_pool;
  Cpc_PageMapIdx m_map;
  Cpc_ListIdx m_list;
  int32_t m_page_size = kCachePageSize;
  int32_t m_frame_count = 0;
  bool m_ready = false;
};

// Second level: read-ahead pages; a page used once or refreshed by a write
// moves to the LRU end and is the next to be recycled.
class Cpc_PrCache {
 public:
  Cpc_PrCache();
  virtual ~Cpc_PrCache();
  Cpc_PrCache(const Cpc_PrCache&) = delete;
  Cpc_PrCache& operator=(const Cpc_PrCache&) = delete;

  bool Init(int32_t page_size, int32_t frames);
  // A key already present is left unchanged (data and position); true.
  bool Put(PageKey key, const void* page);
  // Put of key + i with the i-th kCachePageSize-byte page, i from 0; true.
  bool PutRun(PageKey first, const void* pages, int32_t count);
  // Present: copy replaced, moved to the LRU end, true. Else false.
  bool UpdateIfPresent(PageKey key, const void* page);
  // Present: copied out, moved to the LRU end, true. Else false.
  bool Get(PageKey key, void* out);
  void PurgeVolume(int32_t volume);

  bool Contains(PageKey key) const;
  uint32_t Count() const { return m_map.Count(); }
  int32_t FrameCount() const { return m_frame_count; }
  bool IsReady() const { return m_ready; }

 private:
  Cpc_PagePool m_pool;
  Cpc_PageMapIdx m_map;
  Cpc_ListIdx m_list;
  int32_t m_page_size = kCachePageSize;
  int32_t m_frame_count = 0;
  bool m_ready = false;
};
