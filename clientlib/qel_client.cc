#include "clientlib/qel_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "common/digest.h"
#include "common/login_frame.h"
#include "common/protocol_cmds.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeaderLen = static_cast<int>(kFrameHeaderSize);
constexpr int kLoginPayload = static_cast<int>(kLoginFrameSize - kFrameHeaderSize);
constexpr int kAddressChars = 16;

Clock::time_point DeadlineIn(int ms) { return Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0); }

// Milliseconds left until the deadline, rounded up so a poll never spins
// on a remainder below one millisecond; 0 once it has passed.
int MsLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Waits for `events` on fd until the deadline: 1 ready (or in error, which
// the following call reports), 0 time-out, -1 the wait itself failed.
int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int rc = poll(&pfd, 1, MsLeft(deadline));
    if (rc > 0) return (pfd.revents & POLLNVAL) != 0 ? -1 : 1;
    if (rc == 0) {
      if (MsLeft(deadline) == 0) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

bool SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Starts a non-blocking connect and waits for its outcome. A refused or
// unreachable peer also makes the socket writable, so only SO_ERROR tells
// whether the connection stands.
bool ConnectWithin(int fd, const sockaddr_in& sa, int timeout_ms) {
  if (!SetBlocking(fd, false)) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (PollUntil(fd, POLLOUT, DeadlineIn(timeout_ms)) != 1) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  int err = 0;
  socklen_t err_len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return false;
  if (err != 0) {
    errno = err;  // the caller's reason for the failed link
    return false;
  }
  return SetBlocking(fd, true);
}

}  // namespace

CQelClient::CQelClient() {
  memset(m_address, 0, sizeof(m_address));
  memcpy(m_address, "0.0.0.0", 7);
}

CQelClient::~CQelClient() { Close(); }

int CQelClient::Connect(const char* address, uint16_t port, const char* user, const char* password,
                        int timeout_s) {
  if (m_socket >= 0) {
    if (LinkUsable()) return RC_OK;
    // The server went away (or stopped answering) since the last call: a
    // program that connects again expects a link that works, not the old one.
    Close();
  }
  if (address == nullptr || user == nullptr || password == nullptr) return RC_FAIL;
  memset(m_address, 0, sizeof(m_address));
  strncpy(m_address, address, kAddressChars);
  m_port = port;
  if (m_address[0] == '\0' || strcmp(m_address, "0.0.0.0") == 0 || m_port == 0) return RC_FAIL;

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(m_port);
  if (inet_pton(AF_INET, m_address, &sa.sin_addr) != 1) return RC_FAIL;

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RC_FAIL;
  if (timeout_s <= 0) timeout_s = kDefaultConnectSeconds;
  if (!ConnectWithin(fd, sa, timeout_s * 1000)) {
    const int why = errno;
    ::close(fd);
    errno = why;
    return RC_FAIL;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Receives block in slices of this length (see RecvData).
  timeval slice{0, kRecvSliceMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
  m_socket = fd;
  m_cutter.Clear();

  int rc = Login(user, password);
  if (rc == RC_OK) {
    m_logged = true;
    return RC_OK;
  }
  Close();
  return rc;
}

int CQelClient::Login(const char* user, const char* password) {
  LoginFrame f{};
  strncpy(f.user, user, sizeof(f.user) - 1);
  Md5String(password, f.digest);
  uint8_t* image = reinterpret_cast<uint8_t*>(&f);
  FrameStoreLe32(image + offsetof(LoginFrame, check), kLoginCheckWord);
  FrameStoreLe32(image + offsetof(LoginFrame, reserved), kLoginCheckWord);
  // The header is written by BuildFrame; the payload is the rest of the record.
  const uint8_t* payload = image + kFrameHeaderSize;

  const uint8_t id = NextSeq();
  if (!m_request.BuildFrame(GRP_LOGIN, CMD_LOGIN, 0, 0, payload, kLoginPayload, id)) return RC_FAIL;
  int sent = SendData(m_request.Data(), m_request.Length(), m_times.send_wait_ms);
  if (sent < 0) {
    Close();
    return RC_NOT_CONNECTED;
  }
  if (sent == 0) return RC_FAIL;

  int got = WaitReply(static_cast<uint8_t>(GRP_LOGIN + kFrameReplyGroupOffset), CMD_LOGIN, m_times.reply_ms, m_reply, id);
  if (got == kWaitLinkLost) return RC_NOT_CONNECTED;
  if (got != static_cast<int>(kLoginReplySize)) {
    errno = ETIMEDOUT;  // no login answer in time
    return RC_FAIL;
  }
  return m_replyAt[11];
}

bool CQelClient::LinkUsable() const {
  if (m_socket < 0 || !m_logged || m_unanswered) return false;
  // Looked at without traffic: a peer that closed or reset the link (a
  // killed server, whose kernel closed its socket) shows here even while
  // bytes it sent earlier are still unread.
  pollfd pfd{m_socket, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int rc;
  do {
    rc = poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;
  return rc == 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void CQelClient::Close() {
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
  m_logged = false;
  m_unanswered = false;
  // A frame half received on the old link must not swallow the first
  // bytes of the next one.
  m_cutter.Clear();
}

uint8_t CQelClient::NextSeq() {
  ++m_seq;
  if (m_seq > kFrameRequestIdMax) m_seq = 0;
  return m_seq;
}

int CQelClient::SendData(const void* data, int length, int wait_ms) {
  if (m_socket < 0) return -1;
  if (data == nullptr || length <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int done = 0;
  // Until the first byte is out the request can still be given up cleanly;
  // after that only the whole frame keeps the stream in step.
  Clock::time_point deadline = DeadlineIn(wait_ms);
  // A request almost always fits the socket's buffer at once: try the send
  // first and wait for room only when the socket has none.
  bool wait_first = false;
  for (;;) {
    if (wait_first) {
      int ready = PollUntil(m_socket, POLLOUT, deadline);
      if (ready < 0) return -1;
      if (ready == 0) return done == 0 ? 0 : -1;
    }
    ssize_t n = send(m_socket, p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_first = true;
        continue;
      }
      return -1;
    }
    if (n > 0 && done == 0) deadline = DeadlineIn(m_times.send_finish_ms);
    done += static_cast<int>(n);
    if (done >= length) return length;
  }
}

int CQelClient::RecvData(void* area, int size, int wait_ms) {
  if (m_socket < 0) return -1;
  if (area == nullptr || size <= 0) return 0;
  const Clock::time_point deadline = DeadlineIn(wait_ms);
  // While a whole slice is left, the receive itself waits (bounded by the
  // socket's receive time-out), so a reply costs one call instead of a
  // wait and a read; the last part of the wait is timed exactly by poll.
  while (MsLeft(deadline) >= kRecvSliceMs) {
    ssize_t n = recv(m_socket, area, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;  // the peer closed
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
  int ready = PollUntil(m_socket, POLLIN, deadline);
  if (ready <= 0) return ready;
  ssize_t n = recv(m_socket, area, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return -1;  // the peer closed
  return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

int CQelClient::TakeReply(const uint8_t* frame, int length, CFrameBuf& reply) {
  m_replyAt = nullptr;
  if ((frame[10] & kFrameFlagCompressed) == 0 || length <= kHeaderLen) {
    // Without memory for it the reply is taken as empty: no reply.
    if (!reply.Append(frame, length)) return 0;
    m_replyAt = reply.Data();
    return reply.Length();
  }
  // A packed reply is only as good as the frame inside it: it must inflate
  // to a sound header of the same command that tells its true length.
  const int n = m_lzo.Unpack(frame + kHeaderLen, length - kHeaderLen);
  const uint8_t* inner = m_lzo.Output();
  if (n < kHeaderLen || !FrameHeaderValid(inner)) return -1;
  if (FrameLoadLe32(inner + 4) != static_cast<uint32_t>(n)) return -1;
  if (inner[8] != frame[8] || inner[9] != frame[9]) return -1;
  m_replyAt = inner;
  return n;
}

int CQelClient::WaitReply(uint8_t group, uint8_t sub, int timeout_ms, CFrameBuf& reply, uint8_t request_id) {
  reply.Reset(CFrameBuf::kFrameKeep);
  m_replyAt = nullptr;
  // One deadline for the whole reply: a server that trickles bytes cannot
  // stretch the wait beyond it.
  const Clock::time_point deadline = DeadlineIn(timeout_ms);
  for (;;) {
    // Frames cut first: bytes left behind by an earlier reply come before
    // anything new.
    while (m_cutter.Next(m_frame)) {
      const uint8_t* f = m_frame.data();
      const int len = static_cast<int>(m_frame.size());
      const bool same_id = FrameRequestId(f[10]) == (request_id & kFrameRequestIdMax);
      // A refusal that names no command but carries our id answers us too.
      const bool ours = same_id && ((f[8] == group && f[9] == sub) || (f[8] == kErrorReplyGroup && f[9] == 0));
      if (ours) {
        const int taken = TakeReply(f, len, reply);
        ReleaseFrame();
        return taken >= 0 ? taken : kWaitBadFrame;
      }
      // A late reply to an earlier request, or to another command.
    }
    ReleaseFrame();
    const int left = MsLeft(deadline);
    if (left <= 0) return kWaitTimeout;
    int n = RecvData(m_recv, kRecvArea, left);
    if (n < 0) {
      Close();
      return kWaitLinkLost;
    }
    if (n > 0) m_cutter.Feed(m_recv, static_cast<size_t>(n));
  }
}

void CQelClient::ReleaseFrame() {
  // A large reply's storage is given back rather than kept for the
  // connection's lifetime.
  if (m_frame.capacity() > static_cast<size_t>(CFrameBuf::kFrameKeep)) {
    std::vector<uint8_t>().swap(m_frame);
  } else {
    m_frame.clear();
  }
}

CFrameBuf& CQelClient::BeginPayload() {
  m_payload.Reset(kPayloadKeep);
  return m_payload;
}

bool CQelClient::IsPackedCommand(uint8_t group, uint8_t sub) {
  if (group != GRP_DATA) return false;
  switch (sub) {
    case CMD_WRITEREAL:
    case CMD_READREAL:
    case CMD_READREALVARS:
    case CMD_WRITEHIS:
    case CMD_WRITEHISBASEYBVALS:
    case CMD_VARBAKWRITE:
      return true;
    default:
      return false;
  }
}

int CQelClient::Request(uint8_t group, uint8_t sub, QelReply& reply) {
  return Request(group, sub, m_payload.Data(), m_payload.Length(), reply);
}

int CQelClient::Request(uint8_t group, uint8_t sub, const void* payload, int size, QelReply& reply) {
  reply = QelReply{};
  if (!IsLogged()) return RC_NOT_CONNECTED;
  const uint8_t id = NextSeq();
  if (!m_request.BuildFrame(group, sub, 0, 0, payload, size, id)) return RC_FAIL;
  const CFrameBuf* out = &m_request;
  if (m_packRequests && IsPackedCommand(group, sub) && m_request.Length() > kPackAbove) {
    const int packed = m_lzo.Pack(m_request.Data(), m_request.Length());
    if (packed <= 0) return RC_FAIL;
    if (!m_packed.BuildFrame(group, sub, kFrameFlagCompressed, 0, m_lzo.Output(), packed, id)) return RC_FAIL;
    out = &m_packed;
  }
  const int sent = SendData(out->Data(), out->Length(), m_times.send_wait_ms);
  if (sent < 0) {
    Close();
    return RC_NOT_CONNECTED;
  }
  if (sent == 0) return RC_FAIL;
  reply.sent = true;

  const int got = WaitReply(static_cast<uint8_t>(group + kFrameReplyGroupOffset), sub, m_times.reply_ms, m_reply, id);
  if (got == kWaitLinkLost) return RC_NOT_CONNECTED;
  // A request sent and not answered in time leaves the link open (a late
  // reply is dropped by its id), but the next connect no longer trusts it:
  // a peer that died without closing looks exactly like this.
  m_unanswered = got == kWaitTimeout;
  if (got == kWaitBadFrame) return RC_BAD_FRAME;
  if (got < kHeaderLen) return RC_FAIL;
  reply.frame = m_replyAt;
  reply.length = got;
  reply.flags = reply.frame[10];
  reply.status = reply.frame[11];
  return RC_OK;
}
