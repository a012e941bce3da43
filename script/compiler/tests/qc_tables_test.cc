// Snippets to facts: types, inserted conversions, built-in numbers and cell
// counts; and snippets to the line and code of each diagnostic.
#include <gtest/gtest.h>

#include "script/compiler/qc_frontend.h"
#include "script/compiler/tests/qc_test_util.h"
#include "common/gbk.h"

namespace quill {
namespace {

using test::Dump;

std::string MainWith(const std::string& decls, const std::string& expr) {
  return "int main() {\n" + decls + "\n" + expr + ";\nreturn 0;\n}\n";
}

// One formatted message per line, or an empty string when there are none. The tests print it on
// failure, so a broken snippet shows what the front end said about it.
std::string AllMessages(const FrontEndResult& r) {
  std::string s;
  for (const Diagnostic& d : r.diags.List()) s += Diagnostics::Format(d) + "\n";
  return s;
}

// Each row is compiled inside main and the tree of its expression is compared as text, so a
// missing, extra or wrongly typed conversion fails the row.
TEST(QuillFacts, ExpressionsAreTypedWithEveryConversionExplicit) {
  struct Case {
    const char* decls;
    const char* expr;
    // Has to match Dump's output character for character, spaces included.
    const char* tree;
  };
  // For i + d the int is converted first, {a:double i:int}, and the sum is a double. c <<= 3
  // leaves its left side a char and shows in [int] the type the shift is worked out in. b = p
  // takes two steps: the pointer is compared with null, which gives an int, and that int becomes a
  // bool. #200/5 is built-in 200 with 5 cells, the four arguments of sprintf and one count cell;
  // strlen, #154/1, has a single argument and no count cell.
  const Case kCases[] = {
      // usual arithmetic conversions
      {"int i; double d;", "i + d", "(+ {a:double i:int} d:double):double"},
      {"char c; unsigned char u;", "c < u", "(< {a:int c:char} {a:int u:unsigned char}):int"},
      // C's rule, not the machine's: float meeting int64 is float
      {"float f; int64 l;", "f + l", "(+ f:float {a:float l:int64}):float"},
      {"unsigned int u; int i;", "u * i", "(* u:unsigned int {a:unsigned int i:int}):unsigned int"},
      {"short s; unsigned short w;", "s - w", "(- {a:int s:short} {a:int w:unsigned short}):int"},
      {"int i;", "i << 2i64", "(<< i:int {a:int 2:int64}):int"},
      {"int64 l; unsigned int u;", "l / u", "(/ l:int64 {a:int64 u:unsigned int}):int64"},
      // literals
      {"", "'a' + 1", "(+ 97:int 1:int):int"},
      {"", "0x80000000", "2147483648:unsigned int"},
      {"", "2147483648", "2147483648:int64"},
      {"", "017 + 10u", "(+ {a:unsigned int 15:int} 10:unsigned int):unsigned int"},
      {"", "5i64 + 3ll", "(+ 5:int64 3:int64):int64"},
      {"", "1.5f * 2", "(* 1.5:float {a:float 2:int}):float"},
      {"", "2.5e1", "25:double"},
      {"", "'\\xFF'", "-1:int"},
      {"", "TRUE + false", "(+ {a:int 1:bool} {a:int 0:bool}):int"},
      {"", "sizeof(double) + sizeof(int)", "(+ 8:unsigned int 4:unsigned int):unsigned int"},
      {"int a[5];", "sizeof a", "20:unsigned int"},
      // assignment converts to the target; bool becomes 0 or 1
      {"bool b;", "b = 5", "(= b:bool {a:bool 5:int}):bool"},
      {"short s;", "s += 1.5", "(+=[double] s:short 1.5:double):short"},
      {"char c;", "c <<= 3", "(<<=[int] c:char 3:int):char"},
      {"bool b; char* p;", "b = p", "(= b:bool {a:bool (!= p:char* {n:char* 0:int}):int}):bool"},
      // pointers and arrays
      {"int a[4]; int* p;", "p = a + 1", "(= p:int* (+ {d:int* a:int[4]} 1:int):int*):int*"},
      {"int* p; int* q;", "p - q", "(- p:int* q:int*):int"},
      {"int* p; char c;", "p += c", "(+=[int*] p:int* {a:int c:char}):int*"},
      {"char* p;", "p = 0", "(= p:char* {n:char* 0:int}):char*"},
      {"char* p;", "p == 0", "(== p:char* {n:char* 0:int}):int"},
      {"int a[3]; short i;", "a[i] = 2", "(= [{d:int* a:int[3]} {a:int i:short}]:int 2:int):int"},
      {"double d; double* p;", "p = &d", "(= p:double* &d:double:double*):double*"},
      {"int* p;", "*p++", "*p:int*++:int*:int"},
      {"char s[4]; unsigned char* u;", "u = s", "(= u:unsigned char* {p:unsigned char* {d:char* s:char[4]}}):unsigned char*"},
      // conditions become int
      {"double d;", "!d", "(! (!= d:double {a:double 0:int}):int):int"},
      {"int a; int64 l;", "a > 0 && l", "(&& (> a:int 0:int):int (!= l:int64 {a:int64 0:int}):int):int"},
      {"int a; float f;", "a ? f : 1", "(? a:int f:float {a:float 1:int}):float"},
      // casts
      {"int i;", "(char)i", "{a!:char i:int}"},
      {"char* p;", "(int)p", "{pi!:int p:char*}"},
      {"int i;", "(void)i", "{v!:void i:int}"},
      {"int i;", "(double*)i", "{ip!:double* i:int}"},
      // built-ins: number, cells, parameter conversions
      {"char s[8];", "strlen(s)", "#154/1({d:char* s:char[8]}):int"},
      {"", "RGB(255, 128, 0)", "#50/3(255:int, 128:int, 0:int):int"},
      {"", "sqrt(2)", "#114/1({a:double 2:int}):double"},
      {"double v;", "dbr_GetDbVal(\"T101\", &v)",
       "#1500/3({d:char* \"T101\":char[5]}, &v:double:double*):int"},
      {"short s;", "dbr_SetLoaclVal(\"L1\", s)", "#1504/3({d:char* \"L1\":char[3]}, s:short):int"},
      {"char b[32];", "sprintf(b, \"%d %f\", 1, 2.5f)",
       "#200/5({d:char* b:char[32]}, {d:char* \"%d %f\":char[6]}, 1:int, 2.5:float):int"},
      {"int r;", "pin_Invoke(\"Trend1\", \"SetRange\", &r, 0.0, 100.0)",
       "#1205/6({d:char* \"Trend1\":char[7]}, {d:char* \"SetRange\":char[9]}, &r:int:int*, 0:double, 100:double):int"},
      {"int r;", "ocx_GetVal(\"Gauge1\", \"Value\", &r)",
       "#1200/4({d:char* \"Gauge1\":char[7]}, {d:char* \"Value\":char[6]}, &r:int:int*):int"},
      {"int64 t;", "t = time()", "(= t:int64 #250/0():int64):int64"},
      {"", "MakeTime(2024, 1, 1, 0, 0, 0)", "#251/6(2024:int, 1:int, 1:int, 0:int, 0:int, 0:int):int64"},
      {"int y; int m; int d; int h; int n; int s;", "GmtTime(0, &y, &m, &d, &h, &n, &s)",
       "#252/7({a:int64 0:int}, &y:int:int*, &m:int:int*, &d:int:int*, &h:int:int*, &n:int:int*, &s:int:int*):int"},
      {"char s[4];", "ltoa(7, s, 10)", "#202/3(7:int, {d:char* s:char[4]}, 10:int):char*"},
      {"unsigned char b[4];", "db_ctrlsimple(\"1.2.3.4\", 502, \"d\", \"t\", 1, 4, b)",
       "#2101/7({d:char* \"1.2.3.4\":char[8]}, {a:unsigned short 502:int}, {d:char* \"d\":char[2]}, "
       "{d:char* \"t\":char[2]}, 1:int, 4:int, {d:unsigned char* b:unsigned char[4]}):int"},
  };
  for (const Case& c : kCases) {
    // r owns the tree that e points into, so it has to live until the comparison below is done.
    auto r = RunFrontEnd(MainWith(c.decls, c.expr));
    // ASSERT ends the whole test at the first snippet with messages, while a wrong tree further
    // down only marks its row and lets the loop go on.
    ASSERT_TRUE(r->Ok()) << c.expr << "\n" << AllMessages(*r);
    const Expr* e = test::FirstExprOfMain(r->program);
    ASSERT_NE(e, nullptr) << c.expr;
    EXPECT_EQ(Dump(*e), c.tree) << c.expr;
  }
}

TEST(QuillFacts, DeclarationsFunctionsAndEntries) {
  // add is declared with s[] and defined with char* s. The two must count as one signature, or the
  // definition would be reported as a conflicting declaration.
  auto r = RunFrontEnd(
      "int g1 = 3, g2[] = {1, 2, 3};\n"
      "char name[] = \"Pump1\";\n"
      "char buf[16] = \"ab\";\n"
      "const double k = 2.5;\n"
      "int add(int a, char s[]);\n"
      "int add(int a, char* s) { int local = a; { int inner; } return local + s[0]; }\n"
      "int OnPlugEvent(int nEvent, char* pargs) { return nEvent; }\n"
      "int main() {\n"
      "  for (int i = 0; i < 3; i++) { g1 += add(i, \"x\") + name[0]; }\n"
      "  switch (g1) { case 1: case 'a': g1 = 0; default: break; }\n"
      "  goto out;\n"
      "out:\n"
      "  return 0;\n"
      "}\n");
  ASSERT_TRUE(r->Ok()) << AllMessages(*r);
  const Program& p = r->program;
  // g1, g2, name, buf and k, in source order. The indices below rely on that order, so a wrong
  // count stops the test here.
  ASSERT_EQ(p.globals.size(), 5u);
  // Empty brackets take their size from the initialiser, here three values.
  EXPECT_EQ(p.globals[1]->type.count, 3u);
  EXPECT_EQ(p.globals[2]->type.count, 6u);  // "Pump1" and its NUL
  EXPECT_EQ(p.globals[2]->initString, "Pump1");
  // A written size stands even though "ab" and its NUL need only 3 of the 16.
  EXPECT_EQ(p.globals[3]->type.count, 16u);
  EXPECT_EQ(VmTypeByte(p.globals[1]->type), 0x14);
  EXPECT_EQ(Dump(*p.globals[0]->init), "3:int");
  EXPECT_EQ(Dump(*p.globals[4]->init), "2.5:double");
  // Four function declarations give three entries, since the prototype and the definition of add
  // share one. The order is that of first declaration: add, OnPlugEvent, main.
  ASSERT_EQ(p.functions.size(), 3u);
  const Function& add = *p.functions[0];
  EXPECT_TRUE(add.defined);
  EXPECT_EQ(TypeName(add.paramTypes[1]), "char*");  // an array parameter is a pointer
  EXPECT_EQ(add.locals.size(), 4u);                 // a, s, local, inner
  // A local of a nested block goes into the function's one list and carries on its numbering: a is
  // 0, s 1, local 2, inner 3.
  EXPECT_EQ(add.locals[3]->index, 3u);
  // The entry pointers refer to the very objects in the function list, not to copies of them.
  EXPECT_EQ(p.plugFn, p.functions[1].get());
  EXPECT_EQ(p.mainFn, p.functions[2].get());
  // OnObjectInit is optional: a script without it gives no message, only a null entry.
  EXPECT_EQ(p.initFn, nullptr);
  // The case labels take the switch value's type and value.
  const Stmt& sw = *p.mainFn->body->body[1];
  // Statement 0 of main is the for loop, so the switch is statement 1. The kind is checked before
  // its body is read.
  ASSERT_EQ(sw.kind, StmtKind::kSwitch);
  // Labels that follow each other are separate items of the body, not nested: case 1 is item 0 and
  // case 'a', value 97, is item 1.
  EXPECT_EQ(sw.then->body[1]->caseValue, 97);
  EXPECT_EQ(p.strings.size(), 1u);  // "x"; array initialisers are no literals
}

TEST(QuillFacts, GbkLiteralWithBackslashTrailKeepsItsBytes) {
  // 0x81 0x5C is one GBK character; its trail byte is no escape.
  std::string src = "char s[] = \"\x81\x5C\";\nchar t[] = \"\x81\x5Cn\";\nint main() { return 0; }\n";
  auto r = RunFrontEnd(src);
  ASSERT_TRUE(r->Ok()) << AllMessages(*r);
  // Read byte by byte, 0x5C would escape the closing quote and the string would never end.
  EXPECT_EQ(r->program.globals[0]->initString, "\x81\x5C");
  EXPECT_EQ(r->program.globals[1]->initString, "\x81\x5Cn");
  // 0x81, 0x5C, 'n' and the NUL make 4. Taken as an escape, 0x5C and 'n' would merge into one
  // newline and give 3.
  EXPECT_EQ(r->program.globals[1]->type.count, 4u);
  // Real text: "温度" in a comment and a literal, CR LF line ends.
  auto r2 = RunFrontEnd(test::ToGbkCrLf("// 温度\nchar s[] = \"温度\";\nint main() { return 0; }\n"));
  ASSERT_TRUE(r2->Ok()) << AllMessages(*r2);
  // The literal keeps the GBK bytes of the source; it is not turned into UTF-8.
  EXPECT_EQ(r2->program.globals[0]->initString, plat::Utf8ToGbk("温度"));
}

TEST(QuillFacts, TemplatesCompileWithoutMessages) {
  for (const std::string& src : {test::OrdinaryTemplate(), test::PlugEventTemplate()}) {
    // Makes sure that the text really has CR LF line ends, so that the compile below exercises
    // them.
    ASSERT_NE(src.find("\r\n"), std::string::npos);
    auto r = RunFrontEnd(src);
    EXPECT_TRUE(r->Ok()) << AllMessages(*r);
    EXPECT_NE(r->program.mainFn, nullptr);
    EXPECT_NE(r->program.initFn, nullptr);
  }
  auto plug = RunFrontEnd(test::PlugEventTemplate());
  // Asked of the second template alone, because the ordinary one has no OnPlugEvent.
  EXPECT_NE(plug->program.plugFn, nullptr);
  // The same script without the header: the macros are predefined.
  auto bare = RunFrontEnd("int main() { DWORD d = 1; WORD w = 2; LONGLONG l = d; BYTE b = 0; return 0; }\n");
  EXPECT_TRUE(bare->Ok()) << AllMessages(*bare);
}

TEST(QuillDiagnostics, EachFaultGivesItsLineAndCode) {
  for (const test::DiagCase& c : test::DiagnosticCases()) {
    auto r = RunFrontEnd(c.src);
    const auto& list = r->diags.List();
    // line and code of such a row are not looked at.
    if (c.count < 0) {  // a clean script: the only message is what it says
      EXPECT_TRUE(list.empty()) << c.src << "\n" << AllMessages(*r);
      continue;
    }
    // Guards the list[0] reads below.
    ASSERT_FALSE(list.empty()) << c.src;
    // Only the first message is compared by code and line. Where a fault may bring further
    // messages, the row has count 0 and their number is left open.
    EXPECT_EQ(list[0].code, c.code) << c.src << "\n" << AllMessages(*r);
    EXPECT_EQ(list[0].line, c.line) << c.src << "\n" << AllMessages(*r);
    if (c.count > 0) {
      EXPECT_EQ(static_cast<int>(list.size()), c.count) << c.src << "\n" << AllMessages(*r);
    }
  }
}

TEST(QuillDiagnostics, MessageFileIsGbkLinesWithCrLf) {
  // Two faults on two lines: the front end has to go on after the first one, and the messages come
  // out in source order.
  auto r = RunFrontEnd("int main() {\nint a = b;\nreturn c; }");
  std::string file = r->diags.Render();
  EXPECT_EQ(plat::GbkToUtf8(file),
            "第2行 E030: 未声明的名字: b\r\n"
            "第3行 E030: 未声明的名字: c\r\n");
  // A script without messages renders to an empty text, with no heading or line end.
  EXPECT_TRUE(RunFrontEnd("int main() { return 0; }")->diags.Render().empty());
}

}  // namespace
}  // namespace quill
