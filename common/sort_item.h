// CSortItem and CSortItemArray: polymorphic items in an owning pointer array,
// sorted by each item's own Compare with the column and direction the array
// hands to every item first. Item lists of the GUI programs and of the
// simulation driver's tag table stand on them. Not locked: one thread only.
#pragma once

#include <cstdint>

class CSortItem {
 public:
  CSortItem() = default;
  virtual ~CSortItem() = default;
  // Below, equal to or above 0 as this item sorts before, with or after
  // other under m_nSortCol / m_bSortAsc; the base keeps every order.
  virtual int Compare(const CSortItem* other) const;
  void SetSort(int col, int asc) {
    m_nSortCol = col;
    m_bSortAsc = asc;
  }

  int m_nSortCol = 0;
  int m_bSortAsc = 1;
};

class CSortItemArray {
 public:
  static constexpr int kMinGrowBy = 16;
  static constexpr int kMaxGrowBy = 32768;

  CSortItemArray() = default;
  ~CSortItemArray();
  CSortItemArray(const CSortItemArray&) = delete;
  CSortItemArray& operator=(const CSortItemArray&) = delete;

  // Empties the array without deleting items (use RemoveAll for that) and
  // restores the growth step and sort settings of a fresh array.
  void Init();
  // Growth step, clamped to 16..32768.
  void SetGrowBy(int n);
  // 1 when the item was stored (the array owns it from then on); 0 for a
  // null item or when the buffer could not grow (the caller keeps the item).
  int Add(CSortItem* item);
  int GetCount() const { return m_count; }
  int GetCapacity() const { return m_capacity; }
  CSortItem* GetAt(int i) const;
  // Takes the item out without deleting it; null for a bad index.
  CSortItem* RemoveAt(int i);
  // Deletes every item.
  void RemoveAll();
  void SetSortParams(int col, int asc) {
    m_sortCol = col;
    m_sortAsc = asc;
  }
  int SortCol() const { return m_sortCol; }
  int SortAsc() const { return m_sortAsc; }
  // Gives every item the array's sort settings, then sorts by Compare.
  void Sort();

 private:
  int Grow();

  CSortItem** m_items = nullptr;  // slots from m_count to m_capacity hold null
  int32_t m_capacity = 0;
  int32_t m_count = 0;
  int32_t m_growBy = 256;
  int32_t m_sortCol = 0;
  int32_t m_sortAsc = 1;
};
