// The arithmetic of the script machine's values, with no machine around it:
// conversion between the nine numeric types, promotion of two operands, and
// one Calc operation on two numbers of one base type. The machine's Calc,
// Assign and conversions compute through these, and so does the compiler
// when it folds a constant: a folded constant has the value the machine
// gives the same expression, and what fails on the machine is not folded.
//
// Integer arithmetic is done on unsigned 64-bit words and wraps; a value
// narrower than 8 bytes is always written with the bytes above it cleared,
// so whole-payload tests see only it.
#pragma once

#include <cstdint>

#include "script/vm_format.h"
#include "script/vm_isa.h"
#include "platform/core/sat_int.h"

namespace vmarith {

inline bool IsSigned(unsigned base) {
  return base == VMT_CHAR || base == VMT_SHORT || base == VMT_INT || base == VMT_INT64;
}
inline bool IsFloat(unsigned base) { return base == VMT_FLOAT || base == VMT_DOUBLE; }

// The integer value of a numeric cell of an integer base type, sign- or
// zero-extended from its width.
inline int64_t IntOf(const VmValue& v, unsigned base) {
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
inline void SetInt(VmValue* v, unsigned base, uint64_t x) {
  const unsigned w = BaseWidth(base);
  v->u64 = w == 8 ? x : x & ((uint64_t{1} << (8 * w)) - 1);
}

inline void SetFloat(VmValue* v, unsigned base, double d) {
  v->u64 = 0;
  if (base == VMT_FLOAT) {
    v->f32 = static_cast<float>(d);
  } else {
    v->f64 = d;
  }
}

inline int64_t MinOf(unsigned base) {
  return base == VMT_INT64 ? INT64_MIN : -(int64_t{1} << (8 * BaseWidth(base) - 1));
}

// Comparisons and logic give 0 or 1 (a NaN is unequal to everything, and
// true); -1 when op is neither.
template <class T>
int Truth(int op, T a, T b) {
  switch (op) {
    case kCalcGt: return a > b;
    case kCalcLt: return a < b;
    case kCalcLe: return a <= b;
    case kCalcGe: return a >= b;
    case kCalcEq: return a == b;
    case kCalcNe: return a != b;
    case kCalcLand: return a != 0 && b != 0;
    case kCalcLor: return a != 0 || b != 0;
    default: return -1;
  }
}

}  // namespace vmarith

// Converts in place to base type `base` (0-15): the type byte becomes base
// and the payload is rewritten in the new width with the bytes above it
// cleared. Floating values truncate toward zero, saturating at the 32-bit
// range (64-bit for int64 and unsigned int) before narrower types keep
// their low bytes; a NaN gives 0. An address or a non-numeric type converts
// as its 32-bit word, unsigned; a target above 8 changes only the type byte.
inline void VmConvert(VmValue* v, uint8_t base) {
  using namespace vmarith;
  if (base > VMT_DOUBLE) {
    v->type = base;
    return;
  }
  const unsigned src = v->type;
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
    i = (base == VMT_INT64 || base == VMT_UINT) ? plat::SatInt64(d) : plat::SatInt(d);
  }
  SetInt(v, base, static_cast<uint64_t>(i));
}

// Converts the one of two plain values whose base type number is smaller to
// the other's base type.
inline void VmPromote(VmValue* a, VmValue* b) {
  const unsigned ta = a->type & kTypeBaseMask;
  const unsigned tb = b->type & kTypeBaseMask;
  if (ta < tb) {
    VmConvert(a, static_cast<uint8_t>(tb));
  } else if (tb < ta) {
    VmConvert(b, static_cast<uint8_t>(ta));
  }
}

// One Calc operation on two numeric values of the same base type; the
// result replaces l (comparisons and logic: int 0 or 1). Returns 0, or
// kRunDivide for an integer division or remainder that has no result (by 0,
// or the smallest value by -1). Operations that do not apply to the type
// (remainder and shifts of floats, any op above 17, arithmetic on bases
// 9-15) leave l as it is.
inline int VmNumOp(int op, VmValue* l, const VmValue& r, unsigned base) {
  using namespace vmarith;
  if (op == kCalcAnd || op == kCalcXor || op == kCalcOr) {
    // These combine whole payloads whatever the type.
    l->u64 = op == kCalcAnd ? (l->u64 & r.u64) : op == kCalcXor ? (l->u64 ^ r.u64) : (l->u64 | r.u64);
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
      case kCalcMul: base == VMT_FLOAT ? putf(l->f32 * r.f32) : put(a * b); return 0;
      case kCalcDiv: base == VMT_FLOAT ? putf(l->f32 / r.f32) : put(a / b); return 0;
      case kCalcAdd: base == VMT_FLOAT ? putf(l->f32 + r.f32) : put(a + b); return 0;
      case kCalcSub: base == VMT_FLOAT ? putf(l->f32 - r.f32) : put(a - b); return 0;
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
      case kCalcMul: SetInt(l, base, ua * ub); return 0;
      case kCalcDiv:
      case kCalcMod:
        if (b == 0 || (sgn && b == -1 && a == MinOf(base))) return kRunDivide;
        if (sgn) {
          SetInt(l, base, static_cast<uint64_t>(op == kCalcDiv ? a / b : a % b));
        } else {
          SetInt(l, base, op == kCalcDiv ? ua / ub : ua % ub);
        }
        return 0;
      case kCalcAdd: SetInt(l, base, ua + ub); return 0;
      case kCalcSub: SetInt(l, base, ua - ub); return 0;
      case kCalcShl:
      case kCalcShr: {
        if (base == VMT_INT64) {
          if (ub >= 64) {
            SetInt(l, base, op == kCalcShl ? 0 : (a < 0 ? ~uint64_t{0} : 0));
          } else {
            SetInt(l, base, op == kCalcShl ? ua << ub : static_cast<uint64_t>(a >> ub));
          }
        } else {
          const unsigned n = static_cast<unsigned>(ub & 31);
          // a is sign-extended for signed types, so >> is arithmetic there
          // and logical for the zero-extended unsigned ones.
          SetInt(l, base, op == kCalcShl ? ua << n : static_cast<uint64_t>(a >> n));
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

// Calc on two plain (non-address) values: both promoted, then the
// operation in the promoted type; the result replaces l. 0 or kRunDivide.
inline int VmCalcNumbers(int op, VmValue* l, VmValue r) {
  VmPromote(l, &r);
  return VmNumOp(op, l, r, l->type & kTypeBaseMask);
}
