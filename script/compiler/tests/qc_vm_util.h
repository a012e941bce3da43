// Running compiled scripts in the compiler's tests: a machine that records
// every built-in call as the callee sees it (number, and the cells it takes
// off the value stack by the built-in table's rule), and helpers to load a
// block and read globals by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/compiler/qc_ast.h"
#include "script/cvm.h"

namespace quill::test {

struct RecordedCall {
  int32_t number = 0;
  std::vector<VmValue> cells;      // the arguments, first argument first (count cell not included)
  std::vector<std::string> texts;  // for each address argument, its text at the time of the call
  int32_t countCell = -1;          // counted calls: the count cell's value
};

// Built-in calls are recorded, not performed: the machine's own built-ins
// are not there yet. Each call takes exactly its cells (count cell first
// for counted calls), so a wrong count shows as a different cell list, a
// dry stack or cells left over. The result is int 0 unless a reply is set.
class RecordingVm : public CCvm {
 public:
  int CallFunction(int32_t n) override;
  std::vector<RecordedCall> calls;
  // Results handed back by number (the accumulator after the call).
  std::vector<std::pair<int32_t, VmValue>> replies;
  bool badCall = false;  // unknown number, dry stack or a bad count cell
};

// "int 7", "double 2.5", "uint 4294967295", "ptr"... of a cell, for messages
// and the corpus's expectations.
std::string CellText(const VmValue& v);

// Global cell number of a global by name: records follow declaration order.
int GlobalIndex(const Program& p, const std::string& name);

}  // namespace quill::test
