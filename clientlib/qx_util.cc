#include "clientlib/qx_util.h"

namespace qx {

bool PutNameField(CFrameBuf& p, const char* name) {
  uint8_t* field = p.AppendZeros(kTagNameLen);
  if (field == nullptr) return false;
  size_t n = TextLen(name, kNameMax);
  if (n > kNameMax) n = kNameMax;
  memcpy(field, name, n);
  return true;
}

bool PutText(CFrameBuf& p, const char* text, size_t length) {
  static const uint8_t kNul = 0;
  return p.Append(text, static_cast<int>(length)) && p.Append(&kNul, 1);
}

bool PutI64(CFrameBuf& p, int64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return p.Append(b, 8);
}

bool PutU32(CFrameBuf& p, uint32_t v) {
  uint8_t b[4];
  FrameStoreLe32(b, v);
  return p.Append(b, 4);
}

int StatusOnly(CQelClient* c, uint8_t group, uint8_t sub) {
  QelReply r;
  const int rc = c->Request(group, sub, r);
  if (rc != RC_OK) return rc;
  return ReplyStatus(r, kHeader);
}

}  // namespace qx
