// The value expressions of picture actions: tag references ("TV", "LV",
// "TVV", "LVV" followed by a name in parentheses), number and string
// literals, 18 operators and 19 numeric functions. A text is parsed once
// into a postfix token list when the picture goes live and evaluated on
// every run of its action; tag values are fetched at evaluation time from
// the view window (database tags) and the host window (local values).
//
// Operators of equal precedence group from the left (8 - 2 + 1 is 7); a
// prefix operator pops nothing (- -1 is 1). Integer arithmetic wraps in 32
// bits; an integer division or remainder by 0, and INT32_MIN / -1, fail
// with code 1. Doubles become integers cut toward zero and saturated (NaN
// gives 0). Function calls parse their argument texts recursively: nesting
// is bounded at kMaxNesting calls and a text at kMaxText bytes, both
// failing with code 1 beyond.
//
// The server has an expression engine of its own under the same class
// names; this one lives in its own namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/value_records.h"
#include "platform/core/win_types.h"

namespace hmiexpr {

enum ExpErrorCode : int {
  kExpOk = 0,
  kExpSyntax = 1,
  kExpParen = 2,
  kExpOperator = 3,
  kExpFunction = 4,
  kExpArguments = 5,
  kExpEmptyTag = 6,
  kExpQuote = 7,
  kExpNoCallback = 8,
  kExpTagValue = 9,
};

// The GBK text of a code; null above 9 (and below 0).
const char* CXE_GetErrorText(int code);

// Operator codes; precedence 0 binds loosest.
enum ExpOperator : int {
  kOpOr = 0, kOpAnd, kOpBitOr, kOpBitXor, kOpBitAnd, kOpLess, kOpLessEq, kOpGreater,
  kOpGreaterEq, kOpShl, kOpShr, kOpAdd, kOpSub, kOpMul, kOpDiv, kOpMod, kOpNeg, kOpNot,
  kOpCount
};
int OperatorPrecedence(int op);
const char* OperatorSymbol(int op);

// Function numbers; 0 names no function.
enum ExpFunction : int {
  kFnNull = 0, kFnAbs, kFnAcos, kFnAsin, kFnAtan, kFnCos, kFnExp, kFnFabs, kFnFmod, kFnLabs,
  kFnLog, kFnLog10, kFnPow, kFnSin, kFnTan, kFnSqrt, kFnCeil, kFnFloor, kFnAtof, kFnAtoi,
  kFnCount
};
// The function of a name in any letter case, or 0.
int FunctionByName(std::string_view name);

inline constexpr size_t kMaxText = 1000;  // bytes of a string value
inline constexpr int kMaxNesting = 64;    // function calls inside calls
inline constexpr size_t kMaxExprText = 64 * 1024;

struct ExpValue {
  static constexpr uint8_t kInt = 0;
  static constexpr uint8_t kDouble = 1;
  static constexpr uint8_t kString = 2;

  uint8_t type = kInt;
  int32_t i = 0;
  double d = 0.0;
  std::string s;  // at most kMaxText bytes

  static ExpValue Int(int32_t v) { ExpValue e; e.i = v; return e; }
  static ExpValue Double(double v) { ExpValue e; e.type = kDouble; e.d = v; return e; }
  static ExpValue String(std::string_view v);

  void SetInt(int32_t v) { type = kInt; i = v; s.clear(); }
  void SetDouble(double v) { type = kDouble; d = v; s.clear(); }
  // Keeps the first kMaxText bytes.
  void SetString(std::string_view v);
  void Clear() { SetInt(0); }

  // Conversions by the engine's rules (the value itself is not changed).
  int32_t AsInt() const;
  double AsDouble() const;
  std::string AsString() const;

  // "%d", "%G" or the text.
  std::string Format() const;
};

// One database tag met by a "TV" reference: the definition's texts (each
// may fill its field without a NUL) and the value as fetched.
struct TagTipInfo {
  char name[80];
  char description[80];
  char units[16];
  CBaseVal value;  // reserved2 always 0
};
static_assert(sizeof(TagTipInfo) == 200);

class TagTipList {
 public:
  static constexpr int kMax = 6;
  // Nothing when kMax entries are held or one of the same name is.
  void Add(const TagTipInfo& info);
  int Count() const { return count_; }
  const TagTipInfo& At(int i) const { return entries_[i]; }
  // False, out untouched, when empty; else appends each entry's lines.
  bool Format(std::string& out) const;

 private:
  TagTipInfo entries_[kMax] = {};
  int count_ = 0;
};

class CXE_TokenExp;

class CXE_Token {
 public:
  enum Class { kCal = 0, kVal = 1, kVar = 2, kFun = 3, kExp = 4, kLG = 5 };

  virtual ~CXE_Token() = default;
  // The operator code, the function number, or -1.
  virtual int GetOperator() const { return -1; }
  virtual int GetClass() const = 0;
  virtual int Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly);
  virtual int Parse(std::string_view /*text*/) { return kExpOk; }
  virtual void SetWindows(HWND hostWindow, HWND viewWindow) {
    host_ = hostWindow;
    view_ = viewWindow;
  }
  virtual std::string Describe() const = 0;

  ExpValue value;

 protected:
  HWND host_ = 0;
  HWND view_ = 0;
};

class CXE_TokenCal : public CXE_Token {
 public:
  explicit CXE_TokenCal(int op) : op_(op) {}
  int GetOperator() const override { return op_; }
  int GetClass() const override { return kCal; }
  std::string Describe() const override;

 private:
  int op_;
};

class CXE_TokenLG : public CXE_Token {
 public:
  int GetClass() const override { return kLG; }
  std::string Describe() const override { return "("; }
};

class CXE_TokenVal : public CXE_Token {
 public:
  int GetClass() const override { return kVal; }
  int Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) override;
  // A number word: decimal digits with at most one point, or 0x and hex.
  int Parse(std::string_view word) override;
  std::string Describe() const override;
};

class CXE_TokenVar : public CXE_Token {
 public:
  enum Kind { kTV = 0, kLV = 1, kTVV = 2, kLVV = 3 };
  explicit CXE_TokenVar(int kind) : kind_(kind) {}
  int GetClass() const override { return kVar; }
  int Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) override;
  // Keeps the first 79 bytes of the name.
  int Parse(std::string_view name) override;
  std::string Describe() const override;
  int Kind() const { return kind_; }
  const char* Name() const { return name_; }

 private:
  int kind_;
  char name_[80] = {};
};

class CXE_TokenFun : public CXE_Token {
 public:
  CXE_TokenFun(int fn, int depth);
  ~CXE_TokenFun() override;
  int GetOperator() const override { return fn_; }
  int GetClass() const override { return kFun; }
  int Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) override;
  // Cuts the argument text at every comma and parses each piece.
  int Parse(std::string_view args) override;
  void SetWindows(HWND hostWindow, HWND viewWindow) override;
  std::string Describe() const override;
  size_t ArgCount() const { return args_.size(); }

 private:
  int fn_;
  int depth_;  // nesting of the argument expressions
  std::string text_;
  std::vector<std::unique_ptr<CXE_TokenExp>> args_;
};

// The token list of an expression, in postfix order (owns its tokens).
using CXE_TokenSta = std::vector<std::unique_ptr<CXE_Token>>;
// The evaluator's value stack.
using CXE_ValSta = std::vector<ExpValue>;

class CXE_TokenExp : public CXE_Token {
 public:
  // depth: how many function calls this expression is an argument of.
  explicit CXE_TokenExp(int depth = 0);
  ~CXE_TokenExp() override;
  int GetClass() const override { return kExp; }
  // With checkOnly the structure check, else the evaluation.
  int Evaluate(ExpValue& out, TagTipList* tips, bool checkOnly) override;
  int Parse(std::string_view text) override;
  void SetWindows(HWND hostWindow, HWND viewWindow) override;
  std::string Describe() const override;
  size_t TokenCount() const { return tokens_.size(); }
  void Clear() { tokens_.clear(); }

 private:
  int ParseText(std::string_view text);
  int Check();
  int Run(ExpValue& out, TagTipList* tips);

  int depth_;
  CXE_TokenSta tokens_;
  CXE_ValSta stack_;  // kept between runs so evaluating allocates little
};

// What an action keeps for its expression.
class ExpBinding {
 public:
  bool valid = false;  // set by the owner from SetText's result
  std::string text;
  CXE_TokenExp exp;

  // Parses and checks. A parse error empties the tokens and leaves the text
  // as it was; otherwise the text is kept and the check's result returned
  // (the tokens emptied when it fails).
  int SetText(std::string_view t);
  // tips may be null.
  int Evaluate(ExpValue& out, HWND hostWindow, HWND viewWindow, TagTipList* tips);
};

}  // namespace hmiexpr
