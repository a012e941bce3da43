/*
 * Turns an infix formula into postfix and evaluates that on a stack of typed operands.
 * CFormula::Eval runs both halves: InfixToPostfix orders the operators by precedence, then Scan
 * turns tokens into operands and folds them through Apply. Names and TV(...) terms get their
 * values from the caller's resolver, while literals are parsed here. CheckPostfix runs the same
 * Scan with placeholder operands, so the syntax check and the evaluation share one grammar. Both
 * halves rely on a private notation in the postfix: a single '<' or '>' is a shift and '^' is the
 * unary minus.
 */
#include "apps/qelacq/core/formula.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/core/sat_int.h"

namespace acq {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// These characters end a token in Scan, so an operand outside TV(...) cannot contain them.
bool IsOperator(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '%': case '<': case '>':
    case '&': case '|': case '^': case '(': case ')':
      return true;
    default:
      return false;
  }
}
bool IsTvWord(const std::string& token) {
  return token.size() == 2 && (token[0] == 't' || token[0] == 'T') && (token[1] == 'v' || token[1] == 'V');
}
bool In(char c, const char* set) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return u;
}
// Knows upper-case digits only; ParseHex gets its text from Upper.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Hexadecimal literal "0X1F" or "1FH" (upper-case copy); beyond 32 bits the
// value keeps its low 32 bits, like every other literal.
bool ParseHex(const std::string& u, int32_t* out) {
  std::string_view digits;
  // A token that starts with "0X" is never tried in the H form: "0X1FH" fails on its H.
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
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// Operand token -> typed value (names through the resolver).
bool ParseOperand(const std::string& token, FormulaResolver resolver, void* ctx, const CNameBaseVal* record,
                  CFormulaOperand* op, std::vector<std::string>* tv_names) {
  const std::string u = Upper(token);
  int32_t hex = 0;
  // Hexadecimal is tried before names, so a token such as "BACH" is the number 0xBAC, 2988, and
  // never reaches the resolver.
  if (ParseHex(u, &hex)) {
    op->type = CFormulaOperand::kInt32;
    op->value.i32 = hex;
    return true;
  }
  bool has_point = false;
  bool is_name = false;
  for (char c : u) {
    if (c == '.') has_point = true;
    else if (c < '0' || c > '9') is_name = true;
  }
  // One character other than a digit or a point makes the token a name, even beside a point:
  // "12.5" is a float, "PUMP.1" and "1E5" are names.
  if (is_name) {
    if (u.size() >= 2 && u[0] == 'T' && u[1] == 'V') {
      // "TV(" ... ")"
      op->text = token.size() >= 4 ? token.substr(3, token.size() - 4) : std::string();
      // The cut to kTvNameLen and the limit kTvNamesMax affect only the count of distinct names;
      // the resolver still gets the whole text. Names that share their first kTvNameLen bytes
      // count as one.
      std::string key = op->text.substr(0, kTvNameLen);
      bool seen = false;
      for (const std::string& n : *tv_names) seen = seen || n == key;
      if (!seen && tv_names->size() < static_cast<size_t>(kTvNamesMax)) tv_names->push_back(key);
    } else {
      op->text = token;
    }
    if (resolver == nullptr) return false;
    // The resolver answers 0 for success and has to fill in the type and value of op. Any other
    // answer fails the whole formula.
    return resolver(ctx, op, record) == 0;
  }
  if (has_point) {
    op->type = CFormulaOperand::kFloat;
    op->value.f32 = strtof(u.c_str(), nullptr);
    return true;
  }
  // Decimal integers past 32 bits wrap instead of overflowing.
  uint32_t v = 0;
  // 4294967297 becomes 1, and 3000000000 becomes -1294967296.
  for (char c : u) v = v * 10u + static_cast<uint32_t>(c - '0');
  op->type = CFormulaOperand::kInt32;
  op->value.i32 = static_cast<int32_t>(v);
  return true;
}

// Signed overflow is undefined in C++, so this and the next two work in the unsigned type and
// convert back: the largest int32 plus 1 gives the smallest.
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
  // A zero divisor is passed up through Apply and Scan and fails the whole formula.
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
  // For 32 bits a count of 33 shifts by 1 and a count of -1 by 31, so the shift stays within the
  // width of the type.
  const unsigned n = static_cast<unsigned>(count) & (sizeof(T) * 8 - 1);
  return static_cast<T>(static_cast<U>(a) << n);
}
template <class T>
T ShiftRight(T a, T count) {
  const unsigned n = static_cast<unsigned>(count) & (sizeof(T) * 8 - 1);
  // The shift is done on the signed type and keeps the sign: -8 shifted by 1 gives -4.
  return static_cast<T>(a >> n);
}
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

// The operand with the higher type number decides the type of the result, so the numbering of the
// kinds in CFormulaOperand matters here. Both operands are converted in place. False means a
// refused divisor or an operator without a meaning for the type.
bool Apply(char op, CFormulaOperand& left, CFormulaOperand& right, CFormulaOperand* out) {
  const int type = left.type > right.type ? left.type : right.type;
  left.Promote(type);
  right.Promote(type);
  out->type = type;
  out->text.clear();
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
          // Written as a negated comparison so that a NaN divisor is refused along with one near
          // zero.
          if (!(std::fabs(b) >= 0.00001f)) return false;
          out->value.f32 = a / b;
          return true;
        default: {
          int32_t r = 0;
          // Remainder, shifts and bit operations work on int32 copies and return to float: 7.0 &
          // 3.0 gives 3.0. The double case below does the same through int64.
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

// The scan shared by evaluation and the syntax check: with check set,
// operands are placeholders and no resolver is asked.
bool Scan(std::string_view postfix, bool check, FormulaResolver resolver, void* ctx, const CNameBaseVal* record,
          CFormulaOperand* result, int* tv_count) {
  std::vector<CFormulaOperand> stack;
  std::vector<std::string> tv_names;
  std::string token;
  auto push_token = [&]() -> bool {
    if (static_cast<int>(stack.size()) >= kOperandStackMax) return false;
    CFormulaOperand op;
    if (!check && !ParseOperand(token, resolver, ctx, record, &op, &tv_names)) return false;
    stack.push_back(std::move(op));
    token.clear();
    return true;
  };
  for (size_t i = 0; i < postfix.size(); ++i) {
    const char c = postfix[i];
    if (c == ' ') {
      if (!token.empty() && !push_token()) return false;
      continue;
    }
    if (!IsOperator(c)) {
      token += c;
      continue;
    }
    if (!token.empty()) {
      // The term is taken whole up to the first ')', so operators and blanks inside the name do
      // not split it. InfixToPostfix uses the same rule, and the two have to stay alike.
      if (c == '(' && IsTvWord(token)) {
        size_t close = postfix.find(')', i);
        if (close == std::string_view::npos) close = postfix.size() - 1;
        token.append(postfix.substr(i, close - i + 1));
        i = close;
        if (!push_token()) return false;
        continue;
      }
      if (!push_token()) return false;
    }
    // Parentheses have done their work in InfixToPostfix; here they only end a token.
    if (c == '(' || c == ')') continue;
    if (c == '^') {
      if (stack.empty()) return false;
      if (check) continue;
      CFormulaOperand zero;  // int32 0, promoted by Apply
      CFormulaOperand out;
      if (!Apply('-', zero, stack.back(), &out)) return false;
      stack.back() = out;
      continue;
    }
    if (stack.size() < 2) return false;
    // The right operand was pushed last and is on top: "10 4 -" has to give 6, not -6.
    CFormulaOperand right = std::move(stack.back());
    stack.pop_back();
    // With right popped, the left placeholder stands for the result, so the depth evolves as in a
    // real evaluation.
    if (check) continue;
    CFormulaOperand out;
    if (!Apply(c, stack.back(), right, &out)) return false;
    stack.back() = out;
  }
  // Set before the final test, so it is also valid when operands are left over; the earlier
  // failures leave it untouched. A check records no names and gives 0.
  if (tv_count) *tv_count = static_cast<int>(tv_names.size());
  // A leftover operand means that an operator was missing, as in "1 2 3+".
  if (stack.size() != 1) return false;
  if (result) *result = stack.back();
  return true;
}

}  // namespace

void CFormulaOperand::Promote(int to) {
  if (to == type) return;
  switch (to) {
    case kInt32: value.i32 = AsInt32(); break;
    case kInt64: value.i64 = AsInt64(); break;
    case kFloat: value.f32 = static_cast<float>(AsDouble()); break;
    case kDouble: value.f64 = AsDouble(); break;
    default: return;
  }
  // Changed last, because the As... calls above read value according to the old type. An unknown
  // target returns earlier and leaves the operand as it was.
  type = to;
}

double CFormulaOperand::AsDouble() const {
  switch (type) {
    case kInt32: return value.i32;
    case kInt64: return static_cast<double>(value.i64);
    case kFloat: return value.f32;
    case kDouble: return value.f64;
    default: return 0;
  }
}

int32_t CFormulaOperand::AsInt32() const {
  switch (type) {
    case kInt32: return value.i32;
    // An int64 keeps its low 32 bits, so 4294967297 gives 1, while floating values go through
    // SatInt.
    case kInt64: return static_cast<int32_t>(value.i64);
    default: return plat::SatInt(AsDouble());
  }
}

int64_t CFormulaOperand::AsInt64() const {
  switch (type) {
    case kInt32: return value.i32;
    case kInt64: return value.i64;
    default: return plat::SatInt64(AsDouble());
  }
}

// Operators wait on a stack until one of lower or equal rank arrives: "1+2*3" gives "1 2 3*+".
// Returns 0 on success and 1 on failure. Only a single '<' or '>' sets message; a full operator
// stack fails with message empty.
int InfixToPostfix(std::string_view text, std::string& postfix, std::string& message) {
  postfix.clear();
  message.clear();
  std::string token;
  std::vector<char> ops;
  bool expect_operand = true;
  auto flush_token = [&]() {
    if (token.empty()) return;
    postfix += token;
    postfix += ' ';
    token.clear();
  };
  // A full operator stack fails the conversion rather than losing an operator.
  auto push = [&](char op) -> bool {
    if (static_cast<int>(ops.size()) >= kOperatorStackMax) return false;
    ops.push_back(op);
    return true;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      // Blanks after an operand stay in the token, so it is not empty when the '-' of "5 - 3"
      // arrives and the minus is read as binary. Scan skips the surplus blanks.
      if (!token.empty()) token += c;
      continue;
    }
    switch (c) {
      case '(': {
        if (IsTvWord(token)) {
          size_t close = text.find(')', i);
          if (close == std::string_view::npos) close = text.size() - 1;
          token.append(text.substr(i, close - i + 1));
          i = close;
          break;
        }
        flush_token();
        if (!push('(')) return 1;
        expect_operand = true;
        break;
      }
      case ')':
        flush_token();
        while (!ops.empty()) {
          const char top = ops.back();
          ops.pop_back();
          if (top == '(') break;
          postfix += top;
        }
        expect_operand = false;
        break;
      case '*': case '/': case '%':
        flush_token();
        // Operators of equal rank are popped too, which makes them group from the left: "8/4/2" is
        // 1. A '(' is not in the set and stops the loop.
        while (!ops.empty() && In(ops.back(), "*/%^")) {
          postfix += ops.back();
          ops.pop_back();
        }
        if (!push(c)) return 1;
        expect_operand = true;
        break;
      case '+': case '-':
        // A minus is unary at the start, after a binary operator or after '('. It is pushed
        // without popping anything: "2*-3" gives "2 3^*", which is -6.
        if (c == '-' && token.empty() && expect_operand) {
          if (!push('^')) return 1;
          expect_operand = false;
          break;
        }
        flush_token();
        while (!ops.empty() && In(ops.back(), "*/%^+-")) {
          postfix += ops.back();
          ops.pop_back();
        }
        if (!push(c)) return 1;
        expect_operand = true;
        break;
      case '<': case '>': {
        flush_token();
        if (i + 1 >= text.size() || text[i + 1] != c) {
          char buf[32];
          snprintf(buf, sizeof(buf), "操作符%c", c);
          message = buf;
          return 1;
        }
        ++i;
        // Shifts rank below the arithmetic operators, so "1<<2+3" gives "1 2 3+<", which is 32.
        while (!ops.empty() && !In(ops.back(), "(&|")) {
          postfix += ops.back();
          ops.pop_back();
        }
        if (!push(c)) return 1;
        expect_operand = true;
        break;
      }
      case '&': case '|':
        flush_token();
        // '&' and '|' share the lowest rank and group from the left, unlike in C: "1|2&2" is 2
        // here, not 3.
        while (!ops.empty() && ops.back() != '(') {
          postfix += ops.back();
          ops.pop_back();
        }
        if (!push(c)) return 1;
        expect_operand = true;
        break;
      default:
        token += c;
        break;
    }
  }
  postfix += token;
  while (!ops.empty()) {
    if (ops.back() != '(') postfix += ops.back();
    ops.pop_back();
  }
  return 0;
}

int CheckPostfix(std::string_view postfix) {
  return Scan(postfix, true, nullptr, nullptr, nullptr, nullptr, nullptr) ? 1 : 0;
}

bool EvalPostfix(std::string_view postfix, FormulaResolver resolver, void* ctx, const CNameBaseVal* record,
                 CFormulaOperand* result, int* tv_count) {
  return Scan(postfix, false, resolver, ctx, record, result, tv_count);
}

// Lists the name at each occurrence, repeats included, with a newline after it. Parentheses inside
// a name are counted, so "TV(a(b))" yields "a(b)"; without a closing one the rest of the text is
// the name.
std::string ExtractTvNames(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if ((text[i] != 'T' && text[i] != 't') || (text[i + 1] != 'V' && text[i + 1] != 'v') || text[i + 2] != '(')
      continue;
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

// Converts the text anew on each call. m_result is written only on success, so after a return of 0
// it still holds the earlier value.
int CFormula::Eval(int* tv_count) {
  std::string postfix, message;
  if (InfixToPostfix(m_text, postfix, message) != 0) return 0;
  return EvalPostfix(postfix, m_resolver, m_ctx, m_record, &m_result, tv_count) ? 1 : 0;
}

}  // namespace acq
