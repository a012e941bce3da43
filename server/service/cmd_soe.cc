// SOE commands: store a new record, store a record copied from another
// server, and walk the stored records one at a time.
#include <cstring>

#include "common/request_records.h"
#include "common/soe_record.h"
#include "server/service/cmd_backup.h"
#include "server/service/srv_main.h"

namespace {

constexpr uint32_t kRecordFrameLen = RequestFrameLen<SoeRecord>();
constexpr uint32_t kGetNextFrameLen = RequestFrameLen<SoeNextRequest>();

// The dispatcher has checked the length rule already; this keeps every
// read below inside the frame even if a handler is reached another way.
bool Refused(CmdContext& ctx, ReplyBuilder& reply, uint32_t len, uint32_t want) {
  if (len == want) return false;
  CmdReply(ctx, reply, RC_BAD_FRAME);
  return true;
}

SoeRecord RecordOf(const uint8_t* frame) { return LoadRequest<SoeRecord>(frame); }

ResultCode SoeWriteCode(SoeWrite w) {
  switch (w) {
    case SoeWrite::kStored: return RC_OK;
    case SoeWrite::kBadTime: return RC_BAD_TIME;
    case SoeWrite::kNotVol: return RC_NOT_VOL;
    case SoeWrite::kFailed: break;
  }
  return RC_FAIL;
}

ResultCode SoeQueryCode(SoeQuery q) {
  switch (q) {
    case SoeQuery::kFound: return RC_OK;
    case SoeQuery::kNoData: return RC_NO_DATA;
    case SoeQuery::kBadFilter: return RC_EXPR_VAR;
    case SoeQuery::kBadTime: return RC_BAD_TIME;
    case SoeQuery::kNotVol: return RC_NOT_VOL;
    case SoeQuery::kVolIo: return RC_VOL_IO;
    case SoeQuery::kFailed: break;
  }
  return RC_FAIL;
}

}  // namespace

void CmdSoeWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kRecordFrameLen)) return;
  SoeRecord rec = RecordOf(frame);
  NormalizeSoe(rec);
  CmdReply(ctx, reply, SoeWriteCode(ctx.srv->Soe().Write(rec)));
}

void CmdSoeBakWrite(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kRecordFrameLen)) return;
  // The store bounds the texts and arglen and refuses key 0 itself, so a
  // copied record can never make a reader walk past its fields or loop.
  const SoeRecord rec = RecordOf(frame);
  CmdReply(ctx, reply, SoeWriteCode(ctx.srv->Soe().BakWrite(rec)));
}

void CmdSoeGetNext(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (Refused(ctx, reply, len, kGetNextFrameLen)) return;
  SoeNextRequest q = LoadRequest<SoeNextRequest>(frame);
  // At most 511 characters: the field's last byte is taken as NUL.
  q.filter[kSoeFilterLen - 1] = '\0';
  SoeRecord rec;
  std::memset(&rec, 0, sizeof(rec));
  const SoeQuery found = ctx.srv->Soe().Query(q.from, q.to, static_cast<int32_t>(q.key), rec, q.filter);
  if (found != SoeQuery::kFound) {
    CmdReply(ctx, reply, SoeQueryCode(found));
    return;
  }
  CmdReply(ctx, reply, RC_OK, &rec, sizeof(rec));
}
