// The exports on the wire, against a scripted server: what each request
// carries, how batches are cut into chunks and history into pages, and what
// a caller gets from replies that are short, refused, damaged or hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clientlib/tests/qel4api_session.h"
#include "common/digest.h"
#include "common/protocol_cmds.h"

namespace {

using namespace qx_test;

// Samples in a full page. The scripted server and the expected cursors and counts both build on
// it.
constexpr int kPage = 10000;

// ---- paged history reads ---------------------------------------------------------------------

// What the server does with the n-th page request of a read.
struct PageStep {
  enum Kind { kSamples, kStatus, kClose, kBefore } kind;
  int samples;      // kSamples: how many, from the cursor
  bool more;        // kSamples: the more-data bit
  uint8_t status;   // kStatus
};

// Builds a server that plays one step per page request. The returned function holds its own copy
// of the steps, so it stays valid after the caller's list is gone.
Answer PagedServer(std::vector<PageStep> steps) {
  return [steps](const Bytes& req, int i) -> std::vector<Bytes> {
    // A request beyond the script gets RC_FAIL. A client that asks for one page too many then
    // shows up in the request count.
    if (i >= static_cast<int>(steps.size())) return {Reply(req, RC_FAIL)};
    const PageStep& s = steps[i];
    // Samples start at the cursor the client sent, so a wrong cursor shows up as a gap or a repeat
    // in the sample times.
    const QelTime cursor = At<QelTime>(req, 16);
    switch (s.kind) {
      case PageStep::kSamples:
        return {Reply(req, RC_OK, Samples(cursor, s.samples), s.more ? kFrameFlagMore : 0)};
      case PageStep::kStatus:
        return {Reply(req, s.status)};
      case PageStep::kBefore:  // a full page that lies before the cursor asked for
        // The page runs from cursor - 10005 to cursor - 6. Paging on from its last sample would
        // move the cursor backwards, and with the more-data bit set the read might not end.
        return {Reply(req, RC_OK, Samples(cursor - kPage - 5, kPage), kFrameFlagMore)};
      case PageStep::kClose:
        // No reply at all makes the session drop the link, as the two "link lost" cases expect.
        return {};
    }
    return {};
  };
}

TEST(Qel4ApiWire, PagedReadsReportWhetherTheWholeRangeCame) {
  const PageStep kFull{PageStep::kSamples, kPage, true, 0};
  // Once samples have arrived, the return code stays RC_OK even if a later page fails; `done` then
  // tells whether the range is complete. With room for 15000, pages of 10000 and 7000 leave 2000
  // samples out and give done 0, while 10000 and 5000 fit exactly and give done 1. When a full
  // page fills the room and more data is announced, no further page is requested.
  struct Case {
    const char* what;
    std::vector<PageStep> steps;
    int max;
    int rc;
    int count;
    int done;
    size_t requests;
    bool connected_after;
  } const kCases[] = {
      {"one short page", {{PageStep::kSamples, 25, false, 0}}, 30000, RC_OK, 25, 1, 1, true},
      {"full, full, short", {kFull, kFull, {PageStep::kSamples, 5000, false, 0}}, 30000, RC_OK, 25000, 1, 3, true},
      {"full, then nothing more", {kFull, {PageStep::kStatus, 0, false, RC_NO_DATA}}, 30000, RC_OK, 10000, 1, 2, true},
      {"nothing at all", {{PageStep::kStatus, 0, false, RC_NO_DATA}}, 30000, RC_NO_DATA, 0, 1, 1, true},
      {"first page refused", {{PageStep::kStatus, 0, false, RC_NO_TAG}}, 30000, RC_NO_TAG, 0, 0, 1, true},
      {"second page fails", {kFull, {PageStep::kStatus, 0, false, RC_VOL_IO}}, 30000, RC_OK, 10000, 0, 2, true},
      {"link lost on the second page", {kFull, {PageStep::kClose, 0, false, 0}}, 30000, RC_OK, 10000, 0, 2, false},
      {"link lost on the first page", {{PageStep::kClose, 0, false, 0}}, 30000, RC_NOT_CONNECTED, 0, 0, 1, false},
      {"room ends on a full page", {kFull, kFull, kFull}, 15000, RC_OK, 15000, 0, 2, true},
      {"room ends on the last page", {kFull, {PageStep::kSamples, 7000, false, 0}}, 15000, RC_OK, 15000, 0, 2, true},
      {"room ends exactly with the data", {kFull, {PageStep::kSamples, 5000, false, 0}}, 15000, RC_OK, 15000, 1, 2,
       true},
      {"page behind the cursor", {{PageStep::kBefore, 0, false, 0}}, 30000, RC_OK, 10000, 0, 1, true},
      {"room ends on the first page", {kFull, {PageStep::kBefore, 0, false, 0}}, 10000, RC_OK, 10000, 0, 1, true},
  };
  for (const Case& c : kCases) {
    Session s(PagedServer(c.steps));
    ASSERT_EQ(s.ConnectResult(), RC_OK);
    std::vector<CBaseVal> out(c.max);
    // Start values of -1 show whether the call sets both outputs, also on the paths that return an
    // error.
    int count = -1, done = -1;
    // The range spans 1000000 units, far more than the 30000 samples of the largest buffer, so it
    // is the replies or the room that end a read and not the end time.
    EXPECT_EQ(Api().QX_ReadHis(s.h(), "T", kT0, kT0 + 1000000, 0, 0, out.data(), c.max, &count, &done), c.rc)
        << c.what;
    EXPECT_EQ(count, c.count) << c.what;
    EXPECT_EQ(done, c.done) << c.what;
    EXPECT_EQ(s.Requests().size(), c.requests) << c.what;
    EXPECT_EQ(s.Connected(), c.connected_after) << c.what;
    // Samples arrive whole and in order, across pages.
    for (int i = 0; i < count && c.steps[0].kind == PageStep::kSamples; ++i)
      ASSERT_EQ(out[i].time, kT0 + i) << c.what << " " << i;
  }
}

TEST(Qel4ApiWire, PagesContinueAfterTheLastSample) {
  struct Case {
    QelTime step;
    QelTime next_cursor;  // of the second request
  } const kCases[] = {
      {0, kT0 + kPage},       // last sample kT0 + 9999, plus a tenth
      {50, kT0 + 9999 + 50},  // plus the step
  };
  // The first page ends at kT0 + 9999. With step 0 the next request starts one unit later, at kT0
  // + 10000; with step 50 it starts at kT0 + 10049. Starting at the last sample's own time would
  // fetch that sample twice.
  for (const Case& c : kCases) {
    Session s(PagedServer({{PageStep::kSamples, kPage, true, 0}, {PageStep::kSamples, 3, false, 0}}));
    std::vector<CBaseVal> out(20000);
    int count = 0, done = 0;
    ASSERT_EQ(Api().QX_ReadHis(s.h(), "Tag.1", kT0, kT0 + 900000, c.step, 7, out.data(), 20000, &count, &done), RC_OK);
    EXPECT_EQ(count, kPage + 3);
    const std::vector<Bytes> reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // cursor, t1, step, mode, the name and its NUL
    const Bytes& first = reqs[0];
    EXPECT_EQ(first[8], GRP_DATA);
    EXPECT_EQ(first[9], CMD_READHIS);
    // Three 8-byte times and the 4-byte mode make 28, and "Tag.1" with its NUL adds 6.
    ASSERT_EQ(first.size(), 16u + 28 + 6);
    EXPECT_EQ(At<QelTime>(first, 16), kT0);
    EXPECT_EQ(At<QelTime>(first, 24), kT0 + 900000);
    EXPECT_EQ(At<QelTime>(first, 32), c.step);
    EXPECT_EQ(At<uint32_t>(first, 40), 7u);
    // Both strings are built with an explicit length of 6 so that the closing NUL is compared too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data() + 44), 6), std::string("Tag.1\0", 6));
    EXPECT_EQ(At<QelTime>(reqs[1], 16), c.next_cursor) << "step " << c.step;
    // QX_ReadHis hands samples on whole.
    EXPECT_EQ(out[0].reserved1, 0xAB);
  }
}

TEST(Qel4ApiWire, FilteredPagesCarryTheExpressionAndClearSpareBytes) {
  Session s(PagedServer({{PageStep::kSamples, kPage, true, 0}, {PageStep::kSamples, 10, false, 0}}));
  std::vector<CBaseVal> out(20000);
  // The buffer starts full of 0x77, so the zeros checked in the spare bytes must have been written
  // by the call.
  memset(out.data(), 0x77, out.size() * sizeof(CBaseVal));
  int count = 0, done = 0;
  ASSERT_EQ(Api().QX_QueryHisExp(s.h(), "F", "val > 2", kT0, kT0 + 50000, 0, 0, out.data(), 20000, &count, &done),
            RC_OK);
  EXPECT_EQ(count, kPage + 10);
  EXPECT_EQ(done, 1);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(out[i].time, kT0 + i);
    ASSERT_EQ(out[i].reserved1, 0);
    ASSERT_EQ(out[i].reserved2, 0u);
  }
  const Bytes req = s.Requests()[0];
  EXPECT_EQ(req[9], CMD_QUERYHISEXP);
  // The name has a fixed 80-byte field here, unlike in a plain read, because the expression
  // follows it. The expression therefore starts at offset 44 + 80 = 124.
  ASSERT_EQ(req.size(), 16u + 28 + 80 + 8);  // cursor, t1, step, mode, name field, "val > 2" and NUL
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.data() + 44)), "F");
  EXPECT_EQ(req[44 + 79], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.data() + 124)), "val > 2");
}

// ---- batches ---------------------------------------------------------------------------------------

TEST(Qel4ApiWire, BatchWritesGoInChunksAndEveryRecordGetsItsOwnStatus) {
  struct Case {
    const char* what;
    bool his;
    int count;
    std::vector<int> chunks;
  } const kCases[] = {
      {"write real 4500", false, 4500, {2000, 2000, 500}},
      {"write his 250", true, 250, {100, 100, 50}},
  };
  for (const Case& c : kCases) {
    int base = 0;
    // `base` counts the records of earlier chunks, so the statuses run on over the batch. It is
    // declared before the session because the server function holds a reference to it.
    Session s([&base](const Bytes& req, int) -> std::vector<Bytes> {
      const size_t n = (req.size() - 16) / sizeof(CNameBaseVal);
      Bytes st(n);
      // The pattern repeats after 251 and does not line up with the chunks: record 2000 gets 2000
      // % 251 = 243. A client that put a chunk's statuses in the wrong place would fail the check
      // below.
      for (size_t i = 0; i < n; ++i) st[i] = static_cast<uint8_t>((base + i) % 251);
      base += static_cast<int>(n);
      return {Reply(req, RC_OK, st)};
    });
    std::vector<CNameBaseVal> recs;
    for (int i = 0; i < c.count; ++i) {
      recs.push_back(Named(("n" + std::to_string(i)).c_str()));
      // The time numbers the record, so the first record of each request shows where in the batch
      // that chunk begins.
      recs.back().val.time = kT0 + i;
      recs.back().val.status = 0xEE;
      recs.back().name[70] = 'J';  // stale byte behind the name
    }
    // Real-time writes are cut at 2000 records and history writes at 100.
    const int rc = c.his ? Api().QX_WriteHis(s.h(), recs.data(), c.count) : Api().QX_WriteReal(s.h(), recs.data(), c.count);
    ASSERT_EQ(rc, RC_OK) << c.what;
    for (int i = 0; i < c.count; ++i) {
      ASSERT_EQ(recs[i].val.status, i % 251) << c.what << " " << i;
      ASSERT_EQ(recs[i].name[70], 0) << "names are normalised in the caller's records";
    }
    const std::vector<Bytes> reqs = s.Requests();
    ASSERT_EQ(reqs.size(), c.chunks.size()) << c.what;
    int first = 0;
    for (size_t k = 0; k < reqs.size(); ++k) {
      EXPECT_EQ(reqs[k][9], c.his ? CMD_WRITEHIS : CMD_WRITEREAL);
      ASSERT_EQ(reqs[k].size(), 16u + c.chunks[k] * sizeof(CNameBaseVal)) << c.what << " chunk " << k;
      // The value follows the 80-byte name, so the first record's time is at 16 + 80.
      EXPECT_EQ(At<QelTime>(reqs[k], 16 + 80), kT0 + first) << "chunks go in order";
      EXPECT_EQ(reqs[k][16 + 70], 0) << "no stale byte on the wire";
      first += c.chunks[k];
    }
    // Requests above 4096 bytes go packed.
    const std::vector<bool> packed = s.Packed();
    // Even the smallest chunk, 50 records, is above 4096 bytes, so each request in this test has
    // to be packed.
    for (size_t k = 0; k < reqs.size(); ++k) EXPECT_EQ(packed[k], reqs[k].size() > 4096) << c.what << " " << k;
  }
}

TEST(Qel4ApiWire, AFailingChunkEndsTheBatchWithItsCode) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of these lambdas captures anything. It
    // answers the third chunk, which holds records 4000 to 4499.
    std::vector<Bytes> (*third)(const Bytes& req);
    int rc;
  } const kCases[] = {
      {"refused without a payload", [](const Bytes& r) { return std::vector<Bytes>{Reply(r, RC_NO_RIGHT)}; },
       RC_NO_RIGHT},
      {"one status byte short",
       [](const Bytes& r) { return std::vector<Bytes>{Reply(r, RC_OK, Bytes(499, 0))}; }, RC_FAIL},
      {"link lost", [](const Bytes&) { return std::vector<Bytes>{}; }, RC_NOT_CONNECTED},
  };
  for (const Case& c : kCases) {
    Session s([&c](const Bytes& req, int i) -> std::vector<Bytes> {
      if (i == 2) return c.third(req);
      // The first two chunks succeed with status 9 for each record, a value that differs from the
      // 0xEE the caller put in.
      return {Reply(req, RC_OK, Bytes((req.size() - 16) / sizeof(CNameBaseVal), 9))};
    });
    std::vector<CNameBaseVal> recs(4500, Named("x"));
    for (auto& r : recs) r.val.status = 0xEE;
    EXPECT_EQ(Api().QX_WriteReal(s.h(), recs.data(), 4500), c.rc) << c.what;
    // Record 3999 is the last of the second chunk and 4000 the first of the failing one. A failed
    // batch is thus partly written: the caller can tell the finished records by their status, and
    // nothing is rolled back.
    EXPECT_EQ(recs[3999].val.status, 9) << c.what << ": earlier chunks are done";
    EXPECT_EQ(recs[4000].val.status, 0xEE) << c.what << ": the failing chunk keeps what was sent";
  }
}

TEST(Qel4ApiWire, BatchReadsReplaceRecordsOrAnswerBadFrame) {
  // Numeric: the server sends the records back filled; one record short is
  // a damaged reply.
  for (int short_by : {0, 1}) {
    Session s([short_by](const Bytes& req, int) -> std::vector<Bytes> {
      // The reply is built on the request's own payload, so the names come back as sent and only
      // the values change.
      Bytes p = PayloadOf(req);
      const size_t n = p.size() / sizeof(CNameBaseVal) - short_by;
      p.resize(n * sizeof(CNameBaseVal));
      for (size_t i = 0; i < n; ++i) {
        CNameBaseVal r;
        memcpy(&r, p.data() + i * sizeof(r), sizeof(r));
        // The index starts again with each reply. Record 2000, the first of the second chunk,
        // therefore gets kT0 and not kT0 + 2000.
        r.val.time = kT0 + static_cast<QelTime>(i);
        r.val.value.f64 = 0.25 * static_cast<double>(i);
        r.val.type = VT_FLOAT64;
        memcpy(p.data() + i * sizeof(r), &r, sizeof(r));
      }
      return {Reply(req, RC_OK, p)};
    });
    std::vector<CNameBaseVal> recs;
    for (int i = 0; i < 2100; ++i) recs.push_back(Named(("r" + std::to_string(i)).c_str()));
    const int rc = Api().QX_ReadReal(s.h(), recs.data(), 2100);
    if (short_by == 0) {
      ASSERT_EQ(rc, RC_OK);
      EXPECT_EQ(recs[1999].val.value.f64, 0.25 * 1999);
      EXPECT_EQ(recs[2000].val.time, kT0) << "the second chunk starts its own records";
      EXPECT_EQ(recs[2099].val.type, VT_FLOAT64);
      EXPECT_STREQ(recs[2099].name, "r2099");
      EXPECT_EQ(s.Requests().size(), 2u);
    } else {
      // A record missing from a read is a damaged frame, whereas a status byte missing from a
      // write reply gives RC_FAIL in the test above.
      EXPECT_EQ(rc, RC_BAD_FRAME);
      EXPECT_EQ(recs[0].val.time, 0) << "records of a failing chunk keep what was sent";
    }
  }
}

TEST(Qel4ApiWire, StringBatchReadsBoundTheLengthTheServerSends) {
  Session s([](const Bytes& req, int) -> std::vector<Bytes> {
    Bytes p = PayloadOf(req);
    const size_t n = p.size() / sizeof(CNameVarVal);
    for (size_t i = 0; i < n; ++i) {
      CNameVarVal r;
      // This copy is the record as the client sent it. The caller filled it with 0x33, so the zero
      // length and data checked next prove that the library cleared both before sending.
      memcpy(&r, p.data() + i * sizeof(r), sizeof(r));
      // What the caller had in the data area must not have left the library.
      if (r.val.length != 0 || r.val.data[5] != 0) return {Reply(req, RC_FAIL)};
      // Junk behind the name's NUL, and no NUL at the field's end.
      memset(r.name + strlen(r.name) + 1, 'G', sizeof(r.name) - strlen(r.name) - 1);
      r.val.time = kT0;
      r.val.type = VT_STRING;
      memset(r.val.data, 'D', sizeof(r.val.data));
      // `i` restarts with each chunk, so the false length reaches record 0 and record 128. It lies
      // within the 16-bit field but past the 1000-byte data area.
      r.val.length = i == 0 ? 5000 : 3;  // the first lies about its length
      memcpy(p.data() + i * sizeof(r), &r, sizeof(r));
    }
    return {Reply(req, RC_OK, p)};
  });
  std::vector<CNameVarVal> recs(130);
  for (size_t i = 0; i < recs.size(); ++i) {
    // The whole record is filled first and the name written over it, which leaves no field clean
    // by chance.
    memset(&recs[i], 0x33, sizeof(CNameVarVal));
    snprintf(recs[i].name, sizeof(recs[i].name), "s%zu", i);
  }
  ASSERT_EQ(Api().QX_ReadRealVars(s.h(), recs.data(), 130), RC_OK);
  EXPECT_EQ(recs[0].val.length, 1000) << "a length past the data area is cut to it";
  EXPECT_EQ(recs[1].val.length, 3);
  EXPECT_EQ(recs[1].val.data[2], 'D');
  // The server filled the whole data area with 'D'. Bytes behind the stated length of 3 must be
  // zero when the caller gets them.
  for (int k = 3; k < 1000; ++k) ASSERT_EQ(recs[1].val.data[k], 0) << k;
  EXPECT_STREQ(recs[1].name, "s1");
  // The server overwrote the field's last byte with 'G'. The client has to put a NUL back, or
  // string functions would run past the name.
  EXPECT_EQ(recs[0].name[79], 0);
  EXPECT_EQ(recs[128].val.length, 1000) << "the second chunk, of 2, is read the same way";
  ASSERT_EQ(s.Requests().size(), 2u);
  EXPECT_EQ(s.Requests()[0].size(), 16u + 128 * sizeof(CNameVarVal));
}

// ---- values at one time --------------------------------------------------------------------------

TEST(Qel4ApiWire, ValuesAtOneTimeSendNameListsInChunks) {
  Session s([](const Bytes& req, int i) -> std::vector<Bytes> {
    // The list starts after the header and the 8-byte time, at offset 24. Each name ends with a
    // newline, so counting newlines counts the names.
    const size_t names = static_cast<size_t>(std::count(req.begin() + 24, req.end(), '\n'));
    // The last chunk answers two samples fewer than it asked.
    return {Reply(req, RC_OK, Samples(kT0 + 100 * i, static_cast<int>(i == 2 ? names - 2 : names)))};
  });
  std::vector<CNameBaseVal> items;
  // 1200 names go as 500, 500 and 200. The replies start at kT0, kT0 + 100 and kT0 + 200, so an
  // item's time shows which reply filled it.
  for (int i = 0; i < 1200; ++i) items.push_back(Named(("t" + std::to_string(i)).c_str()));
  // A mark on the last item, which gets no answer. Clearing spare bytes must not touch items that
  // were not filled.
  items[1199].val.reserved2 = 0x1234;
  ASSERT_EQ(Api().QX_ReadHis_EX(s.h(), items.data(), kT0 + 5, 1200), RC_OK);
  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // t, then "t0\nt1\n...\n", then one NUL.
  std::string list0 = "";
  for (int i = 0; i < 500; ++i) list0 += "t" + std::to_string(i) + "\n";
  EXPECT_EQ(reqs[0][9], CMD_READHIS_EX);
  EXPECT_EQ(At<QelTime>(reqs[0], 16), kT0 + 5);
  ASSERT_EQ(reqs[0].size(), 16 + 8 + list0.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reqs[0].data() + 24), list0.size()), list0);
  EXPECT_EQ(reqs[0].back(), 0);
  EXPECT_FALSE(s.Packed()[0]) << "name lists are never packed";
  EXPECT_EQ(items[0].val.time, kT0);
  EXPECT_EQ(items[0].val.reserved1, 0) << "spare bytes are cleared";
  EXPECT_EQ(items[0].val.reserved2, 0u);
  EXPECT_EQ(items[1000].val.time, kT0 + 200);
  // The third chunk begins at item 1000 and has 198 answers, so item 1197, number 197 in that
  // chunk, is the last one filled.
  EXPECT_EQ(items[1197].val.time, kT0 + 200 + 197);
  EXPECT_EQ(items[1198].val.time, 0) << "items without an answer stay as they were";
  EXPECT_EQ(items[1199].val.reserved2, 0x1234u);

  CNameBaseVal one[1] = {Named("m")};
  Session o([](const Bytes& req, int) -> std::vector<Bytes> { return {Reply(req, RC_OK, Samples(kT0, 1))}; });
  ASSERT_EQ(Api().QX_ReadOrigHis(o.h(), one, kQelTimeMin, 1, 1), RC_OK);
  const Bytes req = o.Requests()[0];
  EXPECT_EQ(req[9], CMD_READORIGHIS);
  // The time, a 4-byte number, "m" with its newline, and the closing NUL.
  ASSERT_EQ(req.size(), 16u + 8 + 4 + 2 + 1);
  EXPECT_EQ(At<QelTime>(req, 16), kQelTimeMin);
  EXPECT_EQ(At<uint32_t>(req, 24), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.data() + 28), 3), std::string("m\n\0", 3));
}

// ---- single requests ------------------------------------------------------------------------------

TEST(Qel4ApiWire, SingleRequestsCarryTheirRecords) {
  // Each request gets RC_OK without a payload. That completes the two writes, but the two
  // statistics need data and therefore fail.
  Session s([](const Bytes& req, int) -> std::vector<Bytes> { return {Reply(req, RC_OK)}; });
  // The zero in the middle shows that the length comes from the argument and that the data is not
  // treated as a C string.
  const uint8_t data[3] = {'a', 0, 'c'};
  ASSERT_EQ(Api().QX_WriteRealVar(s.h(), "str.1", VT_STRING, 99, kT0, 192, data, 3), RC_OK);
  ASSERT_EQ(Api().QX_OptModPass(s.h(), "averyveryverylongname", "old", "new"), RC_OK);
  CBaseVal mn, mx;
  double avg, sum;
  int n;
  // An empty filter is the plain statistic (the reply is too short for it).
  EXPECT_EQ(Api().QX_GetHisSumExp(s.h(), "t", "", kT0, kT0 + 9, &mn, &mx, &avg, &sum, &n), RC_FAIL);
  EXPECT_EQ(Api().QX_GetHisSumExp(s.h(), "t", "val>1", kT0, kT0 + 9, &mn, &mx, &avg, &sum, &n), RC_FAIL);

  const std::vector<Bytes> reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Name field, then the value record: time, slot 0, type 7 whatever was
  // asked, the quality, the length and the data, zeros after.
  const Bytes& w = reqs[0];
  EXPECT_EQ(w[9], CMD_WRITEREALVAR);
  // The header, the 80-byte name field and a 1024-byte value record: 16 + 80 + 1024. Inside the
  // record 24 bytes come before the data, which puts the data at offset 120.
  ASSERT_EQ(w.size(), 1120u);
  EXPECT_STREQ(reinterpret_cast<const char*>(w.data() + 16), "str.1");
  EXPECT_EQ(At<QelTime>(w, 96), kT0);
  EXPECT_EQ(At<uint64_t>(w, 104), 0u);
  EXPECT_EQ(w[112], 7);
  EXPECT_EQ(w[113], 192);
  EXPECT_EQ(w[114], 0);
  EXPECT_EQ(At<uint16_t>(w, 118), 3);
  EXPECT_EQ(w[120], 'a');
  EXPECT_EQ(w[122], 'c');
  for (size_t k = 123; k < w.size(); ++k) ASSERT_EQ(w[k], 0) << k;

  const Bytes& m = reqs[1];
  ASSERT_EQ(m.size(), 64u);
  // The name field has 16 bytes, so the long name is cut to 15 characters and a NUL. The two
  // strings after it go out as 16-byte MD5 digests and not as text.
  EXPECT_STREQ(reinterpret_cast<const char*>(m.data() + 16), "averyveryverylo");
  uint8_t d[16];
  Md5String("old", d);
  EXPECT_EQ(memcmp(m.data() + 32, d, 16), 0);
  Md5String("new", d);
  EXPECT_EQ(memcmp(m.data() + 48, d, 16), 0);

  EXPECT_EQ(reqs[2][9], CMD_GETHISSUM);
  // Two 8-byte times and the 80-byte name field. The filtered form below adds the expression with
  // its NUL, 6 bytes for "val>1".
  ASSERT_EQ(reqs[2].size(), 16u + 96);
  EXPECT_EQ(reqs[3][9], CMD_GETHISSUMEXP);
  ASSERT_EQ(reqs[3].size(), 16u + 16 + 80 + 6);
  EXPECT_EQ(At<QelTime>(reqs[3], 16), kT0);
  EXPECT_STREQ(reinterpret_cast<const char*>(reqs[3].data() + 32), "t");
  EXPECT_STREQ(reinterpret_cast<const char*>(reqs[3].data() + 112), "val>1");
}

TEST(Qel4ApiWire, TagImportNormalisesAndTakesTheOutcome) {
  // The outcome byte is taken whenever a whole 256-byte record comes back, even with a refusal.
  // The caller's tag is replaced only if the status is RC_OK as well.
  struct Case {
    const char* what;
    uint8_t status;
    int payload;  // reply payload bytes
    int rc;
    bool outcome_set;
    bool replaced;
  } const kCases[] = {
      {"created", RC_OK, 256, RC_OK, true, true},
      {"refused with the record", RC_BAD_TYPE, 256, RC_BAD_TYPE, true, false},
      {"refused without it", RC_NO_RIGHT, 0, RC_NO_RIGHT, false, false},
      {"record cut short", RC_OK, 200, RC_FAIL, false, false},
  };
  for (const Case& c : kCases) {
    Session s([&c](const Bytes& req, int) -> std::vector<Bytes> {
      // The tag record starts at offset 20, after the header and a 4-byte number.
      Bytes rec(req.begin() + 20, req.end());
      rec.resize(256);
      rec[0] = 42;     // the id the server gives
      rec[254] = 2;    // created
      // Cuts the record to the case's size: 256 is whole, 200 loses the outcome byte at 254, and 0
      // sends no record.
      rec.resize(c.payload);
      return {Reply(req, c.status, rec)};
    });
    t_qeltag tag;
    memset(&tag, 0, sizeof(tag));
    strcpy(tag.name, "tag.a");
    tag.name[40] = 'S';
    strcpy(tag.description, "desc");
    tag.description[79] = 'X';
    // The unit is filled to its end without a NUL. The library has to end it itself, which leaves
    // 15 characters.
    memset(tag.unit, 'U', sizeof(tag.unit));
    tag.type = VT_INT32;
    uint8_t outcome = 0xEE;
    EXPECT_EQ(Api().QX_TagInport(s.h(), 0x21, &tag, &outcome), c.rc) << c.what;
    EXPECT_EQ(outcome, c.outcome_set ? 2 : 0xEE) << c.what;
    EXPECT_EQ(tag.id, c.replaced ? 42u : 0u) << c.what;
    // The text fields are tidied in the caller's own tag before sending, so these checks hold in
    // the refused cases too.
    EXPECT_EQ(tag.name[40], 0) << c.what;
    EXPECT_EQ(tag.description[79], 0) << c.what;
    EXPECT_EQ(strlen(tag.unit), 15u) << c.what;
    const Bytes req = s.Requests()[0];
    ASSERT_EQ(req.size(), 16u + 4 + 256);
    EXPECT_EQ(At<uint32_t>(req, 16), 0x21u);
    EXPECT_EQ(req[20 + 12 + 40], 0) << "the stale byte never went out";
    // The unit starts at offset 172 of the record, and byte 15 is its last.
    EXPECT_EQ(req[20 + 172 + 15], 0);
  }
}

TEST(Qel4ApiWire, WrongSizedRepliesFailAndLeaveOutputsAlone) {
  // None of the calls below accepts a reply of 100 bytes, although its status is RC_OK.
  Session s([](const Bytes& req, int) -> std::vector<Bytes> { return {Reply(req, RC_OK, Bytes(100, 0x11))}; });
  t_qeltag tag;
  memset(&tag, 0, sizeof(tag));
  strcpy(tag.name, "x");
  EXPECT_EQ(Api().QX_TagGetAttr(s.h(), &tag), RC_FAIL);
  EXPECT_STREQ(tag.name, "x");
  CBaseVal mn{}, mx{};
  double avg = -1, sum = -1;
  int n = -1;
  EXPECT_EQ(Api().QX_GetHisSum(s.h(), "x", kT0, kT0 + 1, &mn, &mx, &avg, &sum, &n), RC_FAIL);
  // QX_GetHisSum leaves its outputs as they were on failure, whereas QX_CountHisExp below sets the
  // seconds to 0 first. Callers cannot expect the same from both.
  EXPECT_EQ(n, -1);
  int64_t secs = -1;
  EXPECT_EQ(Api().QX_CountHisExp(s.h(), "x", "val", kT0, kT0 + 1, &secs, &n), RC_FAIL);
  EXPECT_EQ(secs, 0) << "outputs are cleared before the request";
  CVarVal v;
  memset(&v, 0, sizeof(v));
  EXPECT_EQ(Api().QX_ReadRealVar(s.h(), "x", &v), RC_FAIL);
  EXPECT_EQ(v.time, 0);
  EXPECT_EQ(Api().QX_TagDel(s.h(), "x"), RC_FAIL);
  EXPECT_TRUE(s.Connected()) << "a wrong length leaves the link up";
}

TEST(Qel4ApiWire, ListsAreCutToTheCallersRoom) {
  Session s([](const Bytes& req, int) -> std::vector<Bytes> {
    Bytes p;
    for (int i = 0; i < 5; ++i) {
      OptRecord o;
      memset(&o, 0, sizeof(o));
      snprintf(o.name, sizeof(o.name), "op%d", i);
      Put(p, o);
    }
    return {Reply(req, RC_OK, p)};
  });
  // The array has three places but the call is told of two, so the third shows a write past the
  // room.
  OptRecord ops[3];
  memset(ops, 0, sizeof(ops));
  int n = -1;
  ASSERT_EQ(Api().QX_OptGetOperators(s.h(), ops, 2, &n), RC_OK);
  // The count is the number of records stored, not the five the server sent. The cut is not
  // reported as an error.
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(ops[1].name, "op1");
  EXPECT_EQ(ops[2].name[0], 0) << "nothing written past the room";
  ASSERT_EQ(s.Requests().size(), 1u);
  EXPECT_EQ(s.Requests()[0].size(), 16u);
  EXPECT_EQ(s.Requests()[0][9], CMD_OPTGETOPERATORS);
}

// ---- tag queries ---------------------------------------------------------------------------------------

// Pages of `per_page` records over `total` tags; cursor (page, 0), then -1.
Answer TagPages(int total, int per_page, bool repeat_cursor) {
  return [=](const Bytes& req, int) -> std::vector<Bytes> {
    const uint32_t page = At<uint32_t>(req, 16);
    const int first = static_cast<int>(page) * per_page;
    // A page past the end gives a negative remainder, which the lower bound turns into an empty
    // page.
    const int n = std::max(0, std::min(per_page, total - first));
    Bytes p;
    const bool last = first + n >= total;
    // With `repeat_cursor` each reply names page 5. For 5000 tags the first request gets 1000
    // records, the second asks for page 5, gets none and is told page 5 again. The client must
    // stop there with RC_FAIL or it would ask for ever.
    const uint32_t next = repeat_cursor ? 5 : last ? 0xFFFFFFFFu : page + 1;
    Put(p, next);
    Put(p, static_cast<uint32_t>(last && !repeat_cursor ? 0xFFFFFFFFu : 0));
    for (int i = 0; i < n; ++i) {
      t_qeltag t;
      memset(&t, 0, sizeof(t));
      snprintf(t.name, sizeof(t.name), "q%d", first + i);
      Put(p, t);
    }
    return {Reply(req, RC_OK, p)};
  };
}

struct Pages {
  std::vector<int> counts;
  std::vector<std::string> names;
  // The library takes a plain function pointer, so the Pages object comes in through `user`. The
  // names are copied into strings and the records are not kept.
  static void QX_STDCALL Take(const t_qeltag* recs, int n, void* user) {
    auto* self = static_cast<Pages*>(user);
    self->counts.push_back(n);
    for (int i = 0; i < n; ++i) self->names.emplace_back(recs[i].name);
  }
};

TEST(Qel4ApiWire, TagQueryPagesUntilTheEndOrARepeatedCursor) {
  struct Case {
    const char* what;
    int total;
    bool repeat;
    int rc;
    std::vector<int> counts;
  } const kCases[] = {
      {"2500 tags", 2500, false, RC_OK, {1000, 1000, 500}},
      {"no match", 0, false, RC_OK, {0}},
      {"a server that repeats its cursor", 5000, true, RC_FAIL, {1000, 0}},
  };
  for (const Case& c : kCases) {
    Session s(TagPages(c.total, 1000, c.repeat));
    Pages pages;
    const std::string long_pattern(100, '*');
    EXPECT_EQ(Api().QX_TagQuery(s.h(), long_pattern.c_str(), "d?", VT_FLOAT32, -1, Pages::Take, &pages), c.rc)
        << c.what;
    // The callback also runs for an empty page: a query without a match calls it once with a count
    // of 0.
    EXPECT_EQ(pages.counts, c.counts) << c.what;
    const std::vector<Bytes> reqs = s.Requests();
    ASSERT_FALSE(reqs.empty());
    // An 8-byte cursor, two 80-byte pattern fields and two single bytes: 8 + 80 + 80 + 1 + 1 =
    // 170.
    ASSERT_EQ(reqs[0].size(), 16u + 170) << c.what;
    EXPECT_EQ(At<uint64_t>(reqs[0], 16), 0u);
    // The pattern of 100 characters is cut to 79 to leave room for the NUL in its field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reqs[0].data() + 24)), std::string(79, '*'));
    EXPECT_STREQ(reinterpret_cast<const char*>(reqs[0].data() + 104), "d?");
    EXPECT_EQ(reqs[0][184], VT_FLOAT32);
    // The -1 passed by the caller goes out as a single byte, 0xFF.
    EXPECT_EQ(reqs[0][185], 0xFF);
    if (c.total == 2500) {
      EXPECT_EQ(pages.names.front(), "q0");
      EXPECT_EQ(pages.names.back(), "q2499");
      EXPECT_EQ(At<uint32_t>(reqs[2], 16), 2u) << "the next page asks from the cursor given";
    }
  }
}

}  // namespace
