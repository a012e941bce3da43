// The control service of an acquisition node: the database server relays a
// client's control request as one CtrlDatagram over UDP; the node checks it,
// hands device, tag, type and data to the device's driver and sends the
// driver's answer back from the same socket.
//
// Only senders on the allow list are handled (the server that relays, by
// default loopback and the node's database server); datagrams of anyone else
// are dropped unanswered, so the port can neither set field values for a
// stranger nor reflect traffic at a forged address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/ctrl_allow.h"
#include "common/ctrl_records.h"

namespace acq {

// Results of the relay beside the driver's own.
inline constexpr int kCtrlNoDevice = 98;      // no device of that name, or its library not bound
inline constexpr int kCtrlBadDatagram = 103;  // detail 1 length, 2 CRC
inline constexpr int kCtrlNotRunning = 104;
inline constexpr int kCtrlNoEntry = 105;      // the driver has no DC_Control
inline constexpr int kCtrlBadLength = 112;    // data length above 400

// The device map's side: Control (device, tag, type, data, length, out,
// &outLength, text of kCtrlTextLen bytes) -> result.
using CtrlControlFn = std::function<int(const char* device, const char* tag, int type, const void* data, int length,
                                        void* out_data, int* out_length, char* text)>;

// Answers one received datagram into answer (kCtrlDatagramSize bytes) and
// returns kCtrlDatagramSize.
int AnswerCtrlDatagram(const uint8_t* data, size_t length, uint8_t* answer, const CtrlControlFn& control);

class CUdpServer {
 public:
  using Handler = std::function<int(const uint8_t* data, size_t length, uint8_t* answer)>;
  using LogFn = std::function<void(const std::string& line)>;
  static constexpr size_t kBufSize = 1024;
  static constexpr int kPollMs = 200;

  CUdpServer() = default;
  ~CUdpServer();
  CUdpServer(const CUdpServer&) = delete;
  CUdpServer& operator=(const CUdpServer&) = delete;

  // Set before Open / Start.
  void SetHandler(Handler h) { m_handler = std::move(h); }
  void SetLog(LogFn log) { m_log = std::move(log); }
  void SetAllowList(const CCtrlAllowList& allow) { m_allow = allow; }
  // IPv4 in host byte order; 0 = every local address.
  void SetBindAddress(uint32_t address) { m_bind = address; }

  // Binds a UDP socket to the port (an open one is closed first). Port 0
  // lets the system choose; Port() tells which.
  bool Open(uint16_t port);
  // Starts the poll thread (true when it runs, also when it already ran).
  bool Start();
  // Ends the poll thread; the socket stays open until Close or destruction.
  bool Stop();
  void Close();
  // One wait of at most kPollMs and at most one datagram handled. Without a
  // socket it pauses kPollMs instead of spinning.
  void Poll();

  uint16_t Port() const { return m_port; }
  bool Running() const { return m_running.load(); }

 private:
  void Run();
  void Log(const std::string& line);

  Handler m_handler;
  LogFn m_log;
  CCtrlAllowList m_allow;
  uint32_t m_bind = 0;
  int m_socket = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  int64_t m_lastRefusedLogMs = 0;
  uint64_t m_refusedSinceLog = 0;
  uint8_t m_recv[kBufSize];
  uint8_t m_answer[kBufSize];
};

}  // namespace acq
