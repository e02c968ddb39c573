// tavctl's progress line for a job (the counts, the total and the time left, or the rate)
// and the record of the last complete job of each kind that gives it a total and a time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "tavctl_progress.h"
#include "temp_dir.h"

namespace {

TEST(TavctlProgress, TotalAndTimeLeftWhereKnownTheRateOtherwise) {
  struct Case {
    tavctl_progress_t p;
    const char *line;
  };
  const Case cases[] = {
      {{"attest", 10, 30, 5.0, 0}, "attest: 10/30 items, 5.0 s, 10 s left"},
      // The pace so far wins over the time the last job took.
      {{"attest", 10, 30, 5.0, 99}, "attest: 10/30 items, 5.0 s, 10 s left"},
      {{"attest", 0, 30, 1.0, 12}, "attest: 0/30 items, 1.0 s, 11 s left"},
      {{"attest", 0, 30, 1.0, 0}, "attest: 0/30 items, 1.0 s"},
      {{"attest", 31, 30, 9.0, 0}, "attest: 31/30 items, 9.0 s, 0 s left"},
      {{"attest", 7, 0, 2.0, 0}, "attest: 7 items, 2.0 s, 3.5 items/s"},
      {{"attest", 0, 0, 0.3, 0}, "attest: 0 items, 0.3 s"},
      {{"measure", 0, 0, 4.0, 13}, "measure: 4.0 s, 9 s left"},
      {{"measure", 0, 0, 20.0, 13}, "measure: 20.0 s, 0 s left"},
      {{"measure", 0, 0, 4.0, 0}, "measure: 4.0 s"},
      {{"measure", 50, 200, 4.0, 13}, "measure: 50/200 items, 4.0 s, 12 s left"},
  };
  for (const Case &c : cases) EXPECT_EQ(tavctl_progress_head(&c.p), c.line);
}

class LastJob : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
    setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("XDG_STATE_HOME");
    else
      setenv("XDG_STATE_HOME", saved_.c_str(), 1);
  }
  TempDir dir_{"tav-tavctl-state"};
  std::string saved_;
};

TEST_F(LastJob, EachKindKeepsItsLastCompleteJob) {
  uint32_t items = 0;
  double seconds = 0;
  EXPECT_FALSE(tavctl_last_job_read("attest", &items, &seconds));
  tavctl_last_job_write("attest", 30, 12.5);
  tavctl_last_job_write("measure", 0, 13.0);
  tavctl_last_job_write("attest", 31, 14.0);
  ASSERT_TRUE(tavctl_last_job_read("attest", &items, &seconds));
  EXPECT_EQ(items, 31u);
  EXPECT_DOUBLE_EQ(seconds, 14.0);
  ASSERT_TRUE(tavctl_last_job_read("measure", &items, &seconds));
  EXPECT_DOUBLE_EQ(seconds, 13.0);
}

TEST_F(LastJob, ABrokenRecordGivesNothing) {
  tavctl_last_job_write("measure", 0, 13.0);
  std::ofstream(dir_.file("tavctl/last-jobs")) << "attest x 1\nattest 5\nattest 5 -2\n";
  uint32_t items = 0;
  double seconds = 0;
  EXPECT_FALSE(tavctl_last_job_read("attest", &items, &seconds));
  EXPECT_FALSE(tavctl_last_job_read("measure", &items, &seconds));
}

}  // namespace
