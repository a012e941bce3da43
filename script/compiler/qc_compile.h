// One compile of a script: source text in, the compiled block or the
// message file's text out. The quillc program and the tests share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/qc_codegen.h"
#include "script/compiler/qc_frontend.h"

namespace quill {

struct CompileOutput {
  bool ok = false;
  std::vector<uint8_t> block;  // the CompiledScript block when ok
  ScriptImage image;           // what the block was written from
  std::string messages;        // the message file: GBK lines ending in CR LF; empty when ok
  std::unique_ptr<FrontEndResult> front;  // the typed tree and the messages
};

CompileOutput CompileScript(std::string_view source, const CodegenLimits& limits = {});

}  // namespace quill
