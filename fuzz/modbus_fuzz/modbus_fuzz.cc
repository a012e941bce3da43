// Modbus answers: the first bytes choose a device (address, byte orders,
// up to eight points), one of its read requests and a write request; the
// rest is the answer, checked and decoded as RTU and unwrapped as Modbus TCP.
// Values come only from a good answer and name only the device's points.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/modbus/mod_cfg.h"
#include "drivers/modbus/mod_crc.h"
#include "drivers/modbus/mod_frame.h"
#include "fuzz/fuzz_util.h"

using namespace modbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelfuzz::Reader r(data, size);
  static const int32_t kSeq2[] = {12, 21};
  static const int32_t kSeq4[] = {4321, 1234, 2143, 3412};
  static const uint8_t kTypes[] = {kTypeShort, kTypeWord, kTypeLong, kTypeDword, kTypeFloat};
  CModDec dev;
  dev.address = r.U8() & 3;
  const uint8_t orders = r.U8();
  dev.seqCrc = kSeq2[orders & 1];
  dev.seq2 = kSeq2[(orders >> 1) & 1];
  dev.seq4 = kSeq4[(orders >> 2) & 3];
  dev.seqF = kSeq4[(orders >> 4) & 3];
  const int n = 1 + (r.U8() & 7);
  for (int i = 0; i < n; ++i) {
    CModItem p;
    p.function = static_cast<uint8_t>(1 + (r.U8() & 3));
    p.reg = r.U8() & 63;
    p.type = kTypes[r.U8() % 5];
    dev.points.push_back(p);
  }
  SortPoints(dev.points);
  const std::vector<RequestGroup> groups = GroupRequests(dev.points);
  if (groups.empty()) return 0;
  const RequestGroup& g = groups[r.U8() % groups.size()];
  uint8_t request[kReadRequestLen];
  BuildReadRequest(request, dev.address, g, dev.seqCrc);
  uint8_t write[16];
  const int kind = r.U8() & 3;
  const uint16_t reg = r.U16();
  if (kind == 0)
    BuildWriteCoil(write, dev, reg, true);
  else if (kind == 1)
    BuildWriteRegister(write, dev, reg, 0x1234);
  else if (kind == 2)
    BuildWriteLong(write, dev, reg, 0x12345678);
  else
    BuildWriteFloat(write, dev, reg, 1.5f);

  const auto answer = r.Rest();
  // A serial line delivers at most one frame's worth per read.
  const int length = static_cast<int>(answer.size() < 512 ? answer.size() : 512);
  std::vector<uint8_t> a(answer.begin(), answer.begin() + length);
  const ReplyCheck c = CheckReadReply(request, a.data(), length);
  ReplyCheckText(c);
  IsForeignReply(c);
  std::vector<PointValue> values;
  const ReplyCheck d = DecodeReply(dev, request, a.data(), length, &values);
  qelfuzz::Check(d == c);
  if (d != ReplyCheck::kOk) qelfuzz::Check(values.empty());
  for (const PointValue& v : values) qelfuzz::Check(v.point >= 0 && v.point < static_cast<int>(dev.points.size()));
  int exception = 0;
  CheckWriteAnswer(write, a.data(), length, &exception);
  for (bool crcInTcp : {false, true}) {
    TcpLengthAcceptable(length, crcInTcp);
    uint8_t rtu[300];
    const int m = UnwrapTcp(a.data(), length, crcInTcp, dev.seqCrc, rtu, sizeof rtu);
    qelfuzz::Check(m >= 0 && m <= static_cast<int>(sizeof rtu));
    if (m > 0) DecodeReply(dev, request, rtu, m, &values);
  }
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // Device 1, CRC order 12, holding registers 0 (FLOAT) and 2 (SHORT): its
  // request and the good answer, as RTU and as Modbus TCP.
  const qelfuzz::Bytes head = {1, 0, 1, 2, 0, 4, 2, 2, 0, 0, 0, 0, 0};
  qelfuzz::Bytes rtu = {0x01, 0x03, 0x06, 0x3F, 0xC0, 0x00, 0x00, 0x00, 0x2A, 0, 0};
  AppendCrc(rtu.data(), 9, 12);
  qelfuzz::Bytes seed = head;
  seed.insert(seed.end(), rtu.begin(), rtu.end());
  out.emplace_back("holding-rtu.bin", seed);
  uint8_t tcp[6 + 256];
  const int n = WrapTcp(rtu.data(), static_cast<int>(rtu.size()), false, tcp);
  seed = head;
  seed.insert(seed.end(), tcp, tcp + n);
  out.emplace_back("holding-tcp.bin", seed);
  // Coils 0..7: one data byte.
  qelfuzz::Bytes coils = {0x01, 0x01, 0x01, 0xA5, 0, 0};
  AppendCrc(coils.data(), 4, 12);
  seed = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  seed.insert(seed.end(), coils.begin(), coils.end());
  out.emplace_back("coils-rtu.bin", seed);
  // An exception answer.
  qelfuzz::Bytes ex = {0x01, 0x83, 0x02, 0, 0};
  AppendCrc(ex.data(), 3, 12);
  seed = head;
  seed.insert(seed.end(), ex.begin(), ex.end());
  out.emplace_back("exception-rtu.bin", seed);
}
