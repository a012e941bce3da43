#include "server/log/sample_loss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/log/srv_log.h"

namespace sample_loss_test {
namespace {

int64_t g_now = 1000;
int64_t Clock() { return g_now; }

class LinesLog : public CSrv_log {
 public:
  std::vector<std::string> lines;
  void OnLine(const char* line) override { lines.push_back(line); }
  // The lines that mention `text`.
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST(SampleLoss, OneLinePerTagAndCausePerIntervalAndEverySampleCounted) {
  g_now = 1000;
  LinesLog log;
  ASSERT_TRUE(log.AllocBuffer());
  CSampleLoss loss(60, &Clock);
  loss.SetLog(&log);

  // A storm for tag 7 within one interval: the first loss is logged at
  // once, the rest are counted and reported in one line when it ends.
  loss.Note(7, SampleLossCause::kHandOut, 202701, 150);
  for (int i = 0; i < 20; ++i) loss.Note(7, SampleLossCause::kHandOut, 202701, 10);
  loss.Note(7, SampleLossCause::kLateSample, 202612, 1);  // another cause: its own line
  loss.Note(8, SampleLossCause::kHandOut, 202701, 3);     // another tag: its own line
  EXPECT_EQ(loss.Total(), 150u + 200u + 1u + 3u);
  EXPECT_EQ(log.Count("tag 7: 150 archived samples not written (month 202701)"), 1);
  EXPECT_EQ(log.Count("tag 7: 1 late samples not inserted (month 202612)"), 1);
  EXPECT_EQ(log.Count("tag 8: 3 archived samples not written"), 1);
  EXPECT_EQ(log.lines.size(), 3u);

  loss.ReportDue();  // the interval has not ended
  EXPECT_EQ(log.lines.size(), 3u);
  g_now += 60;
  loss.ReportDue();
  EXPECT_EQ(log.Count("tag 7: 200 archived samples not written"), 1);
  EXPECT_EQ(log.lines.size(), 4u) << "nothing else was waiting";

  // A loss after the interval is logged at once again.
  g_now += 61;
  loss.Note(8, SampleLossCause::kHandOut, 202701, 5);
  EXPECT_EQ(log.Count("tag 8: 5 archived samples not written"), 1);
  loss.Note(8, SampleLossCause::kHandOut, 202701, 2);
  loss.ReportDue(true);  // shutdown: everything still waiting
  EXPECT_EQ(log.Count("tag 8: 2 archived samples not written"), 1);
  EXPECT_EQ(loss.Total(), 361u);
}

TEST(SampleLoss, ManyTagsStayBoundedAndAreStillLogged) {
  g_now = 5000;
  LinesLog log;
  ASSERT_TRUE(log.AllocBuffer());
  CSampleLoss loss(60, &Clock);
  loss.SetLog(&log);
  const uint32_t tags = static_cast<uint32_t>(CSampleLoss::kMaxRows) + 100;
  for (uint32_t id = 1; id <= tags; ++id) loss.Note(id, SampleLossCause::kPendingFull, 0, 1);
  EXPECT_EQ(loss.Total(), tags);
  EXPECT_EQ(log.Count("samples dropped, waiting list full"), static_cast<int>(tags));

  CSampleLoss quiet(60, &Clock);  // no log: counted only
  quiet.Note(1, SampleLossCause::kHandOut, 0, 4);
  quiet.ReportDue(true);
  EXPECT_EQ(quiet.Total(), 4u);
}

}  // namespace
}  // namespace sample_loss_test
