#include "server/service/cmd_ctrl.h"

#include <cstring>

#include "common/ctrl_records.h"
#include "common/request_records.h"
#include "server/service/srv_main.h"

namespace {

constexpr uint32_t kCtrlFrameSize = kFrameHeaderSize + kCtrlRequestSize;

// Refusals are the administrator's business (a client aims at a host the
// settings do not allow, or floods the relay); other failures are the far
// side's and reach the client in the status.
bool WorthLogging(CtrlOutcome outcome) {
  return outcome == CtrlOutcome::kRefused || outcome == CtrlOutcome::kBadTarget ||
         outcome == CtrlOutcome::kBusy;
}

// A client's text in a log line: printable ASCII only, so no text can start
// a forged line.
void Printable(const char* in, char* out, size_t outSize) {
  size_t n = 0;
  for (; in[n] != '\0' && n + 1 < outSize; ++n) {
    const unsigned char c = static_cast<unsigned char>(in[n]);
    out[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  out[n] = '\0';
}

}  // namespace

CCtrlRelay& ServerCtrlRelay() {
  static CCtrlRelay relay;
  return relay;
}

void CmdCtrl(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (frame == nullptr || len != kCtrlFrameSize) {
    CmdReply(ctx, reply, RC_BAD_FRAME);
    return;
  }
  if (ctx.srv == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  const CtrlRequest req = LoadRequest<CtrlRequest>(frame);
  CtrlDatagram answer;
  CCtrlRelay& relay = ServerCtrlRelay();
  const CtrlRelayResult res = relay.Relay(ctx.srv->Settings().ctrl_allow, req, answer);

  uint32_t suppressed = 0;
  if (WorthLogging(res.outcome) && relay.TakeLogSlot(&suppressed)) {
    if (suppressed != 0)
      ctx.srv->Log().AddLog("Control relay: %u refusals not logged", static_cast<unsigned>(suppressed));
    char address[sizeof(res.address)];
    char user[sizeof(ctx.user)];
    Printable(res.address, address, sizeof(address));
    Printable(ctx.user, user, sizeof(user));
    ctx.srv->Log().AddLog("Control relay refused: %s, target \"%s\" port %u, user %s", CtrlOutcomeName(res.outcome),
                          address, static_cast<unsigned>(res.port), user);
  }
  if (res.status == RC_OK)
    CmdReply(ctx, reply, RC_OK, &answer, sizeof(answer));
  else
    CmdReply(ctx, reply, res.status);
}
