// The expression core run as one table over the four dialects the suite's
// languages use: the history-query filter (the defaults), the SOE filter
// (cut long words, "()" passed over), the picture values (string literals,
// no '=' or '!' operators) and the acquisition formulas (blanks kept in
// words, single & and |, TV(...) joined to its word, loose parentheses, a
// bounded operator stack). Each case gives the postfix the core hands its
// language, or the code it stops with.
#include "expr/expr_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace expr_core_test {

enum Dialect { kFilter, kSoe, kPicture, kFormula };

const char* OpName(int op) {
  static const char* const kNames[] = {"||", "&&", "|", "^", "&", "==", "!=", "<",   "<=",  ">",
                                       ">=", "<<", ">>", "+", "-", "*", "/",  "%", "neg", "~"};
  return op >= 0 && op < 20 ? kNames[op] : "?";
}

// Levels of the filter languages (and, in another numbering, the pictures').
int FilterLevel(int op) {
  static const int kLevels[21] = {0, 1, 2, 3, 4, 5, 5, 6, 6, 6, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10};
  return op >= 0 && op <= 20 ? kLevels[op] : 0;
}

int FormulaLevel(int op) {
  switch (op) {
    case CXE_OP_BAND: case CXE_OP_BOR: return 1;
    case CXE_OP_SHL: case CXE_OP_SHR: return 2;
    case CXE_OP_ADD: case CXE_OP_SUB: return 3;
    default: return 4;
  }
}

// Writes what the core hands over as blank-separated entries: words as they
// are, calls as name#n[argument], strings in single quotes, operators by
// name. A word "bad" is refused with code 42.
class Recorder final : public IExprOperands {
 public:
  explicit Recorder(Dialect d) : d_(d) {}
  std::string out;

  int Word(std::string_view w) override {
    if (w == "bad") return 42;
    Add("<" + std::string(w) + ">");
    return kExprOk;
  }
  int FinalWord(std::string_view w) override {
    if (d_ != kFormula) return Word(w);
    Add("<" + std::string(w) + ">.");
    return kExprOk;
  }
  int CallOf(std::string_view name) override {
    const bool tv = name.size() == 2 && (name[0] | 0x20) == 't' && (name[1] | 0x20) == 'v';
    if (d_ == kFormula) return tv ? kExprCallJoinsWord : kExprWordThenGroup;
    if (tv) return 0;
    if (name == "LIKE") return 1;
    return kExprNoCall;
  }
  int Call(int call, std::string_view arg, int& stack_op) override {
    Add("call" + std::to_string(call) + "[" + std::string(arg) + "]");
    if (call == 1) stack_op = CXE_OP_EQ;  // stacked like an operator, as the SOE substring test is
    return kExprOk;
  }
  int EmptyArgument(int call) override { return d_ == kPicture ? 40 + call : kExprEmptyArgument; }
  int String(std::string_view s) override {
    Add("'" + std::string(s) + "'");
    return kExprOk;
  }
  int Operator(int op) override {
    Add(OpName(op));
    return kExprOk;
  }
  bool IsOperatorChar(char c) override {
    switch (d_) {
      case kPicture: return c != '\0' && std::strchr("%&*+-/<>^|~", c) != nullptr;
      case kFormula: return c != '\0' && std::strchr("+-*/%<>&|", c) != nullptr;
      default: return ExprIsOperatorChar(c);
    }
  }
  int ReadOperator(const char* text, size_t len, size_t& i, bool after_operand) override {
    if (d_ != kFormula) return ExprReadOperator(text, len, i, after_operand);
    const char c = text[i];
    if (c == '<' || c == '>') {
      if (i + 1 >= len || text[i + 1] != c) return -1;
      ++i;
      return c == '<' ? CXE_OP_SHL : CXE_OP_SHR;
    }
    if (c == '&') return CXE_OP_BAND;
    if (c == '|') return CXE_OP_BOR;
    return ExprReadOperator(text, len, i, after_operand);
  }

 private:
  void Add(const std::string& s) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  Dialect d_;
};

ExprSyntax SyntaxOf(Dialect d) {
  switch (d) {
    case kFilter: return ExprSyntax{FilterLevel, 8, false, false};
    case kSoe: return ExprSyntax{FilterLevel, 8, true, true};
    case kPicture: return ExprSyntax{FilterLevel, static_cast<size_t>(-1), false, true, ExprQuote::kString};
    default:
      return ExprSyntax{FormulaLevel, static_cast<size_t>(-1), false, true, ExprQuote::kWordChar,
                        /*keepInnerBlanks=*/true, /*closeIsOperand=*/true, /*prefixIsOperand=*/true,
                        /*callToFirstClose=*/true, /*openCallRunsToEnd=*/true, /*looseParens=*/true,
                        /*maxOps=*/4, /*overflowCode=*/9};
  }
}

struct Case {
  Dialect dialect;
  const char* text;
  int code;
  const char* postfix;  // when code is 0
};

const Case kCases[] = {
    // Precedence and grouping, shared by the filter languages.
    {kFilter, "10 - 4 - 3", 0, "<10> <4> - <3> -"},
    {kFilter, "1 + 2 * 3", 0, "<1> <2> <3> * +"},
    {kFilter, "(1 + 2) * 3", 0, "<1> <2> + <3> *"},
    {kFilter, "a || b && c | d ^ e & f", 0, "<a> <b> <c> <d> <e> <f> & ^ | && ||"},
    {kFilter, "a == b < c << d", 0, "<a> <b> <c> <d> << < =="},
    {kFilter, "a != b", 0, "<a> <b> !="},
    {kFilter, "a ! b", 0, "<a> <b> !="},
    {kFilter, "- -a", 0, "<a> neg neg"},
    {kFilter, "~a - 1", 0, "<a> ~ <1> -"},
    {kFilter, "2 -1", 0, "<2> <1> -"},
    {kFilter, "(1) - 2", 0, "<1> <2> -"},
    {kFilter, "1 0", 0, "<10>"},
    {kFilter, " \tv\r\n+ 1", 0, "<v> <1> +"},
    {kFilter, "TV((b) \"c\") + 1", 0, "call0[(b) \"c\"] <1> +"},
    {kFilter, "LIKE(x) && 1", 0, "call1[x] == <1> &&"},
    // Their errors.
    {kFilter, "a = 1", kExprOperator, nullptr},
    {kFilter, "\"a\"", kExprQuote, nullptr},
    {kFilter, "(a", kExprParen, nullptr},
    {kFilter, "a)", kExprParen, nullptr},
    {kFilter, "TV(a", kExprParen, nullptr},
    {kFilter, "TV()", kExprEmptyArgument, nullptr},
    {kFilter, "XY(a)", kExprSyntax, nullptr},
    {kFilter, "() a", kExprSyntax, nullptr},
    {kFilter, "abcdefghi", kExprSyntax, nullptr},
    {kFilter, "TV(abcdefghi)", kExprSyntax, nullptr},
    {kFilter, "1 + bad", 42, nullptr},
    // The SOE filter: long words cut, "()" passed over.
    {kSoe, "abcdefghi + 1", 0, "<abcdefgh> <1> +"},
    {kSoe, "TV(abcdefghi)", 0, "call0[abcdefgh]"},
    {kSoe, "() a", 0, "<a>"},
    {kSoe, "\"a\"", kExprQuote, nullptr},
    // The picture values: strings, '=' and '!' inside words.
    {kPicture, "\"ab\" + \"c\"", 0, "'ab' 'c' +"},
    {kPicture, "\"a\" - 1", 0, "'a' <1> neg"},  // a string does not end an operand
    {kPicture, "1\"x\"2", 0, "'x' <12>"},       // nor a word
    {kPicture, "a==b", 0, "<a==b>"},
    {kPicture, "a!b - 1", 0, "<a!b> <1> -"},
    {kPicture, "8 - 2 + 1", 0, "<8> <2> - <1> +"},
    {kPicture, "1 < 2 << 3", 0, "<1> <2> <3> << <"},
    {kPicture, "\"a", kExprQuote, nullptr},
    {kPicture, "TV()", 40, nullptr},
    {kPicture, "LIKE()", 41, nullptr},
    {kPicture, "()", 0, ""},
    // The acquisition formulas.
    {kFormula, "1 + 2", 0, "<1 > <2>. +"},
    {kFormula, "2*-3", 0, "<2> <3>. neg *"},
    {kFormula, "-CX+1", 0, "<CX> neg <1>. +"},
    {kFormula, "(1+2)*3", 0, "<1> <2> + <3>. *"},
    {kFormula, "1<<4", 0, "<1> <4>. <<"},
    {kFormula, "256>>2|1", 0, "<256> <2> >> <1>. |"},
    {kFormula, "a&b+c", 0, "<a> <b> <c>. + &"},
    {kFormula, "- -1", 0, "neg <1>. -"},  // a negation ends an operand
    {kFormula, "(1)-2", 0, "<1> <2>. -"},
    {kFormula, "TV(A)*2", 0, "<TV(A)> <2>. *"},
    {kFormula, "tv(a(b)c)", 0, "<tv(a(b)c>"},  // the word goes on after the first ')'
    {kFormula, "tv(a(b)c", 0, "<tv(a(b)c>."},
    {kFormula, "TV(A", 0, "<TV(A>."},
    {kFormula, "TV (A)", 0, "<TV > <A>"},
    {kFormula, "f(1)", 0, "<f> <1>"},
    {kFormula, "1)+2", 0, "<1> <2>. +"},
    {kFormula, "((1", 0, "<1>."},
    {kFormula, "a^b\"c", 0, "<a^b\"c>."},
    {kFormula, "1<4", kExprOperator, nullptr},
    {kFormula, "((((1", 0, "<1>."},
    {kFormula, "(((((1", 9, nullptr},
    {kFormula, "1+-(-(2", 9, nullptr},
    {kFormula, "1+(2*(3", 0, "<1> <2> <3>. * +"},
};

TEST(ExprCore, DialectTable) {
  const char* const kDialects[] = {"filter", "soe", "picture", "formula"};
  for (const Case& c : kCases) {
    Recorder rec(c.dialect);
    const ExprSyntax syntax = SyntaxOf(c.dialect);
    const int code = ExprToPostfix(c.text, std::strlen(c.text), syntax, rec);
    SCOPED_TRACE(std::string(kDialects[c.dialect]) + ": " + c.text);
    EXPECT_EQ(code, c.code);
    if (c.code == 0 && code == 0) {
      EXPECT_EQ(rec.out, c.postfix);
    }
  }
}

TEST(ExprCore, Numbers) {
  struct NumCase {
    const char* word;
    bool ok;
    bool isDouble;
    double d;
    int32_t wrapped;
    int32_t saturated;
  } cases[] = {
      {"0", true, false, 0, 0, 0},
      {"2147483647", true, false, 0, 2147483647, 2147483647},
      {"3000000000", true, false, 0, -1294967296, 2147483647},
      {"4294967297", true, false, 0, 1, 2147483647},
      {"0x1F", true, false, 0, 31, 31},
      {"0X1fFFFFFFE", true, false, 0, -1, -1},  // the ninth digit folds onto the lowest
      {"1.5", true, true, 1.5, 0, 0},
      {".5", true, true, 0.5, 0, 0},
      {"5.", true, true, 5.0, 0, 0},
      {"1.2.3", false, false, 0, 0, 0},
      {".", false, false, 0, 0, 0},
      {"0x", false, false, 0, 0, 0},
      {"0xG", false, false, 0, 0, 0},
      {"1e3", false, false, 0, 0, 0},
      {"-1", false, false, 0, 0, 0},
  };
  for (const NumCase& c : cases) {
    ExprNumber n;
    SCOPED_TRACE(c.word);
    ASSERT_EQ(ExprParseNumber(c.word, n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n.isDouble, c.isDouble);
    if (c.isDouble) {
      EXPECT_DOUBLE_EQ(n.d, c.d);
    } else {
      EXPECT_EQ(n.wrapped, c.wrapped);
      EXPECT_EQ(n.saturated, c.saturated);
    }
  }
  EXPECT_TRUE(ExprWordIs("VaL", "val"));
  EXPECT_FALSE(ExprWordIs("va", "val"));
}

TEST(ExprCore, OperatorReader) {
  struct OpCase {
    const char* text;
    bool after_operand;
    int op;
    size_t next;  // i after the read
  } cases[] = {
      {"||", true, CXE_OP_OR, 1},  {"|x", true, CXE_OP_BOR, 0}, {"&&", true, CXE_OP_AND, 1},
      {"&x", true, CXE_OP_BAND, 0}, {"==", true, CXE_OP_EQ, 1}, {"=x", true, -1, 0},
      {"!=", true, CXE_OP_NE, 1},  {"!x", true, CXE_OP_NE, 0},  {"<=", true, CXE_OP_LE, 1},
      {"<<", true, CXE_OP_SHL, 1}, {"<x", true, CXE_OP_LT, 0},  {">=", true, CXE_OP_GE, 1},
      {">>", true, CXE_OP_SHR, 1}, {">", true, CXE_OP_GT, 0},   {"^", true, CXE_OP_XOR, 0},
      {"-", true, CXE_OP_SUB, 0},  {"-", false, CXE_OP_NEG, 0}, {"~", false, CXE_OP_NOT, 0},
      {"%", true, CXE_OP_MOD, 0},
  };
  for (const OpCase& c : cases) {
    size_t i = 0;
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(ExprIsOperatorChar(c.text[0]));
    EXPECT_EQ(ExprReadOperator(c.text, std::strlen(c.text), i, c.after_operand), c.op);
    EXPECT_EQ(i, c.next);
  }
  for (char c : std::string("azAZ09_.()\" ,")) EXPECT_FALSE(ExprIsOperatorChar(c)) << c;
  EXPECT_FALSE(ExprIsOperatorChar('\0'));
}

}  // namespace expr_core_test
