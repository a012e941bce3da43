/*
 * Converts tag definitions to comma-separated lines and back. Writing goes from FormatTagCsvRow
 * through TagCsvText to WriteTagCsvFile; the caller checks rows with TagCsvRowWritable beforehand,
 * because TagCsvText does not. ReadTagCsv settles the encoding, checks the key and hands each
 * row's fields to CsvRowToTag, so that a bad row becomes a refusal while the rows after it are
 * still read. Both directions depend on the same fixed order of the 17 fields.
 */
#include "common/tag_csv.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "common/dec_text.h"
#include "common/gbk.h"
#include "common/file_io.h"

namespace {

constexpr const char* kTagCsvTypeWords[] = {"void", "digital", "int32", "float32", "int64", "float64", "string", "blob"};
constexpr const char* kTagCsvCompWords[] = {"no", "percent", "abs"};
constexpr const char* kTagCsvKindWords[] = {"DEC", "DEFINE", "PRESET", "CURVE"};

// Equal when `s` upper-cased is `upper` (ASCII letters only fold).
bool CsvUpperIs(std::string_view s, std::string_view upper) {
  // Only `s` is folded, so `upper` has to be given in capitals already.
  if (s.size() != upper.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

std::string_view CsvTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool CsvIsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal integer of a field ([blanks][+-]digits), saturated to
// 64 bits; 0 when there is none. Trailing characters are ignored.
int64_t CsvLeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  bool saturated = false;
  for (; i < s.size() && CsvIsDigit(s[i]); ++i) {
    const int d = s[i] - '0';
    // Tested before the multiplication, so v * 10 + d cannot overflow. With v = 922337203685477580
    // a next digit 7 still fits and gives exactly the int64 maximum; a digit 8 lowers the bound by
    // one and saturates.
    if (!saturated && v > (std::numeric_limits<int64_t>::max() - d) / 10) saturated = true;
    if (!saturated) v = v * 10 + d;
  }
  if (saturated) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return neg ? -v : v;
}

// The leading decimal number of a field as a float saturated to its range.
float CsvLeadingFloat(std::string_view s) {
  const double d = LeadingDouble(s);
  // Clamped before the cast, since converting a double outside float's range is undefined; 1e39
  // becomes FLT_MAX.
  if (d > FLT_MAX) return FLT_MAX;
  if (d < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(d);
}

// Clamps instead of cutting bits: 65536 becomes 32767, where a plain cast would make it 0.
int16_t CsvSat16(int64_t v) {
  return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

// The longest prefix of GBK text of at most `max` bytes that ends on a
// character boundary (a lead byte 0x81..0xFE takes the byte after it).
size_t CsvGbkCut(std::string_view s, size_t max) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = static_cast<uint8_t>(s[i]) >= 0x81 && static_cast<uint8_t>(s[i]) <= 0xFE && i + 1 < s.size() ? 2 : 1;
    // A two-byte character that would cross the limit is left out whole: 40 such characters cut to
    // 79 bytes keep 78.
    if (i + n > max) break;
    i += n;
  }
  return i;
}

void CsvCopyText(char* dst, size_t width, std::string_view text) {
  // Writes no NUL itself. The last byte is left alone, so the destination must have been zeroed
  // before, as CsvRowToTag does.
  const size_t n = std::min(text.size(), width - 1);
  memcpy(dst, text.data(), n);
}

std::string CsvFormat(const char* fmt, double v) {
  char buf[64];
  snprintf(buf, sizeof(buf), fmt, v);
  return buf;
}

}  // namespace

const std::string& TagCsvHeader() {
  // Converted on the first call only; later calls return the same string.
  static const std::string header = plat::Utf8ToGbk(
      "标签名,描述,工程单位,数据类型,压缩方式,COMPDEV,COMPMIN(秒),COMPMAX(秒),EXCDEV,EXCMIN(秒),EXCMAX(秒),分类,"
      "梯形插值,归档,显示精度,下限,上限");
  return header;
}

const char* TagTypeWord(int type) { return type >= 1 && type <= 7 ? kTagCsvTypeWords[type] : "void"; }

// Blanks are not trimmed here, unlike in TagKindCode, so " int32" gives 0 and CsvRowToTag refuses
// the row.
int TagTypeCode(std::string_view word) {
  static const char* const kUpperTypes[] = {"", "DIGITAL", "INT32", "FLOAT32", "INT64", "FLOAT64", "STRING", "BLOB"};
  for (int t = 1; t <= 7; ++t)
    if (CsvUpperIs(word, kUpperTypes[t])) return t;
  return 0;
}

const char* CompModeWord(int mode) { return mode >= 0 && mode <= 2 ? kTagCsvCompWords[mode] : ""; }

int CompModeCode(std::string_view word) {
  // An unknown word means no compression rather than an error, so it does not get the row refused.
  return CsvUpperIs(word, "PERCENT") ? COMP_PERCENT : CsvUpperIs(word, "ABS") ? COMP_ABSOLUTE : COMP_NONE;
}

const char* TagKindWord(int kind) { return kind >= 0 && kind <= 3 ? kTagCsvKindWords[kind] : ""; }

int TagKindCode(std::string_view word) {
  // DEC is not searched for, because its code 0 is also the result for an unknown word.
  for (int k = 1; k <= 3; ++k)
    if (CsvUpperIs(CsvTrim(word), kTagCsvKindWords[k])) return k;
  return 0;
}

const char* OnOffWord(int flag) { return flag != 0 ? "ON" : "OFF"; }

int OnOffCode(std::string_view word) { return CsvUpperIs(CsvTrim(word), "ON") ? 1 : 0; }

TagCsvRow FormatTagCsvRow(const t_qeltag& t) {
  TagCsvRow r;
  // FieldLen stops at the field's width, so a name that fills its field without a NUL is not read
  // past its end.
  r[0].assign(t.name, FieldLen(t.name, sizeof(t.name)));
  r[1].assign(t.description, FieldLen(t.description, sizeof(t.description)));
  r[2].assign(t.unit, FieldLen(t.unit, sizeof(t.unit)));
  r[3] = TagTypeWord(t.type);
  r[4] = CompModeWord(t.compMode);
  r[5] = CsvFormat("%.3f", t.COMPDEV);
  r[6] = std::to_string(t.COMPMIN);
  r[7] = std::to_string(t.COMPMAX);
  r[8] = CsvFormat("%.3f", t.EXCDEV);
  r[9] = std::to_string(t.EXCMIN);
  r[10] = std::to_string(t.EXCMAX);
  r[11] = TagKindWord(t.kind);
  r[12] = OnOffWord(t.interpolation);
  r[13] = OnOffWord(t.archive);
  // The stored byte is read as signed: 255 is written as "-1", which CsvRowToTag turns back into
  // 255.
  r[14] = std::to_string(static_cast<int8_t>(t.precision));
  r[15] = CsvFormat("%G", t.low);
  r[16] = CsvFormat("%G", t.high);
  return r;
}

std::string TagCsvLine(const TagCsvRow& row) {
  std::string s;
  for (int i = 0; i < kTagCsvFields; ++i) {
    if (i) s += ',';
    s += row[i];
  }
  return s;
}

bool TagCsvRowWritable(const TagCsvRow& row) {
  for (const std::string& f : row)
    if (f.find_first_of(",\r\n") != std::string::npos) return false;
  return true;
}

std::string TagCsvText(const std::vector<TagCsvRow>& rows) {
  // ReadTagCsv skips these two lines by counting line feeds, so the header must not contain one.
  std::string out = std::string(kTagCsvKeyLine) + "\r\n" + TagCsvHeader() + "\r\n";
  for (const TagCsvRow& r : rows) {
    out += TagCsvLine(r);
    out += "\r\n";
  }
  return out;
}

bool WriteTagCsvFile(const std::string& path, const std::vector<TagCsvRow>& rows, std::string* error) {
  const std::string text = TagCsvText(rows);
  return plat::WriteFileBytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

namespace {

// One data row's fields into a record; false with the reason.
bool CsvRowToTag(const std::vector<std::string_view>& raw, bool utf8, t_qeltag* t, std::string* name,
                 std::string* why) {
  // Checked on the bytes as they stand in the file, before a conversion changes their length.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].size() > kTagCsvMaxField) {
      *why = "field " + std::to_string(i + 1) + " longer than 1024 bytes";
      return false;
    }
  }
  // One past the last non-empty field. Surplus commas at the end of a row, as spreadsheets like to
  // leave, therefore do not count against the 17 fields.
  size_t used = 0;
  for (size_t i = 0; i < raw.size(); ++i)
    if (!raw[i].empty()) used = i + 1;
  // GBK fields are read where they lie; UTF-8 ones are converted first.
  std::array<std::string, kTagCsvFields> converted;
  // Fields missing from a short row stay empty and read as 0, OFF or no compression. The views may
  // point into `converted`, which has to outlive them.
  std::array<std::string_view, kTagCsvFields> f{};
  for (size_t i = 0; i < std::min<size_t>(raw.size(), kTagCsvFields); ++i) {
    if (!utf8) {
      f[i] = raw[i];
    } else if (plat::Utf8ToGbkExact(raw[i], &converted[i])) {
      f[i] = converted[i];
    } else {
      *why = "field " + std::to_string(i + 1) + " holds text GBK cannot represent";
      return false;
    }
  }
  // Set before the checks below so that their refusals can name the tag. The failures above leave
  // it empty, and ReadTagCsv then falls back to the raw field.
  name->assign(f[0]);
  if (used > static_cast<size_t>(kTagCsvFields)) {
    *why = "more than 17 fields (a comma inside a text?)";
    return false;
  }
  // A long name is refused, since a cut one would be a different key; description and unit are
  // merely cut at a character boundary.
  if (f[0].size() >= sizeof(t->name)) {
    *why = "name longer than 79 bytes";
    return false;
  }
  // Supplies the NULs that CsvCopyText leaves out and zeroes id and the reserved bytes, which no
  // column sets.
  memset(t, 0, sizeof(*t));
  t->type = static_cast<uint8_t>(TagTypeCode(f[3]));
  if (t->type == 0) {
    *why = "unknown type word \"" + std::string(f[3]) + "\"";
    return false;
  }
  CsvCopyText(t->name, sizeof(t->name), f[0]);
  CsvCopyText(t->description, sizeof(t->description), f[1].substr(0, CsvGbkCut(f[1], sizeof(t->description) - 1)));
  CsvCopyText(t->unit, sizeof(t->unit), f[2].substr(0, CsvGbkCut(f[2], sizeof(t->unit) - 1)));
  t->compMode = static_cast<uint8_t>(CompModeCode(f[4]));
  // Without compression the deviation is 0, and NormaliseTagRecord then caps EXCDEV to it: "no"
  // with an EXCDEV of 0.5 ends with both at 0.
  t->COMPDEV = t->compMode != COMP_NONE ? CsvLeadingFloat(f[5]) : 0.0f;
  t->COMPMIN = CsvSat16(CsvLeadingInt(f[6]));
  t->COMPMAX = CsvSat16(CsvLeadingInt(f[7]));
  t->EXCDEV = CsvLeadingFloat(f[8]);
  t->EXCMIN = CsvSat16(CsvLeadingInt(f[9]));
  t->EXCMAX = CsvSat16(CsvLeadingInt(f[10]));
  t->kind = static_cast<uint8_t>(TagKindCode(f[11]));
  t->interpolation = static_cast<uint8_t>(OnOffCode(f[12]));
  t->archive = static_cast<uint8_t>(OnOffCode(f[13]));
  const int64_t p = CsvLeadingInt(f[14]);
  // Clamped to the signed 8-bit range first, so 300 is stored as 127 instead of wrapping to 44.
  t->precision = static_cast<uint8_t>(static_cast<int8_t>(p < INT8_MIN ? INT8_MIN : p > INT8_MAX ? INT8_MAX : p));
  t->low = CsvLeadingFloat(f[15]);
  t->high = CsvLeadingFloat(f[16]);
  // Runs last because its limits depend on several fields at once; an empty COMPMAX, read as 0,
  // comes out as 300.
  NormaliseTagRecord(*t);
  return true;
}

}  // namespace

TagCsvRead ReadTagCsv(std::string_view bytes, TagCsvEncoding encoding) {
  TagCsvRead out;
  if (bytes.size() > kTagCsvMaxBytes) {
    out.status = TagCsvStatus::kTooLarge;
    return out;
  }
  // The mark is removed whatever the encoding, or the key comparison below would fail; it decides
  // the encoding only under kAuto.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
    if (encoding == TagCsvEncoding::kAuto) encoding = TagCsvEncoding::kUtf8;
  }
  // A byte 0xFF ends the text, as it always has for these files.
  const size_t ff = bytes.find('\xFF');
  if (ff != std::string_view::npos) bytes = bytes.substr(0, ff);
  // Looks only at the text before a 0xFF, so bytes behind it cannot sway the choice. Pure ASCII
  // counts as GBK, which spares the conversion.
  if (encoding == TagCsvEncoding::kAuto) {
    bool high = false;
    for (char c : bytes)
      if (static_cast<uint8_t>(c) >= 0x80) {
        high = true;
        break;
      }
    encoding = high && plat::IsUtf8(bytes) ? TagCsvEncoding::kUtf8 : TagCsvEncoding::kGbk;
  }
  out.utf8 = encoding == TagCsvEncoding::kUtf8;

  const size_t key_end = bytes.find_first_of(",\r\n");
  if (!CsvUpperIs(bytes.substr(0, key_end == std::string_view::npos ? bytes.size() : key_end), "QEL4TAG")) {
    out.status = TagCsvStatus::kNotTagCsv;
    return out;
  }
  const size_t first_end = bytes.find('\n');
  // Rows begin after the second line feed; the header's wording is not checked.
  const size_t second_end = first_end == std::string_view::npos ? first_end : bytes.find('\n', first_end + 1);
  if (second_end == std::string_view::npos) {
    out.status = TagCsvStatus::kNoRows;
    return out;
  }
  std::vector<std::string_view> fields;
  size_t pos = second_end + 1;
  for (int line = 3; pos < bytes.size(); ++line) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view text = bytes.substr(pos, end - pos);
    // For a last line without a line feed this lands one past the end, which the loop condition
    // also takes as finished.
    pos = end + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    fields.clear();
    // Yields one field more than there are commas, so even an empty line has a fields[0] for the
    // test below.
    for (size_t a = 0;;) {
      const size_t c = text.find(',', a);
      fields.push_back(text.substr(a, c == std::string_view::npos ? std::string_view::npos : c - a));
      if (c == std::string_view::npos) break;
      a = c + 1;
    }
    // The line number still advances, so later refusals name the right line.
    if (fields[0].empty()) continue;
    // Refused rows count towards the limit too. Past it the rows already read are dropped, so a
    // caller never gets part of a table.
    if (out.RowCount() >= kTagCsvMaxRows) {
      out.status = TagCsvStatus::kTooManyRows;
      out.items.clear();
      out.refusals.clear();
      return out;
    }
    TagCsvItem item;
    item.line = line;
    std::string name, why;
    if (CsvRowToTag(fields, out.utf8, &item.tag, &name, &why)) {
      out.items.push_back(item);
    } else {
      if (name.empty()) {
        const std::string_view raw = fields[0].substr(0, std::min<size_t>(fields[0].size(), 200));
        name = out.utf8 ? plat::Utf8ToGbk(raw) : std::string(raw);
      }
      out.refusals.push_back({line, name, why});
    }
  }
  return out;
}
