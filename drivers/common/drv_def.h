// The driver contract: everything that crosses the border between the
// acquisition program and a driver library. The host and every driver
// include this one header. Records are little-endian with a fixed layout;
// texts are NUL-terminated GBK bytes in fixed fields.
//
// A driver library exports the fourteen DC_ functions declared below, with
// the plain C calling convention; no exception crosses them. Drivers built
// on this header also export DC_SetIndexValuesProc, a fifteenth entry that a
// host may bind to receive values by tag index (see below); a host that
// does not bind it gets every value by name as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qel_types.h"
#include "common/soe_record.h"
#include "common/value_records.h"

// Handed out by DC_Create and passed back with every call and callback. Owned
// by the driver object (freed by its destructor) and never stored: the
// object pointer is as wide as a pointer of the running build.
struct DrvHandle {
  void* object;   // the driver object
  int32_t user1;  // first user word of DC_Create: the host's device key
  int32_t user2;  // second user word (the host passes 0)
  int32_t user3;  // third user word (the host passes 0)
};
static_assert(sizeof(void*) == 8, "the handle layout below is the LP64 one");
static_assert(sizeof(DrvHandle) == 24);
static_assert(offsetof(DrvHandle, object) == 0);
static_assert(offsetof(DrvHandle, user1) == 8);
static_assert(offsetof(DrvHandle, user2) == 12);
static_assert(offsetof(DrvHandle, user3) == 16);

inline constexpr size_t kDrvNameLen = 32;
inline constexpr size_t kDrvDescLen = 128;
inline constexpr size_t kDrvVersionLen = 16;
inline constexpr uint32_t kDrvInterfaceVersion = 0x0400;

#pragma pack(push, 1)
// Filled by DC_GetDrvInfo; the driver zeroes all 256 bytes first.
struct DrvInfo {
  char name[kDrvNameLen];            // 0
  char description[kDrvDescLen];     // 32
  char version[kDrvVersionLen];      // 160: "4.0.0.0"
  uint32_t interfaceVersion;         // 176: 0x0400, shown as "%02X.%02X"
  uint32_t reserved1;                // 180
  uint8_t reserved2[72];             // 184
};

inline constexpr size_t kDrvTagNameLen = 80;
inline constexpr size_t kDrvTagDescLen = 80;
inline constexpr size_t kDrvTagUnitLen = 16;
inline constexpr uint16_t kDrvAccessRead = 0;
inline constexpr uint16_t kDrvAccessWrite = 2;

// One driver tag, filled by DC_GetTagDef.
struct DrvTagDef {
  char name[kDrvTagNameLen];         // 0
  char description[kDrvTagDescLen];  // 80
  char unit[kDrvTagUnitLen];         // 160
  uint16_t type;                     // 176: ValueType of the delivered values, 0 = none
  uint16_t access;                   // 178: kDrvAccessWrite or kDrvAccessRead
  uint32_t reserved;                 // 180
};

// One value of a DcIndexValuesProc batch: the driver tag's DC_GetTagDef
// index and the value as a CNameBaseVal would carry it.
struct DrvIndexVal {
  int32_t index;     // 0
  uint32_t reserved; // 4: 0
  CBaseVal val;      // 8
};
#pragma pack(pop)

static_assert(sizeof(DrvInfo) == 256);
static_assert(offsetof(DrvInfo, name) == 0);
static_assert(offsetof(DrvInfo, description) == 32);
static_assert(offsetof(DrvInfo, version) == 160);
static_assert(offsetof(DrvInfo, interfaceVersion) == 176);
static_assert(offsetof(DrvInfo, reserved1) == 180);
static_assert(offsetof(DrvInfo, reserved2) == 184);

static_assert(sizeof(DrvTagDef) == 184);
static_assert(sizeof(DrvIndexVal) == 32);
static_assert(offsetof(DrvIndexVal, index) == 0);
static_assert(offsetof(DrvIndexVal, val) == 8);
static_assert(offsetof(DrvTagDef, name) == 0);
static_assert(offsetof(DrvTagDef, description) == 80);
static_assert(offsetof(DrvTagDef, unit) == 160);
static_assert(offsetof(DrvTagDef, type) == 176);
static_assert(offsetof(DrvTagDef, access) == 178);
static_assert(offsetof(DrvTagDef, reserved) == 180);

// Output room the host gives DC_Control: the data and text fields of its
// control answer.
inline constexpr int kDrvCtrlOutDataLen = 400;
inline constexpr int kDrvCtrlOutTextLen = 96;

// The export results. Codes 7..99 have no text; codes from 100 up belong to
// the individual driver. DC_Control answers with control results instead
// (0 done, 99 no such tag, 100 not writable, 103 no device or port, 112 wrong
// type, length or point type).
enum DrvErrCode : int {
  DRV_OK = 0,
  DRV_ERR_HANDLE = 1,
  DRV_ERR_CONFIG = 2,
  DRV_ERR_CFGBUF = 3,
  DRV_ERR_CREATE = 4,
  DRV_ERR_NOMORETAGS = 5,
  DRV_ERR_NOCODE = 6,
  DRV_ERR_UNSUPPORTED = 7,
};

inline constexpr int kCtrlOk = 0;
inline constexpr int kCtrlNoTag = 99;
inline constexpr int kCtrlNotWritable = 100;
inline constexpr int kCtrlNoDevice = 103;
inline constexpr int kCtrlBadType = 112;

// GBK texts of codes 0..6 (nullptr for every other code). In UTF-8: "",
// "错误的句柄", "配置数据错误", "配置数据缓冲区不够", "创建驱动对象失败",
// "无更多标签", "无此错误代码".
inline const char* DrvErrText(int code) {
  static const char* const kTexts[] = {
      "",
      "\xb4\xed\xce\xf3\xb5\xc4\xbe\xe4\xb1\xfa",
      "\xc5\xe4\xd6\xc3\xca\xfd\xbe\xdd\xb4\xed\xce\xf3",
      "\xc5\xe4\xd6\xc3\xca\xfd\xbe\xdd\xbb\xba\xb3\xe5\xc7\xf8\xb2\xbb\xb9\xbb",
      "\xb4\xb4\xbd\xa8\xc7\xfd\xb6\xaf\xb6\xd4\xcf\xf3\xca\xa7\xb0\xdc",
      "\xce\xde\xb8\xfc\xb6\xe0\xb1\xea\xc7\xa9",
      "\xce\xde\xb4\xcb\xb4\xed\xce\xf3\xb4\xfa\xc2\xeb",
  };
  return code >= 0 && code <= DRV_ERR_NOCODE ? kTexts[code] : nullptr;
}

// Host callbacks, passed to DC_Create in this order and kept until the
// driver object is destroyed; a null callback is never called. The records
// belong to the driver: the host copies what it keeps before returning.
extern "C" {
// A batch of numeric values; each record's name is the driver tag name.
typedef int (*DcValuesProc)(DrvHandle* handle, const CNameBaseVal* records, int count);
// A batch of numeric values by tag index: the index is the one of
// DC_GetTagDef, so the host maps it to its tag without a name.
struct DrvIndexVal;
typedef int (*DcIndexValuesProc)(DrvHandle* handle, const DrvIndexVal* records, int count);
// One string or blob value of a driver tag.
typedef int (*DcVarValueProc)(DrvHandle* handle, const char* tag, const CVarVal* value);
// One log line; time in seconds since 1970, 0 or less meaning now.
typedef int (*DcLogProc)(DrvHandle* handle, int64_t time, const char* text);
// One sequence-of-events record.
typedef int (*DcSoeProc)(DrvHandle* handle, const SoeRecord* record);

// The fourteen exports, as function types for binding by name. Every export
// with a handle answers DRV_ERR_HANDLE (1) for a null handle or object
// before doing anything else.
typedef int (*PFN_DC_GetDrvInfo)(DrvInfo* out);
typedef DrvHandle* (*PFN_DC_Create)(int user1, int user2, int user3, const void* cfg, int cfgLen,
                                    DcValuesProc values, DcVarValueProc var, DcLogProc log,
                                    DcSoeProc soe);
typedef int (*PFN_DC_Destroy)(DrvHandle* h);
typedef int (*PFN_DC_Start)(DrvHandle* h);
typedef int (*PFN_DC_Stop)(DrvHandle* h);
typedef int (*PFN_DC_GetRunStatus)(DrvHandle* h, int* running);
typedef int (*PFN_DC_GetErrMsg)(DrvHandle* h, int code, char* buf, int bufSize, int* outLen);
typedef int (*PFN_DC_GetTagDef)(DrvHandle* h, int index, DrvTagDef* out);
typedef int (*PFN_DC_GetConfigSize)(DrvHandle* h, int* size);
typedef int (*PFN_DC_GetConfigData)(DrvHandle* h, void* buf, int bufSize, int* outLen);
typedef int (*PFN_DC_Config)(DrvHandle* h, int* changed);
typedef int (*PFN_DC_WriteVal)(DrvHandle* h, int a, int b);
typedef int (*PFN_DC_WriteVar)(DrvHandle* h, int a, int b);
typedef int (*PFN_DC_Control)(DrvHandle* h, const char* tag, int type, const void* value,
                              int valueLen, void* outData, int* outLen, char* outText);
}

// The optional fifteenth export: registers the host's by-index callback
// (null to go back to names). From then on the driver hands its numeric
// values to that callback instead of DcValuesProc; DRV_ERR_HANDLE for a
// null handle. A host binds it by name and does without it when missing.
typedef int (*PFN_DC_SetIndexValuesProc)(DrvHandle* h, DcIndexValuesProc proc);
inline constexpr const char* kDrvIndexExportName = "DC_SetIndexValuesProc";

// The export names in the order above, for binding loops.
inline constexpr const char* kDrvExportNames[14] = {
    "DC_GetDrvInfo",    "DC_Create",        "DC_Destroy",  "DC_Start",   "DC_Stop",
    "DC_GetRunStatus",  "DC_GetErrMsg",     "DC_GetTagDef", "DC_GetConfigSize",
    "DC_GetConfigData", "DC_Config",        "DC_WriteVal", "DC_WriteVar", "DC_Control",
};
