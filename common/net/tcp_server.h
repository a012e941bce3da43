// CAsynTcpServer: the reusable TCP service frame. One listening socket; an
// accept thread that only accepts; a login thread that runs every new
// connection's handshake side by side, each with its own deadline; one
// receive thread that polls every registered connection and cuts its byte
// stream into frames; and worker threads that take the frames from one job
// queue and hand them to the derived worker. The derived server supplies the
// worker (NewWorker) and the check of a connection's first frame (DoLogin);
// the frame itself is FrameHeader (common/frame_header.h).
//
// Lock order: a connection's send lock (m_sendLock), then the connection
// table's lock (m_tableLock), then the message ring's lock (m_ringLock). The
// login list's lock (m_loginLock) and the job queue's mutex are taken with
// no other lock held, and no lock is held while DoOneJob, DoLogin or a
// ForEachConnection callback runs.
#pragma once

#include <array>
#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/net/log_line_source.h"
#include "common/net/frame_cutter.h"
#include "common/net/job_queue.h"
#include "common/net/net_util.h"
#include "common/safe_lock.h"

class CAsynTcpServer;

// One registered client connection. It closes its socket when the last
// holder lets go, so no thread ever uses a descriptor number that the system
// has already given to a newer connection.
class CAsynConnect {
 public:
  ~CAsynConnect();
  CAsynConnect(const CAsynConnect&) = delete;
  CAsynConnect& operator=(const CAsynConnect&) = delete;

  uint32_t Wid() const { return m_wid; }
  int Socket() const { return m_socket; }
  uint16_t Port() const { return m_port; }
  int64_t Connected() const { return m_connected; }  // seconds since 1970
  const char* Peer() const { return m_peer; }
  const char* User() const { return m_user; }
  const char* Role() const { return m_role; }
  int64_t BytesIn() const { return m_bytesIn.load(); }
  int64_t BytesOut() const { return m_bytesOut.load(); }
  // True once the connection has left the table; nothing is sent to it then.
  bool Dead() const { return m_dead.load(); }

 private:
  friend class CAsynTcpServer;
  CAsynConnect() = default;

  uint32_t m_wid = 0;
  int m_socket = -1;
  uint16_t m_port = 0;
  int64_t m_connected = 0;
  char m_peer[16] = {0};
  char m_user[16] = {0};
  char m_role[16] = {0};
  std::atomic<int64_t> m_bytesIn{0};
  std::atomic<int64_t> m_bytesOut{0};
  std::atomic<bool> m_dead{false};
  // Held for a whole reply, so replies of two workers never interleave.
  // Guards no field: the socket is written only with it held.
  QEL::CMutex m_sendLock;
  // Used by the receive thread alone once the connection is registered.
  CFrameCutter m_cutter;
};

// Base of the worker threads; the derived worker answers one frame at a time.
class CAsynThread {
 public:
  virtual ~CAsynThread() = default;
  // One queued frame; the job is freed by the caller afterwards. The result
  // is not used.
  virtual int DoOneJob(CJobItem* job) = 0;

  CAsynTcpServer* Server() const { return m_server; }
  bool Running() const { return m_running.load(); }

 private:
  friend class CAsynTcpServer;
  void Run();

  CAsynTcpServer* m_server = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_running{false};
};

// What DoLogin gets: the connection's first frame.
struct CLoginRequest {
  const uint8_t* frame = nullptr;  // header first
  // Bytes at frame: the whole frame, or only its 16-byte header when the
  // header announced more than the options' login_frame_limit.
  uint32_t length = 0;
  const char* peer = "";  // dotted IPv4 address
  uint16_t port = 0;
};

// What DoLogin gives back.
struct CLoginResult {
  char user[16] = {0};
  char role[16] = {0};
  // Sent whole before the connection is registered (or closed); may be empty.
  std::vector<uint8_t> reply;
};

class CAsynTcpServer : public ILogLineSource {
 public:
  static constexpr int kMaxWorkers = 20;
  static constexpr uint32_t kMaxConnections = 512;
  static constexpr size_t kBuckets = 512;
  static constexpr size_t kRingLines = 64;  // one slot stays free: 63 lines wait at most
  static constexpr size_t kRingLineSize = 256;
  static constexpr size_t kRingTextMax = 223;
  static constexpr size_t kRecvBufSize = 16384;
  static constexpr size_t kErrTextSize = 512;

  // Set before StartServer; the deadlines are milliseconds.
  struct Options {
    uint32_t bind_address = 0;  // IPv4, host byte order; 0 = every local address
    int backlog = 1;
    int worker_count = 10;                      // 0..kMaxWorkers
    uint32_t connection_limit = kMaxConnections;  // 1..kMaxConnections, logins in progress included
    int login_timeout_ms = 4000;                // first frame must be complete by then
    uint32_t login_frame_limit = kFrameMaxLength;  // longer first frames reach DoLogin as a header only
    int login_reply_ms = 1000;                  // bound on sending the login reply
    int send_stall_ms = 1000;                   // a reply the peer takes nothing of for this long: disconnect
    int send_total_ms = 30000;                  // bound on one whole reply
    FrameFormat format = kDbFrameFormat;        // how the clients' byte streams are cut
  };

  CAsynTcpServer();
  // Stops what still runs. A derived server must call StopServer in its own
  // destructor: the threads call its virtual operations.
  ~CAsynTcpServer() override;
  CAsynTcpServer(const CAsynTcpServer&) = delete;
  CAsynTcpServer& operator=(const CAsynTcpServer&) = delete;

  Options& Opt() { return m_opt; }

  // Receive thread, listening socket, accept and login threads, workers.
  // errText (kErrTextSize bytes, may be null) gets the reason of a failure;
  // a failed start leaves nothing running. Port 0 lets the system choose
  // (ListenPort tells which).
  bool StartServer(uint16_t port, char* errText) EXCLUDES(m_tableLock, m_loginLock);
  // Stops the threads, then closes every connection. Safe to call twice.
  void StopServer() EXCLUDES(m_tableLock, m_loginLock);
  uint16_t ListenPort() const { return m_port; }
  // The system error of the socket, bind or listen call that made the last
  // StartServer fail; 0 when the listening socket was made.
  int StartErrno() const { return m_startErrno; }

  // Sends one block whole to the connection, bounded by the send options;
  // a connection that fails or stalls is removed. False when the connection
  // is gone or was removed now.
  bool SendToConnection(uint32_t wid, const void* data, size_t length) EXCLUDES(m_tableLock);
  // The same for the connection a job came from (looked up by the job's WID
  // when the job holds none).
  bool SendToConnection(const CJobItem& job, const void* data, size_t length) EXCLUDES(m_tableLock);
  // The registered connection with that id, or null.
  std::shared_ptr<CAsynConnect> FindConnection(uint32_t wid) EXCLUDES(m_tableLock);
  // Calls fn for each connection registered when the walk begins, in table
  // order, skipping those that have left the table since; fn returns false
  // to stop the walk. No lock is held while fn runs, so it may call the
  // server (send, look up, close).
  void ForEachConnection(const std::function<bool(const CAsynConnect&)>& fn) EXCLUDES(m_tableLock);
  // Ends the registered connection with that id as if its peer had left:
  // takes it out of the table, ends a reply being sent to it and drops its
  // waiting jobs. False when no such connection is registered.
  bool CloseConnection(uint32_t wid) EXCLUDES(m_tableLock);
  uint32_t ConnectionCount() EXCLUDES(m_tableLock);
  // Connections accepted whose login has not ended yet.
  uint32_t PendingLogins() const { return m_loginCount.load(); }
  size_t WaitingJobs() { return m_jobs.Waiting(); }
  // Frames dropped because the job queue was full.
  uint64_t DroppedJobs() const { return m_droppedJobs.load(); }

  // Posts one line for the log thread; dropped when the ring is full. May be
  // called with or without the table's lock held.
  void PostLog(const char* format, ...) __attribute__((format(printf, 2, 3))) EXCLUDES(m_ringLock);
  // ILogLineSource: the log thread empties the ring through this.
  bool TakeLine(char* out, size_t out_size) override EXCLUDES(m_ringLock);

 protected:
  // One worker; null skips it. Called by StartServer for each worker.
  virtual std::unique_ptr<CAsynThread> NewWorker() = 0;
  // Checks the first frame of a new connection (on the login thread; keep it
  // short, it holds up other logins while it runs). True registers the
  // connection with res.user and res.role; false closes it. res.reply is
  // sent either way.
  virtual bool DoLogin(const CLoginRequest& req, CLoginResult& res) = 0;

  // The id the next registered connection gets (0 is never given).
  void SetNextWid(uint32_t wid) EXCLUDES(m_tableLock);

 private:
  friend class CAsynThread;

  struct ThreadCtl {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread thread;
  };
  struct PendingLogin {
    int socket = -1;
    char peer[16] = {0};
    uint16_t port = 0;
    int64_t deadline = 0;  // SteadyMs
    CFrameCutter cutter;
  };

  bool StartThread(ThreadCtl& ctl, void (CAsynTcpServer::*body)());
  bool OpenListener(uint16_t port, char* errText);
  void AcceptThread() EXCLUDES(m_tableLock, m_loginLock);
  void LoginThread() EXCLUDES(m_tableLock, m_loginLock);
  void RecvThread() EXCLUDES(m_tableLock);

  // Login thread: the first frame is in (or its header when too long).
  void FinishLogin(std::unique_ptr<PendingLogin> login, const uint8_t* frame, uint32_t length)
      EXCLUDES(m_tableLock, m_loginLock);
  // Registers a logged-in socket; null when the table is full.
  std::shared_ptr<CAsynConnect> Register(PendingLogin& login, const CLoginResult& res) EXCLUDES(m_tableLock);
  void QueueJob(const std::shared_ptr<CAsynConnect>& conn, std::vector<uint8_t>&& frame);
  bool SendTo(const std::shared_ptr<CAsynConnect>& conn, const void* data, size_t length);
  enum class RemoveCause { kReceive, kSend, kClose };
  // Takes the connection out of the table (when still there) and logs it,
  // ends any reply being sent to it and drops its waiting jobs.
  void Remove(const std::shared_ptr<CAsynConnect>& conn, RemoveCause cause) EXCLUDES(m_tableLock);
  std::shared_ptr<CAsynConnect> FindLocked(uint32_t wid) REQUIRES(m_tableLock);
  void PostLineV(const char* format, va_list args) EXCLUDES(m_ringLock);

  Options m_opt;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopping{false};  // aborts replies stalled at stop

  // Connection table: bucket = WID modulo kBuckets, newest first in a chain.
  QEL::CMutex m_tableLock ACQUIRED_BEFORE(m_ringLock);
  std::array<std::vector<std::shared_ptr<CAsynConnect>>, kBuckets> m_table GUARDED_BY(m_tableLock);
  uint32_t m_count GUARDED_BY(m_tableLock) = 0;
  uint32_t m_nextWid GUARDED_BY(m_tableLock) = 1;
  // Changes (under m_tableLock) whenever the table does; the receive thread
  // reads it without the lock and takes the lock only to follow a change.
  std::atomic<uint64_t> m_tableGen{0};

  // Message ring for the log thread.
  QEL::CMutex m_ringLock;
  char m_ring[kRingLines][kRingLineSize] GUARDED_BY(m_ringLock);
  size_t m_ringRead GUARDED_BY(m_ringLock) = 0;
  size_t m_ringWrite GUARDED_BY(m_ringLock) = 0;

  CJobQueue m_jobs;
  std::atomic<uint64_t> m_droppedJobs{0};

  uint16_t m_port = 0;
  int m_startErrno = 0;
  int m_listenSocket = -1;

  // Connections accepted but not yet through their login.
  QEL::CMutex m_loginLock;
  std::vector<std::unique_ptr<PendingLogin>> m_loginIncoming GUARDED_BY(m_loginLock);
  std::atomic<uint32_t> m_loginCount{0};  // accepted and not yet registered or closed

  ThreadCtl m_accept;
  ThreadCtl m_login;
  ThreadCtl m_recv;
  CWakePipe m_acceptWake;
  CWakePipe m_loginWake;
  CWakePipe m_recvWake;

  std::vector<std::unique_ptr<CAsynThread>> m_workers;
};
