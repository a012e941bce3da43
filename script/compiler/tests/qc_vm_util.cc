/*
 * Answers a script's built-in calls for the tests: each number is looked up in the built-in table,
 * its cells are popped and recorded, and a prepared reply goes into the accumulator. A call that
 * does not fit sets badCall and returns nonzero without being recorded. CellText and GlobalIndex
 * help tests to check cells and find globals.
 */
#include "script/compiler/tests/qc_vm_util.h"

#include <cstdio>
#include <cstring>

#include "script/vm_builtins.h"

namespace quill::test {

int RecordingVm::CallFunction(int32_t n) {
  const VmBuiltin* b = FindVmBuiltin(n);
  if (b == nullptr) {
    badCall = true;
    return 1;
  }
  RecordedCall call;
  call.number = n;
  size_t cells = b->paramCount;
  // The count cell lies on top and counts itself: sprintf with four arguments has 5, so 4 more are
  // popped.
  if (b->kind == VmCallKind::kCounted) {
    VmValue count;
    if (!PopCell(&count) || count.type != VMT_INT || count.i32 < b->minCells || count.i32 > b->maxCells) {
      badCall = true;
      return 2;
    }
    call.countCell = count.i32;
    cells = static_cast<size_t>(count.i32 - 1);
  }
  // Cells are recorded in the order they are popped, topmost first.
  for (size_t i = 0; i < cells; ++i) {
    VmValue v;
    if (!PopCell(&v)) {
      badCall = true;
      return kPopArgsDry;
    }
    std::string text;
    if (v.type & kTypeRef) ReadText(v.u32, &text, 4096);
    call.cells.push_back(v);
    call.texts.push_back(text);
  }
  calls.push_back(std::move(call));
  VmValue result{};
  // The reply is int 0 unless replies holds this number; the last match wins.
  result.type = VMT_INT;
  for (auto& [num, v] : replies)
    if (num == n) result = v;
  Accumulator() = result;
  return 0;
}

std::string CellText(const VmValue& v) {
  char b[64];
  // The address is left out, so expected texts do not depend on memory layout.
  if (v.type & kTypeRef) return "ptr";
  switch (v.type & 0x3F) {
    case VMT_CHAR: std::snprintf(b, sizeof b, "char %d", v.i8); break;
    case VMT_UCHAR: std::snprintf(b, sizeof b, "uchar %u", v.u8); break;
    case VMT_SHORT: std::snprintf(b, sizeof b, "short %d", v.i16); break;
    case VMT_USHORT: std::snprintf(b, sizeof b, "ushort %u", v.u16); break;
    case VMT_INT: std::snprintf(b, sizeof b, "int %d", v.i32); break;
    case VMT_UINT: std::snprintf(b, sizeof b, "uint %u", v.u32); break;
    case VMT_FLOAT: std::snprintf(b, sizeof b, "float %.9g", v.f32); break;
    case VMT_INT64: std::snprintf(b, sizeof b, "int64 %lld", static_cast<long long>(v.i64)); break;
    case VMT_DOUBLE: std::snprintf(b, sizeof b, "double %.17g", v.f64); break;
    default: std::snprintf(b, sizeof b, "type%u", v.type); break;
  }
  return b;
}

int GlobalIndex(const Program& p, const std::string& name) {
  for (size_t i = 0; i < p.globals.size(); ++i)
    if (p.globals[i]->name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace quill::test
