// The picture protocol from the model's side: what a host and a view window
// answer to the model's requests (acknowledgement, result, and the record
// they write: a value, a text value, a tag or local tag definition). The
// answers come from the input; the model takes them through CHostLink,
// evaluates value expressions on them with their tag tips, and formats the
// values, times and qualities as objects show them.
//
// Input: a byte choosing the expression, then per request an answer byte
// (bit 0 acknowledged, bit 1 a failing result) and the record's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/tag_record.h"
#include "common/value_records.h"
#include "fuzz/fuzz_util.h"
#include "graphics/model/expr_engine.h"
#include "common/tagfmt/tag_format.h"
#include "graphics/protocol/hmi_request.h"
#include "graphics/protocol/tests/request_window.h"
#include "graphics/model/host_link.h"
#include "platform/wnd/wnd.h"
#include "platform/wnd/wnd_msg.h"

namespace {

// Stands for the picture program's windows: answers every request from the
// input and keeps the values it handed over.
class AnsweringWindow : public reqwin::RequestWindow {
 public:
  void OnRequest(HmiRequest& r) override {
    HmiRequest* rec = &r;
    if (input == nullptr) return;
    const uint8_t how = input->U8();
    if ((how & 1) == 0) return;  // not acknowledged
    rec->dwAck = HMIREQ_ACK;
    rec->nResult = (how & 2) ? 1 : 0;
    auto* block = reinterpret_cast<HmiArgBlock*>(rec->pArg);
    switch (rec->nCode) {
      case PIC_GETTAGVAL:
      case HSV_READLOCALVAL:
        Fill(HmiSlotAsPtr<CBaseVal>(block->slot[1]), sizeof(CBaseVal));
        values.push_back(*HmiSlotAsPtr<CBaseVal>(block->slot[1]));
        break;
      case PIC_GETTAGVARVAL:
      case HSV_READLOCALVAR:
        Fill(HmiSlotAsPtr<CVarVal>(block->slot[1]), sizeof(CVarVal));
        break;
      case HSV_TAGGETATTR:
        Fill(HmiSlotAsPtr<t_qeltag>(block->slot[0]), sizeof(t_qeltag));
        break;
      case HSV_LOCALTAGDEF:
        Fill(HmiSlotAsPtr<t_localtag>(block->slot[1]), sizeof(t_localtag));
        break;
      default:
        break;
    }
  }

  qelfuzz::Reader* input = nullptr;
  std::vector<CBaseVal> values;

 private:
  // The record's bytes from the input, the rest of it left as the model set it.
  void Fill(void* out, size_t size) {
    if (out == nullptr) return;
    const auto bytes = input->Take(input->U16() % (size + 1));
    std::memcpy(out, bytes.data(), bytes.size());
  }
};

const char* const kExpressions[] = {
    "TV(B1.T01)",
    "TV(B1.T01) * 2 + LV(count) - 1",
    "TVV(LINE.TEXT)",
    "atof(TVV(LINE.TEXT)) + atoi(LVV(note))",
    "TV(a) + TV(b) + TV(c) + TV(d) + TV(e) + TV(f) + TV(g)",
    "fmod(TV(B1.T01), LV(k)) > 0 && !TV(PUMP.RUN)",
    "LVV(note)",
    "sqrt(fabs(TV(x))) / (LV(y) % 3)",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnsweringWindow host;
  static AnsweringWindow view;
  qelfuzz::Reader r(data, size);
  host.input = &r;
  view.input = &r;
  host.values.clear();
  view.values.clear();

  const uint8_t pick = r.U8();
  hmiexpr::ExpBinding b;
  b.SetText(kExpressions[pick % (sizeof kExpressions / sizeof kExpressions[0])]);
  hmiexpr::ExpValue v;
  hmiexpr::TagTipList tips;
  const int rc = b.Evaluate(v, host.hwnd, view.hwnd, &tips);
  qelfuzz::Check(hmiexpr::CXE_GetErrorText(rc) != nullptr && v.s.size() <= hmiexpr::kMaxText);
  v.Format();
  std::string text;
  tips.Format(text);
  qelfuzz::Check(tips.Count() <= hmiexpr::TagTipList::kMax);

  CHostLink link(host.hwnd);
  t_localtag local{};
  link.LocalTagDef(pick, &local);
  t_qeltag def{};
  std::strcpy(def.name, "B1.T01");
  link.TagGetAttr(&def);
  CVarVal var{};
  link.GetTagVarVal("LINE.TEXT", &var);

  for (const std::vector<CBaseVal>* vals : {&host.values, &view.values})
    for (const CBaseVal& val : *vals) {
      FormatTagValue(val);
      FormatTagTime(val, 8 * 3600);
      FormatTagQuality(val);
    }
  host.input = nullptr;
  view.input = nullptr;
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // Each expression answered by windows that give a float value, a text, a
  // tag definition and a local tag.
  CBaseVal f{};
  f.time = 17092512003LL;
  f.type = VT_FLOAT32;
  f.value.f32 = 42.5f;
  CVarVal t{};
  t.time = 1;
  t.type = VT_STRING;
  std::memcpy(t.data, "12.5", 4);
  t.length = 4;
  t_qeltag d{};
  std::strcpy(d.name, "B1.T01");
  std::strcpy(d.description, "boiler temperature");
  std::strcpy(d.unit, "C");
  auto record = [](qelfuzz::Bytes& b, const void* p, size_t n) {
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(n));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  for (size_t i = 0; i < sizeof kExpressions / sizeof kExpressions[0]; ++i) {
    qelfuzz::Bytes b = {static_cast<uint8_t>(i)};
    for (int k = 0; k < 3; ++k) {
      record(b, &f, sizeof f);
      record(b, &d, sizeof d);
      record(b, &t, 64);
    }
    out.emplace_back("answers-" + std::to_string(i) + ".bin", b);
  }
}
