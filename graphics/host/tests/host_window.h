// A plain host window for the tests of the data requests: its procedure
// hands every WM_HMIREQUEST to DispatchHostRequest with its context; and a
// sender of raw records with their argument slots, as the drawing model
// sends them.
#pragma once

#include <cstring>
#include <vector>

#include "graphics/host/host_dispatch.h"
#include "graphics/model/host_link.h"
#include "graphics/protocol/tests/request_window.h"

namespace host_test {

// A host window: every WM_HMIREQUEST goes to the routine with its context.
class HostWindow : public reqwin::RequestWindow {
 public:
  HostWindow() : RequestWindow(RECT{0, 0, 10, 10}) {}
  HWND Hwnd() const { return hwnd; }
  HostContext ctx{nullptr, nullptr};

 protected:
  LRESULT OnRawRequest(WPARAM w, LPARAM l) override { return DispatchHostRequest(ctx, w, l); }
};

// The record after sending `code` with the slots behind it.
inline HmiRequest Send(HWND w, int32_t code, const std::vector<uint64_t>& slots, int32_t preset = 0) {
  HmiArgBlock block{};
  for (size_t i = 0; i < slots.size() && i < kHmiMaxSlots; ++i) block.slot[i] = slots[i];
  HmiRequest rec{};
  rec.nCode = code;
  rec.nResult = preset;
  rec.pArg = reinterpret_cast<intptr_t>(&block);
  CHostLink::SendRecord(&rec, w);
  return rec;
}

inline uint64_t P(const void* p) { return HmiSlotPtr(p); }
inline uint64_t I(int32_t v) { return HmiSlotInt(v); }
inline uint64_t T(QelTime t) { return static_cast<uint64_t>(t); }

}  // namespace host_test
