/*
 * Keeps the stored length and the closing NUL in step on each change, dropping text beyond the
 * capacity.
 */
#include "common/simp_string.h"

#include <cassert>
#include <cstring>

void CSimpString::Assign(const char* text) {
  int n = 0;
  // Null text skips the copy and gives an empty string.
  if (text != nullptr) {
    while (n < kCapacity && text[n] != '\0') ++n;
    memcpy(m_sz, text, static_cast<size_t>(n));
  }
  m_sz[n] = '\0';
  m_nsize = n;
}

void CSimpString::Append(char c) {
  if (m_nsize >= kCapacity) return;
  m_sz[m_nsize++] = c;
  m_sz[m_nsize] = '\0';
}

int CSimpString::Compare(const char* text) const { return strcmp(m_sz, text ? text : ""); }

char CSimpString::operator[](int nIndex) const {
  assert(nIndex >= 0);
  assert(nIndex < m_nsize);
  return m_sz[nIndex];
}
