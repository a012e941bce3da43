// Value semantics of the script machine: reading a register (plain value,
// reference through an address, index reference to a variable), storing
// through one, and Calc and Assign on registers. The arithmetic of numbers
// itself (conversion, promotion, one operation) is in vm_arith.h, which the
// compiler's constant folding shares.
#include <cmath>
#include <cstring>

#include "script/cvm.h"
#include "script/vm_arith.h"

namespace {

using vmarith::IsFloat;
using vmarith::Truth;

bool IsAddress(uint8_t type) { return (type & kTypeRef) != 0; }

// A plain operand as a 32-bit word for address arithmetic: its value as an
// `int` (addresses as they are).
uint32_t WordOf(const VmValue& v) {
  if (IsAddress(v.type)) return v.u32;
  VmValue c = v;
  VmConvert(&c, VMT_INT);
  return c.u32;
}

// Element width for address arithmetic; non-numeric bases step by bytes.
uint32_t StepOf(uint8_t type) {
  const unsigned w = BaseWidth(type & kTypeBaseMask);
  return w == 0 ? 1 : w;
}

}  // namespace

// ---- reading and storing ----------------------------------------------------------

int CCvm::FindVar(uint32_t ref, Var* out) {
  const uint32_t idx = ref & kVarIndexMask;
  VmFrame* f = &globals_;
  if (ref & kVarLocalBit) {
    if (localDepth_ == 0) return kRunBadVarRef;
    f = &locals_[localDepth_ - 1];
  }
  if (idx >= f->types.size()) return kRunBadVarRef;
  out->type = &f->types[idx];
  out->off = f->offs[idx];
  return 0;
}

int CCvm::ReadCellSlow(const VmValue& r, VmValue* out) {
  const uint8_t t = r.type;
  if ((t & kTypeRef) == kTypeRef) {
    const unsigned base = t & kTypeBaseMask;
    const unsigned w = BaseWidth(base);
    const uint8_t* p = w != 0 ? arena_.AtWithin(r.u32, w, VmOrigin(r)) : nullptr;
    if (p == nullptr) return kRunBadAddress;
    VmValue v{};
    v.type = static_cast<uint8_t>(base);
    std::memcpy(v.raw, p, w);
    *out = v;
    return 0;
  }
  Var var;
  if (const int rc = FindVar(r.u32, &var)) return rc;
  VarValue(var, out);
  return 0;
}

int CCvm::StoreTo(int reg, const VmValue& v) {
  const VmValue* r = RegChecked(static_cast<unsigned>(reg));
  if (r == nullptr) return kRunBadRegister;
  return StoreBack(*r, v);
}

int CCvm::StoreBack(const VmValue& target, const VmValue& v) {
  const uint8_t t = target.type;
  if ((t & kTypeRef) == kTypeRef) {
    const unsigned base = t & kTypeBaseMask;
    const unsigned w = BaseWidth(base);
    uint8_t* p = w != 0 ? arena_.AtWithin(target.u32, w, VmOrigin(target)) : nullptr;
    if (p == nullptr) return kRunBadAddress;
    VmValue c = v;
    VmConvert(&c, static_cast<uint8_t>(base));
    std::memcpy(p, c.raw, w);
    return 0;
  }
  // A plain value names no variable; taking it as one would let a script
  // write any cell it can count to.
  if (t <= 0x2E) return kRunStorePlain;
  Var var;
  if (const int rc = FindVar(target.u32, &var)) return rc;
  uint8_t* payload = arena_.Payload(var.off);
  if (t & kTypePointer) {
    const uint32_t origin = IsAddress(v.type) ? VmOrigin(v) : 0;
    std::memcpy(payload, &v.u32, 4);
    std::memcpy(payload + 4, &origin, 4);
    return 0;
  }
  VmValue c = v;
  VmConvert(&c, static_cast<uint8_t>(*var.type & kTypeBaseMask));
  std::memcpy(payload, c.raw, 8);
  return 0;
}

// ---- Calc and Assign -----------------------------------------------------------

int CCvm::CalcAddress(int op, VmValue* d, const VmValue& l, const VmValue& r) {
  const bool la = IsAddress(l.type);
  const bool ra = IsAddress(r.type);
  const uint32_t e = la && ra ? 1 : StepOf(la ? l.type : r.type);
  const uint32_t lw = WordOf(l);
  const uint32_t rw = WordOf(r);
  VmValue res{};
  int truth = -1;
  switch (op) {
    case kCalcAdd:
      res.type = l.type;
      res.u32 = la ? lw + e * rw : lw * e + rw;
      VmSetOrigin(&res, VmOrigin(la ? l : r));
      break;
    case kCalcSub:
      res.type = la ? l.type : static_cast<uint8_t>(VMT_UINT);
      res.u32 = la ? lw - e * rw : lw - rw;
      if (la && !ra) VmSetOrigin(&res, VmOrigin(l));
      break;
    default:
      truth = Truth(op, lw, rw);
      if (truth < 0) return kCalcBadAddressOp;
      break;
  }
  if (truth >= 0) {
    res.type = VMT_INT;
    res.u32 = static_cast<uint32_t>(truth);
  }
  *d = res;
  return 0;
}

int CCvm::Calc(int op, int d, int s) {
  VmValue* dr = RegChecked(static_cast<unsigned>(d));
  const VmValue* sr = RegChecked(static_cast<unsigned>(s));
  if (dr == nullptr || sr == nullptr) return kRunBadRegister;
  // Two plain ints are most of what compiled expressions compute; the
  // general path below gives the same results.
  if (dr->type == VMT_INT && sr->type == VMT_INT) {
    const uint32_t a = dr->u32, b = sr->u32;
    int64_t res;
    switch (op) {
      case kCalcMul: res = a * b; break;
      case kCalcAdd: res = a + b; break;
      case kCalcSub: res = a - b; break;
      default: res = Truth(op, dr->i32, sr->i32); break;
    }
    if (res >= 0) {
      dr->u64 = static_cast<uint64_t>(res);
      return 0;
    }
  }
  VmValue l, r;
  if (const int rc = ReadValue(d, &l)) return rc;
  if (const int rc = ReadValue(s, &r)) return rc;
  VmValue* dst = Reg(static_cast<unsigned>(d));
  if (IsAddress(l.type) || IsAddress(r.type)) return CalcAddress(op, dst, l, r);
  VmPromote(&l, &r);
  if (const int rc = VmNumOp(op, &l, r, l.type & kTypeBaseMask)) return rc;
  *dst = l;
  return 0;
}

int CCvm::Assign(int d, int s, int op) {
  VmValue v;
  if (const int rc = ReadValue(s, &v)) return rc;
  if (op == kAssignStore) return StoreTo(d, v);
  VmValue cur;
  if (const int rc = ReadValue(d, &cur)) return rc;
  const VmValue target = *Reg(static_cast<unsigned>(d));
  if (IsAddress(cur.type)) {
    if (op != kAssignAdd && op != kAssignSub) return kAssignBadAddressOp;
    const uint32_t step = StepOf(cur.type) * WordOf(v);
    cur.u64 = op == kAssignAdd ? cur.u32 + step : cur.u32 - step;
    cur.u64 &= 0xFFFFFFFFu;
    return StoreBack(target, cur);
  }
  // Assign's operation numbers, mapped onto Calc's.
  static constexpr int kAssignToCalc[kAssignOpCount] = {-1,       kCalcMul, kCalcDiv, kCalcMod, kCalcAdd, kCalcSub,
                                                       kCalcShl, kCalcShr, kCalcAnd, kCalcOr,  kCalcXor};
  static_assert(kAssignMul == 1 && kAssignShl == 6 && kAssignAnd == 8 && kAssignOr == 9 && kAssignXor == 10);
  if (op >= kAssignOpCount) return 0;
  const int cop = kAssignToCalc[op];
  VmPromote(&cur, &v);
  const unsigned base = cur.type & kTypeBaseMask;
  // Operations without meaning for the type leave the target as it is.
  if (base > VMT_DOUBLE && cop != kCalcAnd && cop != kCalcOr && cop != kCalcXor) return 0;
  if (IsFloat(base) && (cop == kCalcMod || cop == kCalcShl || cop == kCalcShr)) return 0;
  if (const int rc = VmNumOp(cop, &cur, v, base)) return rc;
  return StoreBack(target, cur);
}
