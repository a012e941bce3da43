// The compiled script block as the outside compiler writes it and the script
// machine loads it: 64-byte header, 12-byte instructions, then the data
// records that define the global variables. Every field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- records ---------------------------------------------------------------

#pragma pack(push, 1)
struct CompiledScript {
  uint8_t magic0;          // kScriptMagic0
  uint8_t magic1;          // kScriptMagic1
  uint8_t versionMajor;    // 1
  uint8_t versionMinor;    // 1
  uint8_t reserved1[32];
  int32_t codeEnd;         // byte offset where the code ends and the records begin
  int32_t mainEntry;       // instruction index of main; instructions before it initialise globals
  int32_t plugEventEntry;  // OnPlugEvent, <= 0 = none
  int32_t initEntry;       // OnObjectInit, <= 0 = none
  uint8_t reserved2[12];
};

struct VmInstr {
  int32_t operand;       // immediate low word, variable reference, jump target, built-in number, count
  uint32_t operandHigh;  // immediate high word; slot of a local definition
  uint8_t valueType;     // type byte of an immediate, conversion target, local kind
  uint8_t src;           // source register 0..31
  uint8_t dst;           // destination register 0..31
  uint8_t opcode;
};
#pragma pack(pop)

static_assert(sizeof(CompiledScript) == 64);
static_assert(offsetof(CompiledScript, codeEnd) == 36);
static_assert(offsetof(CompiledScript, mainEntry) == 40);
static_assert(offsetof(CompiledScript, plugEventEntry) == 44);
static_assert(offsetof(CompiledScript, initEntry) == 48);
static_assert(sizeof(VmInstr) == 12);
static_assert(offsetof(VmInstr, valueType) == 8);
static_assert(offsetof(VmInstr, opcode) == 11);

// A typed value cell: registers, value stack, argument cells. Values
// narrower than 8 bytes sit in the low bytes of the payload; addresses are
// 32-bit machine addresses in the low word.
struct VmValue {
  uint8_t type;
  uint8_t pad[7];
  // The full-width member comes first: value-initialising a cell (`{}`)
  // zeroes a union's first member, and clang leaves the bytes past a
  // narrower one as they were.
  union {
    uint64_t u64;
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    float f32;
    int64_t i64;
    double f64;
    uint8_t raw[8];
  };
};
static_assert(sizeof(VmValue) == 16);
static_assert(offsetof(VmValue, u64) == 8);

// An address value remembers the block it was taken from (its origin: the
// block's first address, 0 for an address made up from a number), kept in
// the spare bytes of the cell. Arithmetic keeps it, so an address computed
// from an array's reaches only that array: an index past its end never
// lands in the variable behind it.
inline uint32_t VmOrigin(const VmValue& v) {
  uint32_t o;
  std::memcpy(&o, v.pad + 3, 4);
  return o;
}
inline void VmSetOrigin(VmValue* v, uint32_t origin) { std::memcpy(v->pad + 3, &origin, 4); }

// Data record head; `length` initial bytes follow it.
constexpr size_t kRecordHeadSize = 9;  // kind u8, value u32, length u32

constexpr uint8_t kScriptMagic0 = 0x5A;
constexpr uint8_t kScriptMagic1 = 0xA5;
constexpr size_t kInstrSize = sizeof(VmInstr);
constexpr size_t kScriptHeaderSize = sizeof(CompiledScript);

// ---- type byte -------------------------------------------------------------

enum VmBaseType : uint8_t {
  VMT_CHAR = 0,
  VMT_UCHAR = 1,
  VMT_SHORT = 2,
  VMT_USHORT = 3,
  VMT_INT = 4,
  VMT_UINT = 5,
  VMT_FLOAT = 6,
  VMT_INT64 = 7,
  VMT_DOUBLE = 8,
};
constexpr uint8_t kTypeBaseMask = 0x0F;
constexpr uint8_t kTypeArray = 0x10;
constexpr uint8_t kTypePointer = 0x20;
constexpr uint8_t kTypeRef = 0x30;      // array and pointer bits together
constexpr uint8_t kTypeLocal = 0x40;    // marker of a local variable cell
constexpr uint8_t kTypeGlobal = 0x80;   // marker of a global variable cell
constexpr uint8_t kTypeMarkers = 0xC0;
constexpr uint8_t kTypeString = 0x10;   // record kind of a string literal

// Variable reference: cell index in bits 0-19, bit 22 = local area.
constexpr uint32_t kVarIndexMask = 0xFFFFF;
constexpr uint32_t kVarLocalBit = 0x400000;

// Width in bytes of a numeric base type; 0 for 9-15.
constexpr unsigned BaseWidth(unsigned base) {
  return base <= 1 ? 1 : base <= 3 ? 2 : base <= 6 ? 4 : base <= 8 ? 8 : 0;
}

// ---- load results ----------------------------------------------------------

constexpr int kLoadBadMagic = 5634;
constexpr int kLoadBadVersion = 5635;
constexpr int kLoadNoRecordMemory = 5645;
constexpr int kLoadBadCodeLength = 5647;
constexpr int kLoadNoCodeMemory = 5648;
constexpr int kLoadOutOfBlock = 5649;      // codeEnd, a record or an entry outside the block
constexpr int kLoadNoVarMemory = 5891;
constexpr int kLoadBadArrayType = 1;
constexpr int32_t kMaxRecordCount = 1 << 20;

// ---- run statuses ----------------------------------------------------------

constexpr int kRunReturnedNoFrame = 0;
constexpr int kRunNoFirstArea = 1;
constexpr int kRunNoEntry = 2;
constexpr int kRunPopEmpty = 1001;
constexpr int kRunSaveRegs = 1002;
constexpr int kRunSaveLocals = 1003;
constexpr int kRunNewLocals = 1004;
constexpr int kRunEnded = 1005;             // the entry function returned
constexpr int kRunNoSavedRegs = 1006;
constexpr int kRunBuiltinFailed = 2001;
constexpr int kRunBadOpcode = 8195;
constexpr int kRunBadPc = 8196;             // pc, jump, call or entry outside the code
constexpr int kRunBadRegister = 8197;
constexpr int kRunBadVarRef = 8198;         // reference outside its area, or a skipped local slot
constexpr int kRunBadAddress = 8199;        // address in no live block (or outside its origin's), or a reference of base 9-15
constexpr int kRunBudget = 8200;
constexpr int kRunLimit = 8201;             // depth, stack or memory limit
constexpr int kRunNoCode = 8202;
constexpr int kRunReentered = 8203;
constexpr int kRunDivide = 8204;            // integer / or % by 0, or smallest / -1
constexpr int kRunStorePlain = 8205;        // store through a plain register

// Codes that stay inside the machine: the instruction has no effect.
constexpr int kCalcBadAddressOp = 12320;
constexpr int kAssignBadAddressOp = 24581;
// A built-in's PopArgs found the value stack dry.
constexpr int kPopArgsDry = 16385;

// The VM's own statuses stop a run; Calc's and Assign's inner codes do not.
constexpr bool IsStopStatus(int rc) { return rc >= kRunBadOpcode && rc <= kRunStorePlain; }
