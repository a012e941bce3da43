// The built-in functions of the script machine as scripts see them: name,
// number, result and parameter types, and how the call hands over its cells.
// One table serves the compiler (names, types, argument checks) and the
// machine's own built-ins (numbers, cell counts), so the two cannot drift.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "script/vm_format.h"

// Parameter and result types: a type byte of the machine (base type, plus
// kTypePointer for a pointer), or one of the markers below.
constexpr uint8_t kBiVoid = 0x09;                   // no result
constexpr uint8_t kBiAny = 0x0F;                    // any scalar, passed with its own type
constexpr uint8_t kBiAnyPtr = kTypePointer | 0x0F;  // any pointer or array, passed with its own type
constexpr uint8_t kBiCharPtr = kTypePointer | VMT_CHAR;
constexpr uint8_t kBiBytePtr = kTypePointer | VMT_UCHAR;
constexpr uint8_t kBiIntPtr = kTypePointer | VMT_INT;
constexpr uint8_t kBiDoublePtr = kTypePointer | VMT_DOUBLE;

// How the callee takes its cells off the value stack.
enum class VmCallKind : uint8_t {
  kFixed,    // exactly the parameters, first parameter on top
  kCounted,  // a first cell (int) holding the number of cells pushed, itself included
};

constexpr int kBiMaxParams = 11;
constexpr int kBiMaxCells = 32;  // the machine's argument cells

struct VmBuiltin {
  const char* name;
  int32_t number;
  uint8_t result;
  VmCallKind kind;
  bool variadic;  // further values of any type after the fixed parameters
  uint8_t paramCount;
  uint8_t params[kBiMaxParams];
  // Counted calls: the allowed number of cells, count cell included.
  uint8_t minCells;
  uint8_t maxCells;
};

// clang-format off
inline constexpr VmBuiltin kVmBuiltins[] = {
  // colour
  {"RGB", 50, VMT_INT, VmCallKind::kFixed, false, 3, {VMT_INT, VMT_INT, VMT_INT}, 0, 0},
  // mathematics
  {"abs", 100, VMT_INT, VmCallKind::kFixed, false, 1, {VMT_INT}, 0, 0},
  {"acos", 101, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"asin", 102, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"atan", 103, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"cos", 104, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"exp", 105, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"fabs", 106, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"fmod", 107, VMT_DOUBLE, VmCallKind::kFixed, false, 2, {VMT_DOUBLE, VMT_DOUBLE}, 0, 0},
  {"labs", 108, VMT_INT, VmCallKind::kFixed, false, 1, {VMT_INT}, 0, 0},
  {"log", 109, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"log10", 110, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"pow", 111, VMT_DOUBLE, VmCallKind::kFixed, false, 2, {VMT_DOUBLE, VMT_DOUBLE}, 0, 0},
  {"sin", 112, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"tan", 113, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"sqrt", 114, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"ceil", 115, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"floor", 116, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {VMT_DOUBLE}, 0, 0},
  {"atof", 117, VMT_DOUBLE, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  {"atol", 118, VMT_INT, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  // text
  {"strcat", 150, kBiCharPtr, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"strcmp", 151, VMT_INT, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"strcpy", 152, kBiCharPtr, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"stricmp", 153, VMT_INT, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"strlen", 154, VMT_INT, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  {"strlwr", 155, kBiCharPtr, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  {"strncmp", 156, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"strncpy", 157, kBiCharPtr, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"strstr", 158, kBiCharPtr, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"strtok", 159, kBiCharPtr, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"strupr", 160, kBiCharPtr, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  // formatted output
  {"sprintf", 200, VMT_INT, VmCallKind::kCounted, true, 2, {kBiCharPtr, kBiCharPtr}, 3, 32},
  {"itoa", 201, kBiCharPtr, VmCallKind::kFixed, false, 3, {VMT_INT, kBiCharPtr, VMT_INT}, 0, 0},
  {"ltoa", 202, kBiCharPtr, VmCallKind::kFixed, false, 3, {VMT_INT, kBiCharPtr, VMT_INT}, 0, 0},
  {"gcvt", 203, kBiCharPtr, VmCallKind::kFixed, false, 3, {VMT_DOUBLE, VMT_INT, kBiCharPtr}, 0, 0},
  {"printf", 204, VMT_INT, VmCallKind::kCounted, true, 1, {kBiCharPtr}, 2, 32},
  {"snprintf", 205, VMT_INT, VmCallKind::kCounted, true, 3, {kBiCharPtr, VMT_INT, kBiCharPtr}, 4, 32},
  // time
  {"time", 250, VMT_INT64, VmCallKind::kFixed, false, 0, {}, 0, 0},
  {"MakeTime", 251, VMT_INT64, VmCallKind::kFixed, false, 6,
   {VMT_INT, VMT_INT, VMT_INT, VMT_INT, VMT_INT, VMT_INT}, 0, 0},
  {"GmtTime", 252, VMT_INT, VmCallKind::kFixed, false, 7,
   {VMT_INT64, kBiIntPtr, kBiIntPtr, kBiIntPtr, kBiIntPtr, kBiIntPtr, kBiIntPtr}, 0, 0},
  {"LocalTime", 253, VMT_INT, VmCallKind::kFixed, false, 7,
   {VMT_INT64, kBiIntPtr, kBiIntPtr, kBiIntPtr, kBiIntPtr, kBiIntPtr, kBiIntPtr}, 0, 0},
  {"GetTickCount", 254, VMT_UINT, VmCallKind::kFixed, false, 0, {}, 0, 0},
  {"StartCounTime", 255, kBiVoid, VmCallKind::kFixed, false, 0, {}, 0, 0},
  {"EndCounTime", 256, VMT_DOUBLE, VmCallKind::kFixed, false, 0, {}, 0, 0},
  // picture objects
  {"GetViewFlag", 1050, VMT_INT, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  {"SetViewFlag", 1051, VMT_INT, VmCallKind::kFixed, false, 2, {kBiCharPtr, VMT_INT}, 0, 0},
  {"SetViewText", 1052, kBiVoid, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"GetCenterPoint", 1053, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiDoublePtr, kBiDoublePtr}, 0, 0},
  {"MoveTo", 1054, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, VMT_DOUBLE, VMT_DOUBLE}, 0, 0},
  // pictures
  {"OpenPic", 1100, kBiVoid, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  {"OpenPopPic", 1101, kBiVoid, VmCallKind::kFixed, false, 6,
   {kBiCharPtr, kBiCharPtr, VMT_INT, VMT_INT, VMT_INT, VMT_INT}, 0, 0},
  // ActiveX controls and plug-in objects
  {"ocx_GetVal", 1200, VMT_INT, VmCallKind::kCounted, false, 3, {kBiCharPtr, kBiCharPtr, kBiAnyPtr}, 4, 4},
  {"ocx_SetVal", 1201, VMT_INT, VmCallKind::kCounted, false, 4, {kBiCharPtr, kBiCharPtr, kBiAnyPtr, kBiAny}, 5, 5},
  {"ocx_Invoke", 1202, VMT_INT, VmCallKind::kCounted, true, 3, {kBiCharPtr, kBiCharPtr, kBiAnyPtr}, 4, 32},
  {"pin_Invoke", 1205, VMT_INT, VmCallKind::kCounted, true, 3, {kBiCharPtr, kBiCharPtr, kBiAnyPtr}, 4, 32},
  // tags
  {"dbr_GetDbVal", 1500, VMT_INT, VmCallKind::kCounted, false, 2, {kBiCharPtr, kBiAnyPtr}, 3, 3},
  {"dbr_GetLoaclVal", 1501, VMT_INT, VmCallKind::kCounted, false, 2, {kBiCharPtr, kBiAnyPtr}, 3, 3},
  {"dbr_GetLoaclStr", 1502, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"dbr_GetLoaclBlob", 1503, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"dbr_SetLoaclVal", 1504, VMT_INT, VmCallKind::kCounted, false, 2, {kBiCharPtr, kBiAny}, 3, 3},
  {"dbr_SetLoaclStr", 1505, VMT_INT, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"dbr_SetLoaclBlob", 1506, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"dbr_GetDbStr", 1507, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"dbr_GetDbBlob", 1508, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  // window controls
  {"bt_GetCheck", 1600, VMT_INT, VmCallKind::kFixed, false, 1, {kBiCharPtr}, 0, 0},
  {"bt_SetCheck", 1601, kBiVoid, VmCallKind::kFixed, false, 2, {kBiCharPtr, VMT_INT}, 0, 0},
  {"ed_GetText", 1605, VMT_INT, VmCallKind::kFixed, false, 3, {kBiCharPtr, kBiCharPtr, VMT_INT}, 0, 0},
  {"ed_SetText", 1606, kBiVoid, VmCallKind::kFixed, false, 2, {kBiCharPtr, kBiCharPtr}, 0, 0},
  {"EnableWindow", 1680, kBiVoid, VmCallKind::kFixed, false, 2, {kBiCharPtr, VMT_INT}, 0, 0},
  // device control
  {"db_ctrl", 2100, VMT_INT, VmCallKind::kFixed, false, 11,
   {kBiCharPtr, VMT_USHORT, kBiCharPtr, kBiCharPtr, VMT_INT, VMT_INT, kBiBytePtr, kBiBytePtr, kBiCharPtr,
    kBiIntPtr, kBiBytePtr}, 0, 0},
  {"db_ctrlsimple", 2101, VMT_INT, VmCallKind::kFixed, false, 7,
   {kBiCharPtr, VMT_USHORT, kBiCharPtr, kBiCharPtr, VMT_INT, VMT_INT, kBiBytePtr}, 0, 0},
};
// clang-format on

// Failure codes of the built-ins; each stops the run with kRunBuiltinFailed.
constexpr int kBiUnassigned = 1;     // a number no function bears
constexpr int kBiBadCount = 1807;    // a variadic count outside its range
constexpr int kBiBadAddress = 16400; // an address in no live block of the machine

constexpr bool VmBuiltinsSorted() {
  for (size_t i = 1; i < std::size(kVmBuiltins); ++i)
    if (kVmBuiltins[i - 1].number >= kVmBuiltins[i].number) return false;
  return true;
}
static_assert(VmBuiltinsSorted(), "built-ins are looked up by number with a binary search");

// The entry of a name, or null.
inline const VmBuiltin* FindVmBuiltin(std::string_view name) {
  for (const VmBuiltin& b : kVmBuiltins)
    if (name == b.name) return &b;
  return nullptr;
}

// The entry of a number, or null.
inline const VmBuiltin* FindVmBuiltin(int32_t number) {
  const VmBuiltin* it = std::lower_bound(std::begin(kVmBuiltins), std::end(kVmBuiltins), number,
                                         [](const VmBuiltin& b, int32_t n) { return b.number < n; });
  return it != std::end(kVmBuiltins) && it->number == number ? it : nullptr;
}
