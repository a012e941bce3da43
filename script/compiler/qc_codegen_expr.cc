// Expressions: register need, immediates, values, addresses and references.
#include <algorithm>
#include <cstring>

#include "script/compiler/qc_codegen_impl.h"
#include "script/vm_arith.h"

namespace quill {

namespace {

// The Calc operation of an operator token the front end accepted.
uint8_t CalcOf(Tok t) {
  // A token without an operation gives -1, which is replaced so that the result can always be
  // added to an opcode base.
  const int op = CalcOpOf(static_cast<uint8_t>(t));
  return static_cast<uint8_t>(op < 0 ? kCalcAdd : op);
}

// An integer in the width of a type byte (addresses are 32-bit), the bytes
// above it zero.
Imm IntImm(uint8_t type, int64_t v) {
  // A char -1 gives lo = 0xFF and hi = 0, while a 64-bit -1 fills both words. The mask is skipped
  // at 8 bytes because shifting by 64 is undefined.
  unsigned w = (type & kTypeRef) ? 4 : BaseWidth(type & kTypeBaseMask);
  uint64_t u = static_cast<uint64_t>(v);
  if (w < 8) u &= (uint64_t{1} << (8 * w)) - 1;
  return Imm{type, static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32)};
}

// The bit pattern is copied, not the number: 1.5 is 0x3FC00000 in lo as a float, and hi =
// 0x3FF80000 with lo = 0 as a double.
Imm FloatImm(uint8_t type, double d) {
  if (type == VMT_FLOAT) {
    float f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return Imm{type, bits, 0};
  }
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Imm{type, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

Imm ZeroOf(uint8_t type) { return Imm{type, 0, 0}; }

// True for 1 + p but not for p + 1, which already has the pointer on the left.
bool IsIntPlusPointer(const Expr& e) {
  return e.kind == ExprKind::kBinary && static_cast<Tok>(e.op) == Tok::kPlus && !e.kids[0]->type.IsPointer() &&
         e.kids[1]->type.IsPointer();
}

// The two operands of a binary node, the pointer first for int + pointer
// (the machine's sum keeps the left value's type).
const Expr& FirstOperand(const Expr& e) { return IsIntPlusPointer(e) ? *e.kids[1] : *e.kids[0]; }
const Expr& SecondOperand(const Expr& e) { return IsIntPlusPointer(e) ? *e.kids[0] : *e.kids[1]; }

}  // namespace

// ---- immediates and simple operands ------------------------------------------------------

bool CodeGen::ImmOf(const Expr& e, Imm* out) const {
  // Tells whether e can be written into an instruction as an immediate. It emits nothing, so Need
  // and the generating methods can both ask, and their answers agree.
  switch (e.kind) {
    case ExprKind::kIntConst:
      *out = IntImm(ValueType(e.type), e.ival);
      return true;
    case ExprKind::kFloatConst:
      *out = FloatImm(ValueType(e.type), e.fval);
      return true;
    case ExprKind::kConvert: {
      if (e.conv == ConvKind::kNullPointer) {
        *out = ZeroOf(ValueType(e.type));
        return true;
      }
      // The other conversions need an instruction and are left to GenConvert.
      if (e.conv != ConvKind::kArith) return false;
      const Expr& k = *e.kids[0];
      Base to = e.type.base;
      if (to == Base::kBool) {
        // A floating constant converted to bool is not folded; GenConvert compares it with zero at
        // run time.
        if (k.kind != ExprKind::kIntConst) return false;
        *out = IntImm(VMT_INT, k.ival != 0);
        return true;
      }
      // A floating constant converted to an integer type also stays an instruction, and so does a
      // conversion of anything that is not itself a constant.
      if (k.kind != ExprKind::kIntConst &&
          !(k.kind == ExprKind::kFloatConst && (to == Base::kFloat || to == Base::kDouble))) {
        return false;
      }
      // The constant's own cell, converted as the machine converts it.
      Imm from;
      // k is a constant node here, so this call succeeds and its result needs no test.
      ImmOf(k, &from);
      VmValue c{};
      c.type = from.type;
      c.u64 = from.lo | uint64_t{from.hi} << 32;
      VmConvert(&c, VmBase(to));
      *out = Imm{c.type, c.u32, static_cast<uint32_t>(c.u64 >> 32)};
      return true;
    }
    default:
      return false;
  }
}

// Such a variable can be named in an instruction's operand and needs no register. An array is
// excluded because its value is an address.
bool CodeGen::IsPlainVar(const Expr& e) const { return e.kind == ExprKind::kVar && !e.type.array; }

// ---- register need -----------------------------------------------------------------------

int CodeGen::NeedAddr(const Expr& lv) {
  // Counts the registers GenAddr uses, so the cases here must follow the ones there. A constant or
  // plain variable index is added into the base's register and costs nothing extra.
  switch (lv.kind) {
    case ExprKind::kIndex: {
      Imm imm;
      const Expr& idx = *lv.kids[1];
      if (ImmOf(idx, &imm) || IsPlainVar(idx)) return Need(*lv.kids[0]);
      return NeedPair(Need(*lv.kids[0]), Need(idx));
    }
    case ExprKind::kDeref:
      return Need(*lv.kids[0]);
    default:
      return 1;
  }
}

// The registers needed to evaluate e without spilling. Results are kept per node, because each
// level of GenPair asks again about its subtrees. The cache is keyed by address and lasts for one
// unit, so the tree must not change meanwhile.
int CodeGen::Need(const Expr& e) {
  auto it = need_.find(&e);
  if (it != need_.end()) return it->second;
  Imm imm;
  int n = 1;
  auto simple = [&](const Expr& x) { return ImmOf(x, &imm) || IsPlainVar(x); };
  if (ImmOf(e, &imm)) {
    n = 1;
  } else {
    switch (e.kind) {
      case ExprKind::kCall:
      case ExprKind::kBuiltin:
        // Arguments are pushed one at a time and their registers freed in between, so the largest
        // need counts, not the sum.
        for (auto& a : e.kids) n = std::max(n, simple(*a) ? 1 : Need(*a));
        break;
      case ExprKind::kUnary:
      case ExprKind::kConvert:
        n = std::max(1, Need(*e.kids[0]));
        break;
      case ExprKind::kBinary: {
        const Expr& a = FirstOperand(e);
        const Expr& b = SecondOperand(e);
        // A simple right operand goes into the instruction itself, so the left one's need is
        // enough.
        n = simple(b) ? Need(a) : NeedPair(Need(a), Need(b));
        break;
      }
      case ExprKind::kLogical:
      case ExprKind::kComma:
        // The first operand's register is free again before the second is evaluated.
        n = std::max({1, Need(*e.kids[0]), Need(*e.kids[1])});
        break;
      case ExprKind::kCond:
        n = std::max({1, Need(*e.kids[0]), Need(*e.kids[1]), Need(*e.kids[2])});
        break;
      case ExprKind::kAssign: {
        const Expr& l = *e.kids[0];
        const Expr& r = *e.kids[1];
        bool compound = static_cast<Tok>(e.op) != Tok::kAssign;
        if (l.kind == ExprKind::kVar) {
          // For x += y * 2 the right value and the copy of x are held together, hence two. A plain
          // assignment holds just the value.
          n = simple(r) ? (compound ? 1 : 1) : std::max(Need(r), compound ? 2 : 1);
        } else {
          // A plain variable on the right is free of cost only in a compound, where it becomes an
          // operand. In a[i] = x it must first be loaded, since the store takes a register.
          n = ImmOf(r, &imm) || (compound && IsPlainVar(r)) ? NeedAddr(l) : NeedPair(NeedAddr(l), Need(r));
          // The reference, the right value and the copy of the target can be live at the same
          // time.
          if (compound) n = std::max(n, 3);
        }
        break;
      }
      case ExprKind::kIndex:
      case ExprKind::kDeref:
        n = NeedAddr(e);
        break;
      case ExprKind::kAddrOf:
        n = NeedAddr(*e.kids[0]);
        break;
      case ExprKind::kPreInc:
      case ExprKind::kPreDec:
      case ExprKind::kPostInc:
      case ExprKind::kPostDec:
        // The worst case is a bool with a postfix operator: reference, new value and old value.
        n = std::max(NeedAddr(*e.kids[0]) + 1, 3);
        break;
      default:
        n = 1;
        break;
    }
  }
  need_.emplace(&e, n);
  return n;
}

// ---- spills ------------------------------------------------------------------------------

uint8_t CodeGen::Spill(uint8_t r, uint8_t type, int32_t* slot) {
  *slot = AcquireSpill(type);
  // The reference is made in kScratch because a spill happens when registers are short. The
  // value's register is free afterwards, and the 0 returned tells the caller it no longer holds
  // one.
  Emit(kOpRef, kScratch, 0, 0, *slot);
  Emit(kOpStore, kScratch, r);
  Free(r);
  return 0;
}

// The value may come back in another register than it left. The cell is released once the load is
// emitted, so each Spill needs exactly one Reload.
uint8_t CodeGen::Reload(int32_t slot) {
  uint8_t r = Alloc();
  Emit(kOpLdv, r, 0, 0, slot);
  ReleaseSpill(slot);
  return r;
}

// ---- values ------------------------------------------------------------------------------

uint8_t CodeGen::GenValue(const Expr& e, bool want) {
  // Returns 0 when no value is wanted, which is a valid argument for Free.
  if (want) return Gen(e);
  GenDiscard(e);
  return 0;
}

// Runs e for its side effects. Reading a constant, a variable or a string has none and produces no
// code.
void CodeGen::GenDiscard(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kIntConst:
    case ExprKind::kFloatConst:
    case ExprKind::kVar:
    case ExprKind::kString:
      return;
    case ExprKind::kAssign:
      // Told that no value is wanted, these methods skip the instructions that would leave one in
      // a register.
      GenAssign(e, false);
      return;
    case ExprKind::kPreInc:
    case ExprKind::kPreDec:
    case ExprKind::kPostInc:
    case ExprKind::kPostDec:
      GenIncDec(e, false);
      return;
    case ExprKind::kCall:
    case ExprKind::kBuiltin:
      GenCall(e, false);
      return;
    case ExprKind::kComma:
      GenDiscard(*e.kids[0]);
      GenDiscard(*e.kids[1]);
      return;
    case ExprKind::kCond:
      GenCond(e, false);
      return;
    case ExprKind::kConvert:
      if (e.conv == ConvKind::kToVoid || e.conv == ConvKind::kNullPointer) {
        // A void cast passes the discarding on to its operand. A null pointer constant has nothing
        // to run.
        if (e.conv == ConvKind::kToVoid) GenDiscard(*e.kids[0]);
        return;
      }
      break;
    default:
      break;
  }
  // Anything else is computed in full and its register released, so a call inside an unused sum
  // still takes place.
  Free(Gen(e));
}

// The caller owns the returned register and must free it; a void expression returns 0. Constants
// are tried first, so conversions that ImmOf can fold cost a single load.
uint8_t CodeGen::Gen(const Expr& e) {
  Imm imm;
  if (ImmOf(e, &imm)) {
    uint8_t r = Alloc();
    EmitImm(kOpLdi, r, imm);
    return r;
  }
  switch (e.kind) {
    case ExprKind::kVar:
    case ExprKind::kString: {
      uint8_t r = Alloc();
      Emit(kOpLdv, r, 0, 0, e.kind == ExprKind::kVar ? VarRef(e.var) : StringRef(e.index));
      return r;
    }
    case ExprKind::kCall:
    case ExprKind::kBuiltin:
      return GenCall(e, true);
    case ExprKind::kUnary: {
      uint8_t r = Gen(*e.kids[0]);
      switch (static_cast<Tok>(e.op)) {
        case Tok::kMinus:
          Emit(kOpNeg, r);
          break;
        case Tok::kTilde: {
          Emit(kOpBitNot, r);
          // All 64 bits were inverted; a narrower value keeps only its own.
          uint8_t t = ValueType(e.type);
          if (BaseWidth(t) < 8) Emit(kOpCvt, r, 0, t);
          break;
        }
        case Tok::kNot:
          // The condition is an int: compare it with zero.
          EmitImm(kOpCalcI + kCalcEq, r, ZeroOf(VMT_INT));
          break;
        default:
          break;
      }
      return r;
    }
    case ExprKind::kBinary:
      return GenBinary(e);
    case ExprKind::kLogical:
      return GenLogical(e);
    case ExprKind::kAssign:
      return GenAssign(e, true);
    case ExprKind::kCond:
      return GenCond(e, true);
    case ExprKind::kComma:
      GenDiscard(*e.kids[0]);
      return Gen(*e.kids[1]);
    case ExprKind::kConvert:
      return GenConvert(e);
    case ExprKind::kIndex:
    case ExprKind::kDeref: {
      // The register that held the reference receives the value, so reading an element needs no
      // second one.
      uint8_t r = GenRef(e);
      Emit(kOpLd, r, r);
      return r;
    }
    case ExprKind::kAddrOf:
      return GenAddr(*e.kids[0], false);
    case ExprKind::kPreInc:
    case ExprKind::kPreDec:
    case ExprKind::kPostInc:
    case ExprKind::kPostDec:
      return GenIncDec(e, true);
    default:
      break;
  }
  // Kinds without a case above still yield a real register, holding an int zero.
  uint8_t r = Alloc();
  EmitImm(kOpLdi, r, ZeroOf(VMT_INT));
  return r;
}

// The result replaces the left operand in its register. The right one is an immediate, a variable
// named in the instruction, or a second register, the same three cases that Need counts.
uint8_t CodeGen::GenBinary(const Expr& e) {
  const Expr& a = FirstOperand(e);
  const Expr& b = SecondOperand(e);
  Tok op = static_cast<Tok>(e.op);
  uint8_t cop = CalcOf(op);
  uint8_t r;
  Imm imm;
  if (ImmOf(b, &imm)) {
    r = Gen(a);
    EmitImm(static_cast<uint8_t>(kOpCalcI + cop), r, imm);
  } else if (IsPlainVar(b)) {
    r = Gen(a);
    Emit(static_cast<uint8_t>(kOpCalcV + cop), r, 0, 0, VarRef(b.var));
  } else {
    uint8_t rb;
    // GenPair receives the two evaluations as functions, so either can run first. The types are
    // those a hidden cell would need if an operand is spilled.
    GenPair(Need(a), [&] { return Gen(a); }, ValueType(a.type), Need(b), [&] { return Gen(b); }, ValueType(b.type),
            &r, &rb);
    Emit(static_cast<uint8_t>(kOpCalc + cop), r, rb);
    Free(rb);
  }
  if (op == Tok::kMinus && a.type.IsPointer() && b.type.IsPointer()) {
    // The machine gives the byte distance, typed as the left address; C
    // wants elements, as an int.
    AddressToWord(r, VMT_INT);
    // Two int pointers 12 bytes apart give 12 / 4 = 3. For one-byte elements the distance is
    // already the count.
    uint32_t w = BaseWidth(VmBase(a.type.base));
    if (w > 1) EmitImm(kOpCalcI + kCalcDiv, r, IntImm(VMT_INT, w));
  }
  return r;
}

uint8_t CodeGen::GenConvert(const Expr& e) {
  const Expr& k = *e.kids[0];
  switch (e.conv) {
    case ConvKind::kToVoid:
      GenDiscard(k);
      return 0;
    case ConvKind::kNullPointer: {
      uint8_t r = Alloc();
      EmitImm(kOpLdi, r, ZeroOf(ValueType(e.type)));
      return r;
    }
    case ConvKind::kArrayDecay:
    case ConvKind::kIntToPointer: {
      uint8_t r = Gen(k);
      Emit(kOpCvt, r, 0, ValueType(e.type));
      return r;
    }
    case ConvKind::kPointer: {
      uint8_t r = Gen(k);
      // Pointers with the same machine type byte need no instruction.
      if (ValueType(e.type) != ValueType(k.type)) Emit(kOpCvt, r, 0, ValueType(e.type));
      return r;
    }
    case ConvKind::kPointerToInt: {
      uint8_t r = Gen(k);
      const uint8_t to = VmBase(e.type.base);
      if (e.type.base == Base::kBool) {
        // A comparison with a null pointer of the same type gives 0 or 1 directly.
        EmitImm(kOpCalcI + kCalcNe, r, ZeroOf(ValueType(k.type)));
      } else if (to == VMT_INT || to == VMT_UINT) {
        // These types are as wide as an address, so retyping the word is enough.
        AddressToWord(r, to);
      } else {
        // The word as unsigned int, then converted as a number: narrower
        // types keep its low bytes, int64 takes it zero-extended.
        AddressToWord(r, VMT_UINT);
        Emit(kOpCvt, r, 0, to);
      }
      return r;
    }
    case ConvKind::kArith: {
      uint8_t r = Gen(k);
      if (e.type.base == Base::kBool) {
        // Compared with zero and not converted as a number, so 0.5 becomes 1. A bool is already 0
        // or 1 and is left alone.
        if (k.type.base != Base::kBool) EmitImm(kOpCalcI + kCalcNe, r, ZeroOf(ValueType(k.type)));
      } else if (VmBase(e.type.base) != VmBase(k.type.base)) {
        Emit(kOpCvt, r, 0, VmBase(e.type.base));
      }
      return r;
    }
  }
  return Gen(k);
}

void CodeGen::AddressToWord(uint8_t r, uint8_t type) {
  // Conversion (0xB8) is defined on numbers only. A number plus an address
  // is the number times the element width plus the address word, typed as
  // the number: with 0 on the left, the word itself.
  EmitImm(kOpLdi, kScratch, ZeroOf(type));
  // The sum lands in the left operand, so it is built in kScratch and moved back. No register is
  // allocated, which is why Need counts none for this conversion.
  Emit(kOpCalc + kCalcAdd, kScratch, r);
  Emit(kOpMov, r, kScratch);
}

// The register is taken after the condition's code, so it is not held while the operands are
// evaluated. Both paths then load the same one.
uint8_t CodeGen::GenLogical(const Expr& e) {
  int no = NewLabel(), end = NewLabel();
  GenCondJump(e, false, no);
  uint8_t r = Alloc();
  EmitImm(kOpLdi, r, IntImm(VMT_INT, 1));
  Jump(kOpJmp, end);
  Bind(no);
  EmitImm(kOpLdi, r, IntImm(VMT_INT, 0));
  Bind(end);
  return r;
}

uint8_t CodeGen::GenCond(const Expr& e, bool want) {
  int other = NewLabel(), end = NewLabel();
  GenCondJump(*e.kids[0], false, other);
  if (!want || e.type.IsVoid()) {
    GenDiscard(*e.kids[1]);
    Jump(kOpJmp, end);
    Bind(other);
    GenDiscard(*e.kids[2]);
    Bind(end);
    return 0;
  }
  // Both branches leave the value in one register: the second moves its
  // result to where the first left its own.
  uint8_t ra = Gen(*e.kids[1]);
  // Released so that the second branch can use it too; at run time just one of the branches is
  // executed.
  Free(ra);
  Jump(kOpJmp, end);
  Bind(other);
  uint8_t rb = Gen(*e.kids[2]);
  if (rb != ra) Emit(kOpMov, ra, rb);
  Free(rb);
  // This must follow the Free of rb: when both branches used the same register, that call has just
  // released it.
  used_[ra] = true;
  Bind(end);
  return ra;
}

// ---- addresses and references ---------------------------------------------------------------

// A pointer operand; with `raw`, an array's address stays typed as the
// array (the element reference made from it is the same).
static bool IsDecayOfCell(const Expr& e) {
  return e.kind == ExprKind::kConvert && e.conv == ConvKind::kArrayDecay &&
         (e.kids[0]->kind == ExprKind::kVar || e.kids[0]->kind == ExprKind::kString);
}

uint8_t CodeGen::GenAddr(const Expr& lv, bool raw) {
  switch (lv.kind) {
    case ExprKind::kVar: {
      uint8_t r = Alloc();
      // 0xB1 gives an array's own value, or a scalar's address typed as an
      // array of its base.
      Emit(kOpAddr, r, 0, 0, VarRef(lv.var));
      // A pointer that the script can see needs the pointer type. With raw the caller dereferences
      // the address at once, so the conversion is left out.
      if (!raw) Emit(kOpCvt, r, 0, static_cast<uint8_t>(kTypePointer | VmBase(lv.type.base)));
      return r;
    }
    case ExprKind::kIndex: {
      const Expr& base = *lv.kids[0];
      const Expr& idx = *lv.kids[1];
      auto genBase = [&]() -> uint8_t {
        // For a[i] on an array variable or a string literal, the conversion to a pointer is
        // skipped and the cell's own value is loaded.
        if (raw && IsDecayOfCell(base)) {
          const Expr& k = *base.kids[0];
          uint8_t r = Alloc();
          Emit(kOpLdv, r, 0, 0, k.kind == ExprKind::kVar ? VarRef(k.var) : StringRef(k.index));
          return r;
        }
        return Gen(base);
      };
      Imm imm;
      uint8_t r;
      if (ImmOf(idx, &imm)) {
        r = genBase();
        // The index is a 32-bit int, so testing the low word is enough; element 0 needs no
        // addition.
        if (imm.lo != 0) EmitImm(kOpCalcI + kCalcAdd, r, imm);
      } else if (IsPlainVar(idx)) {
        r = genBase();
        Emit(kOpCalcV + kCalcAdd, r, 0, 0, VarRef(idx.var));
      } else {
        uint8_t ri;
        // genBase is passed as a function, so the index may be evaluated first if it needs more
        // registers.
        GenPair(Need(base), genBase, ValueType(base.type), Need(idx), [&] { return Gen(idx); }, VMT_INT, &r, &ri);
        Emit(kOpCalc + kCalcAdd, r, ri);
        Free(ri);
      }
      return r;
    }
    case ExprKind::kDeref:
      // The address of *p is the value of p, so &*p reads nothing through the pointer.
      return Gen(*lv.kids[0]);
    default: {
      uint8_t r = Alloc();
      EmitImm(kOpLdi, r, ZeroOf(ValueType(lv.type)));
      return r;
    }
  }
}

// A variable's reference is made directly. For an element or a dereference the address is computed
// first and then turned into a reference in the same register.
uint8_t CodeGen::GenRef(const Expr& lv) {
  if (lv.kind == ExprKind::kVar) {
    uint8_t r = Alloc();
    Emit(kOpRef, r, 0, 0, VarRef(lv.var));
    return r;
  }
  uint8_t r = GenAddr(lv, true);
  Emit(kOpDeref, r);
  return r;
}

// ---- assignment -----------------------------------------------------------------------------

uint8_t CodeGen::GenAssign(const Expr& e, bool want) {
  const Expr& l = *e.kids[0];
  const Expr& r = *e.kids[1];
  const Tok op = static_cast<Tok>(e.op);
  const bool isVar = l.kind == ExprKind::kVar;
  const uint8_t ltype = ValueType(e.type);
  // The type of the hidden cell that would hold the target's address if it is spilled.
  const uint8_t ptype = static_cast<uint8_t>(kTypePointer | VmBase(l.type.base));
  Imm imm;
  const bool isImm = ImmOf(r, &imm);
  if (op == Tok::kAssign) {
    if (isImm) {
      uint8_t ref = GenRef(l);
      EmitImm(kOpStoreI, ref, imm);
      if (!want) {
        Free(ref);
        return 0;
      }
      // The register of the finished store is used again for the assignment's value.
      EmitImm(kOpLdi, ref, imm);
      return ref;
    }
    uint8_t v;
    if (isVar) {
      v = Gen(r);
      Emit(kOpRef, kScratch, 0, 0, VarRef(l.var));
      Emit(kOpStore, kScratch, v);
    } else {
      uint8_t a;
      // The target is held as an address until the value is ready, and only then dereferenced,
      // because a hidden cell keeps plain pointers.
      GenPair(NeedAddr(l), [&] { return GenAddr(l, true); }, ptype, Need(r), [&] { return Gen(r); },
              ValueType(r.type), &a, &v);
      Emit(kOpDeref, a);
      Emit(kOpStore, a, v);
      Free(a);
    }
    if (!want) {
      Free(v);
      return 0;
    }
    return v;
  }
  // Compound: read, convert to the operation's type, compute, store back
  // (the store converts to the target's type).
  const uint8_t ctype = ValueType(e.compType);
  const uint8_t cop = CalcOf(op);
  const bool rVar = IsPlainVar(r);
  uint8_t ref = 0, v = 0, t;
  if (isVar) {
    // The right side runs before x is read, so in x += f() a change that f makes to x is included.
    if (!isImm && !rVar) v = Gen(r);
    t = Alloc();
    Emit(kOpLdv, t, 0, 0, VarRef(l.var));
  } else {
    if (isImm || rVar) {
      ref = GenAddr(l, true);
    } else {
      GenPair(NeedAddr(l), [&] { return GenAddr(l, true); }, ptype, Need(r), [&] { return Gen(r); },
              ValueType(r.type), &ref, &v);
    }
    // One reference serves both the load and the store, so the target of a[i++] += 2 is evaluated
    // once and i advances by one.
    Emit(kOpDeref, ref);
    t = Alloc();
    Emit(kOpLd, t, ref);
  }
  // For a char c in c += 1.5 the copy becomes a double, the sum is made in double, and the store
  // narrows it again.
  if (ctype != ltype) Emit(kOpCvt, t, 0, ctype);
  if (isImm) EmitImm(static_cast<uint8_t>(kOpCalcI + cop), t, imm);
  else if (rVar) Emit(static_cast<uint8_t>(kOpCalcV + cop), t, 0, 0, VarRef(r.var));
  else Emit(static_cast<uint8_t>(kOpCalc + cop), t, v);
  Free(v);
  // A bool target gets 0 or 1: for a true b, b += 2 computes 3 and stores 1.
  if (e.type.base == Base::kBool && !e.type.pointer) EmitImm(kOpCalcI + kCalcNe, t, ZeroOf(ctype));
  if (isVar) {
    Emit(kOpRef, kScratch, 0, 0, VarRef(l.var));
    Emit(kOpStore, kScratch, t);
  } else {
    Emit(kOpStore, ref, t);
    Free(ref);
  }
  if (!want) {
    Free(t);
    return 0;
  }
  bool boolTarget = e.type.base == Base::kBool && !e.type.pointer;
  // The expression's value has the target's type, so the register is narrowed as the store
  // narrowed the cell. A bool result was already made 0 or 1.
  if (ctype != ltype && !boolTarget) Emit(kOpCvt, t, 0, ltype);
  return t;
}

uint8_t CodeGen::GenIncDec(const Expr& e, bool want) {
  const Expr& l = *e.kids[0];
  const bool pre = e.kind == ExprKind::kPreInc || e.kind == ExprKind::kPreDec;
  const bool inc = e.kind == ExprKind::kPreInc || e.kind == ExprKind::kPostInc;
  uint8_t ref = GenRef(l);
  if (e.type.base == Base::kBool && !e.type.pointer) {
    // A bool stays 0 or 1.
    uint8_t t = Alloc();
    Emit(kOpLd, t, ref);
    uint8_t old = 0;
    // The old value is copied before the arithmetic overwrites t.
    if (want && !pre) {
      old = Alloc();
      Emit(kOpMov, old, t);
    }
    EmitImm(static_cast<uint8_t>(kOpCalcI + (inc ? kCalcAdd : kCalcSub)), t, IntImm(VMT_INT, 1));
    // Adding to true gives 2 and subtracting from false gives -1; both become 1.
    EmitImm(kOpCalcI + kCalcNe, t, ZeroOf(VMT_INT));
    Emit(kOpStore, ref, t);
    Free(ref);
    if (!want) {
      Free(t);
      return 0;
    }
    if (pre) return t;
    Free(t);
    return old;
  }
  const uint8_t step = inc ? kOpInc : kOpDec;
  if (!want) {
    Emit(step, ref);
    Free(ref);
    return 0;
  }
  if (pre) {
    // The value is read back after the step, so it is what the cell really holds, and it replaces
    // the reference in its register.
    Emit(step, ref);
    Emit(kOpLd, ref, ref);
    return ref;
  }
  uint8_t t = Alloc();
  // Loaded before the step, since the postfix form yields the old value.
  Emit(kOpLd, t, ref);
  Emit(step, ref);
  Free(ref);
  return t;
}

// ---- calls ----------------------------------------------------------------------------------

void CodeGen::PushArg(const Expr& a) {
  // An immediate or a plain variable is pushed without a register; any other argument uses one and
  // frees it before the next is evaluated.
  Imm imm;
  if (ImmOf(a, &imm)) {
    EmitImm(kOpPushI, 0, imm);
  } else if (IsPlainVar(a)) {
    Emit(kOpPushV, 0, 0, 0, VarRef(a.var));
  } else {
    uint8_t r = Gen(a);
    Emit(kOpPush, r);
    Free(r);
  }
}

uint8_t CodeGen::GenCall(const Expr& e, bool want) {
  // Last argument first, so the first is on top of the value stack.
  for (size_t i = e.kids.size(); i-- > 0;) PushArg(*e.kids[i]);
  if (e.kind == ExprKind::kBuiltin) {
    // Pushed last, so the cell count lies on top of the first argument.
    if (e.builtin->kind == VmCallKind::kCounted) EmitImm(kOpPushI, 0, IntImm(VMT_INT, e.cells));
    Emit(kOpBif, 0, 0, 0, e.builtin->number);
  } else {
    // The operand stays empty until Run knows the callee's entry. The two lists run in parallel,
    // and EndUnit reads them by the same index.
    unitCalls_.push_back(Emit(kOpCall));
    unitCallees_.push_back(e.fn);
  }
  if (!want || e.type.IsVoid()) return 0;
  uint8_t r = Alloc();
  // The result arrives in register 0, which the next call or return may overwrite, so a wanted
  // value is moved to a register of its own.
  Emit(kOpMov, r, 0);
  return r;
}

}  // namespace quill
