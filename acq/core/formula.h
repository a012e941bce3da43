// Conversion formulas of acquisition tags: the formula dialect of the
// expression core (expr/) turns the infix text into postfix text; the
// postfix text is compiled once into the shared flat instruction list
// (expr/expr_program.h: constants, one operand slot per name, operators)
// that is evaluated for every sample over typed operands, with a resolver
// for names (CX, TV(tag)), on a fixed stack and without allocating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value_records.h"
#include "expr/expr_program.h"

namespace acq {

union FormulaValue {
  int32_t i32;
  int64_t i64;
  float f32;
  double f64;
};

// One operand or result. The type number orders the types narrow to wide.
struct CFormulaOperand {
  enum Type : int { kInt32 = 1, kInt64 = 2, kFloat = 3, kDouble = 4 };

  std::string text;  // for a name operand: the name
  int type = kInt32;
  FormulaValue value{};

  // Converts the value in place to a wider (or, truncating and saturating,
  // narrower) type.
  void Promote(int to);
  double AsDouble() const;
  int32_t AsInt32() const;  // truncated toward zero, saturated, NaN -> 0
  int64_t AsInt64() const;
};

// Fills op (whose text holds the name) with type and value: 0, else a
// failure code. ctx is the resolver's context, record the triggering value.
using FormulaResolver = int (*)(void* ctx, CFormulaOperand* op, const CNameBaseVal* record);

// Fills op's type and value from v: false when v's type is none a formula
// reads (op is then unchanged).
bool FormulaOperandOf(const CBaseVal& v, CFormulaOperand* op);
// True for the name of the triggering record's value: CX in any letter case.
bool IsRecordName(std::string_view name);

// Where a bound formula's name operand reads its value: the triggering
// record (CX), a value held by the formula's owner (read as it is at each
// evaluation; one of quality 0 only), or nothing (a name that names no
// value: every evaluation fails, as its resolver would).
struct CFormulaSlot {
  enum Kind : uint8_t { kMissing = 0, kRecord = 1, kValue = 2 };
  Kind kind = kMissing;
  const CBaseVal* value = nullptr;  // kValue
};

inline constexpr int kOperatorStackMax = 512;
inline constexpr int kOperandStackMax = 1024;
inline constexpr int kTvNamesMax = 10;
inline constexpr size_t kTvNameLen = 79;

// 0 converted; 1 with message "操作符%c" when a '<' or '>' is not doubled, or
// with an empty message when the operator stack overflows.
int InfixToPostfix(std::string_view text, std::string& postfix, std::string& message);
// 1 when the postfix text reduces to exactly one operand.
int CheckPostfix(std::string_view postfix);
// Evaluates postfix; false on any error. tv_count (may be null) receives the
// number of distinct TV() names met (at most 10).
bool EvalPostfix(std::string_view postfix, FormulaResolver resolver, void* ctx, const CNameBaseVal* record,
                 CFormulaOperand* result, int* tv_count);
// Names inside TV(...) references, each followed by a line feed.
std::string ExtractTvNames(std::string_view text);

// A postfix text compiled once: constants converted, names kept for the
// resolver, the stack depth checked. Eval gives exactly what EvalPostfix
// gives for the same text, asking the resolver for the same names in the
// same order, and allocates nothing. A compiled formula is read-only while
// it is evaluated, so several threads may evaluate one at a time.
class CCompiledFormula {
 public:
  // Compiles a postfix text; the result is CheckPostfix's verdict. A text
  // that fails still compiles to a formula whose Eval fails as EvalPostfix
  // does.
  bool Compile(std::string_view postfix);
  bool Eval(FormulaResolver resolver, void* ctx, const CNameBaseVal* record, CFormulaOperand* result,
            int* tv_count) const;
  // The same evaluation with the names bound beforehand: name operand i
  // reads slots[i] (slot_count of them; fewer than NameCount() fails), so
  // an evaluation reads values by address and looks no name up. Gives what
  // Eval gives with a resolver that finds the same values by name.
  bool Eval(const CFormulaSlot* slots, size_t slot_count, const CNameBaseVal* record, CFormulaOperand* result,
            int* tv_count) const;
  // The name operands in slot order (a TV(...) reference by its inner
  // name); a name met twice has a slot each time.
  size_t NameCount() const { return m_names.size(); }
  const std::string& Name(size_t i) const { return m_names[i]; }
  // CheckPostfix's verdict on the compiled text.
  bool Checked() const { return m_runs && m_single; }
  int TvCount() const { return m_tv_count; }

 private:
  template <class Source>
  class Run;
  template <class Source>
  bool EvalWith(const Source& source, CFormulaOperand* result, int* tv_count) const;
  struct Const {
    int type;
    FormulaValue value;
  };

  // Operators are their postfix characters, negation '^'; a slot indexes
  // m_names.
  ExprProgram m_program;
  std::vector<Const> m_consts;
  std::vector<std::string> m_names;
  bool m_runs = false;    // the scan reaches the end of the text
  bool m_single = false;  // ... with exactly one operand left
  int m_tv_count = 0;
};

// One evaluation of a formula text.
class CFormula {
 public:
  CFormula(std::string_view text, FormulaResolver resolver, void* ctx, const CNameBaseVal* record)
      : m_text(text), m_resolver(resolver), m_ctx(ctx), m_record(record) {}
  // 1 with the result stored, 0 on any error.
  int Eval(int* tv_count);
  const CFormulaOperand& Result() const { return m_result; }

 private:
  std::string m_text;
  FormulaResolver m_resolver;
  void* m_ctx;
  const CNameBaseVal* m_record;
  CFormulaOperand m_result;
};

}  // namespace acq
