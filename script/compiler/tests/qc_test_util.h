// Helpers of the front-end tests: sources for snippets, a compact text form
// of a typed expression tree, and the two editor templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/qc_frontend.h"

namespace quill::test {

// "(+ {a:double i:int} d:double):double" and so on: every node with its
// type, every inserted conversion as {kind:type operand}.
std::string Dump(const Expr& e);

// The first expression statement of main.
const Expr* FirstExprOfMain(const Program& p);

// The editor's frame templates as GBK text with CR LF line ends.
std::string OrdinaryTemplate();
std::string PlugEventTemplate();

// A snippet with the first message it must give (line and code) and how
// many messages in all (0 = at least one; -1 = a clean script).
struct DiagCase {
  const char* src;
  uint32_t line;
  Err code;
  int count;
};
// One or more snippets per message code of the front end.
const std::vector<DiagCase>& DiagnosticCases();

// Source lines (UTF-8 with LF) as GBK with CR LF.
std::string ToGbkCrLf(std::string_view utf8);

}  // namespace quill::test
