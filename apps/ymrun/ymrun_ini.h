// ymrun.ini: the run-time program's settings file in its data folder. Two
// keys of section [local] count, compared without regard to case: project
// (the project's name) and indexpic (the start picture, relative to the
// project's view folder). The file is GBK; one that starts with the UTF-8
// byte-order mark is UTF-8 and read as such. Values are kept in GBK, the
// encoding picture names travel in.
#pragma once

#include <string>

#include "common/ini/read_ini.h"

namespace ymrun {

// Largest settings file read; a bigger one is refused as unreadable.
inline constexpr size_t kMaxIniBytes = size_t{1} << 20;

struct YmrunSettings {
  std::string project;   // GBK
  std::string indexpic;  // GBK
};

class CIniConfig : public CReadIni {
 public:
  const YmrunSettings& Settings() const { return m_settings; }

  // Reads the file (regular, at most kMaxIniBytes); false when it cannot be
  // read. Keys found are kept, the rest stays empty.
  bool ReadSettings(const std::string& path);
  // Parses text as the file's contents (bytes as stored, mark included).
  void ParseSettingsText(const std::string& text);

 protected:
  void OnKey(const char* section, const char* key, char* value) override;

 private:
  YmrunSettings m_settings;
};

}  // namespace ymrun
