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

// A fetched value in the engine's number types.
void FromBaseVal(const CBaseVal& v, ExpValue& out) {
  switch (v.type) {
    case VT_FLOAT32: out.SetDouble(v.value.f32); break;
    case VT_FLOAT64: out.SetDouble(v.value.f64); break;
    case VT_DIGITAL:
    case VT_INT32: out.SetInt(v.value.i32); break;
    case VT_INT64: out.SetInt(static_cast<int32_t>(static_cast<uint32_t>(v.value.i64))); break;
    default: out.SetInt(0); break;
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

// Brings both operands to the higher of their two types.
void Unify(ExpValue& l, ExpValue& r) {
  if (l.type == r.type) return;
  const uint8_t t = l.type > r.type ? l.type : r.type;
  ExpValue& low = l.type < t ? l : r;
  if (t == ExpValue::kDouble) {
    low.SetDouble(low.AsDouble());
  } else {
    low.SetString(low.AsString());
  }
}

bool Truth(const ExpValue& v) {
  if (v.type == ExpValue::kDouble) return v.d != 0.0 || std::isnan(v.d);
  if (v.type == ExpValue::kString) return true;
  return v.i != 0;
}

int Compare(int op, const ExpValue& l, const ExpValue& r) {
  if (l.type == ExpValue::kString) {
    const int c = l.s.compare(r.s);  // unsigned bytes, a prefix first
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

// Applies a two-operand operator; the result replaces l.
int Binary(int op, ExpValue& l, ExpValue& r) {
  switch (op) {
    case kOpOr: l.SetInt(Truth(l) || Truth(r)); return kExpOk;
    case kOpAnd: l.SetInt(Truth(l) && Truth(r)); return kExpOk;
    case kOpBitOr: l.SetInt(l.AsInt() | r.AsInt()); return kExpOk;
    case kOpBitXor: l.SetInt(l.AsInt() ^ r.AsInt()); return kExpOk;
    case kOpBitAnd: l.SetInt(l.AsInt() & r.AsInt()); return kExpOk;
    case kOpShl:
      l.SetInt(static_cast<int32_t>(static_cast<uint32_t>(l.AsInt()) << (r.AsInt() & 31)));
      return kExpOk;
    case kOpShr:
      l.SetInt(static_cast<int32_t>(static_cast<uint32_t>(l.AsInt()) >> (r.AsInt() & 31)));
      return kExpOk;
    default: break;
  }
  Unify(l, r);
  switch (op) {
    case kOpLess:
    case kOpLessEq:
    case kOpGreater:
    case kOpGreaterEq: l.SetInt(Compare(op, l, r)); return kExpOk;
    case kOpAdd:
      if (l.type == ExpValue::kString) {
        if (l.s.size() < kMaxText) l.s.append(r.s, 0, kMaxText - l.s.size());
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

int Unary(int op, ExpValue& v) {
  if (op == kOpNot) {
    v.SetInt(~v.AsInt());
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

// ---- tokens --------------------------------------------------------------

int CXE_Token::Evaluate(ExpValue&, TagTipList*, bool) { return kExpSyntax; }

std::string CXE_TokenCal::Describe() const {
  const char* s = OperatorSymbol(op_);
  return s ? s : "?";
}

int CXE_TokenVal::Evaluate(ExpValue& out, TagTipList*, bool) {
  out = value;
  return kExpOk;
}

int CXE_TokenVal::Parse(std::string_view w) {
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    uint32_t u = 0;
    size_t k = 0;
    for (size_t p = w.size(); p-- > 2; ++k) {
      const int d = ExprHexDigit(w[p]);
      if (d < 0) return kExpSyntax;
      u += static_cast<uint32_t>(d) << (4 * (k % 8));
    }
    value.SetInt(static_cast<int32_t>(u));
    return kExpOk;
  }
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
    value.SetDouble(w.size() == 1 ? 0.0 : LeadingDouble(w));
  } else {
    value.SetInt(LeadingInt(w));  // beyond 32 bits: the low 32 bits
  }
  return kExpOk;
}

std::string CXE_TokenVal::Describe() const {
  return value.type == ExpValue::kString ? "\"" + value.s + "\"" : value.Format();
}

int CXE_TokenVar::Parse(std::string_view name) {
  std::memset(name_, 0, sizeof name_);
  std::memcpy(name_, name.data(), name.size() < sizeof name_ - 1 ? name.size() : sizeof name_ - 1);
  return kExpOk;
}

int CXE_TokenVar::Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) {
  if (checkOnly) return kExpOk;
  if (host_ == 0) return kExpNoCallback;
  switch (kind_) {
    case kTV: {
      CBaseVal v{};
      if (CHostLink(view_).GetTagVal(name_, &v) != 0) return kExpTagValue;
      FromBaseVal(v, out);
      if (tips != nullptr) {
        t_qeltag def{};
        CopyField(def.name, name_);
        if (CHostLink(host_).TagGetAttr(&def) == 0) {
          TagTipInfo info{};
          CopyField(info.name, def.name);
          CopyField(info.description, def.description);
          CopyField(info.units, def.unit);
          info.value = v;
          info.value.reserved2 = 0;
          tips->Add(info);
        }
      }
      return kExpOk;
    }
    case kLV: {
      CBaseVal v{};
      if (CHostLink(host_).ReadLocalVal(name_, &v) != 0 || v.status != 0) return kExpTagValue;
      FromBaseVal(v, out);
      return kExpOk;
    }
    default: {
      CVarVal v{};
      int rc;
      if (kind_ == kTVV) {
        rc = CHostLink(view_).GetTagVarVal(name_, &v);
      } else {
        rc = CHostLink(host_).ReadLocalVar(name_, &v);
        if (rc == 0 && v.reserved[0] != 0) rc = 1;  // the status byte
      }
      if (rc != 0) return kExpTagValue;
      const char* data = reinterpret_cast<const char*>(v.data);
      out.SetString(std::string_view(data, FieldLen(data, sizeof v.data)));
      return kExpOk;
    }
  }
}

std::string CXE_TokenVar::Describe() const {
  static const char* const kinds[] = {"TV", "LV", "TVV", "LVV"};
  return std::string(kinds[kind_ & 3]) + "(" + name_ + ")";
}

CXE_TokenFun::CXE_TokenFun(int fn, int depth) : fn_(fn), depth_(depth) { args_.reserve(16); }

CXE_TokenFun::~CXE_TokenFun() = default;

int CXE_TokenFun::Parse(std::string_view text) {
  text_.assign(text);
  args_.clear();
  if (depth_ > kMaxNesting) return kExpSyntax;
  size_t start = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    const bool end = k == text.size();
    if (!end && text[k] != ',') continue;
    if (k == start) {
      if (end) break;  // a trailing comma adds nothing
      return kExpArguments;
    }
    auto arg = std::make_unique<CXE_TokenExp>(depth_);
    if (const int rc = arg->Parse(text.substr(start, k - start)); rc != kExpOk) return rc;
    args_.push_back(std::move(arg));
    start = k + 1;
  }
  return args_.empty() ? kExpArguments : kExpOk;
}

void CXE_TokenFun::SetWindows(HWND hostWindow, HWND viewWindow) {
  CXE_Token::SetWindows(hostWindow, viewWindow);
  for (auto& a : args_) a->SetWindows(hostWindow, viewWindow);
}

int CXE_TokenFun::Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) {
  if (fn_ <= kFnNull || fn_ >= kFnCount) return kExpFunction;
  if (static_cast<int>(args_.size()) != kFunctions[fn_].args) return kExpArguments;
  ExpValue a[2];
  for (size_t k = 0; k < args_.size(); ++k)
    if (const int rc = args_[k]->Evaluate(a[k], tips, checkOnly); rc != kExpOk) return rc;
  if (checkOnly) return kExpOk;
  const double x = a[0].AsDouble();
  switch (fn_) {
    case kFnAbs:
    case kFnLabs: out.SetInt(WrapAbs(a[0].AsInt())); return kExpOk;
    case kFnAtof:
    case kFnAtoi:
      if (a[0].type != ExpValue::kString) return kExpArguments;
      if (fn_ == kFnAtof) {
        out.SetDouble(LeadingDouble(a[0].s));
      } else {
        out.SetInt(LeadingInt(a[0].s));
      }
      return kExpOk;
    case kFnAcos: out.SetDouble(std::acos(x)); break;
    case kFnAsin: out.SetDouble(std::asin(x)); break;
    case kFnAtan: out.SetDouble(std::atan(x)); break;
    case kFnCos: out.SetDouble(std::cos(x)); break;
    case kFnExp: out.SetDouble(std::exp(x)); break;
    case kFnFabs: out.SetDouble(std::fabs(x)); break;
    case kFnFmod: out.SetDouble(std::fmod(x, a[1].AsDouble())); break;
    case kFnLog: out.SetDouble(std::log(x)); break;
    case kFnLog10: out.SetDouble(std::log10(x)); break;
    case kFnPow: out.SetDouble(std::pow(x, a[1].AsDouble())); break;
    case kFnSin: out.SetDouble(std::sin(x)); break;
    case kFnTan: out.SetDouble(std::tan(x)); break;
    case kFnSqrt: out.SetDouble(std::sqrt(x)); break;
    case kFnCeil: out.SetDouble(std::ceil(x)); break;
    default: out.SetDouble(std::floor(x)); break;
  }
  return kExpOk;
}

std::string CXE_TokenFun::Describe() const {
  const char* name = fn_ > kFnNull && fn_ < kFnCount ? kFunctions[fn_].name : "?";
  return std::string(name) + "(" + text_ + ")";
}

// ---- expressions -----------------------------------------------------------

CXE_TokenExp::CXE_TokenExp(int depth) : depth_(depth) { tokens_.reserve(32); }

CXE_TokenExp::~CXE_TokenExp() = default;

void CXE_TokenExp::SetWindows(HWND hostWindow, HWND viewWindow) {
  CXE_Token::SetWindows(hostWindow, viewWindow);
  for (auto& t : tokens_) t->SetWindows(hostWindow, viewWindow);
}

std::string CXE_TokenExp::Describe() const {
  std::string s;
  for (const auto& t : tokens_) {
    if (!s.empty()) s += ' ';
    s += t->Describe();
  }
  return s;
}

int CXE_TokenExp::Parse(std::string_view text) {
  tokens_.clear();
  int rc;
  try {
    rc = text.size() > kMaxExprText ? kExpSyntax : ParseText(text);
  } catch (const std::bad_alloc&) {
    rc = kExpSyntax;
  }
  if (rc != kExpOk) tokens_.clear();
  return rc;
}

int CXE_TokenExp::ParseText(std::string_view text) {
  // The picture language on the expression core: number words, "quoted"
  // strings, the TV/LV/TVV/LVV references and the function calls, whose
  // argument texts are parsed as expressions of their own.
  class Operands final : public IExprOperands {
   public:
    explicit Operands(CXE_TokenExp& exp) : exp_(exp) {}

    int Word(std::string_view word) override {
      auto v = std::make_unique<CXE_TokenVal>();
      if (v->Parse(word) != kExpOk) return kExpSyntax;
      exp_.tokens_.push_back(std::move(v));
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
      std::unique_ptr<CXE_Token> t;
      if (call < kFunctionCall) {
        t = std::make_unique<CXE_TokenVar>(call);
      } else {
        t = std::make_unique<CXE_TokenFun>(call - kFunctionCall, exp_.depth_ + 1);
      }
      if (const int rc = t->Parse(argument); rc != kExpOk) return rc;
      exp_.tokens_.push_back(std::move(t));
      return kExpOk;
    }
    int EmptyArgument(int call) override { return call < kFunctionCall ? kExpEmptyTag : kExpArguments; }
    int String(std::string_view literal) override {
      auto v = std::make_unique<CXE_TokenVal>();
      v->value.SetString(literal);
      exp_.tokens_.push_back(std::move(v));
      return kExpOk;
    }
    int Operator(int op) override {
      const int mine = MapOperator(op);
      if (mine < 0) return kExpOperator;
      exp_.tokens_.push_back(std::make_unique<CXE_TokenCal>(mine));
      return kExpOk;
    }
    bool IsOperatorChar(char c) override { return IsPictureOperatorChar(c); }

   private:
    enum { kFunctionCall = 16 };
    CXE_TokenExp& exp_;
  };

  static constexpr ExprSyntax kSyntax{CoreLevel, static_cast<size_t>(-1), /*cutLongWords=*/false,
                                      /*emptyParens=*/true, ExprQuote::kString};
  Operands operands(*this);
  return ExprToPostfix(text.data(), text.size(), kSyntax, operands);
}

int CXE_TokenExp::Check() {
  size_t depth = 0;
  ExpValue scratch;
  for (auto& t : tokens_) {
    const int cls = t->GetClass();
    if (cls == kLG) return kExpSyntax;
    if (cls == kCal) {
      const int op = t->GetOperator();
      if (op < 0 || op >= kOpCount) return kExpSyntax;
      const size_t need = IsUnary(op) ? 1 : 2;
      if (depth < need) return kExpArguments;
      depth -= need - 1;
      continue;
    }
    if (const int rc = t->Evaluate(scratch, nullptr, true); rc != kExpOk) return rc;
    ++depth;
  }
  return depth == 1 ? kExpOk : kExpSyntax;
}

int CXE_TokenExp::Run(ExpValue& out, TagTipList* tips) {
  stack_.clear();
  for (auto& t : tokens_) {
    const int cls = t->GetClass();
    if (cls == kLG) return kExpSyntax;
    if (cls != kCal) {
      stack_.emplace_back();
      if (const int rc = t->Evaluate(stack_.back(), tips, false); rc != kExpOk) return rc;
      continue;
    }
    const int op = t->GetOperator();
    if (op < 0 || op >= kOpCount) return kExpOperator;
    if (IsUnary(op)) {
      if (stack_.empty()) return kExpArguments;
      if (const int rc = Unary(op, stack_.back()); rc != kExpOk) return rc;
      continue;
    }
    if (stack_.size() < 2) return kExpArguments;
    ExpValue& r = stack_.back();
    ExpValue& l = stack_[stack_.size() - 2];
    if (const int rc = Binary(op, l, r); rc != kExpOk) return rc;
    stack_.pop_back();
  }
  if (stack_.size() != 1) return kExpSyntax;
  out = std::move(stack_.back());
  stack_.clear();
  return kExpOk;
}

int CXE_TokenExp::Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) {
  try {
    return checkOnly ? Check() : Run(out, tips);
  } catch (const std::bad_alloc&) {
    return kExpSyntax;
  }
}

// ---- binding ---------------------------------------------------------------

int ExpBinding::SetText(std::string_view t) {
  if (const int rc = exp.Parse(t); rc != kExpOk) return rc;
  text.assign(t);
  ExpValue scratch;
  const int rc = exp.Evaluate(scratch, nullptr, true);
  if (rc != kExpOk) exp.Clear();
  return rc;
}

int ExpBinding::Evaluate(ExpValue& out, HWND hostWindow, HWND viewWindow, TagTipList* tips) {
  exp.SetWindows(hostWindow, viewWindow);
  return exp.Evaluate(out, tips, false);
}

}  // namespace hmiexpr
