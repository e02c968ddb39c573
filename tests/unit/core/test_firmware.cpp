// The firmware part of the device information: the managed version of the session's
// settings, cut to 29 characters.
#include <stdio.h>

#include "core_fixture.h"

namespace {

using FirmwareTest = CoreTest;

TEST_F(FirmwareTest, ManagedVersionOfTheSettingsIsCutTo29Characters) {
  std::string forty;
  for (int i = 0; i < 40; i++) forty += static_cast<char>('a' + i % 26);
  snprintf(settings_.managed_version, sizeof settings_.managed_version, "%s", forty.c_str());

  char dst[96];
  EXPECT_EQ(tav_hal_firmware_version(&settings_, dst, sizeof dst), 29);
  EXPECT_EQ(std::string(dst), forty.substr(0, 29));

  fakes_daemon_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "s", "", ""}};
  open_session();
  step(1);
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_EQ(std::string(report(0).data.dev_inf.version),
            "tav:1.2.3,profile:rtos|vx_nano,firmware:" + forty.substr(0, 29));
}

// Each session reports the version of its own settings; without settings, the built-in one.
TEST_F(FirmwareTest, EachSessionReportsItsOwnSettings) {
  char dst[96];
  snprintf(settings_.managed_version, sizeof settings_.managed_version, "%s", "2.1.0");
  EXPECT_EQ(tav_hal_firmware_version(&settings_, dst, sizeof dst), 5);
  EXPECT_STREQ(dst, "2.1.0");
  settings_.managed_version[0] = '\0';
  EXPECT_EQ(tav_hal_firmware_version(&settings_, dst, sizeof dst), 5);
  EXPECT_STREQ(dst, "0.0.0");
  EXPECT_EQ(tav_hal_firmware_version(nullptr, dst, sizeof dst), 5);
  EXPECT_STREQ(dst, "0.0.0");
}

}  // namespace
