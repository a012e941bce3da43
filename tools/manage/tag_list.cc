/*
 * Holds the tags a query returns and sorts, walks and formats them. Refresh empties the list, lets
 * a callback append the records page by page, and sorts the result by name. A highlight is stored
 * with its tag and moves with it in a sort, but row numbers, pointers and cursors do not, so they
 * are stale after a sort or refresh.
 */
#include "tools/manage/tag_list.h"

#include <algorithm>
#include <cstring>

#include "tools/manage/tool_texts.h"
#include "common/tag_csv.h"

namespace qel4tool {

namespace {

// The user pointer is the TagList that Refresh passed in. Append copies each record, so the list
// does not depend on the page's buffer afterwards.
void QX_STDCALL TagListPage(const t_qeltag* records, int count, void* user) {
  auto* list = static_cast<TagList*>(user);
  for (int i = 0; i < count; ++i) list->Append(records[i]);
}

// memcmp compares unsigned bytes, so GBK characters sort after ASCII ones. When one text begins
// with the other, the shorter comes first: "TAG1" before "TAG10".
int TagTextCompare(const char* a, size_t wa, const char* b, size_t wb) {
  const size_t la = FieldLen(a, wa), lb = FieldLen(b, wb);
  const int c = memcmp(a, b, std::min(la, lb));
  if (c != 0) return c < 0 ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// The order must match the columns RowTexts fills; a heading left out would leave a null pointer
// at the end.
const char* const kTagListHeads[kTagColumns] = {
    "ID",         "标签名",      "描述",   "工程单位", "数据类型", "压缩方式",  "COMPDEV",   "COMPMIN(秒)", "COMPMAX(秒)",
    "EXCDEV",     "EXCMIN(秒)", "EXCMAX(秒)", "分类",     "梯形插值", "存盘", "显示精度", "工程值下限", "工程值上限"};

}  // namespace

int TagList::Refresh(apiwrap::CQelApi& api, const std::string& name_pattern, const std::string& desc_pattern,
                     int type) {
  items_.clear();
  const int rc = api.TagQuery(name_pattern.c_str(), desc_pattern.c_str(), type, -1, TagListPage, this);
  // Done even after a failure, so any records that did arrive are in order; rc tells the caller of
  // the failure.
  Sort(1, 1);
  return rc;
}

int TagList::Compare(const TagItem& x, const TagItem& y, int order, int column) {
  // Descending order exchanges the two items, so the tie-break by name is reversed along with the
  // main key.
  const t_qeltag& a = order == 0 ? y.tag : x.tag;
  const t_qeltag& b = order == 0 ? x.tag : y.tag;
  switch (column) {
    case 0: return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    case 1: return TagTextCompare(a.name, sizeof(a.name), b.name, sizeof(b.name));
    case 2: return TagTextCompare(a.description, sizeof(a.description), b.description, sizeof(b.description));
    case 3: return TagTextCompare(a.unit, sizeof(a.unit), b.unit, sizeof(b.unit));
    case 4:
    case 5:
    case 6:
      if (a.COMPDEV < b.COMPDEV) return -1;
      if (a.COMPDEV > b.COMPDEV) return 1;
      // Tags with the same COMPDEV fall back to the order of their names.
      return TagTextCompare(a.name, sizeof(a.name), b.name, sizeof(b.name));
    default: return 0;
  }
}

void TagList::Sort(int column, int order) {
  // Being stable, the sort keeps equal rows in their former order, so a column that Compare does
  // not know leaves the list unchanged.
  std::stable_sort(items_.begin(), items_.end(),
                   [&](const TagItem& a, const TagItem& b) { return Compare(a, b, order, column) < 0; });
}

int TagList::CountSelected() const {
  return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const TagItem& i) { return i.highlight; }));
}

// Start with *cursor at 0 and call until null. With rows 1 and 4 highlighted the cursor goes to 2,
// then 5, then the list's size.
const TagItem* TagList::NextSelected(size_t* cursor) const {
  for (size_t i = *cursor; i < items_.size(); ++i) {
    if (items_[i].highlight) {
      *cursor = i + 1;
      return &items_[i];
    }
  }
  *cursor = items_.size();
  return nullptr;
}

std::string TagList::HeadText(int column) {
  return column >= 0 && column < kTagColumns ? Gbk(kTagListHeads[column]) : std::string();
}

std::string TagList::CellText(size_t row, int column) const {
  if (row >= items_.size() || column < 0 || column >= kTagColumns) return {};
  // Formats the whole row for one cell; use RowTexts when several cells are needed.
  return RowTexts(row)[static_cast<size_t>(column)];
}

std::array<std::string, kTagColumns> TagList::RowTexts(size_t row) const {
  std::array<std::string, kTagColumns> out;
  if (row >= items_.size()) return out;
  out[0] = std::to_string(items_[row].tag.id);
  // Columns 1..17 are the 17 fields of the tag table's row, in its order.
  TagCsvRow fields = FormatTagCsvRow(items_[row].tag);
  // Column 0 is the id, which the table's row lacks, so column c takes field c - 1.
  for (int c = 1; c < kTagColumns; ++c) out[static_cast<size_t>(c)] = std::move(fields[static_cast<size_t>(c - 1)]);
  return out;
}

}  // namespace qel4tool
