/*
 * Carries one control command over UDP and reports how the exchange ended. Relay checks the
 * target's text and port, then the allow list, then the number of relays already waiting, and only
 * after that lets SendAndWait open a socket. Each relay has its own socket and result, so
 * concurrent callers share only the atomic settings and waiting count, plus the log budget, which
 * has its own lock.
 */
#include "server/service/ctrl_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/result_codes.h"
#include "common/net/net_util.h"

namespace {

// Closes the socket on every path out of the relay.
class UdpSocket {
 public:
  UdpSocket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

// Holds one of the relay's waiting slots while it lives.
class WaitSlot {
 public:
  // fetch_add returns the count before the increment: with a limit of 4, callers that see 0 to 3
  // hold a slot, while one that sees 4 takes its increment back.
  WaitSlot(std::atomic<int>& waiting, int limit) : m_waiting(waiting) {
    m_held = m_waiting.fetch_add(1) < limit;
    if (!m_held) m_waiting.fetch_sub(1);
  }
  ~WaitSlot() {
    if (m_held) m_waiting.fetch_sub(1);
  }
  // A copy would give the same slot back twice.
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  bool Held() const { return m_held; }

 private:
  std::atomic<int>& m_waiting;
  bool m_held;
};

}  // namespace

// ---- CCtrlRelay ------------------------------------------------------------------------

const char* CtrlOutcomeName(CtrlOutcome outcome) {
  switch (outcome) {
    case CtrlOutcome::kAnswered:
      return "answered";
    case CtrlOutcome::kBadTarget:
      return "bad target";
    case CtrlOutcome::kRefused:
      return "target not allowed";
    case CtrlOutcome::kBusy:
      return "too many control requests waiting";
    case CtrlOutcome::kSocketError:
      return "socket error";
    case CtrlOutcome::kSendError:
      return "send error";
    case CtrlOutcome::kWaitError:
      return "wait error";
    case CtrlOutcome::kTimeout:
      return "no answer";
    case CtrlOutcome::kRecvError:
      return "receive error";
    case CtrlOutcome::kBadSize:
      return "answer of wrong size";
  }
  return "?";
}

CtrlRelayResult CCtrlRelay::Relay(const CCtrlAllowList& allow, const CtrlRequest& request, CtrlDatagram& answer) {
  CtrlRelayResult res;
  // Set first, so each early return reports a communication failure; only a timeout or a valid
  // answer replaces it.
  res.status = RC_CTRL_COMM;
  // The address field may arrive without its NUL: its last byte is cut.
  memcpy(res.address, request.address, kCtrlAddressLen);
  res.address[kCtrlAddressLen - 1] = '\0';
  // Only the low 16 bits count: 65616 becomes port 80, and 65536 becomes 0, which is refused
  // below.
  res.port = static_cast<uint16_t>(request.port & 0xFFFFu);

  uint32_t address = 0;
  if (!ParseIpv4Address(res.address, &address) || res.port == 0) {
    res.outcome = CtrlOutcome::kBadTarget;
    return res;
  }
  if (!allow.Allows(address)) {
    res.outcome = CtrlOutcome::kRefused;
    return res;
  }
  WaitSlot slot(m_waiting, m_maxWaiting.load());
  if (!slot.Held()) {
    res.outcome = CtrlOutcome::kBusy;
    return res;
  }
  SendAndWait(address, res.port, request, answer, res);
  return res;
}

void CCtrlRelay::SendAndWait(uint32_t address, uint16_t port, const CtrlRequest& request, CtrlDatagram& answer,
                             CtrlRelayResult& res) {
  CtrlDatagram out;
  memcpy(out.body, request.command, sizeof(out.body));
  // Sealed after the command is copied in, because the CRC covers the body.
  CtrlDatagramSeal(out);

  UdpSocket sock;
  if (sock.Fd() < 0) {
    res.outcome = CtrlOutcome::kSocketError;
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  ssize_t sent;
  do {
    sent = sendto(sock.Fd(), &out, sizeof(out), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(out))) {
    res.outcome = CtrlOutcome::kSendError;
    return;
  }

  // Fixed once after sending, so discarded datagrams cannot prolong the wait.
  const int64_t deadline = SteadyMs() + static_cast<int64_t>(m_waitMs.load());
  alignas(4) uint8_t buf[kRecvLimit];
  for (;;) {
    const int64_t left = deadline - SteadyMs();
    if (left <= 0) {
      res.status = RC_CTRL_TIMEOUT;
      res.outcome = CtrlOutcome::kTimeout;
      return;
    }
    pollfd p{sock.Fd(), POLLIN, 0};
    // The cap keeps the cast to int in range; a longer wait simply takes several rounds.
    const int rc = poll(&p, 1, static_cast<int>(left < 60000 ? left : 60000));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      res.outcome = CtrlOutcome::kWaitError;
      return;
    }
    if (rc == 0) continue;  // the deadline test above ends the wait
    // A datagram read after the wait has ended is no answer, however the
    // scheduler delayed this thread.
    if (SteadyMs() >= deadline) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // MSG_TRUNC returns the datagram's real length even when it exceeds the buffer, so an
    // oversized one fails the size test. MSG_DONTWAIT keeps a false wakeup from blocking past the
    // deadline.
    const ssize_t n = recvfrom(sock.Fd(), buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      res.outcome = CtrlOutcome::kRecvError;
      return;
    }
    // The socket is not connected, so datagrams from other senders can arrive too. Both sides are
    // in network byte order and compare directly.
    if (from_len < sizeof(from) || from.sin_family != AF_INET || from.sin_addr.s_addr != to.sin_addr.s_addr ||
        from.sin_port != to.sin_port) {
      ++res.discarded;
      continue;
    }
    if (n == 0) {
      res.outcome = CtrlOutcome::kRecvError;
      return;
    }
    // A wrong size from the target ends the relay, whereas the right size with a bad CRC is only
    // discarded.
    if (n != static_cast<ssize_t>(kCtrlDatagramSize)) {
      res.outcome = CtrlOutcome::kBadSize;
      return;
    }
    CtrlDatagram in;
    memcpy(&in, buf, sizeof(in));
    if (!CtrlDatagramValid(in)) {
      ++res.discarded;
      continue;
    }
    // The text must end inside its field for the client; when that changes
    // the body the CRC is made again, since the client checks it.
    uint8_t* raw = reinterpret_cast<uint8_t*>(&in);
    if (raw[kCtrlAnswerTextEnd] != 0) {
      raw[kCtrlAnswerTextEnd] = 0;
      CtrlDatagramSeal(in);
    }
    answer = in;
    res.status = RC_OK;
    res.outcome = CtrlOutcome::kAnswered;
    return;
  }
}

// The window starts with the first call after the previous one expired. With 25 calls in one
// window, 20 return true and 5 are counted; the first call of the next window hands out that 5 and
// resets it.
bool CCtrlRelay::TakeLogSlot(uint32_t* suppressed) {
  QEL::CSafeLock lk(&m_logLock);
  const int64_t now = SteadyMs();
  if (m_logWindowStart < 0 || now - m_logWindowStart >= kLogWindowMs) {
    m_logWindowStart = now;
    m_logUsed = 0;
  }
  if (m_logUsed >= kLogBurst) {
    ++m_logSuppressed;
    return false;
  }
  ++m_logUsed;
  if (suppressed != nullptr) *suppressed = m_logSuppressed;
  m_logSuppressed = 0;
  return true;
}
