// The script machine's instruction set, in one place: every opcode with its
// mnemonic, the fields it reads and what it does; the Calc and Assign
// operation numbers of the opcode groups; the opcodes that are skipped. The
// machine's dispatch (cvm.cc), the compiler's emitter (script/compiler) and the
// test assembler (tests/vm_asm.cc) all take their numbers and names from
// here, so they cannot drift apart.
//
// Fields of an instruction (VmInstr): A operand, B operandHigh, T
// valueType, S src, D dst. "reg D" is register D, the accumulator when D is
// 0; reg 31 is the machine's scratch for the forms that take a variable or
// an immediate operand. {T, A, B} is an immediate: type byte T, payload low
// word A, high word B. "var A" is the variable cell that reference A names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

// What the fields of an instruction mean for its opcode.
enum VmFormat : uint8_t {
  kFmtNone,     // no field is read
  kFmtDS,       // D, S
  kFmtD,        // D
  kFmtDImm,     // D and the immediate {T, A, B}
  kFmtImm,      // the immediate {T, A, B}
  kFmtVar,      // variable reference A
  kFmtDVar,     // D and variable reference A
  kFmtTarget,   // instruction index A
  kFmtDTarget,  // D and instruction index A
  kFmtNumber,   // built-in function number A
  kFmtDType,    // D and type byte T
  kFmtLocal,    // kind T, element count A, local slot B
};

// ---- single opcodes: X(constant, value, mnemonic, format, meaning) ----------
#define VM_ISA_OPCODES(X)                                                                               \
  X(kOpNop, 0x00, "nop", kFmtNone, "ignored")                                                           \
  X(kOpMov, 0x01, "mov", kFmtDS, "D != 0: reg D := exact copy of reg S; D = 0: acc := ReadValue(S)")    \
  X(kOpLdi, 0x02, "ldi", kFmtDImm, "reg D := {T, A, B}")                                                \
  X(kOpRef, 0x03, "ref", kFmtDVar,                                                                      \
    "D != 0: reg D := index reference to var A (its type byte, payload A); D = 0: acc := var A's value") \
  X(kOpPushI, 0x04, "pushi", kFmtImm, "push {T, A, B} on the value stack")                              \
  X(kOpPushV, 0x05, "pushv", kFmtVar, "push var A's cell on the value stack")                           \
  X(kOpPush, 0x06, "push", kFmtD, "push ReadValue(D) on the value stack")                               \
  X(kOpPop, 0x07, "pop", kFmtNone, "pop the top cell into the next local variable of the call")         \
  X(kOpDeref, 0x08, "deref", kFmtD, "reg D (a variable's value first) becomes a reference to its address") \
  X(kOpLd, 0x09, "ld", kFmtDS, "reg D := ReadValue(S)")                                                 \
  X(kOpLdv, 0x0A, "ldv", kFmtDVar, "reg D := var A's cell without its marker bits")                     \
  X(kOpJmp, 0xA5, "jmp", kFmtTarget, "jump to A")                                                       \
  X(kOpJz, 0xA6, "jz", kFmtDTarget, "jump to A when the low 32 bits of ReadValue(D) are 0")             \
  X(kOpJnz, 0xA7, "jnz", kFmtDTarget, "jump to A when the low 32 bits of ReadValue(D) are not 0")       \
  X(kOpCall, 0xA8, "call", kFmtTarget, "call the script function at A: new registers and local area")   \
  X(kOpBif, 0xA9, "bif", kFmtNumber, "built-in function A; nonzero result stops the run with 2001")     \
  X(kOpRet, 0xAA, "ret", kFmtNone, "return to the caller, or end the run")                              \
  X(kOpAddr, 0xB1, "addr", kFmtDVar,                                                                    \
    "reg D := var A's value when it is an address, else the address of its payload typed base | 0x10")  \
  X(kOpInc, 0xB2, "inc", kFmtD, "reg 31 := int 1; Assign(D, 31, add)")                                  \
  X(kOpDec, 0xB3, "dec", kFmtD, "reg 31 := int 1; Assign(D, 31, sub)")                                  \
  X(kOpNeg, 0xB5, "neg", kFmtD, "reg 31 := int -1; Calc(mul, D, 31)")                                   \
  X(kOpBitNot, 0xB6, "not", kFmtD, "reg D := ReadValue(D) with all 64 payload bits inverted")           \
  X(kOpLogNot, 0xB7, "lnot", kFmtD, "reg D := int 1 when all 64 payload bits of ReadValue(D) are 0, else 0") \
  X(kOpCvt, 0xB8, "cvt", kFmtDType,                                                                     \
    "T <= 14: reg D := numeric ReadValue(D) converted to T; T >= 15: type byte := T, payload := low word") \
  X(kOpLocal, 0xB9, "local", kFmtLocal, "define local slot B as kind T | 0x40 with count A")

// ---- opcode groups: X(constant, first, last, mnemonic prefix, format, meaning)
// The group's operation number is the opcode minus its first value.
#define VM_ISA_GROUPS(X)                                                               \
  X(kOpAssign, 0x10, 0x1F, "a.", kFmtDS, "Assign(D, S, op)")                           \
  X(kOpAssignV, 0x20, 0x2F, "av.", kFmtDVar, "reg 31 := index reference to var A; Assign(D, 31, op)") \
  X(kOpAssignI, 0x50, 0x5F, "ai.", kFmtDImm, "reg 31 := {T, A, B}; Assign(D, 31, op)")  \
  X(kOpCalc, 0x60, 0x74, "c.", kFmtDS, "Calc(op, D, S)")                               \
  X(kOpCalcV, 0x75, 0x8F, "cv.", kFmtDVar, "reg 31 := index reference to var A; Calc(op, D, 31)") \
  X(kOpCalcI, 0x90, 0xA4, "ci.", kFmtDImm, "reg 31 := {T, A, B}; Calc(op, D, 31)")

// ---- opcodes that do nothing: X(constant, first, last) ------------------------
// Every opcode that is in none of the lists stops the run with 8195.
#define VM_ISA_IGNORED(X)            \
  X(kOpIgnoredLow, 0x0B, 0x0F)       \
  X(kOpIgnoredHigh, 0x30, 0x4F)

// ---- Calc operations: X(constant, number, name, meaning) ----------------------
// Numbers above 17 compute nothing.
#define VM_ISA_CALC_OPS(X)                                  \
  X(kCalcMul, 0, "mul", "multiply")                         \
  X(kCalcDiv, 1, "div", "divide")                           \
  X(kCalcMod, 2, "mod", "remainder")                        \
  X(kCalcAdd, 3, "add", "add")                              \
  X(kCalcSub, 4, "sub", "subtract")                         \
  X(kCalcShl, 5, "shl", "shift left")                       \
  X(kCalcShr, 6, "shr", "shift right")                      \
  X(kCalcGt, 7, "gt", "greater")                            \
  X(kCalcLt, 8, "lt", "less")                               \
  X(kCalcLe, 9, "le", "less or equal")                      \
  X(kCalcGe, 10, "ge", "greater or equal")                  \
  X(kCalcEq, 11, "eq", "equal")                             \
  X(kCalcNe, 12, "ne", "not equal")                         \
  X(kCalcAnd, 13, "and", "bitwise and")                     \
  X(kCalcXor, 14, "xor", "bitwise exclusive or")            \
  X(kCalcOr, 15, "or", "bitwise or")                        \
  X(kCalcLand, 16, "land", "logical and")                   \
  X(kCalcLor, 17, "lor", "logical or")

// ---- Assign operations: X(constant, number, name, meaning) --------------------
// Numbers above 10 compute nothing.
#define VM_ISA_ASSIGN_OPS(X)                                \
  X(kAssignStore, 0, "st", "store, converted to the target's type") \
  X(kAssignMul, 1, "mul", "multiply")                       \
  X(kAssignDiv, 2, "div", "divide")                         \
  X(kAssignMod, 3, "mod", "remainder")                      \
  X(kAssignAdd, 4, "add", "add")                            \
  X(kAssignSub, 5, "sub", "subtract")                       \
  X(kAssignShl, 6, "shl", "shift left")                     \
  X(kAssignShr, 7, "shr", "shift right")                    \
  X(kAssignAnd, 8, "and", "bitwise and")                    \
  X(kAssignOr, 9, "or", "bitwise or")                       \
  X(kAssignXor, 10, "xor", "bitwise exclusive or")

// ---- the constants ------------------------------------------------------------

// Plain byte constants rather than enumerations, so that a group's first
// opcode plus an operation number is a byte without casts.
#define VM_ISA_OP_CONST(name, value, mnem, fmt, meaning) inline constexpr uint8_t name = value;
VM_ISA_OPCODES(VM_ISA_OP_CONST)
#undef VM_ISA_OP_CONST
#define VM_ISA_GROUP_CONST(name, first, last, prefix, fmt, meaning) \
  inline constexpr uint8_t name = first;                            \
  inline constexpr uint8_t name##Last = last;
VM_ISA_GROUPS(VM_ISA_GROUP_CONST)
#undef VM_ISA_GROUP_CONST
#define VM_ISA_RANGE_CONST(name, first, last) \
  inline constexpr uint8_t name = first;      \
  inline constexpr uint8_t name##Last = last;
VM_ISA_IGNORED(VM_ISA_RANGE_CONST)
#undef VM_ISA_RANGE_CONST
#define VM_ISA_NUM_CONST(name, number, text, meaning) inline constexpr uint8_t name = number;
VM_ISA_CALC_OPS(VM_ISA_NUM_CONST)
VM_ISA_ASSIGN_OPS(VM_ISA_NUM_CONST)
#undef VM_ISA_NUM_CONST

constexpr int kCalcOpCount = 18;    // named Calc operations
constexpr int kAssignOpCount = 11;  // named Assign operations

// ---- the tables -----------------------------------------------------------------

struct VmOpInfo {
  uint8_t value;
  const char* mnemonic;
  VmFormat format;
  const char* meaning;
};
struct VmGroupInfo {
  uint8_t first;
  uint8_t last;
  const char* prefix;
  VmFormat format;
  bool calc;  // Calc operations; else Assign operations
  const char* meaning;
};
struct VmOpRange {
  uint8_t first;
  uint8_t last;
};
struct VmNumberedOp {
  uint8_t number;
  const char* name;
  const char* meaning;
};

inline constexpr VmOpInfo kVmOps[] = {
#define VM_ISA_OP_INFO(name, value, mnem, fmt, meaning) {value, mnem, fmt, meaning},
    VM_ISA_OPCODES(VM_ISA_OP_INFO)
#undef VM_ISA_OP_INFO
};
inline constexpr VmGroupInfo kVmGroups[] = {
#define VM_ISA_GROUP_INFO(name, first, last, prefix, fmt, meaning) \
  {first, last, prefix, fmt, first >= kOpCalc, meaning},
    VM_ISA_GROUPS(VM_ISA_GROUP_INFO)
#undef VM_ISA_GROUP_INFO
};
inline constexpr VmOpRange kVmIgnored[] = {
#define VM_ISA_RANGE(name, first, last) {first, last},
    VM_ISA_IGNORED(VM_ISA_RANGE)
#undef VM_ISA_RANGE
};
inline constexpr VmNumberedOp kVmCalcOps[] = {
#define VM_ISA_NUM_INFO(name, number, text, meaning) {number, text, meaning},
    VM_ISA_CALC_OPS(VM_ISA_NUM_INFO)
};
inline constexpr VmNumberedOp kVmAssignOps[] = {
    VM_ISA_ASSIGN_OPS(VM_ISA_NUM_INFO)
#undef VM_ISA_NUM_INFO
};

// The entry of a single opcode, null when it is none.
constexpr const VmOpInfo* VmOpInfoOf(uint8_t op) {
  for (const VmOpInfo& i : kVmOps) {
    if (i.value == op) return &i;
  }
  return nullptr;
}
// The group an opcode belongs to, null when it is in none.
constexpr const VmGroupInfo* VmGroupOf(uint8_t op) {
  for (const VmGroupInfo& g : kVmGroups) {
    if (op >= g.first && op <= g.last) return &g;
  }
  return nullptr;
}
constexpr bool VmIsIgnored(uint8_t op) {
  for (const VmOpRange& r : kVmIgnored) {
    if (op >= r.first && op <= r.last) return true;
  }
  return false;
}
// Whether the machine runs the opcode (ignored opcodes included) rather
// than stopping on it.
constexpr bool VmIsDefined(uint8_t op) {
  return VmOpInfoOf(op) != nullptr || VmGroupOf(op) != nullptr || VmIsIgnored(op);
}
constexpr bool VmIsJump(uint8_t op) {
  const VmOpInfo* i = VmOpInfoOf(op);
  return i != nullptr && (i->format == kFmtTarget || i->format == kFmtDTarget);
}

// ---- checks: one meaning per opcode, numbers in order -----------------------------

namespace vmisa_check {

// Counted without comparing pointers: GCC's constant evaluation refuses a
// pointer comparison under -fsanitize=undefined.
constexpr int Classes(unsigned op) {
  int n = VmIsIgnored(static_cast<uint8_t>(op)) ? 1 : 0;
  for (const VmOpInfo& i : kVmOps) n += i.value == op ? 1 : 0;
  for (const VmGroupInfo& g : kVmGroups) n += op >= g.first && op <= g.last ? 1 : 0;
  return n;
}
constexpr bool EachOpcodeOnce() {
  for (unsigned op = 0; op < 256; ++op) {
    if (Classes(op) > 1) return false;
  }
  for (size_t i = 0; i < std::size(kVmOps); ++i) {
    for (size_t j = i + 1; j < std::size(kVmOps); ++j) {
      if (kVmOps[i].value == kVmOps[j].value) return false;
    }
  }
  return true;
}
constexpr bool Numbered(const VmNumberedOp* ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ops[i].number != i) return false;
  }
  return true;
}
constexpr bool GroupsHoldTheirOps() {
  for (const VmGroupInfo& g : kVmGroups) {
    if (g.last - g.first + 1 < (g.calc ? kCalcOpCount : kAssignOpCount)) return false;
  }
  return true;
}

}  // namespace vmisa_check

static_assert(vmisa_check::EachOpcodeOnce(), "an opcode is listed twice");
static_assert(vmisa_check::Numbered(kVmCalcOps, std::size(kVmCalcOps)) && std::size(kVmCalcOps) == kCalcOpCount);
static_assert(vmisa_check::Numbered(kVmAssignOps, std::size(kVmAssignOps)) &&
              std::size(kVmAssignOps) == kAssignOpCount);
static_assert(vmisa_check::GroupsHoldTheirOps());
