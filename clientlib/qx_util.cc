/*
 * Appends text with its closing NUL to a request payload, and sends a payload whose reply is only
 * a status.
 */
#include "clientlib/qx_util.h"

namespace qx {

bool PutText(CFrameBuf& p, const char* text, size_t length) {
  static const uint8_t kNul = 0;
  return p.Append(text, static_cast<int>(length)) && p.Append(&kNul, 1);
}

int StatusOnly(CQelClient* c, uint8_t group, uint8_t sub) {
  QelReply r;
  const int rc = c->Request(group, sub, r);
  if (rc != RC_OK) return rc;
  return ReplyStatus(r, kHeader);
}

}  // namespace qx
