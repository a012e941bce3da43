/*
 * Checks an expression engine from both ends: how text becomes a postfix list, and what that list
 * yields once its operands are bound. Parse fills an object, SetVar or a tag source supplies the
 * values, and Evaluate writes one typed result and returns an error code. The compile tests
 * compare the rendered list or the error code, and the evaluation tests compare type and value.
 * The rest pin tag listing, the lookup tables, value conversion and the absence of heap allocation
 * while evaluating. Cases mostly sit in tables whose text is streamed into the failure message.
 */
#include "server/storage/expr/expr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "expr/tests/count_allocations.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Postfix list as text: ints as digits, doubles with a trailing 'd',
// prefix minus as "neg", tag references as TV(name) / QV(name).
std::string Render(const CXE_TokenExp& e) {
  std::string out;
  for (const ExprInstr& in : e.Program().Code()) {
    if (!out.empty()) out += ' ';
    char buf[64];
    switch (in.kind) {
      case ExprInstr::kConst: {
        // A constant instruction holds an index into the object's constants, not the number
        // itself.
        const CXE_Value& v = e.Constant(in.index);
        if (v.IsDouble()) {
          // %g drops trailing zeros, so 7.0 renders as 7d; the d is what keeps it apart from the
          // integer 7.
          std::snprintf(buf, sizeof buf, "%gd", v.v.d);
        } else {
          std::snprintf(buf, sizeof buf, "%d", v.v.i);
        }
        out += buf;
        break;
      }
      case ExprInstr::kSlot: {
        // The slot number packs two things: half of it is the binding, 0 for val/qa and from 1 up
        // for tags, and the low bit picks value or quality. Slot 5 gives bind 2 and mode 1, which
        // renders as QV of TagName(1).
        const uint32_t bind = in.index / 2, mode = in.index % 2;
        if (bind == 0) {
          out += mode ? "qa" : "val";
        } else {
          out += (mode ? "QV(" : "TV(") + e.TagName(static_cast<int>(bind) - 1) + ")";
        }
        break;
      }
      default:
        // Prefix minus gets a word of its own so that the expected text tells it from subtraction:
        // "2 -1" ends in -, "-val" ends in neg.
        out += in.code == CXE_OP_NEG ? "neg" : CXE_OpText(in.code);
        break;
    }
  }
  return out;
}

// An operator follows its operands, so in "1 << 2 + 3" the tighter + comes out before <<. Decimal
// literals wrap at 32 bits: 4294967297 is 2^32 + 1 and reads as 1, and 2147483648 reads as the
// lowest int. In 0x100000001 the leading 1 is not shifted out but lands on the low 1, which gives
// 2.
TEST(ExprCompile, Postfix) {
  struct Case {
    const char* text;
    const char* postfix;
  } const kCases[] = {
      {"val > 50 && qa == 0", "val 50 > qa 0 == &&"},
      {"VAL + Qa", "val qa +"},
      // equal levels group from the left
      {"10 - 4 - 3", "10 4 - 3 -"},
      {"8 / 4 / 2", "8 4 / 2 /"},
      {"10 % 4 * 3", "10 4 % 3 *"},
      {"1 < 2 == 1 != 0", "1 2 < 1 == 0 !="},
      {"1 + 2 * 3", "1 2 3 * +"},
      {"(1 + 2) * 3", "1 2 + 3 *"},
      {"1 << 2 + 3", "1 2 3 + <<"},
      {"1 == 2 < 3", "1 2 3 < =="},
      {"5 & 3 | 1 ^ 2", "5 3 & 1 2 ^ |"},
      {"val || qa && 1", "val qa 1 && ||"},
      {"val >= 1 <= 2", "val 1 >= 2 <="},
      {"1 >> 2 << 3", "1 2 >> 3 <<"},
      // minus: negate at the start, after an operator or '('; else subtract
      {"-val", "val neg"},
      {"- -5", "5 neg neg"},
      {"--5", "5 neg neg"},
      {"-2 * 3", "2 neg 3 *"},
      {"2 * -3", "2 3 neg *"},
      {"-2 - 3", "2 neg 3 -"},
      {"2 -1", "2 1 -"},
      {"(1) - 2", "1 2 -"},
      {"(-1)", "1 neg"},
      {"~0 - 1", "0 ~ 1 -"},
      {"~~7", "7 ~ ~"},
      // '!' alone reads as '!='
      {"val ! 1", "val 1 !="},
      // numbers
      {"0x10 == 16", "16 16 =="},
      {"0xFFFFFFFF", "-1"},
      {"0X7fffffff", "2147483647"},
      {"0x100000001", "2"},  // digits past the eighth fold onto the low bits
      {"2147483648", "-2147483648"},
      {"4294967297", "1"},
      {"007", "7"},
      {"1.5 > 1", "1.5d 1 >"},
      {"7.0 / 2", "7d 2 /"},
      {".5 + 1.", "0.5d 1d +"},
      // blanks, tabs, CR and LF are dropped without ending a word
      {"1 0", "10"},
      {"val\t>\r\n1", "val 1 >"},
      {"t v(x)", "TV(x)"},
      // tag references: names kept exactly, inner parentheses included
      {"TV(Pump1) + tv(Pump1)", "TV(Pump1) TV(Pump1) +"},
      {"QV(a(b)) == 0", "QV(a(b)) 0 =="},
      {"TV(a b)", "TV(a b)"},
  };
  for (const Case& c : kCases) {
    CXE_TokenExp e;
    // ASSERT ends the test on a failed parse, because rendering the empty list would only add a
    // misleading second failure.
    ASSERT_EQ(e.Parse(c.text), CXE_OK) << c.text;
    EXPECT_EQ(Render(e), c.postfix) << c.text;
  }
}

TEST(ExprCompile, Errors) {
  // The three long texts go one character over their limit; LimitsAreInclusive covers the same
  // limits exactly.
  const std::string long_digits(CXE_TokenExp::kMaxWord + 1, '1');
  const std::string long_name = "TV(" + std::string(CXE_TokenExp::kMaxWord + 1, 'n') + ")";
  // Blanks count toward the text limit although they are dropped from words: this is the digit 1
  // followed by kMaxText blanks.
  const std::string long_text = "1" + std::string(CXE_TokenExp::kMaxText, ' ');
  struct Case {
    std::string text;
    int code;
  } const kCases[] = {
      {"TV()", CXE_ERR_EMPTY_TAG},
      {"QV() > 1", CXE_ERR_EMPTY_TAG},
      {"TV(a", CXE_ERR_PAREN},
      {"TV(a(b)", CXE_ERR_PAREN},
      {"(val", CXE_ERR_PAREN},
      {"val)", CXE_ERR_PAREN},
      {"((val)", CXE_ERR_PAREN},
      {"(val))", CXE_ERR_PAREN},
      {"foo > 1", CXE_ERR_SYNTAX},
      {"sin(val)", CXE_ERR_SYNTAX},
      {"val(1)", CXE_ERR_SYNTAX},
      {"5(1)", CXE_ERR_SYNTAX},
      {"val = 1", CXE_ERR_OPERATOR},
      {"\"a\"", CXE_ERR_QUOTE},
      {"val == \"x", CXE_ERR_QUOTE},
      {"val 1", CXE_ERR_SYNTAX},  // reads as the unknown name val1
      {"val +", CXE_ERR_OPERANDS},
      {"* 2", CXE_ERR_OPERANDS},
      {"!val", CXE_ERR_OPERANDS},
      {"~", CXE_ERR_OPERANDS},
      {"-", CXE_ERR_OPERANDS},
      {"1 ~ 2", CXE_ERR_SYNTAX},  // two values left
      {"(1)(2)", CXE_ERR_SYNTAX},
      {"()", CXE_ERR_SYNTAX},
      {"() - 1", CXE_ERR_SYNTAX},
      {"val + ( )", CXE_ERR_SYNTAX},
      {"(val)()", CXE_ERR_SYNTAX},
      {"(1 +)", CXE_ERR_OPERANDS},
      {"", CXE_ERR_SYNTAX},
      {" \t\r\n", CXE_ERR_SYNTAX},
      {"0x", CXE_ERR_SYNTAX},
      {"0x1g", CXE_ERR_SYNTAX},
      {"1.2.3", CXE_ERR_SYNTAX},
      {".", CXE_ERR_SYNTAX},
      {"1e5", CXE_ERR_SYNTAX},
      {long_digits, CXE_ERR_SYNTAX},
      {long_name, CXE_ERR_SYNTAX},
      {long_text, CXE_ERR_SYNTAX},
  };
  for (const Case& c : kCases) {
    CXE_TokenExp e;
    // The message is cut to 40 characters because the limit cases are very long.
    EXPECT_EQ(e.Parse(c.text.c_str()), c.code) << c.text.substr(0, 40);
    // A refused text must leave neither a program nor tags behind, whatever the error code.
    EXPECT_TRUE(e.Empty());
    EXPECT_EQ(e.TagCount(), 0);
  }
  CXE_TokenExp e;
  // A null text gets the same code as an empty one.
  EXPECT_EQ(e.Parse(nullptr), CXE_ERR_SYNTAX);
}

// Decimals out of range are not errors: 400 nines exceed the largest double, about 1.8e308, and
// become infinity, while 1e-401 lies below the smallest one and becomes 0. Leading zeros do not
// change the value, so 000.25 is 0.25.
TEST(ExprCompile, DecimalsBeyondDoubleRange) {
  struct Case {
    std::string text;
    double want;
  } const kCases[] = {
      {std::string(400, '9') + ".5", std::numeric_limits<double>::infinity()},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"000.25", 0.25},
  };
  for (const Case& c : kCases) {
    CXE_TokenExp e;
    ASSERT_EQ(e.Parse(c.text.c_str()), CXE_OK) << c.text.substr(0, 20);
    CXE_Value got;
    ASSERT_EQ(e.Evaluate(&got), CXE_OK);
    // The type is asserted before v.d is read, since an integer result carries its number in v.i.
    ASSERT_TRUE(got.IsDouble());
    EXPECT_EQ(got.v.d, c.want) << c.text.substr(0, 20);
  }
}

TEST(ExprCompile, LimitsAreInclusive) {
  CXE_TokenExp e;
  // Just the return code is checked, as a literal this long has wrapped and its value says nothing
  // about the limit.
  EXPECT_EQ(e.Parse(std::string(CXE_TokenExp::kMaxWord, '1').c_str()), CXE_OK);
  std::string name(CXE_TokenExp::kMaxWord, 'n');
  // The word limit counts the name alone: with TV( and ) around it the reference is four
  // characters longer and still parses.
  ASSERT_EQ(e.Parse(("TV(" + name + ")").c_str()), CXE_OK);
  EXPECT_EQ(e.TagName(0), name);
  // The digit plus kMaxText - 1 blanks makes exactly kMaxText characters.
  std::string text = "1" + std::string(CXE_TokenExp::kMaxText - 1, ' ');
  EXPECT_EQ(e.Parse(text.c_str()), CXE_OK);
  EXPECT_EQ(e.TagCount(), 0);  // the previous tags went with the previous list
}

// One evaluation: val is bound to the variable of that name, qa is bound to integer 0 by the loop,
// and want fixes the type of the result as well as its value.
struct EvalCase {
  const char* text;
  CXE_Value val;
  CXE_Value want;
};

// Compares type first, so that integer 1 and double 1.0 do not pass for each other. NaN needs its
// own branch because it is unequal to itself and would fail EXPECT_DOUBLE_EQ even when expected.
// The ASSERT returns from this helper alone, so the caller's loop goes on with the next case.
void ExpectSame(const CXE_Value& got, const CXE_Value& want, const char* text) {
  ASSERT_EQ(got.type, want.type) << text;
  if (!want.IsDouble()) {
    EXPECT_EQ(got.v.i, want.v.i) << text;
  } else if (std::isnan(want.v.d)) {
    EXPECT_TRUE(std::isnan(got.v.d)) << text;
  } else {
    EXPECT_DOUBLE_EQ(got.v.d, want.v.d) << text;
  }
}

// Some rows worked out: 65537 * 65537 is 4295098369, less 2^32 leaves 131073. In "1 << -1" the
// count is -1 & 31 = 31, which sets the sign bit. "-1 >> 28" leaves the top four of 32 one bits,
// 15. "~-3000000000.0" first saturates to INT_MIN, whose complement is INT_MAX. "-2147483648 - 1"
// starts from INT_MIN, since negating the wrapped literal yields it again, and wraps to INT_MAX.
TEST(ExprEval, Values) {
  using V = CXE_Value;
  // Fills the val column of rows whose expression does not mention val.
  const V i0 = V::Int(0);
  const EvalCase kCases[] = {
      {"val > 50 && qa == 0", V::Int(51), V::Int(1)},
      {"val > 50 && qa == 0", V::Int(50), V::Int(0)},
      {"val > 50", V::Double(50.5), V::Int(1)},
      // left grouping
      {"10 - 4 - 3", i0, V::Int(3)},
      {"8 / 4 / 2", i0, V::Int(1)},
      {"2 - 3 + 4", i0, V::Int(3)},
      {"100 / 10 * 2", i0, V::Int(20)},
      {"10 % 4 * 3", i0, V::Int(6)},
      {"1 + 2 * 3", i0, V::Int(7)},
      {"(10 - 4) - (3 - 1)", i0, V::Int(4)},
      // division and remainder
      {"7 / 2", i0, V::Int(3)},
      {"-7 / 2", i0, V::Int(-3)},
      {"7.0 / 2", i0, V::Double(3.5)},
      {"7.0 % 2", i0, V::Double(1.0)},
      {"-7 % 3", i0, V::Int(-1)},
      {"7 % -3", i0, V::Int(1)},
      {"0 - 7.5 % 2", i0, V::Double(-1.5)},
      {"1.0 / 0", i0, V::Double(kInf)},
      {"val / 0", V::Double(-1.0), V::Double(-kInf)},
      {"7.0 % 0", i0, V::Double(kNaN)},
      // prefix operators
      {"-val", V::Int(5), V::Int(-5)},
      {"-val", V::Double(2.5), V::Double(-2.5)},
      {"- -5", i0, V::Int(5)},
      {"-2 * 3", i0, V::Int(-6)},
      {"2 -1", i0, V::Int(1)},
      {"~0", i0, V::Int(-1)},
      {"~~7", i0, V::Int(7)},
      {"~2.9", i0, V::Int(-3)},
      // shifts: count masked to 5 bits, >> shifts in zeros
      {"1 << 33", i0, V::Int(2)},
      {"1 << 31", i0, V::Int(INT_MIN)},
      {"1 << -1", i0, V::Int(INT_MIN)},
      {"-1 >> 28", i0, V::Int(15)},
      {"-1 >> 32", i0, V::Int(-1)},
      {"val >> 1", V::Int(INT_MIN), V::Int(0x40000000)},
      // 32-bit wrap
      {"2147483647 + 1", i0, V::Int(INT_MIN)},
      {"-2147483648 - 1", i0, V::Int(INT_MAX)},
      {"-val", V::Int(INT_MIN), V::Int(INT_MIN)},
      {"65536 * 65536", i0, V::Int(0)},
      {"65537 * 65537", i0, V::Int(131073)},
      {"val * -1", V::Int(INT_MIN), V::Int(INT_MIN)},
      {"2147483647.0 + 1", i0, V::Double(2147483648.0)},
      // double to integer: cut toward zero, saturating, NaN 0
      {"2.9 | 0", i0, V::Int(2)},
      {"-2.9 | 0", i0, V::Int(-2)},
      {"3000000000.0 | 0", i0, V::Int(INT_MAX)},
      {"-3000000000.0 & -1", i0, V::Int(INT_MIN)},
      {"~-3000000000.0", i0, V::Int(INT_MAX)},
      {"val | 0", V::Double(kInf), V::Int(INT_MAX)},
      {"val | 0", V::Double(-kInf), V::Int(INT_MIN)},
      {"val | 0", V::Double(kNaN), V::Int(0)},
      {"~val", V::Double(kNaN), V::Int(-1)},
      {"val << 1", V::Double(-2147483648.0), V::Int(0)},
      // logic, bits and comparisons
      {"1 || 0 && 0", i0, V::Int(1)},
      {"0 || 0.0", i0, V::Int(0)},
      {"val && 1", V::Double(kNaN), V::Int(1)},
      {"val == val", V::Double(kNaN), V::Int(0)},
      {"val != val", V::Double(kNaN), V::Int(1)},
      {"3 & 6 ^ 1", i0, V::Int(3)},
      {"1 + 2 << 1", i0, V::Int(6)},
      {"1 < 2 == 1", i0, V::Int(1)},
      {"1.5 > 1", i0, V::Int(1)},
      {"0x10 == 16", i0, V::Int(1)},
      {"1 == 1.0", i0, V::Int(1)},
      {"val ! 1", V::Int(2), V::Int(1)},
      {"val ! 1", V::Int(1), V::Int(0)},
      {"(val)", V::Double(0.25), V::Double(0.25)},
  };
  for (const EvalCase& c : kCases) {
    CXE_TokenExp e;
    ASSERT_EQ(e.Parse(c.text), CXE_OK) << c.text;
    // A null name addresses val and qa rather than a tag.
    e.SetVar(nullptr, c.val, V::Int(0));
    CXE_Value got;
    ASSERT_EQ(e.Evaluate(&got), CXE_OK) << c.text;
    ExpectSame(got, c.want, c.text);
  }
}

// Integer division has two refused cases: a zero divisor, and INT_MIN by -1, whose quotient
// 2147483648 does not fit in an int. The remainder is refused for the same operands, although it
// would be 0 mathematically. Doubles behave differently: the Values table expects infinity or NaN
// there. In the last row the zero divisor appears during evaluation, as 3 - 3.
TEST(ExprEval, Errors) {
  struct Case {
    const char* text;
    CXE_Value val;
  } const kCases[] = {
      {"7 / 0", CXE_Value::Int(0)},
      {"7 % 0", CXE_Value::Int(0)},
      {"val / 0", CXE_Value::Int(7)},
      {"-2147483648 / -1", CXE_Value::Int(0)},
      {"-2147483648 % -1", CXE_Value::Int(0)},
      {"val / -1", CXE_Value::Int(INT_MIN)},
      {"1 + 1 / (val - val)", CXE_Value::Int(3)},
  };
  for (const Case& c : kCases) {
    CXE_TokenExp e;
    ASSERT_EQ(e.Parse(c.text), CXE_OK) << c.text;
    e.SetVar("", c.val, CXE_Value::Int(0));
    // 12345 is a marker: finding it unchanged shows that a failed evaluation did not write its
    // output.
    CXE_Value got = CXE_Value::Int(12345);
    EXPECT_EQ(e.Evaluate(&got), CXE_ERR_SYNTAX) << c.text;
    EXPECT_EQ(got.v.i, 12345) << "result touched by " << c.text;
  }
  // The object stays usable after an evaluation error.
  CXE_TokenExp e;
  ASSERT_EQ(e.Parse("val / -1"), CXE_OK);
  CXE_Value got;
  e.SetVar(nullptr, CXE_Value::Int(INT_MIN), CXE_Value::Int(0));
  EXPECT_EQ(e.Evaluate(&got), CXE_ERR_SYNTAX);
  e.SetVar(nullptr, CXE_Value::Int(6), CXE_Value::Int(0));
  ASSERT_EQ(e.Evaluate(&got), CXE_OK);
  EXPECT_EQ(got.v.i, -6);
}

// A failed Parse does not fall back to the expression parsed before it: the program and tag a are
// gone, and evaluating the empty object is a syntax error that leaves the result alone. A later
// good Parse makes the same object work again, 21 * 2 = 42.
TEST(ExprEval, FailedParseLeavesEmptyUsableObject) {
  CXE_TokenExp e;
  ASSERT_EQ(e.Parse("TV(a) > 1"), CXE_OK);
  EXPECT_EQ(e.Parse("val >"), CXE_ERR_OPERANDS);
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(e.TagCount(), 0);
  CXE_Value got = CXE_Value::Int(7);
  EXPECT_EQ(e.Evaluate(&got), CXE_ERR_SYNTAX);
  EXPECT_EQ(got.v.i, 7);
  ASSERT_EQ(e.Parse("val * 2"), CXE_OK);
  e.SetVar(nullptr, CXE_Value::Int(21), CXE_Value::Int(0));
  ASSERT_EQ(e.Evaluate(&got), CXE_OK);
  EXPECT_EQ(got.v.i, 42);
}

TEST(ExprEval, SetVarBindsByExactName) {
  CXE_TokenExp e;
  // TV, tv and QV of one name share a single tag entry, hence the tag count of 1. The factors put
  // the operands in separate decimal places, so a wrongly bound variable shows up in the sum.
  ASSERT_EQ(e.Parse("TV(Pump1) * 100 + tv(Pump1) * 10 + QV(Pump1) + val * 1000 + qa * 10000"),
            CXE_OK);
  ASSERT_EQ(e.TagCount(), 1);
  CXE_Value got;
  // Nothing bound yet: every variable reads 0.
  ASSERT_EQ(e.Evaluate(&got), CXE_OK);
  EXPECT_EQ(got.v.i, 0);
  e.SetVar("pump1", CXE_Value::Int(9), CXE_Value::Int(9));  // wrong case: not this tag
  e.SetVar("Pump", CXE_Value::Int(9), CXE_Value::Int(9));
  ASSERT_EQ(e.Evaluate(&got), CXE_OK);
  EXPECT_EQ(got.v.i, 0);
  e.SetVar("Pump1", CXE_Value::Int(2), CXE_Value::Int(3));
  e.SetVar(nullptr, CXE_Value::Int(4), CXE_Value::Int(5));
  ASSERT_EQ(e.Evaluate(&got), CXE_OK);
  // 4 * 1000 + 5 * 10000 comes from val and qa, 2 * 100 + 2 * 10 + 3 from the tag: 54223.
  EXPECT_EQ(got.v.i, 54223);
  // Rebinding replaces; the empty name is val/qa like null.
  e.SetVar("", CXE_Value::Int(0), CXE_Value::Int(0));
  e.SetVar("Pump1", CXE_Value::Double(0.5), CXE_Value::Int(-56));
  ASSERT_EQ(e.Evaluate(&got), CXE_OK);
  ASSERT_TRUE(got.IsDouble());
  // The double tag value makes the whole sum a double: 50 + 5 - 56 = -1, with val and qa now 0.
  EXPECT_DOUBLE_EQ(got.v.d, 50.0 + 5.0 - 56.0);
}

// Serves referenced tags from a table; records the order of the requests.
class TableSource : public IExpTagSource {
 public:
  std::vector<CXE_Value> values, qualities;
  // The default -1 equals no tag index, so nothing is withheld until a test sets it.
  int missing = -1;  // index answered with "no value"
  std::vector<int> asked;
  bool TagValue(int index, CXE_Value& value, CXE_Value& quality) override {
    // The request is recorded before it can be refused, so asked also shows a tag that had no
    // value.
    asked.push_back(index);
    // An index past values is refused too. Just values is checked for length, so qualities must be
    // filled to at least the same size.
    if (index == missing || index >= static_cast<int>(values.size())) return false;
    value = values[static_cast<size_t>(index)];
    quality = qualities[static_cast<size_t>(index)];
    return true;
  }
};

// Tags are numbered by first appearance, so b is 0 and a is 1 although a sorts first. The tables
// in src follow those numbers: 10 belongs to b and 25.5 to a.
TEST(ExprEval, TagSourceBindsReferencedTagsInListOrder) {
  CXE_TokenExp e;
  ASSERT_EQ(e.Parse("QV(b) == 0 && TV(a) - TV(b) > val"), CXE_OK);
  ASSERT_EQ(e.TagCount(), 2);
  EXPECT_EQ(e.TagName(0), "b");
  EXPECT_EQ(e.TagName(1), "a");
  TableSource src;
  src.values = {CXE_Value::Int(10), CXE_Value::Double(25.5)};
  src.qualities = {CXE_Value::Int(0), CXE_Value::Int(0)};
  // The source is asked for tags alone, so val and qa still have to be bound through SetVar.
  e.SetVar(nullptr, CXE_Value::Int(15), CXE_Value::Int(0));
  CXE_Value got;
  ASSERT_EQ(e.Evaluate(&got, src), CXE_OK);
  EXPECT_EQ(got.v.i, 1);  // 25.5 - 10 > 15
  // b occurs twice in the expression but is requested once.
  EXPECT_EQ(src.asked, (std::vector<int>{0, 1}));

  // A non-zero quality for b makes QV(b) == 0 false, so the && yields 0 although the comparison on
  // its right still holds.
  src.qualities[0] = CXE_Value::Int(-56);
  ASSERT_EQ(e.Evaluate(&got, src), CXE_OK);
  EXPECT_EQ(got.v.i, 0);

  // A tag without a value fails the evaluation and leaves the result alone.
  src.missing = 1;
  got = CXE_Value::Int(77);
  EXPECT_EQ(e.Evaluate(&got, src), CXE_ERR_TAG_VALUE);
  EXPECT_EQ(got.v.i, 77);
}

// ListTags copies the distinct names into fixed slots and returns their number, or a refusal code.
// A refusal must write nothing, not even the names that would have fitted.
TEST(ExprListTags, Cases) {
  // 79 characters are the longest name a slot takes beside its terminating zero; n80 is one too
  // long. Parse accepts both, as its own name limit is higher.
  const std::string n79(79, 'x');
  const std::string n80(80, 'y');
  std::string nine;
  // Builds TV(t0)+TV(t1)+...+TV(t8), one name more than the eight slots offered.
  for (int k = 0; k < 9; ++k) nine += (k ? "+TV(t" : "TV(t") + std::to_string(k) + ")";
  // Cutting at the last + removes TV(t8) and leaves exactly eight names.
  std::string eight = nine.substr(0, nine.rfind('+'));
  struct Case {
    std::string text;
    int max;
    int rc;
    std::vector<std::string> names;
  } const kCases[] = {
      {"val > 1", 8, 0, {}},
      {"TV(a) + QV(b) + TV(a) + QV(a) > 0", 8, 2, {"a", "b"}},
      {"TV(a) + tv(A) + QV(a)", 8, 2, {"a", "A"}},
      {"QV(z(1)) + TV(y)", 2, 2, {"z(1)", "y"}},
      {eight, 8, 8, {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}},
      {nine, 8, CXE_TokenExp::kListTooMany, {}},
      {"TV(a) + TV(b)", 1, CXE_TokenExp::kListTooMany, {}},
      {"TV(" + n79 + ")", 8, 1, {n79}},
      {"TV(a) + TV(" + n80 + ")", 8, CXE_TokenExp::kListBadName, {}},
      {"QV(" + std::string(CXE_TokenExp::kMaxWord, 'q') + ")", 8, CXE_TokenExp::kListBadName, {}},
      // more names than slots is reported before a name that cannot fit
      {nine + "+TV(" + n80 + ")", 8, CXE_TokenExp::kListTooMany, {}},
      {"TV(a)", 0, CXE_TokenExp::kListTooMany, {}},
  };
  for (const Case& c : kCases) {
    CXE_TokenExp e;
    ASSERT_EQ(e.Parse(c.text.c_str()), CXE_OK) << c.text;
    char slots[9][CXE_TokenExp::kTagSlot];
    // The fill byte is neither zero nor part of a name, so both the zero padding of used slots and
    // the untouched state of the others can be seen.
    std::memset(slots, 0x5A, sizeof slots);
    ASSERT_EQ(e.ListTags(slots, c.max), c.rc) << c.text;
    for (size_t k = 0; k < c.names.size(); ++k) {
      EXPECT_EQ(std::string(slots[k]), c.names[k]) << c.text;
      // Starts at the name's end, so it covers the terminator and the padding up to the end of the
      // slot.
      for (size_t b = c.names[k].size(); b < CXE_TokenExp::kTagSlot; ++b) {
        ASSERT_EQ(slots[k][b], 0) << c.text << " slot " << k << " byte " << b;
      }
    }
    // Without a slot array an expression that has no tags still answers 0, and one with tags is
    // refused as too many, even where a real array would have given the bad-name code.
    EXPECT_EQ(e.ListTags(nullptr, 8), c.names.empty() && c.rc == 0 ? 0 : CXE_TokenExp::kListTooMany);
    // Slots past the names, and every slot on a refusal, stay untouched.
    for (size_t k = c.names.size(); k < 9; ++k) {
      for (size_t b = 0; b < CXE_TokenExp::kTagSlot; ++b) {
        ASSERT_EQ(slots[k][b], 0x5A) << c.text << " slot " << k;
      }
    }
  }
}

// kWant is indexed by operator code, and a higher level binds tighter. Codes outside the
// operators, here -1, 0 and 21, have level 0.
TEST(ExprTables, LevelsAndTexts) {
  const int kWant[22] = {0, 1, 2, 3, 4, 5, 5, 6, 6, 6, 6, 7, 7, 8, 8, 9, 9, 9, 10, 10, 10, 0};
  for (int code = 0; code < 22; ++code) EXPECT_EQ(CXE_OpLevel(code), kWant[code]) << code;
  EXPECT_EQ(CXE_OpLevel(-1), 0);
  EXPECT_STREQ(CXE_OpText(CXE_OP_SHR), ">>");
  // Code 20 has level 10 but no text, so a level above 0 does not promise a text: check for null
  // before printing.
  EXPECT_EQ(CXE_OpText(20), nullptr);

  EXPECT_STREQ(CXE_GetErrorText(0), "OK");
  // The texts are compared byte for byte, so this source must stay in the same encoding as the
  // table.
  EXPECT_STREQ(CXE_GetErrorText(1), "语法错误");
  EXPECT_STREQ(CXE_GetErrorText(2), "()不匹配");
  EXPECT_STREQ(CXE_GetErrorText(3), "未知运算符");
  EXPECT_STREQ(CXE_GetErrorText(5), "函数参数错误");
  EXPECT_STREQ(CXE_GetErrorText(6), "TV()内容为空");
  EXPECT_STREQ(CXE_GetErrorText(7), "字符串引号不匹配");
  EXPECT_STREQ(CXE_GetErrorText(9), "回调取外部变量错误");
  EXPECT_EQ(CXE_GetErrorText(10), nullptr);
  EXPECT_EQ(CXE_GetErrorText(-1), nullptr);
}

// Truth is a comparison with zero: -0.0 equals 0 and is false, NaN differs from it and is true.
// Conversion cuts toward zero, so 2147483646.9 gives 2147483646, and -2147483648.9 ends at
// INT_MIN.
TEST(ExprValue, TruthAndIntConversion) {
  EXPECT_FALSE(CXE_IsTrue(CXE_Value::Int(0)));
  EXPECT_TRUE(CXE_IsTrue(CXE_Value::Int(-1)));
  EXPECT_FALSE(CXE_IsTrue(CXE_Value::Double(0.0)));
  EXPECT_FALSE(CXE_IsTrue(CXE_Value::Double(-0.0)));
  // Guards against testing truth through AsInt, which would cut 1e-300 to 0.
  EXPECT_TRUE(CXE_IsTrue(CXE_Value::Double(1e-300)));
  EXPECT_TRUE(CXE_IsTrue(CXE_Value::Double(kNaN)));
  EXPECT_EQ(CXE_Value::Double(2147483647.0).AsInt(), INT_MAX);
  EXPECT_EQ(CXE_Value::Double(2147483646.9).AsInt(), 2147483646);
  EXPECT_EQ(CXE_Value::Double(-2147483648.9).AsInt(), INT_MIN);
  EXPECT_EQ(CXE_Value::Double(-2147483647.9).AsInt(), -2147483647);
}

TEST(ExprEvaluate, AllocatesNothing) {
  CXE_TokenExp e;
  ASSERT_EQ(e.Parse("(val * 2.5 + TV(a b)) / (QV(c) | 1) > 3 && qa == 0 || ~TV(c) << 2"), CXE_OK);
  // Taken after Parse, which is free to allocate; the rounds of SetVar and Evaluate below must
  // leave the counter where it is.
  const long before = exprtest::Allocations();
  CXE_Value r;
  for (int k = 0; k < 100; ++k) {
    e.SetVar(nullptr, CXE_Value::Int(k), CXE_Value::Int(0));
    e.SetVar("a b", CXE_Value::Double(0.5 * k), CXE_Value::Int(0));
    // Quality 192 makes the divisor 192 | 1 = 193, so no round divides by zero.
    e.SetVar("c", CXE_Value::Int(k), CXE_Value::Int(192));
    ASSERT_EQ(e.Evaluate(&r), CXE_OK);
  }
  EXPECT_EQ(exprtest::Allocations(), before);
  // k = 99: (247.5 + 49.5) / (192 | 1) = 1.54..., not > 3; ~99 << 2 is not 0.
  EXPECT_EQ(r.type, CXE_Value::kInt);
  // ~99 is -100 and shifted left by 2 gives -400, which || turns into 1.
  EXPECT_EQ(r.v.i, 1);
}

}  // namespace
