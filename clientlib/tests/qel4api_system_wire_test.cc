// The SOE, control, heartbeat and backup exports against a scripted loopback
// server: the bytes they send and how they read damaged, refused and
// missing replies. Expected request bytes are laid out by hand from the
// payload tables.
#include <thread>

#include "clientlib/tests/qel4api_session.h"
#include "clientlib/tests/qel4api_system_api.h"
#include "common/ctrl_records.h"

namespace qel4api_system_wire_test {
namespace {

using namespace qx_test;

// Binds the system exports on first use and returns the same table to all callers. `bound` stays
// false after a failed bind, so the next call tries again and reports the missing export again. If
// the library was not loaded, the table comes back unbound without a failure recorded here.
const SystemApi& Sys() {
  static SystemApi sys;
  static bool bound = false;
  if (!bound && Api().lib != nullptr) {
    std::string missing;
    bound = sys.Bind(Api().lib, &missing);
    if (!bound) ADD_FAILURE() << "qel4api: " << missing;
  }
  return sys;
}

// The record is zeroed first because RecBytes sends it whole: fields that a test does not set must
// still have fixed bytes.
SoeRecord Rec(QelTime t, int32_t key) {
  SoeRecord r;
  memset(&r, 0, sizeof(r));
  r.time = t;
  r.key = key;
  return r;
}

Bytes RecBytes(const SoeRecord& r) {
  Bytes b;
  Put(b, r);
  return b;
}

TEST(Qel4ApiSystemWire, RecordSetRequestsCarryTheCursor) {
  const QelTime t1 = kT0 + 1000;
  // Two records, then the end; a second walk after MoveFirst.
  Session s([&](const Bytes& req, int i) -> std::vector<Bytes> {
    // The script repeats after three requests, so request 3, the first one after MoveFirst, gets
    // record 77 again. Records 77 and 78 share the time kT0 + 5, so only the key tells the cursor
    // which of them was read last.
    if (i % 3 == 0) return {Reply(req, 0, RecBytes(Rec(kT0 + 5, 77)))};
    if (i % 3 == 1) return {Reply(req, 0, RecBytes(Rec(kT0 + 5, 78)))};
    return {Reply(req, RC_NO_DATA)};
  });
  ASSERT_EQ(s.ConnectResult(), RC_OK);
  int rst = -1;
  // Opening the set and moving to its start send nothing. Four requests are expected below, one
  // for each SOE_GetNext call.
  ASSERT_EQ(Sys().SOE_OpenRST(s.h(), kT0, t1, "TYPE == 3", &rst), RC_OK);
  SoeRecord out;
  ASSERT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_OK);
  EXPECT_EQ(out.key, 77);
  ASSERT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_OK);
  EXPECT_EQ(out.key, 78);
  EXPECT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_NO_DATA);
  ASSERT_EQ(Sys().SOE_MoveFirst(s.h(), rst), RC_OK);
  ASSERT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_OK);

  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  struct Want {
    QelTime from;
    // The cursor is the time and key of the last record handed out. It starts at (kT0, 0), moves
    // to (kT0 + 5, 77) and then to (kT0 + 5, 78), and MoveFirst puts it back to (kT0, 0).
    uint32_t key;
  } const kWant[] = {{kT0, 0}, {kT0 + 5, 77}, {kT0 + 5, 78}, {kT0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    const Bytes& r = reqs[i];
    // After the 16-byte header come two 8-byte times, the 4-byte key and a 512-byte expression
    // field: 8 + 8 + 4 + 512 = 532.
    ASSERT_EQ(r.size(), 16u + 532u) << i;
    EXPECT_EQ(r[8], 32);
    EXPECT_EQ(r[9], 0xAB);
    EXPECT_EQ(At<int64_t>(r, 16), kWant[i].from) << i;
    EXPECT_EQ(At<int64_t>(r, 24), t1) << i;
    EXPECT_EQ(At<uint32_t>(r, 32), kWant[i].key) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[36])), "TYPE == 3");
    EXPECT_EQ(r[36 + 511], 0);
  }
}

TEST(Qel4ApiSystemWire, SoeRepliesThatWouldStallAWalkAreRefused) {
  // A reply that repeats the cursor's record, one outside the range, and a
  // status-0 reply without a record: none may count as a next record.
  Session s([&](const Bytes& req, int i) -> std::vector<Bytes> {
    switch (i) {
      case 0: return {Reply(req, 0, RecBytes(Rec(kT0 + 5, 9)))};
      case 1: return {Reply(req, 0, RecBytes(Rec(kT0 + 5, 9)))};
      // One unit before the start of the range kT0 to kT0 + 100. Key 10 is new, so the time alone
      // must get this record refused.
      case 2: return {Reply(req, 0, RecBytes(Rec(kT0 - 1, 10)))};
      case 3: return {Reply(req, 0)};
      default: return {Reply(req, RC_EXPR_VAR)};
    }
  });
  ASSERT_EQ(s.ConnectResult(), RC_OK);
  int rst = -1;
  ASSERT_EQ(Sys().SOE_OpenRST(s.h(), kT0, kT0 + 100, nullptr, &rst), RC_OK);
  SoeRecord out;
  ASSERT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_OK);
  EXPECT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_BAD_FRAME);
  EXPECT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_BAD_FRAME);
  EXPECT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_BAD_FRAME);
  // The three bad frames end neither the record set nor the link: the fifth call still sends its
  // request and returns the status the server gave.
  EXPECT_EQ(Sys().SOE_GetNext(s.h(), rst, &out), RC_EXPR_VAR);
}

TEST(Qel4ApiSystemWire, BackupSoeWalkStartsAtTheFirstValidTime) {
  Session s([&](const Bytes& req, int) -> std::vector<Bytes> { return {Reply(req, RC_NO_DATA)}; });
  ASSERT_EQ(s.ConnectResult(), RC_OK);
  SoeRecord out;
  // A start time of 0 is replaced by the lower bound checked below, while key 5 goes out as
  // passed.
  EXPECT_EQ(Sys().QXK_SoeGetNextForBak(s.h(), 0, 5, &out), RC_NO_DATA);
  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(At<int64_t>(reqs[0], 16), 12623040000LL);
  EXPECT_EQ(At<int64_t>(reqs[0], 24), 119916288000LL);
  EXPECT_EQ(At<uint32_t>(reqs[0], 32), 5u);
  // This walk has no filter, so the whole expression field from offset 36 must be zero and carry
  // no stale bytes.
  for (size_t i = 36; i < reqs[0].size(); ++i) ASSERT_EQ(reqs[0][i], 0) << i;
}

// The answer datagram as the server passes it on.
Bytes AnswerBytes(uint8_t result, bool flip) {
  CtrlDatagram d;
  memset(&d, 0, sizeof(d));
  // Body layout: the result code, an output byte, a 16-bit word with its low byte first (0x34,
  // 0x12 reads as 0x1234), then the text.
  d.body[0] = result;
  d.body[1] = 4;
  d.body[2] = 0x34;
  d.body[3] = 0x12;
  memcpy(d.body + 4, "ok", 2);
  CtrlDatagramSeal(d);
  // The bit is flipped after sealing, so the seal no longer fits the body. Byte 300 lies far
  // behind the fields the client hands out, which shows that the check covers more than those.
  if (flip) d.body[300] ^= 0x10;
  Bytes b;
  Put(b, d);
  return b;
}

TEST(Qel4ApiSystemWire, ControlRequestBytesAndDamagedAnswers) {
  Session s([&](const Bytes& req, int i) -> std::vector<Bytes> {
    switch (i) {
      // The frame status is 0 here and the driver's code sits inside the datagram. QX_ctrl has to
      // return that inner code; in the last case it returns the frame status itself.
      case 0: return {Reply(req, 0, AnswerBytes(RC_CTRL_DRIVER, false))};
      case 1: return {Reply(req, 0, AnswerBytes(0, true))};
      case 2: return {Reply(req, 0, Bytes(503, 0))};
      default: return {Reply(req, RC_CTRL_COMM)};
    }
  });
  ASSERT_EQ(s.ConnectResult(), RC_OK);
  const uint8_t data[3] = {7, 8, 9};
  uint8_t ob = 0;
  char text[96];
  int word = 0;
  EXPECT_EQ(Sys().QX_ctrl(s.h(), "127.0.0.1", 5000, "dev", "tag.a", VT_FLOAT32, 3, data, &ob, text, &word, nullptr),
            RC_CTRL_DRIVER);
  EXPECT_EQ(ob, 4);
  EXPECT_EQ(word, 0x1234);
  EXPECT_STREQ(text, "ok");
  EXPECT_EQ(Sys().QX_ctrl(s.h(), "127.0.0.1", 5000, "dev", "t", 1, 3, data, &ob, text, &word, nullptr),
            RC_BAD_FRAME);
  // The previous call left 4 and "ok" in these outputs. A damaged answer must clear them, or the
  // caller would take old values for new ones.
  EXPECT_EQ(ob, 0);
  EXPECT_EQ(text[0], 0);
  // The output pointers may be null, on a damaged answer as well as on a refused one.
  EXPECT_EQ(Sys().QX_ctrl(s.h(), "127.0.0.1", 5000, "dev", "t", 1, 3, data, nullptr, nullptr, nullptr, nullptr),
            RC_BAD_FRAME);
  EXPECT_EQ(Sys().QX_ctrl(s.h(), "127.0.0.1", 5000, "dev", "t", 1, 3, data, nullptr, nullptr, nullptr, nullptr),
            RC_CTRL_COMM);

  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const Bytes& r = reqs[0];
  ASSERT_EQ(r.size(), 16u + 524u);
  EXPECT_EQ(r[8], 80);
  EXPECT_EQ(r[9], 80);
  // The checksum comes first in the payload and covers the 520 bytes after it, so 4 + 520 gives
  // the 524 checked above.
  EXPECT_EQ(At<uint32_t>(r, 16), Crc32(r.data() + 20, 520));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[20])), "127.0.0.1");
  EXPECT_EQ(At<uint32_t>(r, 36), 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[40])), "dev");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[56])), "tag.a");
  EXPECT_EQ(At<uint16_t>(r, 136), VT_FLOAT32);
  EXPECT_EQ(At<uint16_t>(r, 138), 3);
  EXPECT_EQ(r[140], 7);
  EXPECT_EQ(r[142], 9);
  // The data length is 3, and the byte behind the data must be zero.
  EXPECT_EQ(r[143], 0);
}

TEST(Qel4ApiSystemWire, BackupChunksAndTheirReplies) {
  // WriteHisBaseYbVals: 2500 samples go as 1024, 1024 and 452; the reply
  // time is a whole int64.
  const int64_t big_time = 0x0000000480000001LL;  // its low half alone would read negative
  // `i` counts requests over the whole session: 0 to 2 are the write chunks, 3 and 4 the two
  // reads, and 5 the string backup.
  Session s([&](const Bytes& req, int i) -> std::vector<Bytes> {
    if (req[9] == 0xA7) {
      Bytes p;
      Put(p, static_cast<int64_t>(big_time + i));
      return {Reply(req, 0, p)};
    }
    if (req[9] == 0xA8) {
      // Samples of types 6 and 3: only the numeric one is kept.
      Bytes p = Samples(kT0, 2);
      // A sample takes 24 bytes with its type at offset 16, so the second sample's type is at 24 +
      // 16.
      p[16] = VT_STRING;
      p[24 + 16] = VT_FLOAT32;
      return {Reply(req, i == 4 ? RC_NO_TAG : 0, i == 4 ? Bytes{} : p)};
    }
    if (req[9] == 0xAE) {
      Bytes p;
      Put(p, static_cast<uint32_t>(32));
      return {Reply(req, 0, p)};
    }
    return {Reply(req, RC_FAIL)};
  });
  ASSERT_EQ(s.ConnectResult(), RC_OK);
  std::vector<CBaseVal> samples(2500);
  memset(samples.data(), 0, samples.size() * sizeof(CBaseVal));
  int64_t result = 0;
  ASSERT_EQ(Sys().QXK_WriteHisBaseYbVals(s.h(), "tag.n", samples.data(), 2500, &result), RC_OK);
  // Each chunk's reply carries a different time. The result is that of the last chunk, request 2,
  // and must keep its upper 32 bits.
  EXPECT_EQ(result, big_time + 2);

  CBaseVal out[4];
  memset(out, 0xEE, sizeof(out));
  int count = -1;
  ASSERT_EQ(Sys().QXK_GetHisBaseYbVal(s.h(), "tag.n", kT0, out, 4, &count), RC_OK);
  // The server sent two samples. The string one is dropped without leaving a gap, so the numeric
  // one, with time kT0 + 1, moves to out[0].
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out[0].type, VT_FLOAT32);
  EXPECT_EQ(out[0].time, kT0 + 1);
  EXPECT_EQ(out[0].status, 0);
  EXPECT_EQ(out[0].reserved1, 0);
  EXPECT_EQ(out[0].reserved2, 0xEEEEEEEEu) << "the last four bytes are left alone";
  // A refusal is reported, not read as an empty answer.
  EXPECT_EQ(Sys().QXK_GetHisBaseYbVal(s.h(), "tag.n", kT0, out, 4, &count), RC_NO_TAG);
  EXPECT_EQ(count, 0);

  std::vector<CVarVal> items(40);
  memset(items.data(), 0, items.size() * sizeof(CVarVal));
  int stored = -1;
  ASSERT_EQ(Sys().QXK_VarBakWrite(s.h(), "tag.s", items.data(), 40, &stored), RC_OK);
  // Of the 40 items only 32 go out, in a single request, and the call still returns RC_OK. The
  // caller has to read the stored count to learn that 8 are left.
  EXPECT_EQ(stored, 32);

  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  const size_t kChunks[] = {1024, 1024, 452};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i][9], 0xA7);
    EXPECT_EQ(reqs[i].size(), 16u + 80u + kChunks[i] * 24u) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reqs[i][16])), "tag.n");
  }
  // An 80-byte name field and the 8-byte start time, which therefore sits at offset 16 + 80 = 96.
  EXPECT_EQ(reqs[3].size(), 16u + 88u);
  EXPECT_EQ(At<int64_t>(reqs[3], 96), kT0);
  EXPECT_EQ(reqs[5].size(), 16u + 80u + 32u * 1024u);
}

TEST(Qel4ApiSystemWire, HeartbeatWithoutAReplyIsAFailure) {
  // The server reads the heartbeat and stays silent past the client's
  // 20-second wait.
  Session s([&](const Bytes& req, int i) -> std::vector<Bytes> {
    if (i == 0) return {Reply(req, RC_NO_RIGHT)};
    // One second longer than the client's wait, so the second heartbeat runs into its timeout.
    // This makes the test take over 20 seconds.
    std::this_thread::sleep_for(std::chrono::seconds(21));
    return {};
  });
  ASSERT_EQ(s.ConnectResult(), RC_OK);
  EXPECT_EQ(Sys().Heart_TestConnect(s.h()), RC_OK) << "any reply shows the link works";
  EXPECT_EQ(Sys().Heart_TestConnect(s.h()), RC_FAIL);
  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A heartbeat is a bare header without a payload.
  EXPECT_EQ(reqs[0].size(), 16u);
  EXPECT_EQ(reqs[0][8], 85);
  EXPECT_EQ(reqs[0][9], 0x31);
}

}  // namespace
}  // namespace qel4api_system_wire_test
