/*
 * Converts infix formula text to postfix, compiles the postfix into a flat instruction list and
 * runs that list on a stack of typed numbers. FormulaOperands supplies the language rules to
 * ExprToPostfix and collects its output; CCompiledFormula::Compile scans that output, turning
 * literals into constants and names into slots. At evaluation ExprRun drives the Run hooks, which
 * fetch names through ResolverSource or BoundSource and send arithmetic through Apply. Compile
 * must come before Eval: its m_runs and m_single flags decide whether Eval can succeed. The
 * operator characters are shared by the converter, the scan and IntOp, so an operator has to be
 * added in all three.
 */
#include "acq/core/formula.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "expr/expr_core.h"
#include "platform/core/sat_int.h"

namespace acq {
namespace {

bool IsTvWord(const std::string& token) {
  return token.size() == 2 && (token[0] == 't' || token[0] == 'T') && (token[1] == 'v' || token[1] == 'V');
}
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return u;
}
// Knows upper-case digits only, which is why ParseHex needs the text from Upper. -1 marks any
// other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Hexadecimal literal "0X1F" or "1FH" (upper-case copy); beyond 32 bits the
// value keeps its low 32 bits, like every other literal.
bool ParseHex(const std::string& u, int32_t* out) {
  std::string_view digits;
  // The prefix is tested first, so "0X1FH" is read as prefixed, meets the 'H' as a digit and is
  // refused. The size tests guarantee at least one digit: "0X" and "H" alone are not literals.
  if (u.size() > 2 && u[0] == '0' && u[1] == 'X') {
    digits = std::string_view(u).substr(2);
  } else if (u.size() > 1 && u.back() == 'H') {
    digits = std::string_view(u).substr(0, u.size() - 1);
  } else {
    return false;
  }
  uint32_t v = 0;
  for (char c : digits) {
    int d = HexValue(c);
    if (d < 0) return false;
    // Unsigned shifting drops the high digits without signed overflow: "0X1FFFFFFFF" ends as
    // 0xFFFFFFFF, which is stored as -1.
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// A typed value on the evaluation stack; `name` >= 0 while it is still the
// untouched value of name operand `name` (the result then carries the name).
struct Num {
  int type;
  FormulaValue value;
  int32_t name;

  // The common route into the floating types. An int64 beyond 2^53 may be rounded here, and an
  // unknown type number reads as 0.
  double AsDouble() const {
    switch (type) {
      case CFormulaOperand::kInt32: return value.i32;
      case CFormulaOperand::kInt64: return static_cast<double>(value.i64);
      case CFormulaOperand::kFloat: return value.f32;
      case CFormulaOperand::kDouble: return value.f64;
      default: return 0;
    }
  }
  int32_t AsInt32() const {
    switch (type) {
      case CFormulaOperand::kInt32: return value.i32;
      // An int64 keeps its low 32 bits, so 4294967297 gives 1; only the floating types go through
      // the saturating conversion.
      case CFormulaOperand::kInt64: return static_cast<int32_t>(value.i64);
      default: return plat::SatInt(AsDouble());
    }
  }
  int64_t AsInt64() const {
    switch (type) {
      case CFormulaOperand::kInt32: return value.i32;
      case CFormulaOperand::kInt64: return value.i64;
      default: return plat::SatInt64(AsDouble());
    }
  }
  // Rewrites the union member in place. The As... readers choose the old member by `type`, so
  // `type` may change only after the new value is stored. An unknown target leaves both value and
  // type as they were.
  void Promote(int to) {
    if (to == type) return;
    switch (to) {
      case CFormulaOperand::kInt32: value.i32 = AsInt32(); break;
      case CFormulaOperand::kInt64: value.i64 = AsInt64(); break;
      case CFormulaOperand::kFloat: value.f32 = static_cast<float>(AsDouble()); break;
      case CFormulaOperand::kDouble: value.f64 = AsDouble(); break;
      default: return;
    }
    type = to;
  }
};

// Lets the public CFormulaOperand share Num's conversions. The -1 means that no name is attached.
Num AsNum(const CFormulaOperand& op) { return Num{op.type, op.value, -1}; }

// Signed overflow is undefined in C++, so the wrapping helpers compute in the unsigned type and
// convert back: for int32, 2147483647 + 1 gives -2147483648.
template <class T>
T WrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
T WrapSub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <class T>
T WrapMul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}
// Integer division and remainder; the most negative value divided by -1
// wraps to itself and leaves remainder 0 instead of trapping.
template <class T>
bool IntDiv(T a, T b, T* out) {
  // A zero divisor leaves *out unwritten, and the false travels through IntOp and Apply to fail
  // the evaluation. Other quotients truncate toward zero: -7 / 2 is -3, and IntMod leaves -1.
  if (b == 0) return false;
  *out = b == -1 ? WrapSub<T>(0, a) : a / b;
  return true;
}
template <class T>
bool IntMod(T a, T b, T* out) {
  if (b == 0) return false;
  *out = b == -1 ? 0 : a % b;
  return true;
}
// Shifts count by the low 5 (32-bit) or 6 (64-bit) bits of the right operand.
template <class T>
T ShiftLeft(T a, T count) {
  using U = std::make_unsigned_t<T>;
  // Shifting by the full width or more is undefined, so the count is masked first: for 32 bits, 33
  // shifts by 1 and -1 shifts by 31.
  const unsigned n = static_cast<unsigned>(count) & (sizeof(T) * 8 - 1);
  return static_cast<T>(static_cast<U>(a) << n);
}
template <class T>
T ShiftRight(T a, T count) {
  const unsigned n = static_cast<unsigned>(count) & (sizeof(T) * 8 - 1);
  // The operand stays signed, so the sign is kept: -8 shifted by 1 gives -4.
  return static_cast<T>(a >> n);
}
// Dispatches on the postfix character, where '<' and '>' stand for the double-character shifts.
// False means a zero divisor or an unknown operator; *out is then not written.
template <class T>
bool IntOp(char op, T a, T b, T* out) {
  switch (op) {
    case '+': *out = WrapAdd(a, b); return true;
    case '-': *out = WrapSub(a, b); return true;
    case '*': *out = WrapMul(a, b); return true;
    case '/': return IntDiv(a, b, out);
    case '%': return IntMod(a, b, out);
    case '<': *out = ShiftLeft(a, b); return true;
    case '>': *out = ShiftRight(a, b); return true;
    case '&': *out = a & b; return true;
    case '|': *out = a | b; return true;
    default: return false;
  }
}

// Both operands are brought to the wider type before the operator runs, and the result has that
// type: 7 / 2 is 3 in int32, while 7.0 / 2 is 3.5 in float. The operands are changed in place, so
// callers pass a separate out and copy it back on success.
bool Apply(char op, Num& left, Num& right, Num* out) {
  // Relies on the type numbers running from narrow to wide. An int64 with a float therefore
  // becomes a float and may lose digits: 16777217 turns into 16777216.
  const int type = left.type > right.type ? left.type : right.type;
  left.Promote(type);
  right.Promote(type);
  out->type = type;
  // A computed value no longer belongs to a single name, so the name is dropped even for CX+0.
  out->name = -1;
  switch (type) {
    case CFormulaOperand::kInt32:
      return IntOp<int32_t>(op, left.value.i32, right.value.i32, &out->value.i32);
    case CFormulaOperand::kInt64:
      return IntOp<int64_t>(op, left.value.i64, right.value.i64, &out->value.i64);
    case CFormulaOperand::kFloat: {
      const float a = left.value.f32, b = right.value.f32;
      switch (op) {
        case '+': out->value.f32 = a + b; return true;
        case '-': out->value.f32 = a - b; return true;
        case '*': out->value.f32 = a * b; return true;
        case '/':
          // Divisors nearer to zero than the limit fail the evaluation. The negated >= also
          // catches NaN, which a plain < would let through.
          if (!(std::fabs(b) >= 0.00001f)) return false;
          out->value.f32 = a / b;
          return true;
        // Remainder, shifts and bit operators have no floating form, so they run on int32 copies
        // and the result is converted back: 7.9 % 4 becomes 7 % 4 and gives 3.0.
        default: {
          int32_t r = 0;
          if (!IntOp<int32_t>(op, left.AsInt32(), right.AsInt32(), &r)) return false;
          out->value.f32 = static_cast<float>(r);
          return true;
        }
      }
    }
    case CFormulaOperand::kDouble: {
      const double a = left.value.f64, b = right.value.f64;
      switch (op) {
        case '+': out->value.f64 = a + b; return true;
        case '-': out->value.f64 = a - b; return true;
        case '*': out->value.f64 = a * b; return true;
        case '/':
          if (!(std::fabs(b) >= 1e-10)) return false;
          out->value.f64 = a / b;
          return true;
        default: {
          // Same detour as for float, but through int64, so whole numbers beyond the 32-bit range
          // keep their value.
          int64_t r = 0;
          if (!IntOp<int64_t>(op, left.AsInt64(), right.AsInt64(), &r)) return false;
          out->value.f64 = static_cast<double>(r);
          return true;
        }
      }
    }
    default:
      return false;
  }
}

}  // namespace

// Works on a Num copy and writes back type and value; the text stays as it was.
void CFormulaOperand::Promote(int to) {
  Num n = AsNum(*this);
  n.Promote(to);
  type = n.type;
  value = n.value;
}

double CFormulaOperand::AsDouble() const { return AsNum(*this).AsDouble(); }
int32_t CFormulaOperand::AsInt32() const { return AsNum(*this).AsInt32(); }
int64_t CFormulaOperand::AsInt64() const { return AsNum(*this).AsInt64(); }

namespace {

// The formula language on the expression core. Its postfix text holds each
// word followed by a blank (the last word without one) and each operator as
// one character: & | < (<<) > (>>) + - * / % and ^ for negation.
class FormulaOperands final : public IExprOperands {
 public:
  // Keeps references to the caller's strings, which must outlive this object; text is only
  // appended to the postfix.
  FormulaOperands(std::string& postfix, std::string& message) : m_postfix(postfix), m_message(message) {}

  int Word(std::string_view word) override {
    m_postfix += word;
    m_postfix += ' ';
    return kExprOk;
  }
  // No blank is needed when an operator follows, because Compile also ends a word at an operator:
  // in "1 2+" the '+' closes the 2.
  int FinalWord(std::string_view word) override {
    m_postfix += word;
    return kExprOk;
  }
  // TV(name) is one word with its parentheses; any other word before '('
  // is an operand of its own.
  int CallOf(std::string_view name) override {
    return name.size() == 2 && (name[0] == 't' || name[0] == 'T') && (name[1] == 'v' || name[1] == 'V')
               ? kExprCallJoinsWord
               : kExprWordThenGroup;
  }
  int Call(int, std::string_view, int&) override { return kExprSyntax; }  // never asked
  int Operator(int op) override {
    m_postfix += OperatorChar(op);
    return kExprOk;
  }
  bool IsOperatorChar(char c) override {
    switch (c) {
      case '+': case '-': case '*': case '/': case '%': case '<': case '>': case '&': case '|':
        return true;
      default:
        return false;
    }
  }
  // Single & and |; shifts only as << and >>.
  int ReadOperator(const char* text, size_t len, size_t& i, bool after_operand) override {
    // On entry i is at the operator; on return it is at the operator's last character, so a shift
    // moves it forward by one and the others leave it. The -1 for an undoubled '<' or '>' comes
    // with the message the caller shows.
    const char c = text[i];
    switch (c) {
      case '<': case '>':
        if (i + 1 >= len || text[i + 1] != c) {
          char buf[32];
          snprintf(buf, sizeof(buf), "操作符%c", c);
          m_message = buf;
          return -1;
        }
        ++i;
        return c == '<' ? CXE_OP_SHL : CXE_OP_SHR;
      case '&': return CXE_OP_BAND;
      case '|': return CXE_OP_BOR;
      case '+': return CXE_OP_ADD;
      case '*': return CXE_OP_MUL;
      case '/': return CXE_OP_DIV;
      case '%': return CXE_OP_MOD;
      default: return after_operand ? CXE_OP_SUB : CXE_OP_NEG;  // '-'
    }
  }

  // A higher level binds tighter: 1+2<<3 is (1+2)<<3 = 24. Unlike in C, & and | share one level.
  static int Level(int op) {
    switch (op) {
      case CXE_OP_BAND: case CXE_OP_BOR: return 1;
      case CXE_OP_SHL: case CXE_OP_SHR: return 2;
      case CXE_OP_ADD: case CXE_OP_SUB: return 3;
      default: return 4;  // * / % and negation
    }
  }

 private:
  // Gives the character that Compile accepts and that Apply later receives as its code. Negation
  // needs '^' because '-' already means subtraction in postfix text.
  static char OperatorChar(int op) {
    switch (op) {
      case CXE_OP_BAND: return '&';
      case CXE_OP_BOR: return '|';
      case CXE_OP_SHL: return '<';
      case CXE_OP_SHR: return '>';
      case CXE_OP_ADD: return '+';
      case CXE_OP_SUB: return '-';
      case CXE_OP_MUL: return '*';
      case CXE_OP_DIV: return '/';
      case CXE_OP_MOD: return '%';
      default: return '^';  // CXE_OP_NEG
    }
  }

  std::string& m_postfix;
  std::string& m_message;
};

}  // namespace

// Maps every failure of the core to 1. With the levels above, "1+2*3" becomes "1 2 3*+".
int InfixToPostfix(std::string_view text, std::string& postfix, std::string& message) {
  // Blanks inside a word stay in it; a ')' or a negation ends an operand
  // (so "--1" subtracts); a stray ')' and a '(' left open are passed over;
  // TV( runs to the first ')' or, without one, to the end of the text.
  static constexpr ExprSyntax kSyntax{FormulaOperands::Level,
                                      static_cast<size_t>(-1),
                                      /*cutLongWords=*/false,
                                      /*emptyParens=*/true,
                                      ExprQuote::kWordChar,
                                      /*keepInnerBlanks=*/true,
                                      /*closeIsOperand=*/true,
                                      /*prefixIsOperand=*/true,
                                      /*callToFirstClose=*/true,
                                      /*openCallRunsToEnd=*/true,
                                      /*looseParens=*/true,
                                      static_cast<size_t>(kOperatorStackMax),
                                      /*overflowCode=*/kExprSyntax};
  // FormulaOperands appends, so leftovers of an earlier call would otherwise end up in front of
  // the new postfix.
  postfix.clear();
  message.clear();
  FormulaOperands operands(postfix, message);
  return ExprToPostfix(text.data(), text.size(), kSyntax, operands) == kExprOk ? 0 : 1;
}

// Compiles and discards the formula: "1 2+" gives 1, while "1 2 " leaves two operands and gives 0.
// No name is resolved, so a missing tag does not show here.
int CheckPostfix(std::string_view postfix) {
  CCompiledFormula f;
  return f.Compile(postfix) ? 1 : 0;
}

bool EvalPostfix(std::string_view postfix, FormulaResolver resolver, void* ctx, const CNameBaseVal* record,
                 CFormulaOperand* result, int* tv_count) {
  CCompiledFormula f;
  // The verdict can be ignored because Eval makes its own check of the flags Compile sets. A text
  // that leaves several operands still runs, so tv_count can be filled although the call returns
  // false.
  f.Compile(postfix);
  return f.Eval(resolver, ctx, record, result, tv_count);
}

// The postfix text is read as blank-separated words and operator
// characters; a word is ended by a blank or an operator and a word still
// open at the end is not an operand. "TV" before '(' takes the text up to
// the next ')' into the word. Parentheses are passed over.
bool CCompiledFormula::Compile(std::string_view postfix) {
  // Everything from an earlier text is dropped first, so one object can be compiled again and
  // again.
  m_program.Clear();
  m_consts.clear();
  m_names.clear();
  m_runs = m_single = false;
  m_tv_count = 0;
  m_program.Reserve(16);
  m_consts.reserve(8);
  m_names.reserve(4);
  std::vector<std::string> tv_names;
  std::string token;
  // Parentheses are listed because they end a word, although they produce no instruction.
  auto is_operator = [](char c) {
    switch (c) {
      case '+': case '-': case '*': case '/': case '%': case '<': case '>':
      case '&': case '|': case '^': case '(': case ')':
        return true;
      default:
        return false;
    }
  };
  auto push_token = [&]() -> bool {
    // Tested before the push, so the depth never exceeds kOperandStackMax, the size of the array
    // EvalWith runs on.
    if (m_program.Depth() >= static_cast<size_t>(kOperandStackMax)) return false;
    const std::string u = Upper(token);
    int32_t hex = 0;
    bool has_point = false, is_name = false;
    // Sorts the word by its characters: anything but digits and '.' makes it a name, so "1E5" is a
    // name and not a number. The hexadecimal test has to come before the name test, since "0X1F"
    // contains letters too.
    for (char c : u) {
      if (c == '.') has_point = true;
      else if (c < '0' || c > '9') is_name = true;
    }
    Const k{CFormulaOperand::kInt32, {}};
    if (ParseHex(u, &hex)) {
      k.value.i32 = hex;
    } else if (is_name) {
      std::string name;
      if (u.size() >= 2 && u[0] == 'T' && u[1] == 'V') {
        // "TV(" ... ")"
        name = token.size() >= 4 ? token.substr(3, token.size() - 4) : std::string();
        // This list serves the count only: names are compared by their first kTvNameLen
        // characters, case-sensitively, and the list stops growing at kTvNamesMax. Each reference
        // still gets its own slot with the full name.
        std::string key = name.substr(0, kTvNameLen);
        bool seen = false;
        for (const std::string& n : tv_names) seen = seen || n == key;
        if (!seen && tv_names.size() < static_cast<size_t>(kTvNamesMax)) tv_names.push_back(std::move(key));
      } else {
        name = token;
      }
      // The index is taken before push_back, so it is that of the entry about to be added; the
      // constants below follow the same order.
      m_program.Slot(static_cast<uint32_t>(m_names.size()));
      m_names.push_back(std::move(name));
      token.clear();
      return true;
    } else if (has_point) {
      k.type = CFormulaOperand::kFloat;
      k.value.f32 = strtof(u.c_str(), nullptr);
    } else {
      // Decimal integers past 32 bits wrap instead of overflowing.
      uint32_t v = 0;
      // Works modulo 2^32: 4294967297 becomes 1, and 4294967295 becomes -1.
      for (char c : u) v = v * 10u + static_cast<uint32_t>(c - '0');
      k.value.i32 = static_cast<int32_t>(v);
    }
    m_program.Const(static_cast<uint32_t>(m_consts.size()));
    m_consts.push_back(k);
    token.clear();
    return true;
  };
  // Leaves an empty program while m_runs is still false, so every later Eval returns false at
  // once.
  auto fail = [&]() {
    m_program.Clear();
    m_consts.clear();
    m_names.clear();
    return false;
  };
  // For "1 2+" the blank pushes 1, the '+' first pushes the open word 2 and then reduces both to
  // one operand, so the depth ends at 1. The text "5" leaves its word open and yields depth 0; "5
  // " yields 1.
  for (size_t i = 0; i < postfix.size(); ++i) {
    const char c = postfix[i];
    if (c == ' ') {
      if (!token.empty() && !push_token()) return fail();
      continue;
    }
    if (!is_operator(c)) {
      token += c;
      continue;
    }
    if (!token.empty()) {
      // The reference is swallowed whole, so operator characters and blanks inside the parentheses
      // stay part of the tag name: "TV(A-1)" is one slot named A-1. Setting i to the closing
      // position makes the loop go on behind it.
      if (c == '(' && IsTvWord(token)) {
        size_t close = postfix.find(')', i);
        if (close == std::string_view::npos) close = postfix.size() - 1;
        token.append(postfix.substr(i, close - i + 1));
        i = close;
        if (!push_token()) return fail();
        continue;
      }
      if (!push_token()) return fail();
    }
    if (c == '(' || c == ')') continue;
    // The second argument is the number of operands taken: one for negation, two for the rest. An
    // operator that finds too few operands underflows and fails the whole text.
    m_program.Op(c, c == '^' ? 1 : 2);
    if (m_program.Underflowed()) return fail();
  }
  // Set as soon as the scan gets through, even if the operand count is wrong; Eval needs the two
  // cases apart.
  m_runs = true;
  m_single = m_program.Depth() == 1;
  m_tv_count = static_cast<int>(tv_names.size());
  return m_single;
}

namespace {

// Typed operand of a value record; `name` is the slot it came from.
bool NumOf(const CBaseVal& v, int32_t name, Num& out) {
  switch (v.type) {
    case VT_DIGITAL: case VT_INT32: out.type = CFormulaOperand::kInt32; out.value.i32 = v.value.i32; break;
    case VT_FLOAT32: out.type = CFormulaOperand::kFloat; out.value.f32 = v.value.f32; break;
    case VT_INT64: out.type = CFormulaOperand::kInt64; out.value.i64 = v.value.i64; break;
    case VT_FLOAT64: out.type = CFormulaOperand::kDouble; out.value.f64 = v.value.f64; break;
    default: return false;
  }
  out.name = name;
  return true;
}

// Names asked of a resolver by their text at every evaluation.
struct ResolverSource {
  const std::vector<std::string>& names;
  FormulaResolver resolver;
  void* ctx;
  const CNameBaseVal* record;

  int Read(uint32_t index, Num& out) const {
    if (resolver == nullptr) return 1;
    // The resolver's operand: one per thread, so that a name's text is
    // copied into capacity already there.
    thread_local CFormulaOperand named;
    // Type and value are reset because the operand is reused: a resolver that reports success
    // without setting them yields int32 0, not the value of the previous name.
    named.text.assign(names[index]);
    named.type = CFormulaOperand::kInt32;
    named.value = FormulaValue{};
    if (resolver(ctx, &named, record) != 0) return 1;
    // Type and value are taken from the resolver, but the name goes on as an index, so the
    // result's text comes from m_names.
    out = Num{named.type, named.value, static_cast<int32_t>(index)};
    return 0;
  }
};

// Names bound to their values when the formula was bound: one read each.
struct BoundSource {
  const CFormulaSlot* slots;
  const CNameBaseVal* record;

  // A nonzero return stops the evaluation, so one unreadable name fails the whole formula. The
  // quality test applies to kValue slots only; a kRecord slot needs just a record.
  int Read(uint32_t index, Num& out) const {
    const CFormulaSlot& slot = slots[index];
    const CBaseVal* v;
    switch (slot.kind) {
      case CFormulaSlot::kRecord:
        if (record == nullptr) return 1;
        v = &record->val;
        break;
      case CFormulaSlot::kValue:
        v = slot.value;
        if (v->quality != 0) return 1;
        break;
      default:
        return 1;
    }
    return NumOf(*v, static_cast<int32_t>(index), out) ? 0 : 1;
  }
};

}  // namespace

// Goes through a temporary Num, so op changes only on success and its text is never touched.
bool FormulaOperandOf(const CBaseVal& v, CFormulaOperand* op) {
  Num n{};
  if (!NumOf(v, -1, n)) return false;
  op->type = n.type;
  op->value = n.value;
  return true;
}

bool IsRecordName(std::string_view n) {
  return n.size() == 2 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'X' || n[1] == 'x');
}

// The formula language's hooks for one evaluation; Source reads the name
// operands.
template <class Source>
class CCompiledFormula::Run {
 public:
  Run(const CCompiledFormula& f, const Source& source) : m_f(f), m_source(source) {}

  int Const(uint32_t index, Num& out) {
    const CCompiledFormula::Const& k = m_f.m_consts[index];
    out = Num{k.type, k.value, -1};
    return 0;
  }
  int Slot(uint32_t index, Num& out, size_t /*pos*/) { return m_source.Read(index, out); }
  // Negation is computed as 0 - x, so it shares Apply's rules: the type of x is kept, the most
  // negative integer wraps to itself, and the result carries no name.
  int Unary(int /*negation*/, Num& x) {
    Num zero{CFormulaOperand::kInt32, {}, -1};  // promoted by Apply
    Num out{};
    if (!Apply('-', zero, x, &out)) return 1;
    x = out;
    return 0;
  }
  int Binary(int code, Num& l, Num& r, size_t /*pos*/) {
    Num out{};
    if (!Apply(static_cast<char>(code), l, r, &out)) return 1;
    l = out;
    return 0;
  }
  int Call(int, Num*, unsigned, size_t) { return 1; }  // the language has none

 private:
  const CCompiledFormula& m_f;
  const Source& m_source;
};

// Both Eval overloads end here and differ only in where names are read. Nothing in the formula is
// modified; the working state is the local stack and run.
template <class Source>
bool CCompiledFormula::EvalWith(const Source& source, CFormulaOperand* result, int* tv_count) const {
  if (!m_runs) return false;
  // Compile bounds the depth at kOperandStackMax.
  Num stack[kOperandStackMax];
  Run<Source> run(*this, source);
  if (ExprRun(m_program, stack, run) != 0) return false;
  // Written after a complete run but before the operand count is judged, so it can be set although
  // false is returned. When the run itself fails, tv_count and result both stay untouched.
  if (tv_count) *tv_count = m_tv_count;
  if (!m_single) return false;
  if (result) {
    const Num& r = stack[0];
    result->type = r.type;
    result->value = r.value;
    // Only a formula that is nothing but a name still has its index here: the postfix "CX "
    // returns the text CX, while "CX 1+" returns an empty text.
    if (r.name >= 0) {
      result->text = m_names[static_cast<size_t>(r.name)];
    } else {
      result->text.clear();
    }
  }
  return true;
}

bool CCompiledFormula::Eval(FormulaResolver resolver, void* ctx, const CNameBaseVal* record,
                            CFormulaOperand* result, int* tv_count) const {
  const ResolverSource source{m_names, resolver, ctx, record};
  return EvalWith(source, result, tv_count);
}

bool CCompiledFormula::Eval(const CFormulaSlot* slots, size_t slot_count, const CNameBaseVal* record,
                            CFormulaOperand* result, int* tv_count) const {
  // Makes every slot index in the program valid before the run. Extra slots are harmless, and a
  // formula without names accepts a null pointer.
  if (slot_count < m_names.size() || (slots == nullptr && !m_names.empty())) return false;
  const BoundSource source{slots, record};
  return EvalWith(source, result, tv_count);
}

// Scans the raw formula text, without conversion or compiling. Names are listed in order of
// appearance and duplicates stay: "TV(a)+TV(b)*TV(a)" gives a, b and a, each on its own line.
std::string ExtractTvNames(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if ((text[i] != 'T' && text[i] != 't') || (text[i + 1] != 'V' && text[i + 1] != 'v') || text[i + 2] != '(')
      continue;
    // Counts nested parentheses, so "TV(a(1))" gives a(1). Without a closing one the name runs to
    // the end of the text and the scan stops there.
    int depth = 1;
    size_t j = i + 3;
    std::string name;
    for (; j < text.size(); ++j) {
      if (text[j] == '(') ++depth;
      if (text[j] == ')' && --depth == 0) break;
      name += text[j];
    }
    out += name;
    out += '\n';
    i = j < text.size() ? j : text.size();
  }
  return out;
}

// Converts and compiles the text again on each call; code that evaluates one formula repeatedly
// can keep a CCompiledFormula instead. The Compile verdict is left to Eval, and on failure
// m_result keeps what it held before.
int CFormula::Eval(int* tv_count) {
  std::string postfix, message;
  if (InfixToPostfix(m_text, postfix, message) != 0) return 0;
  CCompiledFormula compiled;
  compiled.Compile(postfix);
  return compiled.Eval(m_resolver, m_ctx, m_record, &m_result, tv_count) ? 1 : 0;
}

}  // namespace acq
