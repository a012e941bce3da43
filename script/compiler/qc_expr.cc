// Expressions: parsing by precedence, typing, and the explicit conversions.
#include <algorithm>
#include <cmath>

#include "script/compiler/qc_parser.h"
#include "script/vm_arith.h"

namespace quill {

namespace {

// Starts a node with kind, type and source line; the caller then fills in what its kind needs.
// Leaves such as constants, variables and error nodes are returned as they are. A node that owns
// kids goes through Parser::Finish once they are pushed, because its depth is taken from theirs.
ExprPtr NewExpr(ExprKind k, const Type& t, uint32_t line) {
  auto e = std::make_unique<Expr>();
  e->kind = k;
  e->type = t;
  e->line = line;
  return e;
}

// Wraps v to the value range of an integer base type.
int64_t WrapTo(Base b, int64_t v) {
  switch (b) {
    case Base::kBool: return v != 0;
    case Base::kChar: return static_cast<int8_t>(v);
    case Base::kUChar: return static_cast<uint8_t>(v);
    case Base::kShort: return static_cast<int16_t>(v);
    case Base::kUShort: return static_cast<uint16_t>(v);
    case Base::kInt: return static_cast<int32_t>(v);
    case Base::kUInt: return static_cast<uint32_t>(v);
    default: return v;
  }
}

// A constant of an integer type as the machine's cell of that type.
VmValue IntCell(Base b, int64_t v) {
  VmValue c{};
  c.type = VmBase(b);
  // The signed value goes in as its 64-bit pattern, so v must already fit b. The constants that
  // reach this point have passed through WrapTo or ConvertCell.
  vmarith::SetInt(&c, c.type, static_cast<uint64_t>(v));
  return c;
}

// A floating constant as the machine's cell of its type (float or double).
VmValue FloatCell(Base b, double v) {
  VmValue c{};
  c.type = VmBase(b);
  vmarith::SetFloat(&c, c.type, v);
  return c;
}

// A numeric cell converted to an integer type, as the machine converts it
// (to bool: 0 or 1, as the comparison with zero the compiler emits).
int64_t ConvertCell(VmValue c, Base to) {
  // Truth is a comparison with a zero of the cell's own type, not an integer conversion: 0.5
  // differs from 0 and gives 1, where an integer conversion would drop the fraction. The
  // comparison leaves its 0 or 1 in u32, so the result is read from there.
  if (to == Base::kBool) {
    VmValue zero{};
    zero.type = c.type;
    VmNumOp(kCalcNe, &c, zero, c.type);
    return c.u32;
  }
  VmConvert(&c, VmBase(to));
  return vmarith::IntOf(c, c.type);
}

// Integer types narrower than int, and bool, are widened to int before arithmetic; the other bases
// pass through unchanged.
Base PromotedBase(Base b) {
  switch (b) {
    case Base::kBool: case Base::kChar: case Base::kUChar: case Base::kShort: case Base::kUShort: return Base::kInt;
    default: return b;
  }
}

// C's usual arithmetic conversions, with int64 the only 64-bit integer.
Base CommonBase(Base a, Base b) {
  // Both sides are promoted first, then the tests run from the strongest type down, so their order
  // is the ranking. Char with char gives int, int with unsigned gives unsigned, unsigned with
  // int64 gives int64, and int64 with float gives float.
  a = PromotedBase(a);
  b = PromotedBase(b);
  if (a == Base::kDouble || b == Base::kDouble) return Base::kDouble;
  if (a == Base::kFloat || b == Base::kFloat) return Base::kFloat;
  if (a == Base::kInt64 || b == Base::kInt64) return Base::kInt64;
  if (a == Base::kUInt || b == Base::kUInt) return Base::kUInt;
  return Base::kInt;
}

// Pointers of these bases may be mixed: void* takes any, and char and
// unsigned char are both bytes.
bool PointeesCompatible(Base to, Base from) {
  if (to == from || to == Base::kVoid || from == Base::kVoid) return true;
  auto byte = [](Base b) { return b == Base::kChar || b == Base::kUChar; };
  if (byte(to) && byte(from)) return true;
  // Int and bool pointees may be mixed as well. Other pairs, such as int and unsigned or int and
  // float, need an explicit cast.
  auto word = [](Base b) { return b == Base::kInt || b == Base::kBool; };
  return word(to) && word(from);
}

// Binding strength of a binary operator, 1 loosest to 10 tightest. ParseBinary has the same 10 as
// its upper bound, so a new level must change both. The 0 for other tokens matches no level and so
// ends the operator loops; assignment, ?: and the comma have their own parse methods.
int Precedence(Tok t) {
  switch (t) {
    case Tok::kOrOr: return 1;
    case Tok::kAndAnd: return 2;
    case Tok::kOr: return 3;
    case Tok::kXor: return 4;
    case Tok::kAnd: return 5;
    case Tok::kEq: case Tok::kNe: return 6;
    case Tok::kLt: case Tok::kLe: case Tok::kGt: case Tok::kGe: return 7;
    case Tok::kShl: case Tok::kShr: return 8;
    case Tok::kPlus: case Tok::kMinus: return 9;
    case Tok::kStar: case Tok::kSlash: case Tok::kPercent: return 10;
    default: return 0;
  }
}

// The type of a built-in's parameter or result (a machine type byte).
Type BuiltinType(uint8_t code) {
  // The order of this table is the numbering of the machine's base codes, so it must not be
  // rearranged: index 4 is int, index 6 is float. The index is clamped to 8, the last entry, so a
  // larger code cannot read past the end. The pointer flag is a separate bit and is applied
  // afterwards.
  static const Base kBases[] = {Base::kChar, Base::kUChar, Base::kShort, Base::kUShort, Base::kInt,
                                Base::kUInt, Base::kFloat, Base::kInt64, Base::kDouble};
  Type t = Type::Of(kBases[std::min<unsigned>(code & kTypeBaseMask, 8)]);
  t.pointer = (code & kTypePointer) != 0;
  return t;
}

// A range test on the enum: it holds as long as the assignment tokens stay contiguous in Tok, from
// kAssign to kOrAssign.
bool IsAssignOp(Tok t) { return t >= Tok::kAssign && t <= Tok::kOrAssign; }

// The binary operator of a compound assignment.
Tok CompoundOp(Tok t) {
  switch (t) {
    case Tok::kMulAssign: return Tok::kStar;
    case Tok::kDivAssign: return Tok::kSlash;
    case Tok::kModAssign: return Tok::kPercent;
    case Tok::kAddAssign: return Tok::kPlus;
    case Tok::kSubAssign: return Tok::kMinus;
    case Tok::kShlAssign: return Tok::kShl;
    case Tok::kShrAssign: return Tok::kShr;
    case Tok::kAndAssign: return Tok::kAnd;
    case Tok::kXorAssign: return Tok::kXor;
    case Tok::kOrAssign: return Tok::kOr;
    default: return Tok::kAssign;
  }
}

}  // namespace

// ---- node building -------------------------------------------------------------------

ExprPtr Parser::Finish(ExprPtr e) {
  // A node is one deeper than its deepest kid, so the kids must be finished and attached before
  // this runs. A chain like a + b + c + d nests to the left in ParseBinary's loop without deeper
  // parser recursion, yet yields a tree that recursive walks such as EvalConst must descend. The
  // limit therefore applies to the tree itself.
  uint32_t d = 0;
  for (auto& k : e->kids) d = std::max(d, k->depth);
  e->depth = d + 1;
  if (e->depth > kMaxExprDepth) diags_.Fatal(e->line, Err::kTooDeep, "表达式");
  return e;
}

// Stands in for an expression that has already been reported. The builders test for the error type
// and pass it on without another message, so one mistake does not set off a row of them. Report
// first, then return this.
ExprPtr Parser::MakeError(uint32_t line) { return NewExpr(ExprKind::kIntConst, Type::Error(), line); }

// The value is wrapped here, so a constant node's ival fits its type from the start: 300 as
// unsigned char is stored as 44, and 4294967295 as int is stored as -1.
ExprPtr Parser::MakeIntConst(int64_t v, Base b, uint32_t line) {
  auto e = NewExpr(ExprKind::kIntConst, Type::Of(b), line);
  e->ival = WrapTo(b, v);
  return e;
}

// Puts a conversion node on top of e and takes ownership of it. Const is dropped because the
// result is a new value and not the object it was read from. No check is made here: the caller
// must have established that conv suits both types.
ExprPtr Parser::Convert(ExprPtr e, const Type& to, ConvKind conv, bool explicitCast) {
  uint32_t line = e->line;
  auto c = NewExpr(ExprKind::kConvert, to, line);
  c->type.isConst = false;
  c->conv = conv;
  c->explicitCast = explicitCast;
  c->kids.push_back(std::move(e));
  return Finish(std::move(c));
}

// Returns e itself if it already has the wanted base, so repeated calls add no nodes. Anything
// else except an error gets wrapped, which is why callers check that e is arithmetic beforehand.
ExprPtr Parser::ConvertArith(ExprPtr e, Base to) {
  if (e->type.IsError() || (e->type.IsArithmetic() && e->type.base == to)) return e;
  return Convert(std::move(e), Type::Of(to), ConvKind::kArith);
}

// Turns an operand into something usable as a value: void is reported and an array becomes a
// pointer to its first element. Places that need the array itself, such as sizeof, & and the left
// side of an assignment, must look at the type before calling this.
ExprPtr Parser::Value(ExprPtr e) {
  if (e->type.IsError()) return e;
  if (e->type.IsVoid()) {
    diags_.Report(e->line, Err::kVoidValue, "");
    return MakeError(e->line);
  }
  if (e->type.array) {
    Type p = Type::PointerTo(e->type.base);
    // Const on an array belongs to its elements, so it moves to the pointee. Without this, a const
    // array could be written through the decayed pointer.
    p.constPointee = e->type.isConst;
    return Convert(std::move(e), p, ConvKind::kArrayDecay);
  }
  return e;
}

// Applied to the operand of unary -, + and ~, so that negating a char yields an int.
// Non-arithmetic operands come back unchanged.
ExprPtr Parser::Promote(ExprPtr e) {
  if (!e->type.IsArithmetic()) return e;
  // Read the type before the operand is handed over: the order in which
  // the arguments are evaluated is unspecified.
  const Base to = PromotedBase(e->type.base);
  return ConvertArith(std::move(e), to);
}

// A null constant is an integer expression that folds to 0, not just the literal: 1 - 1 qualifies
// as well. A variable that happens to hold 0 does not, because EvalConst gives kNotConst for it.
bool Parser::IsNullConst(const Expr& e) const {
  int64_t v = 0;
  return e.type.IsInteger() && EvalConst(e, &v) == ConstStatus::kOk && v == 0;
}

// The implicit conversion for assignments and arguments; e should have gone through Value already,
// so that arrays have decayed. The result is e itself where no conversion is needed, a conversion
// node, or an error node after a report. Passing 3 for a float adds an arithmetic conversion,
// passing 0 for a pointer a null conversion, and passing 5 for a pointer is a mismatch.
ExprPtr Parser::ConvertAssign(ExprPtr e, const Type& to) {
  if (e->type.IsError() || to.IsError()) return e;
  uint32_t line = e->line;
  if (to.IsArithmetic()) {
    if (to.base == Base::kBool && e->type.IsPointer()) {
      // A pointer is true when it is not null.
      return ConvertArith(MakeBinary(static_cast<uint8_t>(Tok::kNe), std::move(e),
                                     MakeIntConst(0, Base::kInt, line), line),
                          Base::kBool);
    }
    if (e->type.IsArithmetic()) return ConvertArith(std::move(e), to.base);
  } else if (to.IsPointer()) {
    if (e->type.IsPointer() && PointeesCompatible(to.base, e->type.base)) {
      if (e->type.base == to.base) return e;
      Type t = to;
      t.isConst = false;
      return Convert(std::move(e), t, ConvKind::kPointer);
    }
    // Integers reach a pointer implicitly by this path alone, and they must be constant zero.
    // Other integers need a cast, which MakeCast turns into kIntToPointer.
    if (IsNullConst(*e)) {
      Type t = to;
      t.isConst = false;
      return Convert(std::move(e), t, ConvKind::kNullPointer);
    }
  }
  diags_.Report(line, Err::kTypeMismatch, TypeName(e->type) + " -> " + TypeName(to));
  return MakeError(line);
}

// Brings a truth value to type int, where nonzero means true, so that the logical operators, ! and
// ?: all test the same kind of cell. Int passes through, bool, unsigned and the narrow types are
// converted, and the rest become a comparison with zero. Converting 0.5 straight to int would lose
// the fraction and make it false; 0.5 != 0 keeps it true.
ExprPtr Parser::Condition(ExprPtr e) {
  if (e->type.IsError()) return e;
  uint32_t line = e->line;
  if (!e->type.IsScalar()) {
    diags_.Report(line, Err::kNeedScalar, TypeName(e->type));
    return MakeError(line);
  }
  Base b = e->type.base;
  if (e->type.IsArithmetic() && (b == Base::kInt || b == Base::kUInt || b == Base::kBool)) {
    return b == Base::kInt ? std::move(e) : ConvertArith(std::move(e), Base::kInt);
  }
  if (e->type.IsArithmetic() && PromotedBase(b) == Base::kInt) return ConvertArith(std::move(e), Base::kInt);
  // int64, floating values and pointers compare against zero.
  return MakeBinary(static_cast<uint8_t>(Tok::kNe), std::move(e), MakeIntConst(0, Base::kInt, line), line);
}

// Shared by assignment and both forms of ++ and --. The order of the tests picks the message: not
// an lvalue, then an array, then const. An operand of error type gives false without a report,
// since its cause was reported earlier. Callers must pass the operand before Value, otherwise an
// array would arrive as a decayed pointer.
bool Parser::CheckModifiable(const Expr& e, uint32_t line) {
  if (e.type.IsError()) return false;
  if (!e.lvalue) {
    diags_.Report(line, Err::kNotLvalue, "");
    return false;
  }
  if (e.type.array) {
    diags_.Report(line, Err::kAssignArray, "");
    return false;
  }
  if (e.type.isConst) {
    // The name is known when the target is a plain variable. A target reached through * or [] has
    // no variable attached and is reported with an empty name.
    diags_.Report(line, Err::kAssignConst, e.var != nullptr ? e.var->name : "");
    return false;
  }
  return true;
}

// Types a binary operator and inserts the operand conversions, so later stages find both kids
// ready for the computation. Logical operators, pointer operands and plain arithmetic are settled
// in that order. The operands are consumed even on failure.
ExprPtr Parser::MakeBinary(uint8_t opv, ExprPtr l, ExprPtr r, uint32_t line) {
  Tok op = static_cast<Tok>(opv);
  l = Value(std::move(l));
  r = Value(std::move(r));
  if (l->type.IsError() || r->type.IsError()) return MakeError(line);
  auto bad = [&]() -> ExprPtr {
    diags_.Report(line, Err::kBadOperands, TypeName(l->type) + ", " + TypeName(r->type));
    return MakeError(line);
  };
  // A node carries two types: t is the type of the result, comp the type the operation works in.
  // For int64 a < b, t is int and comp is int64. The lambda moves l and r as they are when it is
  // called, so conversions must be assigned back to them first, and neither may be used
  // afterwards.
  auto node = [&](const Type& t, const Type& comp) {
    auto e = NewExpr(ExprKind::kBinary, t, line);
    e->op = opv;
    e->compType = comp;
    e->kids.push_back(std::move(l));
    e->kids.push_back(std::move(r));
    return Finish(std::move(e));
  };
  // Copies, because l and r are replaced or moved from below while their original types are still
  // needed for the decisions.
  const Type lt = l->type, rt = r->type;
  Type intT = Type::Of(Base::kInt);
  if (op == Tok::kAndAnd || op == Tok::kOrOr) {
    auto e = NewExpr(ExprKind::kLogical, intT, line);
    e->op = opv;
    e->kids.push_back(Condition(std::move(l)));
    e->kids.push_back(Condition(std::move(r)));
    return Finish(std::move(e));
  }
  if (lt.IsPointer() || rt.IsPointer()) {
    switch (op) {
      case Tok::kPlus:
      case Tok::kMinus: {
        if (lt.IsPointer() && rt.IsPointer()) {
          // Pointer difference needs identical pointee types, stricter than comparison, since the
          // distance is counted in elements of one size. Void has no size to count in.
          if (op != Tok::kMinus || lt.base != rt.base || lt.base == Base::kVoid) return bad();
          Type comp = lt;
          return node(intT, comp);  // element count
        }
        if (lt.IsPointer() && !rt.IsInteger()) return bad();
        // An integer may stand on the left of +, but 2 - p has no meaning. In 2 + p the operands
        // keep their written order, so the pointer is then the second kid and users of the node
        // must look at the kids' types.
        if (rt.IsPointer() && (op == Tok::kMinus || !lt.IsInteger())) return bad();
        Type pt = lt.IsPointer() ? lt : rt;
        if (pt.base == Base::kVoid) return bad();
        if (lt.IsPointer()) r = ConvertArith(std::move(r), Base::kInt);
        else l = ConvertArith(std::move(l), Base::kInt);
        pt.isConst = false;
        return node(pt, pt);
      }
      case Tok::kEq: case Tok::kNe: case Tok::kLt: case Tok::kLe: case Tok::kGt: case Tok::kGe: {
        Type pt = lt.IsPointer() ? lt : rt;
        pt.isConst = false;
        if (lt.IsPointer() && rt.IsPointer()) {
          if (!PointeesCompatible(lt.base, rt.base)) return bad();
          // The right side takes the left side's pointer type, so both operands and compType
          // agree.
          if (rt.base != lt.base) r = Convert(std::move(r), lt, ConvKind::kPointer);
        } else if (lt.IsPointer()) {
          // A pointer may be compared with an integer if that integer is constant zero, which then
          // becomes a null of the pointer's type.
          if (!IsNullConst(*r)) return bad();
          r = Convert(std::move(r), pt, ConvKind::kNullPointer);
        } else {
          if (!IsNullConst(*l)) return bad();
          l = Convert(std::move(l), pt, ConvKind::kNullPointer);
        }
        return node(intT, pt);
      }
      default:
        return bad();
    }
  }
  if (!lt.IsArithmetic() || !rt.IsArithmetic()) return bad();
  bool needInt = op == Tok::kPercent || op == Tok::kShl || op == Tok::kShr || op == Tok::kAnd || op == Tok::kOr ||
                 op == Tok::kXor;
  // These operators work on integers alone. The type named in the report is the left one if that
  // is at fault, otherwise the right.
  if (needInt && (!lt.IsInteger() || !rt.IsInteger())) {
    diags_.Report(line, Err::kNeedInteger, TypeName(lt.IsInteger() ? rt : lt));
    return MakeError(line);
  }
  // Shifts do not balance their operands: the promoted left type decides, and the count is
  // converted to it. An int shifted by an int64 stays int, where CommonBase would have made it
  // int64.
  Base common = (op == Tok::kShl || op == Tok::kShr) ? PromotedBase(lt.base) : CommonBase(lt.base, rt.base);
  l = ConvertArith(std::move(l), common);
  r = ConvertArith(std::move(r), common);
  Type ct = Type::Of(common);
  bool compare = op == Tok::kEq || op == Tok::kNe || op == Tok::kLt || op == Tok::kLe || op == Tok::kGt ||
                 op == Tok::kGe;
  return node(compare ? intT : ct, ct);
}

// Builds plain and compound assignment. The left side is not passed through Value, so
// CheckModifiable can still see that it is an array. The right side is converted here; the node's
// type is that of the target.
ExprPtr Parser::MakeAssign(uint8_t opv, ExprPtr l, ExprPtr r, uint32_t line) {
  Tok op = static_cast<Tok>(opv);
  r = Value(std::move(r));
  if (l->type.IsError() || r->type.IsError()) return MakeError(line);
  if (!CheckModifiable(*l, line)) return MakeError(line);
  Type lt = l->type;
  lt.isConst = false;
  // For plain and pointer assignment the computation type equals the target type; the arithmetic
  // compound case replaces it below.
  Type comp = lt;
  if (op == Tok::kAssign) {
    r = ConvertAssign(std::move(r), lt);
  } else if (lt.IsPointer()) {
    if ((op != Tok::kAddAssign && op != Tok::kSubAssign) || !r->type.IsInteger() || lt.base == Base::kVoid) {
      diags_.Report(line, Err::kBadOperands, TypeName(lt) + ", " + TypeName(r->type));
      return MakeError(line);
    }
    // The step of a pointer += or -= is an int element count, as in MakeBinary.
    r = ConvertArith(std::move(r), Base::kInt);
  } else {
    Tok bop = CompoundOp(op);
    if (!r->type.IsArithmetic()) {
      diags_.Report(line, Err::kBadOperands, TypeName(lt) + ", " + TypeName(r->type));
      return MakeError(line);
    }
    bool needInt = bop == Tok::kPercent || bop == Tok::kShl || bop == Tok::kShr || bop == Tok::kAnd ||
                   bop == Tok::kOr || bop == Tok::kXor;
    if (needInt && (!lt.IsInteger() || !r->type.IsInteger())) {
      diags_.Report(line, Err::kNeedInteger, TypeName(lt.IsInteger() ? r->type : lt));
      return MakeError(line);
    }
    // The right side goes to the common type, not to the target's. With a char c, c += 1000 is
    // computed in int: compType is int while the node's type stays char. No conversion node marks
    // the way back to char, so the difference between the two types is what tells of it.
    Base common = (bop == Tok::kShl || bop == Tok::kShr) ? PromotedBase(lt.base) : CommonBase(lt.base, r->type.base);
    comp = Type::Of(common);
    r = ConvertArith(std::move(r), common);
  }
  if (r->type.IsError()) return MakeError(line);
  auto e = NewExpr(ExprKind::kAssign, lt, line);
  e->op = opv;
  e->compType = comp;
  e->kids.push_back(std::move(l));
  e->kids.push_back(std::move(r));
  return Finish(std::move(e));
}

// Applies a prefix operator to an operand already parsed. The operand is passed in before Value,
// because &, ++ and -- need the object itself; the other cases call Value themselves.
ExprPtr Parser::MakeUnary(uint8_t opv, ExprPtr e, uint32_t line) {
  Tok op = static_cast<Tok>(opv);
  if (e->type.IsError()) return e;
  switch (op) {
    case Tok::kAnd: {  // address of
      if (!e->lvalue) {
        diags_.Report(line, Err::kBadAddress, "");
        return MakeError(line);
      }
      // A Type has a single pointer level, so the address of a pointer variable has no type that
      // could describe it.
      if (e->type.IsPointer()) {
        diags_.Report(line, Err::kPointerToPointer, "&");
        return MakeError(line);
      }
      // The address of an array is the address of its first element.
      Type t = Type::PointerTo(e->type.base);
      t.constPointee = e->type.isConst;
      auto a = NewExpr(ExprKind::kAddrOf, t, line);
      a->kids.push_back(std::move(e));
      return Finish(std::move(a));
    }
    case Tok::kStar: {
      e = Value(std::move(e));
      if (e->type.IsError()) return e;
      if (!e->type.IsPointer() || e->type.base == Base::kVoid) {
        diags_.Report(line, Err::kNeedPointer, TypeName(e->type));
        return MakeError(line);
      }
      Type t = Type::Of(e->type.base);
      // Const on the pointee becomes const on the object reached, which is what makes
      // CheckModifiable refuse a write through a pointer to const.
      t.isConst = e->type.constPointee;
      auto d = NewExpr(ExprKind::kDeref, t, line);
      d->lvalue = true;
      d->kids.push_back(std::move(e));
      return Finish(std::move(d));
    }
    case Tok::kInc:
    case Tok::kDec: {
      if (!CheckModifiable(*e, line)) return MakeError(line);
      // A void pointer cannot be stepped, as its elements have no size.
      if (!e->type.IsScalar() || (e->type.IsPointer() && e->type.base == Base::kVoid)) {
        diags_.Report(line, Err::kNeedScalar, TypeName(e->type));
        return MakeError(line);
      }
      Type t = e->type;
      t.isConst = false;
      auto n = NewExpr(op == Tok::kInc ? ExprKind::kPreInc : ExprKind::kPreDec, t, line);
      n->kids.push_back(std::move(e));
      return Finish(std::move(n));
    }
    case Tok::kNot: {
      e = Value(std::move(e));
      auto n = NewExpr(ExprKind::kUnary, Type::Of(Base::kInt), line);
      n->op = opv;
      // Condition lets an error through unchanged, so one test after it covers a failure in Value
      // as well.
      n->kids.push_back(Condition(std::move(e)));
      if (n->kids[0]->type.IsError()) return MakeError(line);
      return Finish(std::move(n));
    }
    default: {  // - + ~
      e = Value(std::move(e));
      if (e->type.IsError()) return e;
      if (op == Tok::kTilde ? !e->type.IsInteger() : !e->type.IsArithmetic()) {
        diags_.Report(line, op == Tok::kTilde ? Err::kNeedInteger : Err::kBadOperands, TypeName(e->type));
        return MakeError(line);
      }
      // Promotion must come before the node is created, because the node takes its type from the
      // promoted operand.
      e = Promote(std::move(e));
      auto n = NewExpr(ExprKind::kUnary, e->type, line);
      n->op = opv;
      n->kids.push_back(std::move(e));
      return Finish(std::move(n));
    }
  }
}

// Explicit conversions accept more than ConvertAssign does: pointers of unrelated bases, and
// integers to and from pointers. A floating value still cannot become a pointer. A cast to the
// type the operand already has gets its node too, marked explicitCast.
ExprPtr Parser::MakeCast(const Type& to, ExprPtr e, uint32_t line) {
  // Void is handled before Value, which would report an operand that is itself void, as in
  // (void)f() with a void f. The operand is kept as a kid so that its effects remain.
  if (to.IsVoid()) {
    if (e->type.IsError()) return e;
    return Convert(std::move(e), to, ConvKind::kToVoid, true);
  }
  e = Value(std::move(e));
  if (e->type.IsError()) return e;
  Type t = to;
  t.isConst = false;
  if (to.IsArithmetic() && e->type.IsArithmetic()) return Convert(std::move(e), t, ConvKind::kArith, true);
  if (to.IsPointer() && e->type.IsPointer()) return Convert(std::move(e), t, ConvKind::kPointer, true);
  if (to.IsPointer() && e->type.IsInteger()) return Convert(std::move(e), t, ConvKind::kIntToPointer, true);
  if (to.IsInteger() && e->type.IsPointer()) return Convert(std::move(e), t, ConvKind::kPointerToInt, true);
  diags_.Report(line, Err::kTypeMismatch, TypeName(e->type) + " -> " + TypeName(to));
  return MakeError(line);
}

// ---- parsing -------------------------------------------------------------------------

ExprPtr Parser::ParseExpr() {
  // Parses a full expression, including the comma operator. The left side may be void or an array,
  // since its value is dropped. After an error the loop goes on, so the rest of the list is still
  // consumed.
  ExprPtr e = ParseAssign();
  while (At(Tok::kComma)) {
    uint32_t line = Cur().line;
    ++pos_;
    ExprPtr r = ParseAssign();
    if (e->type.IsError() || r->type.IsError()) {
      e = MakeError(line);
      continue;
    }
    // Array decay is done here by hand rather than for all types, because Value would report a
    // void right side, and a comma expression may be void.
    if (r->type.array) r = Value(std::move(r));
    auto c = NewExpr(ExprKind::kComma, r->type, line);
    c->kids.push_back(std::move(e));
    c->kids.push_back(std::move(r));
    e = Finish(std::move(c));
  }
  return e;
}

ExprPtr Parser::ParseAssign() {
  Depth depth(*this);
  ExprPtr l = ParseCond();
  if (!IsAssignOp(Cur().kind)) return l;
  Tok op = Cur().kind;
  uint32_t line = Cur().line;
  ++pos_;
  // Recursion on the right side makes assignment group to the right: a = b = 3 stores the result
  // of b = 3 in a. The left side is parsed without regard to whether it can be assigned to;
  // MakeAssign settles that.
  ExprPtr r = ParseAssign();
  return MakeAssign(static_cast<uint8_t>(op), std::move(l), std::move(r), line);
}

ExprPtr Parser::ParseCond() {
  ExprPtr c = ParseBinary(1);
  if (!At(Tok::kQuestion)) return c;
  uint32_t line = Cur().line;
  ++pos_;
  Depth depth(*this);
  // Between ? and : a full expression is allowed, comma included. The last arm goes back to
  // ParseCond, so a ? b : c ? d : e groups as a ? b : (c ? d : e).
  ExprPtr a = ParseExpr();
  Expect(Tok::kColon);
  ExprPtr b = ParseCond();
  c = Condition(Value(std::move(c)));
  // Void arms bypass Value, which would report them; two void arms are valid and make the whole
  // expression void.
  if (!a->type.IsVoid()) a = Value(std::move(a));
  if (!b->type.IsVoid()) b = Value(std::move(b));
  if (c->type.IsError() || a->type.IsError() || b->type.IsError()) return MakeError(line);
  Type t;
  if (a->type.IsArithmetic() && b->type.IsArithmetic()) {
    // Both arms get one type whichever is taken, so c ? 2 : 3.0 has type double and its first arm
    // is converted.
    Base common = CommonBase(a->type.base, b->type.base);
    a = ConvertArith(std::move(a), common);
    b = ConvertArith(std::move(b), common);
    t = Type::Of(common);
  } else if (a->type.IsVoid() && b->type.IsVoid()) {
    t = a->type;
  } else if (a->type.IsPointer() && b->type.IsPointer() && a->type.base == b->type.base) {
    t = a->type;
  } else if (a->type.IsPointer() && IsNullConst(*b)) {
    t = a->type;
    b = Convert(std::move(b), t, ConvKind::kNullPointer);
  } else if (b->type.IsPointer() && IsNullConst(*a)) {
    t = b->type;
    a = Convert(std::move(a), t, ConvKind::kNullPointer);
  } else {
    diags_.Report(line, Err::kTypeMismatch, TypeName(a->type) + " : " + TypeName(b->type));
    return MakeError(line);
  }
  t.isConst = false;
  auto e = NewExpr(ExprKind::kCond, t, line);
  e->kids.push_back(std::move(c));
  e->kids.push_back(std::move(a));
  e->kids.push_back(std::move(b));
  return Finish(std::move(e));
}

// Each call handles one precedence level and asks the next tighter one for its operands, down to
// ParseUnary past level 10. The loop joins operators of equal level to the left: 8 - 4 - 2 becomes
// (8 - 4) - 2, which is 2. Parsing the right operand at prec + 1 is what stops it from swallowing
// the second minus.
ExprPtr Parser::ParseBinary(int prec) {
  if (prec > 10) return ParseUnary();
  ExprPtr l = ParseBinary(prec + 1);
  while (Precedence(Cur().kind) == prec) {
    Tok op = Cur().kind;
    uint32_t line = Cur().line;
    ++pos_;
    ExprPtr r = ParseBinary(prec + 1);
    l = MakeBinary(static_cast<uint8_t>(op), std::move(l), std::move(r), line);
  }
  return l;
}

ExprPtr Parser::ParseUnary() {
  uint32_t line = Cur().line;
  Tok t = Cur().kind;
  switch (t) {
    case Tok::kMinus: case Tok::kPlus: case Tok::kNot: case Tok::kTilde: case Tok::kAnd: case Tok::kStar:
    case Tok::kInc: case Tok::kDec: {
      Depth depth(*this);
      ++pos_;
      ExprPtr e = ParseUnary();
      return MakeUnary(static_cast<uint8_t>(t), std::move(e), line);
    }
    case Tok::kSizeof: {
      Depth depth(*this);
      ++pos_;
      Type st;
      // A parenthesis after sizeof may hold a type or an expression. The lambda steps past it to
      // ask AtTypeStart and then puts pos_ back, so nothing is consumed by the look.
      if (At(Tok::kLParen) && [&] {
            size_t save = pos_++;
            bool type = AtTypeStart();
            pos_ = save;
            return type;
          }()) {
        ++pos_;
        st = ParseTypeName();
        Expect(Tok::kRParen);
      } else {
        ExprPtr e = ParseUnary();
        // The type is read without Value, so an array has not decayed and its full type goes to
        // SizeOf. The operand node is then dropped and just its type counts.
        st = e->type;
        if (st.IsError()) return e;
      }
      if (st.IsVoid()) {
        diags_.Report(line, Err::kBadSizeof, "void");
        return MakeError(line);
      }
      return MakeIntConst(SizeOf(st), Base::kUInt, line);
    }
    case Tok::kLParen: {
      // Decides between a cast and a parenthesized expression. An identifier after the parenthesis
      // means an expression at once; otherwise AtTypeStart is asked with pos_ moved forward and
      // restored. When it is no cast, the break leads to ParsePrimary with the parenthesis still
      // unread.
      if (PeekTok().kind == Tok::kIdent || !([&] {
            size_t save = pos_++;
            bool type = AtTypeStart();
            pos_ = save;
            return type;
          }()))
        break;
      Depth depth(*this);
      ++pos_;
      Type to = ParseTypeName();
      Expect(Tok::kRParen);
      if (to.array) Fail(Err::kBadTypeSpec, TypeName(to));
      // The operand is a unary expression, so (int)a + b casts a alone, while (int)p[1] casts the
      // element, as postfix operators bind tighter.
      ExprPtr e = ParseUnary();
      return MakeCast(to, std::move(e), line);
    }
    default:
      break;
  }
  return ParsePostfix(ParsePrimary());
}

// Applies subscripts, ++ and -- in a loop, each wrapping the result of the one before. After an
// error e becomes an error node and the loop continues, so the remaining postfix operators are
// still consumed.
ExprPtr Parser::ParsePostfix(ExprPtr e) {
  for (;;) {
    uint32_t line = Cur().line;
    if (Accept(Tok::kLBracket)) {
      ExprPtr idx = Value(ParseExpr());
      Expect(Tok::kRBracket);
      ExprPtr base = Value(std::move(e));
      if (base->type.IsError() || idx->type.IsError()) {
        e = MakeError(line);
        continue;
      }
      // As in C, 2[p] means p[2]. The swap ensures that the pointer is the first kid and the index
      // the second.
      if (idx->type.IsPointer() && base->type.IsInteger()) std::swap(base, idx);
      if (!base->type.IsPointer() || base->type.base == Base::kVoid || !idx->type.IsInteger()) {
        diags_.Report(line, Err::kBadSubscript, TypeName(base->type) + "[" + TypeName(idx->type) + "]");
        e = MakeError(line);
        continue;
      }
      Type t = Type::Of(base->type.base);
      t.isConst = base->type.constPointee;
      auto n = NewExpr(ExprKind::kIndex, t, line);
      n->lvalue = true;
      n->kids.push_back(std::move(base));
      n->kids.push_back(ConvertArith(std::move(idx), Base::kInt));
      e = Finish(std::move(n));
    } else if (At(Tok::kInc) || At(Tok::kDec)) {
      bool inc = At(Tok::kInc);
      ++pos_;
      if (e->type.IsError()) continue;
      if (!CheckModifiable(*e, line)) {
        e = MakeError(line);
        continue;
      }
      if (!e->type.IsScalar() || (e->type.IsPointer() && e->type.base == Base::kVoid)) {
        diags_.Report(line, Err::kNeedScalar, TypeName(e->type));
        e = MakeError(line);
        continue;
      }
      Type t = e->type;
      t.isConst = false;
      auto n = NewExpr(inc ? ExprKind::kPostInc : ExprKind::kPostDec, t, line);
      n->kids.push_back(std::move(e));
      e = Finish(std::move(n));
    } else if (At(Tok::kLParen)) {
      // Only names are called; ParsePrimary handles name(...).
      if (!e->type.IsError()) diags_.Report(line, Err::kNotFunction, "");
      ++pos_;
      // The argument list is skipped by counting parentheses, so nested ones do not end it early:
      // in f(1)(2, (3)) everything through the last parenthesis is passed over. The test for kEnd
      // stops the loop when the closing one is missing.
      int depth = 1;
      while (!At(Tok::kEnd) && depth > 0) {
        if (At(Tok::kLParen)) ++depth;
        if (At(Tok::kRParen)) --depth;
        ++pos_;
      }
      e = MakeError(line);
    } else {
      return e;
    }
  }
}

// Parses literals, names and parenthesized expressions. Values are taken from the token before
// pos_ advances.
ExprPtr Parser::ParsePrimary() {
  const Token& t = Cur();
  uint32_t line = t.line;
  switch (t.kind) {
    case Tok::kInt: {
      // The literal's type was already chosen with the token; what is neither int nor unsigned is
      // int64.
      Base b = t.itype == IntLitType::kInt ? Base::kInt : t.itype == IntLitType::kUInt ? Base::kUInt : Base::kInt64;
      int64_t v = static_cast<int64_t>(t.ival);
      ++pos_;
      return MakeIntConst(v, b, line);
    }
    case Tok::kChar: {
      int64_t v = static_cast<int64_t>(t.ival);
      ++pos_;
      // Character literals have type int, as in C, not char.
      return MakeIntConst(v, Base::kInt, line);
    }
    case Tok::kTrue:
    case Tok::kFalse: {
      bool v = t.kind == Tok::kTrue;
      ++pos_;
      return MakeIntConst(v, Base::kBool, line);
    }
    case Tok::kFloat: {
      auto e = NewExpr(ExprKind::kFloatConst, Type::Of(t.isFloat ? Base::kFloat : Base::kDouble), line);
      // A float literal is rounded to float precision here, so the constant folded from it matches
      // the value a float can hold: 0.1f is not the same number as 0.1.
      e->fval = t.isFloat ? static_cast<double>(static_cast<float>(t.fval)) : t.fval;
      ++pos_;
      return e;
    }
    case Tok::kString: {
      Type st = Type::Of(Base::kChar);
      st.array = true;
      // One more than the text for the terminating zero, so "abc" is an array of 4 chars.
      st.count = static_cast<uint32_t>(t.text.size() + 1);
      auto e = NewExpr(ExprKind::kString, st, line);
      e->text = t.text;
      NextGlobalCell(line);
      // The index must be read before the push, so that it names the slot the text is about to
      // take. Equal literals are not merged; each takes a slot of its own.
      e->index = static_cast<uint32_t>(prog_.strings.size());
      prog_.strings.push_back(t.text);
      ++pos_;
      return e;
    }
    case Tok::kLParen: {
      ++pos_;
      ExprPtr e = ParseExpr();
      Expect(Tok::kRParen);
      return e;
    }
    case Tok::kIdent: {
      std::string name = t.text;
      ++pos_;
      // A name followed by a parenthesis is treated as a call before it is looked up as a
      // variable, so ParseCall decides what the name refers to.
      if (At(Tok::kLParen)) return ParseCall(name, line);
      if (Variable* v = Lookup(name)) {
        auto e = NewExpr(ExprKind::kVar, v->type, line);
        e->var = v;
        e->lvalue = true;
        return e;
      }
      if (builtins_.count(name)) diags_.Report(line, Err::kBuiltinName, name);
      else if (functions_.count(name)) diags_.Report(line, Err::kNotFunction, name);
      else diags_.Report(line, Err::kUndeclared, name);
      return MakeError(line);
    }
    // Neither Fail nor Unexpected may return: control would run off the end of the method without
    // a result.
    case Tok::kCatch:
      Fail(Err::kCatch, "");
    default:
      Unexpected();
  }
}

// Entered with the current token on the opening parenthesis. Arguments are parsed with
// ParseAssign, not ParseExpr, so that a comma separates them instead of acting as an operator. An
// empty list gives an empty vector.
std::vector<ExprPtr> Parser::ParseArgs() {
  ++pos_;  // (
  std::vector<ExprPtr> args;
  if (!At(Tok::kRParen)) {
    for (;;) {
      args.push_back(ParseAssign());
      if (!Accept(Tok::kComma)) break;
    }
  }
  Expect(Tok::kRParen);
  return args;
}

ExprPtr Parser::ParseCall(const std::string& name, uint32_t line) {
  // A declared variable of the same name hides a built-in. For built-ins, ParseBuiltinCall then
  // reads the arguments itself.
  if (auto b = builtins_.find(name); b != builtins_.end() && Lookup(name) == nullptr)
    return ParseBuiltinCall(*b->second, line);
  // Arguments are read before the name is checked, so after a report the parser already stands
  // behind the closing parenthesis.
  std::vector<ExprPtr> args = ParseArgs();
  auto fit = functions_.find(name);
  if (fit == functions_.end()) {
    if (Lookup(name) != nullptr) diags_.Report(line, Err::kNotFunction, name);
    else diags_.Report(line, Err::kUndeclared, name);
    return MakeError(line);
  }
  Function* f = fit->second;
  if (f->entry != EntryKind::kNone) {
    diags_.Report(line, Err::kCallEntry, name);
    return MakeError(line);
  }
  // Calls of script functions are refused in a global's initializer. Built-in calls have been
  // handed off above and are not affected.
  if (inGlobalInit_) {
    diags_.Report(line, Err::kGlobalInitCall, name);
    return MakeError(line);
  }
  if (args.size() != f->paramTypes.size()) {
    diags_.Report(line, Err::kArgCount,
                  name + ": " + std::to_string(args.size()) + " / " + std::to_string(f->paramTypes.size()));
    return MakeError(line);
  }
  auto e = NewExpr(ExprKind::kCall, f->result, line);
  e->fn = f;
  bool bad = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // The loop does not stop at the first bad argument, so each one gets its own report.
    ExprPtr a = ConvertAssign(Value(std::move(args[i])), f->paramTypes[i]);
    bad |= a->type.IsError();
    e->kids.push_back(std::move(a));
  }
  if (bad) return MakeError(line);
  // The function is recorded with the line of its first accepted call; the called flag keeps later
  // calls from adding it again. A call rejected above leaves no entry.
  if (!f->called) calls_.emplace_back(f, line);
  f->called = true;
  return Finish(std::move(e));
}

ExprPtr Parser::ParseBuiltinCall(const VmBuiltin& b, uint32_t line) {
  std::vector<ExprPtr> args = ParseArgs();
  size_t n = args.size();
  // A counted built-in takes one cell more than its arguments: 3 arguments make 4 cells. Its
  // minCells and maxCells limits refer to that total, while paramCount refers to the arguments
  // alone.
  size_t cells = n + (b.kind == VmCallKind::kCounted ? 1 : 0);
  bool countOk = b.variadic ? n >= b.paramCount : n == b.paramCount;
  if (countOk && b.kind == VmCallKind::kCounted) countOk = cells >= b.minCells && cells <= b.maxCells;
  // The general cell limit applies to all kinds, including variadic built-ins that set no maximum
  // of their own.
  if (cells > static_cast<size_t>(kBiMaxCells)) countOk = false;
  if (!countOk) {
    diags_.Report(line, Err::kBuiltinArgCount, std::string(b.name) + ": " + std::to_string(n));
    return MakeError(line);
  }
  auto e = NewExpr(ExprKind::kBuiltin, b.result == kBiVoid ? Type::Of(Base::kVoid) : BuiltinType(b.result), line);
  // The node keeps a pointer to the descriptor, which must therefore outlive the tree.
  e->builtin = &b;
  e->cells = static_cast<uint32_t>(cells);
  bool bad = false;
  for (size_t i = 0; i < n; ++i) {
    ExprPtr a = Value(std::move(args[i]));
    if (a->type.IsError()) {
      bad = true;
      continue;
    }
    uint8_t want = i < b.paramCount ? b.params[i] : 0;
    // Extra arguments must be recognized by position and tested first: their want is a placeholder
    // 0, which is also the code of a real type, char.
    bool extra = i >= b.paramCount;
    if (extra) {
      // Further values go with their own types.
    } else if (want == kBiAny) {
      if (!a->type.IsArithmetic()) {
        diags_.Report(a->line, Err::kTypeMismatch, TypeName(a->type) + " -> anytype");
        a = MakeError(line);
      } else if (a->type.base == Base::kBool) {
        // A bool is passed as int where a built-in accepts any number; other arithmetic types keep
        // their own.
        a = ConvertArith(std::move(a), Base::kInt);
      }
    } else if (want == kBiAnyPtr) {
      if (!a->type.IsPointer()) {
        diags_.Report(a->line, Err::kTypeMismatch, TypeName(a->type) + " -> anytype*");
        a = MakeError(line);
      }
    } else {
      a = ConvertAssign(std::move(a), BuiltinType(want));
    }
    bad |= a->type.IsError();
    e->kids.push_back(std::move(a));
  }
  if (bad) return MakeError(line);
  return Finish(std::move(e));
}

// ---- constants -----------------------------------------------------------------------

ConstStatus Parser::EvalConst(const Expr& e, int64_t* out) {
  // Expressions of other types are not folded. Conversions are let through because their own case
  // looks at both the result type and the operand.
  if (!e.type.IsInteger() && e.kind != ExprKind::kConvert) return ConstStatus::kNotConst;
  switch (e.kind) {
    case ExprKind::kIntConst:
      *out = e.ival;
      return ConstStatus::kOk;
    case ExprKind::kConvert: {
      // Pointer and void conversions are not constant. A floating operand is accepted as a bare
      // literal only: (int)2.5 folds to 2, but (int)-2.5 has a floating unary node below it and
      // gives kNotConst.
      if (e.conv != ConvKind::kArith || !e.type.IsInteger()) return ConstStatus::kNotConst;
      const Expr& k = *e.kids[0];
      // A conversion cannot fail on the machine: out of range saturates
      // and NaN gives 0, and the constant takes what the machine gives.
      if (k.kind == ExprKind::kFloatConst) {
        *out = ConvertCell(FloatCell(k.type.base, k.fval), e.type.base);
        return ConstStatus::kOk;
      }
      int64_t v;
      ConstStatus s = EvalConst(k, &v);
      if (s != ConstStatus::kOk) return s;
      *out = ConvertCell(IntCell(k.type.base, v), e.type.base);
      return ConstStatus::kOk;
    }
    case ExprKind::kUnary: {
      int64_t v;
      ConstStatus s = EvalConst(*e.kids[0], &v);
      if (s != ConstStatus::kOk) return s;
      switch (static_cast<Tok>(e.op)) {
        case Tok::kMinus: {
          // The machine negates by multiplying with int -1.
          VmValue c = IntCell(e.kids[0]->type.base, v);
          VmCalcNumbers(kCalcMul, &c, IntCell(Base::kInt, -1));
          v = vmarith::IntOf(c, c.type);
          break;
        }
        // The complement is formed in 64 bits and then wrapped to the node's type below. For
        // unsigned 0 that gives all 64 bits set, wrapped to 4294967295.
        case Tok::kTilde: v = static_cast<int64_t>(~static_cast<uint64_t>(v)); break;
        case Tok::kNot: v = v == 0; break;
        default: break;
      }
      *out = WrapTo(e.type.base, v);
      return ConstStatus::kOk;
    }
    case ExprKind::kLogical: {
      int64_t a, b;
      ConstStatus s = EvalConst(*e.kids[0], &a);
      if (s != ConstStatus::kOk) return s;
      // True when the left side alone decides: 0 for &&, nonzero for ||. The right side is then
      // not evaluated, so 0 && 1 / 0 folds to 0 instead of reporting a division by zero.
      if ((static_cast<Tok>(e.op) == Tok::kAndAnd) == (a == 0)) {
        *out = a != 0;
        return ConstStatus::kOk;
      }
      s = EvalConst(*e.kids[1], &b);
      if (s != ConstStatus::kOk) return s;
      *out = b != 0;
      return ConstStatus::kOk;
    }
    case ExprKind::kCond: {
      int64_t c;
      ConstStatus s = EvalConst(*e.kids[0], &c);
      if (s != ConstStatus::kOk) return s;
      // Evaluates the chosen arm alone, so 1 ? 2 : 1 / 0 is the constant 2 even though the other
      // arm cannot be computed.
      return EvalConst(*e.kids[c ? 1 : 2], out);
    }
    case ExprKind::kBinary: {
      // The operands' type has to be checked apart from the result's: comparing two doubles or two
      // pointers yields int but cannot be folded with integer cells.
      if (!e.compType.IsInteger()) return ConstStatus::kNotConst;
      const int op = CalcOpOf(e.op);
      // Operators without a machine calculation code are left unfolded.
      if (op < 0) return ConstStatus::kNotConst;
      int64_t a, b;
      ConstStatus s = EvalConst(*e.kids[0], &a);
      if (s != ConstStatus::kOk) return s;
      s = EvalConst(*e.kids[1], &b);
      if (s != ConstStatus::kOk) return s;
      // The operation as the machine computes it; what stops a run there
      // (a division by 0, the smallest value divided by -1) is no constant.
      VmValue l = IntCell(e.kids[0]->type.base, a);
      if (VmCalcNumbers(op, &l, IntCell(e.kids[1]->type.base, b)) != 0) {
        // The machine gives one failure result for both cases, so the divisor tells them apart: 5
        // / 0 is kDivZero, while the smallest int divided by -1 is kNotConst.
        return b == 0 ? ConstStatus::kDivZero : ConstStatus::kNotConst;
      }
      *out = WrapTo(e.type.base, vmarith::IntOf(l, l.type));
      return ConstStatus::kOk;
    }
    // A comma expression is not a constant, even when both of its sides are.
    case ExprKind::kComma:
    default:
      return ConstStatus::kNotConst;
  }
}

}  // namespace quill
