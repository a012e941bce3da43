// The simulation driver's tag table: one CTagItem per simulated tag, kept in
// table order in a CSortItemArray and by name in a hash map, and its stored
// form inside the configuration blob. Used from the host's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/sort_item.h"

namespace plat {
class Archive;
}

namespace mockdev {

inline constexpr int32_t SIM_LINE = 0;  // ramp
inline constexpr int32_t SIM_SIN = 1;   // sine
inline constexpr int32_t SIM_NONE = -1;

// Longest texts an import keeps (and DC_GetTagDef hands out).
inline constexpr size_t kMaxNameBytes = 79;
inline constexpr size_t kMaxDescBytes = 79;
inline constexpr size_t kMaxUnitBytes = 15;

// "digital" 1 .. "blob" 7 in any letter case; anything else 0.
int32_t ParseValueTypeWord(std::string_view word);
// "line" 0, "sin" 1 in any letter case; anything else -1.
int32_t ParseSimModeWord(std::string_view word);
// The words the list shows: lower case, "void" for an unknown type, an
// empty text for an unknown mode.
const char* ValueTypeWord(int32_t type);
const char* SimModeWord(int32_t mode);

// The first bytes of a GBK text, at most max_bytes, never ending inside a
// double-byte character.
std::string CutGbk(std::string_view text, size_t max_bytes);

class CTagItem : public CSortItem {
 public:
  // Sort columns of the list; other columns keep every order.
  enum Column { kColName = 0, kColDesc, kColUnit, kColType, kColMode, kColBase, kColAmplitude };
  static constexpr int kColumns = 7;

  // By m_nSortCol: name, description, unit byte-wise; type, mode as numbers.
  int Compare(const CSortItem* other) const override;
  // The text of one column as the list shows it (amplitude "%.1f").
  std::string CellText(int column) const;

  std::string name;         // GBK, unique in the table
  std::string description;  // GBK
  std::string unit;         // GBK
  int32_t type = 3;         // ValueType 1..7, 0 when not recognised
  int32_t mode = SIM_NONE;  // SIM_LINE, SIM_SIN, -1 when not recognised
  std::string base;         // base value as written
  float amplitude = 20.0f;  // percent of the base
  int32_t selected = 0;     // row selection in a list; not stored
};

class MockTagTable {
 public:
  static constexpr size_t kBuckets = 11111;
  static constexpr int kGrowBy = 8192;

  MockTagTable();
  MockTagTable(const MockTagTable&) = delete;
  MockTagTable& operator=(const MockTagTable&) = delete;

  // 1 when a copy was added, 0 when the name exists.
  int Add(const CTagItem& item);
  // 1 when at least one selected item was deleted.
  int DeleteSelected();
  // 1 when the index exists.
  int GetTagCopy(int index, CTagItem& out) const;
  // The item at an index of the table order, or null.
  const CTagItem* GetAt(int index) const;
  CTagItem* GetAt(int index);
  const CTagItem* Find(std::string_view name) const;
  int GetCount() const { return m_items.GetCount(); }
  void RemoveAll();
  // Reorders the table (and with it the blob, the tag numbering and the
  // generators built next) by one column.
  void Sort(int column, int ascending);

  // Tag count and tags. Loading adds every complete tag whose name is new;
  // a stream that ends early keeps the tags read before the damage.
  void Serialize(plat::Archive& ar);

 private:
  std::unordered_map<std::string, CTagItem*> m_byName;  // views into m_items
  CSortItemArray m_items;                                // owns the items
};

}  // namespace mockdev
