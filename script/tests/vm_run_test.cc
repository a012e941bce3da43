// Running compiled code: the first run and its initialisers, entries, every
// opcode's effect, calls and returns, the value stack and locals, built-ins,
// plug-in events, the machine's life cycle and re-entry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "script/tests/vm_test_util.h"

namespace {

using vmtest::Cell;
using vmtest::Dbl;
using vmtest::Int;
using vmtest::LoadText;
using vmtest::SameCell;

// Read as a number, 4194304 is 0x400000, and adding the slot number gives the next local; small
// numbers name globals. They are strings because they are pasted into assembler text.
constexpr const char* kLocal0 = "4194304";  // variable reference: local slot 0
constexpr const char* kLocal1 = "4194305";

// Loads `text` and runs `entry`: the run's status.
int RunText(CCvm& vm, const std::string& text, int32_t entry = 0) {
  EXPECT_EQ(LoadText(vm, text), 0) << text;
  return vm.Run(entry);
}

int32_t GlobalInt(CCvm& vm, size_t i) {
  VmValue g{};
  EXPECT_TRUE(vm.Global(i, &g));
  return g.i32;
}

// Copies the bytes from the global's address to the end of its block; an address without a block
// gives an empty vector.
std::vector<uint8_t> GlobalBlock(CCvm& vm, size_t i) {
  VmValue g{};
  EXPECT_TRUE(vm.Global(i, &g));
  uint32_t left = 0;
  const uint8_t* p = vm.BlockAt(g.u32, &left);
  return p ? std::vector<uint8_t>(p, p + left) : std::vector<uint8_t>{};
}

// ---- first run, entries ----------------------------------------------------------

TEST(VmRun, InitialisersRunOnceBeforeTheFirstEntry) {
  // Code below the main entry is the initialiser part. The .main 5 line makes instructions 0 to 4
  // run once ahead of the first entry, and later runs go straight to theirs.
  const std::string text =
      ".main 5\n"
      "ref d=1\n"  // 0-4: g0 += 4
      "ai.add d=1 t=int a=1\nai.add d=1 t=int a=1\nai.add d=1 t=int a=1\nai.add d=1 t=int a=1\n"
      "ref d=0\n"  // 5: main: acc := g0
      "ret\n"
      ".record 0x04 0\n";
  CCvm vm;
  EXPECT_TRUE(vm.FirstRun());
  EXPECT_EQ(RunText(vm, text, 5), kRunEnded);
  EXPECT_EQ(vm.LastRunInstructions(), 7u);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(4)));
  EXPECT_FALSE(vm.FirstRun());
  EXPECT_EQ(vm.Run(5), kRunEnded);
  EXPECT_EQ(vm.LastRunInstructions(), 2u);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(4)));  // globals keep their values, no second init
}

TEST(VmRun, RunInitWithoutEntryKeepsTheFirstRunFlag) {
  CCvm vm;
  ASSERT_EQ(LoadText(vm, ".main 1\nref d=1\nai.add d=1 t=int a=1\nref d=0\nret\n.record 0x04 0\n"), 1 - 1);
  // Neither entry exists, and both calls must find that out before running the initialisers.
  // Otherwise the flag would be spent and the next run would skip them.
  EXPECT_EQ(vm.RunInit(), kRunNoEntry);
  EXPECT_EQ(vm.RunPlugEvent(1, 0u), kRunNoEntry);
  EXPECT_TRUE(vm.FirstRun());
  EXPECT_EQ(vm.Run(1), kRunEnded);  // instruction 0 is an initialiser, main starts at 1
  // Main adds through register 1, which the initialiser set, so 1 here also shows that registers
  // carry over from the initialisers into the entry.
  EXPECT_EQ(GlobalInt(vm, 0), 1);
}

TEST(VmRun, AnEntryOutsideTheCodeRunsNothingAndKeepsTheFirstRun) {
  CCvm vm;
  ASSERT_EQ(LoadText(vm, ".main 2\nref d=1\ninc d=1\nref d=0\nret\n.record 0x04 0\n"), 0);
  // The code has instructions 0 to 3, so 4 is the first index outside it. A refused entry must
  // leave the initialisers for a later run: g0 reaches 1 when entry 2 is accepted.
  EXPECT_EQ(vm.Run(4), kRunBadPc);
  EXPECT_EQ(vm.Run(-1), kRunBadPc);
  EXPECT_TRUE(vm.FirstRun());
  EXPECT_EQ(vm.Run(2), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(1)));
}

TEST(VmRun, RunInitRunsTheInitEntryAfterTheInitialisers) {
  CCvm vm;
  ASSERT_EQ(LoadText(vm,
                     ".main 1\n.init 3\n"
                     "ldi d=1 t=int a=10\n"             // 0: initialiser (register only)
                     "ldi t=int a=1\nret\n"             // 1: main
                     "ref d=1\nai.add d=1 t=int a=5\n"  // 3: init: g0 += 5
                     "ref d=0\nret\n"
                     ".record 0x04 0\n"),
            0);
  EXPECT_EQ(vm.RunInit(), kRunEnded);
  // One initialiser, then instructions 3 to 6. Main's two are skipped, and the later Run(1) does
  // not repeat the initialiser.
  EXPECT_EQ(vm.LastRunInstructions(), 5u);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(5)));
  EXPECT_EQ(vm.Run(1), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(1)));
}

// ---- Calc through code (the Part's cases) ------------------------------------------

TEST(VmRun, MixedTypeArithmeticPromotes) {
  EXPECT_TRUE(SameCell(vmtest::CalcByCode(Int(7), Dbl(2.0), "c.div"), Dbl(3.5)));
  VmValue f = vmtest::Flt(2.5f);
  // The int64 side decides the result type, so 2.5 + 1 gives the int64 3 and loses the fraction.
  EXPECT_TRUE(SameCell(vmtest::CalcByCode(f, Cell(VMT_INT64, 1), "c.add"), Cell(VMT_INT64, 3)));
  const VmValue sevens[] = {Cell(VMT_CHAR, 7), Cell(VMT_UINT, 7), Dbl(7), Cell(VMT_INT64, 7), vmtest::Flt(7)};
  // A comparison gives an int 0 or 1 for each of these type pairs. Both orders are tried because
  // promotion must work from either side.
  for (const VmValue& s : sevens) {
    EXPECT_TRUE(SameCell(vmtest::CalcByCode(s, Cell(VMT_SHORT, 3), "c.gt"), Int(1))) << int{s.type};
    EXPECT_TRUE(SameCell(vmtest::CalcByCode(Cell(VMT_SHORT, 3), s, "c.gt"), Int(0))) << int{s.type};
  }
}

TEST(VmRun, StoreIntoAnArrayElementThroughAnAddress) {
  CCvm vm;
  // Addition to an index reference scales by the element size: 2 ints are 8 bytes. The address is
  // copied to the accumulator before deref turns register 1 into a reference, as the check below
  // needs the plain address.
  const std::string text =
      "ref d=1\n"                 // reg1: index reference to g0 (int[10], type 0x94)
      "ci.add d=1 t=int a=2\n"    // reg1 := address of element 2, typed 0x14
      "mov d=0 s=1\n"             // keep it for the check
      "deref d=1\n"               // reg1 := reference to element 2 (0x34)
      "ldi d=2 t=double f64=42.9\n"
      "a.st d=1 s=2\n"            // element 2 := 42, converted to int
      "ret\n"
      ".record 0x14 9\n";
  ASSERT_EQ(RunText(vm, text), kRunEnded);
  VmValue g;
  ASSERT_TRUE(vm.Global(0, &g));
  EXPECT_TRUE(SameCell(vm.Accumulator(), Cell(0x14, g.u32 + 8u)));
  std::vector<uint8_t> want(40, 0);
  // Byte 8 is the low byte of element 2. Comparing the full 40 bytes also shows that the
  // neighbours were left alone.
  want[8] = 42;
  EXPECT_EQ(GlobalBlock(vm, 0), want);
}

TEST(VmRun, UndefinedOpcodeStopsIgnoredOnesAreSkipped) {
  CCvm vm;
  // The skipped opcodes leave the accumulator alone, and op.ab ends the run before the third load,
  // so it holds 2.
  EXPECT_EQ(RunText(vm, "ldi t=int a=1\nop.30\nnop\nop.0b\nop.4f\nldi t=int a=2\nop.ab\nldi t=int a=3\nret\n"),
            kRunBadOpcode);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(2)));
  for (int op : {0xAB, 0xB0, 0xB4, 0xBA, 0xFF}) {
    CCvm m;
    EXPECT_EQ(RunText(m, vmasm::MnemonicOf(static_cast<uint8_t>(op)) + "\nret\n"), kRunBadOpcode) << op;
  }
}

// ---- calls ---------------------------------------------------------------------

std::string Recursion(int depth) {
  // main calls F; F counts g0 up and calls itself until g0 reaches depth.
  return "call a=F\nret\n"
         "F:\nref d=1\nai.add d=1 t=int a=1\nldv d=2\nci.lt d=2 t=int a=" +
         std::to_string(depth) + "\njz d=2 a=Done\ncall a=F\nDone:\nret\n.record 0x04 0\n";
}

TEST(VmRun, CallsNestTwoHundredDeepAndToTheLimit) {
  for (int depth : {1, 200, 1024}) {
    CCvm vm;
    EXPECT_EQ(RunText(vm, Recursion(depth)), kRunEnded) << depth;
    EXPECT_EQ(GlobalInt(vm, 0), depth);
  }
  CCvm vm;
  EXPECT_EQ(RunText(vm, Recursion(1025)), kRunLimit);
  // The 1025th call is refused before F starts, which leaves g0 at 1024.
  EXPECT_EQ(GlobalInt(vm, 0), 1024);
  // The limit is the machine's own.
  CCvm small;
  VmLimits lim;
  lim.maxDepth = 10;
  small.SetLimits(lim);
  EXPECT_EQ(RunText(small, Recursion(11)), kRunLimit);
}

TEST(VmRun, CalleeGetsFreshRegistersAndLocalsCallerKeepsItsOwn) {
  CCvm vm;
  // F pops 3, doubles it and adds its own zero register 5, returning 6; the caller then sums 9 +
  // 55 + 6 = 70. With shared registers F would return 61 and the total would be 125; with shared
  // locals the caller's 9 would have become 3.
  const std::string text =
      "ldi d=5 t=int a=55\n"
      "pushi t=int a=9\npop\n"       // caller's local 0 = 9
      "pushi t=int a=3\n"            // argument for F
      "call a=F\n"
      "mov d=6 s=0\n"                // F's result
      "ldv d=7 a=" + std::string(kLocal0) + "\n"
      "c.add d=7 s=5\nc.add d=7 s=6\nmov s=7\nret\n"  // 9 + 55 + (3*2 + 0)
      "F:\npop\n"                     // parameter into local 0
      "ldv d=1 a=" + std::string(kLocal0) + "\n"
      "ci.mul d=1 t=int a=2\nc.add d=1 s=5\n"  // F's register 5 starts zero
      "mov s=1\nret\n";
  EXPECT_EQ(RunText(vm, text), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(70)));
}

// ---- opcode effects ---------------------------------------------------------------

struct OpCase {
  const char* name;
  std::string code;  // ends with the accumulator holding the result
  VmValue want;
  std::string records = ".record 0x04 0\n.record 0x07 0\n.record 0x14 3\n.record 0x24 0\n";
};

TEST(VmRun, OpcodeEffects) {
  const std::string L0 = kLocal0, L1 = kLocal1;
  // The default records make g0 an int, g1 an int64, g2 four ints and g3 an int pointer, and the
  // codes address them by number. Two cases treat the int64 2^32, whose low word is zero,
  // differently: lnot sees the full value as non-zero, while jnz goes by the low word and does not
  // jump, so that run returns 1. Conversion cuts towards zero: -3.9 becomes -3, which is 0xFFFD as
  // a short.
  const OpCase cases[] = {
      {"copy keeps an index reference", "ref d=1\nmov d=2 s=1\nai.st d=2 t=int a=9\nref d=0\n", Int(9)},
      {"copy into the accumulator reads", "ref d=1\nai.st d=1 t=int a=4\nmov s=1\n", Int(4)},
      {"reference variable into the accumulator", "ref d=1\nai.st d=1 t=int a=-3\nref a=0\n", Int(-3)},
      // With its marker kept, reg 2 would read variable 3 instead of the value 3.
      {"load variable clears markers", "ref d=1\nai.st d=1 t=int a=3\nldv d=2\nmov d=0 s=2\n", Int(3)},
      {"push and pop make locals", "pushi t=int a=5\npushv a=0\npop\npop\nldv d=1 a=" + L1 + "\nmov s=1\n", Int(5)},
      {"popped global loses its marker", "pushv a=1\npop\nref d=0 a=" + L0 + "\n", Cell(VMT_INT64, 0)},
      {"push value reads a reference", "ref d=1\nai.st d=1 t=int a=6\npush d=1\npop\nref a=" + L0 + "\n", Int(6)},
      {"load value", "ref d=1\nai.st d=1 t=int a=8\nld d=2 s=1\nmov d=0 s=2\n", Int(8)},
      {"dereference an array variable", "ref d=1 a=2\nderef d=1\nai.st d=1 t=int a=12\nldv d=3 a=2\nderef d=3\nmov s=3\n",
       Int(12)},
      {"assign with a variable operand", "ref d=1\nai.st d=1 t=int a=30\nref d=2 a=1\nai.st d=2 t=int64 a=12\n"
                                          "av.sub d=1 a=1\nref a=0\n", Int(18)},
      {"calc with a variable operand", "ref d=1\nai.st d=1 t=int a=30\nldi d=2 t=int a=4\ncv.mul d=2 a=0\nmov s=2\n",
       Int(120)},
      {"address of a scalar, stored through", "addr d=1 a=0\nderef d=1\nai.st d=1 t=double f64=-7.5\nref a=0\n",
       Int(-7)},
      {"address of an array is its value", "addr d=1 a=2\nref d=2 a=2\nld d=3 s=2\nc.eq d=1 s=3\nmov s=1\n", Int(1)},
      {"increment and decrement", "ref d=1\ninc d=1\ninc d=1\ninc d=1\ndec d=1\nref a=0\n", Int(2)},
      {"increment a pointer steps by the element",
       "ldv d=1 a=2\nref d=2 a=3\na.st d=2 s=1\ninc d=2\ninc d=2\nref d=0 a=3\nldv d=3 a=2\nc.sub d=0 s=3\n",
       Cell(0x24, 8)},
      {"negate", "ldi d=1 t=double f64=2.5\nneg d=1\nmov s=1\n", Dbl(-2.5)},
      {"bitwise not", "ldi d=1 t=int a=0\nnot d=1\nmov s=1\n", Cell(VMT_INT, ~uint64_t{0})},
      {"logical not", "ldi d=1 t=int64 a=0 b=1\nlnot d=1\nmov s=1\n", Int(0)},
      {"logical not of zero", "ldi d=1 t=double a=0\nlnot d=1\nmov s=1\n", Int(1)},
      {"convert", "ldi d=1 t=double f64=-3.9\ncvt d=1 t=short\nmov s=1\n", Cell(VMT_SHORT, 0xFFFD)},
      {"convert to a pointer keeps the word", "ldi d=1 t=int64 a=77 b=5\ncvt d=1 t=0x24\nmov s=1\n", Cell(0x24, 77)},
      {"jumps", "ldi d=1 t=int a=0\njz d=1 a=A\nldi t=int a=99\nret\nA:\nldi d=1 t=int64 a=0 b=1\n"
                "jnz d=1 a=B\nldi t=int a=1\nret\nB:\nldi t=int a=2\njmp a=C\nldi t=int a=98\nC:\n",
       Int(1)},
      {"define local once per slot", "local t=0x14 a=1 b=0\nldv d=1 a=" + L0 + "\nlocal t=int b=0\nlocal t=char b=1\n"
                                     "ldv d=2 a=" + L0 + "\nc.eq d=1 s=2\nmov s=1\n",
       Int(1)},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine per case, so globals start at zero and no local slot is left over from the
    // case before.
    CCvm vm;
    EXPECT_EQ(RunText(vm, c.code + "ret\n" + c.records), kRunEnded);
    EXPECT_TRUE(SameCell(vm.Accumulator(), c.want));
  }
}

// ---- built-ins, plug-in events ----------------------------------------------------

class AddingVm : public CCvm {
 public:
  // A non-zero status from here stops the run with kRunBuiltinFailed, so both an unknown number
  // and a dry stack end that way.
  int CallFunction(int32_t n) override {
    if (n != 60) return 7;
    if (const int rc = PopArgs(2)) return rc;
    // The factor 10 shows the order of the arguments: 1 and 2 give 12, swapped they would give 21.
    Accumulator() = vmtest::Int(Arg(0).i32 * 10 + Arg(1).i32);
    return 0;
  }
};

TEST(VmRun, BuiltinsTakeArgumentsFromTheStack) {
  AddingVm vm;
  // The first argument is pushed last, so it is on top.
  EXPECT_EQ(RunText(vm, "pushi t=int a=2\npushi t=int a=1\nbif a=60\nret\n"), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(12)));
  AddingVm dry;
  EXPECT_EQ(RunText(dry, "pushi t=int a=2\nbif a=60\nret\n"), kRunBuiltinFailed);
  AddingVm unknown;
  EXPECT_EQ(RunText(unknown, "bif a=61\nret\n"), kRunBuiltinFailed);
  CCvm plain;  // a number no built-in bears
  EXPECT_EQ(RunText(plain, "bif a=300\nret\n"), kRunBuiltinFailed);
}

TEST(VmRun, PlugEventPopsTheEventNumberFirst) {
  // The event entry finds the event number on top and pargs beneath it, so the two pops put them
  // in locals 0 and 1. They are pushed again with pargs last, which makes it argument 0: 7 * 10 +
  // 4 = 74.
  const std::string text = ".plug 2\nldi t=int a=-1\nret\n"
                           "pop\npop\nldv d=1 a=" + std::string(kLocal1) + "\nref d=2 a=" + kLocal0 + "\n"
                           "mov d=3 s=1\nderef d=3\n"  // pargs as a char pointer
                           "push d=2\npush d=1\nbif a=60\nret\n";
  {
    AddingVm vm;
    ASSERT_EQ(LoadText(vm, text), 0);
    EXPECT_EQ(vm.RunPlugEvent(4, 7u), kRunEnded);
    EXPECT_TRUE(SameCell(vm.Accumulator(), Int(7 * 10 + 4)));
  }
  {
    // With data: pargs addresses a block of the run holding it.
    AddingVm vm;
    const std::string code = ".plug 1\nret\npop\npop\nldv d=1 a=" + std::string(kLocal1) +
                             "\nderef d=1\nmov s=1\nret\n";
    ASSERT_EQ(LoadText(vm, code), 0);
    const uint8_t data[3] = {0x41, 0x42, 0x43};
    EXPECT_EQ(vm.RunPlugEvent(9, std::span<const uint8_t>(data, 3)), kRunEnded);
    EXPECT_TRUE(SameCell(vm.Accumulator(), Cell(VMT_CHAR, 0x41)));
    const std::vector<uint8_t> big(CCvm::kPlugDataMax + 1, 0);
    EXPECT_EQ(vm.RunPlugEvent(9, big), kRunLimit);
  }
}

// ---- life cycle -------------------------------------------------------------------

TEST(VmRun, LifeCycle) {
  CCvm fresh;
  EXPECT_EQ(fresh.MainEntry(), 0);
  EXPECT_EQ(fresh.InitEntry(), -1);
  EXPECT_EQ(fresh.PlugEventEntry(), -1);
  EXPECT_EQ(fresh.Run(0), kRunNoCode);
  // The check for code comes before the check for an entry: without code the answer is kRunNoCode,
  // not kRunNoEntry, though no init entry exists either.
  EXPECT_EQ(fresh.RunInit(), kRunNoCode);

  CCvm vm;
  // Without a .main line main starts at 0, so there are no initialisers and each run adds 1 to g0.
  const std::string text = "ref d=1\ninc d=1\nref d=0\nret\n.record 0x04 0\n.record 0x10 2 \"hi\"\n";
  ASSERT_EQ(LoadText(vm, text), 0);
  EXPECT_EQ(vm.Run(0), kRunEnded);
  EXPECT_EQ(vm.Run(0), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(2)));
  // A second load keeps the globals and their values, and takes the new code.
  ASSERT_EQ(LoadText(vm, "ref d=0\nret\n.record 0x04 0\n.record 0x04 0\n.record 0x04 0\n"), 0);
  // The new records are matched to the globals by position. The first two keep their values, even
  // g1, which the new text declares as an int while it still holds hi; just the third is added.
  EXPECT_EQ(vm.GlobalCount(), 3u);
  EXPECT_EQ(vm.Run(0), kRunEnded);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(2)));
  std::string s;
  VmValue g;
  ASSERT_TRUE(vm.Global(1, &g));
  EXPECT_TRUE(vm.ReadText(g.u32, &s));
  EXPECT_EQ(s, "hi");
  // A failed load leaves nothing runnable.
  const std::vector<uint8_t> bad = vmtest::Asm(".raw 00 00 00\nret\n");
  // The three loose bytes give a length the loader refuses. The code loaded before is gone as
  // well, so a caller cannot fall back on it.
  EXPECT_EQ(vm.Load(bad.data(), bad.size()), kLoadBadCodeLength);
  EXPECT_EQ(vm.Run(0), kRunNoCode);
  ASSERT_EQ(LoadText(vm, "ret\n"), 0);
  vm.Unload();
  EXPECT_EQ(vm.GlobalCount(), 0u);
  EXPECT_EQ(vm.Run(0), kRunNoCode);
}

TEST(VmRun, TextAccessorsStayInTheirBlock) {
  CCvm vm;
  ASSERT_EQ(LoadText(vm, ".record 0x10 4 \"abcd\"\n.record 0x04 0\n"), 0);
  VmValue g;
  ASSERT_TRUE(vm.Global(0, &g));
  std::string s;
  EXPECT_TRUE(vm.ReadText(g.u32 + 1, &s));
  EXPECT_EQ(s, "bcd");
  EXPECT_TRUE(vm.ReadText(g.u32, &s, 2));
  EXPECT_EQ(s, "ab");
  // Four characters and the ending zero fill the five bytes exactly. The refused longer text
  // writes nothing, as the read after it shows.
  EXPECT_TRUE(vm.WriteText(g.u32, "wxyz"));
  EXPECT_FALSE(vm.WriteText(g.u32, "vwxyz"));  // would need 6 bytes of 5
  EXPECT_TRUE(vm.ReadText(g.u32, &s));
  EXPECT_EQ(s, "wxyz");
  EXPECT_FALSE(vm.ReadText(0, &s));
  EXPECT_FALSE(vm.ReadText(g.u32 + 5, &s));  // just past the text's block: padding, no block
  uint32_t left = 0;
  EXPECT_EQ(vm.BlockAt(12345, &left), nullptr);
}

TEST(VmRun, StopwatchMeasuresFromStart) {
  CCvm vm;
  VmStopwatch& sw = vm.Stopwatch();
  sw.Start();
  EXPECT_GT(sw.frequency, 0);
  EXPECT_EQ(sw.start, sw.last);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double ms = sw.ElapsedMs();
  EXPECT_GE(ms, 5.0);
  // A tick is taken as a nanosecond, 5 ms being 5,000,000 of them. The checks have no upper bound
  // because a sleep may last longer than asked.
  EXPECT_GE(sw.last, sw.start + 5'000'000);
  EXPECT_DOUBLE_EQ(sw.elapsedSeconds * 1000.0, ms);
}

TEST(VmRun, PopArgsKeepsWhatItPopped) {
  class PopVm : public CCvm {
   public:
    int got = -1;
    int CallFunction(int32_t) override {
      // Two cells are there and three are asked for, so the call fails but keeps both as arguments
      // 0 and 1. PopCell then finds the stack empty: a failed PopArgs does not push anything back.
      got = PopArgs(3);  // two cells there
      VmValue rest;
      return got == kPopArgsDry && !PopCell(&rest) && Arg(0).i32 == 1 && Arg(1).i32 == 2 ? 0 : 1;
    }
  } vm;
  EXPECT_EQ(RunText(vm, "pushi t=int a=2\npushi t=int a=1\nbif a=1\nret\n"), kRunEnded);
  EXPECT_EQ(vm.got, kPopArgsDry);
  EXPECT_EQ(vm.PopArgs(33), kPopArgsDry);
}

// ---- re-entry --------------------------------------------------------------------

class ReenteringVm : public CCvm {
 public:
  int inner = -1;
  int innerInit = -1;
  int innerPlug = -1;
  int innerLoad = -1;
  int CallFunction(int32_t) override {
    // The outer run is still under way here, so each of these entries into the machine must be
    // refused without touching its registers, code or globals.
    inner = Run(0);
    innerInit = RunInit();
    innerPlug = RunPlugEvent(1, 0u);
    const std::vector<uint8_t> b = vmtest::Asm("ret\n");
    innerLoad = Load(b.data(), b.size());
    Reset();   // must not free the running state
    Unload();
    return 0;
  }
};

TEST(VmRun, ReenteringARunningMachineIsRefused) {
  ReenteringVm vm;
  // Init and plug entries are given so that the inner calls fail for re-entry and not for a
  // missing entry. Register 4 is set before the built-in and read after it, which shows that the
  // outer run's state survived.
  ASSERT_EQ(LoadText(vm, ".init 1\n.plug 1\nldi d=4 t=int a=5\nbif a=1\nref d=1\ninc d=1\nmov s=4\nret\n"
                         ".record 0x04 0\n"),
            0);
  EXPECT_EQ(vm.Run(0), kRunEnded);
  EXPECT_EQ(vm.inner, kRunReentered);
  EXPECT_EQ(vm.innerInit, kRunReentered);
  EXPECT_EQ(vm.innerPlug, kRunReentered);
  EXPECT_EQ(vm.innerLoad, kRunReentered);
  EXPECT_TRUE(SameCell(vm.Accumulator(), Int(5)));  // the outer run went on with its registers
  EXPECT_EQ(GlobalInt(vm, 0), 1);
  EXPECT_TRUE(vm.HasCode());
}

}  // namespace
