/*
 * Gives the compiler tests readable expression trees and ready script sources. Dump walks an Expr
 * recursively and writes it as one line of text, with the type after a colon at every node it
 * knows, so a test can compare a whole tree with one string; FirstExprOfMain finds a tree to start
 * from. The two template functions join shared UTF-8 pieces and pass the whole text through
 * ToGbkCrLf once, so the pieces themselves must stay in UTF-8 with plain LF.
 */
#include "apps/quillc/tests/qc_test_util.h"

#include <cstdio>

#include "apps/quillc/qc_lexer.h"
#include "platform/core/gbk.h"

namespace quill::test {

namespace {

// The node keeps its operator as a byte that holds a Tok value; a token not listed here shows as
// "?".
std::string OpName(uint8_t op) {
  switch (static_cast<Tok>(op)) {
    case Tok::kPlus: return "+";
    case Tok::kMinus: return "-";
    case Tok::kStar: return "*";
    case Tok::kSlash: return "/";
    case Tok::kPercent: return "%";
    case Tok::kShl: return "<<";
    case Tok::kShr: return ">>";
    case Tok::kAnd: return "&";
    case Tok::kOr: return "|";
    case Tok::kXor: return "^";
    case Tok::kEq: return "==";
    case Tok::kNe: return "!=";
    case Tok::kLt: return "<";
    case Tok::kLe: return "<=";
    case Tok::kGt: return ">";
    case Tok::kGe: return ">=";
    case Tok::kAndAnd: return "&&";
    case Tok::kOrOr: return "||";
    case Tok::kNot: return "!";
    case Tok::kTilde: return "~";
    case Tok::kAssign: return "=";
    case Tok::kAddAssign: return "+=";
    case Tok::kSubAssign: return "-=";
    case Tok::kMulAssign: return "*=";
    case Tok::kDivAssign: return "/=";
    case Tok::kModAssign: return "%=";
    case Tok::kShlAssign: return "<<=";
    case Tok::kShrAssign: return ">>=";
    case Tok::kAndAssign: return "&=";
    case Tok::kOrAssign: return "|=";
    case Tok::kXorAssign: return "^=";
    default: return "?";
  }
}

// The switch has no default; the "?" after it catches a value outside the enum.
const char* ConvName(ConvKind k) {
  switch (k) {
    case ConvKind::kArith: return "a";
    case ConvKind::kArrayDecay: return "d";
    case ConvKind::kNullPointer: return "n";
    case ConvKind::kPointer: return "p";
    case ConvKind::kPointerToInt: return "pi";
    case ConvKind::kIntToPointer: return "ip";
    case ConvKind::kToVoid: return "v";
  }
  return "?";
}

// Gives an empty string when there are no children, so a call without arguments prints as "f()".
std::string Kids(const Expr& e) {
  std::string s;
  for (size_t i = 0; i < e.kids.size(); ++i) {
    if (i) s += ", ";
    s += Dump(*e.kids[i]);
  }
  return s;
}

}  // namespace

// Operators come before their operands. A kPlus node over variable x and constant 1, each of a
// type named int, gives "(+ x:int 1:int):int". The children a kind needs are read without a check,
// so the tree must be complete.
std::string Dump(const Expr& e) {
  std::string t = ":" + TypeName(e.type);
  switch (e.kind) {
    case ExprKind::kIntConst: return std::to_string(e.ival) + t;
    case ExprKind::kFloatConst: {
      char b[32];
      // %g keeps six significant digits: 2.0 prints as "2", and constants that differ only beyond
      // the sixth digit look the same.
      std::snprintf(b, sizeof b, "%g", e.fval);
      return b + t;
    }
    case ExprKind::kString: return "\"" + e.text + "\"" + t;
    case ExprKind::kVar: return e.var->name + t;
    case ExprKind::kCall: return e.fn->name + "(" + Kids(e) + ")" + t;
    case ExprKind::kBuiltin:
      // The built-in's number and the node's cell count come before the arguments, as in
      // "#12/2(...)".
      return "#" + std::to_string(e.builtin->number) + "/" + std::to_string(e.cells) + "(" + Kids(e) + ")" + t;
    case ExprKind::kUnary: return "(" + OpName(e.op) + " " + Dump(*e.kids[0]) + ")" + t;
    case ExprKind::kBinary:
    case ExprKind::kLogical:
      return "(" + OpName(e.op) + " " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + ")" + t;
    case ExprKind::kAssign: {
      std::string op = OpName(e.op);
      // A compound assignment also shows compType, as in "+=[double]"; a plain "=" leaves it out.
      if (op != "=") op += "[" + TypeName(e.compType) + "]";
      return "(" + op + " " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + ")" + t;
    }
    case ExprKind::kCond:
      return "(? " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + " " + Dump(*e.kids[2]) + ")" + t;
    case ExprKind::kComma: return "(, " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + ")" + t;
    case ExprKind::kConvert:
      // Here the type precedes the operand, and "!" marks an explicit cast: constant 1 of type int
      // converted to double gives "{a:double 1:int}", or "{a!:double 1:int}" when cast.
      return std::string("{") + ConvName(e.conv) + (e.explicitCast ? "!" : "") + t + " " + Dump(*e.kids[0]) + "}";
    case ExprKind::kIndex: return "[" + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + "]" + t;
    case ExprKind::kDeref: return "*" + Dump(*e.kids[0]) + t;
    case ExprKind::kAddrOf: return "&" + Dump(*e.kids[0]) + t;
    case ExprKind::kPreInc: return "++" + Dump(*e.kids[0]) + t;
    case ExprKind::kPreDec: return "--" + Dump(*e.kids[0]) + t;
    // The operand's own type lands before the operator: "x:int++:int", against "++x:int:int" for
    // the prefix form.
    case ExprKind::kPostInc: return Dump(*e.kids[0]) + "++" + t;
    case ExprKind::kPostDec: return Dump(*e.kids[0]) + "--" + t;
  }
  return "?";
}

// Looks only at the top-level statements of main and does not enter nested blocks. Null means no
// main, no body or no expression statement. The pointer belongs to the Program, which must outlive
// it.
const Expr* FirstExprOfMain(const Program& p) {
  if (p.mainFn == nullptr || !p.mainFn->body) return nullptr;
  for (const auto& s : p.mainFn->body->body)
    if (s->kind == StmtKind::kExpr) return s->expr.get();
  return nullptr;
}

// Works byte by byte before the conversion, which is sound because an LF byte is never part of a
// longer UTF-8 character. The input must not hold CR LF already: "\r\n" would become "\r\r\n".
std::string ToGbkCrLf(std::string_view utf8) {
  std::string crlf;
  for (char c : utf8) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return plat::Utf8ToGbk(crlf);
}

namespace {

const char kTypeMacros[] =
    "//类型宏替换\n"
    "#define CHAR\t\tchar\n"
    "#define BYTE\t\tunsigned char\n"
    "#define SHORT\t\tshort int\n"
    "#define WORD\t\tunsigned short int\n"
    "#define INT\t\tint\n"
    "#define LONG\t\tint\n"
    "#define DWORD\t\tunsigned int\n"
    "#define BOOL\t\tbool\n"
    "#define FLOAT\t\tfloat\n"
    "#define __int64\t\tint64\n"
    "#define LONGLONG\tint64\n"
    "#define DOUBLE\t\tdouble\n"
    "\n";

// Shared by both templates. It ends with the remarks about main, so the text of main has to follow
// directly.
const char kInitPart[] =
    "//  OnObjectInit函数名和main函数名一样,不能更改,是对象初始化入口,对象初始化时\n"
    "//  从这里开始执行(不执行main函数),如果不需初始化,保持这个函数直接返回0即可。\n"
    "int OnObjectInit()//只会执行一次初始化\n"
    "{\n"
    "\t//这里添加初始化代码\n"
    "\n"
    "\treturn 0;\n"
    "}\n"
    "\n"
    "//  每个脚本必须有且只有一个main函数,除插件事件响应和初始化外的脚本执行入口,\n"
    "//  main函数中不能调用OnObjectInit(初始化入口)和OnPlugEvent(插件事件响应入口)\n";

}  // namespace

std::string OrdinaryTemplate() {
  return ToGbkCrLf(std::string(kTypeMacros) + kInitPart +
                   "int main()\n{\n\t//Add  your code here\n\n\treturn 0;\n}\n");
}

std::string PlugEventTemplate() {
  // The explicit std::string makes each "+" below a string concatenation; two character arrays
  // cannot be added.
  return ToGbkCrLf(std::string(kTypeMacros) +
                   "//  OnPlugEvent函数是插件事件响应入口(不执行main函数),不能更改这个函数名。\n"
                   "//  这个函数只会在插件事件响应脚本中被自动创建。\n"
                   "//  参数:\n"
                   "//  nEvent:事件ID,ID不同,事件参数也不同,根据插件说明书使用。\n"
                   "//  pargs:和事件ID对应的事件参数指针,可根据插件说明强制转化为正确的指针类型.\n"
                   "int OnPlugEvent(int nEvent,char* pargs)\n"
                   "{\n"
                   "\t//这里添加代码处理插件事件.\n"
                   "\n"
                   "\treturn 0;\n"
                   "}\n"
                   "\n" +
                   kInitPart + "int main()//在插件事件响应脚本中,main函数永不被执行\n{\n\treturn 0;\n}\n");
}

}  // namespace quill::test
