/*
 * Stores items as raw bytes of one size in a single heap block, so they must be types that can be
 * copied with memcpy. Init has to come first: with the item size still 0, Grow refuses and Add
 * returns 0. Add appends through Grow, which moves the block, so pointers from GetAt last only
 * until the next Add or RemoveAt. Sort orders the items in place through the derived class's
 * Compare and does not keep equal items in their order.
 */
#include "common/sort_array.h"

#include <cstdlib>
#include <cstring>
#include <new>

tSortArray::~tSortArray() {
  free(m_data);
  m_data = nullptr;
  m_capacity = m_count = m_growStep = 0;
}

void tSortArray::Init(int itemSize, int growStep) {
  m_itemSize = itemSize;
  m_growStep = growStep;
  m_capacity = 0;
  m_count = 0;
}

bool tSortArray::Grow() {
  if (m_itemSize <= 0 || m_growStep <= 0) return false;
  // Summed in 64 bits, so the limit check sees the true value. With a step of 8192, the 8193rd
  // item takes the array from 8192 to 16384 places.
  int64_t new_cap = static_cast<int64_t>(m_capacity) + m_growStep;
  if (new_cap > INT32_MAX) return false;
  // The old block stays in place until the copy is done, so a failed allocation loses no items.
  char* block = static_cast<char*>(malloc(static_cast<size_t>(new_cap) * m_itemSize));
  if (block == nullptr) return false;
  if (m_count > 0) memcpy(block, m_data, static_cast<size_t>(m_count) * m_itemSize);
  free(m_data);
  m_data = block;
  m_capacity = static_cast<int32_t>(new_cap);
  return true;
}

int tSortArray::Add(const void* item) {
  if (m_count == m_capacity && !Grow()) return 0;
  memcpy(Item(m_count), item, static_cast<size_t>(m_itemSize));
  ++m_count;
  return 1;
}

int tSortArray::RemoveAt(int i) {
  if (i < 0 || i >= m_count) return 0;
  if (i < m_count - 1)
    memmove(Item(i), Item(i + 1), static_cast<size_t>(m_count - 1 - i) * m_itemSize);
  --m_count;
  return 1;
}

void* tSortArray::GetAt(int i) { return (i < 0 || i >= m_count) ? nullptr : Item(i); }
const void* tSortArray::GetAt(int i) const { return (i < 0 || i >= m_count) ? nullptr : Item(i); }

int tSortArray::GetItem(int i, void* out) const {
  if (i < 0 || i >= m_count) return 0;
  memcpy(out, Item(i), static_cast<size_t>(m_itemSize));
  return 1;
}

void tSortArray::SwapItem(void* a, void* b, int size) {
  if (a == b || size <= 0) return;
  unsigned char* pa = static_cast<unsigned char*>(a);
  unsigned char* pb = static_cast<unsigned char*>(b);
  for (int i = 0; i < size; ++i) {
    unsigned char t = pa[i];
    pa[i] = pb[i];
    pb[i] = t;
  }
}

void tSortArray::Sort(bool ascending, int param) {
  if (m_data == nullptr || m_count < 2) return;
  const int w = m_itemSize;
  auto after = [&](const char* x, const char* y) { return Compare(x, y, ascending, param) >= 1; };
  auto before = [&](const char* x, const char* y) { return Compare(x, y, ascending, param) <= -1; };

  // A 32-bit count needs at most ~31 pending ranges because the smaller part
  // is always worked on first.
  constexpr int kStack = 32;
  char* lo_stack[kStack];
  char* hi_stack[kStack];
  int top = 0;
  char* lo = Item(0);
  char* hi = Item(m_count - 1);

  for (;;) {
    int64_t size = (hi - lo) / w + 1;
    bool continued = false;
    if (size <= 8) {
      // Selection sort: move the maximum (first of equals) to the end.
      char* end = hi;
      while (end > lo) {
        char* max = lo;
        for (char* p = lo + w; p <= end; p += w)
          if (after(p, max)) max = p;
        SwapItem(max, end, w);
        end -= w;
      }
    } else {
      char* mid = lo + (size / 2) * w;
      // The middle item becomes the pivot and waits at lo, where both scans compare against it
      // while the rest is moved around.
      SwapItem(mid, lo, w);
      char* loguy = lo;
      char* higuy = hi + w;
      for (;;) {
        // Move first, then test, so neither index steps outside the range.
        do {
          loguy += w;
        } while (loguy <= hi && !after(loguy, lo));
        do {
          higuy -= w;
        } while (higuy > lo && !before(higuy, lo));
        if (higuy < loguy) break;
        SwapItem(loguy, higuy, w);
      }
      // higuy now rests on an item before the pivot, or on lo itself, so this swap puts the pivot
      // in its final place. Items between higuy and loguy equal it and need no more sorting: nine
      // equal items leave both parts empty.
      SwapItem(lo, higuy, w);
      // Parts: lo..higuy-1 and loguy..hi.
      char* l1 = lo;
      char* h1 = higuy - w;
      char* l2 = loguy;
      char* h2 = hi;
      bool lower_ok = h1 > l1;   // 2 or more items
      bool upper_ok = h2 > l2;
      if (h1 - l1 >= h2 - l2) {
        if (lower_ok && top < kStack) {
          lo_stack[top] = l1;
          hi_stack[top] = h1;
          ++top;
        }
        if (upper_ok) {
          lo = l2;
          hi = h2;
          continued = true;
        }
      } else {
        if (upper_ok && top < kStack) {
          lo_stack[top] = l2;
          hi_stack[top] = h2;
          ++top;
        }
        if (lower_ok) {
          lo = l1;
          hi = h1;
          continued = true;
        }
      }
    }
    if (continued) continue;
    // Neither part was left to go on with, so the newest pending range is next; with none pending,
    // the array is sorted.
    if (top == 0) break;
    --top;
    lo = lo_stack[top];
    hi = hi_stack[top];
  }
}
