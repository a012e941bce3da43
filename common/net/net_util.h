// Socket helpers of the TCP server: a wake-up pipe for threads that sit in
// poll, bounded whole-block sends, and the options every accepted socket gets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Monotonic milliseconds, for deadlines.
int64_t SteadyMs();

// A pipe whose read end sits in a thread's poll set, so another thread can
// end its wait at once (new work, stop).
class CWakePipe {
 public:
  CWakePipe() = default;
  ~CWakePipe() { Close(); }
  CWakePipe(const CWakePipe&) = delete;
  CWakePipe& operator=(const CWakePipe&) = delete;

  bool Open();
  void Close();
  void Signal();
  void Drain();
  int Fd() const { return m_fd[0]; }

 private:
  int m_fd[2] = {-1, -1};
};

enum class SendResult { kOk, kError, kStalled };

// Sends the whole block on a non-blocking socket, looping over short sends.
// kStalled when the peer took nothing for stall_ms, the whole block took
// longer than total_ms, or *abort became true while waiting; kError when the
// socket failed. *counter (may be null) grows by the bytes handed to the
// system as they go.
SendResult SendWhole(int fd, const void* data, size_t length, int stall_ms, int total_ms,
                     const std::atomic<bool>* abort, std::atomic<int64_t>* counter);

// recv that retries on EINTR.
ssize_t RecvRetry(int fd, void* buf, size_t size);

// No delay, keep-alive after 30 s idle, a probe every 4 s, 3 probes.
void SetConnectionOptions(int fd);

// Whether a peer address (text as inet_ntop writes it) is this machine's
// loopback: 127.0.0.0/8, ::1, or an IPv4-mapped ::ffff:127.x.y.z. Empty or
// unreadable text is not loopback.
bool IsLoopbackAddress(const char* text);
