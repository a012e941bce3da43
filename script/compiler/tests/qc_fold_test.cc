// Constant folding against the machine: each constant expression is folded
// by the compiler (the value a case label or an array size gets) and also
// computed by the machine, once from variables and once from the constants
// as the compiled code carries them. The folded value must be the machine's,
// and what stops the machine (division by 0, the smallest value divided by
// -1) must not fold: it is refused as a constant and left to run time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "script/compiler/qc_compile.h"
#include "script/compiler/qc_parser.h"
#include "script/compiler/tests/qc_vm_util.h"
#include "script/vm_arith.h"

namespace quill::test {
namespace qc_fold_test {

struct Machine {
  int status = 0;
  int64_t value = 0;
  std::string error;
};

// Compiles a program whose first global is `res`, runs main and reads res.
Machine RunForRes(const std::string& src) {
  Machine m;
  CompileOutput out = CompileScript(src);
  if (!out.ok) {
    m.error = out.front->diags.List().empty() ? "?" : Diagnostics::Format(out.front->diags.List()[0]);
    return m;
  }
  RecordingVm vm;
  if (const int rc = vm.Load(out.block.data(), out.block.size()); rc != 0) {
    m.error = "load " + std::to_string(rc);
    return m;
  }
  m.status = vm.Run(vm.MainEntry());
  VmValue v;
  if (vm.Global(0, &v)) m.value = vmarith::IntOf(v, v.type & kTypeBaseMask);
  return m;
}

// The compiler's folding of the value assigned in "res = <expr>;".
ConstStatus Fold(const std::string& src, int64_t* out, std::string* error) {
  auto front = RunFrontEnd(src);
  if (!front->Ok() || front->program.mainFn == nullptr) {
    *error = front->diags.List().empty() ? "?" : Diagnostics::Format(front->diags.List()[0]);
    return ConstStatus::kNotConst;
  }
  for (const auto& s : front->program.mainFn->body->body) {
    if (s->kind == StmtKind::kExpr && s->expr->kind == ExprKind::kAssign) {
      return Parser::EvalConst(*s->expr->kids[1], out);
    }
  }
  *error = "no assignment";
  return ConstStatus::kNotConst;
}

// The code of the first message of a compile; -1 when it compiles.
int FirstCode(const std::string& src) {
  CompileOutput out = CompileScript(src);
  if (out.ok) return -1;
  return out.front->diags.List().empty() ? 0 : static_cast<int>(out.front->diags.List()[0].code);
}

// One constant expression: the result type, the left operand's type and
// constant, the operator, the right operand's type and constant. An empty
// operator makes it a conversion of the left constant to the result type.
struct Case {
  const char* res;
  const char* ltype;
  const char* lhs;
  const char* op;
  const char* rtype;
  const char* rhs;
};

std::string ConstExpr(const Case& c) {
  if (*c.op == '\0') return std::string("(") + c.res + ")(" + c.lhs + ")";
  return std::string("(") + c.ltype + ")(" + c.lhs + ") " + c.op + " (" + c.rtype + ")(" + c.rhs + ")";
}

std::string VarBody(const Case& c) {
  std::string s = std::string(c.ltype) + " a = " + c.lhs + "; ";
  if (*c.op == '\0') return s + "res = (" + c.res + ")a;";
  return s + c.rtype + " b = " + c.rhs + "; res = a " + c.op + " b;";
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> kCases = {
      // division and remainder
      {"int", "int", "-2147483647 - 1", "/", "int", "-1"},
      {"int", "int", "-2147483647 - 1", "%", "int", "-1"},
      {"int", "int", "7", "%", "int", "-1"},
      {"int", "int", "-7", "/", "int", "2"},
      {"int", "int", "-7", "%", "int", "3"},
      {"int", "int", "7", "/", "int", "0"},
      {"int", "int", "7", "%", "int", "0"},
      {"int64", "int64", "-9223372036854775807 - 1", "/", "int64", "-1"},
      {"int64", "int64", "-9223372036854775807 - 1", "%", "int64", "-1"},
      {"int64", "int64", "9", "%", "int64", "-1"},
      {"int64", "int64", "9", "/", "int64", "0"},
      {"unsigned int", "unsigned int", "4294967295", "/", "unsigned int", "4294967295"},
      {"unsigned int", "unsigned int", "5", "%", "unsigned int", "4294967295"},
      {"unsigned int", "unsigned int", "2147483648", "/", "unsigned int", "4294967295"},
      {"unsigned int", "unsigned int", "5", "/", "unsigned int", "0"},
      {"int", "short", "-32768", "/", "short", "-1"},  // promoted to int first
      // shifts of int by -1, 32, 33, 63, 64, 65
      {"int", "int", "1", "<<", "int", "-1"},
      {"int", "int", "1", "<<", "int", "32"},
      {"int", "int", "1", "<<", "int", "33"},
      {"int", "int", "1", "<<", "int", "63"},
      {"int", "int", "1", "<<", "int", "64"},
      {"int", "int", "1", "<<", "int", "65"},
      {"int", "int", "-8", ">>", "int", "-1"},
      {"int", "int", "-8", ">>", "int", "33"},
      {"int", "int", "-8", ">>", "int", "64"},
      // int64 by the same counts
      {"int64", "int64", "1", "<<", "int64", "-1"},
      {"int64", "int64", "1", "<<", "int64", "32"},
      {"int64", "int64", "1", "<<", "int64", "33"},
      {"int64", "int64", "1", "<<", "int64", "63"},
      {"int64", "int64", "1", "<<", "int64", "64"},
      {"int64", "int64", "1", "<<", "int64", "65"},
      {"int64", "int64", "-8", ">>", "int64", "-1"},
      {"int64", "int64", "-8", ">>", "int64", "63"},
      {"int64", "int64", "-8", ">>", "int64", "64"},
      {"int64", "int64", "-8", ">>", "int64", "65"},
      {"int64", "int64", "8", ">>", "int64", "64"},
      {"int64", "int64", "1", "<<", "int", "64"},  // the count takes the left type
      // unsigned
      {"unsigned int", "unsigned int", "1", "<<", "unsigned int", "32"},
      {"unsigned int", "unsigned int", "3000000000", ">>", "unsigned int", "33"},
      {"unsigned int", "unsigned int", "3000000000", ">>", "int", "-1"},
      {"unsigned int", "unsigned int", "0", "-", "unsigned int", "1"},
      {"int", "unsigned int", "3000000000", ">", "int", "-1"},
      {"unsigned char", "unsigned char", "255", "+", "unsigned char", "1"},
      // floating to integer, in and out of range (negative floating
      // constants are not folded: see the test below)
      {"int", "double", "3e9", "", "", ""},
      {"char", "double", "3e9", "", "", ""},
      {"char", "double", "300.7", "", "", ""},
      {"unsigned int", "double", "5e9", "", "", ""},
      {"int64", "double", "1e19", "", "", ""},
      {"int", "float", "3e38f", "", "", ""},
      {"bool", "double", "0.25", "", "", ""},
  };
  return kCases;
}

TEST(ConstantFolding, AgreesWithTheMachine) {
  for (const Case& c : Cases()) {
    const std::string expr = ConstExpr(c);
    SCOPED_TRACE(expr);
    const std::string decl = std::string(c.res) + " res;\n";
    const bool divByZero = (*c.op == '/' || *c.op == '%') && std::string(c.rhs) == "0";

    int64_t folded = 0;
    std::string error;
    const ConstStatus st = Fold(decl + "int main() { res = " + expr + "; return 0; }", &folded, &error);
    ASSERT_EQ(error, "");
    const Machine fromVars = RunForRes(decl + "int main() { " + VarBody(c) + " return 0; }");
    const Machine fromConsts = RunForRes(decl + "int main() { res = " + expr + "; return 0; }");
    ASSERT_EQ(fromVars.error, "");
    ASSERT_EQ(fromConsts.error, "") << "a constant that fails is left to run time";
    EXPECT_EQ(fromConsts.status, fromVars.status);
    const std::string label =
        std::string("int main() { ") + c.res + " v = 0; switch (v) { case " + expr + ": return 1; } return 0; }";
    if (fromVars.status == kRunEnded) {
      EXPECT_EQ(st, ConstStatus::kOk);
      EXPECT_EQ(folded, fromVars.value);
      EXPECT_EQ(fromConsts.value, fromVars.value);
      EXPECT_EQ(FirstCode(label), -1);
    } else {
      EXPECT_EQ(fromVars.status, kRunDivide);
      EXPECT_EQ(st, divByZero ? ConstStatus::kDivZero : ConstStatus::kNotConst);
      EXPECT_EQ(FirstCode(label), static_cast<int>(divByZero ? Err::kConstDivZero : Err::kCaseNotConst));
    }
  }
}

// A NaN or an infinity cannot be written as a literal, and the front end
// folds no negated floating constant; a folded conversion of such a value
// (a constant built directly) must still give what the machine gives the
// value computed at run time.
TEST(ConstantFolding, BuiltFloatConversionsAgreeWithTheMachine) {
  struct NonFinite {
    double value;
    const char* make;  // statements leaving the value in double d
    Base to;
    const char* toName;
  };
  const NonFinite kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "double z = 0.0; double d = z / z;", Base::kInt, "int"},
      {std::numeric_limits<double>::quiet_NaN(), "double z = 0.0; double d = z / z;", Base::kInt64, "int64"},
      {std::numeric_limits<double>::quiet_NaN(), "double z = 0.0; double d = z / z;", Base::kBool, "bool"},
      {std::numeric_limits<double>::infinity(), "double z = 1e300; double d = z * z;", Base::kInt, "int"},
      {-std::numeric_limits<double>::infinity(), "double z = -1e300; double d = z * 1e300;", Base::kInt64, "int64"},
      {std::numeric_limits<double>::infinity(), "double z = 1e300; double d = z * z;", Base::kUInt, "unsigned int"},
      {-3e9, "double d = -3e9;", Base::kInt, "int"},
      {-2.9, "double d = -2.9;", Base::kInt, "int"},
      {-1e6, "double d = -1e6;", Base::kShort, "short"},
      {-1.0, "double d = -1.0;", Base::kUInt, "unsigned int"},
      {-3e9, "double d = -3e9;", Base::kUChar, "unsigned char"},
      {-1e300, "double d = -1e300;", Base::kInt64, "int64"},
  };
  for (const NonFinite& c : kCases) {
    SCOPED_TRACE(std::string(c.make) + " -> " + c.toName);
    Expr k;
    k.kind = ExprKind::kFloatConst;
    k.type = Type::Of(Base::kDouble);
    k.fval = c.value;
    Expr conv;
    conv.kind = ExprKind::kConvert;
    conv.type = Type::Of(c.to);
    conv.conv = ConvKind::kArith;
    conv.kids.push_back(std::make_unique<Expr>(std::move(k)));
    int64_t folded = 0;
    ASSERT_EQ(Parser::EvalConst(conv, &folded), ConstStatus::kOk);
    const Machine m =
        RunForRes(std::string(c.toName) + " res;\nint main() { " + c.make + " res = (" + c.toName + ")d; return 0; }");
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.status, kRunEnded);
    EXPECT_EQ(folded, m.value);
  }
}

}  // namespace qc_fold_test
}  // namespace quill::test
