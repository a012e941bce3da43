// SOE and backup transfer commands over the wire: length rules and rights,
// SOE records written and walked with a filter and the cursor, records
// copied between servers, and numeric and string/blob history copied from
// one server into another sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/digest.h"
#include "common/soe_record.h"
#include "server/service/cmd_table.h"
#include "server/service/srv_main.h"
#include "testsupport/raw_client.h"
#include "server/service/tests/srv_fixture.h"

namespace {

using qel_test::Bytes;
using qel_test::Frame;
using qel_test::RawClient;
using qel_test::TestServer;

constexpr char kPassword[] = "pw";

void PutI64(Bytes& b, int64_t v) {
  const size_t at = b.size();
  b.resize(at + 8);
  memcpy(b.data() + at, &v, 8);
}
void PutU32(Bytes& b, uint32_t v) {
  const size_t at = b.size();
  b.resize(at + 4);
  memcpy(b.data() + at, &v, 4);
}
void PutField(Bytes& b, const std::string& text, size_t width) {
  const size_t at = b.size();
  b.resize(at + width, 0);
  memcpy(b.data() + at, text.data(), std::min(text.size(), width));
}
template <class T>
void PutRecs(Bytes& b, const std::vector<T>& recs) {
  const size_t at = b.size();
  b.resize(at + recs.size() * sizeof(T));
  if (!recs.empty()) memcpy(b.data() + at, recs.data(), recs.size() * sizeof(T));
}
template <class T>
std::vector<T> RecsOf(const Bytes& payload) {
  std::vector<T> out(payload.size() / sizeof(T));
  if (!out.empty()) memcpy(out.data(), payload.data(), out.size() * sizeof(T));
  return out;
}

SoeRecord Soe(QelTime t, int32_t type, const std::string& src, const std::string& des) {
  SoeRecord r;
  memset(&r, 0, sizeof(r));
  r.time = t;
  r.type = type;
  r.argtype = 2;
  r.arglen = 4;
  memcpy(r.arg, "\x01\x02\x03\x04", 4);
  memcpy(r.src, src.data(), std::min(src.size(), sizeof(r.src)));
  memcpy(r.des, des.data(), std::min(des.size(), sizeof(r.des)));
  return r;
}

Bytes SoePayload(const SoeRecord& r) {
  Bytes b(sizeof(r));
  memcpy(b.data(), &r, sizeof(r));
  return b;
}

Bytes GetNextPayload(QelTime t0, QelTime t1, uint32_t key, const std::string& filter) {
  Bytes b;
  PutI64(b, t0);
  PutI64(b, t1);
  PutU32(b, key);
  PutField(b, filter, 512);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes NameTime(const std::string& name, QelTime t) {
  Bytes b;
  PutField(b, name, kTagNameLen);
  PutI64(b, t);
  return b;
}

CBaseVal F64(QelTime t, double v) {
  CBaseVal s;
  memset(&s, 0, sizeof(s));
  s.time = t;
  s.type = VT_FLOAT64;
  s.value.f64 = v;
  return s;
}

class SoeBackupCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whole hours, four hours back: every sample lies in the past.
    base_ = (NowTenths() / 36000 - 4) * 36000;
    Start(a_);
  }

  void Start(TestServer& s) {
    ASSERT_TRUE(s.Start());
    CSrv_Opt& opt = s.Srv().Opt();
    ASSERT_EQ(opt.AddAct("readers", "", RIGHT_READ), RC_OK);
    ASSERT_EQ(opt.AddAct("writers", "", RIGHT_READ | RIGHT_WRITE), RC_OK);
    uint8_t digest[16];
    Md5String(kPassword, digest);
    ASSERT_EQ(opt.AddOpt("reader", "", "readers", 1, digest), RC_OK);
    ASSERT_EQ(opt.AddOpt("writer", "", "writers", 1, digest), RC_OK);
  }

  static void Login(TestServer& s, RawClient& c, const std::string& user = "admin") {
    ASSERT_TRUE(qel_test::RawLogin(c, s.Port(), user, user == "admin" ? qel_test::kAdminPassword : kPassword));
  }

  static uint32_t AddTag(TestServer& s, const std::string& name, uint8_t type) {
    t_qeltag t{};
    t.type = type;
    memcpy(t.name, name.data(), std::min(name.size(), sizeof(t.name) - 1));
    t.archive = 1;
    t.compMode = COMP_ABSOLUTE;
    t.COMPMAX = 3600;
    t.EXCMAX = 600;
    EXPECT_EQ(s.Srv().AddTag(t, 0xFFFFFFFFu), RC_OK) << name;
    return t.id;
  }

  static Frame Req(RawClient& c, uint8_t sub, const Bytes& payload) {
    Frame r;
    EXPECT_TRUE(c.Request(GRP_DATA, sub, payload, r, false, 30000)) << "sub " << int(sub);
    EXPECT_EQ(r.group, GRP_DATA + kFrameReplyGroupOffset);
    EXPECT_EQ(r.sub, sub);
    return r;
  }

  // Every record from t0 to t1 that passes the filter, walked with the
  // cursor the way a client does.
  static std::vector<SoeRecord> Walk(RawClient& c, QelTime t0, QelTime t1, const std::string& filter) {
    std::vector<SoeRecord> out;
    QelTime t = t0;
    uint32_t key = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      Frame r = Req(c, CMD_SOEGETNEXT, GetNextPayload(t, t1, key, filter));
      if (r.status == RC_NO_DATA) return out;
      EXPECT_EQ(r.status, RC_OK);
      EXPECT_EQ(r.payload.size(), sizeof(SoeRecord));
      if (r.status != RC_OK || r.payload.size() != sizeof(SoeRecord)) return out;
      SoeRecord rec;
      memcpy(&rec, r.payload.data(), sizeof(rec));
      out.push_back(rec);
      t = rec.time;
      key = static_cast<uint32_t>(rec.key);
    }
    ADD_FAILURE() << "walk does not end";
    return out;
  }

  // Numeric history of a tag from t on (stored, then pending), in pages of
  // at most 1024 samples.
  static std::vector<CBaseVal> BaseYb(RawClient& c, const std::string& name, QelTime t) {
    std::vector<CBaseVal> out;
    for (int guard = 0; guard < 100; ++guard) {
      Frame r = Req(c, CMD_GETHISBASEYBVAL, NameTime(name, t));
      if (r.status == RC_NO_DATA) break;
      EXPECT_EQ(r.status, RC_OK);
      std::vector<CBaseVal> page = RecsOf<CBaseVal>(r.payload);
      if (r.status != RC_OK || page.empty()) break;
      out.insert(out.end(), page.begin(), page.end());
      if (page.size() < 1024) break;
      t = page.back().time + 1;
    }
    return out;
  }

  static Frame WriteBaseYb(RawClient& c, const std::string& name, const std::vector<CBaseVal>& s) {
    Bytes b;
    PutField(b, name, kTagNameLen);
    PutRecs(b, s);
    return Req(c, CMD_WRITEHISBASEYBVALS, b);
  }

  // Current values through CMD_WRITEREAL (the live road into the tag).
  static void WriteLive(RawClient& c, const std::string& name, const std::vector<CBaseVal>& s) {
    std::vector<CNameBaseVal> recs;
    for (const CBaseVal& v : s) {
      CNameBaseVal r;
      memset(&r, 0, sizeof(r));
      memcpy(r.name, name.data(), name.size());
      r.val = v;
      recs.push_back(r);
    }
    Bytes b;
    PutRecs(b, recs);
    Frame r = Req(c, CMD_WRITEREAL, b);
    ASSERT_EQ(r.status, RC_OK);
    ASSERT_EQ(r.payload, Bytes(recs.size(), 0));
  }

  static QelTime TimeOf(const Frame& r) {
    QelTime t = -1;
    EXPECT_EQ(r.payload.size(), 8u);
    if (r.payload.size() == 8) memcpy(&t, r.payload.data(), 8);
    return t;
  }

  TestServer a_;
  TestServer b_;
  QelTime base_ = 0;
};

// ---- lengths and rights -------------------------------------------------------

TEST_F(SoeBackupCmdTest, WrongLengthsGet254) {
  RawClient c;
  Login(a_, c);
  AddTag(a_, "num", VT_FLOAT64);
  struct Case {
    uint8_t sub;
    size_t payload;
  };
  const Case bad[] = {
      {CMD_SOEWRITE, 511},           {CMD_SOEWRITE, 513},           {CMD_SOEBAKWRITE, 0},
      {CMD_SOEBAKWRITE, 513},        {CMD_SOEGETNEXT, 531},         {CMD_SOEGETNEXT, 533},
      {CMD_GETHISBASEYBVAL, 87},     {CMD_GETHISBASEYBVAL, 89},     {CMD_WRITEHISBASEYBVALS, 80},
      {CMD_WRITEHISBASEYBVALS, 103}, {CMD_WRITEHISBASEYBVALS, 105}, {CMD_VARBAKREAD, 87},
      {CMD_VARBAKWRITE, 80},         {CMD_VARBAKWRITE, 80 + 1023},  {CMD_VARBAKWRITE, 80 + 1025},
  };
  for (const Case& k : bad) {
    Bytes p(k.payload, 0);
    if (!p.empty()) memcpy(p.data(), "num", std::min<size_t>(3, p.size()));
    Frame r = Req(c, k.sub, p);
    EXPECT_EQ(r.status, RC_BAD_FRAME) << "sub " << int(k.sub) << " payload " << k.payload;
    EXPECT_TRUE(r.payload.empty());
  }
  // Nothing was stored by any of them.
  EXPECT_TRUE(Walk(c, base_ - 360000, base_ + 360000, "").empty());
  EXPECT_TRUE(BaseYb(c, "num", base_ - 360000).empty());
}

TEST_F(SoeBackupCmdTest, RightsOfEachCommand) {
  RawClient reader;
  RawClient writer;
  Login(a_, reader, "reader");
  Login(a_, writer, "writer");
  const SoeRecord rec = Soe(base_, 1, "s", "d");
  Bytes var_write;
  PutField(var_write, "x", kTagNameLen);
  var_write.resize(var_write.size() + sizeof(CVarVal), 0);
  struct Case {
    RawClient* who;
    uint8_t sub;
    Bytes payload;
    bool allowed;
  };
  const Case cases[] = {
      {&reader, CMD_SOEWRITE, SoePayload(rec), false},
      {&reader, CMD_WRITEHISBASEYBVALS, Cat(NameTime("x", 0), Bytes(16, 0)), false},
      {&reader, CMD_SOEGETNEXT, GetNextPayload(base_ - 360000, base_ + 360000, 0, ""), true},
      {&reader, CMD_GETHISBASEYBVAL, NameTime("x", base_), true},
      {&writer, CMD_SOEWRITE, SoePayload(rec), true},
      {&writer, CMD_SOEBAKWRITE, SoePayload(rec), false},
      {&writer, CMD_VARBAKREAD, NameTime("x", base_), false},
      {&writer, CMD_VARBAKWRITE, var_write, false},
  };
  for (const Case& k : cases) {
    Frame r = Req(*k.who, k.sub, k.payload);
    if (k.allowed) {
      EXPECT_NE(r.status, RC_NO_RIGHT) << "sub " << int(k.sub);
    } else {
      EXPECT_EQ(r.status, RC_NO_RIGHT) << "sub " << int(k.sub);
    }
  }
  // Only the writer's record is stored.
  RawClient admin;
  Login(a_, admin);
  EXPECT_EQ(Walk(admin, base_ - 360000, base_ + 360000, "").size(), 1u);
}

// ---- SOE records ----------------------------------------------------------------

TEST_F(SoeBackupCmdTest, SoeWriteAndFilteredWalkWithCursor) {
  RawClient c;
  Login(a_, c);
  // Equal times come in pairs, so the cursor's key tells them apart.
  std::vector<SoeRecord> sent;
  for (int i = 0; i < 30; ++i) {
    SoeRecord r = Soe(base_ + (i / 2) * 10, i % 3, "feeder" + std::to_string(i), "breaker open");
    if (i == 4) memset(r.src, 'Q', sizeof(r.src));  // no NUL: the server ends it
    r.key = 777;                                     // the server gives the key
    sent.push_back(r);
    Frame w = Req(c, CMD_SOEWRITE, SoePayload(r));
    ASSERT_EQ(w.status, RC_OK) << i;
    EXPECT_TRUE(w.payload.empty());
  }
  const std::vector<SoeRecord> all = Walk(c, base_, base_ + 1000, "");
  ASSERT_EQ(all.size(), sent.size());
  std::map<std::pair<QelTime, int32_t>, int> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_NE(all[i].key, 0);
    EXPECT_EQ(++seen[std::make_pair(all[i].time, all[i].key)], 1) << "record served twice";
    if (i > 0) {
      EXPECT_GE(all[i].time, all[i - 1].time);
    }
    EXPECT_EQ(all[i].src[sizeof(all[i].src) - 1], '\0');
  }
  // Records of equal time come in the order they were written.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].time, sent[i].time);
    EXPECT_EQ(all[i].type, sent[i].type);
    if (i != 4) {
      EXPECT_STREQ(all[i].src, sent[i].src);
    }
    EXPECT_EQ(memcmp(all[i].arg, sent[i].arg, 4), 0);
  }
  EXPECT_EQ(std::string(all[4].src), std::string(79, 'Q'));

  // The filter and the range's end.
  const std::vector<SoeRecord> ones = Walk(c, base_, base_ + 100, "TYPE == 1 && SRCLIKESTR(FEEDER)");
  std::vector<QelTime> want;
  for (size_t i = 0; i < sent.size(); ++i) {
    // Record 4's source is all 'Q's, so the text test drops it.
    if (sent[i].type == 1 && sent[i].time <= base_ + 100 && i != 4) want.push_back(sent[i].time);
  }
  std::vector<QelTime> got;
  for (const SoeRecord& r : ones) {
    EXPECT_EQ(r.type, 1);
    got.push_back(r.time);
  }
  EXPECT_EQ(got, want);
  ASSERT_FALSE(want.empty());

  // A cursor in the middle: the next record after (time, key) only.
  Frame r = Req(c, CMD_SOEGETNEXT, GetNextPayload(all[6].time, base_ + 1000, static_cast<uint32_t>(all[6].key), ""));
  ASSERT_EQ(r.status, RC_OK);
  SoeRecord next;
  memcpy(&next, r.payload.data(), sizeof(next));
  EXPECT_EQ(next.time, all[7].time);
  EXPECT_EQ(next.key, all[7].key);

  // A filter that does not compile, and a range with nothing in it.
  EXPECT_EQ(Req(c, CMD_SOEGETNEXT, GetNextPayload(base_, base_ + 1000, 0, "(TYPE == 1")).status, RC_EXPR_VAR);
  Frame none = Req(c, CMD_SOEGETNEXT, GetNextPayload(base_ + 2000, base_ + 3000, 0, ""));
  EXPECT_EQ(none.status, RC_NO_DATA);
  EXPECT_TRUE(none.payload.empty());
}

// A time outside the stored range is refused by all three commands with the
// same code, and nothing is stored.
TEST_F(SoeBackupCmdTest, TimesOutsideTheStoredRangeAreRefused) {
  RawClient c;
  Login(a_, c);
  SoeRecord late = Soe(kQelTimeMax + 1, 1, "src", "des");
  EXPECT_EQ(Req(c, CMD_SOEWRITE, SoePayload(late)).status, RC_BAD_TIME);
  late.key = 5;
  EXPECT_EQ(Req(c, CMD_SOEBAKWRITE, SoePayload(late)).status, RC_BAD_TIME);
  EXPECT_EQ(Req(c, CMD_SOEGETNEXT, GetNextPayload(base_ + 10, base_, 0, "")).status, RC_BAD_TIME);
  EXPECT_TRUE(Walk(c, kQelTimeMin, kQelTimeMax, "").empty());
}

TEST_F(SoeBackupCmdTest, SoeBakWriteCopiesOnceAndRefusesKeyZero) {
  Start(b_);
  RawClient a;
  RawClient b;
  Login(a_, a);
  Login(b_, b);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Req(a, CMD_SOEWRITE, SoePayload(Soe(base_ + i, i, "src", "des"))).status, 0);
  const std::vector<SoeRecord> from = Walk(a, base_, base_ + 100, "");
  ASSERT_EQ(from.size(), 5u);
  // Every record twice, and the whole set again: one copy of each stays.
  for (int pass = 0; pass < 2; ++pass) {
    for (const SoeRecord& r : from) {
      EXPECT_EQ(Req(b, CMD_SOEBAKWRITE, SoePayload(r)).status, RC_OK);
      EXPECT_EQ(Req(b, CMD_SOEBAKWRITE, SoePayload(r)).status, RC_OK);
    }
  }
  SoeRecord zero = Soe(base_ + 50, 9, "zero", "key");
  zero.key = 0;
  EXPECT_EQ(Req(b, CMD_SOEBAKWRITE, SoePayload(zero)).status, RC_FAIL);
  // A copied record without NUL bytes and a long arglen is served bounded.
  SoeRecord wild = Soe(base_ + 60, 9, "", "");
  wild.key = 4242;
  memset(wild.src, 'S', sizeof(wild.src));
  memset(wild.des, 'D', sizeof(wild.des));
  wild.arglen = 1000;
  EXPECT_EQ(Req(b, CMD_SOEBAKWRITE, SoePayload(wild)).status, RC_OK);

  const std::vector<SoeRecord> to = Walk(b, base_, base_ + 100, "");
  ASSERT_EQ(to.size(), from.size() + 1);
  for (size_t i = 0; i < from.size(); ++i) {
    EXPECT_EQ(memcmp(&to[i], &from[i], sizeof(SoeRecord)), 0) << i;
  }
  EXPECT_EQ(to.back().key, 4242);
  EXPECT_EQ(to.back().arglen, kSoeArgSize);
  EXPECT_EQ(strlen(to.back().src), kSoeSrcSize - 1);
  EXPECT_EQ(strlen(to.back().des), kSoeDesSize - 1);
}

// ---- numeric backup ---------------------------------------------------------------

TEST_F(SoeBackupCmdTest, NumericRoundTripIntoServerWithLiveValues) {
  Start(b_);
  RawClient a;
  RawClient b;
  Login(a_, a);
  Login(b_, b);
  AddTag(a_, "flow", VT_FLOAT64);
  AddTag(b_, "flow", VT_FLOAT64);
  AddTag(b_, "other", VT_FLOAT64);  // on the target only, never written live

  // The source: samples far apart in value so every one is archived.
  std::vector<CBaseVal> src_live;
  for (int i = 0; i < 60; ++i) src_live.push_back(F64(base_ + i * 100, (i % 2 ? 1000.0 : -1000.0) + i));
  WriteLive(a, "flow", src_live);
  const std::vector<CBaseVal> from = BaseYb(a, "flow", base_);
  ASSERT_GT(from.size(), 20u);

  // The target holds live values in the middle of that range, so the copy
  // crosses from samples whose place is in the pages into its in-memory part.
  std::vector<CBaseVal> dst_live;
  for (int i = 0; i < 12; ++i) dst_live.push_back(F64(base_ + 2000 + i * 100 + 50, (i % 2 ? 500.0 : -500.0) + i));
  WriteLive(b, "flow", dst_live);
  const std::vector<CBaseVal> before = BaseYb(b, "flow", base_);
  ASSERT_FALSE(before.empty());

  for (const char* name : {"flow", "other"}) {
    Frame w = WriteBaseYb(b, name, from);
    EXPECT_EQ(w.status, RC_OK) << name;
    EXPECT_EQ(TimeOf(w), from.back().time) << name;
  }

  // A restart hands every held and pending sample to the pages.
  b.Close();
  ASSERT_TRUE(b_.Restart());
  Login(b_, b);
  std::map<QelTime, double> want;
  for (const CBaseVal& s : before) want[s.time] = s.value.f64;
  for (const CBaseVal& s : from) want[s.time] = s.value.f64;
  std::map<QelTime, double> live_times;
  for (const CBaseVal& s : dst_live) live_times[s.time] = s.value.f64;

  const std::vector<CBaseVal> flow = BaseYb(b, "flow", base_);
  std::map<QelTime, double> got;
  for (size_t i = 0; i < flow.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(flow[i].time, flow[i - 1].time);
    }
    got[flow[i].time] = flow[i].value.f64;
  }
  for (const auto& [t, v] : want) {
    auto it = got.find(t);
    ASSERT_NE(it, got.end()) << "sample at +" << (t - base_) << " lost";
    EXPECT_EQ(it->second, v) << "+" << (t - base_);
  }
  // Anything else is one of the target's own live values.
  for (const auto& [t, v] : got) {
    if (want.count(t) != 0) continue;
    auto it = live_times.find(t);
    ASSERT_NE(it, live_times.end()) << "unexpected sample at +" << (t - base_);
    EXPECT_EQ(it->second, v);
  }

  // The tag without any live value holds exactly the source's samples.
  const std::vector<CBaseVal> other = BaseYb(b, "other", base_);
  ASSERT_EQ(other.size(), from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    EXPECT_EQ(other[i].time, from[i].time) << i;
    EXPECT_EQ(other[i].value.f64, from[i].value.f64) << i;
  }
}

TEST_F(SoeBackupCmdTest, WriteHisBaseYbValsReportsWhatWasStored) {
  RawClient c;
  Login(a_, c);
  AddTag(a_, "t", VT_FLOAT64);
  // No such tag.
  EXPECT_EQ(WriteBaseYb(c, "absent", {F64(base_, 1)}).status, RC_NO_TAG);
  EXPECT_EQ(Req(c, CMD_GETHISBASEYBVAL, NameTime("absent", base_)).status, RC_NO_TAG);
  // Three good samples: the time of the third.
  Frame ok = WriteBaseYb(c, "t", {F64(base_ + 10, 1), F64(base_ + 20, 2), F64(base_ + 30, 3)});
  EXPECT_EQ(ok.status, RC_OK);
  EXPECT_EQ(TimeOf(ok), base_ + 30);
  // A sample that cannot be stored (a time before the archive's range):
  // the reply names the last one stored and says the write failed.
  Frame bad = WriteBaseYb(c, "t", {F64(base_ + 40, 4), F64(base_ + 50, 5), F64(1000, 6), F64(base_ + 60, 7)});
  EXPECT_NE(bad.status, RC_OK);
  EXPECT_EQ(TimeOf(bad), base_ + 50);
  // Nothing was stored when the first sample fails.
  Frame first = WriteBaseYb(c, "t", {F64(1000, 6)});
  EXPECT_NE(first.status, RC_OK);
  EXPECT_EQ(TimeOf(first), 0);
  std::vector<QelTime> times;
  for (const CBaseVal& s : BaseYb(c, "t", base_)) times.push_back(s.time);
  EXPECT_EQ(times, (std::vector<QelTime>{base_ + 10, base_ + 20, base_ + 30, base_ + 40, base_ + 50}));
}

// ---- string and blob backup ---------------------------------------------------------

TEST_F(SoeBackupCmdTest, VarBakReadWriteRoundTrip) {
  Start(b_);
  RawClient a;
  RawClient b;
  Login(a_, a);
  Login(b_, b);
  AddTag(a_, "text", VT_STRING);
  AddTag(b_, "text", VT_STRING);
  std::vector<CNameVarVal> recs;
  for (int i = 0; i < 40; ++i) {
    CNameVarVal r;
    memset(&r, 0, sizeof(r));
    memcpy(r.name, "text", 4);
    r.val.time = base_ + i * 10;
    r.val.type = VT_STRING;
    const std::string s = "value " + std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'x');
    r.val.length = static_cast<uint16_t>(s.size());
    memcpy(r.val.data, s.data(), s.size());
    Bytes p;
    PutRecs(p, std::vector<CNameVarVal>{r});
    ASSERT_EQ(Req(a, CMD_WRITEREALVAR, p).status, RC_OK) << i;
  }
  // Read everything from the source in pages of at most 32.
  std::vector<CVarVal> from;
  QelTime t = base_ - 1;
  for (int guard = 0; guard < 10; ++guard) {
    Frame r = Req(a, CMD_VARBAKREAD, NameTime("text", t));
    if (r.status == RC_NO_DATA) break;
    ASSERT_EQ(r.status, RC_OK);
    std::vector<CVarVal> page = RecsOf<CVarVal>(r.payload);
    ASSERT_FALSE(page.empty());
    ASSERT_LE(page.size(), 32u);
    from.insert(from.end(), page.begin(), page.end());
    t = page.back().time;
  }
  ASSERT_GE(from.size(), 39u);
  Bytes w;
  PutField(w, "text", kTagNameLen);
  PutRecs(w, from);
  Frame wr = Req(b, CMD_VARBAKWRITE, w);
  EXPECT_EQ(wr.status, RC_OK);
  ASSERT_EQ(wr.payload.size(), 4u);
  uint32_t n = 0;
  memcpy(&n, wr.payload.data(), 4);
  EXPECT_EQ(n, from.size());

  std::vector<CVarVal> to;
  t = base_ - 1;
  for (int guard = 0; guard < 10; ++guard) {
    Frame r = Req(b, CMD_VARBAKREAD, NameTime("text", t));
    if (r.status == RC_NO_DATA) break;
    ASSERT_EQ(r.status, RC_OK);
    std::vector<CVarVal> page = RecsOf<CVarVal>(r.payload);
    ASSERT_FALSE(page.empty());
    to.insert(to.end(), page.begin(), page.end());
    t = page.back().time;
  }
  ASSERT_EQ(to.size(), from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    EXPECT_EQ(to[i].time, from[i].time) << i;
    EXPECT_EQ(to[i].length, from[i].length) << i;
    EXPECT_EQ(memcmp(to[i].data, from[i].data, from[i].length), 0) << i;
  }
  // An unknown name reads nothing and writes nothing.
  EXPECT_NE(Req(b, CMD_VARBAKREAD, NameTime("nope", base_)).status, RC_OK);
  Bytes wn;
  PutField(wn, "nope", kTagNameLen);
  PutRecs(wn, std::vector<CVarVal>{from.front()});
  Frame rn = Req(b, CMD_VARBAKWRITE, wn);
  EXPECT_NE(rn.status, RC_OK);
  ASSERT_EQ(rn.payload.size(), 4u);
}

}  // namespace
