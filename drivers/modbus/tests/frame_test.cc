// Framing, byte orders, request grouping and answer decoding as pure
// functions. Every expected byte below was written out from the frame
// tables by hand (CRCs from an independent CRC-16/MODBUS implementation).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/modbus/mod_com.h"
#include "drivers/modbus/mod_crc.h"
#include "drivers/modbus/mod_frame.h"
#include "drivers/modbus/mod_frame_queue.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// Order code 12 sends the CRC low byte first, so 0xCDC5 ends the frame as C5 CD; code 21 sends CD
// C5. CrcAtEnd has to be given the order the frame was closed with, or a good frame fails.
TEST(ModCrc, StandardVectorInBothOrders) {
  const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(Crc16Modbus(req, 6), 0xCDC5);
  uint8_t f[8];
  std::memcpy(f, req, 6);
  // The length counts only the bytes before the CRC. The two CRC bytes are written behind them, so
  // the buffer needs room for length + 2.
  AppendCrc(f, 6, 12);
  EXPECT_EQ(Bytes(f, f + 8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_TRUE(CrcAtEnd(f, 8, 12));
  EXPECT_FALSE(CrcAtEnd(f, 8, 21));
  // Still length 6, so this call overwrites the earlier CRC at f[6] and f[7] instead of adding a
  // second one.
  AppendCrc(f, 6, 21);
  EXPECT_EQ(f[6], 0xCD);
  EXPECT_EQ(f[7], 0xC5);
}

TEST(ModTcp, WrapsWithAndWithoutCrc) {
  const uint8_t rtu[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  // Room for the 6-byte header plus the largest frame, 256 bytes.
  uint8_t out[6 + 256];
  // Without the flag the two CRC bytes are left off and the length field says 6; with it they
  // travel along and the field says 8. The length field counts only what follows the header.
  int n = WrapTcp(rtu, 8, false, out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0xF5, 0x5F, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));
  n = WrapTcp(rtu, 8, true, out);
  EXPECT_EQ(Bytes(out, out + n),
            (Bytes{0xF5, 0x5F, 0x00, 0x00, 0x00, 0x08, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  // One byte over the frame limit: the result 0 means nothing was wrapped.
  uint8_t big[257] = {};
  EXPECT_EQ(WrapTcp(big, 257, false, out), 0);
}

// Unwrapping gives back a serial-style frame in both modes. A plain answer gets a CRC appended in
// the order passed in, so later steps see one frame shape whatever the transport was.
TEST(ModTcp, UnwrapTable) {
  // Answer 01 03 02 00 07: CRC F9 86 (standard order).
  struct Case {
    const char* what;
    Bytes adu;
    // The flag also changes what identifies an answer. Without it a foreign transaction number is
    // dropped; with it the same number is accepted as long as the CRC holds.
    bool crcFlag;
    Bytes expect;  // empty: dropped
  } cases[] = {
      {"plain", {0xF5, 0x5F, 0, 0, 0, 5, 0x01, 0x03, 0x02, 0x00, 0x07}, false, {0x01, 0x03, 0x02, 0x00, 0x07, 0xF9, 0x86}},
      {"other transaction, no flag", {0x00, 0x01, 0, 0, 0, 5, 0x01, 0x03, 0x02, 0x00, 0x07}, false, {}},
      {"other transaction, flag", {0x00, 0x01, 0, 0, 0, 7, 0x01, 0x03, 0x02, 0x00, 0x07, 0xF9, 0x86}, true,
       {0x01, 0x03, 0x02, 0x00, 0x07, 0xF9, 0x86}},
      {"bad crc", {0xF5, 0x5F, 0, 0, 0, 7, 0x01, 0x03, 0x02, 0x00, 0x07, 0x86, 0xF9}, true, {}},
      {"L 0", {0xF5, 0x5F, 0, 0, 0, 0}, false, {}},
      {"L 1", {0xF5, 0x5F, 0, 0, 0, 1, 0x01}, false, {}},
      {"L 1 with flag", {0xF5, 0x5F, 0, 0, 0, 1, 0x01}, true, {}},
      {"L 3 with flag", {0xF5, 0x5F, 0, 0, 0, 3, 0x01, 0x03, 0x02}, true, {}},
      {"length mismatch", {0xF5, 0x5F, 0, 0, 0, 6, 0x01, 0x03, 0x02, 0x00, 0x07}, false, {}},
      {"L 300", {0xF5, 0x5F, 0, 0, 0x01, 0x2C}, false, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[512];
    // A dropped answer returns 0, which makes the range below empty and equal to an empty expect.
    int n = UnwrapTcp(c.adu.data(), static_cast<int>(c.adu.size()), c.crcFlag, 12, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), c.expect) << c.what;
  }
}

TEST(ModByteOrder, Decodes0x12345678And1_5fInEveryOrder) {
  struct Case {
    // Each digit gives the significance of the byte at that place on the wire, 4 being the
    // highest. For 0x12345678, order 2143 sends byte 2 (56), byte 1 (78), byte 4 (12), byte 3
    // (34).
    int order;
    // The float column is 1.5, whose bit pattern is 0x3FC00000.
    Bytes wireInt, wireFloat;
  } cases[] = {
      {1234, {0x78, 0x56, 0x34, 0x12}, {0x00, 0x00, 0xC0, 0x3F}},
      {2143, {0x56, 0x78, 0x12, 0x34}, {0x00, 0x00, 0x3F, 0xC0}},
      {4321, {0x12, 0x34, 0x56, 0x78}, {0x3F, 0xC0, 0x00, 0x00}},
      {3412, {0x34, 0x12, 0x78, 0x56}, {0xC0, 0x3F, 0x00, 0x00}},
      {2134, {0x34, 0x12, 0x78, 0x56}, {0xC0, 0x3F, 0x00, 0x00}},  // the default decodes as 3412
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get32(c.wireInt.data(), c.order), 0x12345678u) << c.order;
    uint32_t raw = Get32(c.wireFloat.data(), c.order);
    float f;
    // The bits are copied, not converted; a cast from raw to float would give the number
    // 1069547520 instead of 1.5.
    std::memcpy(&f, &raw, 4);
    EXPECT_EQ(f, 1.5f) << c.order;
    uint8_t out[4];
    // Writing must mirror reading for each order, including 2134, which is also written as 3412.
    Put32(out, 0x12345678u, c.order);
    EXPECT_EQ(Bytes(out, out + 4), c.wireInt) << c.order;
  }
  const uint8_t two[] = {0x12, 0x34};
  EXPECT_EQ(Get16(two, 21), 0x1234);
  EXPECT_EQ(Get16(two, 12), 0x3412);
}

// The arguments are the CRC order, the 16-bit order, the 32-bit integer order and the float order.
// The device starts without points, so a test that needs some adds its own.
CModDec Device(int seqCrc, int seq2, int seq4, int seqF) {
  CModDec d;
  d.name = "D";
  d.address = 1;
  d.seqCrc = seqCrc;
  d.seq2 = seq2;
  d.seq4 = seq4;
  d.seqF = seqF;
  return d;
}

TEST(ModWriteFrames, EveryOrder) {
  uint8_t f[kWriteRequestMax];
  // The Build call is the argument, so it has filled f before the body copies the first n bytes
  // out. Each use therefore sees only its own frame although f is shared.
  auto frame = [&](int n) { return Bytes(f, f + n); };
  // Coil 7 on, SEQ2 21 then 12, CRC in both orders.
  EXPECT_EQ(frame(BuildWriteCoil(f, Device(12, 21, 4321, 4321), 7, true)),
            (Bytes{0x01, 0x05, 0x00, 0x07, 0xFF, 0x00, 0x3D, 0xFB}));
  EXPECT_EQ(frame(BuildWriteCoil(f, Device(21, 21, 4321, 4321), 7, true)),
            (Bytes{0x01, 0x05, 0x00, 0x07, 0xFF, 0x00, 0xFB, 0x3D}));
  // SEQ2 12 swaps the coil value FF 00 to 00 FF, but the coil address 00 07 stays high byte first.
  EXPECT_EQ(frame(BuildWriteCoil(f, Device(12, 12, 4321, 4321), 7, true)),
            (Bytes{0x01, 0x05, 0x00, 0x07, 0x00, 0xFF, 0x3C, 0x4B}));
  // Register 1 = 0x1234.
  EXPECT_EQ(frame(BuildWriteRegister(f, Device(12, 21, 4321, 4321), 1, 0x1234)),
            (Bytes{0x01, 0x06, 0x00, 0x01, 0x12, 0x34, 0xD5, 0x7D}));
  // Again only the value is swapped, 12 34 to 34 12; the register address keeps its order.
  EXPECT_EQ(frame(BuildWriteRegister(f, Device(12, 12, 4321, 4321), 1, 0x1234)),
            (Bytes{0x01, 0x06, 0x00, 0x01, 0x34, 0x12, 0x4E, 0xC7}));
  // LONG 0x12345678 at 2 and FLOAT 1.5 at 6 in the four orders.
  struct Case {
    int order;
    Bytes longFrame, floatFrame;
  } cases[] = {
      {1234,
       {0x01, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x78, 0x56, 0x34, 0x12, 0x1C, 0x0B},
       {0x01, 0x10, 0x00, 0x06, 0x00, 0x02, 0x04, 0x00, 0x00, 0xC0, 0x3F, 0x63, 0x95}},
      {2143,
       {0x01, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x56, 0x78, 0x12, 0x34, 0xEE, 0x90},
       {0x01, 0x10, 0x00, 0x06, 0x00, 0x02, 0x04, 0x00, 0x00, 0x3F, 0xC0, 0x62, 0x25}},
      {4321,
       {0x01, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78, 0x09, 0x42},
       {0x01, 0x10, 0x00, 0x06, 0x00, 0x02, 0x04, 0x3F, 0xC0, 0x00, 0x00, 0x7F, 0xAD}},
      {3412,
       {0x01, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x34, 0x12, 0x78, 0x56, 0x7E, 0x7D},
       {0x01, 0x10, 0x00, 0x06, 0x00, 0x02, 0x04, 0xC0, 0x3F, 0x00, 0x00, 0x7F, 0x89}},
  };
  for (const Case& c : cases) {
    // SEQ4 and SEQF get the same order, so one row checks both types. Each frame is 13 bytes:
    // address, function, 2 for the register, 2 for the register count, the byte count, 4 data
    // bytes and 2 for the CRC.
    CModDec d = Device(12, 21, c.order, c.order);
    EXPECT_EQ(frame(BuildWriteLong(f, d, 2, 0x12345678u)), c.longFrame) << c.order;
    EXPECT_EQ(frame(BuildWriteFloat(f, d, 6, 1.5f)), c.floatFrame) << c.order;
  }
}

CModItem Point(uint8_t fn, uint16_t reg, uint8_t type = kTypeShort, const char* name = "p") {
  CModItem p;
  p.function = fn;
  p.reg = reg;
  p.type = type;
  p.name = name;
  return p;
}

TEST(ModGrouping, Table) {
  struct Case {
    const char* what;
    // Several rows list their points out of order on purpose, so that the result depends on the
    // sorting step too.
    std::vector<CModItem> points;
    // Function, first register and number of registers or coils. In the first row the FLOAT at 6
    // also takes register 7, so the group is 0..7, a count of 8.
    std::vector<RequestGroup> expect;
  };
  std::vector<Case> cases;
  cases.push_back({"holding 0 SHORT, 1 WORD, 2 LONG, 4 DWORD, 6 FLOAT",
                   {Point(3, 6, kTypeFloat), Point(3, 0, kTypeShort), Point(3, 1, kTypeWord), Point(3, 2, kTypeLong),
                    Point(3, 4, kTypeDword)},
                   {{3, 0, 8}}});
  cases.push_back({"coils 0-7 and 9",
                   {Point(1, 9), Point(1, 0), Point(1, 1), Point(1, 2), Point(1, 3), Point(1, 4), Point(1, 5),
                    Point(1, 6), Point(1, 7)},
                   {{1, 0, 8}, {1, 9, 1}}});
  {
    // Sixty registers fill a group; the 61st point, at register 60, opens the next one.
    Case c{"61 SHORT at 0..60", {}, {{3, 0, 60}, {3, 60, 1}}};
    for (int r = 0; r <= 60; ++r) c.points.push_back(Point(3, static_cast<uint16_t>(r)));
    cases.push_back(c);
  }
  {
    // 59 SHORTs and one FLOAT are 60 points, but the FLOAT covers 59 and 60, so the request asks
    // for 61 registers. The limit of 60 must not cut a two-register value in half.
    Case c{"59 SHORT and a FLOAT at 59", {}, {{3, 0, 61}}};
    for (int r = 0; r < 59; ++r) c.points.push_back(Point(3, static_cast<uint16_t>(r)));
    c.points.push_back(Point(3, 59, kTypeFloat));
    cases.push_back(c);
  }
  {
    // The same limit of 60 holds for bit reads.
    Case c{"61 coils", {}, {{2, 0, 60}, {2, 60, 1}}};
    for (int r = 0; r <= 60; ++r) c.points.push_back(Point(2, static_cast<uint16_t>(r)));
    cases.push_back(c);
  }
  cases.push_back({"functions in order 1 2 3 4, writes left out",
                   {Point(4, 0), Point(6, 0), Point(3, 5), Point(16, 2, kTypeFloat), Point(2, 3), Point(5, 1),
                    Point(1, 0)},
                   {{1, 0, 1}, {2, 3, 1}, {3, 5, 1}, {4, 0, 1}}});
  // Register 1 is not configured, so it is not read along; the run ends at the gap.
  cases.push_back({"gap splits", {Point(4, 0), Point(4, 2)}, {{4, 0, 1}, {4, 2, 1}}});
  for (Case& c : cases) {
    // Grouping joins neighbours in the list, so the points have to be sorted first.
    SortPoints(c.points);
    EXPECT_EQ(GroupRequests(c.points), c.expect) << c.what;
  }
}

TEST(ModGrouping, DeviceRequestFramesAndTheirLimit) {
  CModDec d = Device(12, 21, 4321, 4321);
  d.points = {Point(3, 0), Point(3, 1)};
  d.BuildRequests();
  uint8_t f[256];
  // ASSERT, because the next line compares 8 bytes of f, which hold nothing useful if no frame
  // came out.
  ASSERT_EQ(d.requests.Next(f, sizeof f), 8);
  EXPECT_EQ(Bytes(f, f + 8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
  // 300 isolated registers give 300 groups; a device keeps 256 requests.
  d.points.clear();
  // The step of 2 leaves a gap after each register, so no two points can share a group.
  for (int r = 0; r < 600; r += 2) d.points.push_back(Point(4, static_cast<uint16_t>(r)));
  d.BuildRequests();
  // The 44 groups beyond the limit get no request.
  EXPECT_EQ(d.requests.Count(), 256);
}

// A device with the example's holding registers in standard orders.
CModDec HoldingDevice() {
  CModDec d = Device(12, 21, 4321, 4321);
  // The types take 1 + 1 + 2 + 2 + 2 registers, so 0..7 is covered without a gap and one request
  // for 8 registers reads them all.
  d.points = {Point(3, 0, kTypeShort, "S"), Point(3, 1, kTypeWord, "W"), Point(3, 2, kTypeLong, "L"),
              Point(3, 4, kTypeDword, "D"), Point(3, 6, kTypeFloat, "F")};
  SortPoints(d.points);
  return d;
}

Bytes WithCrc(Bytes b) {
  // The vector grows first because AppendCrc writes into existing memory; the length passed on
  // leaves the two new bytes out.
  b.resize(b.size() + 2);
  AppendCrc(b.data(), static_cast<int>(b.size() - 2), 12);
  return b;
}

TEST(ModParseReply, Table) {
  CModDec d = HoldingDevice();
  // An answer carries no start register, so decoding takes it and the count from the request.
  // Eight registers call for a byte count of 16 (0x10).
  const Bytes request = WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x08});
  // In register order: FFFF, 0007, FFFFFFFE (-2), 80000001 and 3FC00000 (1.5).
  const Bytes data = {0xFF, 0xFF, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x3F, 0xC0, 0x00, 0x00};
  Bytes good = {0x01, 0x03, 0x10};
  good.insert(good.end(), data.begin(), data.end());
  good = WithCrc(good);
  // 0x12 is 18 bytes, and both the data and the CRC agree with it. Only the comparison with the 16
  // bytes requested can refuse this answer.
  Bytes longer = {0x01, 0x03, 0x12};
  longer.insert(longer.end(), data.begin(), data.end());
  longer.push_back(0);
  longer.push_back(0);
  longer = WithCrc(longer);
  Bytes shorter = {0x01, 0x03, 0x0E};
  shorter.insert(shorter.end(), data.begin(), data.end() - 2);
  shorter = WithCrc(shorter);
  Bytes pastData = good;
  pastData[2] = 0x10;
  pastData.erase(pastData.begin() + 10, pastData.begin() + 12);  // 14 data bytes, count says 16
  struct Case {
    const char* what;
    Bytes answer;
    ReplyCheck check;
  } cases[] = {
      {"good", good, ReplyCheck::kOk},
      {"other address", WithCrc({0x02, 0x03, 0x02, 0x00, 0x01}), ReplyCheck::kOtherAddress},
      {"other function", WithCrc({0x01, 0x04, 0x02, 0x00, 0x01}), ReplyCheck::kOtherFunction},
      {"exception", WithCrc({0x01, 0x83, 0x02}), ReplyCheck::kException},
      {"byte count too large", longer, ReplyCheck::kBadByteCount},
      {"byte count too small", shorter, ReplyCheck::kBadByteCount},
      {"byte count past the data", pastData, ReplyCheck::kBadByteCount},
      {"short", {0x01, 0x03, 0x10, 0x00}, ReplyCheck::kShort},
  };
  for (const Case& c : cases) {
    std::vector<PointValue> values;
    EXPECT_EQ(DecodeReply(d, request.data(), c.answer.data(), static_cast<int>(c.answer.size()), &values), c.check)
        << c.what;
    if (c.check != ReplyCheck::kOk) {
      // A refused answer must not leave some of its points decoded in the list.
      EXPECT_TRUE(values.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0].val.value.i32, 65535);  // SHORT 0xFFFF is not negative
    EXPECT_EQ(values[1].val.value.i32, 7);
    EXPECT_EQ(values[2].val.value.i32, -2);
    EXPECT_EQ(values[3].val.value.i32, static_cast<int32_t>(0x80000001u));  // DWORD above 2^31 arrives negative
    EXPECT_EQ(values[4].val.type, VT_FLOAT32);
    EXPECT_EQ(values[4].val.value.f32, 1.5f);
  }
}

TEST(ModParseReply, BitsAndSecondGroup) {
  CModDec d = Device(12, 21, 4321, 4321);
  // Coil 8 is missing, so coil 9 falls into a request of its own.
  for (int r : {0, 1, 2, 3, 4, 5, 6, 7, 9}) d.points.push_back(Point(1, static_cast<uint16_t>(r)));
  SortPoints(d.points);
  const Bytes first = WithCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x08});
  std::vector<PointValue> v;
  Bytes answer = WithCrc({0x01, 0x01, 0x01, 0xA5});
  ASSERT_EQ(DecodeReply(d, first.data(), answer.data(), static_cast<int>(answer.size()), &v), ReplyCheck::kOk);
  ASSERT_EQ(v.size(), 8u);  // the coil at 9 belongs to the other request
  // 0xA5 is 1010 0101 in binary; the lowest bit belongs to the first coil, so the values are read
  // from right to left.
  const int bits[8] = {1, 0, 1, 0, 0, 1, 0, 1};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(v[i].val.type, VT_DIGITAL);
    EXPECT_EQ(v[i].val.value.i32, bits[i]) << i;
  }
  v.clear();
  const Bytes second = WithCrc({0x01, 0x01, 0x00, 0x09, 0x00, 0x01});
  answer = WithCrc({0x01, 0x01, 0x01, 0x01});
  ASSERT_EQ(DecodeReply(d, second.data(), answer.data(), static_cast<int>(answer.size()), &v), ReplyCheck::kOk);
  ASSERT_EQ(v.size(), 1u);
  // This is the index into the sorted points, not the coil number: coils 0..7 take indexes 0..7
  // and coil 9 takes index 8.
  EXPECT_EQ(v[0].point, 8);
  EXPECT_EQ(v[0].val.value.i32, 1);
}

TEST(ModWriteAnswer, Table) {
  // The correct answer to a single-register write is the request itself, byte for byte.
  const Bytes request = WithCrc({0x01, 0x06, 0x00, 0x01, 0x12, 0x34});
  struct Case {
    const char* what;
    Bytes answer;
    // The function is compared before the length: the "other function" answer has 7 bytes and is
    // reported as that, while 7 bytes with the right function are kShort.
    ReplyCheck check;
    // The slave's exception code; it stays 0 for each result other than kException.
    int exception;
  } cases[] = {
      {"echo", request, ReplyCheck::kOk, 0},
      {"exception 2", WithCrc({0x01, 0x86, 0x02}), ReplyCheck::kException, 2},
      {"other address", WithCrc({0x02, 0x06, 0x00, 0x01, 0x12, 0x34}), ReplyCheck::kOtherAddress, 0},
      {"other function", WithCrc({0x01, 0x03, 0x02, 0x12, 0x34}), ReplyCheck::kOtherFunction, 0},
      {"wrong echo", WithCrc({0x01, 0x06, 0x00, 0x02, 0x12, 0x34}), ReplyCheck::kBadEcho, 0},
      {"short", WithCrc({0x01, 0x06, 0x00, 0x01, 0x12}), ReplyCheck::kShort, 0},
      {"four bytes", {0x01, 0x06, 0x00, 0x01}, ReplyCheck::kShort, 0},
  };
  for (const Case& c : cases) {
    int exception = 0;
    EXPECT_EQ(CheckWriteAnswer(request.data(), c.answer.data(), static_cast<int>(c.answer.size()), &exception),
              c.check)
        << c.what;
    EXPECT_EQ(exception, c.exception) << c.what;
  }
}

TEST(ModSerial, TimeOuts) {
  struct Case {
    // The rows fit m = 19200 / baud, at least 1, with (m + 1) * n + 100 ms for reading and m * n +
    // 200 ms for writing. For 1200 baud and 8 bytes that is 236 and 328 ms.
    int baud, n, read, write;
  } cases[] = {
      {115200, 128, 2 * 128 + 100, 128 + 200},  // m = 1
      {19200, 8, 2 * 8 + 100, 8 + 200},
      {9600, 128, 3 * 128 + 100, 2 * 128 + 200},
      {1200, 8, 17 * 8 + 100, 16 * 8 + 200},  // m = 16
      {0, 8, 2 * 8 + 100, 8 + 200},           // a nonsense rate behaves as a fast line
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SerialReadTotalMs(c.baud, c.n), c.read) << c.baud;
    EXPECT_EQ(SerialWriteTotalMs(c.baud, c.n), c.write) << c.baud;
  }
}

TEST(ModSerial, AnswerLengthFromFunctionAndByteCount) {
  struct Case {
    std::vector<uint8_t> head;
    // 0 means more bytes are needed and -1 that the function gives no length. A read answer is 3 +
    // byte count + 2, so a count of 06 gives 11; write echoes are 8 and exceptions 5 bytes.
    int length;
  } cases[] = {
      {{}, 0},
      {{0x01}, 0},
      {{0x01, 0x03}, 0},  // the byte count is still to come
      {{0x01, 0x03, 0x06}, 11},
      {{0x01, 0x01, 0x00}, 5},
      {{0x01, 0x04, 0xFF}, 260},
      {{0x01, 0x02, 0x01, 0x55}, 6},
      {{0x01, 0x05}, 8},
      {{0x01, 0x06}, 8},
      {{0x01, 0x0F}, 8},
      {{0x01, 0x10}, 8},
      {{0x01, 0x83}, 5},  // exception
      {{0x01, 0x90}, 5},
      {{0x01, 0x2B, 0x0E}, -1},  // unknown length: the CRC decides
      {{0x01, 0x00}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RtuAnswerLength(c.head.data(), static_cast<int>(c.head.size())), c.length) << c.head.size();
}

TEST(ModFrameQueue, RingAndList) {
  ModFrameQueue ring;
  uint8_t f[300] = {1, 2, 3};
  EXPECT_FALSE(ring.Push(f, 0));
  // A frame is at most 256 bytes, and an empty one is refused as well.
  EXPECT_FALSE(ring.Push(f, 257));
  for (int i = 0; i < 255; ++i) {
    // The first byte numbers the frame, so the reads below can tell which one they got.
    f[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(ring.Push(f, 3)) << i;
  }
  EXPECT_FALSE(ring.Push(f, 3));  // 255 waiting: full
  uint8_t out[256];
  EXPECT_EQ(ring.Pop(out, 2), 0);  // too small: consumed all the same
  EXPECT_EQ(ring.Pop(out, sizeof out), 3);
  // Frame 1, not frame 0: the failed Pop above used up the first one.
  EXPECT_EQ(out[0], 1);
  ring.Clear();
  EXPECT_EQ(ring.Pop(out, sizeof out), 0);

  ModFrameQueue list;
  EXPECT_EQ(list.Next(out, sizeof out), 0);
  for (uint8_t i = 0; i < 3; ++i) {
    f[0] = i;
    ASSERT_TRUE(list.Append(f, 8));
  }
  // Next hands out a frame without removing it and starts over after the last, so seven calls on
  // three frames give 0 1 2 0 1 2 0.
  for (int round = 0; round < 7; ++round) {
    ASSERT_EQ(list.Next(out, sizeof out), 8);
    EXPECT_EQ(out[0], round % 3);
  }
}

}  // namespace
}  // namespace modbus
