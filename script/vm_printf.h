// The printf-style formatter of the script built-ins. A script's format
// string and values come from byte code, so they never reach the C
// library's formatter: this one reads its values from a packed list in which
// every conversion takes its own width and an exhausted list reads as 0,
// reads texts only through the machine's memory, writes nothing through %n,
// caps width and precision, and does not depend on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/vm_format.h"

// Width and precision above this are cut to it.
constexpr int kVmFormatMaxWidth = 512;

// Appends a value cell to a packed argument list the way a call on the
// original 32-bit machine passed it: address values as their 32-bit
// payload; char and short widened by sign to 4 bytes, their unsigned forms
// by zero; int and unsigned int as 4 bytes; float widened to double; int64
// and double as 8 bytes. Cells of any other type are dropped.
void VmPackCell(const VmValue& v, std::vector<uint8_t>* packed);

// Reads the text at a machine address (at most maxLen bytes, never past its
// block); false when the address names no live block.
using VmTextReader = std::function<bool(uint32_t addr, std::string* out, size_t maxLen)>;

struct VmFormatResult {
  std::string text;  // may hold NUL bytes (%c of 0)
  bool cut = false;  // the full text would have been longer than the limit
};

// Formats `fmt` with the packed values. Conversions: d i u o x X c s f F e E
// g G p n %; flags - + space # 0; width and precision as numbers or *; lengths
// hh h l (32-bit) and ll I64 L (64-bit). %n, %C, %S and the l forms of c and
// s consume their value and produce nothing. Text beyond `limit` bytes is not
// produced; `cut` says so.
VmFormatResult VmFormat(std::string_view fmt, std::span<const uint8_t> packed, const VmTextReader& readText,
                        size_t limit);
