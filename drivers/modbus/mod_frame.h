// Modbus frames as pure functions: read requests and their grouping, write
// requests, the Modbus TCP wrapping of RTU frames and the checks and decoding
// of answers. Every answer byte is untrusted.
#pragma once

#include <cstdint>
#include <vector>

#include "common/value_records.h"
#include "drivers/modbus/mod_cfg.h"

namespace modbus {

inline constexpr int kReadRequestLen = 8;
inline constexpr int kWriteRequestMax = 13;
// Points per bit group and registers per register group before a request is
// closed (a register group may end one over, when its last point takes two).
inline constexpr int kGroupLimit = 60;
// Largest RTU frame: address, function, 252 data bytes and the CRC.
inline constexpr int kRtuFrameMax = 256;
inline constexpr int kMbapHeaderLen = 6;
inline constexpr uint8_t kTransactionHi = 0xF5, kTransactionLo = 0x5F;

struct RequestGroup {
  uint8_t function;
  uint16_t start;
  uint16_t count;
  bool operator==(const RequestGroup&) const = default;
};

// Orders points by function, then register (stable for equal keys).
void SortPoints(std::vector<CModItem>& points);
// The read groups of points sorted by SortPoints: function 1, then 2, 3, 4.
std::vector<RequestGroup> GroupRequests(const std::vector<CModItem>& sorted);
// Address, function, start, count (big-endian), CRC in crcOrder: 8 bytes.
void BuildReadRequest(uint8_t out[kReadRequestLen], uint8_t address, const RequestGroup& g, int crcOrder);

// Write requests in the device's byte orders; the result is the frame length.
int BuildWriteCoil(uint8_t* out, const CModDec& dev, uint16_t reg, bool on);
int BuildWriteRegister(uint8_t* out, const CModDec& dev, uint16_t reg, uint16_t value);
int BuildWriteLong(uint8_t* out, const CModDec& dev, uint16_t reg, uint32_t value);
int BuildWriteFloat(uint8_t* out, const CModDec& dev, uint16_t reg, float value);

// Modbus TCP: header F5 5F 00 00 00 L and the RTU frame, without its CRC
// unless crcInTcp. Returns the length, 0 for frames shorter than 3 or longer
// than 256 bytes. out needs room for 6 + 256 bytes.
int WrapTcp(const uint8_t* rtu, int length, bool crcInTcp, uint8_t* out);
// Whether a header's length field L can carry an answer: at least address,
// function and (with the CRC flag) the CRC; at most one RTU frame.
bool TcpLengthAcceptable(int length, bool crcInTcp);
// Turns header and payload (6 + L bytes, L from the header) into the RTU
// answer with its CRC. Without the CRC flag the transaction must be F5 5F and
// the CRC is added; with it the payload's CRC must match. 0 when dropped.
int UnwrapTcp(const uint8_t* adu, int aduLength, bool crcInTcp, int crcOrder, uint8_t* out, int capacity);

enum class ReplyCheck { kOk, kShort, kOtherAddress, kOtherFunction, kException, kBadByteCount, kBadEcho };
const char* ReplyCheckText(ReplyCheck c);

struct PointValue {
  int point;     // index into the device's (sorted) points
  CBaseVal val;  // type and value; time left 0
};

// The length, CRC included, of the RTU answer whose first `have` bytes are
// given, from its function code and byte count: 5 + count for reads
// (functions 1-4), 8 for write echoes (5, 6, 15, 16), 5 for an exception;
// 0 while too few bytes tell, -1 for a function whose answer length is not
// known.
int RtuAnswerLength(const uint8_t* frame, int have);

// Checks an answer (with its CRC) to a read request without decoding it.
ReplyCheck CheckReadReply(const uint8_t* request, const uint8_t* answer, int length);
// Whether an answer belongs to some other request (another address, another
// function, or a byte count other than the one asked for): a late answer to
// an earlier request, after which the right one may still come.
bool IsForeignReply(ReplyCheck c);
// Checks an answer (with its CRC) to a read request and decodes the values of
// the device's sorted points that the request covers. Values come only from
// an answer with the device's address, the request's function and exactly
// the byte count asked for (2 x registers, bits / 8 rounded up).
ReplyCheck DecodeReply(const CModDec& dev, const uint8_t* request, const uint8_t* answer, int length,
                       std::vector<PointValue>* out);
// Checks the answer to a write request: the device's address and function, no
// exception, 8 bytes echoing register and value or count. *exception gets the
// exception code of an exception answer.
ReplyCheck CheckWriteAnswer(const uint8_t* request, const uint8_t* answer, int length, int* exception);

}  // namespace modbus
