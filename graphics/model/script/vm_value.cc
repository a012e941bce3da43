// Value semantics of the script machine: reading a register (plain value,
// reference through an address, index reference to a variable), storing
// through one, conversion between the nine numeric types, and the
// arithmetic of Calc and Assign. Integer arithmetic is done on unsigned
// 64-bit words and wraps; a value narrower than 8 bytes is always written
// with the bytes above it cleared, so whole-payload tests see only it.
#include <cmath>
#include <cstring>

#include "graphics/model/script/cvm.h"
#include "platform/core/sat_int.h"

namespace {

bool IsSigned(unsigned base) {
  return base == VMT_CHAR || base == VMT_SHORT || base == VMT_INT || base == VMT_INT64;
}
bool IsFloat(unsigned base) { return base == VMT_FLOAT || base == VMT_DOUBLE; }
bool IsAddress(uint8_t type) { return (type & kTypeRef) != 0; }

// The integer value of a numeric cell of an integer base type, sign- or
// zero-extended from its width.
int64_t IntOf(const VmValue& v, unsigned base) {
  switch (base) {
    case VMT_CHAR: return v.i8;
    case VMT_UCHAR: return v.u8;
    case VMT_SHORT: return v.i16;
    case VMT_USHORT: return v.u16;
    case VMT_INT: return v.i32;
    case VMT_UINT: return v.u32;
    default: return v.i64;
  }
}

// Writes an integer in the width of `base`, clearing the bytes above.
void SetInt(VmValue* v, unsigned base, uint64_t x) {
  const unsigned w = BaseWidth(base);
  v->u64 = w == 8 ? x : x & ((uint64_t{1} << (8 * w)) - 1);
}

void SetFloat(VmValue* v, unsigned base, double d) {
  v->u64 = 0;
  if (base == VMT_FLOAT) {
    v->f32 = static_cast<float>(d);
  } else {
    v->f64 = d;
  }
}

int64_t MinOf(unsigned base) {
  return base == VMT_INT64 ? INT64_MIN : -(int64_t{1} << (8 * BaseWidth(base) - 1));
}

// A plain operand as a 32-bit word for address arithmetic: its value as an
// `int` (addresses as they are).
uint32_t WordOf(const VmValue& v) {
  if (IsAddress(v.type)) return v.u32;
  VmValue c = v;
  CCvm::ConvertValue(&c, VMT_INT);
  return c.u32;
}

// Element width for address arithmetic; non-numeric bases step by bytes.
uint32_t StepOf(uint8_t type) {
  const unsigned w = BaseWidth(type & kTypeBaseMask);
  return w == 0 ? 1 : w;
}

enum CalcOp {
  kMul = 0, kDiv, kMod, kAdd, kSub, kShl, kShr, kGt, kLt, kLe, kGe, kEq, kNe,
  kAnd, kXor, kOr, kLand, kLor,
};

// Comparisons and logic give 0 or 1 (a NaN is unequal to everything, and
// true); -1 when op is neither.
template <class T>
int Truth(int op, T a, T b) {
  switch (op) {
    case kGt: return a > b;
    case kLt: return a < b;
    case kLe: return a <= b;
    case kGe: return a >= b;
    case kEq: return a == b;
    case kNe: return a != b;
    case kLand: return a != 0 && b != 0;
    case kLor: return a != 0 || b != 0;
    default: return -1;
  }
}

// One operation on two numeric values of the same base type; the result
// replaces l. Returns 0, or kRunDivide for an integer division that has no
// result. Operations that do not apply to the type leave l as it is.
int NumOp(int op, VmValue* l, const VmValue& r, unsigned base) {
  if (op == kAnd || op == kXor || op == kOr) {
    // These combine whole payloads whatever the type.
    l->u64 = op == kAnd ? (l->u64 & r.u64) : op == kXor ? (l->u64 ^ r.u64) : (l->u64 | r.u64);
    return 0;
  }
  if (base > VMT_DOUBLE) return 0;  // no numeric meaning: nothing to compute
  int truth;
  if (IsFloat(base)) {
    const double a = base == VMT_FLOAT ? l->f32 : l->f64;
    const double b = base == VMT_FLOAT ? r.f32 : r.f64;
    // Float arithmetic stays in float, as the script language has it.
    const auto put = [&](double x) { SetFloat(l, base, x); };
    const auto putf = [&](float x) { SetFloat(l, base, x); };
    switch (op) {
      case kMul: base == VMT_FLOAT ? putf(l->f32 * r.f32) : put(a * b); return 0;
      case kDiv: base == VMT_FLOAT ? putf(l->f32 / r.f32) : put(a / b); return 0;
      case kAdd: base == VMT_FLOAT ? putf(l->f32 + r.f32) : put(a + b); return 0;
      case kSub: base == VMT_FLOAT ? putf(l->f32 - r.f32) : put(a - b); return 0;
      default: truth = Truth(op, a, b); break;
    }
  } else {
    const bool sgn = IsSigned(base);
    const int64_t a = IntOf(*l, base);
    const int64_t b = IntOf(r, base);
    const uint64_t ua = static_cast<uint64_t>(a);
    const uint64_t ub = static_cast<uint64_t>(b);
    // Signed compares on sign-extended words, unsigned on zero-extended:
    // both fit in the signed 64-bit compare except int64 itself.
    switch (op) {
      case kMul: SetInt(l, base, ua * ub); return 0;
      case kDiv:
      case kMod:
        if (b == 0 || (sgn && b == -1 && a == MinOf(base))) return kRunDivide;
        if (sgn) {
          SetInt(l, base, static_cast<uint64_t>(op == kDiv ? a / b : a % b));
        } else {
          SetInt(l, base, op == kDiv ? ua / ub : ua % ub);
        }
        return 0;
      case kAdd: SetInt(l, base, ua + ub); return 0;
      case kSub: SetInt(l, base, ua - ub); return 0;
      case kShl:
      case kShr: {
        if (base == VMT_INT64) {
          if (ub >= 64) {
            SetInt(l, base, op == kShl ? 0 : (a < 0 ? ~uint64_t{0} : 0));
          } else {
            SetInt(l, base, op == kShl ? ua << ub : static_cast<uint64_t>(a >> ub));
          }
        } else {
          const unsigned n = static_cast<unsigned>(ub & 31);
          // a is sign-extended for signed types, so >> is arithmetic there
          // and logical for the zero-extended unsigned ones.
          SetInt(l, base, op == kShl ? ua << n : static_cast<uint64_t>(a >> n));
        }
        return 0;
      }
      default: truth = Truth(op, a, b); break;
    }
  }
  if (truth < 0) return 0;  // remainder and shifts of floats, unknown ops
  *l = VmValue{};
  l->type = VMT_INT;
  l->u32 = static_cast<uint32_t>(truth);
  return 0;
}

// Converts the narrower of two values to the other's base type.
void Promote(VmValue* a, VmValue* b) {
  const unsigned ta = a->type & kTypeBaseMask;
  const unsigned tb = b->type & kTypeBaseMask;
  if (ta < tb) {
    CCvm::ConvertValue(a, static_cast<uint8_t>(tb));
  } else if (tb < ta) {
    CCvm::ConvertValue(b, static_cast<uint8_t>(ta));
  }
}

}  // namespace

// ---- conversion ----------------------------------------------------------------

void CCvm::ConvertValue(VmValue* v, uint8_t base) {
  if (base > VMT_DOUBLE) {
    v->type = base;
    return;
  }
  const unsigned src = v->type;
  // An address or a non-numeric type converts as its 32-bit word, unsigned.
  const bool numeric = src <= VMT_DOUBLE;
  const unsigned sb = numeric ? src : unsigned{VMT_UINT};
  const uint64_t word = v->u32;
  const bool fromFloat = numeric && IsFloat(sb);
  double d = 0;
  int64_t i = 0;
  if (fromFloat) {
    d = sb == VMT_FLOAT ? v->f32 : v->f64;
  } else {
    i = numeric ? IntOf(*v, sb) : static_cast<int64_t>(word);
  }
  v->type = base;
  if (IsFloat(base)) {
    SetFloat(v, base, fromFloat ? d : static_cast<double>(i));
    if (!fromFloat && base == VMT_FLOAT) v->f32 = static_cast<float>(i);
    return;
  }
  if (fromFloat) {
    // Truncation toward zero, saturating at the 32-bit (or 64-bit) range;
    // narrower types then keep the low bytes. NaN gives 0.
    i = (base == VMT_INT64 || base == VMT_UINT) ? plat::SatInt64(d) : plat::SatInt(d);
  }
  SetInt(v, base, static_cast<uint64_t>(i));
}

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
    ConvertValue(&c, static_cast<uint8_t>(base));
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
  ConvertValue(&c, static_cast<uint8_t>(*var.type & kTypeBaseMask));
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
    case kAdd:
      res.type = l.type;
      res.u32 = la ? lw + e * rw : lw * e + rw;
      VmSetOrigin(&res, VmOrigin(la ? l : r));
      break;
    case kSub:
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
      case kMul: res = a * b; break;
      case kAdd: res = a + b; break;
      case kSub: res = a - b; break;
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
  Promote(&l, &r);
  if (const int rc = NumOp(op, &l, r, l.type & kTypeBaseMask)) return rc;
  *dst = l;
  return 0;
}

int CCvm::Assign(int d, int s, int op) {
  VmValue v;
  if (const int rc = ReadValue(s, &v)) return rc;
  if (op == 0) return StoreTo(d, v);
  VmValue cur;
  if (const int rc = ReadValue(d, &cur)) return rc;
  const VmValue target = *Reg(static_cast<unsigned>(d));
  if (IsAddress(cur.type)) {
    if (op != 4 && op != 5) return kAssignBadAddressOp;
    const uint32_t step = StepOf(cur.type) * WordOf(v);
    cur.u64 = op == 4 ? cur.u32 + step : cur.u32 - step;
    cur.u64 &= 0xFFFFFFFFu;
    return StoreBack(target, cur);
  }
  // Assign's operation numbers, mapped onto Calc's.
  static constexpr int kAssignToCalc[11] = {-1, kMul, kDiv, kMod, kAdd, kSub, kShl, kShr, kAnd, kOr, kXor};
  if (op > 10) return 0;
  const int cop = kAssignToCalc[op];
  Promote(&cur, &v);
  const unsigned base = cur.type & kTypeBaseMask;
  // Operations without meaning for the type leave the target as it is.
  if (base > VMT_DOUBLE && cop != kAnd && cop != kOr && cop != kXor) return 0;
  if (IsFloat(base) && (cop == kMod || cop == kShl || cop == kShr)) return 0;
  if (const int rc = NumOp(cop, &cur, v, base)) return rc;
  return StoreBack(target, cur);
}
