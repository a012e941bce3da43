/*
 * Holds a device's tag definitions, turns them into table cells and CSV lines, and reads them
 * back. In CTagTable an insertion-ordered list owns the records and a map of plain pointers finds
 * them by name, so adding or removing a tag has to touch both. New tags from the driver merge and
 * the CSV import pass through AddTag, which rejects duplicates and overlong database names. Import
 * and export share one column order, so a change to AcqCsvLine needs the same change in ImportCsv.
 * Tag texts are handled as GBK, headings and log lines as UTF-8.
 */
#include "acq/core/tag_item.h"

#include <cstring>

#include "acq/core/log_queue.h"
#include "common/base_util.h"
#include "common/gbk.h"

namespace acq {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Query pattern: empty matches all, with '*' or '?' a wildcard match, else
// the text must contain the pattern.
bool PatternMatch(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return true;
  if (pattern.find_first_of("*?") != std::string_view::npos) return WildMatch(text, pattern);
  return text.find(pattern) != std::string_view::npos;
}

std::string PrecisionText(const CTagItem& t) { return t.comp_kind == 0 ? std::string() : t.precision; }

void RefuseLongDbName(const CTagItem& t) {
  PostLogLine("标签<" + plat::GbkToUtf8(t.name) + ">的实时库标签名超过79字节,未接受");
}

// One field of a CSV line is bounded so a hostile file cannot grow it
// without limit.
constexpr size_t kFieldMax = 4096;
// Columns 0 to 7 and 11 of the tag table, in that order; the live columns 8 to 10 are not stored.
constexpr int kCsvFields = 9;

}  // namespace

// Assigns the whole record and then restores the name, so a field added to CTagItem is copied
// without a change here. Keeping the name leaves the key in CTagTable's map valid.
void CTagItem::CopyTo(CTagItem* dst) const {
  std::string keep = dst->name;
  *dst = *this;
  dst->name = keep;
}

const char* TypeName(int type) {
  static const char* const kNames[] = {"void", "digital", "int32", "float32", "int64", "float64", "string", "blob"};
  return type >= 1 && type <= 7 ? kNames[type] : kNames[0];
}

int TypeCode(std::string_view name) {
  for (int t = 1; t <= 7; ++t)
    if (EqualNoCase(name, TypeName(t))) return t;
  return 0;
}

const char* CompressionName(int kind) {
  switch (kind) {
    case 1: return "percent";
    case 2: return "abs";
    default: return "no";
  }
}

int CompressionCode(std::string_view name) {
  if (EqualNoCase(name, "percent")) return 1;
  if (EqualNoCase(name, "abs")) return 2;
  return 0;
}

// Counts signs and points instead of parsing a number: -0.25 has one of each and passes, 1.2.3 has
// two points and fails.
bool IsNumberText(std::string_view text) {
  if (text.empty()) return false;
  int signs = 0, points = 0;
  for (char c : text) {
    if (c == '+' || c == '-') ++signs;
    else if (c == '.') ++points;
    else if (c < '0' || c > '9') return false;
  }
  return signs <= 1 && points <= 1;
}

// Walks pattern and text together. Literals before the first wildcard or after a '?' are compared
// in place; literals after a '*' gather in buffer and are searched for when the next wildcard or
// the pattern's end is reached. With ab*cd? on abxxcde, a and b match directly, cd gathers, the
// '?' finds it at index 4 and moves t to 6, then takes the e, so both ends are reached and the
// result is true.
bool WildMatch(std::string_view text, std::string_view pattern) {
  if (pattern.empty() || pattern == "*") return true;
  size_t t = 0, p = 0;
  char last = 0;  // last wildcard seen
  std::string buffer;
  while (p < pattern.size() && t < text.size()) {
    const char c = pattern[p];
    if (c == '*' || c == '?') {
      if (!buffer.empty()) {
        size_t at = text.find(buffer, t);
        if (at == std::string_view::npos) return false;
        t = at + buffer.size();
      }
      if (c == '?') {
        if (t >= text.size()) return false;
        ++t;
      }
      last = c;
      buffer.clear();
      ++p;
    } else if (last == '*') {
      buffer += c;
      ++p;
    } else {
      if (c != text[t]) return false;
      ++p;
      ++t;
    }
  }
  if (last == '*') {
    // Characters gathered after the '*' that the walk did not place yet.
    while (p < pattern.size() && pattern[p] != '*' && pattern[p] != '?') buffer += pattern[p++];
    if (p < pattern.size()) return pattern.substr(p) == "*";
    if (buffer.empty()) return true;
    size_t at = text.find(buffer, t);
    return at != std::string_view::npos && at + buffer.size() == text.size();
  }
  if (p == pattern.size() && t == text.size()) return true;
  // Covers a text used up just before a closing '*', such as ab* on ab.
  return pattern.substr(p) == "*";
}

std::string HeadText(int column) {
  static const char* const kHeads[kTagColumns] = {"标签名", "实时库标签名", "描述", "单位", "类型", "驱动标签名",
                                                  "压缩方式", "压缩精度", "时标", "值", "质量", "采集值-工程值转换"};
  return column >= 0 && column < kTagColumns ? kHeads[column] : std::string();
}

std::string DefText(const CTagItem& tag, int column) {
  switch (column) {
    case 0: return tag.name;
    case 1: return tag.db_name;
    case 2: return tag.description;
    case 3: return tag.unit;
    case 4: return TypeName(tag.value_type);
    case 5: return tag.drv_name;
    case 6: return CompressionName(tag.comp_kind);
    case 7: return PrecisionText(tag);
    case 11: return tag.formula;
    default: return std::string();
  }
}

std::string TimeText(QelTime time, int type, int64_t offset_s) {
  // time counts tenths of a second, so a remainder of 7 is printed below as .700; offset_s is in
  // whole seconds and leaves that fraction alone.
  const int64_t t = time / 10 + offset_s;
  if (type == 0 || t <= 0) return "BADTIME";
  QelCalendar c;
  if (!SecondsToCalendar(t, QelZone::kLocal, &c)) return "BADTIME";
  char buf[64];
  snprintf(buf, sizeof(buf), "%04lld-%02d-%02d %02d:%02d:%02d.%03d", static_cast<long long>(c.year), c.month, c.day,
           c.hour, c.minute, c.second, static_cast<int>(time % 10) * 100);
  return buf;
}

std::string ValueText(const CBaseVal& v) {
  char buf[64];
  switch (v.type) {
    case 1: case 2: snprintf(buf, sizeof(buf), "%d", v.value.i32); break;
    case 3: snprintf(buf, sizeof(buf), "%.3f", v.value.f32); break;
    case 4: snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v.value.i64)); break;
    // %G keeps six significant digits, so 1234567 shows as 1.23457E+06.
    case 5: snprintf(buf, sizeof(buf), "%G", v.value.f64); break;
    default: return std::string();
  }
  return buf;
}

std::string HolderCellText(int column, int holder_type, const CBaseVal& value, const CVarVal* var,
                           int64_t offset_s) {
  char buf[64];
  if (holder_type == VT_STRING || holder_type == VT_BLOB) {
    if (var == nullptr || var->time <= 0) return std::string();
    switch (column) {
      case 8: return TimeText(var->time, var->type, offset_s);
      case 9:
        if (holder_type == VT_STRING) {
          // Keeps the scan inside the data array even when length is larger; strnlen stops at an
          // earlier zero byte, so the data needs no terminator.
          const size_t n = var->length < kVarDataMax ? var->length : kVarDataMax;
          return std::string(reinterpret_cast<const char*>(var->data), strnlen(reinterpret_cast<const char*>(var->data), n));
        }
        snprintf(buf, sizeof(buf), "blob size = %d", var->length);
        return buf;
      case 10: snprintf(buf, sizeof(buf), "%d", var->quality); return buf;
      default: return std::string();
    }
  }
  switch (column) {
    case 8: return TimeText(value.time, value.type, offset_s);
    case 9: return value.type ? ValueText(value) : std::string();
    case 10:
      if (!value.type) return std::string();
      snprintf(buf, sizeof(buf), "%d", value.quality);
      return buf;
    default: return std::string();
  }
}

int CompareTags(const CTagItem& a, const CTagItem& b, int column) {
  auto cmp = [](const std::string& x, const std::string& y) { return x.compare(y); };  // unsigned bytes
  switch (column) {
    case 0: return cmp(a.name, b.name);
    case 1: return cmp(a.db_name, b.db_name);
    case 2: return cmp(a.description, b.description);
    case 3: return cmp(a.unit, b.unit);
    case 4: return a.value_type < b.value_type ? -1 : a.value_type > b.value_type ? 1 : 0;
    case 5: return cmp(a.drv_name, b.drv_name);
    default: return 0;
  }
}

// ---- CTagTable ---------------------------------------------------------------

CTagItem* CTagTable::Find(std::string_view name) {
  auto it = m_map.find(std::string(name));
  return it == m_map.end() ? nullptr : it->second;
}

const CTagItem* CTagTable::Find(std::string_view name) const {
  auto it = m_map.find(std::string(name));
  return it == m_map.end() ? nullptr : it->second;
}

int CTagTable::AddTag(const CTagItem& tag) {
  if (m_map.count(tag.name)) return 0;
  // Two tags whose names agree in their first 79 bytes would write into
  // one database tag.
  if (tag.db_name.size() > kDbNameMax) {
    RefuseLongDbName(tag);
    return 0;
  }
  AppendLoaded(tag);
  return 1;
}

void CTagTable::AppendLoaded(const CTagItem& tag) {
  // The record is allocated on its own, so the pointer kept in the map stays valid when m_list
  // grows and moves its elements.
  m_list.push_back(std::make_unique<CTagItem>(tag));
  m_map[tag.name] = m_list.back().get();
}

int CTagTable::DeleteTag(std::string_view name) {
  CTagItem* t = Find(name);
  if (t == nullptr) return 0;
  // The map entry goes first, while the record still exists: name may view the tag's own text,
  // which is freed with the list entry.
  m_map.erase(std::string(name));
  for (size_t i = 0; i < m_list.size(); ++i) {
    if (m_list[i].get() == t) {
      m_list.erase(m_list.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  return 1;
}

int CTagTable::ModifyTag(const CTagItem& tag) {
  CTagItem* t = Find(tag.name);
  if (t == nullptr) return 0;
  if (tag.db_name.size() > kDbNameMax) {
    RefuseLongDbName(tag);
    return 0;
  }
  // The map needs no update because the name, its key, is kept; a refused tag has left the record
  // untouched.
  tag.CopyTo(t);
  return 1;
}

void CTagTable::Clear() {
  m_map.clear();
  m_list.clear();
}

int CTagTable::MergeDriverTag(const std::string& device_name, const char* def_name, const char* def_desc,
                              const char* def_unit, int def_type, int flags, bool tag_name_as_db_name) {
  // Existing tags are found by their own name, not by drv_name, and their database name is left
  // alone.
  if (CTagItem* t = Find(def_name)) {
    if (flags & 1) t->description = def_desc;
    if (flags & 2) t->unit = def_unit;
    if (flags & 4) t->value_type = def_type;
    // A requested update counts even when the new texts equal the old ones.
    return (flags & 7) ? 1 : 0;
  }
  if (!(flags & 8)) return 0;
  CTagItem n;
  n.name = def_name;
  n.drv_name = def_name;
  n.db_name = tag_name_as_db_name ? n.name : device_name + "." + n.name;
  n.value_type = def_type;
  n.description = def_desc;
  n.unit = def_unit;
  // Types int32 to float64 start with percent compression at 0.2; void, digital, string and blob
  // keep kind 0 and no precision.
  if (def_type >= 2 && def_type <= 5) {
    n.comp_kind = 1;
    n.precision = "0.2";
  }
  // AddTag can still refuse: a 40-byte device name, the point and a 39-byte tag name make 80
  // bytes, one over kDbNameMax, and the result is 0.
  return AddTag(n) ? 2 : 0;
}

int CTagTable::ImportCsv(FILE* file, int* updated, int* added, int* lines, int flags) {
  *updated = *added = *lines = 0;
  std::string first;
  int c;
  while ((c = fgetc(file)) != EOF && c != ',' && c != '\n') {
    if (c != '\r' && first.size() < kFieldMax) first += static_cast<char>(c);
  }
  if (!EqualNoCase(first, "dactags")) return 0;
  // The rest of line 1, then line 2.
  for (int skip = c == '\n' ? 1 : 2; skip > 0 && c != EOF;) {
    c = fgetc(file);
    if (c == '\n') --skip;
  }
  std::string f[kCsvFields];
  int field = 0;
  // Applies one finished line and resets the fields for the next. Bit 0x01 guards column 1, 0x02
  // column 2 and so on up to 0x80 for column 8; 0x100 adds unknown names with all columns. Policy
  // 0x103 thus refreshes the database name and description of known tags and adds the missing ones
  // in full.
  auto take_line = [&]() {
    if (!f[0].empty()) {
      ++*lines;
      const bool precision_ok = IsNumberText(f[7]);
      if (CTagItem* t = Find(f[0])) {
        // Edits go to a copy, so ModifyTag can refuse the whole line without leaving half of it in
        // the table.
        CTagItem next = *t;
        if (flags & 0x01) next.db_name = f[1];
        if (flags & 0x02) next.description = f[2];
        if (flags & 0x04) next.unit = f[3];
        if (flags & 0x08) next.value_type = TypeCode(f[4]);
        if (flags & 0x10) next.drv_name = f[5];
        if (flags & 0x20) next.comp_kind = CompressionCode(f[6]);
        if (flags & 0x40) next.precision = precision_ok ? f[7] : std::string();
        if (flags & 0x80) next.formula = f[8];
        if (flags & 0xFF) {
          if (ModifyTag(next)) ++*updated;
        }
      } else if (flags & 0x100) {
        CTagItem n;
        n.name = f[0];
        n.db_name = f[1];
        n.description = f[2];
        n.unit = f[3];
        n.value_type = TypeCode(f[4]);
        n.drv_name = f[5];
        n.comp_kind = CompressionCode(f[6]);
        n.precision = precision_ok ? f[7] : std::string();
        n.formula = f[8];
        if (AddTag(n)) ++*added;
      }
    }
    for (auto& s : f) s.clear();
    field = 0;
  };
  bool pending = false;
  while ((c = fgetc(file)) != EOF) {
    if (c == '\n') {
      take_line();
      pending = false;
      continue;
    }
    if (c == '\r') continue;
    pending = true;
    // Splitting byte by byte cannot cut a GBK character, because second bytes start at 0x40, above
    // the comma and the line feed.
    if (c == ',') {
      ++field;
      continue;
    }
    // Fields past the ninth and bytes past kFieldMax are read but dropped, so a long line does not
    // disturb the next one.
    if (field < kCsvFields && f[field].size() < kFieldMax) f[field] += static_cast<char>(c);
  }
  // A last line without a line feed is a line too.
  if (pending) take_line();
  return 1;
}

int CTagTable::QueryTags(std::vector<CTagItem>* list, int device_key, std::string_view name,
                         std::string_view db_name, std::string_view description, std::string_view drv_name,
                         int type) const {
  list->clear();
  for (const auto& t : m_list) {
    if (!PatternMatch(t->name, name) || !PatternMatch(t->db_name, db_name) ||
        !PatternMatch(t->drv_name, drv_name) || !PatternMatch(t->description, description))
      continue;
    if (type != -1 && t->value_type != type) continue;
    list->push_back(*t);
    list->back().device_key = device_key;
  }
  return static_cast<int>(list->size());
}

// ---- CSV export ---------------------------------------------------------------

std::string AcqCsvLine(const CTagItem& t) {
  std::string s;
  // The order matches the f indexes in ImportCsv: position 8 carries column 11, the formula.
  const int cols[kCsvFields] = {0, 1, 2, 3, 4, 5, 6, 7, 11};
  for (int i = 0; i < kCsvFields; ++i) {
    if (i) s += ',';
    s += DefText(t, cols[i]);
  }
  return s;
}

// The database table's fields as the acquisition program fills them: its
// own texts, the precision text as COMPDEV, and fixed exception and
// archive settings (EXCMAX 1 s for every type but digital).
TagCsvRow QelTagCsvRow(const CTagItem& t) {
  return TagCsvRow{t.db_name, t.description, t.unit, TypeName(t.value_type), CompressionName(t.comp_kind),
                   PrecisionText(t), "0", "3600", "0", t.value_type == 1 ? "0" : "1", "600",
                   TagKindWord(0), OnOffWord(0), OnOffWord(1), "3", "0", "100"};
}

std::string QelTagCsvLine(const CTagItem& t) { return TagCsvLine(QelTagCsvRow(t)); }

std::vector<TagCsvRow> QelTagCsvRows(const std::vector<CTagItem>& rows, bool selected_only) {
  std::vector<TagCsvRow> out;
  for (const CTagItem& t : rows)
    if (!selected_only || t.selected) out.push_back(QelTagCsvRow(t));
  return out;
}

namespace {
// Builds the whole text and writes it in one call; a short count gives 0. Only head2 is converted,
// since the tag texts are already GBK. A result of 1 can still leave bytes in the stream's buffer,
// so the caller has to check fclose.
int WriteRows(FILE* file, const std::string& head1, const std::string& head2, const std::vector<CTagItem>& rows,
              int* written, bool selected_only, std::string (*line)(const CTagItem&)) {
  *written = 0;
  std::string out = head1 + "\r\n" + plat::Utf8ToGbk(head2) + "\r\n";
  for (const CTagItem& t : rows) {
    if (selected_only && !t.selected) continue;
    out += line(t);
    out += "\r\n";
    ++*written;
  }
  return fwrite(out.data(), 1, out.size(), file) == out.size() ? 1 : 0;
}
}  // namespace

int ExportTagCsv(FILE* file, const std::vector<CTagItem>& rows, int* written, bool selected_only) {
  // ImportCsv recognises the file by this first field and skips both heading lines.
  return WriteRows(file, "dactags,,,,,,",
                   "标签名,qel4库标签名,描述,单位,类型,驱动标签名,压缩方式,压缩精度,采集值-工程值转换", rows,
                   written, selected_only, AcqCsvLine);
}

// The rows are formed before a byte is written, so *written counts the chosen rows even if the
// write falls short.
int ExportQelTagCsv(FILE* file, const std::vector<CTagItem>& rows, int* written, bool selected_only) {
  const std::vector<TagCsvRow> out = QelTagCsvRows(rows, selected_only);
  const std::string text = TagCsvText(out);
  *written = static_cast<int>(out.size());
  return fwrite(text.data(), 1, text.size(), file) == text.size() ? 1 : 0;
}

}  // namespace acq
