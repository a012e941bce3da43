/*
 * Turns a filter text into a postfix instruction list and runs that list against one record at a
 * time. Compile hands the text to the shared infix compiler, whose calls on Operands append
 * instructions to m_program, values to m_consts and pattern bytes to m_patterns. Evaluate drives
 * the list through Run, which supplies constants and record fields and lets ApplyPrefix and
 * ApplyBinary combine them on m_stack; SetResult then copies the final value into m_result. Until
 * a Compile succeeds the filter is empty and evaluates to 1. Since m_stack and m_result are
 * reused, one filter object serves one evaluation at a time.
 */
#include "server/storage/soe/soe_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/base_util.h"
#include "server/storage/expr/expr.h"
#include "expr/expr_core.h"

// CompileText returns the shared compiler's code unchanged, so these values have to stay equal.
static_assert(SOEF_ERR_SYNTAX == int{kExprSyntax} && SOEF_ERR_PAREN == int{kExprParen} &&
              SOEF_ERR_OPERATOR == int{kExprOperator} && SOEF_ERR_EMPTY_PAT == int{kExprEmptyArgument} &&
              SOEF_ERR_QUOTE == int{kExprQuote}, "the core's codes are the engine's");

namespace {

using Item = SoeExpItem;
using Value = SoeValue;

// Decides the operand count that Operator records: one for these two codes, two for the others.
bool IsPrefix(int op) { return op == CXE_OP_NEG || op == CXE_OP_NOT; }

Value Int32(int32_t v) {
  Value x;
  x.value.i32 = v;
  return x;
}
// The vtype has to be set together with the union member, because every reader picks the member by
// vtype.
Value Int64(int64_t v) {
  Value x;
  x.vtype = Item::kInt64;
  x.value.i64 = v;
  return x;
}
Value Double(double v) {
  Value x;
  x.vtype = Item::kDouble;
  x.value.d = v;
  return x;
}
// A record text: up to its NUL, at most the first 239 bytes.
Value RecordText(const char* text, size_t width) {
  // The value is a view into the record, so it holds only while the record stays in place;
  // SetResult copies a text that becomes the result.
  Value x;
  x.vtype = Item::kText;
  x.text = text;
  x.len = static_cast<uint32_t>(strnlen(text, width < Item::kTextSize - 1 ? width : Item::kTextSize - 1));
  return x;
}

// Lets ApplyBinary compare two integers exactly instead of going through double.
bool IsInteger(const Value& x) { return x.vtype == Item::kInt32 || x.vtype == Item::kInt64; }

// Integer reading for bitwise operators, shifts, int64 arithmetic and the remainder of doubles. It
// has to follow the same rule as SoeExpItem::AsInt64.
int64_t AsInt64(const Value& x) {
  switch (x.vtype) {
    case Item::kInt32: return x.value.i32;
    case Item::kInt64: return x.value.i64;
    case Item::kDouble: {
      const double d = x.value.d;
      if (std::isnan(d)) return 0;
      // The literal rounds to 2^63 as a double, which is already outside int64, so equality has to
      // saturate too. Without these tests the cast below would be undefined for such values.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default: return 0;
  }
}

// An int64 beyond 2^53 may be rounded here, which is why comparisons take this path only when an
// operand is not an integer.
double AsDouble(const Value& x) {
  switch (x.vtype) {
    case Item::kInt32: return x.value.i32;
    case Item::kInt64: return static_cast<double>(x.value.i64);
    case Item::kDouble: return x.value.d;
    default: return 0.0;
  }
}

bool Truth(const Value& x) {
  switch (x.vtype) {
    case Item::kInt32: return x.value.i32 != 0;
    case Item::kInt64: return x.value.i64 != 0;
    case Item::kDouble: return x.value.d != 0.0;  // NaN != 0 holds
    default: return x.len != 0;
  }
}

// Changes only a to z, whatever the locale; bytes of multi-byte characters pass through and must
// match exactly.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the (already upper-cased) pattern occurs in the text, ASCII
// letters compared without case.
bool ContainsNoCase(const Value& text, const Value& pattern) {
  if (pattern.len > text.len) return false;
  // Tries each start that leaves room for the whole pattern: a text of 5 bytes and a pattern of 3
  // give the starts 0, 1 and 2.
  for (size_t at = 0; at + pattern.len <= text.len; ++at) {
    size_t k = 0;
    while (k < pattern.len && UpperAscii(text.text[at + k]) == UpperAscii(pattern.text[k])) ++k;
    if (k == pattern.len) return true;
  }
  return false;
}

// Integer arithmetic in the width of T; unsigned so that overflow wraps.
template <typename T>
int IntArith(int op, T a, T b, T& out) {
  using U = std::make_unsigned_t<T>;
  const U ua = static_cast<U>(a), ub = static_cast<U>(b);
  // The two cases in which C++ leaves / and % undefined. For int32, -2147483648 / -1 would be
  // 2147483648, one past the maximum.
  const bool bad_div = b == 0 || (a == std::numeric_limits<T>::min() && b == -1);
  switch (op) {
    case CXE_OP_ADD: out = static_cast<T>(ua + ub); return SOEF_OK;
    case CXE_OP_SUB: out = static_cast<T>(ua - ub); return SOEF_OK;
    case CXE_OP_MUL: out = static_cast<T>(ua * ub); return SOEF_OK;
    case CXE_OP_DIV:
      // A division reports these cases as an error and leaves out untouched, while the remainder
      // below answers 0 and succeeds.
      if (bad_div) return SOEF_ERR_SYNTAX;
      out = a / b;
      return SOEF_OK;
    default:  // CXE_OP_MOD
      out = bad_div ? 0 : a % b;
      return SOEF_OK;
  }
}

// Combines two stack values and puts the result in l. Each failing path returns before l is
// assigned. The logical, bitwise and substring operators are settled first, because the type rules
// further down do not apply to them.
int ApplyBinary(int op, Value& l, const Value& r) {
  switch (op) {
    case CXE_OP_OR:
      // Both operands are already computed here, so nothing is skipped when the left one decides.
      // The result is 0 or 1, not one of the operands.
      l = Int32(Truth(l) || Truth(r));
      return SOEF_OK;
    case CXE_OP_AND:
      l = Int32(Truth(l) && Truth(r));
      return SOEF_OK;
    case CXE_OP_BOR:
    case CXE_OP_XOR:
    case CXE_OP_BAND:
    case CXE_OP_SHL:
    case CXE_OP_SHR: {
      const uint64_t a = static_cast<uint64_t>(AsInt64(l));
      const uint64_t b = static_cast<uint64_t>(AsInt64(r));
      // The shift count is taken modulo 64, which keeps the C++ shift defined: a count of 65
      // shifts by 1, and a count of -1 by 63.
      const unsigned n = static_cast<unsigned>(b & 0xFFu) & 63u;
      // Works on unsigned 64-bit values, so the right shift fills with zeros: -1 shifted right by
      // 1 gives 9223372036854775807. The result is int64 even for two int32 operands.
      const uint64_t x = op == CXE_OP_BOR    ? a | b
                         : op == CXE_OP_XOR  ? a ^ b
                         : op == CXE_OP_BAND ? a & b
                         : op == CXE_OP_SHL  ? a << n
                                             : a >> n;
      l = Int64(static_cast<int64_t>(x));
      return SOEF_OK;
    }
    case kSoeOpContains: {
      if (l.vtype != Item::kText || r.vtype != Item::kText) return SOEF_ERR_SYNTAX;
      l = Int32(ContainsNoCase(l, r));
      return SOEF_OK;
    }
    default:
      break;
  }
  // This range test and the comparison test below rest on the numeric order of the codes: EQ to GE
  // are comparisons, and what is left up to MOD is arithmetic. Renumbering them would break the
  // dispatch.
  if (op < CXE_OP_EQ || op > CXE_OP_MOD) return SOEF_ERR_SYNTAX;
  if (l.vtype == Item::kText || r.vtype == Item::kText) return SOEF_ERR_SYNTAX;

  if (op <= CXE_OP_GE) {
    bool v;
    // Two integers are compared as int64, since as doubles 9007199254740993 and 9007199254740992
    // would be equal.
    if (IsInteger(l) && IsInteger(r)) {
      const int64_t a = AsInt64(l), b = AsInt64(r);
      v = op == CXE_OP_EQ ? a == b : op == CXE_OP_NE ? a != b : op == CXE_OP_LT ? a < b
          : op == CXE_OP_LE ? a <= b : op == CXE_OP_GT ? a > b : a >= b;
    } else {
      // With a NaN on either side only the "not equal" test holds; the other five give 0.
      const double a = AsDouble(l), b = AsDouble(r);
      v = op == CXE_OP_EQ ? a == b : op == CXE_OP_NE ? a != b : op == CXE_OP_LT ? a < b
          : op == CXE_OP_LE ? a <= b : op == CXE_OP_GT ? a > b : a >= b;
    }
    l = Int32(v);
    return SOEF_OK;
  }

  // + - * / %: the wider of the two types.
  if (l.vtype == Item::kDouble || r.vtype == Item::kDouble) {
    // A remainder with a double operand is taken on the truncated integers and gives an int64: 7.9
    // % 3 becomes 7 % 3, which is 1. The return code can be ignored because the remainder branch
    // of IntArith cannot fail.
    if (op == CXE_OP_MOD) {
      int64_t out = 0;
      IntArith<int64_t>(op, AsInt64(l), AsInt64(r), out);
      l = Int64(out);
      return SOEF_OK;
    }
    const double a = AsDouble(l), b = AsDouble(r);
    switch (op) {
      case CXE_OP_ADD: l = Double(a + b); break;
      case CXE_OP_SUB: l = Double(a - b); break;
      case CXE_OP_MUL: l = Double(a * b); break;
      default:
        // Also true for -0.0. A NaN divisor passes and gives NaN, which Truth counts as true.
        if (b == 0.0) return SOEF_ERR_SYNTAX;
        l = Double(a / b);
        break;
    }
    return SOEF_OK;
  }
  if (l.vtype == Item::kInt64 || r.vtype == Item::kInt64) {
    int64_t out = 0;
    const int rc = IntArith<int64_t>(op, AsInt64(l), AsInt64(r), out);
    if (rc == SOEF_OK) l = Int64(out);
    return rc;
  }
  // Both operands are int32 here, so the union is read directly and the result wraps at 32 bits:
  // 2147483647 + 1 gives -2147483648, not a wider value.
  int32_t out = 0;
  const int rc = IntArith<int32_t>(op, l.value.i32, r.value.i32, out);
  if (rc == SOEF_OK) l = Int32(out);
  return rc;
}

// Replaces the operand in place; a text is refused before either operator looks at the value.
int ApplyPrefix(int op, Value& x) {
  if (x.vtype == Item::kText) return SOEF_ERR_SYNTAX;
  if (op == CXE_OP_NEG) {
    switch (x.vtype) {
      // Negating through unsigned keeps the smallest integer defined: it wraps back to itself.
      case Item::kInt32: x = Int32(static_cast<int32_t>(0u - static_cast<uint32_t>(x.value.i32))); break;
      case Item::kInt64: x = Int64(static_cast<int64_t>(0ull - static_cast<uint64_t>(x.value.i64))); break;
      default: x = Double(-x.value.d); break;
    }
    return SOEF_OK;
  }
  // NOT is a bitwise complement, not a logical one: 5 becomes -6. A double is truncated first and
  // gives an int64, so 2.7 becomes -3.
  if (x.vtype == Item::kInt32) {
    x = Int32(static_cast<int32_t>(~static_cast<uint32_t>(x.value.i32)));
  } else {
    x = Int64(static_cast<int64_t>(~static_cast<uint64_t>(AsInt64(x))));
  }
  return SOEF_OK;
}

}  // namespace

// ---- SoeExpItem ----------------------------------------------------------------

SoeExpItem SoeExpItem::Int32(int32_t v) {
  SoeExpItem t;
  t.value.i32 = v;
  return t;
}

SoeExpItem SoeExpItem::Int64(int64_t v) {
  SoeExpItem t;
  t.vtype = kInt64;
  t.value.i64 = v;
  return t;
}

SoeExpItem SoeExpItem::Double(double v) {
  SoeExpItem t;
  t.vtype = kDouble;
  t.value.d = v;
  return t;
}

SoeExpItem SoeExpItem::Text(const char* text, size_t len) {
  SoeExpItem t;
  t.vtype = kText;
  // The cap leaves a byte for the NUL, and strnlen never reads past len, so the source needs no
  // terminator of its own.
  len = strnlen(text, len < kTextSize - 1 ? len : kTextSize - 1);
  std::memcpy(t.text, text, len);
  t.text[len] = '\0';
  return t;
}

int64_t SoeExpItem::AsInt64() const {
  switch (vtype) {
    case kInt32: return value.i32;
    case kInt64: return value.i64;
    case kDouble: {
      const double d = value.d;
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default: return 0;
  }
}

double SoeExpItem::AsDouble() const {
  switch (vtype) {
    case kInt32: return value.i32;
    case kInt64: return static_cast<double>(value.i64);
    case kDouble: return value.d;
    default: return 0.0;
  }
}

// ---- SoeFilter -----------------------------------------------------------------

int SoeOpLevel(int code) { return code == kSoeOpContains ? 10 : CXE_OpLevel(code); }

// Has to agree with Truth, which looks at the length instead: a stored text ends at its first NUL,
// so an empty one is seen by its first byte.
bool SoeFilter::IsTrue(const SoeExpItem& item) {
  switch (item.vtype) {
    case Item::kInt32: return item.value.i32 != 0;
    case Item::kInt64: return item.value.i64 != 0;
    case Item::kDouble: return item.value.d != 0.0;  // NaN != 0 holds
    default: return item.text[0] != '\0';
  }
}

// Drops the previous filter before looking at the text, so a refused text does not leave the old
// filter active. Callers have to check the code, because an emptied filter evaluates to 1.
int SoeFilter::Compile(const char* text) {
  m_program.Clear();
  m_consts.clear();
  m_patterns.clear();
  m_stack.clear();
  m_result = Item::Int32(0);
  m_result_text = false;
  if (text == nullptr) return SOEF_OK;
  // Looking one byte past the limit is enough to tell a text that is too long, without scanning
  // the rest of it.
  const size_t len = strnlen(text, kMaxText + 1);
  if (len > kMaxText) return SOEF_ERR_SYNTAX;
  int rc;
  try {
    rc = CompileText(text, len);
    if (rc == SOEF_OK) {
      // The patterns' places are final now.
      for (Value& k : m_consts) {
        // Call stored each pattern as an offset, because m_patterns may move while it grows. The
        // pointers set here stay good until the next Compile changes the string.
        if (k.vtype == Item::kText) k.text = m_patterns.data() + k.value.i64;
      }
      // Reserves the deepest stack the list needs, so that Evaluate never has to grow it. It stays
      // inside the try because it may throw as well.
      m_stack.assign(m_program.MaxDepth(), Value{});
    }
  } catch (const std::bad_alloc&) {
    rc = SOEF_ERR_SYNTAX;
  }
  if (rc != SOEF_OK) {
    m_program.Clear();
    m_consts.clear();
  }
  return rc;
}

// The SOE operands on the shared compiler: numbers, the record fields (an
// operand slot each) and the two substring tests.
class SoeFilter::Operands final : public IExprOperands {
 public:
  explicit Operands(SoeFilter& f) : m_f(f) {}

  int Word(std::string_view word) override {
    ExprNumber num;
    // Numbers are tried first; a word that is neither a number nor one of the three field names is
    // an error.
    if (ExprParseNumber(word, num)) {
      // Saturates instead of wrapping: 3000000000 means "very large", not negative.
      Constant(num.isDouble ? Double(num.d) : Int32(num.saturated));
    } else if (ExprWordIs(word, "TYPE")) {
      m_f.m_program.Slot(Item::kFieldType);
    } else if (ExprWordIs(word, "ARGTYPE")) {
      m_f.m_program.Slot(Item::kFieldArgType);
    } else if (ExprWordIs(word, "ARGLEN")) {
      m_f.m_program.Slot(Item::kFieldArgLen);
    } else {
      return SOEF_ERR_SYNTAX;
    }
    return SOEF_OK;
  }
  // The returned number is the record field to test. Call receives it back as its call argument
  // and emits it as the operand slot.
  int CallOf(std::string_view name) override {
    if (ExprWordIs(name, "SRCLIKESTR")) return Item::kFieldSrc;
    if (ExprWordIs(name, "DESLIKESTR")) return Item::kFieldDes;
    return -1;
  }
  // The record's text, then the pattern (taken literally: no quotes, no
  // wildcards; kept upper-cased, at most 239 bytes); the test itself is
  // stacked like an operator.
  int Call(int call, std::string_view argument, int& stack_op) override {
    // The order matters: the field goes on the stack first and the pattern second, so that
    // ApplyBinary finds the text in l and the pattern in r.
    m_f.m_program.Slot(static_cast<uint32_t>(call));
    Value pattern;
    pattern.vtype = Item::kText;
    pattern.len = static_cast<uint32_t>(argument.size() < Item::kTextSize - 1 ? argument.size()
                                                                              : Item::kTextSize - 1);
    // With patterns of 3 and 5 bytes, the first gets place 0 and the second place 3; no separator
    // is stored, since len marks the end.
    pattern.value.i64 = static_cast<int64_t>(m_f.m_patterns.size());  // its place until compiled
    for (size_t k = 0; k < pattern.len; ++k) m_f.m_patterns.push_back(UpperAscii(argument[k]));
    Constant(pattern);
    stack_op = kSoeOpContains;
    return SOEF_OK;
  }
  int Operator(int op) override {
    m_f.m_program.Op(op, IsPrefix(op) ? 1 : 2);
    return SOEF_OK;
  }

 private:
  void Constant(const Value& v) {
    // The index is taken before the push, so it names the element that is about to be added.
    m_f.m_program.Const(static_cast<uint32_t>(m_f.m_consts.size()));
    m_f.m_consts.push_back(v);
  }

  SoeFilter& m_f;
};

int SoeFilter::CompileText(const char* text, size_t len) {
  static constexpr ExprSyntax kSyntax{SoeOpLevel, kMaxWord, /*cutLongWords=*/true,
                                      /*emptyParens=*/true};
  Operands operands(*this);
  return ExprToPostfix(text, len, kSyntax, operands);
}

// The SOE language's hooks for one evaluation over one record.
class SoeFilter::Run {
 public:
  // Keeps a pointer to the constants and a reference to the record, so both must outlive the run.
  Run(const SoeFilter& f, const SoeRecord& rec) : m_consts(f.m_consts.data()), m_rec(rec) {}

  int Const(uint32_t index, Value& out) {
    out = m_consts[index];
    return SOEF_OK;
  }
  // The field numbers are those emitted by Word and Call; the default branch serves the
  // description text.
  int Slot(uint32_t field, Value& out, size_t /*pos*/) {
    switch (field) {
      case Item::kFieldType: out = Int32(m_rec.type); break;
      case Item::kFieldArgType: out = Int32(m_rec.argtype); break;
      case Item::kFieldArgLen: out = Int32(m_rec.arglen); break;
      case Item::kFieldSrc: out = RecordText(m_rec.src, kSoeSrcSize - 1); break;
      default: out = RecordText(m_rec.des, kSoeDesSize - 1); break;
    }
    return SOEF_OK;
  }
  int Unary(int op, Value& x) { return ApplyPrefix(op, x); }
  int Binary(int op, Value& l, Value& r, size_t /*pos*/) { return ApplyBinary(op, l, r); }
  int Call(int, Value*, unsigned, size_t) { return SOEF_ERR_SYNTAX; }  // the language has none

 private:
  const Value* m_consts;
  const SoeRecord& m_rec;
};

void SoeFilter::SetResult(const Value& v) {
  // The result is what SoeExpItem's constructors would give; only a text
  // result fills more of the text than its first byte.
  if (m_result_text) std::memset(m_result.text, 0, sizeof m_result.text);
  m_result.kind = Item::kConstant;
  m_result.field = Item::kNone;
  m_result.op = Item::kNone;
  m_result.vtype = v.vtype;
  // Clears all eight bytes first, so that an int32 result leaves no remains of an earlier wider
  // value.
  m_result.value.i64 = 0;
  m_result.text[0] = '\0';
  m_result_text = false;
  switch (v.vtype) {
    case Item::kInt32: m_result.value.i32 = v.value.i32; break;
    case Item::kInt64: m_result.value.i64 = v.value.i64; break;
    case Item::kDouble: m_result.value.d = v.value.d; break;
    default:
      // The length is at most 239, as both RecordText and Operands::Call cap it, so the NUL still
      // fits.
      std::memcpy(m_result.text, v.text, v.len);
      m_result.text[v.len] = '\0';
      m_result_text = true;
      break;
  }
}

// On an error m_result keeps the value of an earlier evaluation, so Result() is meaningful only
// after SOEF_OK.
int SoeFilter::Evaluate(const SoeRecord& rec) {
  if (m_program.Empty()) {
    SetResult(Int32(1));
    return SOEF_OK;
  }
  Run run(*this, rec);
  // A list whose operator finds too few operands runs up to that operator,
  // so an evaluation error before it still has the first word.
  const size_t end = m_program.Underflowed() ? m_program.FirstUnderflow() : m_program.Size();
  if (const int rc = ExprRun(m_program, m_stack.data(), run, end); rc != SOEF_OK) return rc;
  if (m_program.Underflowed()) return SOEF_ERR_OPERANDS;
  // Exactly one value must remain; two operands with no operator to join them would leave two.
  if (m_program.Depth() != 1) return SOEF_ERR_SYNTAX;
  SetResult(m_stack[0]);
  return SOEF_OK;
}
