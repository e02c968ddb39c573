// Tests of the receive loop's tick: the 30-minute report period, the 5-second check and
// the work after a (re)connection, driven by a clock the test sets.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "connector_test_util.h"

using namespace connector_test;

namespace {

time_t g_fake_now = 0;
time_t fake_clock(void) { return g_fake_now; }

// One tick at a time, after an optional link event, and the state it must leave.
enum Event { NONE, CONNECTED, DISCONNECTED };
struct TickStep {
  Event event;
  time_t now;
  time_t last_report;
  time_t last_check;
  bool work_done;
};

class Tick : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // The tick runs on the clock of the connector whose loop it is; this one has no
    // socket, since no test here runs the loop.
    cc_ = new ClientConnector(-1, "");
    cc_->setReportClock(fake_clock);
    g_client_connector = cc_;
    log_.clear();
    g_last_report_time = 0;
    g_last_check_time = 0;
  }
  void TearDown() override {
    g_client_connector = nullptr;
    delete cc_;
    AgentFixture::TearDown();
  }

  void run(const std::vector<TickStep> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const TickStep &s = steps[i];
      if (s.event == CONNECTED) processConnectionStatus(STATUS_CONNECTED, 9);
      if (s.event == DISCONNECTED) processConnectionStatus(STATUS_DISCONNECTED, 12);
      g_fake_now = s.now;
      log_.clear();
      reportMain(0, 100000);
      EXPECT_EQ(g_last_report_time, s.last_report) << "step " << i;
      EXPECT_EQ(g_last_check_time, s.last_check) << "step " << i;
      EXPECT_EQ(reconnected_work_done(), s.work_done) << "step " << i;
      EXPECT_EQ(log_.text(), "") << "step " << i;
    }
  }

  ClientConnector *cc_ = nullptr;
};

TEST_F(Tick, DoesNothingWhileTheAgentIsNotConnected) {
  set_reconnected_work_done(false);
  run({{NONE, 100000, 0, 0, false}, {NONE, 200000, 0, 0, false}});
}

TEST_F(Tick, KeepsThePeriodsAcrossReconnections) {
  run({
      // The first connection: a period is due and the first check marks the work done.
      {CONNECTED, 10000, 10000, 10000, true},
      {NONE, 10004, 10000, 10000, true},
      // A new connection inside the check period waits for the check ...
      {CONNECTED, 10004, 10000, 10000, false},
      // ... which starts a new report period.
      {NONE, 10005, 10005, 10005, true},
      {NONE, 10010, 10005, 10010, true},
      // Thirty minutes on, a period begins by itself.
      {NONE, 10005 + 1799, 10005, 11804, true},
      {NONE, 10005 + 1800, 11805, 11804, true},
      // Disconnected: the tick stands still.
      {DISCONNECTED, 20000, 11805, 11804, true},
      // A reconnection whose check coincides with a due period starts it only once.
      {CONNECTED, 20000, 20000, 20000, true},
  });
}

}  // namespace

namespace {

// The receive loop as it runs with reportDueMs: the tick, then a sleep for as long as the
// tick says nothing is due (the fake clock is moved on by that much), then the tick again.
class TickWhenDue : public Tick {
 protected:
  // Runs the loop until the fake clock reaches end; the waits it made.
  std::vector<long> run_until(time_t end) {
    std::vector<long> waits;
    while (g_fake_now < end) {
      reportMain(0, 100000);
      const long due = reportDueMs();
      waits.push_back(due);
      if (due < 0) break;
      EXPECT_GT(due, 0) << "due again right after the tick, at " << g_fake_now;
      if (due <= 0) break;
      g_fake_now += static_cast<time_t>(due / 1000);
    }
    return waits;
  }
};

TEST_F(TickWhenDue, NoTimerWhileTheAgentIsNotConnected) {
  g_fake_now = 100000;
  EXPECT_EQ(reportDueMs(), -1);
  EXPECT_EQ(run_until(200000), std::vector<long>{-1});
}

TEST_F(TickWhenDue, ReconnectionWorkIsDoneWithinTheCheckPeriod) {
  g_fake_now = 50000;
  g_last_check_time = 49998;  // a check two seconds ago
  g_last_report_time = 49000;
  processConnectionStatus(STATUS_CONNECTED, 9);
  EXPECT_FALSE(reconnected_work_done());
  reportMain(0, 100000);
  EXPECT_FALSE(reconnected_work_done());
  const long due = reportDueMs();
  EXPECT_EQ(due, 3000);
  g_fake_now += due / 1000;
  reportMain(0, 100000);
  EXPECT_TRUE(reconnected_work_done());
  EXPECT_EQ(g_last_report_time, 50003);
}

TEST_F(TickWhenDue, WakesForEveryCheckAndKeepsTheThirtyMinutePeriod) {
  g_fake_now = 10000;
  processConnectionStatus(STATUS_CONNECTED, 9);
  const std::vector<long> waits = run_until(10000 + 2 * REPORT_PERIOD_SEC + 1);
  for (long w : waits) EXPECT_TRUE(w > 0 && w <= REPORT_CHECK_SEC * 1000) << w;
  // A check every five seconds, and a period begun every thirty minutes.
  EXPECT_LE(g_fake_now - g_last_check_time, REPORT_CHECK_SEC);
  EXPECT_EQ(g_last_report_time, 10000 + 2 * REPORT_PERIOD_SEC);
  EXPECT_TRUE(reconnected_work_done());
}

struct DueCase {
  const char *name;
  time_t since_check;   // seconds since the last check
  time_t since_report;  // seconds since the period began
  long due_ms;
};

void PrintTo(const DueCase &c, std::ostream *os) { *os << c.name; }

class DueTime : public Tick, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DueTime, IsTheNextCheckOrPeriodStart) {
  set_sagent_connected(true);
  g_fake_now = 100000;
  g_last_check_time = g_fake_now - GetParam().since_check;
  g_last_report_time = g_fake_now - GetParam().since_report;
  EXPECT_EQ(reportDueMs(), GetParam().due_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DueTime,
    ::testing::Values(DueCase{"JustChecked", 0, 0, 5000}, DueCase{"CheckInTwoSeconds", 3, 100, 2000},
                      DueCase{"CheckOverdue", 7, 100, 0}, DueCase{"PeriodEndsFirst", 1, REPORT_PERIOD_SEC - 1, 1000},
                      DueCase{"PeriodOverdue", 1, REPORT_PERIOD_SEC + 3, 0}),
    [](const ::testing::TestParamInfo<DueCase> &p) { return p.param.name; });

}  // namespace
