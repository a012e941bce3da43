// RawClient: a test client that speaks the database protocol frame by frame
// over a blocking loopback socket, so tests can send well-formed requests as
// well as garbage, damaged headers, split frames and compressed requests.
// Part of the test-support library (qel_testsupport: Crc32 and Md5String
// from qel_common, LZO from qel_volume).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/frame_header.h"
#include "common/net/lzo_codec.h"

namespace qel_test {

using Bytes = std::vector<uint8_t>;

// A frame as built or received: the header's fields and the payload.
struct Frame {
  uint32_t length = 0;  // as the header said
  uint8_t group = 0;
  uint8_t sub = 0;
  uint8_t flags = 0;  // whole flags byte (of the outer frame when it came compressed)
  uint8_t status = 0;
  bool compressed = false;  // arrived wrapped; the fields above are the inner frame's, flags excepted
  uint32_t wireLength = 0;  // bytes that crossed the wire
  Bytes payload;

  uint8_t RequestId() const { return static_cast<uint8_t>(flags >> 2); }
  bool More() const { return (flags & 1) != 0; }
};

// Whole frame bytes: header with marker and CRC, then the payload.
inline Bytes MakeFrame(uint8_t group, uint8_t sub, uint8_t requestId, const void* payload = nullptr,
                       size_t payloadLen = 0, uint8_t flags = 0, uint8_t status = 0) {
  Bytes f(kFrameHeaderSize + payloadLen);
  MakeFrameHeader(f.data(), static_cast<uint32_t>(f.size()), group, sub, flags, status, requestId);
  if (payloadLen != 0) memcpy(f.data() + kFrameHeaderSize, payload, payloadLen);
  return f;
}

inline Bytes MakeFrame(uint8_t group, uint8_t sub, uint8_t requestId, const Bytes& payload, uint8_t flags = 0) {
  return MakeFrame(group, sub, requestId, payload.data(), payload.size(), flags);
}

// The compressed wrapping of a whole frame, as the client library sends it:
// outer group/sub/status from the inner header, flags = inner flags | 2.
inline Bytes WrapCompressed(const Bytes& inner) {
  std::vector<uint8_t> out(inner.size() + inner.size() / 16 + 67);
  std::unique_ptr<uint64_t[]> work(new uint64_t[(LzoWorkMemSize() + 7) / 8]);
  int32_t n = LzoCompress(inner.data(), static_cast<int32_t>(inner.size()), out.data(), work.get());
  if (n <= 0) return {};
  Bytes f(kFrameHeaderSize + static_cast<size_t>(n));
  MakeFrameHeader(f.data(), static_cast<uint32_t>(f.size()), inner[8], inner[9],
                  static_cast<uint8_t>((inner[10] & 0x03) | kFrameFlagCompressed), inner[11],
                  static_cast<uint8_t>(inner[10] >> 2));
  memcpy(f.data() + kFrameHeaderSize, out.data(), static_cast<size_t>(n));
  return f;
}

// The 56-byte login frame of a user and a password text.
inline Bytes MakeLoginFrame(const std::string& user, const std::string& password, uint8_t requestId = 0,
                            uint32_t check = 1024, uint8_t group = 8, uint8_t sub = 0x57) {
  uint8_t body[40] = {0};
  memcpy(body, user.data(), std::min<size_t>(user.size(), 16));
  Md5String(password.c_str(), body + 16);
  FrameStoreLe32(body + 32, check);
  FrameStoreLe32(body + 36, 1024);
  return MakeFrame(group, sub, requestId, body, sizeof(body));
}

class RawClient {
 public:
  RawClient() = default;
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(uint16_t port) {
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      Close();
      return false;
    }
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_pending.clear();
    return true;
  }

  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

  // Closes with a reset instead of an orderly shutdown.
  void Reset() {
    if (m_fd < 0) return;
    linger lg{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    Close();
  }

  int Fd() const { return m_fd; }

  bool SendRaw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      ssize_t r = send(m_fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool SendRaw(const Bytes& b) { return SendRaw(b.data(), b.size()); }

  // Logs in; the login status, or -1 when no reply came. countOut (may be
  // null) gets the connection count of the reply.
  int Login(const std::string& user, const std::string& password, uint32_t* countOut = nullptr,
            uint8_t requestId = 0) {
    if (!SendRaw(MakeLoginFrame(user, password, requestId))) return -1;
    Frame r;
    if (!Receive(r, 3000)) return -1;
    if (r.group != 120 || r.sub != 0x57) return -1;
    if (countOut != nullptr && r.payload.size() >= 4) *countOut = FrameLoadLe32(r.payload.data());
    return r.status;
  }

  // Next request id, 0..63 then 0 again.
  uint8_t NextId() {
    uint8_t id = m_nextId;
    m_nextId = static_cast<uint8_t>((m_nextId + 1) & 63);
    return id;
  }

  // Sends one request (compressed when asked) and waits for its reply.
  bool Request(uint8_t group, uint8_t sub, const Bytes& payload, Frame& reply, bool compress = false,
               int timeoutMs = 5000) {
    Bytes f = MakeFrame(group, sub, NextId(), payload);
    if (compress) f = WrapCompressed(f);
    if (f.empty() || !SendRaw(f)) return false;
    return Receive(reply, timeoutMs);
  }

  // Receives the next frame; a compressed one is inflated (reply.compressed
  // set). False on time-out, close, or a frame that does not parse.
  bool Receive(Frame& out, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_pending.size() < kFrameHeaderSize) {
      if (!Fill(deadline)) return false;
    }
    if (!FrameHeaderValid(m_pending.data())) return false;
    uint32_t len = FrameLoadLe32(m_pending.data() + 4);
    while (m_pending.size() < len) {
      if (!Fill(deadline)) return false;
    }
    Bytes f(m_pending.begin(), m_pending.begin() + len);
    m_pending.erase(m_pending.begin(), m_pending.begin() + len);
    out = Frame{};
    out.wireLength = len;
    out.flags = f[10];
    if ((f[10] & kFrameFlagCompressed) != 0 && len > kFrameHeaderSize) {
      Bytes inner(kFrameMaxLength);
      int32_t n = LzoDecompress(f.data() + kFrameHeaderSize, static_cast<int32_t>(len - kFrameHeaderSize),
                                inner.data(), static_cast<int32_t>(inner.size()));
      if (n < static_cast<int32_t>(kFrameHeaderSize) || !FrameHeaderValid(inner.data())) return false;
      if (FrameLoadLe32(inner.data() + 4) != static_cast<uint32_t>(n)) return false;
      inner.resize(static_cast<size_t>(n));
      f.swap(inner);
      out.compressed = true;
    }
    out.length = FrameLoadLe32(f.data() + 4);
    out.group = f[8];
    out.sub = f[9];
    out.status = f[11];
    out.payload.assign(f.begin() + kFrameHeaderSize, f.end());
    return true;
  }

  // True when the server closed the connection within the time (any bytes
  // that arrive first are discarded).
  bool WaitClosed(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int left = Left(deadline);
      if (left <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      int rc = poll(&p, 1, left);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      uint8_t buf[4096];
      ssize_t r = recv(m_fd, buf, sizeof(buf), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return true;
    }
  }

  // True when nothing at all arrives within the time.
  bool Silent(int ms) {
    if (!m_pending.empty()) return false;
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  static int Left(std::chrono::steady_clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
  }

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int left = Left(deadline);
      if (left <= 0 || m_fd < 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      int rc = poll(&p, 1, left);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      uint8_t buf[65536];
      ssize_t r = recv(m_fd, buf, sizeof(buf), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      m_pending.insert(m_pending.end(), buf, buf + r);
      return true;
    }
  }

  int m_fd = -1;
  uint8_t m_nextId = 1;
  Bytes m_pending;
};

}  // namespace qel_test
