// Tests of the agent link state: the two flags and the agent thread's wait for the link.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
