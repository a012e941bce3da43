#include "graphics/model/expr_engine.h"

#include <cmath>
#include <cstring>
#include <new>

#include "expr/expr_core.h"
#include "common/tag_record.h"
#include "common/tagfmt/tag_format.h"
#include "graphics/model/host_link.h"
#include "common/gbk.h"
#include "platform/core/sat_int.h"

namespace hmiexpr {

namespace {

constexpr int kPrecedence[kOpCount] = {0, 1, 2, 3, 4, 5, 5, 5, 5, 6, 6, 7, 7, 8, 8, 8, 9, 9};
constexpr const char* kSymbols[kOpCount] = {"||", "&&", "|",  "^", "&", "<", "<=", ">", ">=",
                                            "<<", ">>", "+",  "-", "*", "/", "%",  "(-)", "~"};

struct FunctionRow {
  const char* name;
  int args;
};
constexpr FunctionRow kFunctions[kFnCount] = {
    {"NULL", 0}, {"abs", 1},  {"acos", 1},  {"asin", 1}, {"atan", 1}, {"cos", 1}, {"exp", 1},
    {"fabs", 1}, {"fmod", 2}, {"labs", 1},  {"log", 1},  {"log10", 1}, {"pow", 2}, {"sin", 1},
    {"tan", 1},  {"sqrt", 1}, {"ceil", 1},  {"floor", 1}, {"atof", 1}, {"atoi", 1}};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool WordIs(std::string_view word, std::string_view name) {
  if (word.size() != name.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (Lower(word[k]) != Lower(name[k])) return false;
  return true;
}

// The characters this language reads as operators; '=' and '!' belong to
// words here.
bool IsPictureOperatorChar(char c) {
  switch (c) {
    case '%': case '&': case '*': case '+': case '-': case '/': case '<': case '>': case '^': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The shared reader's codes in this language's numbering; -1 for the ones
// it lacks (which its character set never produces).
int MapOperator(int shared) {
  switch (shared) {
    case CXE_OP_OR: return kOpOr;
    case CXE_OP_AND: return kOpAnd;
    case CXE_OP_BOR: return kOpBitOr;
    case CXE_OP_XOR: return kOpBitXor;
    case CXE_OP_BAND: return kOpBitAnd;
    case CXE_OP_LT: return kOpLess;
    case CXE_OP_LE: return kOpLessEq;
    case CXE_OP_GT: return kOpGreater;
    case CXE_OP_GE: return kOpGreaterEq;
    case CXE_OP_SHL: return kOpShl;
    case CXE_OP_SHR: return kOpShr;
    case CXE_OP_ADD: return kOpAdd;
    case CXE_OP_SUB: return kOpSub;
    case CXE_OP_MUL: return kOpMul;
    case CXE_OP_DIV: return kOpDiv;
    case CXE_OP_MOD: return kOpMod;
    case CXE_OP_NEG: return kOpNeg;
    case CXE_OP_NOT: return kOpNot;
    default: return -1;
  }
}

bool IsUnary(int op) { return op == kOpNeg || op == kOpNot; }

// The reference words in CXE_TokenVar::Kind order.
constexpr const char* kReferenceKinds[] = {"TV", "LV", "TVV", "LVV"};

// Precedence of a core operator code, by this language's table.
int CoreLevel(int op) {
  const int mine = MapOperator(op);
  return mine < 0 ? 0 : kPrecedence[mine];
}

// A running value's setters, as ExpValue's: a number setter keeps the other
// number field, a text sets both to 0.
void SetInt(ExpRunValue& v, int32_t x) {
  v.type = ExpValue::kInt;
  v.i = x;
  v.s = nullptr;
  v.len = 0;
}
void SetDouble(ExpRunValue& v, double x) {
  v.type = ExpValue::kDouble;
  v.d = x;
  v.s = nullptr;
  v.len = 0;
}
// The text must already be cut to kMaxText.
void SetText(ExpRunValue& v, const char* text, size_t len) {
  v.type = ExpValue::kString;
  v.i = 0;
  v.d = 0.0;
  v.s = text;
  v.len = static_cast<uint32_t>(len);
}
std::string_view Text(const ExpRunValue& v) { return std::string_view(v.s, v.len); }

int32_t AsInt(const ExpRunValue& v) {
  if (v.type == ExpValue::kDouble) return plat::SatInt(v.d);
  if (v.type == ExpValue::kString) return LeadingInt(Text(v));
  return v.i;
}
double AsDouble(const ExpRunValue& v) {
  if (v.type == ExpValue::kDouble) return v.d;
  if (v.type == ExpValue::kString) return LeadingDouble(Text(v));
  return v.i;
}

// A fetched value in the engine's number types.
void FromBaseVal(const CBaseVal& v, ExpRunValue& out) {
  switch (v.type) {
    case VT_FLOAT32: SetDouble(out, v.value.f32); break;
    case VT_FLOAT64: SetDouble(out, v.value.f64); break;
    case VT_DIGITAL:
    case VT_INT32: SetInt(out, v.value.i32); break;
    case VT_INT64: SetInt(out, static_cast<int32_t>(static_cast<uint32_t>(v.value.i64))); break;
    default: SetInt(out, 0); break;
  }
}

// Copies a fixed text field that may fill its width without a NUL.
template <size_t N, size_t M>
void CopyField(char (&dst)[N], const char (&src)[M]) {
  static_assert(N >= M);
  std::memset(dst, 0, N);
  std::memcpy(dst, src, FieldLen(src, M));
}

template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, FieldLen(field, N));
}

int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t WrapNeg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
int32_t WrapAbs(int32_t a) { return a < 0 ? WrapNeg(a) : a; }

// A text at a stack position is a view into the expression's literals or
// into that position's buffer of kMaxText bytes; only the positions where a
// text can be written (a fetched text, a number made a text, a join) have
// one, found when the expression is compiled.
struct Buffers {
  char* base;
  const int32_t* slotOf;  // by position: its buffer's number
  char* At(size_t pos) const { return base + static_cast<size_t>(slotOf[pos]) * kMaxText; }
};

// A number as ExpValue::AsString writes it, into the position's buffer.
// (The formatted numbers are at most 13 bytes: they never leave the
// string's own small buffer.)
void NumberToText(ExpRunValue& v, char* buf) {
  const std::string t = v.type == ExpValue::kDouble ? FormatDoubleG(v.d) : FormatInt(v.i);
  std::memcpy(buf, t.data(), t.size());
  SetText(v, buf, t.size());
}

// Brings both operands to the higher of their two types.
void Unify(ExpRunValue& l, ExpRunValue& r, size_t lpos, const Buffers& bufs) {
  if (l.type == r.type) return;
  const uint8_t t = l.type > r.type ? l.type : r.type;
  const bool low_is_l = l.type < t;
  ExpRunValue& low = low_is_l ? l : r;
  if (t == ExpValue::kDouble) {
    SetDouble(low, AsDouble(low));
  } else {
    NumberToText(low, bufs.At(low_is_l ? lpos : lpos + 1));
  }
}

bool Truth(const ExpRunValue& v) {
  if (v.type == ExpValue::kDouble) return v.d != 0.0 || std::isnan(v.d);
  if (v.type == ExpValue::kString) return true;
  return v.i != 0;
}

// Unsigned bytes, a prefix first.
int CompareText(const ExpRunValue& l, const ExpRunValue& r) {
  const size_t n = l.len < r.len ? l.len : r.len;
  const int c = n == 0 ? 0 : std::memcmp(l.s, r.s, n);
  if (c != 0) return c;
  return l.len < r.len ? -1 : l.len > r.len ? 1 : 0;
}

int Compare(int op, const ExpRunValue& l, const ExpRunValue& r) {
  if (l.type == ExpValue::kString) {
    const int c = CompareText(l, r);
    switch (op) {
      case kOpLess: return c < 0;
      case kOpLessEq: return c <= 0;
      case kOpGreater: return c > 0;
      default: return c >= 0;
    }
  }
  if (l.type == ExpValue::kDouble) {
    switch (op) {  // every comparison with a NaN is false
      case kOpLess: return l.d < r.d;
      case kOpLessEq: return l.d <= r.d;
      case kOpGreater: return l.d > r.d;
      default: return l.d >= r.d;
    }
  }
  switch (op) {
    case kOpLess: return l.i < r.i;
    case kOpLessEq: return l.i <= r.i;
    case kOpGreater: return l.i > r.i;
    default: return l.i >= r.i;
  }
}

// Joins r onto the text l at position lpos, keeping kMaxText bytes.
void Append(ExpRunValue& l, const ExpRunValue& r, size_t lpos, const Buffers& bufs) {
  if (l.len >= kMaxText || r.len == 0) return;
  char* buf = bufs.At(lpos);
  if (l.s != buf) std::memmove(buf, l.s, l.len);
  const size_t add = r.len < kMaxText - l.len ? r.len : kMaxText - l.len;
  std::memcpy(buf + l.len, r.s, add);
  l.s = buf;
  l.len += static_cast<uint32_t>(add);
}

// Applies a two-operand operator; the result replaces l (at position lpos).
int Binary(int op, ExpRunValue& l, ExpRunValue& r, size_t lpos, const Buffers& bufs) {
  switch (op) {
    case kOpOr: SetInt(l, Truth(l) || Truth(r)); return kExpOk;
    case kOpAnd: SetInt(l, Truth(l) && Truth(r)); return kExpOk;
    case kOpBitOr: SetInt(l, AsInt(l) | AsInt(r)); return kExpOk;
    case kOpBitXor: SetInt(l, AsInt(l) ^ AsInt(r)); return kExpOk;
    case kOpBitAnd: SetInt(l, AsInt(l) & AsInt(r)); return kExpOk;
    case kOpShl:
      SetInt(l, static_cast<int32_t>(static_cast<uint32_t>(AsInt(l)) << (AsInt(r) & 31)));
      return kExpOk;
    case kOpShr:
      SetInt(l, static_cast<int32_t>(static_cast<uint32_t>(AsInt(l)) >> (AsInt(r) & 31)));
      return kExpOk;
    default: break;
  }
  Unify(l, r, lpos, bufs);
  switch (op) {
    case kOpLess:
    case kOpLessEq:
    case kOpGreater:
    case kOpGreaterEq: SetInt(l, Compare(op, l, r)); return kExpOk;
    case kOpAdd:
      if (l.type == ExpValue::kString) {
        Append(l, r, lpos, bufs);
      } else if (l.type == ExpValue::kDouble) {
        l.d += r.d;
      } else {
        l.i = WrapAdd(l.i, r.i);
      }
      return kExpOk;
    default: break;
  }
  if (l.type == ExpValue::kString) return kExpSyntax;
  if (l.type == ExpValue::kDouble) {
    switch (op) {
      case kOpSub: l.d -= r.d; break;
      case kOpMul: l.d *= r.d; break;
      case kOpDiv: l.d /= r.d; break;
      case kOpMod: l.d = std::fmod(l.d, r.d); break;
      default: return kExpSyntax;
    }
    return kExpOk;
  }
  switch (op) {
    case kOpSub: l.i = WrapSub(l.i, r.i); break;
    case kOpMul: l.i = WrapMul(l.i, r.i); break;
    case kOpDiv:
    case kOpMod:
      if (r.i == 0 || (l.i == INT32_MIN && r.i == -1)) return kExpSyntax;
      l.i = op == kOpDiv ? l.i / r.i : l.i % r.i;
      break;
    default: return kExpSyntax;
  }
  return kExpOk;
}

int Unary(int op, ExpRunValue& v) {
  if (op == kOpNot) {
    SetInt(v, ~AsInt(v));
    return kExpOk;
  }
  if (v.type == ExpValue::kString) return kExpSyntax;
  if (v.type == ExpValue::kDouble) {
    v.d = -v.d;
  } else {
    v.i = WrapNeg(v.i);
  }
  return kExpOk;
}

// A function on its arguments, into a fresh value.
int Function(int fn, const ExpRunValue* a, ExpRunValue& out) {
  const double x = AsDouble(a[0]);
  switch (fn) {
    case kFnAbs:
    case kFnLabs: SetInt(out, WrapAbs(AsInt(a[0]))); return kExpOk;
    case kFnAtof:
    case kFnAtoi:
      if (a[0].type != ExpValue::kString) return kExpArguments;
      if (fn == kFnAtof) {
        SetDouble(out, LeadingDouble(Text(a[0])));
      } else {
        SetInt(out, LeadingInt(Text(a[0])));
      }
      return kExpOk;
    case kFnAcos: SetDouble(out, std::acos(x)); break;
    case kFnAsin: SetDouble(out, std::asin(x)); break;
    case kFnAtan: SetDouble(out, std::atan(x)); break;
    case kFnCos: SetDouble(out, std::cos(x)); break;
    case kFnExp: SetDouble(out, std::exp(x)); break;
    case kFnFabs: SetDouble(out, std::fabs(x)); break;
    case kFnFmod: SetDouble(out, std::fmod(x, AsDouble(a[1]))); break;
    case kFnLog: SetDouble(out, std::log(x)); break;
    case kFnLog10: SetDouble(out, std::log10(x)); break;
    case kFnPow: SetDouble(out, std::pow(x, AsDouble(a[1]))); break;
    case kFnSin: SetDouble(out, std::sin(x)); break;
    case kFnTan: SetDouble(out, std::tan(x)); break;
    case kFnSqrt: SetDouble(out, std::sqrt(x)); break;
    case kFnCeil: SetDouble(out, std::ceil(x)); break;
    default: SetDouble(out, std::floor(x)); break;
  }
  return kExpOk;
}

}  // namespace

// ---- tables --------------------------------------------------------------

const char* CXE_GetErrorText(int code) {
  static const std::string texts[] = {
      "OK",
      plat::Utf8ToGbk("语法错误"),
      plat::Utf8ToGbk("()不匹配"),
      plat::Utf8ToGbk("未知运算符"),
      plat::Utf8ToGbk("未知函数"),
      plat::Utf8ToGbk("函数参数错误"),
      plat::Utf8ToGbk("TV()内容为空"),
      plat::Utf8ToGbk("字符串引号不匹配"),
      plat::Utf8ToGbk("无回调函数"),
      plat::Utf8ToGbk("回调取外部变量错误"),
  };
  if (code < 0 || code > 9) return nullptr;
  return texts[code].c_str();
}

int OperatorPrecedence(int op) { return op >= 0 && op < kOpCount ? kPrecedence[op] : -1; }

const char* OperatorSymbol(int op) { return op >= 0 && op < kOpCount ? kSymbols[op] : nullptr; }

int FunctionByName(std::string_view name) {
  for (int f = 1; f < kFnCount; ++f)
    if (WordIs(name, kFunctions[f].name)) return f;
  return kFnNull;
}

// ---- values --------------------------------------------------------------

ExpValue ExpValue::String(std::string_view v) {
  ExpValue e;
  e.SetString(v);
  return e;
}

void ExpValue::SetString(std::string_view v) {
  type = kString;
  i = 0;
  d = 0.0;
  s.assign(v.substr(0, kMaxText));
}

int32_t ExpValue::AsInt() const {
  if (type == kDouble) return plat::SatInt(d);
  if (type == kString) return LeadingInt(s);
  return i;
}

double ExpValue::AsDouble() const {
  if (type == kDouble) return d;
  if (type == kString) return LeadingDouble(s);
  return i;
}

std::string ExpValue::AsString() const {
  if (type == kDouble) return FormatDoubleG(d);
  if (type == kString) return s;
  return FormatInt(i);
}

std::string ExpValue::Format() const { return AsString(); }

// ---- tag tips ------------------------------------------------------------

void TagTipList::Add(const TagTipInfo& info) {
  if (count_ >= kMax) return;
  const std::string_view name = FieldText(info.name);
  for (int k = 0; k < count_; ++k)
    if (FieldText(entries_[k].name) == name) return;
  entries_[count_++] = info;
}

bool TagTipList::Format(std::string& out) const {
  if (count_ == 0) return false;
  static const std::string kName = plat::Utf8ToGbk("\n标签名:");
  static const std::string kDesc = plat::Utf8ToGbk("\n描  述:");
  static const std::string kTime = plat::Utf8ToGbk("\n时  标:");
  static const std::string kQuality = plat::Utf8ToGbk("\n质  量:");
  static const std::string kValue = plat::Utf8ToGbk("\n值    :");
  for (int k = 0; k < count_; ++k) {
    const TagTipInfo& e = entries_[k];
    out += kName;
    out += FieldText(e.name);
    out += kDesc;
    out += FieldText(e.description);
    out += kTime;
    out += FormatTagTime(e.value, 0);
    out += kQuality;
    out += FormatTagQuality(e.value);
    out += kValue;
    out += FormatTagValue(e.value);
    out += ' ';
    out += FieldText(e.units);
    out += '\n';
  }
  return true;
}

// ---- compiling -------------------------------------------------------------

CXE_TokenExp::CXE_TokenExp() { m_program.Reserve(32); }

CXE_TokenExp::~CXE_TokenExp() = default;

void CXE_TokenExp::Clear() {
  m_program.Clear();
  m_consts.clear();
  m_refs.clear();
  m_calls.clear();
  m_firstCallAt.clear();
  m_literals.clear();
  m_stack.clear();
  m_buffers.clear();
  m_bufferOf.clear();
}

// The picture language on the expression core: number words, "quoted"
// strings, the TV/LV/TVV/LVV references (an operand slot each) and the
// function calls, whose argument texts are compiled as expressions of their
// own into the same list, ahead of the call.
class CXE_TokenExp::Operands final : public IExprOperands {
 public:
  Operands(CXE_TokenExp& exp, int depth) : exp_(exp), depth_(depth) {}

  int Word(std::string_view w) override {
    Const k{ExpValue::kInt, 0, 0.0, 0, 0};
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
      uint32_t u = 0;
      size_t n = 0;
      for (size_t p = w.size(); p-- > 2; ++n) {
        const int d = ExprHexDigit(w[p]);
        if (d < 0) return kExpSyntax;
        u += static_cast<uint32_t>(d) << (4 * (n % 8));
      }
      k.i = static_cast<int32_t>(u);
    } else {
      size_t dots = 0;
      for (char c : w) {
        if (c == '.') {
          ++dots;
        } else if (c < '0' || c > '9') {
          return kExpSyntax;
        }
      }
      if (w.empty() || dots > 1) return kExpSyntax;
      if (dots == 1) {
        k.type = ExpValue::kDouble;
        k.d = w.size() == 1 ? 0.0 : LeadingDouble(w);
      } else {
        k.i = LeadingInt(w);  // beyond 32 bits: the low 32 bits
      }
    }
    AddConst(k);
    return kExpOk;
  }
  // Calls 0..3 are the reference kinds, kFunctionCall + n function n.
  int CallOf(std::string_view name) override {
    for (int k = 0; k < 4; ++k)
      if (WordIs(name, kReferenceKinds[k])) return k;
    const int fn = FunctionByName(name);
    return fn == kFnNull ? kExprNoCall : kFunctionCall + fn;
  }
  int Call(int call, std::string_view argument, int& /*stack_op*/) override {
    if (call >= kFunctionCall) return exp_.ParseCall(call - kFunctionCall, argument, depth_ + 1);
    Ref ref{call, {}};
    // Keeps the first 79 bytes of the name.
    std::memcpy(ref.name, argument.data(), argument.size() < sizeof ref.name - 1 ? argument.size() : sizeof ref.name - 1);
    exp_.m_program.Slot(static_cast<uint32_t>(exp_.m_refs.size()));
    exp_.m_refs.push_back(ref);
    return kExpOk;
  }
  int EmptyArgument(int call) override { return call < kFunctionCall ? kExpEmptyTag : kExpArguments; }
  int String(std::string_view literal) override {
    literal = literal.substr(0, kMaxText);
    Const k{ExpValue::kString, 0, 0.0, static_cast<uint32_t>(exp_.m_literals.size()),
            static_cast<uint32_t>(literal.size())};
    exp_.m_literals.append(literal);
    AddConst(k);
    return kExpOk;
  }
  int Operator(int op) override {
    const int mine = MapOperator(op);
    if (mine < 0) return kExpOperator;
    exp_.m_program.Op(mine, IsUnary(mine) ? 1 : 2);
    return kExpOk;
  }
  bool IsOperatorChar(char c) override { return IsPictureOperatorChar(c); }

 private:
  enum { kFunctionCall = 16 };

  void AddConst(const Const& k) {
    exp_.m_program.Const(static_cast<uint32_t>(exp_.m_consts.size()));
    exp_.m_consts.push_back(k);
  }

  CXE_TokenExp& exp_;
  int depth_;  // how many function calls this expression is an argument of
};

int CXE_TokenExp::Parse(std::string_view text) {
  Clear();
  int rc;
  try {
    rc = ParseText(text, 0);
    if (rc == kExpOk) {
      // Which calls start where: the outermost first, each with the next
      // one nested in it at the same place.
      m_firstCallAt.assign(m_program.Size(), -1);
      std::vector<int> last(m_program.Size(), -1);
      for (size_t c = 0; c < m_calls.size(); ++c) {
        const uint32_t at = m_calls[c].argStart;
        if (m_firstCallAt[at] < 0) {
          m_firstCallAt[at] = static_cast<int>(c);
        } else {
          m_calls[static_cast<size_t>(last[at])].nextSameStart = static_cast<int>(c);
        }
        last[at] = static_cast<int>(c);
      }
      m_stack.assign(m_program.MaxDepth(), ExpRunValue{});
      PlaceBuffers();
    }
  } catch (const std::bad_alloc&) {
    rc = kExpSyntax;
  }
  if (rc != kExpOk) Clear();
  return rc;
}

int CXE_TokenExp::ParseText(std::string_view text, int depth) {
  if (text.size() > kMaxExprText) return kExpSyntax;
  static constexpr ExprSyntax kSyntax{CoreLevel, static_cast<size_t>(-1), /*cutLongWords=*/false,
                                      /*emptyParens=*/true, ExprQuote::kString};
  Operands operands(*this, depth);
  return ExprToPostfix(text.data(), text.size(), kSyntax, operands);
}

// The argument text is cut at every comma, whatever the parentheses, and
// each piece compiled as an expression of its own.
int CXE_TokenExp::ParseCall(int fn, std::string_view args, int depth) {
  const size_t index = m_calls.size();
  {
    CallSite site;
    site.fn = fn;
    site.textAt = static_cast<uint32_t>(m_literals.size());
    site.textLen = static_cast<uint32_t>(args.size());
    site.argStart = static_cast<uint32_t>(m_program.Size());
    m_literals.append(args);
    m_calls.push_back(std::move(site));
  }
  if (depth > kMaxNesting) return kExpSyntax;
  size_t start = 0;
  for (size_t k = 0; k <= args.size(); ++k) {
    const bool end = k == args.size();
    if (!end && args[k] != ',') continue;
    if (k == start) {
      if (end) break;  // a trailing comma adds nothing
      return kExpArguments;
    }
    if (const int rc = ParseText(args.substr(start, k - start), depth); rc != kExpOk) return rc;
    m_calls[index].argEnds.push_back(static_cast<uint32_t>(m_program.Size()));
    start = k + 1;
  }
  CallSite& site = m_calls[index];
  if (site.argEnds.empty()) return kExpArguments;
  site.callAt = static_cast<uint32_t>(m_program.Size());
  m_program.Call(fn, static_cast<unsigned>(site.argEnds.size()));
  return kExpOk;
}

// Follows what each stack position holds through the list (a number, a
// text, either) and gives a buffer to each position a text may be written
// into: a fetched text, a number made a text beside a text, a join.
void CXE_TokenExp::PlaceBuffers() {
  enum : char { kNumber, kText, kEither };
  const size_t depth = m_program.MaxDepth();
  std::vector<char> holds(depth, kNumber), written(depth, 0);
  size_t top = 0;
  for (const ExprInstr& in : m_program.Code()) {
    switch (in.kind) {
      case ExprInstr::kConst:
        holds[top++] = m_consts[in.index].type == ExpValue::kString ? kText : kNumber;
        break;
      case ExprInstr::kSlot: {
        const int kind = m_refs[in.index].kind;
        const bool text = kind == kRefTVV || kind == kRefLVV;
        if (text) written[top] = 1;
        holds[top++] = text ? kText : kNumber;
        break;
      }
      case ExprInstr::kUnary:
        if (top < 1) return;  // never runs: Evaluate refuses it
        holds[top - 1] = kNumber;
        break;
      case ExprInstr::kBinary: {
        if (top < 2) return;
        --top;
        const char l = holds[top - 1], r = holds[top];
        // The comparisons and + - * / % bring both sides to one type.
        const bool unifies = (in.code >= kOpLess && in.code <= kOpGreaterEq) || in.code >= kOpAdd;
        char result = kNumber;
        if (unifies && (l != kNumber || r != kNumber)) {
          if (l != kText || r != kText) written[top - 1] = written[top] = 1;
          if (in.code == kOpAdd) {
            written[top - 1] = 1;
            result = l == kText || r == kText ? kText : kEither;
          }
        }
        holds[top - 1] = result;
        break;
      }
      default:  // a call: its arguments give way to a number
        if (top < in.index) return;
        top -= in.index;
        holds[top++] = kNumber;
        break;
    }
  }
  m_bufferOf.assign(depth, -1);
  int32_t count = 0;
  for (size_t pos = 0; pos < depth; ++pos)
    if (written[pos]) m_bufferOf[pos] = count++;
  m_buffers.assign(static_cast<size_t>(count) * kMaxText, '\0');
}

int CXE_TokenExp::CallStartingAt(uint32_t at, uint32_t end) const {
  if (at >= m_firstCallAt.size()) return -1;
  int c = m_firstCallAt[at];
  while (c >= 0 && m_calls[static_cast<size_t>(c)].callAt >= end) c = m_calls[static_cast<size_t>(c)].nextSameStart;
  return c;
}

int CXE_TokenExp::Check() const {
  if (m_program.Empty()) return kExpSyntax;
  return CheckRange(0, static_cast<uint32_t>(m_program.Size()));
}

// The check of one (argument) expression, token by token: a call checks its
// number of arguments, then each argument expression.
int CXE_TokenExp::CheckRange(uint32_t begin, uint32_t end) const {
  const std::vector<ExprInstr>& code = m_program.Code();
  size_t depth = 0;
  for (uint32_t i = begin; i < end;) {
    if (const int c = CallStartingAt(i, end); c >= 0) {
      const CallSite& site = m_calls[static_cast<size_t>(c)];
      if (static_cast<int>(site.argEnds.size()) != kFunctions[site.fn].args) return kExpArguments;
      uint32_t from = site.argStart;
      for (uint32_t to : site.argEnds) {
        if (const int rc = CheckRange(from, to); rc != kExpOk) return rc;
        from = to;
      }
      ++depth;
      i = site.callAt + 1;
      continue;
    }
    const ExprInstr& in = code[i++];
    if (in.kind != ExprInstr::kUnary && in.kind != ExprInstr::kBinary) {
      ++depth;
      continue;
    }
    if (depth < in.Arity()) return kExpArguments;
    depth -= in.Arity() - 1u;
  }
  return depth == 1 ? kExpOk : kExpSyntax;
}

std::string CXE_TokenExp::DescribeInstr(const ExprInstr& in) const {
  switch (in.kind) {
    case ExprInstr::kConst: {
      const Const& k = m_consts[in.index];
      if (k.type == ExpValue::kString) return "\"" + m_literals.substr(k.at, k.len) + "\"";
      return k.type == ExpValue::kDouble ? FormatDoubleG(k.d) : FormatInt(k.i);
    }
    case ExprInstr::kSlot: {
      static const char* const kinds[] = {"TV", "LV", "TVV", "LVV"};
      const Ref& r = m_refs[in.index];
      return std::string(kinds[r.kind & 3]) + "(" + r.name + ")";
    }
    default: {
      const char* sym = OperatorSymbol(in.code);
      return sym ? sym : "?";
    }
  }
}

std::string CXE_TokenExp::Describe() const {
  std::string s;
  const uint32_t end = static_cast<uint32_t>(m_program.Size());
  for (uint32_t i = 0; i < end;) {
    if (!s.empty()) s += ' ';
    if (const int c = CallStartingAt(i, end); c >= 0) {
      const CallSite& site = m_calls[static_cast<size_t>(c)];
      s += std::string(kFunctions[site.fn].name) + "(" + m_literals.substr(site.textAt, site.textLen) + ")";
      i = site.callAt + 1;
      continue;
    }
    s += DescribeInstr(m_program.Code()[i++]);
  }
  return s;
}

size_t CXE_TokenExp::TokenCount() const {
  size_t n = 0;
  const uint32_t end = static_cast<uint32_t>(m_program.Size());
  for (uint32_t i = 0; i < end; ++n) {
    const int c = CallStartingAt(i, end);
    i = c >= 0 ? m_calls[static_cast<size_t>(c)].callAt + 1 : i + 1;
  }
  return n;
}

// ---- evaluating ------------------------------------------------------------

// The picture language's hooks for one evaluation.
class CXE_TokenExp::Run {
 public:
  Run(CXE_TokenExp& exp, HWND host, HWND view, TagTipList* tips)
      : exp_(exp), buffers_(exp.m_buffers.data()), bufferOf_(exp.m_bufferOf.data()), host_(host), view_(view),
        tips_(tips) {}

  int Const(uint32_t index, ExpRunValue& out) {
    const CXE_TokenExp::Const& k = exp_.m_consts[index];
    out.type = k.type;
    out.i = k.i;
    out.d = k.d;
    out.s = k.type == ExpValue::kString ? exp_.m_literals.data() + k.at : nullptr;
    out.len = k.len;
    return kExpOk;
  }

  int Slot(uint32_t index, ExpRunValue& out, size_t pos) {
    if (host_ == 0) return kExpNoCallback;
    const Ref& ref = exp_.m_refs[index];
    out = ExpRunValue{};
    switch (ref.kind) {
      case kRefTV: {
        CBaseVal v{};
        if (CHostLink(view_).GetTagVal(ref.name, &v) != 0) return kExpTagValue;
        FromBaseVal(v, out);
        if (tips_ != nullptr) {
          t_qeltag def{};
          CopyField(def.name, ref.name);
          if (CHostLink(host_).TagGetAttr(&def) == 0) {
            TagTipInfo info{};
            CopyField(info.name, def.name);
            CopyField(info.description, def.description);
            CopyField(info.units, def.unit);
            info.value = v;
            info.value.reserved2 = 0;
            tips_->Add(info);
          }
        }
        return kExpOk;
      }
      case kRefLV: {
        CBaseVal v{};
        if (CHostLink(host_).ReadLocalVal(ref.name, &v) != 0 || v.status != 0) return kExpTagValue;
        FromBaseVal(v, out);
        return kExpOk;
      }
      default: {
        CVarVal v{};
        int rc;
        if (ref.kind == kRefTVV) {
          rc = CHostLink(view_).GetTagVarVal(ref.name, &v);
        } else {
          rc = CHostLink(host_).ReadLocalVar(ref.name, &v);
          if (rc == 0 && v.reserved[0] != 0) rc = 1;  // the status byte
        }
        if (rc != 0) return kExpTagValue;
        const char* data = reinterpret_cast<const char*>(v.data);
        size_t len = FieldLen(data, sizeof v.data);
        if (len > kMaxText) len = kMaxText;
        char* buf = Buffers{buffers_, bufferOf_}.At(pos);
        std::memcpy(buf, data, len);
        SetText(out, buf, len);
        return kExpOk;
      }
    }
  }

  int Unary(int op, ExpRunValue& x) { return hmiexpr::Unary(op, x); }
  int Binary(int op, ExpRunValue& l, ExpRunValue& r, size_t pos) {
    return hmiexpr::Binary(op, l, r, pos, Buffers{buffers_, bufferOf_});
  }

  int Call(int fn, ExpRunValue* args, unsigned /*arity: checked at compile time*/, size_t /*pos*/) {
    ExpRunValue out;
    if (const int rc = Function(fn, args, out); rc != kExpOk) return rc;
    args[0] = out;
    return kExpOk;
  }

 private:
  CXE_TokenExp& exp_;
  char* buffers_;           // see Buffers
  const int32_t* bufferOf_;
  HWND host_;
  HWND view_;
  TagTipList* tips_;
};

int CXE_TokenExp::Evaluate(ExpValue& out, HWND hostWindow, HWND viewWindow, TagTipList* tips) {
  // Only a checked list leaves exactly one value.
  if (m_program.Empty() || m_program.Underflowed() || m_program.Depth() != 1) return kExpSyntax;
  Run run(*this, hostWindow, viewWindow, tips);
  if (const int rc = ExprRun(m_program, m_stack.data(), run); rc != kExpOk) return rc;
  const ExpRunValue& r = m_stack[0];
  try {
    if (r.type == ExpValue::kString) {
      out.s.assign(r.s, r.len);
    } else {
      out.s.clear();
    }
  } catch (const std::bad_alloc&) {
    return kExpSyntax;
  }
  out.type = r.type;
  out.i = r.i;
  out.d = r.d;
  return kExpOk;
}

// ---- binding ---------------------------------------------------------------

int ExpBinding::SetText(std::string_view t) {
  if (const int rc = exp.Parse(t); rc != kExpOk) return rc;
  text.assign(t);
  const int rc = exp.Check();
  if (rc != kExpOk) exp.Clear();
  return rc;
}

int ExpBinding::Evaluate(ExpValue& out, HWND hostWindow, HWND viewWindow, TagTipList* tips) {
  return exp.Evaluate(out, hostWindow, viewWindow, tips);
}

}  // namespace hmiexpr
