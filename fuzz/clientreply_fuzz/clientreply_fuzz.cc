// The client library's side of the server's replies: the received byte
// stream cut by the frame cutter (common/net) in pieces as recv hands them over, and a frame
// that comes packed inflated by CLzoBuf into the inner frame the library
// takes as the reply. The input is raw bytes or described frames
// (frame_stream.h) whose payload may be a packed inner frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/frame_header.h"
#include "common/net/frame_cutter.h"
#include "common/net/lzo_codec.h"
#include "fuzz/frame_stream.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CLzoBuf lzo;  // 512 KiB output area: one per connection, reused
  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  qelfuzz::Reader sizes(data, size < 8 ? size : 8);
  qelfuzz::Bytes stream;
  if (mode & 1) {
    // With bit 1 a payload becomes a packed inner frame (bit 2: one whose
    // header tells a wrong length), so inflation succeeds and the inner
    // frame's checks are reached.
    const bool pack = (mode & 2) != 0;
    const uint32_t lie = (mode & 4) != 0 ? 1 : 0;
    stream = qelfuzz::FrameStream(r, kDbFrameFormat, 16, [pack, lie](uint8_t group, qelfuzz::Bytes& p) {
      if (!pack) return;
      qelfuzz::Bytes inner(kFrameHeaderSize);
      MakeFrameHeader(inner.data(), kFrameHeaderSize + static_cast<uint32_t>(p.size()) + lie, group, 0, 0, 0, 1);
      inner.insert(inner.end(), p.begin(), p.end());
      const int n = lzo.Pack(inner.data(), static_cast<int>(inner.size()));
      p.assign(lzo.Output(), lzo.Output() + n);
    });
  } else {
    const auto rest = r.Rest();
    stream.assign(rest.begin(), rest.end());
  }
  CFrameCutter cutter;
  std::vector<uint8_t> frame;
  auto take = [&] {
    while (cutter.Next(frame)) {
      const uint8_t* f = frame.data();
      const int len = static_cast<int>(frame.size());
      qelfuzz::Check(len >= static_cast<int>(kFrameHeaderSize) && FrameHeaderValid(f) &&
                     FrameLoadLe32(f + 4) == static_cast<uint32_t>(len));
      if ((f[10] & kFrameFlagCompressed) != 0 && len > static_cast<int>(kFrameHeaderSize)) {
        const int n = lzo.Unpack(f + kFrameHeaderSize, len - static_cast<int>(kFrameHeaderSize));
        qelfuzz::Check(n >= 0 && n <= CLzoBuf::kOutSize);
        if (n >= static_cast<int>(kFrameHeaderSize) && FrameHeaderValid(lzo.Output())) {
          // The inner frame is read as far as it says it reaches, within n.
          const uint32_t inner = FrameLoadLe32(lzo.Output() + 4);
          volatile uint8_t sum = 0;
          for (uint32_t i = 0; i < inner && i < static_cast<uint32_t>(n); ++i)
            sum = static_cast<uint8_t>(sum + lzo.Output()[i]);
        }
      }
    }
    // Between reads nothing but a possible header start waits.
    qelfuzz::Check(cutter.PendingLength() < kFrameHeaderSize);
  };
  qelfuzz::FeedInPieces(
      stream, sizes, [&](const uint8_t* p, size_t n) { cutter.Feed(p, n); }, take);
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // Replies as the server frames them: a status reply, a paged reply, a
  // packed reply, junk between them.
  qelfuzz::Bytes stream = {0x00};
  auto frame = [&stream](uint8_t group, uint8_t sub, uint8_t flags, const qelfuzz::Bytes& payload) {
    uint8_t h[kFrameHeaderSize];
    MakeFrameHeader(h, kFrameHeaderSize + static_cast<uint32_t>(payload.size()), group, sub, flags, 0, 5);
    stream.insert(stream.end(), h, h + kFrameHeaderSize);
    stream.insert(stream.end(), payload.begin(), payload.end());
  };
  frame(113, 1, 0, {});
  frame(120, 3, kFrameFlagMore, qelfuzz::Bytes(64, 0x41));
  stream.insert(stream.end(), {0x5A, 0x90, 0x13, 0x37});
  qelfuzz::Bytes inner(kFrameHeaderSize, 0);
  inner.resize(kFrameHeaderSize + 300, 0x20);
  MakeFrameHeader(inner.data(), static_cast<uint32_t>(inner.size()), 120, 3, 0, 0, 6);
  CLzoBuf lzo;
  const int n = lzo.Pack(inner.data(), static_cast<int>(inner.size()));
  frame(120, 3, kFrameFlagCompressed, qelfuzz::Bytes(lzo.Output(), lzo.Output() + n));
  out.emplace_back("replies.bin", stream);
}
