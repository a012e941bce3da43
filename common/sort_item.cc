/*
 * Keeps items in a growable pointer array that owns them: Add appends and calls Grow when the
 * buffer is full, RemoveAll deletes, and RemoveAt hands the item back to the caller. Sort first
 * stamps the array's column and direction into the items, because Compare sees only the two items.
 */
#include "common/sort_item.h"

#include <algorithm>
#include <new>

int CSortItem::Compare(const CSortItem*) const { return 0; }

CSortItemArray::~CSortItemArray() {
  RemoveAll();
  delete[] m_items;
}

void CSortItemArray::Init() {
  delete[] m_items;
  m_items = nullptr;
  m_capacity = 0;
  m_count = 0;
  m_growBy = 256;
  m_sortCol = 0;
  m_sortAsc = 1;
}

void CSortItemArray::SetGrowBy(int n) { m_growBy = std::clamp(n, kMinGrowBy, kMaxGrowBy); }

int CSortItemArray::Grow() {
  // Summed in 64 bits so that a capacity near INT32_MAX is refused instead of wrapping; a fresh
  // array goes from 0 to 256 slots.
  const int64_t wanted = static_cast<int64_t>(m_capacity) + m_growBy;
  if (wanted > INT32_MAX) return 0;
  CSortItem** grown = new (std::nothrow) CSortItem*[static_cast<size_t>(wanted)];
  if (!grown) return 0;
  std::copy(m_items, m_items + m_count, grown);
  std::fill(grown + m_count, grown + wanted, nullptr);
  delete[] m_items;
  m_items = grown;
  m_capacity = static_cast<int32_t>(wanted);
  return 1;
}

int CSortItemArray::Add(CSortItem* item) {
  if (!item) return 0;
  if (m_count == m_capacity && !Grow()) return 0;
  m_items[m_count++] = item;
  return 1;
}

CSortItem* CSortItemArray::GetAt(int i) const {
  if (!m_items || i < 0 || i >= m_count) return nullptr;
  return m_items[i];
}

CSortItem* CSortItemArray::RemoveAt(int i) {
  if (!m_items || i < 0 || i >= m_count) return nullptr;
  CSortItem* item = m_items[i];
  std::copy(m_items + i + 1, m_items + m_count, m_items + i);
  // The shift leaves the last pointer in two slots; nulling the old one keeps slots from m_count
  // on empty.
  m_items[--m_count] = nullptr;
  return item;
}

void CSortItemArray::RemoveAll() {
  for (int i = 0; i < m_count; ++i) {
    delete m_items[i];
    m_items[i] = nullptr;
  }
  m_count = 0;
}

void CSortItemArray::Sort() {
  if (m_count == 0) return;
  for (int i = 0; i < m_count; ++i) m_items[i]->SetSort(m_sortCol, m_sortAsc);
  std::sort(m_items, m_items + m_count,
            [](const CSortItem* a, const CSortItem* b) { return a->Compare(b) < 0; });
}
