// The instruction-set table against the machine and the assembler: every
// opcode the table lists runs, every other one stops the run with 8195; the
// assembler's mnemonics are the table's; each named Calc and Assign
// operation does on the machine what its name says.
#include <gtest/gtest.h>

#include <string>

#include "script/tests/vm_asm.h"
#include "script/tests/vm_test_util.h"
#include "script/vm_isa.h"

namespace vm_isa_test {
namespace {

using vmtest::Int;
using vmtest::LoadText;
using vmtest::SameCell;

int RunOne(const std::string& text) {
  CCvm vm;
  VmLimits lim;
  lim.maxInstructions = 1000;  // jumps and calls to 0 loop
  vm.SetLimits(lim);
  EXPECT_EQ(LoadText(vm, text), 0) << text;
  return vm.Run(0);
}

TEST(VmIsa, MachineRunsExactlyTheListedOpcodes) {
  for (unsigned op = 0; op < 256; ++op) {
    const uint8_t o = static_cast<uint8_t>(op);
    SCOPED_TRACE(vmasm::MnemonicOf(o));
    const int status = RunOne(vmasm::MnemonicOf(o) + "\nret\n");
    if (!VmIsDefined(o)) {
      EXPECT_EQ(status, kRunBadOpcode);
    } else if (VmIsIgnored(o) || o == kOpNop) {
      EXPECT_EQ(status, kRunEnded);  // skipped, then the return ends the run
    } else {
      EXPECT_NE(status, kRunBadOpcode);
    }
  }
}

TEST(VmIsa, AssemblerNamesAreTheTables) {
  for (const VmOpInfo& i : kVmOps) {
    EXPECT_EQ(vmasm::MnemonicOf(i.value), i.mnemonic);
    EXPECT_EQ(vmasm::OpcodeOf(i.mnemonic), i.value);
  }
  for (const VmGroupInfo& g : kVmGroups) {
    const VmNumberedOp* ops = g.calc ? kVmCalcOps : kVmAssignOps;
    const int n = g.calc ? kCalcOpCount : kAssignOpCount;
    for (int k = 0; k < n; ++k) {
      const std::string name = std::string(g.prefix) + ops[k].name;
      EXPECT_EQ(vmasm::MnemonicOf(static_cast<uint8_t>(g.first + k)), name);
      EXPECT_EQ(vmasm::OpcodeOf(name), g.first + k);
    }
  }
  // The forms the compiler builds from a group and an operation.
  EXPECT_EQ(vmasm::MnemonicOf(kOpCalcI + kCalcAdd), "ci.add");
  EXPECT_EQ(vmasm::MnemonicOf(kOpCalcV + kCalcLor), "cv.lor");
  EXPECT_EQ(vmasm::MnemonicOf(kOpAssign + kAssignStore), "a.st");
  EXPECT_EQ(vmasm::MnemonicOf(kOpAssignI + kAssignXor), "ai.xor");
}

// 7 op 3 in int, as C computes the operation the name says.
int CalcExpected(const std::string& name) {
  const int a = 7, b = 3;
  if (name == "mul") return a * b;
  if (name == "div") return a / b;
  if (name == "mod") return a % b;
  if (name == "add") return a + b;
  if (name == "sub") return a - b;
  if (name == "shl") return a << b;
  if (name == "shr") return a >> b;
  if (name == "gt") return a > b;
  if (name == "lt") return a < b;
  if (name == "le") return a <= b;
  if (name == "ge") return a >= b;
  if (name == "eq") return a == b;
  if (name == "ne") return a != b;
  if (name == "and") return a & b;
  if (name == "xor") return a ^ b;
  if (name == "or") return a | b;
  if (name == "land") return (a != 0) && (b != 0);
  if (name == "lor") return (a != 0) || (b != 0);
  return -1;
}

TEST(VmIsa, CalcOperationsDoWhatTheirNamesSay) {
  ASSERT_EQ(std::size(kVmCalcOps), 18u);
  for (const VmNumberedOp& c : kVmCalcOps) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // Register, variable and immediate forms.
    const std::string forms[] = {
        "ldi d=1 t=int a=7\nldi d=2 t=int a=3\nc." + name + " d=1 s=2\nmov s=1\nret\n",
        "ldi d=1 t=int a=7\ncv." + name + " d=1 a=0\nmov s=1\nret\n.record 0x04 0\n",
        "ldi d=1 t=int a=7\nci." + name + " d=1 t=int a=3\nmov s=1\nret\n",
    };
    for (size_t f = 0; f < std::size(forms); ++f) {
      CCvm vm;
      std::string text = forms[f];
      if (f == 1) text = "ref d=2\nai.st d=2 t=int a=3\n" + text;  // g0 := 3
      ASSERT_EQ(LoadText(vm, text), 0);
      ASSERT_EQ(vm.Run(0), kRunEnded);
      EXPECT_TRUE(SameCell(vm.Accumulator(), Int(CalcExpected(name)))) << text;
    }
  }
}

// g0 = 7, then g0 op= 3, the operation the name says.
int AssignExpected(const std::string& name) {
  int a = 7;
  const int b = 3;
  if (name == "st") a = b;
  else if (name == "mul") a *= b;
  else if (name == "div") a /= b;
  else if (name == "mod") a %= b;
  else if (name == "add") a += b;
  else if (name == "sub") a -= b;
  else if (name == "shl") a <<= b;
  else if (name == "shr") a >>= b;
  else if (name == "and") a &= b;
  else if (name == "or") a |= b;
  else if (name == "xor") a ^= b;
  else return -1;
  return a;
}

TEST(VmIsa, AssignOperationsDoWhatTheirNamesSay) {
  ASSERT_EQ(std::size(kVmAssignOps), 11u);
  for (const VmNumberedOp& c : kVmAssignOps) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string forms[] = {
        "ref d=1\nai.st d=1 t=int a=7\nldi d=2 t=int a=3\na." + name + " d=1 s=2\nref a=0\nret\n.record 0x04 0\n",
        "ref d=1\nai.st d=1 t=int a=7\nav." + name + " d=1 a=1\nref a=0\nret\n.record 0x04 0\n.record 0x04 0\n",
        "ref d=1\nai.st d=1 t=int a=7\nai." + name + " d=1 t=int a=3\nref a=0\nret\n.record 0x04 0\n",
    };
    for (size_t f = 0; f < std::size(forms); ++f) {
      CCvm vm;
      std::string text = forms[f];
      if (f == 1) text = "ref d=2 a=1\nai.st d=2 t=int a=3\n" + text;  // g1 := 3
      ASSERT_EQ(LoadText(vm, text), 0);
      ASSERT_EQ(vm.Run(0), kRunEnded);
      EXPECT_TRUE(SameCell(vm.Accumulator(), Int(AssignExpected(name)))) << text;
    }
  }
}

}  // namespace
}  // namespace vm_isa_test
