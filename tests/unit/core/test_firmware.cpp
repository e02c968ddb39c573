// The firmware part of the device information, from the managed version setting. The
// value is read once per process, so this is a program of its own whose one test makes the
// first read.
#include <stdlib.h>

#include "common.h"
#include "core_fixture.h"

namespace {

using FirmwareTest = CoreTest;

TEST_F(FirmwareTest, ManagedVersionIsReadOnceAndCutTo29Characters) {
  std::string forty;
  for (int i = 0; i < 40; i++) forty += static_cast<char>('a' + i % 26);
  char *saved = g_managed_version;
  g_managed_version = strdup(forty.c_str());

  char dst[96];
  EXPECT_EQ(tav_hal_firmware_version(dst, sizeof dst), 29);
  EXPECT_EQ(std::string(dst), forty.substr(0, 29));

  free(g_managed_version);
  g_managed_version = strdup("9.9.9");  // later changes are not seen
  EXPECT_EQ(tav_hal_firmware_version(dst, sizeof dst), 29);
  EXPECT_EQ(std::string(dst), forty.substr(0, 29));

  fakes_daemon_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "s", "", ""}};
  open_session();
  step(1);
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_EQ(std::string(report(0).data.dev_inf.version),
            "tav:1.2.3,profile:rtos|vx_nano,firmware:" + forty.substr(0, 29));

  free(g_managed_version);
  g_managed_version = saved;
}

}  // namespace
