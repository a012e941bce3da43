// The history-query expression engine (compiled by the expression core,
// expr_core.h): a filter text such as "val > 50 && qa == 0" is compiled
// once and then evaluated for every candidate sample, with the variables
// bound anew before each evaluation. The compiled form is the shared flat
// instruction list (expr/expr_program.h): number constants, operand slots
// (one per bound cell: val, qa, and the TV/QV of each referenced tag) and
// operators in postfix order.
//
// Operands: decimal and hexadecimal numbers, `val` and `qa` (value and
// quality of the sample at hand, any letter case) and `TV(name)` / `QV(name)`
// (value and quality of another tag at the same instant; the name is the
// text between the parentheses, inner parentheses included, matched exactly).
// Values are 32-bit integers or doubles. Operators of equal precedence group
// from the left, so 10 - 4 - 3 is 3.
//
// Integer arithmetic wraps in 32 bits; an integer division or remainder by
// zero, or of INT32_MIN by -1, is an evaluation error; shift counts use their
// low 5 bits; a double made an integer is cut toward zero and saturates at
// the int32 limits (NaN gives 0).
//
// An expression object belongs to one query: it takes no lock and has no
// shared state. Evaluate allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "expr/expr_operator.h"  // CXE_Op
#include "expr/expr_program.h"

// Results of CXE_TokenExp::Parse and CXE_TokenExp::Evaluate.
enum : int {
  CXE_OK = 0,
  CXE_ERR_SYNTAX = 1,       // unknown name, bad word, no single result, integer division fault
  CXE_ERR_PAREN = 2,        // unbalanced parentheses, TV/QV name without its ')'
  CXE_ERR_OPERATOR = 3,     // a lone '='
  CXE_ERR_FUNCTION = 4,     // not raised: unknown names give CXE_ERR_SYNTAX
  CXE_ERR_OPERANDS = 5,     // an operator found too few operands
  CXE_ERR_EMPTY_TAG = 6,    // TV() or QV()
  CXE_ERR_QUOTE = 7,        // a double quote
  CXE_ERR_NO_CALLBACK = 8,  // not raised
  CXE_ERR_TAG_VALUE = 9,    // the tag source had no value for a referenced tag
};

// Text of an error code 0..9; null for any other code.
const char* CXE_GetErrorText(int code);

// Precedence level of an operator code (higher binds tighter); 0 outside 0..20.
int CXE_OpLevel(int code);
// Source text of an operator code ("-" for both subtract and negate,
// "!=" for code 6); null outside 0..19.
const char* CXE_OpText(int code);
// A value during evaluation, a bound variable, or the result.
struct CXE_Value {
  static constexpr uint8_t kInt = 0;
  static constexpr uint8_t kDouble = 1;

  uint8_t type = kInt;  // kInt or kDouble; any other code is read as kInt
  union {
    int32_t i;
    double d;
  } v{};

  static CXE_Value Int(int32_t i) {
    CXE_Value r;
    r.v.i = i;
    return r;
  }
  static CXE_Value Double(double d) {
    CXE_Value r;
    r.type = kDouble;
    r.v.d = d;
    return r;
  }
  bool IsDouble() const { return type == kDouble; }
  double AsDouble() const { return IsDouble() ? v.d : static_cast<double>(v.i); }
  // Cut toward zero, saturating at the int32 limits; NaN gives 0.
  int32_t AsInt() const;
};

// Truth of a value as the logical operators see it: an integer other than 0,
// a double other than 0 (a NaN counts as true).
bool CXE_IsTrue(const CXE_Value& value);

// Values of the tags referenced with TV/QV, asked for by Evaluate(result,
// source) at the instant being evaluated. The filtered history queries
// implement it over their per-tag sample caches.
class IExpTagSource {
 public:
  virtual ~IExpTagSource() = default;
  // Value and quality of referenced tag number `index` (its position in
  // ListTags / TagName order). false when the tag has no value there: the
  // evaluation then fails with CXE_ERR_TAG_VALUE.
  virtual bool TagValue(int index, CXE_Value& value, CXE_Value& quality) = 0;
};

// A compiled expression.
class CXE_TokenExp {
 public:
  // Longest operand word or TV/QV name; a longer one is refused.
  static constexpr size_t kMaxWord = 2043;
  // Longest expression text; a longer one is refused.
  static constexpr size_t kMaxText = 8192;
  // Width of a ListTags slot: a name of at most kTagSlot - 1 bytes and its NUL.
  static constexpr size_t kTagSlot = 80;
  // ListTags results besides a count.
  static constexpr int kListTooMany = -1;  // more distinct names than slots
  static constexpr int kListBadName = -2;  // a name does not fit a slot: it cannot be a tag

  CXE_TokenExp() = default;

  // Compiles text and checks the postfix list. 0 leaves a checked list;
  // any error code leaves the object empty (and usable). A null, empty or
  // blank text gives CXE_ERR_SYNTAX (no value).
  int Parse(const char* text);

  // Writes the distinct TV/QV names, in order of first appearance, into
  // slots (each zero-filled behind its name) and returns their number.
  // kListTooMany when there are more than max, kListBadName when one is
  // kTagSlot bytes or longer; on either, no slot is written. A null slots
  // array holds no names.
  int ListTags(char (*slots)[kTagSlot], int max) const;

  // Binds value and quality to the variables of one name: a null or empty
  // name binds val and qa, any other the TV and QV of exactly that name
  // (case-sensitive). Names the expression does not reference are ignored.
  // Variables never bound read as the integer 0.
  void SetVar(const char* name, const CXE_Value& value, const CXE_Value& quality);

  // Evaluates the postfix list with the values bound so far; on 0 result
  // holds the value, on an error result is untouched.
  int Evaluate(CXE_Value* result);
  // The same, after binding every referenced tag, in ListTags order, from
  // source; the first tag without a value gives CXE_ERR_TAG_VALUE.
  int Evaluate(CXE_Value* result, IExpTagSource& source);

  bool Empty() const { return m_program.Empty(); }
  // The compiled list. A slot is a bound cell: 2 x binding + 0 for the
  // value, + 1 for the quality; binding 0 is val/qa, binding 1 + i the tag
  // TagName(i).
  const ExprProgram& Program() const { return m_program; }
  const CXE_Value& Constant(size_t index) const { return m_consts[index]; }
  int TagCount() const { return static_cast<int>(m_tags.size()); }
  const std::string& TagName(int index) const { return m_tags[static_cast<size_t>(index)]; }

 private:
  class Operands;
  class Run;
  int Compile(const char* text, size_t len);
  int Check();
  void Clear();
  int BindTag(std::string name);

  ExprProgram m_program;
  std::vector<CXE_Value> m_consts;
  std::vector<std::string> m_tags;  // distinct TV/QV names, first appearance first
  // Two cells per binding: [2b] value, [2b + 1] quality; binding 0 is val/qa,
  // binding 1 + i the tag m_tags[i].
  std::vector<CXE_Value> m_bound;
  std::vector<CXE_Value> m_stack;  // sized by Check to the list's deepest point
};
