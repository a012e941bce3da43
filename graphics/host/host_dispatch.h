// The hosts' answer to the picture controls' data requests (HSV_ codes of
// the picture protocol): database services go to the host's client wrapper,
// local-tag services to its project. Runs on the host's GUI thread inside
// its window procedure; keeps no state of its own.
#pragma once

#include <cstdint>

#include "apiwrap/qel_api_ext.h"
#include "graphics/host/prj_data.h"
#include "platform/core/win_types.h"

struct HostContext {
  apiwrap::ext::CQelApi* api;
  CPrjData* prj;  // may be null: the local services then answer 1
};

// Serves one WM_HMIREQUEST. A null api, or a wParam that is not the record
// address XOR HMIREQ_GUARD, leaves the record untouched; a code outside
// 2897..2924 is not acknowledged (dwAck 0); otherwise nResult is the
// service's result and dwAck HMIREQ_ACK. Always 0.
LRESULT DispatchHostRequest(const HostContext& ctx, WPARAM wParam, LPARAM lParam);

// 2897..2924.
bool IsHostServiceCode(int32_t code);
