// MockTagCsvFile: the "mocktags" CSV file through which simulated tags are
// imported and exported. GBK text, fields separated by ",", lines ended by
// CR LF as the Windows build's text mode writes them; readers drop a CR
// before the LF and also take a last line without a line end.
#pragma once

#include <string>
#include <string_view>

#include "drivers/mockdev/mock_tag.h"

namespace mockdev {

enum class CsvResult {
  kOk,
  kCannotOpen,   // "不能打开文件!"
  kNotMockTags,  // "不是mockdev标签定义文件": the first field is not "mocktags"
  kNoParams,     // "文件无参数！": the file ends before the end of its second line
  kCannotWrite,  // "文件不能写！"
  kNoTags,       // "没有标签!": nothing to export
};

// The message a user sees for a result, in UTF-8 (empty for kOk).
const char* CsvResultText(CsvResult r);

class MockTagCsvFile {
 public:
  // Adds the tags of a file's bytes to the table (names already there are
  // skipped). *lines counts the tag lines read, added or not.
  static CsvResult Parse(std::string_view text, MockTagTable& table, int* lines = nullptr);
  // The file's bytes for every tag of the table.
  static std::string Format(const MockTagTable& table);
  // The example file's bytes: five tags, one of each numeric type.
  static std::string Example();

  // The same over files; `utf8` converts from and to UTF-8 on the way.
  static CsvResult Import(const std::string& path, MockTagTable& table, bool utf8 = false,
                          int* lines = nullptr);
  static CsvResult Export(const std::string& path, const MockTagTable& table, bool utf8 = false);
  static CsvResult WriteExample(const std::string& path, bool utf8 = false);
};

}  // namespace mockdev
