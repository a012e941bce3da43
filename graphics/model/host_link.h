// The sending side of the picture protocol inside the drawing model:
// CHostLink asks one window for data (the host's data services and the
// run-time view's value requests) and NotifyHost sends notifications that
// need no data back. Both build the record and its argument block on the
// stack for the duration of the synchronous call only.
#pragma once

#include <cstdint>

#include "common/tag_record.h"
#include "common/value_records.h"
#include "graphics/protocol/hmi_request.h"
#include "platform/core/win_types.h"

// The row callback of a tag query: one page of records, their count and the
// caller's value.
using HmiTagQueryCallback = void (*)(const t_qeltag* records, int count, void* user);

// A value type around one window handle (may be null). Every request
// answers 1 for a null window (nothing sent) and for a receiver that did not
// acknowledge; otherwise the receiver's nResult (0 = success).
class CHostLink {
 public:
  explicit CHostLink(HWND w = 0) : window(w) {}

  HWND window;

  // Marks byte 212 of the record (whose name must be filled) before asking.
  int TagGetAttr(t_qeltag* rec);
  int TagQuery(const char* namePattern, const char* descPattern, int32_t type, int32_t filter,
               HmiTagQueryCallback callback, void* user);
  // Clears outText[0] and *outWord (when given) before asking.
  int Ctrl(const char* ip, uint16_t port, const char* device, const char* tag, int32_t kind,
           int32_t dataLen, const void* data, uint8_t* outByte, char* outText, int32_t* outWord,
           uint8_t* outData);
  int LocalTagDef(int32_t index, t_localtag* out);
  int WriteLocalVal(const char* name, const CBaseVal* value);
  int WriteLocalVar(const char* name, const CVarVal* value);
  int ReadLocalVal(const char* name, CBaseVal* out);
  int ReadLocalVar(const char* name, CVarVal* out);
  // The host's current values of a batch: ReadReal sets the status byte
  // of every record to 1 before asking (the host writes each record's own
  // result there); ReadRealVar reads one string value into *out.
  int ReadReal(CNameBaseVal* records, int32_t count);
  int ReadRealVars(CNameVarVal* records, int32_t count);
  int ReadRealVar(const char* name, CVarVal* out);
  // 0 only when acknowledged with nResult 0 and a value whose status byte
  // (byte 18) is 0; 1 otherwise, also for a null out pointer.
  int GetTagVal(const char* name, CBaseVal* out);
  int GetTagVarVal(const char* name, CVarVal* out);

  // Sends a record the caller filled (code, argument word and pointer) to
  // the window, dwAck cleared first. TRUE when acknowledged; FALSE, nothing
  // sent, for a null window.
  static BOOL SendRecord(HmiRequest* record, HWND window);

 private:
  // Sends `code` with the slots behind the record; the record after the
  // call in *out. False when nothing was acknowledged.
  bool Send(int32_t code, int32_t presetResult, const uint64_t* slots, int count, HmiRequest* out);
  int Result(int32_t code, const uint64_t* slots, int count);
  // The value requests: the status byte of the value answered must be 0.
  int ValueRequest(int32_t code, const char* name, void* out);
};

// Sends a notification with the given words (dwAck, nResult and nReserved2
// 0). TRUE when acknowledged; FALSE at once for a null window. The
// receiver's nResult is not returned.
BOOL NotifyHost(HWND window, int32_t code, int32_t reserved1, int32_t senderId, int32_t nArg,
                intptr_t pArg);
