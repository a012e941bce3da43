// CQelClient against a scripted loopback server: login, the request cycle,
// slow, late, damaged and missing replies, refused connections, link loss
// and request packing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientlib/client_cmds.h"
#include "clientlib/qel_client.h"
#include "clientlib/tests/stub_server.h"
#include "common/safe_lock.h"

namespace client_stub_test {
namespace {

using stub::Bytes;
using stub::Conn;
using stub::IdOf;
using stub::MakeFrame;
using stub::Server;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Start 3 gives 3, 16, 29 and so on modulo 256. As 13 is odd, the bytes repeat only after 256
// places, so a lost, doubled or shifted piece shows up in a comparison.
Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 13);
  return b;
}

// Skips the 16-byte header; the frame must be at least that long.
Bytes PayloadOf(const Bytes& f) { return Bytes(f.begin() + 16, f.end()); }
Bytes ReplyPayload(const QelReply& r) {
  return r.PayloadLength() > 0 ? Bytes(r.Payload(), r.Payload() + r.PayloadLength()) : Bytes{};
}

Bytes LzoPack(const Bytes& in) {
  // Room for LZO's worst case, in which data that does not compress grows a little. The work
  // memory is made of 64-bit words to give it the alignment LZO needs.
  Bytes out(in.size() + in.size() / 16 + 64 + 3);
  std::vector<uint64_t> work((LZO1X_1_MEM_COMPRESS + 7) / 8);
  lzo_uint len = out.size();
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &len, work.data()), LZO_E_OK);
  out.resize(len);
  return out;
}

// Gives an empty result when the data does not unpack, so the caller's comparison fails instead of
// the helper. The output has room for 4 MiB, the largest frame these tests send.
Bytes LzoUnpack(const Bytes& in) {
  Bytes out(4194304);
  lzo_uint len = out.size();
  if (lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len, nullptr) != LZO_E_OK) return {};
  out.resize(len);
  return out;
}

// Answers every request of a connection with a header-only reply of status 0.
void EchoStatusZero(Conn& c) {
  // A reply's group is the request's plus 112, as login group 8 is answered by 120. The loop ends
  // when the client closes or sends nothing for three seconds.
  Bytes f;
  while (c.ReadFrame(f, 3000)) c.Send(MakeFrame(static_cast<uint8_t>(f[8] + 112), f[9], 0, 0, IdOf(f), {}));
}

// A client with short waits, so a failing case costs well under a second.
struct Client : CQelClient {
  Client() {
    Times().reply_ms = 3000;
    Times().send_finish_ms = 3000;
  }
  int ConnectTo(const Server& s, const char* user = "op", const char* pw = "abc") {
    return Connect("127.0.0.1", s.Port(), user, pw, 2);
  }
};

TEST(ClientLogin, SendsTheLoginFrameAndTakesTheRequestCycle) {
  Bytes login, request;
  Server s({[&](Conn& c) {
    login = c.AnswerLogin(0);
    Bytes f;
    if (!c.ReadFrame(f)) return;
    request = f;
    c.Send(MakeFrame(128, 0x84, 0, 48, IdOf(f), {}));
    c.WaitClosed(3000);
  }});
  Client client;
  // The port travels as a signed 16-bit value through the exports; one above
  // 32767 must survive the round trip.
  const short as_short = static_cast<short>(s.Port());
  ASSERT_EQ(client.Connect("127.0.0.1", static_cast<uint16_t>(as_short), "op", "abc"), RC_OK);
  EXPECT_TRUE(client.IsLogged());
  EXPECT_EQ(client.Port(), s.Port());
  // Connected: another connect is answered at once, whatever its arguments.
  EXPECT_EQ(client.Connect(nullptr, 0, nullptr, nullptr), RC_OK);

  QelReply reply;
  // Request's own result tells only that a matching reply came. The server's verdict, here 48, is
  // in reply.status and does not make the call fail.
  ASSERT_EQ(client.Request(GRP_TAG, CMD_TAGDEL, "T1", 3, reply), RC_OK);
  EXPECT_TRUE(reply.sent);
  EXPECT_EQ(reply.length, 16);
  EXPECT_EQ(reply.status, 48);
  EXPECT_FALSE(reply.More());
  client.Close();
  EXPECT_FALSE(client.IsLogged());
  // The handler fills login and request on the server's side, so they are looked at only after
  // Finish.
  s.Finish();

  // Login frame: header (length 56, group 8, sub 'W', id 1), "op" padded to
  // 16 bytes, MD5("abc"), 1024 twice.
  const Bytes golden = {0x5A, 0x90, 0xEC, 0xA7, 0x38, 0x00, 0x00, 0x00, 0x08, 0x57, 0x04, 0x00, 0x9A, 0x1A,
                        0x96, 0x47, 'o',  'p',  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,    0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96,
                        0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
  // Byte 10 is 0x04: id 1 sits above two flag bits, which leaves six bits for the id. The length
  // 0x38 is 16 header bytes, 16 for the name, 16 for the digest and two 4-byte numbers.
  EXPECT_EQ(login, golden);
  // 16 header bytes and the three bytes of "T1" with its NUL. The id is 2 because the login took
  // 1.
  ASSERT_EQ(request.size(), 19u);
  EXPECT_EQ(request[8], GRP_TAG);
  EXPECT_EQ(request[9], CMD_TAGDEL);
  EXPECT_EQ(IdOf(request), 2);
  EXPECT_EQ(request[11], 0);
  EXPECT_EQ(memcmp(request.data() + 16, "T1", 3), 0);
  EXPECT_EQ(s.Accepted(), 1);
}

TEST(ClientLogin, UserNameIsCutToFifteenCharacters) {
  Bytes login;
  Server s({[&](Conn& c) { login = c.AnswerLogin(0); c.WaitClosed(3000); }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s, "abcdefghijklmnopqrst", "abc"), RC_OK);
  client.Close();
  s.Finish();
  ASSERT_EQ(login.size(), 56u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(login.data() + 16)), "abcdefghijklmno");
  // The name field starts at byte 16 and is 16 bytes wide, so byte 31 is its last and must stay
  // NUL however long the name was.
  EXPECT_EQ(login[31], 0);
}

TEST(ClientLogin, RefusedOrUnansweredLoginLeavesTheObjectClosed) {
  struct Case {
    const char* name;
    int answer;  // login status to send, -1 none, -2 a reply of the wrong length
    int expected;
  } const cases[] = {
      {"no such user", RC_NO_USER, RC_NO_USER},
      {"bad password", RC_BAD_PASSWORD, RC_BAD_PASSWORD},
      {"frozen", RC_USER_FROZEN, RC_USER_FROZEN},
      {"no answer", -1, RC_FAIL},
      {"short answer", -2, RC_FAIL},
  };
  for (const auto& c : cases) {
    std::atomic<bool> closed{false};
    Server s({[&](Conn& conn) {
      Bytes f;
      if (!conn.ReadFrame(f)) return;
      // A proper login answer carries four payload bytes. The -2 row sends status 0 without them,
      // which must not pass for a successful login.
      if (c.answer >= 0) conn.Send(MakeFrame(120, 87, 0, static_cast<uint8_t>(c.answer), IdOf(f), {3, 0, 0, 0}));
      if (c.answer == -2) conn.Send(MakeFrame(120, 87, 0, 0, IdOf(f), {}));
      closed = conn.WaitClosed(3000);
    }});
    Client client;
    // Only the row without an answer waits this long; the short limit keeps it quick.
    client.Times().reply_ms = 300;
    EXPECT_EQ(client.ConnectTo(s), c.expected) << c.name;
    EXPECT_FALSE(client.IsLogged()) << c.name;
    EXPECT_EQ(client.Socket(), -1) << c.name;
    s.Finish();
    EXPECT_TRUE(closed) << c.name << ": the client must close the socket";
  }
}

TEST(ClientConnect, BadArgumentsAndRefusedConnectionsFail) {
  struct Case {
    const char* address;
    uint16_t port;
    const char* user;
    const char* password;
  } const cases[] = {
      {"0.0.0.0", 16088, "op", "pw"},   {"", 16088, "op", "pw"},           {"127.0.0.1", 0, "op", "pw"},
      {"localhost", 16088, "op", "pw"}, {"127.0.0.1.5", 16088, "op", "pw"}, {nullptr, 16088, "op", "pw"},
      {"127.0.0.1", 16088, nullptr, "pw"}, {"127.0.0.1", 16088, "op", nullptr},
  };
  for (const auto& c : cases) {
    // No server runs for these rows. Null address, user and password are among them, so Connect
    // has to check its pointers before it uses them, and the object must stay logged out.
    CQelClient client;
    EXPECT_EQ(client.Connect(c.address, c.port, c.user, c.password), RC_FAIL) << (c.address ? c.address : "null");
    EXPECT_FALSE(client.IsLogged());
  }

  // A port with a bound socket that does not listen refuses the connection:
  // that is a failed connect, not a login failure.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket stays
  // open until the end of the test so that no other program can take the port and accept the
  // connection.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t sl = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  CQelClient client;
  EXPECT_EQ(client.Connect("127.0.0.1", ntohs(sa.sin_port), "op", "pw"), RC_FAIL);
  EXPECT_FALSE(client.IsLogged());
  EXPECT_EQ(client.Socket(), -1);
  close(fd);
}

// The client's own view of its socket: true once the peer's close or reset
// has arrived (waits up to 2 s for it).
bool PeerEndArrived(int fd) {
  pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
  // POLLHUP and POLLERR are reported without being asked for; POLLRDHUP must be requested. Nothing
  // is read from the socket, so the client still has to find the end of the link by itself.
  return poll(&p, 1, 2000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Connect on an object that is connected already: a link the server still
// serves is kept, without traffic; one the server closed or reset, or on
// which a request went unanswered (a server that died without closing),
// is replaced by a new link, over which the next request goes.
TEST(ClientConnect, ConnectReplacesADeadOrUnansweredLink) {
  enum class Peer { kServing, kClosed, kReset, kSilent };
  struct Case {
    const char* what;
    Peer peer;
    // Also the expected state before the second Connect: 1 means the first link is still usable
    // and is kept, 2 that it must be replaced.
    int links;  // connections the server saw in all
  } const kCases[] = {
      {"serving", Peer::kServing, 1},
      {"closed", Peer::kClosed, 2},
      {"reset", Peer::kReset, 2},
      {"silent", Peer::kSilent, 2},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    std::atomic<bool> first_done{false};
    int held = -1;  // the silent peer's socket, kept open after its handler
    Server s({
        [&](Conn& c) {
          switch (k.peer) {
            case Peer::kServing:
              c.AnswerLogin(0);
              EchoStatusZero(c);
              break;
            case Peer::kClosed:
              c.AnswerLogin(0);
              c.Close();
              break;
            case Peer::kReset: {
              c.AnswerLogin(0);
              // Lingering with a time of zero makes close send a reset instead of an orderly end.
              const linger hard{1, 0};
              setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
              c.Close();
              break;
            }
            case Peer::kSilent: {
              c.AnswerLogin(0);
              Bytes f;
              c.ReadFrame(f);
              // The second descriptor keeps the connection open after the handler's own is closed,
              // so the client sees neither an end nor a reset, only silence.
              held = dup(c.Fd());
              break;
            }
          }
          // Set last, after the peer has acted and held has its value, because the test's thread
          // waits for this flag before it goes on.
          first_done = true;
        },
        [&](Conn& c) {
          c.AnswerLogin(0);
          EchoStatusZero(c);
        },
    });
    Client client;
    ASSERT_EQ(client.ConnectTo(s), RC_OK);
    QelReply reply;
    if (k.peer == Peer::kServing) {
      ASSERT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_OK);
    } else if (k.peer == Peer::kSilent) {
      client.Times().reply_ms = 300;
      EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_FAIL);
      EXPECT_TRUE(reply.sent);
      EXPECT_TRUE(client.IsLogged()) << "a time-out keeps the connection";
      client.Times().reply_ms = 3000;
      while (!first_done) SleepMs(5);
    } else {
      while (!first_done) SleepMs(5);
      ASSERT_TRUE(PeerEndArrived(client.Socket()));
      EXPECT_TRUE(client.IsLogged()) << "nothing was asked since";
    }
    // IsLogged is true for all four peers at this point; LinkUsable is what tells the serving one
    // from the rest.
    EXPECT_EQ(client.LinkUsable(), k.links == 1);

    ASSERT_EQ(client.ConnectTo(s), RC_OK);
    EXPECT_TRUE(client.IsLogged());
    // Proves that the link now in place really carries requests, whether it was kept or made anew.
    ASSERT_EQ(client.Request(GRP_TAG, CMD_TAGDEL, "T", 2, reply), RC_OK);
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(client.LinkUsable());
    EXPECT_EQ(s.Accepted(), k.links);
    client.Close();
    s.Finish();
    if (held >= 0) close(held);
  }
}

TEST(ClientReply, ReplySplitWithGapsIsAssembled) {
  const Bytes payload = Pattern(5000, 3);
  Server s({[&](Conn& c) {
    c.AnswerLogin(0);
    Bytes f;
    if (!c.ReadFrame(f)) return;
    Bytes r = MakeFrame(144, f[9], 0, 0, IdOf(f), payload);
    c.Send(Bytes{0x11, 0x22, 0x33});  // stray bytes first
    SleepMs(100);
    // The cuts fall at awkward places: 5 bytes end inside the header, 11 more complete its 16,
    // then come 2000 payload bytes and at last the other 3000. The client must keep what it has
    // across each gap and drop the three stray bytes in front.
    c.Send(r.data(), 5);
    SleepMs(150);
    c.Send(r.data() + 5, 11);
    SleepMs(150);
    c.Send(r.data() + 16, 2000);
    SleepMs(150);
    c.Send(r.data() + 2016, r.size() - 2016);
    c.WaitClosed(3000);
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  QelReply reply;
  ASSERT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_OK);
  EXPECT_EQ(reply.length, 5016);
  EXPECT_EQ(ReplyPayload(reply), payload);
  client.Close();
}

TEST(ClientReply, OneDeadlineCoversTheWholeReplyAndTheLateRestIsDropped) {
  std::atomic<int> second_id{-1};
  Server s({[&](Conn& c) {
    c.AnswerLogin(0);
    Bytes f;
    if (!c.ReadFrame(f)) return;
    // Pieces every 150 ms: each gap is short, the whole takes about 900 ms.
    Bytes r = MakeFrame(144, f[9], 0, 0, IdOf(f), Pattern(600, 1));
    // The frame of 616 bytes goes out in seven pieces, the last of 16 bytes, at about 0, 150, 300
    // and so on to 900 ms. The client's limit of 400 ms runs out after the third, although no
    // single gap comes near it.
    for (size_t at = 0; at < r.size(); at += 100) {
      c.Send(r.data() + at, std::min<size_t>(100, r.size() - at));
      SleepMs(150);
    }
    if (!c.ReadFrame(f)) return;
    second_id = IdOf(f);
    c.Send(MakeFrame(144, f[9], 0, 7, IdOf(f), {'o', 'k'}));
    c.WaitClosed(3000);
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  client.Times().reply_ms = 400;
  QelReply reply;
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_FAIL);
  EXPECT_TRUE(reply.sent);
  // A reply cut off by the deadline shows nothing of the part that did arrive.
  EXPECT_EQ(reply.length, 0);
  EXPECT_TRUE(client.IsLogged()) << "a time-out keeps the connection";

  // The server reads the second request only after its last piece of the first reply, so this wait
  // has to cover the rest of the old frame as well.
  client.Times().reply_ms = 5000;
  ASSERT_EQ(client.Request(GRP_DATA, CMD_READHIS, "y", 1, reply), RC_OK);
  EXPECT_EQ(reply.status, 7);
  EXPECT_EQ(ReplyPayload(reply), (Bytes{'o', 'k'}));
  // Login took id 1 and the timed-out request 2. An id is not used again after a time-out; that is
  // how the late reply is told from the new one.
  EXPECT_EQ(second_id, 3);
  client.Close();
}

TEST(ClientReply, LateAndForeignRepliesAreSkipped) {
  Server s({[&](Conn& c) {
    c.AnswerLogin(0);
    Bytes f;
    if (!c.ReadFrame(f)) return;
    const uint8_t id = IdOf(f);
    // All five frames go out in one send, so the client has to pick its reply from a buffer that
    // holds several. A reply counts only if id, command and group all match.
    Bytes burst;
    for (const Bytes& r : {MakeFrame(144, f[9], 0, 0, static_cast<uint8_t>(id - 1), {'o', 'l', 'd'}),  // earlier request
                           MakeFrame(144, 0x91, 0, 0, id, {'s', 'u', 'b'}),                          // other command
                           MakeFrame(128, f[9], 0, 0, id, {'g', 'r', 'p'}),                          // other group
                           MakeFrame(144, f[9], 0, 0, id, {'n', 'e', 'w'}),
                           MakeFrame(144, f[9], 0, 0, id, {'d', 'u', 'p'})}) {
      burst.insert(burst.end(), r.begin(), r.end());
    }
    c.Send(burst);
    if (!c.ReadFrame(f)) return;
    c.Send(MakeFrame(144, f[9], 0, 0, IdOf(f), {'n', 'x', 't'}));
    c.WaitClosed(3000);
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  QelReply reply;
  ASSERT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_OK);
  EXPECT_EQ(ReplyPayload(reply), (Bytes{'n', 'e', 'w'}));
  // The duplicate left behind carries the old id and is dropped next time.
  ASSERT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_OK);
  EXPECT_EQ(ReplyPayload(reply), (Bytes{'n', 'x', 't'}));
  client.Close();
}

TEST(ClientReply, RefusalWithoutCommandButWithOurIdIsTheReply) {
  Server s({[&](Conn& c) {
    c.AnswerLogin(0);
    Bytes f;
    if (!c.ReadFrame(f)) return;
    // Group 255 with command 0 matches no request, so the id alone decides whose refusal it is.
    // The frame with the next id comes first and must be passed over.
    c.Send(MakeFrame(255, 0, 0, RC_NO_COMMAND, static_cast<uint8_t>(IdOf(f) + 1), {}));  // not ours
    c.Send(MakeFrame(255, 0, 0, RC_BAD_FRAME, IdOf(f), {}));
    c.WaitClosed(3000);
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  QelReply reply;
  ASSERT_EQ(client.Request(GRP_DATA, CMD_WRITEREAL, Pattern(104, 1).data(), 104, reply), RC_OK);
  EXPECT_EQ(reply.length, 16);
  EXPECT_EQ(reply.status, RC_BAD_FRAME);
  client.Close();
}

// The whole inner frame, header included, is packed and sent as the payload of an outer frame. The
// client has to unpack it and check the inner header before it hands anything on.
TEST(ClientReply, PackedRepliesInflateOrAnswerBadFrame) {
  const Bytes big = Pattern(10000, 4);
  struct Case {
    const char* name;
    int kind;
    int expected;
  } const cases[] = {
      {"sound packed reply with the more-data bit", 0, RC_OK},
      {"payload that does not inflate", 1, RC_BAD_FRAME},
      {"inner length differs from what inflated", 2, RC_BAD_FRAME},
      {"inner frame of another command", 3, RC_BAD_FRAME},
      {"inner header with a broken CRC", 4, RC_BAD_FRAME},
  };
  for (const auto& c : cases) {
    Server s({[&](Conn& conn) {
      conn.AnswerLogin(0);
      Bytes f;
      while (conn.ReadFrame(f, 3000)) {
        const uint8_t id = IdOf(f);
        // Heartbeats get a plain reply, so the last request of each row can succeed even where
        // packed replies are spoiled.
        if (f[9] == CMD_HEART) {
          conn.Send(MakeFrame(197, CMD_HEART, 0, 0, id, {}));
          continue;
        }
        Bytes inner = MakeFrame(144, f[9], kFrameFlagMore, 0, id, big);
        Bytes packed;
        if (c.kind == 1) {
          packed = Pattern(300, 9);
        } else {
          // The last argument overrides the length written in the header: 10015 for a frame of
          // 10016 bytes.
          if (c.kind == 2) inner = MakeFrame(144, f[9], kFrameFlagMore, 0, id, big, static_cast<uint32_t>(inner.size() - 1));
          if (c.kind == 3) inner = MakeFrame(144, static_cast<uint8_t>(f[9] + 1), kFrameFlagMore, 0, id, big);
          // Bytes 12 to 15 hold the header's CRC, so flipping one of them spoils the check and
          // leaves the other fields right.
          if (c.kind == 4) inner[12] ^= 0xFF;
          packed = LzoPack(inner);
        }
        conn.Send(MakeFrame(144, f[9], kFrameFlagMore | kFrameFlagCompressed, 0, id, packed));
      }
    }});
    Client client;
    ASSERT_EQ(client.ConnectTo(s), RC_OK) << c.name;
    QelReply reply;
    EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), c.expected) << c.name;
    if (c.expected == RC_OK) {
      // The length reported is that of the inner frame, 16 + 10000, not that of the packed one on
      // the wire.
      EXPECT_EQ(reply.length, 10016) << c.name;
      EXPECT_TRUE(reply.More()) << c.name;
      EXPECT_EQ(ReplyPayload(reply), big) << c.name;
    } else {
      EXPECT_EQ(reply.length, 0) << c.name;
    }
    // The link stays usable.
    EXPECT_TRUE(client.IsLogged()) << c.name;
    EXPECT_EQ(client.Request(GRP_HEART, CMD_HEART, nullptr, 0, reply), RC_OK) << c.name;
    client.Close();
  }
}

TEST(ClientLink, LossDuringACallClosesAndTheObjectReconnects) {
  std::atomic<int> relogin_id{-1};
  // One handler serves each connection in turn: the first two break the link in different ways,
  // the third behaves.
  Server s({
      [&](Conn& c) {  // closes at once on the first request
        c.AnswerLogin(0);
        Bytes f;
        c.ReadFrame(f);
      },
      [&](Conn& c) {  // sends half a reply, then closes
        c.AnswerLogin(0);
        Bytes f;
        if (!c.ReadFrame(f)) return;
        Bytes r = MakeFrame(144, f[9], 0, 0, IdOf(f), Pattern(400, 2));
        // 200 of the frame's 416 bytes, so the header and part of the payload are in the client's
        // buffer when the link ends.
        c.Send(r.data(), 200);
        SleepMs(50);
      },
      [&](Conn& c) {
        Bytes f;
        if (!c.ReadFrame(f)) return;
        relogin_id = IdOf(f);  // before the answer lets the client go on
        c.Send(MakeFrame(120, 87, 0, 0, IdOf(f), {1, 0, 0, 0}));
        EchoStatusZero(c);
      },
  });
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  QelReply reply;
  // A lost link gives RC_NOT_CONNECTED and closes the object, unlike a time-out, which gives
  // RC_FAIL and keeps the connection.
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_NOT_CONNECTED);
  EXPECT_FALSE(client.IsLogged());
  EXPECT_EQ(client.Socket(), -1);
  // Not connected: refused without traffic.
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_NOT_CONNECTED);
  // The refused call also uses up no id; otherwise the third login would carry 6 instead of 5.
  EXPECT_FALSE(reply.sent);

  // Same object, same address: a new link, and half a frame left from it
  // must not spoil the next one.
  ASSERT_EQ(client.Connect("127.0.0.1", s.Port(), "op", "abc"), RC_OK);
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS, "x", 1, reply), RC_NOT_CONNECTED);
  ASSERT_EQ(client.Connect("127.0.0.1", s.Port(), "op", "abc"), RC_OK);
  // Ids go on counting across links: 1 login, 2 request, 3 login, 4 request, 5 login.
  EXPECT_EQ(relogin_id, 5);
  ASSERT_EQ(client.Request(GRP_TAG, CMD_TAGDEL, "T", 2, reply), RC_OK);
  EXPECT_EQ(reply.status, 0);
  client.Close();
}

TEST(ClientRequest, IdsOnTheWireWrapAfterSixtyThree) {
  std::vector<int> ids;
  QEL::CMutex mu;
  Server s({[&](Conn& c) {
    Bytes f = c.AnswerLogin(0);
    {
      QEL::CSafeLock lock(&mu);
      ids.push_back(IdOf(f));
    }
    while (c.ReadFrame(f, 3000)) {
      {
        // The handler runs beside the test's thread, so the list is guarded while it grows.
        QEL::CSafeLock lock(&mu);
        ids.push_back(IdOf(f));
      }
      c.Send(MakeFrame(197, f[9], 0, 0, IdOf(f), {}));
    }
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  QelReply reply;
  for (int i = 0; i < 69; ++i) ASSERT_EQ(client.Request(GRP_HEART, CMD_HEART, nullptr, 0, reply), RC_OK) << i;
  client.Close();
  s.Finish();
  ASSERT_EQ(ids.size(), 70u);
  // With the login there are 70 frames: ids 1 to 63, then 0, then 1 to 6. Zero is an ordinary id
  // after the wrap.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(ids[i], (i + 1) % 64) << "request " << i + 1;
}

// The limit counts the whole frame: 4080 payload bytes and the 16 of the header make 4096 and go
// plain, one byte more goes packed. Size alone is not enough; the command must be one of the batch
// commands and packing must be switched on.
TEST(ClientRequest, BatchFramesAbove4096BytesGoPacked) {
  struct Case {
    const char* name;
    uint8_t sub;
    int payload;
    bool pack_on;
    bool packed;
  } const cases[] = {
      {"4096-byte frame plain", CMD_WRITEREAL, 4080, true, false},
      {"4097-byte frame packed", CMD_WRITEREAL, 4081, true, true},
      {"read batch packed", CMD_READREAL, 208000, true, true},
      {"string batch packed", CMD_READREALVARS, 128 * 1104, true, true},
      {"other command never packed", CMD_READHIS_EX, 40000, true, false},
      {"packing switched off", CMD_WRITEREAL, 20000, false, false},
  };
  std::vector<Bytes> received;
  QEL::CMutex mu;
  Server s({[&](Conn& c) {
    c.AnswerLogin(0);
    Bytes f;
    while (c.ReadFrame(f, 3000)) {
      {
        QEL::CSafeLock lock(&mu);
        // One entry for each request, in order, so that received[i] belongs to cases[i] later on.
        received.push_back(f);
      }
      c.Send(MakeFrame(144, f[9], 0, 0, IdOf(f), {}));
    }
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  std::vector<Bytes> sent_inner;
  for (const auto& c : cases) {
    Bytes payload = Pattern(static_cast<size_t>(c.payload), static_cast<uint8_t>(c.payload));
    // The setting stays on the client until changed, so each row sets it anew.
    client.SetPackRequests(c.pack_on);
    // These payloads are built in the client's own buffer, the way the exports do it, while other
    // tests pass a pointer and a length to Request.
    CFrameBuf& p = client.BeginPayload();
    ASSERT_TRUE(p.Append(payload.data(), c.payload));
    QelReply reply;
    ASSERT_EQ(client.Request(GRP_DATA, c.sub, reply), RC_OK) << c.name;
    sent_inner.push_back(payload);
  }
  client.Close();
  s.Finish();
  ASSERT_EQ(received.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Bytes& f = received[i];
    const uint8_t id = IdOf(f);
    // Group and command must be readable in the outer header too, since only the payload is
    // packed.
    EXPECT_EQ((f[10] & kFrameFlagCompressed) != 0, c.packed) << c.name;
    EXPECT_EQ(f[8], GRP_DATA) << c.name;
    EXPECT_EQ(f[9], c.sub) << c.name;
    Bytes inner = c.packed ? LzoUnpack(PayloadOf(f)) : f;
    // The inner frame is the plain request: header with flags holding only
    // the id, then the payload.
    EXPECT_EQ(inner, MakeFrame(GRP_DATA, c.sub, 0, 0, id, sent_inner[i])) << c.name;
  }
}

TEST(ClientRequest, LargeRequestIsSentWholeToASlowReader) {
  const Bytes payload = Pattern(3 * 1024 * 1024, 5);
  std::atomic<bool> intact{false};
  Server s(
      {[&](Conn& c) {
        c.AnswerLogin(0);
        SleepMs(300);  // the client's send buffer fills meanwhile
        Bytes f;
        if (!c.ReadFrame(f, 5000)) return;
        // The comparison covers header and payload. It is stored before the reply goes out, so the
        // value is settled once Request has returned.
        intact = f == MakeFrame(GRP_DATA, CMD_READHIS_EX, 0, 0, IdOf(f), payload);
        c.Send(MakeFrame(144, f[9], 0, 0, IdOf(f), {}));
        c.WaitClosed(3000);
      }},
      4096);
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  QelReply reply;
  // 3 MiB do not fit the socket buffers while the server sleeps, so the client has to go on
  // sending in parts until the whole frame is out.
  ASSERT_EQ(client.Request(GRP_DATA, CMD_READHIS_EX, payload.data(), static_cast<int>(payload.size()), reply), RC_OK);
  EXPECT_TRUE(intact);
  client.Close();
}

TEST(ClientRequest, FrameThatCannotBeFinishedClosesTheLink) {
  std::atomic<bool> release{false};
  Server s(
      {[&](Conn& c) {
        c.AnswerLogin(0);
        while (!release) SleepMs(10);  // never reads the request
      }},
      4096);
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  client.Times().send_finish_ms = 300;
  // With its header this frame is exactly 4194304 bytes, the largest that is still accepted, so
  // the failure comes from sending and not from the size check.
  const Bytes payload = Pattern(4194304 - 16, 6);
  QelReply reply;
  // Part of the frame is already on the wire and cannot be taken back; a later request would be
  // read as its remainder. Closing the link is therefore the only way out.
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS_EX, payload.data(), static_cast<int>(payload.size()), reply),
            RC_NOT_CONNECTED);
  EXPECT_FALSE(client.IsLogged());
  // Ends the handler's loop, which nothing else does.
  release = true;
}

TEST(ClientRequest, OversizedPayloadIsRefusedBeforeSending) {
  Server s({[&](Conn& c) {
    c.AnswerLogin(0);
    EchoStatusZero(c);
  }});
  Client client;
  ASSERT_EQ(client.ConnectTo(s), RC_OK);
  // 4194289 + 16 is 4194305, one byte above the limit.
  Bytes payload(4194289, 1);
  QelReply reply;
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS_EX, payload.data(), static_cast<int>(payload.size()), reply), RC_FAIL);
  EXPECT_FALSE(reply.sent);
  EXPECT_TRUE(client.IsLogged());
  // A small request succeeds on the same link, which shows that no part of the refused one reached
  // the server.
  EXPECT_EQ(client.Request(GRP_DATA, CMD_READHIS_EX, payload.data(), 10, reply), RC_OK);
  client.Close();
}

}  // namespace
}  // namespace client_stub_test
