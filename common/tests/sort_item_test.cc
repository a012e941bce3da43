/*
 * Checks an array that owns polymorphic sort items: how its capacity grows, who deletes an item,
 * and that the sort settings reach the items before they are compared. The test item counts its
 * constructions and destructions in a global, so a leak or a missed delete shows as a wrong count.
 * The globals are shared by the tests, so each test has to free its items and reset the other
 * counters before it relies on them.
 */
#include "common/sort_item.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

int g_live = 0;          // items alive, to see deletions through the base
int g_compares = 0;      // Compare calls
bool g_bad_sort = false; // a Compare saw settings other than the array's

struct Num : CSortItem {
  explicit Num(int v, int expect_col = -1, int expect_asc = -1)
      : value(v), col(expect_col), asc(expect_asc) {
    ++g_live;
  }
  ~Num() override { --g_live; }
  int Compare(const CSortItem* other) const override {
    ++g_compares;
    // An expected column of -1, the default, turns this check off.
    if (col >= 0 && (m_nSortCol != col || m_bSortAsc != asc)) g_bad_sort = true;
    const int b = static_cast<const Num*>(other)->value;
    const int d = value < b ? -1 : (value > b ? 1 : 0);
    return m_bSortAsc ? d : -d;
  }
  int value;
  int col;
  int asc;
};

TEST(SortItemArray, GrowsByItsStepWithinClamp) {
  {
    CSortItemArray a;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(a.Add(new Num(i)), 1);
    // 256 items fill the first step exactly, and the 257th brings a second step of 256.
    EXPECT_EQ(a.GetCapacity(), 256);
    ASSERT_EQ(a.Add(new Num(256)), 1);
    EXPECT_EQ(a.GetCapacity(), 512);
    EXPECT_EQ(a.GetCount(), 257);
  }
  EXPECT_EQ(g_live, 0);  // the destructor deleted every item

  struct Case {
    int step;
    int capacity;
  } cases[] = {{5, 16}, {100000, 32768}, {8192, 8192}};
  // A step of 5 is raised to 16, 100000 is lowered to 32768, and 8192 is used as it is.
  for (const Case& c : cases) {
    CSortItemArray a;
    a.SetGrowBy(c.step);
    a.Add(new Num(1));
    EXPECT_EQ(a.GetCapacity(), c.capacity) << c.step;
  }
}

TEST(SortItemArray, RemoveAtKeepsOrderAndOwnership) {
  CSortItemArray a;
  for (int i = 0; i < 5; ++i) a.Add(new Num(i));
  EXPECT_EQ(a.RemoveAt(5), nullptr);
  EXPECT_EQ(a.RemoveAt(-1), nullptr);
  EXPECT_EQ(a.GetCount(), 5);
  CSortItem* taken = a.RemoveAt(1);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(static_cast<Num*>(taken)->value, 1);
  EXPECT_EQ(a.GetCount(), 4);
  EXPECT_EQ(a.GetAt(4), nullptr);
  const int expect[] = {0, 2, 3, 4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<Num*>(a.GetAt(i))->value, expect[i]);
  // Four items are in the array and the fifth now belongs to the caller, who must delete it.
  EXPECT_EQ(g_live, 5);  // RemoveAt does not delete
  delete taken;
  a.RemoveAll();
  EXPECT_EQ(g_live, 0);
  EXPECT_EQ(a.GetCount(), 0);
  // A null item is refused with 0, so no slot holds a null.
  EXPECT_EQ(a.Add(nullptr), 0);
}

TEST(SortItemArray, SortHandsSettingsToEveryItemFirst) {
  g_compares = 0;
  CSortItemArray empty;
  empty.Sort();
  EXPECT_EQ(g_compares, 0);

  std::mt19937 rng(7);
  CSortItemArray a;
  std::vector<int> values;
  for (int i = 0; i < 300; ++i) {
    values.push_back(static_cast<int>(rng() % 50));
    a.Add(new Num(values.back(), 3, 0));
  }
  g_bad_sort = false;
  a.SetSortParams(3, 0);
  a.Sort();
  EXPECT_FALSE(g_bad_sort);
  EXPECT_GT(g_compares, 0);
  for (int i = 0; i < a.GetCount(); ++i) {
    EXPECT_EQ(a.GetAt(i)->m_nSortCol, 3);
    EXPECT_EQ(a.GetAt(i)->m_bSortAsc, 0);
    if (i > 0) {
      // 300 values drawn from 0 to 49 must repeat, so neighbours may be equal in this descending
      // order.
      EXPECT_GE(static_cast<Num*>(a.GetAt(i - 1))->value, static_cast<Num*>(a.GetAt(i))->value);
    }
  }
}

}  // namespace
