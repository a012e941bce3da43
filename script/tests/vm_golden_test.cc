// Compiled blocks written out byte by byte from the format's tables: the
// assembler must produce exactly these bytes, disassembly must give the text
// back, and the machine must load (or refuse) them as the format says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/tests/vm_test_util.h"

namespace {

using vmtest::HexBytes;

// Header with the given codeEnd and entries (little-endian words), reserved
// bytes zero.
std::string Header(const char* version, const char* codeEnd, const char* entries) {
  return std::string("5A A5 ") + version + " 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 " +
         codeEnd + " " + entries + " 00000000 00000000 00000000 ";
}
const char* kNoEntries = "00000000 00000000 00000000";

TEST(VmGolden, MinimalBlockLoadsAndRuns) {
  // Every byte of a block that loads int 7 into the accumulator and returns.
  const std::vector<uint8_t> want = HexBytes(
      "5A A5 01 01"                                        // magic, version 1.1
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"   // reserved 4..35
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 58 00 00 00"                                       // codeEnd 88: two instructions
      " 00 00 00 00"                                       // mainEntry 0
      " 00 00 00 00"                                       // plugEventEntry none
      " 00 00 00 00"                                       // initEntry none
      " 00 00 00 00 00 00 00 00 00 00 00 00"               // reserved 52..63
      " 07 00 00 00  00 00 00 00  04 00 00 02"             // 0x02 acc := {int, 7, 0}
      " 00 00 00 00  00 00 00 00  00 00 00 AA"             // 0xAA return
      " 00 00 00 00");                                     // recordCount 0
  ASSERT_EQ(want.size(), 92u);
  const std::string text = "ldi t=int a=7\nret\n";
  EXPECT_EQ(vmtest::Asm(text), want);
  EXPECT_EQ(vmasm::Disassemble(want), text);

  CCvm vm;
  ASSERT_EQ(vm.Load(want.data(), want.size()), 0);
  EXPECT_EQ(vm.InstrCount(), 2u);
  EXPECT_EQ(vm.Run(0), kRunEnded);
  EXPECT_TRUE(vmtest::SameCell(vm.Accumulator(), vmtest::Int(7)));
}

struct GoldenCase {
  const char* name;
  std::string bytes;  // hex
  const char* text;   // canonical assembler text
  int load;           // Load's result
  size_t globals;     // global cells after the load
};

TEST(VmGolden, RecordsAndRefusals) {
  const GoldenCase cases[] = {
      {"string literal",
       Header("01 01", "40 00 00 00", kNoEntries) + "01 00 00 00  10 05000000 05000000 68 65 6C 6C 6F",
       ".record 0x10 5 \"hello\"\n", 0, 1},
      {"int array of 10", Header("01 01", "40 00 00 00", kNoEntries) + "01 00 00 00  14 09000000 00000000",
       ".record 0x14 9\n", 0, 1},
      {"uchar array of 3", Header("01 01", "40 00 00 00", kNoEntries) + "01 00 00 00  11 02000000 00000000",
       ".record 0x11 2\n", 0, 1},
      {"int scalar with bytes",
       Header("01 01", "40 00 00 00", kNoEntries) + "01 00 00 00  04 00000000 04000000 DE AD BE EF",
       ".record 0x04 0 \"\\xDE\\xAD\\xBE\\xEF\"\n", 0, 1},
      {"negative recordCount", Header("01 01", "40 00 00 00", kNoEntries) + "00 00 00 80",
       ".count 0x80000000\n", 0, 0},
      // The record would be refused with 1 if it were read.
      {"version 1.2", Header("01 02", "40 00 00 00", kNoEntries) + "01 00 00 00  1F 01000000 00000000",
       ".version 1 2\n.record 0x1F 1\n", kLoadBadVersion, 0},
      {"codeEnd 70", Header("01 01", "46 00 00 00", kNoEntries) + "00 00 00 00 00 00  01 00 00 00  04 00000000 00000000",
       ".raw 00 00 00 00 00 00\n.record 0x04 0\n", kLoadBadCodeLength, 1},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> want = HexBytes(c.bytes);
    EXPECT_EQ(vmtest::Asm(c.text), want);
    EXPECT_EQ(vmasm::Disassemble(want), c.text);
    CCvm vm;
    EXPECT_EQ(vm.Load(want.data(), want.size()), c.load);
    EXPECT_EQ(vm.GlobalCount(), c.globals);
    EXPECT_EQ(vm.HasCode(), c.load == 0);
  }
}

TEST(VmGolden, RecordCellsHoldWhatTheTableSays) {
  struct Want {
    const char* text;
    uint8_t type;
    std::vector<uint8_t> block;  // the whole block the payload addresses; empty = a scalar
    uint64_t scalar;
  };
  const Want wants[] = {
      {".record 0x10 5 \"hello\"", 0x90, {'h', 'e', 'l', 'l', 'o', 0}, 0},
      {".record 0x14 9", 0x94, std::vector<uint8_t>(40, 0), 0},
      {".record 0x11 2", 0x91, std::vector<uint8_t>(4, 0), 0},
      {".record 0x04 0 \"\\xDE\\xAD\\xBE\\xEF\"", 0x84, {}, 0},
      // Kind bits 6 and 7 are not the variable's: the marker replaces them.
      {".record 0xC5 0", 0x85, {}, 0},
      // A string shorter than its value: the rest stays zero.
      {".record 0x10 4 \"ab\"", 0x90, {'a', 'b', 0, 0, 0}, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.text);
    CCvm vm;
    ASSERT_EQ(vmtest::LoadText(vm, w.text), 0);
    VmValue g;
    ASSERT_TRUE(vm.Global(0, &g));
    EXPECT_EQ(g.type, w.type);
    if (w.block.empty()) {
      EXPECT_EQ(g.u64, w.scalar);
      continue;
    }
    uint32_t left = 0;
    const uint8_t* p = vm.BlockAt(g.u32, &left);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(left, w.block.size());
    EXPECT_EQ(std::vector<uint8_t>(p, p + left), w.block);
  }
}

TEST(VmGolden, EmptyProgramLoads) {
  CCvm vm;
  ASSERT_EQ(vmtest::LoadText(vm, ""), 0);
  EXPECT_EQ(vm.InstrCount(), 0u);
  EXPECT_EQ(vm.GlobalCount(), 0u);
  EXPECT_EQ(vm.Run(0), kRunBadPc);  // nothing to run into
}

TEST(VmGolden, RoundTripOfLabelsAndEveryField) {
  const std::string text =
      ".main 1\n.init 3\n"
      "local t=0x14 a=3 b=0\n"
      "L1:\nldi d=2 s=3 t=double a=-5 b=1074266112\n"
      "jnz d=2 a=L1\n"
      "call a=L1\n"
      "op.ab\ncv.c26 d=31\nai.a15\nret\n"
      ".record 0x30 0\n.record 0x20 7\n";
  const std::vector<uint8_t> b = vmtest::Asm(text);
  EXPECT_EQ(vmasm::Disassemble(b), ".main 1\n.init 3\nlocal t=0x14 a=3\nL1:\nldi d=2 s=3 t=double a=-5 b=1074266112\n"
                                   "jnz d=2 a=L1\ncall a=L1\nop.ab\ncv.c26 d=31\nai.a15\nret\n"
                                   ".record 0x30 0\n.record 0x20 7\n");
  for (int op = 0; op < 256; ++op) {
    EXPECT_EQ(vmasm::OpcodeOf(vmasm::MnemonicOf(static_cast<uint8_t>(op))), op);
  }
}

}  // namespace
