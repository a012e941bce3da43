#include "server/service/cmd_tag.h"

#include <cstring>

#include "server/service/srv_main.h"
#include "server/storage/volume/tag_name_idx.h"

namespace {

// Search results go straight into the worker's payload buffer, which never
// grows past a frame's payload.
class CPayloadOut : public ITagQueryOut {
 public:
  explicit CPayloadOut(ReplyBuilder& buf) : m_buf(buf) {}
  bool Append(const t_qeltag& def) override {
    if (m_buf.Size() + sizeof(t_qeltag) > kFrameMaxPayload) return false;
    return m_buf.Append(&def, sizeof(t_qeltag));
  }

 private:
  ReplyBuilder& m_buf;
};

// A text field of the request, NUL-ended at its last byte, as the client's
// own field would be.
template <size_t N>
void EndField(char (&field)[N]) {
  field[N - 1] = '\0';
}

bool RefuseLength(const CmdContext& ctx, ReplyBuilder& reply, bool ok) {
  if (!ok) CmdReply(ctx, reply, RC_BAD_FRAME);
  return !ok;
}

}  // namespace

void CmdTagQuery(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (RefuseLength(ctx, reply, len == RequestFrameLen<TagQueryRequest>())) return;
  TagQueryRequest q = LoadRequest<TagQueryRequest>(frame);
  TagCursor cursor{q.bucket, q.pos};
  EndField(q.namePattern);
  EndField(q.descPattern);

  ReplyBuilder& out = ctx.scratch->payload;
  out.Clear();
  if (out.Extend(sizeof(TagCursor)) == nullptr) {
    CmdReply(ctx, reply, RC_FAIL);
    return;
  }
  CPayloadOut sink(out);
  ctx.srv->TagIdx().Query(cursor, sink, q.namePattern, q.descPattern, q.type, q.kind);
  FrameStoreLe32(out.MutableData(), cursor.bucket);
  FrameStoreLe32(out.MutableData() + 4, cursor.pos);
  if (!CmdReply(ctx, reply, RC_OK, out.Data(), out.Size())) CmdReply(ctx, reply, RC_FAIL);
}

void CmdTagInport(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (RefuseLength(ctx, reply, len == RequestFrameLen<TagInportRequest>())) return;
  const TagInportRequest q = LoadRequest<TagInportRequest>(frame);
  const TagModifyMask mask = q.mask;
  t_qeltag rec = q.record;
  NormalizeTagRecord(rec);

  uint8_t status = RC_FAIL;
  if (rec.name[0] == '\0') {
    rec.id = 0;  // nothing is stored for a nameless record
  } else {
    status = ctx.srv->AddTag(rec, mask);
  }
  CmdReply(ctx, reply, status, &rec, sizeof(rec));
}

void CmdTagGetAttr(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (RefuseLength(ctx, reply, len == RequestFrameLen<t_qeltag>())) return;
  t_qeltag rec = LoadRequest<t_qeltag>(frame);
  rec.name[kTagNameLen - 1] = '\0';
  const uint8_t status = ctx.srv->TagIdx().GetAttr(rec.name, rec) ? RC_OK : RC_NO_TAG;
  CmdReply(ctx, reply, status, &rec, sizeof(rec));
}

void CmdTagDel(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  if (RefuseLength(ctx, reply, len > kFrameHeaderSize)) return;
  // At most the name field, ended after it: a name that fills the frame
  // without a NUL keeps its last character, so it never names another tag.
  char name[kTagNameLen + 1];
  CmdCopyName(frame, len, kFrameHeaderSize, kTagNameLen, name, sizeof(name));
  CmdReply(ctx, reply, ctx.srv->DelTag(name));
}
