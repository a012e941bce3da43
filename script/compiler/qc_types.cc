/*
 * Translates the front end's types and operators into the machine's terms: a Base becomes a VMT_
 * code, a Type becomes a flagged type byte, a size in bytes or a readable spelling, and an
 * operator token becomes a calc code. The functions keep no state; VmTypeByte builds on VmBase,
 * and SizeOf on BaseSize. A new Base therefore needs an entry in both switches and in the name
 * table.
 */
#include "script/compiler/qc_ast.h"
#include "script/compiler/qc_lexer.h"
#include "script/vm_arith.h"

namespace quill {

uint8_t VmBase(Base b) {
  switch (b) {
    case Base::kChar: return VMT_CHAR;
    case Base::kUChar: return VMT_UCHAR;
    case Base::kShort: return VMT_SHORT;
    case Base::kUShort: return VMT_USHORT;
    case Base::kBool:
    case Base::kInt: return VMT_INT;
    case Base::kUInt: return VMT_UINT;
    case Base::kFloat: return VMT_FLOAT;
    case Base::kInt64: return VMT_INT64;
    case Base::kDouble: return VMT_DOUBLE;
    // void* travels as a char pointer: its elements are bytes.
    case Base::kVoid:
    case Base::kError: return VMT_CHAR;
  }
  return VMT_INT;
}

uint8_t VmTypeByte(const Type& t) {
  uint8_t b = VmBase(t.base);
  if (t.array) b |= kTypeArray;
  if (t.pointer) b |= kTypePointer;
  return b;
}

uint32_t BaseSize(Base b) {
  switch (b) {
    case Base::kChar:
    case Base::kUChar:
    case Base::kVoid: return 1;
    case Base::kShort:
    case Base::kUShort: return 2;
    case Base::kBool:
    case Base::kInt:
    case Base::kUInt:
    case Base::kFloat: return 4;
    case Base::kInt64:
    case Base::kDouble: return 8;
    case Base::kError: return 4;
  }
  return 4;
}

uint32_t SizeOf(const Type& t) {
  if (t.array) return BaseSize(t.base) * t.count;
  // A pointer is one 4-byte address word whatever it points to: double* takes 4 bytes, double 8.
  if (t.pointer) return 4;
  return BaseSize(t.base);
}

std::string TypeName(const Type& t) {
  // Indexed by the value of Base without a range check, so the names must keep the order of the
  // enumerators.
  static const char* const kNames[] = {"void",  "bool",  "char",  "unsigned char", "short", "unsigned short",
                                       "int",   "unsigned int", "float", "int64",   "double", "?"};
  std::string s;
  // For a pointer the const shown is the pointee's; constness of the pointer itself is left out.
  if (t.pointer ? t.constPointee : t.isConst) s = "const ";
  s += kNames[static_cast<int>(t.base)];
  if (t.pointer) s += "*";
  if (t.array) s += "[" + std::to_string(t.count) + "]";
  return s;
}

int CalcOpOf(uint8_t tok) {
  switch (static_cast<Tok>(tok)) {
    case Tok::kStar: case Tok::kMulAssign: return kCalcMul;
    case Tok::kSlash: case Tok::kDivAssign: return kCalcDiv;
    case Tok::kPercent: case Tok::kModAssign: return kCalcMod;
    case Tok::kPlus: case Tok::kAddAssign: return kCalcAdd;
    case Tok::kMinus: case Tok::kSubAssign: return kCalcSub;
    case Tok::kShl: case Tok::kShlAssign: return kCalcShl;
    case Tok::kShr: case Tok::kShrAssign: return kCalcShr;
    case Tok::kGt: return kCalcGt;
    case Tok::kLt: return kCalcLt;
    case Tok::kLe: return kCalcLe;
    case Tok::kGe: return kCalcGe;
    case Tok::kEq: return kCalcEq;
    case Tok::kNe: return kCalcNe;
    case Tok::kAnd: case Tok::kAndAssign: return kCalcAnd;
    case Tok::kXor: case Tok::kXorAssign: return kCalcXor;
    case Tok::kOr: case Tok::kOrAssign: return kCalcOr;
    // -1 marks a token without a calc code; test for it before using the result as one.
    default: return -1;
  }
}

}  // namespace quill
