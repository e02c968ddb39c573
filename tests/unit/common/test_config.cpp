// Tests of the configuration file, the settings it fills and the value locator.
#include <ini.h>
#include <stdio.h>
#include <sys/stat.h>

#include <thread>

#include "common_fixture.h"
#include "tav_digests.h"
#include "tav_sign.h"

namespace {

class ConfigTest : public CommonTest {
 protected:
  std::string path() { return tmp_.file("configure.ini"); }
  void write_config(const std::string &text) { ASSERT_TRUE(write_file(path(), text)); }
  int read() { return tav_settings_read(path().c_str(), &s_); }
  // The problems as "<line>: <text>", in the order found.
  std::vector<std::string> problems() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < s_.problem_count && i < TAV_CONFIG_PROBLEMS_MAX; ++i)
      out.push_back(std::to_string(s_.problems[i].line) + ": " + s_.problems[i].text);
    return out;
  }
  tav_settings_t s_;
};

TEST_F(ConfigTest, MissingFileGivesTheBuiltInValuesWithLoggingOn) {
  EXPECT_EQ(read(), -1);
  EXPECT_FALSE(s_.config_read);
  EXPECT_EQ(s_.tav_debug, -1);
  EXPECT_EQ(s_.num_logs, -1);
  EXPECT_EQ(s_.log_file_size, -1);
  EXPECT_STREQ(s_.data_dir, "/data/tav/");
  EXPECT_STREQ(s_.managed_version, "0.0.0");
  EXPECT_STREQ(s_.managed_id, "0");
  EXPECT_STREQ(s_.scanner_custom_path, "");
  EXPECT_STREQ(s_.sagent_path, "/system/bin/sagent");
  EXPECT_EQ(s_.sagent_uid, TAV_SAGENT_DEFAULT_UID);  // root: no file opens the agent to all
  EXPECT_EQ(s_.max_connections, 32);
  EXPECT_EQ(problems(), std::vector<std::string>{
                            "0: cannot be read (No such file or directory); every setting is its built-in value"});
  EXPECT_EQ(log_.text(), "");  // reading logs nothing
}

TEST_F(ConfigTest, FileWithoutDebugKeySwitchesLoggingOff) {
  write_config("[system]\nTAV_PROFILE = android\n");
  EXPECT_EQ(read(), 0);
  EXPECT_TRUE(s_.config_read);
  EXPECT_EQ(s_.tav_debug, 0);
  EXPECT_EQ(s_.num_logs, 3);
  EXPECT_EQ(s_.log_file_size, 10240);
  EXPECT_STREQ(s_.data_dir, "/data/tav/");
  EXPECT_EQ(s_.problem_count, 0u);
}

TEST_F(ConfigTest, EveryKeyReachesItsSetting) {
  write_config(
      "; a comment\n"
      "# another\n"
      "[system]\n"
      "TAV_DATA = /var/lib/tav\n"
      "TAV_DEBUG = 1 ; inline comment\n"
      "NUM_LOGS: 5\n"
      "LOG_FILE_SIZE=64\n"
      "SAGENT_PATH = /usr/bin/agent\n"
      "SAGENT_UID = 1000\n"
      "MAX_CONNECTIONS = 8\n"
      "[attestation]\n"
      "PROTECTED_PATH = /vendor\n"
      "STEP_BUDGET_MS = 10\n"
      "DIGESTS = sha1,sha256\n"
      "SIGN = ed25519\n"
      "[device]\n"
      "MANAGED_VERSION = version://string:2.1.0\n"
      "MANAGED_ID = managedid://string:fleet-42\n"
      "[debug]\n"
      "TEST_ENVIRONMENT = lab\n");
  EXPECT_EQ(read(), 0) << ::testing::PrintToString(problems());
  EXPECT_STREQ(s_.data_dir, "/var/lib/tav/");
  EXPECT_EQ(s_.tav_debug, 1);
  EXPECT_EQ(s_.num_logs, 5);
  EXPECT_EQ(s_.log_file_size, 64);
  EXPECT_STREQ(s_.sagent_path, "/usr/bin/agent");
  EXPECT_EQ(s_.sagent_uid, 1000);
  EXPECT_EQ(s_.max_connections, 8);
  EXPECT_STREQ(s_.scanner_custom_path, "/vendor");
  EXPECT_EQ(s_.step_budget_ms, 10);
  EXPECT_EQ(s_.digests, TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256);
  EXPECT_EQ(s_.sign, TAV_SIGN_ED25519);
  EXPECT_STREQ(s_.managed_version, "2.1.0");
  EXPECT_STREQ(s_.managed_id, "fleet-42");
}

// Every mistake an administrator makes in a file that is otherwise read is named with its
// line, and the setting keeps its built-in value (or, for numbers, what atoi makes of it).
TEST_F(ConfigTest, ProblemsAreNamedWithTheirLines) {
  write_config(
      "[system]\n"
      "TAV_DEBUG = yes\n"
      "NUM_LOGS = 7days\n"
      "SAGENT_UID = root\n"
      "STEP_BUDGET = 10\n"
      "[attestation]\n"
      "DIGEST = sha1,sha256\n"
      "STEP_BUDGET_MS = 500\n"
      "DIGESTS = sha256\n"
      "MAX_CONNECTIONS = 8\n"
      "SIGN = rsa\n"
      "[device]\n"
      "MANAGED_VERSION = version://textfile:" + tmp_.file("missing.txt") + ":[0-9.]+\n"
      "MANAGED_ID = fleet-42\n"
      "[extra]\n"
      "A = b\n");
  EXPECT_EQ(read(), -1);
  EXPECT_TRUE(s_.config_read);  // a file with such problems is read all the same
  const std::vector<std::string> want = {
      "5: unknown key STEP_BUDGET in [system]; it is ignored",
      "7: unknown key DIGEST in [attestation]; it is ignored",
      "10: MAX_CONNECTIONS belongs in [system], not in [attestation]; it is ignored",
      "16: unknown key A in [extra]; it is ignored",
      "2: TAV_DEBUG yes is not a whole number; 0 is used",
      "3: NUM_LOGS 7days is not a whole number; 7 is used",
      "13: MANAGED_VERSION version://textfile:" + tmp_.file("missing.txt") +
          ":[0-9.]+ names a file that cannot be read; 0.0.0 is used",
      "14: MANAGED_ID fleet-42 is not a value locator; 0 is used",
      "4: SAGENT_UID root is not a user id; uid 0 is served",
      "8: STEP_BUDGET_MS 500 is not a number of milliseconds from 0 to 100; 0 is used",
      "9: DIGESTS sha256 is not sha1 or sha1,sha256; sha1 is used",
      "11: SIGN rsa is not none or ed25519; reports are not signed",
  };
  EXPECT_EQ(problems(), want);
  EXPECT_EQ(s_.tav_debug, 0);
  EXPECT_EQ(s_.num_logs, 7);
  EXPECT_EQ(s_.sagent_uid, 0);
  EXPECT_EQ(s_.step_budget_ms, 0);
  EXPECT_EQ(s_.digests, TAV_DIGESTS_SHA1);
  EXPECT_EQ(s_.sign, TAV_SIGN_NONE);
  EXPECT_EQ(s_.max_connections, 32);
  EXPECT_STREQ(s_.managed_version, "0.0.0");
  EXPECT_STREQ(s_.managed_id, "0");
}

// STEP_BUDGET_MS takes whole milliseconds from 0 to 100; anything else is a problem and 0.
TEST_F(ConfigTest, StepBudgetRangeAndBadValues) {
  struct Case {
    const char *text;
    int32_t budget;
    bool ok;
  };
  for (const Case c : {Case{"0", 0, true}, Case{"10", 10, true}, Case{"100", 100, true}, Case{"", 0, true},
                       Case{"101", 0, false}, Case{"-5", 0, false}, Case{"10ms", 0, false},
                       Case{"99999999999999999999", 0, false}}) {
    write_config(std::string("[attestation]\nSTEP_BUDGET_MS = ") + c.text + "\n");
    EXPECT_EQ(read(), c.ok ? 0 : -1) << c.text;
    EXPECT_EQ(s_.step_budget_ms, c.budget) << c.text;
  }
}

TEST_F(ConfigTest, ProblemsBeyondTheKeptOnesAreCounted) {
  std::string text = "[system]\n";
  for (int i = 0; i < TAV_CONFIG_PROBLEMS_MAX + 5; ++i) text += "K" + std::to_string(i) + " = 1\n";
  write_config(text);
  EXPECT_EQ(read(), -1);
  EXPECT_EQ(s_.problem_count, static_cast<size_t>(TAV_CONFIG_PROBLEMS_MAX + 5));
  EXPECT_EQ(problems().back(), std::to_string(TAV_CONFIG_PROBLEMS_MAX + 1) + ": unknown key K" +
                                   std::to_string(TAV_CONFIG_PROBLEMS_MAX - 1) + " in [system]; it is ignored");
}

// A line the reader cannot parse makes the whole file count as unread: the built-in values
// then hold, logging on included, and the line is named.
struct BadLineCase {
  const char *name;
  std::string file;
  std::string problem;
};

class BadLineTest : public ConfigTest, public ::testing::WithParamInterface<BadLineCase> {};

TEST_P(BadLineTest, TheWholeFileCountsAsUnread) {
  write_config(GetParam().file);
  EXPECT_EQ(read(), -1);
  EXPECT_FALSE(s_.config_read);
  EXPECT_EQ(s_.tav_debug, -1);
  EXPECT_STREQ(s_.data_dir, "/data/tav/");
  EXPECT_EQ(problems(), std::vector<std::string>{GetParam().problem});
}

const std::string kIgnored = "; the whole file is ignored and every setting is its built-in value";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadLineTest,
    ::testing::Values(
        BadLineCase{"NoEqualsSign", "[system]\nTAV_DATA = /var/lib/tav\nthis line is bad\nTAV_DEBUG = 0\n",
                    "3: the line is no section, comment or key = value pair" + kIgnored},
        BadLineCase{"SectionWithoutClosingBracket", "; tavd\n[system\n",
                    "2: the line is no section, comment or key = value pair" + kIgnored},
        BadLineCase{"OnlyTheFirstBadLineIsNamed", "[system]\nbad\nworse\n",
                    "2: the line is no section, comment or key = value pair" + kIgnored},
        // The reader's line buffer holds 199 characters; a longer line is a bad line,
        // named by the file's line, not by the reader's count of the pieces it took.
        BadLineCase{"LongerThanTheReaderTakes",
                    "[system]\nTAV_PROFILE = " + std::string(450, 'p') + "\nTAV_DEBUG = 1\n",
                    "2: the line is longer than the reader takes" + kIgnored}),
    [](const ::testing::TestParamInfo<BadLineCase> &p) { return std::string(p.param.name); });

TEST_F(ConfigTest, LineJustWithinTheReadersLength) {
  std::string value(180, 'p');
  write_config("[system]\nTAV_PROFILE = " + value + "\n");
  EXPECT_EQ(read(), 0);
}

struct FileCase {
  const char *name;
  const char *file;
  int32_t tav_debug;
  const char *managed_id;
  const char *sagent_path;
  size_t problems;
};

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class ConfigFileTest : public ConfigTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ConfigFileTest, ReaderRules) {
  const FileCase &c = GetParam();
  write_config(c.file);
  read();
  EXPECT_TRUE(s_.config_read);
  EXPECT_EQ(s_.tav_debug, c.tav_debug);
  EXPECT_STREQ(s_.managed_id, c.managed_id);
  EXPECT_STREQ(s_.sagent_path, c.sagent_path);
  EXPECT_EQ(s_.problem_count, c.problems) << ::testing::PrintToString(problems());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileTest,
    ::testing::Values(
        FileCase{"KeyTwiceKeepsTheLast", "[system]\nTAV_DEBUG=1\nTAV_DEBUG=2\n", 2, "0", "/system/bin/sagent", 0},
        FileCase{"ContinuationLineWins", "[system]\nTAV_DEBUG=1\n  3\n", 3, "0", "/system/bin/sagent", 0},
        FileCase{"KeysAreCaseSensitive", "[device]\nmanaged_id=managedid://string:x\n", 0, "0",
                 "/system/bin/sagent", 1},
        FileCase{"KeyOnlyInItsSection", "[system]\nMANAGED_ID=managedid://string:x\n", 0, "0",
                 "/system/bin/sagent", 1},
        FileCase{"SectionNamesAreExact", "[ system ]\nTAV_DEBUG=1\n", 0, "0", "/system/bin/sagent", 1},
        FileCase{"ByteOrderMarkSkipped", "\xef\xbb\xbf[system]\nTAV_DEBUG=4\n", 4, "0", "/system/bin/sagent", 0},
        FileCase{"IdsAreNotTrimmed", "[device]\nMANAGED_ID=managedid://string: abc\n", 0, " abc",
                 "/system/bin/sagent", 0},
        FileCase{"EmptyIdGivesZero", "[device]\nMANAGED_ID=\n", 0, "0", "/system/bin/sagent", 0},
        FileCase{"EmptyAgentPathGivesTheDefault", "[system]\nSAGENT_PATH=\n", 0, "0", "/system/bin/sagent", 0}),
    [](const ::testing::TestParamInfo<FileCase> &p) { return std::string(p.param.name); });

// The agent's uid: decimal digits naming a user, "any", else root with a problem named.
struct UidCase {
  const char *name;
  const char *file;
  // Wider than 32 bits, so that -1 for any uid stays apart from the largest user id, 4294967294.
  int64_t uid;
  // True when a value is given but names no user; a missing or empty value passes without a line.
  bool complaint;
};

class AgentUidTest : public ConfigTest, public ::testing::WithParamInterface<UidCase> {};

TEST_P(AgentUidTest, SetsTheUidOrAcceptsAny) {
  const UidCase &c = GetParam();
  write_config(c.file);
  EXPECT_EQ(read(), c.complaint ? -1 : 0);
  EXPECT_EQ(s_.sagent_uid, c.uid);
  EXPECT_EQ(s_.problem_count > 0 && strstr(s_.problems[0].text, "is not a user id; uid 0 is served"), c.complaint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentUidTest,
    ::testing::Values(UidCase{"NotGivenMeansRoot", "[system]\nTAV_DEBUG=1\n", 0, false},
                      UidCase{"EmptyMeansRoot", "[system]\nSAGENT_UID=\n", 0, false},
                      UidCase{"AnyMeansAny", "[system]\nSAGENT_UID=any\n", -1, false},
                      UidCase{"Root", "[system]\nSAGENT_UID=0\n", 0, false},
                      UidCase{"LargestUid", "[system]\nSAGENT_UID=4294967294\n", 4294967294LL, false},
                      UidCase{"NoUser", "[system]\nSAGENT_UID=4294967295\n", 0, true},
                      UidCase{"Negative", "[system]\nSAGENT_UID=-1\n", 0, true},
                      UidCase{"Name", "[system]\nSAGENT_UID=root\n", 0, true},
                      UidCase{"AnyInCapitals", "[system]\nSAGENT_UID=ANY\n", 0, true},
                      UidCase{"TrailingText", "[system]\nSAGENT_UID=0x\n", 0, true}),
    [](const ::testing::TestParamInfo<UidCase> &p) { return std::string(p.param.name); });

struct NumberCase {
  const char *text;
  int32_t value;
};

class DecimalTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalTest, ConvertsLikeAtoi) { EXPECT_EQ(tav_parse_decimal(GetParam().text), GetParam().value); }

// Reading stops at the first character that is no digit, so "7days" gives 7 and "yes" gives 0.
// 99999999999 is beyond 32 bits and is held at INT32_MAX instead of wrapping. Null gives 0 like an
// empty text, where atoi itself would be undefined.
INSTANTIATE_TEST_SUITE_P(Cases, DecimalTest,
                         ::testing::Values(NumberCase{"7days", 7}, NumberCase{"yes", 0}, NumberCase{"", 0},
                                           NumberCase{"  -5", -5}, NumberCase{"+12", 12},
                                           NumberCase{"99999999999", INT32_MAX},
                                           NumberCase{"-99999999999", INT32_MIN}, NumberCase{nullptr, 0}));

TEST_F(ConfigTest, VersionIsTrimmed) {
  write_config("[device]\nMANAGED_VERSION = version://string: 2.1.0\n");
  EXPECT_EQ(read(), 0);
  EXPECT_STREQ(s_.managed_version, "2.1.0");
}

TEST_F(ConfigTest, VersionFromATextFile) {
  std::string file = tmp_.file("build.prop");
  ASSERT_TRUE(write_file(file, "name=x\nbuild 4.5.6\n"));
  write_config("[device]\nMANAGED_VERSION = version://textfile:" + file + ":[0-9]+\\.[0-9]+\\.[0-9]+\n");
  EXPECT_EQ(read(), 0);
  EXPECT_STREQ(s_.managed_version, "4.5.6");
}

// --check-config's text: every setting in the file's own form, then the problems by line.
TEST_F(ConfigTest, PrintShowsTheSettingsAndTheProblems) {
  write_config("[attestation]\nDIGESTS = sha1,sha256\nSTEP = 1\n");
  read();
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  tav_settings_print(&s_, out);
  fclose(out);
  const std::string printed(text, size);
  free(text);
  EXPECT_NE(printed.find("\n[attestation]\nPROTECTED_PATH = \nSTEP_BUDGET_MS = 0\nDIGESTS = sha1,sha256\nSIGN = none\n"),
            std::string::npos) << printed;
  EXPECT_NE(printed.find("TAV_DEBUG = 0\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("MANAGED_ID = 0\n"), std::string::npos) << printed;
  const std::string last = path() + ":3: unknown key STEP in [attestation]; it is ignored\n";
  EXPECT_EQ(printed.substr(printed.size() - last.size()), last) << printed;
}

// Once the log is open: each problem a warning with its line, then the settings in force.
TEST_F(ConfigTest, LogNamesTheProblemsThenTheSettingsInForce) {
  write_config("[system]\nTAV_DATA = /var/lib/tav\nSTEP_BUDGET = 10\n");
  read();
  tav_settings_log(&s_);
  EXPECT_TRUE(log_.has("configuration " + path() + ":3: unknown key STEP_BUDGET in [system]; it is ignored"))
      << log_.text();
  EXPECT_TRUE(log_.has("settings from " + path() +
                       ": TAV_DATA=/var/lib/tav/ TAV_DEBUG=0 NUM_LOGS=3 LOG_FILE_SIZE=10240 "
                       "SAGENT_PATH=/system/bin/sagent SAGENT_UID=0 MAX_CONNECTIONS=32 PROTECTED_PATH= "
                       "STEP_BUDGET_MS=0 DIGESTS=sha1 SIGN=none MANAGED_VERSION=0.0.0 MANAGED_ID=0"))
      << log_.text();
}

// The data directory and the logger's settings are the process's; the connector and the
// session read the record itself.
TEST_F(ConfigTest, ApplyMakesTheDataDirectoryAndTheLoggerThoseOfTheProcess) {
  write_config("[system]\nTAV_DATA = /var/lib/tav\nTAV_DEBUG = 2\nSAGENT_PATH = /usr/bin/agent\n"
               "[attestation]\nSTEP_BUDGET_MS = 5\nDIGESTS = sha1,sha256\n[device]\n"
               "MANAGED_VERSION = version://string:2.1.0\nMANAGED_ID = managedid://string:a\n");
  static tav_settings_t applied;
  ASSERT_EQ(tav_settings_read(path().c_str(), &applied), 0);
  tav_settings_apply(&applied);
  EXPECT_STREQ(g_tav_data, "/var/lib/tav/");
  EXPECT_EQ(g_tav_debug, 2);
}

#ifdef TAV_SAMPLE_CONFIG
TEST_F(ConfigTest, InstalledSampleHoldsEveryKeyWithItsDefault) {
  write_config(read_file(TAV_SAMPLE_CONFIG));
  EXPECT_EQ(read(), 0) << ::testing::PrintToString(problems());
  tav_config_t config = k_tav_config_defaults;
  ASSERT_EQ(ini_parse(TAV_SAMPLE_CONFIG, tav_config_handler, &config), 0);
  for (size_t i = 0; i < k_tav_config_key_count; ++i) {
    const tav_config_key_t &key = k_tav_config_keys[i];
    EXPECT_NE(config.*key.field, k_tav_config_defaults.*key.field) << key.name << " missing";
    EXPECT_STREQ(config.*key.field, k_tav_config_defaults.*key.field) << key.name;
    if (config.*key.field != k_tav_config_defaults.*key.field) free(const_cast<char *>(config.*key.field));
  }
}
#endif

// The locator, with a text file in the test's directory.
struct LocatorCase {
  const char *name;
  // These are std::string because some cases build long texts and one file holds a NUL byte, which
  // a plain char pointer would end at.
  std::string field;  // "@" stands for the text file's path
  std::string file;   // content of the text file
  std::string value;
};

class LocatorTest : public ::testing::TestWithParam<LocatorCase> {
 protected:
  TempDir tmp_{"tav-locator"};
};

TEST_P(LocatorTest, ResolvesOrFallsBackToTheDefault) {
  const LocatorCase &c = GetParam();
  std::string path = tmp_.file("build.txt");
  ASSERT_TRUE(write_file(path, c.file));
  std::string field = c.field;
  // One "@" is replaced per round until none is left, which relies on a temporary path without an
  // "@".
  for (size_t at = field.find('@'); at != std::string::npos; at = field.find('@')) field.replace(at, 1, path);
  char out[TAV_LOCATOR_VALUE_SIZE];
  // The filling makes a result without its terminating NUL visible as trailing z's.
  memset(out, 'z', sizeof out);
  tav_resolve_locator(field.c_str(), "version://", "0.0.0", out, sizeof out);
  EXPECT_EQ(std::string(out), c.value);
}

// The expression must not hold a colon, since a colon separates the tokens of a locator.
const std::string kVersionRe = "[0-9]+\\.[0-9]+\\.[0-9]+";

// Behind the scheme the text is split at colons and empty tokens are dropped, so
// "::string::2.1.0::" counts as string and 2.1.0. Two tokens suit string and three suit textfile;
// another count gives the default. A match of no length, as x* finds at the start of "abc", counts
// as no match. The last case passes the length 8 so that the bytes behind the NUL get into the
// file; the version stands there and is not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocatorTest,
    ::testing::Values(
        LocatorCase{"Literal", "version://string:2.1.0", "", "2.1.0"},
        LocatorCase{"LiteralKeepsBlanks", "version://string: 2.1.0", "", " 2.1.0"},
        LocatorCase{"RunsOfColonsCountAsOne", "version://::string::2.1.0::", "", "2.1.0"},
        LocatorCase{"LiteralCutTo255", "version://string:" + std::string(300, 'v'), "", std::string(255, 'v')},
        LocatorCase{"NoScheme", "2.1.0", "", "0.0.0"},
        LocatorCase{"WrongScheme", "managedid://string:2.1.0", "", "0.0.0"},
        LocatorCase{"SchemeAlone", "version://", "", "0.0.0"},
        LocatorCase{"OneToken", "version://string", "", "0.0.0"},
        LocatorCase{"ThreeTokensNotTextfile", "version://string:1:2", "", "0.0.0"},
        LocatorCase{"FourTokens", "version://textfile:@:x:y", "x", "0.0.0"},
        LocatorCase{"TextfileFirstMatch", "version://textfile:@:" + kVersionRe, "build 4.5.6\nnext 7.8.9\n", "4.5.6"},
        LocatorCase{"TextfileMatchCutTo255", "version://textfile:@:v+", std::string(300, 'v'), std::string(255, 'v')},
        LocatorCase{"TextfileNoMatch", "version://textfile:@:" + kVersionRe, "no version here", "0.0.0"},
        LocatorCase{"TextfileEmptyMatch", "version://textfile:@:x*", "abc", "0.0.0"},
        LocatorCase{"TextfileBadExpression", "version://textfile:@:(", "(((", "0.0.0"},
        LocatorCase{"TextfileMissing", "version://textfile:/nonexistent/build.txt:x", "", "0.0.0"},
        LocatorCase{"TextfileDirectory", "version://textfile:/:x", "", "0.0.0"},
        LocatorCase{"TextfileEightBitExpression", "version://textfile:@:caf\xc3\xa9", "caf\xc3\xa9", "0.0.0"},
        LocatorCase{"DotNeverMatchesNewline", "version://textfile:@:a.b", "a\nb", "0.0.0"},
        LocatorCase{"AnchorsMatchAtLines", "version://textfile:@:^b+$", "a\nbb\nc", "bb"},
        LocatorCase{"TextEndsAtANulByte", "version://textfile:@:" + kVersionRe, std::string("x\0 1.2.3", 8), "0.0.0"}),
    [](const ::testing::TestParamInfo<LocatorCase> &p) { return std::string(p.param.name); });

// Four bytes hold three characters and the NUL, so 2.1.0 is cut to 2.1.
TEST(Locator, SmallOutputBufferIsRespected) {
  char out[4];
  tav_resolve_locator("version://string:2.1.0", "version://", "0.0.0", out, sizeof out);
  EXPECT_STREQ(out, "2.1");
}

struct TrimCase {
  const char *text;
  const char *trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesTheSetFromBothEnds) {
  std::string text = GetParam().text;
  // trim changes the text in place, so it gets a writable copy with its own NUL.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  // The returned pointer is the start of the buffer, so leading characters are removed by moving
  // the rest forward, and a heap text could still be freed through it.
  EXPECT_EQ(trim(buf.data(), "\t\n\v\f\r "), buf.data());
  EXPECT_STREQ(buf.data(), GetParam().trimmed);
}

// Characters of the set inside the text stay, as in "a b"; a text made only of them becomes empty.
INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"  2.1.0 \r\n", "2.1.0"}, TrimCase{"\t\v\fa b", "a b"},
                                           TrimCase{"abc", "abc"}, TrimCase{" \t\n", ""}, TrimCase{"", ""}));

struct SplitCase {
  const char *text;
  // Each character separates by itself: ",;" splits "a,b;c" at both places.
  const char *separators;
  std::vector<std::string> tokens;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CopiesEveryNonEmptyToken) {
  const SplitCase &c = GetParam();
  std::string before = c.text;
  // split_string is not told the size of the array, so the caller has to offer enough slots; 16 is
  // more than the table needs.
  char *tokens[16] = {};
  int n = split_string(c.text, tokens, c.separators);
  // A wrong count must end the test here, before the loop uses it as an index.
  ASSERT_EQ(n, static_cast<int>(c.tokens.size()));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(tokens[i], c.tokens[static_cast<size_t>(i)]);
    // Each token is a heap copy of its own, freed by the caller.
    free(tokens[i]);
  }
  // The input is left alone, where strtok would write NULs into it.
  EXPECT_EQ(before, c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitTest,
                         ::testing::Values(SplitCase{"string:2.1.0", ":", {"string", "2.1.0"}},
                                           SplitCase{"::a:::b::", ":", {"a", "b"}},
                                           SplitCase{"a,b;c", ",;", {"a", "b", "c"}},
                                           SplitCase{":::", ":", {}}, SplitCase{"", ":", {}},
                                           SplitCase{"whole", ":", {"whole"}}));

TEST(SplitString, SafeOnSeveralThreadsAtOnce) {
  // A tokenizer with hidden state would mix the two texts' tokens.
  auto run = [](const char *text, const char *first) {
    for (int i = 0; i < 2000; ++i) {
      char *tokens[8] = {};
      int n = split_string(text, tokens, ":");
      bool ok = n == 3 && std::string(tokens[0]) == first;
      // The tokens are freed before the result is looked at, so a failing round leaks nothing.
      for (int k = 0; k < n; ++k) free(tokens[k]);
      if (!ok) return false;
    }
    return true;
  };
  // Each thread writes a flag of its own, and both are read only after the joins, so no lock is
  // needed.
  bool a = false, b = false;
  std::thread t1([&] { a = run("x:y:z", "x"); });
  std::thread t2([&] { b = run("p:q:r", "p"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

// A null on either side gives false, so two nulls are not equal either.
TEST(StringEqualsTo, BothPresentAndEqual) {
  EXPECT_TRUE(string_equals_to("textfile", "textfile"));
  EXPECT_FALSE(string_equals_to("textfile", "Textfile"));
  EXPECT_FALSE(string_equals_to("a", "ab"));
  EXPECT_FALSE(string_equals_to(nullptr, "a"));
  EXPECT_FALSE(string_equals_to("a", nullptr));
  EXPECT_FALSE(string_equals_to(nullptr, nullptr));
}

// 1 means the pair was accepted. An unknown key and a null record get it as well, so such a pair
// does not turn into a bad line.
TEST(ConfigHandler, AcceptsEveryPairAndStoresOnlyKnownOnes) {
  CommonReset reset;
  tav_config_t config = k_tav_config_defaults;
  EXPECT_EQ(tav_config_handler(&config, "system", "UNKNOWN", "x"), 1);
  EXPECT_EQ(tav_config_handler(&config, "system", "TAV_PROFILE", "android"), 1);
  EXPECT_EQ(tav_config_handler(&config, "system", "TAV_PROFILE", "other"), 1);
  EXPECT_EQ(tav_config_handler(nullptr, "system", "TAV_PROFILE", "x"), 1);
  EXPECT_STREQ(config.tav_profile, "other");
  // This compares addresses: an untouched field still points at the default's text.
  EXPECT_EQ(config.tav_data, k_tav_config_defaults.tav_data);
  // The stored value is a heap copy that belongs to this local record, so the test frees it; the
  // cast only drops the field's const.
  free(const_cast<char *>(config.tav_profile));
}

}  // namespace
