// Tests of the rotating file logger and the clocks.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "common_fixture.h"

namespace {

class LogTest : public CommonTest {
 protected:
  std::string day_path(int days_offset = 0) const { return log_.dir() + day_file_name(days_offset); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR *d = opendir(log_.dir().c_str())) {
      while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LogTest, WritesOneStampedLineToTheDayFile) {
  tav_log_to_file("hello %d %s", 7, "world");
  EXPECT_EQ(files(), std::vector<std::string>{day_file_name()});
  std::string text = read_file(day_path());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d{4}-\d{2}-\d{2}) \d{2}:\d{2}:\d{2}\] hello 7 world\n)")))
      << text;
  EXPECT_EQ(m[1].str(), utc_date());
  struct stat st;
  ASSERT_EQ(stat(day_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LogTest, DebugZeroTouchesNothing) {
  std::string dir = tmp_.file("log/");
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", dir.c_str());
  g_tav_debug = 0;
  tav_log_to_file("dropped");
  EXPECT_FALSE(path_exists(dir));
}

TEST_F(LogTest, UnknownLogDirectoryDropsTheLine) {
  g_data_log_dir[0] = '\0';
  tav_log_to_file("dropped");
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", log_.dir().c_str());
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LogTest, CreatesAMissingLogDirectoryOneLevelDeep) {
  std::string dir = tmp_.file("log/");
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", dir.c_str());
  tav_log_to_file("first");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(read_file(dir + day_file_name()).find("] first\n"), std::string::npos);

  std::string deep = tmp_.file("a/b/log/");
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", deep.c_str());
  tav_log_to_file("lost");
  EXPECT_FALSE(path_exists(tmp_.file("a")));
}

TEST_F(LogTest, FinalNewlineOfTheFormatGivesAnEmptyLine) {
  tav_log_to_file("ASSERT FAILURE:\n");
  tav_log_to_file("next");
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"ASSERT FAILURE:", "", "next"}));
  EXPECT_TRUE(log_.has("ASSERT FAILURE:\n"));
}

TEST_F(LogTest, LongMessageKeeps1023Bytes) {
  std::string big(2000, 'x');
  tav_log_to_file("%s", big.c_str());
  EXPECT_EQ(log_.messages(), std::vector<std::string>{std::string(1023, 'x')});
}

struct EscapeCase {
  const char *name;
  const char *format;
  const char *arg;
  std::vector<std::string> lines;
};

class LogEscapeTest : public LogTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscapeTest, ControlBytesOfTheMessageAreEscaped) {
  const EscapeCase &c = GetParam();
  tav_log_to_file(c.format, c.arg);
  EXPECT_EQ(log_.messages(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"ForgedLine", "report path:%s", "a\n[2000-01-01 00:00:00] forged",
                   {"report path:a\\n[2000-01-01 00:00:00] forged"}},
        EscapeCase{"CarriageReturn", "%s", "a\rb", {"a\\rb"}},
        EscapeCase{"OtherControls", "%s", "\x01\x1f\t\x7f", {"\\x01\\x1f\\x09\\x7f"}},
        EscapeCase{"NewlineFromArgumentOnly", "%s", "x\n", {"x\\n"}},
        EscapeCase{"FormatNewlineAfterArgumentNewline", "%s\n", "x\n", {"x\\n", ""}},
        EscapeCase{"EightBitTextKept", "%s", "caf\xc3\xa9", {"caf\xc3\xa9"}},
        EscapeCase{"BackslashKept", "%s", "a\\nb", {"a\\nb"}}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

TEST(LogEscapeText, NeverWritesHalfAnEscape) {
  char out[6];
  EXPECT_EQ(tav_escape_log_text("ab\x01", 3, false, out, sizeof out), 2u);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(tav_escape_log_text("\x01", 1, false, out, sizeof out), 4u);
  EXPECT_STREQ(out, "\\x01");
  EXPECT_EQ(tav_escape_log_text("a\n", 2, true, out, sizeof out), 2u);
  EXPECT_STREQ(out, "a\n");
}

struct RotationCase {
  const char *name;
  size_t existing;  // bytes already in the day file, with a limit of 1 KiB
  bool rotated;
};

class LogRotationTest : public LogTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotationTest, DayFileMovesToOverflowOnlyPastTheLimit) {
  const RotationCase &c = GetParam();
  g_log_file_size = 1;
  std::string before(c.existing, 'o');
  ASSERT_TRUE(write_file(day_path(), before));
  ASSERT_TRUE(write_file(day_path() + ".scr", "older overflow"));
  tav_log_to_file("new line");
  std::string day = read_file(day_path());
  if (c.rotated) {
    EXPECT_EQ(read_file(day_path() + ".scr"), before);
    EXPECT_EQ(day.find('o'), std::string::npos);
    EXPECT_NE(day.find("] new line\n"), std::string::npos);
  } else {
    EXPECT_EQ(read_file(day_path() + ".scr"), "older overflow");
    EXPECT_EQ(day.compare(0, before.size(), before), 0);
    EXPECT_NE(day.find("] new line\n", before.size()), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRotationTest,
                         ::testing::Values(RotationCase{"BelowLimit", 1023, false},
                                           RotationCase{"ExactlyTheLimit", 1024, false},
                                           RotationCase{"OneByteMore", 1025, true}),
                         [](const ::testing::TestParamInfo<RotationCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(LogTest, GrowingPastTheLimitRotatesBeforeTheNextLine) {
  g_log_file_size = 1;
  ASSERT_TRUE(write_file(day_path(), std::string(1024, 'o')));
  tav_log_to_file("crosses the limit");
  EXPECT_FALSE(path_exists(day_path() + ".scr"));
  tav_log_to_file("after rotation");
  EXPECT_NE(read_file(day_path() + ".scr").find("] crosses the limit\n"), std::string::npos);
  EXPECT_EQ(log_.messages().back(), "after rotation");
  EXPECT_EQ(read_file(day_path()).find("crosses"), std::string::npos);
}

TEST_F(LogTest, DefaultLimitIsTenMebibytes) {
  ASSERT_TRUE(write_file(day_path(), ""));
  ASSERT_EQ(truncate(day_path().c_str(), 10485760), 0);
  tav_log_to_file("kept");
  EXPECT_FALSE(path_exists(day_path() + ".scr"));
  ASSERT_EQ(truncate(day_path().c_str(), 10485761), 0);
  tav_log_to_file("rotated");
  EXPECT_TRUE(path_exists(day_path() + ".scr"));
}

struct ExpiryCase {
  const char *name;
  int32_t num_logs;
  std::vector<int> day_files;       // day offsets of existing day files
  std::vector<int> overflow_files;  // day offsets of existing overflow files
  std::vector<std::string> kept;    // what is left after one line, besides today
};

class LogExpiryTest : public LogTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(LogExpiryTest, DeletesDaysAtOrBeforeTheCutOff) {
  const ExpiryCase &c = GetParam();
  g_num_logs = c.num_logs;
  for (int d : c.day_files) ASSERT_TRUE(write_file(log_.dir() + day_file_name(d), "x"));
  for (int d : c.overflow_files) ASSERT_TRUE(write_file(log_.dir() + day_file_name(d) + ".scr", "x"));
  tav_log_to_file("today");
  std::vector<std::string> expected = c.kept;
  expected.push_back(day_file_name());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogExpiryTest,
    ::testing::Values(
        // One day kept: yesterday's day file goes, its overflow file lasts a day longer.
        ExpiryCase{"OneDay", 1, {-1, -2}, {-1, -2}, {day_file_name(-1) + ".scr"}},
        // Unconfigured (and 0) mean three days: today and the two before.
        ExpiryCase{"Unconfigured", -1, {-1, -2, -3, -4}, {-3},
                   {day_file_name(-1), day_file_name(-2), day_file_name(-3) + ".scr"}},
        ExpiryCase{"Zero", 0, {-2, -3}, {}, {day_file_name(-2)}},
        ExpiryCase{"SevenDays", 7, {-6, -7}, {}, {day_file_name(-6)}}),
    [](const ::testing::TestParamInfo<ExpiryCase> &info) { return std::string(info.param.name); });

TEST_F(LogTest, ForeignFilesNamedLikeLogsFollowTheSameCutOff) {
  g_num_logs = 1;
  for (const char *name : {"old-tav-log-notes", "a-tav-log-", "zz-tav-log-notes", "unrelated.txt"}) {
    ASSERT_TRUE(write_file(log_.dir() + name, "x"));
  }
  tav_log_to_file("today");
  EXPECT_EQ(files(), (std::vector<std::string>{day_file_name(), "unrelated.txt", "zz-tav-log-notes"}));
}

TEST_F(LogTest, HugeRetentionWindowIsClampedAndKeepsFiles) {
  g_num_logs = INT32_MAX;
  ASSERT_TRUE(write_file(log_.dir() + day_file_name(-400), "x"));
  tav_log_to_file("today");
  EXPECT_TRUE(path_exists(log_.dir() + day_file_name(-400)));
}

TEST(LogFileFilter, SelectsNothingOutsideAnExpiryScan) {
  struct dirent entry = {};
  snprintf(entry.d_name, sizeof entry.d_name, "%s", "a-tav-log-");
  EXPECT_EQ(log_file_filter(&entry), 0);
  EXPECT_EQ(log_file_filter(nullptr), 0);
}

TEST_F(LogTest, ConcurrentThreadsWriteWholeLinesOnly) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string pad(600, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) tav_log_to_file("thread %d line %d %s", t, i, pad.c_str());
    });
  }
  for (std::thread &th : threads) th.join();

  std::string text = log_.text();
  std::set<std::pair<int, int>> seen;
  size_t start = 0, count = 0;
  const std::regex line_re("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] thread (\\d) line (\\d+) " + pad);
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = text.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "broken line " << count << ": " << line.substr(0, 80);
    seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LocalTimestamp, FormatsUtcWithAnOffset) {
  char buf[26];
  for (int32_t offset : {0, -86400, -3 * 86400, 3600}) {
    time_t before = time(nullptr) + offset;
    ASSERT_EQ(get_local_timestamp(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", offset), 19);
    time_t after = time(nullptr) + offset;
    std::set<std::string> allowed;
    for (time_t t = before; t <= after; ++t) {
      struct tm tm;
      char want[26];
      gmtime_r(&t, &tm);
      strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
      allowed.insert(want);
    }
    EXPECT_EQ(allowed.count(buf), 1u) << buf << " offset " << offset;
  }
}

TEST(LocalTimestamp, FailsWhenTheTextDoesNotFit) {
  char buf[26];
  EXPECT_EQ(get_local_timestamp(buf, 10, "%Y-%m-%d %H:%M:%S", 0), -1);
  EXPECT_EQ(get_local_timestamp(buf, 0, "%Y", 0), -1);
  EXPECT_EQ(get_local_timestamp(nullptr, 26, "%Y", 0), -1);
  EXPECT_EQ(get_local_timestamp(buf, sizeof buf, "", 0), -1);
}

TEST(CurrentTimeMs, TruncatesMicroseconds) {
  EXPECT_EQ(tav_ms_from_timeval(12, 345678), 12345u);
  EXPECT_EQ(tav_ms_from_timeval(0, 999), 0u);
  EXPECT_EQ(tav_ms_from_timeval(1700000000, 999999), 1700000000999u);
  uint64_t before = static_cast<uint64_t>(time(nullptr));
  uint64_t now = current_time_ms();
  uint64_t after = static_cast<uint64_t>(time(nullptr));
  EXPECT_GE(now / 1000, before);
  EXPECT_LE(now / 1000, after);
}

}  // namespace
