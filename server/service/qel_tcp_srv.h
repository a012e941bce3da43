// CQelTcpSrv, the database protocol service on the TCP server frame, and
// CQelSvrThread, its worker. The frame (CAsynTcpServer) cuts the streams
// into frames and hands each connection's first frame to DoLogin; the worker
// inflates a compressed request, checks the caller's right and the command's
// length rule, runs the command's handler (cmd_table.h), compresses a large
// reply and sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/frame_header.h"
#include "common/login_frame.h"
#include "common/net/tcp_server.h"
#include "server/service/cmd_table.h"
#include "server/service/his_read_ahead.h"
#include "server/service/reply_builder.h"

class CSrv_Main;

// What the service asks of the account table. Both run with the table's own
// lock; neither is called with a lock of the TCP server held.
class IQelAccounts {
 public:
  virtual ~IQelAccounts() = default;
  // RC_OK with the role name (NUL-terminated, 16 bytes) or RC_NO_USER,
  // RC_BAD_PASSWORD, RC_USER_FROZEN, RC_NO_ROLE.
  virtual uint8_t Login(const char* user, const uint8_t* digest, char* roleOut) = 0;
  // Rights of the role now; 0 when there is no such role.
  virtual uint32_t GetRights(const char* role) = 0;
  // Whether the digest is that of the initial administrator password every
  // new database starts with (publicly known, so accepted from loopback
  // peers only).
  virtual bool IsInitialDigest(const uint8_t* digest) = 0;
};

// Adapts any table with Login(user, digest, role) and GetRights(role).
template <class T>
class CQelAccountsOf final : public IQelAccounts {
 public:
  explicit CQelAccountsOf(T& table) : m_table(table) {}
  uint8_t Login(const char* user, const uint8_t* digest, char* roleOut) override {
    return static_cast<uint8_t>(m_table.Login(user, digest, roleOut));
  }
  uint32_t GetRights(const char* role) override { return static_cast<uint32_t>(m_table.GetRights(role)); }
  bool IsInitialDigest(const uint8_t* digest) override { return T::IsInitialDigest(digest); }

 private:
  T& m_table;
};

class CQelTcpSrv;

class CQelSvrThread : public CAsynThread {
 public:
  // Replies longer than this go out compressed when the compressor's worst
  // case fits the compression buffer.
  static constexpr uint32_t kCompressAbove = 4096;
  // Compression buffer: requests inflate into it (at most this much) and
  // large replies are compressed into it.
  static constexpr uint32_t kLzoBufSize = 524288;

  explicit CQelSvrThread(CQelTcpSrv* tcp);
  ~CQelSvrThread() override;

  // One frame from the queue: inflate, dispatch, reply. Always 0.
  int DoOneJob(CJobItem* job) override;
  // True when the connection's role holds every bit of `right`; otherwise
  // the RC_NO_RIGHT reply is already in the reply buffer.
  bool CheckRight(uint32_t wid, uint32_t right, uint8_t group, uint8_t sub, uint8_t requestId);

 private:
  // Grants or refuses like CheckRight and fills ctx's rights, user and role.
  // conn: the connection of that WID when the caller holds it (null: look
  // it up).
  bool CheckRightInto(uint32_t wid, const CAsynConnect* conn, uint32_t right, uint8_t group, uint8_t sub,
                      uint8_t requestId, CmdContext* ctx);
  // Inflates a compressed request into m_lzoBuf. False when it does not
  // inflate within the buffer or the inner frame's header is not sound.
  bool Inflate(const uint8_t* frame, uint32_t len, uint32_t* outLen);
  void Dispatch(const CJobItem& job, const uint8_t* frame, uint32_t len, uint8_t requestId);
  // The frame to send for the reply buffer: the reply itself, or its
  // compressed wrapping.
  const ReplyBuilder& Outgoing(uint8_t requestId);
  // Prepares the history page m_plan names (his_read_ahead.h) and hands it
  // to the read-ahead table; run once the reply that planned it is out.
  void RunReadAhead();

  CQelTcpSrv* m_tcp;
  ReplyBuilder m_reply;  // filled by the handlers
  ReplyBuilder m_wrap;   // compressed wrapping of a large reply
  CmdScratch m_scratch;
  std::unique_ptr<uint8_t[]> m_lzoBuf;   // kLzoBufSize
  std::unique_ptr<uint64_t[]> m_lzoWork; // LZO1X-1 work memory, aligned
  bool m_lzoReady = false;
  HisReadAheadPlan m_plan;  // set by a handler, run after its reply
};

class CQelTcpSrv : public CAsynTcpServer {
 public:
  static constexpr uint32_t kConnectionLimit = 512;
  static constexpr int kWorkers = 10;

  // port: the listening port Start uses unless a test forced another.
  explicit CQelTcpSrv(uint16_t port, CSrv_Main* srv = nullptr);
  ~CQelTcpSrv() override;

  void SetMain(CSrv_Main* srv) { m_srv = srv; }
  CSrv_Main* Main() const { return m_srv; }
  void SetAccounts(IQelAccounts* accounts) { m_accounts = accounts; }
  IQelAccounts* Accounts() const { return m_accounts; }
  void SetPort(uint16_t port) { m_svcPort = port; }
  // IPv4 address in host order to listen on; 0 = every local address.
  void SetBindAddress(uint32_t address) { m_bindAddress = address; }
  uint16_t Port() const { return m_svcPort; }

  // Listens on all local addresses at Port() (or where a test forced it)
  // with the service's options; errText as StartServer.
  bool Start(char* errText);
  void Stop() { StopServer(); }

  // Test seam: listen on this IPv4 address (host byte order) and port
  // instead; port 0 lets the system choose (ListenPort() tells which).
  void ForceListen(uint32_t address, uint16_t port);

  // History pages prepared ahead for the workers (his_read_ahead.h).
  CHisReadAhead& ReadAhead() { return m_readAhead; }

 protected:
  std::unique_ptr<CAsynThread> NewWorker() override;
  // Checks the login frame against the accounts and logs the outcome: every
  // refusal with the peer, the user and the result code, every acceptance
  // with the peer, the user and the role (never a digest). A login with the
  // initial administrator password from a peer outside the loopback range
  // is refused with RC_NO_RIGHT.
  bool DoLogin(const CLoginRequest& req, CLoginResult& res) override;

 private:
  CSrv_Main* m_srv;
  IQelAccounts* m_accounts = nullptr;
  uint16_t m_svcPort;
  uint32_t m_bindAddress = 0;
  bool m_forced = false;
  uint32_t m_forcedAddress = 0;
  uint16_t m_forcedPort = 0;
  CHisReadAhead m_readAhead;
};
