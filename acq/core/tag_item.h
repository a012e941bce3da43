// Tag definitions of the acquisition program (CTagItem), the texts of the
// tag-table columns, and the two tag CSV files: the program's own "dactags"
// table and the "qel4tag" table for the database management tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/tag_csv.h"
#include "common/value_records.h"

namespace acq {

// Database tag names are written into 80-byte record fields.
inline constexpr size_t kDbNameMax = 79;

struct CTagItem {
  int value_type = 3;
  std::string name;        // unique within its device
  std::string description;
  std::string unit;
  std::string db_name;     // name in the database, at most 79 bytes
  std::string drv_name;    // name under which the driver delivers the value
  std::string formula;     // empty: plain conversion
  std::string reserved;
  int comp_kind = 0;       // 0 no, 1 percent, 2 abs
  std::string precision;   // decimal text
  int selected = 0;
  int row_image = 0;
  int device_key = 0;

  // Copies every attribute but the name.
  void CopyTo(CTagItem* dst) const;
  bool operator==(const CTagItem&) const = default;
};

// Names of value types and compression kinds (reading ignores case; an
// unknown name gives 0).
const char* TypeName(int type);
int TypeCode(std::string_view name);
const char* CompressionName(int kind);
int CompressionCode(std::string_view name);
// Not empty; digits, '+', '-', '.' only; at most one sign and one point.
bool IsNumberText(std::string_view text);
// The tag-query wildcard match ('*' and '?').
bool WildMatch(std::string_view text, std::string_view pattern);

// ---- column texts of the tag table ---------------------------------------
inline constexpr int kTagColumns = 12;
// Header text of a column (UTF-8), empty outside 0..11.
std::string HeadText(int column);
// Text of a column from the definition alone (columns 8 to 10 empty).
std::string DefText(const CTagItem& tag, int column);
// "%04d-%02d-%02d %02d:%02d:%02d.%03d" of (time / 10 + offset) in local
// time; "BADTIME" when the type byte is 0 or the instant is not above 0.
std::string TimeText(QelTime time, int type, int64_t offset_s);
// The value text by the record's type byte; empty for 0 and 6 or above.
std::string ValueText(const CBaseVal& v);

// Columns 8 to 10 from a copy of the tag's value holder: a string or blob
// holder (holder_type 6 or 7) shows its CVarVal (empty before the first
// value), a numeric holder its CBaseVal (value and quality only while the
// type byte is set). Other columns: empty.
std::string HolderCellText(int column, int holder_type, const CBaseVal& value, const CVarVal* var,
                           int64_t offset_s);
// Order of two rows by a sort column: 0 name, 1 database name,
// 2 description, 3 unit, 4 type (as a number), 5 driver name; texts byte by
// byte as unsigned values; other columns compare equal. <0, 0 or >0.
int CompareTags(const CTagItem& a, const CTagItem& b, int column);

// ---- the tags of one device -----------------------------------------------
// A map by tag name and a list in insertion order hold the same records.
class CTagTable {
 public:
  size_t Count() const { return m_list.size(); }
  const CTagItem* At(size_t i) const { return m_list[i].get(); }
  CTagItem* Find(std::string_view name);
  const CTagItem* Find(std::string_view name) const;

  // 0 when the name exists or the database name is longer than 79 bytes
  // (logged), else 1.
  int AddTag(const CTagItem& tag);
  int DeleteTag(std::string_view name);
  int ModifyTag(const CTagItem& tag);
  void Clear();
  // Adds without the checks (archive load: a later tag of a name replaces
  // the earlier one in the map, both stay in the list as stored).
  void AppendLoaded(const CTagItem& tag);

  // Merge of one driver tag definition; flags 1 description, 2 unit, 4 type,
  // 8 add missing. 1 updated, 2 added, 0 nothing.
  int MergeDriverTag(const std::string& device_name, const char* def_name, const char* def_desc,
                     const char* def_unit, int def_type, int flags, bool tag_name_as_db_name);
  // Import of a "dactags" file under the policy flags; 1 when the file is
  // one, 0 otherwise (nothing read).
  int ImportCsv(FILE* file, int* updated, int* added, int* lines, int flags);
  // Copies of the matching tags, stamped with device_key.
  int QueryTags(std::vector<CTagItem>* list, int device_key, std::string_view name, std::string_view db_name,
                std::string_view description, std::string_view drv_name, int type) const;

 private:
  std::vector<std::unique_ptr<CTagItem>> m_list;
  std::unordered_map<std::string, CTagItem*> m_map;
};

// Writes the rows (all, or only those with `selected` set) as a "dactags"
// file / "qel4tag" table with CR LF line ends; *written gets the row count.
int ExportTagCsv(FILE* file, const std::vector<CTagItem>& rows, int* written, bool selected_only);
int ExportQelTagCsv(FILE* file, const std::vector<CTagItem>& rows, int* written, bool selected_only);
// The line of one row in each format, without the line end (GBK).
std::string AcqCsvLine(const CTagItem& tag);
std::string QelTagCsvLine(const CTagItem& tag);
// The "qel4tag" rows of the tags (all, or the selected ones).
std::vector<TagCsvRow> QelTagCsvRows(const std::vector<CTagItem>& rows, bool selected_only);

}  // namespace acq
