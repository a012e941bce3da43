#include "server/service/qel_tcp_srv.h"

#include <cstring>

#include "common/net/lzo_codec.h"
#include "server/service/cmd_value.h"
#include "server/storage/history/his_page.h"
#include "server/storage/volume/vol_file.h"

namespace {

// Error replies that cannot name a command go out in this group.
constexpr uint8_t kNoCommandGroup = 255;

void CopyName16(char* dst, const char* src) {
  size_t n = src != nullptr ? strnlen(src, 15) : 0;
  if (n > 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

// A name from the wire as it may stand in a log line: control characters
// and quotes become '?' (bytes from 0x80 up stay: names may be GBK).
void LogSafeName(char* dst, const char* src) {
  CopyName16(dst, src);
  for (char* p = dst; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '"') *p = '?';
  }
}

const char* LoginRefusalText(uint8_t status) {
  switch (status) {
    case RC_NO_USER:
      return "no such user";
    case RC_BAD_PASSWORD:
      return "wrong password";
    case RC_USER_FROZEN:
      return "user disabled";
    case RC_NO_ROLE:
      return "the user's role does not exist";
    case RC_NO_RIGHT:
      return "initial password, accepted from the loopback address only until it is changed";
    case RC_BAD_LOGIN_FRAME:
      return "bad login frame";
    case RC_NO_COMMAND:
      return "not a login frame";
    default:
      return "refused";
  }
}

}  // namespace

// ---- worker -----------------------------------------------------------------

CQelSvrThread::CQelSvrThread(CQelTcpSrv* tcp)
    : m_tcp(tcp),
      m_lzoBuf(std::make_unique_for_overwrite<uint8_t[]>(kLzoBufSize)),
      m_lzoWork(std::make_unique_for_overwrite<uint64_t[]>((LzoWorkMemSize() + 7) / 8)),
      m_lzoReady(LzoReady()) {}

CQelSvrThread::~CQelSvrThread() = default;

bool CQelSvrThread::CheckRight(uint32_t wid, uint32_t right, uint8_t group, uint8_t sub, uint8_t requestId) {
  return CheckRightInto(wid, nullptr, right, group, sub, requestId, nullptr);
}

bool CQelSvrThread::CheckRightInto(uint32_t wid, const CAsynConnect* conn, uint32_t right, uint8_t group,
                                   uint8_t sub, uint8_t requestId, CmdContext* ctx) {
  char user[16] = {0};
  char role[16] = {0};
  std::shared_ptr<CAsynConnect> found_conn;
  if (conn == nullptr) {
    found_conn = m_tcp->FindConnection(wid);
    conn = found_conn.get();
  }
  // A connection that has left the table has no rights any more.
  const bool found = conn != nullptr && !conn->Dead();
  if (found) {
    CopyName16(user, conn->User());
    CopyName16(role, conn->Role());
  }
  // Looked up at every command, so a changed or deleted role takes effect
  // on operators already logged in.
  uint32_t rights = 0;
  if (found && m_tcp->Accounts() != nullptr) rights = m_tcp->Accounts()->GetRights(role);
  if (ctx != nullptr) {
    ctx->rights = rights;
    memcpy(ctx->user, user, sizeof(user));
    memcpy(ctx->role, role, sizeof(role));
  }
  if (found && (rights & right) == right) return true;
  m_reply.Build(static_cast<uint8_t>(group + kFrameReplyGroupOffset), sub, 0, RC_NO_RIGHT, nullptr, 0, requestId);
  return false;
}

bool CQelSvrThread::Inflate(const uint8_t* frame, uint32_t len, uint32_t* outLen) {
  if (!m_lzoReady || len <= kFrameHeaderSize) return false;
  // The safe decompressor stops at the buffer's end, so a request that
  // claims to unpack to more cannot make it allocate or overrun anything.
  int32_t out = LzoDecompress(frame + kFrameHeaderSize, static_cast<int32_t>(len - kFrameHeaderSize), m_lzoBuf.get(),
                              static_cast<int32_t>(kLzoBufSize));
  if (out < static_cast<int32_t>(kFrameHeaderSize)) return false;
  // The inner frame must describe itself truthfully: the handlers trust its
  // length as the frame length.
  if (!FrameHeaderValid(m_lzoBuf.get())) return false;
  if (FrameLoadLe32(m_lzoBuf.get() + 4) != static_cast<uint32_t>(out)) return false;
  *outLen = static_cast<uint32_t>(out);
  return true;
}

int CQelSvrThread::DoOneJob(CJobItem* job) {
  if (job == nullptr) return 0;
  m_reply.Clear();
  const uint8_t* frame = job->frame.data();
  uint32_t len = job->frame.size() > kFrameMaxLength ? 0 : static_cast<uint32_t>(job->frame.size());
  uint8_t request_id = 0;

  if (frame == nullptr || len < kFrameHeaderSize) {
    m_reply.Build(kNoCommandGroup, 0, 0, RC_BAD_FRAME, nullptr, 0, 0);
  } else {
    request_id = FrameRequestId(frame[10]);
    if ((frame[10] & kFrameFlagCompressed) != 0 && len != kFrameHeaderSize) {
      uint32_t inner_len = 0;
      if (!Inflate(frame, len, &inner_len)) {
        m_reply.Build(kNoCommandGroup, 0, 0, RC_BAD_FRAME, nullptr, 0, request_id);
        m_tcp->SendToConnection(*job, m_reply.Data(), m_reply.Size());
        return 0;
      }
      frame = m_lzoBuf.get();
      len = inner_len;
    }
    Dispatch(*job, frame, len, request_id);
  }

  if (!m_reply.Empty()) {
    const ReplyBuilder& out = Outgoing(request_id);
    m_tcp->SendToConnection(*job, out.Data(), out.Size());
  }
  // While the client takes in this page, the next one is made ready.
  if (m_plan.slot >= 0) RunReadAhead();
  return 0;
}

void CQelSvrThread::RunReadAhead() {
  const HisReadAheadPlan plan = m_plan;
  m_plan = HisReadAheadPlan{};
  CmdContext ctx;
  ctx.srv = m_tcp->Main();
  ctx.scratch = &m_scratch;
  ctx.wid = plan.key.wid;
  ctx.group = GRP_DATA;
  ctx.sub = CMD_READHIS;
  ctx.reqId = plan.key.reqId;
  m_reply.Clear();
  // Taken before the page is read: a page written from here on to a volume
  // it comes from makes the prepared reply stale (his_read_ahead.h).
  CVolFile::WriteStamps stamps;
  CVolFile::TakeWriteStamps(&stamps);
  HisPageKey after;
  const bool usable = ctx.srv != nullptr && CmdPrepareHisPage(ctx, plan.key, m_reply, &after);
  ReplyBuilder* frame = &m_reply;
  if (usable && &Outgoing(plan.key.reqId) == &m_wrap) frame = &m_wrap;
  m_tcp->ReadAhead().Fill(plan.slot, plan.key, *frame, stamps, usable, after);
}

void CQelSvrThread::Dispatch(const CJobItem& job, const uint8_t* frame, uint32_t len, uint8_t requestId) {
  const uint32_t wid = job.wid;
  const uint8_t group = frame[8];
  const uint8_t sub = frame[9];
  const uint8_t reply_group = static_cast<uint8_t>(group + kFrameReplyGroupOffset);

  if (group == GRP_HEART && sub == CMD_HEART) {
    m_reply.Build(reply_group, sub, 0, RC_OK, nullptr, 0, requestId);
    return;
  }
  const CmdEntry* cmd = FindCmd(group, sub);
  if (cmd == nullptr) {
    m_reply.Build(reply_group, sub, 0, RC_NO_COMMAND, nullptr, 0, requestId);
    return;
  }
  CmdContext ctx;
  ctx.srv = m_tcp->Main();
  ctx.scratch = &m_scratch;
  ctx.wid = wid;
  ctx.group = group;
  ctx.sub = sub;
  ctx.reqId = requestId;
  ctx.readAhead = &m_tcp->ReadAhead();
  ctx.plan = &m_plan;
  if (!CheckRightInto(wid, job.conn.get(), cmd->right, group, sub, requestId, &ctx)) return;
  // The handlers rely on the rule: a frame that breaks it never reaches them.
  if (!CmdLengthOk(cmd->length, len)) {
    m_reply.Build(reply_group, sub, 0, RC_BAD_FRAME, nullptr, 0, requestId);
    return;
  }
  if (cmd->handler == nullptr || ctx.srv == nullptr) {
    m_reply.Build(reply_group, sub, 0, RC_NO_COMMAND, nullptr, 0, requestId);
    return;
  }
  cmd->handler(ctx, frame, len, m_reply);
}

const ReplyBuilder& CQelSvrThread::Outgoing(uint8_t requestId) {
  // A frame prepared ahead is already what goes on the wire.
  if (m_reply.Sealed()) return m_reply;
  const uint32_t size = m_reply.Size();
  // Compress only when the compressor cannot write past the buffer whatever
  // the reply holds; a larger reply goes out plain.
  if (size <= kCompressAbove || !m_lzoReady || LzoWorstCase(size) > kLzoBufSize) return m_reply;
  // Packed straight behind the wrapping frame's header: the compressed
  // bytes are not copied once more.
  uint8_t* area = m_wrap.OpenFrame(static_cast<uint32_t>(LzoWorstCase(size)));
  if (area == nullptr) return m_reply;
  int32_t packed = LzoCompress(m_reply.Data(), static_cast<int32_t>(size), area, m_lzoWork.get());
  if (packed <= 0) return m_reply;
  const uint8_t* inner = m_reply.Data();
  if (!m_wrap.CloseFrame(inner[8], inner[9], static_cast<uint8_t>((inner[10] & kFrameFlagMore) | kFrameFlagCompressed),
                         inner[11], static_cast<uint32_t>(packed), requestId)) {
    return m_reply;
  }
  return m_wrap;
}

// ---- service ----------------------------------------------------------------

CQelTcpSrv::CQelTcpSrv(uint16_t port, CSrv_Main* srv) : m_srv(srv), m_svcPort(port) {
  Opt().connection_limit = kConnectionLimit;
  Opt().worker_count = kWorkers;
  Opt().backlog = 1;
  // The first frame is a login frame: anything announcing more is refused
  // on its header alone instead of being collected.
  Opt().login_frame_limit = kLoginFrameSize;
}

CQelTcpSrv::~CQelTcpSrv() {
  // The threads call our virtual operations: stop them while we still exist.
  StopServer();
}

void CQelTcpSrv::ForceListen(uint32_t address, uint16_t port) {
  m_forced = true;
  m_forcedAddress = address;
  m_forcedPort = port;
}

bool CQelTcpSrv::Start(char* errText) {
  Opt().bind_address = m_forced ? m_forcedAddress : m_bindAddress;
  return StartServer(m_forced ? m_forcedPort : m_svcPort, errText);
}

std::unique_ptr<CAsynThread> CQelTcpSrv::NewWorker() { return std::make_unique<CQelSvrThread>(this); }

bool CQelTcpSrv::DoLogin(const CLoginRequest& req, CLoginResult& res) {
  res.reply.clear();
  if (req.frame == nullptr || req.length < kFrameHeaderSize) return false;
  const uint8_t request_id = FrameRequestId(req.frame[10]);
  const char* peer = req.peer != nullptr && req.peer[0] != '\0' ? req.peer : "?";
  auto refuse = [&](uint8_t status) {
    res.reply.resize(kFrameHeaderSize);
    MakeFrameHeader(res.reply.data(), kFrameHeaderSize, kNoCommandGroup, 0, 0, status, request_id);
    PostLog("Login refused: from %s:%u, result %d (%s)", peer, static_cast<unsigned>(req.port), status,
            LoginRefusalText(status));
    return false;
  };
  if (req.length != kLoginFrameSize || FrameLoadLe32(req.frame + offsetof(LoginFrame, check)) != kLoginCheckWord) {
    return refuse(RC_BAD_LOGIN_FRAME);
  }
  if (req.frame[8] != GRP_LOGIN) return refuse(RC_NO_COMMAND);

  char user[16];
  memcpy(user, req.frame + offsetof(LoginFrame, user), sizeof(user));
  user[15] = '\0';
  const uint8_t* digest = req.frame + offsetof(LoginFrame, digest);
  char role[16] = {0};
  uint8_t result = m_accounts != nullptr ? m_accounts->Login(user, digest, role) : static_cast<uint8_t>(RC_NO_USER);
  role[15] = '\0';
  // The initial password is known to everyone: until it is changed, only a
  // login on this machine may use it.
  if (result == RC_OK && m_accounts->IsInitialDigest(digest) && !IsLoopbackAddress(req.peer)) {
    result = RC_NO_RIGHT;
    role[0] = '\0';
  }
  char shown[16];
  LogSafeName(shown, user);
  if (result == RC_OK)
    PostLog("Login: user \"%s\" from %s:%u, role \"%s\"", shown, peer, static_cast<unsigned>(req.port), role);
  else
    PostLog("Login refused: user \"%s\" from %s:%u, result %d (%s)", shown, peer, static_cast<unsigned>(req.port),
            result, LoginRefusalText(result));

  uint8_t payload[4];
  FrameStoreLe32(payload, ConnectionCount());
  res.reply.resize(kLoginReplySize);
  MakeFrameHeader(res.reply.data(), kLoginReplySize, static_cast<uint8_t>(GRP_LOGIN + kFrameReplyGroupOffset),
                  CMD_LOGIN, 0, result, request_id);
  memcpy(res.reply.data() + kFrameHeaderSize, payload, sizeof(payload));
  CopyName16(res.user, user);
  CopyName16(res.role, role);
  return result == RC_OK;
}
