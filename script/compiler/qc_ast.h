// The typed syntax tree of a script. Semantic analysis types every
// expression and makes every implicit conversion an explicit kConvert node,
// so code generation never relies on the machine's own promotion rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "script/vm_builtins.h"

namespace quill {

enum class Base : uint8_t { kVoid, kBool, kChar, kUChar, kShort, kUShort, kInt, kUInt, kFloat, kInt64, kDouble, kError };

// A type of the language: a base, at most one level of pointer, or a
// one-dimensional array of constant size.
struct Type {
  Base base = Base::kInt;
  bool pointer = false;
  bool array = false;
  bool isConst = false;       // the object itself
  bool constPointee = false;  // what a pointer points at
  uint32_t count = 0;         // array elements

  static Type Of(Base b) { Type t; t.base = b; return t; }
  static Type PointerTo(Base b) { Type t; t.base = b; t.pointer = true; return t; }
  static Type Error() { return Of(Base::kError); }

  bool IsError() const { return base == Base::kError; }
  bool IsVoid() const { return base == Base::kVoid && !pointer && !array; }
  bool IsPointer() const { return pointer && !array; }
  bool IsArray() const { return array; }
  bool IsArithmetic() const { return !pointer && !array && base != Base::kVoid && base != Base::kError; }
  bool IsInteger() const { return IsArithmetic() && base != Base::kFloat && base != Base::kDouble; }
  bool IsFloating() const { return IsArithmetic() && (base == Base::kFloat || base == Base::kDouble); }
  bool IsScalar() const { return IsArithmetic() || IsPointer(); }
  // Same type, qualifiers aside.
  bool SameAs(const Type& o) const {
    return base == o.base && pointer == o.pointer && array == o.array && (!array || count == o.count);
  }
};

// The machine's base type number of a base (bool is held as int).
uint8_t VmBase(Base b);
// The type byte of a value or variable of type t (array 0x10, pointer 0x20).
uint8_t VmTypeByte(const Type& t);
// Bytes of one value of a base type; sizeof of a type.
uint32_t BaseSize(Base b);
uint32_t SizeOf(const Type& t);
// "unsigned short*", "int[4]" and so on, for messages.
std::string TypeName(const Type& t);
// The machine's Calc operation (vm_arith.h) of a binary operator token or
// of a compound assignment's; -1 for any other token.
int CalcOpOf(uint8_t tok);

// ---- expressions -------------------------------------------------------------

enum class ExprKind : uint8_t {
  kIntConst,    // ival (as the type's value, sign-extended)
  kFloatConst,  // fval
  kString,      // text; index = string-literal number; type char[n]
  kVar,         // var
  kCall,        // function, kids = converted arguments
  kBuiltin,     // builtin, kids = converted arguments, cells = count cell value (counted calls)
  kUnary,       // op: kMinus, kPlus, kNot, kTilde; kids[0]
  kBinary,      // op: arithmetic, shift, bitwise, comparison; kids[0], kids[1] (pointer arithmetic included)
  kLogical,     // op: kAndAnd, kOrOr; kids are int 0/1 conditions
  kAssign,      // op: kAssign or a compound; kids[0] lvalue, kids[1] value in compType
  kCond,        // kids[0] condition, kids[1], kids[2]
  kComma,       // kids[0], kids[1]
  kConvert,     // conv; kids[0]
  kIndex,       // kids[0] pointer, kids[1] int; lvalue of the element
  kDeref,       // kids[0] pointer
  kAddrOf,      // kids[0] lvalue
  kPreInc, kPreDec, kPostInc, kPostDec,  // kids[0] lvalue
};

enum class ConvKind : uint8_t {
  kArith,        // between arithmetic types (to bool: 0 or 1)
  kArrayDecay,   // array to pointer to its first element
  kNullPointer,  // the constant 0 to a pointer
  kPointer,      // pointer to pointer of another base
  kPointerToInt, // explicit cast of a pointer to an integer
  kIntToPointer, // explicit cast of an integer to a pointer
  kToVoid,       // explicit (void) cast
};

struct Variable;
struct Function;

struct Expr {
  ExprKind kind;
  Type type;
  uint32_t line = 0;
  bool lvalue = false;
  uint8_t op = 0;  // a Tok value
  ConvKind conv = ConvKind::kArith;
  bool explicitCast = false;
  int64_t ival = 0;
  double fval = 0;
  uint32_t index = 0;
  uint32_t cells = 0;
  uint32_t depth = 1;  // height of the tree below and including this node
  Type compType;  // kAssign: the type the operation runs in; kBinary: the operands' type
  std::string text;
  Variable* var = nullptr;
  Function* fn = nullptr;
  const VmBuiltin* builtin = nullptr;
  std::vector<std::unique_ptr<Expr>> kids;
};
using ExprPtr = std::unique_ptr<Expr>;

// ---- declarations and statements ----------------------------------------------

struct Variable {
  std::string name;
  Type type;
  uint32_t line = 0;
  bool global = false;
  bool param = false;
  uint32_t index = 0;  // global: declaration number; local: slot in its function
  // Initialiser: one value, a brace list, or a string for a char array.
  ExprPtr init;
  std::vector<ExprPtr> initList;
  bool hasInitList = false;
  bool hasInitString = false;
  std::string initString;
};

enum class StmtKind : uint8_t {
  kBlock, kExpr, kEmpty, kIf, kWhile, kDoWhile, kFor, kSwitch, kCase, kDefault,
  kBreak, kContinue, kReturn, kGoto, kLabel, kDecl,
};

struct Stmt {
  StmtKind kind;
  uint32_t line = 0;
  ExprPtr expr;   // expression, condition, switch value, return value
  ExprPtr init;   // for: first part (expression form)
  ExprPtr step;   // for: third part
  std::vector<std::unique_ptr<Stmt>> body;  // block statements; for: [declarations..]
  std::unique_ptr<Stmt> then, other;        // if; loops: then = body
  std::vector<Variable*> decls;             // kDecl, and a for's declaration
  int64_t caseValue = 0;
  std::string label;                        // goto, label
};
using StmtPtr = std::unique_ptr<Stmt>;

enum class EntryKind : uint8_t { kNone, kMain, kObjectInit, kPlugEvent };

struct Function {
  std::string name;
  Type result;
  std::vector<Type> paramTypes;
  uint32_t line = 0;
  bool defined = false;
  bool called = false;
  uint32_t calledLine = 0;
  EntryKind entry = EntryKind::kNone;
  std::vector<Variable*> params;
  std::vector<std::unique_ptr<Variable>> locals;  // params first, in slot order
  StmtPtr body;
};

struct Program {
  std::vector<std::unique_ptr<Variable>> globals;    // declaration order
  std::vector<std::unique_ptr<Function>> functions;  // first declaration order
  std::vector<std::string> strings;                  // string literals, by kString index
  Function* mainFn = nullptr;
  Function* initFn = nullptr;
  Function* plugFn = nullptr;
};

}  // namespace quill
