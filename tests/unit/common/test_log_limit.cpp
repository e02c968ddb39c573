// Tests of the limit on log lines caused by outside input.
#include <algorithm>

#include "common_fixture.h"
#include "tav_log_limit.h"

namespace {

class LogLimitTest : public CommonTest {
 protected:
  // Offers n lines at now_ms; returns how many were allowed.
  int offer(int n, uint64_t now_ms) {
    int allowed = 0;
    // All n lines carry the same time, so they fall in one window.
    for (int i = 0; i < n; ++i) allowed += tav_log_limit_take(&limit_, now_ms, nullptr) ? 1 : 0;
    return allowed;
  }
  // Zeroed and not given to tav_log_limit_init: the tests that use it rely on such a limiter
  // allowing TAV_LOG_LIMIT_LINES lines a window.
  tav_log_limit_t limit_ = {};
};

TEST_F(LogLimitTest, ABurstIsCutAtTheLimitAndSummarisedWhenTheNextWindowBegins) {
  EXPECT_EQ(offer(TAV_LOG_LIMIT_LINES + 35, 10000), TAV_LOG_LIMIT_LINES);
  EXPECT_FALSE(log_.has("suppressed 35 similar lines"));
  // A line exactly TAV_LOG_LIMIT_WINDOW_MS after the first already belongs to the next window: it
  // is allowed and brings out the summary of the old one.
  EXPECT_EQ(offer(1, 10000 + TAV_LOG_LIMIT_WINDOW_MS), 1);
  EXPECT_TRUE(log_.has("suppressed 35 similar lines"));
  // The summary is written once.
  EXPECT_EQ(offer(1, 10000 + 2 * TAV_LOG_LIMIT_WINDOW_MS), 1);
  // An allowed take does not write the offered line, so the one message here is the summary. The
  // second window dropped nothing and adds none.
  EXPECT_EQ(log_.messages().size(), 1u);
}

TEST_F(LogLimitTest, LinesWithinTheLimitAreAllAllowedAndLeaveNoSummary) {
  // Each window is filled to exactly the limit, the highest count that drops nothing.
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
  // One line is dropped at 50000. If the window were held until the clock passed 50000 again, the
  // line at 1000 would be dropped too.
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
  // With a limit of 2, lines i = 0 and 1 are written and i = 2 to 31 are dropped, which makes the
  // 30 of the summaries.
  tav_log_limit_init(&limit, c.kind, 2, c.keeps_latest);
  const int kDropped = 30;
  for (int i = 0; i < 2 + kDropped; ++i) {
    // The inner choice of 1 avoids a modulo by zero for cases without sources. With 3 sources the
    // first dropped line, i = 2, is from pid 102, followed by 100 and 101, which is the order the
    // summary names them in.
    const std::string name = "pid " + std::to_string(100 + i % (c.sources ? c.sources : 1));
    // name lives for one pass of the loop but the summary is written after it, so a limiter that
    // kept just the pointer would read a string that is gone.
    const tav_log_source_t source = {static_cast<uint64_t>(100 + i % (c.sources ? c.sources : 1)), name.c_str()};
    tav_log_limit_line(&limit, 5000, c.sources ? &source : nullptr, "count = %d", i);
  }
  EXPECT_EQ(log_.messages().size(), 2u);
  tav_log_limit_flush(&limit);
  EXPECT_EQ(log_.messages().back(), c.summary);
}

// Three sources are named and ten are counted. With thirty, every dropped line has its own source,
// which is past the 16 that are told apart. StateLine ends with the last dropped line, i = 31.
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
  // The windows last 1000 ms from their first line: 1000 + 1000 - 1600 = 400, and 1500 + 1000 -
  // 1600 = 900.
  EXPECT_EQ(tav_log_limit_due_in(&limits[0], 1600), 400);
  EXPECT_EQ(tav_log_limit_due_in(&limits[1], 1600), 900);
  // At 2000 the early window has just ended, which counts as over, while the late one has 500 ms
  // to go.
  tav_log_limit_flush_due(limits, 2, 2000);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"suppressed 2 similar lines of \"early\""});
  // -1 means that no summary is waiting; 0, as for the late window at 2500, means that one is due
  // now.
  EXPECT_EQ(tav_log_limit_due_in(&limits[0], 2000), -1);
  EXPECT_EQ(tav_log_limit_due_in(&limits[1], 2000), 500);
  EXPECT_EQ(tav_log_limit_due_in(&limits[1], 2500), 0);
}

// ---- daily allowances ----------------------------------------------------------------------

class LogAllowanceTest : public CommonTest {
 protected:
  // A log file size of 16 KiB: an allowance of share 16 holds 1024 bytes a day.
  void SetUp() override { g_log_file_size = 16; }
  // The first 16 is the file size that SetUp sets, so the two change together. The expected texts
  // below spell out the result, 1024.
  static constexpr uint64_t kAllowance = 16 * 1024 / TAV_LOG_SHARE_SOURCE;
  int summaries() const {
    int n = 0;
    // rfind with position 0 matches at the start of the line only, so this is a prefix test.
    for (const std::string &m : log_.messages()) n += m.rfind("suppressed ", 0) == 0;
    return n;
  }
};

// The doubling windows of 1, 2, 4 and 8 s take 15 s together; the next, of 16 s, would end after
// the 20 s of lines, so a fifth summary cannot appear.
TEST_F(LogAllowanceTest, ASpentAllowanceLeavesOnlySummariesAtDoublingWindowsUntilItsDayIsOver) {
  tav_log_limit_t limit;
  // The limit of 1000 lines a window is far above the ten that come, so the allowance alone holds
  // lines back.
  tav_log_limit_init(&limit, "junk", 1000, false);
  // Ten lines of 113 bytes a second, for 20 s.
  for (uint64_t t = 0; t < 20 * TAV_LOG_LIMIT_WINDOW_MS; t += TAV_LOG_LIMIT_WINDOW_MS / 10)
    tav_log_limit_line(&limit, 1000 + t, nullptr, "%090d", 1);
  const std::vector<std::string> m = log_.messages();
  // The lines written fill the allowance (with the last one over it), and then one line says so.
  size_t bytes = 0, lines = 0;
  // The length of 90 picks out the junk lines from the summaries and the notice; the 23 added for
  // each makes the 113 bytes counted against the allowance.
  for (const std::string &line : m)
    if (line.size() == 90) bytes += line.size() + 23, ++lines;
  // Ten lines are the one count that meets both bounds: 9 make 1017 bytes, 10 make 1130 and 11
  // make 1243, past 1224.
  EXPECT_GE(bytes, kAllowance);
  EXPECT_LT(bytes, kAllowance + 200);
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       "log allowance of 1024 bytes a day for junk spent: its further lines are only counted "
                       "and summed up"),
            1);
  // Summaries after windows of 1, 2, 4 and 8 s: four within these 20 s, not one a second.
  EXPECT_EQ(summaries(), 4) << log_.text();
  // A day later the lines come again.
  EXPECT_TRUE(tav_log_limit_take(&limit, 1000 + TAV_LOG_ALLOWANCE_DAY_MS + 20 * TAV_LOG_LIMIT_WINDOW_MS, nullptr));
}

TEST_F(LogAllowanceTest, APoolSpentByOneLimiterHoldsBackTheOthersThatShareIt) {
  tav_log_allowance_t pool;
  tav_log_allowance_init(&pool, TAV_LOG_SHARE_SOURCE, "all remote senders");
  tav_log_limit_t noisy, quiet, apart;
  tav_log_limit_init(&noisy, "noisy", 0, false);
  tav_log_limit_init(&quiet, "quiet", 0, false);
  tav_log_limit_init(&apart, "apart", 0, false);
  tav_log_limit_set_allowance(&noisy, 0, &pool, nullptr);
  tav_log_limit_set_allowance(&quiet, 0, &pool, nullptr);
  // One line a window keeps the line limit out of play. The 40 lines hold 3600 characters, well
  // over the pool's 1024 bytes.
  for (int i = 0; i < 40; ++i) tav_log_limit_line(&noisy, 1000 + i * TAV_LOG_LIMIT_WINDOW_MS, nullptr, "%090d", i);
  const uint64_t later = 1000 + 40 * TAV_LOG_LIMIT_WINDOW_MS;
  // quiet has written nothing itself and is refused because noisy emptied their pool. apart,
  // offered a line at the same moment without the pool, is the control.
  EXPECT_FALSE(tav_log_limit_take(&quiet, later, nullptr));
  EXPECT_TRUE(tav_log_limit_take(&apart, later, nullptr));
  // The notice names the pool by its own text, not by the kind of the limiter that spent it.
  EXPECT_TRUE(log_.has("log allowance of 1024 bytes a day for all remote senders spent: its further lines are "
                       "only counted and summed up"));
}

TEST_F(LogAllowanceTest, ALimitersLinesAreOfItsKind) {
  // With debugging off, trace keeps the level it got from init and its line is not written,
  // although its limiter has room; evidence is raised to notice and comes through.
  g_tav_debug = 0;
  tav_log_limit_t trace, evidence;
  tav_log_limit_init(&trace, "trace", 0, false);
  tav_log_limit_init(&evidence, "refusals", 0, false);
  tav_log_limit_set_level(&evidence, TAV_LOG_NOTICE);
  tav_log_limit_line(&trace, 1000, nullptr, "a trace line");
  tav_log_limit_line(&evidence, 1000, nullptr, "a refusal");
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"a refusal"});
}

}  // namespace
