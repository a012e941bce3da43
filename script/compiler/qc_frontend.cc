/*
 * Runs the token pass and then the parser over one source, both writing into a heap-held result
 * that the caller gets back even when a fault cut the work short.
 */
#include "script/compiler/qc_frontend.h"

#include "script/compiler/qc_lexer.h"
#include "script/compiler/qc_parser.h"

namespace quill {

std::unique_ptr<FrontEndResult> RunFrontEnd(std::string_view source, const CellLimits& limits) {
  auto r = std::make_unique<FrontEndResult>();
  try {
    std::vector<Token> toks = Preprocess(source, r->diags);
    Parser parser(std::move(toks), r->program, r->diags, limits);
    parser.ParseProgram();
  } catch (const StopCompile&) {
    // The messages so far stand; the tree is incomplete.
  } catch (const ParseFail&) {
  } catch (const std::bad_alloc&) {
    // Reporting may itself throw StopCompile, hence the inner try.
    try {
      r->diags.Report(0, Err::kSourceTooLarge, "内存不足");
    } catch (const StopCompile&) {
    }
  }
  return r;
}

}  // namespace quill
