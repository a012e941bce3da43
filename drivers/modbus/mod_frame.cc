/*
 * Turns a device's points into Modbus frames and the answers back into values. Sorted points are
 * grouped into read requests, and the same request bytes are later passed in with the answer,
 * since the checks and the decoding take the address, function, start and count from them. Frames
 * are built in RTU form with a CRC; for TCP they are wrapped after building, and answers are
 * unwrapped to RTU form before checking. Nothing here keeps state, so the caller must sort the
 * points first and keep that order, because decoded values name points by index.
 */
#include "drivers/modbus/mod_frame.h"

#include <algorithm>
#include <cstring>

#include "drivers/modbus/mod_crc.h"

namespace modbus {

void SortPoints(std::vector<CModItem>& points) {
  std::stable_sort(points.begin(), points.end(), [](const CModItem& a, const CModItem& b) {
    return a.function != b.function ? a.function < b.function : a.reg < b.reg;
  });
}

// Merges points whose registers follow each other without a gap. A gap, a repeated register or a
// full group starts a new one: words at 10, 11, 12 and a float at 12 give {10, count 3} and {12,
// count 2}. Points with functions other than 1 to 4 are write points and get no read request.
std::vector<RequestGroup> GroupRequests(const std::vector<CModItem>& sorted) {
  std::vector<RequestGroup> out;
  for (uint8_t fn : {1, 2, 3, 4}) {
    bool open = false;
    int start = 0, counted = 0;
    const bool bits = fn <= 2;
    for (const CModItem& p : sorted) {
      if (p.function != fn) continue;
      int size = bits ? 1 : p.RegisterCount();
      // The limit is tested before the point is added, so 59 single registers followed by a
      // two-register point end as a group of 61.
      if (open && p.reg == start + counted && counted < kGroupLimit) {
        counted += size;
        continue;
      }
      if (open) out.push_back({fn, static_cast<uint16_t>(start), static_cast<uint16_t>(counted)});
      open = true;
      start = p.reg;
      counted = size;
    }
    // The loop pushes a group only when the next one starts, so the last group is still open here.
    if (open) out.push_back({fn, static_cast<uint16_t>(start), static_cast<uint16_t>(counted)});
  }
  return out;
}

void BuildReadRequest(uint8_t out[kReadRequestLen], uint8_t address, const RequestGroup& g, int crcOrder) {
  out[0] = address;
  out[1] = g.function;
  out[2] = static_cast<uint8_t>(g.start >> 8);
  out[3] = static_cast<uint8_t>(g.start);
  out[4] = static_cast<uint8_t>(g.count >> 8);
  out[5] = static_cast<uint8_t>(g.count);
  AppendCrc(out, 6, crcOrder);
}

namespace {
int StartWrite(uint8_t* out, const CModDec& dev, uint8_t fn, uint16_t reg) {
  out[0] = dev.address;
  out[1] = fn;
  out[2] = static_cast<uint8_t>(reg >> 8);
  out[3] = static_cast<uint8_t>(reg);
  return 4;
}
// Function 16 with a count of two registers and four data bytes: 4 + 3 + 4 bytes plus the CRC make
// 13, which is kWriteRequestMax. The caller's buffer must hold that much.
int WriteTwoRegisters(uint8_t* out, const CModDec& dev, uint16_t reg, uint32_t raw, int order) {
  int n = StartWrite(out, dev, 16, reg);
  out[n++] = 0x00;
  out[n++] = 0x02;
  out[n++] = 4;
  Put32(out + n, raw, order);
  n += 4;
  AppendCrc(out, n, dev.seqCrc);
  return n + 2;
}
}  // namespace

int BuildWriteCoil(uint8_t* out, const CModDec& dev, uint16_t reg, bool on) {
  int n = StartWrite(out, dev, 5, reg);
  Put16(out + n, on ? 0xFF00 : 0x0000, dev.seq2);
  AppendCrc(out, n + 2, dev.seqCrc);
  return n + 4;
}

int BuildWriteRegister(uint8_t* out, const CModDec& dev, uint16_t reg, uint16_t value) {
  int n = StartWrite(out, dev, 6, reg);
  Put16(out + n, value, dev.seq2);
  AppendCrc(out, n + 2, dev.seqCrc);
  return n + 4;
}

int BuildWriteLong(uint8_t* out, const CModDec& dev, uint16_t reg, uint32_t value) {
  return WriteTwoRegisters(out, dev, reg, value, dev.seq4);
}

int BuildWriteFloat(uint8_t* out, const CModDec& dev, uint16_t reg, float value) {
  uint32_t raw;
  std::memcpy(&raw, &value, 4);
  return WriteTwoRegisters(out, dev, reg, raw, dev.seqF);
}

int WrapTcp(const uint8_t* rtu, int length, bool crcInTcp, uint8_t* out) {
  if (length < 3 || length > kRtuFrameMax) return 0;
  // An 8-byte read request leaves as 6 + 6 = 12 bytes without the CRC and as 14 with it.
  int body = crcInTcp ? length : length - 2;
  out[0] = kTransactionHi;
  out[1] = kTransactionLo;
  out[2] = 0;
  out[3] = 0;
  out[4] = 0;
  out[5] = static_cast<uint8_t>(body);
  std::memcpy(out + kMbapHeaderLen, rtu, static_cast<size_t>(body));
  return kMbapHeaderLen + body;
}

bool TcpLengthAcceptable(int length, bool crcInTcp) {
  // Without the CRC in the payload the upper bound is 254, which leaves room for the two CRC bytes
  // that UnwrapTcp adds.
  return crcInTcp ? (length >= 4 && length <= kRtuFrameMax) : (length >= 2 && length <= kRtuFrameMax - 2);
}

int UnwrapTcp(const uint8_t* adu, int aduLength, bool crcInTcp, int crcOrder, uint8_t* out, int capacity) {
  if (aduLength < kMbapHeaderLen) return 0;
  int length = adu[4] << 8 | adu[5];
  // The received length must match the header exactly, so both truncated answers and trailing
  // bytes are dropped before the payload is read.
  if (!TcpLengthAcceptable(length, crcInTcp) || aduLength != kMbapHeaderLen + length) return 0;
  const uint8_t* payload = adu + kMbapHeaderLen;
  if (crcInTcp) {
    if (length > capacity || !CrcAtEnd(payload, length, crcOrder)) return 0;
    std::memcpy(out, payload, static_cast<size_t>(length));
    return length;
  }
  if (adu[0] != kTransactionHi || adu[1] != kTransactionLo) return 0;
  // The check counts the CRC appended below, which needs two bytes more than the payload.
  if (length + 2 > capacity) return 0;
  std::memcpy(out, payload, static_cast<size_t>(length));
  AppendCrc(out, length, crcOrder);
  return length + 2;
}

const char* ReplyCheckText(ReplyCheck c) {
  switch (c) {
    case ReplyCheck::kOk: return "ok";
    case ReplyCheck::kShort: return "answer too short";
    case ReplyCheck::kOtherAddress: return "answer from another address";
    case ReplyCheck::kOtherFunction: return "answer to another function";
    case ReplyCheck::kException: return "exception answer";
    case ReplyCheck::kBadByteCount: return "wrong byte count";
    case ReplyCheck::kBadEcho: return "answer does not echo the request";
  }
  return "?";
}

namespace {
ReplyCheck CheckHead(const uint8_t* request, const uint8_t* answer, int length) {
  // Five bytes is the shortest answer, an exception: address, function, code and CRC. The check
  // also makes answer[2] readable for the callers.
  if (length < 5) return ReplyCheck::kShort;
  if (answer[0] != request[0]) return ReplyCheck::kOtherAddress;
  // Must come before the function comparison. An exception to function 3 carries 0x83 and would
  // otherwise count as kOtherFunction, which IsForeignReply takes for a late answer to another
  // request.
  if (answer[1] == (request[1] | 0x80)) return ReplyCheck::kException;
  if (answer[1] != request[1]) return ReplyCheck::kOtherFunction;
  return ReplyCheck::kOk;
}
}  // namespace

ReplyCheck CheckReadReply(const uint8_t* request, const uint8_t* answer, int length) {
  ReplyCheck head = CheckHead(request, answer, length);
  if (head != ReplyCheck::kOk) return head;
  const int count = request[4] << 8 | request[5];
  // Ten bits need (10 + 7) / 8 = 2 data bytes, ten registers need 20. The total is 5 more:
  // address, function, byte count and CRC.
  const int expect = (request[1] == 1 || request[1] == 2) ? (count + 7) / 8 : 2 * count;
  const int n = answer[2];
  if (n != expect || length != n + 5) return ReplyCheck::kBadByteCount;
  return ReplyCheck::kOk;
}

bool IsForeignReply(ReplyCheck c) {
  return c == ReplyCheck::kOtherAddress || c == ReplyCheck::kOtherFunction || c == ReplyCheck::kBadByteCount;
}

ReplyCheck DecodeReply(const CModDec& dev, const uint8_t* request, const uint8_t* answer, int length,
                       std::vector<PointValue>* out) {
  ReplyCheck check = CheckReadReply(request, answer, length);
  if (check != ReplyCheck::kOk) return check;
  const uint8_t fn = request[1];
  const int start = request[2] << 8 | request[3];
  const int count = request[4] << 8 | request[5];
  const bool bits = fn == 1 || fn == 2;
  const uint8_t* data = answer + 3;

  // The binary search relies on the order of SortPoints. It lands on the first point at or after
  // the request's start, and the loop stops at the first one past its range.
  auto it = std::lower_bound(dev.points.begin(), dev.points.end(), std::pair<int, int>(fn, start),
                             [](const CModItem& p, std::pair<int, int> key) {
                               return p.function != key.first ? p.function < key.first : p.reg < key.second;
                             });
  for (; it != dev.points.end() && it->function == fn && it->reg < start + count; ++it) {
    // Each point takes the bytes of its own register, so repeated registers
    // all get their value and no point reads another group's bytes.
    int offset = it->reg - start;
    // The index refers to dev.points as sorted now; sorting again would make it point elsewhere.
    PointValue v{static_cast<int>(it - dev.points.begin()), CBaseVal{}};
    if (bits) {
      v.val.type = VT_DIGITAL;
      // Bits are packed from the lowest upwards: offset 10 is bit 2 of data byte 1.
      v.val.value.i32 = (data[offset / 8] >> (offset % 8)) & 1;
    } else {
      int size = it->RegisterCount();
      // A two-register point can start on the last register of a group made for another point.
      // With start 10 and count 3, a float at 12 has 2 + 2 > 3 and is left to the group that
      // covers it whole.
      if (offset + size > count) continue;
      const uint8_t* p = data + 2 * offset;
      if (it->type == kTypeFloat) {
        uint32_t raw = Get32(p, dev.seqF);
        v.val.type = VT_FLOAT32;
        std::memcpy(&v.val.value.f32, &raw, 4);
      } else if (size == 2) {
        v.val.type = VT_INT32;
        v.val.value.i32 = static_cast<int32_t>(Get32(p, dev.seq4));
      } else {
        v.val.type = VT_INT32;
        v.val.value.i32 = Get16(p, dev.seq2);  // no sign extension: 0..65535
      }
    }
    out->push_back(v);
  }
  return ReplyCheck::kOk;
}

ReplyCheck CheckWriteAnswer(const uint8_t* request, const uint8_t* answer, int length, int* exception) {
  ReplyCheck head = CheckHead(request, answer, length);
  if (head == ReplyCheck::kException && exception) *exception = answer[2];
  if (head != ReplyCheck::kOk) return head;
  // CheckHead guarantees only five bytes, while the comparison below reads up to answer[5].
  if (length != 8) return ReplyCheck::kShort;
  // FC5 and FC6 echo register and value; FC16 register and count.
  if (std::memcmp(answer + 2, request + 2, 4) != 0) return ReplyCheck::kBadEcho;
  return ReplyCheck::kOk;
}

int RtuAnswerLength(const uint8_t* frame, int have) {
  if (have < 2) return 0;
  const uint8_t function = frame[1];
  // Tested before the switch, where a function code with the high bit set would fall to the
  // default and give -1.
  if ((function & 0x80) != 0) return 5;  // address, function, exception code, CRC
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
      // A byte count of 255 gives 260, above kRtuFrameMax, so the result is no bound for a buffer.
      return have < 3 ? 0 : 5 + frame[2];
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;
    default:
      return -1;
  }
}

}  // namespace modbus
