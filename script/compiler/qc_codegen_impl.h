// Internal to code generation: the generator's state, shared by the
// statement and declaration part (qc_codegen.cc) and the expression part
// (qc_codegen_expr.cc).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "script/compiler/qc_codegen.h"
#include "script/compiler/qc_lexer.h"
#include "script/vm_isa.h"

namespace quill {

// Opcodes and Calc operation numbers are the machine's (vm_isa.h); the two
// stores are Assign's operation 0 with a register or an immediate value.
constexpr uint8_t kOpStore = kOpAssign + kAssignStore;
constexpr uint8_t kOpStoreI = kOpAssignI + kAssignStore;

constexpr uint8_t kScratch = 31;

// Registers ran out although the operand order should have prevented it.
struct RegistersExhausted {};

// A value the instruction can carry as an immediate.
struct Imm {
  uint8_t type = 0;
  uint32_t lo = 0;
  uint32_t hi = 0;
};

class CodeGen {
 public:
  CodeGen(const Program& prog, Diagnostics& diags, const CodegenLimits& limits);
  bool Run(ScriptImage* out);

 private:
  // The line of the declaration (a global or a function) whose bytes, taken
  // in source order after the block's fixed parts, first pass the block
  // limit; for a finished image that is too large.
  uint32_t OverflowLine(const ScriptImage& img) const;
  // ---- units: the global initialisers, then one per function
  void BeginUnit(bool global);
  // Appends the unit's code after its prologue; jump targets are resolved.
  void EndUnit(const std::vector<VmInstr>& prologue);
  size_t Emit(uint8_t op, uint8_t d = 0, uint8_t s = 0, uint8_t t = 0, int32_t a = 0, uint32_t b = 0);
  size_t EmitImm(uint8_t op, uint8_t d, const Imm& v) { return Emit(op, d, 0, v.type, static_cast<int32_t>(v.lo), v.hi); }
  int NewLabel();
  void Bind(int label);
  void Jump(uint8_t op, int label, uint8_t d = 0);

  // ---- registers and hidden cells
  uint8_t Alloc();
  void Free(uint8_t r);
  int FreeCount() const;
  int32_t AcquireSpill(uint8_t type);
  void ReleaseSpill(int32_t ref);

  // ---- variables
  int32_t VarRef(const Variable* v) const;
  int32_t StringRef(uint32_t index) const;

  // ---- declarations and statements (qc_codegen.cc)
  void GenGlobalInits();
  void GenFunction(const Function& f);
  void GenStmt(const Stmt& s);
  void GenLocalInit(const Variable& v);
  void GenArrayInit(const Variable& v, bool global);
  void StoreElement(const Variable& v, uint32_t k, const Expr* value, const Imm* imm);
  void ZeroElements(const Variable& v, uint32_t from);
  void GenSwitch(const Stmt& s);
  void CollectCases(const Stmt& s, std::vector<const Stmt*>* cases);
  void GenReturn(const Stmt& s);
  void GenCondJump(const Expr& cond, bool jumpIf, int label);

  // ---- expressions (qc_codegen_expr.cc)
  int Need(const Expr& e);
  int NeedAddr(const Expr& lv);
  static int NeedPair(int a, int b) { return a == b ? a + 1 : std::max(a, b); }
  bool ImmOf(const Expr& e, Imm* out) const;
  bool IsPlainVar(const Expr& e) const;
  uint8_t Gen(const Expr& e);            // a register with the value (plain)
  void GenDiscard(const Expr& e);
  uint8_t GenValue(const Expr& e, bool want);  // want false: 0 and nothing kept
  uint8_t GenAddr(const Expr& lv, bool raw);   // a register with the lvalue's address
  uint8_t GenRef(const Expr& lv);              // a register referring to the lvalue
  uint8_t GenBinary(const Expr& e);
  uint8_t GenAssign(const Expr& e, bool want);
  uint8_t GenIncDec(const Expr& e, bool want);
  uint8_t GenCall(const Expr& e, bool want);
  uint8_t GenConvert(const Expr& e);
  // Replaces the address in register r by its 32-bit word as a number of
  // type `type` (int or unsigned int); uses the scratch register.
  void AddressToWord(uint8_t r, uint8_t type);
  uint8_t GenLogical(const Expr& e);
  uint8_t GenCond(const Expr& e, bool want);
  void PushArg(const Expr& a);
  // Evaluates two operands, the needier first, spilling the first when the
  // second would not fit beside it.
  template <class GA, class GB>
  void GenPair(int needA, GA genA, uint8_t typeA, int needB, GB genB, uint8_t typeB, uint8_t* ra, uint8_t* rb);
  uint8_t Spill(uint8_t r, uint8_t type, int32_t* slot);
  uint8_t Reload(int32_t slot);

  const Program& prog_;
  Diagnostics& diags_;
  CodegenLimits limits_;

  std::vector<VmInstr> code_;  // the program so far
  std::vector<std::pair<size_t, const Function*>> callFix_;  // code_ index, callee
  std::unordered_map<const Function*, int32_t> entryOf_;

  // The current unit.
  std::vector<VmInstr> buf_;
  std::vector<int32_t> labelPos_;
  std::vector<size_t> jumpFix_;  // buf_ indices whose operand is a label
  std::vector<size_t> unitCalls_;
  std::vector<const Function*> unitCallees_;
  bool globalUnit_ = false;
  uint32_t curLine_ = 1;  // of the statement or declaration being generated
  const Function* fn_ = nullptr;
  bool used_[32] = {};
  struct SpillCell {
    uint8_t type;
    bool busy;
  };
  std::vector<SpillCell> spills_;  // hidden cells of the unit
  uint32_t spillBase_ = 0;         // cell number of the first one
  std::vector<SpillCell> globalSpills_;
  std::vector<int> breakLabels_, continueLabels_;
  std::map<std::string, int> gotoLabels_;
  std::unordered_map<const Stmt*, int> caseLabels_;
  std::unordered_map<const Expr*, int> need_;

  // Cells.
  std::unordered_map<const Variable*, uint32_t> globalCell_;
  std::vector<uint32_t> stringCell_;  // by literal index
  std::vector<DataRecord> records_;
};

template <class GA, class GB>
void CodeGen::GenPair(int needA, GA genA, uint8_t typeA, int needB, GB genB, uint8_t typeB, uint8_t* ra,
                      uint8_t* rb) {
  if (needB > needA) {
    *rb = genB();
    int32_t slot = -1;
    if (needA > FreeCount()) *rb = Spill(*rb, typeB, &slot);
    *ra = genA();
    if (slot >= 0) *rb = Reload(slot);
  } else {
    *ra = genA();
    int32_t slot = -1;
    if (needB > FreeCount()) *ra = Spill(*ra, typeA, &slot);
    *rb = genB();
    if (slot >= 0) *ra = Reload(slot);
  }
}

// The machine type byte of a value of type t: arrays decay to pointers.
inline uint8_t ValueType(const Type& t) {
  uint8_t b = VmBase(t.base);
  if (t.pointer || t.array) b |= kTypePointer;
  return b;
}

}  // namespace quill
