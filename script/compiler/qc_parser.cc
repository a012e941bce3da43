/*
 * Recursive descent over the finished token list, building typed declarations and statements
 * straight into Program. ParseProgram loops over ParseExternal until kEnd, then FinishProgram
 * checks what can be known only at the end. Names are resolved while parsing, so scopes_, fn_, the
 * loop and switch counters and the label lists hold the state of the function being read. A fault
 * is either reported and passed over, or thrown as ParseFail, which ParseBlock catches per
 * statement and ParseProgram per declaration before skipping ahead. StopCompile passes through
 * both.
 */
#include "script/compiler/qc_parser.h"

#include <algorithm>

namespace quill {

// The token list must end with kEnd: the loops here stop on it, and FinishProgram reads
// toks_.back(). builtins_ holds pointers to the entries of kVmBuiltins, not copies.
Parser::Parser(std::vector<Token> tokens, Program& program, Diagnostics& diags, const CellLimits& limits)
    : toks_(std::move(tokens)), prog_(program), diags_(diags), limits_(limits) {
  for (const VmBuiltin& b : kVmBuiltins) builtins_.emplace(b.name, &b);
}

Parser::Depth::Depth(Parser& p) : p_(p) {
  if (++p_.depth_ > kMaxNesting) {
    // A constructor that throws gets no destructor call, so the count is taken back here first.
    --p_.depth_;
    p_.diags_.Fatal(p_.Cur().line, Err::kTooDeep, "");
  }
}

// Takes t, or reports it missing and throws, so the code after a call can rely on t having been
// consumed.
void Parser::Expect(Tok t) {
  if (Accept(t)) return;
  // What is missing belongs after the token before it, which may stand on
  // an earlier line than the token that shows it missing.
  uint32_t line = pos_ > 0 ? std::min(toks_[pos_ - 1].line, Cur().line) : Cur().line;
  diags_.Report(line, Err::kExpected, std::string("'") + TokSpelling(t) + "'");
  throw ParseFail{};
}

// Does not return. Callers depend on this and put no return or break after it.
void Parser::Fail(Err code, std::string text) {
  diags_.Report(Cur().line, code, std::move(text));
  throw ParseFail{};
}

void Parser::Unexpected() {
  const Token& t = Cur();
  std::string what = TokSpelling(t.kind);
  // A name is shown as written; other tokens are shown by their kind.
  if (t.kind == Tok::kIdent) what = t.text;
  Fail(Err::kUnexpected, "'" + what + "'");
}

// After a fault inside a function: on to the end of the statement, without
// leaving the block.
void Parser::SkipStatement() {
  int depth = 0;
  while (!At(Tok::kEnd)) {
    if (At(Tok::kLBrace)) ++depth;
    if (At(Tok::kRBrace)) {
      // The '}' is left for ParseBlock, which ends its block on it.
      if (depth == 0) return;
      // A whole block met on the way is skipped with its inner semicolons, and its closing brace
      // ends the skip.
      if (--depth == 0) {
        ++pos_;
        return;
      }
    }
    if (At(Tok::kSemi) && depth == 0) {
      ++pos_;
      return;
    }
    ++pos_;
  }
}

// Unlike SkipStatement this takes a '}' even at depth 0. Each call before kEnd thus passes at
// least one token, and ParseProgram cannot hang on a stray brace.
void Parser::SkipTopLevel() {
  int depth = 0;
  while (!At(Tok::kEnd)) {
    if (At(Tok::kLBrace)) ++depth;
    if (At(Tok::kRBrace)) {
      ++pos_;
      if (--depth <= 0) return;
      continue;
    }
    if (At(Tok::kSemi) && depth == 0) {
      ++pos_;
      return;
    }
    ++pos_;
  }
}

// Searches from the innermost scope outwards and then the globals, so an inner variable hides an
// outer one. Gives null for an unknown name; functions are not searched.
Variable* Parser::Lookup(const std::string& name) {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return f->second;
  }
  auto g = globals_.find(name);
  return g == globals_.end() ? nullptr : g->second;
}

// Cells are numbered upwards from the counter and never given back. With a limit of 2, cells 0 and
// 1 are handed out and the third request is fatal.
uint32_t Parser::NextGlobalCell(uint32_t line) {
  if (globalCells_ >= limits_.globals) diags_.Fatal(line, Err::kTooManyGlobals, "");
  return globalCells_++;
}

// ---- declarations ---------------------------------------------------------------

bool Parser::AtTypeStart() const {
  // Names such as DWORD need no case here: the preprocessor has already replaced them with these
  // keywords.
  switch (Cur().kind) {
    case Tok::kVoid: case Tok::kChar_: case Tok::kShort: case Tok::kInt_: case Tok::kLong:
    case Tok::kUnsigned: case Tok::kSigned: case Tok::kBool: case Tok::kFloat_: case Tok::kDouble:
    case Tok::kInt64: case Tok::kConst:
      return true;
    default:
      return false;
  }
}

// Counts each word first and judges the counts afterwards, so the order of the words is free:
// "unsigned short int" and "int short unsigned" both give kUShort.
Parser::DeclSpec Parser::ParseDeclSpec() {
  DeclSpec s;
  s.line = Cur().line;
  int nVoid = 0, nChar = 0, nShort = 0, nInt = 0, nLong = 0, nBool = 0, nFloat = 0, nDouble = 0, nInt64 = 0,
      nSigned = 0, nUnsigned = 0, any = 0;
  for (;; ++pos_) {
    switch (Cur().kind) {
      // continue skips the count below, so const alone does not pass as a type.
      case Tok::kConst: s.isConst = true; continue;
      case Tok::kVoid: ++nVoid; break;
      case Tok::kChar_: ++nChar; break;
      case Tok::kShort: ++nShort; break;
      case Tok::kInt_: ++nInt; break;
      case Tok::kLong: ++nLong; break;
      case Tok::kBool: ++nBool; break;
      case Tok::kFloat_: ++nFloat; break;
      case Tok::kDouble: ++nDouble; break;
      case Tok::kInt64: ++nInt64; break;
      case Tok::kSigned: ++nSigned; break;
      case Tok::kUnsigned: ++nUnsigned; break;
      default: goto done;
    }
    ++any;
  }
done:
  if (any == 0) Fail(Err::kExpected, "类型");
  auto bad = [&] { Fail(Err::kBadTypeSpec, ""); };
  if (nSigned + nUnsigned > 1 || nInt > 1 || nShort > 1 || nLong > 2) bad();
  // int is left out of the sum because it may accompany short and long. Two different words from
  // this list, such as char and short, make kinds 2 and are refused.
  int kinds = (nVoid > 0) + (nChar > 0) + (nShort > 0) + (nLong > 0) + (nBool > 0) + (nFloat > 0) + (nDouble > 0) +
              (nInt64 > 0);
  if (kinds > 1 || nVoid > 1 || nChar > 1 || nBool > 1 || nFloat > 1 || nDouble > 1 || nInt64 > 1) bad();
  bool sign = nSigned + nUnsigned > 0;
  if (nVoid || nBool || nFloat || nDouble) {
    if (nInt || sign) bad();
    s.base = nVoid ? Base::kVoid : nBool ? Base::kBool : nFloat ? Base::kFloat : Base::kDouble;
  } else if (nInt64) {
    // There is no unsigned 64-bit type, so "unsigned int64" is refused, as is "unsigned long long"
    // further down; signed is accepted.
    if (nInt || nUnsigned) bad();
    s.base = Base::kInt64;
  } else if (nChar) {
    if (nInt) bad();
    s.base = nUnsigned ? Base::kUChar : Base::kChar;
  } else if (nShort) {
    s.base = nUnsigned ? Base::kUShort : Base::kShort;
  } else if (nLong == 2) {
    if (nUnsigned) bad();
    s.base = Base::kInt64;
  } else {
    // Reached with int, signed, unsigned or a single long, which all mean the 32-bit kInt or
    // kUInt.
    s.base = nUnsigned ? Base::kUInt : Base::kInt;
  }
  return s;
}

Parser::Declarator Parser::ParseDeclarator(const DeclSpec& spec, bool needName, bool allowOpenArray) {
  Declarator d;
  d.type.base = spec.base;
  d.line = Cur().line;
  if (Accept(Tok::kStar)) {
    d.type.pointer = true;
    // A const before the star belongs to what is pointed at; one after it makes the pointer itself
    // constant. Without a star the leading const is the variable's own.
    d.type.constPointee = spec.isConst;
    if (Accept(Tok::kConst)) d.type.isConst = true;
    if (At(Tok::kStar)) Fail(Err::kPointerToPointer, "");
  } else {
    d.type.isConst = spec.isConst;
  }
  if (At(Tok::kIdent)) {
    d.name = Cur().text;
    d.line = Cur().line;
    ++pos_;
  } else if (needName) {
    if (At(Tok::kStruct) || At(Tok::kCatch)) Unexpected();
    Fail(Err::kExpected, "名字");
  }
  if (Accept(Tok::kLBracket)) {
    if (d.type.pointer) Fail(Err::kPointerToPointer, "指针数组");
    if (At(Tok::kRBracket)) {
      if (!allowOpenArray) Fail(Err::kBadArraySize, "");
      // The count stays open until ParseInitialiser sets it from the string or list.
      d.openArray = true;
    } else {
      ExprPtr n = ParseAssign();
      int64_t v = 0;
      // An expression already in error gets no second message. Each bad size is replaced by 1, so
      // the variable is still declared and its uses do not raise further faults. Sizes from 1 to
      // 16777216 are accepted.
      ConstStatus st = n->type.IsError() ? ConstStatus::kOk : EvalConst(*n, &v);
      if (n->type.IsError()) v = 1;
      else if (st == ConstStatus::kDivZero) diags_.Report(d.line, Err::kConstDivZero, ""), v = 1;
      else if (st != ConstStatus::kOk || !n->type.IsInteger() || v <= 0 || v > (1 << 24)) {
        diags_.Report(d.line, Err::kBadArraySize, "");
        v = 1;
      }
      d.type.count = static_cast<uint32_t>(v);
    }
    Expect(Tok::kRBracket);
    d.type.array = true;
    d.type.constPointee = false;
    if (At(Tok::kLBracket)) Fail(Err::kMultiArray, "");
  }
  // Only an array of void is refused here. A plain void must pass, as it may be a function's
  // result; DeclareVariable and the parameter loop refuse it elsewhere.
  if (d.type.base == Base::kVoid && !d.type.pointer && d.type.array) Fail(Err::kVoidVariable, d.name);
  return d;
}

Type Parser::ParseTypeName() {
  DeclSpec s = ParseDeclSpec();
  Declarator d = ParseDeclarator(s, false, false);
  if (!d.name.empty()) Unexpected();
  return d.type;
}

void Parser::ParseProgram() {
  while (!At(Tok::kEnd)) {
    try {
      ParseExternal();
    } catch (const ParseFail&) {
      // The throw may have come from the middle of a function or initialiser. If fn_ stayed set,
      // the next function would be refused as nested.
      fn_ = nullptr;
      inGlobalInit_ = false;
      scopes_.clear();
      SkipTopLevel();
    }
  }
  FinishProgram();
}

void Parser::ParseExternal() {
  if (Accept(Tok::kSemi)) return;
  if (At(Tok::kStruct) || At(Tok::kUnion) || At(Tok::kEnum) || At(Tok::kTypedef)) Fail(Err::kNoAggregates, "");
  if (At(Tok::kCatch)) Fail(Err::kCatch, "");
  if (!AtTypeStart()) {
    if (At(Tok::kIdent)) Fail(Err::kExpected, "类型");
    Unexpected();
  }
  DeclSpec spec = ParseDeclSpec();
  for (;;) {
    Declarator d = ParseDeclarator(spec, true, true);
    // A function ends the declaration. "int a, f();" is therefore accepted, while "int f(), g();"
    // fails at the comma.
    if (At(Tok::kLParen)) {
      if (d.type.array) Fail(Err::kBadTypeSpec, d.name);
      ParseFunction(spec, std::move(d));
      return;
    }
    bool open = d.openArray;
    // Declared before its initialiser is read, so the name is already visible there and cells
    // follow the order of declaration.
    Variable* v = DeclareVariable(std::move(d), true);
    if (Accept(Tok::kAssign)) {
      inGlobalInit_ = true;
      ParseInitialiser(v, open);
      inGlobalInit_ = false;
    } else if (open) {
      diags_.Report(v->line, Err::kBadArraySize, v->name);
    }
    if (Accept(Tok::kComma)) continue;
    Expect(Tok::kSemi);
    return;
  }
}

// Enters a variable into its scope and gives it a cell. The raw pointer stays valid when the
// owning vector grows, since only the unique_ptr moves, not the Variable.
Variable* Parser::DeclareVariable(Declarator d, bool global) {
  if (d.type.IsVoid()) diags_.Report(d.line, Err::kVoidVariable, d.name);
  if (builtins_.count(d.name)) diags_.Report(d.line, Err::kBuiltinName, d.name);
  auto v = std::make_unique<Variable>();
  v->name = d.name;
  v->type = d.type;
  // The error type keeps later uses of the variable from raising messages that only follow from
  // this one.
  if (v->type.IsVoid()) v->type.base = Base::kError;
  v->line = d.line;
  v->global = global;
  Variable* raw = v.get();
  if (global) {
    // A repeated name is reported but still gets a Variable and a cell. The table keeps the first
    // one, and later uses resolve to that.
    if (globals_.count(d.name) || functions_.count(d.name)) diags_.Report(d.line, Err::kRedeclared, d.name);
    else globals_.emplace(d.name, raw);
    v->index = NextGlobalCell(d.line);
    prog_.globals.push_back(std::move(v));
  } else {
    auto& scope = scopes_.back();
    if (scope.count(d.name)) diags_.Report(d.line, Err::kRedeclared, d.name);
    else scope.emplace(d.name, raw);
    if (fn_->locals.size() >= limits_.locals) diags_.Fatal(d.line, Err::kTooManyLocals, fn_->name);
    // Cells are not reused when a block ends: in "{int a;} {int b;}" a gets 0 and b gets 1.
    // Parameters are declared first and so take the lowest numbers.
    v->index = static_cast<uint32_t>(fn_->locals.size());
    fn_->locals.push_back(std::move(v));
  }
  return raw;
}

void Parser::ParseInitialiser(Variable* v, bool openArray) {
  uint32_t line = Cur().line;
  // A reference on purpose: setting t.count below completes the type of an open array in the
  // variable itself.
  Type& t = v->type;
  if (t.array) {
    Type elem = Type::Of(t.base);
    if (At(Tok::kString)) {
      if (t.base != Base::kChar && t.base != Base::kUChar) Fail(Err::kBadInit, v->name);
      v->hasInitString = true;
      v->initString = Cur().text;
      ++pos_;
      uint32_t need = static_cast<uint32_t>(v->initString.size());
      if (openArray) {
        if (need + 1 > (1u << 24)) Fail(Err::kBadArraySize, v->name);
        // Room for the end byte: "abc" makes an open array of 4. A fixed array of 3 also takes
        // "abc", then without an end byte, because only need > t.count is a fault. A double-byte
        // character counts as two.
        t.count = need + 1;
      } else if (need > t.count) {
        diags_.Report(line, Err::kStringTooLong, v->name);
      }
      return;
    }
    if (!Accept(Tok::kLBrace)) Fail(Err::kBadInit, v->name);
    v->hasInitList = true;
    // Testing for '}' after each comma allows a trailing one, as in {1, 2,}. A fixed array may
    // have an empty list; an open one may not, and gets the count 1 after the message.
    while (!At(Tok::kRBrace)) {
      ExprPtr e = ConvertAssign(Value(ParseAssign()), elem);
      v->initList.push_back(std::move(e));
      if (!Accept(Tok::kComma)) break;
    }
    Expect(Tok::kRBrace);
    if (openArray) {
      if (v->initList.empty()) diags_.Report(line, Err::kBadArraySize, v->name);
      t.count = std::max<uint32_t>(1, static_cast<uint32_t>(v->initList.size()));
    } else if (v->initList.size() > t.count) {
      diags_.Report(line, Err::kTooManyInits, v->name);
    }
    return;
  }
  if (At(Tok::kLBrace)) Fail(Err::kBadInit, v->name);
  Type to = t;
  // Giving a const variable its first value is no assignment to a constant, so the target type
  // drops const.
  to.isConst = false;
  v->init = ConvertAssign(Value(ParseAssign()), to);
}

// Recognises the machine's entry functions by name and checks their form: int without parameters,
// or int with (int, char*) for OnPlugEvent. Prototypes are checked too, but only a definition
// fills a slot. A definition of the wrong form fills it as well, so a faulty main is not reported
// as missing on top.
void Parser::CheckEntry(Function* f, bool definition) {
  EntryKind kind = f->name == "main"           ? EntryKind::kMain
                   : f->name == "OnObjectInit" ? EntryKind::kObjectInit
                   : f->name == "OnPlugEvent"  ? EntryKind::kPlugEvent
                                               : EntryKind::kNone;
  f->entry = kind;
  if (kind == EntryKind::kNone) return;
  bool okResult = f->result.SameAs(Type::Of(Base::kInt));
  bool okParams = kind != EntryKind::kPlugEvent
                      ? f->paramTypes.empty()
                      : f->paramTypes.size() == 2 && f->paramTypes[0].SameAs(Type::Of(Base::kInt)) &&
                            f->paramTypes[1].SameAs(Type::PointerTo(Base::kChar));
  if (!okResult || !okParams) diags_.Report(f->line, Err::kBadEntry, f->name);
  if (!definition) return;
  Function** slot = kind == EntryKind::kMain ? &prog_.mainFn : kind == EntryKind::kObjectInit ? &prog_.initFn
                                                                                               : &prog_.plugFn;
  *slot = f;
}

void Parser::ParseFunction(const DeclSpec& spec, Declarator d) {
  if (fn_ != nullptr) Fail(Err::kNestedFunction, d.name);
  uint32_t line = d.line;
  if (builtins_.count(d.name)) Fail(Err::kBuiltinName, d.name);
  if (globals_.count(d.name)) Fail(Err::kRedeclared, d.name);
  (void)spec;
  Expect(Tok::kLParen);
  // Parameters.
  std::vector<Declarator> params;
  // One token of lookahead separates "(void)" from a parameter such as "(void* p)".
  if (At(Tok::kVoid) && PeekTok().kind == Tok::kRParen) {
    ++pos_;
  } else if (!At(Tok::kRParen)) {
    for (;;) {
      if (At(Tok::kEllipsis)) Unexpected();
      if (!AtTypeStart()) Fail(Err::kExpected, "类型");
      DeclSpec ps = ParseDeclSpec();
      Declarator pd = ParseDeclarator(ps, false, true);
      if (pd.type.array) {  // an array parameter is a pointer
        pd.type.array = false;
        pd.type.pointer = true;
        // "const int a[]" becomes a pointer to const int. This has to be read before the next line
        // clears isConst.
        pd.type.constPointee = pd.type.isConst;
        pd.type.isConst = false;
        pd.type.count = 0;
      }
      if (pd.type.IsVoid()) Fail(Err::kVoidVariable, pd.name);
      params.push_back(std::move(pd));
      if (params.size() > 255) Fail(Err::kArgCount, d.name);
      if (!Accept(Tok::kComma)) break;
    }
  }
  Expect(Tok::kRParen);
  std::vector<Type> ptypes;
  for (auto& p : params) {
    Type t = p.type;
    // const on a parameter itself does not matter to callers, so f(int) and f(const int) match.
    // The parameter variable keeps its const, as this changes only a copy.
    t.isConst = false;
    ptypes.push_back(t);
  }
  bool definition = At(Tok::kLBrace);
  Type result = d.type;
  result.isConst = false;
  Function* f;
  auto it = functions_.find(d.name);
  if (it != functions_.end()) {
    f = it->second;
    bool same = f->result.SameAs(result) && f->paramTypes.size() == ptypes.size();
    for (size_t i = 0; same && i < ptypes.size(); ++i) same = f->paramTypes[i].SameAs(ptypes[i]);
    // Tested before the types are compared, so a second body is reported as such even if its
    // parameters differ.
    if (definition && f->defined) {
      Fail(f->entry == EntryKind::kMain ? Err::kSecondMain : Err::kRedefined, d.name);
    }
    if (!same) Fail(Err::kConflictingDecl, d.name);
  } else {
    auto nf = std::make_unique<Function>();
    nf->name = d.name;
    nf->result = result;
    nf->paramTypes = ptypes;
    nf->line = line;
    f = nf.get();
    prog_.functions.push_back(std::move(nf));
    // Entered before the body is parsed, so the function can call itself.
    functions_.emplace(d.name, f);
  }
  if (!definition) {
    CheckEntry(f, false);
    Expect(Tok::kSemi);
    return;
  }
  f->line = line;
  // Set before the body is read: a fault inside the body does not make calls to the function count
  // as calls to something undefined.
  f->defined = true;
  CheckEntry(f, true);
  // The body: parameters and the outermost block share one scope.
  fn_ = f;
  // Labels and gotos belong to one function. The counters are reset too, so nothing carries over
  // from the function before.
  labels_.clear();
  gotos_.clear();
  loops_ = breakables_ = 0;
  switches_.clear();
  // Opened before the parameters and shared by the body through ParseBlock(false), so a local of
  // the outermost block cannot repeat a parameter's name.
  Scope scope(*this);
  for (auto& p : params) {
    if (p.name.empty()) {
      diags_.Report(p.line, Err::kExpected, "参数名");
      // '#' cannot occur in a script's name, so "#0" or "#1" collides with nothing.
      p.name = "#" + std::to_string(f->params.size());
    }
    Type t = p.type;
    p.type = t;
    Variable* v = DeclareVariable(std::move(p), false);
    v->param = true;
    f->params.push_back(v);
  }
  f->body = ParseBlock(false);
  // Checked after the whole body, since a goto may jump forward to a label not yet seen.
  for (auto& g : gotos_)
    if (!labels_.count(g.first)) diags_.Report(g.second, Err::kUndefinedLabel, g.first);
  fn_ = nullptr;
}

// Calls are checked only here because a prototype may get its body anywhere later in the source. A
// prototype that is never called may stay without one.
void Parser::FinishProgram() {
  uint32_t endLine = toks_.back().line;
  if (prog_.mainFn == nullptr) diags_.Report(endLine, Err::kNoMain, "");
  for (auto& c : calls_)
    if (!c.first->defined) diags_.Report(c.second, Err::kNotDefined, c.first->name);
}

// ---- statements -------------------------------------------------------------------

StmtPtr Parser::ParseBlock(bool newScope) {
  auto s = std::make_unique<Stmt>();
  s->kind = StmtKind::kBlock;
  s->line = Cur().line;
  Expect(Tok::kLBrace);
  std::unique_ptr<Scope> scope;
  // Held by pointer so that it can be left out; every way out of the function, a throw included,
  // destroys it and ends the scope.
  if (newScope) scope = std::make_unique<Scope>(*this);
  while (!At(Tok::kRBrace)) {
    if (At(Tok::kEnd)) {
      // Reports without throwing: at the end of the text there is nothing left to skip to.
      diags_.Report(Cur().line, Err::kExpected, "'}'");
      return s;
    }
    try {
      s->body.push_back(ParseStatement());
    } catch (const ParseFail&) {
      // The faulty statement is left out of the block and the next one is parsed normally, so one
      // compile can report several faults.
      SkipStatement();
    }
  }
  ++pos_;
  return s;
}

StmtPtr Parser::ParseStatement() {
  // Counts one level for as long as this call runs, which bounds the recursion through nested
  // blocks and loop bodies.
  Depth depth(*this);
  auto s = std::make_unique<Stmt>();
  s->line = Cur().line;
  switch (Cur().kind) {
    case Tok::kLBrace:
      return ParseBlock(true);
    case Tok::kSemi:
      ++pos_;
      s->kind = StmtKind::kEmpty;
      return s;
    case Tok::kIf: {
      ++pos_;
      s->kind = StmtKind::kIf;
      Expect(Tok::kLParen);
      s->expr = Finish(Condition(Value(ParseExpr())));
      Expect(Tok::kRParen);
      s->then = ParseStatement();
      // Taken right after the branch, so an else goes with the nearest if. Each "else if" is a
      // nested call and costs one level of kMaxNesting.
      if (Accept(Tok::kElse)) s->other = ParseStatement();
      return s;
    }
    case Tok::kWhile: {
      ++pos_;
      s->kind = StmtKind::kWhile;
      Expect(Tok::kLParen);
      s->expr = Finish(Condition(Value(ParseExpr())));
      Expect(Tok::kRParen);
      ++loops_, ++breakables_;
      // Lowers the counters on a throw as well. ParseBlock goes on within the same function after
      // a fault, and counters left raised would let a later break outside any loop pass.
      struct Out { Parser& p; ~Out() { --p.loops_, --p.breakables_; } } out{*this};
      s->then = ParseStatement();
      return s;
    }
    case Tok::kDo: {
      ++pos_;
      s->kind = StmtKind::kDoWhile;
      {
        ++loops_, ++breakables_;
        struct Out { Parser& p; ~Out() { --p.loops_, --p.breakables_; } } out{*this};
        s->then = ParseStatement();
      }
      Expect(Tok::kWhile);
      Expect(Tok::kLParen);
      s->expr = Finish(Condition(Value(ParseExpr())));
      Expect(Tok::kRParen);
      Expect(Tok::kSemi);
      return s;
    }
    case Tok::kFor: {
      ++pos_;
      s->kind = StmtKind::kFor;
      // Spans the header and the body, so a variable declared in the header ends with the loop.
      Scope scope(*this);
      Expect(Tok::kLParen);
      if (AtTypeStart()) {
        // A declaration goes into body and an expression into init; whoever walks the tree has to
        // look at both.
        s->body.push_back(ParseLocalDecl());  // takes the ';'
      } else {
        if (!At(Tok::kSemi)) s->init = Finish(ParseExpr());
        Expect(Tok::kSemi);
      }
      // A missing condition leaves expr null, which is how "for (;;)" appears in the tree.
      if (!At(Tok::kSemi)) s->expr = Finish(Condition(Value(ParseExpr())));
      Expect(Tok::kSemi);
      if (!At(Tok::kRParen)) s->step = Finish(ParseExpr());
      Expect(Tok::kRParen);
      ++loops_, ++breakables_;
      struct Out { Parser& p; ~Out() { --p.loops_, --p.breakables_; } } out{*this};
      s->then = ParseStatement();
      return s;
    }
    case Tok::kSwitch:
      return ParseSwitch();
    case Tok::kCase:
      return ParseCaseLabel(false);
    case Tok::kDefault:
      return ParseCaseLabel(true);
    case Tok::kBreak:
      ++pos_;
      s->kind = StmtKind::kBreak;
      // breakables_ counts loops and switches, loops_ only loops. In a switch outside any loop
      // break is fine and continue is a fault.
      if (breakables_ == 0) diags_.Report(s->line, Err::kBreakOutside, "");
      Expect(Tok::kSemi);
      return s;
    case Tok::kContinue:
      ++pos_;
      s->kind = StmtKind::kContinue;
      if (loops_ == 0) diags_.Report(s->line, Err::kContinueOutside, "");
      Expect(Tok::kSemi);
      return s;
    case Tok::kReturn:
      return ParseReturn();
    case Tok::kGoto:
      ++pos_;
      s->kind = StmtKind::kGoto;
      if (!At(Tok::kIdent)) Fail(Err::kExpected, "标号");
      s->label = Cur().text;
      ++pos_;
      gotos_.emplace_back(s->label, s->line);
      Expect(Tok::kSemi);
      return s;
    case Tok::kCatch:
      // Throws, so control does not fall into the next case.
      Fail(Err::kCatch, "");
    case Tok::kStruct: case Tok::kUnion: case Tok::kEnum: case Tok::kTypedef:
      Fail(Err::kNoAggregates, "");
    case Tok::kIdent:
      if (PeekTok().kind == Tok::kColon) {
        s->kind = StmtKind::kLabel;
        s->label = Cur().text;
        // A label is a statement of its own, without the one that follows it, so it may stand
        // right before '}'.
        pos_ += 2;
        if (!labels_.emplace(s->label, s->line).second) diags_.Report(s->line, Err::kDuplicateLabel, s->label);
        return s;
      }
      break;
    default:
      if (AtTypeStart()) return ParseLocalDecl();
      break;
  }
  s->kind = StmtKind::kExpr;
  s->expr = Finish(ParseExpr());
  Expect(Tok::kSemi);
  return s;
}

StmtPtr Parser::ParseLocalDecl() {
  auto s = std::make_unique<Stmt>();
  s->kind = StmtKind::kDecl;
  s->line = Cur().line;
  DeclSpec spec = ParseDeclSpec();
  for (;;) {
    Declarator d = ParseDeclarator(spec, true, true);
    if (At(Tok::kLParen)) Fail(Err::kNestedFunction, d.name);
    bool open = d.openArray;
    Variable* v = DeclareVariable(std::move(d), false);
    if (Accept(Tok::kAssign)) ParseInitialiser(v, open);
    else if (open) diags_.Report(v->line, Err::kBadArraySize, v->name);
    s->decls.push_back(v);
    if (!Accept(Tok::kComma)) break;
  }
  Expect(Tok::kSemi);
  return s;
}

StmtPtr Parser::ParseSwitch() {
  auto s = std::make_unique<Stmt>();
  s->kind = StmtKind::kSwitch;
  s->line = Cur().line;
  ++pos_;
  Expect(Tok::kLParen);
  ExprPtr v = Value(ParseExpr());
  SwitchCtx ctx;
  if (!v->type.IsError() && !v->type.IsInteger()) {
    diags_.Report(s->line, Err::kSwitchNotInteger, TypeName(v->type));
    // The error type lets the body and its labels still be parsed, while ParseCaseLabel stays
    // quiet about their values.
    v = MakeError(s->line);
  }
  if (!v->type.IsError()) v = Promote(std::move(v));
  ctx.type = v->type;
  s->expr = Finish(std::move(v));
  Expect(Tok::kRParen);
  // ctx lives on this call's stack. It is pushed only after the header has parsed, and out,
  // declared later, pops it before ctx is destroyed, so switches_ never keeps a dead pointer.
  switches_.push_back(&ctx);
  ++breakables_;
  struct Out {
    Parser& p;
    ~Out() { p.switches_.pop_back(), --p.breakables_; }
  } out{*this};
  // Labels find their switch through switches_.back(), so they may stand at any depth inside the
  // body, up to an inner switch.
  s->then = ParseStatement();
  return s;
}

StmtPtr Parser::ParseCaseLabel(bool isDefault) {
  auto s = std::make_unique<Stmt>();
  s->kind = isDefault ? StmtKind::kDefault : StmtKind::kCase;
  s->line = Cur().line;
  ++pos_;
  SwitchCtx* ctx = switches_.empty() ? nullptr : switches_.back();
  if (!isDefault) {
    ExprPtr e = ParseCond();
    int64_t v = 0;
    ConstStatus st = EvalConst(*e, &v);
    if (e->type.IsError()) {
    } else if (st == ConstStatus::kDivZero) {
      diags_.Report(s->line, Err::kConstDivZero, "");
    } else if (st != ConstStatus::kOk || !e->type.IsInteger()) {
      diags_.Report(s->line, Err::kCaseNotConst, "");
    } else if (ctx != nullptr && !ctx->type.IsError()) {
      // The label takes the switch value's type.
      auto c = Finish(ConvertArith(std::move(e), ctx->type.base));
      // Evaluated again after the conversion, so duplicates are judged in the switch's type and
      // not as written.
      EvalConst(*c, &v);
      s->caseValue = v;
      if (!ctx->values.insert(v).second) diags_.Report(s->line, Err::kDuplicateCase, std::to_string(v));
    }
  }
  Expect(Tok::kColon);
  if (ctx == nullptr) {
    // Reported only after the ':' has been taken, so parsing goes on in step with the text.
    diags_.Report(s->line, Err::kCaseOutside, "");
  } else if (isDefault) {
    if (ctx->hasDefault) diags_.Report(s->line, Err::kDuplicateDefault, "");
    ctx->hasDefault = true;
  }
  return s;
}

StmtPtr Parser::ParseReturn() {
  auto s = std::make_unique<Stmt>();
  s->kind = StmtKind::kReturn;
  s->line = Cur().line;
  ++pos_;
  if (!At(Tok::kSemi)) {
    ExprPtr e = ParseExpr();
    if (fn_->result.IsVoid()) {
      // The value has been parsed and is dropped, so the tree holds a plain return and the ';' is
      // still found.
      diags_.Report(s->line, Err::kReturnValue, fn_->name);
    } else {
      s->expr = Finish(ConvertAssign(Value(std::move(e)), fn_->result));
    }
  } else if (!fn_->result.IsVoid()) {
    diags_.Report(s->line, Err::kReturnNoValue, fn_->name);
  }
  Expect(Tok::kSemi);
  return s;
}

}  // namespace quill
