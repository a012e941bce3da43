// The expression core both filter engines compile with: the history-query
// expressions (expr.h) and the SOE filters (soe/soe_filter.h). It reads the
// text, collects operand words, reads the operators and turns the infix
// order into postfix order; what a word or a NAME(argument) call means, and
// how a postfix entry is stored, is the engine's, through IExprOperands.
//
// The language both engines share: blanks, tabs, CR and LF are skipped and
// do not end a word; a double quote is an error; operators and their
// precedence are the CXE_Op codes (expr.h), operators of equal precedence
// group from the left, a prefix operator pops nothing; '-' subtracts after
// an operand (a ')' keeps the state it closed) and negates elsewhere; a word
// before '(' names a call whose argument runs to the matching ')', inner
// parentheses, blanks and quotes included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/expr_operator.h"

// Outcomes of compiling; the engines' own codes have the same numbers.
enum ExprCode : int {
  kExprOk = 0,
  kExprSyntax = 1,         // unknown word or call name, too long a word, no memory
  kExprParen = 2,          // unbalanced parentheses, a call argument without its ')'
  kExprOperator = 3,       // a lone '='
  kExprEmptyArgument = 6,  // NAME()
  kExprQuote = 7,          // a double quote outside a call argument
};

// Where the engines differ in what they accept.
struct ExprSyntax {
  // Precedence of an operator code (higher binds tighter).
  int (*level)(int op);
  // Longest operand word or call argument.
  size_t maxWord;
  // A longer word or argument keeps its first maxWord characters (true) or
  // is refused with kExprSyntax (false).
  bool cutLongWords;
  // "()" holds nothing and is passed over (true) or is refused with
  // kExprSyntax (false).
  bool emptyParens;
};

// The engine's side of a compile. Every hook returns kExprOk or an engine
// code, which ends the compile with that code.
class IExprOperands {
 public:
  virtual ~IExprOperands() = default;
  // A finished operand word (never empty): the engine outputs its operand.
  virtual int Word(std::string_view word) = 0;
  // The word before '(': a call number of the engine's choosing (>= 0), or
  // -1 when no call has that name.
  virtual int CallOf(std::string_view name) = 0;
  // Call `call` with its (non-empty) argument: the engine outputs its
  // operands and may set stack_op to an operator code that is then stacked
  // without popping anything (-1: none).
  virtual int Call(int call, std::string_view argument, int& stack_op) = 0;
  // An operator leaves the operator stack for the output.
  virtual int Operator(int op) = 0;
};

// Compiles text[0..len) through `engine`; kExprOk or the first error. May
// throw std::bad_alloc, which the engines answer as kExprSyntax.
int ExprToPostfix(const char* text, size_t len, const ExprSyntax& syntax, IExprOperands& engine);

// True when the word is `name` in any letter case (ASCII letters fold).
bool ExprWordIs(std::string_view word, const char* name);

// A number word: "0x" and at least one hex digit (an int32 built from the
// digits from the right, each adding digit << (4 x position mod 32)), or
// digits with at most one '.' (a double with it, an integer without).
struct ExprNumber {
  bool isDouble = false;
  double d = 0.0;
  int32_t wrapped = 0;    // an integer's low 32 bits
  int32_t saturated = 0;  // ... or its value, at most INT32_MAX (hex: as wrapped)
};
// False when the word is no number.
bool ExprParseNumber(std::string_view word, ExprNumber& out);
