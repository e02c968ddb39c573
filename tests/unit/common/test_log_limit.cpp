// Tests of the limit on log lines caused by outside input.
#include "common_fixture.h"
#include "tav_log_limit.h"

namespace {

// Drives one limiter with made-up times instead of a clock, so windows begin exactly where a test
// puts them. Lines past the limit are counted, and the count is logged when a later call opens a
// new window or on a flush.
class LogLimitTest : public CommonTest {
 protected:
  // Offers n lines at now_ms; returns how many were allowed.
  int offer(int n, uint64_t now_ms) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) allowed += tav_log_limit_allow(&limit_, now_ms);
    return allowed;
  }
  tav_log_limit_t limit_ = {};
};

TEST_F(LogLimitTest, ABurstIsCutAtTheLimitAndSummarisedWhenTheNextWindowBegins) {
  EXPECT_EQ(offer(TAV_LOG_LIMIT_LINES + 35, 10000), TAV_LOG_LIMIT_LINES);
  EXPECT_FALSE(log_.has("suppressed 35 similar lines"));
  // A time exactly one window after the first line already belongs to the next window.
  EXPECT_EQ(offer(1, 10000 + TAV_LOG_LIMIT_WINDOW_MS), 1);
  EXPECT_TRUE(log_.has("suppressed 35 similar lines"));
  // The summary is written once.
  EXPECT_EQ(offer(1, 10000 + 2 * TAV_LOG_LIMIT_WINDOW_MS), 1);
  EXPECT_EQ(log_.messages().size(), 1u);
}

TEST_F(LogLimitTest, LinesWithinTheLimitAreAllAllowedAndLeaveNoSummary) {
  // Each round starts a full window later, so five full bursts pass with nothing dropped, and the
  // flush has nothing to report.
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
  // Going from 50000 back to 1000 also closes the old window, so its one dropped line is reported.
  EXPECT_EQ(offer(1, 1000), 1);
  EXPECT_TRUE(log_.has("suppressed 1 similar lines"));
}

}  // namespace
