// SOE commands: store a new record, store a record copied from another
// server, and walk the stored records one at a time.
#include <cstring>

#include "common/soe_record.h"
#include "server/service/cmd_backup.h"
#include "server/service/srv_main.h"

namespace {

constexpr uint32_t kRecordFrameLen = kFrameHeaderSize + kSoeRecordSize;
constexpr uint32_t kGetNextFrameLen = kFrameHeaderSize + 532;
constexpr uint32_t kFilterOff = kFrameHeaderSize + 20;
constexpr size_t kFilterField = 512;

// The dispatcher has checked the length rule already; this keeps every
// read below inside the frame even if a handler is reached another way.
bool Refused(CmdContext& ctx, ReplyBuilder& reply, uint32_t len, uint32_t want) {
  if (len == want) return false;
  CmdReply(ctx, reply, RC_BAD_FRAME);
  return true;
}

SoeRecord RecordOf(const uint8_t* frame) {
  SoeRecord rec;
  std::memcpy(&rec, frame + kFrameHeaderSize, sizeof(rec));
  return rec;
}

}  // namespace

void CmdSoeWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kRecordFrameLen)) return;
  SoeRecord rec = RecordOf(frame);
  NormalizeSoe(rec);
  CmdReply(ctx, reply, ctx.srv->Soe().Write(rec));
}

void CmdSoeBakWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kRecordFrameLen)) return;
  // The store bounds the texts and arglen and refuses key 0 itself, so a
  // copied record can never make a reader walk past its fields or loop.
  const SoeRecord rec = RecordOf(frame);
  CmdReply(ctx, reply, ctx.srv->Soe().BakWrite(rec));
}

void CmdSoeGetNext(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kGetNextFrameLen)) return;
  int64_t t0 = 0;
  int64_t t1 = 0;
  uint32_t key = 0;
  std::memcpy(&t0, frame + kFrameHeaderSize, sizeof(t0));
  std::memcpy(&t1, frame + kFrameHeaderSize + 8, sizeof(t1));
  std::memcpy(&key, frame + kFrameHeaderSize + 16, sizeof(key));
  // At most 511 characters: the field's last byte is taken as NUL.
  char filter[kFilterField];
  CmdCopyName(frame, len, kFilterOff, kFilterField, filter, sizeof(filter));
  SoeRecord rec;
  std::memset(&rec, 0, sizeof(rec));
  const uint8_t rc = ctx.srv->Soe().Query(t0, t1, static_cast<int32_t>(key), rec, filter);
  if (rc != RC_OK) {
    CmdReply(ctx, reply, rc);
    return;
  }
  CmdReply(ctx, reply, RC_OK, &rec, sizeof(rec));
}
