// CSimpString: a fixed-capacity text of at most 2043 characters.
#pragma once

#include <cstdint>

class CSimpString {
 public:
  static constexpr int kCapacity = 2043;

  CSimpString() { m_sz[0] = '\0'; }
  explicit CSimpString(const char* text) { Assign(text); }

  // Copies at most kCapacity characters of text.
  void Assign(const char* text);
  // Appends one character; ignored when the string is full.
  void Append(char c);
  // Byte-wise comparison with another text: <0, 0, >0.
  int Compare(const char* text) const;
  void CopyTo(CSimpString& other) const { other.Assign(m_sz); }

  int GetLength() const { return m_nsize; }
  const char* c_str() const { return m_sz; }
  // Index outside 0..length-1 is a programming error.
  char operator[](int nIndex) const;

 private:
  int32_t m_nsize = 0;
  char m_sz[kCapacity + 1];
};
static_assert(sizeof(CSimpString) == 2048);
