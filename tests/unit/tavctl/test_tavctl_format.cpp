// Tests of tavctl's units that need no daemon: report formatting in both styles, JSON and
// text escaping, the progress line and the command line.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <string.h>

#include <string>
#include <vector>

#include "tavctl_args.h"
#include "tavctl_format.h"

namespace {

// Checks the parts of tavctl that turn bytes into text and command-line words into options, by
// comparing each result with literal strings; no process or socket is involved. The escape tests
// fix how single bytes appear. The report tests then take Message values from header(), fill one
// member and compare both renderings, which rest on the same escaping, so a change to it shows in
// both groups. The command-line tests go through parse(), which builds an argv as main would
// receive it, and read back the options or the error text.
std::string quote(const std::string &bytes) { return tavctl_json_quote(bytes.data(), bytes.size()); }

struct EscapeCase {
  std::string bytes;
  std::string json;
};

// One rule for every output: JSON strings hold the text as tavctl_report_text writes it, so
// every byte keeps its identity (a byte of 0x80 and above is \xNN, never \u00NN, which would
// name another character) and the output is plain ASCII.
TEST(TavctlEscape, JsonHoldsEveryByteAsTheReportTextShowsIt) {
  // Two layers of escaping meet here, and the C++ literal adds a third. A newline becomes the four
  // characters \x0a in the report text, JSON doubles the backslash to \\x0a, and the source spells
  // that "\\\\x0a". A double quote is no report escape, so it gets only JSON's backslash. A
  // backslash already in the input is doubled by JSON alone, which is why an arriving \xff is not
  // escaped twice.
  const std::vector<EscapeCase> cases = {
      {"plain /system/bin", "\"plain /system/bin\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\rcr", "\"line\\\\x0afeed\\\\x09tab\\\\x0dcr\""},
      {std::string("\x01\x1f\x7f\b\f", 5), "\"\\\\x01\\\\x1f\\\\x7f\\\\x08\\\\x0c\""},
      // UTF-8 or not, each byte above 0x7e is its own escape.
      {"\xc3\xa9", "\"\\\\xc3\\\\xa9\""},
      {"\x80", "\"\\\\x80\""},
      {"x\xe2\x82", "\"x\\\\xe2\\\\x82\""},
      {"\xc0\xaf", "\"\\\\xc0\\\\xaf\""},
      // What the daemon escaped arrives as it is.
      {"/a\\xff/b", "\"/a\\\\xff/b\""},
      {"", "\"\""},
  };
  for (const EscapeCase &c : cases) {
    EXPECT_EQ(quote(c.bytes), c.json) << c.json;
    // The JSON decodes to exactly the text shown in the text style.
    json_object *o = json_tokener_parse(c.json.c_str());
    // Must stop the test rather than go on: a null object has no string to build the std::string
    // from in the next comparison.
    ASSERT_NE(o, nullptr) << c.json;
    // The string belongs to the JSON object, so it is copied and compared before the object is
    // released below. A mismatch does not leave the loop, so the release still runs.
    EXPECT_EQ(std::string(json_object_get_string(o)), tavctl_report_text(c.bytes.data(), c.bytes.size()));
    json_object_put(o);
  }
}

// Report text fields: what the daemon escaped stays exactly as it arrives; a byte it never
// sends unescaped is shown in the same \xNN form.
TEST(TavctlEscape, ReportTextIsShownAsItArrives) {
  // The case with raw control bytes gives its length, 6, because a NUL sits inside it: a, newline,
  // 0x7f, 0xff, NUL, b. Built without the length, the string would end before the NUL and the \x00
  // form would go untested.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/system/bin/app_process64", "/system/bin/app_process64"},
      {"/system/bin/a\\xff\\xfe\\xc3\\x7cb\\x5cc", "/system/bin/a\\xff\\xfe\\xc3\\x7cb\\x5cc"},
      {"dns:\\x01odd.example|10.1.2.3", "dns:\\x01odd.example|10.1.2.3"},
      {std::string("a\n\x7f\xff\0b", 6), "a\\x0a\\x7f\\xff\\x00b"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(tavctl_report_text(c.first.data(), c.first.size()), c.second) << c.second;
}

TEST(TavctlEscape, UsageExplainsTheEscapeOfPaths) {
  const std::string usage = tavctl_usage();
  // These are exact pieces of the help text, so rewording that paragraph of the usage means
  // changing this test with it.
  EXPECT_NE(usage.find("Paths and DNS names in reports are escaped"), std::string::npos);
  EXPECT_NE(usage.find("'\\' and '|' is written as \\xNN"), std::string::npos);
}

TEST(TavctlEscape, StopsAtTheGivenLength) {
  // The input has six characters and a terminator after them, yet only the three that the length
  // covers may appear: the length decides, not the terminator.
  EXPECT_EQ(tavctl_json_quote("abcdef", 3), "\"abc\"");
}

// One report of every member the schema has, and what each style makes of it.
struct ReportCase {
  // Only labels a failure. It can differ from the member name in the output: the case
  // ats_fil_sha256 still expects "member":"ats_fil".
  const char *name;
  Message message;
  // The complete output, final newline included, so that field order, spacing and line ends are
  // all fixed by the comparison.
  std::string json;
  std::string text;
};

// Starts a report whose member is selected by which; the caller then fills the matching part of
// data. All else is zero, so a string not filled in is empty and a number not set is 0.
Message header(pb_size_t which, uint32_t code) {
  Message m = Message_init_zero;
  m.domain = 1;
  m.code = code;
  // Larger than 32 bits can hold, so a formatter that narrowed the time would fail every case.
  m.time_ms = 1700000000123ull;
  m.which_data = which;
  return m;
}

// One variable m serves all the cases. Each push_back copies it, and each new case assigns it
// afresh from header(), so nothing of the previous member stays behind in the data union.
std::vector<ReportCase> report_cases() {
  std::vector<ReportCase> cases;
  Message m = header(Message_dev_inf_tag, 0);
  strcpy(m.data.dev_inf.version, "tav:1.0,profile:rtos|vx_nano,firmware:x");
  strcpy(m.data.dev_inf.device, "os:linux,arch:aarch64");
  // The double quote shows where the styles part: the text style prints it bare, while JSON writes
  // it as \". The '|' in the version above passes unchanged in both.
  strcpy(m.data.dev_inf.state, "sp:0x7ffc\",up_seconds:12");
  cases.push_back({"dev_inf", m,
                   "{\"member\":\"dev_inf\",\"domain\":1,\"code\":0,\"time_ms\":1700000000123,"
                   "\"version\":\"tav:1.0,profile:rtos|vx_nano,firmware:x\",\"device\":\"os:linux,arch:aarch64\","
                   "\"state\":\"sp:0x7ffc\\\",up_seconds:12\"}\n",
                   "dev_inf  domain=1 code=0 time_ms=1700000000123\n"
                   "  version    tav:1.0,profile:rtos|vx_nano,firmware:x\n"
                   "  device     os:linux,arch:aarch64\n"
                   "  state      sp:0x7ffc\",up_seconds:12\n"});

  m = header(Message_ats_fil_tag, 1);
  m.data.ats_fil.cmd = 42;
  // Mixes a raw newline with escapes that are already made. The newline turns into \x0a, while
  // \xff and \x7c stay as they are; the last c is an ordinary letter after the escape. In JSON
  // each of the three backslashes is doubled.
  strcpy(m.data.ats_fil.path, "/system/bin/a\nb\\xff\\x7cc");
  strcpy(m.data.ats_fil.attribute, "mode:100755");
  strcpy(m.data.ats_fil.sum, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  cases.push_back({"ats_fil", m,
                   "{\"member\":\"ats_fil\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,\"cmd\":42,"
                   "\"path\":\"/system/bin/a\\\\x0ab\\\\xff\\\\x7cc\",\"attribute\":\"mode:100755\","
                   "\"sum\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\"}\n",
                   "ats_fil  domain=1 code=1 time_ms=1700000000123\n"
                   "  cmd        42\n"
                   "  path       /system/bin/a\\x0ab\\xff\\x7cc\n"
                   "  attribute  mode:100755\n"
                   "  sum        da39a3ee5e6b4b0d3255bfef95601890afd80709\n"});

  m = header(Message_ats_end_tag, 1);
  // The largest 64-bit unsigned value. Printed as signed it would come out as -1, and passed
  // through a double it would be rounded.
  m.data.ats_end.cmd = 18446744073709551615ull;
  m.data.ats_end.total = 7;
  strcpy(m.data.ats_end.sum, "file:0123");
  cases.push_back({"ats_end", m,
                   "{\"member\":\"ats_end\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,"
                   "\"cmd\":18446744073709551615,\"total\":7,\"sum\":\"file:0123\"}\n",
                   "ats_end  domain=1 code=1 time_ms=1700000000123\n"
                   "  cmd        18446744073709551615\n"
                   "  total      7\n"
                   "  sum        file:0123\n"});

  // The 256-bit fields are left empty here, and the expected output has no sum256 or mac256 at
  // all, neither as an empty JSON string nor as a bare text line.
  m = header(Message_mes_fil_tag, 2);
  m.data.mes_fil.cmd = 5;
  strcpy(m.data.mes_fil.sum, "aa");
  strcpy(m.data.mes_fil.mac, "bb");
  cases.push_back({"mes_fil", m,
                   "{\"member\":\"mes_fil\",\"domain\":1,\"code\":2,\"time_ms\":1700000000123,\"cmd\":5,"
                   "\"sum\":\"aa\",\"mac\":\"bb\"}\n",
                   "mes_fil  domain=1 code=2 time_ms=1700000000123\n"
                   "  cmd        5\n"
                   "  sum        aa\n"
                   "  mac        bb\n"});

  // The SHA-256 fields, where the report carries them, after the SHA-1 ones.
  m = header(Message_ats_fil_tag, 1);
  m.data.ats_fil.cmd = 43;
  // The attribute stays empty and is still printed, unlike an empty sum256. In the text style its
  // line ends with the two blanks of the column padding, which an editor that strips trailing
  // blanks from output would lose.
  strcpy(m.data.ats_fil.path, "/p");
  strcpy(m.data.ats_fil.sum, "s1");
  strcpy(m.data.ats_fil.sum256, "s256");
  cases.push_back({"ats_fil_sha256", m,
                   "{\"member\":\"ats_fil\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,\"cmd\":43,"
                   "\"path\":\"/p\",\"attribute\":\"\",\"sum\":\"s1\",\"sum256\":\"s256\"}\n",
                   "ats_fil  domain=1 code=1 time_ms=1700000000123\n"
                   "  cmd        43\n"
                   "  path       /p\n"
                   "  attribute  \n"
                   "  sum        s1\n"
                   "  sum256     s256\n"});

  // The cmd is not set and must still appear as 0: a number is printed whatever its value, so only
  // the empty 256-bit strings are left out.
  m = header(Message_ats_end_tag, 1);
  m.data.ats_end.total = 2;
  strcpy(m.data.ats_end.sum, "file:1");
  strcpy(m.data.ats_end.sum256, "file:2");
  cases.push_back({"ats_end_sha256", m,
                   "{\"member\":\"ats_end\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,"
                   "\"cmd\":0,\"total\":2,\"sum\":\"file:1\",\"sum256\":\"file:2\"}\n",
                   "ats_end  domain=1 code=1 time_ms=1700000000123\n"
                   "  cmd        0\n"
                   "  total      2\n"
                   "  sum        file:1\n"
                   "  sum256     file:2\n"});

  // With all four digests present the order is sum, mac, sum256, mac256: the longer ones follow
  // both short ones instead of being paired with them.
  m = header(Message_mes_fil_tag, 2);
  m.data.mes_fil.cmd = 6;
  strcpy(m.data.mes_fil.sum, "aa");
  strcpy(m.data.mes_fil.mac, "bb");
  strcpy(m.data.mes_fil.sum256, "cc");
  strcpy(m.data.mes_fil.mac256, "dd");
  cases.push_back({"mes_fil_sha256", m,
                   "{\"member\":\"mes_fil\",\"domain\":1,\"code\":2,\"time_ms\":1700000000123,\"cmd\":6,"
                   "\"sum\":\"aa\",\"mac\":\"bb\",\"sum256\":\"cc\",\"mac256\":\"dd\"}\n",
                   "mes_fil  domain=1 code=2 time_ms=1700000000123\n"
                   "  cmd        6\n"
                   "  sum        aa\n"
                   "  mac        bb\n"
                   "  sum256     cc\n"
                   "  mac256     dd\n"});

  m = header(Message_mes_end_tag, 2);
  m.data.mes_end.cmd = 5;
  m.data.mes_end.total = 1;
  cases.push_back({"mes_end", m,
                   "{\"member\":\"mes_end\",\"domain\":1,\"code\":2,\"time_ms\":1700000000123,\"cmd\":5,\"total\":1}\n",
                   "mes_end  domain=1 code=2 time_ms=1700000000123\n"
                   "  cmd        5\n"
                   "  total      1\n"});

  m = header(Message_ats_cmd_tag, 1);
  cases.push_back({"ats_cmd", m,
                   "{\"member\":\"ats_cmd\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,\"type\":0}\n",
                   "ats_cmd  domain=1 code=1 time_ms=1700000000123\n"
                   "  type       0\n"});

  m = header(Message_mes_cmd_tag, 2);
  m.data.mes_cmd.type = 3;
  cases.push_back({"mes_cmd", m,
                   "{\"member\":\"mes_cmd\",\"domain\":1,\"code\":2,\"time_ms\":1700000000123,\"type\":3}\n",
                   "mes_cmd  domain=1 code=2 time_ms=1700000000123\n"
                   "  type       3\n"});

  // Shows the text layout with a longer name. The member name is padded to 8 characters and
  // followed by one blank, so ats_fil gets two blanks, and job_state, with 9 characters, gets just
  // the one. Field names work alike with a width of 10.
  m = header(Message_job_state_tag, 1);
  m.data.job_state.cmd = 9;
  m.data.job_state.job = 8;
  m.data.job_state.kind = 1;
  m.data.job_state.since_ms = 1700000000000;
  m.data.job_state.done = 12;
  cases.push_back({"job_state", m,
                   "{\"member\":\"job_state\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,\"cmd\":9,"
                   "\"job\":8,\"kind\":1,\"since_ms\":1700000000000,\"done\":12}\n",
                   "job_state domain=1 code=1 time_ms=1700000000123\n"
                   "  cmd        9\n"
                   "  job        8\n"
                   "  kind       1\n"
                   "  since_ms   1700000000000\n"
                   "  done       12\n"});

  m = header(Message_cancelled_tag, 1);
  m.data.cancelled.cmd = 8;
  m.data.cancelled.done = 3;
  cases.push_back({"cancelled", m,
                   "{\"member\":\"cancelled\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,\"cmd\":8,"
                   "\"done\":3}\n",
                   "cancelled domain=1 code=1 time_ms=1700000000123\n"
                   "  cmd        8\n"
                   "  done       3\n"});

  m = header(Message_session_end_tag, 1);
  m.data.session_end.reason = 1;
  cases.push_back({"session_end", m,
                   "{\"member\":\"session_end\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123,"
                   "\"reason\":1}\n",
                   "session_end domain=1 code=1 time_ms=1700000000123\n"
                   "  reason     1\n"});

  // A member without fields to show gives the common header alone: the JSON object closes after
  // time_ms, and the text has a single line.
  m = header(Message_job_query_tag, 1);
  cases.push_back({"job_query", m, "{\"member\":\"job_query\",\"domain\":1,\"code\":1,\"time_ms\":1700000000123}\n",
                   "job_query domain=1 code=1 time_ms=1700000000123\n"});

  // Tag 0 means that no member is selected. It is still a well-formed report under the name none,
  // not an error or an empty string.
  m = header(0, 0);
  cases.push_back({"none", m, "{\"member\":\"none\",\"domain\":1,\"code\":0,\"time_ms\":1700000000123}\n",
                   "none     domain=1 code=0 time_ms=1700000000123\n"});
  return cases;
}

TEST(TavctlFormat, OneReportPerMemberInBothStyles) {
  for (const ReportCase &c : report_cases()) {
    // The third argument is left out in both calls, so these expectations also fix its default: no
    // standard-hex fields.
    EXPECT_EQ(tavctl_format_report(c.message, TAVCTL_JSON), c.json) << c.name;
    EXPECT_EQ(tavctl_format_report(c.message, TAVCTL_TEXT), c.text) << c.name;
  }
}

TEST(TavctlFormat, TextFieldsEndAtTheirTerminator) {
  Message m = header(Message_mes_fil_tag, 2);
  // Fills the array to its last byte, so only its size can end the string. A formatter that looked
  // for a terminator alone would read on into the memory behind it.
  memset(m.data.mes_fil.sum, 'a', sizeof m.data.mes_fil.sum);  // no terminator at all
  const std::string json = tavctl_format_report(m, TAVCTL_JSON);
  // The closing quote directly after the run of letters matters: it shows that the field ends at
  // exactly its size, with nothing lost and nothing added.
  EXPECT_NE(json.find("\"sum\":\"" + std::string(sizeof m.data.mes_fil.sum, 'a') + "\""), std::string::npos);
}

// --hex standard: each SHA-1 field is followed by the same digest in standard hex, in both
// styles; the SHA-256 fields are standard hex already and stay alone.
TEST(TavctlFormat, StandardHexAfterEverySha1) {
  // The digits 5 and 6 trade places between the two forms, and the rest keep theirs: 46 57 in the
  // sum becomes 45 67. The mac consists of these two digits alone, so each of its digits changes.
  // The sum256 is all 5s, so converting it by mistake would be seen at once as 6s.
  Message m = header(Message_mes_fil_tag, 2);
  m.data.mes_fil.cmd = 5;
  strcpy(m.data.mes_fil.sum, "0123465789abcdef0123465789abcdef01234657");
  strcpy(m.data.mes_fil.mac, "5656565656565656565656565656565656565656");
  strcpy(m.data.mes_fil.sum256, std::string(64, '5').c_str());
  // Each converted line comes directly after its source line. The name sum_standard has 12
  // characters, over the column width of 10, so one blank follows it and its value is not aligned
  // with the others.
  EXPECT_EQ(tavctl_format_report(m, TAVCTL_TEXT, true),
            "mes_fil  domain=1 code=2 time_ms=1700000000123\n"
            "  cmd        5\n"
            "  sum        0123465789abcdef0123465789abcdef01234657\n"
            "  sum_standard 0123456789abcdef0123456789abcdef01234567\n"
            "  mac        5656565656565656565656565656565656565656\n"
            "  mac_standard 6565656565656565656565656565656565656565\n"
            "  sum256     " + std::string(64, '5') + "\n");
  const std::string json = tavctl_format_report(m, TAVCTL_JSON, true);
  EXPECT_NE(json.find("\"sum\":\"0123465789abcdef0123465789abcdef01234657\",\"sum_standard\":"
                      "\"0123456789abcdef0123456789abcdef01234567\",\"mac\""),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("sum256_standard"), std::string::npos);
  Message end = header(Message_ats_end_tag, 1);
  // The sum of an end report has a prefix before its digits. The conversion must keep "file:" and
  // change just what follows, 56 to 65.
  strcpy(end.data.ats_end.sum, "file:56");
  EXPECT_NE(tavctl_format_report(end, TAVCTL_JSON, true).find("\"sum_standard\":\"file:65\""), std::string::npos);
  // Without the option, nothing more.
  EXPECT_EQ(tavctl_format_report(m, TAVCTL_JSON).find("_standard"), std::string::npos);
}

TEST(TavctlFormat, MemberNames) {
  EXPECT_STREQ(tavctl_member_name(0), "none");
  EXPECT_STREQ(tavctl_member_name(Message_ats_fil_tag), "ats_fil");
  // A tag without a name of its own yields a printable word rather than a null pointer, and
  // differs from 0, which means that no member is set.
  EXPECT_STREQ(tavctl_member_name(9), "unknown");
}

TEST(TavctlFormat, DeviceInformation) {
  const std::string text = "managed_id:0,installation_id:ab\"c";
  // The device text is no Message, so it has no domain, code or time. The text style passes it on
  // with a newline added; JSON wraps it whole in one string instead of splitting it at its commas.
  EXPECT_EQ(tavctl_format_device_info(text.data(), text.size(), TAVCTL_TEXT), text + "\n");
  EXPECT_EQ(tavctl_format_device_info(text.data(), text.size(), TAVCTL_JSON),
            "{\"member\":\"resp_info\",\"text\":\"managed_id:0,installation_id:ab\\\"c\"}\n");
}

TEST(TavctlFormat, ProgressLineKeepsTheEndOfALongPath) {
  EXPECT_EQ(tavctl_progress_line("attest: 0 items, 0.3 s", "", 80), "attest: 0 items, 0.3 s");
  EXPECT_EQ(tavctl_progress_line("attest: 3 items, 1.2 s", "/system/bin/sh", 80), "attest: 3 items, 1.2 s, /system/bin/sh");
  // The width is shared out from the left: the head takes 23 characters, the comma and blank 2,
  // the dots 3. Of the 40 that leaves 12 for the path, its last ones: ry/name/file.
  const std::string line = tavctl_progress_line("attest: 12 items, 2.0 s", "/system/very/long/directory/name/file", 40);
  EXPECT_EQ(line.size(), 40u);
  EXPECT_EQ(line, "attest: 12 items, 2.0 s, ...ry/name/file");
  // An escaped path as the report carries it; the cut never splits an escape.
  EXPECT_EQ(tavctl_progress_line("attest: 1 items, 0.0 s", "/system/bin/\\xff\\x7c", 80),
            "attest: 1 items, 0.0 s, /system/bin/\\xff\\x7c");
  // Here the head takes 22, so 6 characters remain after the separator and the dots. The last six
  // of the path would be ff\x7c, which starts inside an escape, so the cut moves on to \x7c. The
  // line is then 31 long: it may be shorter than the width, but not longer.
  EXPECT_EQ(tavctl_progress_line("attest: 1 items, 0.0 s", "/system/bin/dir/\\xff\\x7c", 33),
            "attest: 1 items, 0.0 s, ...\\x7c");
}

// ---- Command line -------------------------------------------------------------------------

struct ArgsCase {
  std::vector<std::string> args;
  // When false, the fields after it are placeholders that the test does not compare.
  bool ok;
  tavctl_command_t command;
  tavctl_style_t style;
  std::string socket;
  long timeout;
  // Kept apart from cmd because the number alone cannot tell an omitted --cmd from a given 0.
  bool cmd_given;
  uint64_t cmd;
};

// Takes the words by value because argv needs writable strings: the pointers lead into this local
// copy and are valid until the call returns. As in main, a null pointer closes the array and is
// not counted in argc.
int parse(std::vector<std::string> args, tavctl_options_t *opt, std::string *error) {
  std::vector<char *> argv;
  static char program[] = "tavctl";
  argv.push_back(program);
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return tavctl_parse_args(static_cast<int>(argv.size() - 1), argv.data(), opt, error);
}

TEST(TavctlArgs, CommandsAndOptions) {
  const std::string def = TAVCTL_DEFAULT_SOCKET;
  // The accepted rows cover options before and after the command, and values given as a separate
  // word or after '='. The refused rows probe the edges: 18446744073709551615 fits 64 bits and one
  // more does not, -1 must not wrap round to a large number, a timeout of 0 is no timeout, and 3s
  // has something after its digits.
  const std::vector<ArgsCase> cases = {
      {{"devinfo"}, true, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 120, false, 0},
      {{"--json", "attest"}, true, TAVCTL_ATTEST, TAVCTL_JSON, def, 120, false, 0},
      {{"measure", "--cmd", "77", "--socket=/tmp/s"}, true, TAVCTL_MEASURE, TAVCTL_TEXT, "/tmp/s", 120, true, 77},
      {{"watch", "--timeout", "5", "--socket", "x"}, true, TAVCTL_WATCH, TAVCTL_TEXT, "x", 5, false, 0},
      {{"--cmd=18446744073709551615", "attest"}, true, TAVCTL_ATTEST, TAVCTL_TEXT, def, 120, true,
       18446744073709551615ull},
      {{}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"reboot"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "measure"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--cmd"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--cmd", "-1"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--cmd", "18446744073709551616"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--timeout", "0"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--timeout", "3s"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--socket"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
      {{"attest", "--verbose"}, false, TAVCTL_DEVINFO, TAVCTL_TEXT, def, 0, false, 0},
  };
  for (const ArgsCase &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    // Made anew for each row and not filled in here, so the default socket and the 120 seconds
    // expected below have to come from the parser itself.
    tavctl_options_t opt;
    std::string error;
    const int rc = parse(c.args, &opt, &error);
    ASSERT_EQ(rc == 0, c.ok) << joined << error;
    if (!c.ok) {
      // A refusal must explain itself; the wording is left open here. The options are not looked
      // at after it.
      EXPECT_FALSE(error.empty()) << joined;
      continue;
    }
    EXPECT_EQ(opt.command, c.command) << joined;
    EXPECT_EQ(opt.style, c.style) << joined;
    EXPECT_EQ(opt.socket_path, c.socket) << joined;
    EXPECT_EQ(opt.timeout_sec, c.timeout) << joined;
    EXPECT_EQ(opt.cmd_given, c.cmd_given) << joined;
    EXPECT_EQ(opt.cmd_id, c.cmd) << joined;
  }
}

TEST(TavctlArgs, HelpNeedsNoCommand) {
  tavctl_options_t opt;
  std::string error;
  // An empty command line is refused in the table above, so it is the help option that lifts the
  // need for a command.
  EXPECT_EQ(parse({"--help"}, &opt, &error), 0);
  EXPECT_TRUE(opt.help);
}

// Help of every command or of one ("help COMMAND", "COMMAND --help"), the version, and
// "--" that ends the options.
TEST(TavctlHelp, OfEveryCommandOrOfOne) {
  struct Case {
    std::vector<std::string> args;
    tavctl_command_t topic;
  };
  // The position decides the topic. A help option after a command asks about that command, while
  // "-h attest" gives the general help, since no command had been seen when -h came. The word help
  // takes its topic from the word after it.
  const Case cases[] = {
      {{"--help"}, TAVCTL_NO_COMMAND},
      {{"help"}, TAVCTL_NO_COMMAND},
      {{"-h", "attest"}, TAVCTL_NO_COMMAND},
      {{"help", "attest"}, TAVCTL_ATTEST},
      {{"attest", "--help"}, TAVCTL_ATTEST},
      {{"--json", "measure", "-h"}, TAVCTL_MEASURE},
      {{"cancel", "--help"}, TAVCTL_CANCEL},
      {{"help", "help"}, TAVCTL_HELP},
  };
  for (const Case &c : cases) {
    tavctl_options_t opt;
    std::string error;
    ASSERT_EQ(parse(c.args, &opt, &error), 0) << c.args[0] << " " << error;
    EXPECT_TRUE(opt.help);
    EXPECT_EQ(opt.help_topic, c.topic) << c.args[0];
  }
  tavctl_options_t opt;
  std::string error;
  // The topic of help is checked like a command, with the same error, instead of falling back to
  // the general usage.
  EXPECT_NE(parse({"help", "reboot"}, &opt, &error), 0);
  EXPECT_EQ(error, "unknown command reboot");
}

TEST(TavctlHelp, ACommandsUsageIsItsOwn) {
  const std::string all = tavctl_usage();
  const std::string attest = tavctl_usage(TAVCTL_ATTEST);
  // Searching backwards from position 0 can match only at the start, so this tests that the usage
  // begins with the line.
  EXPECT_EQ(attest.rfind("usage: tavctl [--json] [--socket PATH] [--timeout SECONDS] [--cmd N] attest [--baseline FILE]\n", 0), 0u)
      << attest;
  EXPECT_EQ(attest.find("measure [--root"), std::string::npos) << attest;
  // With a newline on both sides this matches a line that holds just the word, the heading of a
  // command's section, so a mention of it within a sentence would not count.
  EXPECT_EQ(attest.find("\nwatch\n"), std::string::npos) << attest;
  EXPECT_NE(attest.find("exit status:"), std::string::npos);
  for (const char *word : {"devinfo\n", "attest\n", "measure\n", "watch\n", "baseline\n", "cancel\n", "help\n"})
    EXPECT_NE(all.find(std::string("\n") + word), std::string::npos) << word;
  EXPECT_NE(all.find("35 blocked by another job"), std::string::npos);
  // The version is joined to its neighbours as adjacent string literals, so TAVCTL_VERSION has to
  // be a macro for a literal, not a variable.
  EXPECT_EQ(tavctl_version_text(), "tavctl " TAVCTL_VERSION "\n");
}

TEST(TavctlArgs, DoubleDashEndsTheOptions) {
  tavctl_options_t opt;
  std::string error;
  ASSERT_EQ(parse({"--json", "--", "attest"}, &opt, &error), 0) << error;
  EXPECT_EQ(opt.command, TAVCTL_ATTEST);
  EXPECT_EQ(opt.style, TAVCTL_JSON);
  // After it an option is a word like any other: no command of that name.
  EXPECT_NE(parse({"attest", "--", "--json"}, &opt, &error), 0);
  EXPECT_EQ(error, "unknown command --json");
  // Like help, the version needs no command. The options passed in are those of the refused parse
  // just before, so the parser has to cope with a structure already used.
  ASSERT_EQ(parse({"--version"}, &opt, &error), 0);
  EXPECT_TRUE(opt.version);
}

}  // namespace
