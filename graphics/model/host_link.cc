/*
 * Each data request is packed as a record followed by a block of 64-bit slots, handed to the
 * window synchronously, and answered through the record's nResult. The request methods lay out
 * their slots in the order the protocol expects and pass them to Result, or to ValueRequest for
 * single tag values, and both go through Send. SendRecord and NotifyHost skip the slots and
 * deliver a plain record. The slots carry raw pointers, so the caller's buffers must stay valid
 * until the method returns.
 */
#include "graphics/model/host_link.h"

#include <cstring>

#include "platform/wnd/wnd_msg.h"

namespace {

// The record with its argument block laid directly behind it.
struct Packet {
  HmiRequest rec;
  HmiArgBlock args;
};

bool Deliver(HmiRequest* rec, HWND window) { return SendHmiRequest(plat::SendMessageA, window, rec); }

}  // namespace

// *out is filled even when nothing was acknowledged, so check the return value before reading
// nResult. Its pArg refers to the local packet and has no meaning after the return.
bool CHostLink::Send(int32_t code, int32_t presetResult, const uint64_t* slots, int count,
                     HmiRequest* out) {
  // Zeroing the packet makes slots beyond `count` go out as 0.
  Packet p{};
  p.rec.nCode = code;
  p.rec.nResult = presetResult;
  for (int i = 0; i < count && i < kHmiMaxSlots; ++i) p.args.slot[i] = slots[i];
  p.rec.pArg = reinterpret_cast<intptr_t>(&p.args);
  const bool acked = Deliver(&p.rec, window);
  *out = p.rec;
  return acked;
}

// With the preset of 0, a receiver that acknowledges but leaves nResult alone counts as success;
// ValueRequest presets 1 for the opposite reading.
int CHostLink::Result(int32_t code, const uint64_t* slots, int count) {
  if (window == 0) return 1;
  HmiRequest rec{};
  if (!Send(code, 0, slots, count, &rec)) return 1;
  return rec.nResult;
}

int CHostLink::TagGetAttr(t_qeltag* rec) {
  // Result tests the window too, but testing here first leaves the record unmarked when nothing is
  // sent.
  if (window == 0) return 1;
  if (rec != nullptr) reinterpret_cast<uint8_t*>(rec)[212] = 1;
  uint64_t s[] = {HmiSlotPtr(rec)};
  return Result(HSV_TAGGETATTR, s, 1);
}

int CHostLink::TagQuery(const char* namePattern, const char* descPattern, int32_t type,
                        int32_t filter, HmiTagQueryCallback callback, void* user) {
  uint64_t s[] = {HmiSlotPtr(namePattern),
                  HmiSlotPtr(descPattern),
                  HmiSlotInt(type),
                  HmiSlotInt(filter),
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(callback)),
                  HmiSlotPtr(user)};
  return Result(HSV_TAGQUERY, s, 6);
}

int CHostLink::Ctrl(const char* ip, uint16_t port, const char* device, const char* tag,
                    int32_t kind, int32_t dataLen, const void* data, uint8_t* outByte,
                    char* outText, int32_t* outWord, uint8_t* outData) {
  // A null window returns before the outputs are cleared, so they keep what the caller had in
  // them.
  if (window == 0) return 1;
  if (outText != nullptr) outText[0] = '\0';
  if (outWord != nullptr) *outWord = 0;
  // outByte and outData are not preset, so after a failure they may hold the caller's old bytes.
  uint64_t s[] = {HmiSlotPtr(ip),      HmiSlotPort(port),   HmiSlotPtr(device),  HmiSlotPtr(tag),
                  HmiSlotInt(kind),    HmiSlotInt(dataLen), HmiSlotPtr(data),    HmiSlotPtr(outByte),
                  HmiSlotPtr(outText), HmiSlotPtr(outWord), HmiSlotPtr(outData)};
  return Result(HSV_CTRL, s, 11);
}

int CHostLink::LocalTagDef(int32_t index, t_localtag* out) {
  uint64_t s[] = {HmiSlotInt(index), HmiSlotPtr(out)};
  return Result(HSV_LOCALTAGDEF, s, 2);
}

int CHostLink::WriteLocalVal(const char* name, const CBaseVal* value) {
  uint64_t s[] = {HmiSlotPtr(name), HmiSlotPtr(value)};
  return Result(HSV_WRITELOCALVAL, s, 2);
}

int CHostLink::WriteLocalVar(const char* name, const CVarVal* value) {
  uint64_t s[] = {HmiSlotPtr(name), HmiSlotPtr(value)};
  return Result(HSV_WRITELOCALVAR, s, 2);
}

int CHostLink::ReadLocalVal(const char* name, CBaseVal* out) {
  uint64_t s[] = {HmiSlotPtr(name), HmiSlotPtr(out)};
  return Result(HSV_READLOCALVAL, s, 2);
}

int CHostLink::ReadLocalVar(const char* name, CVarVal* out) {
  uint64_t s[] = {HmiSlotPtr(name), HmiSlotPtr(out)};
  return Result(HSV_READLOCALVAR, s, 2);
}

int CHostLink::ReadReal(CNameBaseVal* records, int32_t count) {
  if (window == 0) return 1;
  // A record the host skips still reads as failed, so a result of 0 does not vouch for each value.
  for (int32_t i = 0; records != nullptr && i < count; ++i) records[i].val.status = 1;
  uint64_t s[] = {HmiSlotPtr(records), HmiSlotInt(count)};
  return Result(HSV_READREAL, s, 2);
}

int CHostLink::ReadRealVars(CNameVarVal* records, int32_t count) {
  // Unlike in ReadReal, the records go out exactly as the caller left them.
  uint64_t s[] = {HmiSlotPtr(records), HmiSlotInt(count)};
  return Result(HSV_READREALVARS, s, 2);
}

int CHostLink::ReadRealVar(const char* name, CVarVal* out) {
  uint64_t s[] = {HmiSlotPtr(name), HmiSlotPtr(out)};
  return Result(HSV_READREALVAR, s, 2);
}

namespace {
// One offset serves both CBaseVal and CVarVal, so both layouts must keep their status byte there.
constexpr size_t kValueStatusByte = 18;
}

int CHostLink::ValueRequest(int32_t code, const char* name, void* out) {
  if (window == 0 || out == nullptr) return 1;
  uint64_t s[] = {HmiSlotPtr(name), HmiSlotPtr(out)};
  HmiRequest rec{};
  // Preset 1: a receiver that acknowledges without answering reads as a failure.
  if (!Send(code, 1, s, 2, &rec) || rec.nResult != 0) return 1;
  return static_cast<const uint8_t*>(out)[kValueStatusByte] == 0 ? 0 : 1;
}

int CHostLink::GetTagVal(const char* name, CBaseVal* out) { return ValueRequest(PIC_GETTAGVAL, name, out); }

int CHostLink::GetTagVarVal(const char* name, CVarVal* out) {
  return ValueRequest(PIC_GETTAGVARVAL, name, out);
}

// The record is updated in place, so the caller can read nResult from it afterwards.
BOOL CHostLink::SendRecord(HmiRequest* record, HWND window) {
  return Deliver(record, window) ? TRUE : FALSE;
}

BOOL NotifyHost(HWND window, int32_t code, int32_t reserved1, int32_t senderId, int32_t nArg,
                intptr_t pArg) {
  if (window == 0) return FALSE;
  HmiRequest rec{};
  rec.nCode = code;
  rec.nReserved1 = reserved1;
  rec.nSenderId = senderId;
  rec.nArg = nArg;
  // pArg travels as given, with no argument block behind it.
  rec.pArg = pArg;
  return Deliver(&rec, window) ? TRUE : FALSE;
}
