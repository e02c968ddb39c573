// The FSCAN hooks before the directory list exists (as after a failed init): they fail
// with -1 and touch nothing. Its own program, so that no other test has run the init.
#include <gtest/gtest.h>

#include "fscan_test_util.h"
#include "log_capture.h"
#include "service_fscan.h"
#include "tav_limits.h"

namespace {

TEST(FscanWithoutList, HooksFailUntilTheListExists) {
  FixtureDir fx;
  ASSERT_TRUE(fx.ok());
  ASSERT_TRUE(fx.file("d/f", "file"));
  ProtectedPaths table({fx.path("d")});
  ASSERT_EQ(test_fscan()->walk.scan_paths, nullptr);

  LogCapture log;
  tav_digest_t item, mac;
  tav_digest_start(&item, false);
  tav_digest_start(&mac, false);
  char path[TAV_LONG_TEXT_SIZE] = {0}, attribute[TAV_SHORT_TEXT_SIZE] = {0};
  for (int status : {0, 1, 2}) {
    int word = status;
    EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &word), -1);
    EXPECT_EQ(word, status);
    EXPECT_EQ(fscan_measure(test_fscan(), &item, &mac, &word), -1);
    EXPECT_EQ(word, status);
  }
  EXPECT_EQ(test_fscan()->walk.scan_paths, nullptr);
  EXPECT_EQ(test_fscan()->walk.scan_path_count, 0u);
  EXPECT_EQ(test_fscan()->walk.scan_path_capacity, 0u);
  EXPECT_EQ(test_fscan()->walk.protected_path_index, 0u);
  EXPECT_TRUE(log.has("_get_report_file_item error."));
  fscan_walk_add_dir(&test_fscan()->walk, "/nowhere");
  EXPECT_EQ(test_fscan()->walk.scan_path_count, 0u);

  ASSERT_EQ(fscan_init(test_fscan()), 0);
  EXPECT_EQ(test_fscan()->walk.scan_path_capacity, 200u);
  int status = 0;
  EXPECT_EQ(fscan_attest(test_fscan(), path, sizeof path, attribute, sizeof attribute, &item, &status), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(path, fx.path("d/f"));
}

}  // namespace
