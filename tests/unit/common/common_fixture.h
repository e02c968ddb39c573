// Fixtures of the common layer's tests: every test starts and ends with the process-wide
// settings at their initial values, and can read back what it logged.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "common_internal.h"
#include "log_capture.h"
#include "temp_dir.h"

// Resets before the members after it are built and after they are gone.
struct CommonReset {
  CommonReset() { tav_common_reset_for_tests(); }
  ~CommonReset() { tav_common_reset_for_tests(); }
};

class CommonTest : public ::testing::Test {
 protected:
  CommonReset reset_;
  TempDir tmp_{"tav-common-test"};
  LogCapture log_;
};

// Today's (or another day's) UTC date as the logger writes it.
inline std::string utc_date(int days_offset = 0) {
  char date[26] = {0};
  get_local_timestamp(date, sizeof date, "%Y-%m-%d", days_offset * 86400);
  return date;
}

inline std::string day_file_name(int days_offset = 0) {
  return "tav-log-" + utc_date(days_offset) + ".txt";
}
