// The verifier with SHA-256: a baseline that records it, verdicts that compare it where
// both sides have it and say which digests they compared, and the measure result's
// SHA-256 sum and MAC. The case a collision-resistant digest is for: an item whose SHA-1
// agrees while its SHA-256 does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavctl_json.h"
#include "tavctl_verdict.h"

namespace {

// SHA-1 texts have 40 characters and SHA-256 texts 64. kSha256X belongs to neither file, so it
// serves as the differing digest for either of them.
const std::string kSumA(40, 'a'), kSumB(40, 'b');
const std::string kSha256A(64, 'a'), kSha256B(64, 'b'), kSha256X(64, 'e');
const std::string kEndSum = "file:" + std::string(40, '7');
const std::string kEndSum256 = "file:" + std::string(64, '7');
const std::string kOtherEndSum256 = "file:" + std::string(64, '8');

// Holds two plain files and no code item. The flag switches the SHA-256 of the items and of the
// end sum together, because a baseline has them everywhere or nowhere; the last test shows that a
// partial one is refused.
tavctl_attest_expect_t baseline(bool with_sha256) {
  tavctl_attest_expect_t e;
  e.items = {{"/bin/a", "mode:100755|size:10|type:2", kSumA, -1, with_sha256 ? kSha256A : ""},
             {"/bin/b", "mode:100644|size:20|type:0", kSumB, -1, with_sha256 ? kSha256B : ""}};
  e.total = 2;
  e.sum = kEndSum;
  e.sum256 = with_sha256 ? kEndSum256 : "";
  return e;
}

// compared says whether SHA-256 took part in the verdict, and digests is the text expected after
// the "digests" label on the first line of the output.
struct case_t {
  const char *name;
  bool baseline_sha256;
  std::string a256, b256;  // the device's item SHA-256 texts ("" none)
  std::string end256;      // the device's end sum256 ("" none)
  bool compared;
  std::vector<std::string> changed;
  bool match;
  const char *digests;
  // It comes last and has a default, so a row can end at digests; just the one row that allows
  // SHA-1 alone spells it out.
  bool allow_sha1_only = false;  // --allow-sha1-only
};

// Whether SHA-256 is compared follows the end sum, not the single items. In
// "one_item_without_sha256" the device sends an end sum256, so the empty text of /bin/a counts as
// a change. In "baseline_without_sha256" the device's digests differ from nothing recorded, and
// the verdict still matches.
const case_t kCases[] = {
    {"both_agree", true, kSha256A, kSha256B, kEndSum256, true, {}, true, "sha1, sha256"},
    {"sha256_of_one_item_differs", true, kSha256X, kSha256B, kEndSum256, true, {"/bin/a"}, false, "sha1, sha256"},
    {"end_sum256_differs", true, kSha256A, kSha256B, kOtherEndSum256, true, {}, false, "sha1, sha256"},
    // Against a baseline with SHA-256 a device without it is a finding, unless SHA-1 alone is allowed.
    {"device_without_sha256", true, "", "", "", false, {}, false, "sha1 (the device reports no SHA-256)"},
    {"device_without_sha256_allowed", true, "", "", "", false, {}, true, "sha1 (the device reports no SHA-256)", true},
    {"baseline_without_sha256", false, kSha256X, kSha256X, kOtherEndSum256, false, {}, true,
     "sha1 (the baseline holds no SHA-256)"},
    {"neither", false, "", "", "", false, {}, true, "sha1"},
    {"one_item_without_sha256", true, "", kSha256B, kEndSum256, true, {"/bin/a"}, false, "sha1, sha256"},
};

class Sha256Verdict : public ::testing::TestWithParam<case_t> {};

TEST_P(Sha256Verdict, ComparesWhatBothSidesHave) {
  const case_t &c = GetParam();
  tavctl_job_reports_t job = tavctl_job_reports_t();
  // Attributes, SHA-1 digests, count and SHA-1 end sum all equal the baseline, so any mismatch in
  // these cases comes from SHA-256.
  job.items = {{"/bin/a", "mode:100755|size:10|type:2", kSumA, c.a256},
               {"/bin/b", "mode:100644|size:20|type:0", kSumB, c.b256}};
  job.ended = true;
  job.total = 2;
  job.sum = kEndSum;
  job.sum256 = c.end256;
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(baseline(c.baseline_sha256), job, &v, c.allow_sha1_only);
  EXPECT_EQ(v.sha256_compared, c.compared);
  // Lacking means that the baseline has SHA-256, the device sent no end sum256 and SHA-1 alone was
  // not allowed. "device_without_sha256" meets all three; its "_allowed" twin fails the last and
  // matches.
  const bool lacking = c.baseline_sha256 && c.end256.empty() && !c.allow_sha1_only;
  EXPECT_EQ(v.sha256_lacking, lacking);
  // The | binds tighter than the conditional, so a mismatch expects both bits together. That
  // includes "end_sum256_differs", where the list of changed items is empty.
  EXPECT_EQ(tavctl_attest_verdict_status(v), c.match ? TAVCTL_EXIT_OK : TAVCTL_EXIT_DIFFERS | TAVCTL_EXIT_CHANGED);
  std::vector<std::string> changed;
  for (const tavctl_change_t &ch : v.changed) changed.push_back(ch.expected.path);
  EXPECT_EQ(changed, c.changed);
  EXPECT_TRUE(v.sum_agrees);
  EXPECT_EQ(v.match, c.match);
  const std::string text = tavctl_attest_verdict_text(v);
  // Takes the first line with its line break. Without any line break npos + 1 wraps to 0, the
  // piece is empty and the check fails.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::string("digests   ") + c.digests + "\n");
  EXPECT_EQ(text.find("sum256    ") != std::string::npos, c.compared) << text;
  EXPECT_EQ(text.find("sha256    lacking: ") != std::string::npos, lacking) << text;
  const std::string json = tavctl_attest_verdict_json(v);
  // The closing bracket in the SHA-1 text matters: without it the search would also succeed on a
  // list that goes on with "sha256".
  EXPECT_NE(json.find(c.compared ? "\"digests\":[\"sha1\",\"sha256\"]" : "\"digests\":[\"sha1\"]"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"sum256\":{") != std::string::npos, c.compared) << json;
}

// The case names already consist of letters, digits and underscores, so they are used as they are.
// The prefix registers these runs as Cases/Sha256Verdict, apart from the plain TEST of the same
// suite name below, which has a different fixture.
INSTANTIATE_TEST_SUITE_P(Cases, Sha256Verdict, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<case_t> &p) { return std::string(p.param.name); });

// The changed item's lines show both digests of each side.
TEST(Sha256Verdict, AChangedItemShowsItsSha256) {
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.items = {{"/bin/a", "mode:100755|size:10|type:2", kSumA, kSha256X},
               {"/bin/b", "mode:100644|size:20|type:0", kSumB, kSha256B}};
  job.ended = true;
  job.total = 2;
  job.sum = kEndSum;
  job.sum256 = kEndSum256;
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(baseline(true), job, &v);
  const std::string text = tavctl_attest_verdict_text(v);
  // The SHA-1 is the same on both lines, so the label after the path reads "sha256" and names just
  // the digest that differs.
  EXPECT_NE(text.find("changed   /bin/a  sha256\n  expected  mode:100755|size:10|type:2 " + kSumA + " " + kSha256A +
                      "\n  reported  mode:100755|size:10|type:2 " + kSumA + " " + kSha256X + "\n"),
            std::string::npos)
      << text;
}

// The SHA-1 sum and MAC are right in every row, so the SHA-256 pair decides. A device without
// SHA-256 still matches here and the digests line says so, whereas the item verdict above counts
// the same lack as a finding unless it is allowed.
TEST(Sha256MeasureVerdict, SumsAndMacsOfBothDigests) {
  const std::string sum(40, '1'), mac(40, '2'), sum256(64, '3'), mac256(64, '4'), other(64, '9');
  const struct {
    const char *name;
    std::string reported_sum256, reported_mac256;
    bool compared, match;
    const char *digests;
  } cases[] = {
      {"agree", sum256, mac256, true, true, "sha1, sha256"},
      {"mac256_differs", sum256, other, true, false, "sha1, sha256"},
      {"sum256_differs", other, mac256, true, false, "sha1, sha256"},
      {"device_without_sha256", "", "", false, true, "sha1 (the device reports no SHA-256)"},
  };
  for (const auto &c : cases) {
    tavctl_job_reports_t job = tavctl_job_reports_t();
    job.measured = true;
    job.measure_sum = sum;
    job.measure_mac = mac;
    job.measure_sum256 = c.reported_sum256;
    job.measure_mac256 = c.reported_mac256;
    tavctl_measure_verdict_t v;
    tavctl_measure_verdict(sum, mac, sum256, mac256, job, &v);
    EXPECT_EQ(v.sha256_compared, c.compared) << c.name;
    EXPECT_EQ(v.match, c.match) << c.name;
    const std::string text = tavctl_measure_verdict_text(v);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::string("digests   ") + c.digests + "\n") << c.name;
    if (std::string(c.name) == "mac256_differs") {
      EXPECT_NE(text.find("mac256    differs: expected " + mac256 + ", reported " + other + "\n"), std::string::npos)
          << text;
    }
    const std::string json = tavctl_measure_verdict_json(v);
    // The JSON carries a mac256 member just when SHA-256 was compared, so a reader has to expect
    // it to be absent.
    EXPECT_EQ(json.find("\"mac256\":{") != std::string::npos, c.compared) << json;
  }
}

// ---- the baseline document with SHA-256 ----

tavctl_baseline_t document(bool with_sha256) {
  tavctl_baseline_t b;
  b.expect = baseline(with_sha256);
  // The code item goes last, which leaves /bin/b at index 1, the index the error texts below name.
  // It shares its digests with /bin/a, so those occur twice in the document.
  b.expect.items.push_back({TAVCTL_CODE_KEY, "type:2", kSumA, 4096, with_sha256 ? kSha256A : ""});
  b.root = "/images/one";
  b.tavd = "/images/one/system/tav/bin/tavd";
  b.tool = "tavctl 1.2.3";
  return b;
}

TEST(Sha256BaselineJson, RecordsAndReadsBackEverySha256) {
  const tavctl_baseline_t b = document(true);
  const std::string text = tavctl_baseline_json(b);
  EXPECT_NE(text.find("\"sum\": \"" + kSumA + "\", \"sum256\": \"" + kSha256A + "\" }"), std::string::npos) << text;
  // Also fixes the place of the end sum256: it is the last member, directly before the closing
  // brace.
  EXPECT_NE(text.find("\"sum\": \"" + kEndSum + "\",\n  \"sum256\": \"" + kEndSum256 + "\"\n}\n"), std::string::npos)
      << text;
  tavctl_baseline_t back;
  std::string error;
  ASSERT_EQ(tavctl_baseline_parse(text.data(), text.size(), &back, &error), 0) << error;
  EXPECT_EQ(back.expect.sum256, kEndSum256);
  // Stops the test when the counts differ, since the loop below indexes both lists by the same i.
  ASSERT_EQ(back.expect.items.size(), b.expect.items.size());
  for (size_t i = 0; i < b.expect.items.size(); i++) EXPECT_EQ(back.expect.items[i].sum256, b.expect.items[i].sum256);
}

// Without SHA-256 the document holds no trace of it: the same document as a SHA-1 baseline.
TEST(Sha256BaselineJson, ASha1BaselineHasNoSha256Member) {
  const std::string text = tavctl_baseline_json(document(false));
  // One search covers both places, the items and the end sum, because the member has the same name
  // in each.
  EXPECT_EQ(text.find("sum256"), std::string::npos) << text;
  tavctl_baseline_t back;
  std::string error;
  ASSERT_EQ(tavctl_baseline_parse(text.data(), text.size(), &back, &error), 0) << error;
  EXPECT_EQ(back.expect.sum256, "");
}

TEST(Sha256BaselineJson, ABadOrPartialSha256IsRefused) {
  const std::string good = tavctl_baseline_json(document(true));
  struct Case {
    std::string from, to;
    const char *error;
  };
  // The edits aim at the digest of /bin/b and at the end sum256 because each occurs once, so
  // find() cannot hit another item. The second row shows that 64 hex digits in upper case are
  // refused too. The rows that remove a member take its leading comma with them, so the document
  // stays valid JSON and the parser reaches the check in question.
  const Case cases[] = {
      {"\"sum256\": \"" + kSha256B + "\"", "\"sum256\": \"" + std::string(63, 'b') + "\"",
       "items[1]: \"sum256\" is not 64 hex digits"},
      {"\"sum256\": \"" + kSha256B + "\"", "\"sum256\": \"" + std::string(64, 'B') + "\"",
       "items[1]: \"sum256\" is not 64 hex digits"},
      {"\"sum256\": \"" + kSha256B + "\"", "\"sum256\": 7", "items[1]: \"sum256\" is not a text"},
      {", \"sum256\": \"" + kSha256B + "\"", "", "the document has a \"sum256\" but not every item has one"},
      {",\n  \"sum256\": \"" + kEndSum256 + "\"", "", "items have a \"sum256\" but the document has none"},
      {"\"sum256\": \"" + kEndSum256 + "\"", "\"sum256\": \"" + kEndSum + "\"",
       "\"sum256\" is not \"file:\" and 64 hex digits"},
  };
  for (const Case &c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    // If the writer's spacing changes, the edit no longer finds its place. This stops the test
    // there instead of parsing an unedited document.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    tavctl_baseline_t back;
    std::string error;
    EXPECT_EQ(tavctl_baseline_parse(text.data(), text.size(), &back, &error), -1) << c.error;
    // Compares the whole message, so the item index is checked as well; it counts from 0.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
