// The value expressions of picture actions: tag references ("TV", "LV",
// "TVV", "LVV" followed by a name in parentheses), number and string
// literals, 18 operators and 19 numeric functions. A text is compiled once
// into the shared flat instruction list (expr/expr_program.h) when the
// picture goes live and evaluated on every run of its action without
// allocating; tag values are fetched at evaluation time from the view
// window (database tags) and the host window (local values).
//
// Operators of equal precedence group from the left (8 - 2 + 1 is 7); a
// prefix operator pops nothing (- -1 is 1). Integer arithmetic wraps in 32
// bits; an integer division or remainder by 0, and INT32_MIN / -1, fail
// with code 1. Doubles become integers cut toward zero and saturated (NaN
// gives 0). Function calls parse their argument texts recursively: nesting
// is bounded at kMaxNesting calls and a text at kMaxText bytes, both
// failing with code 1 beyond.
//
// The server has an expression engine of its own under the same class
// names; this one lives in its own namespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value_records.h"
#include "expr/expr_program.h"
#include "platform/core/win_types.h"

namespace hmiexpr {

enum ExpErrorCode : int {
  kExpOk = 0,
  kExpSyntax = 1,
  kExpParen = 2,
  kExpOperator = 3,
  kExpFunction = 4,
  kExpArguments = 5,
  kExpEmptyTag = 6,
  kExpQuote = 7,
  kExpNoCallback = 8,
  kExpTagValue = 9,
};

// The GBK text of a code; null above 9 (and below 0).
const char* CXE_GetErrorText(int code);

// Operator codes; precedence 0 binds loosest.
enum ExpOperator : int {
  kOpOr = 0, kOpAnd, kOpBitOr, kOpBitXor, kOpBitAnd, kOpLess, kOpLessEq, kOpGreater,
  kOpGreaterEq, kOpShl, kOpShr, kOpAdd, kOpSub, kOpMul, kOpDiv, kOpMod, kOpNeg, kOpNot,
  kOpCount
};
int OperatorPrecedence(int op);
const char* OperatorSymbol(int op);

// Function numbers; 0 names no function.
enum ExpFunction : int {
  kFnNull = 0, kFnAbs, kFnAcos, kFnAsin, kFnAtan, kFnCos, kFnExp, kFnFabs, kFnFmod, kFnLabs,
  kFnLog, kFnLog10, kFnPow, kFnSin, kFnTan, kFnSqrt, kFnCeil, kFnFloor, kFnAtof, kFnAtoi,
  kFnCount
};
// Tag references: TV a database tag's value, LV a local value, TVV and LVV
// their texts.
enum ExpReference : int { kRefTV = 0, kRefLV = 1, kRefTVV = 2, kRefLVV = 3 };

// The function of a name in any letter case, or 0.
int FunctionByName(std::string_view name);

inline constexpr size_t kMaxText = 1000;  // bytes of a string value
inline constexpr int kMaxNesting = 64;    // function calls inside calls
inline constexpr size_t kMaxExprText = 64 * 1024;

struct ExpValue {
  static constexpr uint8_t kInt = 0;
  static constexpr uint8_t kDouble = 1;
  static constexpr uint8_t kString = 2;

  uint8_t type = kInt;
  int32_t i = 0;
  double d = 0.0;
  std::string s;  // at most kMaxText bytes

  static ExpValue Int(int32_t v) { ExpValue e; e.i = v; return e; }
  static ExpValue Double(double v) { ExpValue e; e.type = kDouble; e.d = v; return e; }
  static ExpValue String(std::string_view v);

  void SetInt(int32_t v) { type = kInt; i = v; s.clear(); }
  void SetDouble(double v) { type = kDouble; d = v; s.clear(); }
  // Keeps the first kMaxText bytes.
  void SetString(std::string_view v);
  void Clear() { SetInt(0); }

  // Conversions by the engine's rules (the value itself is not changed).
  int32_t AsInt() const;
  double AsDouble() const;
  std::string AsString() const;

  // "%d", "%G" or the text.
  std::string Format() const;
};

// One database tag met by a "TV" reference: the definition's texts (each
// may fill its field without a NUL) and the value as fetched.
struct TagTipInfo {
  char name[80];
  char description[80];
  char units[16];
  CBaseVal value;  // reserved2 always 0
};
static_assert(sizeof(TagTipInfo) == 200);

class TagTipList {
 public:
  static constexpr int kMax = 6;
  // Nothing when kMax entries are held or one of the same name is.
  void Add(const TagTipInfo& info);
  int Count() const { return count_; }
  const TagTipInfo& At(int i) const { return entries_[i]; }
  // False, out untouched, when empty; else appends each entry's lines.
  bool Format(std::string& out) const;

 private:
  TagTipInfo entries_[kMax] = {};
  int count_ = 0;
};

// A value while an expression runs: ExpValue's numbers, a text as a view
// (into the expression's literals or a stack position's own buffer).
struct ExpRunValue {
  uint8_t type = ExpValue::kInt;
  int32_t i = 0;
  double d = 0.0;
  const char* s = nullptr;
  uint32_t len = 0;  // kString: bytes at s, at most kMaxText
};

// A compiled expression: the shared flat instruction list (constants, one
// operand slot per tag reference, operators, and function calls after
// their argument expressions), parsed once and run on a stack sized at
// compile time. Texts live in per-position buffers sized at compile time
// too, so an evaluation allocates nothing.
class CXE_TokenExp {
 public:
  CXE_TokenExp();
  ~CXE_TokenExp();
  CXE_TokenExp(const CXE_TokenExp&) = delete;
  CXE_TokenExp& operator=(const CXE_TokenExp&) = delete;

  // Parses; any error leaves the expression empty.
  int Parse(std::string_view text);
  // The structure check of a parsed expression: every operator finds its
  // operands, every call its number of arguments, each (argument)
  // expression leaves one value.
  int Check() const;
  // Runs a checked expression; references are fetched from the view
  // (database tags) and the host (local values) windows. On an error out
  // is untouched.
  int Evaluate(ExpValue& out, HWND hostWindow, HWND viewWindow, TagTipList* tips);
  // The top-level tokens in postfix order, blank-separated.
  std::string Describe() const;
  size_t TokenCount() const;
  // Stack positions with a text buffer of their own.
  size_t TextBuffers() const { return m_buffers.size() / kMaxText; }
  void Clear();

 private:
  class Operands;
  class Run;
  struct Const {
    uint8_t type;
    int32_t i;
    double d;
    uint32_t at, len;  // kString: its bytes in m_literals
  };
  struct Ref {
    int kind;  // ExpReference
    char name[80];
  };
  // A function call: its argument expressions lie in the code from argStart
  // on, each ending before the next one's start, the call instruction at
  // callAt.
  struct CallSite {
    int fn;
    uint32_t textAt, textLen;  // its argument text in m_literals
    uint32_t argStart;
    uint32_t callAt = 0;
    std::vector<uint32_t> argEnds;
    int nextSameStart = -1;  // the next call (nested in this one) starting at argStart
  };

  int ParseText(std::string_view text, int depth);
  int ParseCall(int fn, std::string_view args, int depth);
  int CheckRange(uint32_t begin, uint32_t end) const;
  // The call whose arguments start at `at` and whose instruction lies
  // before `end`, or -1.
  int CallStartingAt(uint32_t at, uint32_t end) const;
  std::string DescribeInstr(const ExprInstr& in) const;
  void PlaceBuffers();

  ExprProgram m_program;
  std::vector<Const> m_consts;
  std::vector<Ref> m_refs;
  std::vector<CallSite> m_calls;
  std::vector<int> m_firstCallAt;  // by code index: the outermost call starting there
  std::string m_literals;
  std::vector<ExpRunValue> m_stack;  // sized by Parse to the list's deepest point
  std::vector<char> m_buffers;       // kMaxText bytes for each position a text may be written into
  std::vector<int32_t> m_bufferOf;   // by stack position: its buffer's number, or -1
};

// What an action keeps for its expression.
class ExpBinding {
 public:
  bool valid = false;  // set by the owner from SetText's result
  std::string text;
  CXE_TokenExp exp;  // compiled once by SetText

  // Parses and checks. A parse error empties the tokens and leaves the text
  // as it was; otherwise the text is kept and the check's result returned
  // (the tokens emptied when it fails).
  int SetText(std::string_view t);
  // tips may be null.
  int Evaluate(ExpValue& out, HWND hostWindow, HWND viewWindow, TagTipList* tips);
};

}  // namespace hmiexpr
