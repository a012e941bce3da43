/*
 * Checks the formula path from text to result: InfixToPostfix rewrites the text, CheckPostfix
 * tells whether the postfix reduces to one operand, and EvalPostfix or a CCompiledFormula computes
 * it, while CFormula takes the infix text directly. Names are answered by a resolver callback that
 * fills in an operand's type and value, or returns nonzero to fail the evaluation. Operand types
 * (1 int32, 2 int64, 3 float, 4 double) are numbered differently from record types, where 1 and 2
 * are read as int32, 3 as float, 4 as int64 and 5 as double.
 */
#include "acq/core/formula.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "expr/tests/count_allocations.h"

namespace acq {
namespace {

// Names resolve from a small table; CX from the record.
struct Env {
  std::map<std::string, CBaseVal> tags;
};

// CX comes from the record and every other name from the Env passed as ctx. Zero means resolved;
// 1, 4 and 5 tell a missing or untyped record, an unknown tag and a tag of bad quality apart,
// though each of them fails the evaluation. Tag values are read as int32 whatever their type field
// says, so test tags must hold an i32.
int TestResolver(void* ctx, CFormulaOperand* op, const CNameBaseVal* record) {
  // Only these two spellings are the record's value; "Cx" would be looked up as a tag.
  if (op->text == "CX" || op->text == "cx") {
    if (!record) return 1;
    switch (record->val.type) {
      case 1: case 2: op->type = 1; op->value.i32 = record->val.value.i32; return 0;
      case 3: op->type = 3; op->value.f32 = record->val.value.f32; return 0;
      case 4: op->type = 2; op->value.i64 = record->val.value.i64; return 0;
      case 5: op->type = 4; op->value.f64 = record->val.value.f64; return 0;
      default: return 1;
    }
  }
  auto* env = static_cast<Env*>(ctx);
  auto it = env->tags.find(op->text);
  if (it == env->tags.end()) return 4;
  if (it->second.quality != 0) return 5;
  op->type = 1;
  op->value.i32 = it->second.value.i32;
  return 0;
}

// The value is cut to the record's type. A type outside 1 to 5 leaves it zero, which the compiled
// test uses for a record the resolver rejects.
CNameBaseVal Rec(int type, double v) {
  CNameBaseVal r{};
  r.val.type = static_cast<uint8_t>(type);
  switch (type) {
    case 1: case 2: r.val.value.i32 = static_cast<int32_t>(v); break;
    case 3: r.val.value.f32 = static_cast<float>(v); break;
    case 4: r.val.value.i64 = static_cast<int64_t>(v); break;
    case 5: r.val.value.f64 = v; break;
  }
  return r;
}

// When ok is false, type and value are plain zeros and mean nothing.
struct Out {
  bool ok;
  int type;
  double value;
};

// Compiles and evaluates the text in one go and widens each result type to double, so one table
// can hold all expectations. An int64 beyond 53 bits may be rounded on the way. Without an env
// every tag is unknown.
Out Calc(const std::string& text, const CNameBaseVal* rec, Env* env = nullptr, int* tv = nullptr) {
  Env empty;
  CFormula f(text, TestResolver, env ? env : &empty, rec);
  if (!f.Eval(tv)) return {false, 0, 0};
  const auto& r = f.Result();
  double v = r.type == 1 ? r.value.i32 : r.type == 2 ? static_cast<double>(r.value.i64)
           : r.type == 3 ? r.value.f32 : r.value.f64;
  return {true, r.type, v};
}

TEST(Formula, TableOfResults) {
  const CNameBaseVal i7 = Rec(2, 7), f15 = Rec(3, 1.5), d2 = Rec(5, 2.0), neg = Rec(2, -9);
  // The less obvious rows: a bare CX or number fails, because a formula needs an operator. A
  // divisor of 0.000001 counts as zero in float arithmetic but not in double. Integer division and
  // remainder cut toward zero, so -9/2 is -4 and -9%4 is -1. The remainder takes integer parts,
  // 7.9%3 being 7%3 = 1, yet the result stays float. Shifts bind tighter than the bitwise or:
  // 256>>2|1 is 64|1 = 65.
  struct Case {
    const char* text;
    const CNameBaseVal* rec;
    bool ok;
    int type;
    double value;
  } cases[] = {
      {"CX*1", &i7, true, 1, 7},
      {"CX", &i7, false, 0, 0},
      {"5", &i7, false, 0, 0},
      {"-CX+1", &i7, true, 1, -6},
      {"2*-3", &i7, true, 1, -6},
      {"1<<4", &i7, true, 1, 16},
      {"0X1F+0", &i7, true, 1, 31},
      {"1FH+0", &i7, true, 1, 31},
      {"1.5*2", &i7, true, 3, 3},
      {"CX*2.5", &i7, true, 3, 17.5},
      {"CX+1", &d2, true, 4, 3},
      {"CX/0", &i7, false, 0, 0},
      {"CX/0.000001", &f15, false, 0, 0},
      {"CX/0.000001", &d2, true, 4, 2000000},
      {"(1+2)*3", &i7, true, 1, 9},
      {"1+2*3", &i7, true, 1, 7},
      {"10-4-3", &i7, true, 1, 3},
      {"256>>2|1", &i7, true, 1, 65},
      {"6&3", &i7, true, 1, 2},
      {"CX%4", &neg, true, 1, -1},
      {"CX/2", &neg, true, 1, -4},
      {"7.9%3", &i7, true, 3, 1},
      {"cx * 10", &i7, true, 1, 70},
      {"1+", &i7, false, 0, 0},
      {"*2", &i7, false, 0, 0},
  };
  for (const Case& c : cases) {
    Out o = Calc(c.text, c.rec);
    EXPECT_EQ(o.ok, c.ok) << c.text;
    // A row that should fail has no type or value to compare, and an unexpected failure was
    // already reported by the check before.
    if (!c.ok || !o.ok) continue;
    EXPECT_EQ(o.type, c.type) << c.text;
    // The tolerance grows with the value, since results may be floats: about 8e-6 for 7, but about
    // 2 for 2000000.
    EXPECT_NEAR(o.value, c.value, 1e-6 * (1 + std::fabs(c.value))) << c.text;
  }
}

TEST(Formula, SingleShiftCharacterFailsWithItsMessage) {
  std::string postfix, message;
  // Shifts are written with two characters in the infix text, although the postfix form stores
  // them as one.
  EXPECT_EQ(InfixToPostfix("1<4", postfix, message), 1);
  EXPECT_EQ(message, "操作符<");
  EXPECT_EQ(InfixToPostfix("1>4", postfix, message), 1);
  EXPECT_EQ(message, "操作符>");
}

TEST(Formula, PostfixForms) {
  // In the postfix form an operand is followed by a space unless it ends the infix text, and ^
  // stands for the unary minus. For "(1+2)*3", 1 and 2 are each written with a space, the closing
  // bracket releases the +, and 3, being last, is directly followed by *.
  struct Case {
    const char* infix;
    const char* postfix;
  } cases[] = {{"2*-3", "2 3^*"}, {"-CX+1", "CX ^1+"}, {"1<<4", "1 4<"}, {"TV(A)*2", "TV(A) 2*"},
               {"(1+2)*3", "1 2 +3*"}};
  for (const Case& c : cases) {
    std::string postfix, message;
    ASSERT_EQ(InfixToPostfix(c.infix, postfix, message), 0) << c.infix;
    EXPECT_EQ(postfix, c.postfix) << c.infix;
    EXPECT_EQ(CheckPostfix(postfix), 1) << c.infix;
  }
  // Two operands are left over here, and the lone + below has none to work on. The last text
  // passes because the unary minus needs only one.
  EXPECT_EQ(CheckPostfix("1 2 "), 0);
  EXPECT_EQ(CheckPostfix("+"), 0);
  EXPECT_EQ(CheckPostfix("1^"), 1);
}

TEST(Formula, TagReferences) {
  Env env;
  CBaseVal a{};
  a.type = 2;
  a.value.i32 = 5;
  CBaseVal b = a;
  b.value.i32 = 3;
  CBaseVal bad = a;
  bad.quality = 1;
  env.tags = {{"A", a}, {"B", b}, {"Bad", bad}};
  int tv = 0;
  // A tag reference may stand alone, unlike a bare number or CX. The null record does no harm, as
  // the text does not use CX.
  Out o = Calc("TV(A)", nullptr, &env, &tv);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.value, 5);
  EXPECT_EQ(tv, 1);
  o = Calc("TV(A)+TV(B)+TV(A)", nullptr, &env, &tv);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.value, 13);
  // The count is of different tags, not of references: A is used twice and B once, so the value is
  // 5 + 3 + 5 = 13 but the count is 2.
  EXPECT_EQ(tv, 2);
  EXPECT_FALSE(Calc("TV(Bad)*2", nullptr, &env).ok);
  EXPECT_FALSE(Calc("TV(Missing)*2", nullptr, &env).ok);
  // The TV prefix is found in any letter case, brackets inside a name are matched, and each name
  // ends with a newline.
  EXPECT_EQ(ExtractTvNames("TV(A)+tv(B(1))*tV(C)"), "A\nB(1)\nC\n");
}

// Overflowing integer operations wrap or give 0 instead of trapping; float
// to integer conversions saturate; shift counts are masked.
TEST(Formula, IntegerEdgesNeverTrap) {
  const CNameBaseVal min32 = Rec(2, INT32_MIN);
  CNameBaseVal min64{};
  min64.val.type = 4;
  min64.val.value.i64 = INT64_MIN;
  const CNameBaseVal nan = Rec(5, std::nan(""));
  const CNameBaseVal big = Rec(5, 1e300);
  // INT32_MIN/-1 does not fit in 32 bits and wraps back to INT32_MIN. Shift counts keep 5 bits for
  // int32 and 6 for int64: 33 becomes 1, -1 becomes 31 and 70 becomes 6. NaN converts to 0 and
  // 1e300 to INT64_MAX. Literals keep their low 32 bits, so 4294967297, which is 2^32 + 1, gives 1
  // and 0X1FFFFFFFF gives -1.
  struct Case {
    const char* text;
    const CNameBaseVal* rec;
    double value;
  } cases[] = {
      {"CX/-1", &min32, INT32_MIN},
      {"CX%-1", &min32, 0},
      {"-CX+0", &min32, INT32_MIN},
      {"CX*2", &min32, 0},
      {"CX/-1", &min64, static_cast<double>(INT64_MIN)},
      {"CX%-1", &min64, 0},
      {"1<<33", &min32, 2},
      {"1<<-1", &min32, static_cast<double>(INT32_MIN)},
      {"CX>>70", &min64, static_cast<double>(INT64_MIN >> 6)},
      {"CX%7", &nan, 0},
      {"CX|0", &big, static_cast<double>(INT64_MAX)},
      {"4294967297+0", &min32, 1},
      {"0X1FFFFFFFF+0", &min32, -1},
  };
  for (const Case& c : cases) {
    Out o = Calc(c.text, c.rec);
    ASSERT_TRUE(o.ok) << c.text;
    EXPECT_DOUBLE_EQ(o.value, c.value) << c.text;
  }
}

TEST(Formula, FullStacksFail) {
  // The brackets are balanced, so only their depth can make the conversion fail.
  std::string deep(600, '(');
  deep += "1";
  deep += std::string(600, ')');
  std::string postfix, message;
  EXPECT_EQ(InfixToPostfix(deep, postfix, message), 1);
  std::string many;
  // All operands come before the first +, so the full number has to be stacked at once. The text
  // is well formed, and depth alone makes it fail; 1000 operands, tried below, still fit.
  for (int i = 0; i < 1100; ++i) many += "1 ";
  for (int i = 0; i < 1099; ++i) many += "+";
  EXPECT_EQ(CheckPostfix(many), 0);
  CFormulaOperand out;
  // The context may be null because the text holds only numbers, so no name reaches the resolver.
  EXPECT_FALSE(EvalPostfix(many, TestResolver, nullptr, nullptr, &out, nullptr));
  std::string fits;
  for (int i = 0; i < 1000; ++i) fits += "1 ";
  for (int i = 0; i < 999; ++i) fits += "+";
  ASSERT_TRUE(EvalPostfix(fits, TestResolver, nullptr, nullptr, &out, nullptr));
  EXPECT_EQ(out.value.i32, 1000);
}

// A formula compiled once and evaluated per sample: each evaluation asks
// the resolver for every name again, in text order, and follows the
// record's value and type; a text that does not reduce to one operand
// fails every time, reporting its TV count only when the scan completes.
TEST(Formula, CompiledEvaluationAllocatesNothing) {
  // CX from the record only: the resolver itself allocates nothing.
  auto resolver = [](void*, CFormulaOperand* op, const CNameBaseVal* rec) {
    op->type = 1;
    op->value.i32 = rec->val.value.i32;
    return 0;
  };
  std::string postfix, message;
  ASSERT_EQ(InfixToPostfix("((CX<<2)|0X0F)*0.5-(CX%7)/3+1FH", postfix, message), 0);
  CCompiledFormula f;
  ASSERT_TRUE(f.Compile(postfix));
  CNameBaseVal rec = Rec(2, 0);
  CFormulaOperand out;
  ASSERT_TRUE(f.Eval(resolver, nullptr, &rec, &out, nullptr));  // the resolver's operand gets its room
  const long before = exprtest::Allocations();
  for (int k = 0; k < 100; ++k) {
    rec.val.value.i32 = k;
    ASSERT_TRUE(f.Eval(resolver, nullptr, &rec, &out, nullptr));
  }
  EXPECT_EQ(exprtest::Allocations(), before);
  EXPECT_EQ(out.type, CFormulaOperand::kFloat);
  // The last round had CX = 99: 396|15 is 399, times 0.5 is 199.5. The remainder 99%7 is 1, and
  // 1/3 is 0 in integer division, so adding 31 gives 230.5.
  EXPECT_FLOAT_EQ(out.value.f32, ((99 << 2) | 15) * 0.5f - (99 % 7) / 3 + 31);

  // Bound to the record, the same formula reads no name either.
  ASSERT_EQ(f.NameCount(), 2u);
  std::vector<CFormulaSlot> slots(f.NameCount());
  for (CFormulaSlot& s : slots) s.kind = CFormulaSlot::kRecord;
  CFormulaOperand bound;
  const long before_bound = exprtest::Allocations();
  for (int k = 0; k < 100; ++k) {
    rec.val.value.i32 = k;
    ASSERT_TRUE(f.Eval(slots.data(), slots.size(), &rec, &bound, nullptr));
  }
  EXPECT_EQ(exprtest::Allocations(), before_bound);
  EXPECT_EQ(bound.type, out.type);
  // Exact equality is right here: both ways run the same operations on the same record.
  EXPECT_EQ(bound.value.f32, out.value.f32);
  EXPECT_FALSE(f.Eval(slots.data(), 1, &rec, &bound, nullptr));  // too few slots
}

TEST(Formula, CompiledOnceEvaluatedPerSample) {
  struct Logged {
    Env env;
    std::string asked;
  } logged;
  CBaseVal a{};
  a.type = 2;
  a.value.i32 = 100;
  logged.env.tags["A"] = a;
  // The lambda captures nothing; the log and the tags both travel through ctx.
  auto resolver = [](void* ctx, CFormulaOperand* op, const CNameBaseVal* rec) {
    auto* l = static_cast<Logged*>(ctx);
    l->asked += op->text + "|";
    return TestResolver(&l->env, op, rec);
  };
  std::string postfix, message;
  ASSERT_EQ(InfixToPostfix("CX*2+TV(A)-cx", postfix, message), 0);
  CCompiledFormula f;
  ASSERT_TRUE(f.Compile(postfix));
  EXPECT_TRUE(f.Checked());
  EXPECT_EQ(f.TvCount(), 1);
  // The formula comes down to CX + 100, so 7 gives 107. The result type follows the record: an int
  // stays int, a float record gives float and a double record gives double.
  struct Sample {
    CNameBaseVal rec;
    int type;
    double value;
  } samples[] = {{Rec(2, 7), 1, 107}, {Rec(2, -3), 1, 97}, {Rec(3, 1.5), 3, 101.5}, {Rec(5, 0.25), 4, 100.25},
                 {Rec(2, 0), 1, 100}};
  for (const Sample& s : samples) {
    logged.asked.clear();
    CFormulaOperand out;
    int tv = -1;
    ASSERT_TRUE(f.Eval(resolver, &logged, &s.rec, &out, &tv)) << s.value;
    // The resolver gets a tag's bare name without the TV wrapper, and the spelling of CX as
    // written.
    EXPECT_EQ(logged.asked, "CX|A|cx|");
    EXPECT_EQ(tv, 1);
    EXPECT_EQ(out.type, s.type);
    EXPECT_DOUBLE_EQ(out.AsDouble(), s.value);
  }
  // A failing resolver fails the evaluation, not the compiled formula.
  const CNameBaseVal none_type = Rec(9, 0);
  CFormulaOperand out;
  EXPECT_FALSE(f.Eval(resolver, &logged, &none_type, &out, nullptr));
  EXPECT_TRUE(f.Eval(resolver, &logged, &samples[0].rec, &out, nullptr));

  // "+" and "^" run out of operands in mid-scan, so the count keeps its starting value of -1. The
  // other texts are scanned to the end and fail afterwards, with their count set.
  struct Bad {
    const char* postfix;
    int tv;  // -1: not reported
  } bad[] = {{"1 2 ", 0}, {"TV(A) TV(A) ", 1}, {"+", -1}, {"^", -1}, {"1", 0}};
  for (const Bad& b : bad) {
    CCompiledFormula g;
    EXPECT_FALSE(g.Compile(b.postfix)) << b.postfix;
    EXPECT_EQ(CheckPostfix(b.postfix), 0) << b.postfix;
    int tv = -1;
    EXPECT_FALSE(g.Eval(resolver, &logged, &samples[0].rec, &out, &tv)) << b.postfix;
    EXPECT_EQ(tv, b.tv) << b.postfix;
  }
}

// Any byte soup is converted and evaluated without a crash.
TEST(Formula, MutatedTextsFailCleanly) {
  const std::string seed = "(TV(A)+CX*0X1F)<<2|-(1.5/3)%7&1FH>>1";
  const std::string alphabet = "()+-*/%<>&|^. 0123456789ABCDEFHXTVtvcx";
  // The fixed seed makes each run try the same 5000 texts, so a failure can be repeated.
  uint32_t s = 12345;
  auto rnd = [&] { return s = s * 1103515245u + 12345u, (s >> 16) & 0x7FFF; };
  Env env;
  CBaseVal a{};
  a.type = 2;
  a.value.i32 = 3;
  env.tags["A"] = a;
  const CNameBaseVal rec = Rec(2, 11);
  for (int i = 0; i < 5000; ++i) {
    std::string t = seed;
    for (int k = 0, n = 1 + rnd() % 6; k < n; ++k) {
      // The position may be one past the end: an insertion there appends, while the other two
      // edits are skipped.
      const size_t at = rnd() % (t.size() + 1);
      switch (rnd() % 3) {
        case 0: t.insert(at, 1, alphabet[rnd() % alphabet.size()]); break;
        case 1: if (at < t.size()) t.erase(at, 1); break;
        default: if (at < t.size()) t[at] = static_cast<char>(rnd() & 0xFF); break;
      }
    }
    int tv = -1;
    Calc(t, &rec, &env, &tv);
    // Success is not checked, because a changed text may still be a valid formula. The count is
    // either untouched or a real number.
    EXPECT_GE(tv, -1);
  }
}

}  // namespace
}  // namespace acq
