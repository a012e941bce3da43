// The language both filter engines share, run as one table through each:
// the history-query expressions and the SOE filters compile through the
// same expression core, so every case must come out the same in both. The
// behaviour only one engine has (its operands and value types, "()" and
// over-long words) is tested with that engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/storage/expr/expr.h"
#include "expr/expr_core.h"
#include "server/storage/soe/soe_filter.h"

namespace {

// `$v` stands for an operand worth 5 (val / TYPE), `$f` for a call name
// (TV / SRCLIKESTR).
struct Case {
  const char* text;
  int code;      // first error of compiling then evaluating, 0 when none
  double value;  // the result when code is 0
};

const Case kCases[] = {
    {"10 - 4 - 3", 0, 3},
    {"2 -1", 0, 1},
    {"$v - 1", 0, 4},
    {"-$v", 0, -5},
    {"- -$v", 0, 5},
    {"~0", 0, -1},
    {"(1) - 2", 0, -1},
    {"$v ! 5", 0, 0},
    {"$v != 4", 0, 1},
    {"$v == 5 && 1 < 2", 0, 1},
    {"0 || $v >= 5", 0, 1},
    {"1 + 2 * 3", 0, 7},
    {"(1 + 2) * 3", 0, 9},
    {"1 + 2 < 4", 0, 1},
    {"6 & 3 | 8", 0, 10},
    {"6 ^ 3", 0, 5},
    {"1 << 3 >> 1", 0, 4},
    {"7 / 2", 0, 3},
    {"7.0 / 2", 0, 3.5},
    {"7 % 4", 0, 3},
    {"1.5 > 1", 0, 1},
    {".5 == 0.5", 0, 1},
    {"0x10 == 16", 0, 1},
    {"0X1fFFFFFFE", 0, -1},  // the ninth digit folds onto the lowest
    {" \t$v\r\n+ 1", 0, 6},
    {"1 0", 0, 10},  // the blank does not end the word
    {"((($v)))", 0, 5},
    {"$v = 1", kExprOperator, 0},
    {"\"a\"", kExprQuote, 0},
    {"$v == \"x", kExprQuote, 0},
    {"($v", kExprParen, 0},
    {"$v)", kExprParen, 0},
    {"(($v)", kExprParen, 0},
    {"($v))", kExprParen, 0},
    {"$f(a", kExprParen, 0},
    {"$f(a(b)", kExprParen, 0},
    {"$f()", kExprEmptyArgument, 0},
    {"foo > 1", kExprSyntax, 0},
    {"sin($v)", kExprSyntax, 0},
    {"5(1)", kExprSyntax, 0},
    {"$v 1", kExprSyntax, 0},  // one unknown word
    {"0x", kExprSyntax, 0},
    {"0x1g", kExprSyntax, 0},
    {"1.2.3", kExprSyntax, 0},
    {".", kExprSyntax, 0},
    {"1e5", kExprSyntax, 0},
    {"1 ~ 2", kExprSyntax, 0},  // two values left
    {"(1)(2)", kExprSyntax, 0},
    {"$v +", CXE_ERR_OPERANDS, 0},
    {"* 2", CXE_ERR_OPERANDS, 0},
    {"(1 +)", CXE_ERR_OPERANDS, 0},
    {"-", CXE_ERR_OPERANDS, 0},
};

std::string Spell(const char* text, const char* operand, const char* call) {
  std::string s(text);
  for (auto [from, to] : {std::pair{"$v", operand}, std::pair{"$f", call}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::strlen(to)))
      s.replace(at, 2, to);
  }
  return s;
}

TEST(ExprSyntax, HistoryQueryEngine) {
  for (const Case& c : kCases) {
    const std::string text = Spell(c.text, "val", "TV");
    SCOPED_TRACE(text);
    CXE_TokenExp e;
    int rc = e.Parse(text.c_str());
    CXE_Value got;
    if (rc == CXE_OK) {
      e.SetVar(nullptr, CXE_Value::Int(5), CXE_Value::Int(0));
      rc = e.Evaluate(&got);
    }
    ASSERT_EQ(rc, c.code);
    if (rc == CXE_OK) {
      EXPECT_EQ(got.AsDouble(), c.value);
    }
  }
}

TEST(ExprSyntax, SoeFilterEngine) {
  SoeRecord rec{};
  rec.type = 5;
  for (const Case& c : kCases) {
    const std::string text = Spell(c.text, "TYPE", "SRCLIKESTR");
    SCOPED_TRACE(text);
    SoeFilter f;
    int rc = f.Compile(text.c_str());
    if (rc == SOEF_OK) rc = f.Evaluate(rec);
    ASSERT_EQ(rc, c.code);
    if (rc == SOEF_OK) {
      EXPECT_EQ(f.Result().AsDouble(), c.value);
    }
  }
}

}  // namespace
