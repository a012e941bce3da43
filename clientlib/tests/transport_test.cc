// Frame buffer, stream parser, LZO buffer and request numbering of the
// client library, without a network.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clientlib/frame_buf.h"
#include "clientlib/frame_parser.h"
#include "clientlib/lzo_buf.h"
#include "clientlib/qel_client.h"
#include "clientlib/tests/stub_server.h"

namespace {

using stub::Bytes;
using stub::MakeFrame;

Bytes Garbage(size_t n, uint32_t seed) {
  // Random bytes without 0x5A, so they can never begin a marker.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) {
    do x = static_cast<uint8_t>(rng()); while (x == 0x5A);
  }
  return b;
}

Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// ---------------------------------------------------------------- CFrameBuf

TEST(FrameBuf, AppendIgnoresEmptyInputAndStopsAtFourMiB) {
  CFrameBuf buf;
  EXPECT_EQ(buf.GrowStep(), 131072);
  EXPECT_TRUE(buf.Append(nullptr, 10));
  EXPECT_TRUE(buf.Append("x", 0));
  EXPECT_TRUE(buf.Append("x", -3));
  EXPECT_EQ(buf.Length(), 0);
  EXPECT_EQ(buf.Data(), nullptr);

  Bytes big(4194300, 0xAB);
  ASSERT_TRUE(buf.Append(big.data(), static_cast<int>(big.size())));
  EXPECT_FALSE(buf.Append("12345", 5));
  EXPECT_EQ(buf.Length(), 4194300);
  EXPECT_TRUE(buf.Append("1234", 4));
  EXPECT_EQ(buf.Length(), 4194304);
  EXPECT_EQ(memcmp(buf.Data() + 4194300, "1234", 4), 0);
  EXPECT_EQ(buf.Data()[4194299], 0xAB);
  EXPECT_FALSE(buf.Append("1", 1));
  EXPECT_EQ(buf.AppendZeros(1), nullptr);
}

TEST(FrameBuf, GrowsInWholeSteps) {
  struct Case {
    int step;
    std::vector<int> appends;
    int capacity;
  };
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
  buf.Reset(262144);
  EXPECT_EQ(buf.Length(), 0);
  EXPECT_EQ(buf.Capacity(), 262144);
  buf.Reset(131072);
  EXPECT_EQ(buf.Capacity(), 0);

  ASSERT_TRUE(buf.Append(data.data(), 10));
  buf.Consume(0);
  buf.Consume(-4);
  EXPECT_EQ(buf.Length(), 10);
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
  Bytes payload(4194289, 1);
  EXPECT_FALSE(buf.BuildFrame(32, 0x91, 0, 0, payload.data(), 4194289, 1));
  EXPECT_EQ(buf.Length(), 0);
  ASSERT_TRUE(buf.BuildFrame(32, 0x91, 0, 0, payload.data(), 4194288, 1));
  EXPECT_EQ(buf.Length(), 4194304);
  EXPECT_FALSE(buf.BuildFrame(32, 0x91, 0, 0, nullptr, 10, 1));
  EXPECT_EQ(buf.Length(), 0);
}

// -------------------------------------------------------------- CFrameParser

// Feeds the reads in order and collects every frame the parser yields.
std::vector<Bytes> Drive(CFrameParser& parser, const std::vector<Bytes>& reads) {
  std::vector<Bytes> frames;
  for (const auto& r : reads) {
    int state = parser.Feed(r.data(), static_cast<int>(r.size()));
    while (state == CFrameParser::kComplete) {
      const CFrameBuf& f = parser.Frame();
      frames.emplace_back(f.Data(), f.Data() + f.Length());
      parser.Release();
      state = parser.Scan();
    }
  }
  return frames;
}

// A header whose CRC holds but whose length field is `len`.
Bytes HeaderWithLength(uint32_t len) { return Slice(MakeFrame(32, 0x92, 0, 0, 1, {}, len), 0, 16); }

TEST(FrameParser, CutsTheStreamIntoFrames) {
  const Bytes a = MakeFrame(144, 0x92, 0, 0, 3, Pattern(300, 1));
  const Bytes b = MakeFrame(144, 0x91, 1, 48, 4, Pattern(40, 2));
  const Bytes c = MakeFrame(128, 0x84, 0, 0, 5, {});
  Bytes bad_crc = Slice(a, 0, 16);
  bad_crc[13] ^= 0x01;
  const Bytes marker_tail = {0x5A, 0x90, 0xEC};

  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> frames;
  };
  const std::vector<Case> cases = {
      {"garbage then frame", {Cat({Garbage(100, 1), a})}, {a}},
      {"split 5, 11, rest", {Slice(a, 0, 5), Slice(a, 5, 16), Slice(a, 16, a.size())}, {a}},
      {"two frames in one read", {Cat({a, b})}, {a, b}},
      {"header-only frame", {c}, {c}},
      {"bad CRC header skipped", {Cat({bad_crc, Garbage(7, 2), a})}, {a}},
      {"length 15 refused", {Cat({HeaderWithLength(15), a})}, {a}},
      {"length 4 MiB + 1 refused", {Cat({HeaderWithLength(4194305), b})}, {b}},
      {"marker split across reads", {Cat({Garbage(40, 3), Slice(a, 0, 2)}), Slice(a, 2, a.size())}, {a}},
      {"three marker bytes kept through a drop", {Cat({Garbage(40, 4), marker_tail}), Cat({Bytes{0xA7}, Slice(b, 4, b.size())})}, {b}},
      {"marker held for its header", {Cat({Garbage(30, 5), Slice(a, 0, 10)}), Slice(a, 10, a.size())}, {a}},
      {"frame ends mid-read, next frames follow",
       {Slice(a, 0, 100), Cat({Slice(a, 100, a.size()), b, Slice(c, 0, 9)}), Slice(c, 9, c.size())},
       {a, b, c}},
      {"garbage only", {Garbage(1000, 6), Garbage(20, 7)}, {}},
      {"false marker inside a frame's gap", {Cat({Bytes{0x5A, 0x90, 0xEC, 0xA7, 1, 2, 3}, Garbage(20, 8), a})}, {a}},
  };
  for (const auto& c2 : cases) {
    CFrameParser parser;
    auto frames = Drive(parser, c2.reads);
    EXPECT_EQ(frames, c2.frames) << c2.name;
    EXPECT_LE(parser.PendingLength(), 15) << c2.name;
  }
}

TEST(FrameParser, ByteByByteFeedingYieldsTheSameFrames) {
  const Bytes a = MakeFrame(144, 0x92, 0, 0, 3, Pattern(70, 1));
  const Bytes b = MakeFrame(144, 0x93, 1, 0, 4, Pattern(33, 2));
  Bytes stream = Cat({Garbage(25, 9), a, Garbage(3, 10), b});
  std::vector<Bytes> reads;
  for (uint8_t x : stream) reads.push_back({x});
  CFrameParser parser;
  EXPECT_EQ(Drive(parser, reads), (std::vector<Bytes>{a, b}));
}

TEST(FrameParser, ReportsItsStates) {
  const Bytes a = MakeFrame(144, 0x92, 0, 0, 3, Pattern(100, 1));
  CFrameParser parser;
  EXPECT_EQ(parser.Feed(a.data(), 5), CFrameParser::kIdle);  // under a header: nothing dropped
  EXPECT_EQ(parser.PendingLength(), 5);
  EXPECT_EQ(parser.Feed(a.data() + 5, 11), CFrameParser::kPartial);
  EXPECT_EQ(parser.ExpectedLength(), static_cast<int>(a.size()));
  EXPECT_EQ(parser.Feed(a.data() + 16, 50), CFrameParser::kPartial);
  // The rest of the frame and the start of another: the frame completes and
  // the extra bytes wait, even if more arrive before the frame is taken.
  Bytes rest = Cat({Slice(a, 66, a.size()), Slice(a, 0, 20)});
  EXPECT_EQ(parser.Feed(rest.data(), static_cast<int>(rest.size())), CFrameParser::kComplete);
  EXPECT_EQ(parser.Feed(a.data() + 20, 30), CFrameParser::kComplete);
  EXPECT_EQ(Bytes(parser.Frame().Data(), parser.Frame().Data() + parser.Frame().Length()), a);
  parser.Release();
  EXPECT_EQ(parser.Scan(), CFrameParser::kPartial);

  CFrameParser held;
  Bytes g = Cat({Garbage(20, 11), Slice(a, 0, 6)});
  EXPECT_EQ(held.Feed(g.data(), static_cast<int>(g.size())), CFrameParser::kMarkerHeld);
  EXPECT_EQ(held.PendingLength(), 6);

  held.Clear();
  EXPECT_EQ(held.PendingLength(), 0);
  EXPECT_EQ(held.State(), CFrameParser::kIdle);
}

TEST(FrameParser, TakesAFrameOfExactlyFourMiB) {
  const Bytes big = MakeFrame(144, 0x93, 0, 0, 7, Pattern(4194304 - 16, 3));
  std::vector<Bytes> reads;
  for (size_t at = 0; at < big.size(); at += 8192) reads.push_back(Slice(big, at, std::min(big.size(), at + 8192)));
  reads.push_back(MakeFrame(144, 0x92, 0, 0, 8, {}));
  CFrameParser parser;
  auto frames = Drive(parser, reads);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], big);
  EXPECT_EQ(frames[1].size(), 16u);
}

// -------------------------------------------------------------------- CLzoBuf

TEST(LzoBuf, PacksAndUnpacksRoundTrip) {
  CLzoBuf lzo;
  ASSERT_TRUE(lzo.Ready());
  struct Case {
    const char* name;
    Bytes data;
  };
  std::mt19937 rng(42);
  Bytes random(200000);
  for (auto& x : random) x = static_cast<uint8_t>(rng());
  Bytes incompressible(CLzoBuf::kMaxPackInput);
  for (auto& x : incompressible) x = static_cast<uint8_t>(rng());
  const Case cases[] = {
      {"one byte", {7}},
      {"repetitive 4097", Pattern(4097, 1)},
      {"random 200000", random},
      {"largest accepted input, incompressible", incompressible},
  };
  for (const auto& c : cases) {
    const int packed = lzo.Pack(c.data.data(), static_cast<int>(c.data.size()));
    ASSERT_GT(packed, 0) << c.name;
    EXPECT_EQ(lzo.OutLength(), packed);
    Bytes copy(lzo.Output(), lzo.Output() + packed);
    const int unpacked = lzo.Unpack(copy.data(), packed);
    ASSERT_EQ(unpacked, static_cast<int>(c.data.size())) << c.name;
    EXPECT_EQ(memcmp(lzo.Output(), c.data.data(), c.data.size()), 0) << c.name;
  }
}

TEST(LzoBuf, RefusesInputWhoseWorstCaseDoesNotFit) {
  CLzoBuf lzo;
  Bytes zeros(CLzoBuf::kMaxPackInput + 1, 0);
  // Even input that would pack small is refused: the bound is on the worst case.
  EXPECT_EQ(lzo.Pack(zeros.data(), static_cast<int>(zeros.size())), 0);
  EXPECT_EQ(lzo.OutLength(), 0);
  EXPECT_EQ(lzo.Pack(nullptr, 10), 0);
  EXPECT_EQ(lzo.Pack(zeros.data(), 0), 0);
}

TEST(LzoBuf, UnpackRefusesDamagedOrOversizedInput) {
  CLzoBuf lzo;
  ASSERT_TRUE(lzo.Ready());
  // Input that inflates beyond the 512 KiB area, made with the library itself.
  Bytes zeros(600000, 0);
  Bytes packed(zeros.size() + zeros.size() / 16 + 64 + 3);
  std::vector<uint64_t> work((LZO1X_1_MEM_COMPRESS + 7) / 8);
  lzo_uint out_len = packed.size();
  ASSERT_EQ(lzo1x_1_compress(zeros.data(), zeros.size(), packed.data(), &out_len, work.data()), LZO_E_OK);
  packed.resize(out_len);

  Bytes ok_src = Pattern(10000, 5);
  ASSERT_GT(lzo.Pack(ok_src.data(), 10000), 0);
  Bytes ok(lzo.Output(), lzo.Output() + lzo.OutLength());

  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"garbage", Garbage(500, 12)},
      {"truncated stream", Slice(ok, 0, ok.size() / 2)},
      {"trailing bytes", Cat({ok, Bytes{1, 2, 3}})},
      {"inflates past 512 KiB", packed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lzo.Unpack(c.data.data(), static_cast<int>(c.data.size())), 0) << c.name;
    EXPECT_EQ(lzo.OutLength(), 0) << c.name;
  }
  EXPECT_EQ(lzo.Unpack(nullptr, 5), 0);
}

// ---------------------------------------------------------------- request ids

TEST(ClientSeq, RequestIdsRunFromOneAndWrapAfterSixtyThree) {
  CQelClient client;
  std::vector<int> ids;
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
  EXPECT_EQ(client.Request(16, 0x84, "T", 2, reply), RC_NOT_CONNECTED);
  EXPECT_FALSE(reply.sent);
  EXPECT_EQ(reply.length, 0);
  uint8_t area[16];
  EXPECT_EQ(client.SendData("x", 1, 5), -1);
  EXPECT_EQ(client.RecvData(area, 16, 5), -1);
}

}  // namespace
