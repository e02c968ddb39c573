// The verifier's options on tavctl's command line: which go with which command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tav_digests.h"
#include "tavctl_args.h"

namespace {

// Feeds command lines built in memory to tavctl_parse_args and checks the return code, the error
// text and the options that come out; no daemon, image or baseline file is needed. A table covers
// which combinations are accepted or refused, and its args leave out the program name, which the
// loop adds. The tests after it look at the values stored by accepted lines, including the
// defaults and a second parse into the same options object.
struct args_case_t {
  std::vector<const char *> args;
  const char *error;  // null: accepted
};

// The error texts are compared whole, so a reworded message in the parser must be changed here
// too. Several rows exist in pairs, such as "--root /img" and "--root=/img", because both
// spellings must give the same result.
const args_case_t kCases[] = {
    {{"baseline", "--root", "/img"}, nullptr},
    {{"baseline", "--root=/img", "--tavd", "/bin/tavd", "--out", "b.json"}, nullptr},
    {{"--json", "attest", "--baseline", "b.json"}, nullptr},
    {{"measure", "--root", "/img", "--cmd", "7"}, nullptr},
    {{"measure", "--root", "/img", "--tavd", "/x/tavd"}, nullptr},
    {{"baseline"}, "baseline needs --root DIR"},
    {{"baseline", "--root"}, "--root needs a directory"},
    {{"baseline", "--root", ""}, "--root needs a directory"},
    {{"attest", "--root", "/img"}, "--root goes with baseline or measure"},
    {{"devinfo", "--baseline", "b.json"}, "--baseline goes with attest"},
    {{"measure", "--baseline", "b.json"}, "--baseline goes with attest"},
    {{"attest", "--out", "x"}, "--out goes with baseline"},
    {{"measure", "--tavd", "/x"}, "--tavd goes with --root"},
    {{"attest", "--baseline"}, "--baseline needs a file"},
    {{"baseline", "--root", "/img", "--digests", "sha1,sha256"}, nullptr},
    {{"baseline", "--root", "/img", "--digests=sha1"}, nullptr},
    {{"baseline", "--root", "/img", "--digests", "sha256"}, "--digests needs sha1 or sha1,sha256"},
    {{"baseline", "--root", "/img", "--digests"}, "--digests needs sha1 or sha1,sha256"},
    {{"baseline", "--root", "/img", "--digests", "sha1,md5"}, "--digests needs sha1 or sha1,sha256"},
    {{"attest", "--digests", "sha1,sha256"}, "--digests goes with baseline"},
    {{"measure", "--root", "/img", "--digests", "sha1"}, "--digests goes with baseline"},
    {{"attest", "--baseline", "b.json", "--allow-sha1-only"}, nullptr},
    {{"attest", "--allow-sha1-only"}, "--allow-sha1-only goes with attest --baseline"},
    {{"--summary", "attest", "--baseline", "b.json"}, nullptr},
    {{"measure", "--root", "/img", "--summary"}, nullptr},
    {{"attest", "--summary"}, "--summary goes with attest --baseline or measure --root"},
    {{"measure", "--summary"}, "--summary goes with attest --baseline or measure --root"},
    {{"--hex", "standard", "watch"}, nullptr},
    {{"--hex=protocol", "attest"}, nullptr},
    {{"--hex", "plain", "attest"}, "--hex needs standard or protocol"},
    {{"attest", "--hex"}, "--hex needs standard or protocol"},
};

TEST(VerifyArgs, OptionsGoWithTheirCommands) {
  for (const args_case_t &c : kCases) {
    // The parser starts at index 1, so a program name has to fill index 0 or the first real
    // argument would be skipped.
    std::vector<char *> argv = {const_cast<char *>("tavctl")};
    std::string joined;
    for (const char *a : c.args) {
      // The parser takes char ** as main does, but it only reads the strings, so passing literals
      // through a cast is fine.
      argv.push_back(const_cast<char *>(a));
      joined += std::string(" ") + a;
    }
    // A null ends the array as in main's argv and is not counted: the row {"baseline"} makes three
    // entries and argc 2.
    argv.push_back(nullptr);
    tavctl_options_t opt;
    std::string error;
    const int rc = tavctl_parse_args(static_cast<int>(argv.size() - 1), argv.data(), &opt, &error);
    if (!c.error) {
      EXPECT_EQ(rc, 0) << joined << ": " << error;
    } else {
      EXPECT_EQ(rc, -1) << joined;
      EXPECT_EQ(error, c.error) << joined;
    }
  }
}

TEST(VerifyArgs, KeepsTheGivenValues) {
  const char *args[] = {"tavctl", "measure", "--root", "/img", "--tavd=/t/tavd", "--cmd", "99", nullptr};
  tavctl_options_t opt;
  std::string error;
  // 7 counts the program name and six arguments, without the closing null.
  ASSERT_EQ(tavctl_parse_args(7, const_cast<char **>(args), &opt, &error), 0) << error;
  EXPECT_EQ(opt.command, TAVCTL_MEASURE);
  EXPECT_EQ(opt.root, "/img");
  EXPECT_EQ(opt.tavd, "/t/tavd");
  EXPECT_TRUE(opt.baseline_path.empty());
  // cmd_given is checked beside the number because cmd_id alone cannot tell an absent --cmd from
  // "--cmd 0".
  EXPECT_TRUE(opt.cmd_given);
  EXPECT_EQ(opt.cmd_id, 99u);
}

TEST(VerifyArgs, VerdictOptions) {
  const char *args[] = {"tavctl", "--hex", "standard", "attest", "--summary", "--baseline", "b", "--allow-sha1-only",
                        nullptr};
  tavctl_options_t opt;
  std::string error;
  ASSERT_EQ(tavctl_parse_args(8, const_cast<char **>(args), &opt, &error), 0) << error;
  EXPECT_TRUE(opt.standard_hex && opt.summary && opt.allow_sha1_only);
  const char *plain[] = {"tavctl", "attest", nullptr};
  // The same opt is parsed into again on purpose: the three flags set above must be cleared by the
  // parser itself, not by a fresh object.
  ASSERT_EQ(tavctl_parse_args(2, const_cast<char **>(plain), &opt, &error), 0) << error;
  EXPECT_FALSE(opt.standard_hex || opt.summary || opt.allow_sha1_only);
}

TEST(VerifyArgs, DigestsOfTheBaseline) {
  struct Case {
    std::vector<const char *> args;
    int32_t digests;
  };
  // The first row gives no --digests and so pins the default to SHA-1 alone; the last puts the
  // option before --root and expects both bits.
  const Case cases[] = {
      {{"tavctl", "baseline", "--root", "/img"}, TAV_DIGESTS_SHA1},
      {{"tavctl", "baseline", "--root", "/img", "--digests", "sha1"}, TAV_DIGESTS_SHA1},
      {{"tavctl", "baseline", "--digests=sha1,sha256", "--root", "/img"}, TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv;
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    tavctl_options_t opt;
    std::string error;
    ASSERT_EQ(tavctl_parse_args(static_cast<int>(argv.size() - 1), argv.data(), &opt, &error), 0) << error;
    EXPECT_EQ(opt.digests, c.digests);
  }
}

}  // namespace
