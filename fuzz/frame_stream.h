// Streams of frames in the database protocol's layout (common/frame_header.h)
// for the targets of the frame cutters: a header CRC cannot be hit by chance,
// so the input describes frames (kind, header bytes, payload) and the headers
// are made with their CRC; between them lie junk bytes and headers whose
// length lies.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/digest.h"
#include "common/frame_header.h"
#include "fuzz/fuzz_util.h"

namespace qelfuzz {

// Called with the header fields and payload of a frame before its header is
// made, so a target can make a payload's own check hold.
using PayloadFix = std::function<void(uint8_t group, Bytes& payload)>;

inline Bytes FrameStream(Reader& r, const FrameFormat& fmt, int maxFrames, const PayloadFix& fix = {}) {
  Bytes out;
  for (int i = 0; i < maxFrames && r.Left() > 0; ++i) {
    const uint8_t kind = r.U8() & 3;
    if (kind == 0) {
      const auto junk = r.Take(r.U8() & 31);
      out.insert(out.end(), junk.begin(), junk.end());
      continue;
    }
    uint8_t h[kFrameHeaderSize];
    for (int k = 0; k < 4; ++k) h[k] = fmt.marker[k];
    const uint8_t group = r.U8();
    h[8] = group;
    h[9] = r.U8();
    h[10] = r.U8();
    h[11] = r.U8();
    const auto body = r.Take(r.U16() & 4095);
    Bytes payload(body.begin(), body.end());
    if (fix) fix(group, payload);
    uint32_t length = kFrameHeaderSize + static_cast<uint32_t>(payload.size());
    if (kind == 3) length = static_cast<uint32_t>(static_cast<int32_t>(length) + static_cast<int8_t>(r.U8()));
    FrameStoreLe32(h + 4, length);
    FrameStoreLe32(h + 12, Crc32(h, kFrameCrcSpan));
    out.insert(out.end(), h, h + kFrameHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// Feeds bytes in pieces of 1..64 bytes (the piece sizes from the reader,
// cycled), calling each(frame) for every frame cut.
template <class Feed, class Next>
void FeedInPieces(const Bytes& stream, Reader& sizes, Feed feed, Next next) {
  size_t at = 0;
  while (at < stream.size()) {
    size_t n = 1 + (sizes.U8() & 63);
    if (sizes.Left() == 0) n = stream.size() - at;
    if (n > stream.size() - at) n = stream.size() - at;
    feed(stream.data() + at, n);
    at += n;
    next();
  }
}

}  // namespace qelfuzz
