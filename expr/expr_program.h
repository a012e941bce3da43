// The compiled form every expression language of the suite runs (history
// queries, SOE filters, picture values, acquisition formulas): a flat list
// of instructions in postfix order, built once by the language's side of a
// compile (expr_core.h) and run for every evaluation on a value stack whose
// depth is known when the list is built.
//
// An instruction is a constant (an index into the language's constant
// table), an operand slot (an index the language resolved at compile time:
// a bound variable, a record field, a named reference), an operator or a
// call. What a value is and what each instruction does is the language's,
// through the hooks ExprRun calls; the list and the stack discipline are
// shared. Running allocates nothing: the stack is the owner's, sized once
// to MaxDepth().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "expr/expr_core.h"

struct ExprInstr {
  enum Kind : uint8_t {
    kConst = 0,   // pushes constant `index`
    kSlot = 1,    // pushes operand slot `index`
    kUnary = 2,   // operator `code` on the top value
    kBinary = 3,  // operator `code` on the top two values
    kCall = 4,    // call `code` on the top `index` values (its arguments)
  };
  Kind kind = kConst;
  int16_t code = 0;
  uint32_t index = 0;

  // Values taken off the stack.
  uint32_t Arity() const { return kind == kCall ? index : kind == kBinary ? 2u : kind == kUnary ? 1u : 0u; }
};
static_assert(sizeof(ExprInstr) == 8, "an instruction is 8 bytes");

class ExprProgram {
 public:
  // Builders; each keeps the depth bookkeeping. An operator or call that
  // finds fewer values than it takes marks the list Underflowed() (its
  // values are then taken as if they were there, so building can go on).
  void Const(uint32_t index) { Push({ExprInstr::kConst, 0, index}, 0); }
  void Slot(uint32_t index) { Push({ExprInstr::kSlot, 0, index}, 0); }
  // An operator of one or two operands.
  void Op(int code, unsigned arity) {
    Push({arity == 1 ? ExprInstr::kUnary : ExprInstr::kBinary, static_cast<int16_t>(code), 0}, arity);
  }
  void Call(int code, uint32_t arity) { Push({ExprInstr::kCall, static_cast<int16_t>(code), arity}, arity); }
  void Reserve(size_t n) { m_code.reserve(n); }
  void Clear();

  const std::vector<ExprInstr>& Code() const { return m_code; }
  size_t Size() const { return m_code.size(); }
  bool Empty() const { return m_code.empty(); }
  // Values on the stack after the last instruction, and the most at any
  // point: the stack a run needs.
  size_t Depth() const { return m_depth; }
  size_t MaxDepth() const { return m_max_depth; }
  // True when some operator or call found too few values: such a list is
  // never run.
  bool Underflowed() const { return m_first_underflow != kNone; }
  // The first instruction that found too few values; Size() when none did.
  size_t FirstUnderflow() const { return Underflowed() ? m_first_underflow : m_code.size(); }

 private:
  void Push(const ExprInstr& in, unsigned takes);

  std::vector<ExprInstr> m_code;
  size_t m_depth = 0;
  size_t m_max_depth = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t m_first_underflow = kNone;
};

// Runs the first `end` instructions of a program (all by default; never
// past FirstUnderflow()) on stack[0 .. program.MaxDepth()).
// Lang supplies, each returning kExprOk or a code of its own that ends the
// run with it:
//   int Const(uint32_t index, Value& out);
//   int Slot(uint32_t index, Value& out, size_t pos);
//   int Unary(int code, Value& x);
//   int Binary(int code, Value& l, Value& r, size_t pos);
//   int Call(int code, Value* args, unsigned arity, size_t pos);
// The result replaces x, l or args[0] (the first, deepest argument); pos
// is the stack position being written, for languages that keep a text
// buffer per position. On kExprOk the program's Depth() values
// are at the bottom of the stack.
// Inlined into each language's Evaluate, so that the hooks' state stays in
// registers across the loop.
template <class Value, class Lang>
[[gnu::always_inline]] inline int ExprRun(const ExprProgram& program, Value* stack, Lang& lang, size_t end = static_cast<size_t>(-1)) {
  const ExprInstr* in_end = program.Code().data() + (end < program.Size() ? end : program.Size());
  size_t top = 0;  // values on the stack
  for (const ExprInstr* ip = program.Code().data(); ip != in_end; ++ip) {
    const ExprInstr& in = *ip;
    int rc;
    switch (in.kind) {
      case ExprInstr::kConst:
        rc = lang.Const(in.index, stack[top]);
        ++top;
        break;
      case ExprInstr::kSlot:
        rc = lang.Slot(in.index, stack[top], top);
        ++top;
        break;
      case ExprInstr::kUnary:
        rc = lang.Unary(in.code, stack[top - 1]);
        break;
      case ExprInstr::kBinary:
        --top;
        rc = lang.Binary(in.code, stack[top - 1], stack[top], top - 1);
        break;
      default:
        top -= in.index;
        rc = lang.Call(in.code, stack + top, in.index, top);
        ++top;
        break;
    }
    if (rc != kExprOk) return rc;
  }
  return kExprOk;
}
