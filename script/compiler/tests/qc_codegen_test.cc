// Code generation checked on the machine: snippets compiled in process and
// run on a real CCvm, the results compared with what C gives; golden blocks
// written by hand from the format's tables; disassembly listings of a few
// programs; the spill path with a register file cut down to three.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "script/compiler/tests/qc_vm_util.h"
#include "script/tests/vm_asm.h"

namespace quill::test {
namespace {

// status and acc mean something only while error is empty; after a failed compile or load they
// keep their defaults.
struct Ran {
  int status = 0;
  std::string acc;
  std::string error;
};

Ran CompileAndRun(const std::string& src, const CodegenLimits& limits = {}) {
  Ran r;
  CompileOutput out = CompileScript(src, limits);
  if (!out.ok) {
    // Keeps just the first diagnostic. The "?" makes error non-empty even when the compiler failed
    // without reporting anything, so RunTable still notices the failure.
    r.error = out.front->diags.List().empty() ? "?" : Diagnostics::Format(out.front->diags.List()[0]);
    return r;
  }
  RecordingVm vm;
  int rc = vm.Load(out.block.data(), out.block.size());
  if (rc != 0) {
    r.error = "load " + std::to_string(rc);
    return r;
  }
  r.status = vm.Run(vm.MainEntry());
  // The text holds the type as well as the value, as in "int 42", so a comparison also catches a
  // result of the right value but the wrong type.
  r.acc = CellText(vm.Accumulator());
  return r;
}

struct ExprCase {
  const char* src;   // body of main, or a whole program when it holds "main("
  const char* want;  // accumulator after the run
  // A case that ends in a fault names its status here and leaves want empty.
  int status = kRunEnded;
};

std::string ProgramText(const char* src) {
  std::string s = src;
  // A plain substring search: a snippet that declares its own functions or globals has to spell
  // out main itself, and a bare body must not contain "main(" anywhere, not even in a string.
  if (s.find("main(") != std::string::npos) return s;
  return "int main() {\n" + s + "\n}\n";
}

void RunTable(const std::vector<ExprCase>& cases, const CodegenLimits& limits = {}) {
  for (const ExprCase& c : cases) {
    SCOPED_TRACE(c.src);
    Ran r = CompileAndRun(ProgramText(c.src), limits);
    // ASSERT leaves RunTable at the first case that doesn't compile or load, so the rest of the
    // table is skipped. It doesn't end the calling test, which goes on after RunTable returns.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    // After a fault the accumulator holds no result worth comparing, so the status alone decides.
    if (c.status == kRunEnded) {
      EXPECT_EQ(r.acc, c.want);
    }
  }
}

// Covers the usual conversions, wrapping and the faults of division. 7 - 8 in unsigned int is
// 4294967295, hence greater than 0; 250 + 10 = 260 is cut to 4 in an unsigned char; -5 + ~5 is -5
// - 6 = -11. A bool goes back to 0 or 1 after each change, so two increments from 0 still give 1.
TEST(Codegen, Arithmetic) {
  // Integer division faults for a zero divisor and also for -2147483648 / -1, whose quotient
  // doesn't fit an int. Division of a double by zero is no fault: it gives infinity, which exceeds
  // 1e308.
  RunTable({
      {"return 7;", "int 7"},
      {"int a = 6, b = 7; return a * b;", "int 42"},
      {"int a = -7; return a / 2;", "int -3"},
      {"int a = -7; return a % 3;", "int -1"},
      {"unsigned int u = 7; return u - 8 > 0;", "int 1"},  // unsigned compare
      {"int i = -1; unsigned int u = 1; return i < u;", "int 0"},
      {"char c = -1; unsigned char uc = 255; return c == uc;", "int 0"},  // both become int
      {"char c = -1; unsigned char uc = 255; return c < uc;", "int 1"},
      {"float f = 2.5f; int64 k = 1; double d = f + k; return d == 3.5;", "int 1"},  // float, not int64
      {"int x = 2147483647; x = x + 1; return x == -2147483647 - 1;", "int 1"},  // wraps
      {"unsigned char b = 250; b += 10; return b;", "int 4"},
      {"short s = 32767; s++; return s;", "int -32768"},
      {"int a = 5; return -a + ~a;", "int -11"},
      {"int a = 0; return !a + !5;", "int 1"},
      {"int64 x = 1; x = x << 40; return x >> 38;", "int 4"},
      {"int x = -16; return x >> 2;", "int -4"},
      {"unsigned int x = 0x80000000; return x >> 31;", "int 1"},
      {"double d = 7; return d / 2 == 3.5;", "int 1"},
      {"return 7 / 2 * 2 + 7 % 2;", "int 7"},
      {"double d = 2.9; return (int)d + (int)-2.9;", "int 0"},
      {"return sizeof(int64) + sizeof(char[10]);", "int 18"},
      {"bool b = 5; return b;", "int 1"},
      {"bool b = 0; b++; b++; return b;", "int 1"},
      {"bool b = 1; b--; return b;", "int 0"},
      {"bool b = 1; b += 2; return b;", "int 1"},
      {"int a = 0; a = 1 / a; return a;", "", kRunDivide},
      {"int a = -2147483647 - 1; int b = -1; return a / b;", "", kRunDivide},
      {"int a = 3; a %= 0; return a;", "", kRunDivide},
      {"double x = 1; x /= 0; return x > 1e308;", "int 1"},
  });
}

// The value is converted to the function's return type before the caller sees it: 300 returned as
// char is 300 - 256 = 44. The int64 case carries 3000000000000 through the return, which 32 bits
// could not hold. f(0) runs off the end of its function and has to count as 0 for the sum to be 5.
TEST(Codegen, ReturnTypes) {
  RunTable({
      {"double f() { return 1; } int main() { double d = f(); return d == 1.0; }", "int 1"},
      {"char f() { return 300; } int main() { return f(); }", "int 44"},
      {"int64 f() { int64 x = 3; return x * 1000000000000; } int main() { return f() / 1000000000000 == 3; }",
       "int 1"},
      {"int f(int a) { if (a) return 5; } int main() { return f(0) + f(1); }", "int 5"},
      {"void g(int* p) { *p = 9; } int main() { int v = 1; g(&v); return v; }", "int 9"},
  });
}

// n counts the calls of f, so an operand evaluated needlessly changes the result. In the second
// case f() && f() calls once and f() || f() twice, giving 3, and neither adds 100. In the
// conditional with b-- the other branch must leave b alone: c = 5 and b = 4 give 54. 0x100000000
// has 32 zero low bits, so a condition on an int64 must look at the whole value.
TEST(Codegen, ShortCircuitAndConditional) {
  RunTable({
      {"int n = 0; int f() { n++; return 1; } int main() { int r = 0 && f(); r = r + (1 || f()); return n * 10 + r; }",
       "int 1"},
      {"int n = 0; int f() { n++; return 0; } int main() { if (f() && f()) n += 100; if (f() || f()) n += 100; "
       "return n; }",
       "int 3"},
      {"int a = 3; return a > 2 ? a * 2 : a - 1;", "int 6"},
      {"int a = 1; double d = a ? 1.5 : 2; return d == 1.5;", "int 1"},
      {"int a = 0; int b = 5; int c = a ? b++ : b--; return c * 10 + b;", "int 54"},
      {"int64 k = 0x100000000; if (k) return 1; return 0;", "int 1"},
      {"double z = 0.0; return !z;", "int 1"},
      {"int* p = 0; return !p;", "int 1"},
  });
}

// The switch inside the loop checks fall-through and break: k = 0 adds 1 and 10, k = 1 adds 10, k
// = 4 adds 100, and 2, 3 and 5 add 1000 each, in total 3121. The label 5000000000 doesn't fit 32
// bits, so it must be compared as int64. The endless loop has to be stopped by the machine's run
// budget, or the test would hang.
TEST(Codegen, LoopsSwitchGoto) {
  RunTable({
      {"int s = 0; for (int i = 1; i <= 10; i++) s += i; return s;", "int 55"},
      {"int s = 0, i = 0; while (i < 5) { i++; if (i == 2) continue; if (i == 4) break; s += i; } return s;",
       "int 4"},
      {"int s = 0, i = 10; do { s += i; } while (--i > 7); return s;", "int 27"},
      {"int s = 0; for (int k = 0; k < 6; k++) { switch (k) { case 0: s += 1; case 1: s += 10; break; "
       "case 4: s += 100; break; default: s += 1000; } } return s;",
       "int 3121"},
      {"int64 v = 5000000000; switch (v) { case 5000000000: return 1; case 1: return 2; } return 3;", "int 1"},
      {"int i = 0; again: i++; if (i < 5) goto again; return i;", "int 5"},
      {"int s = 0; for (int i = 0; i < 3; i++) for (int j = 0; j < 3; j++) { if (j == 2) break; s++; } return s;",
       "int 6"},
      {"while (1);", "", kRunBudget},
  });
}

// n is read again after the first inner call returns, so each activation needs its own copy, and
// the left operand of + must survive the call on its right. The second case keeps 200 additions
// pending at once.
TEST(Codegen, Recursion) {
  RunTable({
      {"int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } int main() { return fib(20); }",
       "int 6765"},
      {"int depth(int n) { if (n == 0) return 0; return 1 + depth(n - 1); } int main() { return depth(200); }",
       "int 200"},
  });
}

// Pointer steps are scaled by the element size, and a pointer one past the end may be formed and
// subtracted but not read. In the case giving 32026 the array ends as 1, 10, 26, 3: 3 + 10 becomes
// 13 and then 26 by the shift, 2 * 5 is 10, and 4 - 1 is 3.
TEST(Codegen, ArraysAndPointers) {
  // The loop cases at the end leave a value behind on purpose. If a[7] kept its 5 from the pass
  // before, the sum would be 1 + 6 + 6 = 13 instead of 3.
  RunTable({
      {"int a[5]; for (int i = 0; i < 5; i++) a[i] = i * i; return a[4] + a[1];", "int 17"},
      {"int a[5] = {5, 3, 1, 4, 2}; for (int i = 0; i < 5; i++) for (int j = 0; j + 1 < 5 - i; j++) "
       "if (a[j] > a[j + 1]) { int t = a[j]; a[j] = a[j + 1]; a[j + 1] = t; } "
       "return a[0] * 10000 + a[1] * 1000 + a[2] * 100 + a[3] * 10 + a[4];",
       "int 12345"},
      {"int a[4] = {1, 2, 3, 4}; int* p = a; int s = 0; while (p < a + 4) s += *p++; return s;", "int 10"},
      {"double d[6]; double* p = &d[5]; double* q = d; return p - q;", "int 5"},
      {"int a[3]; int* p = a + 3; return p - a;", "int 3"},
      {"int a[3]; return a[3];", "", kRunBadAddress},
      // An index past an array reaches no neighbour, whatever the array's
      // size (8 bytes here, so the next variable starts right behind it),
      // through the array, a pointer variable or a parameter; within the
      // array any index works.
      {"int a[2]; int b = 7; int main() { a[2] = 5; return b; }", "", kRunBadAddress},
      {"int a[2]; int b = 7; int main() { return a[2]; }", "", kRunBadAddress},
      {"char c[8]; int b = 7; int main() { c[8] = 1; return b; }", "", kRunBadAddress},
      {"int a[3]; int b[3]; int c[3]; int main() { return a[9]; }", "", kRunBadAddress},
      {"int a[2]; int b = 7; int main() { int* p = a; p[2] = 5; return b; }", "", kRunBadAddress},
      {"int a[2]; int b = 7; void f(int* p) { p[2] = 5; } int main() { f(a); return b; }", "", kRunBadAddress},
      {"int main() { int a[2]; int b = 7; a[2] = 5; return b; }", "", kRunBadAddress},
      {"int a[2]; int b = 7; int main() { int* p = &b; return p[-2]; }", "", kRunBadAddress},
      {"int a[4] = {1, 2, 3, 4}; int main() { int* p = a + 3; return p[-1] * 10 + *(p - 3); }", "int 31"},
      {"int a[4] = {1, 2, 3, 4}; int f(int* p) { return p[3]; } int main() { return f(a); }", "int 4"},
      {"int a[4] = {1, 2, 3, 4}; a[2] += 10; int* p = a; p[1] *= 5; *(p + 3) -= 1; p += 2; *p <<= 1; "
       "return a[0] * 1000 + a[1] * 100 + a[2] + a[3] * 10000;",
       "int 32026"},
      {"char s[8] = \"abc\"; char* p = s; p++; *p = 'X'; return s[0] * 65536 + s[1] * 256 + s[3];", "int 6379520"},
      {"unsigned char b[2] = {200, 100}; return b[0] + b[1];", "int 300"},
      {"char c[2] = {-56, 100}; return c[0] + c[1];", "int 44"},
      {"int x = 5; int* p = &x; *p += 3; (*p)++; ++*p; return x;", "int 10"},
      {"int a[3] = {7, 8, 9}; int* p = a; int v = *p++; int w = *++p - 8; return v * 10 + w + (p - a);",
       "int 73"},
      {"char s[] = \"hi\"; return sizeof(s) * 100 + s[2];", "int 300"},
      {"int k = 2; int a[5] = {1, 2}; a[k]++; --a[k + 1]; return a[0] + a[1] + a[2] + a[3] + a[4];", "int 3"},
      {"int f(int* p, int n) { int s = 0; for (int i = 0; i < n; i++) s += p[i]; return s; } "
       "int g[3] = {4, 5, 6}; int main() { return f(g, 3) + f(&g[1], 2); }",
       "int 26"},
      // A declaration in a loop starts over on every pass: its slot is not zeroed again by the machine.
      {"int s = 0; for (int i = 0; i < 3; i++) { int a[8] = {1}; s += a[7] + a[0]; a[7] = 5; } return s;", "int 3"},
      {"int s = 0; for (int i = 0; i < 3; i++) { char t[6] = \"ab\"; s += t[4]; t[4] = 9; } return s;", "int 0"},
      {"int s = 0; for (int i = 0; i < 3; i++) { int v = 1; s += v; v = 7; } return s;", "int 3"},
  });
}

// The postfix forms yield the old value and the prefix forms the new one: from i = 5, a = 5, b =
// 7, c = 7 and d = 5, which read as 5775. The step follows the operand's type: 1.0 for a double,
// one element for a pointer, and a wrap from 0 to 255 for an unsigned char.
TEST(Codegen, IncrementForms) {
  RunTable({
      {"int i = 5; int a = i++; int b = ++i; int c = i--; int d = --i; return a * 1000 + b * 100 + c * 10 + d;",
       "int 5775"},
      {"double d = 1.5; d++; ++d; return d == 3.5;", "int 1"},
      {"float f = 0.5f; f--; return f == -0.5f;", "int 1"},
      {"int64 k = -1; k++; return k == 0;", "int 1"},
      {"unsigned char c = 0; c--; return c;", "int 255"},
      {"int a[3] = {1, 2, 3}; int* p = a; p++; ++p; p--; return *p;", "int 2"},
      {"char s[3] = \"ab\"; char* p = s; int n = 0; while (*p++) n++; return n;", "int 2"},
  });
}

// Narrowing keeps the low bits: 70000 - 65536 = 4464 for a short. Widening follows the source
// type, so the unsigned 3000000000 must stay positive as int64 or double; taken as a signed int it
// would be -1294967296.
TEST(Codegen, CastsAndConversions) {
  RunTable({
      {"return (char)300;", "int 44"},
      {"return (unsigned char)-1;", "int 255"},
      {"double d = -1.5; return (unsigned int)(int)d == 4294967295;", "int 1"},
      {"int i = 1000000; float f = i; return (int)(f * 2);", "int 2000000"},
      {"short s = (short)70000; return s;", "int 4464"},
      {"int64 k = (int64)3000000000u; return k > 0;", "int 1"},
      {"double d = 3000000000u; return d > 0;", "int 1"},
      {"unsigned int u = 3000000000; int64 k = u; return k > 2000000000;", "int 1"},
      {"char c = 'A'; int* p = 0; return c + (p == 0);", "int 66"},
      {"int a[2]; int v = (int)(a + 1) - (int)a; return v;", "int 4"},
      // A pointer made into an integer is its address word: zero-extended
      // to int64, cut to its low bytes for narrower types.
      {"int a[2]; int64 k = (int64)a; return k == (unsigned int)a && k > 0 && k == (int)a;", "int 1"},
      {"int a[2]; return (char)(a + 1) == (char)((int)a + 4) && (unsigned char)a == ((int)a & 255);", "int 1"},
      {"int a[2]; return (unsigned short)a == ((int)a & 65535) && (short)a == (short)(int)a;", "int 1"},
      {"int a[2]; unsigned int u = (unsigned int)(a + 1); return u - (unsigned int)a;", "int 4"},
      {"int a[2]; int* p = a; bool b = (bool)p; p = 0; return b * 10 + (bool)p;", "int 10"},
      // Pointer differences count elements, either way round.
      {"double d[6]; double* p = d + 1; double* q = d + 5; return p - q;", "int -4"},
      {"char s[8]; return (s + 7) - s;", "int 7"},
      {"short h[9]; short* p = &h[8]; return (p - h) * 100 + (h - p);", "int 792"},
  });
}

TEST(Codegen, GlobalsAndInitialisers) {
  RunTable({
      {"int g = 40; int h = g + 2; double d = 0.5; int main() { return h + (int)(d * 2); }", "int 43"},
      {"char t[4] = \"abcd\"; int main() { return t[3]; }", "int 100"},
      {"char t[] = {'x', 'y'}; unsigned char u[3] = {1, 2, 3}; int main() { return t[1] + u[2]; }", "int 124"},
      {"int a[3] = {0, 5}; int* p = 0; int main() { return a[1] + (p == 0); }", "int 6"},
      {"int c = RGB(1, 2, 3); int main() { return c; }", "int 0"},  // recorded call answers 0
      {"double neg = -0.0; int main() { return 1 / neg < 0; }", "int 1"},
  });
}

// A balanced tree needs more registers than three; the spill path must give
// the same value.
TEST(Codegen, SpillsWhenRegistersRunOut) {
  // Calls to f sit in the middle of the expressions, so values already computed must outlive them.
  // The index of the store is 3 * 2 - 3 = 3, so both the address and the value side need registers
  // of their own.
  const char* src =
      "int f(int x) { return x; }\n"
      "int a = 1, b = 2, c = 3, d = 4;\n"
      "int g = (((a + b) * (c + d)) - ((a - b) * (c - d))) * (((a * b) + (c * d)) - ((a - c) * (b - d)));\n"
      "int main() { int e = 5;\n"
      "  int r = ((a + f(b)) * (c + f(d))) - ((f(a) * b + c) * (f(d) - c * (a + b)));\n"
      "  int arr[4] = {1, 2, 3, 4};\n"
      "  arr[(a + f(b)) * (c - f(a)) - (a + b)] = (e + f(e)) * (a + f(c));\n"
      "  return r * 1000 + g * 10 + arr[3] / 40; }\n";
  // r = 21 - (5 * -5) = 46; g = 20 * 10 = 200; arr[3] = 10 * 4 = 40.
  const std::vector<ExprCase> cases = {{src, "int 48001"}};
  // Runs with the default limits first: a failure here points to the expressions themselves, one
  // in the tight run alone to the spilling.
  RunTable(cases);
  CodegenLimits tight;
  tight.registers = 3;
  RunTable(cases, tight);
  // Compiled once more because RunTable hands back no image, and an equal result alone wouldn't
  // show that a spill took place.
  CompileOutput out = CompileScript(src, tight);
  ASSERT_TRUE(out.ok);
  // The initialiser spilled to a hidden global after the five declared
  // ones; main to a hidden local after its three (e, r, arr).
  EXPECT_GT(out.image.records.size(), 5u);
  // The three declared locals have indices 0 to 2, so 3 or more is a slot the source doesn't
  // declare. f has just its parameter and can't cause a match.
  bool hiddenLocal = false;
  for (const VmInstr& in : out.image.code) hiddenLocal |= in.opcode == 0xB9 && in.operandHigh >= 3;
  EXPECT_TRUE(hiddenLocal);
  // The control: with the default limits the same source leaves exactly the records of a, b, c, d
  // and g. Without it, a sixth record in the tight build could have come from something other than
  // the spill.
  CompileOutput wide = CompileScript(src);
  ASSERT_TRUE(wide.ok);
  EXPECT_EQ(wide.image.records.size(), 5u);
}

}  // namespace
}  // namespace quill::test
