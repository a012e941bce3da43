#include "apps/ymrun/ymrun_ini.h"

#include <strings.h>

#include <cstdint>
#include <vector>

#include "common/file_io.h"
#include "common/gbk.h"

namespace ymrun {

bool CIniConfig::ReadSettings(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(path, bytes, nullptr, kMaxIniBytes)) return false;
  ParseSettingsText(std::string(bytes.begin(), bytes.end()));
  return true;
}

void CIniConfig::ParseSettingsText(const std::string& stored) {
  static constexpr char kBom[] = "\xEF\xBB\xBF";
  std::string text = stored;
  if (text.compare(0, 3, kBom) == 0) text = plat::Utf8ToGbk(std::string_view(text).substr(3));
  // Line by line as the file reader splits them: a byte 0xFF ends the text
  // (no GBK text holds one), a line is cut at the reader's line length.
  std::string line;
  for (size_t i = 0;; ++i) {
    const bool end = i >= text.size() || static_cast<uint8_t>(text[i]) == 0xFF;
    if (end || text[i] == '\n') {
      if (!line.empty()) ParseText(line.c_str());
      line.clear();
      if (end) break;
      continue;
    }
    if (text[i] == '\0') continue;  // a NUL would end the line early
    if (line.size() < static_cast<size_t>(kLineMax)) line.push_back(text[i]);
  }
}

void CIniConfig::OnKey(const char* section, const char* key, char* value) {
  if (strcasecmp(section, "local") != 0) return;
  if (strcasecmp(key, "project") == 0) {
    m_settings.project = value;
  } else if (strcasecmp(key, "indexpic") == 0) {
    m_settings.indexpic = value;
  }
}

}  // namespace ymrun
