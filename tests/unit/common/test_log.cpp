// Tests of the rotating file logger and the clocks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "common_fixture.h"
#include "eventually.h"

namespace {

int mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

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
  EXPECT_EQ(mode_of(day_path()), 0600);
}

// A day file an earlier version left executable and readable by everyone is closed by
// the first line written to it; the umask has no say either way.
TEST_F(LogTest, DayFileIsPrivateWhateverItWasBefore) {
  ASSERT_TRUE(write_file(day_path(), "old\n"));
  ASSERT_EQ(chmod(day_path().c_str(), 0755), 0);
  mode_t saved = umask(0);
  tav_log_to_file("first");
  umask(saved);
  EXPECT_EQ(mode_of(day_path()), 0600);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"old", "first"}));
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

// A caller that logs a failure and then reports its errno reports its own error: no line,
// written, held or dropped, changes errno (the logger's file calls fail and succeed on
// their own account).
TEST_F(LogTest, ALineLeavesErrnoAsItWas) {
  const std::string missing = tmp_.file("gone/deeper/log/");
  for (const char *dir : {"", missing.c_str(), log_.dir().c_str()}) {
    snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", dir);
    for (tav_log_level_t level : {TAV_LOG_TRACE, TAV_LOG_WARNING, TAV_LOG_NOTICE}) {
      errno = EPIPE;
      tav_log_at(level, "a line into '%s'", dir);
      EXPECT_EQ(errno, EPIPE) << "'" << dir << "' at level " << level;
    }
    errno = ECONNRESET;
    tav_log_to_file("a trace line");
    EXPECT_EQ(errno, ECONNRESET) << "'" << dir << "'";
  }
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", log_.dir().c_str());
}

TEST_F(LogTest, CreatesAMissingLogDirectoryOneLevelDeep) {
  std::string dir = tmp_.file("log/");
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", dir.c_str());
  mode_t saved = umask(0);
  tav_log_to_file("first");
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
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
  const char *text;      // written before the argument, as part of the format
  const char *arg;       // written through "%s"
  bool format_newline;   // the format ends in a line feed of its own
  std::vector<std::string> lines;
};

class LogEscapeTest : public LogTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscapeTest, ControlBytesOfTheMessageAreEscaped) {
  const EscapeCase &c = GetParam();
  if (c.format_newline) {
    tav_log_to_file("%s%s\n", c.text, c.arg);
  } else {
    tav_log_to_file("%s%s", c.text, c.arg);
  }
  EXPECT_EQ(log_.messages(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"ForgedLine", "report path:", "a\n[2000-01-01 00:00:00] forged", false,
                   {"report path:a\\n[2000-01-01 00:00:00] forged"}},
        EscapeCase{"CarriageReturn", "", "a\rb", false, {"a\\rb"}},
        EscapeCase{"OtherControls", "", "\x01\x1f\t\x7f", false, {"\\x01\\x1f\\x09\\x7f"}},
        EscapeCase{"NewlineFromArgumentOnly", "", "x\n", false, {"x\\n"}},
        EscapeCase{"FormatNewlineAfterArgumentNewline", "", "x\n", true, {"x\\n", ""}},
        EscapeCase{"EightBitTextKept", "", "caf\xc3\xa9", false, {"caf\xc3\xa9"}},
        EscapeCase{"BackslashKept", "", "a\\nb", false, {"a\\nb"}}),
    [](const ::testing::TestParamInfo<EscapeCase> &p) { return std::string(p.param.name); });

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
    EXPECT_EQ(read_file(day_path() + ".scr.1"), "older overflow");  // kept, one step back
    EXPECT_EQ(day.find('o'), std::string::npos);
    EXPECT_NE(day.find("] new line\n"), std::string::npos);
  } else {
    EXPECT_EQ(read_file(day_path() + ".scr"), "older overflow");
    EXPECT_FALSE(path_exists(day_path() + ".scr.1"));
    EXPECT_EQ(day.compare(0, before.size(), before), 0);
    EXPECT_NE(day.find("] new line\n", before.size()), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRotationTest,
                         ::testing::Values(RotationCase{"BelowLimit", 1023, false},
                                           RotationCase{"ExactlyTheLimit", 1024, false},
                                           RotationCase{"OneByteMore", 1025, true}),
                         [](const ::testing::TestParamInfo<RotationCase> &p) {
                           return std::string(p.param.name);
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

// Lines logged fast enough to rotate twice within moments: the day file, its overflow
// file and the previous overflow file hold every line, oldest first, in private files.
// A third rotation lets the oldest overflow go.
TEST_F(LogTest, TwoRotationsKeepEveryLine) {
  g_log_file_size = 1;
  const std::string pad(100, 'p');
  int lines = 0;
  while (!path_exists(day_path() + ".scr.1") && lines < 1000) {
    tav_log_to_file("line %d %s", lines++, pad.c_str());
  }
  ASSERT_TRUE(path_exists(day_path() + ".scr.1"));
  std::vector<std::string> want;
  for (int i = 0; i < lines; ++i) want.push_back("line " + std::to_string(i) + " " + pad);
  EXPECT_EQ(log_.messages(), want);
  for (const char *suffix : {"", ".scr", ".scr.1"}) EXPECT_EQ(mode_of(day_path() + suffix), 0600) << suffix;

  std::string oldest = read_file(day_path() + ".scr.1");
  std::string previous = read_file(day_path() + ".scr");
  while (read_file(day_path() + ".scr") == previous) tav_log_to_file("more %s", pad.c_str());
  EXPECT_EQ(read_file(day_path() + ".scr.1"), previous);
  EXPECT_EQ(files(), (std::vector<std::string>{day_file_name(), day_file_name() + ".scr",
                                               day_file_name() + ".scr.1"}));
  EXPECT_NE(read_file(day_path() + ".scr.1"), oldest);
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
  std::vector<int> overflow_files;  // day offsets of existing overflow files (".scr" and ".scr.1")
  std::vector<std::string> kept;    // what is left after one line, besides today
};

class LogExpiryTest : public LogTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(LogExpiryTest, DeletesDaysAtOrBeforeTheCutOff) {
  const ExpiryCase &c = GetParam();
  g_num_logs = c.num_logs;
  for (int d : c.day_files) ASSERT_TRUE(write_file(log_.dir() + day_file_name(d), "x"));
  for (int d : c.overflow_files) {
    ASSERT_TRUE(write_file(log_.dir() + day_file_name(d) + ".scr", "x"));
    ASSERT_TRUE(write_file(log_.dir() + day_file_name(d) + ".scr.1", "x"));
  }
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
        ExpiryCase{"OneDay", 1, {-1, -2}, {-1, -2},
                   {day_file_name(-1) + ".scr", day_file_name(-1) + ".scr.1"}},
        // Unconfigured (and 0) mean three days: today and the two before.
        ExpiryCase{"Unconfigured", -1, {-1, -2, -3, -4}, {-3, -4},
                   {day_file_name(-1), day_file_name(-2), day_file_name(-3) + ".scr",
                    day_file_name(-3) + ".scr.1"}},
        ExpiryCase{"Zero", 0, {-2, -3}, {}, {day_file_name(-2)}},
        ExpiryCase{"SevenDays", 7, {-6, -7}, {}, {day_file_name(-6)}}),
    [](const ::testing::TestParamInfo<ExpiryCase> &p) { return std::string(p.param.name); });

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

// The logger keeps the day file open between lines and opens it again when the file at
// its name is no longer the one it has open: removed, or replaced by another file. It
// notices within about a second (or at once after a failed write); until then lines go
// to the file it has open. The probes below are logged until the logger has noticed.
class LogReopenTest : public LogTest {
 protected:
  // Logs numbered probe lines until one of them shows in the day file; false when none
  // did within the bound.
  bool probe_until_in_day_file() {
    return eventually(
        [this] {
          tav_log_to_file("probe %d", probes_++);
          return read_file(day_path()).find("] probe ") != std::string::npos;
        },
        std::chrono::seconds(10));
  }
  int probes_ = 0;
};

TEST_F(LogReopenTest, RemovedDayFileIsMadeAgain) {
  tav_log_to_file("before");
  ASSERT_EQ(unlink(day_path().c_str()), 0);
  ASSERT_TRUE(probe_until_in_day_file());
  tav_log_to_file("after");
  std::vector<std::string> lines = log_.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "before"), 0);
  EXPECT_EQ(mode_of(day_path()), 0600);
}

TEST_F(LogReopenTest, RemovedLogDirectoryIsMadeAgain) {
  tav_log_to_file("before");
  ASSERT_TRUE(remove_tree(log_.dir()));
  ASSERT_TRUE(probe_until_in_day_file());
  tav_log_to_file("after");
  EXPECT_EQ(log_.messages().back(), "after");
  EXPECT_EQ(mode_of(log_.dir()), 0700);
}

TEST_F(LogReopenTest, ReplacedDayFileIsAppendedTo) {
  tav_log_to_file("before");
  const std::string other = log_.dir() + "replacement";
  ASSERT_TRUE(write_file(other, "[2000-01-01 00:00:00] replacement\n"));
  ASSERT_EQ(rename(other.c_str(), day_path().c_str()), 0);
  ASSERT_TRUE(probe_until_in_day_file());
  tav_log_to_file("after");
  std::vector<std::string> lines = log_.messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "replacement");  // appended to, not truncated
  EXPECT_EQ(lines.back(), "after");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "before"), 0);
  EXPECT_EQ(mode_of(day_path()), 0600);
}

// Moved away by another program (a rotation of its own): the moved file keeps what it
// had, and after the reopen request the very next line starts the new day file.
TEST_F(LogReopenTest, ReopenRequestStartsTheNextLineInANewFile) {
  tav_log_to_file("before");
  ASSERT_EQ(rename(day_path().c_str(), (log_.dir() + "moved").c_str()), 0);
  tav_log_reopen();
  tav_log_to_file("after");
  EXPECT_EQ(read_file(log_.dir() + "moved").find("] before\n") != std::string::npos, true);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"after"});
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

// The wall clock in whole seconds as the logger reads it. time() reads a coarser clock
// that lags it by up to a tick, so just after a second begins it would still say the
// one before.
time_t precise_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(LocalTimestamp, FormatsUtcWithAnOffset) {
  char buf[26];
  for (int32_t offset : {0, -86400, -3 * 86400, 3600}) {
    time_t before = precise_now() + offset;
    ASSERT_EQ(get_local_timestamp(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", offset), 19);
    time_t after = precise_now() + offset;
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
  uint64_t before = static_cast<uint64_t>(precise_now());
  uint64_t now = current_time_ms();
  uint64_t after = static_cast<uint64_t>(precise_now());
  EXPECT_GE(now / 1000, before);
  EXPECT_LE(now / 1000, after);
}

// ---- kinds of line, standard error, held lines, the day's evidence file -------------------

// Standard error into a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string &path) : path_(path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const { return read_file(path_); }

 private:
  std::string path_;
  int saved_;
};

struct KindCase {
  const char *name;
  tav_log_level_t level;
  int32_t debug;
  bool in_day_file;
  bool in_evidence;
  std::string on_stderr;
};

class LogKindTest : public LogTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(LogKindTest, EachKindGoesWhereItBelongsWhateverTheDebugSetting) {
  const KindCase &c = GetParam();
  g_tav_debug = c.debug;
  StderrCapture err(tmp_.file("stderr"));
  tav_log_at(c.level, "a line %d", 7);
  EXPECT_EQ(log_.has("a line 7"), c.in_day_file);
  const std::vector<std::string> evidence = log_.evidence();
  EXPECT_EQ(std::find(evidence.begin(), evidence.end(), "a line 7") != evidence.end(), c.in_evidence);
  EXPECT_EQ(err.text(), c.on_stderr);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogKindTest,
    ::testing::Values(KindCase{"TraceWhileLoggingIsOn", TAV_LOG_TRACE, 1, true, false, ""},
                      KindCase{"TraceWhileLoggingIsOff", TAV_LOG_TRACE, 0, false, false, ""},
                      KindCase{"EvidenceWhileLoggingIsOff", TAV_LOG_NOTICE, 0, true, true, ""},
                      KindCase{"WarningWhileLoggingIsOff", TAV_LOG_WARNING, 0, true, true, "<4>a line 7\n"},
                      KindCase{"ErrorWhileLoggingIsOn", TAV_LOG_ERROR, 1, true, true, "<3>a line 7\n"}),
    [](const ::testing::TestParamInfo<KindCase> &p) { return std::string(p.param.name); });

TEST_F(LogTest, StandardErrorGetsOneEscapedLineWithoutTheFormatsNewline) {
  StderrCapture err(tmp_.file("stderr"));
  tav_log_at(TAV_LOG_WARNING, "bad value %s\n", "a\nb");
  EXPECT_EQ(err.text(), "<4>bad value a\\nb\n");
}

// The lines written before the log directory is known come first once it is, in their
// order; warnings reach standard error at once; the trace is kept only if logging is on.
TEST_F(LogTest, LinesBeforeTheLogDirectoryIsKnownAreHeldForIt) {
  g_data_log_dir[0] = '\0';
  StderrCapture err(tmp_.file("stderr"));
  tav_log_at(TAV_LOG_NOTICE, "banner");
  tav_log_at(TAV_LOG_WARNING, "bad setting");
  tav_log_to_file("trace before");
  EXPECT_EQ(err.text(), "<4>bad setting\n");
  EXPECT_EQ(files(), std::vector<std::string>{});
  g_tav_debug = 0;
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", log_.dir().c_str());
  tav_log_at(TAV_LOG_NOTICE, "known");
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"banner", "bad setting", "known"}));
  EXPECT_EQ(log_.evidence(), (std::vector<std::string>{"banner", "bad setting", "known"}));
}

TEST_F(LogTest, HeldLinesAreBoundedAndWhatDidNotFitIsCounted) {
  g_data_log_dir[0] = '\0';
  const int kMore = 10;
  for (int i = 0; i < TAV_LOG_HELD_LINES + kMore; ++i) tav_log_at(TAV_LOG_NOTICE, "early %d", i);
  snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", log_.dir().c_str());
  tav_log_at(TAV_LOG_NOTICE, "known");
  const std::vector<std::string> m = log_.messages();
  ASSERT_EQ(m.size(), static_cast<size_t>(TAV_LOG_HELD_LINES + 2));
  EXPECT_EQ(m.front(), "early 0");
  EXPECT_EQ(m[TAV_LOG_HELD_LINES - 1], "early " + std::to_string(TAV_LOG_HELD_LINES - 1));
  EXPECT_EQ(m[TAV_LOG_HELD_LINES],
            std::to_string(kMore) + " lines written before the log directory was known were left out");
  EXPECT_EQ(m.back(), "known");
}

// The day's first evidence stays when the day file has rotated past it, and the evidence
// file stops at its size.
TEST_F(LogTest, TheDaysFirstEvidenceIsOutOfTheRotationsReach) {
  g_log_file_size = 1;
  tav_log_at(TAV_LOG_NOTICE, "serving the agent");
  const std::string pad(200, 'p');
  for (int i = 0; i < 50; ++i) tav_log_to_file("trace %d %s", i, pad.c_str());
  EXPECT_FALSE(log_.has("serving the agent"));  // gone with the rotation
  for (int i = 0; i < 1000; ++i) tav_log_at(TAV_LOG_NOTICE, "evidence %d %s", i, pad.c_str());
  const std::vector<std::string> evidence = log_.evidence();
  ASSERT_FALSE(evidence.empty());
  EXPECT_EQ(evidence.front(), "serving the agent");
  EXPECT_EQ(std::count_if(evidence.begin(), evidence.end(),
                          [](const std::string &m) { return m.rfind("trace ", 0) == 0; }),
            0);
  struct stat st;
  ASSERT_EQ(stat((log_.dir() + "tav-log-" + utc_date() + ".first").c_str(), &st), 0);
  EXPECT_LE(st.st_size, TAV_LOG_FIRST_BYTES);
  EXPECT_GT(st.st_size, TAV_LOG_FIRST_BYTES - 300);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
