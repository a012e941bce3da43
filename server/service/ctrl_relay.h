// The control relay: a control request of a client goes out as one UDP
// CtrlDatagram to the acquisition program's control service, and the
// datagram that comes back is the answer.
//
// The server sends only to addresses the administrator allows (setting
// `ctrl_allow` of qel4.ini, CCtrlAllowList), so a client with the control
// right cannot use the server to send datagrams elsewhere. Only a datagram
// from the target's address and port with a valid CRC counts as the answer;
// anything else that arrives is discarded while the wait lasts.
//
// A relay keeps its worker for up to the answer wait. At most
// kMaxWaiting relays wait at a time; a further one is refused at once, so
// control traffic can never take every worker away from other commands.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/safe_lock.h"
#include "common/ctrl_records.h"

// Targets the relay may send to: IPv4 networks (address and prefix length).
// Built with the loopback network only.
class CCtrlAllowList {
 public:
  static constexpr int kMaxEntries = 32;

  CCtrlAllowList();

  // Replaces the list by the comma-separated entries of `text`, each a
  // dotted IPv4 address ("10.1.2.3", that address alone) or a network
  // ("10.1.2.0/24", prefix length 0..32). Entries that do not parse, and
  // entries past kMaxEntries, are dropped; an empty text allows nothing.
  // Returns the number of entries dropped.
  int Parse(const char* text);
  // address in host byte order.
  bool Allows(uint32_t address) const;
  int Count() const { return m_count; }
  int Dropped() const { return m_dropped; }

 private:
  struct Net {
    uint32_t net;   // host order, host bits cleared
    uint32_t mask;  // host order
  };
  bool AddEntry(const char* entry);

  Net m_nets[kMaxEntries];
  int m_count = 0;
  int m_dropped = 0;
};

// How one relay ended.
enum class CtrlOutcome : uint8_t {
  kAnswered,     // RC_OK: a valid answer came back
  kBadTarget,    // RC_CTRL_COMM: address is no dotted IPv4 text, or port 0
  kRefused,      // RC_CTRL_COMM: address not allowed by ctrl_allow
  kBusy,         // RC_CTRL_COMM: kMaxWaiting relays already wait
  kSocketError,  // RC_CTRL_COMM
  kSendError,    // RC_CTRL_COMM
  kWaitError,    // RC_CTRL_COMM
  kTimeout,      // RC_CTRL_TIMEOUT: no valid answer within the wait
  kRecvError,    // RC_CTRL_COMM: receive error or empty datagram from the target
  kBadSize,      // RC_CTRL_COMM: datagram from the target not 504 bytes long
};

struct CtrlRelayResult {
  uint8_t status = 0;  // the reply status of CMD_CTRL
  CtrlOutcome outcome = CtrlOutcome::kAnswered;
  uint32_t discarded = 0;  // datagrams ignored while waiting
  char address[16] = {0};  // the target as requested (NUL-terminated)
  uint16_t port = 0;
};

class CCtrlRelay {
 public:
  static constexpr uint32_t kWaitMs = 8000;
  static constexpr int kMaxWaiting = 4;
  // Bytes read of one incoming datagram.
  static constexpr size_t kRecvLimit = 1000;
  // Log lines about refused relays: at most this many per window.
  static constexpr uint32_t kLogBurst = 20;
  static constexpr int64_t kLogWindowMs = 60000;

  CCtrlRelay() = default;
  CCtrlRelay(const CCtrlRelay&) = delete;
  CCtrlRelay& operator=(const CCtrlRelay&) = delete;

  // Sends the request's command to its target and waits for the answer.
  // On RC_OK `answer` holds the answer datagram with its text ended (byte
  // 103 NUL) and its CRC valid.
  CtrlRelayResult Relay(const CCtrlAllowList& allow, const CtrlRequest& request, CtrlDatagram& answer);

  // The answer wait; tests shorten it.
  void SetWaitMs(uint32_t ms) { m_waitMs.store(ms); }
  uint32_t WaitMs() const { return m_waitMs.load(); }
  void SetMaxWaiting(int n) { m_maxWaiting.store(n); }
  int Waiting() const { return m_waiting.load(); }

  // True when a line about a refused relay may be logged now; *suppressed
  // gets the number of lines left out since the last one logged.
  bool TakeLogSlot(uint32_t* suppressed);

 private:
  // Socket, send and wait, once a waiting slot is held.
  void SendAndWait(uint32_t address, uint16_t port, const CtrlRequest& request, CtrlDatagram& answer,
                   CtrlRelayResult& res);

  std::atomic<uint32_t> m_waitMs{kWaitMs};
  std::atomic<int> m_maxWaiting{kMaxWaiting};
  std::atomic<int> m_waiting{0};
  QEL::CMutex m_logLock;
  int64_t m_logWindowStart GUARDED_BY(m_logLock) = -1;  // steady ms
  uint32_t m_logUsed GUARDED_BY(m_logLock) = 0;
  uint32_t m_logSuppressed GUARDED_BY(m_logLock) = 0;
};

// "answered", "target not allowed", ... for log lines.
const char* CtrlOutcomeName(CtrlOutcome outcome);
