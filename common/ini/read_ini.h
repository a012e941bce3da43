// CReadIni: reader of the system's settings files. Splits the text into
// sections and key/value pairs and hands every pair to the program's key
// handler (OnKey of its CIniConfig).
#pragma once

class CReadIni {
 public:
  static constexpr int kLineMax = 1023;
  static constexpr int kNameMax = 79;    // section and key
  static constexpr int kValueMax = 255;

  CReadIni() = default;
  virtual ~CReadIni() = default;

  // False when the file cannot be opened; otherwise every line is parsed.
  bool ReadFile(const char* path);
  // Parses one line as if read from a file (tests and callers with text).
  void ParseText(const char* line);

 protected:
  virtual void OnKey(const char* section, const char* key, char* value) = 0;

 private:
  void ParseLine();

  char m_line[kLineMax + 1] = {0};
  int m_lineLen = 0;
  char m_section[kNameMax + 1] = {0};
};
