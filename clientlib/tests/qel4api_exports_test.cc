// The exports of the built qel4api.so (loaded by path, bound by name)
// against a scripted loopback server: argument checks before any traffic,
// the bytes each export puts on the wire, chunking, paging, and replies
// that are short, damaged or hostile.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clientlib/tests/qel4api_session.h"
#include "common/digest.h"
#include "common/lib_auth.h"

namespace {

using qx_test::kT0;
using qx_test::Named;

// The fixture keeps no state of its own. The tests here work with a handle that is never
// connected, with a null handle, or with no handle at all, so the results depend only on the
// arguments passed.
class Qel4ApiExports : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to call exports
  // when the library did not load.
  void SetUp() override { ASSERT_NE(Api().lib, nullptr); }
};

// ---- checks before any traffic -----------------------------------------------------------------

TEST_F(Qel4ApiExports, ArgumentChecksComeBeforeAnyTraffic) {
  Qel4Api& a = Api();
  // With no connection, the return code shows how far a call got. RC_FAIL or RC_BAD_TIME means an
  // argument was refused, while RC_NOT_CONNECTED means the arguments passed and the call stopped
  // at the connection check. A row expecting RC_NOT_CONNECTED is therefore the accepting
  // counterpart of the refusals beside it.
  QX_HANDLE h = a.QX_Create();  // never connected
  ASSERT_NE(h, nullptr);
  // Tag names are tested on both sides of their limit: 80 characters are refused with RC_FAIL,
  // while 79 get through to the connection check.
  const std::string long_name(80, 'n');
  const std::string name79(79, 'n');
  // The same pairing for expressions: 501 characters are refused and 500 are accepted.
  const std::string expr501(501, '1');
  const std::string expr500(500, '1');
  CNameBaseVal recs[2] = {Named("a"), Named("b")};
  // The line feed sits in the second item and the first is valid, so a check that looked only at
  // the first name would let this array through.
  CNameBaseVal lf[2] = {Named("a"), Named("b\nc")};
  CNameVarVal vars[1];
  // The one zeroed item is passed only with count 0, so that row is refused for its count and not
  // for a bad pointer.
  memset(vars, 0, sizeof(vars));
  CVarVal var;
  memset(&var, 0, sizeof(var));
  // Four slots match the max of 4 that the paged reads pass. The rows with max 0 or -1 hand over
  // the same valid buffer, which leaves the max as the only reason to refuse.
  CBaseVal out[4], mn, mx;
  // The row from 5 to 100 with step 10 spans 95 units, more steps than these 4 records can hold,
  // yet it expects RC_NOT_CONNECTED. Too small a buffer is thus not an argument error, and neither
  // is a start below the lower limit that other reads enforce.
  HisSumRecord sums[4];
  ActRecord acts[2];
  OptRecord opts[2];
  t_qeltag tag;
  // A zeroed tag still reaches the connection check in the taginport row, so its contents are not
  // what gets a call refused at this stage.
  memset(&tag, 0, sizeof(tag));
  int count = 0, done = 0, n2 = 0;
  int64_t secs = 0;
  double avg = 0, sum = 0;
  uint8_t outcome = 0;
  // The lambda captures nothing, which lets it convert to a plain function pointer for the
  // exported callback parameter.
  auto cb = [](const t_qeltag*, int, void*) {};
  // Only 3 bytes exist, but one row claims a length of 1001. The length has to be refused before
  // the data is touched, or the call would read past this array.
  const uint8_t data[3] = {1, 2, 3};
  // The limits are inclusive for most calls: hi passes in readhisvar and lo passes in readorighis,
  // while lo - 1 and hi + 1 give RC_BAD_TIME. QX_ReadHis_EX is stricter at the lower end, refusing
  // lo itself and accepting lo + 1.
  const QelTime lo = kQelTimeMin, hi = kQelTimeMax;

  // Each row holds a label, a deferred call and the code it must return. The lambdas capture by
  // reference, so the rows share the buffers and counters above, and a row must not rely on values
  // that an earlier one may have changed.
  struct Case {
    const char* what;
    std::function<int()> call;
    int want;
  } const kCases[] = {
      {"connect port 0", [&] { return a.QX_Connect(h, "127.0.0.1", 0, "u", "p"); }, RC_FAIL},
      {"connect no password", [&] { return a.QX_Connect(h, "127.0.0.1", 5, "u", nullptr); }, RC_FAIL},
      {"connect 0.0.0.0", [&] { return a.QX_Connect(h, "0.0.0.0", 5, "u", "p"); }, RC_FAIL},
      {"isconnect null", [&] { return a.QX_IsConnnect(h, nullptr); }, RC_FAIL},
      {"taginport null outcome", [&] { return a.QX_TagInport(h, 0, &tag, nullptr); }, RC_FAIL},
      {"taginport", [&] { return a.QX_TagInport(h, 0, &tag, &outcome); }, RC_NOT_CONNECTED},
      {"tagquery null callback", [&] { return a.QX_TagQuery(h, "*", "", -1, -1, nullptr, nullptr); }, RC_FAIL},
      {"tagquery null pattern", [&] { return a.QX_TagQuery(h, "*", nullptr, -1, -1, cb, nullptr); }, RC_FAIL},
      {"tagquery", [&] { return a.QX_TagQuery(h, "*", "", -1, -1, cb, nullptr); }, RC_NOT_CONNECTED},
      {"tagdel null", [&] { return a.QX_TagDel(h, nullptr); }, RC_FAIL},
      {"getactors max 0", [&] { return a.QX_OptGetActors(h, acts, 0, &count); }, RC_FAIL},
      {"getactors max -1", [&] { return a.QX_OptGetActors(h, acts, -1, &count); }, RC_FAIL},
      {"getoperators max 0", [&] { return a.QX_OptGetOperators(h, opts, 0, &count); }, RC_FAIL},
      {"getoperators", [&] { return a.QX_OptGetOperators(h, opts, 2, &count); }, RC_NOT_CONNECTED},
      {"modpass null", [&] { return a.QX_OptModPass(h, "u", nullptr, "p"); }, RC_FAIL},
      {"readreal count 0", [&] { return a.QX_ReadReal(h, recs, 0); }, RC_FAIL},
      {"readreal count -5", [&] { return a.QX_ReadReal(h, recs, -5); }, RC_FAIL},
      {"writereal count -1", [&] { return a.QX_WriteReal(h, recs, -1); }, RC_FAIL},
      {"writehis null", [&] { return a.QX_WriteHis(h, nullptr, 2); }, RC_FAIL},
      {"writereal", [&] { return a.QX_WriteReal(h, recs, 2); }, RC_NOT_CONNECTED},
      {"readrealvars count 0", [&] { return a.QX_ReadRealVars(h, vars, 0); }, RC_FAIL},
      {"readrealvar long name", [&] { return a.QX_ReadRealVar(h, long_name.c_str(), &var); }, RC_FAIL},
      {"readrealvar", [&] { return a.QX_ReadRealVar(h, name79.c_str(), &var); }, RC_NOT_CONNECTED},
      {"readhisvar early", [&] { return a.QX_ReadHisVar(h, "s", lo - 1, 0, &var); }, RC_BAD_TIME},
      {"readhisvar late", [&] { return a.QX_ReadHisVar(h, "s", hi + 1, 0, &var); }, RC_BAD_TIME},
      {"readhisvar", [&] { return a.QX_ReadHisVar(h, "s", hi, 0, &var); }, RC_NOT_CONNECTED},
      {"writerealvar length 0", [&] { return a.QX_WriteRealVar(h, "s", 6, 0, kT0, 0, data, 0); }, RC_FAIL},
      {"writerealvar length 1001", [&] { return a.QX_WriteRealVar(h, "s", 6, 0, kT0, 0, data, 1001); }, RC_FAIL},
      {"writerealvar no data", [&] { return a.QX_WriteRealVar(h, "s", 6, 0, kT0, 0, nullptr, 3); }, RC_FAIL},
      {"writerealvar time", [&] { return a.QX_WriteRealVar(h, "s", 6, 0, lo - 1, 0, data, 3); }, RC_BAD_TIME},
      {"writehisvar long name",
       [&] { return a.QX_WriteHisVar(h, long_name.c_str(), 6, 0, kT0, 0, data, 3); }, RC_FAIL},
      {"writehisvar", [&] { return a.QX_WriteHisVar(h, name79.c_str(), 6, 0, kT0, 0, data, 3); },
       RC_NOT_CONNECTED},
      {"readhis max 0", [&] { return a.QX_ReadHis(h, "t", kT0, kT0 + 10, 0, 0, out, 0, &count, &done); }, RC_FAIL},
      {"readhis max -1", [&] { return a.QX_ReadHis(h, "t", kT0, kT0 + 10, 0, 0, out, -1, &count, &done); },
       RC_FAIL},
      {"readhis t0 > t1", [&] { return a.QX_ReadHis(h, "t", kT0 + 1, kT0, 0, 0, out, 4, &count, &done); },
       RC_BAD_TIME},
      {"readhis early", [&] { return a.QX_ReadHis(h, "t", lo - 1, kT0, 0, 0, out, 4, &count, &done); },
       RC_BAD_TIME},
      {"readhis step -1", [&] { return a.QX_ReadHis(h, "t", kT0, kT0 + 9, -1, 0, out, 4, &count, &done); },
       RC_BAD_TIME},
      {"readhis empty name", [&] { return a.QX_ReadHis(h, "", kT0, kT0 + 9, 0, 0, out, 4, &count, &done); },
       RC_FAIL},
      {"readhis long name",
       [&] { return a.QX_ReadHis(h, long_name.c_str(), kT0, kT0 + 9, 0, 0, out, 4, &count, &done); }, RC_FAIL},
      {"readhis t0 = t1 sends nothing", [&] { return a.QX_ReadHis(h, "t", kT0, kT0, 0, 0, out, 4, &count, &done); },
       RC_OK},
      {"readhis", [&] { return a.QX_ReadHis(h, "t", kT0, kT0 + 9, 0, 0, out, 4, &count, &done); },
       RC_NOT_CONNECTED},
      {"queryhisexp null expr",
       [&] { return a.QX_QueryHisExp(h, "t", nullptr, kT0, kT0 + 9, 0, 0, out, 4, &count, &done); }, RC_FAIL},
      {"queryhisexp expr 501",
       [&] { return a.QX_QueryHisExp(h, "t", expr501.c_str(), kT0, kT0 + 9, 0, 0, out, 4, &count, &done); },
       RC_FAIL},
      {"queryhisexp expr 500",
       [&] { return a.QX_QueryHisExp(h, "t", expr500.c_str(), kT0, kT0 + 9, 0, 0, out, 4, &count, &done); },
       RC_NOT_CONNECTED},
      {"queryhisexp max 0",
       [&] { return a.QX_QueryHisExp(h, "t", "val", kT0, kT0 + 9, 0, 0, out, 0, &count, &done); }, RC_FAIL},
      {"readhis_ex at 2010", [&] { return a.QX_ReadHis_EX(h, recs, lo, 2); }, RC_BAD_TIME},
      {"readhis_ex a tenth later", [&] { return a.QX_ReadHis_EX(h, recs, lo + 1, 2); }, RC_NOT_CONNECTED},
      {"readhis_ex line feed", [&] { return a.QX_ReadHis_EX(h, lf, kT0, 2); }, RC_FAIL},
      {"readhis_ex count 0", [&] { return a.QX_ReadHis_EX(h, recs, kT0, 0); }, RC_FAIL},
      {"readorighis at 2010", [&] { return a.QX_ReadOrigHis(h, recs, lo, 2, 0); }, RC_NOT_CONNECTED},
      {"readorighis line feed", [&] { return a.QX_ReadOrigHis(h, lf, kT0, 2, 0); }, RC_FAIL},
      {"counthisexp empty name", [&] { return a.QX_CountHisExp(h, "", "val", kT0, kT0 + 9, &secs, &count); },
       RC_FAIL},
      {"counthisexp time", [&] { return a.QX_CountHisExp(h, "t", "val", kT0, hi + 1, &secs, &count); },
       RC_BAD_TIME},
      {"counthisexp expr 501",
       [&] { return a.QX_CountHisExp(h, "t", expr501.c_str(), kT0, kT0 + 9, &secs, &count); }, RC_FAIL},
      {"countkstact t0 > t1", [&] { return a.QX_CountKstAct(h, "t", kT0 + 9, kT0, 0, 1, &count, &n2); },
       RC_BAD_TIME},
      {"countkstact", [&] { return a.QX_CountKstAct(h, "t", kT0, kT0 + 9, 0, 1, &count, &n2); },
       RC_NOT_CONNECTED},
      {"gethissum null average",
       [&] { return a.QX_GetHisSum(h, "t", kT0, kT0 + 9, &mn, &mx, nullptr, &sum, &count); }, RC_FAIL},
      {"gethissum time", [&] { return a.QX_GetHisSum(h, "t", lo - 1, kT0, &mn, &mx, &avg, &sum, &count); },
       RC_BAD_TIME},
      {"gethissumexp empty name",
       [&] { return a.QX_GetHisSumExp(h, "", "val", kT0, kT0 + 9, &mn, &mx, &avg, &sum, &count); }, RC_FAIL},
      {"gethissum_ex t0 = t1", [&] { return a.QX_GetHisSum_EX(h, "t", kT0, kT0, 1, sums, 4, &count); },
       RC_BAD_TIME},
      {"gethissum_ex step too long",
       [&] { return a.QX_GetHisSum_EX(h, "t", kT0, kT0 + 10, 11, sums, 4, &count); }, RC_BAD_TIME},
      {"gethissum_ex step 0", [&] { return a.QX_GetHisSum_EX(h, "t", kT0, kT0 + 10, 0, sums, 4, &count); },
       RC_BAD_TIME},
      {"gethissum_ex max 0", [&] { return a.QX_GetHisSum_EX(h, "t", kT0, kT0 + 10, 5, sums, 0, &count); },
       RC_FAIL},
      {"gethissum_ex before 2010", [&] { return a.QX_GetHisSum_EX(h, "t", 5, 100, 10, sums, 4, &count); },
       RC_NOT_CONNECTED},
      {"user_f001 null", [&] { return a.user_f001(nullptr); }, RC_FAIL},
  };
  // EXPECT lets the loop carry on after a mismatch, and the label identifies the row that failed.
  for (const Case& c : kCases) EXPECT_EQ(c.call(), c.want) << c.what;
  // The t0 = t1 read reports nothing and not done.
  count = done = -1;
  // An empty span is settled before the connection check, hence RC_OK on an unconnected handle.
  // Both outputs were set to -1 first, so the zeros checked next must have been written by this
  // call. QX_GetHisSum_EX differs and answers t0 = t1 with RC_BAD_TIME.
  EXPECT_EQ(a.QX_ReadHis(h, "t", kT0, kT0, 0, 0, out, 4, &count, &done), RC_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(done, 0);
  // A single string read marks its output failed before it asks.
  var.reserved[0] = 0;
  // The mark was cleared beforehand, so finding RC_FAIL in it afterwards proves that this call
  // wrote it. The mark and the return value differ: the item says failed, while the return code
  // gives the reason.
  EXPECT_EQ(a.QX_ReadRealVar(h, "s", &var), RC_NOT_CONNECTED);
  EXPECT_EQ(var.reserved[0], RC_FAIL);
  // A name with a line feed is refused whole: no item is touched by a read.
  EXPECT_EQ(lf[0].val.time, 0);
  // A handle that never connected can still be destroyed, and doing so reports success.
  EXPECT_EQ(a.QX_Destory(h), RC_OK);
}

// Apart from the handle the arguments are plausible, with non-null pointers, positive counts and
// ordered times, so the null handle is what each call has to refuse.
TEST_F(Qel4ApiExports, NullHandleGivesOneEverywhere) {
  Qel4Api& a = Api();
  CNameBaseVal r = Named("a");
  CNameVarVal v;
  CVarVal var;
  CBaseVal out[2], mn, mx;
  HisSumRecord sums[2];
  ActRecord act{};
  OptRecord opt{};
  t_qeltag tag{};
  int i1 = 0, i2 = 0;
  int64_t secs = 0;
  double d1 = 0, d2 = 0;
  uint8_t u = 0;
  auto cb = [](const t_qeltag*, int, void*) {};
  // Braced initialisers are evaluated in order, so every call has run before the first result is
  // checked.
  const int results[] = {
      a.QX_Destory(nullptr),
      a.QX_Connect(nullptr, "127.0.0.1", 5, "u", "p"),
      a.QX_DisConnnect(nullptr),
      a.QX_IsConnnect(nullptr, &i1),
      a.QX_TagInport(nullptr, 0, &tag, &u),
      a.QX_TagQuery(nullptr, "*", "", -1, -1, cb, nullptr),
      a.QX_TagGetAttr(nullptr, &tag),
      a.QX_TagDel(nullptr, "a"),
      a.QX_OptAddAct(nullptr, &act),
      a.QX_OptAddOpt(nullptr, &opt),
      a.QX_OptDelAct(nullptr, "a"),
      a.QX_OptDelOpt(nullptr, "a"),
      a.QX_OptModPass(nullptr, "a", "b", "c"),
      a.QX_OptGetActors(nullptr, &act, 1, &i1),
      a.QX_OptGetOperators(nullptr, &opt, 1, &i1),
      a.QX_ReadReal(nullptr, &r, 1),
      a.QX_WriteReal(nullptr, &r, 1),
      a.QX_WriteHis(nullptr, &r, 1),
      a.QX_ReadRealVars(nullptr, &v, 1),
      a.QX_ReadRealVar(nullptr, "a", &var),
      a.QX_WriteRealVar(nullptr, "a", 6, 0, kT0, 0, "x", 1),
      a.QX_WriteHisVar(nullptr, "a", 6, 0, kT0, 0, "x", 1),
      a.QX_ReadHisVar(nullptr, "a", kT0, 0, &var),
      a.QX_ReadHis(nullptr, "a", kT0, kT0 + 5, 0, 0, out, 2, &i1, &i2),
      a.QX_QueryHisExp(nullptr, "a", "val", kT0, kT0 + 5, 0, 0, out, 2, &i1, &i2),
      a.QX_ReadHis_EX(nullptr, &r, kT0, 1),
      a.QX_ReadOrigHis(nullptr, &r, kT0, 1, 0),
      a.QX_CountHisExp(nullptr, "a", "val", kT0, kT0 + 5, &secs, &i1),
      a.QX_CountKstAct(nullptr, "a", kT0, kT0 + 5, 0, 1, &i1, &i2),
      a.QX_GetHisSum(nullptr, "a", kT0, kT0 + 5, &mn, &mx, &d1, &d2, &i1),
      a.QX_GetHisSumExp(nullptr, "a", "val", kT0, kT0 + 5, &mn, &mx, &d1, &d2, &i1),
      a.QX_GetHisSum_EX(nullptr, "a", kT0, kT0 + 5, 1, sums, 2, &i1),
  };
  // The failure message gives only the zero-based position in the list above: 0 is QX_Destory and
  // 5 is QX_TagQuery. Inserting a call in the middle shifts the numbers after it.
  for (size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i) EXPECT_EQ(results[i], RC_FAIL) << "export " << i;
}

TEST_F(Qel4ApiExports, AuthenticityAnswer) {
  uint8_t challenge[16];
  // The cast keeps the low eight bits. The bytes run 3, 20, 37 and so on up to 241, and the last
  // one, 15 * 17 + 3 = 258, wraps to 2, so all sixteen differ.
  for (int i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(i * 17 + 3);
  uint8_t want[16];
  Md5Buffer(challenge, 16, want);
  // The expected answer is the MD5 digest of the 16 challenge bytes, XORed byte by byte with the
  // mask from the shared header.
  for (int i = 0; i < 16; ++i) want[i] ^= kLibAuthMask[i];

  uint8_t a[16], b[16], c[16];
  // The export writes its answer over the challenge, so each call needs its own copy.
  memcpy(a, challenge, 16);
  memcpy(b, challenge, 16);
  memcpy(c, challenge, 16);
  // Flips the lowest bit of one byte, turning 156 into 157, and leaves the other fifteen as they
  // were.
  c[9] ^= 1;
  ASSERT_EQ(Api().user_f001(a), RC_OK);
  ASSERT_EQ(Api().user_f001(b), RC_OK);
  ASSERT_EQ(Api().user_f001(c), RC_OK);
  EXPECT_EQ(memcmp(a, want, 16), 0);
  // Equal challenges must give equal answers, so nothing may carry over from one call to the next.
  EXPECT_EQ(memcmp(a, b, 16), 0);
  int same = 0;
  for (int i = 0; i < 16; ++i) same += a[i] == c[i];
  // The mask cancels out when two answers are compared, so this counts matching digest bytes.
  // Unrelated bytes agree about once in 256, or roughly 0.06 matches over sixteen positions, so up
  // to three are tolerated as chance. An answer that changed only near byte 9 would match far more
  // often and fail.
  EXPECT_LT(same, 4) << "one changed challenge byte changes the whole answer";
}

}  // namespace
