// The control datagrams of an acquisition node (AnswerCtrlDatagram): any
// datagram. With the first byte odd the rest is taken as sent; otherwise it
// is the body and its CRC is made, so the checks behind the CRC are reached.
// The device map sees only bounded, terminated names and data within the
// field; every answer is one whole datagram whose text ends in its field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "acq/pair/ctrl_service.h"
#include "common/ctrl_records.h"
#include "common/digest.h"
#include "common/frame_header.h"
#include "fuzz/fuzz_util.h"

using namespace acq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  const auto rest = r.Take(2048);
  std::vector<uint8_t> datagram;
  if (mode & 1) {
    datagram.assign(rest.begin(), rest.end());
  } else {
    datagram.assign(4, 0);
    datagram.insert(datagram.end(), rest.begin(), rest.end());
    FrameStoreLe32(datagram.data(), Crc32(datagram.data() + 4, datagram.size() - 4));
  }
  const uint8_t outLen = static_cast<uint8_t>(mode >> 1);
  auto control = [outLen](const char* device, const char* tag, int type, const void* in, int length, void* out,
                          int* out_length, char* text) {
    qelfuzz::Check(strnlen(device, kCtrlDeviceLen) < kCtrlDeviceLen && strnlen(tag, kCtrlTagLen) < kCtrlTagLen);
    qelfuzz::Check(length >= 0 && length <= static_cast<int>(kCtrlDataMax) && type >= 0);
    // Reading every byte handed over shows an out-of-bounds length.
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(in)[i]);
    std::memset(out, 0x5A, outLen);
    *out_length = outLen;
    std::memset(text, 'x', kCtrlTextLen);  // a text that fills its field
    return outLen & 1 ? 0 : 99;
  };
  uint8_t answer[kCtrlDatagramSize];
  qelfuzz::Check(AnswerCtrlDatagram(datagram.data(), datagram.size(), answer, control) ==
                 static_cast<int>(kCtrlDatagramSize));
  // Answers carry their CRC; refusals of a bad datagram (result 103) a zero.
  const uint32_t crc = FrameLoadLe32(answer);
  qelfuzz::Check(crc == Crc32(answer + 4, kCtrlDatagramSize - 4) || (crc == 0 && answer[4] == 103));
  qelfuzz::Check(answer[8 + kCtrlTextLen - 1] == '\0');
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // A request for device "dev1", tag "t1", a 4-byte float, body only.
  qelfuzz::Bytes body(kCtrlDatagramSize - 4, 0);
  std::memcpy(body.data(), "dev1", 4);
  std::memcpy(body.data() + 16, "t1", 2);
  body[96] = 6;
  body[98] = 4;
  const float v = 12.5f;
  std::memcpy(body.data() + 100, &v, 4);
  qelfuzz::Bytes seed = {0x04};
  seed.insert(seed.end(), body.begin(), body.end());
  out.emplace_back("float-request.bin", seed);
  // The same as a whole datagram with its CRC.
  qelfuzz::Bytes whole(4, 0);
  whole.insert(whole.end(), body.begin(), body.end());
  FrameStoreLe32(whole.data(), Crc32(whole.data() + 4, whole.size() - 4));
  seed = {0x05};
  seed.insert(seed.end(), whole.begin(), whole.end());
  out.emplace_back("float-datagram.bin", seed);
}
