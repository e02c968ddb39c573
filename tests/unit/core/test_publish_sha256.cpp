// Reports with SHA-256 turned on: each item's sum256 is the SHA-256 of the bytes its hooks
// fed, the end report's and the measure result's follow the SHA-1 rules with SHA-256, in
// the usual hex digits; with the setting off every report is what a SHA-1-only daemon sends.
#include <pb_decode.h>
#include <pb_encode.h>
#include <string.h>

#include "core_fixture.h"
#include "tav_digests.h"
#include "tav_sha1_only.pb.h"

namespace {

// Jobs with the DIGESTS setting that keeps SHA-256 as well.
class Sha256PublishTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    settings_.digests = TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256;
  }
};

const std::string kT0Text = std::to_string(kT0);

std::string hex_value(uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
  return text;
}

void attest_layout() {
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_AGAIN, "", "", "rom "}, {0, TAV_HOOK_LAST, "/system/bin/tavd", "r-x", "bytes"}};
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_MORE, "/etc/hosts", "rw-r--r--", "hosts"},
                           {0, TAV_HOOK_LAST, "", "", ""}};
}

TEST_F(Sha256PublishTest, AttestItemsAndTheEndCarryTheSha256OfTheSameBytes) {
  attest_layout();
  open_session();
  const uint64_t id = 0x123456789aull;
  send_attest(id);
  log_.clear();
  step(6);

  ASSERT_EQ(g_published.size(), 4u);
  const std::string items[] = {"rom bytes", "hosts", ""};
  const char *paths[] = {"/system/bin/tavd", "/etc/hosts", ""};
  const char *attributes[] = {"r-x", "rw-r--r--", ""};
  std::string sha1s, sha256s;
  for (int i = 0; i < 3; i++) {
    const Message m = report(i);
    ASSERT_EQ(m.which_data, Message_ats_fil_tag) << i;
    EXPECT_STREQ(m.data.ats_fil.path, paths[i]);
    EXPECT_EQ(std::string(m.data.ats_fil.sum), daemon_hex(openssl_sha1(items[i]))) << i;
    EXPECT_EQ(std::string(m.data.ats_fil.sum256), plain_hex(openssl_sha256(items[i]))) << i;
    EXPECT_TRUE(log_.has("ats_fil - path: " + std::string(paths[i]) + ", sum: " + daemon_hex(openssl_sha1(items[i])) +
                         ", sum256: " + plain_hex(openssl_sha256(items[i])) + ", attribute: " + attributes[i]))
        << i << log_.text();
    sha1s += openssl_sha1(items[i]);
    sha256s += openssl_sha256(items[i]);
  }
  const std::string sum = "file:" + daemon_hex(openssl_sha1(sha1s));
  const std::string sum256 = "file:" + plain_hex(openssl_sha256(sha256s));
  EXPECT_EQ(protoc_decode(g_published[3].bytes),
            "domain: 1\ncode: 1\ntime_ms: " + kT0Text + "\nats_end {\n  cmd: " + std::to_string(id) +
                "\n  total: 3\n  sum: \"" + sum + "\"\n  sum256: \"" + sum256 + "\"\n}\n");
  EXPECT_TRUE(log_.has("ats_end - sum: " + sum + "\n"));
  EXPECT_TRUE(log_.has("ats_end - sum256: " + sum256 + "\n"));
}

TEST_F(Sha256PublishTest, MeasureResultCarriesTheSha256SumAndMac) {
  fakes_daemon_layout();
  g_fakes[ROM].otherwise = FakeStep{0, TAV_HOOK_LAST, "", "", "code section"};
  g_fakes[FSCAN].otherwise = FakeStep{0, TAV_HOOK_LAST, "", "", "file bytes"};
  open_session();
  const uint64_t id = 0x5151000000000001ull;
  send_measure(id);
  log_.clear();
  step(4);

  ASSERT_EQ(g_published.size(), 2u);
  const std::string sum = daemon_hex(openssl_sha1(openssl_sha1("code section") + openssl_sha1("file bytes")));
  const std::string mac = daemon_hex(openssl_sha1(le64(id) + "code section" + "file bytes"));
  const std::string sum256 = plain_hex(openssl_sha256(openssl_sha256("code section") + openssl_sha256("file bytes")));
  const std::string mac256 = plain_hex(openssl_sha256(le64(id) + "code section" + "file bytes"));
  EXPECT_EQ(protoc_decode(g_published[0].bytes),
            "domain: 1\ncode: 2\ntime_ms: " + kT0Text + "\nmes_fil {\n  cmd: " + std::to_string(id) +
                "\n  sum: \"" + sum + "\"\n  mac: \"" + mac + "\"\n  sum256: \"" + sum256 + "\"\n  mac256: \"" +
                mac256 + "\"\n}\n");
  EXPECT_EQ(protoc_decode(g_published[1].bytes),
            "domain: 1\ncode: 2\ntime_ms: " + kT0Text + "\nmes_end {\n  cmd: " + std::to_string(id) +
                "\n  total: 1\n}\n");
  EXPECT_TRUE(log_.has("mes_fil - mac: " + mac + "\n"));
  EXPECT_TRUE(log_.has("mes_fil - sum256: " + sum256 + "\n"));
  EXPECT_TRUE(log_.has("mes_fil - mac256: " + mac256 + "\n"));
  EXPECT_TRUE(log_.has("mes_fil - cmd: " + hex_value(id) + "\n"));
}

// The setting is read when a job starts: a change during the job shows from the next one.
TEST_F(Sha256PublishTest, AJobKeepsTheDigestsItStartedWith) {
  attest_layout();
  open_session();
  send_attest(1);
  step(2);
  settings_.digests = TAV_DIGESTS_SHA1;
  step(4);
  ASSERT_EQ(g_published.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(strlen(report(i).data.ats_fil.sum256), 64u) << i;
  EXPECT_EQ(strlen(report(3).data.ats_end.sum256), 69u);

  g_published.clear();
  attest_layout();
  send_attest(2);
  step(6);
  ASSERT_EQ(g_published.size(), 4u);
  for (int i = 0; i < 3; i++) EXPECT_STREQ(report(i).data.ats_fil.sum256, "") << i;
  EXPECT_STREQ(report(3).data.ats_end.sum256, "");
}

// An info cycle that fails after a long report (written where the item digests live
// between jobs) drops nothing of a job: the next job's digests are whole.
TEST_F(Sha256PublishTest, AFailedInfoCycleLeavesTheNextJobsDigestsWhole) {
  attest_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, std::string(900, 'x'), "", ""}};
  g_fakes[NETFILTER].info = {{-5, TAV_HOOK_LAST, "netflow: partial", "", ""}};
  tav_session_t *session = open_session();
  int failed = 0;
  for (int i = 0; i < 4; i++)
    if (tav_stepping(session, kT0) == -5) failed++;
  EXPECT_EQ(failed, 1);
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_TRUE(log_.has("service NETFILTER info error, err code: -5\n")) << log_.text();
  g_published.clear();
  send_attest(3);
  step(6);
  ASSERT_EQ(g_published.size(), 4u);
  EXPECT_EQ(std::string(report(0).data.ats_fil.sum256), plain_hex(openssl_sha256("rom bytes")));
}

// A decoder of the schema before the SHA-256 fields: the report's bytes decode and encode
// back to exactly the same bytes, so the report holds nothing that schema does not know.
bool sha1_schema_reads_back_the_same(const std::string &bytes) {
  sha1_only_Message old;
  memset(&old, 0, sizeof old);
  pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
  if (!pb_decode(&in, sha1_only_Message_fields, &old)) return false;
  uint8_t out[2048];
  pb_ostream_t os = pb_ostream_from_buffer(out, sizeof out);
  if (!pb_encode(&os, sha1_only_Message_fields, &old)) return false;
  return std::string(reinterpret_cast<char *>(out), os.bytes_written) == bytes;
}

// Unset, or set to sha1 alone, every report is what the schema before the SHA-256 fields
// encodes; with sha256 the job's digest reports are not (they carry the new fields).
TEST_F(Sha256PublishTest, WithSha1AloneEveryReportIsWhatTheSha1SchemaEncodes) {
  struct Case {
    int32_t digests;
    bool same;
  };
  const Case cases[] = {{-1, true}, {TAV_DIGESTS_SHA1, true}, {TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256, false}};
  for (const Case &c : cases) {
    fakes_reset();
    attest_layout();
    g_fakes[ROM].measure = {{0, TAV_HOOK_LAST, "", "", "code"}};
    g_fakes[FSCAN].measure = {{0, TAV_HOOK_MORE, "", "", "file"}, {0, TAV_HOOK_LAST, "", "", ""}};
    g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "uptime: 1", "", ""}};
    g_fakes[NETFILTER].info = {{0, TAV_HOOK_LAST, "", "", ""}};
    settings_.digests = c.digests;
    open_session();
    step(4);  // the first info cycle
    send_attest(10);
    step(6);
    send_measure(11);
    step(5);
    ASSERT_EQ(g_published.size(), 8u) << c.digests;
    for (size_t i = 0; i < g_published.size(); i++) {
      const Message m = report(i);
      const bool digest_report = m.which_data == Message_ats_fil_tag || m.which_data == Message_ats_end_tag ||
                                 m.which_data == Message_mes_fil_tag;
      EXPECT_EQ(sha1_schema_reads_back_the_same(g_published[i].bytes), c.same || !digest_report)
          << c.digests << " report " << i << " member " << m.which_data;
    }
  }
}

}  // namespace
