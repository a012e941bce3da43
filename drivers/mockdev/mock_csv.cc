/*
 * Turns the text of a tag file into table entries, and a table back into the same seven-column
 * text. Import reads the file, converts it to GBK when asked, and hands the text to Parse, which
 * checks the two leading lines before it adds tags row by row. Export and WriteExample go the
 * other way: the whole text is built in memory as GBK, and one shared writer converts it at the
 * end. No state is kept between calls; the caller's table holds the result.
 */
#include "drivers/mockdev/mock_csv.h"

#include <cstdlib>
#include <span>
#include <vector>

#include "common/base_util.h"
#include "common/gbk.h"
#include "common/file_io.h"

namespace mockdev {

namespace {

constexpr const char* kEol = "\r\n";
// Must stay equal to CTagItem::kColumns, so that Format writes as many columns as Parse reads.
constexpr int kFields = 7;
// The largest tag file an import reads.
constexpr size_t kMaxCsvBytes = size_t{64} << 20;

// Headings of the export and of the example, in UTF-8:
// "标签名,描述,单位,数据类型,模拟方式,基准值,幅度(%)".
constexpr const char* kHeadingUtf8 =
    "\xe6\xa0\x87\xe7\xad\xbe\xe5\x90\x8d,\xe6\x8f\x8f\xe8\xbf\xb0,\xe5\x8d\x95\xe4\xbd\x8d,"
    "\xe6\x95\xb0\xe6\x8d\xae\xe7\xb1\xbb\xe5\x9e\x8b,\xe6\xa8\xa1\xe6\x8b\x9f\xe6\x96\xb9\xe5\xbc\x8f,"
    "\xe5\x9f\xba\xe5\x87\x86\xe5\x80\xbc,\xe5\xb9\x85\xe5\xba\xa6(%)";

// One line of the file (without its line end) and whether it had one.
struct Line {
  // Points into the text given to SplitLines, so it is valid only as long as that text.
  std::string_view text;
  bool ended;
};

// Splits at LF; a CR right before the LF is not part of the line.
std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  // Text that ends in LF yields no extra empty line, because start then equals the size. "a\r\nb"
  // gives "a" (ended) and "b" (not ended).
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({text.substr(start), false});
      break;
    }
    size_t end = lf;
    // The end > start test keeps an empty first line from looking at the byte before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back({text.substr(start, end - start), true});
    start = lf + 1;
  }
  return lines;
}

// At most kFields fields; what follows the seventh separator is ignored.
std::vector<std::string_view> SplitFields(std::string_view line) {
  // The result has at least one field, even for an empty line, so Parse can take element 0
  // unchecked. "a," gives "a" and an empty field.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < kFields) {
    // A plain byte search works on GBK: the second byte of a double-byte character is never as low
    // as a comma.
    const size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  return fields;
}

bool IsMockTagsWord(std::string_view field) {
  return CompareNoCase(std::string(field).c_str(), "mocktags") == 0;
}

// Both lines carry their line end, without which Parse would answer kNoParams.
std::string Heading() { return "mocktags,,,,,," + std::string(kEol) + plat::Utf8ToGbk(kHeadingUtf8) + kEol; }

CsvResult WriteText(const std::string& path, const std::string& gbk, bool utf8) {
  const std::string bytes = utf8 ? plat::GbkToUtf8(gbk) : gbk;
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return plat::WriteFileBytes(path, span) ? CsvResult::kOk : CsvResult::kCannotWrite;
}

}  // namespace

const char* CsvResultText(CsvResult r) {
  switch (r) {
    case CsvResult::kOk: return "";
    case CsvResult::kCannotOpen: return "\xe4\xb8\x8d\xe8\x83\xbd\xe6\x89\x93\xe5\xbc\x80\xe6\x96\x87\xe4\xbb\xb6!";
    case CsvResult::kNotMockTags:
      return "\xe4\xb8\x8d\xe6\x98\xaf" "mockdev" "\xe6\xa0\x87\xe7\xad\xbe\xe5\xae\x9a\xe4\xb9\x89\xe6\x96\x87\xe4\xbb\xb6";
    case CsvResult::kNoParams: return "\xe6\x96\x87\xe4\xbb\xb6\xe6\x97\xa0\xe5\x8f\x82\xe6\x95\xb0\xef\xbc\x81";
    case CsvResult::kCannotWrite: return "\xe6\x96\x87\xe4\xbb\xb6\xe4\xb8\x8d\xe8\x83\xbd\xe5\x86\x99\xef\xbc\x81";
    case CsvResult::kNoTags: return "\xe6\xb2\xa1\xe6\x9c\x89\xe6\xa0\x87\xe7\xad\xbe!";
  }
  return "";
}

CsvResult MockTagCsvFile::Parse(std::string_view text, MockTagTable& table, int* lines) {
  if (lines) *lines = 0;
  const std::vector<Line> all = SplitLines(text);
  if (all.empty() || !IsMockTagsWord(SplitFields(all[0].text)[0])) return CsvResult::kNotMockTags;
  // The heading line must be complete for the file to have parameters.
  if (all.size() < 2 || !all[1].ended) return CsvResult::kNoParams;
  // Rows start at the third line; the wording of the headings in the second is not checked.
  for (size_t i = 2; i < all.size(); ++i) {
    const std::vector<std::string_view> f = SplitFields(all[i].text);
    if (f[0].empty()) continue;
    CTagItem item;
    item.name = CutGbk(f[0], kMaxNameBytes);
    if (f.size() > 1) item.description = CutGbk(f[1], kMaxDescBytes);
    if (f.size() > 2) item.unit = CutGbk(f[2], kMaxUnitBytes);
    // A missing type or mode is parsed as an empty word, giving 0 and -1, so the item's default
    // type 3 does not survive. The row "x" thus becomes a tag without type or mode, with an empty
    // base and amplitude 20.
    item.type = ParseValueTypeWord(f.size() > 3 ? f[3] : std::string_view());
    item.mode = ParseSimModeWord(f.size() > 4 ? f[4] : std::string_view());
    if (f.size() > 5) item.base = std::string(f[5]);
    // An amplitude field that is present but empty or not a number gives 0; only a missing field
    // keeps the default 20.
    if (f.size() > 6) item.amplitude = std::strtof(std::string(f[6]).c_str(), nullptr);
    // Names are compared after the cut above, so two long names that share their kept bytes count
    // as one, and the first stays.
    table.Add(item);
    if (lines) ++*lines;
  }
  return CsvResult::kOk;
}

std::string MockTagCsvFile::Format(const MockTagTable& table) {
  std::string out = Heading();
  for (int i = 0; i < table.GetCount(); ++i) {
    const CTagItem* t = table.GetAt(i);
    for (int c = 0; c < CTagItem::kColumns; ++c) {
      if (c) out += ',';
      // Unknown types are written as "void" and unknown modes as an empty field, which Parse reads
      // back as 0 and -1. The amplitude keeps one decimal, so 12.34 is written as 12.3.
      out += t->CellText(c);
    }
    out += kEol;
  }
  return out;
}

std::string MockTagCsvFile::Example() {
  // The rows in UTF-8; the file is GBK like every tag file.
  static const char* const kRows[] = {
      "demok101,101\xe7\xba\xbf\xe8\xb7\xaf\xe6\x96\xad\xe8\xb7\xaf\xe5\x99\xa8\xe7\x8a\xb6\xe6\x80\x81,,DIGITAL,line,1,50",
      "demoi32v,\xe7\xa4\xba\xe4\xbe\x8b" "32\xe4\xbd\x8d\xe6\x95\xb4\xe6\x95\xb0,Kw,INT32,line,100,20",
      "demof32v,\xe7\xa4\xba\xe4\xbe\x8b" "32\xe4\xbd\x8d\xe6\xb5\xae\xe7\x82\xb9\xe6\x95\xb0,Kv,FLOAT32,sin,200,50",
      "demoi64v,\xe7\xa4\xba\xe4\xbe\x8b" "64\xe4\xbd\x8d\xe6\x95\xb4\xe6\x95\xb0,Kw,INT64,line,1000,20",
      "demof64v,\xe7\xa4\xba\xe4\xbe\x8b" "64\xe4\xbd\x8d\xe6\xb5\xae\xe7\x82\xb9\xe6\x95\xb0,Kv,FLOAT64,sin,2000,50",
  };
  std::string out = Heading();
  for (const char* row : kRows) out += plat::Utf8ToGbk(row) + kEol;
  return out;
}

CsvResult MockTagCsvFile::Import(const std::string& path, MockTagTable& table, bool utf8, int* lines) {
  // Cleared here as well as in Parse, so a file that cannot be read also reports 0 lines.
  if (lines) *lines = 0;
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(path, bytes, nullptr, kMaxCsvBytes)) return CsvResult::kCannotOpen;
  std::string text(bytes.begin(), bytes.end());
  // Converted before parsing because the length limits in Parse count GBK bytes.
  if (utf8) text = plat::Utf8ToGbk(text);
  return Parse(text, table, lines);
}

CsvResult MockTagCsvFile::Export(const std::string& path, const MockTagTable& table, bool utf8) {
  // Tested before anything is written, so exporting an empty table leaves an existing file alone.
  if (table.GetCount() == 0) return CsvResult::kNoTags;
  return WriteText(path, Format(table), utf8);
}

CsvResult MockTagCsvFile::WriteExample(const std::string& path, bool utf8) {
  return WriteText(path, Example(), utf8);
}

}  // namespace mockdev
