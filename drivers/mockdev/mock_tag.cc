/*
 * Keeps the simulated tags as heap items in an ordered array, with a hash map over the same items
 * for lookup by name. Adding and deleting must change both containers together, since the map
 * holds bare pointers to items the array owns. Sorting touches the array alone, and the map stays
 * valid because it does not depend on positions. Storing follows the table order, and loading goes
 * through Add, so names stay unique there too.
 */
#include "drivers/mockdev/mock_tag.h"

#include <cstdio>
#include <cstring>

#include <algorithm>
#include "platform/core/archive.h"

namespace mockdev {

namespace {

// The index is the type number. The words must be lower case, because SameWord folds only the word
// it is given.
const char* const kTypeWords[] = {"void", "digital", "int32", "float32", "int64", "float64", "string", "blob"};

// Folds ASCII letters only and needs the whole word to match: "LINE" equals "line", but " line"
// with a leading blank does not.
bool SameWord(std::string_view word, const char* lower) {
  const size_t n = std::strlen(lower);
  if (word.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

int CompareBytes(const std::string& a, const std::string& b) {
  // memcmp compares unsigned bytes, so GBK double-byte characters sort after ASCII. When the
  // common part is equal the shorter text comes first: "ab" before "abc".
  const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r != 0) return r < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Compares instead of subtracting, which could overflow for values far apart.
int CompareInts(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int32_t ParseValueTypeWord(std::string_view word) {
  for (int32_t t = 1; t <= 7; ++t)
    if (SameWord(word, kTypeWords[t])) return t;
  return 0;
}

int32_t ParseSimModeWord(std::string_view word) {
  if (SameWord(word, "line")) return SIM_LINE;
  if (SameWord(word, "sin")) return SIM_SIN;
  return SIM_NONE;
}

const char* ValueTypeWord(int32_t type) { return type >= 1 && type <= 7 ? kTypeWords[type] : kTypeWords[0]; }

const char* SimModeWord(int32_t mode) {
  if (mode == SIM_LINE) return "line";
  if (mode == SIM_SIN) return "sin";
  return "";
}

std::string CutGbk(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = 0;
  while (end < max_bytes) {
    // The walk has to start at the first byte, since a byte seen alone may be either half of a
    // character. Forty double-byte characters cut to 79 bytes stop at 78, as the fortieth would
    // need byte 80.
    const auto lead = static_cast<unsigned char>(text[end]);
    const size_t width = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
    if (end + width > max_bytes) break;
    end += width;
  }
  return std::string(text.substr(0, end));
}

int CTagItem::Compare(const CSortItem* other_item) const {
  const auto* other = static_cast<const CTagItem*>(other_item);
  int r = 0;
  switch (m_nSortCol) {
    case kColName: r = CompareBytes(name, other->name); break;
    case kColDesc: r = CompareBytes(description, other->description); break;
    case kColUnit: r = CompareBytes(unit, other->unit); break;
    case kColType: r = CompareInts(type, other->type); break;
    case kColMode: r = CompareInts(mode, other->mode); break;
    // Base and amplitude have no order: any two items count as equal.
    default: return 0;
  }
  return m_bSortAsc ? r : -r;
}

std::string CTagItem::CellText(int column) const {
  switch (column) {
    case kColName: return name;
    case kColDesc: return description;
    case kColUnit: return unit;
    case kColType: return ValueTypeWord(type);
    case kColMode: return SimModeWord(mode);
    case kColBase: return base;
    case kColAmplitude: {
      // Wide enough for the largest float, which prints as 39 digits before the point.
      char text[64];
      std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(amplitude));
      return text;
    }
    default: return {};
  }
}

MockTagTable::MockTagTable() {
  m_byName.rehash(kBuckets);
  m_items.SetGrowBy(kGrowBy);
}

int MockTagTable::Add(const CTagItem& item) {
  if (m_byName.count(item.name)) return 0;
  auto* copy = new CTagItem(item);
  // A refused item is freed here and answered with 0, the same result as for a name already
  // present.
  if (!m_items.Add(copy)) {
    delete copy;
    return 0;
  }
  // Entered only once the array has the item, so the map never points to a copy deleted above.
  m_byName.emplace(copy->name, copy);
  return 1;
}

int MockTagTable::DeleteSelected() {
  int deleted = 0;
  // Runs backwards, so a removal shifts only items already visited.
  for (int i = m_items.GetCount() - 1; i >= 0; --i) {
    auto* item = static_cast<CTagItem*>(m_items.GetAt(i));
    if (!item->selected) continue;
    // Must come before the delete, as the key is the item's own name.
    m_byName.erase(item->name);
    delete m_items.RemoveAt(i);
    deleted = 1;
  }
  return deleted;
}

int MockTagTable::GetTagCopy(int index, CTagItem& out) const {
  const CTagItem* item = GetAt(index);
  if (!item) return 0;
  out = *item;
  return 1;
}

const CTagItem* MockTagTable::GetAt(int index) const { return static_cast<const CTagItem*>(m_items.GetAt(index)); }
CTagItem* MockTagTable::GetAt(int index) { return static_cast<CTagItem*>(m_items.GetAt(index)); }

const CTagItem* MockTagTable::Find(std::string_view name) const {
  const auto it = m_byName.find(std::string(name));
  return it == m_byName.end() ? nullptr : it->second;
}

void MockTagTable::RemoveAll() {
  // The map goes first, so it holds no pointers to items that the array then drops.
  m_byName.clear();
  m_items.RemoveAll();
}

void MockTagTable::Sort(int column, int ascending) {
  m_items.SetSortParams(column, ascending);
  m_items.Sort();
}

void MockTagTable::Serialize(plat::Archive& ar) {
  if (ar.IsStoring()) {
    // The order of the fields is the stored format: the loading half below must read the same
    // fields in the same order. The row selection is not written.
    ar << static_cast<int32_t>(m_items.GetCount());
    for (int i = 0; i < m_items.GetCount(); ++i) {
      const CTagItem* t = GetAt(i);
      ar.WriteString(t->name);
      ar.WriteString(t->description);
      ar.WriteString(t->unit);
      ar << t->type << t->mode;
      ar.WriteString(t->base);
      ar << t->amplitude;
    }
    return;
  }
  // The count is not trusted: nothing is reserved for it, and the loop ends
  // at the first element the stream does not hold.
  const int32_t count = ar.Read<int32_t>();
  // A negative count loads nothing. Repeated names are refused by Add, so the table can end up
  // with fewer tags than the count.
  for (int32_t i = 0; i < count; ++i) {
    CTagItem t;
    t.name = ar.ReadString();
    t.description = ar.ReadString();
    t.unit = ar.ReadString();
    ar >> t.type >> t.mode;
    t.base = ar.ReadString();
    ar >> t.amplitude;
    Add(t);
  }
}

}  // namespace mockdev
