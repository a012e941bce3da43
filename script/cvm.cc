// Loading, the run frame (register files, local areas, stacks) and the
// instruction loop, which dispatches on the opcodes of vm_isa.h. Value
// semantics (reads, stores, Calc, Assign) live in vm_value.cc, the
// arithmetic of numbers in vm_arith.h.
#include "script/cvm.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "common/byte_io.h"

namespace {

// Steps count elements, not bytes. kSavedStep counts frames, so the register stack multiplies it
// by kRegsPerFile: 64 files of 32 cells are 2048 cells. kRegsPerFile must agree with the highest
// register number, 31, that the checks in Exec and RegChecked use.
constexpr size_t kRetStackStep = 128;
constexpr size_t kValStackStep = 128;
constexpr size_t kAreaStep = 32;
constexpr size_t kSavedStep = 64;
constexpr size_t kRegsPerFile = 32;

// Stacks and areas grow in fixed steps, so a small script costs little;
// once one holds more than two steps it grows by half its size instead, as
// fixed steps would make a script that piles up cells take quadratic time.
template <class V>
void GrowStep(V& v, size_t step) {
  // Must run before the push it makes room for. With a step of 128 the capacity requested goes
  // 128, 256, 384, then 576, as half of 384 is more than the step.
  if (v.size() == v.capacity()) v.reserve(v.capacity() + std::max(step, v.capacity() / 2));
}

VmValue Immediate(const VmInstr& in) {
  VmValue v{};
  v.type = in.valueType;
  // The low half is made unsigned before it is widened, so a low half of -1 with a high half of 0
  // gives 0x00000000FFFFFFFF and does not spill into the upper half.
  v.u64 = static_cast<uint32_t>(in.operand) | (uint64_t{in.operandHigh} << 32);
  return v;
}

VmValue IntValue(int32_t n) {
  VmValue v{};
  v.type = VMT_INT;
  // Written through the 32-bit member of a zeroed cell, so the upper half is zero for negative
  // numbers too.
  v.u32 = static_cast<uint32_t>(n);
  return v;
}

// Uses the steady clock, so a change of the system time cannot make a measured interval jump or
// turn negative.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void VmStopwatch::Start() {
  frequency = 1e9;
  now = NowNs();
  start = now;
  last = now;
}

double VmStopwatch::ElapsedMs() {
  now = NowNs();
  last = now;
  elapsedCount = static_cast<double>(now - start);
  // The frequency is 0 until Start has run, and the test then gives 0 instead of a division by
  // zero. After Start, 2,500,000 counts become 0.0025 seconds and the result is 2.5.
  elapsedSeconds = frequency > 0 ? elapsedCount / frequency : 0;
  return elapsedSeconds * 1000.0;
}

CCvm::CCvm() : arena_(VmLimits{}.maxMemory) {}

CCvm::~CCvm() {
  // Unload does nothing while this flag is set, so it has to be cleared first.
  running_ = false;
  Unload();
}

void CCvm::SetLimits(const VmLimits& limits) {
  limits_ = limits;
  // The arena keeps its own limit, which DefineVar compares against, so both must change together.
  // Exec copies the instruction budget when it starts, so a new budget set during a run counts
  // from the next one.
  arena_.SetLimit(limits.maxMemory);
}

// ---- loading -----------------------------------------------------------------

int CCvm::Load(const void* block, size_t size) {
  if (running_) return kRunReentered;
  FreeRunState();
  loaded_ = false;
  int rc;
  try {
    rc = LoadBlock(static_cast<const uint8_t*>(block), size);
  } catch (const std::bad_alloc&) {
    rc = kLoadNoVarMemory;  // bookkeeping of the globals did not fit
  }
  // Whatever the outcome, the blocks defined so far are globals and outlive
  // every run.
  globalsMark_ = arena_.Mark();
  // A failed load keeps the globals it had already defined. The next load counts them as present
  // and skips that many records, whatever the records contain.
  loaded_ = rc == 0;
  return rc;
}

// Walks the block in its order: header, instructions up to codeEnd, a 32-bit record count, then
// the records. Globals are defined before the code length and entries are checked, so a late
// failure leaves them in place, while the code and entry members change only after those checks
// pass.
int CCvm::LoadBlock(const uint8_t* b, size_t size) {
  if (b == nullptr || size < kScriptHeaderSize) return kLoadOutOfBlock;
  if (b[0] != kScriptMagic0 || b[1] != kScriptMagic1) return kLoadBadMagic;
  if (b[2] != 1 || b[3] != 1) return kLoadBadVersion;
  CompiledScript h;
  std::memcpy(&h, b, sizeof h);
  // codeEnd is compared as a signed number first, so a negative one never reaches the cast. The
  // second test leaves four bytes for the record count, and the earlier size check keeps size - 4
  // from wrapping.
  if (h.codeEnd < static_cast<int32_t>(kScriptHeaderSize) || size - 4 < static_cast<size_t>(h.codeEnd)) {
    return kLoadOutOfBlock;
  }
  const int32_t count = LoadRaw<int32_t>(b + h.codeEnd);
  if (count > kMaxRecordCount) return kLoadOutOfBlock;
  size_t pos = static_cast<size_t>(h.codeEnd) + 4;
  for (int32_t n = 0; n < count; ++n) {
    // pos never passes size, so the remainder cannot wrap. Comparing the remainder with the
    // length, here and below, also avoids adding an unchecked length to pos.
    if (size - pos < kRecordHeadSize) return kLoadOutOfBlock;
    const uint8_t kind = b[pos];
    const uint32_t value = LoadRaw<uint32_t>(b + pos + 1);
    const uint32_t length = LoadRaw<uint32_t>(b + pos + 5);
    pos += kRecordHeadSize;
    if (size - pos < length) return kLoadOutOfBlock;
    const uint8_t* init = b + pos;
    pos += length;
    // A second load keeps the globals the first one defined.
    if (static_cast<size_t>(n) < globals_.types.size()) continue;
    const int rc = DefineVar(globals_, kind, kTypeGlobal, value, init, length);
    if (rc != 0) return rc;
  }
  const size_t codeBytes = static_cast<size_t>(h.codeEnd) - kScriptHeaderSize;
  if (codeBytes % kInstrSize != 0) return kLoadBadCodeLength;
  const size_t n = codeBytes / kInstrSize;
  // Zero or a negative number stands for an absent entry, which RunInit and PlugEvent later answer
  // with kRunNoEntry.
  const auto inCode = [n](int32_t e) { return e <= 0 || static_cast<size_t>(e) < n; };
  // The main entry may equal the instruction count: initialisers that run up to the end of the
  // code still reach it, because Exec compares pc with the main entry before it checks the range.
  if (h.mainEntry < 0 || static_cast<size_t>(h.mainEntry) > n || !inCode(h.plugEventEntry) ||
      !inCode(h.initEntry)) {
    return kLoadOutOfBlock;
  }
  try {
    code_.resize(n);
  } catch (const std::bad_alloc&) {
    return kLoadNoCodeMemory;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(code_.data(), b + kScriptHeaderSize, codeBytes);
  mainEntry_ = h.mainEntry;
  plugEventEntry_ = h.plugEventEntry;
  initEntry_ = h.initEntry;
  return 0;
}

// Every variable gets an 8-byte payload cell. For an array or string a separate block is allocated
// first and the cell holds that block's machine address; for a plain number the cell starts at
// zero and value is not used.
int CCvm::DefineVar(VmFrame& f, uint8_t kind, uint8_t marker, uint32_t value, const uint8_t* init,
                    uint32_t initLen) {
  // Only bits 0-5 describe the variable; the area sets the marker.
  kind &= 0x3F;
  uint8_t payload[8] = {};
  if (kind & kTypeArray) {
    const unsigned base = kind & kTypeBaseMask;
    uint64_t bytes;
    if (kind == kTypeString) {
      // value is the text length, and the extra byte holds the final NUL: a length of 10 takes 11
      // bytes.
      bytes = uint64_t{value} + 1;
    } else {
      if (base > VMT_DOUBLE) return kLoadBadArrayType;
      // value is the highest index, so there is one element more. With a base two bytes wide and a
      // value of 4, five elements take 10 bytes, which the next line rounds up to 12.
      bytes = (uint64_t{value} + 1) * BaseWidth(base);
      bytes = (bytes + 3) & ~uint64_t{3};
    }
    // value + 1 must not wrap, and the block must fit the machine.
    if (value == 0xFFFFFFFFu || bytes > arena_.Limit()) return kLoadNoVarMemory;
    const uint32_t addr = arena_.Alloc(static_cast<size_t>(bytes));
    if (addr == 0) return kLoadNoVarMemory;
    if (kind == kTypeString && init != nullptr) {
      // Only the record's own bytes: the rest of the text stays zero.
      std::memcpy(arena_.At(addr, 1), init, std::min(value, initLen));
    }
    StoreRaw<uint32_t>(payload, addr);
  }
  return AppendVar(f, static_cast<uint8_t>(kind | marker), payload);
}

// Type bytes stay outside the arena, apart from the payloads that machine addresses can reach.
// Both vectors grow before either is pushed to, so running out of memory cannot leave them with
// different lengths; an index into one must be valid in the other.
int CCvm::AppendVar(VmFrame& f, uint8_t type, const uint8_t* payload8) {
  const uint32_t addr = arena_.Alloc(8);
  if (addr == 0) return kLoadNoVarMemory;
  const uint32_t off = addr - kVmAddrBase;
  std::memcpy(arena_.Payload(off), payload8, 8);
  GrowStep(f.types, kAreaStep);
  GrowStep(f.offs, kAreaStep);
  f.types.push_back(type);
  f.offs.push_back(off);
  return 0;
}

bool CCvm::Global(size_t i, VmValue* out) {
  if (i >= globals_.types.size()) return false;
  *out = VmValue{};
  out->type = globals_.types[i];
  std::memcpy(out->raw, arena_.Payload(globals_.offs[i]), 8);
  if ((out->type & kTypeRef) == kTypePointer) out->u64 &= 0xFFFFFFFFu;  // its origin stays inside
  return true;
}

// ---- run state -----------------------------------------------------------------

void CCvm::FreeRunState() {
  // Clearing keeps the capacity for the next run. The local areas are not cleared here: a depth of
  // 0 marks them unused, and RunEntry and Call empty each one when they take it again.
  retStack_.clear();
  valStack_.clear();
  regs_.clear();
  regBase_ = 0;
  localDepth_ = 0;
  arena_.Release(globalsMark_);
}

void CCvm::Reset() {
  if (running_) return;
  FreeRunState();
  // RunEntry ends with Reset, so the first run uses up the initialisers even if it failed. Calling
  // Reset on a fresh machine also skips them, and Load does not set the flag again.
  firstRun_ = false;
}

void CCvm::Unload() {
  if (running_) return;
  Reset();
  globals_ = VmFrame{};
  locals_ = {};
  arena_.Clear();
  // A mark left from the old globals would no longer match the emptied arena when the next Load
  // releases down to it.
  globalsMark_ = 0;
  code_ = {};
  loaded_ = false;
  // The saved position is an address in the arena that was just cleared.
  strtokNext_ = 0;
}

int CCvm::CheckRunnable() const {
  if (running_) return kRunReentered;
  if (!loaded_) return kRunNoCode;
  return 0;
}

int CCvm::Run(int32_t entry) {
  // A built-in that calls back into Run on the same machine is refused here, before it can disturb
  // the stacks in use.
  if (const int rc = CheckRunnable()) return rc;
  // Nothing runs, so the first run (and its initialisers) is still to come.
  if (entry < 0 || static_cast<size_t>(entry) >= code_.size()) return kRunBadPc;
  return RunEntry(entry);
}

int CCvm::RunInit() {
  if (const int rc = CheckRunnable()) return rc;
  if (initEntry_ <= 0) return kRunNoEntry;
  return RunEntry(initEntry_);
}

int CCvm::RunPlugEvent(int32_t nEvent, uint32_t pargs) {
  return PlugEvent(nEvent, pargs, nullptr);
}

int CCvm::RunPlugEvent(int32_t nEvent, std::span<const uint8_t> data) {
  return PlugEvent(nEvent, 0, &data);
}

int CCvm::PlugEvent(int32_t nEvent, uint32_t pargs, const std::span<const uint8_t>* data) {
  if (const int rc = CheckRunnable()) return rc;
  if (plugEventEntry_ <= 0) return kRunNoEntry;
  if (data != nullptr) {
    // Refusing here happens before anything is pushed or run, so the machine keeps its first-run
    // state.
    if (data->size() > kPlugDataMax) return kRunLimit;
    // The block belongs to the run: Reset frees it with the locals.
    pargs = arena_.Alloc(data->size());
    if (pargs == 0) return kRunLimit;
    if (!data->empty()) std::memcpy(arena_.At(pargs, 1), data->data(), data->size());
  }
  VmValue p{};
  p.type = kTypePointer;
  p.u32 = pargs;
  // The event number goes on last and so lies on top: the handler's first kOpPop takes it and the
  // second takes the pointer. RunEntry must therefore leave the value stack as it finds it.
  valStack_.push_back(p);
  valStack_.push_back(IntValue(nEvent));
  return RunEntry(plugEventEntry_);
}

// Sets up register file 0 and local area 0, runs the loop, and frees the run state on every
// outcome. The accumulator is neither cleared before nor after, so the caller can read the result
// once the run is over.
int CCvm::RunEntry(int32_t entry) {
  running_ = true;
  executed_ = 0;
  builtinFailure_ = 0;
  int rc;
  try {
    regs_.reserve(kSavedStep * kRegsPerFile);
    regs_.assign(kRegsPerFile, VmValue{});
    regBase_ = 0;
    if (locals_.empty()) {
      locals_.reserve(kSavedStep);
      locals_.emplace_back();
    }
    VmFrame& f = locals_[0];
    f.types.clear();
    f.offs.clear();
    f.blockMark = arena_.Mark();
    localDepth_ = 1;
    rc = Exec(entry);
  } catch (const std::bad_alloc&) {
    // A stack or area that cannot grow ends the run like a limit does.
    rc = kRunLimit;
  }
  // Must come before Reset, which does nothing while the machine counts as running.
  running_ = false;
  Reset();
  return rc;
}

// ---- calls -----------------------------------------------------------------

int CCvm::Call(int32_t retIndex) {
  // The entry's own area counts as depth 1, so a limit of 1024 allows 1024 nested calls and
  // refuses the next.
  if (localDepth_ > limits_.maxDepth) return kRunLimit;
  GrowStep(retStack_, kRetStackStep);
  // This is the index of the call instruction itself; Return adds one to go on behind it.
  retStack_.push_back(retIndex);
  GrowStep(regs_, kSavedStep * kRegsPerFile);
  regs_.resize(regs_.size() + kRegsPerFile);  // a callee's registers start zero
  regBase_ += kRegsPerFile;
  if (localDepth_ == locals_.size()) {
    GrowStep(locals_, kSavedStep);
    locals_.emplace_back();
  }
  // Taken only after the vector may have grown, since growth moves the areas and would leave an
  // earlier reference dangling.
  VmFrame& f = locals_[localDepth_++];
  f.types.clear();
  f.offs.clear();
  f.blockMark = arena_.Mark();
  return 0;
}

int CCvm::Return(int32_t* pc) {
  // The entry was not reached through Call, so its own return finds the stack empty and ends the
  // run with kRunEnded.
  if (retStack_.empty()) return kRunEnded;
  if (regBase_ == 0) return kRunNoSavedRegs;
  const int32_t ret = retStack_.back();
  retStack_.pop_back();
  // Drops the callee's file and steps back to the caller's. With three files live regBase_ is 64:
  // 64 cells remain, and the base becomes 32, the start of the second file.
  regs_.resize(regBase_);
  regBase_ -= kRegsPerFile;
  // Frees the callee's variables and their array blocks together. The value stack is not cut back,
  // so cells the callee left there stay for the caller.
  arena_.Release(locals_[localDepth_ - 1].blockMark);
  if (--localDepth_ == 0) return kRunReturnedNoFrame;
  *pc = ret + 1;
  return 0;
}

// ---- built-in support ------------------------------------------------------------

int CCvm::PushCell(const VmValue& v) {
  if (valStack_.size() >= limits_.maxStackCells) return kRunLimit;
  GrowStep(valStack_, kValStackStep);
  valStack_.push_back(v);
  // A marker makes a cell a reference to a variable by number. Without it, a popped cell cannot be
  // taken for a reference into an area that has since changed.
  valStack_.back().type &= static_cast<uint8_t>(~kTypeMarkers);
  return 0;
}

bool CCvm::PopCell(VmValue* out) {
  if (valStack_.empty()) return false;
  *out = valStack_.back();
  valStack_.pop_back();
  return true;
}

int CCvm::PopArgs(int n) {
  if (n < 0 || n > 32) return kPopArgsDry;
  for (int i = 0; i < n; ++i) {
    if (!PopCell(&args_[i])) return kPopArgsDry;
  }
  return 0;
}

uint8_t* CCvm::BlockAt(uint32_t addr, uint32_t* left) { return arena_.Block(addr, left); }

bool CCvm::ReadText(uint32_t addr, std::string* out, size_t maxLen) {
  uint32_t left = 0;
  const uint8_t* p = arena_.Block(addr, &left);
  out->clear();
  if (p == nullptr) return false;
  const size_t cap = std::min<size_t>(left, maxLen);
  const void* nul = std::memchr(p, 0, cap);
  const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : cap;
  out->assign(reinterpret_cast<const char*>(p), len);
  return true;
}

bool CCvm::WriteText(uint32_t addr, std::string_view text) {
  uint32_t left = 0;
  uint8_t* p = arena_.Block(addr, &left);
  // The NUL needs a byte of its own, so with 8 bytes left at most 7 bytes of text fit.
  if (p == nullptr || text.size() >= left) return false;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return true;
}

int64_t CCvm::WriteTextCut(uint32_t addr, std::string_view text, size_t room) {
  uint32_t left = 0;
  uint8_t* p = arena_.Block(addr, &left);
  if (p == nullptr) return -1;
  room = std::min<size_t>(room, left);
  // Has to precede the subtraction below, where a room of 0 would wrap. With a room of 8, a text
  // of 10 bytes is cut to 7, the NUL goes into the eighth byte and 7 is returned.
  if (room == 0) return 0;
  const size_t n = std::min(text.size(), room - 1);
  std::memcpy(p, text.data(), n);
  p[n] = 0;
  return static_cast<int64_t>(n);
}

bool CCvm::WriteBytesCut(uint32_t addr, const void* data, size_t n) {
  uint32_t left = 0;
  uint8_t* p = arena_.Block(addr, &left);
  if (p == nullptr) return false;
  std::memcpy(p, data, std::min<size_t>(n, left));
  return true;
}

// The count includes its own cell: a count of 3 pops two more, into arguments 1 and 2. With noCell
// 10 and cellStep 10, a missing cell 2 gives 30. Cells popped before a failure are not put back.
int CCvm::PopCounted(int minCells, int maxCells, int noCount, int badCount, int noCell, int cellStep) {
  if (!PopCell(&args_[0])) return noCount;
  const int32_t count = args_[0].i32;
  // The limit of 32 is the size of the argument array and holds whatever maxCells the caller
  // passes.
  if (count < minCells || count > maxCells || count > 32) return badCount;
  for (int i = 1; i < count; ++i) {
    if (!PopCell(&args_[i])) return noCell + i * cellStep;
  }
  return 0;
}

size_t CCvm::MemoryFootprint() const {
  size_t n = sizeof(*this) + arena_.Reserved() + code_.capacity() * sizeof(VmInstr);
  n += globals_.types.capacity() + globals_.offs.capacity() * sizeof(uint32_t);
  n += retStack_.capacity() * sizeof(int32_t) + valStack_.capacity() * sizeof(VmValue);
  n += regs_.capacity() * sizeof(VmValue) + locals_.capacity() * sizeof(VmFrame);
  // Covers areas beyond the current depth too, as they keep their vectors for reuse.
  for (const VmFrame& f : locals_) n += f.types.capacity() + f.offs.capacity() * sizeof(uint32_t);
  return n;
}

// ---- the instruction loop -------------------------------------------------------

int CCvm::Exec(int32_t entry) {
  // The pointer stays valid for the whole run, even across built-ins, because Load and Unload
  // refuse to act while the machine runs.
  const VmInstr* const code = code_.data();
  const size_t count = code_.size();
  const uint64_t budget = limits_.maxInstructions;
  // On a machine's first run the initialisers before mainEntry run once,
  // then the run goes on at the entry asked for.
  bool redirect = firstRun_;
  int32_t pc = redirect ? 0 : entry;
  int rc = 0;
  for (;;) {
    // With a main entry of 10 and a requested entry of 25, a first run executes from 0 and, on
    // reaching 10, goes on at 25. This happens once, so a later jump to 10 is an ordinary jump.
    if (redirect && pc == mainEntry_) {
      pc = entry;
      redirect = false;
    }
    // The cast turns a negative pc into a huge number, so one comparison catches both ends. Jumps
    // and calls store their targets unchecked and rely on this test.
    if (static_cast<uint32_t>(pc) >= count) return kRunBadPc;
    if (executed_ >= budget) return kRunBudget;
    ++executed_;
    const VmInstr& in = code[pc];
    const unsigned op = in.opcode;
    VmValue t;
    Var var;
    switch (op) {
      case kOpMov: {
        VmValue* s = RegChecked(in.src);
        if (s == nullptr || in.dst > 31) return kRunBadRegister;
        // A move between registers copies the cell as it is, so a reference stays a reference. A
        // move to the accumulator follows the reference and stores the value.
        if (in.dst != 0) {
          *Reg(in.dst) = *s;
        } else if ((rc = ReadCell(*s, &acc_)) != 0) {
          return rc;
        }
        break;
      }
      case kOpLdi: {
        VmValue* d = RegChecked(in.dst);
        if (d == nullptr) return kRunBadRegister;
        *d = Immediate(in);
        break;
      }
      case kOpRef: {
        VmValue* d = RegChecked(in.dst);
        if (d == nullptr) return kRunBadRegister;
        if ((rc = FindVar(static_cast<uint32_t>(in.operand), &var)) != 0) return rc;
        // An ordinary register receives the variable's number and marked type, so later operations
        // can reach the variable itself. The accumulator gets the current value instead, which
        // still holds after the area is gone.
        if (in.dst != 0) {
          *d = VmValue{};
          d->type = *var.type;
          d->u32 = static_cast<uint32_t>(in.operand);
        } else {
          VarValue(var, d);
        }
        break;
      }
      case kOpPushI:
        if ((rc = PushCell(Immediate(in))) != 0) return rc;
        break;
      case kOpPushV:
        if ((rc = FindVar(static_cast<uint32_t>(in.operand), &var)) != 0) return rc;
        VarValue(var, &t);
        if ((rc = PushCell(t)) != 0) return rc;
        break;
      case kOpPush:
        if ((rc = ReadValue(in.dst, &t)) != 0) return rc;
        if ((rc = PushCell(t)) != 0) return rc;
        break;
      case kOpPop:  // into the next local
        // Parameters become the callee's next locals in pop order, so the cell pushed last gets
        // the lowest number.
        if (!PopCell(&t)) return kRunPopEmpty;
        // A pointer parameter keeps its origin, as a pointer variable does.
        if ((t.type & kTypeRef) == kTypePointer) t.u64 = t.u32 | uint64_t{VmOrigin(t)} << 32;
        if (AppendVar(locals_[localDepth_ - 1], static_cast<uint8_t>((t.type & 0x3F) | kTypeLocal), t.raw) != 0) {
          return kRunLimit;
        }
        break;
      case kOpDeref: {
        VmValue* d = RegChecked(in.dst);
        if (d == nullptr) return kRunBadRegister;
        // A register that refers to a variable is first replaced by that variable's value; the
        // type bits then make the cell stand for what this value points to.
        if (d->type & kTypeMarkers) {
          if ((rc = FindVar(d->u32, &var)) != 0) return rc;
          VarValue(var, d);
        }
        d->type |= kTypeRef;
        break;
      }
      case kOpLd:
        if ((rc = ReadValue(in.src, &t)) != 0) return rc;
        if (in.dst > 31) return kRunBadRegister;
        *Reg(in.dst) = t;
        break;
      case kOpLdv: {
        VmValue* d = RegChecked(in.dst);
        if (d == nullptr) return kRunBadRegister;
        if ((rc = FindVar(static_cast<uint32_t>(in.operand), &var)) != 0) return rc;
        VarValue(var, d);
        break;
      }
      case kOpNop:
      case kOpIgnoredLow:
      case kOpIgnoredLow + 1:
      case kOpIgnoredLow + 2:
      case kOpIgnoredLow + 3:
      case kOpIgnoredLowLast:
        static_assert(kOpIgnoredLowLast == kOpIgnoredLow + 4);
        break;
      case kOpJmp:
        // The continue skips the increment at the end of the loop, which would otherwise step over
        // the target.
        pc = in.operand;
        continue;
      case kOpJz:
      case kOpJnz:
        if ((rc = ReadValue(in.dst, &t)) != 0) return rc;
        if ((t.u32 == 0) == (op == kOpJz)) {
          pc = in.operand;
          continue;
        }
        break;
      case kOpCall:
        if ((rc = Call(pc)) != 0) return rc;
        pc = in.operand;
        continue;
      case kOpBif:
        if ((rc = CallFunction(in.operand)) != 0) {
          // The run status only says that some built-in failed; its own code is kept here for
          // LastBuiltinFailure.
          builtinFailure_ = rc;
          return kRunBuiltinFailed;
        }
        break;
      case kOpRet:
        if ((rc = Return(&pc)) != 0) return rc;
        continue;
      case kOpAddr: {
        VmValue* d = RegChecked(in.dst);
        if (d == nullptr) return kRunBadRegister;
        if ((rc = FindVar(static_cast<uint32_t>(in.operand), &var)) != 0) return rc;
        // Arrays, strings and pointers already hold an address, so their value is the result. For
        // a plain number the result is the address of its payload cell, typed as an array of its
        // base type, with that address as its origin.
        if (*var.type & kTypeRef) {
          VarValue(var, d);
        } else {
          *d = VmValue{};
          d->type = static_cast<uint8_t>((*var.type & kTypeBaseMask) | kTypeArray);
          d->u32 = VmArena::AddrOf(var.off);
          VmSetOrigin(d, d->u32);
        }
        break;
      }
      case kOpInc:
      case kOpDec:
        *Reg(31) = IntValue(1);
        // Register 31 is the scratch operand here and in the negate, variable and immediate forms,
        // so a value a script keeps there is lost. Assign and Calc can return a status that does
        // not end the run, hence IsStopStatus instead of a test for nonzero.
        if (IsStopStatus(rc = Assign(in.dst, 31, op == kOpInc ? kAssignAdd : kAssignSub))) return rc;
        break;
      case kOpNeg:
        *Reg(31) = IntValue(-1);
        if (IsStopStatus(rc = Calc(kCalcMul, in.dst, 31))) return rc;
        break;
      case kOpBitNot:
        if ((rc = ReadValue(in.dst, &t)) != 0) return rc;
        t.u64 = ~t.u64;
        *Reg(in.dst) = t;
        break;
      case kOpLogNot:
        if ((rc = ReadValue(in.dst, &t)) != 0) return rc;
        *Reg(in.dst) = IntValue(t.u64 == 0 ? 1 : 0);
        break;
      case kOpCvt:
        if ((rc = ReadValue(in.dst, &t)) != 0) return rc;
        if (in.valueType <= 14) {
          ConvertValue(&t, in.valueType);
        } else {
          // A number made into an address has no origin.
          if ((t.type & kTypeRef) == 0) VmSetOrigin(&t, 0);
          t.type = in.valueType;
          t.u64 = t.u32;
        }
        *Reg(in.dst) = t;
        break;
      case kOpLocal: {
        VmFrame& f = locals_[localDepth_ - 1];
        if (in.operandHigh > f.types.size()) return kRunBadVarRef;
        // The high operand is the local's number. With three locals defined, 3 defines the next
        // one, 4 would leave a gap and is refused, and 2 exists already, so a declaration passed
        // again in a loop keeps its variable and value.
        if (in.operandHigh < f.types.size()) break;
        rc = DefineVar(f, in.valueType, kTypeLocal, static_cast<uint32_t>(in.operand), nullptr, 0);
        // An array of a non-numeric type stays undefined, as a failed
        // definition does; touching it later stops the run.
        if (rc == kLoadNoVarMemory) return kRunLimit;
        break;
      }
      default:
        // Within each range the distance from the first opcode is the operator number handed to
        // Assign or Calc. The ranges differ only in where the right operand comes from: a
        // register, a variable or the instruction itself.
        if (op >= kOpAssign && op <= kOpAssignLast) {
          if (IsStopStatus(rc = Assign(in.dst, in.src, static_cast<int>(op - kOpAssign)))) return rc;
        } else if (op >= kOpAssignV && op <= kOpAssignVLast) {
          if ((rc = SetVarRef31(in.operand)) != 0) return rc;
          if (IsStopStatus(rc = Assign(in.dst, 31, static_cast<int>(op - kOpAssignV)))) return rc;
        } else if (op >= kOpIgnoredHigh && op <= kOpIgnoredHighLast) {
          // nothing
        } else if (op >= kOpAssignI && op <= kOpAssignILast) {
          *Reg(31) = Immediate(in);
          if (IsStopStatus(rc = Assign(in.dst, 31, static_cast<int>(op - kOpAssignI)))) return rc;
        } else if (op >= kOpCalc && op <= kOpCalcLast) {
          if (IsStopStatus(rc = Calc(static_cast<int>(op - kOpCalc), in.dst, in.src))) return rc;
        } else if (op >= kOpCalcV && op <= kOpCalcVLast) {
          if ((rc = SetVarRef31(in.operand)) != 0) return rc;
          if (IsStopStatus(rc = Calc(static_cast<int>(op - kOpCalcV), in.dst, 31))) return rc;
        } else if (op >= kOpCalcI && op <= kOpCalcILast) {
          *Reg(31) = Immediate(in);
          if (IsStopStatus(rc = Calc(static_cast<int>(op - kOpCalcI), in.dst, 31))) return rc;
        } else {
          return kRunBadOpcode;
        }
        break;
    }
    ++pc;
  }
}

int CCvm::SetVarRef31(int32_t ref) {
  Var var;
  // Checked before register 31 is touched, so a bad reference leaves it unchanged. The register
  // then holds the marked type and the number, not the value, and Assign or Calc resolves it like
  // any other reference.
  if (const int rc = FindVar(static_cast<uint32_t>(ref), &var)) return rc;
  VmValue* r = Reg(31);
  *r = VmValue{};
  r->type = *var.type;
  r->u32 = static_cast<uint32_t>(ref);
  return 0;
}
