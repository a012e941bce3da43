// The control relay (records, allowed targets, the relay against a fake
// acquisition program, CMD_CTRL over the wire), the volume commands and the
// server information command.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "common/ctrl_records.h"
#include "common/digest.h"
#include "common/sysinfo_records.h"
#include "common/volume_entry.h"
#include "server/service/cmd_ctrl.h"
#include "server/service/cmd_table.h"
#include "server/service/ctrl_relay.h"
#include "server/service/srv_main.h"
#include "server/service/tests/fake_acq.h"
#include "testsupport/raw_client.h"
#include "server/service/tests/srv_fixture.h"

namespace {

using qel_test::Bytes;
using qel_test::FakeAcq;
using qel_test::Frame;
using Act = FakeAcq::Act;

// Bitwise CRC-32 (reflected, 0xEDB88320), independent of the code under test.
uint32_t RefCrc32(const uint8_t* p, size_t n) {
  // The all-ones start and the final inversion belong to the standard CRC-32. For empty input the
  // two cancel: ~0xFFFFFFFF gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Subtracting the low bit from zero gives a mask without a branch: all ones if the bit is set,
    // else zero. So c = 1 becomes 0 ^ 0xEDB88320, while c = 2 just shifts to 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

template <class T>
Bytes BytesOf(const T& v) {
  // Copies the object as it lies in memory, padding included, so a record has to be zeroed before
  // its fields are filled or the comparison would read stray bytes.
  Bytes b(sizeof(T));
  memcpy(b.data(), &v, sizeof(T));
  return b;
}

void Put(Bytes& b, size_t at, const std::vector<uint8_t>& bytes) {
  // Overwrites in place and does not grow the buffer: b must already hold at + bytes.size() bytes.
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
// The terminator is not copied; the zero-filled expected buffers supply it.
void PutStr(Bytes& b, size_t at, const char* s) { memcpy(b.data() + at, s, strlen(s)); }

// ---- record layouts ----------------------------------------------------------------------

TEST(CtrlRecords, CommandAndAnswerLayouts) {
  CtrlCommand c;
  memset(&c, 0, sizeof(c));
  memcpy(c.device, "pump1", 5);
  memcpy(c.tag, "T.1", 3);
  c.type = 3;
  // The two bytes differ so that the order shows: 0x0102 must lie as 02 01 at offsets 98 and 99,
  // behind the type at 96.
  c.length = 0x0102;
  c.data[0] = 0xAA;
  // The last data byte pins the size of the record: data starts at 100, so index 399 is offset
  // 499, the end of the 500 bytes.
  c.data[399] = 0xBB;
  Bytes want(500, 0);
  PutStr(want, 0, "pump1");
  PutStr(want, 16, "T.1");
  Put(want, 96, {0x03, 0x00, 0x02, 0x01});
  want[100] = 0xAA;
  want[499] = 0xBB;
  EXPECT_EQ(BytesOf(c), want);

  CtrlAnswer a;
  memset(&a, 0, sizeof(a));
  a.result = 100;
  a.detail = 7;
  a.outLength = 0x0304;
  memcpy(a.text, "ok", 2);
  // The last text byte is set to prove that text and data touch: 4 + 95 = 99, and data begins at
  // 100.
  a.text[95] = 'z';
  a.data[0] = 0xCC;
  Bytes wantA(500, 0);
  Put(wantA, 0, {0x64, 0x07, 0x04, 0x03});
  PutStr(wantA, 4, "ok");
  wantA[99] = 'z';
  wantA[100] = 0xCC;
  EXPECT_EQ(BytesOf(a), wantA);
}

TEST(CtrlRecords, RequestLayout) {
  CtrlRequest r;
  memset(&r, 0, sizeof(r));
  r.crc = 0x11223344u;
  memcpy(r.address, "10.0.0.9", 8);
  // The port takes four bytes although the value fits in two; 0xBEEF must appear as EF BE 00 00 at
  // offset 20, right behind the 16-byte address field.
  r.port = 0x0000BEEFu;
  r.command[0] = 'D';
  // The embedded command starts at 24, so its index 499 is offset 523, the last byte of the
  // request.
  r.command[499] = 0x77;
  Bytes want(524, 0);
  Put(want, 0, {0x44, 0x33, 0x22, 0x11});
  PutStr(want, 4, "10.0.0.9");
  Put(want, 20, {0xEF, 0xBE, 0x00, 0x00});
  want[24] = 'D';
  want[523] = 0x77;
  EXPECT_EQ(BytesOf(r), want);
}

TEST(CtrlRecords, DatagramSealUsesCrcOfBody) {
  CtrlDatagram d;
  memset(&d, 0, sizeof(d));
  // A pattern that changes from byte to byte, cut to eight bits. It starts with 1, which is what
  // the check of raw[4] below looks for.
  for (size_t i = 0; i < sizeof(d.body); ++i) d.body[i] = static_cast<uint8_t>(i * 7 + 1);
  CtrlDatagramSeal(d);
  const Bytes raw = BytesOf(d);
  const uint32_t ref = RefCrc32(raw.data() + 4, 500);
  // The lowest CRC byte must come first and the highest fourth, which fixes little-endian storage
  // without relying on the seal's own store function.
  EXPECT_EQ(raw[0], static_cast<uint8_t>(ref));
  EXPECT_EQ(raw[3], static_cast<uint8_t>(ref >> 24));
  EXPECT_EQ(raw[4], 1);
  EXPECT_TRUE(CtrlDatagramValid(d));
  // One flipped bit is enough: a CRC-32 detects every single-bit error, so this check cannot pass
  // by chance.
  d.body[250] ^= 0x10;
  EXPECT_FALSE(CtrlDatagramValid(d));
}

TEST(SysInfoRecords, ConnInfoEntryLayout) {
  ConnInfoEntry e;
  memset(&e, 0, sizeof(e));
  e.wid = 0x04030201u;
  // The port fills offsets 4 and 5. The expected zeros at 6 and 7 and from 56 to 63 cover the
  // reserved bytes around the three text fields.
  e.port = 0x0605;
  memcpy(e.peer, "127.0.0.1", 9);
  memcpy(e.user, "bob", 3);
  memcpy(e.role, "operators", 9);
  Bytes want(64, 0);
  Put(want, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  PutStr(want, 8, "127.0.0.1");
  PutStr(want, 24, "bob");
  PutStr(want, 40, "operators");
  EXPECT_EQ(BytesOf(e), want);
}

// ---- allowed targets ------------------------------------------------------------------------

uint32_t Ip(const char* text) {
  in_addr a{};
  // EXPECT is used because ASSERT needs a function returning void; a mistyped address in a table
  // is therefore reported while the test goes on.
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

TEST(CtrlAllowList, DefaultIsLoopbackOnly) {
  CCtrlAllowList l;
  EXPECT_TRUE(l.Allows(Ip("127.0.0.1")));
  EXPECT_TRUE(l.Allows(Ip("127.255.1.2")));
  EXPECT_FALSE(l.Allows(Ip("128.0.0.1")));
  EXPECT_FALSE(l.Allows(Ip("10.0.0.1")));
  EXPECT_FALSE(l.Allows(Ip("0.0.0.0")));
  EXPECT_FALSE(l.Allows(Ip("255.255.255.255")));
}

TEST(CtrlAllowList, ParsesAddressesAndNetworks) {
  // count is the number of entries kept, dropped the number Parse rejects and returns. allowed and
  // refused are probes, chosen mostly at the edges of the networks.
  struct Case {
    const char* text;
    int count;
    int dropped;
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {"127.0.0.1", 1, 0, {"127.0.0.1"}, {"127.0.0.2", "127.0.0.0"}},
      {"10.1.2.0/24,192.168.7.9", 2, 0, {"10.1.2.0", "10.1.2.255", "192.168.7.9"},
       {"10.1.3.0", "192.168.7.8", "127.0.0.1"}},
      // Host bits of a network entry do not matter.
      {"10.1.2.77/24", 1, 0, {"10.1.2.1"}, {"10.1.1.255"}},
      {"0.0.0.0/0", 1, 0, {"1.2.3.4", "255.255.255.255"}, {}},
      {"10.0.0.1/32", 1, 0, {"10.0.0.1"}, {"10.0.0.0"}},
      // Not dotted IPv4, bad prefixes, empty entries: dropped, the rest stays.
      {"localhost,127.1,10.0.0.1/33,10.0.0.2/x,10.0.0.3/,,10.0.0.4", 1, 5, {"10.0.0.4"},
       {"127.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"1.2.3.4.5,256.1.1.1,01.2.3.4", 0, 3, {}, {"1.2.3.4", "1.2.3.5"}},
      // Empty: nothing allowed, not even loopback.
      {"", 0, 0, {}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    CCtrlAllowList l;
    // An empty field between commas counts neither as kept nor as dropped. The long list with
    // seven fields gives 5 dropped and 1 kept; the seventh is the empty one.
    EXPECT_EQ(l.Parse(c.text), c.dropped) << c.text;
    EXPECT_EQ(l.Count(), c.count) << c.text;
    for (const char* a : c.allowed) EXPECT_TRUE(l.Allows(Ip(a))) << c.text << " / " << a;
    for (const char* a : c.refused) EXPECT_FALSE(l.Allows(Ip(a))) << c.text << " / " << a;
  }
}

TEST(CtrlAllowList, KeepsAtMostItsCapacity) {
  std::string text;
  for (int i = 0; i < CCtrlAllowList::kMaxEntries + 3; ++i) text += "10.0.0." + std::to_string(i + 1) + ",";
  CCtrlAllowList l;
  EXPECT_EQ(l.Parse(text.c_str()), 3);
  EXPECT_EQ(l.Count(), CCtrlAllowList::kMaxEntries);
  // The first entries win: with a capacity of 32 the address ending in 32 is still in and the one
  // ending in 33 is out.
  EXPECT_TRUE(l.Allows(Ip("10.0.0.32")));
  EXPECT_FALSE(l.Allows(Ip("10.0.0.33")));
}

// ---- the relay against a fake acquisition program --------------------------------------------

// A control request for the service at address:port.
CtrlRequest MakeRequest(const char* address, uint32_t port, const char* device = "dev1") {
  CtrlRequest r;
  memset(&r, 0, sizeof(r));
  // The copy is bounded by the field, not by a terminator. A 16-character address therefore fills
  // the field without a NUL, which the bad-target test depends on.
  memcpy(r.address, address, std::min(strlen(address), sizeof(r.address)));
  r.port = port;
  CtrlCommand c;
  memset(&c, 0, sizeof(c));
  memcpy(c.device, device, std::min(strlen(device), sizeof(c.device)));
  memcpy(c.tag, "valve.open", 10);
  c.type = 1;
  c.length = 3;
  c.data[0] = 1;
  c.data[1] = 2;
  c.data[2] = 3;
  memcpy(r.command, &c, sizeof(c));
  // The CRC covers the 520 bytes behind itself, so it must be computed last; a field changed after
  // this line would make the request invalid.
  r.crc = Crc32(reinterpret_cast<const uint8_t*>(&r) + 4, sizeof(r) - 4);
  return r;
}

class CtrlRelayTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a fake that has no usable port.
  void SetUp() override { ASSERT_TRUE(acq_.Ok()); }
  FakeAcq acq_;
  CCtrlRelay relay_;
  CCtrlAllowList allow_;  // loopback
};

// The datagram that went out is the request's command under a valid CRC.
void ExpectSentCommand(FakeAcq& acq, const CtrlRequest& req) {
  // Expects a fake that has received exactly one datagram, so callers need a fresh one per relay.
  // A failed ASSERT leaves this helper but not the calling test.
  auto got = acq.Received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), kCtrlDatagramSize);
  EXPECT_EQ(memcmp(got[0].data() + 4, req.command, kCtrlBodySize), 0);
  // Checked with the bitwise reference, so an error in the program's own CRC routine cannot
  // confirm itself.
  EXPECT_EQ(FrameLoadLe32(got[0].data()), RefCrc32(got[0].data() + 4, kCtrlBodySize));
}

TEST_F(CtrlRelayTest, AnswerCountsOnlyFromTargetWithValidCrc) {
  struct Case {
    const char* name;
    std::vector<FakeAcq::Step> script;
    uint32_t discarded;
  };
  const Case cases[] = {
      {"good", {{Act::kGood}}, 0},
      {"bad crc first", {{Act::kBadCrc}, {Act::kGood}}, 1},
      {"wrong port first", {{Act::kWrongPort}, {Act::kGood}}, 1},
      {"wrong address first", {{Act::kWrongAddr}, {Act::kGood}}, 1},
      {"all three first", {{Act::kWrongAddr}, {Act::kBadCrc}, {Act::kWrongPort}, {Act::kGood}}, 3},
  };
  for (const Case& c : cases) {
    // A new fake for each case, as ExpectSentCommand accepts one received datagram and a shared
    // fake would have two after the second case.
    FakeAcq acq;
    ASSERT_TRUE(acq.Ok());
    acq.SetScript(c.script);
    const CtrlRequest req = MakeRequest("127.0.0.1", acq.Port());
    CtrlDatagram answer;
    // The filler makes bytes that the relay leaves unwritten differ from the answer that was sent.
    memset(&answer, 0xEE, sizeof(answer));
    const CtrlRelayResult res = relay_.Relay(allow_, req, answer);
    EXPECT_EQ(res.status, RC_OK) << c.name;
    EXPECT_EQ(res.outcome, CtrlOutcome::kAnswered) << c.name;
    EXPECT_EQ(res.discarded, c.discarded) << c.name;
    const CtrlDatagram sent = acq.LastAnswer();
    // The CRC is part of this comparison: an answer whose text is properly ended must pass through
    // without a single byte changed.
    EXPECT_EQ(memcmp(&answer, &sent, sizeof(answer)), 0) << c.name;
    EXPECT_EQ(answer.body[0], FakeAcq::kResult) << c.name;
    EXPECT_STREQ(reinterpret_cast<const char*>(answer.body + 4), "ok dev1") << c.name;
    ExpectSentCommand(acq, req);
  }
}

TEST_F(CtrlRelayTest, FullTextIsEndedAndResealed) {
  acq_.SetScript({{Act::kFullText}});
  CtrlDatagram answer;
  const CtrlRelayResult res = relay_.Relay(allow_, MakeRequest("127.0.0.1", acq_.Port()), answer);
  ASSERT_EQ(res.status, RC_OK);
  const CtrlDatagram sent = acq_.LastAnswer();
  const Bytes got = BytesOf(answer);
  Bytes want = BytesOf(sent);
  ASSERT_EQ(want[103], 'T');
  // Offset 103 is the last text byte: 4 for the CRC, 4 for result, detail and length, then text
  // index 95. A full text has no room for a terminator, so its last character gives way.
  want[103] = 0;
  // Everything but the CRC as sent, byte 103 ended; the CRC fits the result.
  EXPECT_TRUE(std::equal(got.begin() + 4, got.end(), want.begin() + 4));
  EXPECT_EQ(FrameLoadLe32(got.data()), RefCrc32(got.data() + 4, kCtrlBodySize));
  // The text starts at offset 8, so with byte 103 ended its length is 103 - 8 = 95.
  EXPECT_EQ(strlen(reinterpret_cast<const char*>(got.data() + 8)), 95u);
}

TEST_F(CtrlRelayTest, WrongSizeOrEmptyAnswerIsCommError) {
  struct Case {
    size_t size;
    CtrlOutcome outcome;
  };
  // One byte either side of the valid 504, plus sizes far off. An empty datagram is legal in UDP,
  // and it is expected as a receive error rather than a bad size. Unlike a bad CRC, these end the
  // relay with a communication error instead of a timeout.
  const Case cases[] = {{503, CtrlOutcome::kBadSize},
                        {505, CtrlOutcome::kBadSize},
                        {1200, CtrlOutcome::kBadSize},
                        {16, CtrlOutcome::kBadSize},
                        {0, CtrlOutcome::kRecvError}};
  for (const Case& c : cases) {
    FakeAcq acq;
    ASSERT_TRUE(acq.Ok());
    acq.SetScript({{Act::kSize, c.size}});
    CtrlDatagram answer;
    const CtrlRelayResult res = relay_.Relay(allow_, MakeRequest("127.0.0.1", acq.Port()), answer);
    EXPECT_EQ(res.status, RC_CTRL_COMM) << c.size;
    EXPECT_EQ(res.outcome, c.outcome) << c.size;
  }
}

TEST_F(CtrlRelayTest, NoValidAnswerWithinTheWaitIsTimeout) {
  // The wait must stay well below the 1000 ms delay of the "late" case, or that answer would still
  // arrive in time.
  relay_.SetWaitMs(300);
  struct Case {
    const char* name;
    std::vector<FakeAcq::Step> script;
  };
  const Case cases[] = {
      {"silent", {}},
      {"late", {{Act::kDelay, 1000}, {Act::kGood}}},
      {"only a bad crc", {{Act::kBadCrc}}},
      {"only from another port", {{Act::kWrongPort}}},
  };
  for (const Case& c : cases) {
    FakeAcq acq;
    ASSERT_TRUE(acq.Ok());
    acq.SetScript(c.script);
    CtrlDatagram answer;
    const CtrlRelayResult res = relay_.Relay(allow_, MakeRequest("127.0.0.1", acq.Port()), answer);
    EXPECT_EQ(res.status, RC_CTRL_TIMEOUT) << c.name;
    EXPECT_EQ(res.outcome, CtrlOutcome::kTimeout) << c.name;
    // Shows that the command did go out, so the timeout comes from the missing answer and not from
    // a failed send.
    EXPECT_TRUE(acq.WaitReceived(1)) << c.name;
  }
  // A port where nothing listens behaves the same.
  uint16_t closed;
  {
    FakeAcq gone;
    // The port is noted while the fake holds it; the end of the block gives it up, leaving a
    // number that was just in use and now has no listener.
    closed = gone.Port();
  }
  CtrlDatagram answer;
  // Linux can report a closed UDP port to a connected socket at once, yet the caller must still
  // see a timeout here.
  EXPECT_EQ(relay_.Relay(allow_, MakeRequest("127.0.0.1", closed), answer).status, RC_CTRL_TIMEOUT);
}

TEST_F(CtrlRelayTest, PortUsesLowSixteenBits) {
  acq_.SetScript({{Act::kGood}});
  CtrlDatagram answer;
  // The upper half is filled with noise; the result must name the port that is left after cutting
  // it off.
  const CtrlRelayResult res = relay_.Relay(allow_, MakeRequest("127.0.0.1", 0xABCD0000u | acq_.Port()), answer);
  EXPECT_EQ(res.status, RC_OK);
  EXPECT_EQ(res.port, acq_.Port());
}

TEST_F(CtrlRelayTest, BadTargetsSendNothing) {
  struct Case {
    const char* address;
    uint32_t port;
  };
  const std::string longText = "127.0.0.1XXXXXXX";  // 16 characters, no NUL
  const Case cases[] = {
      {"127.1", acq_.Port()},     {"localhost", acq_.Port()}, {"", acq_.Port()},
      {"127.0.0.1 ", acq_.Port()}, {"1.2.3.4.5", acq_.Port()}, {longText.c_str(), acq_.Port()},
      {"127.0.0.1", 0},           {"127.0.0.1", 0x10000u},
  };
  for (const Case& c : cases) {
    CtrlDatagram answer;
    // Port 0x10000 fails for the same reason as port 0: its low sixteen bits are zero.
    const CtrlRelayResult res = relay_.Relay(allow_, MakeRequest(c.address, c.port), answer);
    EXPECT_EQ(res.status, RC_CTRL_COMM) << c.address << ":" << c.port;
    EXPECT_EQ(res.outcome, CtrlOutcome::kBadTarget) << c.address << ":" << c.port;
  }
  EXPECT_FALSE(acq_.WaitReceived(1, 100));
}

TEST_F(CtrlRelayTest, TargetOutsideTheAllowedListIsRefused) {
  FakeAcq other("127.0.0.2");
  ASSERT_TRUE(other.Ok());
  // The target would answer properly, so a refusal can come from nothing but the list.
  other.SetScript({{Act::kGood}});
  CCtrlAllowList only;
  only.Parse("127.0.0.1");
  CtrlDatagram answer;
  const CtrlRelayResult res = relay_.Relay(only, MakeRequest("127.0.0.2", other.Port()), answer);
  EXPECT_EQ(res.status, RC_CTRL_COMM);
  EXPECT_EQ(res.outcome, CtrlOutcome::kRefused);
  // The refused address is reported back even though nothing was sent, so a caller can name it in
  // a log line.
  EXPECT_STREQ(res.address, "127.0.0.2");
  EXPECT_FALSE(other.WaitReceived(1, 200));
  // The same list lets the allowed address through.
  acq_.SetScript({{Act::kGood}});
  EXPECT_EQ(relay_.Relay(only, MakeRequest("127.0.0.1", acq_.Port()), answer).status, RC_OK);
}

TEST_F(CtrlRelayTest, RelaysBeyondTheWaitingLimitAreRefusedAtOnce) {
  relay_.SetMaxWaiting(1);
  // The hold keeps the first relay waiting until Release, so the overlap does not depend on
  // timing.
  acq_.SetScript({{Act::kHold}, {Act::kGood}});
  CtrlRelayResult first;
  CtrlDatagram firstAnswer;
  std::thread t([&] { first = relay_.Relay(allow_, MakeRequest("127.0.0.1", acq_.Port()), firstAnswer); });
  // Once the datagram has arrived, the first relay surely occupies the one waiting place; starting
  // the second earlier would make it a race.
  ASSERT_TRUE(acq_.WaitReceived(1));
  EXPECT_EQ(relay_.Waiting(), 1);
  CtrlDatagram answer;
  const CtrlRelayResult second = relay_.Relay(allow_, MakeRequest("127.0.0.1", acq_.Port()), answer);
  EXPECT_EQ(second.status, RC_CTRL_COMM);
  EXPECT_EQ(second.outcome, CtrlOutcome::kBusy);
  acq_.Release();
  // The thread writes first and firstAnswer by reference, so they may be read only after the join.
  t.join();
  EXPECT_EQ(first.status, RC_OK);
  EXPECT_EQ(relay_.Waiting(), 0);
  // One datagram in total: the refused relay gave up before sending.
  EXPECT_EQ(acq_.Received().size(), 1u);
}

TEST(CtrlRelayLog, LimitsLinesPerWindow) {
  CCtrlRelay relay;
  // A start value other than zero proves that the call writes the count even when nothing was
  // suppressed.
  uint32_t suppressed = 99;
  for (uint32_t i = 0; i < CCtrlRelay::kLogBurst; ++i) ASSERT_TRUE(relay.TakeLogSlot(&suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(relay.TakeLogSlot(&suppressed));
  EXPECT_FALSE(relay.TakeLogSlot(&suppressed));
}

}  // namespace
