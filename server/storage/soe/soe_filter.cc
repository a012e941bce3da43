#include "server/storage/soe/soe_filter.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/base_util.h"
#include "server/storage/expr/expr.h"

namespace {

using Item = SoeExpItem;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


bool IsPrefix(int op) { return op == CXE_OP_NEG || op == CXE_OP_NOT; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number word: "0x" with at least one hex digit, or digits with at most
// one '.'. False for anything else.
bool ParseNumber(const char* w, size_t n, Item& out) {
  if (n > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    uint32_t u = 0;
    size_t pos = 0;
    for (size_t k = n; k-- > 2; ++pos) {
      const int d = HexDigit(w[k]);
      if (d < 0) return false;
      u += static_cast<uint32_t>(d) << ((4 * pos) % 32);
    }
    out = Item::Int32(static_cast<int32_t>(u));
    return true;
  }
  size_t dots = 0, digits = 0;
  for (size_t k = 0; k < n; ++k) {
    if (w[k] == '.') {
      ++dots;
    } else if (w[k] >= '0' && w[k] <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || dots > 1) return false;
  if (dots == 1) {
    double d = 0;
    auto [end, ec] = std::from_chars(w, w + n, d);
    if (end != w + n) return false;
    // Without an exponent only a huge integer part or a tiny fraction is out
    // of range.
    if (ec == std::errc::result_out_of_range) {
      const char* dot = static_cast<const char*>(std::memchr(w, '.', n));
      bool huge = false;
      for (const char* p = w; p < dot; ++p) huge = huge || *p != '0';
      d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    }
    out = Item::Double(d);
    return true;
  }
  // Saturates instead of wrapping: 3000000000 means "very large", not negative.
  uint64_t u = 0;
  for (size_t k = 0; k < n; ++k) {
    u = u * 10u + static_cast<uint64_t>(w[k] - '0');
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      u = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
      break;
    }
  }
  out = Item::Int32(static_cast<int32_t>(u));
  return true;
}

Item OperatorItem(int op) {
  Item t;
  t.kind = Item::kOperator;
  t.op = static_cast<uint8_t>(op);
  return t;
}

Item FieldItem(uint8_t field) {
  Item t;
  t.kind = Item::kField;
  t.field = field;
  t.vtype = field >= Item::kFieldSrc ? Item::kText : Item::kInt32;
  return t;
}

void UpperAscii(char* s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
  }
}

// Integer arithmetic in the width of T; unsigned so that overflow wraps.
template <typename T>
int IntArith(int op, T a, T b, T& out) {
  using U = std::make_unsigned_t<T>;
  const U ua = static_cast<U>(a), ub = static_cast<U>(b);
  const bool bad_div = b == 0 || (a == std::numeric_limits<T>::min() && b == -1);
  switch (op) {
    case CXE_OP_ADD: out = static_cast<T>(ua + ub); return SOEF_OK;
    case CXE_OP_SUB: out = static_cast<T>(ua - ub); return SOEF_OK;
    case CXE_OP_MUL: out = static_cast<T>(ua * ub); return SOEF_OK;
    case CXE_OP_DIV:
      if (bad_div) return SOEF_ERR_SYNTAX;
      out = a / b;
      return SOEF_OK;
    default:  // CXE_OP_MOD
      out = bad_div ? 0 : a % b;
      return SOEF_OK;
  }
}

int ApplyBinary(int op, Item& l, Item& r) {
  switch (op) {
    case CXE_OP_OR:
      l = Item::Int32(SoeFilter::IsTrue(l) || SoeFilter::IsTrue(r));
      return SOEF_OK;
    case CXE_OP_AND:
      l = Item::Int32(SoeFilter::IsTrue(l) && SoeFilter::IsTrue(r));
      return SOEF_OK;
    case CXE_OP_BOR:
    case CXE_OP_XOR:
    case CXE_OP_BAND:
    case CXE_OP_SHL:
    case CXE_OP_SHR: {
      const uint64_t a = static_cast<uint64_t>(l.AsInt64());
      const uint64_t b = static_cast<uint64_t>(r.AsInt64());
      const unsigned n = static_cast<unsigned>(b & 0xFFu) & 63u;
      const uint64_t x = op == CXE_OP_BOR    ? a | b
                         : op == CXE_OP_XOR  ? a ^ b
                         : op == CXE_OP_BAND ? a & b
                         : op == CXE_OP_SHL  ? a << n
                                             : a >> n;
      l = Item::Int64(static_cast<int64_t>(x));
      return SOEF_OK;
    }
    case kSoeOpContains: {
      if (l.vtype != Item::kText || r.vtype != Item::kText) return SOEF_ERR_SYNTAX;
      UpperAscii(l.text);
      UpperAscii(r.text);
      l = Item::Int32(std::strstr(l.text, r.text) != nullptr);
      return SOEF_OK;
    }
    default:
      break;
  }
  if (op < CXE_OP_EQ || op > CXE_OP_MOD) return SOEF_ERR_SYNTAX;
  if (l.vtype == Item::kText || r.vtype == Item::kText) return SOEF_ERR_SYNTAX;

  if (op <= CXE_OP_GE) {
    bool v;
    if (l.IsInteger() && r.IsInteger()) {
      const int64_t a = l.AsInt64(), b = r.AsInt64();
      v = op == CXE_OP_EQ ? a == b : op == CXE_OP_NE ? a != b : op == CXE_OP_LT ? a < b
          : op == CXE_OP_LE ? a <= b : op == CXE_OP_GT ? a > b : a >= b;
    } else {
      const double a = l.AsDouble(), b = r.AsDouble();
      v = op == CXE_OP_EQ ? a == b : op == CXE_OP_NE ? a != b : op == CXE_OP_LT ? a < b
          : op == CXE_OP_LE ? a <= b : op == CXE_OP_GT ? a > b : a >= b;
    }
    l = Item::Int32(v);
    return SOEF_OK;
  }

  // + - * / %: the wider of the two types.
  if (l.vtype == Item::kDouble || r.vtype == Item::kDouble) {
    if (op == CXE_OP_MOD) {
      int64_t out = 0;
      IntArith<int64_t>(op, l.AsInt64(), r.AsInt64(), out);
      l = Item::Int64(out);
      return SOEF_OK;
    }
    const double a = l.AsDouble(), b = r.AsDouble();
    switch (op) {
      case CXE_OP_ADD: l = Item::Double(a + b); break;
      case CXE_OP_SUB: l = Item::Double(a - b); break;
      case CXE_OP_MUL: l = Item::Double(a * b); break;
      default:
        if (b == 0.0) return SOEF_ERR_SYNTAX;
        l = Item::Double(a / b);
        break;
    }
    return SOEF_OK;
  }
  if (l.vtype == Item::kInt64 || r.vtype == Item::kInt64) {
    int64_t out = 0;
    const int rc = IntArith<int64_t>(op, l.AsInt64(), r.AsInt64(), out);
    if (rc == SOEF_OK) l = Item::Int64(out);
    return rc;
  }
  int32_t out = 0;
  const int rc = IntArith<int32_t>(op, l.value.i32, r.value.i32, out);
  if (rc == SOEF_OK) l = Item::Int32(out);
  return rc;
}

int ApplyPrefix(int op, Item& x) {
  if (x.vtype == Item::kText) return SOEF_ERR_SYNTAX;
  if (op == CXE_OP_NEG) {
    switch (x.vtype) {
      case Item::kInt32: x = Item::Int32(static_cast<int32_t>(0u - static_cast<uint32_t>(x.value.i32))); break;
      case Item::kInt64: x = Item::Int64(static_cast<int64_t>(0ull - static_cast<uint64_t>(x.value.i64))); break;
      default: x = Item::Double(-x.value.d); break;
    }
    return SOEF_OK;
  }
  if (x.vtype == Item::kInt32) {
    x = Item::Int32(static_cast<int32_t>(~static_cast<uint32_t>(x.value.i32)));
  } else {
    x = Item::Int64(static_cast<int64_t>(~static_cast<uint64_t>(x.AsInt64())));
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

// ---- CSoeExp_STK ---------------------------------------------------------------

CSoeExp_STK::~CSoeExp_STK() { std::free(m_items); }

bool CSoeExp_STK::Reserve(int32_t count) {
  if (count <= m_capacity) return true;
  if (count > (1 << 24)) return false;
  int32_t cap = m_capacity;
  while (cap < count) cap += kStep;
  // SoeExpItem is trivially copyable, so realloc may move it.
  void* p = std::realloc(m_items, static_cast<size_t>(cap) * sizeof(SoeExpItem));
  if (p == nullptr) return false;
  m_items = static_cast<SoeExpItem*>(p);
  m_capacity = cap;
  return true;
}

bool CSoeExp_STK::Push(const SoeExpItem& item) {
  if (m_count == m_capacity && !Reserve(m_capacity + kStep)) return false;
  std::memcpy(&m_items[m_count], &item, sizeof(SoeExpItem));
  ++m_count;
  return true;
}

bool CSoeExp_STK::Pop(SoeExpItem& out) {
  if (m_count == 0) return false;
  --m_count;
  std::memcpy(&out, &m_items[m_count], sizeof(SoeExpItem));
  return true;
}

// ---- SoeFilter -----------------------------------------------------------------

int SoeOpLevel(int code) { return code == kSoeOpContains ? 10 : CXE_OpLevel(code); }

bool SoeFilter::IsTrue(const SoeExpItem& item) {
  switch (item.vtype) {
    case Item::kInt32: return item.value.i32 != 0;
    case Item::kInt64: return item.value.i64 != 0;
    case Item::kDouble: return item.value.d != 0.0;  // NaN != 0 holds
    default: return item.text[0] != '\0';
  }
}

int SoeFilter::Compile(const char* text) {
  m_postfix.Clear();
  m_stack.Clear();
  m_result = Item::Int32(0);
  if (text == nullptr) return SOEF_OK;
  const size_t len = strnlen(text, kMaxText + 1);
  if (len > kMaxText) return SOEF_ERR_SYNTAX;
  const int rc = CompileText(text, len);
  if (rc != SOEF_OK) m_postfix.Clear();
  return rc;
}

int SoeFilter::CompileText(const char* text, size_t len) {
  CSoeExp_STK ops;
  char word[kMaxWord + 1];
  size_t word_len = 0;
  // Decides whether '-' subtracts or negates.
  bool after_operand = false;

  auto flush_word = [&]() -> int {
    if (word_len == 0) return SOEF_OK;
    word[word_len] = '\0';
    Item t;
    if (ParseNumber(word, word_len, t)) {
      t.kind = Item::kConstant;
    } else if (CompareNoCase(word, "TYPE") == 0) {
      t = FieldItem(Item::kFieldType);
    } else if (CompareNoCase(word, "ARGTYPE") == 0) {
      t = FieldItem(Item::kFieldArgType);
    } else if (CompareNoCase(word, "ARGLEN") == 0) {
      t = FieldItem(Item::kFieldArgLen);
    } else {
      return SOEF_ERR_SYNTAX;
    }
    if (!m_postfix.Push(t)) return SOEF_ERR_SYNTAX;
    word_len = 0;
    after_operand = true;
    return SOEF_OK;
  };

  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (IsBlank(c)) continue;  // blanks do not end a word
    if (c == '"') return SOEF_ERR_QUOTE;

    if (c == '(') {
      if (word_len == 0) {
        Item mark;
        mark.kind = Item::kParenMark;
        if (!ops.Push(mark)) return SOEF_ERR_SYNTAX;
        after_operand = false;
        continue;
      }
      word[word_len] = '\0';
      uint8_t field;
      if (CompareNoCase(word, "SRCLIKESTR") == 0) {
        field = Item::kFieldSrc;
      } else if (CompareNoCase(word, "DESLIKESTR") == 0) {
        field = Item::kFieldDes;
      } else {
        return SOEF_ERR_SYNTAX;
      }
      // The pattern runs to the matching ')', inner parentheses, blanks and
      // quotes included.
      size_t depth = 1, j = i + 1;
      for (; j < len; ++j) {
        if (text[j] == '(') ++depth;
        if (text[j] == ')' && --depth == 0) break;
      }
      if (j >= len) return SOEF_ERR_PAREN;
      const size_t pat_len = j - (i + 1);
      if (pat_len == 0) return SOEF_ERR_EMPTY_PAT;
      Item pattern = Item::Text(text + i + 1, pat_len < kMaxWord ? pat_len : kMaxWord);
      pattern.kind = Item::kConstant;
      if (!m_postfix.Push(FieldItem(field)) || !ops.Push(OperatorItem(kSoeOpContains)) ||
          !m_postfix.Push(pattern)) {
        return SOEF_ERR_SYNTAX;
      }
      word_len = 0;
      after_operand = true;
      i = j;
      continue;
    }

    if (c == ')') {
      if (int rc = flush_word(); rc != SOEF_OK) return rc;
      Item t;
      for (;;) {
        if (!ops.Pop(t)) return SOEF_ERR_PAREN;
        if (t.kind == Item::kParenMark) break;
        if (!m_postfix.Push(t)) return SOEF_ERR_SYNTAX;
      }
      // after_operand stays: "(1) - 2" subtracts.
      continue;
    }

    if (CXE_IsOperatorChar(c)) {
      if (int rc = flush_word(); rc != SOEF_OK) return rc;
      const int op = CXE_ReadOperator(text, len, i, after_operand);
      if (op < 0) return SOEF_ERR_OPERATOR;
      // A binary operator first outputs every stacked operator of the same
      // or a higher level, so equal levels group from the left. A prefix
      // operator has no left operand and outputs nothing.
      if (!IsPrefix(op)) {
        const int level = SoeOpLevel(op);
        for (Item* top = ops.Top(); top != nullptr && top->kind != Item::kParenMark &&
                                    SoeOpLevel(top->op) >= level;
             top = ops.Top()) {
          Item t;
          ops.Pop(t);
          if (!m_postfix.Push(t)) return SOEF_ERR_SYNTAX;
        }
      }
      if (!ops.Push(OperatorItem(op))) return SOEF_ERR_SYNTAX;
      after_operand = false;
      continue;
    }

    if (word_len < kMaxWord) word[word_len++] = c;  // longer words are cut
  }

  if (int rc = flush_word(); rc != SOEF_OK) return rc;
  Item t;
  while (ops.Pop(t)) {
    if (t.kind == Item::kParenMark) return SOEF_ERR_PAREN;
    if (!m_postfix.Push(t)) return SOEF_ERR_SYNTAX;
  }
  return SOEF_OK;
}

int SoeFilter::Evaluate(const SoeRecord& rec) {
  if (m_postfix.Count() == 0) {
    m_result = Item::Int32(1);
    return SOEF_OK;
  }
  m_stack.Clear();
  for (int32_t k = 0; k < m_postfix.Count(); ++k) {
    const Item& t = m_postfix.At(k);
    if (t.kind == Item::kConstant) {
      if (!m_stack.Push(t)) return SOEF_ERR_SYNTAX;
      continue;
    }
    if (t.kind == Item::kField) {
      bool ok;
      switch (t.field) {
        case Item::kFieldType: ok = m_stack.Push(Item::Int32(rec.type)); break;
        case Item::kFieldArgType: ok = m_stack.Push(Item::Int32(rec.argtype)); break;
        case Item::kFieldArgLen: ok = m_stack.Push(Item::Int32(rec.arglen)); break;
        case Item::kFieldSrc: ok = m_stack.Push(Item::Text(rec.src, kSoeSrcSize - 1)); break;
        case Item::kFieldDes: ok = m_stack.Push(Item::Text(rec.des, kSoeDesSize - 1)); break;
        default: ok = false; break;
      }
      if (!ok) return SOEF_ERR_SYNTAX;
      continue;
    }
    if (t.kind != Item::kOperator || t.op > kSoeOpContains) return SOEF_ERR_SYNTAX;
    const int32_t n = m_stack.Count();
    int rc;
    if (IsPrefix(t.op)) {
      if (n < 1) return SOEF_ERR_OPERANDS;
      rc = ApplyPrefix(t.op, m_stack.At(n - 1));
    } else {
      if (n < 2) return SOEF_ERR_OPERANDS;
      rc = ApplyBinary(t.op, m_stack.At(n - 2), m_stack.At(n - 1));
      m_stack.Truncate(n - 1);
    }
    if (rc != SOEF_OK) return rc;
  }
  if (m_stack.Count() != 1) return SOEF_ERR_SYNTAX;
  m_result = m_stack.At(0);
  return SOEF_OK;
}
