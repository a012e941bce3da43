// tSortArray: growable array of fixed-size items, sorted in place by a
// quicksort over the derived table's Compare.
#pragma once

#include <cstdint>

class tSortArray {
 public:
  tSortArray() = default;
  virtual ~tSortArray();
  tSortArray(const tSortArray&) = delete;
  tSortArray& operator=(const tSortArray&) = delete;

  // <0 / 0 / >0 when a sorts before / level with / after b in the order the
  // derived table gives for `ascending`; param picks the key.
  virtual int Compare(const void* a, const void* b, bool ascending, int param) = 0;

  void Init(int itemSize, int growStep);
  int Add(const void* item);
  int RemoveAt(int i);
  void* GetAt(int i);
  const void* GetAt(int i) const;
  int GetItem(int i, void* out) const;
  int GetCount() const { return m_count; }
  void RemoveAll() { m_count = 0; }
  void Sort(bool ascending, int param);

  static void SwapItem(void* a, void* b, int size);

 private:
  bool Grow();
  char* Item(int i) const { return m_data + static_cast<int64_t>(i) * m_itemSize; }

  char* m_data = nullptr;
  int32_t m_capacity = 0;
  int32_t m_count = 0;
  int32_t m_growStep = 8192;
  int32_t m_itemSize = 0;
};
