// The script compiler's front end: source text in, a typed syntax tree and
// the diagnostics out. Code generation builds on the tree of a compile
// without messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "script/compiler/qc_ast.h"
#include "script/compiler/qc_diag.h"

namespace quill {

struct FrontEndResult {
  Program program;
  Diagnostics diags;
  bool Ok() const { return diags.Empty(); }
};

// Limits of a script.
constexpr int kMaxNesting = 256;           // brackets, blocks, prefix operators
constexpr uint32_t kMaxExprDepth = 4096;   // operators in one expression tree
constexpr uint32_t kMaxGlobals = 1u << 20; // global cells, string literals included
constexpr uint32_t kMaxLocals = 1u << 20;  // local cells of one function

// The machine's cell counts; tests lower them to reach them with small
// scripts.
struct CellLimits {
  uint32_t globals = kMaxGlobals;
  uint32_t locals = kMaxLocals;
};

// Compiles GBK source text (CR LF or LF line ends) as far as the typed
// tree. Never throws; every fault becomes a message.
std::unique_ptr<FrontEndResult> RunFrontEnd(std::string_view source, const CellLimits& limits = {});

}  // namespace quill
