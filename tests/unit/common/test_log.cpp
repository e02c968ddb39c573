// Tests of the rotating file logger and the clocks.
#include <gtest/gtest.h>

#include "common.h"
#include "common_internal.h"
#include "log_capture.h"

TEST(LogCaptureTest, SeesOneLinePerMessage) {
  LogCapture log;
  tav_log_to_file("hello %d", 7);
  EXPECT_TRUE(log.has("hello 7"));
  EXPECT_FALSE(log.has("hello"));
}
