// Value and history commands over the wire: current values in both
// directions, client-written history samples and the history queue, history
// pages, name lists, statistics and filtered queries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base_util.h"
#include "server/service/cmd_table.h"
#include "server/service/his_codes.h"
#include "server/service/srv_main.h"
#include "testsupport/raw_client.h"
#include "server/service/tests/srv_fixture.h"
#include "server/storage/history/his_stat.h"

namespace {

using qel_test::Bytes;
using qel_test::Frame;

// ---- request building -------------------------------------------------------

void PutI64(Bytes& b, int64_t v) {
  uint8_t raw[8];
  memcpy(raw, &v, 8);
  b.insert(b.end(), raw, raw + 8);
}
void PutU32(Bytes& b, uint32_t v) {
  uint8_t raw[4];
  memcpy(raw, &v, 4);
  b.insert(b.end(), raw, raw + 4);
}
// A text in a field of `width` bytes, NUL-padded.
void PutField(Bytes& b, const std::string& text, size_t width) {
  size_t at = b.size();
  b.resize(at + width, 0);
  memcpy(b.data() + at, text.data(), std::min(text.size(), width));
}
void PutText(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }

CNameBaseVal NumRec(const std::string& name, QelTime t, uint8_t type, double value, uint8_t quality = 0) {
  CNameBaseVal r;
  memset(&r, 0, sizeof(r));
  memcpy(r.name, name.data(), std::min(name.size(), sizeof(r.name)));
  r.val.time = t;
  r.val.type = type;
  r.val.quality = quality;
  switch (type) {
    case VT_FLOAT32:
      r.val.value.f32 = static_cast<float>(value);
      break;
    case VT_FLOAT64:
      r.val.value.f64 = value;
      break;
    case VT_INT64:
      r.val.value.i64 = static_cast<int64_t>(value);
      break;
    default:
      r.val.value.i32 = static_cast<int32_t>(value);
  }
  return r;
}

CNameVarVal VarRec(const std::string& name, QelTime t, uint8_t type, const std::string& data) {
  CNameVarVal r;
  memset(&r, 0, sizeof(r));
  memcpy(r.name, name.data(), std::min(name.size(), sizeof(r.name)));
  r.val.time = t;
  r.val.type = type;
  r.val.length = static_cast<uint16_t>(data.size());
  memcpy(r.val.data, data.data(), std::min(data.size(), sizeof(r.val.data)));
  return r;
}

template <class Rec>
Bytes Records(const std::vector<Rec>& recs) {
  Bytes b(recs.size() * sizeof(Rec));
  if (!recs.empty()) memcpy(b.data(), recs.data(), b.size());
  return b;
}

template <class Rec>
Rec RecordAt(const Bytes& payload, size_t i) {
  Rec r;
  memcpy(&r, payload.data() + i * sizeof(Rec), sizeof(Rec));
  return r;
}

// t0, t1, step, mode, then the name running to the frame's end.
Bytes ReadHisPayload(QelTime t0, QelTime t1, QelTime step, const std::string& name, bool nul = true) {
  Bytes b;
  PutI64(b, t0);
  PutI64(b, t1);
  PutI64(b, step);
  PutU32(b, 0);
  PutText(b, name);
  if (nul) b.push_back(0);
  return b;
}

// ---- fixture ----------------------------------------------------------------

class ValueCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.Start());
    ASSERT_TRUE(cli_.Connect(srv_.Port()));
    ASSERT_EQ(cli_.Login("admin", qel_test::kAdminPassword), 0);
    // Whole hours, three hours back: every sample lies in the past and
    // (outside the first hours of a month) in the current month's volume.
    base_ = (NowTenths() / 36000 - 3) * 36000;
  }

  uint32_t AddTag(const std::string& name, uint8_t type, uint8_t archive = 1) {
    t_qeltag t{};
    t.type = type;
    memcpy(t.name, name.data(), std::min(name.size(), sizeof(t.name) - 1));
    t.archive = archive;
    t.compMode = COMP_ABSOLUTE;
    t.COMPMAX = 3600;
    t.EXCMAX = 600;
    EXPECT_EQ(srv_.Srv().AddTag(t, 0xFFFFFFFFu), RC_OK) << name;
    return t.id;
  }

  Frame Req(uint8_t sub, const Bytes& payload) {
    Frame r;
    EXPECT_TRUE(cli_.Request(GRP_DATA, sub, payload, r, false, 30000)) << "sub " << int(sub);
    EXPECT_EQ(r.group, GRP_DATA + kFrameReplyGroupOffset);
    EXPECT_EQ(r.sub, sub);
    return r;
  }

  // Writes DIGITAL values 0, 1, 0, ... at base + first .. base + first + n - 1.
  void WriteDigitalRun(const std::string& name, int first, int n) {
    for (int at = 0; at < n;) {
      std::vector<CNameBaseVal> recs;
      for (; at < n && recs.size() < 1000; ++at)
        recs.push_back(NumRec(name, base_ + first + at, VT_DIGITAL, (first + at) & 1));
      Frame r = Req(CMD_WRITEREAL, Records(recs));
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(r.payload, Bytes(recs.size(), 0));
    }
  }

  // Raw history of a tag over [t0, t1), one page.
  Frame ReadHis(const std::string& name, QelTime t0, QelTime t1) {
    return Req(CMD_READHIS, ReadHisPayload(t0, t1, 0, name));
  }

  qel_test::TestServer srv_;
  qel_test::RawClient cli_;
  QelTime base_ = 0;
};

// ---- lengths ----------------------------------------------------------------

TEST_F(ValueCmdTest, WrongLengthsGet254AndEmptyBatchesGetNothing) {
  struct Case {
    uint8_t sub;
    size_t payload;
  };
  const Case bad[] = {
      {CMD_WRITEREAL, 105},    {CMD_READREAL, 103},    {CMD_READREALVARS, 1105}, {CMD_WRITEHIS, 1},
      {CMD_WRITEREALVAR, 1103}, {CMD_WRITEREALVAR, 1105}, {CMD_WRITEHISVAR, 0},     {CMD_READREALVAR, 79},
      {CMD_READHIS, 29},       {CMD_READHIS_EX, 8},    {CMD_READORIGHIS, 12},     {CMD_GETHISSUM, 95},
      {CMD_GETHISSUM_EX, 103}, {CMD_QUERYHISEXP, 108}, {CMD_COUNTHISEXP, 95},     {CMD_GETHISSUMEXP, 95},
      {CMD_COUNTKSTACT, 103},  {CMD_COUNTKSTACT, 105},  {CMD_READHISVAR, 91},
  };
  for (const Case& c : bad) {
    Frame r = Req(c.sub, Bytes(c.payload, 'x'));
    EXPECT_EQ(r.status, RC_BAD_FRAME) << "sub " << int(c.sub) << " payload " << c.payload;
    EXPECT_TRUE(r.payload.empty());
  }
  for (uint8_t sub : {CMD_WRITEREAL, CMD_READREAL, CMD_READREALVARS, CMD_WRITEHIS}) {
    Frame r = Req(sub, Bytes());
    EXPECT_EQ(r.status, RC_OK) << "sub " << int(sub);
    EXPECT_TRUE(r.payload.empty());
  }
}

// ---- current numeric values -------------------------------------------------

TEST_F(ValueCmdTest, WriteRealStatusPerRecordAndReadBack) {
  AddTag("f32", VT_FLOAT32);
  AddTag("far", VT_FLOAT64);
  AddTag("str", VT_STRING);
  AddTag("fresh", VT_INT32);
  const std::string long_name(79, 'L');
  AddTag(long_name, VT_INT64);
  // The 80th byte of a name field is not part of the name.
  const std::string long_sent = long_name + "Z";

  struct Case {
    const char* what;
    std::string name;
    QelTime time;
    uint8_t type;
    uint8_t expect;
  };
  const Case cases[] = {
      {"stored", "f32", base_, VT_FLOAT32, RC_OK},
      {"same time again", "f32", base_, VT_FLOAT32, RC_BAD_TIME},
      {"older", "f32", base_ - 1, VT_FLOAT32, RC_BAD_TIME},
      {"unknown", "nope", base_, VT_FLOAT32, RC_NO_TAG},
      {"string type", "f32", base_ + 1, VT_STRING, RC_BAD_TYPE},
      {"type 0", "f32", base_ + 1, 0, RC_BAD_TYPE},
      {"before 2010", "f32", kQelTimeMin - 1, VT_FLOAT32, RC_BAD_TIME},
      // No volume is ever made for 2350: taken, the sample would be lost.
      {"last instant", "far", kQelTimeMax, VT_FLOAT64, RC_BAD_TIME},
      {"after 2350", "far", kQelTimeMax + 1, VT_FLOAT64, RC_BAD_TIME},
      {"refused ones left the tag alone", "far", base_, VT_FLOAT64, RC_OK},
      {"string tag", "str", base_, VT_FLOAT32, RC_NO_TAG},
      {"80-byte name", long_sent, base_, VT_INT64, RC_OK},
  };
  std::vector<CNameBaseVal> recs;
  for (const Case& c : cases) recs.push_back(NumRec(c.name, c.time, c.type, 1.5, 7));
  Frame w = Req(CMD_WRITEREAL, Records(recs));
  ASSERT_EQ(w.status, RC_OK);
  ASSERT_EQ(w.payload.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(w.payload[i], cases[i].expect) << cases[i].what;

  // Read back: status byte at record offset 98.
  std::vector<CNameBaseVal> ask = {NumRec("f32", 0, 0, 0), NumRec("str", 0, 0, 0), NumRec("fresh", 0, 0, 0),
                                   NumRec("nope", 0, 0, 0), NumRec("far", 0, 0, 0), NumRec(long_sent, 0, 0, 0)};
  ask[2].val.value.i64 = 0x1122334455667788;  // must come back zero
  Frame r = Req(CMD_READREAL, Records(ask));
  ASSERT_EQ(r.status, RC_OK);
  ASSERT_EQ(r.payload.size(), ask.size() * sizeof(CNameBaseVal));
  const uint8_t expect_status[] = {RC_OK, RC_BAD_TYPE, RC_NO_DATA, RC_NO_TAG, RC_OK, RC_OK};
  for (size_t i = 0; i < ask.size(); ++i) EXPECT_EQ(r.payload[i * 104 + 98], expect_status[i]) << i;
  CNameBaseVal f = RecordAt<CNameBaseVal>(r.payload, 0);
  EXPECT_EQ(f.val.time, base_);
  EXPECT_EQ(f.val.type, VT_FLOAT32);
  EXPECT_EQ(f.val.quality, 7);
  EXPECT_FLOAT_EQ(f.val.value.f32, 1.5f);
  EXPECT_EQ(RecordAt<CNameBaseVal>(r.payload, 2).val.value.i64, 0);
  EXPECT_EQ(RecordAt<CNameBaseVal>(r.payload, 4).val.time, base_);
  EXPECT_EQ(RecordAt<CNameBaseVal>(r.payload, 5).val.value.i64, 1);
}

// A large request crosses the server's internal runs of records: every
// record still gets its own status, and the values land on their tags.
TEST_F(ValueCmdTest, WriteRealLargeBatchStatusesAndValues) {
  constexpr int kTags = 300, kRecs = 1000;
  for (int t = 0; t < kTags; ++t) AddTag("m" + std::to_string(t), VT_INT32);
  std::vector<CNameBaseVal> recs;
  std::vector<uint8_t> expect;
  std::map<std::string, std::pair<QelTime, int>> last;  // accepted time and value per tag
  for (int i = 0; i < kRecs; ++i) {
    std::string name = "m" + std::to_string(i % kTags);
    QelTime t = base_ + (i / kTags + 1) * 10;
    uint8_t type = VT_INT32;
    uint8_t want = RC_OK;
    if (i % 11 == 5) {
      name = "x" + std::to_string(i);
      want = RC_NO_TAG;
    } else if (i % 7 == 3) {
      type = VT_STRING;
      want = RC_BAD_TYPE;
    } else if (i % 13 == 4) {
      t = base_;  // not newer than a value already taken (or, first time, older than none: taken)
      want = last.count(name) ? RC_BAD_TIME : RC_OK;
    }
    recs.push_back(NumRec(name, t, type, i));
    expect.push_back(want);
    if (want == RC_OK) last[name] = {t, i};
  }
  Frame w = Req(CMD_WRITEREAL, Records(recs));
  ASSERT_EQ(w.status, RC_OK);
  ASSERT_EQ(w.payload, expect);

  std::vector<CNameBaseVal> ask;
  for (int t = 0; t < kTags; ++t) ask.push_back(NumRec("m" + std::to_string(t), 0, 0, 0));
  Frame r = Req(CMD_READREAL, Records(ask));
  ASSERT_EQ(r.status, RC_OK);
  for (int t = 0; t < kTags; ++t) {
    const CNameBaseVal v = RecordAt<CNameBaseVal>(r.payload, t);
    const auto it = last.find("m" + std::to_string(t));
    ASSERT_NE(it, last.end());
    EXPECT_EQ(v.val.status, RC_OK) << t;
    EXPECT_EQ(v.val.time, it->second.first) << t;
    EXPECT_EQ(v.val.value.i32, it->second.second) << t;
  }
}

// ---- current string and blob values -----------------------------------------

TEST_F(ValueCmdTest, WriteRealVarStatusesAndStoredForm) {
  AddTag("s", VT_STRING);
  AddTag("b", VT_BLOB);
  AddTag("b2", VT_BLOB);
  AddTag("f32", VT_FLOAT32);

  CNameVarVal too_long = VarRec("s", base_, VT_STRING, "x");
  too_long.val.length = 1001;
  struct Case {
    const char* what;
    uint8_t sub;
    CNameVarVal rec;
    uint8_t expect;
  };
  const Case cases[] = {
      {"numeric type", CMD_WRITEREALVAR, VarRec("s", base_, VT_FLOAT32, "x"), RC_BAD_TYPE},
      {"before 2010", CMD_WRITEREALVAR, VarRec("s", kQelTimeMin - 1, VT_STRING, "x"), RC_BAD_TIME},
      {"length 1001", CMD_WRITEREALVAR, too_long, RC_FAIL},
      {"unknown", CMD_WRITEREALVAR, VarRec("nope", base_, VT_STRING, "x"), RC_NO_TAG},
      {"numeric tag", CMD_WRITEREALVAR, VarRec("f32", base_, VT_STRING, "x"), RC_NO_TAG},
      {"stored", CMD_WRITEREALVAR, VarRec("s", base_, VT_STRING, "hello"), RC_OK},
      {"same time: history only", CMD_WRITEREALVAR, VarRec("s", base_, VT_STRING, "other"), RC_OK},
      {"blob by WRITEHISVAR", CMD_WRITEHISVAR, VarRec("b", base_, VT_BLOB, std::string("\0\1\2", 3)), RC_OK},
  };
  for (const Case& c : cases) {
    Frame r = Req(c.sub, Records(std::vector<CNameVarVal>{c.rec}));
    EXPECT_EQ(r.status, c.expect) << c.what;
    EXPECT_TRUE(r.payload.empty()) << c.what;
  }

  Bytes ask;
  PutField(ask, "s", 80);
  Frame r = Req(CMD_READREALVAR, ask);
  ASSERT_EQ(r.status, RC_OK);
  ASSERT_EQ(r.payload.size(), sizeof(CVarVal));
  CVarVal v;
  memcpy(&v, r.payload.data(), sizeof(v));
  EXPECT_EQ(v.time, base_);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "hello");

  // 1000 bytes sent as a BLOB to a STRING tag: kept as a string of 999.
  Frame w = Req(CMD_WRITEREALVAR, Records(std::vector<CNameVarVal>{VarRec("s", base_ + 10, VT_BLOB,
                                                                          std::string(1000, 'x'))}));
  EXPECT_EQ(w.status, RC_OK);
  r = Req(CMD_READREALVAR, ask);
  ASSERT_EQ(r.status, RC_OK);
  memcpy(&v, r.payload.data(), sizeof(v));
  EXPECT_EQ(v.type, VT_STRING);
  EXPECT_EQ(v.length, 999);
  EXPECT_EQ(v.data[999], 0);

  struct Ask {
    const char* name;
    uint8_t expect;
  };
  for (const Ask& a : {Ask{"b2", RC_NO_DATA}, Ask{"nope", RC_NO_TAG}, Ask{"f32", RC_NO_TAG}}) {
    Bytes q;
    PutField(q, a.name, 80);
    Frame rr = Req(CMD_READREALVAR, q);
    EXPECT_EQ(rr.status, a.expect) << a.name;
    EXPECT_TRUE(rr.payload.empty());
  }

  // Batch read: the status byte of each record at offset 98.
  std::vector<CNameVarVal> batch = {VarRec("b", 0, 0, ""), VarRec("f32", 0, 0, ""), VarRec("b2", 0, 0, ""),
                                    VarRec("nope", 0, 0, "")};
  Frame rb = Req(CMD_READREALVARS, Records(batch));
  ASSERT_EQ(rb.status, RC_OK);
  ASSERT_EQ(rb.payload.size(), batch.size() * sizeof(CNameVarVal));
  const uint8_t expect[] = {RC_OK, RC_NO_TAG, RC_NO_DATA, RC_NO_TAG};
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(rb.payload[i * 1104 + 98], expect[i]) << i;
  CNameVarVal b = RecordAt<CNameVarVal>(rb.payload, 0);
  EXPECT_EQ(b.val.length, 3);
  EXPECT_EQ(memcmp(b.val.data, "\0\1\2", 3), 0);

  // The history of string and blob values: name, t, mode.
  auto his_var = [&](const std::string& name, QelTime t, uint32_t mode) {
    Bytes q;
    PutField(q, name, 80);
    PutI64(q, t);
    PutU32(q, mode);
    return Req(CMD_READHISVAR, q);
  };
  struct HisAsk {
    const char* what;
    std::string name;
    QelTime t;
    uint32_t mode;
    std::string data;
  };
  const HisAsk found[] = {
      {"blob at its time", "b", base_, 1, std::string("\0\1\2", 3)},
      {"blob first after", "b", base_ - 1, 2, std::string("\0\1\2", 3)},
      {"string appended later", "s", base_ + 10, 1, std::string(1000, 'x')},
  };
  for (const HisAsk& a : found) {
    Frame h = his_var(a.name, a.t, a.mode);
    ASSERT_EQ(h.status, RC_OK) << a.what;
    ASSERT_EQ(h.payload.size(), sizeof(CVarVal)) << a.what;
    CVarVal hv;
    memcpy(&hv, h.payload.data(), sizeof(hv));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hv.data), std::min<size_t>(hv.length, 1000)), a.data) << a.what;
  }
  // Nothing there, or no such tag: the store's code, header only.
  CVarVal none{};
  const ResultCode nothing = HisReadCode(srv_.Srv().HisStore().ReadHisVar(0, base_, 1, none));
  Frame h = his_var("nope", base_, 1);
  EXPECT_NE(h.status, RC_OK);
  EXPECT_EQ(h.status, nothing);
  EXPECT_TRUE(h.payload.empty());
  EXPECT_NE(his_var("b2", base_, 1).status, RC_OK);
}

// ---- history samples written by clients -------------------------------------

TEST_F(ValueCmdTest, WriteHisStatusBytesAndQueuedSamplesReachHistory) {
  AddTag("h", VT_DIGITAL);
  AddTag("noarch", VT_FLOAT32, 0);

  struct Case {
    const char* what;
    CNameBaseVal rec;
    uint8_t expect;
  };
  const Case cases[] = {
      {"queued", NumRec("h", base_ + 5, VT_DIGITAL, 1), RC_OK},
      {"before 2010", NumRec("h", kQelTimeMin - 1, VT_DIGITAL, 1), RC_BAD_TIME},
      {"string type", NumRec("h", base_ + 6, VT_STRING, 1), RC_BAD_TYPE},
      {"unknown", NumRec("nope", base_ + 6, VT_DIGITAL, 1), RC_NO_TAG},
      {"keeps no history", NumRec("noarch", base_ + 6, VT_FLOAT32, 1), RC_NOT_ARCHIVED},
      {"queued too", NumRec("h", base_ + 7, VT_DIGITAL, 0), RC_OK},
  };
  std::vector<CNameBaseVal> recs;
  for (const Case& c : cases) recs.push_back(c.rec);
  Frame w = Req(CMD_WRITEHIS, Records(recs));
  ASSERT_EQ(w.status, RC_OK);
  ASSERT_EQ(w.payload.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(w.payload[i], cases[i].expect) << cases[i].what;

  // Only the first 100 records of a request are handled.
  std::vector<CNameBaseVal> many;
  for (int i = 0; i < 150; ++i) many.push_back(NumRec("h", base_ + 100 + i, VT_DIGITAL, i & 1));
  Frame m = Req(CMD_WRITEHIS, Records(many));
  EXPECT_EQ(m.status, RC_OK);
  EXPECT_EQ(m.payload, Bytes(100, 0));

  // Nothing queued: frame status 1 and no status bytes.
  Frame none = Req(CMD_WRITEHIS, Records(std::vector<CNameBaseVal>{NumRec("nope", base_, VT_DIGITAL, 1),
                                                                     NumRec("noarch", base_, VT_FLOAT32, 1)}));
  EXPECT_EQ(none.status, RC_FAIL);
  EXPECT_TRUE(none.payload.empty());

  // The history-save thread takes the samples into the history.
  Frame h;
  for (int tries = 0; tries < 500; ++tries) {
    h = ReadHis("h", base_, base_ + 1000);
    if (h.status == RC_OK && h.payload.size() == 102 * sizeof(CBaseVal)) break;
    SleepMs(10);
  }
  ASSERT_EQ(h.status, RC_OK);
  ASSERT_EQ(h.payload.size(), 102 * sizeof(CBaseVal));
  EXPECT_EQ(RecordAt<CBaseVal>(h.payload, 0).time, base_ + 5);
  EXPECT_EQ(RecordAt<CBaseVal>(h.payload, 1).time, base_ + 7);
  for (int i = 0; i < 100; ++i) {
    CBaseVal s = RecordAt<CBaseVal>(h.payload, 2 + i);
    EXPECT_EQ(s.time, base_ + 100 + i);
    EXPECT_EQ(s.value.i32, i & 1);
  }
}

TEST_F(ValueCmdTest, WriteHisWithoutConsumerIsRefused) {
  AddTag("h", VT_DIGITAL);
  srv_.Srv().StopHisSaveThread();
  Frame w = Req(CMD_WRITEHIS, Records(std::vector<CNameBaseVal>{NumRec("h", base_, VT_DIGITAL, 1)}));
  EXPECT_EQ(w.status, RC_FAIL);
  EXPECT_TRUE(w.payload.empty());
  EXPECT_EQ(srv_.Srv().HisQueueCount(), 0u);

  ASSERT_TRUE(srv_.Srv().StartHisSaveThread());
  w = Req(CMD_WRITEHIS, Records(std::vector<CNameBaseVal>{NumRec("h", base_, VT_DIGITAL, 1)}));
  EXPECT_EQ(w.status, RC_OK);
  EXPECT_EQ(w.payload, Bytes(1, 0));
}

// Back-filled samples (older than what the tag holds) are written by the
// history-save thread under the volume-set lock; holding that lock keeps
// the thread stuck with one pass while the queue fills behind it.
class HisQueueTest : public ValueCmdTest {
 protected:
  static constexpr int kBackfillSpan = 1000000;  // the tag's current value lies this far ahead

  // Queues n back-filled DIGITAL samples at base + first ..; all acknowledged.
  void QueueBackfill(int first, int n) {
    for (int at = 0; at < n;) {
      std::vector<CNameBaseVal> recs;
      for (; at < n && recs.size() < 100; ++at)
        recs.push_back(NumRec("bf", base_ + first + at, VT_DIGITAL, (first + at) & 1));
      Frame r = Req(CMD_WRITEHIS, Records(recs));
      ASSERT_EQ(r.status, RC_OK);
      ASSERT_EQ(r.payload, Bytes(recs.size(), 0));
    }
  }

  void ExpectBackfillStored(int n) {
    for (int first = 0; first < n; first += 10000) {
      Frame h = ReadHis("bf", base_ + first, base_ + std::min(n, first + 10000));
      ASSERT_EQ(h.status, RC_OK);
      const size_t want = static_cast<size_t>(std::min(10000, n - first));
      ASSERT_EQ(h.payload.size(), want * sizeof(CBaseVal)) << "from " << first;
      for (size_t i = 0; i < want; ++i) {
        CBaseVal s = RecordAt<CBaseVal>(h.payload, i);
        ASSERT_EQ(s.time, base_ + first + static_cast<QelTime>(i));
        ASSERT_EQ(s.value.i32, static_cast<int>((first + i) & 1));
      }
    }
  }

  void SetUp() override {
    ValueCmdTest::SetUp();
    AddTag("bf", VT_DIGITAL);
    Frame w = Req(CMD_WRITEREAL, Records(std::vector<CNameBaseVal>{
                                     NumRec("bf", base_ + kBackfillSpan, VT_DIGITAL, 1)}));
    ASSERT_EQ(w.payload, Bytes(1, 0));
  }
};

TEST_F(HisQueueTest, StopDrainsEveryQueuedSample) {
  constexpr int kQueued = 4000;
  {
    std::optional<CVolSet::ReadScope> vol(std::in_place, srv_.Srv().VolSet());
    QueueBackfill(0, kQueued);
    EXPECT_GE(srv_.Srv().HisQueueCount(), static_cast<uint32_t>(kQueued - CSrv_Main::kHisPassItems));
    // The stop request comes while the thread is stuck; it must still
    // write everything that was acknowledged before it ends.
    std::thread stopper([this] { srv_.Srv().StopHisSaveThread(); });
    SleepMs(50);
    vol.reset();
    stopper.join();
  }
  EXPECT_EQ(srv_.Srv().HisQueueCount(), 0u);
  ExpectBackfillStored(kQueued);

  // With its consumer gone the queue takes nothing more.
  Frame w = Req(CMD_WRITEHIS, Records(std::vector<CNameBaseVal>{NumRec("bf", base_ + kQueued, VT_DIGITAL, 1)}));
  EXPECT_EQ(w.status, RC_FAIL);
}

// A full queue is waited on (shortened here from 18 s), then the batch is
// refused while everything queued before it is kept.
TEST_F(HisQueueTest, FullQueueRefusesAfterWaitingAndKeepsTheRest) {
  srv_.Srv().SetHisPushWaitMs(300);
  uint32_t queued = 0;
  {
    CVolSet::ReadScope vol(srv_.Srv().VolSet());
    QueueBackfill(0, 100);
    // Let the thread take its pass and get stuck on the lock.
    while (srv_.Srv().HisQueueCount() != 100 - CSrv_Main::kHisPassItems) SleepMs(5);
    const int room = static_cast<int>(CSrv_Main::kHisRingSlots - 1 - srv_.Srv().HisQueueCount());
    QueueBackfill(100, room);
    queued = 100 + static_cast<uint32_t>(room);
    EXPECT_EQ(srv_.Srv().HisQueueCount(), CSrv_Main::kHisRingSlots - 1);

    Frame w = Req(CMD_WRITEHIS, Records(std::vector<CNameBaseVal>{
                                    NumRec("bf", base_ + queued, VT_DIGITAL, 1)}));
    EXPECT_EQ(w.status, RC_FAIL);
    EXPECT_TRUE(w.payload.empty());
  }
  srv_.Stop();
  ASSERT_TRUE(srv_.Restart());
  ASSERT_TRUE(cli_.Connect(srv_.Port()));
  ASSERT_EQ(cli_.Login("admin", qel_test::kAdminPassword), 0);
  ExpectBackfillStored(static_cast<int>(queued));
  // The refused sample is not there.
  Frame h = ReadHis("bf", base_ + queued, base_ + queued + 1);
  EXPECT_TRUE(h.status == RC_NO_DATA || (h.status == RC_OK && h.payload.empty())) << int(h.status);
}

// ---- history pages ----------------------------------------------------------

TEST_F(ValueCmdTest, ReadHisPagesOf10000WithMoreDataFlag) {
  AddTag("pg", VT_DIGITAL);
  constexpr int kTotal = 25000;
  WriteDigitalRun("pg", 0, kTotal);

  QelTime from = base_;
  int seen = 0;
  struct Page {
    size_t samples;
    bool more;
  };
  for (const Page& want : {Page{10000, true}, Page{10000, true}, Page{5000, false}}) {
    Frame h = ReadHis("pg", from, base_ + kTotal);
    ASSERT_EQ(h.status, RC_OK);
    ASSERT_EQ(h.payload.size(), want.samples * sizeof(CBaseVal));
    EXPECT_EQ(h.More(), want.more);
    for (size_t i = 0; i < want.samples; ++i, ++seen) {
      CBaseVal s = RecordAt<CBaseVal>(h.payload, i);
      ASSERT_EQ(s.time, base_ + seen);
      ASSERT_EQ(s.value.i32, seen & 1);
    }
    from = RecordAt<CBaseVal>(h.payload, want.samples - 1).time + 1;
  }
  EXPECT_EQ(seen, kTotal);
}

// While a client takes in a full page, the server prepares the next one.
// What it hands out must be exactly what a read at that moment gives: after
// a sample was added inside the next page's range by another client, under
// a request id the server did not expect, and in the plain sequence.
TEST_F(ValueCmdTest, PagesPreparedAheadAreWhatAReadGivesNow) {
  AddTag("ra", VT_INT32);
  // Samples on even tenths, values alternating so that every one is kept;
  // three full pages and a part.
  constexpr int kTotal = 32000;
  for (int at = 0; at < kTotal;) {
    std::vector<CNameBaseVal> recs;
    for (; at < kTotal && recs.size() < 1000; ++at) recs.push_back(NumRec("ra", base_ + 2 * at, VT_INT32, at & 1));
    ASSERT_EQ(Req(CMD_WRITEREAL, Records(recs)).status, RC_OK);
  }
  // The newest sample is the tag's current value, which the archive
  // decision still holds back: the range ends before it.
  const QelTime end = base_ + 2 * (kTotal - 1);
  // The samples a read of [from, end) must give, from the model.
  std::map<QelTime, int32_t> model;
  for (int i = 0; i < kTotal - 1; ++i) model[base_ + 2 * i] = i & 1;
  auto check_page = [&](const Frame& h, QelTime from, const char* what) {
    ASSERT_EQ(h.status, RC_OK) << what;
    auto it = model.lower_bound(from);
    const size_t n = h.payload.size() / sizeof(CBaseVal);
    ASSERT_EQ(n, std::min<size_t>(10000, std::distance(it, model.end()))) << what;
    for (size_t i = 0; i < n; ++i, ++it) {
      const CBaseVal s = RecordAt<CBaseVal>(h.payload, i);
      ASSERT_EQ(s.time, it->first) << what << " sample " << i;
      ASSERT_EQ(s.value.i32, it->second) << what << " sample " << i;
    }
  };
  auto read_page = [&](QelTime from, const char* what, int skip_ids = 0) {
    for (int i = 0; i < skip_ids; ++i) cli_.NextId();
    const uint8_t id = cli_.NextId();
    Frame h;
    EXPECT_TRUE(cli_.SendRaw(qel_test::MakeFrame(GRP_DATA, CMD_READHIS, id, ReadHisPayload(from, end, 0, "ra"))));
    EXPECT_TRUE(cli_.Receive(h, 30000)) << what;
    EXPECT_EQ(FrameRequestId(h.flags), id) << what;
    check_page(h, from, what);
    return RecordAt<CBaseVal>(h.payload, h.payload.size() / sizeof(CBaseVal) - 1).time + 1;
  };

  // A second client adds a sample between two stored ones inside the range
  // of the page the server prepares while the first client reads page 1.
  qel_test::RawClient other;
  ASSERT_TRUE(other.Connect(srv_.Port()));
  ASSERT_EQ(other.Login("admin", qel_test::kAdminPassword), 0);
  QelTime from = read_page(base_, "page 1");
  // `from` is odd: between two stored samples.
  const QelTime added = from + 2 * 5000;
  Frame w;
  ASSERT_TRUE(other.Request(GRP_DATA, CMD_WRITEHIS, Records(std::vector<CNameBaseVal>{NumRec("ra", added, VT_INT32, 7)}),
                            w));
  ASSERT_EQ(w.status, RC_OK);
  ASSERT_EQ(w.payload, Bytes(1, 0));
  model[added] = 7;
  // The history-save thread stores it; the other client sees it first.
  bool stored = false;
  for (int tries = 0; tries < 500 && !stored; ++tries) {
    Frame h;
    ASSERT_TRUE(other.Request(GRP_DATA, CMD_READHIS, ReadHisPayload(added, added + 1, 0, "ra"), h));
    stored = h.status == RC_OK && h.payload.size() == sizeof(CBaseVal);
    if (!stored) SleepMs(10);
  }
  ASSERT_TRUE(stored);
  from = read_page(from, "page 2 after a sample was added");
  // A request id other than the next one.
  from = read_page(from, "page 3 under an unexpected request id", 5);
  read_page(from, "last page");

  // The plain sequence, with the pages prepared ahead in use.
  const uint64_t served = srv_.Srv().Tcp().ReadAhead().Served();
  from = base_;
  for (int page = 0; page < 4; ++page) from = read_page(from, "sequence");
  EXPECT_GT(srv_.Srv().Tcp().ReadAhead().Served(), served);
}

TEST_F(ValueCmdTest, ReadHisNameEndsAtTheFrameEnd) {
  AddTag("AB", VT_DIGITAL);
  WriteDigitalRun("AB", 0, 3);
  // "AB" as the last two bytes of the frame, no NUL: the whole name counts.
  Frame h = Req(CMD_READHIS, ReadHisPayload(base_, base_ + 3, 0, "AB", false));
  EXPECT_EQ(h.status, RC_OK);
  EXPECT_EQ(h.payload.size(), 3 * sizeof(CBaseVal));
  // Past 79 characters the name is cut.
  const std::string long_name(79, 'n');
  AddTag(long_name, VT_DIGITAL);
  WriteDigitalRun(long_name, 0, 2);
  h = Req(CMD_READHIS, ReadHisPayload(base_, base_ + 3, 0, long_name + "tail", false));
  EXPECT_EQ(h.status, RC_OK);
  EXPECT_EQ(h.payload.size(), 2 * sizeof(CBaseVal));
  EXPECT_EQ(Req(CMD_READHIS, ReadHisPayload(base_, base_ + 3, 0, "nope")).status, RC_NO_TAG);
  EXPECT_EQ(Req(CMD_READHIS, ReadHisPayload(base_ + 3, base_, 0, "AB")).status, RC_BAD_TIME);
}

TEST_F(ValueCmdTest, NameListsOfReadHisExAndReadOrigHis) {
  AddTag("A", VT_DIGITAL);
  AddTag("B", VT_DIGITAL);
  WriteDigitalRun("A", 0, 10);
  WriteDigitalRun("B", 0, 10);
  const QelTime t = base_ + 5;  // A and B hold 1 there

  struct Case {
    const char* what;
    std::string list;
    std::vector<uint8_t> quality;  // per answered name: 0 value, 2 none
  };
  const Case cases[] = {
      {"last name without line feed", "A\nB", {0}},
      {"both", "A\nB\n", {0, 0}},
      {"stops at NUL", std::string("A\n\0B\n", 5), {0}},
      {"unknown name", "nope\nB\n", {2, 0}},
      {"cut to 79", std::string(200, 'x') + "\nA\n", {2, 0}},
  };
  for (bool orig : {false, true}) {
    for (const Case& c : cases) {
      Bytes p;
      PutI64(p, t);
      if (orig) PutU32(p, 0);
      PutText(p, c.list);
      Frame r = Req(orig ? CMD_READORIGHIS : CMD_READHIS_EX, p);
      ASSERT_EQ(r.status, RC_OK) << c.what;
      ASSERT_EQ(r.payload.size(), c.quality.size() * sizeof(CBaseVal)) << c.what;
      for (size_t i = 0; i < c.quality.size(); ++i) {
        CBaseVal s = RecordAt<CBaseVal>(r.payload, i);
        EXPECT_EQ(s.quality, c.quality[i]) << c.what << " " << i;
        if (c.quality[i] == 0) {
          EXPECT_EQ(s.value.i32, 1) << c.what << " " << i;
        }
      }
    }
  }
  // Mode 1 of READORIGHIS: the next stored sample at or after t.
  Bytes p;
  PutI64(p, base_ + 5);
  PutU32(p, 1);
  PutText(p, "A\n");
  Frame r = Req(CMD_READORIGHIS, p);
  ASSERT_EQ(r.status, RC_OK);
  ASSERT_EQ(r.payload.size(), sizeof(CBaseVal));
  EXPECT_EQ(RecordAt<CBaseVal>(r.payload, 0).time, base_ + 5);
  // Bad time.
  Bytes bad;
  PutI64(bad, kQelTimeMin - 1);
  PutText(bad, "A\n");
  EXPECT_EQ(Req(CMD_READHIS_EX, bad).status, RC_BAD_TIME);
}

// ---- statistics and filtered queries ----------------------------------------

TEST_F(ValueCmdTest, StatisticsAndFilteredQueriesAnswerAsTheStore) {
  const uint32_t id = AddTag("st", VT_DIGITAL);
  WriteDigitalRun("st", 0, 40);
  CHisStore& hs = srv_.Srv().HisStore();
  const QelTime t0 = base_, t1 = base_ + 40;

  auto name_times = [&](const std::string& name, QelTime a, QelTime b) {
    Bytes p;
    PutField(p, name, 80);
    PutI64(p, a);
    PutI64(p, b);
    return p;
  };

  {  // GETHISSUM: 68 bytes
    Frame r = Req(CMD_GETHISSUM, name_times("st", t0, t1));
    ASSERT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), 68u);
    CBaseVal mn, mx;
    double avg = 0, sum = 0;
    int count = 0;
    ASSERT_EQ(hs.GetHisSum(id, t0, t1, mn, mx, avg, sum, count), HisRead::kOk);
    EXPECT_EQ(memcmp(r.payload.data(), &mn, 24), 0);
    EXPECT_EQ(memcmp(r.payload.data() + 24, &mx, 24), 0);
    double got_avg, got_sum;
    int32_t got_count;
    memcpy(&got_avg, r.payload.data() + 48, 8);
    memcpy(&got_sum, r.payload.data() + 56, 8);
    memcpy(&got_count, r.payload.data() + 64, 4);
    EXPECT_EQ(got_avg, avg);
    EXPECT_EQ(got_sum, sum);
    EXPECT_EQ(got_count, 40);
    EXPECT_EQ(Req(CMD_GETHISSUM, name_times("nope", t0, t1)).status, RC_NO_TAG);
    EXPECT_EQ(Req(CMD_GETHISSUM, name_times("st", t0, t0)).status, RC_NO_DATA);
  }
  {  // GETHISSUM_EX: the store's interval records
    Bytes p = name_times("st", t0, t1);
    PutI64(p, 100);
    Frame r = Req(CMD_GETHISSUM_EX, p);
    ASSERT_EQ(r.status, RC_OK);
    std::vector<uint8_t> want;
    ASSERT_EQ(hs.GetHisSum_EX(id, t0, t1, 100, want), HisRead::kOk);
    EXPECT_EQ(r.payload, Bytes(want.begin(), want.end()));
    EXPECT_EQ(r.payload.size() % sizeof(HisSumRecord), 0u);
    EXPECT_FALSE(r.payload.empty());
  }
  {  // COUNTKSTACT: changes to the second value, then to the first
    Bytes p = name_times("st", t0, t1);
    PutU32(p, 0);
    PutU32(p, 1);
    Frame r = Req(CMD_COUNTKSTACT, p);
    ASSERT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), 8u);
    int to_b = -1, to_a = -1;
    ASSERT_EQ(hs.CountKstAct(id, t0, t1, 0, 1, &to_b, &to_a), HisRead::kOk);
    int32_t got[2];
    memcpy(got, r.payload.data(), 8);
    EXPECT_EQ(got[0], to_b);
    EXPECT_EQ(got[1], to_a);
    EXPECT_GT(to_b + to_a, 0);
  }

  // Filter requests: t0, t1, name, filter text running to the frame's end.
  auto exp_req = [&](const std::string& name, const std::string& expr) {
    Bytes p;
    PutI64(p, t0);
    PutI64(p, t1);
    PutField(p, name, 80);
    PutText(p, expr);
    return p;
  };
  {  // COUNTHISEXP: 12 bytes
    Frame r = Req(CMD_COUNTHISEXP, exp_req("st", "val>0"));
    ASSERT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), 12u);
    int64_t hold = 0;
    int count = 0;
    ASSERT_EQ(hs.CountHisExp(id, "val>0", t0, t1, &hold, &count), HisQuery::kOk);
    int64_t got_hold;
    int32_t got_count;
    memcpy(&got_hold, r.payload.data(), 8);
    memcpy(&got_count, r.payload.data() + 8, 4);
    EXPECT_EQ(got_hold, hold);
    EXPECT_EQ(got_count, 20);
  }
  {  // GETHISSUMEXP: 68 bytes over the samples that pass
    Frame r = Req(CMD_GETHISSUMEXP, exp_req("st", "val>0"));
    ASSERT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), 68u);
    int32_t got_count;
    memcpy(&got_count, r.payload.data() + 64, 4);
    EXPECT_EQ(got_count, 20);
  }
  struct Case {
    const char* what;
    uint8_t sub;
    std::string name;
    std::string expr;
    uint8_t expect;
  };
  const Case cases[] = {
      {"count: unknown tag", CMD_COUNTHISEXP, "nope", "val>0", RC_NO_TAG},
      {"count: bad text", CMD_COUNTHISEXP, "st", "val>>(", RC_EXPR},
      {"sum: unknown tag", CMD_GETHISSUMEXP, "nope", "", RC_NO_TAG},
      {"sum: unknown variable", CMD_GETHISSUMEXP, "st", "TV(nope)>0", RC_EXPR_VAR},
  };
  for (const Case& c : cases) EXPECT_EQ(Req(c.sub, exp_req(c.name, c.expr)).status, c.expect) << c.what;

  {  // QUERYHISEXP: the passing samples, paged like READHIS
    Bytes p;
    PutI64(p, t0);
    PutI64(p, t1);
    PutI64(p, 0);
    PutU32(p, 0);
    PutField(p, "st", 80);
    PutText(p, "val>0");
    Frame r = Req(CMD_QUERYHISEXP, p);
    ASSERT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload.size(), 20 * sizeof(CBaseVal));
    EXPECT_FALSE(r.More());
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(RecordAt<CBaseVal>(r.payload, i).time, base_ + 1 + 2 * QelTime(i));
    p.resize(p.size() - 5);
    PutText(p, "(((");
    EXPECT_EQ(Req(CMD_QUERYHISEXP, p).status, RC_EXPR);
  }
}

}  // namespace
