// Tests of the receive loop's tick: the 30-minute report period, the 5-second check and
// the work after a (re)connection, driven by a clock the test sets.
#include <gtest/gtest.h>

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
    saved_clock_ = g_report_clock;
    g_report_clock = fake_clock;
    g_last_report_time = 0;
    g_last_check_time = 0;
  }
  void TearDown() override {
    g_report_clock = saved_clock_;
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

  report_clock_t saved_clock_ = nullptr;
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
