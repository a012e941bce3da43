/*
 * Runs both ends of the heartbeat link over TCP. On the main, DoLogin checks the standby's first
 * frame, then the worker passes each later frame to OnFrame, which updates HeartState and picks
 * the answer. On the standby, Run connects and logs in when it has no socket, then sends one beat
 * at a time and turns each answer into linked and main_lost. HeartState is how either side shows
 * its result to the rest of the program.
 */
#include "acq/pair/heart_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace acq {

namespace {

void PauseMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Waits for the events on the socket for at most ms: 1 ready, 0 not, -1 error.
int WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // The wanted event wins over an error flag, so bytes that arrived before a hang-up are still
  // read.
  if ((p.revents & events) != 0) return 1;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 0;
}

}  // namespace

bool SendTimed(int socket, const void* data, size_t length, int ms) {
  // One deadline covers the whole block, however many partial sends it takes. A false return can
  // leave part of a frame on the stream, which is why Connect and Run close the socket after it.
  const int64_t deadline = SteadyMs() + ms;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    int left = static_cast<int>(deadline - SteadyMs());
    if (left <= 0 || WaitFor(socket, POLLOUT, left) != 1) return false;
    ssize_t n = send(socket, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// ---- main ----------------------------------------------------------------------------

const HeartFrameBuf& CHeartThread::OnFrame(const uint8_t* frame, size_t length) {
  // The result refers to m_out, which the next call overwrites. A wrong length or payload CRC
  // clears standby_link; a wrong command leaves it as it was.
  HeartState& st = m_owner->State();
  if (length != kHeartFrameSize) {
    st.standby_link = 0;
    m_out.Build(kHeartBad, 0, 0, kHeartStatusBad, nullptr, 0);
    return m_out;
  }
  if (frame[8] != kHeartBeat) {
    m_out.Build(kHeartBad, 0, 0, kHeartStatusBad, nullptr, 0);
    return m_out;
  }
  // Counts as a beat even when the CRC check below fails.
  st.last_beat_ms = SteadyMs();
  const uint8_t* payload = frame + kFrameHeaderSize;
  if (!HeartPayloadCrcOk(payload)) {
    st.standby_link = 0;
    m_out.Build(kHeartBad, 0, 0, kHeartStatusBad, nullptr, 0);
    return m_out;
  }
  // Read as signed, so only values above 0 count as a standby with a database. With the own link
  // down, 1 is answered with status 0xFE, while 0 and 0xFFFFFFFF (-1) get 0.
  const int32_t flag = static_cast<int32_t>(FrameLoadLe32(payload));
  st.standby_link = flag;
  const bool lost = flag > 0 && !m_owner->OwnLinkUp();
  m_out.Build(kHeartBeat, 0, 0, lost ? kHeartStatusMainLost : kHeartStatusOk, nullptr, 0);
  return m_out;
}

int CHeartThread::DoOneJob(CJobItem* job) {
  const HeartFrameBuf& answer = OnFrame(job->frame.data(), job->frame.size());
  Server()->SendToConnection(job->wid, answer.Data(), answer.Length());
  return 0;
}

CHeartServer::CHeartServer(HeartState* state, LinkUpFn own_link) : m_state(state), m_ownLink(std::move(own_link)) {
  Options& o = Opt();
  o.worker_count = 1;
  o.backlog = 1;
  o.login_timeout_ms = kLoginMs;
  o.login_reply_ms = 1000;
  o.send_stall_ms = 1000;
  o.send_total_ms = 1000;
  o.connection_limit = 4;
  o.login_frame_limit = kHeartFrameSize;
  o.format = kHeartFrameFormat;
}

CHeartServer::~CHeartServer() { Stop(); }

void CHeartServer::SetAllowList(const CCtrlAllowList* allow) {
  m_hasAllow = allow != nullptr;
  if (allow != nullptr) m_allow = *allow;
}

bool CHeartServer::Start(uint16_t port, uint32_t bind_address, const LineFn& log, char* errText) {
  Opt().bind_address = bind_address;
  if (!StartServer(port, errText)) return false;
  m_log = log;
  m_logStop = false;
  m_logThread = std::thread([this] {
    char line[kRingLineSize];
    // The stop flag is looked at only once the ring is empty. Stop sets it after StopServer has
    // returned, so lines posted during shutdown still reach the log.
    for (;;) {
      while (TakeLine(line, sizeof(line)))
        if (m_log) m_log(line);
      if (m_logStop.load()) break;
      PauseMs(100);
    }
  });
  return true;
}

void CHeartServer::Stop() {
  StopServer();
  m_logStop = true;
  if (m_logThread.joinable()) m_logThread.join();
}

std::unique_ptr<CAsynThread> CHeartServer::NewWorker() { return std::make_unique<CHeartThread>(this); }

bool CHeartServer::DoLogin(const CLoginRequest& req, CLoginResult& res) {
  if (m_hasAllow) {
    uint32_t peer = 0;
    if (!ParseIpv4Address(req.peer, &peer) || !m_allow.Allows(peer)) {
      PostLog("心跳登录被拒绝: %s 不在heartallow中", req.peer);
      return false;
    }
  }
  // The length test comes first because the other two read up to byte 35 of the frame.
  if (req.length != kHeartFrameSize || req.frame[8] != kHeartLogin ||
      !HeartPayloadCrcOk(req.frame + kFrameHeaderSize)) {
    PostLog("心跳登录被拒绝: %s 首帧不是登录", req.peer);
    return false;
  }
  HeartFrameBuf ok;
  // A bare 16-byte header; Connect on the standby takes only this command and status as a
  // successful login.
  ok.Build(kHeartBeat, 0, 0, kHeartStatusOk, nullptr, 0);
  res.reply.assign(ok.Data(), ok.Data() + ok.Length());
  snprintf(res.user, sizeof(res.user), "standby");
  return true;
}

// ---- standby -------------------------------------------------------------------------

CHeartClient::CHeartClient(HeartState* state, LinkUpFn own_link) : m_state(state), m_ownLink(std::move(own_link)) {
  m_state->linked = 1;  // no upload before the first attempt
}

CHeartClient::~CHeartClient() { Stop(); }

void CHeartClient::SetEndpoint(const std::string& address, uint16_t port) {
  m_address = address;
  m_port = port;
}

void CHeartClient::Start() {
  if (m_thread.joinable()) return;
  m_stop = false;
  m_running = true;
  m_thread = std::thread(&CHeartClient::Run, this);
}

void CHeartClient::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  CloseSocket();
  m_stop = false;
}

void CHeartClient::CloseSocket() {
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
  // Half a frame from the old connection must not be joined to the first bytes of the next one.
  m_cutter.Clear();
}

bool CHeartClient::Connect() {
  if (m_address.empty() || m_address == "0.0.0.0") return false;
  CloseSocket();
  uint32_t address = 0;
  if (!ParseIpv4Address(m_address.c_str(), &address)) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  m_socket = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m_port);
  a.sin_addr.s_addr = htonl(address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (errno != EINPROGRESS) {
      CloseSocket();
      return false;
    }
    bool up = false;
    // Waits in steps of 200 ms, up to 21 x 200 = 4200 ms, so Stop is noticed between steps.
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    for (int step = 0; step < 21 && !m_stop.load(); ++step) {
      int r = WaitFor(fd, POLLOUT, 200);
      if (r < 0) break;
      if (r == 0) continue;
      int err = 0;
      socklen_t len = sizeof(err);
      up = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
    if (!up) {
      CloseSocket();
      return false;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  // Keeps Nagle's algorithm from holding back these small frames.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  uint8_t payload[kHeartPayloadSize];
  HeartLoginPayload(HeartLocalTime(), payload);
  std::vector<uint8_t> reply;
  if (m_out.Build(kHeartLogin, 0, 0, 0, payload, sizeof(payload)) &&
      Exchange(m_out.Data(), m_out.Length(), kBeatWaitMs, reply) == static_cast<int>(kFrameHeaderSize) &&
      reply[8] == kHeartBeat && reply[11] == kHeartStatusOk)
    return true;
  CloseSocket();
  return false;
}

int CHeartClient::Exchange(const uint8_t* frame, size_t length, int wait_ms, std::vector<uint8_t>& reply) {
  if (m_socket < 0 || !SendTimed(m_socket, frame, length, 1000)) return -1;
  return RecvFrame(reply, wait_ms);
}

int CHeartClient::RecvFrame(std::vector<uint8_t>& reply, int wait_ms) {
  reply.clear();
  if (m_socket < 0) return -1;
  if (m_cutter.Next(reply)) return static_cast<int>(reply.size());
  bool got_data = false;
  // A wait_ms of 2000 gives 2000 / 200 + 1 = 11 waits, about 2200 ms. If no data comes or Stop is
  // called, the result is 0 and the socket stays open.
  for (int attempt = 0; attempt < wait_ms / 200 + 1 && !m_stop.load(); ++attempt) {
    int r = WaitFor(m_socket, POLLIN, 200);
    if (r < 0) return -1;
    if (r == 1) {
      got_data = true;
      break;
    }
  }
  if (!got_data) return 0;
  for (;;) {
    ssize_t n = recv(m_socket, m_recv, sizeof(m_recv), MSG_DONTWAIT);
    // -2 marks a read to retry, apart from -1 for a real failure.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) n = -2;
    if (n == 0 || n == -1) return -1;  // closed or failed
    if (n > 0) {
      m_cutter.Feed(m_recv, static_cast<size_t>(n));
      if (m_cutter.Next(reply)) return static_cast<int>(reply.size());
    }
    // Once bytes have started to arrive, each further wait is 1000 ms. A frame that stalls is
    // dropped and reported as -1, so Run reconnects instead of reading on from its middle.
    if (m_stop.load() || WaitFor(m_socket, POLLIN, 1000) != 1) {
      m_cutter.Clear();
      return -1;
    }
  }
}

void CHeartClient::Run() {
  std::vector<uint8_t> reply;
  // Starts true, so a failed first connection logs the loss and a successful one logs nothing.
  bool was_linked = true;
  while (!m_stop.load()) {
    // With an open socket the next beat follows after 1 ms, so the wait for the answer sets the
    // pace. A failed Connect is retried after 100 ms.
    int pause = 1;
    bool up = m_socket >= 0;
    if (!up) {
      up = Connect();
      m_state->linked = up ? 1 : 0;  // an open socket keeps the state its last answer gave
    }
    if (!up) {
      pause = 100;
    } else {
      uint8_t payload[kHeartPayloadSize];
      HeartBeatPayload(m_ownLink && m_ownLink() ? 1 : 0, HeartLocalTime(), payload);
      m_out.Build(kHeartBeat, 0, 0, 0, payload, sizeof(payload));
      int n = Exchange(m_out.Data(), m_out.Length(), kBeatWaitMs, reply);
      if (n < 0) {
        CloseSocket();
        m_state->linked = 0;
      } else if (n == static_cast<int>(kFrameHeaderSize) && reply[8] == kHeartBeat) {
        m_state->linked = 1;
        m_state->main_lost = reply[11] == kHeartStatusMainLost ? kHeartStatusMainLost : 0;
      } else if (n == static_cast<int>(kFrameHeaderSize)) {
        m_state->linked = 0;
      } else {
        // No answer in time, or one that is not a bare header: the socket stays open for another
        // beat and main_lost is cleared. The branches for a socket error and a bad answer leave
        // main_lost as it was.
        m_state->linked = 0;
        m_state->main_lost = 0;
      }
    }
    const bool linked = m_state->linked.load() != 0;
    if (linked != was_linked && m_log)
      m_log(linked ? "与主qelacq的心跳连接已建立" : "与主qelacq的心跳连接已断开");
    was_linked = linked;
    if (!m_stop.load()) PauseMs(pause);
  }
  CloseSocket();
  m_running = false;
}

}  // namespace acq
