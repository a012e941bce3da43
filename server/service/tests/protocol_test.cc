// The database protocol end to end: login, dispatch, rights, length rules,
// compression both ways and hostile input, against a whole server started
// in-process on a loopback port.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.h"
#include "server/service/cmd_table.h"
#include "server/service/qel_tcp_srv.h"
#include "testsupport/raw_client.h"
#include "server/service/tests/srv_fixture.h"

namespace {

using qel_test::Bytes;
using qel_test::Frame;
using qel_test::MakeFrame;
using qel_test::RawClient;
using qel_test::TestServer;
using qel_test::WrapCompressed;

// ---- a test command on a borrowed table entry -----------------------------------
// CMD_TAGDEL (at least 17 bytes, RIGHT_TAGCFG) is borrowed while a test runs:
// payload u32 size, u8 mode. Modes: 0 a compressible reply of `size` payload
// bytes, 1 an incompressible one, 2 like 0 with the more-data bit, 3 the
// request as the handler saw it (u32 frame length, u32 CRC of the frame).
constexpr uint8_t kTestGroup = GRP_TAG;
constexpr uint8_t kTestSub = CMD_TAGDEL;

Bytes Pattern(uint32_t n, bool random) {
  Bytes b(n);
  uint32_t x = 12345;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = random ? static_cast<uint8_t>(x >> 23) : static_cast<uint8_t>(i % 7);
  }
  return b;
}

void TestHandler(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply) {
  const uint32_t size = FrameLoadLe32(frame + 16);
  const uint8_t mode = frame[20];
  ReplyBuilder& payload = ctx.scratch->payload;
  payload.Clear();
  if (mode == 3) {
    uint8_t out[8];
    FrameStoreLe32(out, len);
    FrameStoreLe32(out + 4, Crc32(frame, len));
    payload.Append(out, sizeof(out));
  } else {
    Bytes b = Pattern(size, mode == 1);
    if (!payload.Append(b.data(), size)) {
      CmdReply(ctx, reply, RC_FAIL);
      return;
    }
  }
  CmdReply(ctx, reply, RC_OK, payload.Data(), payload.Size(), mode == 2 ? kFrameFlagMore : 0);
}

Bytes TestRequest(uint32_t size, uint8_t mode, uint32_t pad = 0) {
  Bytes p(5 + pad, 0xEE);
  FrameStoreLe32(p.data(), size);
  p[4] = mode;
  return p;
}

class BorrowedCommand {
 public:
  BorrowedCommand() : m_old(SetCmdHandlerForTest(kTestGroup, kTestSub, TestHandler)) {}
  ~BorrowedCommand() { SetCmdHandlerForTest(kTestGroup, kTestSub, m_old); }

 private:
  CmdHandler m_old;
};

void AddOperator(CSrv_Main& srv, const char* name, const char* password, const char* role, int enabled) {
  uint8_t digest[16];
  Md5String(password, digest);
  ASSERT_EQ(srv.Opt().AddOpt(name, "test operator", role, enabled, digest), RC_OK);
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("", [](CSrv_Main& srv) {
      // Short, so a silent login is closed within the 3 s its test waits,
      // yet long enough for a login on a machine loaded by a sanitized run.
      srv.Tcp().Opt().login_timeout_ms = 1500;
      srv.Tcp().Opt().send_stall_ms = 300;
    }));
    ASSERT_NE(server_.Port(), 0);
  }

  // A client logged in as admin.
  void Admin(RawClient& c) {
    ASSERT_TRUE(c.Connect(server_.Port()));
    ASSERT_EQ(c.Login("admin", qel_test::kAdminPassword), 0);
  }

  // Sends `f` and expects a reply (outer request id checked against `id`).
  static Frame Ask(RawClient& c, const Bytes& f, uint8_t id, int timeout_ms = 5000) {
    Frame r;
    EXPECT_TRUE(c.SendRaw(f));
    EXPECT_TRUE(c.Receive(r, timeout_ms));
    EXPECT_EQ(r.RequestId(), id);
    return r;
  }

  static void ExpectHeart(RawClient& c, uint8_t id = 9) {
    Frame r = Ask(c, MakeFrame(GRP_HEART, CMD_HEART, id), id);
    EXPECT_EQ(r.group, 197);
    EXPECT_EQ(r.sub, CMD_HEART);
    EXPECT_EQ(r.status, RC_OK);
    EXPECT_EQ(r.length, 16u);
  }

  TestServer server_;
};

// ---- login ---------------------------------------------------------------------------

TEST_F(ProtocolTest, LoginResultCodes) {
  CSrv_Main& srv = server_.Srv();
  ASSERT_EQ(srv.Opt().AddAct("readers", "read only", RIGHT_READ), RC_OK);
  ASSERT_EQ(srv.Opt().AddAct("ghosts", "to lose", RIGHT_READ), RC_OK);
  AddOperator(srv, "reader", "r-pass", "readers", 1);
  AddOperator(srv, "frozen", "f-pass", "readers", 0);
  AddOperator(srv, "orphan", "o-pass", "ghosts", 1);
  // Take the role away under the operator, as a stored table may have it.
  uint8_t block[kOptBlockBytes];
  ASSERT_TRUE(srv.Opt().SaveTable(block));
  uint32_t roles = FrameLoadLe32(block + 8);
  bool patched = false;
  for (uint32_t i = 0; i < roles; ++i) {
    char* name = reinterpret_cast<char*>(block + 12 + i * kActRecordSize);
    if (strcmp(name, "ghosts") == 0) {
      memcpy(name, "gone", 5);
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  ASSERT_TRUE(srv.Opt().LoadTable(block));

  struct Case {
    const char* user;
    const char* password;
    int status;
  } const cases[] = {
      {"admin", qel_test::kAdminPassword, RC_OK},
      {"reader", "r-pass", RC_OK},
      {"nobody", "x", RC_NO_USER},
      {"reader", "wrong", RC_BAD_PASSWORD},
      {"frozen", "f-pass", RC_USER_FROZEN},
      {"frozen", "wrong", RC_BAD_PASSWORD},
      {"orphan", "o-pass", RC_NO_ROLE},
  };
  std::vector<std::unique_ptr<RawClient>> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto client = std::make_unique<RawClient>();
    ASSERT_TRUE(client->Connect(server_.Port()));
    ASSERT_TRUE(client->SendRaw(qel_test::MakeLoginFrame(c.user, c.password, 17)));
    Frame r;
    ASSERT_TRUE(client->Receive(r));
    EXPECT_EQ(r.group, 120);
    EXPECT_EQ(r.sub, 0x57);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.RequestId(), 17);
    ASSERT_EQ(r.length, 20u);
    // The connections registered before this one.
    EXPECT_EQ(FrameLoadLe32(r.payload.data()), open.size());
    if (c.status == RC_OK) {
      ExpectHeart(*client);
      open.push_back(std::move(client));
    } else {
      EXPECT_TRUE(client->WaitClosed());
    }
  }
}

TEST_F(ProtocolTest, BadLoginFrames) {
  Bytes longer = qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword, 5);
  longer.resize(60);
  MakeFrameHeader(longer.data(), 60, GRP_LOGIN, CMD_LOGIN, 0, 0, 5);
  Bytes huge_header(16);
  MakeFrameHeader(huge_header.data(), kFrameMaxLength, GRP_LOGIN, CMD_LOGIN, 0, 0, 5);
  struct Case {
    const char* what;
    Bytes frame;
    int status;  // -1: logs in
  } const cases[] = {
      {"check word 1000", qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword, 5, 1000), RC_BAD_LOGIN_FRAME},
      {"60 bytes", longer, RC_BAD_LOGIN_FRAME},
      {"announces 4 MiB", huge_header, RC_BAD_LOGIN_FRAME},
      {"group 9", qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword, 5, 1024, 9), RC_NO_COMMAND},
      {"group 32 and a read's sub", qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword, 5, 1024, 32, 0x92),
       RC_NO_COMMAND},
      {"any sub-command", qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword, 5, 1024, 8, 0x01), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client;
    ASSERT_TRUE(client.Connect(server_.Port()));
    ASSERT_TRUE(client.SendRaw(c.frame));
    Frame r;
    ASSERT_TRUE(client.Receive(r));
    EXPECT_EQ(r.RequestId(), 5);
    if (c.status < 0) {
      EXPECT_EQ(r.group, 120);
      EXPECT_EQ(r.status, RC_OK);
      ExpectHeart(client);
    } else {
      EXPECT_EQ(r.group, 255);
      EXPECT_EQ(r.sub, 0);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.length, 16u);
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST_F(ProtocolTest, LoginFoundBehindGarbageAndSplitReads) {
  RawClient client;
  ASSERT_TRUE(client.Connect(server_.Port()));
  Bytes login = qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword, 3);
  // Stray bytes, a false marker, then the frame in pieces cut inside its header.
  Bytes junk = {0x00, 0x5A, 0x90, 0xEC, 0xA7, 0x01, 0x02, 0x5A, 0x90};
  ASSERT_TRUE(client.SendRaw(junk));
  ASSERT_TRUE(client.SendRaw(login.data(), 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(client.SendRaw(login.data() + 7, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The rest, and a request right behind it in the same segment.
  Bytes rest(login.begin() + 27, login.end());
  Bytes heart = MakeFrame(GRP_HEART, CMD_HEART, 44);
  rest.insert(rest.end(), heart.begin(), heart.end());
  ASSERT_TRUE(client.SendRaw(rest));
  Frame r;
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.group, 120);
  EXPECT_EQ(r.status, RC_OK);
  ASSERT_TRUE(client.Receive(r));
  EXPECT_EQ(r.group, 197);
  EXPECT_EQ(r.RequestId(), 44);
}

TEST_F(ProtocolTest, SilentLoginIsClosedAndDoesNotHoldOthers) {
  RawClient silent;
  ASSERT_TRUE(silent.Connect(server_.Port()));
  // Half a header, then nothing.
  Bytes login = qel_test::MakeLoginFrame("admin", qel_test::kAdminPassword);
  ASSERT_TRUE(silent.SendRaw(login.data(), 10));
  RawClient other;
  Admin(other);
  ExpectHeart(other);
  // No reply at all, just the close once its deadline passed.
  Frame r;
  EXPECT_FALSE(silent.Receive(r, 3000));
  EXPECT_TRUE(silent.WaitClosed(100));
}

// ---- dispatch --------------------------------------------------------------------------

TEST_F(ProtocolTest, DispatchStatusAndRequestIds) {
  RawClient c;
  Admin(c);
  struct Case {
    const char* what;
    uint8_t group, sub;
    uint32_t payload;
    uint8_t replyGroup;
    uint8_t status;
  } const cases[] = {
      {"heart", GRP_HEART, CMD_HEART, 0, 197, RC_OK},
      {"heart with payload", GRP_HEART, CMD_HEART, 300, 197, RC_OK},
      {"group 85 other sub", GRP_HEART, 0x32, 0, 197, RC_NO_COMMAND},
      {"unassigned data sub", GRP_DATA, 0xA0, 0, 144, RC_NO_COMMAND},
      {"second login", GRP_LOGIN, CMD_LOGIN, 40, 120, RC_NO_COMMAND},
      {"group 200", 200, 1, 0, 56, RC_NO_COMMAND},
      {"tag query not 186", GRP_TAG, CMD_TAGQUERY, 169, 128, RC_BAD_FRAME},
      {"tag delete under 17", GRP_TAG, CMD_TAGDEL, 0, 128, RC_BAD_FRAME},
      {"write real off the record size", GRP_DATA, CMD_WRITEREAL, 103, 144, RC_BAD_FRAME},
      {"read real vars off the record size", GRP_DATA, CMD_READREALVARS, 1105, 144, RC_BAD_FRAME},
      {"base backup write without a record", GRP_DATA, CMD_WRITEHISBASEYBVALS, 80, 144, RC_BAD_FRAME},
      {"var backup write off the record size", GRP_DATA, CMD_VARBAKWRITE, 80 + 1023, 144, RC_BAD_FRAME},
      {"read his under 46", GRP_DATA, CMD_READHIS, 29, 144, RC_BAD_FRAME},
      {"actors with payload", GRP_OPT, CMD_OPTGETACTORS, 1, 160, RC_BAD_FRAME},
      {"vol load not 20", GRP_VOL, CMD_VOLLOAD, 5, 177, RC_BAD_FRAME},
      {"control not 540", GRP_CTRL, CMD_CTRL, 10, 192, RC_NO_RIGHT},  // admin lacks the control right
  };
  uint8_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    id = static_cast<uint8_t>((id + 23) & 63);
    Frame r = Ask(c, MakeFrame(k.group, k.sub, id, Bytes(k.payload, 0)), id);
    EXPECT_EQ(r.group, k.replyGroup);
    EXPECT_EQ(r.sub, k.sub);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.length, 16u);
    EXPECT_FALSE(r.compressed);
  }
}

TEST_F(ProtocolTest, RightsAreCheckedAtEveryCommand) {
  CSrv_Main& srv = server_.Srv();
  ASSERT_EQ(srv.Opt().AddAct("readers", "read only", RIGHT_READ), RC_OK);
  AddOperator(srv, "reader", "pw", "readers", 1);
  RawClient c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_EQ(c.Login("reader", "pw"), 0);

  const Bytes one_value(104, 0);
  Frame r;
  // The right is checked before the length rule.
  for (const Bytes& payload : {one_value, Bytes(3, 0)}) {
    ASSERT_TRUE(c.Request(GRP_DATA, CMD_WRITEREAL, payload, r));
    EXPECT_EQ(r.group, 144);
    EXPECT_EQ(r.status, RC_NO_RIGHT);
    EXPECT_EQ(r.length, 16u);
  }
  ASSERT_TRUE(c.Request(GRP_OPT, CMD_OPTGETOPERATORS, {}, r));
  EXPECT_EQ(r.status, RC_NO_RIGHT);
  ASSERT_TRUE(c.Request(GRP_DATA, CMD_READREAL, one_value, r));
  EXPECT_NE(r.status, RC_NO_RIGHT);

  // Rights follow the role at once, on the open connection.
  ASSERT_EQ(srv.Opt().AddAct("readers", "nothing", 0), RC_OK);
  ASSERT_TRUE(c.Request(GRP_DATA, CMD_READREAL, one_value, r));
  EXPECT_EQ(r.status, RC_NO_RIGHT);
  // The heartbeat needs no right.
  ExpectHeart(c);
  ASSERT_EQ(srv.Opt().AddAct("readers", "writers now", RIGHT_READ | RIGHT_WRITE), RC_OK);
  ASSERT_TRUE(c.Request(GRP_DATA, CMD_WRITEREAL, Bytes(3, 0), r));
  EXPECT_EQ(r.status, RC_BAD_FRAME);
}

// ---- compression ----------------------------------------------------------------------

TEST_F(ProtocolTest, RepliesAroundTheCompressionThreshold) {
  BorrowedCommand borrow;
  RawClient c;
  Admin(c);
  const uint32_t kBig = 600000;  // the compressor's worst case does not fit 512 KiB
  struct Case {
    uint32_t payload;
    uint8_t mode;
    bool compressed;
  } const cases[] = {
      {4096 - 16, 0, false},      // exactly 4096 bytes: plain
      {4097 - 16, 0, true},       // one more: wrapped
      {4097 - 16, 1, true},       // wrapped even when packing does not shrink it
      {4097 - 16, 2, true},       // the more-data bit survives the wrapping
      {400000, 1, true},          // worst case fits
      {kBig, 0, false},           // worst case does not fit: plain, however well it would pack
      {kBig, 1, false},
      {kFrameMaxPayload, 1, false},  // the largest frame there is
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.payload << " mode " << int(k.mode));
    Frame r;
    ASSERT_TRUE(c.Request(kTestGroup, kTestSub, TestRequest(k.payload, k.mode), r));
    EXPECT_EQ(r.group, 128);
    EXPECT_EQ(r.sub, kTestSub);
    EXPECT_EQ(r.status, RC_OK);
    EXPECT_EQ(r.compressed, k.compressed);
    EXPECT_EQ(r.length, 16 + k.payload);
    EXPECT_EQ(r.More(), k.mode == 2);
    EXPECT_TRUE(r.payload == Pattern(k.payload, k.mode == 1));
    if (!k.compressed) {
      EXPECT_EQ(r.wireLength, 16 + k.payload);
    }
  }
  ExpectHeart(c);
}

TEST_F(ProtocolTest, CompressedRequestsInflate) {
  BorrowedCommand borrow;
  RawClient c;
  Admin(c);
  for (uint32_t pad : {0u, 4091u - 16, 4092u - 16, 200000u}) {
    SCOPED_TRACE(pad);
    Bytes inner = MakeFrame(kTestGroup, kTestSub, 21, TestRequest(0, 3, pad));
    Frame r = Ask(c, WrapCompressed(inner), 21);
    EXPECT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), 8u);
    // The handler saw the inner frame, whole and unchanged.
    EXPECT_EQ(FrameLoadLe32(r.payload.data()), inner.size());
    EXPECT_EQ(FrameLoadLe32(r.payload.data() + 4), Crc32(inner.data(), inner.size()));
  }
  // A header-only frame with the compressed bit is taken as it is.
  Frame r = Ask(c, MakeFrame(GRP_HEART, CMD_HEART, 30, nullptr, 0, kFrameFlagCompressed), 30);
  EXPECT_EQ(r.group, 197);
  EXPECT_EQ(r.status, RC_OK);
}

TEST_F(ProtocolTest, BadCompressedRequestsAreRefused) {
  RawClient c;
  Admin(c);
  Bytes heart = MakeFrame(GRP_HEART, CMD_HEART, 12);
  Bytes liar_long = MakeFrame(GRP_HEART, CMD_HEART, 12, Bytes(4000, 1));
  MakeFrameHeader(liar_long.data(), 5000, GRP_HEART, CMD_HEART, 0, 0, 12);
  Bytes bad_crc = heart;
  bad_crc[12] ^= 0xFF;
  Bytes tiny = Bytes(heart.begin(), heart.begin() + 12);
  struct Case {
    const char* what;
    Bytes frame;
  } const cases[] = {
      {"garbage payload", MakeFrame(GRP_HEART, CMD_HEART, 12, Bytes(300, 0x37), kFrameFlagCompressed)},
      {"inflates past 512 KiB", WrapCompressed(MakeFrame(GRP_HEART, CMD_HEART, 12, Bytes(600000, 0)))},
      {"inflates past 4 MiB", WrapCompressed(MakeFrame(GRP_HEART, CMD_HEART, 12, Bytes(kFrameMaxPayload + 1000, 0)))},
      {"inner length lies", WrapCompressed(liar_long)},
      {"inner CRC damaged", WrapCompressed(bad_crc)},
      {"inner under 16 bytes", WrapCompressed(tiny)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_FALSE(k.frame.empty());
    Bytes f = k.frame;
    MakeFrameHeader(f.data(), static_cast<uint32_t>(f.size()), GRP_HEART, CMD_HEART, kFrameFlagCompressed, 0, 12);
    Frame r = Ask(c, f, 12);
    EXPECT_EQ(r.group, 255);
    EXPECT_EQ(r.sub, 0);
    EXPECT_EQ(r.status, RC_BAD_FRAME);
    ExpectHeart(c);
  }
}

// ---- hostile streams ---------------------------------------------------------------------

TEST_F(ProtocolTest, DamagedHeadersAreSkipped) {
  RawClient c;
  Admin(c);
  Bytes bad_crc = MakeFrame(GRP_HEART, CMD_HEART, 1);
  bad_crc[13] ^= 0x01;
  Bytes len15(16);
  MakeFrameHeader(len15.data(), 15, GRP_HEART, CMD_HEART, 0, 0, 1);
  Bytes len_over(16);
  MakeFrameHeader(len_over.data(), kFrameMaxLength + 1, GRP_HEART, CMD_HEART, 0, 0, 1);
  Bytes len0(16);
  MakeFrameHeader(len0.data(), 0, GRP_HEART, CMD_HEART, 0, 0, 1);
  struct Case {
    const char* what;
    Bytes bytes;
  } const cases[] = {
      {"garbage", Pattern(5000, true)},
      {"bad CRC", bad_crc},
      {"length 15", len15},
      {"length 0", len0},
      {"length 4 MiB + 1", len_over},
      {"lone marker", {0x5A, 0x90, 0xEC, 0xA7}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes stream = k.bytes;
    Bytes heart = MakeFrame(GRP_HEART, CMD_HEART, 33);
    stream.insert(stream.end(), heart.begin(), heart.end());
    ASSERT_TRUE(c.SendRaw(stream));
    // Only the heartbeat is answered.
    Frame r;
    ASSERT_TRUE(c.Receive(r));
    EXPECT_EQ(r.group, 197);
    EXPECT_EQ(r.RequestId(), 33);
    EXPECT_TRUE(c.Silent(50));
  }
}

TEST_F(ProtocolTest, LargestFrameIsServed) {
  RawClient c;
  Admin(c);
  // A 4 MiB frame is copied a few times on its way; under ThreadSanitizer
  // every copy also walks its shadow memory, which on a loaded machine takes
  // seconds (the test is about being served, not about speed).
  Frame r = Ask(c, MakeFrame(GRP_HEART, CMD_HEART, 2, Bytes(kFrameMaxPayload, 0)), 2, 60000);
  EXPECT_EQ(r.group, 197);
  EXPECT_EQ(r.status, RC_OK);
}

TEST_F(ProtocolTest, TruncatedFrameThenCloseLeavesServerServing) {
  {
    RawClient c;
    Admin(c);
    Bytes f = MakeFrame(GRP_HEART, CMD_HEART, 1, Bytes(1000, 0));
    ASSERT_TRUE(c.SendRaw(f.data(), 500));
    EXPECT_TRUE(c.Silent(100));
  }
  RawClient next;
  Admin(next);
  ExpectHeart(next);
}

TEST_F(ProtocolTest, PeerThatResetsOrStopsReadingLosesOnlyItsConnection) {
  BorrowedCommand borrow;
  RawClient steady;
  Admin(steady);
  {
    RawClient resetter;
    Admin(resetter);
    ASSERT_TRUE(resetter.SendRaw(MakeFrame(kTestGroup, kTestSub, 4, TestRequest(3000000, 1))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    resetter.Reset();
  }
  // The counts below must name one connection each. The resetter goes
  // only once the server sees its reset, and the server answers a login
  // before it registers the connection: without these waits the sleeper's
  // removal could be "seen" before the sleeper was ever counted, and
  // WaitClosed, which reads, would then take every reply, so the server
  // never had a reason to give up.
  for (int i = 0; i < 500 && server_.Srv().Tcp().ConnectionCount() != 1; ++i) SleepMs(10);
  ASSERT_EQ(server_.Srv().Tcp().ConnectionCount(), 1u);
  RawClient sleeper;
  Admin(sleeper);
  for (int i = 0; i < 500 && server_.Srv().Tcp().ConnectionCount() != 2; ++i) SleepMs(10);
  ASSERT_EQ(server_.Srv().Tcp().ConnectionCount(), 2u);
  // Several large replies that are never read.
  for (uint8_t id = 0; id < 4; ++id) {
    ASSERT_TRUE(sleeper.SendRaw(MakeFrame(kTestGroup, kTestSub, id, TestRequest(3000000, 1))));
  }
  ExpectHeart(steady);
  // The server gave up on the sleeper: it is no longer registered.
  for (int i = 0; i < 500 && server_.Srv().Tcp().ConnectionCount() > 1; ++i) SleepMs(10);
  EXPECT_EQ(server_.Srv().Tcp().ConnectionCount(), 1u);
  // The socket closes once the worker busy with the sleeper's last reply
  // lets it go, which takes a while on a loaded machine.
  EXPECT_TRUE(sleeper.WaitClosed(20000));
  ExpectHeart(steady);
}

TEST_F(ProtocolTest, StopWithClientsConnected) {
  BorrowedCommand borrow;
  RawClient a, b, mid;
  Admin(a);
  Admin(b);
  Admin(mid);
  ASSERT_TRUE(mid.SendRaw(MakeFrame(kTestGroup, kTestSub, 4, TestRequest(3000000, 1))));
  RawClient pending;
  ASSERT_TRUE(pending.Connect(server_.Port()));
  server_.Stop();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(mid.WaitClosed());
  EXPECT_TRUE(pending.WaitClosed());
  std::string log = qel_test::ReadServerLogs(server_.Dir());
  EXPECT_NE(log.find("TCP server start success!"), std::string::npos);
  EXPECT_NE(log.find("\t\tStop TCP server!"), std::string::npos);
  EXPECT_NE(log.find("AddConnect 127.0.0.1,WID = 1,"), std::string::npos);
  // The same folder serves again.
  ASSERT_TRUE(server_.Restart());
  RawClient again;
  Admin(again);
  ExpectHeart(again);
}

TEST(ProtocolStart, PortInUseFailsTheStart) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t n = sizeof(a);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const uint16_t port = ntohs(a.sin_port);

  TestServer server;
  EXPECT_FALSE(server.Start("", [port](CSrv_Main& srv) { srv.Tcp().ForceListen(INADDR_LOOPBACK, port); }));
  std::string log = qel_test::ReadServerLogs(server.Dir());
  size_t fail = log.find("TCP server start failed,Pleas check tcp server port!");
  EXPECT_NE(fail, std::string::npos);
  EXPECT_NE(log.find("Qel database start failed!", fail), std::string::npos);
  EXPECT_EQ(log.find("TCP server start success!"), std::string::npos);
  close(holder);
}

// ---- pieces without a server -------------------------------------------------------------

TEST(ReplyBuilderTest, BuildsOneFrame) {
  ReplyBuilder b;
  const uint8_t payload[4] = {1, 2, 3, 4};
  ASSERT_TRUE(b.Build(144, 0x92, kFrameFlagMore, 48, payload, 4, 37));
  // marker, length 20, group, sub, flags = 1 | 37 << 2, status, CRC, payload
  const uint8_t head[12] = {0x5A, 0x90, 0xEC, 0xA7, 20, 0, 0, 0, 144, 0x92, 0x95, 48};
  ASSERT_EQ(b.Size(), 20u);
  EXPECT_EQ(memcmp(b.Data(), head, 12), 0);
  EXPECT_EQ(FrameLoadLe32(b.Data() + 12), Crc32(head, 12));
  EXPECT_EQ(memcmp(b.Data() + 16, payload, 4), 0);

  // A null payload makes a header-only frame; a new frame replaces the old.
  ASSERT_TRUE(b.Build(255, 0, 0, 254, nullptr, 100, 0));
  EXPECT_EQ(b.Size(), 16u);
  EXPECT_EQ(FrameLoadLe32(b.Data() + 4), 16u);

  // Too long for a frame: refused, buffer empty.
  std::vector<uint8_t> big(kFrameMaxPayload + 1);
  EXPECT_FALSE(b.Build(144, 0x92, 0, 0, big.data(), static_cast<uint32_t>(big.size()), 0));
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b.Build(144, 0x92, 0, 0, big.data(), kFrameMaxPayload, 0));
  EXPECT_EQ(b.Size(), kFrameMaxLength);
  // A buffer that grew large is given back at the next frame.
  b.Clear();
  EXPECT_LE(b.Capacity(), ReplyBuilder::kKeepCapacity);
}

TEST(ReplyBuilderTest, FrameWrittenInPlaceEqualsTheBuiltOne) {
  ReplyBuilder b;
  // Stale bytes from an earlier, longer frame must not leak into the new one.
  std::vector<uint8_t> old(5000, 0xEE);
  ASSERT_TRUE(b.Build(144, 0x93, 0, 0, old.data(), static_cast<uint32_t>(old.size()), 1));
  uint8_t* area = b.OpenFrame(240000);
  ASSERT_NE(area, nullptr);
  const uint8_t payload[5] = {9, 8, 7, 6, 5};
  memcpy(area, payload, sizeof(payload));
  ASSERT_TRUE(b.CloseFrame(144, 0x93, kFrameFlagMore, 0, sizeof(payload), 63));
  // marker, length 21, group, sub, flags = 1 | 63 << 2, status, CRC, payload
  const uint8_t head[12] = {0x5A, 0x90, 0xEC, 0xA7, 21, 0, 0, 0, 144, 0x93, 0xFD, 0};
  ASSERT_EQ(b.Size(), 21u);
  EXPECT_EQ(memcmp(b.Data(), head, 12), 0);
  EXPECT_EQ(FrameLoadLe32(b.Data() + 12), Crc32(head, 12));
  EXPECT_EQ(memcmp(b.Data() + 16, payload, sizeof(payload)), 0);

  // The same frame through Build, byte for byte.
  ReplyBuilder c;
  ASSERT_TRUE(c.Build(144, 0x93, kFrameFlagMore, 0, payload, sizeof(payload), 63));
  ASSERT_EQ(c.Size(), b.Size());
  EXPECT_EQ(memcmp(c.Data(), b.Data(), b.Size()), 0);

  // An empty payload makes a header-only frame.
  ASSERT_NE(b.OpenFrame(100), nullptr);
  ASSERT_TRUE(b.CloseFrame(144, 0x93, 0, 67, 0, 2));
  EXPECT_EQ(b.Size(), 16u);
  EXPECT_EQ(FrameLoadLe32(b.Data() + 4), 16u);
  EXPECT_EQ(b.Data()[11], 67);

  // More than was opened, or more than a frame holds: refused, buffer empty.
  ASSERT_NE(b.OpenFrame(100), nullptr);
  EXPECT_FALSE(b.CloseFrame(144, 0x93, 0, 0, 101, 2));
  EXPECT_TRUE(b.Empty());
  EXPECT_FALSE(b.CloseFrame(144, 0x93, 0, 0, 0, 2));
  EXPECT_EQ(b.OpenFrame(kFrameMaxPayload + 1), nullptr);
  EXPECT_TRUE(b.Empty());
  ASSERT_NE(b.OpenFrame(kFrameMaxPayload), nullptr);
  ASSERT_TRUE(b.CloseFrame(144, 0x93, 0, 0, kFrameMaxPayload, 2));
  EXPECT_EQ(b.Size(), kFrameMaxLength);
}

TEST(ReplyBuilderTest, AppendStopsAtTheFrameLimit) {
  ReplyBuilder b;
  std::vector<uint8_t> chunk(1000000, 7);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.Append(chunk.data(), static_cast<uint32_t>(chunk.size())));
  EXPECT_FALSE(b.Append(chunk.data(), static_cast<uint32_t>(chunk.size())));
  EXPECT_EQ(b.Size(), 4000000u);
  EXPECT_EQ(b.Extend(kFrameMaxLength - 4000000 + 1), nullptr);
  uint8_t* tail = b.Extend(kFrameMaxLength - 4000000);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(b.Size(), kFrameMaxLength);
}

TEST(CmdTableTest, LengthRules) {
  struct Case {
    CmdLength rule;
    uint32_t len;
    bool ok;
  } const cases[] = {
      {LenAny(), 16, true},          {LenAny(), 15, false},          {LenAny(), kFrameMaxLength, true},
      {LenAny(), kFrameMaxLength + 1, false},
      {LenExact(186), 186, true},    {LenExact(186), 185, false},    {LenExact(186), 187, false},
      {LenAtLeast(17), 17, true},    {LenAtLeast(17), 16, false},
      {LenRecords(16, 104), 16, true}, {LenRecords(16, 104), 120, true}, {LenRecords(16, 104), 16 + 208, true},
      {LenRecords(16, 104), 119, false}, {LenRecords(16, 104), 121, false},
      {LenRecords1(96, 24), 96, false}, {LenRecords1(96, 24), 120, true}, {LenRecords1(96, 24), 121, false},
      {LenRecords1(96, 24), 95, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CmdLengthOk(c.rule, c.len), c.ok) << int(c.rule.rule) << " " << c.rule.base << " " << c.len;
  }
  EXPECT_EQ(CmdRecordCount(LenRecords(16, 104), 16 + 3 * 104), 3u);
}

TEST(CmdTableTest, EveryCommandOnce) {
  // 4 tag, 24 data, 8 operator and information, 3 volume, 1 control.
  EXPECT_EQ(CmdTableSize(), 40u);
  for (size_t i = 0; i < CmdTableSize(); ++i) {
    const CmdEntry& e = CmdTableBegin()[i];
    EXPECT_EQ(FindCmd(e.group, e.sub), &e) << e.name;
    EXPECT_NE(e.right, 0u) << e.name;
  }
  // Answered by the dispatcher itself, or not at all.
  EXPECT_EQ(FindCmd(GRP_HEART, CMD_HEART), nullptr);
  EXPECT_EQ(FindCmd(GRP_LOGIN, CMD_LOGIN), nullptr);
  for (uint8_t sub = 0x9E; sub <= 0xA4; ++sub) EXPECT_EQ(FindCmd(GRP_DATA, sub), nullptr);
  const CmdEntry* ctrl = FindCmd(GRP_CTRL, CMD_CTRL);
  ASSERT_NE(ctrl, nullptr);
  EXPECT_EQ(ctrl->right, RIGHT_CTRL);
  EXPECT_EQ(FindCmd(GRP_OPT, CMD_OPTMODPASS)->right, RIGHT_READ);
}

TEST(CmdTableTest, NameFieldsStayInsideTheFrame) {
  Bytes f = MakeFrame(GRP_TAG, CMD_TAGDEL, 0, Bytes{'P', 'u', 'm', 'p', '1'});
  char out[80];
  // No NUL anywhere: the whole name, nothing past the frame.
  EXPECT_EQ(CmdCopyName(f.data(), static_cast<uint32_t>(f.size()), 16, 80, out, sizeof(out)), 5u);
  EXPECT_STREQ(out, "Pump1");
  // Cut by the field, by the output, and empty past the frame.
  EXPECT_EQ(CmdCopyName(f.data(), static_cast<uint32_t>(f.size()), 16, 3, out, sizeof(out)), 3u);
  EXPECT_STREQ(out, "Pum");
  EXPECT_EQ(CmdCopyName(f.data(), static_cast<uint32_t>(f.size()), 16, 80, out, 3), 2u);
  EXPECT_STREQ(out, "Pu");
  EXPECT_EQ(CmdCopyName(f.data(), static_cast<uint32_t>(f.size()), 21, 80, out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "");
}

TEST(CmdTableTest, NameListsStopAtTheFrameEnd) {
  std::string longname(100, 'x');
  std::string list = "A\nB\n" + longname + "\n\nC";  // C has no line feed
  Bytes payload(8, 0);
  payload.insert(payload.end(), list.begin(), list.end());
  Bytes f = MakeFrame(GRP_DATA, CMD_READHIS_EX, 0, payload);
  CmdNameList names(f.data(), static_cast<uint32_t>(f.size()), 24);
  char out[80];
  std::vector<std::string> got;
  while (names.Next(out, sizeof(out))) got.push_back(out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "A");
  EXPECT_EQ(got[1], "B");
  EXPECT_EQ(got[2], std::string(79, 'x'));
  EXPECT_EQ(got[3], "");
  EXPECT_FALSE(names.Next(out, sizeof(out)));

  // A NUL ends the list even when line feeds follow.
  std::string with_nul("D\nE", 3);
  with_nul += std::string(1, '\0') + "F\n";
  Bytes p2(8, 0);
  p2.insert(p2.end(), with_nul.begin(), with_nul.end());
  Bytes f2 = MakeFrame(GRP_DATA, CMD_READHIS_EX, 0, p2);
  CmdNameList names2(f2.data(), static_cast<uint32_t>(f2.size()), 24);
  got.clear();
  while (names2.Next(out, sizeof(out))) got.push_back(out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "D");
}

}  // namespace
