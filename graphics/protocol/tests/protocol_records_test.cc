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

}  // namespace
