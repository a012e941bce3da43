// Code generation: the typed tree of a script the front end accepted, turned
// into the machine's instructions and data records.
//
// Layout of the code: the global initialisers first (indices 0 up to
// mainEntry - 1), falling through into main, whose first instruction is a
// no-op that nothing jumps to (on a machine's first run that index is
// redirected to the entry asked for); the other functions follow, so no
// optional entry starts at index 0.
//
// Registers r1..r30 hold temporaries as plain values (numbers, or pointers
// typed 0x2X); references are made just before the store or read that needs
// them. r31 is left to the instructions that clobber it. Operands are
// evaluated in the order that needs fewer registers, and when a second
// operand would still not fit, the first is spilled to a hidden cell.
#pragma once

#include "script/compiler/qc_ast.h"
#include "script/compiler/qc_diag.h"
#include "script/compiler/qc_image.h"

namespace quill {

struct CodegenLimits {
  int registers = 30;  // temporaries r1..registers; tests lower it to force spills
};

// Fills `out`; false when a message was given (the image is then unusable).
bool GenerateCode(const Program& prog, Diagnostics& diags, ScriptImage* out, const CodegenLimits& limits = {});

}  // namespace quill
