// The SYS info hook: the state text, its buffer limits and the stack sample.
#include <pthread.h>
#include <string.h>
#include <sys/sysinfo.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "service_sys.h"

namespace {

// Value of one digit of the daemon's hex table ("0123465789abcdef").
int digit_value(char c) {
  // The table has 6 before 5, so '6' decodes to 5 and '5' to 6. An ordinary hex parser would get
  // such digits wrong.
  static const char kDigits[] = "0123465789abcdef";
  const char *at = strchr(kDigits, c);
  // strchr also finds the terminating NUL of the table, so a NUL character needs its own check to
  // give -1.
  return at && c ? static_cast<int>(at - kDigits) : -1;
}

TEST(SysService, RecordHasOnlyInitAndInfo) {
  EXPECT_STREQ(service_sys.name, "SYS");
  EXPECT_EQ(service_sys.init, &sys_init);
  EXPECT_EQ(service_sys.info, &sys_info);
  EXPECT_EQ(service_sys.attest, nullptr);
  EXPECT_EQ(service_sys.measure, nullptr);
  EXPECT_EQ(sys_init(nullptr), 0);
}

TEST(SysService, FullTextInTheCoreBuffer) {
  char state[1024];
  memset(state, 'x', sizeof state);
  int status = 0;
  struct sysinfo before;
  ASSERT_EQ(sysinfo(&before), 0);
  ASSERT_EQ(sys_info(nullptr, state, sizeof state, &status), 0);
  struct sysinfo after;
  ASSERT_EQ(sysinfo(&after), 0);
  EXPECT_EQ(status, 3);

  const std::string text(state);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("sp:([0-9a-f]{16}),up_seconds:([0-9]+)")))
      << text;
  const long up = std::stol(m[2]);
  EXPECT_GE(up, before.uptime);
  EXPECT_LE(up, after.uptime);
  // The whole buffer was cleared: nothing of the old contents after the text.
  for (size_t i = text.size(); i < sizeof state; i++) ASSERT_EQ(state[i], '\0') << i;
}

TEST(SysService, StackSampleIsInMemoryOrderAndOnTheCallersStack) {
  char state[1024];
  int status = 1;  // the incoming status is not consulted
  ASSERT_EQ(sys_info(nullptr, state, sizeof state, &status), 0);
  ASSERT_EQ(status, 3);

  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) {
    const int hi = digit_value(state[3 + 2 * i]);
    const int lo = digit_value(state[4 + 2 * i]);
    ASSERT_GE(hi, 0);
    ASSERT_GE(lo, 0);
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  uint64_t sample;
  memcpy(&sample, bytes, sizeof sample);  // the digits are the bytes as they lie in memory

  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void *stack = nullptr;
  size_t stack_size = 0;
  ASSERT_EQ(pthread_attr_getstack(&attr, &stack, &stack_size), 0);
  pthread_attr_destroy(&attr);
  const uint64_t low = reinterpret_cast<uintptr_t>(stack);
  EXPECT_GE(sample, low);
  EXPECT_LT(sample, low + stack_size);
  // A user-space address has zero high bytes, which come last in memory order.
  EXPECT_EQ(std::string(state + 15, 4), "0000") << state;
}

TEST(SysService, NoRoomForTheLabel) {
  LogCapture log;
  char state[3] = {'a', 'b', 'c'};
  int status = 0;
  EXPECT_EQ(sys_info(nullptr, state, sizeof state, &status), -3);
  EXPECT_TRUE(log.has("No buffer size for sys sp info: 3"));
  EXPECT_EQ(memcmp(state, "abc", 3), 0);
  EXPECT_EQ(status, 0);
}

TEST(SysService, UptimeNeedsThirtyBytesAfterTheSample) {
  struct Case {
    size_t size;
    int result;
    const char *log;
  };
  const std::vector<Case> cases = {
      {48, -3, "No buffer size for up_seconds info: 1d"},
      {49, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture log;
    std::vector<char> state(c.size, 'x');
    int status = 0;
    EXPECT_EQ(sys_info(nullptr, state.data(), state.size(), &status), c.result);
    const std::string text(state.data());
    if (c.result == 0) {
      EXPECT_TRUE(std::regex_match(text, std::regex("sp:[0-9a-f]{16},up_seconds:[0-9]+"))) << text;
      EXPECT_EQ(status, 3);
    } else {
      EXPECT_TRUE(std::regex_match(text, std::regex("sp:[0-9a-f]{16}"))) << text;
      EXPECT_TRUE(log.has(c.log)) << log.text();
      EXPECT_EQ(status, 0);
    }
  }
}

TEST(SysService, BuffersOfFourToNineteenBytesHoldOnlyTheLabel) {
  for (size_t size = 4; size <= 19; size++) {
    SCOPED_TRACE(size);
    LogCapture log;
    std::vector<char> state(size, 'x');
    int status = 0;
    EXPECT_EQ(sys_info(nullptr, state.data(), state.size(), &status), -3);
    EXPECT_STREQ(state.data(), "sp:");
    char expected[64];
    snprintf(expected, sizeof expected, "No buffer size for up_seconds info: %lx",
             static_cast<unsigned long>(size - 3));
    EXPECT_TRUE(log.has(expected)) << log.text();
  }
}

}  // namespace
