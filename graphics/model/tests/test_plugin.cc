// A chart plug-in for tests, built in several variants from this one source
// (compile definitions choose the class name, the counts it announces and
// returns, a missing export or a wrong handshake). Loading registers its
// window class; the window answers the PLG_ requests and records them; a
// few extra exports let a test look inside and steer its answers.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/protocol/hmi_request.h"
#include "graphics/protocol/plug_records.h"
#include "platform/wnd/wnd_msg.h"

#ifndef TPLUG_CLASS
#define TPLUG_CLASS "tplug_4.0"
#endif
#ifndef TPLUG_ANNOUNCED
#define TPLUG_ANNOUNCED 4  // interfaces named in the info record
#endif
#ifndef TPLUG_WRITTEN
#define TPLUG_WRITTEN 4  // interfaces written at most
#endif

#define TPLUG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct State {
  std::vector<int> codes;  // every PLG_ code received, in order
  std::string cfg = "initial";
  int dialogAnswer = 0;    // PLG_CONFIGDLG's nResult
  bool ackDialog = true;
  int cfgLength = INT_MIN;  // when set, the length PLG_GETCFG reports
  AdnCallBlock lastCall{};
  AdnValue ret{};
  HWND host = 0;
  HWND ctrl = 0;
};

State& S() {
  static State s;
  return s;
}

// Method ids and names; the return slot is what TPlug_SetReturn put there.
constexpr const char* kMethods[] = {"GetValue", "SetName", "Sum3", "Ret"};

int Invoke(AdnCallBlock* b) {
  S().lastCall = *b;
  if (b->methodId < 1 || b->methodId > 4) return kPlugInvokeUnknownMethod;
  if (b->methodId == 2 && b->count >= 2 && (b->slot[1].type & kAdnPointer) != 0) {
    // Writes through the pointer it was given (a script's buffer).
    std::memcpy(b->slot[1].ptr, "ok", 3);
  }
  b->slot[0] = S().ret;
  return kPlugInvokeDone;
}

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_HMIREQUEST) return plat::DefWindowProcA(hwnd, msg, wParam, lParam);
  HmiRequest* rec = HmiRequestFrom(wParam, lParam);
  if (rec == nullptr) return 0;
  State& s = S();
  s.codes.push_back(rec->nCode);
  switch (rec->nCode) {
    case PLG_INVOKE:
      rec->nResult = Invoke(reinterpret_cast<AdnCallBlock*>(rec->pArg));
      break;
    case PLG_CONFIGDLG:
      if (!s.ackDialog) {
        rec->dwAck = 0;
        return 0;
      }
      rec->nResult = s.dialogAnswer;
      if (s.dialogAnswer == 0) s.cfg = "edited configuration";
      break;
    case PLG_LOADCFG: {
      auto* blob = reinterpret_cast<PlugCfgBlob*>(rec->pArg);
      if (blob->length > 0) s.cfg.assign(reinterpret_cast<const char*>(blob->data), blob->length);
      rec->nResult = 0;
      break;
    }
    case PLG_GETCFGSIZE:
      *reinterpret_cast<int32_t*>(rec->pArg) = static_cast<int32_t>(s.cfg.size());
      rec->nResult = 0;
      break;
    case PLG_GETCFG: {
      auto* blob = reinterpret_cast<PlugCfgBlob*>(rec->pArg);
      if (blob->capacity < static_cast<int32_t>(s.cfg.size())) {
        rec->nResult = 1;
        break;
      }
      std::memcpy(blob->data, s.cfg.data(), s.cfg.size());
      blob->length = s.cfgLength != INT_MIN ? s.cfgLength : static_cast<int32_t>(s.cfg.size());
      rec->nResult = 0;
      break;
    }
    case PLG_SETHOST: {
      auto* block = reinterpret_cast<const HmiArgBlock*>(rec->pArg);
      s.host = HmiSlotAsHwnd(block->slot[0]);
      s.ctrl = HmiSlotAsHwnd(block->slot[1]);
      rec->nResult = 0;
      break;
    }
    default:
      rec->dwAck = 0;
      return 0;
  }
  rec->dwAck = HMIREQ_ACK;
  return 0;
}

__attribute__((constructor)) void RegisterWindowClass() {
  plat::WNDCLASSA wc;
  wc.lpfnWndProc = &Proc;
  wc.lpszClassName = TPLUG_CLASS;
  plat::RegisterClassA(&wc);
}

void Name(char* field, const char* text) { std::strncpy(field, text, 31); }

}  // namespace

TPLUG_EXPORT int ADN_CheckPlugIn(uint8_t* challenge) {
  AdnTransformChallenge(challenge);
#ifdef TPLUG_BAD_CHECK
  challenge[17] ^= 0x40;
#endif
  return 32;
}

TPLUG_EXPORT void ADN_GetPlugInfo(AdnPlugInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->version = 0x0400;
  info->ifVersion = 0x0400;
  info->nInterfaces = TPLUG_ANNOUNCED;
  info->nEvents = 1;
  info->nEnums = 1;
  Name(info->objName, TPLUG_CLASS);
  Name(info->plugName, TPLUG_CLASS);
}

TPLUG_EXPORT int ADN_GetInterfaceInfos(AdnInterfaceInfo* buffer, int n) {
  int written = 0;
  for (int i = 0; i < TPLUG_WRITTEN && i < n; ++i, ++written) {
    AdnItemInfo& head = buffer[i].item[0];
    head.first = static_cast<int16_t>(i + 1);
    head.second = 1;
    Name(head.name, kMethods[i]);
  }
#ifdef TPLUG_LONG_NAME
  // A name that fills its field without an end.
  if (written > 0) std::memset(buffer[0].item[0].name, 'N', 32);
#endif
#ifdef TPLUG_RETURNED
  return TPLUG_RETURNED;
#else
  return written;
#endif
}

TPLUG_EXPORT int ADN_GetEventInfos(AdnItemInfo* buffer, int n) {
  if (n < 1) return 0;
  buffer[0].first = 1;
  buffer[0].second = 4;
  Name(buffer[0].name, "Clicked");
  return 1;
}

#ifndef TPLUG_NO_ENUM
TPLUG_EXPORT int ADN_GetEnumInfos(AdnEnumInfo* buffer, int n) {
  if (n < 1) return 0;
  buffer[0].head.second = 1;
  Name(buffer[0].head.name, "Mode");
  return 1;
}
#endif

// ---- test access ----

TPLUG_EXPORT int TPlug_Codes(int* out, int max) {
  const auto& c = S().codes;
  int n = 0;
  for (; n < max && n < static_cast<int>(c.size()); ++n) out[n] = c[n];
  return static_cast<int>(c.size());
}
TPLUG_EXPORT void TPlug_Reset() { S() = State{}; }
TPLUG_EXPORT void TPlug_SetDialog(int answer, int ack) {
  S().dialogAnswer = answer;
  S().ackDialog = ack != 0;
}
TPLUG_EXPORT void TPlug_SetCfgLength(int length) { S().cfgLength = length; }
TPLUG_EXPORT void TPlug_Cfg(char* out, int max) {
  std::strncpy(out, S().cfg.c_str(), static_cast<size_t>(max - 1));
  out[max - 1] = '\0';
}
TPLUG_EXPORT void TPlug_LastCall(AdnCallBlock* out) { *out = S().lastCall; }
TPLUG_EXPORT void TPlug_SetReturn(const AdnValue* value) { S().ret = *value; }
TPLUG_EXPORT void TPlug_Hosts(HWND* host, HWND* ctrl) {
  *host = S().host;
  *ctrl = S().ctrl;
}
// The window tells its parent view of an event, as a chart does on a click.
TPLUG_EXPORT int TPlug_FireEvent(HWND plugWnd, int eventId, int value) {
  AdnEventBlock block{};
  block.eventId = static_cast<uint16_t>(eventId);
  block.value.type = ADN_INT;
  block.value.i32 = value;
  HmiRequest rec{};
  rec.nCode = PLG_EVENT;
  rec.nSenderId = plat::GetDlgCtrlID(plugWnd);
  rec.pArg = reinterpret_cast<intptr_t>(&block);
  plat::SendMessageA(plat::GetParent(plugWnd), WM_HMIREQUEST, HmiGuardOf(&rec),
                     reinterpret_cast<LPARAM>(&rec));
  return rec.dwAck == HMIREQ_ACK ? 1 : 0;
}
