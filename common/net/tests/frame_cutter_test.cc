// Frame header layout, the growable buffer, frame cutting and the job queue,
// without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/frame_header.h"
#include "common/net/frame_cutter.h"
#include "common/net/job_queue.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame with a payload of n bytes filled from seed.
Bytes MakeFrame(size_t payload, uint8_t seed, uint8_t group = 32, uint8_t sub = 0x91) {
  // The header's length field counts the header too, so an empty payload gives a frame of 16
  // bytes. The seed also serves as the request id, masked to 0..63 because the id shares its flags
  // byte with two low flag bits.
  Bytes f(kFrameHeaderSize + payload);
  MakeFrameHeader(f.data(), static_cast<uint32_t>(f.size()), group, sub, 0, 0, seed & 63);
  // Bytes wrap at 256 and neighbours differ by 7, so a payload can never contain the marker 5A 90
  // EC A7, whose first two bytes are 0x36 apart. A frame found inside a payload would therefore be
  // an error of the cutter.
  for (size_t i = 0; i < payload; ++i) f[kFrameHeaderSize + i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

// A header with a correct CRC over whatever length it claims.
Bytes HeaderWithLength(uint32_t length) {
  // Only the header is built, with no payload behind it. Since the CRC matches, a rejection can
  // come from the length alone.
  Bytes h(kFrameHeaderSize);
  MakeFrameHeader(h.data(), length, 32, 0x91, 0, 0, 1);
  return h;
}

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Feeds the stream in pieces of `chunk` bytes and collects every cut frame.
std::vector<Bytes> CutAll(const Bytes& stream, size_t chunk) {
  // Each call starts with an empty cutter, so runs with different piece sizes do not affect each
  // other. The piece size must not be 0, or the offset would never advance.
  CFrameCutter cutter;
  std::vector<Bytes> out;
  Bytes frame;
  for (size_t off = 0; off < stream.size(); off += chunk) {
    // The last piece is cut short when the stream is no multiple of the piece size: 10 bytes in
    // pieces of 3 are fed as 3, 3, 3 and 1.
    size_t n = std::min(chunk, stream.size() - off);
    cutter.Feed(stream.data() + off, n);
    while (cutter.Next(frame)) out.push_back(frame);
  }
  return out;
}

TEST(FrameHeader, GoldenBytes) {
  // Login header: length 56, group 8, sub 'W', request id 5, status 0.
  const uint8_t login[16] = {0x5A, 0x90, 0xEC, 0xA7, 0x38, 0x00, 0x00, 0x00,
                             0x08, 0x57, 0x14, 0x00, 0xCB, 0x08, 0x54, 0x0D};
  uint8_t out[16];
  // The length is stored low byte first, so 56 becomes 38 00 00 00. The request id sits above the
  // two flag bits: 5 shifted left by two is 0x14, the byte at offset 10.
  MakeFrameHeader(out, 56, 8, 0x57, 0, 0, 5);
  EXPECT_EQ(0, memcmp(out, login, 16));
  EXPECT_TRUE(FrameHeaderValid(login));

  // Reply with the more-data bit, request id 5, status 33, length 20.
  const uint8_t reply[16] = {0x5A, 0x90, 0xEC, 0xA7, 0x14, 0x00, 0x00, 0x00,
                             0x78, 0x57, 0x15, 0x21, 0x51, 0xFE, 0xC0, 0x9D};
  // With the more-data bit the flags byte is 0x14 + 1 = 0x15. Offset 11 holds the status, 33 =
  // 0x21.
  MakeFrameHeader(out, 20, 120, 0x57, kFrameFlagMore, 33, 5);
  EXPECT_EQ(0, memcmp(out, reply, 16));
  FrameHeader h{};
  DecodeFrameHeader(reply, h);
  EXPECT_EQ(kFrameMarker, h.marker);
  EXPECT_EQ(20u, h.length);
  EXPECT_EQ(120, h.group);
  EXPECT_EQ(0x57, h.sub);
  EXPECT_EQ(5, FrameRequestId(h.flags));
  EXPECT_EQ(kFrameFlagMore, h.flags & 3);
  EXPECT_EQ(33, h.status);
  // The CRC is read low byte first as well: 51 FE C0 9D gives 0x9DC0FE51.
  EXPECT_EQ(0x9DC0FE51u, h.crc);
}

TEST(FrameHeader, Validity) {
  // The lengths sit on both sides of each limit: 16 and 4194304 are the smallest and largest
  // accepted, 15 and 4194305 the first ones refused. The damaged cases use a legal length, so that
  // only the damage can make them fail.
  struct Case {
    uint32_t length;
    int damage;  // 0 none, 1 marker byte, 2 crc byte, 3 a covered byte after the CRC was made
    bool valid;
  } cases[] = {
      {16, 0, true},        {4194304, 0, true}, {15, 0, false}, {0, 0, false},
      {4194305, 0, false},  {56, 1, false},     {56, 2, false}, {56, 3, false},
  };
  for (const Case& c : cases) {
    Bytes h = HeaderWithLength(c.length);
    if (c.damage == 1) h[3] ^= 0xFF;
    if (c.damage == 2) h[13] ^= 0x01;
    // Offset 9 is the sub field. The stored CRC stays as it was made, so this is noticed only if
    // the check computes the CRC again over the header.
    if (c.damage == 3) h[9] ^= 0x01;
    EXPECT_EQ(c.valid, FrameHeaderValid(h.data())) << "length " << c.length << " damage " << c.damage;
  }
}

TEST(AsynBuf, AppendGrowthAndBounds) {
  const uint8_t src[64] = {1, 2, 3};
  // The constructor argument is the growth step, not a first size: no memory is held until
  // something is really appended. Zero, negative and null input count as success and change
  // nothing.
  CAsynBuf buf(100);
  EXPECT_TRUE(buf.Append(src, 0));
  EXPECT_TRUE(buf.Append(src, -5));
  EXPECT_TRUE(buf.Append(nullptr, 10));
  EXPECT_EQ(0u, buf.Length());
  EXPECT_EQ(0u, buf.Capacity());

  ASSERT_TRUE(buf.Append(src, 10));  // step covers it
  EXPECT_EQ(100u, buf.Capacity());
  ASSERT_TRUE(buf.Append(src, 64));
  EXPECT_EQ(100u, buf.Capacity());
  ASSERT_TRUE(buf.Append(src, 64));  // 138 > 100: one more step
  EXPECT_EQ(200u, buf.Capacity());
  EXPECT_EQ(138u, buf.Length());
  // 10 + 64 bytes came before, and src begins with 1.
  EXPECT_EQ(1, buf.Data()[74]);  // second copy starts at 74

  std::vector<uint8_t> big(250, 9);
  ASSERT_TRUE(buf.Append(big.data(), 250));  // step below n: 100 * (250/100 + 1)
  // 138 + 250 = 388 bytes do not fit in 200, and one step of 100 is less than the 250 to add.
  // Growth is therefore 100 * (2 + 1) = 300, which makes 500.
  EXPECT_EQ(500u, buf.Capacity());
  // Dropping the 138 older bytes moves the 250 nines to the front, so Data() starts at the first
  // byte still held.
  buf.DropFront(138);
  EXPECT_EQ(250u, buf.Length());
  EXPECT_EQ(9, buf.Data()[0]);
}

TEST(AsynBuf, NeverPastFourMiB) {
  std::vector<uint8_t> block(CAsynBuf::kMaxBytes, 1);
  CAsynBuf buf(3000000);
  ASSERT_TRUE(buf.Append(block.data(), 3000000));
  // The next step would pass 4 MiB: capacity stops at exactly 4 MiB.
  ASSERT_TRUE(buf.Append(block.data(), 1));
  // A full second step would make 6000000. Capping the capacity, instead of refusing the append,
  // keeps the last 1194304 bytes usable.
  EXPECT_EQ(CAsynBuf::kMaxBytes, buf.Capacity());
  ASSERT_TRUE(buf.Append(block.data(), CAsynBuf::kMaxBytes - 3000001));
  EXPECT_EQ(CAsynBuf::kMaxBytes, buf.Length());
  // A refused append leaves the content as it was, so the length is checked again after it.
  EXPECT_FALSE(buf.Append(block.data(), 1));
  EXPECT_EQ(CAsynBuf::kMaxBytes, buf.Length());
  // Emptied with a large block: the block is given back.
  buf.Clear();
  EXPECT_EQ(0u, buf.Capacity());
  CAsynBuf small;
  ASSERT_TRUE(small.Append(block.data(), 1000));
  small.Clear();
  // A small block survives Clear for reuse, unlike the 4 MiB one above. 1000 bytes had taken one
  // default step.
  EXPECT_EQ(CAsynBuf::kDefaultStep, small.Capacity());
  // The limit also applies to a single append to an empty buffer.
  EXPECT_FALSE(small.Append(block.data(), static_cast<long long>(CAsynBuf::kMaxBytes) + 1));
}

TEST(FrameCutter, WholeFramesAcrossAnyFragmentation) {
  const Bytes a = MakeFrame(0, 1);
  const Bytes b = MakeFrame(40, 2);
  const Bytes c = MakeFrame(70000, 3);  // several receive buffers long
  Bytes stream;
  Append(stream, a);
  Append(stream, b);
  Append(stream, c);
  Append(stream, a);
  // 15, 16 and 17 end a piece one byte before, exactly at and one byte after the end of the first
  // header. 16384 is the server's receive buffer size, and the last value delivers all four frames
  // in one piece.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{16384},
                       stream.size()}) {
    std::vector<Bytes> got = CutAll(stream, chunk);
    // A fatal check, because the lines below index four elements.
    ASSERT_EQ(4u, got.size()) << "chunk " << chunk;
    EXPECT_EQ(a, got[0]) << "chunk " << chunk;
    EXPECT_EQ(b, got[1]) << "chunk " << chunk;
    EXPECT_EQ(c, got[2]) << "chunk " << chunk;
    EXPECT_EQ(a, got[3]) << "chunk " << chunk;
  }
}

TEST(FrameCutter, ResynchronisesPastBadBytes) {
  const Bytes good = MakeFrame(24, 9);
  Bytes bad_crc = MakeFrame(24, 4);
  // Offset 14 lies in the CRC. With its header refused, this frame's 24 payload bytes are left
  // over as garbage that must be skipped too.
  bad_crc[14] ^= 0x40;
  // Followed by a good frame, these five bytes and the next eleven look like one header. The
  // cutter may not throw away all 16 when the check fails, or it would lose the start of the good
  // frame.
  Bytes marker_only = {0x5A, 0x90, 0xEC, 0xA7, 0x01};
  Bytes garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 5);

  struct Case {
    const char* name;
    std::vector<Bytes> before;
  } cases[] = {
      {"garbage", {garbage}},
      {"bad crc", {bad_crc}},
      {"length 15", {HeaderWithLength(15)}},
      {"length 0", {HeaderWithLength(0)}},
      {"length 4 MiB + 1", {HeaderWithLength(kFrameMaxLength + 1)}},
      {"lone marker", {marker_only}},
      {"all of them", {garbage, marker_only, HeaderWithLength(15), bad_crc, HeaderWithLength(kFrameMaxLength + 1)}},
  };
  for (const Case& c : cases) {
    Bytes stream;
    for (const Bytes& part : c.before) Append(stream, part);
    Append(stream, good);
    // The second copy shows that cutting goes on normally after the recovery.
    Append(stream, good);
    for (size_t chunk : {size_t{1}, size_t{7}, stream.size()}) {
      // An announced length over the limit must be refused at once. A cutter that waited for so
      // many bytes would swallow both good frames and return none.
      std::vector<Bytes> got = CutAll(stream, chunk);
      ASSERT_EQ(2u, got.size()) << c.name << " chunk " << chunk;
      EXPECT_EQ(good, got[0]) << c.name;
      EXPECT_EQ(good, got[1]) << c.name;
    }
  }
}

TEST(FrameCutter, MaxLengthFrameAndStateReporting) {
  const Bytes max = MakeFrame(kFrameMaxPayload, 6);
  CFrameCutter cutter;
  Bytes frame;
  // 100 bytes hold the whole header, so the full length is known already. The partial length
  // includes those 16 header bytes.
  cutter.Feed(max.data(), 100);
  EXPECT_FALSE(cutter.Next(frame));
  EXPECT_EQ(CFrameCutter::kPartial, cutter.State());
  EXPECT_EQ(kFrameMaxLength, cutter.Expected());
  EXPECT_EQ(100u, cutter.PartialLength());
  cutter.Feed(max.data() + 100, max.size() - 100);
  ASSERT_TRUE(cutter.Next(frame));
  EXPECT_EQ(max, frame);
  EXPECT_EQ(CFrameCutter::kIdle, cutter.State());
  EXPECT_EQ(0u, cutter.PendingLength());
  EXPECT_FALSE(cutter.Next(frame));
}

TEST(FrameCutter, KeepsOnlyAPossibleMarkerStartOfGarbage) {
  CFrameCutter cutter;
  Bytes frame;
  Bytes garbage(5000, 0x11);
  garbage[4997] = 0x5A;  // the last three bytes might start a marker
  garbage[4998] = 0x90;
  garbage[4999] = 0xEC;
  cutter.Feed(garbage.data(), garbage.size());
  EXPECT_FALSE(cutter.Next(frame));
  EXPECT_EQ(3u, cutter.PendingLength());
  // The marker completes in the next read: the frame is found.
  Bytes f = MakeFrame(10, 3);
  // The first three bytes of f equal the three still waiting, so the feed starts at its fourth,
  // 0xA7. Had they been dropped with the garbage, the frame would be lost.
  cutter.Feed(f.data() + 3, f.size() - 3);
  ASSERT_TRUE(cutter.Next(frame));
  EXPECT_EQ(f, frame);
}

// Random bytes without 0x5A, so they can never begin a marker.
Bytes NoMarker(size_t n, uint32_t seed) {
  // The bytes depend only on the seed, since unsigned arithmetic wraps the same way everywhere, so
  // a failing case can be repeated. The top byte is taken because the low bits of such a generator
  // repeat after short periods.
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    do {
      x = x * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(x >> 24);
    } while (v == 0x5A);
  }
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

// Takes the bytes from `from` up to but not including `to`. The caller keeps from <= to <=
// b.size(); nothing is checked here.
Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The reads of a client's receive loop: each one fed, then every whole frame
// taken before the next read.
TEST(FrameCutter, ReadByReadAsAReceiveLoopSeesThem) {
  const Bytes a = MakeFrame(300, 1, 144, 0x92);
  const Bytes b = MakeFrame(40, 2, 144, 0x91);
  const Bytes c = MakeFrame(0, 5, 128, 0x84);
  // Just the 16-byte header of a, with no payload after it. It announces 316 bytes, so trusting it
  // despite the wrong CRC would swallow the real frame that follows.
  Bytes bad_crc = Slice(a, 0, 16);
  bad_crc[13] ^= 0x01;
  const Bytes marker_tail = {0x5A, 0x90, 0xEC};

  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> frames;
  };
  const std::vector<Case> cases = {
      {"garbage then frame", {Cat({NoMarker(100, 1), a})}, {a}},
      {"split 5, 11, rest", {Slice(a, 0, 5), Slice(a, 5, 16), Slice(a, 16, a.size())}, {a}},
      {"two frames in one read", {Cat({a, b})}, {a, b}},
      {"header-only frame", {c}, {c}},
      {"bad CRC header skipped", {Cat({bad_crc, NoMarker(7, 2), a})}, {a}},
      {"marker split across reads", {Cat({NoMarker(40, 3), Slice(a, 0, 2)}), Slice(a, 2, a.size())}, {a}},
      {"three marker bytes kept through a drop",
       {Cat({NoMarker(40, 4), marker_tail}), Cat({Bytes{0xA7}, Slice(b, 4, b.size())})},
       {b}},
      {"marker held for its header", {Cat({NoMarker(30, 5), Slice(a, 0, 10)}), Slice(a, 10, a.size())}, {a}},
      {"frame ends mid-read, next frames follow",
       {Slice(a, 0, 100), Cat({Slice(a, 100, a.size()), b, Slice(c, 0, 9)}), Slice(c, 9, c.size())},
       {a, b, c}},
      {"garbage only", {NoMarker(1000, 6), NoMarker(20, 7)}, {}},
      {"false marker inside a frame's gap", {Cat({Bytes{0x5A, 0x90, 0xEC, 0xA7, 1, 2, 3}, NoMarker(20, 8), a})}, {a}},
  };
  for (const auto& k : cases) {
    CFrameCutter cutter;
    std::vector<Bytes> got;
    Bytes frame;
    for (const Bytes& r : k.reads) {
      // The bytes of a frame whose header was accepted are counted by PartialLength, not
      // PendingLength. That is why the limit of 15 below holds even after a read that ends 100
      // bytes into a frame.
      cutter.Feed(r.data(), r.size());
      while (cutter.Next(frame)) got.push_back(frame);
      // Between reads nothing but a possible header start waits.
      EXPECT_LE(cutter.PendingLength(), kFrameHeaderSize - 1) << k.name;
    }
    EXPECT_EQ(got, k.frames) << k.name;
  }
}

// A header held until the rest arrives, a partial frame's progress, and
// bytes of the next frame that arrive with the end of this one.
TEST(FrameCutter, HoldsAHeaderStartAndTheBytesAfterAFrame) {
  const Bytes a = MakeFrame(100, 3, 144, 0x92);
  CFrameCutter cutter;
  Bytes frame;
  Bytes g = Cat({NoMarker(20, 11), Slice(a, 0, 6)});
  cutter.Feed(g.data(), g.size());
  EXPECT_FALSE(cutter.Next(frame));
  EXPECT_EQ(6u, cutter.PendingLength());
  // Six bytes are no full header, so there is no frame in progress yet and the state stays idle.
  EXPECT_EQ(CFrameCutter::kIdle, cutter.State());
  cutter.Feed(a.data() + 6, 60);
  EXPECT_FALSE(cutter.Next(frame));
  EXPECT_EQ(CFrameCutter::kPartial, cutter.State());
  EXPECT_EQ(a.size(), cutter.Expected());
  // 66 of the 116 bytes were fed, so this read brings the last 50 and the first 20 of a second
  // copy.
  Bytes rest = Cat({Slice(a, 66, a.size()), Slice(a, 0, 20)});
  cutter.Feed(rest.data(), rest.size());
  // Feeding alone completes the frame; Next only hands it out.
  EXPECT_EQ(CFrameCutter::kComplete, cutter.State());
  cutter.Feed(a.data() + 20, 30);  // more before the frame is taken: it waits
  ASSERT_TRUE(cutter.Next(frame));
  EXPECT_EQ(a, frame);
  EXPECT_FALSE(cutter.Next(frame));
  EXPECT_EQ(CFrameCutter::kPartial, cutter.State());
  // 20 bytes came with the end of the first frame and 30 while it waited to be taken. None of them
  // was lost or mixed into it.
  EXPECT_EQ(50u, cutter.PartialLength());
  cutter.Clear();
  EXPECT_EQ(0u, cutter.PendingLength());
  EXPECT_EQ(CFrameCutter::kIdle, cutter.State());
}

TEST(JobQueue, RingCapacityOrderAndRemoval) {
  CJobQueue q;
  for (uint32_t i = 0; i < CJobQueue::kSlots - 1; ++i) {
    auto job = std::make_unique<CJobItem>();
    // The ids run 1, 2, 3, 1 and so on, so the jobs removed later are spread through the whole
    // ring and not one block at its end.
    job->wid = i % 3 + 1;
    job->frame.assign(1, static_cast<uint8_t>(i));
    // A successful Push takes the job and leaves the caller's pointer null. A refused one leaves
    // the job with the caller, who can try again.
    ASSERT_TRUE(q.Push(job)) << i;
    EXPECT_FALSE(job);
  }
  auto extra = std::make_unique<CJobItem>();
  EXPECT_FALSE(q.Push(extra));  // 511 wait at most
  EXPECT_TRUE(extra);
  EXPECT_EQ(511u, q.Waiting());

  // Of the indexes 0..510, 170 leave remainder 1 (1, 4, ... 508), which leaves 511 - 170 = 341
  // jobs.
  EXPECT_EQ(170u, q.RemoveWid(2));  // i % 3 == 1
  EXPECT_EQ(341u, q.Waiting());
  uint32_t expect = 0;
  for (size_t n = 0; n < 341; ++n, ++expect) {
    // Steps over the removed indexes, so the expected order is 0, 2, 3, 5, 6 and so on: removal
    // must keep the order of the rest.
    if (expect % 3 == 1) ++expect;
    std::unique_ptr<CJobItem> job = q.Pop();
    ASSERT_TRUE(job);
    ASSERT_NE(2u, job->wid);
    // The frame holds only the low eight bits of the index, so job 256 carries 0.
    ASSERT_EQ(static_cast<uint8_t>(expect), job->frame[0]);
  }
  EXPECT_EQ(0u, q.Waiting());
}

TEST(JobQueue, QuitWakesWaitingWorkers) {
  CJobQueue q;
  std::vector<std::thread> workers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      // Pop blocks while there is nothing to take and returns null once the queue is quitting,
      // which ends the loop. Whether a worker gets the one job before that is left open; only the
      // four endings count.
      while (q.Pop()) {
      }
      ++ended;
    });
  }
  auto job = std::make_unique<CJobItem>();
  ASSERT_TRUE(q.Push(job));
  // Must come before the joins, because a worker waiting in Pop would otherwise never end.
  q.Quit();
  for (auto& t : workers) t.join();
  EXPECT_EQ(4, ended.load());
  EXPECT_FALSE(q.Pop());
  // Quitting lasts until Reset; only then does the queue hand out jobs again.
  q.Reset();
  auto again = std::make_unique<CJobItem>();
  again->wid = 7;
  ASSERT_TRUE(q.Push(again));
  std::unique_ptr<CJobItem> taken = q.Pop();
  ASSERT_TRUE(taken);
  EXPECT_EQ(7u, taken->wid);
}

// Polls until pred holds (15 s at most); the result of the last look.
template <class Pred>
bool Eventually(Pred pred) {
  // The last look comes after the loop, so pred is called once more even when it has just held. It
  // must stay true once it is true.
  for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST(JobQueue, AJobGoesToTheWorkerThatWentIdleLastAndWakesOnlyIt) {
  CJobQueue q;
  std::atomic<uint32_t> got_first{0};
  std::atomic<uint32_t> got_second{0};
  auto take_one = [&q](std::atomic<uint32_t>& got) {
    std::unique_ptr<CJobItem> job = q.Pop();
    // 0 means nothing received yet, and 0xFFFFFFFF that Pop came back without a job, so the two
    // failures can be told apart.
    got = job ? job->wid : 0xFFFFFFFFu;
  };
  std::thread first(take_one, std::ref(got_first));
  // The second thread starts only when the first is seen idle. Without this wait either one could
  // be the last to go idle, and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return q.IdleWorkers() == 1; }));
  std::thread second(take_one, std::ref(got_second));
  ASSERT_TRUE(Eventually([&] { return q.IdleWorkers() == 2; }));

  auto job = std::make_unique<CJobItem>();
  job->wid = 11;
  ASSERT_TRUE(q.Push(job));
  EXPECT_EQ(0u, q.Waiting()) << "handed over, not queued";
  ASSERT_TRUE(Eventually([&] { return got_second.load() == 11; }));
  // Joined before the first worker's value is checked, so the job has been dealt with completely
  // by then.
  second.join();
  EXPECT_EQ(0u, got_first.load()) << "the other worker is not woken for it";
  EXPECT_EQ(1u, q.IdleWorkers());

  job = std::make_unique<CJobItem>();
  job->wid = 12;
  ASSERT_TRUE(q.Push(job));
  first.join();
  EXPECT_EQ(12u, got_first.load());

  // With every worker busy the job waits in the ring for the next Pop.
  job = std::make_unique<CJobItem>();
  job->wid = 13;
  ASSERT_TRUE(q.Push(job));
  EXPECT_EQ(1u, q.Waiting());
  std::unique_ptr<CJobItem> taken = q.Pop();
  ASSERT_TRUE(taken);
  EXPECT_EQ(13u, taken->wid);
  EXPECT_EQ(0u, q.IdleWorkers());
}

// Jobs pushed one after the other while the first worker is still on its
// way wait in the ring; the workers hand them on to the idle ones, so each
// is taken even though every worker that took one stays busy with it.
TEST(JobQueue, JobsPushedWhileAWorkerIsOnItsWayReachTheOtherIdleWorkers) {
  CJobQueue q;
  constexpr int kWorkers = 4;
  std::atomic<uint32_t> got[kWorkers] = {};
  std::atomic<bool> release{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value, because the loop changes it while the threads run.
    workers.emplace_back([&, w] {
      std::unique_ptr<CJobItem> job = q.Pop();
      got[w] = job ? job->wid : 0xFFFFFFFFu;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // busy with it
    });
  }
  ASSERT_TRUE(Eventually([&] { return q.IdleWorkers() == kWorkers; }));
  for (uint32_t wid = 1; wid <= kWorkers; ++wid) {
    auto job = std::make_unique<CJobItem>();
    job->wid = wid;
    ASSERT_TRUE(q.Push(job));
  }
  const bool all_taken = Eventually([&] {
    for (auto& g : got)
      if (g.load() == 0) return false;
    return true;
  });
  // Released before the joins, or the busy workers would never end. The result is checked only
  // after the joins, since leaving the test with unjoined threads would end the program.
  release = true;
  q.Quit();  // a worker still waiting ends empty-handed
  for (auto& t : workers) t.join();
  ASSERT_TRUE(all_taken) << q.Waiting() << " jobs left waiting";
  std::vector<uint32_t> wids;
  for (auto& g : got) wids.push_back(g.load());
  // Which worker gets which job is not fixed, so only the set of ids is compared.
  std::sort(wids.begin(), wids.end());
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), wids);
  EXPECT_EQ(0u, q.Waiting());
}

TEST(JobQueue, ManyProducersAndWorkersLoseNoJob) {
  CJobQueue q;
  constexpr int kWorkers = 6;
  constexpr int kProducers = 3;
  constexpr int kJobsEach = 3000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      while (std::unique_ptr<CJobItem> job = q.Pop()) {
        sum += job->wid;
        // Counted after the sum is updated, so once the count is complete the sum is too.
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kJobsEach; ++i) {
        auto job = std::make_unique<CJobItem>();
        // Gives each job its own id: producer 0 makes 1..3000, producer 1 makes 3001..6000 and
        // producer 2 makes 6001..9000.
        job->wid = static_cast<uint32_t>(p * kJobsEach + i);
        while (!q.Push(job)) std::this_thread::yield();  // full: try again
      }
    });
  }
  for (auto& t : producers) t.join();
  constexpr int kAll = kProducers * kJobsEach;
  // Waiting for the last job before Quit keeps the result independent of what Quit does with jobs
  // still queued.
  ASSERT_TRUE(Eventually([&] { return taken.load() == kAll; }));
  q.Quit();
  for (auto& t : workers) t.join();
  // The sum of 1..9000 is 9000 * 9001 / 2 = 40504500. It catches what the count cannot: one job
  // lost while another is delivered twice.
  EXPECT_EQ(static_cast<long>(kAll) * (kAll + 1) / 2, sum.load());
}

}  // namespace
