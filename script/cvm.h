// CCvm: the script machine. A register machine over 12-byte instructions and
// 16-byte typed value cells, with a value stack shared by all calls, a global
// area that lives as long as the machine and a register file plus a local
// area per call. Byte code comes from pictures, so the machine trusts none of
// it: every pc, register, variable reference and address is checked, and a
// run is bounded in instructions, depth, stack cells and memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/vm_arena.h"
#include "script/vm_arith.h"
#include "script/vm_format.h"

// Per-machine bounds; a run that reaches one stops with kRunBudget or
// kRunLimit.
struct VmLimits {
  uint64_t maxInstructions = 20'000'000;  // per run
  uint32_t maxDepth = 1024;               // nested script calls
  uint32_t maxStackCells = 65536;         // value stack
  size_t maxMemory = size_t{16} << 20;    // the arena: variables, strings, arrays
};

// The stopwatch of the timing built-ins (counts in nanoseconds).
struct VmStopwatch {
  int64_t now = 0;
  int64_t start = 0;
  int64_t last = 0;
  double elapsedCount = 0;
  double frequency = 0;
  double elapsedSeconds = 0;

  void Start();
  // Milliseconds since Start().
  double ElapsedMs();
};

class CCvm {
 public:
  CCvm();
  virtual ~CCvm();
  CCvm(const CCvm&) = delete;
  CCvm& operator=(const CCvm&) = delete;

  // Loads a compiled block: 0 or the first failing code (vm_format.h). A
  // failed load leaves the machine without code; runs then return kRunNoCode.
  int Load(const void* block, size_t size);

  // Runs an entry to its end: the run's status. The first run of a machine
  // runs the global initialisers first.
  int Run(int32_t entry);
  int RunInit();
  // Pushes pargs as a 0x20 cell, then nEvent as an int, and runs OnPlugEvent.
  int RunPlugEvent(int32_t nEvent, uint32_t pargs);
  // As above, with up to kPlugDataMax bytes copied into a block of the run,
  // whose address becomes pargs.
  int RunPlugEvent(int32_t nEvent, std::span<const uint8_t> data);
  static constexpr size_t kPlugDataMax = 256;

  // Frees the run state (locals, stacks, register files) and clears the
  // first-run flag; Unload also frees the globals and the code. Both do
  // nothing while the machine runs.
  void Reset();
  void Unload();

  // Built-in function n: 0 on success, nonzero on failure. Numbers 50 to
  // 299 go to the five groups below; the others give 1. The accumulator is
  // left alone unless the function sets a result.
  virtual int CallFunction(int32_t n);
  // The groups: colour 50-99, mathematics 100-149, text 150-199, formatted
  // output 200-249, time 250-299; 1 for a number the group does not know.
  virtual int CallMath(int32_t n);
  virtual int CallString(int32_t n);
  virtual int CallFormat(int32_t n);
  virtual int CallTime(int32_t n);
  virtual int CallColor(int32_t n);
  // The code of the built-in whose failure stopped the last run (2001), 0
  // when none did.
  int LastBuiltinFailure() const { return builtinFailure_; }

  void SetLimits(const VmLimits& limits);
  const VmLimits& Limits() const { return limits_; }

  // ---- value operations (statuses: 0 or a run status) ----
  int ReadValue(int reg, VmValue* out) {
    const VmValue* r = RegChecked(static_cast<unsigned>(reg));
    if (r == nullptr) return kRunBadRegister;
    return ReadCell(*r, out);
  }
  int StoreTo(int reg, const VmValue& v);
  int StoreBack(const VmValue& target, const VmValue& v);
  // Converts in place to base type `base` (0-15); the payload is rewritten
  // in the new width with the bytes above it cleared (vm_arith.h).
  static void ConvertValue(VmValue* v, uint8_t base) { VmConvert(v, base); }
  int Calc(int op, int d, int s);
  int Assign(int d, int s, int op);

  // ---- for built-in functions ----
  VmValue& Accumulator() { return acc_; }
  VmValue& Arg(int i) { return args_[static_cast<unsigned>(i) & 31]; }
  // Pops n cells into argument 0..n-1 (argument 0 = top of the stack):
  // 0, or kPopArgsDry when the stack runs dry (cells popped so far stay
  // popped); n above 32 pops nothing and fails.
  int PopArgs(int n);
  bool PopCell(VmValue* out);
  // 0 or kRunLimit when the stack is full.
  int PushCell(const VmValue& v);
  // Host pointer to a machine address and the bytes from there to the end
  // of its live block; null when the address names no live block.
  uint8_t* BlockAt(uint32_t addr, uint32_t* left);
  // The NUL-terminated text at addr, at most maxLen bytes and never past its
  // block (a text without NUL ends at the block's end); false when the
  // address names no live block.
  bool ReadText(uint32_t addr, std::string* out, size_t maxLen = SIZE_MAX);
  // Writes text plus NUL at addr; false (nothing written) when it does not
  // fit in the block.
  bool WriteText(uint32_t addr, std::string_view text);
  // Writes text plus NUL at addr within at most `room` bytes and never past
  // the block: a text that does not fit is cut and ends with a NUL in the
  // last byte. The text bytes written, or -1 when the address names no live
  // block; a room of 0 writes nothing.
  int64_t WriteTextCut(uint32_t addr, std::string_view text, size_t room = SIZE_MAX);
  // Writes n bytes at addr, cut at the block's end; false when the address
  // names no live block.
  bool WriteBytesCut(uint32_t addr, const void* data, size_t n);
  // Pops a counted call's cells: the count into argument 0 (noCount when
  // missing), a count outside [minCells, maxCells] gives badCount, then
  // cell i of the rest into argument i (noCell + i * cellStep when missing).
  int PopCounted(int minCells, int maxCells, int noCount, int badCount, int noCell, int cellStep);
  VmStopwatch& Stopwatch() { return stopwatch_; }

  // ---- state ----
  bool HasCode() const { return loaded_; }
  bool FirstRun() const { return firstRun_; }
  bool Running() const { return running_; }
  int32_t MainEntry() const { return mainEntry_; }
  int32_t PlugEventEntry() const { return plugEventEntry_; }
  int32_t InitEntry() const { return initEntry_; }
  size_t InstrCount() const { return code_.size(); }
  size_t GlobalCount() const { return globals_.types.size(); }
  // A global cell: type byte with its marker, payload.
  bool Global(size_t i, VmValue* out);
  // Instructions executed by the last run.
  uint64_t LastRunInstructions() const { return executed_; }
  // Bytes the machine holds: arena, code, bookkeeping, stacks.
  size_t MemoryFootprint() const;
  size_t ArenaUsed() const { return arena_.Used(); }

 private:
  // A variable area: type bytes outside the arena, payloads inside.
  struct VmFrame {
    std::vector<uint8_t> types;
    std::vector<uint32_t> offs;  // arena offset of each payload
    size_t blockMark = 0;        // arena blocks from here on belong to the area
  };
  struct Var {
    uint8_t* type;
    uint32_t off;  // arena offset of the payload
  };

  int LoadBlock(const uint8_t* b, size_t size);
  int Exec(int32_t entry);
  int RunEntry(int32_t entry);
  int CheckRunnable() const;
  int PlugEvent(int32_t nEvent, uint32_t pargs, const std::span<const uint8_t>* data);
  int FindVar(uint32_t ref, Var* out);
  // The variable's value: type without markers, whole payload.
  // An array's value is its block's address, which is also its origin; a
  // pointer variable keeps its value's origin in the payload's upper half.
  void VarValue(const Var& var, VmValue* out) {
    *out = VmValue{};
    out->type = *var.type & 0x3F;
    std::memcpy(out->raw, arena_.Payload(var.off), 8);
    if ((out->type & kTypeRef) == kTypeArray) {
      VmSetOrigin(out, out->u32);
    } else if ((out->type & kTypeRef) == kTypePointer) {
      VmSetOrigin(out, static_cast<uint32_t>(out->u64 >> 32));
      out->u64 &= 0xFFFFFFFFu;
    }
  }
  // Defines the next cell of an area by the data-record rules: 0,
  // kLoadBadArrayType or kLoadNoVarMemory.
  int DefineVar(VmFrame& f, uint8_t kind, uint8_t marker, uint32_t value, const uint8_t* init,
                uint32_t initLen);
  int AppendVar(VmFrame& f, uint8_t type, const uint8_t* payload8);
  // A register's value: a plain cell is its own value; references and
  // index references are followed.
  int ReadCell(const VmValue& r, VmValue* out) {
    if (r.type <= 0x2E) {
      *out = r;
      return 0;
    }
    return ReadCellSlow(r, out);
  }
  int ReadCellSlow(const VmValue& r, VmValue* out);
  int SetVarRef31(int32_t ref);
  int Call(int32_t retIndex);
  int Return(int32_t* pc);
  int CalcAddress(int op, VmValue* d, const VmValue& l, const VmValue& r);
  // Register n of the current file (0 = the accumulator); n must be <= 31
  // and a run must be on unless n is 0.
  VmValue* Reg(unsigned n) { return n == 0 ? &acc_ : regs_.data() + regBase_ + n; }
  VmValue* RegChecked(unsigned n) {
    if (n > 31 || (n != 0 && regs_.size() < regBase_ + 32)) return nullptr;
    return Reg(n);
  }
  void FreeRunState();

  VmValue acc_{};
  std::vector<int32_t> retStack_;    // return indices, grows by 128
  std::vector<VmValue> valStack_;    // grows by 128
  VmFrame globals_;
  std::vector<VmValue> regs_;        // every live register file, 32 cells each, grows by 64 files
  size_t regBase_ = 0;               // current file
  std::vector<VmFrame> locals_;      // saved local areas and the current one (last); kept for reuse
  size_t localDepth_ = 0;            // live local areas
  std::vector<VmInstr> code_;
  int32_t mainEntry_ = 0;
  int32_t plugEventEntry_ = -1;
  int32_t initEntry_ = -1;
  bool firstRun_ = true;
  bool loaded_ = false;
  bool running_ = false;
  VmValue args_[32]{};
  VmStopwatch stopwatch_;
  uint32_t strtokNext_ = 0;  // where strtok(null) goes on; 0 = nothing left
  int builtinFailure_ = 0;
  VmLimits limits_;
  VmArena arena_;
  size_t globalsMark_ = 0;  // arena blocks below this belong to the globals
  uint64_t executed_ = 0;
};
