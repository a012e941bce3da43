// The shared compiled form: the depth bookkeeping of the builders and the
// run loop's calls into a language, checked with a small integer language
// whose hooks log what they are asked.
#include "expr/expr_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace expr_program_test {

// Constants are their index times 10, slot n reads slots[n], operator 0 adds,
// operator 1 negates, operator 2 fails with code 77; call c sums its
// arguments and adds c. Every hook appends to the log.
struct IntLang {
  std::vector<int> slots;
  std::string log;

  int Const(uint32_t index, int& out) {
    out = static_cast<int>(index) * 10;
    log += "c" + std::to_string(index) + " ";
    return kExprOk;
  }
  int Slot(uint32_t index, int& out, size_t pos) {
    out = slots.at(index);
    log += "s" + std::to_string(index) + "@" + std::to_string(pos) + " ";
    return kExprOk;
  }
  int Unary(int code, int& x) {
    log += "o" + std::to_string(code) + "/1 ";
    if (code != 1) return 77;
    x = -x;
    return kExprOk;
  }
  int Binary(int code, int& l, int& r, size_t pos) {
    log += "o" + std::to_string(code) + "/2@" + std::to_string(pos) + " ";
    if (code != 0) return 77;
    l += r;
    return kExprOk;
  }
  int Call(int code, int* args, unsigned arity, size_t pos) {
    log += "f" + std::to_string(code) + "/" + std::to_string(arity) + "@" + std::to_string(pos) + " ";
    int sum = code;
    for (unsigned k = 0; k < arity; ++k) sum += args[k];
    args[0] = sum;
    return kExprOk;
  }
};

TEST(ExprProgram, DepthBookkeeping) {
  struct Step {
    char what;  // c const, s slot, o operator, f call
    unsigned arity;
  };
  struct Case {
    std::vector<Step> steps;
    size_t depth;
    size_t max_depth;
    size_t first_underflow;  // steps.size(): none
  } const kCases[] = {
      {{}, 0, 0, 0},
      {{{'c', 0}}, 1, 1, 1},
      {{{'c', 0}, {'s', 0}, {'o', 2}}, 1, 2, 3},
      {{{'c', 0}, {'o', 1}, {'o', 1}}, 1, 1, 3},
      {{{'c', 0}, {'c', 0}, {'c', 0}, {'f', 3}, {'c', 0}, {'o', 2}}, 1, 3, 6},
      {{{'c', 0}, {'c', 0}}, 2, 2, 2},
      {{{'f', 0}}, 1, 1, 1},
      {{{'o', 2}}, 1, 1, 0},
      {{{'c', 0}, {'o', 2}, {'c', 0}}, 2, 2, 1},
      {{{'c', 0}, {'c', 0}, {'o', 2}, {'o', 2}, {'o', 1}, {'f', 2}}, 1, 2, 3},
  };
  for (const Case& c : kCases) {
    ExprProgram p;
    for (const Step& s : c.steps) {
      switch (s.what) {
        case 'c': p.Const(0); break;
        case 's': p.Slot(0); break;
        case 'o': p.Op(0, s.arity); break;
        default: p.Call(0, s.arity); break;
      }
    }
    SCOPED_TRACE(c.steps.size());
    EXPECT_EQ(p.Size(), c.steps.size());
    EXPECT_EQ(p.Depth(), c.depth);
    EXPECT_EQ(p.MaxDepth(), c.max_depth);
    EXPECT_EQ(p.Underflowed(), c.first_underflow < c.steps.size());
    EXPECT_EQ(p.FirstUnderflow(), c.first_underflow);
    p.Clear();
    EXPECT_TRUE(p.Empty());
    EXPECT_EQ(p.MaxDepth(), 0u);
    EXPECT_FALSE(p.Underflowed());
  }
}

TEST(ExprProgram, RunCallsTheLanguageInPostfixOrder) {
  // (c1 + s0) , -s1 , c2 -> f5 of three arguments; then + c3.
  ExprProgram p;
  p.Const(1);
  p.Slot(0);
  p.Op(0, 2);
  p.Slot(1);
  p.Op(1, 1);
  p.Const(2);
  p.Call(5, 3);
  p.Const(3);
  p.Op(0, 2);
  ASSERT_EQ(p.MaxDepth(), 3u);
  std::vector<int> stack(p.MaxDepth());
  IntLang lang;
  lang.slots = {4, 7};
  ASSERT_EQ(ExprRun(p, stack.data(), lang), kExprOk);
  EXPECT_EQ(stack[0], (10 + 4) + (-7) + 20 + 5 + 30);
  EXPECT_EQ(lang.log, "c1 s0@1 o0/2@0 s1@1 o1/1 c2 f5/3@0 c3 o0/2@0 ");

  // A program may leave more than one value; they stay at the bottom.
  ExprProgram two;
  two.Slot(1);
  two.Const(4);
  std::vector<int> st2(two.MaxDepth());
  ASSERT_EQ(ExprRun(two, st2.data(), lang), kExprOk);
  EXPECT_EQ(st2[0], 7);
  EXPECT_EQ(st2[1], 40);
}

TEST(ExprProgram, FirstFailingHookEndsTheRun) {
  ExprProgram p;
  p.Const(1);
  p.Const(2);
  p.Op(2, 2);  // fails
  p.Slot(0);   // never reached
  p.Op(0, 2);
  std::vector<int> stack(p.MaxDepth());
  IntLang lang;
  lang.slots = {1};
  EXPECT_EQ(ExprRun(p, stack.data(), lang), 77);
  EXPECT_EQ(lang.log, "c1 c2 o2/2@0 ");
  // A run may stop before a given instruction.
  lang.log.clear();
  ASSERT_EQ(ExprRun(p, stack.data(), lang, 2), kExprOk);
  EXPECT_EQ(lang.log, "c1 c2 ");
  EXPECT_EQ(stack[1], 20);
}

}  // namespace expr_program_test
