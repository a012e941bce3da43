// The source reader against a real daemon: a batch read ahead is handed out
// only for exactly the read it was made for, and a read ahead of anything
// else is dropped rather than taken for the batch asked.
#include "tools/common/source_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/common/tests/tool_e2e.h"

namespace tools_test {
namespace {

using tools::CSourceReader;
using tools::ReadKind;
using tools::ReadResult;
using tools::SourceRead;

class SourceReaderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Start());
    api_ = Client(a_.Port());
    MakeTag(*api_, "r64", VT_FLOAT64);
    WriteNumeric(*api_, "r64", VT_FLOAT64, kD0, kD0 + 1499);
    MakeTag(*api_, "rs", VT_STRING);
    WriteItems(*api_, "rs", VT_STRING, kD0, kD0 + 39, 1);
    api_->SoeBakWrite(&(soe_[0] = Soe(kD0, 1, "one")));
    api_->SoeBakWrite(&(soe_[1] = Soe(kD0 + 1, 2, "two")));
  }

  Daemon a_;
  std::unique_ptr<CQelApi> api_;
  SoeRecord soe_[2];
};

TEST_F(SourceReaderE2E, ABatchReadAheadIsHandedOutOnlyForItsOwnRead) {
  CSourceReader reader(*api_);
  reader.Start();
  std::vector<CBaseVal> direct(1024), held(1024);
  int n = 0;
  ASSERT_EQ(api_->GetHisBaseYbVal("r64", kD0 * 10 + 5, direct.data(), 1024, &n), 0);
  ASSERT_EQ(n, 1024);

  struct Case {
    const char* what;
    SourceRead ahead;
    SourceRead take;
    bool taken;
  };
  const SourceRead want{ReadKind::kNumeric, "r64", kD0 * 10 + 5, 0};
  const Case cases[] = {
      {"same read", want, want, true},
      {"other start", want, {ReadKind::kNumeric, "r64", kD0 * 10 + 6, 0}, false},
      {"other tag", want, {ReadKind::kNumeric, "r65", kD0 * 10 + 5, 0}, false},
      {"other kind", want, {ReadKind::kVar, "r64", kD0 * 10 + 5, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reader.Ahead(c.ahead);
    // The client is the caller's again once settled; the read stays held.
    reader.Settle();
    EXPECT_EQ(api_->HeartTestConnect(), 0);
    ReadResult r;
    std::fill(held.begin(), held.end(), CBaseVal{});
    EXPECT_EQ(reader.Take(c.take, held.data(), 1024, sizeof(CBaseVal), &r), c.taken);
    if (c.taken) {
      EXPECT_EQ(r.rc, 0);
      ASSERT_EQ(r.count, 1024);
      EXPECT_EQ(0, std::memcmp(held.data(), direct.data(), 1024 * sizeof(CBaseVal)));
    }
    // Whatever was held is gone now: the same read is not handed out twice.
    EXPECT_FALSE(reader.Take(c.ahead, held.data(), 1024, sizeof(CBaseVal), &r));
  }

  // An SOE step between two tags' steps may leave the batch held for the
  // next tag; otherwise it drops it.
  const SourceRead soe{ReadKind::kSoe, {}, soe_[0].time, static_cast<uint32_t>(soe_[0].key)};
  SoeRecord rec;
  ReadResult r;
  reader.Ahead(want);
  EXPECT_FALSE(reader.Take(soe, &rec, 1, sizeof(rec), &r, true));
  EXPECT_TRUE(reader.Take(want, held.data(), 1024, sizeof(CBaseVal), &r));
  reader.Ahead(want);
  EXPECT_FALSE(reader.Take(soe, &rec, 1, sizeof(rec), &r));
  EXPECT_FALSE(reader.Take(want, held.data(), 1024, sizeof(CBaseVal), &r));
  // A stale read of the same kind goes also when others are kept.
  reader.Ahead(soe);
  const SourceRead later{ReadKind::kSoe, {}, soe_[1].time, static_cast<uint32_t>(soe_[1].key)};
  EXPECT_FALSE(reader.Take(later, &rec, 1, sizeof(rec), &r, true));
  EXPECT_FALSE(reader.Take(soe, &rec, 1, sizeof(rec), &r, true));
  reader.Stop();
}

TEST_F(SourceReaderE2E, ItemsAndSoeRecordsReadAheadMatchADirectRead) {
  CSourceReader reader(*api_);
  reader.Start();
  CVarVal direct[32], held[32];
  std::memset(direct, 0, sizeof(direct));
  for (CVarVal& v : direct) v.type = VT_BLOB;
  int n = 0;
  ASSERT_EQ(api_->VarBakRead("rs", kD0 * 10, direct, 32, &n), 0);
  ASSERT_EQ(n, 32);
  reader.Ahead({ReadKind::kVar, "rs", kD0 * 10, 0});
  ReadResult r;
  ASSERT_TRUE(reader.Take({ReadKind::kVar, "rs", kD0 * 10, 0}, held, 32, sizeof(CVarVal), &r));
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.count, 32);
  EXPECT_EQ(0, std::memcmp(held, direct, sizeof(direct)));

  // After the first record comes the second; after the second, none.
  SoeRecord rec;
  reader.Ahead({ReadKind::kSoe, {}, soe_[0].time, static_cast<uint32_t>(soe_[0].key)});
  ASSERT_TRUE(reader.Take({ReadKind::kSoe, {}, soe_[0].time, static_cast<uint32_t>(soe_[0].key)}, &rec, 1,
                          sizeof(rec), &r));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(rec.time, soe_[1].time);
  EXPECT_EQ(rec.key, soe_[1].key);
  reader.Ahead({ReadKind::kSoe, {}, soe_[1].time, static_cast<uint32_t>(soe_[1].key)});
  ASSERT_TRUE(reader.Take({ReadKind::kSoe, {}, soe_[1].time, static_cast<uint32_t>(soe_[1].key)}, &rec, 1,
                          sizeof(rec), &r));
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.count, 0);
  reader.Stop();
}

TEST_F(SourceReaderE2E, ATaskOnTheReadingThreadLeavesAHeldReadHeld) {
  CSourceReader reader(*api_);
  // Without the thread the task runs at once.
  int runs = 0;
  reader.Begin([&] {
    ++runs;
    return 7;
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(reader.Join(), 7);
  reader.Start();
  const SourceRead want{ReadKind::kNumeric, "r64", kD0 * 10, 0};
  reader.Ahead(want);
  reader.Begin([&] { return api_->HeartTestConnect() == 0 ? 11 : 12; });
  EXPECT_EQ(reader.Join(), 11);
  CBaseVal held[1024];
  ReadResult r;
  EXPECT_TRUE(reader.Take(want, held, 1024, sizeof(CBaseVal), &r));
  EXPECT_EQ(r.count, 1024);
  EXPECT_EQ(held[0].time, kD0 * 10);
  reader.Stop();
}

TEST_F(SourceReaderE2E, AReaderNotStartedReadsNothingAhead) {
  CSourceReader reader(*api_);
  reader.Ahead({ReadKind::kNumeric, "r64", kD0 * 10, 0});
  CBaseVal held[4];
  ReadResult r;
  EXPECT_FALSE(reader.Take({ReadKind::kNumeric, "r64", kD0 * 10, 0}, held, 4, sizeof(CBaseVal), &r));
  reader.Start();
  reader.Stop();
  // A stopped reader holds nothing and starts no read.
  reader.Ahead({ReadKind::kNumeric, "r64", kD0 * 10, 0});
  EXPECT_FALSE(reader.Take({ReadKind::kNumeric, "r64", kD0 * 10, 0}, held, 4, sizeof(CBaseVal), &r));
}

}  // namespace
}  // namespace tools_test
