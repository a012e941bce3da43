#include "server/storage/expr/expr.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/base_util.h"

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

bool IsUnary(int op) { return op >= CXE_OP_NEG && op <= CXE_OP_RESERVED; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number word: "0x" and hex digits, or digits with at most one '.'.
// Integer literals keep the low 32 bits of their value.
bool ParseNumber(const std::string& w, CXE_Value& out) {
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    uint32_t u = 0;
    size_t pos = 0;
    for (size_t k = w.size(); k-- > 2; ++pos) {
      int d = HexDigit(w[k]);
      if (d < 0) return false;
      u += static_cast<uint32_t>(d) << ((4 * pos) % 32);
    }
    out = CXE_Value::Int(static_cast<int32_t>(u));
    return true;
  }
  size_t dots = 0, digits = 0;
  for (char c : w) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || dots > 1) return false;
  if (dots == 1) {
    double d = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), d);
    if (end != w.data() + w.size()) return false;
    // Without an exponent only a huge integer part or a tiny fraction is out
    // of range: take infinity or 0 as the conversion's limit.
    if (ec == std::errc::result_out_of_range) {
      size_t int_digits = w.find('.');
      bool huge = w.find_first_not_of('0') < int_digits;
      d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    }
    out = CXE_Value::Double(d);
    return true;
  }
  uint32_t u = 0;
  for (char c : w) u = u * 10u + static_cast<uint32_t>(c - '0');
  out = CXE_Value::Int(static_cast<int32_t>(u));
  return true;
}

CXE_Token OpToken(int op) {
  CXE_Token t;
  t.kind = CXE_Token::kCal;
  t.op = static_cast<int16_t>(op);
  return t;
}

// The operator stack also holds parenthesis marks, which never reach the
// postfix list.
constexpr int16_t kMark = -2;

int IntDivide(int op, CXE_Value& l, int32_t b) {
  int32_t a = l.v.i;
  if (b == 0 || (a == std::numeric_limits<int32_t>::min() && b == -1)) return CXE_ERR_SYNTAX;
  l.v.i = op == CXE_OP_DIV ? a / b : a % b;
  return CXE_OK;
}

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
  if (op < CXE_OP_EQ || op > CXE_OP_MOD) return CXE_ERR_SYNTAX;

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

int CXE_OpLevel(int code) { return code >= 1 && code <= 20 ? kLevels[code - 1] : 0; }

const char* CXE_OpText(int code) { return code >= 0 && code <= 19 ? kOpTexts[code] : nullptr; }

int32_t CXE_Value::AsInt() const {
  if (!IsDouble()) return v.i;
  double d = v.d;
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
  m_postfix.clear();
  m_tags.clear();
  m_bound.clear();
  m_stack.clear();
}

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
    size_t len = text ? strnlen(text, kMaxText + 1) : 0;
    if (text && len <= kMaxText) rc = Compile(text, len);
    if (rc == CXE_OK) rc = Check();
    if (rc == CXE_OK) m_bound.assign(2 * (m_tags.size() + 1), CXE_Value{});
  } catch (const std::bad_alloc&) {
    rc = CXE_ERR_SYNTAX;
  }
  if (rc != CXE_OK) Clear();
  return rc;
}

int CXE_TokenExp::Compile(const char* text, size_t len) {
  std::vector<CXE_Token> ops;
  ops.reserve(16);
  m_postfix.reserve(32);
  std::string word;
  // Decides whether '-' subtracts or negates.
  bool after_operand = false;

  auto flush_word = [&]() -> int {
    if (word.empty()) return CXE_OK;
    CXE_Token t;
    if (ParseNumber(word, t.value)) {
      t.kind = CXE_Token::kVal;
    } else if (CompareNoCase(word.c_str(), "val") == 0 || CompareNoCase(word.c_str(), "qa") == 0) {
      t.kind = CXE_Token::kVar;
      t.mode = (word.size() == 2) ? 1 : 0;
    } else {
      return CXE_ERR_SYNTAX;
    }
    m_postfix.push_back(t);
    word.clear();
    after_operand = true;
    return CXE_OK;
  };

  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (IsBlank(c)) continue;  // blanks do not end a word
    if (c == '"') return CXE_ERR_QUOTE;

    if (c == '(') {
      if (word.empty()) {
        CXE_Token mark;
        mark.op = kMark;
        ops.push_back(mark);
        after_operand = false;
        continue;
      }
      bool tv = CompareNoCase(word.c_str(), "tv") == 0;
      if (!tv && CompareNoCase(word.c_str(), "qv") != 0) return CXE_ERR_SYNTAX;
      size_t depth = 1, j = i + 1;
      for (; j < len; ++j) {
        if (text[j] == '(') ++depth;
        if (text[j] == ')' && --depth == 0) break;
      }
      if (j >= len) return CXE_ERR_PAREN;
      size_t name_len = j - (i + 1);
      if (name_len == 0) return CXE_ERR_EMPTY_TAG;
      if (name_len > kMaxWord) return CXE_ERR_SYNTAX;
      CXE_Token t;
      t.kind = CXE_Token::kVar;
      t.mode = tv ? 0 : 1;
      t.bind = BindTag(std::string(text + i + 1, name_len));
      m_postfix.push_back(t);
      word.clear();
      after_operand = true;
      i = j;
      continue;
    }

    if (c == ')') {
      if (int rc = flush_word(); rc != CXE_OK) return rc;
      // "()" holds no value; dropping it silently would accept "() val".
      if (!after_operand && !ops.empty() && ops.back().op == kMark) return CXE_ERR_SYNTAX;
      while (!ops.empty() && ops.back().op != kMark) {
        m_postfix.push_back(ops.back());
        ops.pop_back();
      }
      if (ops.empty()) return CXE_ERR_PAREN;
      ops.pop_back();
      // A ')' leaves after_operand as it was: "(1) - 2" subtracts.
      continue;
    }

    if (CXE_IsOperatorChar(c)) {
      if (int rc = flush_word(); rc != CXE_OK) return rc;
      const int op = CXE_ReadOperator(text, len, i, after_operand);
      if (op < 0) return CXE_ERR_OPERATOR;
      // Binary operators pop every stacked operator of the same or a higher
      // level, so equal levels group from the left. A prefix operator has no
      // left operand yet and pops nothing.
      if (!IsUnary(op)) {
        int level = CXE_OpLevel(op);
        while (!ops.empty() && ops.back().op != kMark && CXE_OpLevel(ops.back().op) >= level) {
          m_postfix.push_back(ops.back());
          ops.pop_back();
        }
      }
      ops.push_back(OpToken(op));
      after_operand = false;
      continue;
    }

    if (word.size() >= kMaxWord) return CXE_ERR_SYNTAX;
    word.push_back(c);
  }

  if (int rc = flush_word(); rc != CXE_OK) return rc;
  while (!ops.empty()) {
    if (ops.back().op == kMark) return CXE_ERR_PAREN;
    m_postfix.push_back(ops.back());
    ops.pop_back();
  }
  return CXE_OK;
}

int CXE_TokenExp::Check() {
  size_t depth = 0, deepest = 0;
  for (const CXE_Token& t : m_postfix) {
    if (t.kind != CXE_Token::kCal) {
      if (++depth > deepest) deepest = depth;
      continue;
    }
    if (t.op < 0 || t.op > CXE_OP_RESERVED) return CXE_ERR_SYNTAX;
    size_t need = IsUnary(t.op) ? 1 : 2;
    if (depth < need) return CXE_ERR_OPERANDS;
    depth -= need - 1;
  }
  if (depth != 1) return CXE_ERR_SYNTAX;
  m_stack.assign(deepest, CXE_Value{});
  return CXE_OK;
}

int CXE_TokenExp::ListTags(char (*slots)[kTagSlot], int max) const {
  size_t room = slots && max > 0 ? static_cast<size_t>(max) : 0;
  if (m_tags.size() > room) return kListTooMany;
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
    cell = 2 * (k + 1);
  }
  if (cell + 1 >= m_bound.size()) return;  // nothing compiled
  m_bound[cell] = value;
  m_bound[cell + 1] = quality;
}

int CXE_TokenExp::Evaluate(CXE_Value* result, IExpTagSource& source) {
  for (size_t k = 0; k < m_tags.size(); ++k) {
    CXE_Value value, quality;
    if (!source.TagValue(static_cast<int>(k), value, quality)) return CXE_ERR_TAG_VALUE;
    m_bound[2 * (k + 1)] = value;
    m_bound[2 * (k + 1) + 1] = quality;
  }
  return Evaluate(result);
}

int CXE_TokenExp::Evaluate(CXE_Value* result) {
  if (m_postfix.empty() || !result) return CXE_ERR_SYNTAX;
  CXE_Value* stack = m_stack.data();
  size_t top = 0;  // number of values on the stack
  for (const CXE_Token& t : m_postfix) {
    switch (t.kind) {
      case CXE_Token::kVal:
        if (top == m_stack.size()) return CXE_ERR_SYNTAX;
        stack[top++] = t.value;
        break;
      case CXE_Token::kVar: {
        if (top == m_stack.size()) return CXE_ERR_SYNTAX;
        CXE_Value x = m_bound[2 * static_cast<size_t>(t.bind) + t.mode];
        if (!x.IsDouble()) x.type = CXE_Value::kInt;
        stack[top++] = x;
        break;
      }
      default: {
        if (t.op < 0 || t.op > CXE_OP_RESERVED) return CXE_ERR_SYNTAX;
        int rc;
        if (IsUnary(t.op)) {
          if (top < 1) return CXE_ERR_OPERANDS;
          rc = ApplyUnary(t.op, stack[top - 1]);
        } else {
          if (top < 2) return CXE_ERR_OPERANDS;
          --top;
          rc = ApplyBinary(t.op, stack[top - 1], stack[top]);
        }
        if (rc != CXE_OK) return rc;
        break;
      }
    }
  }
  if (top != 1) return CXE_ERR_SYNTAX;
  *result = stack[0];
  return CXE_OK;
}

bool CXE_IsOperatorChar(char c) { return c != '\0' && std::strchr("!%&*+-/<=>^|~", c) != nullptr; }

int CXE_ReadOperator(const char* text, size_t len, size_t& i, bool after_operand) {
  const char c = text[i];
  const char n = i + 1 < len ? text[i + 1] : '\0';
  int op;
  bool pair = false;
  switch (c) {
    case '&': pair = n == '&'; op = pair ? CXE_OP_AND : CXE_OP_BAND; break;
    case '|': pair = n == '|'; op = pair ? CXE_OP_OR : CXE_OP_BOR; break;
    case '=':
      if (n != '=') return -1;
      pair = true;
      op = CXE_OP_EQ;
      break;
    case '!': pair = n == '='; op = CXE_OP_NE; break;
    case '<':
      pair = n == '=' || n == '<';
      op = n == '=' ? CXE_OP_LE : n == '<' ? CXE_OP_SHL : CXE_OP_LT;
      break;
    case '>':
      pair = n == '=' || n == '>';
      op = n == '=' ? CXE_OP_GE : n == '>' ? CXE_OP_SHR : CXE_OP_GT;
      break;
    case '^': op = CXE_OP_XOR; break;
    case '+': op = CXE_OP_ADD; break;
    case '*': op = CXE_OP_MUL; break;
    case '/': op = CXE_OP_DIV; break;
    case '%': op = CXE_OP_MOD; break;
    case '~': op = CXE_OP_NOT; break;
    default: op = after_operand ? CXE_OP_SUB : CXE_OP_NEG; break;  // '-'
  }
  if (pair) ++i;
  return op;
}
