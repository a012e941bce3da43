// The script formatter: every conversion, flag and length against texts
// written out by hand, values packed as the machine packs a call's cells,
// texts read through a real machine's memory.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "script/tests/vm_test_util.h"
#include "script/vm_printf.h"

namespace {

using vmtest::Cell;
using vmtest::Dbl;
using vmtest::Int;

VmValue I64(int64_t n) { return Cell(VMT_INT64, static_cast<uint64_t>(n)); }
VmValue Ptr(uint32_t addr) { return Cell(kTypePointer | VMT_CHAR, addr); }

// Each test gets a new machine holding a text and an int array, whose addresses serve as %s and %n
// arguments. Format packs the cells into a byte list as a call would and lets %s read through vm_,
// so script addresses are resolved by the machine.
class VmFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number after a record's type is the last index, so 5 gives six bytes, room for hello and
    // its ending zero, and 1 gives two ints.
    ASSERT_EQ(vmtest::LoadText(vm_, "ret\n.record 0x10 5 \"hello\"\n.record 0x14 1\n"), 0);
    VmValue g{};
    ASSERT_TRUE(vm_.Global(0, &g));
    hello_ = g.u32;
    ASSERT_TRUE(vm_.Global(1, &g));
    intVar_ = g.u32;
  }
  // The formatter gets packed bytes, not cells: a conversion takes as many bytes as it needs from
  // where the last one stopped. One int64 0x0000000200000001 therefore feeds %d %d with 1 and 2,
  // low word first.
  VmFormatResult Format(std::string_view fmt, const std::vector<VmValue>& cells, size_t limit = 4096) {
    std::vector<uint8_t> packed;
    for (const VmValue& c : cells) VmPackCell(c, &packed);
    return VmFormat(fmt, packed,
                    [this](uint32_t a, std::string* out, size_t max) { return vm_.ReadText(a, out, max); }, limit);
  }
  std::string Text(std::string_view fmt, const std::vector<VmValue>& cells) { return Format(fmt, cells).text; }

  CCvm vm_;
  uint32_t hello_ = 0;
  uint32_t intVar_ = 0;  // an int array of two
};

struct FormatCase {
  const char* fmt;
  std::vector<VmValue> cells;
  std::string want;
};

TEST_F(VmFormatTest, ConversionsFlagsAndLengths) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In %08.3d the precision switches the zero flag off, so 5 becomes 005 padded with blanks to
  // eight. %hhx keeps the low byte of 0x1234, giving 34. For %lld the ints 1 and 2 join as 2 *
  // 2^32 + 1 = 8589934593.
  const std::vector<FormatCase> cases = {
      // conversions
      {"%d", {Int(-42)}, "-42"},
      {"%i", {Int(7)}, "7"},
      {"%u", {Int(-1)}, "4294967295"},
      {"%o", {Int(8)}, "10"},
      {"%x/%X", {Int(255), Int(255)}, "ff/FF"},
      {"%c", {Cell(VMT_CHAR, 'A')}, "A"},
      {"%f", {Dbl(3.14159)}, "3.141590"},
      {"%F", {Dbl(inf)}, "INF"},
      {"%f|%5.1f", {Dbl(nan), Dbl(-inf)}, "nan| -inf"},
      {"%e", {Dbl(12345.678)}, "1.234568e+04"},
      {"%E", {Dbl(0.000123)}, "1.230000E-04"},
      {"%e", {Dbl(0)}, "0.000000e+00"},
      {"%g %g %g %g", {Dbl(0.0001), Dbl(0.00001), Dbl(100000), Dbl(1e6)}, "0.0001 1e-05 100000 1e+06"},
      {"%G", {Dbl(1e20)}, "1E+20"},
      {"%g|%g", {Dbl(0), Dbl(123456789)}, "0|1.23457e+08"},
      {"%.17g", {Dbl(0.1)}, "0.10000000000000001"},
      {"%g", {Dbl(9.9999999)}, "10"},
      {"%p", {Int(0x1A2B)}, "00001A2B"},
      {"100%%", {}, "100%"},
      {"%5%", {}, "%"},
      // flags
      {"%-5d|", {Int(3)}, "3    |"},
      {"%+d|% d|%+d", {Int(3), Int(3), Int(-3)}, "+3| 3|-3"},
      {"%+u", {Int(5)}, "5"},
      {"%#x|%#X|%#x|%#o|%#o", {Int(255), Int(255), Int(0), Int(8), Int(0)}, "0xff|0XFF|0|010|0"},
      {"%05d", {Int(-42)}, "-0042"},
      {"%-010d|", {Int(5)}, "5         |"},
      {"%08.3d", {Int(5)}, "     005"},
      {"%010.3f", {Dbl(-3.14159)}, "-00003.142"},
      {"%#.0f|%.0f|%#.0e", {Dbl(3), Dbl(2.5), Dbl(3)}, "3.|2|3.e+00"},
      {"%#g|%#.3g", {Dbl(1.5), Dbl(0)}, "1.50000|0.00"},
      {"%+.2e", {Dbl(-0.0)}, "-0.00e+00"},
      // width and precision
      {"%.3d|%.0d|%#.0o", {Int(7), Int(0), Int(0)}, "007||0"},
      {"%8.3f|%-9.2e|", {Dbl(2.5), Dbl(1.5)}, "   2.500|1.50e+00 |"},
      {"%.3s|%-7s|%7s", {Ptr(hello_), Ptr(hello_), Ptr(hello_)}, "hel|hello  |  hello"},
      {"%*d", {Int(5), Int(42)}, "   42"},
      {"%-*d|%*d|", {Int(4), Int(1), Int(-4), Int(2)}, "1   |2   |"},
      {"%.*f|%.*f", {Int(2), Dbl(3.14159), Int(-1), Dbl(1)}, "3.14|1.000000"},
      {"%*.*s|", {Int(4), Int(2), Ptr(hello_)}, "  he|"},
      // lengths: h and hh cut, l is 32-bit, ll I64 L are 64-bit
      {"%hd|%hhd|%hu|%hhx", {Int(65537), Int(255), Int(-1), Int(0x1234)}, "1|-1|65535|34"},
      {"%ld %d", {Int(-5), Int(2)}, "-5 2"},
      {"%lld", {I64(-1234567890123)}, "-1234567890123"},
      {"%I64d|%I64u", {I64(-1234567890123), I64(-1)}, "-1234567890123|18446744073709551615"},
      {"%llx|%Ld", {I64(0x123456789), I64(int64_t{1} << 40)}, "123456789|1099511627776"},
      {"%Lf|%lf", {Dbl(1.5), Dbl(2.5)}, "1.500000|2.500000"},
      // packing: every conversion reads its own width from the list
      {"%d %d", {I64(0x0000000200000001)}, "1 2"},
      {"%lld", {Int(1), Int(2)}, "8589934593"},
      {"%f", {vmtest::Flt(1.5f)}, "1.500000"},
      {"%d|%u|%d|%u", {Cell(VMT_CHAR, 0xFD), Cell(VMT_UCHAR, 200), Cell(VMT_SHORT, 0xFFFE), Cell(VMT_USHORT, 65535)},
       "-3|200|-2|65535"},
      {"%d", {Cell(9, 5), Int(7)}, "7"},  // a cell of no value type is dropped
      // too few values: the list reads as zero
      {"%d %s %f|", {}, "0 (null) 0.000000|"},
      {"%d %d", {Int(5)}, "5 0"},
      // %s through the machine's memory only
      {"%s|%s", {Ptr(0x7FFFFFF0), Ptr(0)}, "(null)|(null)"},
      {"%.2s", {Ptr(0x7FFFFFF0)}, "(n"},
      // %n and wide conversions use their value and print nothing
      {"a%nb", {Ptr(intVar_)}, "ab"},
      {"%ls|%S|%C|%lc|%d", {Ptr(hello_), Ptr(hello_), Int(65), Int(66), Int(9)}, "||||9"},
      // not conversions: they stand as written
      {"%y|50%", {}, "%y|50%"},
      {"%I32d", {Int(1)}, "%I32d"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Text(c.fmt, c.cells), c.want) << c.fmt;
  }
}

TEST_F(VmFormatTest, PercentNWritesNothing) {
  uint32_t left = 0;
  uint8_t* p = vm_.BlockAt(intVar_, &left);
  ASSERT_NE(p, nullptr);
  // The pattern is neither zero nor 3, the count after abc, so a store of any of the four lengths
  // would change at least one byte.
  std::memset(p, 0x5A, left);
  EXPECT_EQ(Text("abc%n%hn%lln%hhn", {Ptr(intVar_), Ptr(intVar_), Ptr(intVar_), Ptr(intVar_)}), "abc");
  for (uint32_t i = 0; i < left; ++i) EXPECT_EQ(p[i], 0x5A) << i;
}

TEST_F(VmFormatTest, ACharacterOfZeroIsPartOfTheText) {
  // The length 3 is given because a string built from the bare literal would end at the zero and
  // hold just the a.
  EXPECT_EQ(Text("a%cb", {Int(0)}), std::string("a\0b", 3));
}

TEST_F(VmFormatTest, WidthAndPrecisionAreCapped) {
  // Width and precision stop at 512: the digit takes one place, which leaves 511 blanks or zeros
  // before it.
  EXPECT_EQ(Text("%99999d", {Int(1)}), std::string(511, ' ') + "1");
  EXPECT_EQ(Text("%.99999d", {Int(1)}), std::string(511, '0') + "1");
  EXPECT_EQ(Text("%*d", {Int(2147483647), Int(1)}), std::string(511, ' ') + "1");
  // A negative star width means left-align by its magnitude. INT32_MIN has no positive counterpart
  // in 32 bits, so this pins that it too ends up at 512 columns.
  EXPECT_EQ(Text("%-*d|", {Int(INT32_MIN), Int(1)}), "1" + std::string(511, ' ') + "|");
  EXPECT_EQ(Text("%.600f", {Dbl(1)}), "1." + std::string(512, '0'));
  const std::string big = Text("%.600f", {Dbl(-1.7976931348623157e308)});
  // One sign, 309 digits before the point, the point and 512 decimals make 823 characters, the
  // longest text a capped %f of a double can give.
  EXPECT_EQ(big.size(), 1u + 309 + 1 + 512);
  EXPECT_EQ(big.substr(0, 6), "-17976");
  EXPECT_EQ(Text("%.600e", {Dbl(1)}).size(), 1u + 1 + 512 + 4);
}

TEST_F(VmFormatTest, OutputStopsAtTheLimit) {
  // The full text would be abc12345, eight characters, so the limit of 5 falls inside the number
  // and cut is set.
  VmFormatResult r = Format("abc%d", {Int(12345)}, 5);
  EXPECT_EQ(r.text, "abc12");
  EXPECT_TRUE(r.cut);
  // A text that fills the limit exactly is complete: cut stays false.
  r = Format("abc%d", {Int(12)}, 5);
  EXPECT_EQ(r.text, "abc12");
  EXPECT_FALSE(r.cut);
  r = Format("%600d", {Int(1)}, 10);
  EXPECT_EQ(r.text, std::string(10, ' '));
  EXPECT_TRUE(r.cut);
  r = Format("", {}, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.cut);
}

TEST_F(VmFormatTest, DoesNotFollowTheLocale) {
  // A locale with a decimal comma, when the machine has one.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The text setlocale returns may be overwritten by a later call, so it is copied before the
  // locale changes.
  const std::string saved = old ? old : "C";
  // A failed setlocale leaves the locale as it was; without the comma locale the check runs under
  // C and shows just the plain output.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(Text("%.2f|%g|%e", {Dbl(1.25), Dbl(0.5), Dbl(2)}), "1.25|0.5|2.000000e+00");
  // The locale belongs to the whole process. The check above is an EXPECT, so a failure still
  // reaches this line and restores it.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(VmFormatTest, MutatedFormatsStayInsideTheirLimit) {
  // Seeded: random formats over a small alphabet of conversion characters.
  const std::string alphabet = "%-+ #0123456789*.hlLI64diuoxXcsfFeEgGpnCS%ab";
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string fmt;
    const size_t len = next() % 24;
    for (size_t i = 0; i < len; ++i) fmt += alphabet[next() % alphabet.size()];
    std::vector<VmValue> cells;
    // With zero to three cells a format often asks for more values than it gets, which exercises
    // reading past the list's end.
    const size_t n = next() % 4;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t kind = next() % 3;
      // Addresses run from hello_ to hello_ + 7, so the last two lie past the six-byte block. The
      // int product is cut to 32 bits and takes both signs.
      cells.push_back(kind == 0 ? Int(static_cast<int32_t>(next() * 65599u)) : kind == 1 ? Dbl(next() * 1.5e-3) : Ptr(hello_ + next() % 8));
    }
    const size_t limit = next() % 700;
    const VmFormatResult r = Format(fmt, cells, limit);
    ASSERT_LE(r.text.size(), limit) << fmt;
  }
}

}  // namespace
