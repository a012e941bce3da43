// The picture expression engine: one table of texts and what they give
// (a value or an error code), the nesting and size bounds, a seeded
// mutation run, and tag references served by test windows.
#include "graphics/model/expr_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "common/tagfmt/tag_format.h"
#include "expr/tests/count_allocations.h"
#include "graphics/model/tests/tag_windows.h"
#include "common/gbk.h"

using namespace hmiexpr;

namespace {

struct Case {
  const char* text;
  int code;   // expected error code; 0 when the value is checked
  char type;  // 'i', 'd' or 's'
  double num;
  const char* str;
};

// Parses and evaluates without windows; the code of the first step that fails.
int Calc(const std::string& text, ExpValue& out) {
  ExpBinding b;
  if (const int rc = b.SetText(text); rc != kExpOk) return rc;
  return b.Evaluate(out, 0, 0, nullptr);
}

TEST(ExprEngine, TextsGiveTheirValuesOrCodes) {
  const double inf = INFINITY;
  const Case cases[] = {
      // Equal precedence groups from the left.
      {"8 - 2 + 1", 0, 'i', 7, nullptr},
      {"2 * 3 - 4 - 1", 0, 'i', 1, nullptr},
      {"8 / 4 * 2", 0, 'i', 4, nullptr},
      {"10 - 4 - 3", 0, 'i', 3, nullptr},
      {"3 > 2 > 1", 0, 'i', 0, nullptr},
      {"1 || 0 && 0", 0, 'i', 1, nullptr},
      {"1 + 2 * 3", 0, 'i', 7, nullptr},
      {"(1 + 2) * 3", 0, 'i', 9, nullptr},
      {"2 * (3 + 4)", 0, 'i', 14, nullptr},
      {"-2 * 3", 0, 'i', -6, nullptr},
      {"2 * -3", 0, 'i', -6, nullptr},
      {"1 - -1", 0, 'i', 2, nullptr},
      // Prefix operators pop nothing.
      {"- -1", 0, 'i', 1, nullptr},
      {"~-1", 0, 'i', 0, nullptr},
      {"-~0", 0, 'i', 1, nullptr},
      // Arithmetic by type.
      {"7 / 2", 0, 'i', 3, nullptr},
      {"7.0 / 2", 0, 'd', 3.5, nullptr},
      {"7 % 3", 0, 'i', 1, nullptr},
      {"-7 % 3", 0, 'i', -1, nullptr},
      {"7.5 % 2", 0, 'd', 1.5, nullptr},
      {"1 / 0", kExpSyntax, 0, 0, nullptr},
      {"1 % 0", kExpSyntax, 0, 0, nullptr},
      {"0x80000000 / -1", kExpSyntax, 0, 0, nullptr},
      {"0x80000000 % -1", kExpSyntax, 0, 0, nullptr},
      {"1.0 / 0", 0, 'd', inf, nullptr},
      {"2147483647 + 1", 0, 'i', -2147483648.0, nullptr},
      {"0x10000 * 0x10000", 0, 'i', 0, nullptr},
      {"-0x80000000", 0, 'i', -2147483648.0, nullptr},
      // Comparisons.
      {"1 < 2", 0, 'i', 1, nullptr},
      {"\"abc\" < \"abd\"", 0, 'i', 1, nullptr},
      {"\"B\" < \"a\"", 0, 'i', 1, nullptr},
      {"\"ab\" < \"abc\"", 0, 'i', 1, nullptr},
      {"\"\xB0\xA1\" > \"z\"", 0, 'i', 1, nullptr},
      {"2 >= 2.0", 0, 'i', 1, nullptr},
      // Strings.
      {"\"T=\" + 25", 0, 's', 0, "T=25"},
      {"\"x\" + 1.5", 0, 's', 0, "x1.5"},
      {"\"abc\" + 12", 0, 's', 0, "abc12"},
      {"\"abc\" - 1", kExpSyntax, 0, 0, nullptr},
      {"\"abc\" * 2", kExpSyntax, 0, 0, nullptr},
      {"-\"abc\"", kExpSyntax, 0, 0, nullptr},
      {"~\"12\"", 0, 'i', -13, nullptr},
      {"\"5\" | 0", 0, 'i', 5, nullptr},
      {"\"a\" && 0", 0, 'i', 0, nullptr},
      {"\"\" || 0", 0, 'i', 1, nullptr},
      {"\"abc", kExpQuote, 0, 0, nullptr},
      // Bit operators.
      {"-8 >> 1", 0, 'i', 2147483644, nullptr},
      {"1 << 33", 0, 'i', 2, nullptr},
      {"6 & 3 | 8 ^ 1", 0, 'i', 11, nullptr},
      {"2.9 | 0", 0, 'i', 2, nullptr},
      {"10000000000.0 | 0", 0, 'i', 2147483647, nullptr},
      // Number words.
      {"0x1F", 0, 'i', 31, nullptr},
      {"0XfF", 0, 'i', 255, nullptr},
      {"0x100000000", 0, 'i', 1, nullptr},
      {"0x", kExpSyntax, 0, 0, nullptr},
      {"1e3", kExpSyntax, 0, 0, nullptr},
      {"1 2", 0, 'i', 12, nullptr},
      {".", 0, 'd', 0.0, nullptr},
      {".5", 0, 'd', 0.5, nullptr},
      {"5.", 0, 'd', 5.0, nullptr},
      {"1.2.3", kExpSyntax, 0, 0, nullptr},
      {"4294967297", 0, 'i', 1, nullptr},
      {"2147483648", 0, 'i', -2147483648.0, nullptr},
      // Equals and exclamation marks are word characters.
      {"TV(a)==1", kExpSyntax, 0, 0, nullptr},
      {"TV(a)=1", kExpSyntax, 0, 0, nullptr},
      {"!1", kExpSyntax, 0, 0, nullptr},
      // Functions.
      {"abs(-3.7)", 0, 'i', 3, nullptr},
      {"fabs(-3.7)", 0, 'd', 3.7, nullptr},
      {"ABS(-2)", 0, 'i', 2, nullptr},
      {"abs(0x80000000)", 0, 'i', -2147483648.0, nullptr},
      {"labs(-100000000000.0)", 0, 'i', -2147483648.0, nullptr},
      {"atoi(\"42\")", 0, 'i', 42, nullptr},
      {"atoi(\" -17x\")", 0, 'i', -17, nullptr},
      {"atof(\"2.5e2kg\")", 0, 'd', 250.0, nullptr},
      {"atoi(42)", kExpArguments, 0, 0, nullptr},
      {"atoi(\"4,2\")", kExpQuote, 0, 0, nullptr},
      {"pow(2,10)", 0, 'd', 1024.0, nullptr},
      {"fmod(7,4)", 0, 'd', 3.0, nullptr},
      {"floor(-1.5) + ceil(1.2)", 0, 'd', 0.0, nullptr},
      {"sqrt(16)", 0, 'd', 4.0, nullptr},
      {"pow(2)", kExpArguments, 0, 0, nullptr},
      {"abs(pow(2,3))", kExpParen, 0, 0, nullptr},
      {"abs(1,)", 0, 'i', 1, nullptr},
      {"abs(,1)", kExpArguments, 0, 0, nullptr},
      {"abs()", kExpArguments, 0, 0, nullptr},
      {"abs(1,2)", kExpArguments, 0, 0, nullptr},
      {"foo(1)", kExpSyntax, 0, 0, nullptr},
      {"2(3)", kExpSyntax, 0, 0, nullptr},
      // NaN compares false and counts as true.
      {"sqrt(-1) < 1", 0, 'i', 0, nullptr},
      {"sqrt(-1) >= 1", 0, 'i', 0, nullptr},
      {"sqrt(-1) && 1", 0, 'i', 1, nullptr},
      {"sqrt(-1) | 0", 0, 'i', 0, nullptr},
      // Structure.
      {"TV()", kExpEmptyTag, 0, 0, nullptr},
      {"lvv()", kExpEmptyTag, 0, 0, nullptr},
      {"TV(a", kExpParen, 0, 0, nullptr},
      {"(1", kExpParen, 0, 0, nullptr},
      {"1)", kExpParen, 0, 0, nullptr},
      {"1 +", kExpArguments, 0, 0, nullptr},
      {"", kExpSyntax, 0, 0, nullptr},
      {"()", kExpSyntax, 0, 0, nullptr},
      {"(1)(2)", kExpSyntax, 0, 0, nullptr},
      // A reference parses, but without windows it cannot be evaluated.
      {"TV(a) + 1", kExpNoCallback, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExpValue v;
    const int rc = Calc(c.text, v);
    ASSERT_EQ(rc, c.code);
    if (c.code != 0) continue;
    switch (c.type) {
      case 'i':
        EXPECT_EQ(v.type, ExpValue::kInt);
        EXPECT_EQ(v.i, static_cast<int32_t>(c.num));
        break;
      case 'd':
        EXPECT_EQ(v.type, ExpValue::kDouble);
        if (std::isinf(c.num)) {
          EXPECT_EQ(v.d, c.num);
        } else {
          EXPECT_NEAR(v.d, c.num, 1e-12);
        }
        break;
      default:
        EXPECT_EQ(v.type, ExpValue::kString);
        EXPECT_EQ(v.s, c.str);
    }
  }
}

TEST(ExprEngine, ParseAndCheckKeepOrDropTheText) {
  ExpBinding b;
  EXPECT_EQ(b.SetText("1 +"), kExpArguments);  // parses, fails the check
  EXPECT_EQ(b.text, "1 +");
  EXPECT_EQ(b.exp.TokenCount(), 0u);
  EXPECT_EQ(b.SetText("(1"), kExpParen);  // fails to parse: text kept as before
  EXPECT_EQ(b.text, "1 +");
  EXPECT_EQ(b.exp.TokenCount(), 0u);
  EXPECT_EQ(b.SetText("1 + 2"), kExpOk);
  EXPECT_EQ(b.exp.Describe(), "1 2 +");
  EXPECT_EQ(b.SetText("8 - 2 + -1"), kExpOk);
  EXPECT_EQ(b.exp.Describe(), "8 2 - 1 (-) +");
}

TEST(ExprEngine, StringsAreCutAtAThousandBytes) {
  ExpValue v;
  const std::string join = "\"" + std::string(600, 'a') + "\" + \"" + std::string(600, 'b') + "\"";
  ASSERT_EQ(Calc(join, v), kExpOk);
  EXPECT_EQ(v.s, std::string(600, 'a') + std::string(400, 'b'));
  ASSERT_EQ(Calc("\"" + std::string(1200, 'x') + "\"", v), kExpOk);
  EXPECT_EQ(v.s.size(), 1000u);
  ASSERT_EQ(Calc("\"" + std::string(999, 'x') + "\" + 12", v), kExpOk);
  EXPECT_EQ(v.s, std::string(999, 'x') + "1");
}

TEST(ExprEngine, CallsAreCheckedAndDescribedInTextOrder) {
  // Calls follow their argument expressions in one list; the check still
  // goes token by token, a call's argument count before its arguments.
  struct CallCase {
    const char* text;
    int code;
    const char* describe;  // when code is 0
    size_t tokens;
    double value;
  } const cases[] = {
      {"abs(abs(-2)) + 1", kExpOk, "abs(abs(-2)) 1 +", 3, 3},
      {"pow(abs(-2), 3) * fmod(7, 4)", kExpOk, "pow(abs(-2), 3) fmod(7, 4) *", 3, 24},
      {"abs(1,) - floor(abs(abs(-2.5)))", kExpOk, "abs(1,) floor(abs(abs(-2.5))) -", 3, -1},
      {"abs(())", kExpSyntax, nullptr, 0, 0},
      {"abs(abs(abs(())))", kExpSyntax, nullptr, 0, 0},
      {"abs(abs(1) 2)", kExpSyntax, nullptr, 0, 0},
      {"abs(1) abs(2)", kExpSyntax, nullptr, 0, 0},
      {"pow(1)", kExpArguments, nullptr, 0, 0},
      {"abs(1, 2)", kExpArguments, nullptr, 0, 0},
      {"abs(,1)", kExpArguments, nullptr, 0, 0},
      {"abs(+)", kExpArguments, nullptr, 0, 0},
      {"(1) (2) abs(+)", kExpArguments, nullptr, 0, 0},  // before the count of values left
      {"abs(()) pow(1)", kExpSyntax, nullptr, 0, 0},  // the first call's argument first
      {"pow(1) abs(())", kExpArguments, nullptr, 0, 0},
  };
  for (const CallCase& c : cases) {
    ExpBinding b;
    SCOPED_TRACE(c.text);
    ASSERT_EQ(b.SetText(c.text), c.code);
    if (c.code != kExpOk) {
      EXPECT_EQ(b.exp.TokenCount(), 0u);
      continue;
    }
    EXPECT_EQ(b.exp.Describe(), c.describe);
    EXPECT_EQ(b.exp.TokenCount(), c.tokens);
    ExpValue v;
    ASSERT_EQ(b.Evaluate(v, 0, 0, nullptr), kExpOk);
    EXPECT_DOUBLE_EQ(v.type == ExpValue::kDouble ? v.d : v.i, c.value);
  }
  // Hundreds of arguments, then more values than the call left: counted
  // exactly all through the compile.
  std::string many = "abs(1";
  for (int k = 0; k < 299; ++k) many += ",1";
  many += ")";
  for (int k = 0; k < 60; ++k) many += "(2)";
  ExpBinding b;
  EXPECT_EQ(b.SetText(many), kExpArguments);
  EXPECT_EQ(b.exp.TokenCount(), 0u);
}

TEST(ExprEngine, TextBuffersOnlyWhereTextsAreWritten) {
  struct BufCase {
    std::string text;
    size_t buffers;
    const char* value;
  } const cases[] = {
      {"1 + 2 * 3", 0, nullptr},
      {"\"a\" < \"b\"", 0, nullptr},  // literals are read in place
      {"\"a\" + \"b\"", 1, "ab"},  // joined in the left one's buffer
      {"TV(a) + 1", 0, nullptr},
      {"\"n=\" + (1 + (2 + (3 + (4 + 5))))", 2, "n=15"},
      {"(1 + (2 + (3 + (4 + 5)))) + \"!\"", 2, "15!"},
      {"atoi(\"4\" + 2) * (1 + (2 + \"3\"))", 4, nullptr},
  };
  for (const BufCase& c : cases) {
    ExpBinding b;
    SCOPED_TRACE(c.text);
    ASSERT_EQ(b.SetText(c.text), kExpOk);
    EXPECT_EQ(b.exp.TextBuffers(), c.buffers);
    if (c.value == nullptr) continue;
    ExpValue v;
    ASSERT_EQ(b.Evaluate(v, 0, 0, nullptr), kExpOk);
    EXPECT_EQ(v.s, c.value);
  }
}

TEST(ExprEngine, EvaluationAllocatesNothing) {
  // Texts joined, cut, compared and converted; numbers made texts; functions
  // over texts. Once out's text has room, evaluating allocates nothing.
  const std::string texts[] = {
      "\"" + std::string(600, 'a') + "\" + \"" + std::string(600, 'b') + "\" + 12",
      "(\"x\" + 1.5 + \"y\") + (2 + \"z\")",
      "atoi(\"42\" + 1) * pow(2, 10) - abs(-3) + atof(\"2.5\" + \"e1\")",
      "\"abc\" < \"abd\" && 3.5 > 2 || \"a\" >= 1",
      "fmod(17, 5) + floor(-2.5) << 2 | ~0x1F",
  };
  for (const std::string& t : texts) {
    ExpBinding b;
    ASSERT_EQ(b.SetText(t), kExpOk) << t;
    ExpValue out;
    out.s.reserve(kMaxText);
    ASSERT_EQ(b.Evaluate(out, 0, 0, nullptr), kExpOk) << t;
    const ExpValue first = out;
    const long before = exprtest::Allocations();
    for (int k = 0; k < 100; ++k) ASSERT_EQ(b.Evaluate(out, 0, 0, nullptr), kExpOk);
    EXPECT_EQ(exprtest::Allocations(), before) << t;
    EXPECT_EQ(out.type, first.type) << t;
    EXPECT_EQ(out.s, first.s) << t;
  }
}

std::string Nested(int n) {
  std::string t;
  for (int k = 0; k < n; ++k) t += "abs(";
  t += "-1";
  for (int k = 0; k < n; ++k) t += ")";
  return t;
}

TEST(ExprEngine, NestingAndSizeAreBounded) {
  ExpValue v;
  ASSERT_EQ(Calc(Nested(64), v), kExpOk);
  EXPECT_EQ(v.i, 1);
  EXPECT_EQ(Calc(Nested(65), v), kExpSyntax);
  EXPECT_EQ(Calc(Nested(100000), v), kExpSyntax);
  std::string big = "1";
  while (big.size() < (1u << 20)) big += "+1";
  EXPECT_EQ(Calc(big, v), kExpSyntax);
  // Parentheses do not recurse: deep ones are fine within the size bound.
  EXPECT_EQ(Calc(std::string(20000, '(') + "3" + std::string(20000, ')'), v), kExpOk);
  EXPECT_EQ(v.i, 3);
}

TEST(ExprEngine, MutatedTextsGiveCleanCodes) {
  const std::string seeds[] = {"TV(a) * 2 + abs(-3.7)", "\"T=\" + pow(2,10) % 7",
                               "(1 + 2) << 3 >= ~0x1F && atoi(\"42\")",
                               "fmod(LV(x), 4) - -1 || TVV(s) < \"abc\""};
  std::mt19937 rng(1234);
  const char alphabet[] = "()\",+-*/%<>=!&|^~ .0123456789xXabsTVLtvlpow\t\xB0";
  for (int n = 0; n < 20000; ++n) {
    std::string t = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % (t.size() + 1);
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: t.insert(pos, 1, c); break;
        case 1: if (pos < t.size()) t.erase(pos, 1); break;
        default: if (pos < t.size()) t[pos] = c; break;
      }
    }
    ExpValue v;
    const int rc = Calc(t, v);
    ASSERT_TRUE(rc >= 0 && rc <= 9) << t;
    ASSERT_NE(CXE_GetErrorText(rc), nullptr);
  }
}

TEST(ExprEngine, ErrorTextsAndValueTexts) {
  EXPECT_STREQ(CXE_GetErrorText(0), "OK");
  EXPECT_EQ(std::string(CXE_GetErrorText(1)), plat::Utf8ToGbk("语法错误"));
  EXPECT_EQ(std::string(CXE_GetErrorText(9)), plat::Utf8ToGbk("回调取外部变量错误"));
  EXPECT_EQ(CXE_GetErrorText(10), nullptr);
  EXPECT_EQ(CXE_GetErrorText(-1), nullptr);

  EXPECT_EQ(ExpValue::Double(3.0).Format(), "3");
  EXPECT_EQ(ExpValue::Double(0.1).Format(), "0.1");
  EXPECT_EQ(ExpValue::Double(43.0).Format(), "43");
  EXPECT_EQ(ExpValue::Double(1e6).Format(), "1E+06");
  EXPECT_EQ(ExpValue::Double(123456789.0).Format(), "1.23457E+08");
  EXPECT_EQ(ExpValue::Double(0.0001).Format(), "0.0001");
  EXPECT_EQ(ExpValue::Double(0.00001).Format(), "1E-05");
  EXPECT_EQ(ExpValue::Double(-2.5).Format(), "-2.5");
  EXPECT_EQ(ExpValue::Double(INFINITY).Format(), "INF");
  EXPECT_EQ(ExpValue::Int(-5).Format(), "-5");
  EXPECT_EQ(ExpValue::String("abc").Format(), "abc");
}

// ---- tag references --------------------------------------------------------

class ExprRefs : public ::testing::Test {
 protected:
  void SetUp() override {
    view_.tags["f"] = tagwin::F32(21.5f);
    view_.tags["d"] = tagwin::F64(0.25);
    view_.tags["i"] = tagwin::I32(-4);
    view_.tags["big"] = tagwin::I64(0x700000005LL);
    view_.tags["text"] = tagwin::Val(VT_STRING);
    CBaseVal bad = tagwin::I32(1);
    bad.status = 1;
    view_.tags["bad"] = bad;
    view_.texts["s"] = tagwin::Text("hello");
    host_.locals["l"] = tagwin::I32(7);
    host_.locals["lbad"] = bad;
    host_.localTexts["ls"] = tagwin::Text("local");
    CVarVal vbad = tagwin::Text("x");
    vbad.reserved[0] = 2;
    host_.localTexts["lsbad"] = vbad;
  }
  int Eval(const std::string& text, ExpValue& out, TagTipList* tips = nullptr, bool withHost = true) {
    ExpBinding b;
    if (const int rc = b.SetText(text); rc != kExpOk) return rc;
    return b.Evaluate(out, withHost ? host_.hwnd : 0, view_.hwnd, tips);
  }
  tagwin::TableWindow view_, host_;
};

TEST_F(ExprRefs, ValuesComeFromTheViewAndTheHost) {
  ExpValue v;
  ASSERT_EQ(Eval("TV(f) * 2", v), kExpOk);
  EXPECT_EQ(v.type, ExpValue::kDouble);
  EXPECT_EQ(v.d, 43.0);
  ASSERT_EQ(Eval("tv(d)", v), kExpOk);
  EXPECT_EQ(v.d, 0.25);
  ASSERT_EQ(Eval("TV(i)", v), kExpOk);
  EXPECT_EQ(v.type, ExpValue::kInt);
  EXPECT_EQ(v.i, -4);
  ASSERT_EQ(Eval("TV(big)", v), kExpOk);  // the low 32 bits
  EXPECT_EQ(v.type, ExpValue::kInt);
  EXPECT_EQ(v.i, 5);
  ASSERT_EQ(Eval("TV(text)", v), kExpOk);  // other types read as 0
  EXPECT_EQ(v.i, 0);
  ASSERT_EQ(Eval("LV(l) + 1", v), kExpOk);
  EXPECT_EQ(v.i, 8);
  ASSERT_EQ(Eval("TVV(s) + \"!\"", v), kExpOk);
  EXPECT_EQ(v.s, "hello!");
  ASSERT_EQ(Eval("LVV(ls)", v), kExpOk);
  EXPECT_EQ(v.s, "local");
  // Database values are asked of the view, local ones of the host.
  EXPECT_EQ(view_.asked, (std::vector<std::string>{"f", "d", "i", "big", "text", "s"}));
  EXPECT_EQ(host_.asked, (std::vector<std::string>{"l", "ls"}));
}

TEST_F(ExprRefs, FailedFetchesGiveTheirCodes) {
  ExpValue v;
  EXPECT_EQ(Eval("TV(f)", v, nullptr, false), kExpNoCallback);
  EXPECT_EQ(Eval("TV(nosuch)", v), kExpTagValue);
  EXPECT_EQ(Eval("TV(bad)", v), kExpTagValue);
  EXPECT_EQ(Eval("LV(lbad)", v), kExpTagValue);
  EXPECT_EQ(Eval("LV(nosuch)", v), kExpTagValue);
  EXPECT_EQ(Eval("TVV(nosuch)", v), kExpTagValue);
  EXPECT_EQ(Eval("LVV(lsbad)", v), kExpTagValue);
  // Both sides are evaluated: the failing right side fails the whole.
  EXPECT_EQ(Eval("1 || TV(nosuch)", v), kExpTagValue);
  // A long name is sent as its first 79 bytes; blanks and parentheses
  // belong to it.
  EXPECT_EQ(Eval("TV(" + std::string(100, 'n') + ")", v), kExpTagValue);
  EXPECT_EQ(view_.asked.back(), std::string(79, 'n'));
  EXPECT_EQ(Eval("TV(a (b) c)", v), kExpTagValue);
  EXPECT_EQ(view_.asked.back(), "a (b) c");
  EXPECT_EQ(Eval("tv(a.b)", v), kExpTagValue);
  EXPECT_EQ(view_.asked.back(), "a.b");
}

TEST_F(ExprRefs, TipListKeepsSixNamesOnce) {
  const char* names[] = {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"};
  std::string text = "TV(t1) + TV(t1)";
  for (const char* n : names) {
    view_.tags[n] = tagwin::I32(1);
    host_.defs[n] = tagwin::Def(n, "d", "u");
    text += std::string(" + TV(") + n + ")";
  }
  TagTipList tips;
  ExpValue v;
  ASSERT_EQ(Eval(text, v, &tips), kExpOk);
  EXPECT_EQ(v.i, 10);
  ASSERT_EQ(tips.Count(), 6);
  for (int k = 0; k < 6; ++k) EXPECT_STREQ(tips.At(k).name, names[k]);
  // A tag without a definition only misses its tip.
  TagTipList none;
  ASSERT_EQ(Eval("TV(f)", v, &none), kExpOk);
  EXPECT_EQ(none.Count(), 0);
  std::string out = "kept";
  EXPECT_FALSE(none.Format(out));
  EXPECT_EQ(out, "kept");
}

TEST_F(ExprRefs, DefinitionTextsWithoutNulAreReadToTheirWidth) {
  const std::string name79(79, 'n');
  view_.tags[name79] = tagwin::F32(1.0f);
  t_qeltag def = tagwin::Def(std::string(80, 'N'), std::string(80, 'D'), std::string(16, 'U'));
  def.reserved3[0] = 'X';  // right behind the units: must not be read
  host_.defs[name79] = def;
  TagTipList tips;
  ExpValue v;
  ASSERT_EQ(Eval("TV(" + std::string(90, 'n') + ")", v, &tips), kExpOk);
  ASSERT_EQ(tips.Count(), 1);
  std::string out;
  ASSERT_TRUE(tips.Format(out));
  EXPECT_NE(out.find(std::string(80, 'N') + "\n"), std::string::npos);
  EXPECT_NE(out.find(std::string(80, 'D') + "\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 18), " " + std::string(16, 'U') + "\n");
  EXPECT_EQ(out.find('X'), std::string::npos);
}

TEST(TagFormat, ValuesTimesAndQualities) {
  setenv("TZ", "CST-8", 1);
  tzset();
  CBaseVal v = tagwin::F32(21.5f);
  EXPECT_EQ(FormatTagValue(v), "21.500");
  EXPECT_EQ(FormatTagTime(v, 0), "2024-03-01 08:00:00.300");
  EXPECT_EQ(FormatTagTime(v, 3600), "2024-03-01 09:00:00.300");
  EXPECT_EQ(FormatTagQuality(v), "0");
  const struct {
    CBaseVal v;
    const char* text;
  } values[] = {
      {tagwin::I32(-12), "-12"},
      {tagwin::I64(-9000000000LL), "-9000000000"},
      {tagwin::F64(0.1), "0.1"},
      {tagwin::F64(1e-5), "1E-05"},
      {tagwin::Val(VT_DIGITAL), "0"},
      {tagwin::Val(0), ""},
      {tagwin::Val(VT_STRING), ""},
      {tagwin::Val(9), ""},
  };
  for (const auto& c : values) EXPECT_EQ(FormatTagValue(c.v), c.text);
  // No time: BADTIME and no quality; type 0 likewise.
  CBaseVal zero = tagwin::I32(1);
  zero.time = 0;
  zero.quality = 3;
  EXPECT_EQ(FormatTagTime(zero, 0), "BADTIME");
  EXPECT_EQ(FormatTagQuality(zero), "");
  EXPECT_EQ(FormatTagTime(tagwin::Val(0), 0), "BADTIME");
  CBaseVal q = tagwin::I32(1);
  q.quality = 192;
  EXPECT_EQ(FormatTagQuality(q), "192");
  // Beyond what the local-time conversion represents.
  CBaseVal far = tagwin::I32(1);
  far.time = INT64_MAX;
  EXPECT_EQ(FormatTagTime(far, 0), "BADTIME");
}

TEST(TagFormat, NumberTextsAndLeadingNumbers) {
  EXPECT_EQ(FormatDoubleFixed(3.14159, 2), "3.14");
  EXPECT_EQ(FormatDoubleFixed(2.5, 0), "2");
  EXPECT_EQ(FormatDoubleFixed(-1e300, 1).size(), 304u);
  EXPECT_EQ(LeadingDouble("  -2.5e1x"), -25.0);
  EXPECT_EQ(LeadingDouble("1e"), 1.0);
  EXPECT_EQ(LeadingDouble("0x10"), 0.0);
  EXPECT_EQ(LeadingDouble("inf"), 0.0);
  EXPECT_EQ(LeadingDouble("."), 0.0);
  EXPECT_TRUE(std::isinf(LeadingDouble("1e999")));
  EXPECT_EQ(LeadingInt(" +12a"), 12);
  EXPECT_EQ(LeadingInt("-"), 0);
  EXPECT_EQ(LeadingInt("4294967298"), 2);
}

}  // namespace
