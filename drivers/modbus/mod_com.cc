#include "drivers/modbus/mod_com.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/modbus/mod_crc.h"
#include "drivers/modbus/mod_frame.h"

namespace modbus {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int SerialFactor(int baud) { return std::max(1, baud > 0 ? 19200 / baud : 1); }

// Serial answers are collected up to this many bytes before starting anew.
constexpr int kCollectMax = 512;
constexpr int kReadAttempts = 5;
constexpr int kAttemptWaitMs = 20;
constexpr int kRawReadMax = 128;

}  // namespace

int SerialReadTotalMs(int baud, int n) { return (SerialFactor(baud) + 1) * n + 100; }
int SerialWriteTotalMs(int baud, int n) { return SerialFactor(baud) * n + 200; }

// ---- serial line ----------------------------------------------------------

void CModCom485::SetParams(const std::string& port, int baud, int dataBits, int parity, int stopBits,
                           int readTimeout) {
  settings_ = plat::SerialSettings{port, baud, dataBits, parity, stopBits};
  readTimeout_ = readTimeout;
  Close();
}

int CModCom485::Open() {
  std::string message;
  bool ok = port_.Open(settings_, &message);
  if (!message.empty()) Log(message);
  if (!ok) return 0;
  errors_ = 0;
  return 1;
}

void CModCom485::Failed() {
  port_.Purge();
  if (++errors_ > kReopenAfter) {
    // A line that keeps failing (adapter unplugged, pty peer gone) is opened
    // afresh; while it cannot be, the driver's loop keeps trying.
    port_.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Open();
    errors_ = 0;
  }
}

int CModCom485::Write(const uint8_t* frame, int length) {
  if (!port_.IsOpen() || length <= 0) return 0;
  port_.Purge();
  int sent = port_.Write(frame, length, SerialWriteTotalMs(settings_.baud, length));
  if (sent == length) {
    errors_ = 0;
    return sent;
  }
  Failed();
  return 0;
}

int CModCom485::ReadRaw(uint8_t* buffer, int n) {
  if (!port_.IsOpen()) return 0;
  int got = port_.Read(buffer, n, SerialReadTotalMs(settings_.baud, n), kSerialIntervalMs, abort_);
  if (got >= 0) {
    errors_ = 0;
    return got;
  }
  Failed();
  return 0;
}

int CModCom485::Read(uint8_t* buffer, int capacity, int crcOrder) {
  uint8_t collected[kCollectMax];
  int have = 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (Aborted()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptWaitMs));
    uint8_t chunk[kRawReadMax];
    int got = ReadRaw(chunk, kRawReadMax);
    if (got <= 0) continue;
    if (have + got > kCollectMax) have = 0;
    std::memcpy(collected + have, chunk, static_cast<size_t>(got));
    have += got;
    // The function code and byte count say how long the answer is: a frame
    // is taken at exactly that length, so a CRC that happens to match at the
    // end of a part of it never cuts it short. Functions whose answers have
    // no known length end where a CRC matches.
    const int want = RtuAnswerLength(collected, have);
    if (want > 0) {
      if (have < want) continue;
      if (want > capacity || !CrcAtEnd(collected, want, crcOrder)) return 0;
      std::memcpy(buffer, collected, static_cast<size_t>(want));
      return want;
    }
    if (want < 0 && have >= 3 && CrcAtEnd(collected, have, crcOrder)) {
      if (have > capacity) return 0;
      std::memcpy(buffer, collected, static_cast<size_t>(have));
      return have;
    }
  }
  return 0;
}

// ---- Modbus TCP ------------------------------------------------------------

CModComTcp::CModComTcp(std::string address, uint16_t port, bool crcInTcp, int readTimeoutMs)
    : address_(std::move(address)),
      port_(port),
      crcInTcp_(crcInTcp),
      // Settings come from a stored blob: keep the wait sane whatever it says.
      readTimeoutMs_(std::clamp(readTimeoutMs, 10, 10000)) {}

void CModComTcp::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int CModComTcp::Open() {
  Close();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) return 0;  // dotted IPv4 only
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return 0;
  int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno != EINPROGRESS) {
    Close();
    return 0;
  }
  if (r != 0) {
    pollfd p{fd_, POLLOUT, 0};
    long long deadline = NowMs() + kConnectWaitMs;
    int err = 0;
    socklen_t len = sizeof err;
    for (;;) {
      long long left = deadline - NowMs();
      if (left <= 0 || Aborted()) {
        Close();
        return 0;
      }
      r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        Close();
        return 0;
      }
    }
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      Close();
      return 0;
    }
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 1;
}

bool CModComTcp::Drain() {
  uint8_t sink[4096];
  int dropped = 0;
  while (dropped < kDrainMax) {
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // closed by the server or a socket error
  }
  return true;
}

int CModComTcp::Write(const uint8_t* frame, int length) {
  if (fd_ < 0) return 0;
  uint8_t adu[kMbapHeaderLen + kRtuFrameMax];
  int total = WrapTcp(frame, length, crcInTcp_, adu);
  if (total == 0) return 0;
  if (!Drain()) {
    Close();
    return 0;
  }
  long long deadline = NowMs() + kSendWaitMs;
  int sent = 0;
  while (sent < total) {
    ssize_t n = ::send(fd_, adu + sent, static_cast<size_t>(total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Close();
      return 0;
    }
    long long left = deadline - NowMs();
    if (left <= 0) {
      // Half a request on the stream would garble the next one: start over.
      if (sent > 0) Close();
      return 0;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return sent;
}

int CModComTcp::ReceiveAll(uint8_t* buf, int n, long long deadlineMs) {
  int got = 0;
  while (got < n) {
    ssize_t k = ::recv(fd_, buf + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
    if (k > 0) {
      got += static_cast<int>(k);
      continue;
    }
    if (k == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    long long left = deadlineMs - NowMs();
    if (left <= 0 || Aborted()) return 0;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
  return 1;
}

int CModComTcp::Read(uint8_t* buffer, int capacity, int crcOrder) {
  if (fd_ < 0) return 0;
  long long deadline = NowMs() + readTimeoutMs_;
  uint8_t adu[kMbapHeaderLen + kRtuFrameMax];
  int r = ReceiveAll(adu, kMbapHeaderLen, deadline);
  if (r < 0) {
    Close();
    return 0;
  }
  if (r == 0) return 0;
  int length = adu[4] << 8 | adu[5];
  // A length no answer can have is dropped; its bytes are drained before the
  // next request.
  if (!TcpLengthAcceptable(length, crcInTcp_)) return 0;
  r = ReceiveAll(adu + kMbapHeaderLen, length, deadline);
  if (r < 0) {
    Close();
    return 0;
  }
  if (r == 0) return 0;
  return UnwrapTcp(adu, kMbapHeaderLen + length, crcInTcp_, crcOrder, buffer, capacity);
}

}  // namespace modbus
