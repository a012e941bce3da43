// Record layouts written out by hand, and the handshake rule's properties.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "graphics/protocol/hmi_request.h"
#include "graphics/protocol/plug_records.h"

namespace {

TEST(ProtocolRecords, RequestWordsSitWhereReceiversReadThem) {
  HmiRequest rec{};
  rec.nCode = 2936;
  rec.nResult = 1;
  rec.nArg = -1;
  rec.pArg = static_cast<intptr_t>(0x1122334455667788);
  uint8_t bytes[40];
  std::memcpy(bytes, &rec, 40);
  const uint8_t want[40] = {0x78, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(bytes, want, 40), 0);
}

TEST(ProtocolRecords, TheGuardAcceptsOnlyItsOwnRecord) {
  HmiRequest a{}, b{};
  EXPECT_EQ(HmiRequestFrom(HmiGuardOf(&a), reinterpret_cast<LPARAM>(&a)), &a);
  EXPECT_EQ(HmiRequestFrom(HmiGuardOf(&a), reinterpret_cast<LPARAM>(&b)), nullptr);
  EXPECT_EQ(HmiRequestFrom(0, 0), nullptr);
  EXPECT_EQ(HmiRequestFrom(HMIREQ_GUARD, 0), nullptr);
}

TEST(ProtocolRecords, HandshakeRuleIsAPermutationAtEveryPositionAndChallengesFollowTheTime) {
  // No two challenge bytes at one position give the same answer, so the
  // answer carries the whole challenge.
  for (int pos = 0; pos < kAdnChallengeSize; ++pos) {
    std::set<uint8_t> outs;
    for (int v = 0; v < 256; ++v) {
      uint8_t buf[kAdnChallengeSize] = {};
      buf[pos] = static_cast<uint8_t>(v);
      AdnTransformChallenge(buf);
      outs.insert(buf[pos]);
    }
    EXPECT_EQ(outs.size(), 256u) << pos;
  }
  uint8_t a[kAdnChallengeSize], b[kAdnChallengeSize];
  AdnMakeChallenge(1000, a);
  AdnMakeChallenge(1001, b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  uint8_t c[kAdnChallengeSize];
  std::memcpy(c, a, sizeof a);
  AdnTransformChallenge(c);
  EXPECT_NE(std::memcmp(a, c, sizeof a), 0);
}

// A receiver that serves code 7 only, leaves any other record as it is and
// ignores a record whose guard does not match.
int g_sends = 0;
LRESULT Receiver(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  ++g_sends;
  HmiRequest* rec = msg == WM_HMIREQUEST ? HmiRequestFrom(wParam, lParam) : nullptr;
  if (rec == nullptr || rec->nCode != 7) return 0;
  rec->nResult = 42;
  rec->dwAck = HMIREQ_ACK;
  return 0;
}

TEST(ProtocolRecords, TheSenderGuardsClearsTheAckAndReportsIt) {
  struct Case {
    HmiSendMessageFn send;
    HWND target;
    int32_t code;
    bool acked;
    int sends;
    int32_t result;
  };
  const Case cases[] = {
      {Receiver, 5, 7, true, 1, 42},
      {Receiver, 5, 8, false, 1, -1},   // not served: the preset ack is cleared
      {Receiver, 0, 7, false, 0, -1},   // no window: nothing sent
      {nullptr, 5, 7, false, 0, -1},
  };
  for (const Case& c : cases) {
    g_sends = 0;
    HmiRequest rec{};
    rec.nCode = c.code;
    rec.nResult = -1;
    rec.dwAck = HMIREQ_ACK;
    EXPECT_EQ(SendHmiRequest(c.send, c.target, &rec), c.acked) << c.code;
    EXPECT_EQ(g_sends, c.sends) << c.code;
    EXPECT_EQ(rec.nResult, c.result) << c.code;
    if (c.sends > 0) {
      EXPECT_EQ(rec.dwAck == HMIREQ_ACK, c.acked) << c.code;
    }
  }
  EXPECT_FALSE(SendHmiRequest(Receiver, 5, nullptr));
}

}  // namespace
