/*
 * Collects settings text in one line buffer, which ParseLine then cuts up in place. A section line
 * changes m_section, and a line with '=' goes to OnKey under the section current at that moment.
 * The section outlives a call, so successive ParseText lines build on each other.
 */
#include "common/ini/read_ini.h"

#include <cstdio>
#include <cstring>

bool CReadIni::ReadFile(const char* path) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (f == nullptr) return false;
  m_lineLen = 0;
  for (;;) {
    int c = fgetc(f);
    // fgetc returns bytes as 0 to 255, so 0xFF is distinct from EOF. Either one ends the reading,
    // but a line already begun is still parsed below.
    if (c == EOF || c == 0xFF) break;
    if (c == '\n') {
      m_line[m_lineLen] = '\0';
      ParseLine();
      m_lineLen = 0;
      continue;
    }
    if (m_lineLen < kLineMax) m_line[m_lineLen++] = static_cast<char>(c);
  }
  if (m_lineLen > 0) {
    m_line[m_lineLen] = '\0';
    ParseLine();
    m_lineLen = 0;
  }
  fclose(f);
  return true;
}

void CReadIni::ParseText(const char* line) {
  size_t n = strnlen(line, kLineMax);
  memcpy(m_line, line, n);
  m_line[n] = '\0';
  ParseLine();
}

void CReadIni::ParseLine() {
  char* p = m_line;
  // A carriage return before the line feed belongs to the line ending, not
  // to the value (files written on Windows).
  size_t len = strlen(p);
  if (len > 0 && p[len - 1] == '\r') p[len - 1] = '\0';
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0' || *p == ';') return;
  // Cut before the section test, so "[oth;er]" loses its ']' and empties the section.
  if (char* semi = strchr(p, ';')) *semi = '\0';

  if (*p == '[') {
    ++p;
    if (*p == ']') return;  // "[]" keeps the current section
    char name[kNameMax + 1];
    int n = 0;
    for (; *p != '\0' && *p != ']'; ++p) {
      if (*p == ' ' || *p == '\t') continue;
      if (n >= kNameMax) {
        // Without a section, pairs are dropped until the next valid section line.
        m_section[0] = '\0';
        return;
      }
      name[n++] = *p;
    }
    if (*p != ']') {
      m_section[0] = '\0';
      return;
    }
    name[n] = '\0';
    memcpy(m_section, name, static_cast<size_t>(n) + 1);
    return;
  }

  char* eq = strchr(p, '=');
  if (eq == nullptr || m_section[0] == '\0') return;
  char key[kNameMax + 1];
  char value[kValueMax + 1];
  int kn = 0, vn = 0;
  for (char* q = p; q < eq; ++q) {
    if (*q == ' ' || *q == '\t') continue;
    if (kn < kNameMax) key[kn++] = *q;
  }
  for (char* q = eq + 1; *q != '\0'; ++q) {
    if (*q == ' ' || *q == '\t' || *q == '=') continue;
    if (vn < kValueMax) value[vn++] = *q;
  }
  key[kn] = '\0';
  value[vn] = '\0';
  OnKey(m_section, key, value);
}
