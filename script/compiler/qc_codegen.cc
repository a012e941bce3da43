// Code generation: units and their layout, registers and hidden cells,
// global records and initialisers, functions and statements. Expressions
// are in qc_codegen_expr.cc.
#include "script/compiler/qc_codegen.h"

#include <algorithm>
#include <map>

#include "script/compiler/qc_codegen_impl.h"
#include "script/compiler/qc_frontend.h"

namespace quill {

namespace {

// The kind of a variable's cell (a record's kind, a local's 0xB9 kind) and
// its count: an array of N elements has count N - 1, since the machine
// allocates count + 1.
uint8_t CellKind(const Type& t) { return VmTypeByte(t); }
uint32_t CellCount(const Type& t) { return t.array ? t.count - 1 : 0; }

// Follows the last statement down through nested blocks and returns an empty block as it is. An if
// or a loop is not entered, so a body ending in an if whose two arms both return still gets the
// closing return that GenFunction adds.
const Stmt* LastStatement(const Stmt& body) {
  const Stmt* s = &body;
  while (s->kind == StmtKind::kBlock && !s->body.empty()) s = s->body.back().get();
  return s;
}

VmInstr Instr(uint8_t op, uint8_t d, uint8_t s, uint8_t t, int32_t a, uint32_t b) {
  VmInstr in{};
  in.operand = a;
  in.operandHigh = b;
  in.valueType = t;
  in.src = s;
  in.dst = d;
  in.opcode = op;
  return in;
}

// Thrown when the code or the block grows past what a picture holds.
struct BlockTooLarge {
  // The line to report: the current function's while its code is emitted, 1 during the global
  // initialisers, or the one OverflowLine picks for a finished image.
  uint32_t line;
};

}  // namespace

CodeGen::CodeGen(const Program& prog, Diagnostics& diags, const CodegenLimits& limits)
    : prog_(prog), diags_(diags), limits_(limits) {
  // Three registers is the least that works: ZeroElements holds a pointer, an end and a working
  // copy at once, and a postfix step on a bool holds the reference, the new value and the old one.
  limits_.registers = std::clamp(limits_.registers, 3, 30);
}

// ---- units ----------------------------------------------------------------------------------

void CodeGen::BeginUnit(bool global) {
  // Resets what belongs to one unit. code_, callFix_, entryOf_ and the cell maps grow over the
  // whole program and must survive. spillBase_ is not set here, so the caller sets it before any
  // expression is generated.
  buf_.clear();
  labelPos_.clear();
  jumpFix_.clear();
  unitCalls_.clear();
  unitCallees_.clear();
  globalUnit_ = global;
  std::fill(std::begin(used_), std::end(used_), false);
  spills_.clear();
  need_.clear();
  breakLabels_.clear();
  continueLabels_.clear();
  gotoLabels_.clear();
  caseLabels_.clear();
}

// Turns unit-relative positions into indices in the whole code. Until now a jump's operand is a
// label number. With 40 instructions already in code_, a prologue of 3 and a label bound at 5, the
// jump gets 40 + 3 + 5 = 48. Each label that is jumped to must be bound before this runs.
void CodeGen::EndUnit(const std::vector<VmInstr>& prologue) {
  const size_t base = code_.size() + prologue.size();
  for (size_t i : jumpFix_) buf_[i].operand = static_cast<int32_t>(base + labelPos_[buf_[i].operand]);
  // A callee may not have been generated yet, so the call is noted here with its final position
  // and gets its target at the end of Run.
  for (size_t i = 0; i < unitCalls_.size(); ++i) callFix_.emplace_back(base + unitCalls_[i], unitCallees_[i]);
  code_.insert(code_.end(), prologue.begin(), prologue.end());
  code_.insert(code_.end(), buf_.begin(), buf_.end());
  if (code_.size() * kInstrSize > kMaxBlockSize) throw BlockTooLarge{fn_ ? fn_->line : 1};
}

// Returns the position in the unit's buffer, not in the finished code. Jump and GenCall keep it so
// that EndUnit can find the instruction again.
size_t CodeGen::Emit(uint8_t op, uint8_t d, uint8_t s, uint8_t t, int32_t a, uint32_t b) {
  buf_.push_back(Instr(op, d, s, t, a, b));
  // Bounded long before memory: a block holds at most this much code.
  if (buf_.size() * kInstrSize > kMaxBlockSize) throw BlockTooLarge{fn_ ? fn_->line : 1};
  return buf_.size() - 1;
}

// A label is an index into labelPos_, with -1 standing for not yet bound, so it can be jumped to
// before its place is known.
int CodeGen::NewLabel() {
  labelPos_.push_back(-1);
  return static_cast<int>(labelPos_.size() - 1);
}

// The label marks the next instruction to be emitted, so nothing is added to the code by binding
// it.
void CodeGen::Bind(int label) { labelPos_[label] = static_cast<int32_t>(buf_.size()); }

// The label number travels in the operand field until EndUnit replaces it. d is the register a
// conditional jump tests.
void CodeGen::Jump(uint8_t op, int label, uint8_t d) { jumpFix_.push_back(Emit(op, d, 0, 0, label)); }

// ---- registers and hidden cells ---------------------------------------------------------------

uint8_t CodeGen::Alloc() {
  // The lowest free register is taken first, and r0 is never handed out: it is the accumulator
  // that carries results, and the number 0 also means "no register".
  for (int r = 1; r <= limits_.registers; ++r) {
    if (!used_[r]) {
      used_[r] = true;
      return static_cast<uint8_t>(r);
    }
  }
  // Caught in Run, which reports the expression as too deep at curLine_.
  throw RegistersExhausted{};
}

void CodeGen::Free(uint8_t r) {
  // Register 0 is accepted and ignored, so callers can free the result of a discarded or void
  // value without testing it.
  if (r != 0 && r < 32) used_[r] = false;
}

int CodeGen::FreeCount() const {
  int n = 0;
  for (int r = 1; r <= limits_.registers; ++r) n += !used_[r];
  return n;
}

// A hidden cell is reused only when it is idle and has the same type, because its type is fixed
// once by its record or its kOpLocal. In a function with 5 locals spillBase_ is 5, so the third
// hidden cell is slot 7, marked with the local bit.
int32_t CodeGen::AcquireSpill(uint8_t type) {
  size_t i = 0;
  while (i < spills_.size() && (spills_[i].busy || spills_[i].type != type)) ++i;
  if (i == spills_.size()) spills_.push_back({type, false});
  spills_[i].busy = true;
  uint32_t cell = spillBase_ + static_cast<uint32_t>(i);
  return static_cast<int32_t>(globalUnit_ ? cell : (cell | kVarLocalBit));
}

// The mask removes the local bit, so both kinds of reference work. The cell stays in the list with
// its type, ready for the next spill and still counted in the unit's layout.
void CodeGen::ReleaseSpill(int32_t ref) {
  uint32_t cell = static_cast<uint32_t>(ref) & kVarIndexMask;
  spills_[cell - spillBase_].busy = false;
}

// ---- cells ----------------------------------------------------------------------------------

int32_t CodeGen::VarRef(const Variable* v) const {
  // A global's cell is its position in records_, filled in by Run before any code is generated. A
  // local's index is already its slot, with parameters in the first ones.
  if (v->global) return static_cast<int32_t>(globalCell_.at(v));
  return static_cast<int32_t>(v->index | kVarLocalBit);
}

int32_t CodeGen::StringRef(uint32_t index) const { return static_cast<int32_t>(stringCell_.at(index)); }

// ---- the program ----------------------------------------------------------------------------

bool CodeGen::Run(ScriptImage* out) {
  // Each exception ends the whole compile. StopCompile is thrown after its message was given, so
  // its handler adds none; the other two are turned into messages here.
  try {
    // Records: the globals in declaration order, then the distinct string
    // literals, then the hidden cells of the initialisers.
    for (const auto& g : prog_.globals) {
      // The cell number is the position the record is about to take, so it must be read before the
      // push.
      globalCell_[g.get()] = static_cast<uint32_t>(records_.size());
      DataRecord r;
      r.kind = CellKind(g->type);
      r.value = CellCount(g->type);
      if (r.kind == kTypeString) {
        // A char array carries its initial text, padded with zeros: the
        // machine copies `value` bytes from the record.
        r.bytes.assign(r.value, '\0');
        // For char s[4] holding "abcd" the count is 3: the record gets "abc", and GenArrayInit
        // stores the 'd' by code. Longer text is cut to the record's size.
        if (g->hasInitString) {
          r.bytes.replace(0, std::min<size_t>(g->initString.size(), r.value), g->initString, 0,
                          std::min<size_t>(g->initString.size(), r.value));
        } else if (g->hasInitList) {
          for (size_t k = 0; k < g->initList.size() && k < r.value; ++k) {
            Imm imm;
            // An element that is not a constant stays zero in the record and is stored when the
            // initialisers run.
            if (ImmOf(*g->initList[k], &imm)) r.bytes[k] = static_cast<char>(imm.lo & 0xFF);
          }
        }
      }
      records_.push_back(std::move(r));
    }
    std::map<std::string, uint32_t> literalCell;
    stringCell_.resize(prog_.strings.size());
    for (size_t i = 0; i < prog_.strings.size(); ++i) {
      const std::string& s = prog_.strings[i];
      // Equal literals share one cell. The size of records_ is used only if the text is new, and
      // then the record pushed below lands at exactly that position.
      auto [it, added] = literalCell.emplace(s, static_cast<uint32_t>(records_.size()));
      if (added) {
        DataRecord r;
        r.kind = kTypeString;
        r.value = static_cast<uint32_t>(s.size());
        r.bytes = s;
        records_.push_back(std::move(r));
      }
      stringCell_[i] = it->second;
    }

    fn_ = nullptr;
    BeginUnit(true);
    // Hidden cells of the initialisers are numbered from here, so no other record may be added
    // until they have been appended below.
    spillBase_ = static_cast<uint32_t>(records_.size());
    GenGlobalInits();
    EndUnit({});
    // Appended in the order of their numbers, and before the first GenFunction, whose BeginUnit
    // clears spills_.
    for (const SpillCell& c : spills_) records_.push_back(DataRecord{c.type, 0, {}});
    if (records_.size() > kMaxGlobals) {
      diags_.Report(1, Err::kTooManyGlobals, "");
      return false;
    }

    // Main must be the next unit generated, because the initialisers run straight on into it.
    out->mainEntry = static_cast<int32_t>(code_.size());
    GenFunction(*prog_.mainFn);
    for (const auto& f : prog_.functions) {
      // Main is already placed, and a function that was only declared has no body to generate.
      if (f.get() == prog_.mainFn || !f->defined) continue;
      GenFunction(*f);
    }
    // By now each generated function has its entry, so forward and recursive calls are resolved in
    // the same way as backward ones.
    for (auto& [at, callee] : callFix_) code_[at].operand = entryOf_.at(callee);
    out->plugEventEntry = prog_.plugFn ? entryOf_.at(prog_.plugFn) : 0;
    out->initEntry = prog_.initFn ? entryOf_.at(prog_.initFn) : 0;
    out->code = std::move(code_);
    out->records = std::move(records_);
    // The size is taken from the finished image, since the earlier checks count code but not the
    // records and the header.
    if (BlockSize(*out) > kMaxBlockSize) throw BlockTooLarge{OverflowLine(*out)};
    return true;
  } catch (const RegistersExhausted&) {
    diags_.Report(curLine_, Err::kTooDeep, "表达式");
  } catch (const BlockTooLarge& b) {
    diags_.Report(b.line, Err::kBlockTooLarge, "");
  } catch (const StopCompile&) {
  }
  return false;
}

uint32_t CodeGen::OverflowLine(const ScriptImage& img) const {
  // The parts no one declaration owns: header, record count, the global
  // initialisers' code, string literals and hidden cells.
  size_t total = kScriptHeaderSize + 4 + static_cast<size_t>(img.mainEntry) * kInstrSize;
  std::vector<std::pair<uint32_t, size_t>> parts;  // line, bytes
  std::vector<bool> owned(img.records.size(), false);
  for (const auto& g : prog_.globals) {
    const uint32_t cell = globalCell_.at(g.get());
    owned[cell] = true;
    parts.emplace_back(g->line, kRecordHeadSize + img.records[cell].bytes.size());
  }
  for (size_t i = 0; i < img.records.size(); ++i) {
    if (!owned[i]) total += kRecordHeadSize + img.records[i].bytes.size();
  }
  // A function's code runs from its entry to the next function's.
  std::vector<std::pair<int32_t, const Function*>> entries;
  for (const auto& [fn, at] : entryOf_) entries.emplace_back(at, fn);
  // Sorted by entry, because each length is the distance to the following entry and the map need
  // not be in code order.
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t end = i + 1 < entries.size() ? static_cast<size_t>(entries[i + 1].first) : img.code.size();
    parts.emplace_back(entries[i].second->line, (end - static_cast<size_t>(entries[i].first)) * kInstrSize);
  }
  // Stable, so on the same line globals stay ahead of functions.
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [line, bytes] : parts) {
    total += bytes;
    if (total > kMaxBlockSize) return line;
  }
  return prog_.mainFn->line;
}

// ---- globals --------------------------------------------------------------------------------

void CodeGen::GenGlobalInits() {
  // Declaration order matters: an initialiser can read the values of globals set before it.
  for (const auto& g : prog_.globals) {
    curLine_ = g->line;
    if (g->type.array) {
      GenArrayInit(*g, true);
      continue;
    }
    if (!g->init) continue;
    Imm imm;
    // Cells start zero: a zero initial value needs no code.
    if (ImmOf(*g->init, &imm) && imm.lo == 0 && imm.hi == 0) continue;
    GenLocalInit(*g);
  }
}

// A scalar's or pointer's initial value, stored where the declaration
// stands.
void CodeGen::GenLocalInit(const Variable& v) {
  // A local array without an initialiser gets no code, and neither does a scalar. The prologue
  // defines their slots once, so in a loop they keep the value of the previous pass.
  if (v.type.array) {
    if (v.hasInitList || v.hasInitString) GenArrayInit(v, false);
    return;
  }
  if (!v.init) return;
  Imm imm;
  if (ImmOf(*v.init, &imm)) {
    uint8_t r = Alloc();
    Emit(kOpRef, r, 0, 0, VarRef(&v));
    EmitImm(kOpStoreI, r, imm);
    Free(r);
    return;
  }
  // The value comes first and the reference last, because evaluating the value may itself use
  // kScratch, as Spill and AddressToWord do.
  uint8_t r = Gen(*v.init);
  Emit(kOpRef, kScratch, 0, 0, VarRef(&v));
  Emit(kOpStore, kScratch, r);
  Free(r);
}

// Exactly one of value and imm is given. k counts elements, not bytes, since the machine's
// addition scales it by the element width.
void CodeGen::StoreElement(const Variable& v, uint32_t k, const Expr* value, const Imm* imm) {
  auto genAddr = [&]() -> uint8_t {
    uint8_t q = Alloc();
    Emit(kOpLdv, q, 0, 0, VarRef(&v));
    if (k > 0) EmitImm(kOpCalcI + kCalcAdd, q, Imm{VMT_INT, k, 0});
    return q;
  };
  uint8_t q, val = 0;
  if (value) {
    GenPair(1, genAddr, ValueType(v.type), Need(*value), [&] { return Gen(*value); }, ValueType(value->type), &q,
            &val);
  } else {
    q = genAddr();
  }
  // The address becomes a reference in place, and only after the value has been computed: what may
  // be spilled in between is a plain pointer.
  Emit(kOpDeref, q);
  if (value) Emit(kOpStore, q, val);
  else EmitImm(kOpStoreI, q, *imm);
  Free(q);
  // val is still 0 for an immediate, which Free ignores.
  Free(val);
}

// Elements from..N-1 of a local array become zero: its slot keeps what an
// earlier pass through the declaration left.
void CodeGen::ZeroElements(const Variable& v, uint32_t from) {
  const uint32_t n = v.type.count;
  if (from >= n) return;
  const Imm zero{VmBase(v.type.base), 0, 0};
  // Up to four elements are stored one by one. int a[6] = {1, 2} leaves from = 2 and four stores;
  // with a[7] the loop below is used.
  if (n - from <= 4) {
    for (uint32_t k = from; k < n; ++k) StoreElement(v, k, nullptr, &zero);
    return;
  }
  uint8_t p = Alloc();
  Emit(kOpLdv, p, 0, 0, VarRef(&v));
  if (from > 0) EmitImm(kOpCalcI + kCalcAdd, p, Imm{VMT_INT, from, 0});
  // One past the last element. For from = 2 and n = 10, p starts at element 2 and end is p + 8,
  // which is element 10.
  uint8_t end = Alloc();
  Emit(kOpMov, end, p);
  EmitImm(kOpCalcI + kCalcAdd, end, Imm{VMT_INT, n - from, 0});
  uint8_t q = Alloc();
  int loop = NewLabel();
  // At least five elements remain here, so the loop can store before it tests.
  Bind(loop);
  // kOpDeref changes its register into a reference, so it works on a copy and p stays an address
  // that can be advanced.
  Emit(kOpMov, q, p);
  Emit(kOpDeref, q);
  EmitImm(kOpStoreI, q, zero);
  EmitImm(kOpCalcI + kCalcAdd, p, Imm{VMT_INT, 1, 0});
  // The comparison overwrites its left operand, so p is copied again.
  Emit(kOpMov, q, p);
  Emit(kOpCalc + kCalcLt, q, end);
  Jump(kOpJnz, loop, q);
  Free(q);
  Free(end);
  Free(p);
}

// A local array is written in full each time its declaration is reached. A global one gets code
// only for what its record and its zeroed cells do not already hold.
void CodeGen::GenArrayInit(const Variable& v, bool global) {
  const uint32_t n = v.type.count;
  const uint8_t elem = VmBase(v.type.base);
  const bool inRecord = global && CellKind(v.type) == kTypeString;
  uint32_t given = 0;
  if (v.hasInitString) {
    given = static_cast<uint32_t>(std::min<size_t>(v.initString.size(), n));
    for (uint32_t k = 0; k < given; ++k) {
      // The cast to an unsigned byte keeps a character such as 0xE9 at 233 instead of
      // sign-extending it into the upper bytes.
      Imm imm{elem, static_cast<uint8_t>(v.initString[k]), 0};
      // The record carries all but the last byte; arrays start zero.
      if (global && ((inRecord && k + 1 < n) || imm.lo == 0)) continue;
      StoreElement(v, k, nullptr, &imm);
    }
  } else if (v.hasInitList) {
    given = static_cast<uint32_t>(std::min<size_t>(v.initList.size(), n));
    for (uint32_t k = 0; k < given; ++k) {
      const Expr& e = *v.initList[k];
      Imm imm;
      if (ImmOf(e, &imm)) {
        // Elements that are not constants never take this shortcut, even in a char array with a
        // record.
        if (global && ((inRecord && k + 1 < n) || (imm.lo == 0 && imm.hi == 0))) continue;
        StoreElement(v, k, nullptr, &imm);
      } else {
        StoreElement(v, k, &e, nullptr);
      }
    }
  }
  if (!global) ZeroElements(v, given);
}

// ---- functions ------------------------------------------------------------------------------

void CodeGen::GenFunction(const Function& f) {
  fn_ = &f;
  BeginUnit(false);
  curLine_ = f.line;
  // Hidden cells take the slots after the locals; the prologue below defines them with the same
  // numbering.
  spillBase_ = static_cast<uint32_t>(f.locals.size());
  GenStmt(*f.body);
  const Stmt* last = LastStatement(*f.body);
  // The added return also serves as the target of labels bound at the end of the body.
  if (last->kind != StmtKind::kReturn) {
    // Falling off the end returns 0 of the result type.
    if (!f.result.IsVoid()) EmitImm(kOpLdi, 0, Imm{ValueType(f.result), 0, 0});
    Emit(kOpRet);
  }
  // The number of hidden cells is known only once the body has been generated, which is also why
  // the prologue is built after it.
  if (f.locals.size() + spills_.size() > kMaxLocals) {
    diags_.Report(f.line, Err::kTooManyLocals, f.name);
    throw StopCompile{};
  }
  // Prologue: main's no-op (its index is redirected on a first run, so
  // nothing jumps there), the parameters in order, then every other local
  // and hidden cell defined in slot order, so no path skips a slot.
  std::vector<VmInstr> pro;
  auto add = [&](uint8_t op, uint8_t t, int32_t a, uint32_t b) { pro.push_back(Instr(op, 0, 0, t, a, b)); };
  if (&f == prog_.mainFn) add(kOpNop, 0, 0, 0);
  // GenCall pushes the last argument first, so these pops find the first parameter on top and fill
  // the slots from 0 upwards.
  for (size_t i = 0; i < f.params.size(); ++i) add(kOpPop, 0, 0, 0);
  for (size_t i = f.params.size(); i < f.locals.size(); ++i) {
    const Type& t = f.locals[i]->type;
    add(kOpLocal, CellKind(t), static_cast<int32_t>(CellCount(t)), static_cast<uint32_t>(i));
  }
  for (size_t i = 0; i < spills_.size(); ++i) {
    add(kOpLocal, spills_[i].type, 0, static_cast<uint32_t>(f.locals.size() + i));
  }
  // Recorded before EndUnit appends the unit, so a call enters at the prologue.
  entryOf_[&f] = static_cast<int32_t>(code_.size());
  EndUnit(pro);
}

// ---- statements -----------------------------------------------------------------------------

void CodeGen::GenCondJump(const Expr& c, bool jumpIf, int label) {
  // Jumps to the label when the truth of c equals jumpIf and otherwise falls through. No 0 or 1 is
  // built in a register for &&, || or !.
  Tok op = static_cast<Tok>(c.op);
  if (c.kind == ExprKind::kLogical) {
    bool isAnd = op == Tok::kAndAnd;
    if (isAnd != jumpIf) {
      // a && b jumps when false if either is false; a || b when true if either is.
      GenCondJump(*c.kids[0], jumpIf, label);
      GenCondJump(*c.kids[1], jumpIf, label);
    } else {
      // For a && b that should jump when true, a false a goes to skip, past the test of b, and a
      // true b goes to the label. This keeps the second operand unevaluated when the first
      // decides.
      int skip = NewLabel();
      GenCondJump(*c.kids[0], !jumpIf, skip);
      GenCondJump(*c.kids[1], jumpIf, label);
      Bind(skip);
    }
    return;
  }
  if (c.kind == ExprKind::kUnary && op == Tok::kNot) {
    GenCondJump(*c.kids[0], !jumpIf, label);
    return;
  }
  if (c.kind == ExprKind::kIntConst) {
    // A constant condition is settled here: a loop on 1 ends in a plain jump, and if (1) has no
    // test at all.
    if ((c.ival != 0) == jumpIf) Jump(kOpJmp, label);
    return;
  }
  // Conditions are ints (comparisons or int values): the jumps test 32 bits.
  uint8_t r = Gen(c);
  Jump(jumpIf ? kOpJnz : kOpJz, label, r);
  Free(r);
}

void CodeGen::GenStmt(const Stmt& s) {
  curLine_ = s.line;
  switch (s.kind) {
    case StmtKind::kBlock:
      for (const auto& b : s.body) GenStmt(*b);
      break;
    case StmtKind::kExpr:
      if (s.expr) GenDiscard(*s.expr);
      break;
    case StmtKind::kEmpty:
      break;
    case StmtKind::kDecl:
      for (const Variable* v : s.decls) {
        curLine_ = v->line;
        GenLocalInit(*v);
      }
      break;
    case StmtKind::kIf: {
      int other = NewLabel();
      GenCondJump(*s.expr, false, other);
      GenStmt(*s.then);
      if (s.other) {
        int end = NewLabel();
        Jump(kOpJmp, end);
        Bind(other);
        GenStmt(*s.other);
        Bind(end);
      } else {
        Bind(other);
      }
      break;
    }
    case StmtKind::kWhile:
    case StmtKind::kFor:
    case StmtKind::kDoWhile: {
      // The test stands after the body: one jump per pass.
      int body = NewLabel(), cont = NewLabel(), test = NewLabel(), brk = NewLabel();
      if (s.kind == StmtKind::kFor) {
        for (const auto& d : s.body) GenStmt(*d);
        if (s.init) GenDiscard(*s.init);
      }
      // A do-while enters its body directly; the other loops test first and may run no pass.
      if (s.kind != StmtKind::kDoWhile) Jump(kOpJmp, test);
      Bind(body);
      breakLabels_.push_back(brk);
      continueLabels_.push_back(cont);
      GenStmt(*s.then);
      breakLabels_.pop_back();
      continueLabels_.pop_back();
      Bind(cont);
      if (s.step) {
        // The body moved curLine_ on, so it is set back for messages about the step and the test.
        curLine_ = s.line;
        GenDiscard(*s.step);
      }
      Bind(test);
      curLine_ = s.line;
      if (s.expr) GenCondJump(*s.expr, true, body);
      else Jump(kOpJmp, body);
      Bind(brk);
      break;
    }
    case StmtKind::kSwitch:
      GenSwitch(s);
      break;
    case StmtKind::kCase:
    case StmtKind::kDefault: {
      // The labels were made by GenSwitch before it generated the body, keyed by the statement's
      // address.
      auto it = caseLabels_.find(&s);
      if (it != caseLabels_.end()) Bind(it->second);
      break;
    }
    case StmtKind::kBreak:
      if (!breakLabels_.empty()) Jump(kOpJmp, breakLabels_.back());
      break;
    case StmtKind::kContinue:
      // A switch pushes a break label but no continue label, so continue inside one reaches the
      // enclosing loop.
      if (!continueLabels_.empty()) Jump(kOpJmp, continueLabels_.back());
      break;
    case StmtKind::kReturn:
      GenReturn(s);
      break;
    case StmtKind::kGoto:
    case StmtKind::kLabel: {
      // Whichever comes first, the goto or the label, creates the entry, so jumps work in both
      // directions. BeginUnit clears the table, which keeps the names local to a function.
      auto [it, added] = gotoLabels_.emplace(s.label, 0);
      if (added) it->second = NewLabel();
      if (s.kind == StmtKind::kGoto) Jump(kOpJmp, it->second);
      else Bind(it->second);
      break;
    }
  }
}

// The case and default labels of one switch: not those of a switch inside
// it.
void CodeGen::CollectCases(const Stmt& s, std::vector<const Stmt*>* cases) {
  // The search starts at the switch's body, so this stops at inner switches. Loops and ifs are
  // entered, and a case nested in them is found.
  if (s.kind == StmtKind::kSwitch) return;
  if (s.kind == StmtKind::kCase || s.kind == StmtKind::kDefault) cases->push_back(&s);
  for (const auto& b : s.body) CollectCases(*b, cases);
  if (s.then) CollectCases(*s.then, cases);
  if (s.other) CollectCases(*s.other, cases);
}

// Emits a chain of comparisons and then the body in source order, so a case without a break runs
// on into the next.
void CodeGen::GenSwitch(const Stmt& s) {
  std::vector<const Stmt*> cases;
  CollectCases(*s.then, &cases);
  const uint8_t type = ValueType(s.expr->type);
  const unsigned width = BaseWidth(type);
  uint8_t v = Gen(*s.expr);
  uint8_t t = Alloc();
  int brk = NewLabel();
  // Without a default, a value that matches no case goes straight past the switch.
  int dflt = brk;
  for (const Stmt* c : cases) {
    int label = NewLabel();
    caseLabels_[c] = label;
    if (c->kind == StmtKind::kDefault) {
      dflt = label;
      continue;
    }
    uint64_t u = static_cast<uint64_t>(c->caseValue);
    // The constant is cut to the width of the value: -1 in one byte becomes 0xFF. At 8 bytes the
    // mask is skipped, since a shift by 64 is undefined.
    if (width < 8) u &= (uint64_t{1} << (8 * width)) - 1;
    // The comparison replaces its left operand with the result, so v is copied for each case.
    Emit(kOpMov, t, v);
    EmitImm(kOpCalcI + kCalcEq, t, Imm{type, static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32)});
    Jump(kOpJnz, label, t);
  }
  Free(t);
  Free(v);
  // The default is reached after the comparisons have failed, wherever it stands in the source.
  Jump(kOpJmp, dflt);
  breakLabels_.push_back(brk);
  GenStmt(*s.then);
  breakLabels_.pop_back();
  Bind(brk);
}

void CodeGen::GenReturn(const Stmt& s) {
  if (s.expr) {
    const Expr& e = *s.expr;
    Imm imm;
    // Each form leaves its result in register 0. The first three need no temporary for it.
    if (ImmOf(e, &imm)) {
      EmitImm(kOpLdi, 0, imm);
    } else if (IsPlainVar(e)) {
      Emit(kOpRef, 0, 0, 0, VarRef(e.var));
    } else if ((e.kind == ExprKind::kCall || e.kind == ExprKind::kBuiltin) &&
               ValueType(e.type) == ValueType(fn_->result)) {
      GenCall(e, false);  // the result is in the accumulator already
    } else {
      uint8_t r = Gen(e);
      Emit(kOpMov, 0, r);
      Free(r);
    }
  }
  Emit(kOpRet);
}

bool GenerateCode(const Program& prog, Diagnostics& diags, ScriptImage* out, const CodegenLimits& limits) {
  // Run dereferences mainFn without a test, so a program without main stops here.
  if (prog.mainFn == nullptr) return false;
  CodeGen gen(prog, diags, limits);
  return gen.Run(out);
}

}  // namespace quill
