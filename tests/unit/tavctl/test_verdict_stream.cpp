// The verdict as a merge of two streams in the walk's order: the walk's order itself (against
// the real file scan over an image), the verdict's kinds with their counts, names and exit
// bits, a million items with changes spread through them, a flood of unknown items that
// costs no memory, items out of order, and a baseline read from its file one item at a time.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavctl_image.h"
#include "tavctl_json.h"
#include "tavctl_verdict.h"

namespace {

// ---- the walk's order ----

TEST(WalkOrder, PairsInTheDaemonsOrder) {
  const struct {
    const char *before, *after;
  } cases[] = {
      {"mem:", "/lib/a"},                          // the code item first
      {"/usr/bin/z", ""},                          // the closing item last
      {"/lib/z", "/lib64/a"},                      // the protected paths in their order
      {"/usr/lib64/a", "/system/lib/a"},
      {"/bin/x", "/usr/bin/x"},                    // a linked path and its target: each its place
      {"/system/bin/Zygote.rc", "/system/bin/a"},  // bytes, not letters: capitals first
      {"/system/bin/z", "/system/bin/a/b"},        // a directory's files before its subdirectories
      {"/system/bin/a/z", "/system/bin/a/b/c"},
      {"/system/bin/ab/c", "/system/bin/a/b/c"},   // sibling directories in descending order,
      {"/system/bin/a-b/c", "/system/bin/a/c"},    // each with its whole tree
      {"/system/bin/a\\x7c/c", "/system/bin/ab/c"},
      {"/system/bin/B/c", "/system/bin/A/x/y"},
      {"/system/bin/a\\x5cb", "/system/bin/a]"},   // an escape compares as its byte ('\' < ']')
      {"/system/bin/a]", "/system/bin/a\\x7cb"},   // '|' > ']' though "\x7c" < "]"
      {"/system/bin/a\\x7f", "/system/bin/a\\xff"},
      {"/etc/sysctl.d/a", "/opt/x"},               // a path below no protected path: after them
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(tavctl_walk_before(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(tavctl_walk_before(c.after, c.before)) << c.after << " > " << c.before;
  }
  EXPECT_FALSE(tavctl_walk_before("/bin/a", "/bin/a"));
}

void write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// The real file scan over an image with names of every kind the order depends on: every
// item comes after the one before it.
TEST(WalkOrder, TheFileScanOfAnImageFollowsIt) {
  char dir[] = "/tmp/tavctl-walk-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  for (const char *d : {"/system", "/system/bin", "/system/bin/a", "/system/bin/a/b", "/system/bin/ab",
                        "/system/bin/a-b", "/system/bin/A", "/system/bin/a]", "/system/bin/a|", "/lib",
                        "/lib/x", "/usr", "/usr/lib", "/etc"})
    ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
  for (const char *f : {"/system/bin/z", "/system/bin/Zygote.rc", "/system/bin/a/z", "/system/bin/a/b/c",
                        "/system/bin/ab/c", "/system/bin/a-b/c", "/system/bin/A/c", "/system/bin/a]/c",
                        "/system/bin/a|/c", "/system/bin/\xc3\xa9", "/system/bin/a\\b", "/lib/x/y", "/lib/y",
                        "/usr/lib/q", "/etc/inittab"})
    write_file(root + f, f);
  tavctl_image_t image;
  image.root = root;
  image.tavd = "/proc/self/exe";
  image.progress = false;
  image.label = "test";
  tavctl_attest_expect_t expect;
  std::string error;
  ASSERT_EQ(tavctl_image_attest(&image, &expect, &error), 0) << error;
  ASSERT_EQ(expect.items.size(), 17u);  // the code item, 15 files, the closing item
  for (size_t i = 1; i < expect.items.size(); i++)
    EXPECT_TRUE(tavctl_walk_before(expect.items[i - 1].path, expect.items[i].path))
        << expect.items[i - 1].path << " then " << expect.items[i].path;
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

// ---- the kinds of verdict ----

const std::string kSum1(40, '1'), kSum2(40, '2'), kSum3(40, '3'), kSum4(40, '4'), kOther(40, 'e');
const std::string kS256a(64, 'a'), kS256b(64, 'b'), kS256c(64, 'c'), kS256d(64, 'd'), kS256x(64, 'f');
const std::string kEndSum = "file:" + std::string(40, '7'), kEndSum256 = "file:" + std::string(64, '7');

tavctl_attest_expect_t kinds_baseline(void) {
  tavctl_attest_expect_t e;
  e.items = {{"/system/bin/a", "mode:100755|size:10|type:2", kSum1, -1, kS256a},
             {"/system/bin/b", "mode:100644|size:20|type:0", kSum2, -1, kS256b},
             {"/system/bin/c.sh", "mode:100755|size:30|type:3", kSum3, -1, kS256c},
             {"/system/bin/d", "mode:100644|size:40|type:0", kSum4, -1, kS256d}};
  e.total = 4;
  e.sum = kEndSum;
  e.sum256 = kEndSum256;
  return e;
}

std::vector<tavctl_report_item_t> healthy(void) {
  std::vector<tavctl_report_item_t> out;
  for (const tavctl_item_t &i : kinds_baseline().items) out.push_back({i.path, i.attribute, i.sum, i.sum256});
  return out;
}

struct kind_case_t {
  const char *name;
  void (*change)(std::vector<tavctl_report_item_t> *items);
  uint64_t matching, changed, added, missing;
  const char *names;  // what changed, as the changed line names it
  int status;
};

const int kDiffers = TAVCTL_EXIT_DIFFERS;
const kind_case_t kKinds[] = {
    {"a_byte", [](std::vector<tavctl_report_item_t> *r) { (*r)[1].sum = kOther, (*r)[1].sum256 = kS256x; }, 3, 1, 0,
     0, "sha1, sha256", kDiffers | TAVCTL_EXIT_CHANGED},
    {"a_mode", [](std::vector<tavctl_report_item_t> *r) { (*r)[0].attribute = "mode:100700|size:10|type:2"; }, 3, 1,
     0, 0, "mode", kDiffers | TAVCTL_EXIT_CHANGED},
    {"a_size",
     [](std::vector<tavctl_report_item_t> *r) {
       (*r)[3].attribute = "mode:100644|size:41|type:0", (*r)[3].sum = kOther, (*r)[3].sum256 = kS256x;
     },
     3, 1, 0, 0, "size, sha1, sha256", kDiffers | TAVCTL_EXIT_CHANGED},
    {"a_type", [](std::vector<tavctl_report_item_t> *r) { (*r)[2].attribute = "mode:100755|size:30|type:0"; }, 3, 1,
     0, 0, "type", kDiffers | TAVCTL_EXIT_CHANGED},
    {"an_added_file",
     [](std::vector<tavctl_report_item_t> *r) {
       r->push_back({"/system/bin/e", "mode:100644|size:1|type:0", kOther, kS256x});
     },
     4, 0, 1, 0, "", kDiffers | TAVCTL_EXIT_ADDED},
    {"a_removed_file", [](std::vector<tavctl_report_item_t> *r) { r->erase(r->begin() + 1); }, 3, 0, 0, 1, "",
     kDiffers | TAVCTL_EXIT_MISSING},
    {"a_sha256_only_difference", [](std::vector<tavctl_report_item_t> *r) { (*r)[2].sum256 = kS256x; }, 3, 1, 0, 0,
     "sha256", kDiffers | TAVCTL_EXIT_CHANGED},
    {"all_at_once",
     [](std::vector<tavctl_report_item_t> *r) {
       (*r)[0].attribute = "mode:100700|size:10|type:2";
       r->erase(r->begin() + 1);
       r->push_back({"/system/bin/e", "mode:100644|size:1|type:0", kOther, kS256x});
     },
     2, 1, 1, 1, "mode", kDiffers | TAVCTL_EXIT_ADDED | TAVCTL_EXIT_MISSING | TAVCTL_EXIT_CHANGED},
    {"nothing", [](std::vector<tavctl_report_item_t> *) {}, 4, 0, 0, 0, "", TAVCTL_EXIT_OK},
};

class VerdictKinds : public ::testing::TestWithParam<kind_case_t> {};

TEST_P(VerdictKinds, CountsNamesAndExitBits) {
  const kind_case_t &c = GetParam();
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.items = healthy();
  c.change(&job.items);
  job.ended = true;
  job.total = static_cast<uint32_t>(job.items.size());
  job.sum = c.status == TAVCTL_EXIT_OK ? kEndSum : "file:" + kOther;
  job.sum256 = kEndSum256;
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(kinds_baseline(), job, &v);
  EXPECT_EQ(v.matching, c.matching);
  EXPECT_EQ(v.changed_count, c.changed);
  EXPECT_EQ(v.added_count, c.added);
  EXPECT_EQ(v.missing_count, c.missing);
  EXPECT_EQ(tavctl_attest_verdict_status(v), c.status);
  EXPECT_EQ(v.changed.empty() ? "" : tavctl_changed_text(v.changed[0].fields), c.names);

  char summary[128];
  snprintf(summary, sizeof summary, "summary   %d matching, %d changed, %d added, %d missing\n",
           static_cast<int>(c.matching), static_cast<int>(c.changed), static_cast<int>(c.added),
           static_cast<int>(c.missing));
  const std::string text = tavctl_attest_verdict_text(v);
  EXPECT_NE(text.find(summary), std::string::npos) << text;
  if (c.changed) {
    EXPECT_NE(text.find("changed   " + v.changed[0].expected.path + "  " + c.names + "\n"), std::string::npos)
        << text;
  }
  // --summary: the digests, the counts and the answer, nothing else.
  const std::string brief = tavctl_attest_verdict_text(v, true);
  EXPECT_EQ(brief, std::string("digests   sha1, sha256\n") + summary +
                       (c.status == TAVCTL_EXIT_OK ? "verdict   match\n" : "verdict   mismatch\n"));

  // The JSON carries the same.
  json_object *o = json_tokener_parse(tavctl_attest_verdict_json(v).c_str());
  ASSERT_NE(o, nullptr);
  json_object *counts = json_object_object_get(o, "counts");
  EXPECT_EQ(json_object_get_int64(json_object_object_get(counts, "matching")), static_cast<int64_t>(c.matching));
  EXPECT_EQ(json_object_get_int64(json_object_object_get(counts, "changed")), static_cast<int64_t>(c.changed));
  EXPECT_EQ(json_object_get_int64(json_object_object_get(counts, "added")), static_cast<int64_t>(c.added));
  EXPECT_EQ(json_object_get_int64(json_object_object_get(counts, "missing")), static_cast<int64_t>(c.missing));
  EXPECT_EQ(json_object_get_int(json_object_object_get(o, "status")), c.status);
  if (c.changed) {
    json_object *fields = json_object_object_get(json_object_array_get_idx(json_object_object_get(o, "changed"), 0),
                                                 "fields");
    std::string names;
    for (size_t i = 0; i < json_object_array_length(fields); i++)
      names += (i ? ", " : "") + std::string(json_object_get_string(json_object_array_get_idx(fields, i)));
    EXPECT_EQ(names, c.names);
  }
  json_object_put(o);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerdictKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<kind_case_t> &p) { return std::string(p.param.name); });

// A device without SHA-256 against a baseline with it: its own line and the changed bit.
TEST(VerdictKinds, ADeviceWithoutSha256IsAFindingUnlessSha1AloneIsAllowed) {
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.items = healthy();
  for (tavctl_report_item_t &i : job.items) i.sum256.clear();
  job.ended = true;
  job.total = 4;
  job.sum = kEndSum;
  for (const bool allow : {false, true}) {
    tavctl_attest_verdict_t v;
    tavctl_attest_verdict(kinds_baseline(), job, &v, allow);
    EXPECT_EQ(v.sha256_lacking, !allow);
    EXPECT_EQ(v.matching, 4u);
    EXPECT_EQ(tavctl_attest_verdict_status(v), allow ? TAVCTL_EXIT_OK : kDiffers | TAVCTL_EXIT_CHANGED);
    const std::string text = tavctl_attest_verdict_text(v, true);
    EXPECT_EQ(text.find("sha256    lacking: ") != std::string::npos, !allow) << text;
  }
}

// Every SHA-1 in standard hex beside the protocol's digits: 5 and 6 trade places.
TEST(VerdictKinds, StandardHexBesideEverySha1) {
  EXPECT_EQ(tavctl_standard_hex("0123465789abcdef"), "0123456789abcdef");
  EXPECT_EQ(tavctl_standard_hex("file:56"), "file:65");
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.items = healthy();
  job.items[0].sum = std::string(40, '5');
  job.ended = true;
  job.total = 4;
  job.sum = "file:" + std::string(40, '6');
  tavctl_attest_verdict_t v;
  tavctl_attest_verdict(kinds_baseline(), job, &v);
  const std::string text = tavctl_attest_verdict_text(v, false, true);
  EXPECT_NE(text.find(std::string(40, '5') + " (standard " + std::string(40, '6') + ")"), std::string::npos) << text;
  EXPECT_NE(text.find("reported file:" + std::string(40, '6') + " (standard file:" + std::string(40, '5') + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(tavctl_attest_verdict_json(v, true).find("\"sum_standard\":\"" + std::string(40, '6') + "\""),
            std::string::npos);
}

// ---- streams ----

// A generated baseline of n items in walk order: "/system/bin/dNNNNN/fNNN", a thousand
// files a directory, the directories in descending order as the walk takes them.
std::string generated_path(uint64_t i) {
  char path[64];
  snprintf(path, sizeof path, "/system/bin/d%05llu/f%03llu", static_cast<unsigned long long>(99999 - i / 1000),
           static_cast<unsigned long long>(i % 1000));
  return path;
}

TEST(VerdictStream, TheGeneratedItemsAreInWalkOrder) {
  for (uint64_t i : {0, 998, 999, 1000, 5555}) EXPECT_TRUE(tavctl_walk_before(generated_path(i), generated_path(i + 1)));
}

std::string generated_sum(uint64_t i) {
  char sum[48];
  snprintf(sum, sizeof sum, "%040llx", static_cast<unsigned long long>(i));
  return sum;
}

struct generated_t {
  uint64_t next, count;
};

int generated_next(void *user, tavctl_item_t *item) {
  generated_t *g = static_cast<generated_t *>(user);
  if (g->next >= g->count) return 0;
  const uint64_t i = g->next++;
  *item = {generated_path(i), "mode:100644|size:1|type:0", generated_sum(i), -1};
  return 1;
}

tavctl_report_item_t generated_report(uint64_t i) {
  return {generated_path(i), "mode:100644|size:1|type:0", generated_sum(i)};
}

// A million items in the walk's order with changes, additions and removals spread through
// them: every one is found, and nothing else.
TEST(VerdictStream, AMillionItemsEveryChangeFound) {
  const uint64_t n = 1000000;
  generated_t source = {0, n};
  tavctl_verdict_run_t run;
  tavctl_verdict_begin(&run, generated_next, &source, false);
  std::vector<std::string> changed, added, missing;
  uint32_t reported = 0;
  for (uint64_t i = 0; i < n; i++) {
    tavctl_report_item_t r = generated_report(i);
    if (i % 99991 == 7) {  // removed
      missing.push_back(r.path);
      continue;
    }
    if (i % 100003 == 11) {  // changed
      r.sum = kOther;
      changed.push_back(r.path);
    }
    tavctl_verdict_item(&run, r);
    reported++;
    if (i % 100019 == 13) {  // a new file after this one, in the same directory
      tavctl_report_item_t extra = r;
      extra.path += "x";
      tavctl_verdict_item(&run, extra);
      added.push_back(extra.path);
      reported++;
    }
  }
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.ended = true;
  job.total = reported;
  job.sum = kEndSum;
  ASSERT_EQ(tavctl_verdict_end(&run, static_cast<uint32_t>(n), kEndSum, "", job), 0);
  const tavctl_attest_verdict_t &v = run.verdict;
  std::vector<std::string> got_changed, got_added, got_missing;
  for (const tavctl_change_t &c : v.changed) got_changed.push_back(c.expected.path);
  for (const tavctl_item_t &i : v.added) got_added.push_back(i.path);
  for (const tavctl_item_t &i : v.missing) got_missing.push_back(i.path);
  EXPECT_EQ(got_changed, changed);
  EXPECT_EQ(got_added, added);
  EXPECT_EQ(got_missing, missing);
  EXPECT_EQ(v.matching, n - changed.size() - missing.size());
  EXPECT_TRUE(v.order_same);
  EXPECT_FALSE(v.match);
  // The window holds what it must and no more.
  EXPECT_LE(run.passed.items.size(), static_cast<size_t>(TAVCTL_VERDICT_WINDOW));
  EXPECT_TRUE(run.unexpected.items.empty());
}

// A hostile device reports a flood of items the baseline does not have: all are counted,
// a bounded number kept, and the rest said in one line.
TEST(VerdictStream, AFloodOfUnknownItemsIsCountedNotKept) {
  generated_t source = {0, 10};
  tavctl_verdict_run_t run;
  tavctl_verdict_begin(&run, generated_next, &source, false);
  const uint64_t flood = 100000;
  for (uint64_t i = 0; i < flood; i++) {
    char path[48];
    snprintf(path, sizeof path, "/opt/flood/%06llu", static_cast<unsigned long long>(i));
    tavctl_verdict_item(&run, {path, "mode:100644|size:1|type:0", kOther});
    // Within the baseline's span or beyond it, nothing grows past the window.
    ASSERT_LE(run.unexpected.items.size(), static_cast<size_t>(TAVCTL_VERDICT_WINDOW));
  }
  tavctl_job_reports_t job = tavctl_job_reports_t();
  job.ended = true;
  ASSERT_EQ(tavctl_verdict_end(&run, 10, kEndSum, "", job), 0);
  const tavctl_attest_verdict_t &v = run.verdict;
  EXPECT_EQ(v.added_count, flood);
  EXPECT_EQ(v.added.size(), static_cast<size_t>(TAVCTL_VERDICT_KEPT));
  EXPECT_EQ(v.missing_count, 10u);
  const std::string text = tavctl_attest_verdict_text(v);
  char more[96];
  snprintf(more, sizeof more, "added     ... and %llu more, not shown\n",
           static_cast<unsigned long long>(flood - TAVCTL_VERDICT_KEPT));
  EXPECT_NE(text.find(more), std::string::npos);
  EXPECT_EQ(tavctl_attest_verdict_status(v), kDiffers | TAVCTL_EXIT_ADDED | TAVCTL_EXIT_MISSING);
}

// Items out of the walk's order are paired while at most TAVCTL_VERDICT_WINDOW of them wait
// (the order then differs); those that waited longer are missing and added.
TEST(VerdictStream, OutOfOrderWithinTheWindowIsPaired) {
  const uint64_t w = TAVCTL_VERDICT_WINDOW;
  for (const uint64_t length : {uint64_t(4), w + 1, w + 6}) {
    const uint64_t n = length + 10;
    generated_t source = {0, n};
    tavctl_verdict_run_t run;
    tavctl_verdict_begin(&run, generated_next, &source, false);
    // A block of `length` items comes in reverse: all but its last wait when its first arrives.
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < n; i++) order.push_back(i);
    std::reverse(order.begin() + 2, order.begin() + 2 + static_cast<long>(length));
    for (const uint64_t i : order) tavctl_verdict_item(&run, generated_report(i));
    tavctl_job_reports_t job = tavctl_job_reports_t();
    job.ended = true;
    job.total = static_cast<uint32_t>(n);
    job.sum = kEndSum;
    tavctl_verdict_end(&run, static_cast<uint32_t>(n), kEndSum, "", job);
    const uint64_t lost = length - 1 > w ? length - 1 - w : 0;
    EXPECT_FALSE(run.verdict.order_same) << length;
    EXPECT_EQ(run.verdict.missing_count, lost) << length;
    EXPECT_EQ(run.verdict.added_count, lost) << length;
    EXPECT_EQ(run.verdict.matching, n - lost) << length;
  }
}

// A baseline document read from its file one item at a time gives the items as written; a
// document in another order is seen to be so, and verified through the index in walk order.
TEST(VerdictStream, ABaselineFileReadAnItemAtATime) {
  char dir[] = "/tmp/tavctl-cursor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/baseline.json";
  tavctl_baseline_t b;
  b.tool = "tavctl test";
  b.root = "/image";
  b.tavd = "/image/tavd";
  b.expect = kinds_baseline();
  for (const bool reversed : {false, true}) {
    tavctl_baseline_t doc = b;
    if (reversed) std::reverse(doc.expect.items.begin(), doc.expect.items.end());
    write_file(file, tavctl_baseline_json(doc));
    tavctl_baseline_t header;
    bool in_order = !reversed;
    std::string error;
    ASSERT_EQ(tavctl_baseline_scan(file.c_str(), &header, &in_order, &error), 0) << error;
    EXPECT_EQ(in_order, !reversed);
    EXPECT_EQ(header.expect.sum256, kEndSum256);

    tavctl_baseline_cursor_t *cursor = nullptr;
    ASSERT_EQ(tavctl_baseline_cursor_open(file.c_str(), &cursor, &error), 0) << error;
    std::vector<std::string> paths;
    tavctl_item_t item;
    while (tavctl_baseline_cursor_next(cursor, &item) == 1) paths.push_back(item.path + " " + item.sum256);
    tavctl_baseline_cursor_close(cursor);
    ASSERT_EQ(paths.size(), doc.expect.items.size());
    for (size_t i = 0; i < paths.size(); i++)
      EXPECT_EQ(paths[i], doc.expect.items[i].path + " " + doc.expect.items[i].sum256);

    // Through the index, the reversed document verifies the device's walk like the other.
    tavctl_item_index_t index;
    ASSERT_EQ(tavctl_baseline_index_read(file.c_str(), &header, &index, &error), 0) << error;
    tavctl_index_source_t source = {&index, 0};
    tavctl_verdict_run_t run;
    tavctl_verdict_begin(&run, tavctl_index_next, &source, false);
    std::vector<tavctl_report_item_t> reports = healthy();
    reports[1].attribute = "mode:100600|size:20|type:0";
    for (const tavctl_report_item_t &r : reports) tavctl_verdict_item(&run, r);
    tavctl_job_reports_t job = tavctl_job_reports_t();
    job.ended = true;
    job.total = 4;
    job.sum = kEndSum;
    job.sum256 = kEndSum256;
    tavctl_verdict_end(&run, header.expect.total, header.expect.sum, header.expect.sum256, job);
    EXPECT_EQ(run.verdict.matching, 3u);
    EXPECT_EQ(run.verdict.changed_count, 1u);
    EXPECT_TRUE(run.verdict.order_same);
  }
  // A document the stream cannot take (a member twice) is read whole, and then not by the
  // cursor but through the index.
  std::string twice = tavctl_baseline_json(b);
  twice.insert(twice.find("\"root\""), "\"root\": \"/other\",\n  ");
  write_file(file, twice);
  tavctl_baseline_t header;
  bool in_order = true;
  std::string error;
  ASSERT_EQ(tavctl_baseline_scan(file.c_str(), &header, &in_order, &error), 0) << error;
  EXPECT_FALSE(in_order);
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace
