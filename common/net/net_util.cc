/*
 * Gives the server's threads waits that end: CWakePipe lets one thread break another's poll, and
 * SendWhole pushes out a block under two time limits and an abort flag. Both work on non-blocking
 * descriptors, so the waiting happens in poll and not in read, write or send. The remaining
 * helpers retry interrupted receives, set socket options and classify addresses.
 */
#include "common/net/net_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool CWakePipe::Open() {
  // An open pipe is kept, so a repeated Open leaks no descriptors.
  if (m_fd[0] >= 0) return true;
  if (pipe2(m_fd, O_NONBLOCK | O_CLOEXEC) == 0) return true;
  m_fd[0] = m_fd[1] = -1;
  return false;
}

void CWakePipe::Close() {
  for (int& fd : m_fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void CWakePipe::Signal() {
  if (m_fd[1] < 0) return;
  const char byte = 1;
  // A full pipe already wakes the reader; nothing else to do then.
  while (write(m_fd[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void CWakePipe::Drain() {
  if (m_fd[0] < 0) return;
  char buf[64];
  // Reads until the pipe is empty, so many signals collapse into one wake-up; the read end is
  // non-blocking and ends the loop with EAGAIN.
  for (;;) {
    ssize_t r = read(m_fd[0], buf, sizeof(buf));
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    break;
  }
}

SendResult SendWhole(int fd, const void* data, size_t length, int stall_ms, int total_ms,
                     const std::atomic<bool>* abort, std::atomic<int64_t>* counter) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  const int64_t start = SteadyMs();
  int64_t progress = start;
  SendResult result = SendResult::kOk;
  while (done < length) {
    ssize_t r = send(fd, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<size_t>(r);
      if (counter != nullptr) *counter += r;
      progress = SteadyMs();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      result = SendResult::kError;
      break;
    }
    const int64_t now = SteadyMs();
    // The nearer limit counts. With stall_ms 5000 and total_ms 20000, last progress at 18000 and
    // now at 19000, the values are 4000 and 1000, so left is 1000 and the poll below waits 100.
    const int64_t left = std::min(progress + stall_ms - now, start + total_ms - now);
    if (left <= 0 || (abort != nullptr && abort->load())) {
      result = SendResult::kStalled;
      break;
    }
    // Short slices so a stop request is noticed while a peer stalls.
    pollfd pfd{fd, POLLOUT, 0};
    int rc = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (rc < 0 && errno != EINTR) {
      result = SendResult::kError;
      break;
    }
  }
  return result;
}

ssize_t RecvRetry(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t r = recv(fd, buf, size, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void SetConnectionOptions(int fd) {
  int on = 1;
  int idle = 30;
  int interval = 4;
  int count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

bool IsLoopbackAddress(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Bytes 12 to 15 of a mapped address hold the IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}
