// Heartbeat frames byte for byte, the frame splitter on hostile streams, and
// the upload and role rules as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "acq/pair/heart_frame.h"
#include "acq/pair/heart_state.h"

namespace acq {
namespace {

using Bytes = std::vector<uint8_t>;

// Each field becomes a 16-bit word, low byte first: in the login payload 2026 is EA 07 and 789 is
// 15 03.
const HeartTime kTime{2026, 12, 4, 17, 4, 5, 6, 789};

// Written out from the frame tables; the CRCs come from zlib's crc32.
const Bytes kLoginGolden = {
    0x9A, 0xA9, 0x9A, 0xA9, 0x24, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x0B, 0x40, 0x0B, 0x51,
    0xEA, 0x07, 0x0C, 0x00, 0x04, 0x00, 0x11, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x15, 0x03,
    0xAF, 0xA9, 0x7A, 0x58};
// Length 0x24 is 36: a 16-byte header, 16 bytes of payload data and the payload's own CRC. The
// link flag 1 takes the first four payload bytes, where the login has 2026 and 12; the rest of the
// time is the same.
const Bytes kBeatGolden = {
    0x9A, 0xA9, 0x9A, 0xA9, 0x24, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x6E, 0x27, 0xB7, 0xE9,
    0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x11, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x15, 0x03,
    0x56, 0x7C, 0xE9, 0xD6};
// Answers are a bare header, hence length 0x10. Byte 8 is the command and byte 11 the status.
const Bytes kAnswerOk = {0x9A, 0xA9, 0x9A, 0xA9, 0x10, 0x00, 0x00, 0x00,
                         0x09, 0x00, 0x00, 0x00, 0xE9, 0x7A, 0x30, 0xE8};
// Differs from the plain answer in the status byte, 0xFE, and so also in the header CRC.
const Bytes kAnswerLost = {0x9A, 0xA9, 0x9A, 0xA9, 0x10, 0x00, 0x00, 0x00,
                           0x09, 0x00, 0x00, 0xFE, 0xF2, 0xA5, 0x35, 0xB2};
const Bytes kAnswerBad = {0x9A, 0xA9, 0x9A, 0xA9, 0x10, 0x00, 0x00, 0x00,
                          0x07, 0x00, 0x00, 0x07, 0x79, 0x98, 0x8B, 0x96};

// Takes a copy, because the tests build the next frame in the same buffer.
Bytes Built(const HeartFrameBuf& b) { return Bytes(b.Data(), b.Data() + b.Length()); }

TEST(HeartFrame, GoldenFrames) {
  HeartFrameBuf b;
  uint8_t payload[kHeartPayloadSize];
  HeartLoginPayload(kTime, payload);
  ASSERT_TRUE(b.Build(kHeartLogin, 0, 0, 0, payload, sizeof(payload)));
  EXPECT_EQ(kLoginGolden, Built(b));
  // Overwrites the login payload, which Build has already taken into its frame.
  HeartBeatPayload(1, kTime, payload);
  ASSERT_TRUE(b.Build(kHeartBeat, 0, 0, 0, payload, sizeof(payload)));
  EXPECT_EQ(kBeatGolden, Built(b));
  ASSERT_TRUE(b.Build(kHeartBeat, 0, 0, kHeartStatusOk, nullptr, 0));
  EXPECT_EQ(kAnswerOk, Built(b));
  ASSERT_TRUE(b.Build(kHeartBeat, 0, 0, kHeartStatusMainLost, nullptr, 0));
  EXPECT_EQ(kAnswerLost, Built(b));
  ASSERT_TRUE(b.Build(kHeartBad, 0, 0, kHeartStatusBad, nullptr, 0));
  EXPECT_EQ(kAnswerBad, Built(b));

  // Skips the 16-byte header: the payload carries its own CRC in its last four bytes, checked
  // apart from the header's.
  EXPECT_TRUE(HeartPayloadCrcOk(kLoginGolden.data() + 16));
  EXPECT_TRUE(HeartPayloadCrcOk(kBeatGolden.data() + 16));
  Bytes damaged = kBeatGolden;
  damaged[16] = 0;  // the link flag changed under its CRC
  EXPECT_FALSE(HeartPayloadCrcOk(damaged.data() + 16));
}

TEST(HeartFrame, BuildBounds) {
  HeartFrameBuf b;
  // One byte more than fits behind the header, so the first build must fail and the same data less
  // one byte must reach the limit exactly.
  std::vector<uint8_t> big(kHeartMaxLength - kFrameHeaderSize + 1, 0x55);
  EXPECT_FALSE(b.Build(kHeartBeat, 0, 0, 0, big.data(), big.size()));
  // A refused build leaves no frame behind that a caller could send by mistake.
  EXPECT_EQ(0u, b.Length());
  ASSERT_TRUE(b.Build(kHeartBeat, 0, 0, 0, big.data(), big.size() - 1));
  EXPECT_EQ(kHeartMaxLength, b.Length());
  // The length field counts the header as well as the payload.
  EXPECT_EQ(kHeartMaxLength, FrameLoadLe32(b.Data() + 4));
  // The large block is given back at the next build.
  ASSERT_TRUE(b.Build(kHeartBeat, 0, 0, 0, nullptr, 0));
  EXPECT_LE(b.Capacity(), 0x10000u);
  // A size without data is refused, whereas null with size 0 above is the normal way to build a
  // bare header.
  EXPECT_FALSE(b.Build(kHeartBeat, 0, 0, 0, nullptr, 5));
}

// A heartbeat-format header claiming `length`, with a correct CRC.
Bytes HeaderClaiming(uint32_t length) {
  Bytes h = {0x9A, 0xA9, 0x9A, 0xA9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  FrameStoreLe32(h.data() + 4, length);
  // Done after the length is stored, so that the header's CRC matches and the length is the thing
  // under test.
  FrameStoreLe32(h.data() + 12, FrameHeaderCrc(h.data()));
  return h;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a stream through a fresh cutter in reads of chunk bytes and takes out every complete frame
// after each read. A frame still incomplete at the end is dropped. chunk must not be 0, or the
// loop would never advance.
std::vector<Bytes> Split(const Bytes& stream, size_t chunk) {
  CFrameCutter cutter = MakeHeartCutter();
  std::vector<Bytes> out;
  Bytes frame;
  for (size_t off = 0; off < stream.size(); off += chunk) {
    cutter.Feed(stream.data() + off, std::min(chunk, stream.size() - off));
    while (cutter.Next(frame)) out.push_back(frame);
  }
  return out;
}

TEST(HeartFrame, SplitterTable) {
  Bytes bad_crc = kBeatGolden;
  // Byte 13 lies in the header CRC field. The payload behind the rejected header is then just
  // bytes to be searched for the next marker.
  bad_crc[13] ^= 0x01;
  Bytes db_marker = kAnswerOk;  // the database protocol's marker is no heartbeat
  db_marker[0] = 0x5A, db_marker[1] = 0x90, db_marker[2] = 0xEC, db_marker[3] = 0xA7;
  // The garbage case ends in a lone 0x9A right before a real frame, so the splitter meets 9A 9A A9
  // 9A A9. It has to retry from the second 9A: dropping more than one byte would lose the login.
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<Bytes> frames;
  } cases[] = {
      {"garbage before the marker", Cat({{1, 2, 0x9A, 0xA9, 0x9A, 3, 0x9A}, kLoginGolden}), {kLoginGolden}},
      {"two frames in one read", Cat({kBeatGolden, kAnswerLost}), {kBeatGolden, kAnswerLost}},
      {"bad header CRC", Cat({bad_crc, kAnswerOk}), {kAnswerOk}},
      {"other marker", Cat({db_marker, kAnswerBad}), {kAnswerBad}},
      {"length above the bound", Cat({HeaderClaiming(0x400081), kAnswerOk}), {kAnswerOk}},
  };
  // Reads of 1 byte cut through every header field, 5 and 17 fall across the 16-byte header
  // boundary, and 4096 hands over each whole stream at once. The frames must not depend on it.
  for (const Case& c : cases)
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{17}, size_t{4096}})
      EXPECT_EQ(c.frames, Split(c.stream, chunk)) << c.what << ", reads of " << chunk;

  // A stated length below 16 cannot even cover the header. Taken at its word, a length of 0 would
  // never move the splitter forward, so the header has to be skipped and the beat behind it found.
  for (uint32_t length = 0; length < 16; ++length)
    EXPECT_EQ(std::vector<Bytes>{kBeatGolden}, Split(Cat({HeaderClaiming(length), kBeatGolden}), 3))
        << "length " << length;

  // The longest frame is waited for, not refused.
  CFrameCutter cutter = MakeHeartCutter();
  // Only the 16 header bytes are fed, so the cutter knows the length but has no complete frame.
  Bytes h = HeaderClaiming(kHeartMaxLength);
  ASSERT_TRUE(cutter.Feed(h.data(), h.size()));
  Bytes frame;
  EXPECT_FALSE(cutter.Next(frame));
  EXPECT_EQ(CFrameCutter::kPartial, cutter.State());
  EXPECT_EQ(kHeartMaxLength, cutter.Expected());
}

// Damaged and shuffled heartbeat streams in random reads: whatever comes out
// is a whole frame with a valid header of the stated length.
TEST(HeartFrame, MutatedStreams) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(28);
  // The two bare headers have correct CRCs. The one claiming 5 is too short to be a frame; the one
  // claiming 40 lacks 24 bytes and may take them from the piece that follows.
  const Bytes pieces[] = {kLoginGolden, kBeatGolden, kAnswerOk, kAnswerLost, kAnswerBad, HeaderClaiming(5),
                          HeaderClaiming(40)};
  for (int round = 0; round < 400; ++round) {
    Bytes stream;
    // At least one piece, so the stream is not empty and the remainders by its size below are
    // defined.
    int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      const Bytes& p = pieces[rng() % std::size(pieces)];
      stream.insert(stream.end(), p.begin(), p.end());
    }
    int flips = static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
    // Cuts about a third of the streams to a shorter length, possibly in the middle of a frame or
    // to nothing.
    if (rng() % 3 == 0) stream.resize(rng() % stream.size());
    // From 1 to 40; the added 1 rules out 0, with which Split would not end.
    size_t chunk = 1 + rng() % 40;
    for (const Bytes& f : Split(stream, chunk)) {
      // Checked first, since the next two lines read header bytes.
      ASSERT_GE(f.size(), kFrameHeaderSize);
      ASSERT_TRUE(FrameHeaderValidFor(kHeartFrameFormat, f.data()));
      ASSERT_EQ(f.size(), FrameLoadLe32(f.data() + 4));
    }
  }
}

TEST(UploadRule, TruthTable) {
  // The rule uses a strict comparison: at exactly 3000 ms the standby's flag still counts, at 3001
  // ms it is forgotten.
  constexpr int64_t kFresh = 100, kEdge = kHeartForgetMs, kOld = kHeartForgetMs + 1;
  struct Row {
    bool is_main, own_link;
    int32_t flag;
    uint32_t conns;
    int64_t age;
    bool linked;
    uint8_t lost;
    bool may, clear;
  } rows[] = {
      // main with its own link uploads whatever the standby says
      {true, true, 1, 1, kFresh, false, 0, true, false},
      {true, true, 1, 1, kOld, false, 0, true, true},
      // main without link: the live standby with a link takes over
      {true, false, 1, 1, kFresh, false, 0, false, false},
      {true, false, 1, 1, kEdge, false, 0, false, false},
      {true, false, 1, 1, kOld, false, 0, true, true},
      {true, false, 0, 1, kFresh, false, 0, true, false},
      {true, false, -1, 2, kFresh, false, 0, true, false},
      // no standby connected: the flag is forgotten, the main uploads
      {true, false, 1, 0, kFresh, false, 0, true, true},
      // standby: stands still only while linked to a main that has its link
      {false, false, 0, 0, kOld, true, 0, false, true},
      {false, false, 0, 0, kOld, true, kHeartStatusMainLost, true, true},
      {false, false, 0, 0, kOld, false, 0, true, true},
      {false, false, 0, 0, kOld, false, kHeartStatusMainLost, true, true},
      {false, true, 1, 3, kFresh, true, 7, false, false},
  };
  // For a standby the clear result follows from the age alone. The last row has a fresh beat and
  // so clears nothing; its status 7 is not kHeartStatusMainLost and therefore keeps the standby
  // still.
  for (const Row& r : rows) {
    UploadInputs in;
    in.is_main = r.is_main;
    in.own_link = r.own_link;
    in.standby_link = r.flag;
    in.connections = r.conns;
    in.beat_age_ms = r.age;
    in.linked = r.linked;
    in.main_lost = r.lost;
    UploadDecision d = DecideUpload(in);
    EXPECT_EQ(r.may, d.may) << "main " << r.is_main << " own " << r.own_link << " flag " << r.flag << " conns "
                            << r.conns << " age " << r.age << " linked " << r.linked << " lost " << int(r.lost);
    EXPECT_EQ(r.clear, d.clear_standby_link) << "flag " << r.flag << " age " << r.age;
  }
}

TEST(UploadRule, OverHeartState) {
  HeartState st;
  const int64_t now = 1000000;
  st.standby_link = 1;
  // An age of 500 ms is well within 3000, so the main without a link leaves the upload to the
  // standby and keeps the flag.
  st.last_beat_ms = now - 500;
  EXPECT_EQ(0, MayUploadOver(st, true, 1, now, [] { return false; }));
  EXPECT_EQ(1, st.standby_link.load());
  // The age is now 500 + 3000 = 3500 ms, so the flag is ignored for the decision and also cleared
  // in the state.
  EXPECT_EQ(1, MayUploadOver(st, true, 1, now + 3000, [] { return false; }));  // 3.5 s of silence
  EXPECT_EQ(0, st.standby_link.load());

  st.standby_link = 1;
  // Zero is taken as an age of 3001 ms whatever the clock says, so the flag set above cannot hold
  // the main back.
  st.last_beat_ms = 0;  // never heard from
  EXPECT_EQ(1, MayUploadOver(st, true, 1, now, [] { return false; }));
  EXPECT_EQ(0, st.standby_link.load());

  // A standby never asks its own database link, and waits for its first attempt.
  HeartState sb;
  bool asked = false;
  // A new HeartState has linked 1 and main_lost 0, which together mean no upload. The lambda
  // records that it was called, which lets the test prove that it was not.
  EXPECT_EQ(0, MayUploadOver(sb, false, 0, now, [&] { return asked = true; }));
  EXPECT_FALSE(asked);
  sb.main_lost = kHeartStatusMainLost;
  EXPECT_EQ(1, MayUploadOver(sb, false, 0, now, [&] { return asked = true; }));
  // Puts the status back so that the broken link alone has to produce the next answer.
  sb.main_lost = 0;
  sb.linked = 0;
  EXPECT_EQ(1, MayUploadOver(sb, false, 0, now, [&] { return asked = true; }));
  EXPECT_FALSE(asked);
}

TEST(UploadRule, RoleText) {
  // On a main the link argument makes no difference.
  EXPECT_EQ("主qelacq", RoleTextFor(true, true));
  EXPECT_EQ("主qelacq", RoleTextFor(true, false));
  EXPECT_EQ("备用停止", RoleTextFor(false, true));
  EXPECT_EQ("备用工作", RoleTextFor(false, false));
}

}  // namespace
}  // namespace acq
