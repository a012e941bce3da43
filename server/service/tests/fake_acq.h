// FakeAcq: a stand-in for the acquisition program's control service, on a
// loopback address at a port the system picks. For each control datagram it
// receives it runs the same script: valid answers, answers with a broken
// CRC, of another size, from another port or address, after a delay, or held
// until the test releases them. Header-only; tests of the control relay.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ctrl_records.h"
#include "common/safe_lock.h"

namespace qel_test {

class FakeAcq {
 public:
  enum class Act {
    kGood,       // a valid answer from the service's own address and port
    kFullText,   // a valid answer whose text fills all 96 bytes
    kBadCrc,     // a valid answer with one bit of its CRC flipped
    kWrongPort,  // a valid answer from another port of the same address
    kWrongAddr,  // a valid answer from 127.0.0.2, same port number
    kSize,       // `size` bytes from the service's own address and port
    kDelay,      // sleep `size` milliseconds
    kHold,       // wait until Release (at most 20 s)
  };
  struct Step {
    Act act;
    size_t size = 0;
  };

  // Result byte every answer carries: the far side's result, which the
  // server passes on without looking at it.
  static constexpr uint8_t kResult = 100;

  explicit FakeAcq(const char* ip = "127.0.0.1") {
    m_fd = Bind(ip, 0, &m_port);
    if (m_fd >= 0) m_thread = std::thread([this] { Run(); });
  }
  ~FakeAcq() {
    {
      QEL::CSafeLock lk(&m_mu);
      m_stop = true;
      m_released = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  FakeAcq(const FakeAcq&) = delete;
  FakeAcq& operator=(const FakeAcq&) = delete;

  bool Ok() const { return m_fd >= 0; }
  uint16_t Port() const { return m_port; }

  void SetScript(std::vector<Step> steps) {
    QEL::CSafeLock lk(&m_mu);
    m_script = std::move(steps);
  }
  void Release() {
    {
      QEL::CSafeLock lk(&m_mu);
      m_released = true;
    }
    m_cv.notify_all();
  }

  // Waits until n datagrams have arrived; false after timeoutMs.
  bool WaitReceived(size_t n, int timeoutMs = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QEL::CSafeLock lk(&m_mu);
    while (m_received.size() < n) {
      if (!m_mu.WaitUntil(m_cv, until)) return m_received.size() >= n;
    }
    return true;
  }
  // What arrived, in order.
  std::vector<std::vector<uint8_t>> Received() {
    QEL::CSafeLock lk(&m_mu);
    return m_received;
  }
  // The last valid answer sent (kGood or kFullText).
  CtrlDatagram LastAnswer() {
    QEL::CSafeLock lk(&m_mu);
    return m_lastAnswer;
  }

  // The valid answer to a command: result kResult, detail 7, output length
  // 2, text "ok " + device (or 96 letters), output data 0xA5 0x5A.
  static CtrlDatagram AnswerFor(const std::vector<uint8_t>& request, bool fullText) {
    CtrlDatagram d;
    memset(&d, 0, sizeof(d));
    CtrlAnswer a;
    memset(&a, 0, sizeof(a));
    a.result = kResult;
    a.detail = 7;
    a.outLength = 2;
    if (fullText) {
      memset(a.text, 'T', sizeof(a.text));
    } else {
      std::string text = "ok ";
      if (request.size() == kCtrlDatagramSize) {
        const char* device = reinterpret_cast<const char*>(request.data() + 4);
        text.append(device, strnlen(device, kCtrlDeviceLen));
      }
      memcpy(a.text, text.data(), std::min(text.size(), sizeof(a.text) - 1));
    }
    a.data[0] = 0xA5;
    a.data[1] = 0x5A;
    memcpy(d.body, &a, sizeof(a));
    CtrlDatagramSeal(d);
    return d;
  }

 private:
  static int Bind(const char* ip, uint16_t port, uint16_t* boundPort) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      return -1;
    }
    if (boundPort != nullptr) *boundPort = ntohs(a.sin_port);
    return fd;
  }

  // Looks like a valid answer but differs from it (detail 0xEE), so taking
  // it instead of the real one shows.
  static CtrlDatagram Impostor(const std::vector<uint8_t>& req) {
    CtrlDatagram d = AnswerFor(req, false);
    d.body[1] = 0xEE;
    CtrlDatagramSeal(d);
    return d;
  }

  static void SendFrom(int fd, const void* data, size_t n, const sockaddr_in& to) {
    if (fd < 0) return;
    if (sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    }
  }

  void Run() {
    for (;;) {
      {
        QEL::CSafeLock lk(&m_mu);
        if (m_stop) return;
      }
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      std::vector<uint8_t> req(buf, buf + n);
      std::vector<Step> script;
      {
        QEL::CSafeLock lk(&m_mu);
        m_received.push_back(req);
        script = m_script;
      }
      m_cv.notify_all();
      for (const Step& s : script) Perform(s, req, from);
    }
  }

  void Perform(const Step& s, const std::vector<uint8_t>& req, const sockaddr_in& to) {
    switch (s.act) {
      case Act::kGood:
      case Act::kFullText: {
        CtrlDatagram d = AnswerFor(req, s.act == Act::kFullText);
        {
          QEL::CSafeLock lk(&m_mu);
          m_lastAnswer = d;
        }
        SendFrom(m_fd, &d, sizeof(d), to);
        break;
      }
      case Act::kBadCrc: {
        CtrlDatagram d = Impostor(req);
        d.crc ^= 0x00010000u;
        SendFrom(m_fd, &d, sizeof(d), to);
        break;
      }
      case Act::kWrongPort:
      case Act::kWrongAddr: {
        CtrlDatagram d = Impostor(req);
        int other = s.act == Act::kWrongPort ? Bind("127.0.0.1", 0, nullptr) : Bind("127.0.0.2", m_port, nullptr);
        SendFrom(other, &d, sizeof(d), to);
        if (other >= 0) close(other);
        break;
      }
      case Act::kSize: {
        std::vector<uint8_t> junk(s.size, 0x3C);
        SendFrom(m_fd, junk.data(), junk.size(), to);
        break;
      }
      case Act::kDelay:
        std::this_thread::sleep_for(std::chrono::milliseconds(s.size));
        break;
      case Act::kHold: {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        QEL::CSafeLock lk(&m_mu);
        while (!m_released && m_mu.WaitUntil(m_cv, until)) {
        }
        break;
      }
    }
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  QEL::CMutex m_mu;
  std::condition_variable m_cv;
  bool m_stop GUARDED_BY(m_mu) = false;
  bool m_released GUARDED_BY(m_mu) = false;
  std::vector<Step> m_script GUARDED_BY(m_mu);
  std::vector<std::vector<uint8_t>> m_received GUARDED_BY(m_mu);
  CtrlDatagram m_lastAnswer GUARDED_BY(m_mu){};
};

}  // namespace qel_test
