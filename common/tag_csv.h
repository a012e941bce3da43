// TagCsvFile: the tag table as CSV text, the form in which tag definitions
// travel between databases and programs. Line 1 "qel4tag,,,,,", line 2 the
// Chinese header, then one tag a line in 17 comma-separated fields, with no
// quoting. Written in GBK with CR LF; read from GBK or UTF-8 bytes with CR LF
// or LF.
//
// The word tables are the ones the tag lists show too. The writer refuses a
// row a field of which holds a comma or a line end (it would shift on the
// way back); the reader refuses a row whose fields do not fit instead of
// cutting or guessing, and names the line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tag_record.h"

inline constexpr int kTagCsvFields = 17;
inline constexpr char kTagCsvKey[] = "qel4tag";
inline constexpr char kTagCsvKeyLine[] = "qel4tag,,,,,";
// What a reader takes at most: the file, the rows (the server's definition
// slots) and one field.
inline constexpr size_t kTagCsvMaxBytes = size_t{64} << 20;
inline constexpr size_t kTagCsvMaxRows = 102400;
inline constexpr size_t kTagCsvMaxField = 1024;

// The header line (GBK).
const std::string& TagCsvHeader();

// ---- word tables -------------------------------------------------------------
// Type words by ValueType: 1 "digital" .. 7 "blob", anything else "void".
const char* TagTypeWord(int type);
// Upper-cased, blanks kept: "DIGITAL" 1 .. "BLOB" 7, anything else 0.
int TagTypeCode(std::string_view word);
// Compression words by CompMode: "no", "percent", "abs", anything else "".
const char* CompModeWord(int mode);
// Upper-cased: "PERCENT" 1, "ABS" 2, anything else 0.
int CompModeCode(std::string_view word);
// Tag kinds: "DEC", "DEFINE", "PRESET", "CURVE", anything else "".
const char* TagKindWord(int kind);
// Blanks stripped on both sides, upper-cased: "DEFINE" 1, "PRESET" 2,
// "CURVE" 3, anything else ("DEC" included) 0.
int TagKindCode(std::string_view word);
// "ON" for a set flag, else "OFF"; reading strips blanks and upper-cases,
// "ON" gives 1, anything else 0.
const char* OnOffWord(int flag);
int OnOffCode(std::string_view word);

// ---- writing -----------------------------------------------------------------
using TagCsvRow = std::array<std::string, kTagCsvFields>;

// The 17 field texts of a definition: texts as stored (GBK), "%.3f" for the
// deviations, "%d" for the seconds and the precision (signed 8-bit), "%G"
// for the limits.
TagCsvRow FormatTagCsvRow(const t_qeltag& tag);
// The fields joined by commas, without a line end.
std::string TagCsvLine(const TagCsvRow& row);
// False when a field holds a comma, CR or LF: the row cannot be written
// without changing its meaning.
bool TagCsvRowWritable(const TagCsvRow& row);
// Key line, header and rows, each ending CR LF. Rows must be writable.
std::string TagCsvText(const std::vector<TagCsvRow>& rows);
// The same text into `path` through a temporary file, synced and renamed
// over any old file; false with the reason in *error.
bool WriteTagCsvFile(const std::string& path, const std::vector<TagCsvRow>& rows, std::string* error);

// ---- reading -----------------------------------------------------------------
enum class TagCsvEncoding {
  kAuto,  // valid UTF-8 with bytes above 0x7F is UTF-8, anything else GBK
  kGbk,
  kUtf8,
};

// A row read: its line number (1 is the key line) and the normalised record.
struct TagCsvItem {
  int line = 0;
  t_qeltag tag{};
};

// A row refused: its line, the name field as far as it could be read (GBK)
// and why (plain ASCII text).
struct TagCsvRefusal {
  int line = 0;
  std::string name;
  std::string why;
};

enum class TagCsvStatus {
  kOk,
  kNotTagCsv,   // first field is not "qel4tag": "不是qel4库标签表格式文件"
  kNoRows,      // fewer than two line ends: "导入 0 条记录!"
  kTooLarge,    // more than kTagCsvMaxBytes
  kTooManyRows, // more than kTagCsvMaxRows data rows
};

struct TagCsvRead {
  TagCsvStatus status = TagCsvStatus::kOk;
  bool utf8 = false;  // the encoding decided on
  std::vector<TagCsvItem> items;
  std::vector<TagCsvRefusal> refusals;
  // Data rows seen (skipped rows with an empty name not counted).
  size_t RowCount() const { return items.size() + refusals.size(); }
};

// Parses a whole file's bytes. Rows with an empty first field are skipped;
// a byte 0xFF ends the reading (GBK); a last row without a line end counts.
TagCsvRead ReadTagCsv(std::string_view bytes, TagCsvEncoding encoding = TagCsvEncoding::kAuto);
