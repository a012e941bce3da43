// What crosses the border between a chart plug-in library and its hosts:
// the description records its five ADN_ exports fill, the typed value slots
// of a method call, the event block, the configuration blob, and the
// authenticity rule of the load-time handshake. Plug-ins include this
// header alone (every function here is inline).
//
// Records are in-process only: addresses in them are native (an AdnValue
// carries a pointer in its whole 8-byte payload; the blob's data pointer
// sits at offset 16, making it 24 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- descriptions ---------------------------------------------------------
struct AdnPlugInfo {
  uint32_t version;         // 0x0400
  uint32_t ifVersion;       // 0x0400
  uint16_t nInterfaces;     // methods described by ADN_GetInterfaceInfos
  uint16_t reserved0;
  uint16_t nEvents;
  uint16_t nEnums;
  char objName[32];         // the window class the plug-in registered
  char plugName[32];
  char maker[32];
  char description[256];
  char legal[128];
  uint8_t reserved[16];
};
static_assert(sizeof(AdnPlugInfo) == 512);
static_assert(offsetof(AdnPlugInfo, nEvents) == 12 && offsetof(AdnPlugInfo, objName) == 16);
static_assert(offsetof(AdnPlugInfo, plugName) == 48 && offsetof(AdnPlugInfo, description) == 112);
static_assert(offsetof(AdnPlugInfo, legal) == 368 && offsetof(AdnPlugInfo, reserved) == 496);

// The element of all description tables.
struct AdnItemInfo {
  int16_t first;   // method id, event id, value type or enumeration id
  int16_t second;  // count or type
  char name[32];
  char description[200];
  uint8_t unused[20];
};
static_assert(sizeof(AdnItemInfo) == 256);
static_assert(offsetof(AdnItemInfo, name) == 4 && offsetof(AdnItemInfo, description) == 36);

inline constexpr int kAdnMaxValues = 31;  // return value and parameters of one method

// One method: item 0 names it (first = id, second = values that follow),
// item 1 the return value, items 2.. the parameters.
struct AdnInterfaceInfo {
  AdnItemInfo item[kAdnMaxValues + 1];
};
static_assert(sizeof(AdnInterfaceInfo) == 8192);

struct AdnEnumItem {
  int32_t value;
  char name[32];
  char description[200];
  uint8_t unused[20];
};
static_assert(sizeof(AdnEnumItem) == 256);

struct AdnEnumInfo {
  AdnItemInfo head;  // first = enumeration id, second = number of items
  AdnEnumItem item[31];
};
static_assert(sizeof(AdnEnumInfo) == 8192);

// ---- values ---------------------------------------------------------------
enum AdnValueType : uint16_t {
  ADN_CHAR = 0,
  ADN_UCHAR = 1,
  ADN_SHORT = 2,
  ADN_USHORT = 3,
  ADN_INT = 4,
  ADN_UINT = 5,
  ADN_FLOAT = 6,
  ADN_INT64 = 7,
  ADN_DOUBLE = 8,
};
inline constexpr uint16_t kAdnPointer = 0x10;  // added: a pointer to that type

struct AdnValue {
  uint16_t type;
  uint8_t reserved[6];
  union {
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    float f32;
    int64_t i64;
    double f64;
    void* ptr;
    uint8_t raw[8];
  };
};
static_assert(sizeof(AdnValue) == 16);
static_assert(offsetof(AdnValue, raw) == 8);

// PLG_INVOKE's block: slot 0 the return value, slots 1.. the parameters.
struct AdnCallBlock {
  uint16_t methodId;
  uint16_t count;  // 1 + number of parameters
  uint8_t reserved[12];
  AdnValue slot[kAdnMaxValues];
};
static_assert(sizeof(AdnCallBlock) == 512);
static_assert(offsetof(AdnCallBlock, slot) == 16);

// PLG_EVENT's block.
struct AdnEventBlock {
  uint16_t eventId;
  uint8_t zero[14];
  AdnValue value;
};
static_assert(sizeof(AdnEventBlock) == 32);
static_assert(offsetof(AdnEventBlock, value) == 16);

// The state buffer of PLG_LOADCFG and PLG_GETCFG.
struct PlugCfgBlob {
  int32_t capacity;
  int32_t length;
  int32_t reserved;
  int32_t pad;
  uint8_t* data;
};
static_assert(sizeof(PlugCfgBlob) == 24);
static_assert(offsetof(PlugCfgBlob, data) == 16);

// Results of PLG_INVOKE.
inline constexpr int kPlugInvokeDone = 0;
inline constexpr int kPlugInvokeUnknownMethod = 3;
inline constexpr int kPlugInvokeBadCount = 4;

// ---- exports --------------------------------------------------------------
inline constexpr int kAdnChallengeSize = 32;
extern "C" {
using AdnCheckPlugInFn = int (*)(uint8_t* challenge);
using AdnGetPlugInfoFn = void (*)(AdnPlugInfo* out);
using AdnGetInterfaceInfosFn = int (*)(AdnInterfaceInfo* buffer, int n);
using AdnGetEventInfosFn = int (*)(AdnItemInfo* buffer, int n);
using AdnGetEnumInfosFn = int (*)(AdnEnumInfo* buffer, int n);
}

// The suite's authenticity rule: every byte is changed by a fixed rule of
// the byte and its position. It proves that a library was built for the
// suite, nothing about its safety.
inline void AdnTransformChallenge(uint8_t bytes[kAdnChallengeSize]) {
  static constexpr uint8_t kKey[8] = {0xA7, 0x1C, 0x5E, 0xD3, 0x62, 0x9B, 0x0F, 0xE4};
  for (int i = 0; i < kAdnChallengeSize; ++i) {
    uint8_t x = static_cast<uint8_t>(bytes[i] ^ kKey[i & 7]);
    int r = (i % 7) + 1;
    x = static_cast<uint8_t>((x << r) | (x >> (8 - r)));
    bytes[i] = static_cast<uint8_t>(x + static_cast<uint8_t>(i * 29 + 0x3D));
  }
}

// A challenge that changes with the time it is made from.
inline void AdnMakeChallenge(uint64_t time, uint8_t out[kAdnChallengeSize]) {
  uint64_t s = time;
  for (int i = 0; i < kAdnChallengeSize; i += 8) {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out + i, &z, 8);
  }
}
