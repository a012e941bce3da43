// The heartbeat link of a main/standby pair. The main runs CHeartServer on
// the TCP service frame: a standby logs in with HEART_LOGIN and then sends
// HEART_BEAT frames telling whether it has a database link; each answer
// tells it whether the main has lost its own. The standby runs CHeartClient,
// one thread that keeps the link up and beats.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acq/pair/heart_frame.h"
#include "acq/pair/heart_state.h"
#include "common/ctrl_allow.h"
#include "common/net/tcp_server.h"

namespace acq {

using LinkUpFn = std::function<bool()>;  // this node's database link
using LineFn = std::function<void(const std::string& line)>;

class CHeartServer;

// The one worker: answers every heartbeat of a standby.
class CHeartThread : public CAsynThread {
 public:
  explicit CHeartThread(CHeartServer* owner) : m_owner(owner) {}
  int DoOneJob(CJobItem* job) override;
  // The answer to one received frame (also updates the heartbeat state).
  const HeartFrameBuf& OnFrame(const uint8_t* frame, size_t length);

 private:
  CHeartServer* m_owner;
  HeartFrameBuf m_out;
};

class CHeartServer : public CAsynTcpServer {
 public:
  static constexpr int kLoginMs = 1000;

  // state and own_link outlive the server. Without an allow list any
  // standby may log in.
  CHeartServer(HeartState* state, LinkUpFn own_link);
  ~CHeartServer() override;

  void SetAllowList(const CCtrlAllowList* allow);
  // Starts the server and a thread that passes its log lines to log (may be
  // empty). errText as StartServer.
  bool Start(uint16_t port, uint32_t bind_address, const LineFn& log, char* errText);
  void Stop();

  HeartState& State() { return *m_state; }
  bool OwnLinkUp() const { return m_ownLink && m_ownLink(); }

 protected:
  std::unique_ptr<CAsynThread> NewWorker() override;
  bool DoLogin(const CLoginRequest& req, CLoginResult& res) override;

 private:
  HeartState* m_state;
  LinkUpFn m_ownLink;
  bool m_hasAllow = false;
  CCtrlAllowList m_allow;
  LineFn m_log;
  std::thread m_logThread;
  std::atomic<bool> m_logStop{false};
};

class CHeartClient {
 public:
  static constexpr size_t kRecvSize = 8192;
  static constexpr int kBeatWaitMs = 2000;

  // state and own_link outlive the client.
  CHeartClient(HeartState* state, LinkUpFn own_link);
  ~CHeartClient();
  CHeartClient(const CHeartClient&) = delete;
  CHeartClient& operator=(const CHeartClient&) = delete;

  void SetEndpoint(const std::string& address, uint16_t port);
  void SetLog(LineFn log) { m_log = std::move(log); }
  // Starts the thread when it does not run.
  void Start();
  // Ends the thread and closes the socket.
  void Stop();
  int IsLinked() const { return m_state->linked.load(); }
  bool Running() const { return m_running.load(); }

  // Connects and logs in; false with the socket closed.
  bool Connect();
  // Sends the frame (once the socket takes it within 1000 ms) and waits for
  // one answer: its length, 0 when none came, -1 on a socket error.
  int Exchange(const uint8_t* frame, size_t length, int wait_ms, std::vector<uint8_t>& reply);
  int RecvFrame(std::vector<uint8_t>& reply, int wait_ms);

 private:
  void Run();
  void CloseSocket();

  HeartState* m_state;
  LinkUpFn m_ownLink;
  LineFn m_log;
  std::string m_address;
  uint16_t m_port = 0;
  int m_socket = -1;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  uint8_t m_recv[kRecvSize];
  CFrameCutter m_cutter = MakeHeartCutter();
  HeartFrameBuf m_out;
};

// Sends the block once the socket is writable within ms; false otherwise.
bool SendTimed(int socket, const void* data, size_t length, int ms);

}  // namespace acq
