/*
 * Runs the front end, then code generation if that succeeded, and returns either the written block
 * or the rendered messages.
 */
#include "script/compiler/qc_compile.h"

namespace quill {

CompileOutput CompileScript(std::string_view source, const CodegenLimits& limits) {
  CompileOutput out;
  out.front = RunFrontEnd(source);
  if (out.front->Ok()) {
    try {
      out.ok = GenerateCode(out.front->program, out.front->diags, &out.image, limits);
    } catch (const std::bad_alloc&) {
      try {
        out.front->diags.Report(0, Err::kBlockTooLarge, "内存不足");
      } catch (const StopCompile&) {
      }
    }
  }
  if (out.ok) {
    out.block = WriteCompiledScript(out.image);
  } else {
    // Whatever generation left in the image is dropped, so a failed compile returns an empty one.
    out.image = ScriptImage{};
    out.messages = out.front->diags.Render();
  }
  return out;
}

}  // namespace quill
