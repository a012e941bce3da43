/*
 * Checks the page cache and its read-ahead partner from the bottom up: key packing, frame pool,
 * key map and slot list first, then each cache by small traced cases, and last both levels
 * together against a plain model under random operations. Page contents are generated from a
 * number, the tag, so a test names the bytes it expects by that number. Much of the checking is
 * about which key leaves a full cache. The two levels differ there: a hit makes a page the last to
 * leave the page cache but the first to leave the read-ahead cache.
 */
#include "common/pagefile/page_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <random>
#include <vector>

namespace {

using Page = std::vector<uint8_t>;

// A page whose every byte depends on `tag`, so two different tags never
// compare equal by accident.
Page MakePage(uint64_t tag) {
  Page p(kCachePageSize);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((tag * 131 + i * 7) >> (i % 3));
  // The raw tag at both ends is what keeps pages distinct. The pattern alone depends on the low
  // ten bits of the sum, so tags 1 and 1025 would give the same pattern, and the random run goes
  // far past 1024 tags.
  std::memcpy(p.data(), &tag, sizeof(tag));
  std::memcpy(p.data() + p.size() - sizeof(tag), &tag, sizeof(tag));
  return p;
}

// False for a miss as well as for wrong bytes. A hit moves the page in the eviction order, so
// where this call stands in a test matters; Contains leaves the order alone.
bool GetEquals(Cpc_PageCache& c, PageKey key, uint64_t tag) {
  Page out(kCachePageSize, 0);
  return c.Get(key, out.data()) && out == MakePage(tag);
}
bool GetEquals(Cpc_PrCache& c, PageKey key, uint64_t tag) {
  Page out(kCachePageSize, 0);
  return c.Get(key, out.data()) && out == MakePage(tag);
}

const PageKey K1 = MakePageKey(0, 1);
const PageKey K2 = MakePageKey(0, 2);
const PageKey K3 = MakePageKey(0, 3);

// ---- keys ---------------------------------------------------------------------

TEST(PageKeyTest, LayoutTable) {
  // The volume fills the upper 32 bits and the page the lower 32: 201304 is 0x31258 and 20479 is
  // 0x4FFF, giving 0x00031258 00004FFF. The negative volumes and the page with its top bit set
  // would show a sign extension that spills from one half into the other.
  struct Case {
    int32_t volume;
    uint32_t page;
    PageKey key;
  } const kCases[] = {
      {0, 0, 0x0000000000000000ull},
      {0, 7, 0x0000000000000007ull},
      {201304, 20479, 0x0003125800004FFFull},
      {-1, 5, 0xFFFFFFFF00000005ull},
      {-1, 0, 0xFFFFFFFF00000000ull},
      {0x7FFFFFFF, 0xFFFFFFFEu, 0x7FFFFFFFFFFFFFFEull},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MakePageKey(c.volume, c.page), c.key) << c.volume << "/" << c.page;
    EXPECT_EQ(PageKeyVolume(c.key), c.volume);
    EXPECT_EQ(PageKeyPage(c.key), c.page);
  }
  // Volume -1 is a usable volume, but its page 0xFFFFFFFF packs to all ones, which is the value
  // that stands for no key.
  EXPECT_EQ(MakePageKey(-1, 0xFFFFFFFFu), kNoPageKey);
}

// ---- pool, map and list -----------------------------------------------------------

TEST(PagePoolTest, HandsOutFramesInOrderAndChecksBounds) {
  Cpc_PagePool pool;
  // Read before Init, so this is the pool's default and not a size that was asked for.
  EXPECT_EQ(pool.PageSize(), 8192);
  ASSERT_TRUE(pool.Init(4096, 3));
  EXPECT_EQ(pool.FrameCount(), 3);
  EXPECT_EQ(pool.AllocFrame(), 0);
  EXPECT_EQ(pool.AllocFrame(), 1);
  EXPECT_EQ(pool.AllocFrame(), 2);
  EXPECT_EQ(pool.AllocFrame(), -1);
  // The refused fourth allocation must not be counted.
  EXPECT_EQ(pool.FramesInUse(), 3u);

  const Page p = MakePage(9);
  Page out(kCachePageSize, 0);
  EXPECT_TRUE(pool.WriteFrame(2, p.data()));
  EXPECT_TRUE(pool.ReadFrame(2, out.data()));
  EXPECT_EQ(out, p);
  // Frames run from 0 to 2 here, so 3 is the first one past the end. -1 is what a failed
  // AllocFrame returns, and passing it on must fail too.
  EXPECT_FALSE(pool.WriteFrame(3, p.data()));
  EXPECT_FALSE(pool.ReadFrame(-1, out.data()));
  EXPECT_TRUE(pool.Init(4096, 10));  // already initialised: unchanged
  EXPECT_EQ(pool.FrameCount(), 3);
}

TEST(PagePoolTest, SmallPageSizeStillHoldsAWholePage) {
  Cpc_PagePool pool;
  // The size asked for is 512, yet WriteFrame and ReadFrame still move a whole kCachePageSize
  // page, so a frame cut to the requested size would be overrun.
  ASSERT_TRUE(pool.Init(512, 1));
  const Page p = MakePage(77);
  Page out(kCachePageSize, 0);
  ASSERT_TRUE(pool.WriteFrame(0, p.data()));
  ASSERT_TRUE(pool.ReadFrame(0, out.data()));
  EXPECT_EQ(out, p);
}

TEST(PageMapIdxTest, SetFindRemoveResize) {
  Cpc_PageMapIdx map;
  EXPECT_EQ(map.BucketCount(), 177u);
  EXPECT_EQ(map.Find(K1), -1);  // no bucket array yet
  EXPECT_FALSE(map.Remove(K1));
  EXPECT_TRUE(map.Set(K1, 4));
  EXPECT_TRUE(map.Set(K1, 5));  // update, not a second node
  EXPECT_EQ(map.Count(), 1u);
  EXPECT_EQ(map.Find(K1), 5);
  // Resize works only on an empty map and never to 0 buckets. The order of these steps matters:
  // the same Resize(16) that fails here succeeds once Remove has taken out the last key.
  EXPECT_FALSE(map.Resize(16));  // not empty
  EXPECT_TRUE(map.Remove(K1));
  EXPECT_FALSE(map.Remove(K1));
  EXPECT_FALSE(map.Resize(0));
  EXPECT_TRUE(map.Resize(16));
  EXPECT_EQ(map.BucketCount(), 16u);
}

TEST(PageMapIdxTest, KeysDifferingOnlyInVolumeShareABucketButStayApart) {
  Cpc_PageMapIdx map;
  ASSERT_TRUE(map.Resize(4));
  // All three keys have the same lower half, 6, so a lookup that compared page numbers alone would
  // return the wrong value.
  const PageKey a = MakePageKey(0, 6), b = MakePageKey(201304, 6), c = MakePageKey(-1, 6);
  ASSERT_TRUE(map.Set(a, 1));
  ASSERT_TRUE(map.Set(b, 2));
  ASSERT_TRUE(map.Set(c, 3));
  EXPECT_EQ(map.Find(a), 1);
  EXPECT_EQ(map.Find(b), 2);
  EXPECT_EQ(map.Find(c), 3);
  // b was the second of three insertions, so in a shared chain it sits in the middle whichever end
  // new nodes are added to.
  EXPECT_TRUE(map.Remove(b));  // unlinking from the middle of a chain
  EXPECT_EQ(map.Find(a), 1);
  EXPECT_EQ(map.Find(b), -1);
  EXPECT_EQ(map.Find(c), 3);
}

// Walks the list from the MRU end and returns the keys.
std::vector<PageKey> Order(const Cpc_ListIdx& l) {
  std::vector<PageKey> keys;
  // The size limit ends the walk if the links ever form a loop, so a broken list fails the
  // comparison instead of hanging the test.
  for (int32_t s = l.MruSlot(); s != -1 && keys.size() <= 64; s = l.At(s)->to_lru) {
    keys.push_back(l.At(s)->key);
  }
  return keys;
}

TEST(ListIdxTest, OrderMovesRecycleAndFreeList) {
  Cpc_ListIdx l;
  ASSERT_TRUE(l.Init(3));
  int32_t frame = 0, slot = 0;
  // With no page in the list there is nothing to recycle: the result is kNoPageKey and the slot is
  // set to -1.
  EXPECT_EQ(l.RecycleLru(K1, &frame, &slot), kNoPageKey);
  EXPECT_EQ(slot, -1);
  // PushFront takes a key and a frame and returns the slot. Slot and frame numbers happen to agree
  // in this test, but they are separate values.
  EXPECT_EQ(l.PushFront(K1, 0), 0);
  EXPECT_EQ(l.PushFront(K2, 1), 1);
  EXPECT_EQ(l.PushFront(K3, 2), 2);
  EXPECT_EQ(l.PushFront(K3, 3), -1);
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K3, K2, K1}));
  // Moves name a slot, not a key. K1 stays in slot 0 wherever it stands in the order, so the links
  // change and the slot does not.
  l.MoveToFront(0);
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K1, K3, K2}));
  l.MoveToBack(0);
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K3, K2, K1}));
  l.MoveToFront(7);  // ignored
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K3, K2, K1}));

  const PageKey K4 = MakePageKey(0, 4);
  // Recycling reuses the node in place: K1 was at the LRU end in slot 0 with frame 0, and K4 now
  // owns both and stands at the front. The returned key tells the caller which page lost its
  // frame.
  EXPECT_EQ(l.RecycleLru(K4, &frame, &slot), K1);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(frame, 0);
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K4, K3, K2}));

  l.Unkey(1);  // K2
  EXPECT_EQ(l.FreeCount(), 1);
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K4, K3}));
  l.MoveToFront(1);  // a free node takes no place in the order
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K4, K3}));
  // The freed node kept its frame, so TakeFree hands out slot 1 together with frame 1 and puts the
  // new key at the front. A second call finds no free node.
  EXPECT_EQ(l.TakeFree(K1, &frame), 1);
  EXPECT_EQ(frame, 1);
  EXPECT_EQ(l.TakeFree(K1, &frame), -1);
  EXPECT_EQ(Order(l), (std::vector<PageKey>{K1, K4, K3}));
  // K3 has been in slot 2 since its first push; slot 0 now holds K4 and slot 1 holds K1.
  EXPECT_EQ(l.LruSlot(), 2);
}

// ---- the caches: edge cases ----------------------------------------------------------

TEST(PageCacheTest, HitMakesPageMostRecent) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 2));
  ASSERT_TRUE(pc.Put(K1, MakePage(1).data()));
  ASSERT_TRUE(pc.Put(K2, MakePage(2).data()));
  // This hit moves K1 ahead of K2. Without it K1 would be the oldest page and the Put of K3 would
  // evict it.
  EXPECT_TRUE(GetEquals(pc, K1, 1));
  ASSERT_TRUE(pc.Put(K3, MakePage(3).data()));
  EXPECT_TRUE(GetEquals(pc, K1, 1));
  EXPECT_TRUE(GetEquals(pc, K3, 3));
  EXPECT_FALSE(pc.Contains(K2));
  EXPECT_EQ(pc.Count(), 2u);
}

TEST(PageCacheTest, PutRefreshesExistingPage) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 2));
  ASSERT_TRUE(pc.Put(K1, MakePage(1).data()));
  ASSERT_TRUE(pc.Put(K2, MakePage(2).data()));
  ASSERT_TRUE(pc.Put(K1, MakePage(11).data()));  // refresh: K1 most recent
  ASSERT_TRUE(pc.Put(K3, MakePage(3).data()));   // evicts K2
  EXPECT_TRUE(GetEquals(pc, K1, 11));
  EXPECT_FALSE(pc.Contains(K2));
  EXPECT_EQ(pc.Count(), 2u);
}

TEST(PageCacheTest, MissLeavesBufferUntouched) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 2));
  Page out(kCachePageSize, 0xA5);
  EXPECT_FALSE(pc.Get(K1, out.data()));
  EXPECT_EQ(out, Page(kCachePageSize, 0xA5));
}

TEST(PageCacheTest, UpdateIfPresentRefreshesWithoutChangingRecency) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 2));
  ASSERT_TRUE(pc.Put(K1, MakePage(1).data()));
  ASSERT_TRUE(pc.Put(K2, MakePage(2).data()));
  // The order is K2, K1 before and after this call, so K3 evicts K1 and not K2. In the read-ahead
  // cache an update does move the page.
  EXPECT_TRUE(pc.UpdateIfPresent(K1, MakePage(21).data()));
  EXPECT_FALSE(pc.UpdateIfPresent(K3, MakePage(3).data()));
  EXPECT_FALSE(pc.Contains(K3));
  ASSERT_TRUE(pc.Put(K3, MakePage(3).data()));  // K1 still least recent
  EXPECT_FALSE(pc.Contains(K1));
  EXPECT_TRUE(GetEquals(pc, K2, 2));
  ASSERT_TRUE(pc.Put(K1, MakePage(31).data()));
  EXPECT_TRUE(pc.UpdateIfPresent(K1, MakePage(41).data()));
  EXPECT_TRUE(GetEquals(pc, K1, 41));
}

TEST(PageCacheTest, PartnerHitIsServedButNotCopiedIn) {
  Cpc_PageCache pc;
  Cpc_PrCache pr;
  ASSERT_TRUE(pc.Init(4096, 4));
  ASSERT_TRUE(pr.Init(4096, 4));
  pc.SetPartner(&pr);
  EXPECT_EQ(pc.GetPartner(), &pr);
  ASSERT_TRUE(pr.Put(K1, MakePage(1).data()));
  EXPECT_TRUE(GetEquals(pc, K1, 1));
  // Contains looks at the page cache's own pages only, so it stays false although Get has just
  // served K1 through the partner.
  EXPECT_FALSE(pc.Contains(K1));
  EXPECT_EQ(pc.Count(), 0u);
  EXPECT_TRUE(GetEquals(pc, K1, 1));  // still held by the partner
  pc.SetPartner(nullptr);
  Page out(kCachePageSize);
  EXPECT_FALSE(pc.Get(K1, out.data()));
}

TEST(PageCacheTest, SecondInitChangesNothing) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 2));
  ASSERT_TRUE(pc.Put(K1, MakePage(1).data()));
  // A repeated Init returns true but keeps the first size, so a caller who needs to know the real
  // capacity has to ask FrameCount.
  EXPECT_TRUE(pc.Init(4096, 50));
  EXPECT_EQ(pc.FrameCount(), 2);
  EXPECT_TRUE(GetEquals(pc, K1, 1));
  Cpc_PrCache pr;
  ASSERT_TRUE(pr.Init(4096, 3));
  ASSERT_TRUE(pr.Put(K2, MakePage(2).data()));
  EXPECT_TRUE(pr.Init(4096, 9));
  EXPECT_EQ(pr.FrameCount(), 3);
  EXPECT_TRUE(pr.Contains(K2));
}

TEST(PageCacheTest, ZeroFramesNeverHits) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 0));
  // Init accepts zero frames, but a Put then reports false, just as it does on a cache that was
  // never initialised.
  EXPECT_FALSE(pc.Put(K1, MakePage(1).data()));
  Page out(kCachePageSize);
  EXPECT_FALSE(pc.Get(K1, out.data()));
  Cpc_PageCache not_ready;
  EXPECT_FALSE(not_ready.IsReady());
  EXPECT_FALSE(not_ready.Put(K1, MakePage(1).data()));
  EXPECT_FALSE(not_ready.Get(K1, out.data()));
}

TEST(PageCacheTest, NoPageKeyIsRefused) {
  Cpc_PageCache pc;
  Cpc_PrCache pr;
  ASSERT_TRUE(pc.Init(4096, 2));
  ASSERT_TRUE(pr.Init(4096, 2));
  // kNoPageKey is also RecycleLru's answer for nothing recycled, so no page may be stored under
  // it.
  EXPECT_FALSE(pc.Put(kNoPageKey, MakePage(1).data()));
  pr.Put(kNoPageKey, MakePage(1).data());
  EXPECT_EQ(pc.Count() + pr.Count(), 0u);
}

TEST(PrCacheTest, UsedPageIsRecycledFirst) {
  Cpc_PrCache pr;
  ASSERT_TRUE(pr.Init(4096, 2));
  ASSERT_TRUE(pr.Put(K1, MakePage(1).data()));
  ASSERT_TRUE(pr.Put(K2, MakePage(2).data()));
  // Reading K1 sends it to the LRU end, so K3 takes its frame while K2, not yet read, stays.
  EXPECT_TRUE(GetEquals(pr, K1, 1));
  ASSERT_TRUE(pr.Put(K3, MakePage(3).data()));
  EXPECT_FALSE(pr.Contains(K1));
  EXPECT_TRUE(GetEquals(pr, K2, 2));
  EXPECT_TRUE(GetEquals(pr, K3, 3));
}

TEST(PrCacheTest, PutKeepsOldBytesUpdateReplacesThem) {
  Cpc_PrCache pr;
  ASSERT_TRUE(pr.Init(4096, 2));
  ASSERT_TRUE(pr.Put(K1, MakePage(1).data()));
  // A Put on a key already held returns true yet drops the new bytes. A caller with newer contents
  // has to use UpdateIfPresent.
  EXPECT_TRUE(pr.Put(K1, MakePage(2).data()));
  EXPECT_TRUE(GetEquals(pr, K1, 1));
  EXPECT_TRUE(pr.UpdateIfPresent(K1, MakePage(3).data()));
  EXPECT_TRUE(GetEquals(pr, K1, 3));
  EXPECT_FALSE(pr.UpdateIfPresent(K2, MakePage(4).data()));
  EXPECT_FALSE(pr.Contains(K2));
}

TEST(PrCacheTest, UpdatedPageIsRecycledFirst) {
  Cpc_PrCache pr;
  ASSERT_TRUE(pr.Init(4096, 2));
  ASSERT_TRUE(pr.Put(K1, MakePage(1).data()));
  ASSERT_TRUE(pr.Put(K2, MakePage(2).data()));
  // K1 is the older page and this Put does not change that. The update then sends K2 behind it, so
  // K3 evicts K2; had the update left the order alone, K1 would have gone.
  ASSERT_TRUE(pr.Put(K1, MakePage(9).data()));  // present: position kept too
  ASSERT_TRUE(pr.UpdateIfPresent(K2, MakePage(12).data()));
  ASSERT_TRUE(pr.Put(K3, MakePage(3).data()));
  EXPECT_FALSE(pr.Contains(K2));
  EXPECT_TRUE(pr.Contains(K1));
}

TEST(PrCacheTest, PutRunStoresConsecutiveKeys) {
  Cpc_PrCache pr;
  ASSERT_TRUE(pr.Init(4096, 8));
  std::vector<uint8_t> run(3 * kCachePageSize);
  for (int i = 0; i < 3; ++i) {
    const Page p = MakePage(100 + i);
    std::memcpy(run.data() + i * kCachePageSize, p.data(), kCachePageSize);
  }
  // The run is one block of pages, and page i goes under the first key plus i: 10, 11 and 12 here.
  // Page 13 must stay absent, which shows that the count is respected.
  EXPECT_TRUE(pr.PutRun(MakePageKey(201304, 10), run.data(), 3));
  EXPECT_TRUE(GetEquals(pr, MakePageKey(201304, 10), 100));
  EXPECT_TRUE(GetEquals(pr, MakePageKey(201304, 11), 101));
  EXPECT_TRUE(GetEquals(pr, MakePageKey(201304, 12), 102));
  EXPECT_FALSE(pr.Contains(MakePageKey(201304, 13)));
  EXPECT_EQ(pr.Count(), 3u);
}

// ---- purge --------------------------------------------------------------------

TEST(PurgeTest, DropsOnlyThatVolumeInBothLevels) {
  Cpc_PageCache pc;
  Cpc_PrCache pr;
  ASSERT_TRUE(pc.Init(4096, 8));
  ASSERT_TRUE(pr.Init(4096, 8));
  pc.SetPartner(&pr);
  const int32_t vols[] = {0, 201304, -1};
  for (int32_t v : vols) {
    for (uint32_t p = 0; p < 2; ++p) {
      ASSERT_TRUE(pc.Put(MakePageKey(v, p), MakePage(p).data()));
      // The partner gets pages 10 and 11 and the page cache 0 and 1, so no key is in both levels
      // and a page dropped from the wrong one shows up.
      ASSERT_TRUE(pr.Put(MakePageKey(v, p + 10), MakePage(p + 10).data()));
    }
  }
  pc.PurgeVolume(201304);
  for (int32_t v : vols) {
    const bool kept = v != 201304;
    for (uint32_t p = 0; p < 2; ++p) {
      EXPECT_EQ(pc.Contains(MakePageKey(v, p)), kept) << v;
      EXPECT_EQ(pr.Contains(MakePageKey(v, p + 10)), kept) << v;
    }
  }
  EXPECT_EQ(pc.Count(), 4u);
  EXPECT_EQ(pr.Count(), 4u);
  pc.PurgeVolume(201304);  // nothing left of it: no change
  EXPECT_EQ(pc.Count(), 4u);
  pr.PurgeVolume(-1);
  EXPECT_EQ(pr.Count(), 2u);
  EXPECT_EQ(pc.Count(), 4u);  // the read-ahead cache does not reach back
}

TEST(PurgeTest, FreedFramesAreReusedBeforeAnyEviction) {
  Cpc_PageCache pc;
  ASSERT_TRUE(pc.Init(4096, 3));
  ASSERT_TRUE(pc.Put(MakePageKey(1, 0), MakePage(1).data()));
  ASSERT_TRUE(pc.Put(MakePageKey(2, 0), MakePage(2).data()));
  ASSERT_TRUE(pc.Put(MakePageKey(1, 1), MakePage(3).data()));
  pc.PurgeVolume(1);
  // The purge freed two of three frames, and these two Puts must use them up before page 0 of
  // volume 2, now the least recent, is evicted.
  ASSERT_TRUE(pc.Put(MakePageKey(3, 0), MakePage(4).data()));
  ASSERT_TRUE(pc.Put(MakePageKey(3, 1), MakePage(5).data()));
  EXPECT_TRUE(GetEquals(pc, MakePageKey(2, 0), 2));  // the oldest page survived
  EXPECT_TRUE(GetEquals(pc, MakePageKey(3, 0), 4));
  EXPECT_TRUE(GetEquals(pc, MakePageKey(3, 1), 5));
  ASSERT_TRUE(pc.Put(MakePageKey(3, 2), MakePage(6).data()));  // now a real eviction
  EXPECT_FALSE(pc.Contains(MakePageKey(2, 0)));
  EXPECT_EQ(pc.Count(), 3u);

  // The read-ahead cache too, even when a consumed page sits at its LRU end.
  Cpc_PrCache pr;
  ASSERT_TRUE(pr.Init(4096, 2));
  ASSERT_TRUE(pr.Put(MakePageKey(1, 0), MakePage(1).data()));
  ASSERT_TRUE(pr.Put(MakePageKey(2, 0), MakePage(2).data()));
  pr.PurgeVolume(1);
  EXPECT_TRUE(GetEquals(pr, MakePageKey(2, 0), 2));  // consumed: LRU end
  ASSERT_TRUE(pr.Put(MakePageKey(3, 0), MakePage(3).data()));
  EXPECT_TRUE(pr.Contains(MakePageKey(2, 0)));
  EXPECT_TRUE(pr.Contains(MakePageKey(3, 0)));
}

// ---- randomized model -------------------------------------------------------------

// Reference: one LRU list (front = most recent) and a map per level, the
// least recent key evicted when a new key finds every frame taken.
struct ModelLevel {
  size_t capacity;
  std::list<PageKey> order;
  std::map<PageKey, std::pair<std::list<PageKey>::iterator, uint64_t>> pages;

  bool Has(PageKey k) const { return pages.count(k) != 0; }
  void Insert(PageKey k, uint64_t tag) {
    // Without this return an empty level of capacity 0 would count as full, and order.back() would
    // be called on an empty list.
    if (capacity == 0) return;
    if (pages.size() == capacity) {
      // The map entry goes first because its key is read from the list's last element. Insert
      // expects a key that is not yet held.
      pages.erase(order.back());
      order.pop_back();
    }
    order.push_front(k);
    pages[k] = {order.begin(), tag};
  }
  // splice relinks the node without copying it, so the iterator stored in the map stays valid. The
  // key must be present, since pages[k] would otherwise create an entry with no list position.
  void ToFront(PageKey k) { order.splice(order.begin(), order, pages[k].first); }
  void ToBack(PageKey k) { order.splice(order.end(), order, pages[k].first); }
  void Purge(int32_t volume) {
    for (auto it = pages.begin(); it != pages.end();) {
      if (PageKeyVolume(it->first) == volume) {
        // The list node is erased while the map entry still holds its iterator; erasing the entry
        // then yields the next one to visit.
        order.erase(it->second.first);
        it = pages.erase(it);
      } else {
        ++it;
      }
    }
  }
};

struct ModelCaches {
  ModelLevel pc, pr;
  // Returns the tag served, or 0 on a miss (tags start at 1).
  uint64_t Get(PageKey k) {
    // The page cache is asked first, and a partner hit only moves the page to the partner's back
    // without copying it up.
    if (pc.Has(k)) {
      pc.ToFront(k);
      return pc.pages[k].second;
    }
    if (pr.Has(k)) {
      pr.ToBack(k);
      return pr.pages[k].second;
    }
    return 0;
  }
};

class PageCacheModelTest : public ::testing::TestWithParam<std::tuple<int, int, unsigned>> {};

TEST_P(PageCacheModelTest, MatchesReference) {
  const auto [pc_frames, pr_frames, seed] = GetParam();
  Cpc_PageCache pc;
  Cpc_PrCache pr;
  ASSERT_TRUE(pc.Init(4096, pc_frames));
  ASSERT_TRUE(pr.Init(4096, pr_frames));
  pc.SetPartner(&pr);
  ModelCaches m{{static_cast<size_t>(pc_frames), {}, {}}, {static_cast<size_t>(pr_frames), {}, {}}};

  std::mt19937 rng(seed);
  // Four volumes with 24 pages give 96 keys, so the small sizes evict all the time while a page
  // cache of 200 frames never fills.
  const int32_t vols[] = {0, -1, 201304, 201305};
  auto rand_key = [&] {
    return MakePageKey(vols[rng() % 4], static_cast<uint32_t>(rng() % 24));
  };
  // Each stored page gets a new tag, so stale bytes are told from fresh ones. Counting starts at 1
  // because the model uses 0 for a miss.
  uint64_t next_tag = 1;
  Page out(kCachePageSize);
  std::vector<uint8_t> run;

  for (int step = 0; step < 40000; ++step) {
    const PageKey k = rand_key();
    const unsigned op = rng() % 100;
    SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " key " << std::hex << k);
    if (op < 25) {  // page cache Put
      const uint64_t tag = next_tag++;
      ASSERT_TRUE(pc.Put(k, MakePage(tag).data()));
      if (m.pc.Has(k)) {
        m.pc.ToFront(k);
        m.pc.pages[k].second = tag;
      } else {
        m.pc.Insert(k, tag);
      }
    } else if (op < 55) {  // page cache Get (falls through to the partner)
      const uint64_t want = m.Get(k);
      // The fill shows that a miss writes nothing into the buffer and that a hit replaces all of
      // it.
      std::fill(out.begin(), out.end(), 0xEE);
      ASSERT_EQ(pc.Get(k, out.data()), want != 0);
      ASSERT_EQ(out, want != 0 ? MakePage(want) : Page(kCachePageSize, 0xEE));
    } else if (op < 65) {  // a write: both levels refreshed when present
      const uint64_t tag = next_tag++;
      // Both levels are checked against the model before it changes. Only the read-ahead level
      // moves the page afterwards.
      ASSERT_EQ(pc.UpdateIfPresent(k, MakePage(tag).data()), m.pc.Has(k));
      ASSERT_EQ(pr.UpdateIfPresent(k, MakePage(tag).data()), m.pr.Has(k));
      if (m.pc.Has(k)) m.pc.pages[k].second = tag;
      if (m.pr.Has(k)) {
        m.pr.pages[k].second = tag;
        m.pr.ToBack(k);
      }
    } else if (op < 75) {  // read-ahead Put
      const uint64_t tag = next_tag++;
      // Put reports true here even with zero read-ahead frames, unlike the page cache's Put.
      ASSERT_TRUE(pr.Put(k, MakePage(tag).data()));
      if (!m.pr.Has(k)) m.pr.Insert(k, tag);
    } else if (op < 85) {  // read-ahead run
      const int n = 1 + static_cast<int>(rng() % 6);
      run.assign(static_cast<size_t>(n) * kCachePageSize, 0);
      std::vector<uint64_t> tags;
      for (int i = 0; i < n; ++i) {
        tags.push_back(next_tag++);
        const Page p = MakePage(tags.back());
        std::memcpy(run.data() + i * kCachePageSize, p.data(), kCachePageSize);
      }
      ASSERT_TRUE(pr.PutRun(k, run.data(), n));
      for (int i = 0; i < n; ++i) {
        // Has is asked again for each page, because an earlier page of the same run may just have
        // evicted a later one. A run longer than the cache keeps its tail: six new pages into
        // three empty frames leave the last three.
        if (!m.pr.Has(k + i)) m.pr.Insert(k + i, tags[i]);
      }
    } else if (op < 93) {  // read-ahead Get
      uint64_t want = 0;
      if (m.pr.Has(k)) {
        m.pr.ToBack(k);
        want = m.pr.pages[k].second;
      }
      std::fill(out.begin(), out.end(), 0xEE);
      ASSERT_EQ(pr.Get(k, out.data()), want != 0);
      if (want != 0) {
        ASSERT_EQ(out, MakePage(want));
      }
    } else if (op < 96) {  // purge both levels
      const int32_t v = vols[rng() % 4];
      pc.PurgeVolume(v);
      // One call on the page cache purges the real partner too; the model's levels are separate
      // and need a purge each.
      m.pc.Purge(v);
      m.pr.Purge(v);
    } else {  // purge the read-ahead level alone
      const int32_t v = vols[rng() % 4];
      pr.PurgeVolume(v);
      m.pr.Purge(v);
    }
    ASSERT_EQ(pc.Count(), m.pc.pages.size());
    ASSERT_EQ(pr.Count(), m.pr.pages.size());
    if (step % 97 == 0) {
      for (int32_t v : vols) {
        // Runs start at page 23 at most and add up to five more, so page 28 is the highest ever
        // stored and a limit of 30 covers every key. Contains must not change the eviction order,
        // or this sweep would put the caches out of step with the model.
        for (uint32_t p = 0; p < 30; ++p) {
          const PageKey key = MakePageKey(v, p);
          ASSERT_EQ(pc.Contains(key), m.pc.Has(key)) << std::hex << key;
          ASSERT_EQ(pr.Contains(key), m.pr.Has(key)) << std::hex << key;
        }
      }
    }
  }
}

// Each tuple is page cache frames, read-ahead frames and seed. The extremes are one frame in each
// level, no read-ahead frames at all, and a page cache larger than the whole key range.
INSTANTIATE_TEST_SUITE_P(Sizes, PageCacheModelTest,
                         ::testing::Values(std::make_tuple(1, 1, 1u), std::make_tuple(2, 2, 2u),
                                           std::make_tuple(5, 3, 3u), std::make_tuple(16, 8, 4u),
                                           std::make_tuple(40, 20, 5u), std::make_tuple(8, 0, 6u),
                                           std::make_tuple(200, 100, 7u)));

}  // namespace
