// Request records against byte images written out by hand from the
// protocol's field tables, so a field moved or resized in the record fails
// here before a client and a server disagree about it.
#include "common/request_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

template <class R>
Bytes Image(const R& r) {
  // Takes the object's own bytes, padding included, so padding the compiler slips between fields
  // changes the image and fails the comparison.
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof(R));
}

// Writes `bytes` into the image at `at`.
void Put(Bytes& image, size_t at, std::initializer_list<uint8_t> bytes) {
  // at() throws when an offset runs past the image, so a wrong table offset fails the test instead
  // of writing beyond the vector.
  for (uint8_t b : bytes) image.at(at++) = b;
}

// The NUL is not written. The callers that compare whole images start from zeroed bytes, which end
// the text.
void PutText(Bytes& image, size_t at, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) image.at(at++) = static_cast<uint8_t>(*c);
}

TEST(RequestRecords, HistoryPageHeadsMatchTheirFieldTables) {
  auto q = ZeroRecord<HisExpPageRequest>();
  q.page.t0 = 0x0102030405060708;
  q.page.t1 = -2;
  q.page.step = 600;
  q.page.mode = 0xA1B2C3D4;
  SetTextField(q.name, "pump.flow");

  // 108 bytes are the 28 of the page head and 80 of the name.
  Bytes want(108, 0);
  Put(want, 0, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
  Put(want, 8, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // 600 is 0x0258, so the low byte 58 comes first.
  Put(want, 16, {0x58, 0x02, 0, 0, 0, 0, 0, 0});
  Put(want, 24, {0xD4, 0xC3, 0xB2, 0xA1});
  PutText(want, 28, "pump.flow");
  EXPECT_EQ(Image(q), want);
  // The plain page is the first 28 bytes of the same image.
  EXPECT_EQ(Image(q.page), Bytes(want.begin(), want.begin() + 28));
}

TEST(RequestRecords, TagSearchAndStatisticRequestsMatchTheirFieldTables) {
  auto t = ZeroRecord<TagQueryRequest>();
  t.bucket = 3;
  t.pos = 0x0100;
  SetTextField(t.namePattern, "a*");
  SetTextField(t.descPattern, "?b");
  t.type = -1;
  t.kind = 2;
  // 170 bytes: bucket and pos take 8, the two patterns 80 each, type and kind one byte each.
  Bytes want(170, 0);
  Put(want, 0, {3, 0, 0, 0, 0x00, 0x01, 0, 0});
  PutText(want, 8, "a*");
  PutText(want, 88, "?b");
  Put(want, 168, {0xFF, 0x02});
  EXPECT_EQ(Image(t), want);

  auto k = ZeroRecord<KstActRequest>();
  SetTextField(k.name, "valve");
  k.t0 = 1;
  k.t1 = 256;
  k.valueA = -1;
  k.valueB = 7;
  // 104 bytes: the name takes 80, the two times 8 each, the two values 4 each.
  Bytes kwant(104, 0);
  PutText(kwant, 0, "valve");
  Put(kwant, 80, {1, 0, 0, 0, 0, 0, 0, 0});
  Put(kwant, 88, {0, 1, 0, 0, 0, 0, 0, 0});
  Put(kwant, 96, {0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0});
  EXPECT_EQ(Image(k), kwant);

  auto e = ZeroRecord<HisExpRequest>();
  e.t0 = 2;
  e.t1 = 3;
  SetTextField(e.name, "x");
  Bytes ewant(96, 0);
  // Only the low byte is put, as the zeroed image already holds the other seven.
  Put(ewant, 0, {2});
  Put(ewant, 8, {3});
  PutText(ewant, 16, "x");
  EXPECT_EQ(Image(e), ewant);
}

TEST(RequestRecords, SoeWalkAndPasswordChangeMatchTheirFieldTables) {
  auto s = ZeroRecord<SoeNextRequest>();
  s.from = 0x10;
  s.to = 0x20;
  s.key = 0x01020304;
  SetTextField(s.filter, "TYPE=1");
  // The filter starts at 20, behind two 8-byte times and a 4-byte key, which leaves 512 bytes up
  // to 532.
  Bytes want(532, 0);
  Put(want, 0, {0x10});
  Put(want, 8, {0x20});
  Put(want, 16, {0x04, 0x03, 0x02, 0x01});
  PutText(want, 20, "TYPE=1");
  EXPECT_EQ(Image(s), want);

  auto m = ZeroRecord<ModPassRequest>();
  SetTextField(m.user, "operator");
  // The two digests get ranges that do not overlap, 00 to 0F and F0 to FF, so swapped fields would
  // show.
  for (int i = 0; i < 16; ++i) {
    m.oldDigest[i] = static_cast<uint8_t>(i);
    m.newDigest[i] = static_cast<uint8_t>(0xF0 + i);
  }
  Bytes mwant(48, 0);
  PutText(mwant, 0, "operator");
  for (int i = 0; i < 16; ++i) {
    mwant[16 + i] = static_cast<uint8_t>(i);
    mwant[32 + i] = static_cast<uint8_t>(0xF0 + i);
  }
  EXPECT_EQ(Image(m), mwant);
}

// A frame is the 16-byte header plus the record: 170 gives 186 for the tag query, 532 gives 548
// for the SOE walk. A changed record size therefore shows here too.
TEST(RequestRecords, FrameLengthsOfTheCommandTable) {
  struct Case {
    uint32_t got;
    uint32_t want;
  } cases[] = {
      {RequestFrameLen<TagQueryRequest>(), 186},  {RequestFrameLen<TagInportRequest>(), 276},
      {RequestFrameLen<HisSumRequest>(), 112},    {RequestFrameLen<HisSumStepRequest>(), 120},
      {RequestFrameLen<KstActRequest>(), 120},    {RequestFrameLen<HisExpRequest>(), 112},
      {RequestFrameLen<HisVarRequest>(), 108},    {RequestFrameLen<NameRequest>(), 96},
      {RequestFrameLen<NameTimeRequest>(), 104},  {RequestFrameLen<SoeNextRequest>(), 548},
      {RequestFrameLen<ModPassRequest>(), 64},    {RequestFrameLen<VolNumberRequest>(), 20},
      {RequestFrameLen<HisPageRequest>(18), 62},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RequestRecords, TextFieldsKeepTheirLastByteForTheNulAndClearStaleBytes) {
  // The record is filled with 0xEE before each call, so a byte that SetTextField leaves alone
  // stays visible.
  NameRequest q;
  memset(&q, 0xEE, sizeof(q));
  const std::string long_name(100, 'n');
  SetTextField(q.name, long_name.c_str());
  EXPECT_EQ(std::string(q.name, 79), std::string(79, 'n'));
  EXPECT_EQ(q.name[79], '\0');

  memset(&q, 0xEE, sizeof(q));
  SetTextField(q.name, "ab");
  // The whole record is compared, so the 78 bytes behind "ab" must be zero and not just the first
  // of them.
  EXPECT_EQ(Image(q), [] {
    Bytes b(80, 0);
    b[0] = 'a';
    b[1] = 'b';
    return b;
  }());

  memset(&q, 0xEE, sizeof(q));
  // A null text counts as an empty one and clears all 80 bytes.
  SetTextField(q.name, nullptr);
  EXPECT_EQ(Image(q), Bytes(80, 0));
}

TEST(RequestRecords, LoadRequestReadsThePayloadBehindTheHeader) {
  // The 0xAA filler stands in the header and behind the text, so a read from a wrong offset cannot
  // give the expected values by chance.
  Bytes frame(RequestFrameLen<NameTimeRequest>(), 0xAA);
  PutText(frame, 16, "t1");
  // Offset 18 is 16 for the header plus the two letters. Without this NUL the name would run on
  // into the filler.
  frame[18] = 0;
  // Offset 96 is the header plus the 80-byte name, and 39 30 is 0x3039, which is 12345.
  Put(frame, 96, {0x39, 0x30, 0, 0, 0, 0, 0, 0});
  const NameTimeRequest q = LoadRequest<NameTimeRequest>(frame.data());
  EXPECT_STREQ(q.name, "t1");
  EXPECT_EQ(q.time, 12345);
}

}  // namespace
