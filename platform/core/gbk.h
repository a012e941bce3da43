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

}  // namespace plat
