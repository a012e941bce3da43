// Value semantics by table: ConvertValue over the nine numeric types (with
// saturation and NaN), Calc per operation and type (address arithmetic,
// shifts by width, NaN compares, operations without meaning) and Assign.
// Expected payloads are written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "script/tests/vm_test_util.h"

namespace {

using vmtest::CalcByCode;
using vmtest::Cell;
using vmtest::Dbl;
using vmtest::Flt;
using vmtest::Int;
using vmtest::SameCell;

// ---- ConvertValue ----------------------------------------------------------------

struct ConvertRow {
  VmValue from;
  // Indexed by the target's type number, so float sits at 6 and int64 at 7. Each entry is the
  // whole 64-bit payload: -2 as short is 0xFFFE with zeros above it, while -2 as int64 fills all
  // eight bytes.
  uint64_t to[9];  // payload after conversion to char .. double
};

// Widening follows the sign of the source, not that of the target: char 0xFE becomes unsigned
// short 0xFFFE, but unsigned char 0xFE becomes short 0x00FE. Narrowing an integer just drops the
// high bytes, so -70000 (0xFFFEEE90) as short is 0xEE90.
TEST(VmConvert, NineByNine) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Floating sources reach a small integer in two steps. 1e10 to char first saturates to
  // 0x7FFFFFFF and then keeps the byte 0xFF; -3e9 saturates to 0x80000000, whose low byte is 0.
  // Unsigned int goes through 64 bits instead, so 1e10 is 0x2540BE400 there and keeps 0x540BE400.
  const ConvertRow rows[] = {
      {Cell(VMT_CHAR, 0xFE),  // -2
       {0xFE, 0xFE, 0xFFFE, 0xFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0xC0000000, 0xFFFFFFFFFFFFFFFE, 0xC000000000000000}},
      {Cell(VMT_UCHAR, 0xFE),  // 254
       {0xFE, 0xFE, 0x00FE, 0x00FE, 0xFE, 0xFE, 0x437E0000, 0xFE, 0x406FC00000000000}},
      {Cell(VMT_SHORT, 0xFED4),  // -300
       {0xD4, 0xD4, 0xFED4, 0xFED4, 0xFFFFFED4, 0xFFFFFED4, 0xC3960000, 0xFFFFFFFFFFFFFED4, 0xC072C00000000000}},
      {Cell(VMT_USHORT, 0xFDE8),  // 65000
       {0xE8, 0xE8, 0xFDE8, 0xFDE8, 0xFDE8, 0xFDE8, 0x477DE800, 0xFDE8, 0x40EFBD0000000000}},
      {Cell(VMT_INT, 0xFFFEEE90),  // -70000
       {0x90, 0x90, 0xEE90, 0xEE90, 0xFFFEEE90, 0xFFFEEE90, 0xC788B800, 0xFFFFFFFFFFFEEE90, 0xC0F1170000000000}},
      {Cell(VMT_UINT, 0xEE6B2800),  // 4000000000
       {0x00, 0x00, 0x2800, 0x2800, 0xEE6B2800, 0xEE6B2800, 0x4F6E6B28, 0xEE6B2800, 0x41EDCD6500000000}},
      {Flt(-2.75f),  // truncates toward zero
       {0xFE, 0xFE, 0xFFFE, 0xFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0xC0300000, 0xFFFFFFFFFFFFFFFE, 0xC006000000000000}},
      {Cell(VMT_INT64, 0xFFFFFFFED5FA0E00),  // -5000000000
       {0x00, 0x00, 0x0E00, 0x0E00, 0xD5FA0E00, 0xD5FA0E00, 0xCF9502F9, 0xFFFFFFFED5FA0E00, 0xC1F2A05F20000000}},
      {Dbl(1e10),  // saturates at the 32-bit range; unsigned int through 64 bits
       {0xFF, 0xFF, 0xFFFF, 0xFFFF, 0x7FFFFFFF, 0x540BE400, 0x501502F9, 0x2540BE400, 0x4202A05F20000000}},
      {Dbl(-3e9),  // int saturates; unsigned int keeps the low word of the 64-bit value
       {0x00, 0x00, 0x0000, 0x0000, 0x80000000, 0x4D2FA200, 0xCF32D05E, 0xFFFFFFFF4D2FA200, 0xC1E65A0BC0000000}},
      {Dbl(nan), {0, 0, 0, 0, 0, 0, 0x7FC00000, 0, 0x7FF8000000000000}},
  };
  for (const ConvertRow& r : rows) {
    for (uint8_t to = 0; to <= VMT_DOUBLE; ++to) {
      // Conversion works in place and loses bits, so each target starts from a fresh copy of the
      // source.
      VmValue v = r.from;
      CCvm::ConvertValue(&v, to);
      EXPECT_TRUE(SameCell(v, Cell(to, r.to[to]))) << "from type " << int{r.from.type} << " to " << int{to};
    }
  }
}

TEST(VmConvert, NonNumericTypes) {
  // A target above 8 changes only the type byte.
  VmValue v = Dbl(1.5);
  // Type 12 has no numeric width to rewrite to, so the bits of 1.5 must come through untouched.
  CCvm::ConvertValue(&v, 12);
  EXPECT_TRUE(SameCell(v, Cell(12, Dbl(1.5).u64)));
  // Addresses and non-numeric sources convert as their unsigned 32-bit word.
  v = Cell(0x28, 0x0000000580000000);
  // Only the low word 0x80000000 counts, and it is zero-extended. Taken as a signed int it would
  // give 0xFFFFFFFF80000000, and the 5 in the high word must not leak into the result.
  CCvm::ConvertValue(&v, VMT_INT64);
  EXPECT_TRUE(SameCell(v, Cell(VMT_INT64, 0x80000000)));
  v = Cell(11, 0xFFFFFFFF00000007);
  // Type 11 lies above the numeric types, so the payload is read as the word 7; read as int64 it
  // would be negative.
  CCvm::ConvertValue(&v, VMT_DOUBLE);
  EXPECT_TRUE(SameCell(v, Dbl(7.0)));
  // Narrowing clears the bytes above the new width.
  v = Cell(VMT_INT64, 0x1234567890ABCDEF);
  CCvm::ConvertValue(&v, VMT_USHORT);
  EXPECT_TRUE(SameCell(v, Cell(VMT_USHORT, 0xCDEF)));
}

// ---- Calc --------------------------------------------------------------------------

struct CalcCase {
  const char* name;
  VmValue a, b;
  const char* op;
  // Type and payload both count. Comparisons and logic give an int whatever the operands were, and
  // an operation that does not apply to plain values gives back the left one after promotion.
  VmValue want;
};

TEST(VmCalc, PerOperationAndType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Plain operands are first brought to the larger of the two type numbers. A 32-bit shift takes
  // count & 31, so 33 shifts by 1, whereas int64 takes the count whole: 64 or more empties the
  // value or fills it with the sign, and -1 counts as a huge unsigned number. Address rows scale
  // by the element: 0x14 has base type int, so 1000 + 2 is 1000 + 2 * 4 = 1008, and 0x28 steps by
  // 8.
  const CalcCase cases[] = {
      {"int mul", Int(6), Int(7), "c.mul", Int(42)},
      {"int mul wraps", Int(0x7FFFFFFF), Int(2), "c.mul", Int(-2)},
      {"char add wraps in char", Cell(VMT_CHAR, 100), Cell(VMT_CHAR, 100), "c.add", Cell(VMT_CHAR, 0xC8)},
      {"uchar sub wraps", Cell(VMT_UCHAR, 1), Cell(VMT_UCHAR, 2), "c.sub", Cell(VMT_UCHAR, 0xFF)},
      {"int div truncates", Int(-7), Int(2), "c.div", Int(-3)},
      {"int mod takes the dividend's sign", Int(-7), Int(2), "c.mod", Int(-1)},
      {"int mod by negative", Int(7), Int(-2), "c.mod", Int(1)},
      {"uint div is unsigned", Cell(VMT_UINT, 0xFFFFFFFE), Cell(VMT_UINT, 2), "c.div", Cell(VMT_UINT, 0x7FFFFFFF)},
      {"int64 div", Cell(VMT_INT64, static_cast<uint64_t>(-9)), Cell(VMT_INT64, 4), "c.div",
       Cell(VMT_INT64, static_cast<uint64_t>(-2))},
      {"float div stays float", Flt(1.0f), Flt(3.0f), "c.div", Flt(1.0f / 3.0f)},
      {"double sub", Dbl(0.5), Dbl(2), "c.sub", Dbl(-1.5)},
      {"int shl uses 5 bits of the count", Int(1), Int(33), "c.shl", Int(2)},
      {"char shl leaves the width", Cell(VMT_CHAR, 1), Cell(VMT_CHAR, 9), "c.shl", Cell(VMT_CHAR, 0)},
      {"short shr is arithmetic", Cell(VMT_SHORT, 0xFFF0), Cell(VMT_SHORT, 2), "c.shr", Cell(VMT_SHORT, 0xFFFC)},
      {"ushort shr is logical", Cell(VMT_USHORT, 0x8000), Cell(VMT_USHORT, 15), "c.shr", Cell(VMT_USHORT, 1)},
      {"int shr by 33 is by 1", Int(-16), Int(33), "c.shr", Int(-8)},
      {"uint shr", Cell(VMT_UINT, 0x80000000), Cell(VMT_UINT, 31), "c.shr", Cell(VMT_UINT, 1)},
      {"int64 shl 63", Cell(VMT_INT64, 1), Cell(VMT_INT64, 63), "c.shl", Cell(VMT_INT64, 0x8000000000000000)},
      {"int64 shl 64 is 0", Cell(VMT_INT64, 1), Cell(VMT_INT64, 64), "c.shl", Cell(VMT_INT64, 0)},
      {"int64 shr 70 fills the sign", Cell(VMT_INT64, static_cast<uint64_t>(-8)), Cell(VMT_INT64, 70), "c.shr",
       Cell(VMT_INT64, ~uint64_t{0})},
      {"int64 shr 64 of a positive", Cell(VMT_INT64, 8), Int(64), "c.shr", Cell(VMT_INT64, 0)},
      {"int64 shl by a negative count", Cell(VMT_INT64, 1), Int(-1), "c.shl", Cell(VMT_INT64, 0)},
      {"signed less", Int(-1), Int(0), "c.lt", Int(1)},
      {"unsigned greater", Cell(VMT_UINT, 0xFFFFFFFF), Cell(VMT_UINT, 0), "c.gt", Int(1)},
      {"int64 ge", Cell(VMT_INT64, 5), Cell(VMT_INT64, 5), "c.ge", Int(1)},
      {"double le", Dbl(2.5), Dbl(2.0), "c.le", Int(0)},
      {"NaN equal", Dbl(nan), Dbl(nan), "c.eq", Int(0)},
      {"NaN not equal", Dbl(nan), Dbl(nan), "c.ne", Int(1)},
      {"NaN less", Dbl(nan), Dbl(1), "c.lt", Int(0)},
      {"NaN greater", Dbl(nan), Dbl(1), "c.gt", Int(0)},
      {"NaN le", Dbl(nan), Dbl(1), "c.le", Int(0)},
      {"NaN ge", Dbl(nan), Dbl(1), "c.ge", Int(0)},
      {"NaN is true", Dbl(nan), Int(1), "c.land", Int(1)},
      {"land with zero", Int(2), Int(0), "c.land", Int(0)},
      {"lor of zeros", Cell(VMT_CHAR, 0), Dbl(0.0), "c.lor", Int(0)},
      {"and", Int(0xF0), Int(0x3C), "c.and", Int(0x30)},
      {"or", Int(0xF0), Int(0x3C), "c.or", Int(0xFC)},
      {"xor on the whole payload", Cell(VMT_INT, 0x100000000F0), Int(0x3C), "c.xor", Cell(VMT_INT, 0x100000000CC)},
      {"double mod leaves the left", Dbl(7.5), Int(2), "c.mod", Dbl(7.5)},
      {"float shl leaves the left", Flt(2), Flt(1), "c.shl", Flt(2)},
      {"op 18 leaves the promoted left", Cell(VMT_CHAR, 5), Int(3), "c.c18", Int(5)},
      // Address values: elements of the address's base type.
      {"array + int scales", Cell(0x14, 1000), Int(2), "c.add", Cell(0x14, 1008)},
      {"array + char -1 steps back", Cell(0x14, 1000), Cell(VMT_CHAR, 0xFF), "c.add", Cell(0x14, 996)},
      {"int + pointer", Int(2), Cell(0x28, 1000), "c.add", Int(1016)},
      {"pointer - int", Cell(0x22, 1000), Int(3), "c.sub", Cell(0x22, 994)},
      {"pointer - pointer in bytes", Cell(0x24, 1000), Cell(0x24, 992), "c.sub", Cell(0x24, 8)},
      {"int - pointer is unsigned", Int(5), Cell(0x24, 8), "c.sub", Cell(VMT_UINT, 0xFFFFFFFD)},
      {"addresses compare unsigned", Cell(0x20, 0xFFFFFFFF), Cell(0x20, 1), "c.gt", Int(1)},
      {"address equal", Cell(0x24, 7), Int(7), "c.eq", Int(1)},
      {"address land", Cell(0x24, 0), Int(7), "c.land", Int(0)},
      {"address mul is refused, reg unchanged", Cell(0x14, 1000), Int(2), "c.mul", Cell(0x14, 1000)},
      {"address shift is refused", Int(1), Cell(0x14, 1000), "c.shl", Int(1)},
  };
  for (const CalcCase& c : cases) {
    int status = 0;
    const VmValue got = CalcByCode(c.a, c.b, c.op, &status);
    // Operations that are refused or have no meaning still end the run normally; only the value
    // shows that nothing was computed.
    EXPECT_EQ(status, kRunEnded) << c.name;
    EXPECT_TRUE(SameCell(got, c.want)) << c.name;
  }
}

TEST(VmCalc, IntegerDivisionWithoutResultStops) {
  // Two causes stop the run: a zero divisor, and the smallest value divided by -1, whose quotient
  // is one above the largest. The limit is that of the type, so char -128 / -1 = 128 stops even
  // though wider arithmetic could hold it, and the remainder stops on the same operands as the
  // quotient.
  const struct {
    VmValue a, b;
    const char* op;
  } cases[] = {
      {Int(5), Int(0), "c.div"},
      {Int(5), Int(0), "c.mod"},
      {Cell(VMT_UCHAR, 5), Cell(VMT_UCHAR, 0), "c.div"},
      {Int(INT32_MIN), Int(-1), "c.div"},
      {Int(INT32_MIN), Int(-1), "c.mod"},
      {Cell(VMT_INT64, 0x8000000000000000), Cell(VMT_INT64, ~uint64_t{0}), "c.div"},
      {Cell(VMT_CHAR, 0x80), Cell(VMT_CHAR, 0xFF), "c.div"},
  };
  for (const auto& c : cases) {
    int status = 0;
    CalcByCode(c.a, c.b, c.op, &status);
    EXPECT_EQ(status, kRunDivide) << c.op << " " << int{c.a.type};
  }
  // Floating division by zero is no fault.
  int status = 0;
  // The int 0 is promoted to 0.0 before dividing, so the integer check is not reached and IEEE
  // division gives infinity.
  const VmValue inf = CalcByCode(Dbl(1), Int(0), "c.div", &status);
  EXPECT_EQ(status, kRunEnded);
  EXPECT_TRUE(std::isinf(inf.f64));
}

// ---- Assign ------------------------------------------------------------------------

struct AssignCase {
  const char* name;
  // Text because it is pasted into the program's .record line. The low digit is the base type, and
  // 0x24 and 0x28 make the variable a pointer to int or double.
  const char* kind;   // record kind of global 0
  // The first store already converts to the variable's type, so the tested operation starts from
  // that: Int(5) in the 0x03 row is an unsigned short 5.
  VmValue start;      // stored first (with a.st, converted)
  const char* op;     // ai.<op>
  VmValue operand;
  VmValue want;       // global 0 afterwards (type without marker)
};

TEST(VmAssign, PerOperationAndType) {
  // Assign computes in the promoted type and converts the result back to the variable's: int 7 +
  // 2.9 is 9.9 as double and is stored as 9, and 100 + 100 is 200, which a char keeps as 0xC8.
  // Pointer rows step by the element: 1000 + 3 * 4 = 1012 and 1000 - 1 * 8 = 992.
  const AssignCase cases[] = {
      {"store converts to the variable's type", "0x04", Int(8), "ai.st", Dbl(3.99), Int(3)},
      {"store widens by sign", "0x07", Int(8), "ai.st", Int(-1), Cell(VMT_INT64, ~uint64_t{0})},
      {"add", "0x04", Int(7), "ai.add", Int(3), Int(10)},
      {"add promotes then stores back", "0x04", Int(7), "ai.add", Dbl(2.9), Int(9)},
      {"char add wraps in the variable", "0x00", Int(100), "ai.add", Int(100), Cell(VMT_CHAR, 0xC8)},
      {"double mul", "0x08", Dbl(1.5), "ai.mul", Int(3), Dbl(4.5)},
      {"div", "0x04", Int(-9), "ai.div", Int(2), Int(-4)},
      {"mod", "0x04", Int(-9), "ai.mod", Int(4), Int(-1)},
      {"double mod leaves it", "0x08", Dbl(7.5), "ai.mod", Int(2), Dbl(7.5)},
      {"double shr leaves it", "0x08", Dbl(7.5), "ai.shr", Int(2), Dbl(7.5)},
      {"uint wraps", "0x05", Cell(VMT_UINT, 0xFFFFFFFF), "ai.add", Int(1), Cell(VMT_UINT, 0)},
      {"sub", "0x03", Int(5), "ai.sub", Int(6), Cell(VMT_USHORT, 0xFFFF)},
      {"shl", "0x04", Int(3), "ai.shl", Int(33), Int(6)},
      {"shr", "0x04", Int(-64), "ai.shr", Int(3), Int(-8)},
      {"and", "0x04", Int(0xF0), "ai.and", Int(0x3C), Int(0x30)},
      {"or", "0x04", Int(0xF0), "ai.or", Int(0x3C), Int(0xFC)},
      {"xor", "0x04", Int(0xF0), "ai.xor", Int(0x3C), Int(0xCC)},
      {"op 11 computes nothing", "0x04", Int(6), "ai.a11", Int(2), Int(6)},
      {"pointer add steps by the element", "0x24", Cell(0x24, 1000), "ai.add", Int(3), Cell(0x24, 1012)},
      {"pointer sub", "0x28", Cell(0x28, 1000), "ai.sub", Int(1), Cell(0x28, 992)},
      {"pointer mul is refused", "0x24", Cell(0x24, 1000), "ai.mul", Int(3), Cell(0x24, 1000)},
      // A pointer variable takes only the low word of what is stored.
      {"pointer store", "0x24", Int(8), "ai.st", Cell(VMT_INT64, 0x0000000700000005), Cell(0x24, 5)},
  };
  for (const AssignCase& c : cases) {
    CCvm vm;
    // The program stores start in the global, applies the operation with the operand as an
    // immediate, then refers to the global once more so that the accumulator shows it after ret.
    const std::string text = "ref d=1\nldi d=2 " + vmtest::ImmFields(c.start) + "\na.st d=1 s=2\n" + c.op +
                             " d=1 " + vmtest::ImmFields(c.operand) + "\nref a=0\nret\n.record " + c.kind + " 0\n";
    ASSERT_EQ(vmtest::LoadText(vm, text), 0) << c.name;
    EXPECT_EQ(vm.Run(0), kRunEnded) << c.name;
    EXPECT_TRUE(SameCell(vm.Accumulator(), c.want)) << c.name;
  }
}

}  // namespace
