/*
 * Turns typed expression trees into one-line strings that tests can compare, and supplies the
 * scripts they feed to the front end. Dump walks a tree recursively, with OpName and ConvName for
 * the fixed spellings and Kids for argument lists. FirstExprOfMain picks the tree to dump out of a
 * compiled program. The templates are written here in UTF-8 with LF and go through ToGbkCrLf as a
 * whole before they are returned, while the diagnostic snippets are plain ASCII and are handed out
 * unchanged.
 */
#include "script/compiler/tests/qc_test_util.h"

#include <cstdio>

#include "script/compiler/qc_lexer.h"
#include "common/gbk.h"

namespace quill::test {

namespace {

// Expression nodes keep their operator as the number of its token, hence the cast back to Tok. A
// token that is no operator gives "?", which shows up as a text mismatch in the test.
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

// The letters that open a conversion in the dumped text. pi and ip are opposites: pointer to
// integer and integer to pointer. There is no default label, so a compiler that checks enum
// switches can point out a kind left out; the return after the switch covers values outside the
// enum.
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

// Calls Dump, which calls back here for the arguments of nested calls. No kids give an empty
// string, so a call without arguments reads "#250/0()".
std::string Kids(const Expr& e) {
  std::string s;
  for (size_t i = 0; i < e.kids.size(); ++i) {
    if (i) s += ", ";
    s += Dump(*e.kids[i]);
  }
  return s;
}

}  // namespace

// Each node prints its operands first and its own type last, so the type at the far right is that
// of the whole expression; conversions alone carry theirs inside the braces. For i + d the left
// kid gives {a:double i:int}, the right d:double, and the result is (+ {a:double i:int}
// d:double):double. Each kind reads a fixed number of kids without checking, so the tree must come
// from a compile that succeeded.
std::string Dump(const Expr& e) {
  std::string t = ":" + TypeName(e.type);
  switch (e.kind) {
    case ExprKind::kIntConst: return std::to_string(e.ival) + t;
    case ExprKind::kFloatConst: {
      char b[32];
      // %g drops trailing zeros and keeps six significant digits: 2.5e1 prints as 25 and 0.0 as 0.
      // Only the type suffix tells such a value from an integer.
      std::snprintf(b, sizeof b, "%g", e.fval);
      return b + t;
    }
    // The text goes in raw, without escaping quotes or control bytes.
    case ExprKind::kString: return "\"" + e.text + "\"" + t;
    // Only the name is printed, so two variables of one name in different blocks look alike.
    case ExprKind::kVar: return e.var->name + t;
    case ExprKind::kCall: return e.fn->name + "(" + Kids(e) + ")" + t;
    case ExprKind::kBuiltin:
      // cells may be larger than the number of arguments printed: a call with a count cell shows
      // one more.
      return "#" + std::to_string(e.builtin->number) + "/" + std::to_string(e.cells) + "(" + Kids(e) + ")" + t;
    case ExprKind::kUnary: return "(" + OpName(e.op) + " " + Dump(*e.kids[0]) + ")" + t;
    case ExprKind::kBinary:
    case ExprKind::kLogical:
      return "(" + OpName(e.op) + " " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + ")" + t;
    case ExprKind::kAssign: {
      std::string op = OpName(e.op);
      // A compound assignment has no conversion node on its left side, so the type in brackets is
      // the only sign of how it is computed. For a short s, s += 1.5 gives (+=[double] s:short
      // 1.5:double):short: added as double, stored as short.
      if (op != "=") op += "[" + TypeName(e.compType) + "]";
      return "(" + op + " " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + ")" + t;
    }
    case ExprKind::kCond:
      return "(? " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + " " + Dump(*e.kids[2]) + ")" + t;
    case ExprKind::kComma: return "(, " + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + ")" + t;
    case ExprKind::kConvert:
      // "!" marks a cast written in the source, so (char)i reads {a!:char i:int} while an inserted
      // conversion has no mark. The leading std::string is needed because two C strings cannot be
      // joined with +.
      return std::string("{") + ConvName(e.conv) + (e.explicitCast ? "!" : "") + t + " " + Dump(*e.kids[0]) + "}";
    case ExprKind::kIndex: return "[" + Dump(*e.kids[0]) + " " + Dump(*e.kids[1]) + "]" + t;
    case ExprKind::kDeref: return "*" + Dump(*e.kids[0]) + t;
    // No brackets around prefix and postfix forms, so two types can follow each other:
    // &d:double:double* is first the type of d, then that of its address.
    case ExprKind::kAddrOf: return "&" + Dump(*e.kids[0]) + t;
    case ExprKind::kPreInc: return "++" + Dump(*e.kids[0]) + t;
    case ExprKind::kPreDec: return "--" + Dump(*e.kids[0]) + t;
    // The operator stands after the operand's type. *p++ gives *p:int*++:int*:int, where int*
    // belongs to p and again to p++, and the last int to the dereference.
    case ExprKind::kPostInc: return Dump(*e.kids[0]) + "++" + t;
    case ExprKind::kPostDec: return Dump(*e.kids[0]) + "--" + t;
  }
  return "?";
}

// Looks only at the top-level statements of main, not inside blocks or loops. The result points
// into p and is valid only as long as p is. Null means that there is no main, no body or no
// expression statement.
const Expr* FirstExprOfMain(const Program& p) {
  if (p.mainFn == nullptr || !p.mainFn->body) return nullptr;
  for (const auto& s : p.mainFn->body->body)
    if (s->kind == StmtKind::kExpr) return s->expr.get();
  return nullptr;
}

// Works on bytes, which is sound for UTF-8 because 0x0A never occurs inside a longer character.
// The CR goes in before the conversion to GBK. Input must have bare LF: a CR LF pair would come
// out as CR CR LF.
std::string ToGbkCrLf(std::string_view utf8) {
  std::string crlf;
  for (char c : utf8) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return plat::Utf8ToGbk(crlf);
}

namespace {

// The front end predefines such type names too, and a second definition is accepted only if its
// replacement text is the same apart from spacing. A type changed here alone would therefore make
// the templates give a macro redefinition message.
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

// Shared by both templates. It ends in the comment lines that introduce main, so main has to be
// appended directly after it. The comment between OnObjectInit() and its brace also checks that a
// signature and its body may be split that way.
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

// The parts are joined while still UTF-8 and converted once, so line ends and encoding are the
// same throughout.
std::string OrdinaryTemplate() {
  return ToGbkCrLf(std::string(kTypeMacros) + kInitPart +
                   "int main()\n{\n\t//Add  your code here\n\n\treturn 0;\n}\n");
}

// OnPlugEvent comes between the macros and OnObjectInit, with the (int, char*) parameters the
// entry needs; with other parameters it would be refused as a bad entry. main is there although
// plug-in events do not run it, since a script without main gives a message.
std::string PlugEventTemplate() {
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

// The table is built on the first call and lives until the program ends, so callers may keep
// references to its rows.
const std::vector<DiagCase>& DiagnosticCases() {
  static const std::vector<DiagCase> kCases = {
      {"int main() {\nint a = 1;@\nreturn 0; }", 2, Err::kBadChar, 1},
      {"int main() {\nchar* s = \"abc;\nreturn 0; }", 2, Err::kUnterminatedString, 0},
      {"int main() {\nint c = 'a;\nreturn 0; }", 2, Err::kUnterminatedChar, 0},
      {"int main() { return 0; }\n/* open\n\n", 2, Err::kUnterminatedComment, 1},
      {"int main() {\nchar* s = \"\\q\";\nreturn 0; }", 2, Err::kBadEscape, 1},
      {"int main() {\nint c = 'ab';\nreturn 0; }", 2, Err::kBadCharLiteral, 1},
      {"int main() {\nint c = 089;\nreturn 0; }", 2, Err::kBadNumber, 1},
      {"int main() {\nint c = 12qz;\nreturn 0; }", 2, Err::kBadNumber, 1},
      {"int main() {\nint64 c = 99999999999999999999;\nreturn 0; }", 2, Err::kNumberTooLarge, 1},
      {"int main() {\nint a234567890123456789012345678901234567890123456789012345678901234 = 1;\nreturn 0; }",
       2, Err::kNameTooLong, 1},
      {"#include \"x.h\"\nint main() { return 0; }", 1, Err::kBadDirective, 1},
      {"\n#if 1\nint main() { return 0; }", 2, Err::kBadDirective, 1},
      {"#define F(x) x\nint main() { return 0; }", 1, Err::kFunctionMacro, 1},
      {"#define N 1\n#define N 2\nint main() { return 0; }", 2, Err::kMacroRedefined, 1},
      {"#define N 1\n#define N  1\n#define CHAR  char\nint main() { return N; }", 0, Err::kNoMain, -1},
      {"#define\nint main() { return 0; }", 1, Err::kBadDefine, 1},
      {"int main() {\nint a = 1\nreturn 0; }", 2, Err::kExpected, 1},
      {"int main() {\nint a = );\nreturn 0; }", 2, Err::kUnexpected, 1},
      {"int main() {\ntry { } catch (int e) { }\nreturn 0; }", 2, Err::kUndeclared, 0},
      {"int main() {\ncatch;\nreturn 0; }", 2, Err::kCatch, 1},
      {"struct S { int a; };\nint main() { return 0; }", 1, Err::kNoAggregates, 1},
      {"int main() {\nint a = b + 1;\nreturn 0; }", 2, Err::kUndeclared, 1},
      {"int a;\nchar a;\nint main() { return 0; }", 2, Err::kRedeclared, 1},
      {"int f(int a);\nint f(char a) { return 0; }\nint main() { return 0; }", 2, Err::kConflictingDecl, 1},
      {"int f() { return 0; }\nint f() { return 1; }\nint main() { return 0; }", 2, Err::kRedefined, 1},
      {"int f();\nint main() {\nreturn f(); }", 3, Err::kNotDefined, 1},
      {"int strlen;\nint main() { return 0; }", 1, Err::kBuiltinName, 1},
      {"int main() {\nint** p;\nreturn 0; }", 2, Err::kPointerToPointer, 1},
      {"int main() {\nint a; int* p = &a; int* q;\nq = &p;\nreturn 0; }", 3, Err::kPointerToPointer, 1},
      {"int main() {\nchar* names[4];\nreturn 0; }", 2, Err::kPointerToPointer, 1},
      {"int main() {\nint a[2][3];\nreturn 0; }", 2, Err::kMultiArray, 1},
      {"int n = 3;\nint main() {\nint a[n];\nreturn 0; }", 3, Err::kBadArraySize, 1},
      {"int main() {\nint a[0];\nreturn 0; }", 2, Err::kBadArraySize, 1},
      {"int main() {\nvoid v;\nreturn 0; }", 2, Err::kVoidVariable, 1},
      {"int main() {\nunsigned double d;\nreturn 0; }", 2, Err::kBadTypeSpec, 1},
      {"int a[2] = {1, 2, 3};\nint main() { return 0; }", 1, Err::kTooManyInits, 1},
      {"int a = {1};\nint main() { return 0; }", 1, Err::kBadInit, 1},
      {"int f() { return 1; }\nint g = f();\nint main() { return 0; }", 2, Err::kGlobalInitCall, 1},
      {"int f() { return 1; }\n", 2, Err::kNoMain, 1},  // the last line
      {"int main() { return 0; }\nint main() { return 1; }", 2, Err::kSecondMain, 1},
      {"void main() { }", 1, Err::kBadEntry, 1},
      {"int OnPlugEvent(int e) { return 0; }\nint main() { return 0; }", 1, Err::kBadEntry, 1},
      {"int OnObjectInit() { return 0; }\nint main() {\nOnObjectInit();\nreturn 0; }", 3, Err::kCallEntry, 1},
      {"int main() {\nreturn main(); }", 2, Err::kCallEntry, 1},
      {"int main() {\nint f() { return 0; }\nreturn 0; }", 2, Err::kNestedFunction, 0},
      {"int main() {\nchar* p; int i;\ni = p;\nreturn 0; }", 3, Err::kTypeMismatch, 1},
      {"int main() {\nint* p; double* q;\np = q;\nreturn 0; }", 3, Err::kTypeMismatch, 1},
      {"int main() {\ndouble d;\nd = d % 2;\nreturn 0; }", 3, Err::kNeedInteger, 1},
      {"int main() {\nvoid* p;\np++;\nreturn 0; }", 3, Err::kNeedScalar, 1},
      {"int main() {\nvoid* p = 0;\n--p;\nreturn 0; }", 3, Err::kNeedScalar, 1},
      {"int main() {\nint a[2];\nif (a[0]) a[1] = 0;\nwhile (\"x\") { }\nreturn 0; }", 0, Err::kNoMain, -1},
      {"int main() {\nint* p; int* q;\np = p + q;\nreturn 0; }", 3, Err::kBadOperands, 1},
      {"int main() {\nint a;\n5 = a;\nreturn 0; }", 3, Err::kNotLvalue, 1},
      {"int main() {\nconst int c = 1;\nc = 2;\nreturn 0; }", 3, Err::kAssignConst, 1},
      {"int main() {\nconst char* s = \"x\";\n*s = 'y';\nreturn 0; }", 3, Err::kAssignConst, 1},
      {"int main() {\nint a[2]; int b[2];\na = b;\nreturn 0; }", 3, Err::kAssignArray, 1},
      {"int main() {\nint a;\n*a = 1;\nreturn 0; }", 3, Err::kNeedPointer, 1},
      {"int main() {\nint a; int b;\na[b] = 1;\nreturn 0; }", 3, Err::kBadSubscript, 1},
      {"int main() {\nint a;\na(1);\nreturn 0; }", 3, Err::kNotFunction, 1},
      {"int f(int a) { return a; }\nint main() {\nreturn f(1, 2); }", 3, Err::kArgCount, 1},
      {"int main() {\nchar b[8];\nreturn strlen(b, 1); }", 3, Err::kBuiltinArgCount, 1},
      {"int main() {\nchar b[8];\nsprintf(b);\nreturn 0; }", 3, Err::kBuiltinArgCount, 1},
      {"int main() {\nint v;\ndbr_GetDbVal(\"T\");\nreturn 0; }", 3, Err::kBuiltinArgCount, 1},
      {"int main() {\nint v;\ndbr_GetDbVal(\"T\", v);\nreturn 0; }", 3, Err::kTypeMismatch, 1},
      {"int main() {\nint v;\nv = OpenPic(\"a\");\nreturn 0; }", 3, Err::kVoidValue, 1},
      {"int main() {\nint* p;\np = &5;\nreturn 0; }", 3, Err::kBadAddress, 1},
      {"int main() {\nint n = sizeof(void);\nreturn 0; }", 2, Err::kBadSizeof, 1},
      {"char s[3] = \"abcd\";\nint main() { return 0; }", 1, Err::kStringTooLong, 1},
      {"int a[4 / 0];\nint main() { return 0; }", 1, Err::kConstDivZero, 1},
      {"int main() {\nbreak;\nreturn 0; }", 2, Err::kBreakOutside, 1},
      {"int main() {\nswitch (1) { default: continue; }\nreturn 0; }", 2, Err::kContinueOutside, 1},
      {"int main() {\ncase 1: ;\nreturn 0; }", 2, Err::kCaseOutside, 1},
      {"int main() {\nint a;\nswitch (a) {\ncase 1: break;\ncase 2-1: break; }\nreturn 0; }", 5,
       Err::kDuplicateCase, 1},
      {"int main() {\nswitch (1) { default: break;\ndefault: break; }\nreturn 0; }", 3, Err::kDuplicateDefault, 1},
      {"int main() {\nint a;\nswitch (a) {\ncase a: break; }\nreturn 0; }", 4, Err::kCaseNotConst, 1},
      {"int main() {\ndouble d;\nswitch (d) { }\nreturn 0; }", 3, Err::kSwitchNotInteger, 1},
      {"int main() {\ngoto nowhere;\nreturn 0; }", 2, Err::kUndefinedLabel, 1},
      {"int main() {\nx: ;\nx: ;\nreturn 0; }", 3, Err::kDuplicateLabel, 1},
      {"void f() {\nreturn 1; }\nint main() { return 0; }", 2, Err::kReturnValue, 1},
      {"int main() {\nreturn; }", 2, Err::kReturnNoValue, 1},
      // a fault in macro text stands where the macro is used
      {"#define BAD (1 + )\nint main() {\nint a;\na = BAD;\nreturn 0; }", 4, Err::kUnexpected, 1},
  };
  return kCases;
}

}  // namespace quill::test
