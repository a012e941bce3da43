// Test windows on the headless window layer that stand in for a picture's
// view and host: each answers the value requests from a table it is
// given, keeps the names it was asked for and the pictures it was told to
// go to.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/tag_record.h"
#include "common/value_records.h"
#include "graphics/protocol/hmi_request.h"
#include "graphics/protocol/tests/request_window.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace tagwin {

inline CBaseVal Val(uint8_t type, QelTime time = 17092512003LL, uint8_t quality = 0) {
  CBaseVal v{};
  v.time = time;
  v.type = type;
  v.quality = quality;
  return v;
}
inline CBaseVal F32(float f) { CBaseVal v = Val(VT_FLOAT32); v.value.f32 = f; return v; }
inline CBaseVal F64(double d) { CBaseVal v = Val(VT_FLOAT64); v.value.f64 = d; return v; }
inline CBaseVal I32(int32_t i) { CBaseVal v = Val(VT_INT32); v.value.i32 = i; return v; }
inline CBaseVal I64(int64_t i) { CBaseVal v = Val(VT_INT64); v.value.i64 = i; return v; }
inline CVarVal Text(const std::string& s) {
  CVarVal v{};
  v.time = 1;
  v.type = VT_STRING;
  std::memcpy(v.data, s.data(), s.size() < sizeof v.data ? s.size() : sizeof v.data);
  v.length = static_cast<uint16_t>(s.size());
  return v;
}
inline t_qeltag Def(const std::string& name, const std::string& desc, const std::string& unit) {
  t_qeltag d{};
  std::memcpy(d.name, name.data(), std::min(name.size(), sizeof d.name));
  std::memcpy(d.description, desc.data(), std::min(desc.size(), sizeof d.description));
  std::memcpy(d.unit, unit.data(), std::min(unit.size(), sizeof d.unit));
  return d;
}

class TableWindow : public reqwin::RequestWindow {
 public:
  void OnRequest(HmiRequest& r) override {
    HmiRequest* rec = &r;
    codes.push_back(rec->nCode);
    auto* block = reinterpret_cast<HmiArgBlock*>(rec->pArg);
    rec->dwAck = HMIREQ_ACK;
    switch (rec->nCode) {
      case PIC_GETTAGVAL: Answer(rec, block, tags); break;
      case HSV_READLOCALVAL: Answer(rec, block, locals); break;
      case PIC_GETTAGVARVAL: Answer(rec, block, texts); break;
      case HSV_READLOCALVAR: Answer(rec, block, localTexts); break;
      case HSV_TAGGETATTR: {
        t_qeltag* def = HmiSlotAsPtr<t_qeltag>(block->slot[0]);
        auto it = defs.find(std::string(def->name, strnlen(def->name, sizeof def->name)));
        if (it == defs.end()) {
          rec->nResult = 1;
        } else {
          *def = it->second;
          rec->nResult = 0;
        }
        break;
      }
      case PICN_GOTOPIC:
        pictures.emplace_back(reinterpret_cast<const char*>(rec->pArg));
        rec->nResult = 0;
        break;
      default: rec->dwAck = 0; break;
    }
  }

  // A value request: the name in slot 0, the value record in slot 1.
  template <class T>
  void Answer(HmiRequest* rec, HmiArgBlock* block, const std::map<std::string, T>& table) {
    const char* name = HmiSlotAsPtr<const char>(block->slot[0]);
    asked.emplace_back(name);
    auto it = table.find(name);
    if (it == table.end()) {
      rec->nResult = 1;
      return;
    }
    *HmiSlotAsPtr<T>(block->slot[1]) = it->second;
    rec->nResult = 0;
  }

  std::map<std::string, CBaseVal> tags, locals;
  std::map<std::string, CVarVal> texts, localTexts;
  std::map<std::string, t_qeltag> defs;
  std::vector<std::string> asked;
  std::vector<int32_t> codes;
  std::vector<std::string> pictures;
};

// A host window that keeps the text every notification carries (compile
// messages and the like), acknowledging each.
class NoteWindow : public reqwin::RequestWindow {
 public:
  NoteWindow() : RequestWindow(RECT{0, 0, 10, 10}) {}

  void OnRequest(HmiRequest& rec) override {
    codes.push_back(rec.nCode);
    texts.emplace_back(reinterpret_cast<const char*>(rec.pArg));
    rec.dwAck = HMIREQ_ACK;
  }

  std::vector<int32_t> codes;
  std::vector<std::string> texts;
};

}  // namespace tagwin
