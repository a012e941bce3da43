#include "server/storage/soe/soe_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/base_util.h"
#include "server/storage/expr/expr.h"
#include "expr/expr_core.h"

static_assert(SOEF_ERR_SYNTAX == int{kExprSyntax} && SOEF_ERR_PAREN == int{kExprParen} &&
              SOEF_ERR_OPERATOR == int{kExprOperator} && SOEF_ERR_EMPTY_PAT == int{kExprEmptyArgument} &&
              SOEF_ERR_QUOTE == int{kExprQuote}, "the core's codes are the engine's");

namespace {

using Item = SoeExpItem;

bool IsPrefix(int op) { return op == CXE_OP_NEG || op == CXE_OP_NOT; }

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
  int rc;
  try {
    rc = CompileText(text, len);
  } catch (const std::bad_alloc&) {
    rc = SOEF_ERR_SYNTAX;
  }
  if (rc != SOEF_OK) m_postfix.Clear();
  return rc;
}

// The SOE operands on the shared compiler: numbers, the record fields and
// the two substring tests.
class SoeFilter::Operands final : public IExprOperands {
 public:
  explicit Operands(CSoeExp_STK& out) : m_out(out) {}

  int Word(std::string_view word) override {
    Item t;
    ExprNumber num;
    if (ExprParseNumber(word, num)) {
      // Saturates instead of wrapping: 3000000000 means "very large", not negative.
      t = num.isDouble ? Item::Double(num.d) : Item::Int32(num.saturated);
      t.kind = Item::kConstant;
    } else if (ExprWordIs(word, "TYPE")) {
      t = FieldItem(Item::kFieldType);
    } else if (ExprWordIs(word, "ARGTYPE")) {
      t = FieldItem(Item::kFieldArgType);
    } else if (ExprWordIs(word, "ARGLEN")) {
      t = FieldItem(Item::kFieldArgLen);
    } else {
      return SOEF_ERR_SYNTAX;
    }
    return m_out.Push(t) ? SOEF_OK : SOEF_ERR_SYNTAX;
  }
  int CallOf(std::string_view name) override {
    if (ExprWordIs(name, "SRCLIKESTR")) return Item::kFieldSrc;
    if (ExprWordIs(name, "DESLIKESTR")) return Item::kFieldDes;
    return -1;
  }
  // The record's text, then the pattern (taken literally: no quotes, no
  // wildcards); the test itself is stacked like an operator.
  int Call(int call, std::string_view argument, int& stack_op) override {
    Item pattern = Item::Text(argument.data(), argument.size());
    pattern.kind = Item::kConstant;
    if (!m_out.Push(FieldItem(static_cast<uint8_t>(call))) || !m_out.Push(pattern)) return SOEF_ERR_SYNTAX;
    stack_op = kSoeOpContains;
    return SOEF_OK;
  }
  int Operator(int op) override { return m_out.Push(OperatorItem(op)) ? SOEF_OK : SOEF_ERR_SYNTAX; }

 private:
  CSoeExp_STK& m_out;
};

int SoeFilter::CompileText(const char* text, size_t len) {
  static constexpr ExprSyntax kSyntax{SoeOpLevel, kMaxWord, /*cutLongWords=*/true,
                                      /*emptyParens=*/true};
  Operands operands(m_postfix);
  return ExprToPostfix(text, len, kSyntax, operands);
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
