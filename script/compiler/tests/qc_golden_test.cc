// Compiled blocks compared byte for byte with blocks written out by hand
// from the format's tables, and a few programs checked as disassembly
// listings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "script/tests/vm_asm.h"
#include "script/tests/vm_test_util.h"

namespace quill::test {
namespace {

using vmtest::HexBytes;

std::vector<uint8_t> Compiled(const char* src) {
  CompileOutput out = CompileScript(src);
  EXPECT_TRUE(out.ok) << out.messages;
  return out.block;
}

TEST(CodegenGolden, ReturnSeven) {
  const std::vector<uint8_t> want = HexBytes(
      "5A A5 01 01"                                       // magic, version 1.1
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"  // reserved 4..35
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 64 00 00 00"                                      // codeEnd 100: three instructions
      " 00 00 00 00"                                      // mainEntry 0: no global initialisers
      " 00 00 00 00"                                      // plugEventEntry: none
      " 00 00 00 00"                                      // initEntry: none
      " 00 00 00 00 00 00 00 00 00 00 00 00"              // reserved 52..63
      " 00 00 00 00  00 00 00 00  00 00 00 00"            // 0x00 no-op at mainEntry
      " 07 00 00 00  00 00 00 00  04 00 00 02"            // 0x02 acc := {int, 7, 0}
      " 00 00 00 00  00 00 00 00  00 00 00 AA"            // 0xAA return
      " 00 00 00 00");                                    // recordCount 0
  EXPECT_EQ(Compiled("int main(){return 7;}"), want);
}

TEST(CodegenGolden, GlobalStringAndStrlen) {
  const std::vector<uint8_t> want = HexBytes(
      "5A A5 01 01"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 88 00 00 00"                                      // codeEnd 136: six instructions
      " 00 00 00 00  00 00 00 00  00 00 00 00"            // entries: main 0, none, none
      " 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00  00 00 00 00  00 00 00 00"            // 0x00 no-op
      " 00 00 00 00  00 00 00 00  00 00 01 0A"            // 0x0A r1 := global 0 (the array's address)
      " 00 00 00 00  00 00 00 00  20 00 01 B8"            // 0xB8 r1 becomes a char pointer (0x20)
      " 00 00 00 00  00 00 00 00  00 00 01 06"            // 0x06 push r1
      " 9A 00 00 00  00 00 00 00  00 00 00 A9"            // 0xA9 built-in 154 (strlen), result in acc
      " 00 00 00 00  00 00 00 00  00 00 00 AA"            // 0xAA return
      " 01 00 00 00"                                      // one record
      " 10 05 00 00 00 05 00 00 00 68 65 6C 6C 6F");      // char[6]: kind 0x10, value 5, 5 bytes "hello"
  EXPECT_EQ(Compiled("char s[6] = \"hello\";\r\nint main(){return strlen(s);}\r\n"), want);
}

// Equal string literals share one record; records follow the globals.
TEST(CodegenGolden, EqualLiteralsShareOneRecord) {
  CompileOutput out = CompileScript(
      "int n;\nint main() { OpenPic(\"a.pic\"); OpenPic(\"b.pic\"); OpenPic(\"a.pic\"); return n; }");
  ASSERT_TRUE(out.ok);
  ASSERT_EQ(out.image.records.size(), 3u);
  EXPECT_EQ(out.image.records[0].kind, 0x04);
  EXPECT_EQ(out.image.records[1].bytes, "a.pic");
  EXPECT_EQ(out.image.records[1].value, 5u);
  EXPECT_EQ(out.image.records[2].bytes, "b.pic");
}

// Listings checked by reading them against the instruction table.
TEST(CodegenGolden, Listings) {
  struct Case {
    const char* src;
    const char* listing;
  };
  const Case kCases[] = {
      // Conversion is defined on numbers only: a pointer difference and a
      // pointer cast to an integer take the address word by adding it to a
      // zero of the integer type (the scratch register), then divide or
      // convert as numbers.
      {"double d[4];\nint main() { double* p = &d[3]; return p - d; }",
       "nop\n"
       "local t=0x28\n"
       "ldv d=1\n"
       "cvt d=1 t=0x28\n"
       "ci.add d=1 t=int a=3\n"
       "ref d=31 a=4194304\n"
       "a.st d=31 s=1\n"
       "ldv d=1 a=4194304\n"
       "ldv d=2\n"
       "cvt d=2 t=0x28\n"
       "c.sub d=1 s=2\n"
       "ldi d=31 t=int\n"
       "c.add d=31 s=1\n"
       "mov d=1 s=31\n"
       "ci.div d=1 t=int a=8\n"
       "mov s=1\n"
       "ret\n"
       ".record 0x18 3\n"},
      {"int g[2];\nint main() { int64 k = (int64)g; return (int)g; }",
       "nop\n"
       "local t=int64\n"
       "ldv d=1\n"
       "cvt d=1 t=0x24\n"
       "ldi d=31 t=uint\n"
       "c.add d=31 s=1\n"
       "mov d=1 s=31\n"
       "cvt d=1 t=int64\n"
       "ref d=31 a=4194304\n"
       "a.st d=31 s=1\n"
       "ldv d=1\n"
       "cvt d=1 t=0x24\n"
       "ldi d=31 t=int\n"
       "c.add d=31 s=1\n"
       "mov d=1 s=31\n"
       "mov s=1\n"
       "ret\n"
       ".record 0x14 1\n"},
      // Initialisers before main, falling through into its no-op; a local's
      // slot is defined in the prologue, its value stored where it stands.
      {"int g = 5;\nint main() { int x = g + 1; return x; }",
       ".main 2\n"
       "ref d=1\n"
       "ai.st d=1 t=int a=5\n"
       "nop\n"
       "local t=int\n"
       "ldv d=1\n"
       "ci.add d=1 t=int a=1\n"
       "ref d=31 a=4194304\n"
       "a.st d=31 s=1\n"
       "ref a=4194304\n"
       "ret\n"
       ".record 0x04 0\n"},
      // Parameters popped in order; the arguments pushed last first; a
      // loop's test after its body; the result copied out of the
      // accumulator at once.
      {"int add(int a, double b) { return a + (int)b; }\n"
       "int main() { int s = 0; for (int i = 0; i < 3; i++) s += add(i, 0.5); return s; }",
       "nop\n"
       "local t=int\n"
       "local t=int b=1\n"
       "ref d=1 a=4194304\n"
       "ai.st d=1 t=int\n"
       "ref d=1 a=4194305\n"
       "ai.st d=1 t=int\n"
       "jmp a=L18\n"
       "L8:\n"
       "pushi t=double b=1071644672\n"
       "pushv a=4194305\n"
       "call a=L23\n"
       "mov d=1\n"
       "ldv d=2 a=4194304\n"
       "c.add d=2 s=1\n"
       "ref d=31 a=4194304\n"
       "a.st d=31 s=2\n"
       "ref d=1 a=4194305\n"
       "inc d=1\n"
       "L18:\n"
       "ldv d=1 a=4194305\n"
       "ci.lt d=1 t=int a=3\n"
       "jnz d=1 a=L8\n"
       "ref a=4194304\n"
       "ret\n"
       "L23:\n"
       "pop\n"
       "pop\n"
       "ldv d=1 a=4194304\n"
       "ldv d=2 a=4194305\n"
       "cvt d=2 t=int\n"
       "c.add d=1 s=2\n"
       "mov s=1\n"
       "ret\n"},
      // A switch compares a copy of its value with each case; a counted
      // built-in gets its count cell (int, counting itself) pushed last; a
      // char array's record carries value bytes, the literal its text.
      {"char b[8];\n"
       "int main() { int v = 2; switch (v) { case 1: v = 5; break; default: sprintf(b, \"%d\", v); } return v; }",
       "nop\n"
       "local t=int\n"
       "ref d=1 a=4194304\n"
       "ai.st d=1 t=int a=2\n"
       "ldv d=1 a=4194304\n"
       "mov d=2 s=1\n"
       "ci.eq d=2 t=int a=1\n"
       "jnz d=2 a=L9\n"
       "jmp a=L12\n"
       "L9:\n"
       "ref d=1 a=4194304\n"
       "ai.st d=1 t=int a=5\n"
       "jmp a=L21\n"
       "L12:\n"
       "pushv a=4194304\n"
       "ldv d=1 a=1\n"
       "cvt d=1 t=0x20\n"
       "push d=1\n"
       "ldv d=1\n"
       "cvt d=1 t=0x20\n"
       "push d=1\n"
       "pushi t=int a=4\n"
       "bif a=200\n"
       "L21:\n"
       "ref a=4194304\n"
       "ret\n"
       ".record 0x10 7 \"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\"\n"
       ".record 0x10 2 \"%d\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(vmasm::Disassemble(Compiled(c.src)), c.listing);
  }
}

// Unary minus, plus and complement and a switch's value promote their
// operand first: a char becomes an int before the operation.
TEST(CodegenGolden, UnaryOperatorsAndSwitchPromoteTheirOperand) {
  struct Case {
    const char* src;
    const char* listing;
  };
  const Case kCases[] = {
      {"int main() { return -3; }",
       "nop\n"
       "ldi d=1 t=int a=3\n"
       "neg d=1\n"
       "mov s=1\n"
       "ret\n"},
      // Each operator reads the char and widens it first; the complement
      // then trims its 64 inverted bits back to the int.
      {"int main() { char c = 5; int a = -c; int b = ~c; int d = +c; return a + b + d; }",
       "nop\n"
       "local\n"
       "local t=int b=1\n"
       "local t=int b=2\n"
       "local t=int b=3\n"
       "ref d=1 a=4194304\n"
       "ai.st d=1 a=5\n"
       "ldv d=1 a=4194304\n"
       "cvt d=1 t=int\n"
       "neg d=1\n"
       "ref d=31 a=4194305\n"
       "a.st d=31 s=1\n"
       "ldv d=1 a=4194304\n"
       "cvt d=1 t=int\n"
       "not d=1\n"
       "cvt d=1 t=int\n"
       "ref d=31 a=4194306\n"
       "a.st d=31 s=1\n"
       "ldv d=1 a=4194304\n"
       "cvt d=1 t=int\n"
       "ref d=31 a=4194307\n"
       "a.st d=31 s=1\n"
       "ldv d=1 a=4194305\n"
       "cv.add d=1 a=4194306\n"
       "cv.add d=1 a=4194307\n"
       "mov s=1\n"
       "ret\n"},
      // The switch widens its char value once; the case compares an int.
      {"int main() { char c = 2; switch (c) { case 2: return 1; } return 0; }",
       "nop\n"
       "local\n"
       "ref d=1 a=4194304\n"
       "ai.st d=1 a=2\n"
       "ldv d=1 a=4194304\n"
       "cvt d=1 t=int\n"
       "mov d=2 s=1\n"
       "ci.eq d=2 t=int a=2\n"
       "jnz d=2 a=L10\n"
       "jmp a=L12\n"
       "L10:\n"
       "ldi t=int a=1\n"
       "ret\n"
       "L12:\n"
       "ldi t=int\n"
       "ret\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(vmasm::Disassemble(Compiled(c.src)), c.listing);
  }
}

}  // namespace
}  // namespace quill::test
