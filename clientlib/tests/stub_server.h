// A loopback stand-in for the database server: a poll-based TCP listener on
// 127.0.0.1 (free port) that hands each accepted connection, one after the
// other, to a scripted handler on its own thread. Handlers read frames and
// answer them however a test needs: slowly, in pieces, damaged, or not at
// all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "common/frame_header.h"

namespace stub {

using Bytes = std::vector<uint8_t>;

// A frame written field by field, as the header table lays it out.
inline Bytes MakeFrame(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, uint8_t id, const Bytes& payload,
                       uint32_t length_field = 0) {
  Bytes f(16 + payload.size());
  uint32_t len = length_field ? length_field : static_cast<uint32_t>(f.size());
  f[0] = 0x5A; f[1] = 0x90; f[2] = 0xEC; f[3] = 0xA7;
  f[4] = len & 0xFF; f[5] = (len >> 8) & 0xFF; f[6] = (len >> 16) & 0xFF; f[7] = (len >> 24) & 0xFF;
  f[8] = group;
  f[9] = sub;
  f[10] = static_cast<uint8_t>(flags | (id << 2));
  f[11] = status;
  uint32_t crc = Crc32(f.data(), 12);
  f[12] = crc & 0xFF; f[13] = (crc >> 8) & 0xFF; f[14] = (crc >> 16) & 0xFF; f[15] = (crc >> 24) & 0xFF;
  if (!payload.empty()) memcpy(f.data() + 16, payload.data(), payload.size());
  return f;
}

inline uint8_t IdOf(const Bytes& f) { return static_cast<uint8_t>(f[10] >> 2); }

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  int Fd() const { return fd_; }

  // Reads exactly n bytes; false on time-out, error or close.
  bool ReadExact(uint8_t* out, size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      ssize_t r = recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // One whole frame as the client sent it; false when none came in time.
  bool ReadFrame(Bytes& f, int timeout_ms = 5000) {
    f.assign(16, 0);
    if (!ReadExact(f.data(), 16, timeout_ms)) return false;
    uint32_t len = FrameLoadLe32(f.data() + 4);
    if (len < 16 || len > kFrameMaxLength) return false;
    f.resize(len);
    return len == 16 || ReadExact(f.data() + 16, len - 16, timeout_ms);
  }
  bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
  bool Send(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // True once the peer has closed (reads drain whatever comes first).
  bool WaitClosed(int timeout_ms) {
    uint8_t tmp[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      ssize_t r = recv(fd_, tmp, sizeof(tmp), 0);
      if (r <= 0) return true;
    }
  }
  // Reads the login frame and answers it with `status`; returns the frame.
  Bytes AnswerLogin(uint8_t status = 0) {
    Bytes f;
    if (!ReadFrame(f)) return {};
    Bytes count = {3, 0, 0, 0};
    Send(MakeFrame(120, 87, 0, status, IdOf(f), count));
    return f;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class Server {
 public:
  using Handler = std::function<void(Conn&)>;

  // `handlers[i]` serves the i-th accepted connection; later ones are closed.
  // rcvbuf > 0 shrinks the receive buffer of accepted sockets.
  explicit Server(std::vector<Handler> handlers, int rcvbuf = 0) : handlers_(std::move(handlers)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (rcvbuf > 0) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(listen_, 4);
    socklen_t sl = sizeof(sa);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &sl);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    Finish();
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  // Ends the accept loop once every handler has run; then joins.
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    size_t next = 0;
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      Conn c(fd);
      if (next < handlers_.size()) handlers_[next++](c);
      c.Close();
    }
  }

  std::vector<Handler> handlers_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace stub
