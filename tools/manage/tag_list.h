// TagList: the tag array of the tag list, one item per definition the server
// sent with its highlight, its order, the walk over highlighted items and
// the texts of its 18 columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/tag_record.h"

namespace qel4tool {

struct TagItem {
  t_qeltag tag{};
  uint8_t highlight = 0;
};

inline constexpr int kTagColumns = 18;

class TagList {
 public:
  // Empties the list, asks the server for the matching tags (patterns with
  // '*' and '?', type -1 any) and sorts by name. The library's result: a
  // failed refresh is reported, not shown as an empty database.
  int Refresh(apiwrap::CQelApi& api, const std::string& name_pattern = "", const std::string& desc_pattern = "",
              int type = -1);

  size_t Count() const { return items_.size(); }
  TagItem& At(size_t i) { return items_[i]; }
  const TagItem& At(size_t i) const { return items_[i]; }
  void Append(const t_qeltag& tag) { items_.push_back(TagItem{tag, 0}); }
  void Clear() { items_.clear(); }

  // Order 1 ascending, 0 descending (a and b exchanged). Column 0 id, 1 name,
  // 2 description, 3 unit (unsigned bytes), 4-6 COMPDEV then name; the other
  // columns compare equal.
  static int Compare(const TagItem& a, const TagItem& b, int order, int column);
  void Sort(int column, int order);

  int CountSelected() const;
  // The first highlighted item at or after *cursor (cursor moved past it),
  // or null when none is left.
  const TagItem* NextSelected(size_t* cursor) const;

  // Header and cell texts (GBK); empty for a row or column out of range.
  static std::string HeadText(int column);
  std::string CellText(size_t row, int column) const;
  // All 18 cell texts of a row at once (a list printed whole formats each
  // row once); empty texts for a row out of range.
  std::array<std::string, kTagColumns> RowTexts(size_t row) const;

 private:
  std::vector<TagItem> items_;
};

}  // namespace qel4tool
