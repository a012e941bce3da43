// Hostile byte code: one hand-made block per load refusal and per run
// status, each of which would read or write outside the machine's memory
// (or never end) without its check; then seeded random and mutated blocks
// that may only ever end in the codes of the tables. Blocks sit in buffers
// of their exact size, so the sanitizer pass sees any read past them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "script/tests/vm_test_util.h"

namespace {

using vmtest::Asm;

int LoadBytes(CCvm& vm, const std::vector<uint8_t>& b) {
  // An exact-size heap copy: any read past the end is a sanitizer error.
  std::vector<uint8_t> exact(b.begin(), b.end());
  exact.shrink_to_fit();
  return vm.Load(exact.data(), exact.size());
}

std::vector<uint8_t> With(std::vector<uint8_t> b, size_t off, int32_t v) {
  StoreRaw<int32_t>(b.data() + off, v);
  return b;
}

// ---- load refusals -------------------------------------------------------------

TEST(VmHarden, LoadRefusals) {
  const std::vector<uint8_t> two = Asm("ret\nret\n.record 0x04 0\n");  // codeEnd 88, record at 92
  std::vector<uint8_t> cut = Asm(".record 0x10 5 \"hello\"\n");
  cut.resize(cut.size() - 2);  // the text's last bytes are missing
  std::vector<uint8_t> headCut = Asm(".record 0x04 0\n");
  headCut.resize(headCut.size() - 1);
  const struct {
    const char* name;
    std::vector<uint8_t> block;
    int want;
  } cases[] = {
      {"shorter than a header", std::vector<uint8_t>(two.begin(), two.begin() + 63), kLoadOutOfBlock},
      {"bad magic", With(two, 0, 0x0101A5A5), kLoadBadMagic},
      {"codeEnd inside the header", With(two, 36, 60), kLoadOutOfBlock},
      {"codeEnd negative", With(two, 36, -12), kLoadOutOfBlock},
      {"codeEnd past the block", With(two, 36, 64 + 12 * 1000), kLoadOutOfBlock},
      {"recordCount past the block", With(two, 36, static_cast<int32_t>(two.size()) - 2), kLoadOutOfBlock},
      {"more records than present", With(two, 88, 2), kLoadOutOfBlock},
      {"record head cut", headCut, kLoadOutOfBlock},
      {"record bytes cut", cut, kLoadOutOfBlock},
      {"record length past the block", With(two, 92 + 5, 0x7FFFFFFF), kLoadOutOfBlock},
      {"recordCount above 2^20", With(two, 88, (1 << 20) + 1), kLoadOutOfBlock},
      {"mainEntry negative", With(two, 40, -1), kLoadOutOfBlock},
      {"mainEntry past the code", With(two, 40, 3), kLoadOutOfBlock},
      {"plugEventEntry past the code", With(two, 44, 2), kLoadOutOfBlock},
      {"initEntry past the code", With(two, 48, 0x7FFFFFFF), kLoadOutOfBlock},
      {"string of 4 GiB", Asm(".record 0x10 0xFFFFFFFF\n"), kLoadNoVarMemory},
      {"array of 4 GiB elements", Asm(".record 0x14 0xFFFFFFFF\n"), kLoadNoVarMemory},
      {"array whose bytes overflow 32 bits", Asm(".record 0x18 0x40000000\n"), kLoadNoVarMemory},
      {"array over the memory limit", Asm(".record 0x11 0x01000000\n"), kLoadNoVarMemory},
      {"array of a non-numeric type", Asm(".record 0x1C 1\n"), kLoadBadArrayType},
  };
  for (const auto& c : cases) {
    CCvm vm;
    EXPECT_EQ(LoadBytes(vm, c.block), c.want) << c.name;
    EXPECT_FALSE(vm.HasCode()) << c.name;
    EXPECT_EQ(vm.Run(0), kRunNoCode) << c.name;
  }
  CCvm vm;
  EXPECT_EQ(vm.Load(nullptr, 100), kLoadOutOfBlock);
  // The edges that are still inside.
  EXPECT_EQ(LoadBytes(vm, With(two, 40, 2)), 0);  // mainEntry = count: no main body
  EXPECT_EQ(LoadBytes(vm, With(With(two, 44, -5), 48, 1)), 0);
  EXPECT_EQ(LoadBytes(vm, Asm(".record 0x11 0x00FFFFF0\n")), 0);  // just under 16 MiB
}

TEST(VmHarden, MemoryLimitCountsEveryBlock) {
  CCvm vm;
  VmLimits lim;
  lim.maxMemory = 4096;
  vm.SetLimits(lim);
  EXPECT_EQ(LoadBytes(vm, Asm(".record 0x11 2100\n.record 0x11 2100\n")), kLoadNoVarMemory);
  EXPECT_LE(vm.ArenaUsed(), 4096u);
}

// ---- run statuses ---------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::string text;
  int want;
  int32_t entry = 0;
};

TEST(VmHarden, RunStatuses) {
  const StatusCase cases[] = {
      {"entry past the code", "ret\n", kRunBadPc, 1},
      {"negative entry", "ret\n", kRunBadPc, -1},
      {"jump past the code", "jmp a=2\nret\n", kRunBadPc},
      {"negative jump", "jmp a=-1\nret\n", kRunBadPc},
      {"conditional jump past the code", "ldi d=1 t=int a=1\njnz d=1 a=1000000\nret\n", kRunBadPc},
      {"call past the code", "call a=7\nret\n", kRunBadPc},
      {"running off the end", "ldi t=int a=1\n", kRunBadPc},
      {"destination register 32", "ldi d=32 t=int a=1\nret\n", kRunBadRegister},
      {"source register 255", "mov d=1 s=255\nret\n", kRunBadRegister},
      {"copy into register 40", "mov d=40 s=1\nret\n", kRunBadRegister},
      {"calc register 33", "c.add d=1 s=33\nret\n", kRunBadRegister},
      {"jump on register 200", "jz d=200 a=0\nret\n", kRunBadRegister},
      {"store through register 99", "a.st d=99 s=1\nret\n", kRunBadRegister},
      {"global past the area", "ref d=1 a=1\nret\n.record 0x04 0\n", kRunBadVarRef},
      {"global bits above 19 are ignored, still past", "pushv a=0x100001\nret\n.record 0x04 0\n", kRunBadVarRef},
      {"local that was never defined", "ldv d=1 a=0x400000\nret\n", kRunBadVarRef},
      {"index reference to a missing variable", "ldi d=1 t=0x84 a=9\nmov s=1\nret\n", kRunBadVarRef},
      {"local slot skipped", "local t=int b=1\nret\n", kRunBadVarRef},
      {"reference to address 0", "ldi d=1 t=0x34 a=0\nmov s=1\nret\n", kRunBadAddress},
      {"reference to a made-up address", "ldi d=1 t=0x38 a=0x10000\nld d=2 s=1\nret\n", kRunBadAddress},
      {"store to a made-up address", "ldi d=1 t=0x34 a=0x7FFFFFFF\na.st d=1 s=0\nret\n", kRunBadAddress},
      {"reference past the array", "ref d=1\nci.add d=1 t=int a=1\nderef d=1\nmov s=1\nret\n.record 0x14 0\n",
       kRunBadAddress},
      {"reference straddling the end", "ldv d=1\nci.add d=1 t=int a=2\ncvt d=1 t=0x34\nmov s=1\nret\n"
                                       ".record 0x11 3\n",
       kRunBadAddress},
      {"reference of a non-numeric base", "ldv d=1\ncvt d=1 t=0x3C\nmov s=1\nret\n.record 0x14 3\n", kRunBadAddress},
      {"a local array after its call returned",
       "call a=F\nldv d=1\nderef d=1\nmov s=1\nret\n"
       "F:\nlocal t=0x14 a=3\nref d=1\nldv d=2 a=0x400000\na.st d=1 s=2\nret\n.record 0x24 0\n",
       kRunBadAddress},
      {"the instruction budget", "L:\njmp a=L\n", kRunBudget},
      {"the value stack", "L:\npushi t=int a=1\njmp a=L\n", kRunLimit},
      {"memory for a local array", "local t=0x18 a=0x00400000\nret\n", kRunLimit},
      {"memory for locals", "L:\npushi t=int a=1\npop\njmp a=L\n", kRunLimit},
      {"store through a plain register", "ldi d=1 t=int a=0\nldi d=2 t=int a=5\na.st d=1 s=2\nret\n.record 0x04 0\n",
       kRunStorePlain},
      {"increment of a plain register", "ldi d=1 t=int a=3\ninc d=1\nret\n", kRunStorePlain},
      {"pop from an empty stack", "pop\nret\n", kRunPopEmpty},
      {"undefined opcode", "op.fe\nret\n", kRunBadOpcode},
      {"a built-in that fails", "bif a=50\nret\n", kRunBuiltinFailed},
      {"integer division by zero", "ldi d=1 t=int a=1\nci.div d=1 t=int a=0\nret\n", kRunDivide},
      {"assign division by zero", "ref d=1\nai.mod d=1 t=uchar a=0\nret\n.record 0x04 0\n", kRunDivide},
  };
  for (const StatusCase& c : cases) {
    CCvm vm;
    VmLimits lim;
    lim.maxInstructions = 200000;
    lim.maxMemory = 64 * 1024;
    vm.SetLimits(lim);
    ASSERT_EQ(LoadBytes(vm, Asm(c.text)), 0) << c.name;
    EXPECT_EQ(vm.Run(c.entry), c.want) << c.name;
  }
}

TEST(VmHarden, BudgetStopsAnEndlessLoopExactly) {
  CCvm vm;
  EXPECT_EQ(vm.Limits().maxInstructions, 20'000'000u);
  VmLimits lim;
  lim.maxInstructions = 1000;
  vm.SetLimits(lim);
  ASSERT_EQ(LoadBytes(vm, Asm("L:\njmp a=L\n")), 0);
  EXPECT_EQ(vm.Run(0), kRunBudget);
  EXPECT_EQ(vm.LastRunInstructions(), 1000u);
  EXPECT_EQ(vm.Run(0), kRunBudget);  // every run gets the whole budget again
}

TEST(VmHarden, LocalsAreFreedOnReturn) {
  // Each call defines a 1 KiB local array; 100000 calls in a row fit only
  // when every return frees its locals.
  CCvm vm;
  VmLimits lim;
  lim.maxMemory = 64 * 1024;
  vm.SetLimits(lim);
  ASSERT_EQ(LoadBytes(vm, Asm("L:\ncall a=F\nref d=1\ninc d=1\nldv d=2\nci.lt d=2 t=int a=100000\njnz d=2 a=L\nret\n"
                              "F:\nlocal t=0x14 a=255\npushi t=int a=1\npop\nret\n.record 0x04 0\n")),
            0);
  const size_t globals = vm.ArenaUsed();
  EXPECT_EQ(vm.Run(0), kRunEnded);
  EXPECT_EQ(vm.ArenaUsed(), globals);
}

// ---- fuzz ---------------------------------------------------------------------

// A built-in that touches what scripts hand it, the way the real ones do.
class FuzzVm : public CCvm {
 public:
  int CallFunction(int32_t n) override {
    if (n % 3 == 0) return 1;
    if (const int rc = PopArgs(n % 4)) return rc;
    std::string s;
    if (ReadText(Arg(0).u32, &s, 300)) {
      WriteText(Arg(0).u32, s.substr(0, s.size() / 2));
    }
    Accumulator() = vmtest::Int(static_cast<int32_t>(s.size()));
    return 0;
  }
};

const std::set<int> kLoadCodes = {0,
                                  kLoadBadArrayType,
                                  kLoadBadMagic,
                                  kLoadBadVersion,
                                  kLoadNoRecordMemory,
                                  kLoadBadCodeLength,
                                  kLoadNoCodeMemory,
                                  kLoadOutOfBlock,
                                  kLoadNoVarMemory};
const std::set<int> kRunCodes = {kRunReturnedNoFrame, kRunNoFirstArea, kRunNoEntry,   kRunPopEmpty,
                                 kRunSaveRegs,        kRunSaveLocals,  kRunNewLocals, kRunEnded,
                                 kRunNoSavedRegs,     kRunBuiltinFailed, kRunBadOpcode, kRunBadPc,
                                 kRunBadRegister,     kRunBadVarRef,   kRunBadAddress, kRunBudget,
                                 kRunLimit,           kRunNoCode,      kRunReentered, kRunDivide,
                                 kRunStorePlain};

// Opcodes a compiler emits, drawn more often than the rest.
const uint8_t kCommonOps[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x10, 0x14, 0x20,
                              0x24, 0x50, 0x54, 0x60, 0x61, 0x63, 0x64, 0x65, 0x66, 0x67, 0x6B, 0x6D, 0x75,
                              0x78, 0x90, 0x93, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB1, 0xB2, 0xB3, 0xB5,
                              0xB6, 0xB7, 0xB8, 0xB9};

std::vector<uint8_t> RandomBlock(std::mt19937& rng) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const uint32_t n = pick(48);
  std::vector<uint8_t> b(kScriptHeaderSize + n * kInstrSize, 0);
  b[0] = kScriptMagic0;
  b[1] = kScriptMagic1;
  b[2] = b[3] = 1;
  StoreRaw<int32_t>(b.data() + 36, static_cast<int32_t>(b.size()));
  StoreRaw<int32_t>(b.data() + 40, static_cast<int32_t>(pick(n + 1)));
  StoreRaw<int32_t>(b.data() + 44, n > 1 && pick(2) ? static_cast<int32_t>(1 + pick(n - 1)) : 0);
  StoreRaw<int32_t>(b.data() + 48, n > 1 && pick(2) ? static_cast<int32_t>(1 + pick(n - 1)) : 0);
  const uint32_t globals = pick(6);
  for (uint32_t i = 0; i < n; ++i) {
    VmInstr in{};
    in.opcode = pick(4) ? kCommonOps[pick(sizeof kCommonOps)] : static_cast<uint8_t>(rng());
    in.dst = static_cast<uint8_t>(pick(16) ? pick(8) : pick(40));
    in.src = static_cast<uint8_t>(pick(16) ? pick(8) : pick(40));
    const uint32_t t = pick(8);
    in.valueType = static_cast<uint8_t>(t < 4 ? pick(9) : t < 6 ? 0x10 + pick(0x30) : rng());
    switch (pick(6)) {
      case 0: in.operand = static_cast<int32_t>(pick(n + 2)); break;                // jump targets
      case 1: in.operand = static_cast<int32_t>(pick(globals + 1)); break;          // globals
      case 2: in.operand = static_cast<int32_t>(kVarLocalBit | pick(4)); break;     // locals
      case 3: in.operand = static_cast<int32_t>(kVmAddrBase + pick(256)); break;    // addresses
      case 4: in.operand = static_cast<int32_t>(pick(100)) - 50; break;
      default: in.operand = static_cast<int32_t>(rng()); break;
    }
    in.operandHigh = pick(4) ? pick(4) : static_cast<uint32_t>(rng());
    std::memcpy(b.data() + kScriptHeaderSize + i * kInstrSize, &in, kInstrSize);
  }
  uint8_t count[4];
  StoreRaw<int32_t>(count, static_cast<int32_t>(globals));
  b.insert(b.end(), count, count + 4);
  static const uint8_t kKinds[] = {0x00, 0x04, 0x07, 0x08, 0x10, 0x11, 0x14, 0x18, 0x20, 0x24, 0x30, 0x34};
  for (uint32_t g = 0; g < globals; ++g) {
    const uint8_t kind = pick(8) ? kKinds[pick(sizeof kKinds)] : static_cast<uint8_t>(rng());
    const uint32_t value = pick(16) ? pick(40) : static_cast<uint32_t>(rng());
    const uint32_t length = pick(12);
    uint8_t head[kRecordHeadSize];
    head[0] = kind;
    StoreRaw<uint32_t>(head + 1, value);
    StoreRaw<uint32_t>(head + 5, length);
    b.insert(b.end(), head, head + kRecordHeadSize);
    for (uint32_t k = 0; k < length; ++k) b.push_back(static_cast<uint8_t>('a' + pick(26)));
  }
  return b;
}

void Mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    // Mostly inside the code, where a changed byte still loads and runs.
    const size_t at = b.size() > 96 && rng() % 4 != 0 ? 64 + rng() % (b.size() - 96) : rng() % b.size();
    // Changed bytes mostly; a cut or an extra byte now and then, which
    // mostly ends in a load refusal.
    const uint32_t r = rng() % 20;
    if (r < 7) {
      b[at] = static_cast<uint8_t>(rng());
    } else if (r < 14) {
      b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else if (r < 18) {
      if (b.size() >= at + 4) StoreRaw<int32_t>(b.data() + at, static_cast<int32_t>(rng() % 200) - 20);
    } else if (r == 18) {
      b.resize(at);
    } else {
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
    }
  }
}

void Exercise(const std::vector<uint8_t>& block, size_t iteration) {
  FuzzVm vm;
  VmLimits lim;
  lim.maxInstructions = 3000;
  lim.maxMemory = 256 * 1024;
  lim.maxStackCells = 2048;
  lim.maxDepth = 64;
  vm.SetLimits(lim);
  const int load = LoadBytes(vm, block);
  ASSERT_TRUE(kLoadCodes.count(load)) << "load " << load << " at iteration " << iteration;
  const uint8_t data[8] = {'d', 'a', 't', 'a', 0, 1, 2, 3};
  const int runs[] = {vm.Run(vm.MainEntry()), vm.RunInit(), vm.RunPlugEvent(5, 0x10000u),
                      vm.RunPlugEvent(6, std::span<const uint8_t>(data, 8)), vm.Run(vm.MainEntry())};
  for (int rc : runs) {
    ASSERT_TRUE(kRunCodes.count(rc)) << "status " << rc << " at iteration " << iteration;
  }
  ASSERT_LE(vm.ArenaUsed(), lim.maxMemory) << iteration;
  ASSERT_LE(vm.MemoryFootprint(), 4 * lim.maxMemory + block.size() + (1u << 20)) << iteration;
}

size_t FuzzIterations() {
  const char* env = std::getenv("SCRIPT_VM_FUZZ_ITERATIONS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 3000;
}

TEST(VmFuzz, RandomBlocks) {
  std::mt19937 rng(0x5AA5);
  const size_t n = FuzzIterations();
  for (size_t i = 0; i < n; ++i) {
    Exercise(RandomBlock(rng), i);
    if (HasFatalFailure()) return;
  }
}

TEST(VmFuzz, MutatedPrograms) {
  const std::vector<std::vector<uint8_t>> seeds = {
      Asm(".main 2\n.plug 6\n.init 9\nref d=1\nai.st d=1 t=int a=3\n"
          "call a=F\nref d=0\nret\n"
          "F:\nlocal t=0x14 a=4\nref d=2 a=0x400000\nci.add d=2 t=int a=1\nderef d=2\ninc d=2\nret\n"
          "pop\npop\nldv d=1 a=0x400001\nderef d=1\npush d=1\nbif a=1\nret\n"
          ".record 0x04 0\n.record 0x10 5 \"hello\"\n.record 0x14 3\n.record 0x24 0\n"),
      Asm("L:\nref d=1 a=1\npushv a=1\nbif a=2\naddr d=3 a=0\nderef d=3\nai.add d=3 t=double f64=1.5\n"
          "ldv d=4\nci.lt d=4 t=int a=10\njnz d=4 a=L\nlnot d=4\nnot d=4\ncvt d=4 t=0x21\nret\n"
          ".record 0x06 0\n.record 0x10 3 \"abc\"\n"),
  };
  std::mt19937 rng(0xC0DE);
  const size_t n = FuzzIterations();
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> b = seeds[i % seeds.size()];
    Mutate(b, rng);
    Exercise(b, i);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
