#include "server/storage/soe/soe_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "expr/tests/count_allocations.h"

namespace {

using Item = SoeExpItem;

SoeRecord MakeRecord() {
  SoeRecord r{};
  r.time = 15000000000LL;
  r.key = 7;
  r.type = 3;
  r.argtype = -2;
  r.arglen = 12;
  std::strcpy(r.src, "Pump Station 7");
  std::strcpy(r.des, "Valve a (b) opened");
  return r;
}

constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

// ---- values -------------------------------------------------------------------

struct IntCase {
  const char* text;
  uint8_t vtype;
  int64_t value;
};

// Expected values worked out by hand for the record of MakeRecord.
const IntCase kIntCases[] = {
    // equal levels group from the left
    {"10 - 4 - 3", Item::kInt32, 3},
    {"8 / 4 / 2", Item::kInt32, 1},
    {"1 << 2 << 3", Item::kInt64, 32},
    {"2 == 2 == 1", Item::kInt32, 1},
    {"100 % 7 % 3", Item::kInt32, 2},
    // precedence
    {"2 + 3 * 4", Item::kInt32, 14},
    {"(2 + 3) * 4", Item::kInt32, 20},
    {"1 || 0 && 0", Item::kInt32, 1},
    {"TYPE == 3 && ARGLEN > 10", Item::kInt32, 1},
    {"TYPE == 3 && ARGLEN > 12", Item::kInt32, 0},
    {"1 + 2 << 1", Item::kInt64, 6},
    {"6 & 3 == 3", Item::kInt64, 0},  // & is below ==: 6 & (3 == 3)
    // prefix operators and the two meanings of '-'
    {"2 -1", Item::kInt32, 1},
    {"-ARGTYPE", Item::kInt32, 2},
    {"~TYPE", Item::kInt32, -4},
    {"- -5", Item::kInt32, 5},
    {"(1) - 2", Item::kInt32, -1},
    {"-2 * 3", Item::kInt32, -6},
    // fields and names in any letter case, blanks inside words
    {"type + argtype", Item::kInt32, 1},
    {"AR GLEN", Item::kInt32, 12},
    {"TYPE ! 3", Item::kInt32, 0},
    // literals
    {"0x10 == 16", Item::kInt32, 1},
    {"0xff", Item::kInt32, 255},
    {"0x123456789", Item::kInt32, 0x2345678A},  // the ninth digit folds onto bit 0
    {"3000000000", Item::kInt32, kMax32},       // saturates
    {"1.5 > 1", Item::kInt32, 1},
    {"1.5 == 1", Item::kInt32, 0},
    {".5 < 1", Item::kInt32, 1},
    // wrapping and division faults
    {"2147483647 + 1", Item::kInt32, kMin32},
    {"-2147483647 - 1 - 1", Item::kInt32, kMax32},
    {"65536 * 65536", Item::kInt32, 0},
    {"(-2147483647 - 1) % -1", Item::kInt32, 0},
    {"ARGTYPE % 0", Item::kInt32, 0},
    {"-7 / 2", Item::kInt32, -3},
    {"-7 % 2", Item::kInt32, -1},
    // 64-bit values from bitwise operators and shifts
    {"5 | 2", Item::kInt64, 7},
    {"6 ^ 3", Item::kInt64, 5},
    {"1 << 63", Item::kInt64, kMin64},
    {"1 << 64", Item::kInt64, 1},  // count masked to 0..63
    {"-1 >> 60", Item::kInt64, 15},  // shifts in zeros
    {"(1 << 40) > 2147483647", Item::kInt32, 1},
    {"(1 << 62) * 4", Item::kInt64, 0},
    {"7.9 % 2", Item::kInt64, 1},
    {"~ 99999999999999999999.0", Item::kInt64, kMin64},  // cut saturates at INT64_MAX
    {"ARGTYPE & 0xF", Item::kInt64, 14},
    // substring tests
    {"SRCLIKESTR(pump)", Item::kInt32, 1},
    {"srclikestr(Pump)", Item::kInt32, 1},
    {"SRCLIKESTR(STATION 7)", Item::kInt32, 1},
    {"SRCLIKESTR(pumps)", Item::kInt32, 0},
    {"DESLIKESTR(a (b))", Item::kInt32, 1},
    {"DESLIKESTR(a(b))", Item::kInt32, 0},
    {"DESLIKESTR(\"a\")", Item::kInt32, 0},  // quotes inside a pattern are literal
    {"SRCLIKESTR(pump) && TYPE == 3", Item::kInt32, 1},
    {"SRCLIKESTR(pump) == 1", Item::kInt32, 1},
    {"SRCLIKESTR(x) || DESLIKESTR(OPENED)", Item::kInt32, 1},
    {"-SRCLIKESTR(pump) * 2", Item::kInt32, -2},
    {"~SRCLIKESTR(pump)", Item::kInt32, -2},
    {"SRCLIKESTR(pump) + 1", Item::kInt32, 2},
};

TEST(SoeFilter, ValuesOfIntegerExpressions) {
  const SoeRecord rec = MakeRecord();
  for (const IntCase& c : kIntCases) {
    SoeFilter f;
    ASSERT_EQ(f.Compile(c.text), SOEF_OK) << c.text;
    ASSERT_EQ(f.Evaluate(rec), SOEF_OK) << c.text;
    EXPECT_EQ(f.Result().vtype, c.vtype) << c.text;
    const int64_t got = f.Result().vtype == Item::kInt32 ? f.Result().value.i32 : f.Result().value.i64;
    EXPECT_EQ(got, c.value) << c.text;
  }
}

TEST(SoeFilter, ValuesOfDoubleExpressions) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"1.5 + 1", 2.5}, {"10 / 4.0", 2.5}, {"-1.25", -1.25}, {"2 * 0.5 - 3", -2.0}, {"1.0 - 0.5 - 0.25", 0.25},
  };
  const SoeRecord rec = MakeRecord();
  for (const Case& c : cases) {
    SoeFilter f;
    ASSERT_EQ(f.Compile(c.text), SOEF_OK) << c.text;
    ASSERT_EQ(f.Evaluate(rec), SOEF_OK) << c.text;
    EXPECT_EQ(f.Result().vtype, Item::kDouble) << c.text;
    EXPECT_DOUBLE_EQ(f.Result().value.d, c.value) << c.text;
  }
}

// ---- errors -------------------------------------------------------------------

TEST(SoeFilter, CompileErrors) {
  struct Case {
    std::string text;
    int rc;
  };
  const Case cases[] = {
      {"NAME == 1", SOEF_ERR_SYNTAX},
      {"FOO(1)", SOEF_ERR_SYNTAX},
      {"TYPE(1)", SOEF_ERR_SYNTAX},
      {"1.2.3", SOEF_ERR_SYNTAX},
      {"0x", SOEF_ERR_SYNTAX},
      {"0x1G", SOEF_ERR_SYNTAX},
      {"TYPE = 3", SOEF_ERR_OPERATOR},
      {"SRCLIKESTR()", SOEF_ERR_EMPTY_PAT},
      {"SRCLIKESTR(abc", SOEF_ERR_PAREN},
      {"DESLIKESTR(a (b)", SOEF_ERR_PAREN},
      {"(TYPE == 3", SOEF_ERR_PAREN},
      {"TYPE == 3)", SOEF_ERR_PAREN},
      {"TYPE == \"3\"", SOEF_ERR_QUOTE},
      {std::string(SoeFilter::kMaxText + 1, '1'), SOEF_ERR_SYNTAX},
  };
  for (const Case& c : cases) {
    SoeFilter f;
    EXPECT_EQ(f.Compile(c.text.c_str()), c.rc) << c.text.substr(0, 40);
    // A failed compile leaves nothing behind: the filter is empty.
    EXPECT_TRUE(f.Empty()) << c.text.substr(0, 40);
  }
}

TEST(SoeFilter, EvaluationErrorsFailTheRecord) {
  struct Case {
    const char* text;
    int rc;
  };
  const Case cases[] = {
      {"ARGTYPE / 0", SOEF_ERR_SYNTAX},
      {"1.0 / 0", SOEF_ERR_SYNTAX},
      {"(-2147483647 - 1) / -1", SOEF_ERR_SYNTAX},
      {"(1 << 63) / -1", SOEF_ERR_SYNTAX},
      {"== 3", SOEF_ERR_OPERANDS},
      {"3 ==", SOEF_ERR_OPERANDS},
      {"(1) (2)", SOEF_ERR_SYNTAX},  // two values left
      // the substring test meeting a number instead of its pattern
      {"SRCLIKESTR(pump) ~ 2", SOEF_ERR_SYNTAX},
      {"SRCLIKESTR(pump) (1)", SOEF_ERR_SYNTAX},
      // an evaluation error before the operator short of operands wins
      {"== 1 / 0", SOEF_ERR_SYNTAX},
      {"== ARGLEN / 2", SOEF_ERR_OPERANDS},
  };
  const SoeRecord rec = MakeRecord();
  for (const Case& c : cases) {
    SoeFilter f;
    ASSERT_EQ(f.Compile(c.text), SOEF_OK) << c.text;
    EXPECT_EQ(f.Evaluate(rec), c.rc) << c.text;
    EXPECT_FALSE(f.Passes(rec)) << c.text;
  }
  // The codes themselves where they are certain.
  SoeFilter f;
  ASSERT_EQ(f.Compile("ARGTYPE / 0"), SOEF_OK);
  EXPECT_EQ(f.Evaluate(rec), SOEF_ERR_SYNTAX);
  ASSERT_EQ(f.Compile("== 3"), SOEF_OK);
  EXPECT_EQ(f.Evaluate(rec), SOEF_ERR_OPERANDS);
}

// ---- empty filters and truth ----------------------------------------------------

TEST(SoeFilter, EmptyAndBlankFiltersPassEverything) {
  const SoeRecord rec = MakeRecord();
  for (const char* text : {static_cast<const char*>(nullptr), "", "   \t\r\n", "()"}) {
    SoeFilter f;
    ASSERT_EQ(f.Compile(text), SOEF_OK);
    EXPECT_TRUE(f.Empty());
    ASSERT_EQ(f.Evaluate(rec), SOEF_OK);
    EXPECT_TRUE(f.Passes(rec));
  }
}

TEST(SoeFilter, Truth) {
  EXPECT_FALSE(SoeFilter::IsTrue(Item::Int32(0)));
  EXPECT_TRUE(SoeFilter::IsTrue(Item::Int32(-1)));
  EXPECT_FALSE(SoeFilter::IsTrue(Item::Int64(0)));
  EXPECT_TRUE(SoeFilter::IsTrue(Item::Int64(1LL << 40)));
  EXPECT_FALSE(SoeFilter::IsTrue(Item::Double(0.0)));
  EXPECT_TRUE(SoeFilter::IsTrue(Item::Double(std::nan(""))));
  EXPECT_FALSE(SoeFilter::IsTrue(Item::Text("", 0)));
  EXPECT_TRUE(SoeFilter::IsTrue(Item::Text("a", 1)));
}

TEST(SoeFilter, ConversionsSaturate) {
  EXPECT_EQ(Item::Double(1e30).AsInt64(), kMax64);
  EXPECT_EQ(Item::Double(-1e30).AsInt64(), kMin64);
  EXPECT_EQ(Item::Double(std::nan("")).AsInt64(), 0);
  EXPECT_EQ(Item::Double(-2.9).AsInt64(), -2);
  EXPECT_EQ(Item::Text("12", 2).AsInt64(), 0);
}

// ---- substring tests on full-width and odd texts ---------------------------------

TEST(SoeFilter, SubstringTestsOnFullWidthFields) {
  SoeRecord rec = MakeRecord();
  // No NUL anywhere in either field: only the first 79 / 159 bytes count.
  std::memset(rec.src, 'a', sizeof(rec.src));
  rec.src[78] = 'Y';
  rec.src[79] = 'Z';
  std::memset(rec.des, 'b', sizeof(rec.des));
  rec.des[158] = 'Q';
  rec.des[159] = 'R';
  struct Case {
    const char* text;
    bool pass;
  };
  const Case cases[] = {
      {"SRCLIKESTR(aaaay)", true},
      {"SRCLIKESTR(Z)", false},
      {"SRCLIKESTR(YZ)", false},
      {"DESLIKESTR(bq)", true},
      {"DESLIKESTR(R)", false},
      {"DESLIKESTR(a)", false},
  };
  for (const Case& c : cases) {
    SoeFilter f;
    ASSERT_EQ(f.Compile(c.text), SOEF_OK) << c.text;
    EXPECT_EQ(f.Passes(rec), c.pass) << c.text;
  }

  // Only ASCII letters fold: other bytes (here GBK text) must match exactly.
  rec = MakeRecord();
  std::strcpy(rec.src, "\xb1\xc3 pump-A");
  SoeFilter f;
  ASSERT_EQ(f.Compile("SRCLIKESTR(\xb1\xc3 PUMP-a)"), SOEF_OK);
  EXPECT_TRUE(f.Passes(rec));
  ASSERT_EQ(f.Compile("SRCLIKESTR(\xb1\xe3)"), SOEF_OK);
  EXPECT_FALSE(f.Passes(rec));
}

TEST(SoeFilter, LongPatternsAndWordsAreCut) {
  SoeRecord rec = MakeRecord();
  // A pattern keeps its first 239 characters: it can never be found in a
  // source text of at most 79, but it must compile and evaluate.
  std::string long_pat = "SRCLIKESTR(" + std::string(500, 'p') + ")";
  SoeFilter f;
  ASSERT_EQ(f.Compile(long_pat.c_str()), SOEF_OK);
  ASSERT_EQ(f.Program().Size(), 3u);  // the source text, the pattern, the test
  const SoeValue& pat = f.Constant(f.Program().Code()[1].index);
  EXPECT_EQ(std::string(pat.text, pat.len), std::string(239, 'P'));
  EXPECT_FALSE(f.Passes(rec));
  // A 3000-digit number keeps 2043 digits and saturates.
  std::string big = std::string(3000, '9') + " == 2147483647";
  ASSERT_EQ(f.Compile(big.c_str()), SOEF_OK);
  EXPECT_TRUE(f.Passes(rec));
}

TEST(SoeFilter, StackIsSizedAtCompileTime) {
  // Deep nesting compiles and evaluates; the stack holds the deepest point.
  std::string deep = std::string(200, '(') + "TYPE" + std::string(200, ')');
  for (int i = 0; i < 100; ++i) deep += " + 1";
  SoeFilter f;
  ASSERT_EQ(f.Compile(deep.c_str()), SOEF_OK);
  EXPECT_EQ(f.Program().MaxDepth(), 2u);
  ASSERT_EQ(f.Evaluate(MakeRecord()), SOEF_OK);
  EXPECT_EQ(f.Result().value.i32, 103);
  // Right-nested operands all wait on the stack.
  std::string right = "1";
  for (int i = 0; i < 100; ++i) right += " + (1";
  right += std::string(100, ')');
  ASSERT_EQ(f.Compile(right.c_str()), SOEF_OK);
  EXPECT_EQ(f.Program().MaxDepth(), 101u);
  ASSERT_EQ(f.Evaluate(MakeRecord()), SOEF_OK);
  EXPECT_EQ(f.Result().value.i32, 101);
}

TEST(SoeFilter, EvaluationAllocatesNothing) {
  SoeFilter f;
  ASSERT_EQ(f.Compile("(TYPE * 2 + ARGLEN % 5 > 4) && (SRCLIKESTR(station) || DESLIKESTR(OPENED)) && ~ARGTYPE"),
            SOEF_OK);
  SoeRecord rec = MakeRecord();
  const long before = exprtest::Allocations();
  int passed = 0;
  for (int k = 0; k < 100; ++k) {
    rec.arglen = k;
    passed += f.Passes(rec) ? 1 : 0;
  }
  EXPECT_EQ(exprtest::Allocations(), before);
  EXPECT_EQ(passed, 100);  // TYPE * 2 = 6 > 4 whatever ARGLEN is
}

TEST(SoeFilter, LevelsMatchTheHistoryEngine) {
  const int expected[22] = {0, 1, 2, 3, 4, 5, 5, 6, 6, 6, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10, 10};
  for (int code = 0; code <= 21; ++code) EXPECT_EQ(SoeOpLevel(code), expected[code]) << code;
  EXPECT_EQ(SoeOpLevel(22), 0);
  EXPECT_EQ(SoeOpLevel(-1), 0);
}

}  // namespace
