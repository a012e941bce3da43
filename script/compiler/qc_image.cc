/*
 * Turns a script image into one flat byte block. BlockSize adds up the length first and
 * WriteCompiledScript fills a buffer of exactly that length, so a change to the layout has to be
 * made in both.
 */
#include "script/compiler/qc_image.h"

#include <cstring>

#include "common/byte_io.h"

namespace quill {

size_t BlockSize(const ScriptImage& img) {
  size_t n = kScriptHeaderSize + img.code.size() * kInstrSize + 4;
  for (const DataRecord& r : img.records) n += kRecordHeadSize + r.bytes.size();
  return n;
}

std::vector<uint8_t> WriteCompiledScript(const ScriptImage& img) {
  std::vector<uint8_t> out(BlockSize(img), 0);
  uint8_t* p = out.data();
  CompiledScript h{};
  h.magic0 = kScriptMagic0;
  h.magic1 = kScriptMagic1;
  h.versionMajor = 1;
  h.versionMinor = 1;
  // Offset just past the last instruction, which is where the record count is written.
  h.codeEnd = static_cast<int32_t>(kScriptHeaderSize + img.code.size() * kInstrSize);
  h.mainEntry = img.mainEntry;
  h.plugEventEntry = img.plugEventEntry;
  h.initEntry = img.initEntry;
  std::memcpy(p, &h, sizeof h);
  size_t pos = kScriptHeaderSize;
  for (const VmInstr& in : img.code) {
    // The fields are stored one by one at fixed offsets, so the layout does not hang on how
    // VmInstr is padded.
    StoreRaw<int32_t>(p + pos, in.operand);
    StoreRaw<uint32_t>(p + pos + 4, in.operandHigh);
    p[pos + 8] = in.valueType;
    p[pos + 9] = in.src;
    p[pos + 10] = in.dst;
    p[pos + 11] = in.opcode;
    pos += kInstrSize;
  }
  StoreRaw<int32_t>(p + pos, static_cast<int32_t>(img.records.size()));
  pos += 4;
  for (const DataRecord& r : img.records) {
    p[pos] = r.kind;
    StoreRaw<uint32_t>(p + pos + 1, r.value);
    StoreRaw<uint32_t>(p + pos + 5, static_cast<uint32_t>(r.bytes.size()));
    pos += kRecordHeadSize;
    if (!r.bytes.empty()) std::memcpy(p + pos, r.bytes.data(), r.bytes.size());
    pos += r.bytes.size();
  }
  return out;
}

}  // namespace quill
