// The general built-ins run from byte code: results, failure codes, the
// bounds every address argument keeps, and the time functions under fixed
// time zones.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "script/tests/vm_test_util.h"
#include "script/vm_builtins.h"

namespace vm_builtin_test {
namespace {

using vmtest::Cell;
using vmtest::Dbl;
using vmtest::Int;
using vmtest::SameCell;

using vmtest::Call;
using vmtest::D;
using vmtest::G;
using vmtest::I;
using vmtest::P;
using vmtest::Str;

// Pushes the address of global i, for built-ins that write through output arguments.
std::string AddrOf(int i) { return "addr d=1 a=" + std::to_string(i) + "\npush d=1"; }

// Loads the code with a closing ret and runs it from instruction 0. The records are passed apart
// because the assembler refuses instructions once data has begun, so the ret has to come before
// them. The code must end in a newline.
int RunCode(CCvm& vm, const std::string& code, const std::string& records = "") {
  EXPECT_EQ(vmtest::LoadText(vm, code + "ret\n" + records), 0) << code;
  return vm.Run(0);
}

// A text global holds the address of its block, so its value can be compared with pointers that a
// built-in returns.
uint32_t GAddr(CCvm& vm, int i) {
  VmValue g{};
  EXPECT_TRUE(vm.Global(static_cast<size_t>(i), &g));
  return g.u32;
}

// Returns the bytes from the global's address to the end of its block, NULs included, so tests can
// also see what lies behind a text's end. An address in no block gives an empty string.
std::string GBytes(CCvm& vm, int i) {
  uint32_t left = 0;
  const uint8_t* p = vm.BlockAt(GAddr(vm, i), &left);
  return p ? std::string(reinterpret_cast<const char*>(p), left) : std::string();
}

std::string TextAt(CCvm& vm, uint32_t addr) {
  std::string s;
  EXPECT_TRUE(vm.ReadText(addr, &s));
  return s;
}

// A char pointer cell as the built-ins return it; address 0 is the null result.
VmValue Ptr(uint32_t addr) { return Cell(kTypePointer | VMT_CHAR, addr); }

// ---- the Part's edge cases, routing, counts -------------------------------------

TEST(VmBuiltins, ColourAndAbsoluteValues) {
  // Red is the lowest byte: 255 + 128 * 256 = 33023, and blue 255 gives 0xFF0000. INT_MIN has no
  // positive counterpart in 32 bits and stays as it is. In the double rows the low word 0xFFFFFFFB
  // reads as -5, hence 5.
  struct Case {
    std::string code;
    VmValue want;
  } cases[] = {
      {Call(50, {I(255), I(128), I(0)}), Int(33023)},
      {Call(50, {I(256), I(0), I(0)}), Int(256)},  // red runs into green
      {Call(50, {I(0), I(0), I(255)}), Int(0xFF0000)},
      {Call(100, {I(-5)}), Int(5)},
      {Call(108, {I(-7)}), Int(7)},
      {Call(100, {I(INT_MIN)}), Int(INT_MIN)},
      // a double pushed unconverted: the absolute value of its low 32 bits
      {Call(100, {"pushi t=double a=0xFFFFFFFB b=0x40000000"}), Int(5)},
      {Call(108, {"pushi t=double a=0xFFFFFFFB b=0x40000000"}), Int(5)},
  };
  for (const Case& c : cases) {
    CCvm vm;
    EXPECT_EQ(RunCode(vm, c.code), kRunEnded) << c.code;
    EXPECT_TRUE(SameCell(vm.Accumulator(), c.want)) << c.code;
  }
}

TEST(VmBuiltins, Mathematics) {
  const double pi = std::acos(-1.0);
  // The remainder takes the sign of the dividend, so -7 by 3 gives -1. Text conversion stops at
  // the first character that does not fit: "-12.5e1xyz" is -125. Too large a number gives infinity
  // and too small a one gives 0.
  struct Case {
    std::string code;
    double want;
  } cases[] = {
      {Call(101, {D(1)}), 0},          {Call(102, {D(1)}), pi / 2},     {Call(103, {D(1)}), pi / 4},
      {Call(104, {D(0)}), 1},          {Call(105, {D(0)}), 1},          {Call(106, {D(-2.5)}), 2.5},
      {Call(107, {D(-7), D(3)}), -1},  {Call(109, {D(1)}), 0},          {Call(110, {D(1000)}), 3},
      {Call(111, {D(2), D(10)}), 1024}, {Call(112, {D(0)}), 0},         {Call(113, {D(0)}), 0},
      {Call(114, {D(16)}), 4},         {Call(115, {D(1.2)}), 2},        {Call(116, {D(-1.2)}), -2},
      {Call(117, {G(0)}) + ".record 0x10 15 \"  -12.5e1xyz\"\n", -125},
      {Call(117, {G(0)}) + ".record 0x10 3 \"abc\"\n", 0},
      {Call(117, {G(0)}) + ".record 0x10 5 \"1e999\"\n", HUGE_VAL},
      {Call(117, {G(0)}) + ".record 0x10 6 \"1e-999\"\n", 0},
  };
  for (const Case& c : cases) {
    CCvm vm;
    // A row may carry its record behind the code. It is split off here because RunCode has to put
    // the ret between the two.
    const size_t rec = c.code.find(".record");
    EXPECT_EQ(RunCode(vm, c.code.substr(0, rec), rec == std::string::npos ? "" : c.code.substr(rec)), kRunEnded)
        << c.code;
    EXPECT_EQ(vm.Accumulator().type, VMT_DOUBLE) << c.code;
    EXPECT_DOUBLE_EQ(vm.Accumulator().f64, c.want) << c.code;
  }
  // 99999999999 less 23 * 2^32 is 1215752191, the value the low 32 bits keep. The doubled
  // backslash leaves the escape to the assembler, so the text starts with a real newline, which is
  // skipped like a blank.
  struct IntCase {
    const char* text;
    int32_t want;
  } ints[] = {{" +42abc", 42}, {"\\n-17", -17}, {"x1", 0}, {"-99999999999", -1215752191}, {"99999999999", 1215752191}};  // digits past 32 bits keep the low 32
  for (const IntCase& c : ints) {
    CCvm vm;
    EXPECT_EQ(RunCode(vm, Call(118, {G(0)}), Str(c.text, 16)), kRunEnded) << c.text;
    EXPECT_TRUE(SameCell(vm.Accumulator(), Int(c.want))) << c.text;
  }
}

TEST(VmBuiltins, UnassignedNumbersAndDryStacksStopTheRun) {
  for (int n : {0, 49, 51, 99, 119, 149, 161, 199, 206, 249, 257, 299, 300, 1000, -1}) {
    CCvm vm;
    // Three cells are pushed first, so that a failure comes from the number itself and not from a
    // lack of arguments.
    EXPECT_EQ(RunCode(vm, I(1) + "\n" + I(2) + "\n" + I(3) + "\nbif a=" + std::to_string(n) + "\n"), kRunBuiltinFailed)
        << n;
    EXPECT_EQ(vm.LastBuiltinFailure(), kBiUnassigned) << n;
  }
  CCvm dry;
  // Built-in 152 takes two arguments and gets one here, while the next machine shows that a good
  // call leaves the failure code at 0.
  EXPECT_EQ(RunCode(dry, Call(152, {G(0)}), Str("", 4)), kRunBuiltinFailed);
  EXPECT_EQ(dry.LastBuiltinFailure(), kPopArgsDry);
  CCvm fine;
  EXPECT_EQ(RunCode(fine, Call(154, {G(0)}), Str("abc", 4)), kRunEnded);
  EXPECT_EQ(fine.LastBuiltinFailure(), 0);
}

TEST(VmBuiltins, VariadicCountsAndMissingCells) {
  // The count is pushed last and popped first. Counts outside the accepted range are refused as
  // such; a valid count with too few cells reports which pop failed. With count 4 and two cells,
  // the third pop fails, giving 16405 + 3. printf has its own codes: 16435 without a count, 16436
  // + 2 for its second cell.
  struct Case {
    const char* what;
    std::string code;
    int code_want;
  } cases[] = {
      {"sprintf count 2", G(1) + "\n" + G(0) + "\n" + I(2) + "\nbif a=200\n", kBiBadCount},
      {"sprintf count 33", G(1) + "\n" + G(0) + "\n" + I(33) + "\nbif a=200\n", kBiBadCount},
      {"printf count 1", G(1) + "\n" + I(1) + "\nbif a=204\n", kBiBadCount},
      {"snprintf count 3", G(1) + "\n" + I(3) + "\n" + G(0) + "\n" + I(3) + "\nbif a=205\n", kBiBadCount},
      {"sprintf without count", "bif a=200\n", kPopArgsDry},
      {"snprintf without count", "bif a=205\n", kPopArgsDry},
      {"printf without count", "bif a=204\n", 16435},
      {"sprintf third cell missing", G(1) + "\n" + G(0) + "\n" + I(4) + "\nbif a=200\n", 16405 + 3},
      {"printf second cell missing", G(1) + "\n" + I(3) + "\nbif a=204\n", 16436 + 2},
      {"snprintf first cell missing", I(4) + "\nbif a=205\n", 16405 + 1},
  };
  for (const Case& c : cases) {
    CCvm vm;
    EXPECT_EQ(RunCode(vm, c.code, Str("", 10) + Str("%d", 3)), kRunBuiltinFailed) << c.what;
    EXPECT_EQ(vm.LastBuiltinFailure(), c.code_want) << c.what;
  }
}

TEST(VmBuiltins, PrintfWritesToStandardOutput) {
  CCvm vm;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunCode(vm, Call(204, {G(0), I(42), G(1)}, true), Str("[%d %s]\\n", 10) + Str("ok", 3)), kRunEnded);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[42 ok]\n");
  // The result is the number of characters written: "[42 ok]" and the newline make 8.
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(8)));
}

// ---- texts --------------------------------------------------------------------

TEST(VmBuiltins, Comparisons) {
  // Results are exactly -1, 0 or 1, not merely a sign. The row with "[" and "a" tells the folding
  // direction: '[' is 0x5B, below 'a' (0x61) but above 'A' (0x41), so folding to capitals would
  // give 1. A count of -1 compares the whole texts and 0 finds them equal.
  struct Case {
    int n;
    const char* a;
    const char* b;
    int n3;  // strncmp's count
    int want;
  } cases[] = {
      {151, "ab", "ac", 0, -1}, {151, "ac", "ab", 0, 1},   {151, "ab", "ab", 0, 0},
      {151, "ab", "abc", 0, -1}, {151, "\\x80", "a", 0, 1},  // bytes compare unsigned
      {153, "ABC_", "abc_", 0, 0}, {153, "a", "B", 0, -1}, {153, "[", "a", 0, -1},  // folded to small letters
      {156, "abcd", "abcx", 3, 0}, {156, "abcd", "abcx", 4, -1}, {156, "abcd", "abcx", -1, -1},
      {156, "abcd", "abcx", 0, 0},
  };
  for (const Case& c : cases) {
    CCvm vm;
    std::vector<std::string> args = {G(0), G(1)};
    // Built-in 156 alone takes the count as a third argument.
    if (c.n == 156) args.push_back(I(c.n3));
    EXPECT_EQ(RunCode(vm, Call(c.n, args), Str(c.a, 8) + Str(c.b, 8)), kRunEnded);
    EXPECT_TRUE(SameCell(vm.Accumulator(), Int(c.want))) << c.n << " " << c.a << " " << c.b;
  }
}

TEST(VmBuiltins, SearchingAndCaseStayInsideTheBlock) {
  CCvm vm;
  const std::string records = Str("hello world", 16) + Str("o w", 4) + Str("xyz", 4) + Str("MiXeD 1", 8);
  ASSERT_EQ(RunCode(vm, Call(158, {G(0), G(1)}), records), kRunEnded);
  // "o w" begins at offset 4 of "hello world", and the result points into the searched block
  // instead of at a copy.
  EXPECT_TRUE(SameCell(vm.Accumulator(), Ptr(GAddr(vm, 0) + 4)));
  ASSERT_EQ(vm.Run(0), kRunEnded);
  CCvm none;
  ASSERT_EQ(RunCode(none, Call(158, {G(0), G(2)}), records), kRunEnded);
  EXPECT_TRUE(SameCell(none.Accumulator(), Ptr(0)));
  CCvm lower;
  ASSERT_EQ(RunCode(lower, Call(155, {G(3)}) + Call(154, {G(3)}), records), kRunEnded);
  EXPECT_EQ(GBytes(lower, 3), std::string("mixed 1\0", 8));
  // The accumulator holds the later of the two calls, the length of "mixed 1".
  EXPECT_TRUE(SameCell(lower.Accumulator(), Int(7)));
  CCvm upper;
  ASSERT_EQ(RunCode(upper, Call(160, {G(3)}), records), kRunEnded);
  EXPECT_EQ(GBytes(upper, 3), std::string("MIXED 1\0", 8));
  EXPECT_TRUE(SameCell(upper.Accumulator(), Ptr(GAddr(upper, 3))));
}

// Writes into short blocks: each is cut at its block and ends with a NUL
// there; the source text behind it, another block, stays as it was.
TEST(VmBuiltins, WritesAreCutAtTheirBlock) {
  // The block's address is known only once the records are loaded, so type 0xFF marks the rows
  // whose result is that address, and the loop swaps the real pointer in.
  const VmValue dest = Cell(0xFF, 0);  // the destination's address
  // The block keeps five characters and a NUL when a text is cut. strncpy with count 6 is the
  // exception: it fills the block exactly and adds no NUL, while 100 and -1 are cut like the
  // others. sprintf returns what it wrote, 5 of "1234567", whereas snprintf returns -1 when the
  // limit or the block cuts the text. A limit of 0 or less writes nothing and returns 0.
  struct Case {
    const char* what;
    std::string code;
    std::string want;  // the whole destination block (global 0, 6 bytes)
    VmValue result;
  } cases[] = {
      {"strcpy", Call(152, {G(0), G(1)}), std::string("abcde\0", 6), dest},
      {"strcat", Call(152, {G(0), G(2)}) + Call(150, {G(0), G(1)}), std::string("xabcd\0", 6), dest},
      {"strcat of a full block", Call(157, {G(0), G(1), I(6)}) + Call(150, {G(0), G(2)}),
       std::string("abcde\0", 6), dest},
      {"strncpy cut", Call(157, {G(0), G(1), I(100)}), std::string("abcde\0", 6), dest},
      {"strncpy negative", Call(157, {G(0), G(1), I(-1)}), std::string("abcde\0", 6), dest},
      {"strncpy exact, no NUL", Call(157, {G(0), G(1), I(6)}), "abcdef", dest},
      {"strncpy pads", Call(157, {G(0), G(2), I(3)}), std::string("x\0\0??\0", 6), dest},
      {"strlwr without NUL", Call(157, {G(0), G(4), I(6)}) + Call(155, {G(0)}), "abcdef", dest},
      {"itoa", Call(201, {I(-12345), G(0), I(10)}), std::string("-1234\0", 6), dest},
      {"ltoa", Call(202, {I(255), G(0), I(16)}), std::string("ff\0??\0", 6), dest},
      {"itoa bad radix", Call(201, {I(5), G(0), I(1)}), std::string("\0????\0", 6), dest},
      {"gcvt", Call(203, {D(3.14159), I(5), G(0)}), std::string("3.141\0", 6), dest},
      {"sprintf", Call(200, {G(0), G(3), I(1234567)}, true), std::string("12345\0", 6), Int(5)},
      {"snprintf past its block", Call(205, {G(0), I(100), G(3), I(1234567)}, true), std::string("12345\0", 6),
       Int(-1)},
      {"snprintf n 2", Call(205, {G(0), I(2), G(3), I(1234567)}, true), std::string("1\0???\0", 6), Int(-1)},
      {"snprintf fits", Call(205, {G(0), I(4), G(3), I(12)}, true), std::string("12\0??\0", 6), Int(2)},
      {"snprintf n 0", Call(205, {G(0), I(0), G(3), I(12)}, true), std::string("?????\0", 6), Int(0)},
      {"snprintf n -5", Call(205, {G(0), I(-5), G(3), I(12)}, true), std::string("?????\0", 6), Int(0)},
  };
  for (const Case& c : cases) {
    CCvm vm;
    // Global 0: 6 bytes "?????"; 1: "abcdefgh"; 2: "x"; 3: "%d"; 4: "ABCDEFGH".
    const std::string records =
        Str("?????", 6) + Str("abcdefgh", 9) + Str("x", 2) + Str("%d", 3) + Str("ABCDEFGH", 9);
    ASSERT_EQ(RunCode(vm, c.code, records), kRunEnded) << c.what;
    // The whole block is compared, so the question marks left over show where a write stopped.
    EXPECT_EQ(GBytes(vm, 0), c.want) << c.what;
    EXPECT_EQ(GBytes(vm, 1), std::string("abcdefgh\0", 9)) << c.what;
    EXPECT_EQ(GBytes(vm, 4), std::string("ABCDEFGH\0", 9)) << c.what;
    const VmValue want = c.result.type == 0xFF ? Ptr(GAddr(vm, 0)) : c.result;
    EXPECT_TRUE(SameCell(vm.Accumulator(), want)) << c.what;
  }
}

TEST(VmBuiltins, SprintfIntoATenByteBlock) {
  CCvm vm;
  const std::string records = Str("", 10) + Str("%s-%d", 6) + Str("hello", 6);
  ASSERT_EQ(RunCode(vm, Call(200, {G(0), G(1), G(2), I(12345)}, true), records), kRunEnded);
  // "hello-12345" has 11 characters and the block has room for 9 and the NUL, so the text ends at
  // "hello-123" and the result is 9.
  EXPECT_EQ(GBytes(vm, 0), std::string("hello-123\0", 10));
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(9)));
  CCvm fits;
  ASSERT_EQ(RunCode(fits, Call(200, {G(0), G(1), G(2), I(7)}, true), records), kRunEnded);
  EXPECT_EQ(GBytes(fits, 0), std::string("hello-7\0\0\0", 10));
  EXPECT_TRUE(SameCell(fits.Accumulator(), Int(7)));
  // Packed values: a float goes as double, an int64 takes eight bytes.
  CCvm packs;
  const std::string recs2 = Str("", 32) + Str("%.1f %lld %d", 13);
  // The plain int comes last on purpose of order: were the float or the int64 packed with the
  // wrong width, the values after it would be read from the wrong place.
  ASSERT_EQ(RunCode(packs, Call(200, {G(0), G(1), "pushi t=float f32=2.5", "pushi t=int64 i64=-3", I(9)}, true), recs2),
            kRunEnded);
  EXPECT_EQ(TextAt(packs, GAddr(packs, 0)), "2.5 -3 9");
}

TEST(VmBuiltins, StrlenStopsAtTheEndOfABlockWithoutNul) {
  CCvm vm;
  // Copying 4 characters into a 4-byte block leaves no room for a NUL, so the length has to come
  // from the block's end.
  ASSERT_EQ(RunCode(vm, Call(157, {G(0), G(1), I(4)}) + Call(154, {G(0)}), Str("", 4) + Str("wxyz", 8)), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(4)));
}

TEST(VmBuiltins, ConversionsToText) {
  // Only radix 10 shows a sign; other bases print the 32-bit pattern, so -10 in base 8 is
  // 37777777766. A radix outside 2 to 36 gives an empty text. Digit counts of 0 or less act as 1,
  // and 99 is held to 17.
  struct Case {
    std::string code;
    const char* want;
  } cases[] = {
      {Call(201, {I(255), G(0), I(16)}), "ff"},
      {Call(201, {I(-1), G(0), I(16)}), "ffffffff"},
      {Call(201, {I(-1), G(0), I(2)}), "11111111111111111111111111111111"},
      {Call(201, {I(-10), G(0), I(8)}), "37777777766"},
      {Call(201, {I(35), G(0), I(36)}), "z"},
      {Call(201, {I(INT_MIN), G(0), I(10)}), "-2147483648"},
      {Call(201, {I(7), G(0), I(37)}), ""},
      {Call(201, {I(7), G(0), I(0)}), ""},
      {Call(202, {I(-42), G(0), I(10)}), "-42"},
      {Call(203, {D(3.14159), I(3), G(0)}), "3.14"},
      {Call(203, {D(1234567), I(3), G(0)}), "1.23e+06"},
      {Call(203, {D(3.14159), I(0), G(0)}), "3"},
      {Call(203, {D(3.14159), I(-4), G(0)}), "3"},
      {Call(203, {D(0.1), I(99), G(0)}), "0.10000000000000001"},
  };
  for (const Case& c : cases) {
    CCvm vm;
    // 40 bytes hold the longest row, 32 binary digits and a NUL, so nothing is cut here.
    ASSERT_EQ(RunCode(vm, c.code, Str("", 40)), kRunEnded) << c.code;
    EXPECT_EQ(TextAt(vm, GAddr(vm, 0)), c.want) << c.code;
  }
}

TEST(VmBuiltins, AnAddressInNoBlockStopsTheRun) {
  const std::string bad = P(0x7FFFFF00);
  // Both a wild address and null are refused. In the last row just the sixth output is bad: the
  // five good ones point at global 0, so its unchanged bytes below show that addresses are checked
  // before the first write.
  const std::string codes[] = {
      Call(152, {bad, G(0)}),          Call(152, {G(0), bad}),          Call(150, {bad, G(0)}),
      Call(151, {G(0), P(0)}),         Call(154, {P(0)}),                Call(155, {bad}),
      Call(157, {bad, G(0), I(2)}),    Call(158, {bad, G(0)}),          Call(159, {bad, G(0)}),
      Call(159, {G(0), bad}),          Call(117, {bad}),                Call(201, {I(1), bad, I(10)}),
      Call(203, {D(1), I(3), bad}),    Call(200, {bad, G(1)}, true),    Call(200, {G(0), bad}, true),
      Call(205, {bad, I(4), G(1)}, true),
      Call(252, {"pushi t=int64 a=0", G(0), G(0), G(0), G(0), G(0), bad}),
  };
  for (const std::string& code : codes) {
    CCvm vm;
    EXPECT_EQ(RunCode(vm, code, Str("abc", 8) + Str("%d", 3)), kRunBuiltinFailed) << code;
    EXPECT_EQ(vm.LastBuiltinFailure(), kBiBadAddress) << code;
    EXPECT_EQ(GBytes(vm, 0), std::string("abc\0\0\0\0\0", 8)) << code;
  }
}

TEST(VmBuiltins, StrtokKeepsItsPlacePerMachine) {
  // Entry 0 starts a scan of global 0, entry 4 goes on with a null text.
  const std::string code = Call(159, {G(0), G(1)}) + "ret\n" + Call(159, {P(0), G(1)});
  // The runs of two machines are interleaved below; a scan position shared between them would make
  // one go on in the other's text.
  CCvm a, b;
  ASSERT_EQ(RunCode(a, code, Str(",a,,bc,", 8) + Str(",", 2)), kRunEnded);
  ASSERT_EQ(RunCode(b, code, Str("x y", 4) + Str(" ", 2)), kRunEnded);
  const auto token = [](CCvm& vm) {
    const VmValue acc = vm.Accumulator();
    EXPECT_EQ(acc.type, kBiCharPtr);
    return acc.u32 == 0 ? std::string("<null>") : TextAt(vm, acc.u32);
  };
  EXPECT_EQ(token(a), "a");
  EXPECT_EQ(token(b), "x");
  ASSERT_EQ(a.Run(4), kRunEnded);
  // The empty field between the two commas is skipped, so "bc" follows "a" directly.
  EXPECT_EQ(token(a), "bc");
  ASSERT_EQ(b.Run(4), kRunEnded);
  EXPECT_EQ(token(b), "y");
  ASSERT_EQ(a.Run(4), kRunEnded);
  EXPECT_EQ(token(a), "<null>");
  ASSERT_EQ(b.Run(4), kRunEnded);
  EXPECT_EQ(token(b), "<null>");
  // Delimiters that end a token become NUL in the text itself: those after "a" and "bc" are gone,
  // while the leading comma and the second of the pair remain.
  EXPECT_EQ(GBytes(a, 0), std::string(",a\0,bc\0\0", 8));
  // A fresh machine has no scan to go on with: null, not a failure.
  CCvm fresh;
  ASSERT_EQ(vmtest::LoadText(fresh, code + "ret\n" + Str("x", 2) + Str(",", 2)), 0);
  ASSERT_EQ(fresh.Run(4), kRunEnded);
  EXPECT_TRUE(SameCell(fresh.Accumulator(), Ptr(0)));
  // A token that runs to the end of a block without NUL ends the scan.
  CCvm full;
  // The copy puts ",abc" into a 4-byte block without a NUL, so the token at offset 1 runs to the
  // block's end. Its four instructions shift the continuing entry from 4 to 8.
  ASSERT_EQ(RunCode(full, Call(157, {G(0), G(2), I(4)}) + code, Str("", 4) + Str(",", 2) + Str(",abc", 5)), kRunEnded);
  EXPECT_EQ(full.Accumulator().u32, GAddr(full, 0) + 1);
  ASSERT_EQ(full.Run(4 + 4), kRunEnded);
  EXPECT_TRUE(SameCell(full.Accumulator(), Ptr(0)));
}

// Random calls of every general built-in with random cells: each call ends
// with 0 or one of the failure codes, and nothing is written outside the
// block an address points into (guard blocks between the texts stay).
TEST(VmBuiltins, RandomCallsStayInsideTheirBlocks) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(20261217);
  const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<const VmBuiltin*> fns;
  for (const VmBuiltin& b : kVmBuiltins)
    if (b.number < 300 && b.number != 204) fns.push_back(&b);  // printf would only fill the test's output
  // The formats include %n, widths taken from arguments and %999d, which ask for far more than the
  // short blocks can hold.
  const char* texts[] = {"%s%d%n%f", "abc", "", "a,b c", "%*.*s %lld %c%p", "12.5e3", "%999d"};
  std::string records;
  for (const char* t : texts) {
    // Up to two spare bytes vary the block sizes. Text i becomes global 2i and its guard global 2i
    // + 1, which the address choice and the check below rely on.
    records += Str(t, std::strlen(t) + 1 + pick(3));
    records += Str("GGGGGGG", 8);  // guard
  }
  const size_t nTexts = std::size(texts);
  std::unique_ptr<CCvm> vm;
  int ok = 0;
  for (int round = 0; round < 20000; ++round) {
    // The calls overwrite the texts, so a new machine with fresh ones is made every 400 rounds, 50
    // in all.
    if (round % 400 == 0) {
      vm = std::make_unique<CCvm>();
      ASSERT_EQ(vmtest::LoadText(*vm, "ret\n" + records), 0);
    }
    // Mixes full-range integers, small ones from -4 to 35 that suit counts and radixes, doubles,
    // null or wild pointers, and pointers near a text.
    const auto cell = [&]() {
      switch (pick(5)) {
        case 0: return Int(static_cast<int32_t>(rng()));
        case 1: return Int(static_cast<int32_t>(pick(40)) - 4);
        case 2: return Dbl(static_cast<double>(static_cast<int32_t>(rng())) / (1 + pick(1000)));
        case 3: return Ptr(pick(4) == 0 ? rng() : 0);
        default: {
          const uint32_t base = GAddr(*vm, static_cast<int>(2 * pick(static_cast<uint32_t>(nTexts))));
          uint32_t left = 0;
          vm->BlockAt(base, &left);
          // The offset reaches from the block's first byte to one beyond its end address, so both
          // edges are tried.
          return Ptr(base + pick(left + 2));
        }
      }
    };
    const VmBuiltin* b = fns[pick(static_cast<uint32_t>(fns.size()))];
    // The number of cells is drawn without regard to what the built-in needs, so too few and too
    // many both occur.
    const int cells = b->kind == VmCallKind::kCounted ? static_cast<int>(pick(36)) : static_cast<int>(pick(9));
    for (int i = 0; i < cells; ++i) ASSERT_EQ(vm->PushCell(cell()), 0);
    if (b->kind == VmCallKind::kCounted) {
      // The count is drawn apart from the cells pushed, so the two often disagree.
      ASSERT_EQ(vm->PushCell(Int(static_cast<int32_t>(pick(36)))), 0);
    }
    const int rc = vm->CallFunction(b->number);
    const bool known = rc == 0 || rc == kPopArgsDry || rc == kBiBadCount || rc == kBiBadAddress ||
                       (rc > 16405 && rc < 16405 + 32);
    ASSERT_TRUE(known) << b->name << " gave " << rc;
    ok += rc == 0;
    VmValue rest;
    // Cells left by a failed or overfed call would otherwise become arguments of the next round.
    while (vm->PopCell(&rest)) {
    }
    for (size_t i = 0; i < nTexts; ++i) {
      ASSERT_EQ(GBytes(*vm, static_cast<int>(2 * i + 1)), std::string("GGGGGGG\0", 8)) << b->name << " round " << round;
    }
  }
  // Without this floor the test would also pass if almost all calls were refused before writing.
  EXPECT_GT(ok, 2000);  // enough calls got through their checks to write
}

// ---- time --------------------------------------------------------------------

class TimeZone {
 public:
  // Sets the process-wide TZ for the life of the object. The old value is copied because setenv
  // may invalidate the pointer from getenv, and tzset makes the C library take up the change.
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so that the destructor restores the right state.
  bool had_ = false;
  std::string old_;
};

// Takes the full year and a month counted from 1, as a script passes them.
std::string MakeTime(int y, int mo, int d, int h, int mi, int s) {
  return Call(251, {I(y), I(mo), I(d), I(h), I(mi), I(s)});
}

TEST(VmBuiltins, MakeTimeUnderTimeZones) {
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC and 08:00 there is
  // midnight UTC. On the day of the switch, 01:00 and 12:00 lie 36000 seconds apart, ten hours
  // instead of eleven.
  struct Case {
    const char* tz;
    std::string code;
    int64_t want;
  } cases[] = {
      {"UTC0", MakeTime(2020, 1, 1, 25, 0, 60), 1577926860},  // hour 25 and second 60 carry into the date
      {"CST-8", MakeTime(2024, 1, 1, 8, 0, 0), 1704067200},
      {"EST5EDT,M3.2.0,M11.1.0", MakeTime(2021, 3, 14, 1, 0, 0), 1615701600},   // before the switch: EST
      {"EST5EDT,M3.2.0,M11.1.0", MakeTime(2021, 3, 14, 12, 0, 0), 1615737600},  // after it: EDT
      {"EST5EDT,M3.2.0,M11.1.0", MakeTime(2021, 11, 7, 12, 0, 0), 1636304400},
      {"UTC0", MakeTime(1969, 12, 31, 23, 59, 59), -1},  // a real instant, not a failure
  };
  for (const Case& c : cases) {
    TimeZone tz(c.tz);
    CCvm vm;
    // The accumulator starts at 0, so a refused date would show up as 0, which no row expects.
    EXPECT_EQ(RunCode(vm, "ldi t=int a=0\n" + c.code), kRunEnded);
    EXPECT_TRUE(SameCell(vm.Accumulator(), Cell(VMT_INT64, static_cast<uint64_t>(c.want)))) << c.tz << c.code;
  }
}

TEST(VmBuiltins, MakeTimeOutOfRangeLeavesThePayload) {
  TimeZone tz("UTC0");
  const std::string bad[] = {MakeTime(2020, 13, 1, 0, 0, 0), MakeTime(2020, 0, 1, 0, 0, 0),
                             MakeTime(1899, 12, 31, 0, 0, 0), MakeTime(2020, 1, 0, 0, 0, 0),
                             MakeTime(2020, 1, 32, 0, 0, 0), MakeTime(INT_MAX, 12, 31, INT_MAX, 0, 0)};
  for (const std::string& code : bad) {
    CCvm cleared;
    EXPECT_EQ(RunCode(cleared, "ldi t=int a=0\n" + code), kRunEnded);
    EXPECT_TRUE(SameCell(cleared.Accumulator(), Cell(VMT_INT64, 0))) << code;
    CCvm kept;
    // Starting from 5 shows that a refused date changes the type to int64 and keeps the old
    // payload; with the 0 start alone, that would look like a result of 0.
    EXPECT_EQ(RunCode(kept, "ldi t=int a=5\n" + code), kRunEnded);
    EXPECT_TRUE(SameCell(kept.Accumulator(), Cell(VMT_INT64, 5))) << code;
  }
}

TEST(VmBuiltins, GmtTimeAndLocalTime) {
  // The time is given as its low word a and high word b: both at 4294967295 make -1, one second
  // before 1970. The failing rows are the largest and smallest int64, for which the result is 0
  // and the outputs read -1.
  struct Case {
    const char* tz;
    int n;
    const char* when;  // int64 immediate fields
    int32_t want;
    int32_t parts[6];
  } cases[] = {
      {"CST-8", 252, "a=0", 1, {1970, 1, 1, 0, 0, 0}},
      {"CST-8", 253, "a=0", 1, {1970, 1, 1, 8, 0, 0}},
      {"EST5EDT,M3.2.0,M11.1.0", 253, "a=1615737600", 1, {2021, 3, 14, 12, 0, 0}},
      {"UTC0", 252, "a=4294967295 b=4294967295", 1, {1969, 12, 31, 23, 59, 59}},
      {"UTC0", 253, "a=4294967295 b=2147483647", 0, {-1, -1, -1, -1, -1, -1}},  // cannot convert
      {"UTC0", 252, "a=0 b=2147483648", 0, {-1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    TimeZone tz(c.tz);
    CCvm vm;
    std::vector<std::string> args = {std::string("pushi t=int64 ") + c.when};
    for (int i = 0; i < 6; ++i) args.push_back(AddrOf(i));
    std::string records;
    for (int i = 0; i < 6; ++i) records += ".record 0x04 0\n";
    // Every output starts as -1.
    std::string init;
    // ref selects the global and ai.st stores through it, so the successful rows prove that all
    // six outputs were written.
    for (int i = 0; i < 6; ++i) init += "ref d=1 a=" + std::to_string(i) + "\nai.st d=1 t=int a=-1\n";
    ASSERT_EQ(RunCode(vm, init + Call(c.n, args), records), kRunEnded) << c.when;
    EXPECT_TRUE(SameCell(vm.Accumulator(), Int(c.want))) << c.tz << " " << c.when;
    for (int i = 0; i < 6; ++i) {
      VmValue g{};
      ASSERT_TRUE(vm.Global(static_cast<size_t>(i), &g));
      EXPECT_EQ(g.i32, c.parts[i]) << c.tz << " " << c.when << " part " << i;
    }
  }
}

TEST(VmBuiltins, ClocksAndStopwatch) {
  CCvm vm;
  const time_t before = ::time(nullptr);
  ASSERT_EQ(RunCode(vm, Call(250, {})), kRunEnded);
  EXPECT_EQ(vm.Accumulator().type, VMT_INT64);
  // The clock is read before and after the call, so the result is bounded without assuming how
  // long the run takes.
  EXPECT_GE(vm.Accumulator().i64, before);
  EXPECT_LE(vm.Accumulator().i64, ::time(nullptr));

  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint32_t ms0 = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  CCvm tick;
  ASSERT_EQ(RunCode(tick, Call(254, {})), kRunEnded);
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint32_t ms1 = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  EXPECT_EQ(tick.Accumulator().type, VMT_UINT);
  // Differences in unsigned arithmetic stay right when the 32-bit millisecond counter wraps: from
  // 0xFFFFFFF0 to 5 is 21.
  EXPECT_LE(tick.Accumulator().u32 - ms0, ms1 - ms0);

  // Without a start: 0.0.
  CCvm never;
  // The stopwatch was not started on this machine, and that gives 0.0 instead of a failure.
  ASSERT_EQ(RunCode(never, Call(256, {})), kRunEnded);
  EXPECT_TRUE(SameCell(never.Accumulator(), Dbl(0)));

  // StartCounTime sets no result; two ends measure from the one start.
  class SnapVm : public CCvm {
   public:
    std::vector<VmStopwatch> snaps;
    std::vector<VmValue> accs;
    // Runs the real built-in first, then records the stopwatch and accumulator as that call left
    // them, so the three calls of one run can be checked one by one.
    int CallFunction(int32_t n) override {
      const int rc = CCvm::CallFunction(n);
      snaps.push_back(Stopwatch());
      accs.push_back(Accumulator());
      return rc;
    }
  } sw;
  ASSERT_EQ(RunCode(sw, "ldi t=int a=77\n" + Call(255, {}) + Call(256, {}) + Call(256, {})), kRunEnded);
  ASSERT_EQ(sw.snaps.size(), 3u);
  // The 77 loaded beforehand is still there after the start.
  EXPECT_TRUE(SameCell(sw.accs[0], Int(77)));
  // The stopwatch counts nanoseconds, which is why the division by 1e6 below gives milliseconds:
  // 2500000 ticks are 2.5.
  EXPECT_EQ(sw.snaps[0].frequency, 1e9);
  EXPECT_EQ(sw.snaps[1].start, sw.snaps[0].start);
  EXPECT_EQ(sw.snaps[2].start, sw.snaps[0].start);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(sw.accs[i].type, VMT_DOUBLE);
    // The expected value comes from the recorded clock readings, so the check does not depend on
    // how fast the test runs.
    EXPECT_DOUBLE_EQ(sw.accs[i].f64, static_cast<double>(sw.snaps[i].now - sw.snaps[0].start) / 1e6);
  }
  EXPECT_GE(sw.accs[2].f64, sw.accs[1].f64);
}

}  // namespace
}  // namespace vm_builtin_test
