#include "common/sort_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

struct Rec {
  int32_t key;
  int32_t tag;  // original position, to follow items through a sort
};

// A table over Rec that records every Compare call, so tests can check
// what the sort asked and where it looked.
class ItemTable : public tSortArray {
 public:
  explicit ItemTable(int grow_step = 4096) { Init(sizeof(Rec), grow_step); }

  int Compare(const void* a, const void* b, bool ascending, int param) override {
    ++calls;
    last_param = param;
    last_ascending = ascending;
    CheckInside(a);
    CheckInside(b);
    int ka = static_cast<const Rec*>(a)->key;
    int kb = static_cast<const Rec*>(b)->key;
    int r = ka < kb ? -1 : ka > kb ? 1 : 0;
    return ascending ? r : -r;
  }

  void AddItems(const std::vector<int>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      Rec it{keys[i], static_cast<int32_t>(i)};
      ASSERT_EQ(Add(&it), 1);
    }
  }
  std::vector<Rec> Items() const {
    std::vector<Rec> out(static_cast<size_t>(GetCount()));
    for (int i = 0; i < GetCount(); ++i) GetItem(i, &out[static_cast<size_t>(i)]);
    return out;
  }
  std::vector<int> Tags() const {
    std::vector<int> out;
    for (const Rec& it : Items()) out.push_back(it.tag);
    return out;
  }
  std::vector<int> Keys() const {
    std::vector<int> out;
    for (const Rec& it : Items()) out.push_back(it.key);
    return out;
  }
  // Sorts and remembers the bounds of the items in use, which every
  // compared pointer must lie within.
  void SortChecked(bool ascending, int param) {
    first_ = static_cast<const char*>(GetAt(0));
    last_ = static_cast<const char*>(GetAt(GetCount() - 1));
    calls = 0;
    outside = 0;
    Sort(ascending, param);
  }

  int calls = 0;
  int outside = 0;  // compared pointers outside the items in use or misaligned
  int last_param = -1;
  bool last_ascending = false;

 private:
  void CheckInside(const void* p) {
    const char* c = static_cast<const char*>(p);
    if (first_ == nullptr || c < first_ || c > last_ || (c - first_) % sizeof(Rec) != 0) ++outside;
  }
  const char* first_ = nullptr;
  const char* last_ = nullptr;
};

TEST(SortArray, FreshArrayIsEmptyAndRefusesItemsBeforeInit) {
  struct Bare : tSortArray {
    int Compare(const void*, const void*, bool, int) override { return 0; }
  } bare;
  int v = 5;
  EXPECT_EQ(bare.GetCount(), 0);
  EXPECT_EQ(bare.GetAt(0), nullptr);
  EXPECT_EQ(bare.GetItem(0, &v), 0);
  EXPECT_EQ(bare.RemoveAt(0), 0);
  EXPECT_EQ(bare.Add(&v), 0);  // item size 0 until Init
  EXPECT_EQ(bare.GetCount(), 0);
}

TEST(SortArray, AddGrowsAndKeepsItems) {
  ItemTable t(3);  // several growths for 10 items
  t.AddItems({10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  ASSERT_EQ(t.GetCount(), 10);
  for (int i = 0; i < 10; ++i) {
    const Rec* p = static_cast<const Rec*>(t.GetAt(i));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->key, 10 + i);
    EXPECT_EQ(p->tag, i);
  }
}

TEST(SortArray, IndexEdges) {
  ItemTable t;
  t.AddItems({1, 2, 3});
  Rec out{-7, -7};
  struct Case {
    int index;
    bool valid;
  };
  const Case cases[] = {{-1, false}, {0, true}, {2, true}, {3, false}, {1000, false}, {INT32_MIN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(t.GetAt(c.index) != nullptr, c.valid);
    EXPECT_EQ(t.GetItem(c.index, &out), c.valid ? 1 : 0);
  }
  EXPECT_EQ(t.RemoveAt(3), 0);  // index == count
  EXPECT_EQ(t.RemoveAt(-1), 0);
  EXPECT_EQ(t.GetCount(), 3);
}

TEST(SortArray, RemoveAtShiftsFollowingItems) {
  ItemTable t;
  t.AddItems({0, 1, 2, 3, 4});
  EXPECT_EQ(t.RemoveAt(1), 1);  // middle
  EXPECT_EQ(t.Keys(), (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(t.RemoveAt(3), 1);  // last
  EXPECT_EQ(t.Keys(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(t.RemoveAt(0), 1);  // first
  EXPECT_EQ(t.Keys(), (std::vector<int>{2, 3}));

  ItemTable one;
  one.AddItems({9});
  EXPECT_EQ(one.RemoveAt(0), 1);
  EXPECT_EQ(one.GetCount(), 0);
  EXPECT_EQ(one.GetAt(0), nullptr);
}

TEST(SortArray, RemoveAllKeepsStorage) {
  ItemTable t;
  t.AddItems({1, 2});
  void* storage = t.GetAt(0);
  t.RemoveAll();
  EXPECT_EQ(t.GetCount(), 0);
  EXPECT_EQ(t.GetAt(0), nullptr);
  t.AddItems({3});
  EXPECT_EQ(t.GetAt(0), storage);
  EXPECT_EQ(t.Keys(), (std::vector<int>{3}));
}

TEST(SortArray, SwapItem) {
  char a[4] = {'a', 'b', 'c', 'd'};
  char b[4] = {'w', 'x', 'y', 'z'};
  tSortArray::SwapItem(a, b, 3);
  EXPECT_EQ(std::string(a, 4), "wxyd");
  EXPECT_EQ(std::string(b, 4), "abcz");
  tSortArray::SwapItem(a, b, 0);
  EXPECT_EQ(std::string(a, 4), "wxyd");
  tSortArray::SwapItem(a, a, 4);
  EXPECT_EQ(std::string(a, 4), "wxyd");
}

TEST(SortArray, FewerThanTwoItemsNeverCompare) {
  ItemTable empty;
  empty.SortChecked(true, 0);
  EXPECT_EQ(empty.calls, 0);

  ItemTable one;
  one.AddItems({42});
  one.SortChecked(true, 0);
  EXPECT_EQ(one.calls, 0);
  EXPECT_EQ(one.Keys(), (std::vector<int>{42}));

  ItemTable removed;  // storage exists, count back to 1
  removed.AddItems({2, 1});
  removed.RemoveAt(0);
  removed.SortChecked(false, 0);
  EXPECT_EQ(removed.calls, 0);
}

TEST(SortArray, PassesOrderAndParamThrough) {
  ItemTable t;
  t.AddItems({3, 1, 2});
  t.SortChecked(false, 77);
  EXPECT_EQ(t.last_param, 77);
  EXPECT_FALSE(t.last_ascending);
  EXPECT_EQ(t.Keys(), (std::vector<int>{3, 2, 1}));
  t.SortChecked(true, -5);
  EXPECT_EQ(t.last_param, -5);
  EXPECT_TRUE(t.last_ascending);
  EXPECT_EQ(t.Keys(), (std::vector<int>{1, 2, 3}));
}

// Equal keys show which path ran and the selection's "first maximum" rule:
// up to 8 items the selection moves the first of equal maxima to the end
// each round; 9 items are partitioned around the middle item, which only
// trades places with the first and then finds nothing to move.
TEST(SortArray, SelectionUpToEightPartitionFromNine) {
  struct Case {
    std::vector<int> keys;
    std::vector<int> tags_after;
  };
  const Case cases[] = {
      {{5, 5, 1}, {2, 1, 0}},
      {{7, 7}, {1, 0}},
      {{4, 4, 4, 4, 4, 4, 4, 4}, {1, 2, 3, 4, 5, 6, 7, 0}},
      {{4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 1, 2, 3, 0, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.size());
    ItemTable t;
    t.AddItems(c.keys);
    t.SortChecked(true, 0);
    EXPECT_EQ(t.Tags(), c.tags_after);
    EXPECT_EQ(t.outside, 0);
  }
}

// Property test: every size up to 2000 with few and many distinct keys, in
// both orders, against std::sort; the result must be a permutation of the
// input and no Compare may see a pointer outside the items in use (the
// storage beyond them is allocated, so only this check notices a look one
// item past the range).
TEST(SortArray, RandomArraysMatchStdSort) {
  std::mt19937 rng(20120305);
  std::vector<int> sizes;
  for (int n = 0; n <= 40; ++n) sizes.push_back(n);
  for (int n : {63, 64, 65, 127, 128, 129, 255, 256, 511, 1000, 1023, 1024, 1999, 2000}) sizes.push_back(n);
  for (int i = 0; i < 40; ++i) sizes.push_back(static_cast<int>(rng() % 2001));

  for (int n : sizes) {
    for (int key_range : {1, 3, 50, 1 << 30}) {
      for (bool ascending : {true, false}) {
        std::vector<int> keys(static_cast<size_t>(n));
        for (int& k : keys) k = static_cast<int>(rng() % static_cast<unsigned>(key_range));
        ItemTable t;
        t.AddItems(keys);
        t.SortChecked(ascending, 0);

        std::vector<int> want = keys;
        if (ascending)
          std::sort(want.begin(), want.end());
        else
          std::sort(want.begin(), want.end(), std::greater<int>());
        ASSERT_EQ(t.Keys(), want) << "n " << n << " range " << key_range << " asc " << ascending;
        ASSERT_EQ(t.outside, 0) << "n " << n << " range " << key_range << " asc " << ascending;

        std::vector<std::pair<int, int>> got_pairs, in_pairs;
        for (const Rec& it : t.Items()) got_pairs.push_back({it.tag, it.key});
        for (int i = 0; i < n; ++i) in_pairs.push_back({i, keys[static_cast<size_t>(i)]});
        std::sort(got_pairs.begin(), got_pairs.end());
        ASSERT_EQ(got_pairs, in_pairs) << "not a permutation, n " << n;
      }
    }
  }
}

TEST(SortArray, OrderedAndReversedInputs) {
  for (int n : {9, 100, 2000}) {
    std::vector<int> up(static_cast<size_t>(n)), down(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      up[static_cast<size_t>(i)] = i;
      down[static_cast<size_t>(i)] = n - i;
    }
    for (const auto& keys : {up, down}) {
      ItemTable t;
      t.AddItems(keys);
      t.SortChecked(true, 0);
      std::vector<int> want = keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(t.Keys(), want);
      EXPECT_EQ(t.outside, 0);
    }
  }
}

}  // namespace
