// The verdict over small report lists: a four-item baseline (the code item, two files and
// the file scan's closing item with no path) against the reports of a device.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "tavctl_json.h"
#include "tavctl_verdict.h"

namespace {

// Each digest is one character repeated 40 times, the length of a SHA-1 in hex, so a mixed-up
// digest is easy to spot in a failure message.
const std::string kSumA(40, 'a');
const std::string kSumB(40, 'b');
const std::string kSumC(40, 'c');
const std::string kSumCode(40, '1');
const std::string kSumEmpty = "da39a3ee6e5b4b0d3266bfef96501890afd80709";
const std::string kEndSum = "file:" + std::string(40, '7');
const std::string kOtherEndSum = "file:" + std::string(40, '8');
// Written with the table, this size ends in "65". Read back as plain hex it would come out as
// 0x1265, and the "equal" case would then list the code item as changed.
const uint64_t kCodeSize = 0x1256;  // its digits contain a 5 and a 6, which the table swaps

// The code item's path of one run: some address, then the size.
std::string code_path(uint64_t addr, uint64_t size) {
  // Address and size go through the same digit function and take 16 digits each, so both halves of
  // the path have a fixed width.
  return "mem:" + tavctl_code_size_digits(addr) + "/" + tavctl_code_size_digits(size);
}

tavctl_attest_expect_t baseline(void) {
  tavctl_attest_expect_t e;
  // The code item is stored under a fixed key with its size in a field of its own, and the run's
  // address is left out. That is why the same code loaded elsewhere still compares equal. The
  // value -1 marks an item that has no code size. The order of the items counts too, as the
  // "reordered" case shows.
  e.items = {{TAVCTL_CODE_KEY, "type:2", kSumCode, static_cast<int64_t>(kCodeSize)},
             {"/bin/a", "mode:100755|size:10|type:2", kSumA, -1},
             {"/bin/b", "mode:100644|size:20|type:0", kSumB, -1},
             {"", "", kSumEmpty, -1}};
  e.total = 4;
  e.sum = kEndSum;
  return e;
}

// These are the same four items as a device reports them. Only the code item differs in form: it
// arrives as a "mem:" path with the address and size inside, which has to be turned into the key
// before it can be compared.
const tavctl_report_item_t kCode = {code_path(0x400000, kCodeSize), "type:2", kSumCode};
const tavctl_report_item_t kA = {"/bin/a", "mode:100755|size:10|type:2", kSumA};
const tavctl_report_item_t kB = {"/bin/b", "mode:100644|size:20|type:0", kSumB};
const tavctl_report_item_t kEnd = {"", "", kSumEmpty};

// total is the count the end report claims and is set apart from the length of reported, so a case
// can make the two disagree. The four lists hold the expected paths in the order in which the
// verdict gives them.
struct verdict_case_t {
  const char *name;
  std::vector<tavctl_report_item_t> reported;
  uint32_t total;
  bool same_sum;
  std::vector<std::string> changed, added, missing, duplicate;
  bool order_same;
  bool match;
};

// Keeps the order of the items, so the comparisons below check the sequence as well as the
// content.
std::vector<std::string> paths(const std::vector<tavctl_item_t> &items) {
  std::vector<std::string> out;
  for (const tavctl_item_t &i : items) out.push_back(i.path);
  return out;
}

// One case per line: the reports, then the verdict's parts.
// clang-format off
const verdict_case_t kCases[] = {
    {"equal", {kCode, kA, kB, kEnd}, 4, true, {}, {}, {}, {}, true, true},
    {"code at another address", {{code_path(0x7f0012345000, kCodeSize), "type:2", kSumCode}, kA, kB, kEnd},
     4, true, {}, {}, {}, {}, true, true},
    {"changed digest", {kCode, {"/bin/a", kA.attribute, kSumC}, kB, kEnd}, 4, false,
     {"/bin/a"}, {}, {}, {}, true, false},
    {"changed mode", {kCode, kA, {"/bin/b", "mode:100755|size:20|type:0", kSumB}, kEnd}, 4, true,
     {"/bin/b"}, {}, {}, {}, true, false},
    {"changed code size", {{code_path(0x400000, kCodeSize + 1), "type:2", kSumCode}, kA, kB, kEnd}, 4, true,
     {TAVCTL_CODE_KEY}, {}, {}, {}, true, false},
    {"added", {kCode, kA, kB, {"/bin/new", "mode:100644|size:1|type:0", kSumC}, kEnd}, 5, false,
     {}, {"/bin/new"}, {}, {}, true, false},
    {"missing", {kCode, kB, kEnd}, 3, false, {}, {}, {"/bin/a"}, {}, true, false},
    {"missing code", {kA, kB, kEnd}, 3, false, {}, {}, {TAVCTL_CODE_KEY}, {}, true, false},
    {"reordered", {kCode, kB, kA, kEnd}, 4, false, {}, {}, {}, {}, false, false},
    {"duplicate path", {kCode, kA, kA, kB, kEnd}, 5, false, {}, {}, {}, {"/bin/a"}, true, false},
    {"nothing but the sum differs", {kCode, kA, kB, kEnd}, 4, false, {}, {}, {}, {}, true, false},
    {"count differs only", {kCode, kA, kB, kEnd}, 5, true, {}, {}, {}, {}, true, false},
    {"no items", {}, 0, false, {}, {}, {TAVCTL_CODE_KEY, "/bin/a", "/bin/b", ""}, {}, true, false},
};
// clang-format on

class VerdictTable : public ::testing::TestWithParam<verdict_case_t> {};

// Every list and flag is checked in each case, the empty ones too, so a difference that lands in a
// second list as well fails the test. For example, a repeated /bin/a belongs in duplicate alone,
// not in added.
TEST_P(VerdictTable, NamesExactlyTheDifferences) {
  const verdict_case_t &c = GetParam();
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.items = c.reported;
  job.ended = true;
  job.total = c.total;
  // The end sum is picked independently of the items. That makes it possible to test identical
  // items with a differing sum, and a changed mode whose sum still agrees; both must be a
  // mismatch.
  job.sum = c.same_sum ? kEndSum : kOtherEndSum;
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(baseline(), job, &v);

  std::vector<std::string> changed;
  for (const tavctl_change_t &ch : v.changed) {
    // The two sides of a change are paired by path. For the code item this holds because the
    // reported "mem:" path has already become the key.
    EXPECT_EQ(ch.expected.path, ch.reported.path);
    changed.push_back(ch.expected.path);
  }
  EXPECT_EQ(changed, c.changed);
  EXPECT_EQ(paths(v.added), c.added);
  EXPECT_EQ(paths(v.missing), c.missing);
  EXPECT_EQ(paths(v.duplicate), c.duplicate);
  EXPECT_EQ(v.order_same, c.order_same);
  // 4 is the total from baseline(). The claimed count is compared with it, not with the number of
  // items received: "count differs only" reports four items, claims 5 and must not match.
  EXPECT_EQ(v.total_agrees, c.total == 4);
  EXPECT_EQ(v.sum_agrees, c.same_sum);
  EXPECT_EQ(v.match, c.match);
  const std::string text = tavctl_attest_verdict_text(v);
  // The line break closes the searched line, and "verdict   match" does not occur inside "verdict
  // mismatch", so one result cannot pass for the other.
  EXPECT_NE(text.find(c.match ? "verdict   match\n" : "verdict   mismatch\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Reports, VerdictTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<verdict_case_t> &p) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "code at another address" becomes
                           // "code_at_another_address". Names must also stay distinct after this
                           // replacement.
                           for (const char *c = p.param.name; *c; c++) name += isalnum(*c) ? *c : '_';
                           return name;
                         });

TEST(Verdict, ChangedItemsCarryTheExpectedAndTheReportedValues) {
  tavctl_job_reports_t job = tavctl_job_reports_t();
  // Two items differ: the code item in size and digest, and /bin/b in its mode alone. The checks
  // below rely on the code item coming first in changed.
  job.items = {
      {code_path(0x400000, kCodeSize + 2), "type:2", kSumC}, kA, {"/bin/b", "mode:100600|size:20|type:0", kSumB}, kEnd};
  job.ended = true;
  job.total = 4;
  job.sum = kOtherEndSum;
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(baseline(), job, &v);
  ASSERT_EQ(v.changed.size(), 2u);
  EXPECT_EQ(v.changed[0].expected.code_size, static_cast<int64_t>(kCodeSize));
  EXPECT_EQ(v.changed[0].reported.code_size, static_cast<int64_t>(kCodeSize + 2));
  EXPECT_EQ(v.changed[0].reported.sum, kSumC);
  EXPECT_EQ(v.changed[1].expected.attribute, "mode:100644|size:20|type:0");
  EXPECT_EQ(v.changed[1].reported.attribute, "mode:100600|size:20|type:0");

  const std::string text = tavctl_attest_verdict_text(v);
  // The word after the path names the part that differs. Both digests are printed although they
  // are equal here, since each side is shown in full.
  EXPECT_NE(text.find("changed   /bin/b  mode\n  expected  mode:100644|size:20|type:0 " + kSumB +
                      "\n  reported  mode:100600|size:20|type:0 " + kSumB + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sum       differs: expected " + kEndSum + ", reported " + kOtherEndSum + "\n"),
            std::string::npos)
      << text;

  // The JSON verdict is one line that reads back with the same values.
  const std::string json = tavctl_attest_verdict_json(v);
  // The first line break has to be the last character. An empty text would slip through, because
  // npos equals size() - 1 when the size is 0, but the parse below then yields null and stops the
  // test.
  ASSERT_EQ(json.find('\n'), json.size() - 1);
  json_object *o = json_tokener_parse(json.c_str());
  ASSERT_NE(o, nullptr) << json;
  json_object *changed = json_object_object_get(o, "changed");
  ASSERT_EQ(json_object_array_length(changed), 2u);
  json_object *code = json_object_array_get_idx(changed, 0);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(code, "path")), TAVCTL_CODE_KEY);
  EXPECT_EQ(json_object_get_int64(json_object_object_get(json_object_object_get(code, "reported"), "size")),
            static_cast<int64_t>(kCodeSize + 2));
  EXPECT_FALSE(json_object_get_boolean(json_object_object_get(o, "match")));
  EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_object_get(o, "sum"), "reported")),
               kOtherEndSum.c_str());
  // The objects and strings fetched above are borrowed from the tree, so this one call on the root
  // releases them all and has to come after their last use.
  json_object_put(o);
}

TEST(Verdict, AJobWithoutItsEndReportNeverMatches) {
  tavctl_job_reports_t job = tavctl_job_reports_t();
  // The items equal the baseline, but ended, total and sum are left at their initial values.
  // Matching items alone are not enough for a match.
  job.items = {kCode, kA, kB, kEnd};
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(baseline(), job, &v);
  EXPECT_FALSE(v.match);
  EXPECT_NE(tavctl_attest_verdict_text(v).find("count     differs: no end report\n"), std::string::npos);
}

TEST(Verdict, OnlyAWellFormedCodePathIsTheCodeItem) {
  const struct {
    std::string path;
    bool code;
  } cases[] = {
      {code_path(0x400000, 0x1234), true},
      {code_path(0x400000, 0x1234) + "0", false},                           // one digit too many
      {"mem:" + std::string(16, '0') + ":" + std::string(16, '0'), false},  // no slash
      {"mem:" + std::string(16, 'g') + "/" + std::string(16, '0'), false},  // no hex digit
      {"mem:", false},
      {"/mem:/x", false},
  };
  for (const auto &c : cases) {
    // A path that fails the form check is not an error: it stays as it was reported and gets a
    // negative code size, so it is treated like the path of a file.
    const tavctl_item_t item = tavctl_item_from_report({c.path, "type:2", kSumA});
    EXPECT_EQ(item.code_size >= 0, c.code) << c.path;
    EXPECT_EQ(item.path, c.code ? TAVCTL_CODE_KEY : c.path);
  }
  // The size is read with the daemon's digit table: its "6" is the value 5.
  EXPECT_EQ(tavctl_item_from_report({code_path(0, 0x56), "", kSumA}).code_size, 0x56);
  EXPECT_EQ(tavctl_code_size_digits(0x56), "0000000000000065");
}

// A wrong sum must not pull down the MAC's flag, nor the other way round, while the overall match
// needs both. Without a measure result neither agrees.
TEST(MeasureVerdict, SumAndMacAreCheckedApart) {
  const std::string sum(40, '1'), mac(40, '2'), other(40, '3');
  const struct {
    bool measured;
    std::string sum, mac;
    bool sum_agrees, mac_agrees;
  } cases[] = {
      {true, sum, mac, true, true},
      {true, sum, other, true, false},
      {true, other, mac, false, true},
      {false, "", "", false, false},
  };
  for (const auto &c : cases) {
    tavctl_job_reports_t job = tavctl_job_reports_t();
    job.measured = c.measured;
    job.measure_sum = c.sum;
    job.measure_mac = c.mac;
    tavctl_measure_verdict_t v;
    // The two empty arguments are the places of the expected SHA-256 sum and MAC, so SHA-1 alone
    // decides here.
    tavctl_measure_verdict(sum, mac, "", "", job, &v);
    EXPECT_EQ(v.sum_agrees, c.sum_agrees);
    EXPECT_EQ(v.mac_agrees, c.mac_agrees);
    EXPECT_EQ(v.match, c.sum_agrees && c.mac_agrees);
    const std::string text = tavctl_measure_verdict_text(v);
    // This holds for the second row alone, the one that reports other as its MAC. The row without
    // a measurement has no reported value to print and is left out.
    if (c.measured && !c.mac_agrees) {
      EXPECT_NE(text.find("mac       differs: expected " + mac + ", reported " + other + "\n"), std::string::npos)
          << text;
    }
  }
}

}  // namespace
