// Parser and semantic analysis of the script language, in one pass over the
// preprocessed tokens: declarations and statements (qc_parser.cc) and
// expressions (qc_expr.cc). Internal to the front end.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "script/compiler/qc_ast.h"
#include "script/compiler/qc_diag.h"
#include "script/compiler/qc_frontend.h"
#include "script/compiler/qc_lexer.h"

namespace quill {

// A syntax fault already reported: the parser skips to a safe point.
struct ParseFail {};

enum class ConstStatus { kOk, kNotConst, kDivZero };

class Parser {
 public:
  Parser(std::vector<Token> tokens, Program& program, Diagnostics& diags, const CellLimits& limits);
  void ParseProgram();

  // The value of an integer constant expression, wrapped to its type.
  static ConstStatus EvalConst(const Expr& e, int64_t* out);

 private:
  // ---- tokens
  const Token& Cur() const { return toks_[pos_]; }
  const Token& PeekTok(size_t n = 1) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
  bool At(Tok t) const { return toks_[pos_].kind == t; }
  bool Accept(Tok t) {
    if (!At(t)) return false;
    ++pos_;
    return true;
  }
  void Expect(Tok t);
  [[noreturn]] void Fail(Err code, std::string text);
  [[noreturn]] void Unexpected();
  void SkipStatement();
  void SkipTopLevel();

  // ---- declarations (qc_parser.cc)
  struct DeclSpec {
    Base base = Base::kInt;
    bool isConst = false;
    uint32_t line = 0;
  };
  bool AtTypeStart() const;
  DeclSpec ParseDeclSpec();
  struct Declarator {
    Type type;
    std::string name;
    uint32_t line = 0;
    bool openArray = false;  // [] without size
  };
  Declarator ParseDeclarator(const DeclSpec& spec, bool needName, bool allowOpenArray);
  Type ParseTypeName();  // casts and sizeof
  void ParseExternal();
  void ParseFunction(const DeclSpec& spec, Declarator d);
  void CheckEntry(Function* f, bool definition);
  Variable* DeclareVariable(Declarator d, bool global);
  void ParseInitialiser(Variable* v, bool openArray);
  void FinishProgram();

  // ---- statements (qc_parser.cc)
  StmtPtr ParseStatement();
  StmtPtr ParseBlock(bool newScope);
  StmtPtr ParseLocalDecl();
  StmtPtr ParseSwitch();
  StmtPtr ParseCaseLabel(bool isDefault);
  StmtPtr ParseReturn();

  // ---- expressions (qc_expr.cc)
  ExprPtr ParseExpr();
  ExprPtr ParseAssign();
  ExprPtr ParseCond();
  ExprPtr ParseBinary(int prec);
  ExprPtr ParseUnary();
  ExprPtr ParsePostfix(ExprPtr e);
  ExprPtr ParsePrimary();
  std::vector<ExprPtr> ParseArgs();
  ExprPtr ParseCall(const std::string& name, uint32_t line);
  ExprPtr ParseBuiltinCall(const VmBuiltin& b, uint32_t line);

 public:
  // ---- semantic helpers (qc_expr.cc), also used by the declarations
  ExprPtr MakeError(uint32_t line);
  ExprPtr Value(ExprPtr e);                         // decays arrays, refuses void
  ExprPtr Convert(ExprPtr e, const Type& to, ConvKind conv, bool explicitCast = false);
  ExprPtr ConvertAssign(ExprPtr e, const Type& to);  // as by assignment
  ExprPtr ConvertArith(ExprPtr e, Base to);
  ExprPtr Promote(ExprPtr e);
  ExprPtr Condition(ExprPtr e);                    // an int that is nonzero when e is true
  ExprPtr MakeBinary(uint8_t op, ExprPtr l, ExprPtr r, uint32_t line);
  ExprPtr MakeAssign(uint8_t op, ExprPtr l, ExprPtr r, uint32_t line);
  ExprPtr MakeUnary(uint8_t op, ExprPtr e, uint32_t line);
  ExprPtr MakeCast(const Type& to, ExprPtr e, uint32_t line);
  ExprPtr MakeIntConst(int64_t v, Base b, uint32_t line);
  bool IsNullConst(const Expr& e) const;
  bool CheckModifiable(const Expr& e, uint32_t line);
  ExprPtr Finish(ExprPtr e);  // bounds the tree depth

 private:
  struct Depth {
    explicit Depth(Parser& p);
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };
  struct Scope {
    explicit Scope(Parser& p) : p_(p) { p_.scopes_.emplace_back(); }
    ~Scope() { p_.scopes_.pop_back(); }
    Parser& p_;
  };
  struct SwitchCtx {
    Type type;
    std::unordered_set<int64_t> values;
    bool hasDefault = false;
  };

  Variable* Lookup(const std::string& name);
  uint32_t NextGlobalCell(uint32_t line);

  std::vector<Token> toks_;
  size_t pos_ = 0;
  Program& prog_;
  Diagnostics& diags_;
  CellLimits limits_;
  int depth_ = 0;
  std::unordered_map<std::string, Variable*> globals_;
  std::unordered_map<std::string, Function*> functions_;
  std::unordered_map<std::string, const VmBuiltin*> builtins_;
  std::vector<std::unordered_map<std::string, Variable*>> scopes_;
  uint32_t globalCells_ = 0;
  Function* fn_ = nullptr;
  bool inGlobalInit_ = false;
  int loops_ = 0;
  int breakables_ = 0;
  std::vector<SwitchCtx*> switches_;
  std::unordered_map<std::string, uint32_t> labels_;
  std::vector<std::pair<std::string, uint32_t>> gotos_;
  std::vector<std::pair<Function*, uint32_t>> calls_;  // script calls, for the undefined check
};

}  // namespace quill
