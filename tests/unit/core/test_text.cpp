// The core's text helpers: hex text with the daemon's digit table and with the usual one,
// their size rule, and integers as text.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "tav_utils.h"

namespace {

// In the expected texts the digits for nibbles 5 and 6 trade places and the other fourteen are
// ordinary lowercase hex, so byte 0x56 reads "65" and 0xa6 reads "a5".
TEST(Hex2String, UsesTheDaemonsDigitTable) {
  struct Case {
    std::string bytes;
    const char *text;
  };
  // The last input starts with a zero byte, so its length is passed explicitly; a plain literal
  // would end there and give an empty string.
  const Case cases[] = {
      {"\x56", "65"},
      {"\x65", "56"},
      {std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8), "0123465789abcdef"},
      {std::string("\x00\xff\x5a\xa6", 4), "00ff6aa5"},
  };
  for (const Case &c : cases) {
    char text[64];
    EXPECT_EQ(tav_hex2string(text, sizeof text, c.bytes.data(), c.bytes.size()), strlen(c.text));
    EXPECT_STREQ(text, c.text);
  }
}

// The SHA-256 fields' text: the usual digits, the same size rule.
TEST(PlainHex2String, UsesTheUsualDigitTable) {
  struct Case {
    std::string bytes;
    size_t dst_size;
    const char *text;  // null: refused
  };
  const Case cases[] = {
      {"\x56", 3, "56"},
      {"\x65", 3, "65"},
      {std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8), 17, "0123456789abcdef"},
      {std::string("\x00\xff\x5a\xa6", 4), 9, "00ff5aa6"},
      {std::string(32, '\x56'), 65, "5656565656565656565656565656565656565656565656565656565656565656"},
      {std::string(32, '\x56'), 64, nullptr},
  };
  for (const Case &c : cases) {
    char text[80];
    memset(text, 'x', sizeof text);
    const size_t want = c.text ? strlen(c.text) : 0;
    EXPECT_EQ(tav_plain_hex2string(text, c.dst_size, c.bytes.data(), c.bytes.size()), want);
    if (c.text)
      EXPECT_STREQ(text, c.text);
    else
      EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'x'));
  }
}

// The destination must be larger than twice the byte count: 20 bytes are refused at size 40 and
// give 40 digits at size 41.
TEST(Hex2String, NeedsRoomForTwoDigitsPerByteAndTheTerminator) {
  const uint8_t digest[20] = {0x12, 0x34};
  struct Case {
    size_t dst_size;
    size_t count;
    size_t result;
  };
  const Case cases[] = {
      {40, 20, 0}, {41, 20, 40}, {39, 20, 0}, {2, 1, 0}, {3, 1, 2}, {1, 0, 0}, {0, 0, 0},
  };
  for (const Case &c : cases) {
    char text[64];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tav_hex2string(text, c.dst_size, digest, c.count), c.result)
        << c.dst_size << " / " << c.count;
    // A result of 0 has two meanings. With size 1 and count 0 the call succeeds with an empty
    // text, so a terminator is expected; with size 0 and count 0 even that has no room, and the
    // buffer must stay untouched.
    if (c.result == 0 && 2 * c.count >= c.dst_size) {
      // Refused: nothing written, not even a terminator.
      EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'x'));
    } else {
      EXPECT_EQ(text[c.result], '\0');
    }
  }
  char text[41];
  ASSERT_EQ(tav_hex2string(text, sizeof text, digest, 20), 40u);
  EXPECT_EQ(std::string(text, 4), "1234");
}

// Negative values get a minus sign and their magnitude in any base tested, so -1 in base 16 is
// "-1" and not a run of f digits. INT_MIN is included because its magnitude does not fit in an
// int.
TEST(Itoa, WritesSignAndDigitsInTheBase) {
  struct Case {
    int value;
    int base;
    const char *text;
  };
  const Case cases[] = {
      {0, 10, "0"},           {-123, 10, "-123"},        {255, 16, "ff"},
      {INT_MIN, 10, "-2147483648"}, {INT_MAX, 10, "2147483647"}, {-1, 16, "-1"},
      {5, 2, "101"},          {35, 36, "z"},             {INT_MIN, 16, "-80000000"},
  };
  for (const Case &c : cases) {
    // tav_itoa is given no buffer size, so the caller must provide enough room.
    char text[40];
    memset(text, 'x', sizeof text);
    EXPECT_EQ(tav_itoa(c.value, text, c.base), text);
    EXPECT_STREQ(text, c.text) << c.value << " base " << c.base;
  }
}

}  // namespace

struct EscapeCase {
  const char *name;
  std::string in;
  const char *out;
};

class EscapeReportText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeReportText, KeepsPrintableAsciiAndEscapesTheRest) {
  const EscapeCase &c = GetParam();
  char out[256];
  const size_t n = tav_escape_report_text(c.in.data(), c.in.size(), out, sizeof out);
  EXPECT_STREQ(out, c.out);
  EXPECT_EQ(n, strlen(c.out));
}

// The bar and the backslash are escaped although printable; escaping the backslash keeps a literal
// "\x" in the input distinct from an escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeReportText,
    ::testing::Values(EscapeCase{"plain_path", "/system/bin/app_process64", "/system/bin/app_process64"},
                      EscapeCase{"dns_name", "www.example.com", "www.example.com"},
                      EscapeCase{"invalid_utf8", "a\xff\xfe\xc3", "a\\xff\\xfe\\xc3"},
                      EscapeCase{"separator", "x|mode:0", "x\\x7cmode:0"},
                      EscapeCase{"backslash", "a\\b", "a\\x5cb"},
                      EscapeCase{"controls", std::string("a\n\r\x7f\0b", 6), "a\\x0a\\x0d\\x7f\\x00b"},
                      EscapeCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<EscapeCase> &p) { return std::string(p.param.name); });

TEST(EscapeReportText, NeverEndsInHalfAnEscape) {
  // One byte short: two letters, four escape characters and the terminator need 7.
  char out[6];
  // "ab" fits, the escape of 0xff needs four more characters and the terminator.
  EXPECT_EQ(tav_escape_report_text("ab\xff", 3, out, sizeof out), 2u);
  EXPECT_STREQ(out, "ab");
  // Size 1 leaves room for the terminator alone.
  EXPECT_EQ(tav_escape_report_text("abc", 3, out, 1), 0u);
  EXPECT_STREQ(out, "");
}
