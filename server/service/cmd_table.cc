/*
 * Ties command pairs to their rights, length rules and handlers in one static array, and supplies
 * the helpers used around a handler call. A request's group and sub-command lead through FindCmd
 * to an entry, whose length rule CmdLengthOk tests against the frame. Handlers then read text with
 * CmdCopyName or CmdNameList and answer through CmdReply, which takes the reply's identity from
 * the context. The array is shared by all callers and is not locked; SetCmdHandlerForTest is the
 * one function here that changes it.
 */
#include "server/service/cmd_table.h"

#include <cstring>

#include "common/ctrl_records.h"
#include "common/request_records.h"
#include "common/soe_record.h"

// ---- handler declarations (one include per handler module) -----------------
#include "server/service/cmd_backup.h"
#include "server/service/cmd_ctrl.h"
#include "server/service/cmd_tag.h"
#include "server/service/cmd_value.h"
#include "server/service/cmd_vol.h"
#include "server/service/srv_opt.h"
// ---- end of handler declarations --------------------------------------------

namespace {

// One line per command. To serve a command, put its handler in place of the
// nullptr on its line. Lengths are of the whole frame, header included,
// taken from the request records the client library builds.
CmdEntry g_cmds[] = {
    {GRP_TAG, CMD_TAGQUERY, RIGHT_READ, LenExact(RequestFrameLen<TagQueryRequest>()), CmdTagQuery, "CMD_TAGQUERY"},
    {GRP_TAG, CMD_TAGINPORT, RIGHT_TAGCFG, LenExact(RequestFrameLen<TagInportRequest>()), CmdTagInport, "CMD_TAGINPORT"},
    {GRP_TAG, CMD_TAGGETATTR, RIGHT_READ, LenExact(RequestFrameLen<t_qeltag>()), CmdTagGetAttr, "CMD_TAGGETATTR"},
    {GRP_TAG, CMD_TAGDEL, RIGHT_TAGCFG, LenAtLeast(17), CmdTagDel, "CMD_TAGDEL"},
    {GRP_DATA, CMD_WRITEREAL, RIGHT_WRITE, LenRecords(kFrameHeaderSize, sizeof(CNameBaseVal)), CmdWriteReal, "CMD_WRITEREAL"},
    {GRP_DATA, CMD_READREAL, RIGHT_READ, LenRecords(kFrameHeaderSize, sizeof(CNameBaseVal)), CmdReadReal, "CMD_READREAL"},
    {GRP_DATA, CMD_READHIS, RIGHT_READ, LenAtLeast(kReadHisMinLen), CmdReadHis, "CMD_READHIS"},
    {GRP_DATA, CMD_READHIS_EX, RIGHT_READ, LenAtLeast(kReadHisExMinLen), CmdReadHisEx, "CMD_READHIS_EX"},
    {GRP_DATA, CMD_WRITEREALVAR, RIGHT_WRITE, LenExact(RequestFrameLen<CNameVarVal>()), CmdWriteRealVar, "CMD_WRITEREALVAR"},
    {GRP_DATA, CMD_WRITEHISVAR, RIGHT_WRITE, LenExact(RequestFrameLen<CNameVarVal>()), CmdWriteRealVar, "CMD_WRITEHISVAR"},
    {GRP_DATA, CMD_WRITEHIS, RIGHT_WRITE, LenRecords(kFrameHeaderSize, sizeof(CNameBaseVal)), CmdWriteHis, "CMD_WRITEHIS"},
    {GRP_DATA, CMD_READHISVAR, RIGHT_READ, LenAtLeast(RequestFrameLen<HisVarRequest>()), CmdReadHisVar, "CMD_READHISVAR"},
    {GRP_DATA, CMD_GETHISSUM, RIGHT_READ, LenAtLeast(RequestFrameLen<HisSumRequest>()), CmdGetHisSum, "CMD_GETHISSUM"},
    {GRP_DATA, CMD_GETHISSUM_EX, RIGHT_READ, LenAtLeast(RequestFrameLen<HisSumStepRequest>()), CmdGetHisSumEx, "CMD_GETHISSUM_EX"},
    {GRP_DATA, CMD_READREALVAR, RIGHT_READ, LenAtLeast(RequestFrameLen<NameRequest>()), CmdReadRealVar, "CMD_READREALVAR"},
    {GRP_DATA, CMD_QUERYHISEXP, RIGHT_READ, LenAtLeast(kQueryHisExpMinLen), CmdQueryHisExp, "CMD_QUERYHISEXP"},
    {GRP_DATA, CMD_COUNTHISEXP, RIGHT_READ, LenAtLeast(RequestFrameLen<HisExpRequest>()), CmdCountHisExp, "CMD_COUNTHISEXP"},
    {GRP_DATA, CMD_COUNTKSTACT, RIGHT_READ, LenExact(RequestFrameLen<KstActRequest>()), CmdCountKstAct, "CMD_COUNTKSTACT"},
    {GRP_DATA, CMD_GETHISSUMEXP, RIGHT_READ, LenAtLeast(RequestFrameLen<HisExpRequest>()), CmdGetHisSumExp, "CMD_GETHISSUMEXP"},
    {GRP_DATA, CMD_WRITEHISBASEYBVALS, RIGHT_WRITE, LenRecords1(RequestFrameLen<NameRequest>(), sizeof(CBaseVal)), CmdWriteHisBaseYbVals, "CMD_WRITEHISBASEYBVALS"},
    {GRP_DATA, CMD_GETHISBASEYBVAL, RIGHT_READ, LenExact(RequestFrameLen<NameTimeRequest>()), CmdGetHisBaseYbVal, "CMD_GETHISBASEYBVAL"},
    {GRP_DATA, CMD_READORIGHIS, RIGHT_READ, LenAtLeast(kReadOrigHisMinLen), CmdReadOrigHis, "CMD_READORIGHIS"},
    {GRP_DATA, CMD_SOEWRITE, RIGHT_WRITE, LenExact(RequestFrameLen<SoeRecord>()), CmdSoeWrite, "CMD_SOEWRITE"},
    {GRP_DATA, CMD_SOEGETNEXT, RIGHT_READ, LenExact(RequestFrameLen<SoeNextRequest>()), CmdSoeGetNext, "CMD_SOEGETNEXT"},
    {GRP_DATA, CMD_READREALVARS, RIGHT_READ, LenRecords(kFrameHeaderSize, sizeof(CNameVarVal)), CmdReadRealVars, "CMD_READREALVARS"},
    {GRP_DATA, CMD_VARBAKREAD, RIGHT_ADMIN, LenAtLeast(RequestFrameLen<NameTimeRequest>()), CmdVarBakRead, "CMD_VARBAKREAD"},
    {GRP_DATA, CMD_VARBAKWRITE, RIGHT_ADMIN, LenRecords1(RequestFrameLen<NameRequest>(), sizeof(CVarVal)), CmdVarBakWrite, "CMD_VARBAKWRITE"},
    {GRP_DATA, CMD_SOEBAKWRITE, RIGHT_ADMIN, LenExact(RequestFrameLen<SoeRecord>()), CmdSoeBakWrite, "CMD_SOEBAKWRITE"},
    {GRP_OPT, CMD_OPTADDACT, RIGHT_ADMIN, LenExact(RequestFrameLen<ActRecord>()), HandleOptAddAct, "CMD_OPTADDACT"},
    {GRP_OPT, CMD_OPTDELACT, RIGHT_ADMIN, LenAtLeast(17), HandleOptDelAct, "CMD_OPTDELACT"},
    {GRP_OPT, CMD_OPTADDOPT, RIGHT_ADMIN, LenExact(RequestFrameLen<OptRecord>()), HandleOptAddOpt, "CMD_OPTADDOPT"},
    {GRP_OPT, CMD_OPTDELOPT, RIGHT_ADMIN, LenAtLeast(17), HandleOptDelOpt, "CMD_OPTDELOPT"},
    {GRP_OPT, CMD_OPTMODPASS, RIGHT_READ, LenExact(RequestFrameLen<ModPassRequest>()), HandleOptModPass, "CMD_OPTMODPASS"},
    {GRP_OPT, CMD_OPTGETACTORS, RIGHT_ADMIN, LenExact(16), HandleOptGetActors, "CMD_OPTGETACTORS"},
    {GRP_OPT, CMD_OPTGETOPERATORS, RIGHT_ADMIN, LenExact(16), HandleOptGetOperators, "CMD_OPTGETOPERATORS"},
    {GRP_OPT, CMD_GETSYSINFO, RIGHT_READ, LenExact(16), CmdGetSysInfo, "CMD_GETSYSINFO"},
    {GRP_VOL, CMD_VOLLOAD, RIGHT_ADMIN, LenExact(RequestFrameLen<VolNumberRequest>()), CmdVolLoad, "CMD_VOLLOAD"},
    {GRP_VOL, CMD_VOLDOWN, RIGHT_ADMIN, LenExact(RequestFrameLen<VolNumberRequest>()), CmdVolDown, "CMD_VOLDOWN"},
    {GRP_VOL, CMD_VOLGETTAB, RIGHT_ADMIN, LenExact(16), CmdVolGetTab, "CMD_VOLGETTAB"},
    {GRP_CTRL, CMD_CTRL, RIGHT_CTRL, LenExact(RequestFrameLen<CtrlRequest>()), CmdCtrl, "CMD_CTRL"},
};

}  // namespace

bool CmdLengthOk(const CmdLength& rule, uint32_t len) {
  // These bounds hold for every rule, so even a kAny command needs a full header and cannot exceed
  // the frame limit.
  if (len < kFrameHeaderSize || len > kFrameMaxLength) return false;
  switch (rule.rule) {
    case LenRule::kAny:
      return true;
    case LenRule::kExact:
      return len == rule.base;
    case LenRule::kAtLeast:
      return len >= rule.base;
    case LenRule::kRecords:
    case LenRule::kRecords1:
      // Both tests must come before the arithmetic below: the lengths are unsigned, so a frame
      // shorter than base would wrap to a huge difference, and a record size of 0 would divide by
      // zero.
      if (len < rule.base || rule.size == 0) return false;
      // A partial record at the end refuses the whole frame. With base 16 and size 100, 216 bytes
      // pass as two records, while 250 leave a remainder of 34 and fail.
      if ((len - rule.base) % rule.size != 0) return false;
      // A frame of exactly base bytes holds no records; kRecords accepts it and kRecords1 does
      // not.
      return rule.rule == LenRule::kRecords || len > rule.base;
  }
  return false;
}

// Scans the table in order and returns the first match, so a second line with the same pair would
// never be reached. The pointer refers to the static array itself and stays valid, but its handler
// can still change through SetCmdHandlerForTest.
const CmdEntry* FindCmd(uint8_t group, uint8_t sub) {
  for (const CmdEntry& e : g_cmds)
    if (e.group == group && e.sub == sub) return &e;
  return nullptr;
}

const CmdEntry* CmdTableBegin() { return g_cmds; }
// Counts entries, not bytes, and follows the array when a line is added.
size_t CmdTableSize() { return sizeof(g_cmds) / sizeof(g_cmds[0]); }

CmdHandler SetCmdHandlerForTest(uint8_t group, uint8_t sub, CmdHandler handler) {
  for (CmdEntry& e : g_cmds) {
    if (e.group == group && e.sub == sub) {
      // Pass this value back in a second call to restore the entry. It may itself be null if the
      // entry had no handler, so a null result does not prove that the pair is absent.
      CmdHandler old = e.handler;
      e.handler = handler;
      return old;
    }
  }
  return nullptr;
}

bool CmdReply(const CmdContext& ctx, ReplyBuilder& reply, uint8_t status, const void* payload,
              uint32_t payloadLen, uint8_t flags) {
  // Flag bits other than kFrameFlagMore are dropped, so a handler cannot set them by accident. The
  // result of Build is passed on unchanged.
  return reply.Build(static_cast<uint8_t>(ctx.group + kFrameReplyGroupOffset), ctx.sub,
                     static_cast<uint8_t>(flags & kFrameFlagMore), status, payload, payloadLen, ctx.reqId);
}

size_t CmdCopyName(const uint8_t* frame, uint32_t len, uint32_t off, uint32_t field, char* out, size_t outSize) {
  // With outSize 0 there is no room even for the NUL, and outSize - 1 below would wrap.
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  // Checking off against len first keeps the subtraction below from wrapping; out is already an
  // empty string here.
  if (frame == nullptr || off >= len) return 0;
  size_t avail = len - off;
  // The smallest of field, remaining bytes and room in out wins. For len 26, off 16, field 80 and
  // outSize 81, 10 bytes remain, so at most 10 characters are copied.
  size_t limit = field < avail ? field : avail;
  if (limit > outSize - 1) limit = outSize - 1;
  const uint8_t* src = frame + off;
  size_t n = 0;
  while (n < limit && src[n] != 0) {
    out[n] = static_cast<char>(src[n]);
    ++n;
  }
  out[n] = '\0';
  return n;
}

// Keeps pointers into the frame rather than a copy, so the frame must outlive the list. A null
// frame or an offset at or past the end leaves both pointers null, and the first Next returns
// false.
CmdNameList::CmdNameList(const uint8_t* frame, uint32_t len, uint32_t off, size_t maxChars)
    : m_pos(frame != nullptr && off < len ? frame + off : nullptr),
      m_end(frame != nullptr && off < len ? frame + len : nullptr),
      m_maxChars(maxChars) {}

// Collects characters until a line feed, then stores the position after it for the next call. For
// "AB\nCD\nE" the calls give "AB", "CD" and then false, with the unfinished "E" discarded.
bool CmdNameList::Next(char* out, size_t outSize) {
  // Returns before m_pos is touched, so a call with an unusable buffer does not lose a name.
  if (out == nullptr || outSize == 0) return false;
  out[0] = '\0';
  size_t keep = m_maxChars < outSize - 1 ? m_maxChars : outSize - 1;
  const uint8_t* p = m_pos;
  size_t n = 0;
  // The end test comes before the read of *p, since m_end points one past the last byte of the
  // frame.
  while (p != nullptr && p < m_end && *p != 0) {
    if (*p == '\n') {
      // Two line feeds in a row give an empty name with a true result, so callers must be ready
      // for "".
      out[n] = '\0';
      m_pos = p + 1;
      return true;
    }
    // Beyond keep, the scan goes on without storing, so the tail of an overlong name is skipped
    // and not returned as the next name.
    if (n < keep) out[n++] = static_cast<char>(*p);
    ++p;
  }
  // NUL or frame end before a line feed: what was collected is no name.
  out[0] = '\0';
  // Makes the end final: later calls return false too, even when the list stopped at a NUL with
  // more bytes behind it.
  m_pos = m_end;
  return false;
}
