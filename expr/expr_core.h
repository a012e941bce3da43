// The expression core every expression language of the suite compiles
// with: the history-query expressions (server/storage/expr), the SOE filters
// (server/storage/soe), the picture value expressions (graphics/model) and
// the acquisition formulas (acq/core). It reads the text, collects
// operand words, reads the operators and turns the infix order into postfix
// order; what a word or a NAME(argument) call means, and how a postfix entry
// is stored and evaluated, is the language's, through IExprOperands.
//
// The common ground (the ExprSyntax defaults, which are the two filter
// engines' language): blanks, tabs, CR and LF are skipped and do not end a
// word; a double quote is an error; operators of equal precedence group from
// the left, a prefix operator pops nothing; '-' subtracts after an operand
// (a ')' keeps the state it closed) and negates elsewhere; a word before '('
// names a call whose argument runs to the matching ')', inner parentheses,
// blanks and quotes included. Every other language states where it differs
// in its ExprSyntax and its hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "expr/expr_operator.h"

// Outcomes of compiling; the engines' own codes have the same numbers.
enum ExprCode : int {
  kExprOk = 0,
  kExprSyntax = 1,         // unknown word or call name, too long a word, no memory
  kExprParen = 2,          // unbalanced parentheses, a call argument without its ')'
  kExprOperator = 3,       // a lone '='
  kExprEmptyArgument = 6,  // NAME()
  kExprQuote = 7,          // a double quote outside a call argument
};

// What a double quote does.
enum class ExprQuote : unsigned char {
  kError,     // refused with kExprQuote
  kString,    // opens a literal up to the next quote (IExprOperands::String);
              // no closing quote: kExprQuote
  kWordChar,  // is an ordinary word character
};

// Where the languages differ in what they accept. The defaults past the
// first four members are the filter engines' behaviour.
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
  ExprQuote quote = ExprQuote::kError;
  // A blank after a word's first character belongs to the word (it is kept,
  // trailing blanks included) instead of being skipped.
  bool keepInnerBlanks = false;
  // After a ')' a '-' subtracts (instead of keeping the closed state).
  bool closeIsOperand = false;
  // After a prefix operator a '-' subtracts (instead of negating).
  bool prefixIsOperand = false;
  // A call argument ends at the first ')' after its '(' instead of the
  // matching one.
  bool callToFirstClose = false;
  // A call without its ')' takes the rest of the text instead of failing
  // with kExprParen.
  bool openCallRunsToEnd = false;
  // A ')' with no '(' open closes nothing and a '(' still open at the end
  // is dropped, instead of both failing with kExprParen.
  bool looseParens = false;
  // Most entries (operators and open parentheses) the operator stack holds;
  // 0: no bound. Pushing past it fails with overflowCode.
  size_t maxOps = 0;
  int overflowCode = kExprSyntax;
};

// What IExprOperands::CallOf answers besides a call number (>= 0).
enum ExprCallAnswer : int {
  kExprNoCall = -1,        // no call has that name: kExprSyntax
  kExprWordThenGroup = -2, // the word is an operand of its own and '(' opens a group
  kExprCallJoinsWord = -3, // "(argument)" is appended to the word, which goes on
};

// The language's side of a compile. Every hook returns kExprOk or a code
// of the language's own, which ends the compile with that code.
class IExprOperands {
 public:
  virtual ~IExprOperands() = default;
  // A finished operand word (never empty): the language outputs its operand.
  virtual int Word(std::string_view word) = 0;
  // The word still open when the text ends; the same as Word unless the
  // language's output tells the last word apart.
  virtual int FinalWord(std::string_view word) { return Word(word); }
  // The word before '(': a call number of the language's choosing (>= 0) or
  // an ExprCallAnswer.
  virtual int CallOf(std::string_view name) = 0;
  // Call `call` with its (non-empty) argument: the language outputs its
  // operands and may set stack_op to an operator code that is then stacked
  // without popping anything (-1: none).
  virtual int Call(int call, std::string_view argument, int& stack_op) = 0;
  // Call `call` with nothing between its parentheses.
  virtual int EmptyArgument(int /*call*/) { return kExprEmptyArgument; }
  // A quoted literal's text (ExprQuote::kString). It ends no word and
  // leaves the subtract-or-negate state as it was.
  virtual int String(std::string_view /*text*/) { return kExprQuote; }
  // An operator leaves the operator stack for the output.
  virtual int Operator(int op) = 0;
  // True for the characters that start one of the language's operators.
  virtual bool IsOperatorChar(char c) { return ExprIsOperatorChar(c); }
  // Reads the operator at text[i] as ExprReadOperator does (moving i past a
  // second character); a code < 0 fails the compile with kExprOperator.
  virtual int ReadOperator(const char* text, size_t len, size_t& i, bool after_operand) {
    return ExprReadOperator(text, len, i, after_operand);
  }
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
