// GBK, the ANSI code page that pictures, fonts and tag texts are stored in,
// converted to and from the Unicode forms the rest of the system uses.
// Characters the target lacks and bytes that are not valid in the source
// become '?'; conversion never fails.
#pragma once

#include <string>
#include <string_view>

namespace plat {

std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);
std::string Utf16ToGbk(std::u16string_view utf16);
std::u16string GbkToUtf16(std::string_view gbk);

// The same conversions without replacement: false, with *out untouched,
// when a character has no counterpart or the source is not well formed
// (for texts that must reach the server as typed, never as '?').
bool Utf8ToGbkExact(std::string_view utf8, std::string* gbk);
bool GbkToUtf8Exact(std::string_view gbk, std::string* utf8);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF); plain ASCII is.
bool IsUtf8(std::string_view text);

}  // namespace plat
