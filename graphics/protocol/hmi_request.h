// The picture protocol: one private window message, WM_HMIREQUEST, carrying
// one HmiRequest record, by which hosts, picture controls, drawing objects
// and plug-in windows talk. The message is always sent synchronously and
// never leaves the process: receivers trust the addresses in it, after
// checking the guard word that proves the sender is one of the suite's.
//
// wParam = the record's address XOR HMIREQ_GUARD, lParam = the address. A
// receiver that serves the code writes nResult and sets dwAck to
// HMIREQ_ACK; for a code it does not know it sets dwAck to 0; a message
// whose guard does not match is ignored. The message returns 0.
//
// Records are in-process only, so addresses are native: pArg is
// pointer-sized (the record is 40 bytes) and every argument slot is 8 bytes
// (pointers whole, integers sign-extended, ports and window handles
// zero-extended).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/win_types.h"

inline constexpr UINT WM_HMIREQUEST = 0x0500;  // WM_USER + 256

// Fixed in every deliverable of the suite; nonzero and distinct.
inline constexpr uint32_t HMIREQ_GUARD = 0x5C3A9E17u;
inline constexpr uint32_t HMIREQ_ACK = 0x6B1D0AC5u;
static_assert(HMIREQ_GUARD != 0 && HMIREQ_ACK != 0 && HMIREQ_GUARD != HMIREQ_ACK);

struct HmiRequest {
  int32_t nCode;
  int32_t nReserved1;
  int32_t nSenderId;
  uint32_t dwAck;
  int32_t nResult;
  int32_t nReserved2;
  int32_t nArg;
  int32_t pad;      // keeps pArg pointer-aligned
  intptr_t pArg;    // an integer, or the address of a text, record or argument block
};
static_assert(sizeof(HmiRequest) == 40);
static_assert(offsetof(HmiRequest, dwAck) == 12 && offsetof(HmiRequest, nResult) == 16);
static_assert(offsetof(HmiRequest, nArg) == 24 && offsetof(HmiRequest, pArg) == 32);

// One 8-byte slot per argument, in call order.
inline constexpr int kHmiMaxSlots = 12;
struct HmiArgBlock {
  uint64_t slot[kHmiMaxSlots];
};
static_assert(sizeof(HmiArgBlock) == 96);

inline uint64_t HmiSlotInt(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline uint64_t HmiSlotPtr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
inline uint64_t HmiSlotPort(uint16_t port) { return port; }
inline uint64_t HmiSlotHwnd(HWND h) { return h; }
template <typename T>
inline T* HmiSlotAsPtr(uint64_t slot) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(slot));
}
inline int32_t HmiSlotAsInt(uint64_t slot) { return static_cast<int32_t>(static_cast<uint32_t>(slot)); }
inline HWND HmiSlotAsHwnd(uint64_t slot) { return static_cast<HWND>(slot & 0xFFFFFFFFu); }

// The guarded wParam of a record.
inline WPARAM HmiGuardOf(const HmiRequest* rec) {
  return reinterpret_cast<uintptr_t>(rec) ^ static_cast<uintptr_t>(HMIREQ_GUARD);
}
// The record a WM_HMIREQUEST carries, or null when the guard does not match
// (the message is then to be ignored).
inline HmiRequest* HmiRequestFrom(WPARAM wParam, LPARAM lParam) {
  if (lParam == 0) return nullptr;
  if (wParam != (static_cast<uintptr_t>(lParam) ^ static_cast<uintptr_t>(HMIREQ_GUARD))) return nullptr;
  return reinterpret_cast<HmiRequest*>(lParam);
}

// The window layer's synchronous send (plat::SendMessageA). The protocol sits
// beside the window layer, not above it, so its sender takes the send.
using HmiSendMessageFn = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// The one guarded sender of the protocol: delivers the record the caller
// filled to the window with dwAck cleared first. True when the receiver
// acknowledged it; false, nothing sent, for a null window, record or send.
inline bool SendHmiRequest(HmiSendMessageFn send, HWND target, HmiRequest* rec) {
  if (send == nullptr || target == 0 || rec == nullptr) return false;
  rec->dwAck = 0;
  send(target, WM_HMIREQUEST, HmiGuardOf(rec), reinterpret_cast<LPARAM>(rec));
  return rec->dwAck == HMIREQ_ACK;
}

// ---- codes ----------------------------------------------------------------
// Host -> picture control commands.
enum PicCommand : int32_t {
  PIC_SETHOST = 1025,
  PIC_SETPICDIR = 1026,
  PIC_OPENPIC = 1027,
  PIC_NEWPIC = 1028,
  PIC_SAVEPIC = 1029,
  PIC_SETPROP = 1030,
  PIC_EDITPROPS = 1031,
  PIC_EDITACTION = 1032,
  PIC_COPY = 1033,
  PIC_CUT = 1034,
  PIC_PASTE = 1035,
  PIC_UNDO = 1036,
  PIC_REDO = 1037,
  PIC_ARRANGE = 1038,
  PIC_GROUP = 1039,
  PIC_SUBPIC = 1040,
  PIC_ROTATE = 1041,
  PIC_REFRESHSEL = 1042,
  PIC_IMPORTWMF = 1043,
  PIC_REFRESHATTRS = 1044,
  PIC_SETPLUGDIR = 1045,
  PIC_LOADPICDATA = 1074,
  PIC_SELECTTOOL = 1124,
  PIC_SETZOOM = 1125,
  PIC_SHOWGRID = 1126,
  PIC_COMPILE = 1127,
  PIC_QUERYSTATE = 1174,
  PIC_GETPICSIZE = 1231,
  PIC_GETTAGVAL = 2936,
  PIC_GETTAGVARVAL = 2937,
};

// Picture control -> parent notifications.
enum PicNotify : int32_t {
  PICN_VIEWPOS = 1224,
  PICN_SELATTRS = 1225,
  PICN_SELACTIONS = 1226,
  PICN_DBLCLK = 1227,
  PICN_GOTOPIC = 1228,
  PICN_POPUPPIC = 1230,
  PICN_COMPILEMSG = 1244,
};

// Data services of the host.
enum HostService : int32_t {
  HSV_TAGGETATTR = 2897,
  HSV_TAGQUERY = 2898,
  HSV_READREAL = 2899,
  HSV_READREALVAR = 2900,
  HSV_READHIS = 2901,
  HSV_READHIS_EX = 2902,
  HSV_QUERYHISEXP = 2903,
  HSV_READORIGHIS = 2904,
  HSV_GETHISSUM = 2905,
  HSV_GETHISSUM_EX = 2906,
  HSV_GETHISSUMEXP = 2907,
  HSV_READHISVAR = 2908,
  HSV_COUNTHISEXP = 2909,
  HSV_COUNTKSTACT = 2910,
  HSV_SOEWRITE = 2911,
  HSV_SOEOPENRST = 2912,
  HSV_SOEGETNEXT = 2913,
  HSV_SOEMOVEFIRST = 2914,
  HSV_SOECLOSERST = 2915,
  HSV_SOECLEARALLRST = 2916,
  HSV_CTRL = 2917,
  HSV_TESTCONNECT = 2918,
  HSV_READREALVARS = 2919,
  HSV_LOCALTAGDEF = 2920,
  HSV_WRITELOCALVAL = 2921,
  HSV_WRITELOCALVAR = 2922,
  HSV_READLOCALVAL = 2923,
  HSV_READLOCALVAR = 2924,
};

// Picture control <-> plug-in window.
enum PlugRequest : int32_t {
  PLG_INVOKE = 2817,
  PLG_CONFIGDLG = 2818,
  PLG_EVENT = 2819,
  PLG_LOADCFG = 2820,
  PLG_GETCFGSIZE = 2821,
  PLG_GETCFG = 2822,
  PLG_SETHOST = 2823,
};

// What PIC_LOADPICDATA's pArg points to: the host window (the target of
// the data services from now on), the picture archive bytes and their
// count. The bytes belong to the sender for the call only.
struct PicDataBlock {
  HWND host;
  uint32_t pad;  // the handle takes a full 8-byte slot
  const uint8_t* bytes;
  uint64_t count;
};
static_assert(sizeof(PicDataBlock) == 24);
static_assert(offsetof(PicDataBlock, bytes) == 8 && offsetof(PicDataBlock, count) == 16);

// One row of the project's local tag table.
struct t_localtag {
  char name[32];
  char description[80];
  char unit[16];
  char initValue[80];
  uint8_t valueType;
  uint8_t system;    // 1: a system tag, not editable
  uint8_t rowFlag;   // cleared when a project loads
  uint8_t reserved[45];
};
static_assert(sizeof(t_localtag) == 256);
static_assert(offsetof(t_localtag, unit) == 112 && offsetof(t_localtag, initValue) == 128);
static_assert(offsetof(t_localtag, valueType) == 208 && offsetof(t_localtag, rowFlag) == 210);
