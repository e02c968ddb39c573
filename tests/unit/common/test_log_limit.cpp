// Tests of the limit on log lines caused by outside input.
#include "common_fixture.h"
#include "tav_log_limit.h"

namespace {

class LogLimitTest : public CommonTest {
 protected:
  // Offers n lines at now_ms; returns how many were allowed.
  int offer(int n, uint64_t now_ms) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) allowed += tav_log_limit_take(&limit_, now_ms, nullptr) ? 1 : 0;
    return allowed;
  }
  tav_log_limit_t limit_ = {};
};

TEST_F(LogLimitTest, ABurstIsCutAtTheLimitAndSummarisedWhenTheNextWindowBegins) {
  EXPECT_EQ(offer(TAV_LOG_LIMIT_LINES + 35, 10000), TAV_LOG_LIMIT_LINES);
  EXPECT_FALSE(log_.has("suppressed 35 similar lines"));
  EXPECT_EQ(offer(1, 10000 + TAV_LOG_LIMIT_WINDOW_MS), 1);
  EXPECT_TRUE(log_.has("suppressed 35 similar lines"));
  // The summary is written once.
  EXPECT_EQ(offer(1, 10000 + 2 * TAV_LOG_LIMIT_WINDOW_MS), 1);
  EXPECT_EQ(log_.messages().size(), 1u);
}

TEST_F(LogLimitTest, LinesWithinTheLimitAreAllAllowedAndLeaveNoSummary) {
  for (uint64_t t = 0; t < 5; ++t) EXPECT_EQ(offer(TAV_LOG_LIMIT_LINES, 5000 + t * TAV_LOG_LIMIT_WINDOW_MS), TAV_LOG_LIMIT_LINES);
  tav_log_limit_flush(&limit_);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(LogLimitTest, FlushWritesWhatWasDroppedWhenTheSourceGoesAway) {
  offer(TAV_LOG_LIMIT_LINES + 3, 7000);
  tav_log_limit_flush(&limit_);
  EXPECT_TRUE(log_.has("suppressed 3 similar lines"));
}

TEST_F(LogLimitTest, AClockThatGoesBackStartsANewWindow) {
  offer(TAV_LOG_LIMIT_LINES + 1, 50000);
  EXPECT_EQ(offer(1, 1000), 1);
  EXPECT_TRUE(log_.has("suppressed 1 similar lines"));
}

// What a summary says about the lines it stands for.
struct SummaryCase {
  const char *name;
  const char *kind;    // null: none
  bool keeps_latest;
  int sources;         // distinct sources of the dropped lines (0: unnamed lines)
  std::string summary;
};

class LogLimitSummary : public CommonTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(LogLimitSummary, NamesTheKindTheSourcesAndTheLatestLine) {
  const SummaryCase &c = GetParam();
  tav_log_limit_t limit;
  tav_log_limit_init(&limit, c.kind, 2, c.keeps_latest);
  const int kDropped = 30;
  for (int i = 0; i < 2 + kDropped; ++i) {
    const std::string name = "pid " + std::to_string(100 + i % (c.sources ? c.sources : 1));
    const tav_log_source_t source = {static_cast<uint64_t>(100 + i % (c.sources ? c.sources : 1)), name.c_str()};
    tav_log_limit_line(&limit, 5000, c.sources ? &source : nullptr, "count = %d", i);
  }
  EXPECT_EQ(log_.messages().size(), 2u);
  tav_log_limit_flush(&limit);
  EXPECT_EQ(log_.messages().back(), c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLimitSummary,
    ::testing::Values(SummaryCase{"Plain", nullptr, false, 0, "suppressed 30 similar lines"},
                      SummaryCase{"Kind", "counts", false, 0, "suppressed 30 similar lines of \"counts\""},
                      SummaryCase{"FewSources", "counts", false, 3,
                                  "suppressed 30 similar lines of \"counts\" from pid 102, pid 100, pid 101"},
                      SummaryCase{"ManySources", "counts", false, 10,
                                  "suppressed 30 similar lines of \"counts\" from 10 sources"},
                      SummaryCase{"MoreSourcesThanCounted", "counts", false, 30,
                                  "suppressed 30 similar lines of \"counts\" from more than 16 sources"},
                      SummaryCase{"StateLine", "counts", true, 0,
                                  "suppressed 30 similar lines of \"counts\", latest: count = 31"}),
    [](const ::testing::TestParamInfo<SummaryCase> &p) { return std::string(p.param.name); });

// The owner's one flush path writes the summaries whose window is over, and no other.
TEST_F(LogLimitTest, FlushDueWritesOnlyTheEndedWindows) {
  tav_log_limit_t limits[2];
  tav_log_limit_init(&limits[0], "early", 1, false);
  tav_log_limit_init(&limits[1], "late", 1, false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tav_log_limit_take(&limits[0], 1000, nullptr), i == 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tav_log_limit_take(&limits[1], 1500, nullptr), i == 0);
  EXPECT_EQ(tav_log_limit_due_in(&limits[0], 1600), 400);
  EXPECT_EQ(tav_log_limit_due_in(&limits[1], 1600), 900);
  tav_log_limit_flush_due(limits, 2, 2000);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"suppressed 2 similar lines of \"early\""});
  EXPECT_EQ(tav_log_limit_due_in(&limits[0], 2000), -1);
  EXPECT_EQ(tav_log_limit_due_in(&limits[1], 2000), 500);
  EXPECT_EQ(tav_log_limit_due_in(&limits[1], 2500), 0);
}

}  // namespace
