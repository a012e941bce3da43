// A compiled script as the code generator leaves it (instructions, data
// records and entries) and its block form, byte for byte as the script
// machine loads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/vm_format.h"

namespace quill {

// One data record: global cell n is record n.
struct DataRecord {
  uint8_t kind = 0;     // type byte without marker
  uint32_t value = 0;   // array: element count - 1 (the machine adds one); string: byte count
  std::string bytes;    // initial bytes (kind 0x10 only)
};

struct ScriptImage {
  std::vector<VmInstr> code;
  std::vector<DataRecord> records;
  int32_t mainEntry = 0;
  int32_t plugEventEntry = 0;  // 0 = none
  int32_t initEntry = 0;       // 0 = none
};

// The largest block a picture stores (CBinObj holds 1 to 4194303 bytes).
constexpr size_t kMaxBlockSize = 0x3FFFFF;

// The block's size without building it.
size_t BlockSize(const ScriptImage& img);

// The CompiledScript block: 64-byte header (magic, version 1.1, reserved
// bytes zero, codeEnd, entries), the instructions, the record count and the
// records.
std::vector<uint8_t> WriteCompiledScript(const ScriptImage& img);

}  // namespace quill
