/*
 * Keeps copies of volume pages in memory on two levels. Each cache joins three parts: a pool of
 * frames for the bytes, a recency list whose nodes tie a key to a frame, and a hash map from key
 * to list slot. A lookup goes from map to node to frame; storing a new key also takes a node and a
 * frame, then enters the key in the map. List and map have to change together, since a keyed node
 * without a map entry cannot be found. The levels differ in what a hit does: the first keeps the
 * page longest, the second lets it go next.
 */
#include "common/pagefile/page_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/huge_region.h"

// ---- Cpc_PagePool -------------------------------------------------------------

Cpc_PagePool::Cpc_PagePool() = default;

Cpc_PagePool::~Cpc_PagePool() {
  // The warmer works on this region from its own thread, so it has to stop before the mapping goes
  // away.
  m_warmer.Stop();
  QEL::UnmapRegion(m_base, m_region_bytes);
}

bool Cpc_PagePool::Init(int32_t page_size, int32_t frames) {
  if (m_ready) return true;
  if (frames < 0) frames = 0;
  m_page_size = page_size;
  // Copies are always kCachePageSize bytes, so a frame is never smaller than
  // that, whatever page size the owner passed.
  m_frame_bytes = page_size > kCachePageSize ? static_cast<size_t>(page_size) : kCachePageSize;
  // One anonymous region for all frames: the system commits a frame's memory
  // only when a page is first stored in it, so a large cache costs nothing
  // until it fills. A short address space only makes the cache smaller.
  m_frame_count = 0;
  // Each refusal halves the request: 1000 frames become 500, then 250. If not even one frame can
  // be mapped, the count stays 0 and Init still returns true; AllocFrame then gives -1 from the
  // first call.
  for (int64_t want = frames; want > 0; want /= 2) {
    size_t bytes = static_cast<size_t>(want) * m_frame_bytes;
    // On huge pages: a new history page then rarely pays a page fault of
    // its own.
    void* p = QEL::MapHugeRegion(bytes);
    if (p != nullptr) {
      m_base = static_cast<uint8_t*>(p);
      m_region_bytes = bytes;
      m_frame_count = static_cast<int32_t>(want);
      break;
    }
  }
  m_in_use = 0;
  m_ready = true;
  m_warmer.Start(m_base, m_region_bytes, kWarmLead);
  return true;
}

int32_t Cpc_PagePool::AllocFrame() {
  if (m_in_use >= static_cast<uint32_t>(m_frame_count)) return -1;
  const auto frame = static_cast<int32_t>(m_in_use++);
  // Frames are handed out from the region's start: the warmer hears of
  // every step it has to keep ahead of.
  const size_t used = static_cast<size_t>(m_in_use) * m_frame_bytes;
  // Compares the step index after and before this frame. If a step were ten frames long, the tenth
  // frame would change the index from 0 to 1 and be reported, while the eleventh would not.
  if (used / QEL::CRegionWarmer::kStep != (used - m_frame_bytes) / QEL::CRegionWarmer::kStep) m_warmer.Used(used);
  return frame;
}

bool Cpc_PagePool::WriteFrame(int32_t frame, const void* page) {
  // The limit is the number of frames reserved, not the number handed out, so an index AllocFrame
  // has not returned yet passes as well.
  if (frame < 0 || frame >= m_frame_count) return false;
  // Frames lie m_frame_bytes apart although only kCachePageSize bytes are copied. With a page size
  // of 8192, frame 3 starts at byte 24576 and its upper 4096 bytes stay unused.
  std::memcpy(m_base + static_cast<size_t>(frame) * m_frame_bytes, page, kCachePageSize);
  return true;
}

bool Cpc_PagePool::ReadFrame(int32_t frame, void* page) const {
  if (frame < 0 || frame >= m_frame_count) return false;
  std::memcpy(page, m_base + static_cast<size_t>(frame) * m_frame_bytes, kCachePageSize);
  return true;
}

// ---- Cpc_PageMapIdx -----------------------------------------------------------

Cpc_PageMapIdx::Cpc_PageMapIdx() = default;

Cpc_PageMapIdx::~Cpc_PageMapIdx() { FreeAll(); }

void Cpc_PageMapIdx::FreeAll() {
  if (m_buckets == nullptr) return;
  for (uint32_t b = 0; b < m_bucket_count; ++b) {
    Node* n = m_buckets[b];
    while (n != nullptr) {
      // Read before the delete, because the link lies inside the node being freed.
      Node* next = n->next;
      delete n;
      n = next;
    }
  }
  delete[] m_buckets;
  m_buckets = nullptr;
  m_count = 0;
}

bool Cpc_PageMapIdx::EnsureBuckets() {
  if (m_buckets != nullptr) return true;
  // The trailing parentheses zero the array, so each chain starts out empty. This runs on the
  // first Set unless Resize has already made an array.
  m_buckets = new (std::nothrow) Node*[m_bucket_count]();
  return m_buckets != nullptr;
}

bool Cpc_PageMapIdx::Set(PageKey key, int32_t slot) {
  if (!EnsureBuckets()) return false;
  // Only the page number picks the bucket: with 177 buckets, pages 5 and 182 share one, and so
  // does page 5 of two volumes. The loop therefore has to compare whole keys. Being a reference,
  // head lets the insert below write straight into the bucket.
  Node*& head = m_buckets[PageKeyPage(key) % m_bucket_count];
  for (Node* n = head; n != nullptr; n = n->next) {
    if (n->key == key) {
      n->slot = slot;
      return true;
    }
  }
  Node* node = new (std::nothrow) Node{head, slot, key};
  if (node == nullptr) return false;
  head = node;
  ++m_count;
  return true;
}

int32_t Cpc_PageMapIdx::Find(PageKey key) const {
  if (m_buckets == nullptr) return -1;
  for (Node* n = m_buckets[PageKeyPage(key) % m_bucket_count]; n != nullptr; n = n->next) {
    if (n->key == key) return n->slot;
  }
  return -1;
}

bool Cpc_PageMapIdx::Remove(PageKey key) {
  if (m_buckets == nullptr) return false;
  // link is the address of the pointer that leads to the current node, first the bucket and later
  // the previous node's next. Removing the first node of a chain thus needs no case of its own.
  Node** link = &m_buckets[PageKeyPage(key) % m_bucket_count];
  while (*link != nullptr) {
    Node* n = *link;
    if (n->key == key) {
      *link = n->next;
      delete n;
      --m_count;
      return true;
    }
    link = &n->next;
  }
  return false;
}

bool Cpc_PageMapIdx::Resize(uint32_t bucket_count) {
  // Nodes are not moved to new buckets, so the map has to be empty. The new array is allocated
  // before the old one is deleted, and a failed allocation leaves the map as it was.
  if (m_count != 0 || bucket_count == 0) return false;
  Node** fresh = new (std::nothrow) Node*[bucket_count]();
  if (fresh == nullptr) return false;
  delete[] m_buckets;
  m_buckets = fresh;
  m_bucket_count = bucket_count;
  return true;
}

// ---- Cpc_ListIdx --------------------------------------------------------------

Cpc_ListIdx::Cpc_ListIdx() = default;

Cpc_ListIdx::~Cpc_ListIdx() { delete[] m_nodes; }

bool Cpc_ListIdx::Init(int32_t capacity) {
  if (capacity < 0) capacity = 0;
  delete[] m_nodes;
  // A capacity of 0 still allocates one node, so a null pointer can only mean that memory ran out.
  m_nodes = new (std::nothrow) Node[capacity > 0 ? capacity : 1]();
  m_count = 0;
  m_lru = m_mru = -1;
  m_free = -1;
  m_free_count = 0;
  m_capacity = m_nodes != nullptr ? capacity : 0;
  return m_nodes != nullptr;
}

// Joins the two neighbours, or moves an end of the list when there is no neighbour on that side.
// With the order 2, 0, 1 from LRU to MRU, unlinking 2 makes 0 the LRU slot. The slot must be in
// the recency order: for a node with both links at -1 this would clear both ends and lose the
// whole list.
void Cpc_ListIdx::Unlink(int32_t slot) {
  Node& n = m_nodes[slot];
  if (n.to_lru != -1) {
    m_nodes[n.to_lru].to_mru = n.to_mru;
  } else {
    m_lru = n.to_mru;
  }
  if (n.to_mru != -1) {
    m_nodes[n.to_mru].to_lru = n.to_lru;
  } else {
    m_mru = n.to_lru;
  }
  n.to_lru = n.to_mru = -1;
}

// The slot must not be linked yet, as both its links are overwritten. In an empty list it becomes
// both ends at once.
void Cpc_ListIdx::LinkAtMru(int32_t slot) {
  Node& n = m_nodes[slot];
  n.to_lru = m_mru;
  n.to_mru = -1;
  if (m_mru != -1) m_nodes[m_mru].to_mru = slot;
  m_mru = slot;
  if (m_lru == -1) m_lru = slot;
}

void Cpc_ListIdx::LinkAtLru(int32_t slot) {
  Node& n = m_nodes[slot];
  n.to_mru = m_lru;
  n.to_lru = -1;
  if (m_lru != -1) m_nodes[m_lru].to_lru = slot;
  m_lru = slot;
  if (m_mru == -1) m_mru = slot;
}

int32_t Cpc_ListIdx::PushFront(PageKey key, int32_t frame) {
  if (m_nodes == nullptr || m_count >= m_capacity) return -1;
  // The count only grows until the next Init. A node freed by Unkey stays below it and comes back
  // through TakeFree, not from here.
  const int32_t slot = m_count++;
  m_nodes[slot] = Node{key, frame, slot, -1, -1};
  LinkAtMru(slot);
  return slot;
}

void Cpc_ListIdx::MoveToFront(int32_t slot) {
  if (slot < 0 || slot >= m_count || slot == m_mru) return;
  if (m_nodes[slot].key == kNoPageKey) return;  // free nodes have no place in the order
  Unlink(slot);
  LinkAtMru(slot);
}

void Cpc_ListIdx::MoveToBack(int32_t slot) {
  if (slot < 0 || slot >= m_count || slot == m_lru) return;
  if (m_nodes[slot].key == kNoPageKey) return;
  Unlink(slot);
  LinkAtLru(slot);
}

PageKey Cpc_ListIdx::RecycleLru(PageKey key, int32_t* frame, int32_t* slot) {
  if (m_lru == -1) {
    *frame = -1;
    *slot = -1;
    return kNoPageKey;
  }
  const int32_t s = m_lru;
  Node& n = m_nodes[s];
  // Saved before it is overwritten, because the caller needs the old key to remove its map entry.
  // In a list of one node the MoveToFront below has nothing to do.
  const PageKey old = n.key;
  n.key = key;
  *frame = n.frame;
  *slot = s;
  MoveToFront(s);
  return old;
}

// The node keeps its frame, and the map is left to the caller. Free nodes form a stack: after
// Unkey of 4 and then 7, TakeFree returns 7 first.
void Cpc_ListIdx::Unkey(int32_t slot) {
  if (slot < 0 || slot >= m_count || m_nodes[slot].key == kNoPageKey) return;
  // Has to come before to_mru is reused as the free-list link, since Unlink reads that field to
  // find the neighbour and then resets it.
  Unlink(slot);
  Node& n = m_nodes[slot];
  n.key = kNoPageKey;
  n.to_mru = m_free;
  m_free = slot;
  ++m_free_count;
}

int32_t Cpc_ListIdx::TakeFree(PageKey key, int32_t* frame) {
  if (m_free == -1) return -1;
  const int32_t slot = m_free;
  Node& n = m_nodes[slot];
  // The next free node is read here because LinkAtMru below sets to_mru to -1.
  m_free = n.to_mru;
  --m_free_count;
  n.key = key;
  LinkAtMru(slot);
  *frame = n.frame;
  return slot;
}

// Free nodes are returned too, so a caller that needs a page has to check the key. The pointer
// stays good until Init replaces the array.
const Cpc_ListIdx::Node* Cpc_ListIdx::At(int32_t slot) const {
  if (slot < 0 || slot >= m_count) return nullptr;
  return &m_nodes[slot];
}

// ---- shared steps of the two caches -------------------------------------------

namespace {

bool InitParts(Cpc_PagePool& pool, Cpc_ListIdx& list, Cpc_PageMapIdx& map,
               int32_t page_size, int32_t frames, int32_t* frame_count) {
  if (!pool.Init(page_size, frames)) return false;
  *frame_count = pool.FrameCount();
  // The list is sized by the frames the pool really got, which may be fewer than asked, so nodes
  // and frames run out together.
  if (!list.Init(*frame_count)) return false;
  // One bucket per frame keeps the average chain at one node or less. The result is not checked:
  // if Resize refuses, as it does for 0 frames, the map goes on with its earlier bucket count.
  map.Resize(static_cast<uint32_t>(*frame_count));
  return true;
}

// A new key: a frame freed by a purge, else a frame not yet handed out, else
// the least recent node. The page ends at the MRU end.
bool InsertNew(Cpc_PagePool& pool, Cpc_ListIdx& list, Cpc_PageMapIdx& map, PageKey key,
               const void* page) {
  int32_t free_frame = -1;
  const int32_t free_slot = list.TakeFree(key, &free_frame);
  if (free_slot >= 0) {
    if (!pool.WriteFrame(free_frame, page) || !map.Set(key, free_slot)) {
      // Puts the node and its frame back on the free list, so the next insert can use them again.
      list.Unkey(free_slot);
      return false;
    }
    return true;
  }
  const int32_t frame = pool.AllocFrame();
  if (frame >= 0) {
    if (!pool.WriteFrame(frame, page)) return false;
    const int32_t slot = list.PushFront(key, frame);
    if (slot < 0) return false;
    if (!map.Set(key, slot)) {
      list.Unkey(slot);
      return false;
    }
    return true;
  }
  int32_t recycled_frame = -1;
  int32_t slot = -1;
  // From here on the node carries the new key and sits at the MRU end, while its frame still holds
  // the old page. That is why a failure below has to unkey it.
  const PageKey old = list.RecycleLru(key, &recycled_frame, &slot);
  if (slot < 0) return false;
  // Unmap the old key before anything can fail, so the map never points a
  // key at a frame holding another page.
  if (old != kNoPageKey) map.Remove(old);
  if (!pool.WriteFrame(recycled_frame, page)) {
    list.Unkey(slot);
    return false;
  }
  if (!map.Set(key, slot)) {
    list.Unkey(slot);
    return false;
  }
  return true;
}

void PurgeParts(Cpc_ListIdx& list, Cpc_PageMapIdx& map, int32_t volume) {
  // Walks the node array rather than the recency order, so unlinking nodes on the way does not
  // disturb the loop. Unkey leaves the node count unchanged.
  const int32_t count = list.NodeCount();
  for (int32_t s = 0; s < count; ++s) {
    const Cpc_ListIdx::Node* n = list.At(s);
    if (n->key == kNoPageKey || PageKeyVolume(n->key) != volume) continue;
    // The map entry goes first, because Unkey overwrites the key that n points to.
    map.Remove(n->key);
    list.Unkey(s);
  }
}

// Frame of a mapped key, -1 when absent or inconsistent.
int32_t FrameOf(const Cpc_ListIdx& list, const Cpc_PageMapIdx& map, PageKey key,
                int32_t* slot_out) {
  const int32_t slot = map.Find(key);
  if (slot < 0) return -1;
  const Cpc_ListIdx::Node* n = list.At(slot);
  // The key comparison makes sure that a map entry out of step with the list counts as a miss
  // instead of giving another page's bytes.
  if (n == nullptr || n->frame < 0 || n->key != key) return -1;
  *slot_out = slot;
  return n->frame;
}

}  // namespace

// ---- Cpc_PageCache --------------------------------------------------------------

Cpc_PageCache::Cpc_PageCache() = default;
Cpc_PageCache::~Cpc_PageCache() = default;

bool Cpc_PageCache::Init(int32_t page_size, int32_t frames) {
  if (m_ready) return true;
  m_page_size = page_size;
  // After a failed list allocation Init may be called again: the pool keeps its region and only
  // the list is built anew.
  if (!InitParts(m_pool, m_list, m_map, page_size, frames, &m_frame_count)) return false;
  m_ready = true;
  return true;
}

bool Cpc_PageCache::Put(PageKey key, const void* page) {
  if (key == kNoPageKey || page == nullptr) return false;
  // A key already held gets its new bytes in the same frame, so one page never takes up two frames
  // of this cache.
  const int32_t slot = m_map.Find(key);
  if (slot >= 0) {
    const Cpc_ListIdx::Node* n = m_list.At(slot);
    if (n == nullptr || n->frame < 0) return false;
    m_list.MoveToFront(slot);
    return m_pool.WriteFrame(n->frame, page);
  }
  return InsertNew(m_pool, m_list, m_map, key, page);
}

bool Cpc_PageCache::Get(PageKey key, void* out) {
  int32_t slot = -1;
  const int32_t frame = FrameOf(m_list, m_map, key, &slot);
  if (frame >= 0 && m_pool.ReadFrame(frame, out)) {
    m_list.MoveToFront(slot);
    return true;
  }
  return m_partner != nullptr && m_partner->Get(key, out);
}

bool Cpc_PageCache::UpdateIfPresent(PageKey key, const void* page) {
  int32_t slot = -1;
  const int32_t frame = FrameOf(m_list, m_map, key, &slot);
  return frame >= 0 && m_pool.WriteFrame(frame, page);
}

void Cpc_PageCache::PurgeVolume(int32_t volume) {
  PurgeParts(m_list, m_map, volume);
  if (m_partner != nullptr) m_partner->PurgeVolume(volume);
}

bool Cpc_PageCache::Contains(PageKey key) const {
  int32_t slot = -1;
  return FrameOf(m_list, m_map, key, &slot) >= 0;
}

// ---- Cpc_PrCache ------------------------------------------------------------------

Cpc_PrCache::Cpc_PrCache() = default;
Cpc_PrCache::~Cpc_PrCache() = default;

bool Cpc_PrCache::Init(int32_t page_size, int32_t frames) {
  if (m_ready) return true;
  m_page_size = page_size;
  if (!InitParts(m_pool, m_list, m_map, page_size, frames, &m_frame_count)) return false;
  m_ready = true;
  return true;
}

bool Cpc_PrCache::Put(PageKey key, const void* page) {
  if (key == kNoPageKey || page == nullptr) return false;
  if (m_map.Find(key) >= 0) return true;
  // A failed insert is not reported. The page just stays out, and a later Get for it returns
  // false.
  InsertNew(m_pool, m_list, m_map, key, page);
  return true;
}

bool Cpc_PrCache::PutRun(PageKey first, const void* pages, int32_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(pages);
  for (int32_t i = 0; i < count; ++i) {
    // The page number is the low half of the key, so adding i moves on by i pages: a run of 3 from
    // page 10 fills 10, 11 and 12.
    Put(first + static_cast<PageKey>(i), p + static_cast<size_t>(i) * kCachePageSize);
  }
  return true;
}

bool Cpc_PrCache::UpdateIfPresent(PageKey key, const void* page) {
  int32_t slot = -1;
  const int32_t frame = FrameOf(m_list, m_map, key, &slot);
  if (frame < 0 || !m_pool.WriteFrame(frame, page)) return false;
  m_list.MoveToBack(slot);
  return true;
}

bool Cpc_PrCache::Get(PageKey key, void* out) {
  int32_t slot = -1;
  const int32_t frame = FrameOf(m_list, m_map, key, &slot);
  if (frame < 0 || !m_pool.ReadFrame(frame, out)) return false;
  // With the order 5, 6, 7 from LRU to MRU, reading 6 gives 6, 5, 7. Once the frames are used up,
  // the next new page replaces 6, while 5 and 7 still wait for their first read.
  m_list.MoveToBack(slot);
  return true;
}

void Cpc_PrCache::PurgeVolume(int32_t volume) { PurgeParts(m_list, m_map, volume); }

bool Cpc_PrCache::Contains(PageKey key) const {
  int32_t slot = -1;
  return FrameOf(m_list, m_map, key, &slot) >= 0;
}
