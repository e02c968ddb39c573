// Tests of the agent link state: the connected flag and the agent thread's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "connector_test_util.h"

using namespace connector_test;

namespace {

class LinkState : public AgentFixture {};

// The agent thread's wait while the link is down ends when the link comes up.
TEST_F(LinkState, WaitForTheLinkEndsWhenItComesUp) {
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wait_sagent_connected();
    woke = true;
  });
  set_sagent_connected(false);  // a change that keeps it down wakes nobody for good
  processConnectionStatus(STATUS_CONNECTED, 9);
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
  waiter.join();
}

// The agent thread's sleep while it has nothing in hand: a wait far longer than any test,
// which only a wake can end in time.
const uint64_t kLongWaitMs = 600000;

// Runs wait_agent_work(seen, kLongWaitMs) on a thread of its own; ended() once it returned.
class Sleeper {
 public:
  explicit Sleeper(unsigned long seen) : thread_([this, seen] {
    wait_agent_work(seen, kLongWaitMs);
    ended_ = true;
  }) {}
  ~Sleeper() {
    // A sleeper that never woke is woken here, so a failing test still ends.
    if (!ended_) wake_agent();
    thread_.join();
  }
  bool ended() const { return ended_.load(); }

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// What ends the agent thread's sleep for work.
struct WakeCase {
  const char *name;
  void (*event)();
};

void PrintTo(const WakeCase &c, std::ostream *os) { *os << c.name; }

class WorkWait : public LinkState, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WorkWait, EndsAtTheEvent) {
  set_sagent_connected(true);
  Sleeper sleeper(agent_wakes());
  GetParam().event();
  EXPECT_TRUE(eventually([&] { return sleeper.ended(); }));
}

// The event comes after the count was read but before the sleep began: it still counts.
TEST_P(WorkWait, EventBeforeTheSleepIsNotLost) {
  set_sagent_connected(true);
  const unsigned long seen = agent_wakes();
  GetParam().event();
  Sleeper sleeper(seen);
  EXPECT_TRUE(eventually([&] { return sleeper.ended(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkWait,
    ::testing::Values(WakeCase{"ACommand", [] { wake_agent(); }},
                      WakeCase{"TheLinkGoingDown", [] { set_sagent_connected(false); }},
                      WakeCase{"AConnectedStatusAgain", [] { processConnectionStatus(STATUS_CONNECTED, 9); }}),
    [](const ::testing::TestParamInfo<WakeCase> &p) { return p.param.name; });

TEST_F(LinkState, WorkWaitEndsAfterItsTimeWithoutAWake) {
  set_sagent_connected(true);
  const unsigned long seen = agent_wakes();
  wait_agent_work(seen, 1);
  EXPECT_EQ(agent_wakes(), seen);
}

TEST_F(LinkState, WorkWaitSleepsWhileNothingHappens) {
  set_sagent_connected(true);
  Sleeper sleeper(agent_wakes());
  EXPECT_TRUE(sagent_connected());
  EXPECT_FALSE(eventually([&] { return sleeper.ended(); }, std::chrono::milliseconds(100)));
}

}  // namespace
