// Report publishing: every report kind as the schema's own decoder reads it, the log lines
// of each, the running sums and the MAC, reports built while not connected, and the largest
// report the schema carries.
#include <pb_encode.h>
#include <string.h>

#include "core_fixture.h"

namespace {

using PublishTest = CoreTest;
using Lines = std::vector<std::string>;

// protoc prints the time in decimal while the log has it in hex, so the tests need this text and
// hex_value() for the same number.
const std::string kT0Text = std::to_string(kT0);

// The messages the code wrote, each followed by the empty line of its own "\n".
Lines logged(std::initializer_list<std::string> messages) {
  Lines out;
  for (const std::string &m : messages) out.insert(out.end(), {m, ""});
  return out;
}

std::string hex_value(uint64_t value) {
  char text[32];
  // Uses the log's own format, lower case without leading zeros: 10 becomes 0xa. The longest
  // result is 18 characters, which fits the buffer with its terminator.
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

TEST_F(PublishTest, DeviceInformationReport) {
  fakes_daemon_layout();
  // No command is sent: the first steps of a session go through the info hooks by themselves. The
  // hook's text becomes the report's state field.
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "uptime: 12", "", ""}};
  g_fakes[NETFILTER].info = {{0, TAV_HOOK_LAST, "", "", ""}};
  tav_session_t *session = open_session();
  step(4);

  ASSERT_EQ(g_published.size(), 2u);
  EXPECT_EQ(g_published[0].topic, "/sys/TAV_LINUX/TAV_LINUX_DEV/security/upstream");
  EXPECT_EQ(g_published[0].user_data, &g_publish_token);
  EXPECT_EQ(protoc_decode(g_published[0].bytes),
            "domain: 1\n"
            "time_ms: " + kT0Text + "\n"
            "dev_inf {\n"
            "  version: \"tav:1.2.3,profile:rtos|vx_nano,firmware:0.0.0\"\n"
            "  device: \"os:linux,arch:aarch64\"\n"
            "  state: \"uptime: 12\"\n"
            "}\n");
  // No code field (0) and, with an empty text, no state field.
  EXPECT_EQ(g_published[1].bytes.find('\x10'), std::string::npos);
  // A zero code and an empty state are left off the wire, so protoc prints neither; the empty text
  // still makes a report of its own.
  EXPECT_EQ(protoc_decode(g_published[1].bytes),
            "domain: 1\n"
            "time_ms: " + kT0Text + "\n"
            "dev_inf {\n"
            "  version: \"tav:1.2.3,profile:rtos|vx_nano,firmware:0.0.0\"\n"
            "  device: \"os:linux,arch:aarch64\"\n"
            "}\n");

  const Lines messages = log_.messages();
  // Seven messages with an empty entry after each make 14, which is the first report's part of the
  // log.
  const Lines first(messages.begin(), messages.begin() + 14);
  EXPECT_EQ(first, logged({"dev_inf - domain: 1", "dev_inf - code: 0",
                           "dev_inf - time_ms: " + hex_value(kT0), "dev_inf - which_data: 4",
                           "dev_inf - version: tav:1.2.3,profile:rtos|vx_nano,firmware:0.0.0",
                           "dev_inf - device: os:linux,arch:aarch64",
                           "dev_inf - state: uptime: 12"}));
  (void)session;
}

TEST_F(PublishTest, FirmwareVersionNeedsRoomForItsTerminator) {
  char dst[8];
  // The filler makes any written byte visible, including a partial copy or a lone terminator.
  memset(dst, 'x', sizeof dst);
  // The text has 5 characters and needs 6 bytes. With 5 the call returns 0, logs the size it was
  // given and leaves the buffer as it was.
  EXPECT_EQ(tav_hal_firmware_version(nullptr, dst, 5), 0);  // "0.0.0" with no managed version
  EXPECT_TRUE(log_.has("short buffer, 5\n"));
  EXPECT_EQ(std::string(dst, sizeof dst), std::string(sizeof dst, 'x'));
  // With one byte more it fits, and the result is the length without the terminator.
  EXPECT_EQ(tav_hal_firmware_version(nullptr, dst, 6), 5);
  EXPECT_STREQ(dst, "0.0.0");
}

TEST_F(PublishTest, AttestReportsCarryTheItemsAndTheirSum) {
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/system/bin/tavd", "r-x", "rom bytes"}};
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_LAST, "/etc/hosts", "rw-r--r--", "hosts"}};
  open_session();
  const uint64_t id = 0x123456789aull;
  send_attest(id);
  // Cleared after the command is taken, so its ats_cmd lines stay out of the exact comparison at
  // the end.
  log_.clear();
  // One step for each service slot: SYS has nothing to attest, ROM and FSCAN give an item each,
  // and passing NETFILTER brings the end report.
  step(4);

  ASSERT_EQ(g_published.size(), 3u);
  const std::string d1 = openssl_sha1("rom bytes"), d2 = openssl_sha1("hosts");
  const std::string id_text = std::to_string(id);
  EXPECT_EQ(protoc_decode(g_published[0].bytes),
            "domain: 1\ncode: 1\ntime_ms: " + kT0Text + "\nats_fil {\n  cmd: " + id_text +
                "\n  path: \"/system/bin/tavd\"\n  attribute: \"r-x\"\n  sum: \"" +
                daemon_hex(d1) + "\"\n}\n");
  EXPECT_EQ(protoc_decode(g_published[1].bytes),
            "domain: 1\ncode: 1\ntime_ms: " + kT0Text + "\nats_fil {\n  cmd: " + id_text +
                "\n  path: \"/etc/hosts\"\n  attribute: \"rw-r--r--\"\n  sum: \"" +
                daemon_hex(d2) + "\"\n}\n");
  // The end sum is taken over the raw 20-byte digests joined in item order, 40 bytes here, not
  // over their hex text. Swapping two items would change it.
  const std::string sum = "file:" + daemon_hex(openssl_sha1(d1 + d2));
  EXPECT_EQ(protoc_decode(g_published[2].bytes),
            "domain: 1\ncode: 1\ntime_ms: " + kT0Text + "\nats_end {\n  cmd: " + id_text +
                "\n  total: 2\n  sum: \"" + sum + "\"\n}\n");

  // One line an item; the header and command are logged with the end report.
  const Lines expected = logged(
      {"ats_fil - path: /system/bin/tavd, sum: " + daemon_hex(d1) + ", attribute: r-x",
       "ats_fil - path: /etc/hosts, sum: " + daemon_hex(d2) + ", attribute: rw-r--r--",
       "ats_end - domain: 1", "ats_end - code: 1", "ats_end - time_ms: " + hex_value(kT0),
       "ats_end - which_data: 6", "ats_end - cmd: " + hex_value(id), "ats_end - total: 2",
       "ats_end - sum: " + sum});
  EXPECT_EQ(log_.messages(), expected);
}

// Paths come from file names on the device: whatever bytes they hold, the report decodes
// (the schema's decoder checks UTF-8) and its path shows each odd byte as \xNN.
struct OddPathCase {
  const char *name;
  std::string path;
  // Backslashes are doubled only in the source: the text \\xff below is four characters in the
  // report.
  std::string reported;
};

TEST_F(PublishTest, AttestEscapesOutsideBytesOfThePath) {
  // The separator and the backslash are printable but escaped too. Without the latter, a name that
  // really contains the text \xff would read the same as one holding that byte.
  const std::vector<OddPathCase> cases = {
      {"plain", "/system/bin/app_process64", "/system/bin/app_process64"},
      {"invalid_utf8", "/system/bin/a\xff\xfe\xc3", "/system/bin/a\\xff\\xfe\\xc3"},
      {"separator", "/system/bin/x|mode:0", "/system/bin/x\\x7cmode:0"},
      {"backslash", "/system/bin/a\\b", "/system/bin/a\\x5cb"},
      {"controls", "/system/bin/a\nb\x01\x7f", "/system/bin/a\\x0ab\\x01\\x7f"},
  };
  fakes_daemon_layout();
  // Leaves ROM as the only source, so a job is one item and an end report. Hook changes are
  // followed by fakes_install() before the session opens.
  g_fakes[FSCAN].has_attest = false;
  fakes_install(4);
  open_session();
  uint64_t id = 10;
  for (const OddPathCase &c : cases) {
    g_published.clear();
    log_.clear();
    // The attest list is used up by a job, so each case fills it again. The jobs share one
    // session, and step(4) must finish one before the next command can be taken.
    g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, c.path, "type:0", "bytes"}};
    send_attest(++id);
    step(4);
    ASSERT_EQ(g_published.size(), 2u) << c.name;
    const Message item = report(0);
    EXPECT_EQ(std::string(item.data.ats_fil.path), c.reported) << c.name;
    // protoc refuses a string field that is not UTF-8; the whole report reads back.
    const std::string decoded = protoc_decode(g_published[0].bytes);
    EXPECT_NE(decoded.find("ats_fil {"), std::string::npos) << c.name << decoded;
    // The digest covers the bytes the hook fed and not the path, so it is the same in every case.
    EXPECT_NE(decoded.find("sum: \"" + daemon_hex(openssl_sha1("bytes")) + "\""), std::string::npos)
        << c.name << decoded;
    EXPECT_TRUE(log_.has("ats_fil - path: " + c.reported + ", sum: " + daemon_hex(openssl_sha1("bytes")) +
                         ", attribute: type:0"))
        << c.name;
  }
}

TEST_F(PublishTest, EscapedPathIsCutBeforeAnEscapeThatDoesNotFit) {
  // The path field holds 1023 characters. Two of the escape's four would still fit after 1021, but
  // a half escape could not be read back, so the whole of it is left out.
  const std::string kept(1021, 'p');  // "\xff" after it would need 1025 characters
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, kept + "\xff", "", "bytes"}};
  g_fakes[FSCAN].has_attest = false;
  fakes_install(4);
  tav_session_t *session = open_session();
  send_attest(7);
  // Too long to send; the item is read where it was built, before the end report.
  for (int i = 0; i < 8 && session->report.which_data != Message_ats_fil_tag; i++) step();
  // The report's data is a union, so the path may be read only once the tag says that an item is
  // in it.
  ASSERT_EQ(session->report.which_data, Message_ats_fil_tag);
  EXPECT_EQ(std::string(session->report.data.ats_fil.path), kept);
}

TEST_F(PublishTest, AttestWithoutItemsEndsWithTheSumOfNothing) {
  fakes_daemon_layout();
  g_fakes[ROM].has_attest = g_fakes[FSCAN].has_attest = false;
  fakes_install(4);
  open_session();
  send_attest(3);
  step(4);
  ASSERT_EQ(g_published.size(), 1u);
  // With nothing attested the sum is the SHA-1 of empty input, and a total of 0 is left off the
  // wire, so no total line is printed.
  EXPECT_EQ(protoc_decode(g_published[0].bytes),
            "domain: 1\ncode: 1\ntime_ms: " + kT0Text +
                "\nats_end {\n  cmd: 3\n  sum: \"file:da39a3ee6e5b4b0d3266bfef96501890afd80709\"\n}\n");
}

TEST_F(PublishTest, MeasureReportsTheSumAndAMacSeededWithTheCommand) {
  fakes_daemon_layout();
  g_fakes[ROM].otherwise = FakeStep{0, TAV_HOOK_LAST, "", "", "code section"};
  g_fakes[FSCAN].otherwise = FakeStep{0, TAV_HOOK_LAST, "", "", "file bytes"};
  open_session();
  // Built like the attest end sum, from the raw digests of the two services, but without the
  // "file:" prefix.
  const std::string sum = daemon_hex(openssl_sha1(openssl_sha1("code section") + openssl_sha1("file bytes")));

  std::vector<std::string> macs;
  // Two commands over the same content: the sum must stay the same and the MAC must not. The fakes
  // use otherwise steps, so the second job finds the same bytes.
  for (uint64_t id : {1000u, 2000u}) {
    g_published.clear();
    send_measure(id);
    log_.clear();
    step(4);
    ASSERT_EQ(g_published.size(), 2u);
    // One SHA-1 over the id as 8 little-endian bytes and then the content itself, with no digest
    // per service in between. For 1000 the seed is e8 03 followed by six zero bytes.
    const std::string mac = daemon_hex(openssl_sha1(le64(id) + "code section" + "file bytes"));
    const std::string id_text = std::to_string(id);
    EXPECT_EQ(protoc_decode(g_published[0].bytes),
              "domain: 1\ncode: 2\ntime_ms: " + kT0Text + "\nmes_fil {\n  cmd: " + id_text +
                  "\n  sum: \"" + sum + "\"\n  mac: \"" + mac + "\"\n}\n");
    EXPECT_EQ(protoc_decode(g_published[1].bytes),
              "domain: 1\ncode: 2\ntime_ms: " + kT0Text + "\nmes_end {\n  cmd: " + id_text +
                  "\n  total: 1\n}\n");
    EXPECT_EQ(log_.messages(),
              logged({"mes_fil - domain: 1", "mes_fil - code: 2",
                      "mes_fil - time_ms: " + hex_value(kT0), "mes_fil - which_data: 13",
                      "mes_fil - cmd: " + hex_value(id), "mes_fil - sum: " + sum,
                      "mes_fil - mac: " + mac, "mes_end - domain: 1", "mes_end - code: 2",
                      "mes_end - time_ms: " + hex_value(kT0), "mes_end - which_data: 12",
                      "mes_end - cmd: " + hex_value(id), "mes_end - total: 1"}));
    macs.push_back(mac);
  }
  EXPECT_NE(macs[0], macs[1]);
}

TEST_F(PublishTest, ReportsBuiltWhileNotConnectedAreLoggedButNotPublished) {
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/rom", "r-x", "rom"}};
  g_fakes[FSCAN].has_attest = false;
  fakes_install(4);
  // The session opens without a connection. The job still runs to its end and counts its item;
  // only the sending is left out.
  tav_session_t *session = open_session(false);
  send_attest(5);
  step(4);
  EXPECT_TRUE(g_published.empty());
  EXPECT_TRUE(log_.has("ats_fil - path: /rom, sum: " + daemon_hex(openssl_sha1("rom")) + ", attribute: r-x"));
  EXPECT_TRUE(log_.has("ats_end - total: 1\n"));
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);

  // The second way to be offline: connected once and then lost. A job after that must publish
  // nothing either.
  tav_on_connected(session);
  tav_on_disconnected(session);
  send_attest(6);
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/rom", "r-x", "rom"}};
  step(4);
  EXPECT_TRUE(g_published.empty());
}

// Every counted item is sent: the largest item the schema carries (a 1023-character path
// whose every byte is escaped-free, a 95-character attribute, the digest and a header with
// the largest time and command values) leaves whole, as does the longest device text.
TEST_F(PublishTest, LargestReportTheSchemaCarriesIsSentAndCounted) {
  fakes_daemon_layout();
  // Both lengths are the most their fields can hold beside the terminator.
  const std::string path(1023, 'p'), attribute(95, 'a');
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, path, attribute, "big"}};
  // The small second item shows that the large one left the next report and the running sum
  // intact.
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_LAST, "/small", "", "small"}};
  open_session();
  send_attest(UINT64_MAX);
  step(4);

  const std::string d1 = openssl_sha1("big"), d2 = openssl_sha1("small");
  // Put together by hand from the field numbers, so the comparison below is byte for byte and does
  // not lean on the encoder being tested.
  const std::string encoded =
      pb_varint_field(1, 1) + pb_varint_field(2, 1) + pb_varint_field(3, kT0) +
      pb_bytes_field(7, pb_varint_field(1, UINT64_MAX) + pb_bytes_field(2, path) +
                            pb_bytes_field(3, attribute) + pb_bytes_field(4, daemon_hex(d1)));
  // Guards the case itself: the path alone takes 1026 bytes with its tag and length, so the report
  // is larger than a 1024-byte buffer.
  ASSERT_GT(encoded.size(), 1024u);
  EXPECT_FALSE(log_.has("short buffer")) << log_.text();

  ASSERT_EQ(g_published.size(), 3u);
  EXPECT_EQ(g_published[0].bytes, encoded);
  EXPECT_EQ(std::string(report(0).data.ats_fil.path), path);
  EXPECT_STREQ(report(1).data.ats_fil.path, "/small");
  const Message end = report(2);
  EXPECT_EQ(end.data.ats_end.total, 2u);
  EXPECT_EQ(std::string(end.data.ats_end.sum), "file:" + daemon_hex(openssl_sha1(d1 + d2)));
}

TEST(ReportBuffer, HoldsTheLargestMessageOfTheSchema) {
  Message m = Message_init_zero;
  // The largest values take the longest varints: 5 bytes for a 32-bit field and 10 for a 64-bit
  // one.
  m.domain = m.code = UINT32_MAX;
  m.time_ms = UINT64_MAX;
  m.which_data = Message_ats_fil_tag;
  m.data.ats_fil.cmd = UINT64_MAX;
  // One byte less than the array keeps the zero from Message_init_zero as the terminator, which
  // the encoder needs to find the end of the string.
  memset(m.data.ats_fil.path, 'p', sizeof m.data.ats_fil.path - 1);
  memset(m.data.ats_fil.attribute, 'a', sizeof m.data.ats_fil.attribute - 1);
  memset(m.data.ats_fil.sum, 's', sizeof m.data.ats_fil.sum - 1);
  // This field is empty in the reports above, which carry SHA-1 alone, so the true worst case is
  // only reached here.
  memset(m.data.ats_fil.sum256, 't', sizeof m.data.ats_fil.sum256 - 1);
  size_t size = 0;
  ASSERT_TRUE(pb_get_encoded_size(&size, Message_fields, &m));
  // If a schema change makes a field longer, this is where it shows that out_buf has to grow with
  // it.
  EXPECT_LE(size, sizeof(tav_session_t::out_buf));

  // The device information has three long texts of its own, so it is measured separately from the
  // attest item.
  Message info = Message_init_zero;
  info.domain = info.code = UINT32_MAX;
  info.time_ms = UINT64_MAX;
  info.which_data = Message_dev_inf_tag;
  memset(info.data.dev_inf.version, 'v', sizeof info.data.dev_inf.version - 1);
  memset(info.data.dev_inf.device, 'd', sizeof info.data.dev_inf.device - 1);
  memset(info.data.dev_inf.state, 's', sizeof info.data.dev_inf.state - 1);
  ASSERT_TRUE(pb_get_encoded_size(&size, Message_fields, &info));
  EXPECT_LE(size, sizeof(tav_session_t::out_buf));
}

}  // namespace
