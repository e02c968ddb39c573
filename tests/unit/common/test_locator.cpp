// Tests of the value locator's guard on regular expressions: which expressions are
// compiled, which are refused before the compiler sees them, and what a refusal leaves.
#include <regex.h>

#include "common_fixture.h"

namespace {

struct RegexCase {
  const char *name;
  std::string expression;
  const char *refusal;  // null when the expression may be compiled
};

class RegexRefusal : public ::testing::TestWithParam<RegexCase> {};

TEST_P(RegexRefusal, RefusesWhatTheCompilerCannotAfford) {
  const RegexCase &c = GetParam();
  const char *why = tav_regex_refusal(c.expression.c_str());
  if (!c.refusal) {
    EXPECT_EQ(why, nullptr) << why;
    return;
  }
  ASSERT_NE(why, nullptr);
  EXPECT_STREQ(why, c.refusal);
}

std::string repeat(const std::string &text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const char kStacked[] = "a quantifier follows another quantifier";
const char kInterval[] = "an interval other than {m}, {m,} or {m,n} with counts up to 255";
const char kTooBig[] = "too large once its repetitions are written out";
const char kLong[] = "longer than 255 bytes";

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexRefusal,
    ::testing::Values(
        // What configurations use: versions, ids, anchored lines, classes and groups.
        RegexCase{"Version", "[0-9]+\\.[0-9]+\\.[0-9]+", nullptr},
        RegexCase{"VersionWithIntervals", "[0-9]{1,3}(\\.[0-9]{1,3}){2,3}", nullptr},
        RegexCase{"HexId", "[0-9a-f]{64}", nullptr},
        RegexCase{"AnchoredLine", "^ro\\.build\\.version=.*$", nullptr},
        RegexCase{"Alternatives", "(release|beta|rc)-[0-9]+", nullptr},
        RegexCase{"NamedClasses", "[[:digit:]]+[[:space:]]*[^]a-z]?", nullptr},
        RegexCase{"QuantifierCharactersInBrackets", "[*+?{}]+x", nullptr},
        RegexCase{"EscapedQuantifiers", "a\\+\\+\\*\\{2\\}", nullptr},
        RegexCase{"GroupRepeatedOnce", "(x+)+", nullptr},
        RegexCase{"OpenInterval", "x{2,}", nullptr},
        RegexCase{"LeadingStarIsACharacter", "*x", nullptr},
        RegexCase{"AtTheBound", "(x*){128}", nullptr},
        RegexCase{"LongestAllowed", std::string(255, 'a'), nullptr},
        // Stacked quantifiers: glibc doubles the expression for each "+".
        RegexCase{"PlusPlus", "x++", kStacked},
        RegexCase{"TwentyPluses", "x" + std::string(20, '+'), kStacked},
        RegexCase{"StarAfterPlus", "[0-9]+*", kStacked},
        RegexCase{"IntervalAfterStar", "x*{2}", kStacked},
        RegexCase{"IntervalAfterInterval", "x{2}{3}", kStacked},
        RegexCase{"QuestionAfterPlus", "x+?", kStacked},
        // Intervals: only the three forms, counts up to 255, m <= n.
        RegexCase{"CountTooHigh", "x{256}", kInterval},
        RegexCase{"TheCompilersLimit", "x{32767}", kInterval},
        RegexCase{"TooManyDigits", "x{0001}", kInterval},
        RegexCase{"BoundsReversed", "x{3,2}", kInterval},
        RegexCase{"NoCount", "x{,3}", kInterval},
        RegexCase{"NotAnInterval", "x{a}", kInterval},
        RegexCase{"Unclosed", "x{2", kInterval},
        // Repetitions of groups of repetitions multiply.
        RegexCase{"NestedIntervals", "(x{255}){255}", kTooBig},
        RegexCase{"NullableCopies", "((x*){64}){64}", kTooBig},
        RegexCase{"JustPastTheBound", "(x*){129}", kTooBig},
        RegexCase{"NestedPluses", repeat("(", 30) + "x" + repeat(")+", 30), kTooBig},
        RegexCase{"StarsOnGroups", "(((x*)*)*){255}", kTooBig},
        RegexCase{"ManyRepeatedItems", repeat("a{9}", 29), kTooBig},
        // Length, back-references, depth.
        RegexCase{"TooLong", std::string(256, 'a'), kLong},
        RegexCase{"BackReference", "(a*)*\\1", "a back-reference"},
        RegexCase{"DeepGroups", repeat("(", 33) + "x" + repeat(")", 33), "groups nested too deeply"}),
    [](const ::testing::TestParamInfo<RegexCase> &p) { return std::string(p.param.name); });

// Whatever the guard lets through is a well-formed expression here, and compiles.
TEST(RegexRefusal, AcceptedExpressionsCompile) {
  for (const char *expression : {"[0-9]+\\.[0-9]+\\.[0-9]+", "[0-9]{1,3}(\\.[0-9]{1,3}){2,3}",
                                 "(x*){128}", "[[:digit:]]+[[:space:]]*[^]a-z]?", "(x+)+"}) {
    ASSERT_EQ(tav_regex_refusal(expression), nullptr) << expression;
    regex_t re;
    ASSERT_EQ(regcomp(&re, expression, REG_EXTENDED | REG_NEWLINE), 0) << expression;
    regfree(&re);
  }
}

class LocatorRefusalTest : public CommonTest {};

// A refused expression takes the default without compiling it, with a line that names
// the reason, just as a file without a match would.
TEST_F(LocatorRefusalTest, RefusedExpressionGivesTheDefaultAndALogLine) {
  const std::string path = tmp_.file("build.txt");
  ASSERT_TRUE(write_file(path, "build xxxxxxxx 4.5.6\n"));
  char out[TAV_LOCATOR_VALUE_SIZE];
  const std::string field = "version://textfile:" + path + ":x" + std::string(20, '+');
  tav_resolve_locator(field.c_str(), "version://", "0.0.0", out, sizeof out);
  EXPECT_STREQ(out, "0.0.0");
  EXPECT_TRUE(log_.has("regular expression of version:// refused (a quantifier follows another "
                       "quantifier): x" + std::string(20, '+')));

  const std::string good = "version://textfile:" + path + ":x+";
  tav_resolve_locator(good.c_str(), "version://", "0.0.0", out, sizeof out);
  EXPECT_STREQ(out, "xxxxxxxx");
}

}  // namespace
