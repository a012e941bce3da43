// CQelClient: one connection of the client library to the database server
// (one per handle of QX_Create): connect and log in, number requests, send
// them (packing the large batch ones), wait for the matching reply and
// inflate it, and close the link on any failure of the socket.
//
// Every export runs one cycle through Request():
//   CFrameBuf& p = client.BeginPayload();  ... fill p ...
//   QelReply r;
//   int rc = client.Request(GRP_DATA, CMD_READREAL, r);
//   if (rc != RC_OK) return rc;            // 31 link lost, 1 not sent/no reply, 254 damaged reply
//   check r.length, r.status, r.Payload(), r.More() ...
//
// An object is used by one thread at a time; it starts no thread and takes
// no lock. Different objects are independent.
#pragma once

#include <cstdint>
#include <vector>

#include "clientlib/frame_buf.h"
#include "clientlib/soe_rst.h"
#include "common/frame_header.h"
#include "common/net/frame_cutter.h"
#include "common/net/lzo_codec.h"
#include "common/result_codes.h"

// The reply to one request. The pointers stay valid until the next request
// on the same object.
struct QelReply {
  const uint8_t* frame = nullptr;  // the whole reply frame (inflated when it came packed), header included
  int length = 0;                  // its length; 0 when no reply was taken
  uint8_t status = 0;              // header byte 11: the server's ResultCode
  uint8_t flags = 0;               // header byte 10 of the (inner) frame
  bool sent = false;               // the request went out completely

  bool More() const { return (flags & kFrameFlagMore) != 0; }
  const uint8_t* Payload() const { return length > static_cast<int>(kFrameHeaderSize) ? frame + kFrameHeaderSize : nullptr; }
  int PayloadLength() const { return length > static_cast<int>(kFrameHeaderSize) ? length - static_cast<int>(kFrameHeaderSize) : 0; }
};

class CQelClient {
 public:
  // Waits of the request cycle. Defaults are the library's; tests shorten them.
  struct Timeouts {
    int send_wait_ms = 5;        // the socket must become writable this soon, or nothing is sent
    int send_finish_ms = 20000;  // a frame once begun must be out within this, or the link is closed
    int reply_ms = 20000;        // from the send until the matching reply is complete
  };

  static constexpr int kDefaultConnectSeconds = 5;  // what QX_Connect passes
  // Larger than a typical packed reply page, so a reply arrives in few reads.
  static constexpr int kRecvArea = 65536;
  // A blocking receive waits at most this long before the deadline is looked at.
  static constexpr int kRecvSliceMs = 100;
  static constexpr int kPackAbove = 4096;          // batch frames longer than this go packed
  static constexpr int kPayloadKeep = 131072;
  static constexpr uint8_t kErrorReplyGroup = 255; // server refusals that name no command (sub 0)
  static constexpr uint16_t kInitialPort = 11084;

  // WaitReply results besides a length.
  static constexpr int kWaitTimeout = 0;
  static constexpr int kWaitLinkLost = -1;
  static constexpr int kWaitBadFrame = -2;  // the matching reply was packed and did not inflate to a sound frame

  CQelClient();
  ~CQelClient();
  CQelClient(const CQelClient&) = delete;
  CQelClient& operator=(const CQelClient&) = delete;

  // Connects to a dotted-decimal IPv4 address and logs in. RC_OK at once,
  // without traffic, when already connected over a usable link (LinkUsable);
  // a link that is not is closed first and a new one made. RC_FAIL: bad address or port, no socket, refused or
  // no connection within timeout_s, login not answered in time; otherwise
  // the login's result (31, 32, 33, 34, 40). The object stays not connected
  // on any failure. After RC_FAIL for a link that was not made or a login
  // not answered, errno says why (ECONNREFUSED, ETIMEDOUT, ...).
  int Connect(const char* address, uint16_t port, const char* user, const char* password,
              int timeout_s = kDefaultConnectSeconds);
  // Closes the socket; the buffers stay. Bytes of the old stream are forgotten.
  void Close();
  bool IsLogged() const { return m_socket >= 0 && m_logged; }
  // Whether the open link can still be trusted, found without traffic: the
  // peer has not closed or reset it, and the last request sent on it got
  // its reply in time (a heartbeat past its time fails this).
  bool LinkUsable() const;

  // The next request id: 1, 2, ..., 63, 0, 1, ...
  uint8_t NextSeq();

  // Sends the whole block. -1: no socket or a socket error (the caller
  // closes the link), or a frame begun could not be finished within
  // send_finish_ms; 0: not writable within wait_ms, nothing sent; otherwise
  // length.
  int SendData(const void* data, int length, int wait_ms);
  // One receive of at most size bytes. -1: no socket, error or peer closed;
  // 0: nothing readable within wait_ms; otherwise the bytes read.
  int RecvData(void* area, int size, int wait_ms);
  // Waits until a frame of (group, sub, request id) is complete, at most
  // timeout_ms in all, and leaves it in `reply`, or, when it came packed,
  // inflated in the compressor's area; ReplyFrame() tells where. Other
  // frames are dropped. Returns the reply's length, kWaitTimeout,
  // kWaitLinkLost (link closed) or kWaitBadFrame.
  int WaitReply(uint8_t group, uint8_t sub, int timeout_ms, CFrameBuf& reply, uint8_t request_id);
  // The frame the last successful WaitReply took; valid until the next
  // request on this object.
  const uint8_t* ReplyFrame() const { return m_replyAt; }

  // Empties the payload buffer (keeping its storage up to kPayloadKeep) and
  // hands it out for a request's payload.
  CFrameBuf& BeginPayload();
  CFrameBuf& Payload() { return m_payload; }

  // One request/reply cycle: frame (packed for the batch commands above
  // kPackAbove bytes), send, wait for the reply of group + 112.
  //   RC_OK            a reply arrived: see reply.length, status, More()
  //   RC_NOT_CONNECTED not connected, or the link failed (now closed)
  //   RC_FAIL          not sent (not writable in time, frame too large, packing
  //                    failed: reply.sent false) or no reply in time (sent true)
  //   RC_BAD_FRAME     the reply came packed and did not inflate soundly
  int Request(uint8_t group, uint8_t sub, const void* payload, int size, QelReply& reply);
  // The same with the payload buffer's content.
  int Request(uint8_t group, uint8_t sub, QelReply& reply);

  // The commands whose requests are packed above kPackAbove bytes.
  static bool IsPackedCommand(uint8_t group, uint8_t sub);
  // Packing of requests can be switched off (the server takes both forms).
  void SetPackRequests(bool on) { m_packRequests = on; }
  bool PackRequests() const { return m_packRequests; }

  Timeouts& Times() { return m_times; }
  const char* Address() const { return m_address; }
  uint16_t Port() const { return m_port; }
  int Socket() const { return m_socket; }
  // The SOE record sets of this handle (index = the set's handle).
  SoeRecordSet* SoeSets() { return m_soeSets; }

 private:
  int Login(const char* user, const char* password);
  // Takes the matched frame as the reply: a plain one is copied into
  // `reply`, a packed one is inflated into the compressor's area and left
  // there (a page of 10000 samples is not copied once more). Sets
  // m_replyAt; the reply's length, or -1 when it was packed and did not
  // inflate into a sound frame of the same command.
  int TakeReply(const uint8_t* frame, int length, CFrameBuf& reply);
  // Empties m_frame once a cut frame has been dealt with.
  void ReleaseFrame();

  char m_address[32];
  uint16_t m_port = kInitialPort;
  uint8_t m_seq = 0;
  int m_socket = -1;
  CFrameBuf m_request{131072};
  CFrameCutter m_cutter;
  std::vector<uint8_t> m_frame;  // the frame just cut from the stream
  CFrameBuf m_reply{65536};
  uint8_t m_recv[kRecvArea];
  CFrameBuf m_payload{65536};
  CLzoBuf m_lzo;
  CFrameBuf m_packed{131072};
  const uint8_t* m_replyAt = nullptr;  // the taken reply: in m_reply or in m_lzo's area
  bool m_logged = false;
  bool m_unanswered = false;  // the last request sent got no reply in time
  bool m_packRequests = true;
  Timeouts m_times;
  SoeRecordSet m_soeSets[kSoeRecordSets] = {};
};
