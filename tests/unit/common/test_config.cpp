// Tests of the configuration file, the settings it fills and the value locator.
#include <sys/stat.h>

#include <thread>

#include "common_fixture.h"
#include "tav_digests.h"

namespace {

class ConfigTest : public CommonTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(tmp_.file("etc").c_str(), 0755), 0);
    snprintf(g_tav_home, sizeof g_tav_home, "%s", tmp_.path().c_str());
  }
  void write_config(const std::string &text) { ASSERT_TRUE(write_file(tmp_.file("etc/configure.ini"), text)); }
};

TEST_F(ConfigTest, MissingFileKeepsEveryInitialValue) {
  EXPECT_EQ(init_tav_configuration(), -1);
  EXPECT_FALSE(g_config_parsed);
  EXPECT_EQ(g_tav_debug, 1);  // as the log capture set it: untouched, logging stays on
  EXPECT_EQ(g_num_logs, -1);
  EXPECT_EQ(g_log_file_size, -1);
  EXPECT_STREQ(g_tav_data, "");
  EXPECT_EQ(g_managed_version, nullptr);
  EXPECT_STREQ(g_managed_id, "");
  EXPECT_STREQ(g_scanner_custom_path, "");
  EXPECT_STREQ(g_sagent_path, "/system/bin/sagent");
  EXPECT_EQ(g_sagent_uid, TAV_SAGENT_DEFAULT_UID);  // root: no file opens the agent to all
  EXPECT_EQ(g_max_connections, -1);
  EXPECT_TRUE(log_.has("tav_ini_path: " + tmp_.path() + "etc/configure.ini"));
  EXPECT_TRUE(log_.has("parse_tav_configure error."));
}

TEST(ConfigWithoutCapture, MissingFileLeavesLoggingOn) {
  CommonReset reset;
  TempDir home("tav-config-home");
  snprintf(g_tav_home, sizeof g_tav_home, "%s", home.path().c_str());
  EXPECT_EQ(init_tav_configuration(), -1);
  EXPECT_EQ(g_tav_debug, -1);
}

TEST_F(ConfigTest, FileWithoutDebugKeySwitchesLoggingOff) {
  write_config("[system]\nTAV_PROFILE = android\n");
  EXPECT_EQ(init_tav_configuration(), 0);
  EXPECT_TRUE(g_config_parsed);
  EXPECT_EQ(g_tav_debug, 0);
  EXPECT_EQ(g_num_logs, 3);
  EXPECT_EQ(g_log_file_size, 10240);
  EXPECT_STREQ(g_tav_config.tav_profile, "android");
  EXPECT_STREQ(g_tav_data, "/data/tav/");
  EXPECT_STREQ(g_managed_version, "0.0.0");
  EXPECT_STREQ(g_managed_id, "0");
  // The settings are evidence: written with the trace switched off too.
  EXPECT_TRUE(log_.has("g_tav_data: /data/tav/"));
  EXPECT_TRUE(log_.has("g_managed_version: 0.0.0"));
  EXPECT_TRUE(log_.has("g_tav_debug: 0, g_num_logs: 3, g_log_file_size: 10240"));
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
      "[device]\n"
      "MANAGED_VERSION = version://string:2.1.0\n"
      "MANAGED_ID = managedid://string:fleet-42\n"
      "[debug]\n"
      "TEST_ENVIRONMENT = lab\n"
      "[other]\n"
      "TAV_DEBUG = 7\n");
  EXPECT_EQ(init_tav_configuration(), 0);
  EXPECT_STREQ(g_tav_data, "/var/lib/tav/");
  EXPECT_EQ(g_tav_debug, 1);
  EXPECT_EQ(g_num_logs, 5);
  EXPECT_EQ(g_log_file_size, 64);
  EXPECT_STREQ(g_sagent_path, "/usr/bin/agent");
  EXPECT_STREQ(g_scanner_custom_path, "/vendor");
  EXPECT_STREQ(g_managed_version, "2.1.0");
  EXPECT_STREQ(g_managed_id, "fleet-42");
  EXPECT_STREQ(g_tav_config.test_environment, "lab");
  EXPECT_TRUE(log_.has("g_sagent_path: /usr/bin/agent"));
  EXPECT_EQ(g_sagent_uid, 1000);
  EXPECT_EQ(g_max_connections, 8);
  EXPECT_TRUE(log_.has("g_sagent_uid: 1000, g_max_connections: 8"));
  EXPECT_TRUE(log_.has("g_scanner_custom_path: /vendor"));
  EXPECT_TRUE(log_.has("g_managed_id: fleet-42"));
  EXPECT_TRUE(log_.has("g_tav_debug: 1, g_num_logs: 5, g_log_file_size: 64"));
}

// DIGESTS in its section: the set it names, the default without it, and a bad value logged
// with the default.
TEST_F(ConfigTest, DigestsSettingNamesTheJobsDigests) {
  struct Case {
    const char *file;
    int32_t digests;
    const char *logged;
  };
  const Case cases[] = {
      {"[attestation]\nDIGESTS = sha1,sha256\n", TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256, "g_attest_digests: sha1,sha256"},
      {"[attestation]\nDIGESTS = sha1\n", TAV_DIGESTS_SHA1, "g_attest_digests: sha1"},
      {"[attestation]\nPROTECTED_PATH =\n", TAV_DIGESTS_SHA1, "g_attest_digests: sha1"},
      {"[attestation]\nDIGESTS =\n", TAV_DIGESTS_SHA1, "g_attest_digests: sha1"},
      {"[attestation]\nDIGESTS = sha256\n", TAV_DIGESTS_SHA1,
       "DIGESTS sha256 is not sha1 or sha1,sha256; sha1 is used"},
      {"[attestation]\nDIGESTS = sha1,sha512\n", TAV_DIGESTS_SHA1,
       "DIGESTS sha1,sha512 is not sha1 or sha1,sha256; sha1 is used"},
      {"[system]\nDIGESTS = sha1,sha256\n", TAV_DIGESTS_SHA1, "g_attest_digests: sha1"},
  };
  for (const Case &c : cases) {
    // Every setting back to its initial value, the file's place and the log capture kept.
    tav_common_reset_for_tests();
    snprintf(g_tav_home, sizeof g_tav_home, "%s", tmp_.path().c_str());
    snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s", log_.dir().c_str());
    g_tav_debug = 1;
    log_.clear();
    write_config(c.file);
    ASSERT_EQ(init_tav_configuration(), 0) << c.file;
    EXPECT_EQ(g_attest_digests, c.digests) << c.file;
    EXPECT_TRUE(log_.has(c.logged)) << c.file << log_.text();
  }
}

TEST_F(ConfigTest, BadLineMakesTheFileUnreadButGoodPairsAreStored) {
  write_config("[system]\nTAV_DATA = /var/lib/tav\nthis line is bad\nTAV_DEBUG = 0\n");
  EXPECT_EQ(init_tav_configuration(), -1);
  EXPECT_FALSE(g_config_parsed);
  EXPECT_STREQ(g_tav_config.tav_data, "/var/lib/tav");
  EXPECT_STREQ(g_tav_config.tav_debug, "0");
  EXPECT_EQ(g_tav_debug, 1);  // untouched (the log capture's value): logging stays on
  char *data = get_tav_data();
  EXPECT_STREQ(data, "/data/tav/");
  free(data);
  EXPECT_TRUE(log_.has("parse_tav_configure error."));
}

TEST_F(ConfigTest, SectionWithoutClosingBracketIsABadLine) {
  write_config("[system\nTAV_DEBUG = 1\n");
  EXPECT_EQ(init_tav_configuration(), -1);
}

// The reader's line buffer holds 199 characters; a longer line is a bad line.
TEST_F(ConfigTest, LineLengthLimitOfTheReader) {
  std::string value(180, 'p');
  write_config("[system]\nTAV_PROFILE = " + value + "\n");
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_EQ(std::string(g_tav_config.tav_profile), value);

  tav_common_reset_for_tests();
  snprintf(g_tav_home, sizeof g_tav_home, "%s", tmp_.path().c_str());
  write_config("[system]\nTAV_PROFILE = " + std::string(300, 'p') + "\n");
  EXPECT_EQ(init_tav_configuration(), -1);
}

struct FileCase {
  const char *name;
  const char *file;
  const char *tav_debug;
  const char *managed_id;
  const char *sagent_path;
};

class ConfigFileTest : public ConfigTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ConfigFileTest, ReaderRules) {
  const FileCase &c = GetParam();
  write_config(c.file);
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_STREQ(g_tav_config.tav_debug, c.tav_debug);
  EXPECT_STREQ(g_managed_id, c.managed_id);
  EXPECT_STREQ(g_sagent_path, c.sagent_path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileTest,
    ::testing::Values(
        FileCase{"KeyTwiceKeepsTheLast", "[system]\nTAV_DEBUG=1\nTAV_DEBUG=2\n", "2", "0", "/system/bin/sagent"},
        FileCase{"ContinuationLineWins", "[system]\nTAV_DEBUG=1\n  3\n", "3", "0", "/system/bin/sagent"},
        FileCase{"KeysAreCaseSensitive", "[device]\nmanaged_id=managedid://string:x\n", "0", "0",
                 "/system/bin/sagent"},
        FileCase{"KeyOnlyInItsSection", "[system]\nMANAGED_ID=managedid://string:x\n", "0", "0",
                 "/system/bin/sagent"},
        FileCase{"SectionNamesAreExact", "[ system ]\nTAV_DEBUG=1\n", "0", "0", "/system/bin/sagent"},
        FileCase{"ByteOrderMarkSkipped", "\xef\xbb\xbf[system]\nTAV_DEBUG=4\n", "4", "0", "/system/bin/sagent"},
        FileCase{"IdsAreNotTrimmed", "[device]\nMANAGED_ID=managedid://string: abc\n", "0", " abc",
                 "/system/bin/sagent"},
        FileCase{"EmptyIdGivesZero", "[device]\nMANAGED_ID=\n", "0", "0", "/system/bin/sagent"},
        FileCase{"EmptyAgentPathGivesTheDefault", "[system]\nSAGENT_PATH=\n", "0", "0", "/system/bin/sagent"}),
    [](const ::testing::TestParamInfo<FileCase> &p) { return std::string(p.param.name); });

// The agent's uid: decimal digits naming a user, else any uid (with a line for a typo).
struct UidCase {
  const char *name;
  const char *file;
  int64_t uid;
  bool complaint;
};

class AgentUidTest : public ConfigTest, public ::testing::WithParamInterface<UidCase> {};

TEST_P(AgentUidTest, SetsTheUidOrAcceptsAny) {
  const UidCase &c = GetParam();
  write_config(c.file);
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_EQ(g_sagent_uid, c.uid);
  EXPECT_EQ(log_.text().find("is not a user id; uid 0 is served") != std::string::npos, c.complaint);
  EXPECT_EQ(g_max_connections, 32);  // the built-in default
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

INSTANTIATE_TEST_SUITE_P(Cases, DecimalTest,
                         ::testing::Values(NumberCase{"7days", 7}, NumberCase{"yes", 0}, NumberCase{"", 0},
                                           NumberCase{"  -5", -5}, NumberCase{"+12", 12},
                                           NumberCase{"99999999999", INT32_MAX},
                                           NumberCase{"-99999999999", INT32_MIN}, NumberCase{nullptr, 0}));

TEST_F(ConfigTest, NumbersFromTheFile) {
  write_config("[system]\nTAV_DEBUG = yes\nNUM_LOGS = 7days\nLOG_FILE_SIZE = 0x10\n");
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_EQ(g_tav_debug, 0);
  EXPECT_EQ(g_num_logs, 7);
  EXPECT_EQ(g_log_file_size, 0);
}

TEST_F(ConfigTest, SecondCallKeepsWhatTheFirstSet) {
  write_config("[system]\nTAV_DEBUG=2\n[device]\nMANAGED_VERSION=version://string:1.0\nMANAGED_ID=managedid://string:a\n");
  ASSERT_EQ(init_tav_configuration(), 0);
  write_config("[system]\nTAV_DEBUG=3\n[device]\nMANAGED_VERSION=version://string:2.0\nMANAGED_ID=managedid://string:b\n");
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_EQ(g_tav_debug, 2);
  EXPECT_STREQ(g_managed_version, "1.0");
  EXPECT_STREQ(g_managed_id, "a");
}

TEST_F(ConfigTest, VersionIsTrimmed) {
  write_config("[device]\nMANAGED_VERSION = version://string: 2.1.0\n");
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_STREQ(g_managed_version, "2.1.0");
}

#ifdef TAV_SAMPLE_CONFIG
TEST_F(ConfigTest, InstalledSampleHoldsEveryKeyWithItsDefault) {
  write_config(read_file(TAV_SAMPLE_CONFIG));
  ASSERT_EQ(init_tav_configuration(), 0);
  for (size_t i = 0; i < k_tav_config_key_count; ++i) {
    const tav_config_key_t &key = k_tav_config_keys[i];
    EXPECT_NE(g_tav_config.*key.field, k_tav_config_defaults.*key.field) << key.name << " missing";
    EXPECT_STREQ(g_tav_config.*key.field, k_tav_config_defaults.*key.field) << key.name;
  }
}
#endif

// The locator, with a text file in the test's directory.
struct LocatorCase {
  const char *name;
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
  for (size_t at = field.find('@'); at != std::string::npos; at = field.find('@')) field.replace(at, 1, path);
  char out[TAV_LOCATOR_VALUE_SIZE];
  memset(out, 'z', sizeof out);
  tav_resolve_locator(field.c_str(), "version://", "0.0.0", out, sizeof out);
  EXPECT_EQ(std::string(out), c.value);
}

const std::string kVersionRe = "[0-9]+\\.[0-9]+\\.[0-9]+";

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

TEST(Locator, SmallOutputBufferIsRespected) {
  char out[4];
  tav_resolve_locator("version://string:2.1.0", "version://", "0.0.0", out, sizeof out);
  EXPECT_STREQ(out, "2.1");
}

TEST_F(ConfigTest, VersionFromATextFile) {
  std::string path = tmp_.file("build.prop");
  ASSERT_TRUE(write_file(path, "name=x\nbuild 4.5.6\n"));
  write_config("[device]\nMANAGED_VERSION = version://textfile:" + path + ":[0-9]+\\.[0-9]+\\.[0-9]+\n");
  ASSERT_EQ(init_tav_configuration(), 0);
  EXPECT_STREQ(g_managed_version, "4.5.6");
}

struct TrimCase {
  const char *text;
  const char *trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesTheSetFromBothEnds) {
  std::string text = GetParam().text;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  EXPECT_EQ(trim(buf.data(), "\t\n\v\f\r "), buf.data());
  EXPECT_STREQ(buf.data(), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimTest,
                         ::testing::Values(TrimCase{"  2.1.0 \r\n", "2.1.0"}, TrimCase{"\t\v\fa b", "a b"},
                                           TrimCase{"abc", "abc"}, TrimCase{" \t\n", ""}, TrimCase{"", ""}));

struct SplitCase {
  const char *text;
  const char *separators;
  std::vector<std::string> tokens;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CopiesEveryNonEmptyToken) {
  const SplitCase &c = GetParam();
  std::string before = c.text;
  char *tokens[16] = {};
  int n = split_string(c.text, tokens, c.separators);
  ASSERT_EQ(n, static_cast<int>(c.tokens.size()));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(tokens[i], c.tokens[static_cast<size_t>(i)]);
    free(tokens[i]);
  }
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
      for (int k = 0; k < n; ++k) free(tokens[k]);
      if (!ok) return false;
    }
    return true;
  };
  bool a = false, b = false;
  std::thread t1([&] { a = run("x:y:z", "x"); });
  std::thread t2([&] { b = run("p:q:r", "p"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(StringEqualsTo, BothPresentAndEqual) {
  EXPECT_TRUE(string_equals_to("textfile", "textfile"));
  EXPECT_FALSE(string_equals_to("textfile", "Textfile"));
  EXPECT_FALSE(string_equals_to("a", "ab"));
  EXPECT_FALSE(string_equals_to(nullptr, "a"));
  EXPECT_FALSE(string_equals_to("a", nullptr));
  EXPECT_FALSE(string_equals_to(nullptr, nullptr));
}

TEST(ConfigHandler, AcceptsEveryPairAndStoresOnlyKnownOnes) {
  CommonReset reset;
  tav_config_t config = k_tav_config_defaults;
  EXPECT_EQ(tav_config_handler(&config, "system", "UNKNOWN", "x"), 1);
  EXPECT_EQ(tav_config_handler(&config, "system", "TAV_PROFILE", "android"), 1);
  EXPECT_EQ(tav_config_handler(&config, "system", "TAV_PROFILE", "other"), 1);
  EXPECT_EQ(tav_config_handler(nullptr, "system", "TAV_PROFILE", "x"), 1);
  EXPECT_STREQ(config.tav_profile, "other");
  EXPECT_EQ(config.tav_data, k_tav_config_defaults.tav_data);
  free(const_cast<char *>(config.tav_profile));
}

}  // namespace
