// Frame buffer and request numbering of the client library, without a
// network (frame cutting and LZO packing: common/net/tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientlib/frame_buf.h"
#include "clientlib/qel_client.h"
#include "clientlib/tests/stub_server.h"

namespace {

using stub::Bytes;
using stub::MakeFrame;

// Fills n bytes with start, start + 7, start + 14 and so on, cut to eight bits; a start of 1 gives
// 1, 8, 15. Because 7 is odd, the values repeat only after 256 bytes, so a copy that lands a few
// bytes off fails the memcmp checks below.
Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

// ---------------------------------------------------------------- CFrameBuf

TEST(FrameBuf, AppendIgnoresEmptyInputAndStopsAtFourMiB) {
  CFrameBuf buf;
  EXPECT_EQ(buf.GrowStep(), 131072);
  // A null source, a zero length and a negative length all count as success with nothing to add.
  // No storage is taken for them either, which is why Data() is still null afterwards.
  EXPECT_TRUE(buf.Append(nullptr, 10));
  EXPECT_TRUE(buf.Append("x", 0));
  EXPECT_TRUE(buf.Append("x", -3));
  EXPECT_EQ(buf.Length(), 0);
  EXPECT_EQ(buf.Data(), nullptr);

  // Four bytes short of the 4194304 limit. Five more are refused as a whole, leaving the length as
  // it was, while four more fill the buffer exactly.
  Bytes big(4194300, 0xAB);
  ASSERT_TRUE(buf.Append(big.data(), static_cast<int>(big.size())));
  EXPECT_FALSE(buf.Append("12345", 5));
  EXPECT_EQ(buf.Length(), 4194300);
  EXPECT_TRUE(buf.Append("1234", 4));
  EXPECT_EQ(buf.Length(), 4194304);
  EXPECT_EQ(memcmp(buf.Data() + 4194300, "1234", 4), 0);
  EXPECT_EQ(buf.Data()[4194299], 0xAB);
  EXPECT_FALSE(buf.Append("1", 1));
  // AppendZeros hands back a pointer rather than a bool, so a full buffer shows up as null.
  EXPECT_EQ(buf.AppendZeros(1), nullptr);
}

TEST(FrameBuf, GrowsInWholeSteps) {
  struct Case {
    int step;
    std::vector<int> appends;
    int capacity;
  };
  // Capacity is the total rounded up to a multiple of the step: 65530 + 10 = 65540 no longer fits
  // 65536, so it takes two steps.
  const Case cases[] = {
      {65536, {65530}, 65536},
      {65536, {65530, 10}, 131072},          // one step more
      {65536, {200000}, 262144},             // 65536 + 3 x 65536
      {65536, {65536}, 65536},               // step equal to the size: one step
      {131072, {1}, 131072},
      {1048576, {4194304}, 4194304},         // cut to the largest frame
  };
  for (const auto& c : cases) {
    CFrameBuf buf(c.step);
    int total = 0;
    for (int n : c.appends) {
      Bytes data = Pattern(static_cast<size_t>(n), static_cast<uint8_t>(total));
      ASSERT_TRUE(buf.Append(data.data(), n)) << c.step;
      total += n;
    }
    EXPECT_EQ(buf.Capacity(), c.capacity) << "step " << c.step << " total " << total;
    EXPECT_EQ(buf.Length(), total);
  }
}

// Steps are held between 1024 and 1048576, both ends included. A value inside the range is kept as
// given, so 5000 is not rounded, and -1 ends at the lower bound.
TEST(FrameBuf, GrowStepIsClamped) {
  struct Case {
    int asked, got;
  } const cases[] = {{100, 1024}, {4194304, 1048576}, {1024, 1024}, {5000, 5000}, {1048576, 1048576}, {-1, 1024}};
  for (const auto& c : cases) {
    CFrameBuf buf;
    buf.SetGrowStep(c.asked);
    EXPECT_EQ(buf.GrowStep(), c.got) << c.asked;
  }
}

TEST(FrameBuf, ResetKeepsStorageUpToTheLimitAndConsumeShifts) {
  CFrameBuf buf(131072);
  Bytes data = Pattern(200000, 1);
  ASSERT_TRUE(buf.Append(data.data(), 200000));
  EXPECT_EQ(buf.Capacity(), 262144);
  // The argument is the largest capacity worth keeping. 262144 equals the present capacity, so the
  // block stays; the later limit of 131072 is smaller, so the block is released and the next
  // Append has to allocate again.
  buf.Reset(262144);
  EXPECT_EQ(buf.Length(), 0);
  EXPECT_EQ(buf.Capacity(), 262144);
  buf.Reset(131072);
  EXPECT_EQ(buf.Capacity(), 0);

  ASSERT_TRUE(buf.Append(data.data(), 10));
  buf.Consume(0);
  buf.Consume(-4);
  EXPECT_EQ(buf.Length(), 10);
  // Consume drops bytes from the front, so the seven left over start at Data() again.
  buf.Consume(3);
  ASSERT_EQ(buf.Length(), 7);
  EXPECT_EQ(memcmp(buf.Data(), data.data() + 3, 7), 0);
  buf.Consume(7);
  EXPECT_EQ(buf.Length(), 0);
  CFrameBuf empty;
  empty.Consume(5);  // no storage: nothing happens
  EXPECT_EQ(empty.Length(), 0);
}

TEST(FrameBuf, AppendFromItsOwnStorageSurvivesGrowth) {
  CFrameBuf buf(1024);
  Bytes data = Pattern(1024, 9);
  ASSERT_TRUE(buf.Append(data.data(), 1024));
  ASSERT_EQ(buf.Capacity(), 1024);
  // The source pointer is taken before the call and points into the full 1024-byte block. Growth
  // must copy those 500 bytes before the old block goes away, or the new tail would be read from
  // freed memory.
  ASSERT_TRUE(buf.Append(buf.Data() + 100, 500));  // forces a new block
  EXPECT_GT(buf.Capacity(), 1024);
  ASSERT_EQ(buf.Length(), 1524);
  EXPECT_EQ(memcmp(buf.Data() + 1024, data.data() + 100, 500), 0);

  uint8_t* z = buf.AppendZeros(8);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(buf.Length(), 1532);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(z[i], 0);
}

TEST(FrameBuf, BuildFrameWritesTheHeaderByteForByte) {
  CFrameBuf buf;
  ASSERT_TRUE(buf.BuildFrame(0x20, 0x92, 0x01, 0x00, "AB", 2, 5));
  // marker, length 18, group, sub, flags 1 | (5 << 2), status, CRC-32 of bytes 0..11
  const uint8_t golden[18] = {0x5A, 0x90, 0xEC, 0xA7, 0x12, 0x00, 0x00, 0x00, 0x20, 0x92,
                              0x15, 0x00, 0x6E, 0x94, 0x1B, 0x8E, 'A',  'B'};
  ASSERT_EQ(buf.Length(), 18);
  EXPECT_EQ(memcmp(buf.Data(), golden, 18), 0);

  // A new frame replaces the old one; a header-only frame has no payload.
  ASSERT_TRUE(buf.BuildFrame(8, 0x57, 0, 0, nullptr, 0, 1));
  EXPECT_EQ(buf.Length(), 16);
  EXPECT_EQ(FrameLoadLe32(buf.Data() + 4), 16u);
  EXPECT_TRUE(FrameHeaderValid(buf.Data()));
}

TEST(FrameBuf, BuildFrameRefusesWhatCannotBeAFrame) {
  CFrameBuf buf;
  // One byte too many: the 16-byte header plus 4194288 of payload is exactly 4194304.
  Bytes payload(4194289, 1);
  EXPECT_FALSE(buf.BuildFrame(32, 0x91, 0, 0, payload.data(), 4194289, 1));
  EXPECT_EQ(buf.Length(), 0);
  ASSERT_TRUE(buf.BuildFrame(32, 0x91, 0, 0, payload.data(), 4194288, 1));
  EXPECT_EQ(buf.Length(), 4194304);
  // A null payload with a non-zero length is refused, and the full-size frame built just before is
  // gone too. After a failed build the buffer is empty, so no stale frame can be sent by mistake.
  EXPECT_FALSE(buf.BuildFrame(32, 0x91, 0, 0, nullptr, 10, 1));
  EXPECT_EQ(buf.Length(), 0);
}

// ---------------------------------------------------------------- request ids

TEST(ClientSeq, RequestIdsRunFromOneAndWrapAfterSixtyThree) {
  CQelClient client;
  std::vector<int> ids;
  // Call i, counted from zero, yields (i + 1) modulo 64, as the id has only the six bits above the
  // two flag bits in its header byte. 130 calls pass the wrap twice, at i = 63 and i = 127.
  for (int i = 0; i < 130; ++i) ids.push_back(client.NextSeq());
  for (int i = 0; i < 63; ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(ids[63], 0);   // the 64th request
  EXPECT_EQ(ids[64], 1);   // the 65th
  EXPECT_EQ(ids[127], 0);
  EXPECT_EQ(ids[128], 1);
}

TEST(ClientSeq, PackedCommandsAreTheBatchRequests) {
  struct Case {
    uint8_t group, sub;
    // Group and sub decide together: 0x91 is packed in group 32 but not in group 16.
    bool packed;
  } const cases[] = {
      {32, 0x91, true},  {32, 0x92, true},  {32, 0xAC, true},  {32, 0x97, true},  {32, 0xA7, true},
      {32, 0xAE, true},  {32, 0x94, false}, {32, 0x93, false}, {32, 0xAA, false}, {16, 0x91, false},
      {16, 0x82, false}, {80, 0x50, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CQelClient::IsPackedCommand(c.group, c.sub), c.packed) << int(c.group) << "/" << int(c.sub);
}

TEST(ClientSeq, NotConnectedObjectRefusesWithoutTraffic) {
  CQelClient client;
  EXPECT_FALSE(client.IsLogged());
  EXPECT_STREQ(client.Address(), "0.0.0.0");
  EXPECT_EQ(client.Port(), 11084);
  QelReply reply;
  // The length of 2 counts the terminating zero of "T". The refusal must also leave the reply
  // marked as not sent and with no length.
  EXPECT_EQ(client.Request(16, 0x84, "T", 2, reply), RC_NOT_CONNECTED);
  EXPECT_FALSE(reply.sent);
  EXPECT_EQ(reply.length, 0);
  uint8_t area[16];
  EXPECT_EQ(client.SendData("x", 1, 5), -1);
  EXPECT_EQ(client.RecvData(area, 16, 5), -1);
}

}  // namespace
