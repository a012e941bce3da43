// The SOE filter language: an infix expression over the fields of one
// SoeRecord, compiled once per query into postfix order and evaluated on
// every candidate record.
//
// Operands: decimal numbers (int32, or double with a '.'), "0x" hex numbers
// (int32; digits past the eighth fold back onto the low bits), the fields
// TYPE, ARGTYPE and ARGLEN (any letter case), and the substring tests
// SRCLIKESTR(pattern) / DESLIKESTR(pattern) on the source and description
// texts, which ignore the case of ASCII letters. Operators and precedence are
// those of the history-query expression engine (expr.h), and as there,
// operators of equal precedence group from the left: 10 - 4 - 3 is 3.
//
// Values are int32, int64, double or text. Integer arithmetic wraps; an
// integer or double division by zero, or the smallest integer divided by -1,
// is an evaluation error; a remainder by zero (or of the smallest integer by
// -1) is 0. A double made an integer is cut toward zero and saturates at the
// int64 limits (NaN gives 0); a decimal literal beyond int32 saturates.
// Texts take part only in the substring test; any other operator on a text
// is an evaluation error, except the logical ones (a text is true when not
// empty) and the bitwise ones and shifts (a text counts as 0).
//
// A filter is compiled once into the shared flat instruction list
// (expr/expr_program.h); Evaluate runs it on a stack sized at compile time,
// reading the record's fields in place, and allocates nothing.
//
// A filter belongs to one query: no lock, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/soe_record.h"
#include "expr/expr_program.h"

// Results of SoeFilter::Compile and SoeFilter::Evaluate.
enum : int {
  SOEF_OK = 0,
  SOEF_ERR_SYNTAX = 1,     // unknown name, NAME( other than the two tests, no memory, bad evaluation
  SOEF_ERR_PAREN = 2,      // unbalanced parentheses, a pattern without its ')'
  SOEF_ERR_OPERATOR = 3,   // a lone '='
  SOEF_ERR_OPERANDS = 5,   // an operator found too few operands
  SOEF_ERR_EMPTY_PAT = 6,  // SRCLIKESTR() or DESLIKESTR()
  SOEF_ERR_QUOTE = 7,      // a double quote outside a pattern
};

// Operator code of the substring test; codes 0..20 are the CXE_Op codes.
inline constexpr uint8_t kSoeOpContains = 21;

// The result of an evaluation, with a text copied out of the record.
struct SoeExpItem {
  static constexpr uint8_t kOperator = 0;
  static constexpr uint8_t kConstant = 1;
  static constexpr uint8_t kField = 2;
  static constexpr uint8_t kParenMark = 3;  // only on the compiler's operator stack

  static constexpr uint8_t kFieldType = 0;
  static constexpr uint8_t kFieldArgType = 1;
  static constexpr uint8_t kFieldArgLen = 2;
  static constexpr uint8_t kFieldSrc = 3;
  static constexpr uint8_t kFieldDes = 4;
  static constexpr uint8_t kNone = 255;

  static constexpr uint8_t kInt32 = 0;
  static constexpr uint8_t kInt64 = 1;
  static constexpr uint8_t kDouble = 2;
  static constexpr uint8_t kText = 3;

  static constexpr size_t kTextSize = 240;  // at most 239 characters and the NUL

  uint8_t kind = kConstant;
  uint8_t field = kNone;
  uint8_t vtype = kInt32;
  uint8_t op = kNone;
  union {
    int32_t i32;
    int64_t i64;
    double d;
  } value{};
  char text[kTextSize] = {};

  static SoeExpItem Int32(int32_t v);
  static SoeExpItem Int64(int64_t v);
  static SoeExpItem Double(double v);
  // Keeps the first 239 bytes of text (stops at a NUL).
  static SoeExpItem Text(const char* text, size_t len);

  bool IsInteger() const { return vtype == kInt32 || vtype == kInt64; }
  // Integer view: int32 widened, int64 as is, double cut toward zero and
  // saturated (NaN 0), text 0.
  int64_t AsInt64() const;
  // Number view: text gives 0.
  double AsDouble() const;
};
static_assert(sizeof(SoeExpItem) == 256);

// A value while a filter runs: numbers as in SoeExpItem, a text as a view
// into the record or into the filter's patterns (so nothing is copied).
struct SoeValue {
  uint8_t vtype = SoeExpItem::kInt32;
  uint32_t len = 0;  // kText: bytes at text
  union {
    int32_t i32;
    int64_t i64;
    double d;
  } value{};
  const char* text = nullptr;
};

// A compiled filter.
class SoeFilter {
 public:
  // Longest filter text that is compiled; a longer one is refused (1).
  static constexpr size_t kMaxText = 8192;
  // Longest operand word or pattern kept; further characters are dropped.
  static constexpr size_t kMaxWord = 2043;

  SoeFilter() = default;

  // Compiles text (null or blank: an empty filter, which every record
  // passes). Any error leaves the filter empty.
  int Compile(const char* text);
  // Evaluates on rec; on 0 the value is in Result().
  int Evaluate(const SoeRecord& rec);
  // True when evaluation succeeds with a true result.
  bool Passes(const SoeRecord& rec) { return Evaluate(rec) == SOEF_OK && IsTrue(m_result); }

  // An integer other than 0, a double other than 0 (NaN is true), a text
  // that is not empty.
  static bool IsTrue(const SoeExpItem& item);

  const SoeExpItem& Result() const { return m_result; }
  bool Empty() const { return m_program.Empty(); }
  // The compiled list; its constants (numbers and upper-cased patterns) in
  // the order the list refers to them.
  const ExprProgram& Program() const { return m_program; }
  const SoeValue& Constant(size_t index) const { return m_consts[index]; }

 private:
  class Operands;
  class Run;
  int CompileText(const char* text, size_t len);
  void SetResult(const SoeValue& v);

  SoeExpItem m_result;
  bool m_result_text = false;  // m_result.text may hold more than a NUL
  ExprProgram m_program;
  std::vector<SoeValue> m_consts;
  std::string m_patterns;          // the pattern texts, one after another
  std::vector<SoeValue> m_stack;   // sized by Compile to the list's deepest point
};

// Precedence level of an operator code (higher binds tighter): the CXE_Op
// levels for 1..20, 10 for the substring test, 0 for code 0 and any other.
int SoeOpLevel(int code);
