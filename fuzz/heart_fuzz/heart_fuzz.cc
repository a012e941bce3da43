// The heartbeat link of a main/standby pair, main side: a standby's byte
// stream cut into heartbeat frames (CFrameCutter in the heartbeat format)
// and each frame answered by the main's worker (CHeartThread::OnFrame). The
// first byte chooses raw bytes or described frames (frame_stream.h), whose
// 20-byte payloads may carry their CRC; the answers are whole frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "acq/pair/heart_frame.h"
#include "acq/pair/heart_link.h"
#include "acq/pair/heart_state.h"
#include "common/digest.h"
#include "fuzz/frame_stream.h"
#include "fuzz/fuzz_util.h"

using namespace acq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  qelfuzz::Reader sizes(data, size < 8 ? size : 8);
  qelfuzz::Bytes stream;
  if (mode & 1) {
    const bool withCrc = (mode & 2) != 0;
    stream = qelfuzz::FrameStream(r, kHeartFrameFormat, 16, [withCrc](uint8_t, qelfuzz::Bytes& p) {
      if (withCrc && p.size() >= kHeartPayloadSize) FrameStoreLe32(p.data() + 16, Crc32(p.data(), 16));
    });
  } else {
    const auto rest = r.Rest();
    stream.assign(rest.begin(), rest.end());
  }
  HeartState state;
  CHeartServer server(&state, [] { return true; });
  CHeartThread worker(&server);
  CFrameCutter cutter = MakeHeartCutter();
  std::vector<uint8_t> frame;
  qelfuzz::FeedInPieces(
      stream, sizes, [&](const uint8_t* p, size_t n) { cutter.Feed(p, n); },
      [&] {
        while (cutter.Next(frame)) {
          qelfuzz::Check(frame.size() >= kFrameHeaderSize && FrameHeaderValidFor(kHeartFrameFormat, frame.data()));
          const HeartFrameBuf& answer = worker.OnFrame(frame.data(), frame.size());
          if (answer.Length() > 0)
            qelfuzz::Check(answer.Length() >= kFrameHeaderSize &&
                           FrameHeaderValidFor(kHeartFrameFormat, answer.Data()));
        }
      });
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // A login, two heartbeats and junk, as a standby sends them (built with the
  // pair's own frame writer).
  uint8_t payload[kHeartPayloadSize];
  HeartTime t{};
  t.year = 2026;
  t.month = 12;
  t.day = 18;
  HeartLoginPayload(t, payload);
  HeartFrameBuf f;
  qelfuzz::Bytes stream = {0x00};
  f.Build(kHeartLogin, 0, 0, 0, payload, sizeof payload);
  stream.insert(stream.end(), f.Data(), f.Data() + f.Length());
  for (uint32_t link : {1u, 0u}) {
    HeartBeatPayload(link, t, payload);
    f.Build(kHeartBeat, 0, 0, 0, payload, sizeof payload);
    stream.insert(stream.end(), f.Data(), f.Data() + f.Length());
    stream.push_back(0x55);
  }
  out.emplace_back("login-beats.bin", stream);
}
