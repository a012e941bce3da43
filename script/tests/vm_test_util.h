// Helpers of the script machine tests: assembling text, building value
// cells and reading results.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "script/cvm.h"
#include "script/tests/vm_asm.h"

namespace vmtest {

inline std::vector<uint8_t> Asm(std::string_view text) {
  std::string err;
  std::vector<uint8_t> b = vmasm::Assemble(text, &err);
  EXPECT_EQ(err, "") << text;
  return b;
}

// Bytes from "5A A5 01 ..." (blanks and line breaks between bytes).
inline std::vector<uint8_t> HexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline int LoadText(CCvm& vm, std::string_view text) {
  const std::vector<uint8_t> b = Asm(text);
  return vm.Load(b.data(), b.size());
}

inline VmValue Cell(uint8_t type, uint64_t payload) {
  VmValue v{};
  v.type = type;
  v.u64 = payload;
  return v;
}
inline VmValue Int(int32_t n) { return Cell(VMT_INT, static_cast<uint32_t>(n)); }
inline VmValue Dbl(double d) {
  VmValue v{};
  v.type = VMT_DOUBLE;
  v.f64 = d;
  return v;
}
inline VmValue Flt(float f) {
  VmValue v{};
  v.type = VMT_FLOAT;
  v.f32 = f;
  return v;
}

// "t=<type> a=<low> b=<high>" for an immediate holding v.
inline std::string ImmFields(const VmValue& v) {
  return "t=" + std::to_string(v.type) + " a=" + std::to_string(static_cast<uint32_t>(v.u64)) +
         " b=" + std::to_string(static_cast<uint32_t>(v.u64 >> 32));
}

inline ::testing::AssertionResult SameCell(const VmValue& got, const VmValue& want) {
  if (got.type == want.type && got.u64 == want.u64) return ::testing::AssertionSuccess();
  char b[160];
  std::snprintf(b, sizeof b, "got type 0x%02X payload 0x%016llX, want type 0x%02X payload 0x%016llX", got.type,
                static_cast<unsigned long long>(got.u64), want.type, static_cast<unsigned long long>(want.u64));
  return ::testing::AssertionFailure() << b;
}

// ---- calls of built-ins -----------------------------------------------------

// Push instructions of one argument each: global i's value (an array's
// value is its address), an int, a double, a char pointer.
inline std::string G(int i) { return "pushv a=" + std::to_string(i); }
inline std::string I(int64_t n) { return "pushi t=int a=" + std::to_string(static_cast<uint32_t>(n)); }
inline std::string D(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "pushi t=double f64=%.17g", x);
  return b;
}
inline std::string P(uint32_t addr) { return "pushi t=32 a=" + std::to_string(addr); }

// Code of a built-in call: arguments in parameter order (pushed last first),
// the count cell on top for counted calls.
inline std::string Call(int n, const std::vector<std::string>& args, bool counted = false) {
  std::string s;
  for (auto it = args.rbegin(); it != args.rend(); ++it) s += *it + "\n";
  if (counted) s += I(static_cast<int64_t>(args.size()) + 1) + "\n";
  return s + "bif a=" + std::to_string(n) + "\n";
}

// A text global of `block` bytes holding `text` (assembler escapes allowed).
inline std::string Str(const std::string& text, size_t block) {
  return ".record 0x10 " + std::to_string(block - 1) + " \"" + text + "\"\n";
}

// Runs "reg1 := a; reg2 := b; <op> d=1 s=2" and gives register 1.
inline VmValue CalcByCode(const VmValue& a, const VmValue& b, const char* op, int* status = nullptr) {
  CCvm vm;
  const std::string text = "ldi d=1 " + ImmFields(a) + "\nldi d=2 " + ImmFields(b) + "\n" + op +
                           " d=1 s=2\nmov s=1\nret\n";
  EXPECT_EQ(LoadText(vm, text), 0);
  const int rc = vm.Run(0);
  if (status) {
    *status = rc;
  } else {
    EXPECT_EQ(rc, kRunEnded);
  }
  return vm.Accumulator();
}

}  // namespace vmtest
