/*
 * Compiles a filter text into a postfix program and runs it on a stack of values. Parse lets the
 * shared compiler call back into Operands, which fills the program, the constants and the tag
 * names; Check then sizes the stack, and the bound cells are laid out last. SetVar or a tag source
 * fills those cells before Evaluate sends the program through the hooks of Run. Evaluating writes
 * to the object's own cells and stack, so one object cannot serve two evaluations at the same
 * time.
 */
#include "server/storage/expr/expr.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/base_util.h"
#include "expr/expr_core.h"

// Compile passes the core's codes on unconverted as the result of Parse, so differing numbers
// would report the wrong error.
static_assert(CXE_ERR_SYNTAX == int{kExprSyntax} && CXE_ERR_PAREN == int{kExprParen} &&
              CXE_ERR_OPERATOR == int{kExprOperator} && CXE_ERR_EMPTY_TAG == int{kExprEmptyArgument} &&
              CXE_ERR_QUOTE == int{kExprQuote}, "the core's codes are the engine's");

namespace {

// Levels of codes 1..20 (code 0 has level 0).
constexpr int kLevels[20] = {1, 2, 3, 4, 5, 5, 6, 6, 6, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};

constexpr const char* kOpTexts[20] = {"||", "&&", "|", "^", "&",  "==", "!=", "<", "<=", ">",
                                      ">=", "<<", ">>", "+", "-", "*",  "/",  "%", "-",  "~"};

constexpr const char* kErrorTexts[10] = {
    "OK",
    "语法错误",
    "()不匹配",
    "未知运算符",
    "未知函数",
    "函数参数错误",
    "TV()内容为空",
    "字符串引号不匹配",
    "无回调函数",
    "回调取外部变量错误",
};

// The reserved code counts as unary here, but ApplyUnary answers it with CXE_ERR_SYNTAX.
bool IsUnary(int op) { return op >= CXE_OP_NEG && op <= CXE_OP_RESERVED; }

int IntDivide(int op, CXE_Value& l, int32_t b) {
  int32_t a = l.v.i;
  // Both cases are undefined in C++, the remainder of INT32_MIN by -1 included, so they must be
  // caught before the division. Otherwise the quotient is cut toward zero: -7 / 2 is -3 and -7 % 2
  // is -1.
  if (b == 0 || (a == std::numeric_limits<int32_t>::min() && b == -1)) return CXE_ERR_SYNTAX;
  l.v.i = op == CXE_OP_DIV ? a / b : a % b;
  return CXE_OK;
}

// The result replaces l, which is also the left operand, so each branch reads what it needs from l
// before writing it.
int ApplyBinary(int op, CXE_Value& l, const CXE_Value& r) {
  switch (op) {
    case CXE_OP_OR:
      l = CXE_Value::Int(CXE_IsTrue(l) || CXE_IsTrue(r));
      return CXE_OK;
    case CXE_OP_AND:
      l = CXE_Value::Int(CXE_IsTrue(l) && CXE_IsTrue(r));
      return CXE_OK;
    case CXE_OP_BOR:
    case CXE_OP_XOR:
    case CXE_OP_BAND:
    case CXE_OP_SHL:
    // Doubles are cut to integers first, so 6.9 & 3 is 2. The work is done unsigned, which makes
    // the right shift fill with zeros: -8 >> 1 is 2147483644. A count of 33 shifts by 1.
    case CXE_OP_SHR: {
      uint32_t a = static_cast<uint32_t>(l.AsInt());
      uint32_t b = static_cast<uint32_t>(r.AsInt());
      uint32_t x = op == CXE_OP_BOR    ? a | b
                   : op == CXE_OP_XOR  ? a ^ b
                   : op == CXE_OP_BAND ? a & b
                   : op == CXE_OP_SHL  ? a << (b & 31u)
                                       : a >> (b & 31u);
      l = CXE_Value::Int(static_cast<int32_t>(x));
      return CXE_OK;
    }
    default:
      break;
  }
  // This range check lets the default branches below assume what is left: the remainder for
  // doubles, division or remainder for integers.
  if (op < CXE_OP_EQ || op > CXE_OP_MOD) return CXE_ERR_SYNTAX;

  // One double operand makes the whole operation double: 7 / 2 is 3, but 7 / 2.0 is 3.5. A zero
  // divisor is no error here; it gives an infinity or a NaN.
  if (l.IsDouble() || r.IsDouble()) {
    double a = l.AsDouble(), b = r.AsDouble();
    switch (op) {
      case CXE_OP_EQ: l = CXE_Value::Int(a == b); break;
      case CXE_OP_NE: l = CXE_Value::Int(a != b); break;
      case CXE_OP_LT: l = CXE_Value::Int(a < b); break;
      case CXE_OP_LE: l = CXE_Value::Int(a <= b); break;
      case CXE_OP_GT: l = CXE_Value::Int(a > b); break;
      case CXE_OP_GE: l = CXE_Value::Int(a >= b); break;
      case CXE_OP_ADD: l = CXE_Value::Double(a + b); break;
      case CXE_OP_SUB: l = CXE_Value::Double(a - b); break;
      case CXE_OP_MUL: l = CXE_Value::Double(a * b); break;
      case CXE_OP_DIV: l = CXE_Value::Double(a / b); break;
      default: l = CXE_Value::Double(std::fmod(a, b)); break;
    }
    return CXE_OK;
  }

  int32_t a = l.v.i, b = r.v.i;
  // Set once here, because the cases below and IntDivide write only v.i.
  l.type = CXE_Value::kInt;
  // Unsigned arithmetic: wraps in 32 bits without overflow being undefined.
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
  switch (op) {
    case CXE_OP_EQ: l.v.i = a == b; break;
    case CXE_OP_NE: l.v.i = a != b; break;
    case CXE_OP_LT: l.v.i = a < b; break;
    case CXE_OP_LE: l.v.i = a <= b; break;
    case CXE_OP_GT: l.v.i = a > b; break;
    case CXE_OP_GE: l.v.i = a >= b; break;
    case CXE_OP_ADD: l.v.i = static_cast<int32_t>(ua + ub); break;
    case CXE_OP_SUB: l.v.i = static_cast<int32_t>(ua - ub); break;
    case CXE_OP_MUL: l.v.i = static_cast<int32_t>(ua * ub); break;
    default: return IntDivide(op, l, b);
  }
  return CXE_OK;
}

int ApplyUnary(int op, CXE_Value& x) {
  if (op == CXE_OP_NEG) {
    if (x.IsDouble()) {
      x.v.d = -x.v.d;
    } else {
      // Subtracting from unsigned zero keeps INT32_MIN defined; it negates to itself.
      x = CXE_Value::Int(static_cast<int32_t>(0u - static_cast<uint32_t>(x.v.i)));
    }
    return CXE_OK;
  }
  if (op == CXE_OP_NOT) {
    x = CXE_Value::Int(static_cast<int32_t>(~static_cast<uint32_t>(x.AsInt())));
    return CXE_OK;
  }
  return CXE_ERR_SYNTAX;
}

}  // namespace

const char* CXE_GetErrorText(int code) {
  return code >= 0 && code <= 9 ? kErrorTexts[code] : nullptr;
}

// The table starts at code 1, hence the shift: code 13 (+) reads entry 12, level 8, and code 15
// (*) reads entry 14, level 9, so a product binds before a sum.
int CXE_OpLevel(int code) { return code >= 1 && code <= 20 ? kLevels[code - 1] : 0; }

const char* CXE_OpText(int code) { return code >= 0 && code <= 19 ? kOpTexts[code] : nullptr; }

int32_t CXE_Value::AsInt() const {
  if (!IsDouble()) return v.i;
  double d = v.d;
  // NaN must be tested first: it fails both comparisons below and would reach the cast, which is
  // undefined for values outside int32. 3e9 ends at 2147483647, and -2.7 becomes -2.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

bool CXE_IsTrue(const CXE_Value& value) {
  // NaN != 0 holds, so a NaN is true.
  return value.IsDouble() ? value.v.d != 0.0 : value.v.i != 0;
}

void CXE_TokenExp::Clear() {
  m_program.Clear();
  m_consts.clear();
  m_tags.clear();
  m_bound.clear();
  m_stack.clear();
}

// Returns the binding number of a name, adding the name on first sight. Numbers start at 1 because
// binding 0 belongs to val and qa.
int CXE_TokenExp::BindTag(std::string name) {
  for (size_t k = 0; k < m_tags.size(); ++k) {
    if (m_tags[k] == name) return static_cast<int>(k) + 1;
  }
  m_tags.push_back(std::move(name));
  return static_cast<int>(m_tags.size());
}

int CXE_TokenExp::Parse(const char* text) {
  Clear();
  int rc = CXE_ERR_SYNTAX;
  try {
    // The scan stops one byte past the limit, enough to tell a text that is too long without
    // reading the rest of it.
    size_t len = text ? strnlen(text, kMaxText + 1) : 0;
    if (text && len <= kMaxText) rc = Compile(text, len);
    if (rc == CXE_OK) rc = Check();
    // Needs the final tag count, so it follows Compile. One pair of cells goes to val/qa and one
    // to each tag, all integer 0 until bound.
    if (rc == CXE_OK) m_bound.assign(2 * (m_tags.size() + 1), CXE_Value{});
  } catch (const std::bad_alloc&) {
    rc = CXE_ERR_SYNTAX;
  }
  // A compile that stops midway leaves partly filled lists; emptying them makes Evaluate refuse
  // the object.
  if (rc != CXE_OK) Clear();
  return rc;
}

// The history-query operands on the shared compiler: numbers, val and qa,
// and the TV(name) / QV(name) tag references, each a slot of its bound cell.
class CXE_TokenExp::Operands final : public IExprOperands {
 public:
  explicit Operands(CXE_TokenExp& exp) : m_exp(exp) {}

  int Word(std::string_view word) override {
    ExprNumber num;
    if (ExprParseNumber(word, num)) {
      // Integer literals keep the low 32 bits of their value.
      m_exp.m_program.Const(static_cast<uint32_t>(m_exp.m_consts.size()));
      // The index stored above is the size before this push, so it names the constant added here.
      m_exp.m_consts.push_back(num.isDouble ? CXE_Value::Double(num.d) : CXE_Value::Int(num.wrapped));
    } else if (ExprWordIs(word, "val") || ExprWordIs(word, "qa")) {
      // The length tells the two names apart: val is cell 0 and qa is cell 1.
      m_exp.m_program.Slot(word.size() == 2 ? 1 : 0);
    } else {
      return CXE_ERR_SYNTAX;
    }
    return CXE_OK;
  }
  int CallOf(std::string_view name) override {
    if (ExprWordIs(name, "tv")) return 0;
    if (ExprWordIs(name, "qv")) return 1;
    return -1;
  }
  int Call(int call, std::string_view argument, int& /*stack_op*/) override {
    const int bind = m_exp.BindTag(std::string(argument));
    // The call number serves as the offset within the pair. In "TV(a) > QV(b)", a gets binding 1
    // and reads cell 2, b gets binding 2 and reads cell 5. TV and QV of one name share a binding.
    m_exp.m_program.Slot(static_cast<uint32_t>(2 * bind + (call == 0 ? 0 : 1)));
    return CXE_OK;
  }
  int Operator(int op) override {
    // The operand count passed here is what Check's underflow and depth tests rest on.
    m_exp.m_program.Op(op, IsUnary(op) ? 1 : 2);
    return CXE_OK;
  }

 private:
  CXE_TokenExp& m_exp;
};

int CXE_TokenExp::Compile(const char* text, size_t len) {
  static constexpr ExprSyntax kSyntax{CXE_OpLevel, kMaxWord, /*cutLongWords=*/false,
                                      /*emptyParens=*/false};
  m_program.Reserve(32);
  m_consts.reserve(8);
  Operands operands(*this);
  return ExprToPostfix(text, len, kSyntax, operands);
}

int CXE_TokenExp::Check() {
  // "1 +" fails here, as the operator finds one operand instead of two. The depth test then
  // demands exactly one value at the end.
  if (m_program.Underflowed()) return CXE_ERR_OPERANDS;
  if (m_program.Depth() != 1) return CXE_ERR_SYNTAX;
  // Sized for the deepest point, so evaluation need not grow it: "1 + 2 * 3" holds three values
  // before the product is taken.
  m_stack.assign(m_program.MaxDepth(), CXE_Value{});
  return CXE_OK;
}

int CXE_TokenExp::ListTags(char (*slots)[kTagSlot], int max) const {
  size_t room = slots && max > 0 ? static_cast<size_t>(max) : 0;
  if (m_tags.size() > room) return kListTooMany;
  // All names are checked before the first copy, so a name that does not fit leaves the slots
  // untouched. The longest that fits has 79 bytes, and the zero fill supplies its NUL.
  for (const std::string& name : m_tags) {
    if (name.size() >= kTagSlot) return kListBadName;
  }
  for (size_t k = 0; k < m_tags.size(); ++k) {
    std::memset(slots[k], 0, kTagSlot);
    std::memcpy(slots[k], m_tags[k].data(), m_tags[k].size());
  }
  return static_cast<int>(m_tags.size());
}

void CXE_TokenExp::SetVar(const char* name, const CXE_Value& value, const CXE_Value& quality) {
  size_t cell = 0;
  if (name && name[0] != '\0') {
    size_t k = 0;
    while (k < m_tags.size() && m_tags[k] != name) ++k;
    if (k == m_tags.size()) return;
    // k counts from 0 while tag bindings count from 1: the third tag, k = 2, owns cells 6 and 7.
    cell = 2 * (k + 1);
  }
  if (cell + 1 >= m_bound.size()) return;  // nothing compiled
  m_bound[cell] = value;
  m_bound[cell + 1] = quality;
}

int CXE_TokenExp::Evaluate(CXE_Value* result, IExpTagSource& source) {
  for (size_t k = 0; k < m_tags.size(); ++k) {
    CXE_Value value, quality;
    // val and qa are not asked for here; they keep what SetVar last gave them. Tags bound before a
    // missing one keep their new values, though the evaluation fails.
    if (!source.TagValue(static_cast<int>(k), value, quality)) return CXE_ERR_TAG_VALUE;
    m_bound[2 * (k + 1)] = value;
    m_bound[2 * (k + 1) + 1] = quality;
  }
  return Evaluate(result);
}

// The history language's hooks: constants, bound cells and the operators.
class CXE_TokenExp::Run {
 public:
  // Holds bare pointers into the expression's vectors, so a Run must not outlive a Parse that
  // refills them.
  explicit Run(const CXE_TokenExp& exp) : m_consts(exp.m_consts.data()), m_bound(exp.m_bound.data()) {}
  int Const(uint32_t index, CXE_Value& out) {
    out = m_consts[index];
    return CXE_OK;
  }
  int Slot(uint32_t cell, CXE_Value& out, size_t /*pos*/) {
    out = m_bound[cell];
    // Only the copy is normalised; an unknown type code in the bound cell stays as it was set.
    if (!out.IsDouble()) out.type = CXE_Value::kInt;
    return CXE_OK;
  }
  int Unary(int op, CXE_Value& x) { return ApplyUnary(op, x); }
  int Binary(int op, CXE_Value& l, CXE_Value& r, size_t /*pos*/) { return ApplyBinary(op, l, r); }
  int Call(int, CXE_Value*, unsigned, size_t) { return CXE_ERR_SYNTAX; }  // the language has none

 private:
  const CXE_Value* m_consts;
  const CXE_Value* m_bound;
};

int CXE_TokenExp::Evaluate(CXE_Value* result) {
  // An empty program also means an empty stack, from which no result could be read.
  if (m_program.Empty() || !result) return CXE_ERR_SYNTAX;
  Run run(*this);
  // An error returns before result is written. On success the value is in the first stack entry,
  // as Check accepted only programs that end with one value.
  if (const int rc = ExprRun(m_program, m_stack.data(), run); rc != CXE_OK) return rc;
  *result = m_stack[0];
  return CXE_OK;
}
