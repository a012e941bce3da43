// Seeded mutations of the corpus programs through the whole compile: every
// mutant gives either messages or a block that the machine loads and runs
// to one of the statuses a correct program can reach (ended, a bad address
// of its own making, the budget, a limit, a division by zero) - never a
// status that means the code itself was malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "script/compiler/tests/qc_vm_util.h"

namespace quill::test {
namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(QUILLC_CORPUS_DIR))
    if (e.path().extension() == ".sc") names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> seeds;
  for (const auto& n : names) {
    std::ifstream f(n, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return seeds;
}

std::string Mutate(std::string s, std::mt19937& rng) {
  static const char kPieces[] = "+-*/%<>=!&|^~()[]{};,?:0123456789abcixyz\"' \n";
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = rng() % s.size();
    switch (rng() % 5) {
      case 0:
        s.erase(at, 1 + rng() % 3);
        break;
      case 1:
        s[at] = kPieces[rng() % (sizeof kPieces - 1)];
        break;
      case 2:
        s.insert(at, 1, kPieces[rng() % (sizeof kPieces - 1)]);
        break;
      case 3: {  // a copy of another stretch of the program
        size_t from = rng() % s.size();
        size_t len = std::min<size_t>(1 + rng() % 24, s.size() - from);
        s.insert(at, s.substr(from, len));
        break;
      }
      default: {  // swap two stretches
        size_t other = rng() % s.size();
        size_t len = std::min({size_t{1} + rng() % 8, s.size() - at, s.size() - other});
        for (size_t i = 0; i < len; ++i) std::swap(s[at + i], s[other + i]);
        break;
      }
    }
  }
  return s;
}

bool SoundStatus(int st) {
  return st == kRunEnded || st == kRunBadAddress || st == kRunBudget || st == kRunLimit || st == kRunDivide ||
         st == kRunNoEntry;
}

TEST(CodegenMutation, MutantsGiveMessagesOrSoundCode) {
  const std::vector<std::string> seeds = Seeds();
  ASSERT_FALSE(seeds.empty());
  int rounds = 3000;
  if (const char* n = std::getenv("QUILLC_MUTATIONS")) rounds = std::max(1, std::atoi(n));
  std::mt19937 rng(20261217);
  int compiled = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string src = Mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng);
    CompileOutput out = CompileScript(src);
    if (!out.ok) {
      ASSERT_FALSE(out.messages.empty());
      continue;
    }
    ++compiled;
    RecordingVm vm;
    VmLimits limits;
    limits.maxInstructions = 200000;
    limits.maxMemory = size_t{1} << 20;
    vm.SetLimits(limits);
    ASSERT_EQ(vm.Load(out.block.data(), out.block.size()), 0) << src;
    int st = vm.RunInit();
    EXPECT_TRUE(SoundStatus(st)) << st << "\n" << src;
    st = vm.Run(vm.MainEntry());
    EXPECT_TRUE(SoundStatus(st)) << st << "\n" << src;
    st = vm.RunPlugEvent(5, 0u);
    EXPECT_TRUE(SoundStatus(st)) << st << "\n" << src;
    EXPECT_FALSE(vm.badCall) << src;
    if (HasFailure()) break;
  }
  // Enough mutants must get through to the machine for the test to mean
  // something.
  EXPECT_GT(compiled, rounds / 20);
}

}  // namespace
}  // namespace quill::test
