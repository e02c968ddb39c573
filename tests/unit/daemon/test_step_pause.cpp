// The agent thread's pause between steps: 200 ms, which only a test build lets a suite
// shorten through the environment, and never lengthen or set to nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tav_daemon.h"

namespace {

struct PauseCase {
  const char *value;      // of TAV_TEST_STEP_PAUSE_US; nullptr: not set
  unsigned test_build;    // the pause in a build with TAV_TEST_STEP_PAUSE
};

const PauseCase kCases[] = {
    {nullptr, 200000}, {"", 200000},      {"50000", 50000},     {"1", 1},
    {"200000", 200000}, {"200001", 200000}, {"0", 200000},       {"-5", 200000},
    {"50ms", 200000},  {"abc", 200000},   {"99999999999999999999", 200000},
};

class StepPause : public ::testing::TestWithParam<PauseCase> {
 protected:
  void TearDown() override { unsetenv(TAV_TEST_STEP_PAUSE_ENV); }
};

TEST_P(StepPause, OnlyATestBuildTakesAShorterPauseFromTheEnvironment) {
  const PauseCase &c = GetParam();
  if (c.value) setenv(TAV_TEST_STEP_PAUSE_ENV, c.value, 1);
  else unsetenv(TAV_TEST_STEP_PAUSE_ENV);
#ifdef TAV_TEST_STEP_PAUSE
  EXPECT_EQ(agent_step_pause_us(), c.test_build);
#else
  // A build without the option, as every Release build is: the real pause whatever is set.
  EXPECT_EQ(agent_step_pause_us(), 200000u);
#endif
}

INSTANTIATE_TEST_SUITE_P(Values, StepPause, ::testing::ValuesIn(kCases));

}  // namespace
