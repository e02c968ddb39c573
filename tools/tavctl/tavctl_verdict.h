// The verifier's verdict: a device's attest or measure results against what its image
// says they must be, and the verdict's lines of text.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tavctl_session.h"

// The key under which the daemon's code item is compared: its path "mem:<address>/<size>"
// carries the address of one run, which is left out.
#define TAVCTL_CODE_KEY "mem:"

// One attest item as the verdict compares it. For the code item, path is TAVCTL_CODE_KEY
// and code_size its size; for a file item code_size is -1.
typedef struct tavctl_item_s {
  std::string path;
  std::string attribute;
  std::string sum;
  int64_t code_size;
  std::string sum256 = {};  // the item's SHA-256 (64 usual hex digits); empty when not kept
} tavctl_item_t;

// What an attest job of a daemon on the image reports: the items in order (as far as they
// can be sent), the end report's item count and its sum ("file:" + 40 digits), and with
// SHA-256 kept its sum256 ("file:" + 64 digits; empty when not kept).
typedef struct tavctl_attest_expect_s {
  std::vector<tavctl_item_t> items;
  uint32_t total;
  std::string sum;
  std::string sum256 = {};
} tavctl_attest_expect_t;

typedef struct {
  tavctl_item_t expected;
  tavctl_item_t reported;
} tavctl_change_t;

typedef struct {
  std::vector<tavctl_change_t> changed;  // in the device's order
  std::vector<tavctl_item_t> added;      // reported, not in the baseline
  std::vector<tavctl_item_t> missing;    // in the baseline, not reported
  std::vector<tavctl_item_t> duplicate;  // reported more often than the baseline has it
  bool order_same;                       // the items common to both come in the baseline's order
  bool ended;                            // the end report arrived
  uint32_t expected_total, reported_total;
  std::string expected_sum, reported_sum;
  bool total_agrees, sum_agrees;
  // SHA-256 is compared when both sides have it: the baseline holds it and the device's
  // job reported it (its end report carries sum256). Then every item's sum256 counts too.
  bool expected_sha256, reported_sha256, sha256_compared;
  std::string expected_sum256, reported_sum256;
  bool sum256_agrees;
  bool match;
} tavctl_attest_verdict_t;

typedef struct {
  bool measured;  // the result report arrived
  std::string expected_sum, reported_sum;
  std::string expected_mac, reported_mac;
  bool sum_agrees, mac_agrees;
  // SHA-256 is compared when the device reported it (the image's side is always worked out).
  bool reported_sha256, sha256_compared;
  std::string expected_sum256, reported_sum256;
  std::string expected_mac256, reported_mac256;
  bool sum256_agrees, mac256_agrees;
  bool match;
} tavctl_measure_verdict_t;

// Which digests a verdict compared, as its text says it: "sha1" or "sha1, sha256", with the
// side that lacked SHA-256 when only one had it.
std::string tavctl_attest_digests_text(const tavctl_attest_verdict_t &v);
std::string tavctl_measure_digests_text(const tavctl_measure_verdict_t &v);

// A reported item as the verdict compares it: a path of the form "mem:" + 16 hex digits
// + "/" + 16 hex digits (the daemon's digit table) is the code item.
tavctl_item_t tavctl_item_from_report(const tavctl_report_item_t &report);

// The size digits of a code item's path for a size: 16 hex digits, most significant
// first, in the daemon's digit table.
std::string tavctl_code_size_digits(uint64_t size);

// A baseline's items in compact form, for verdicts over many of them: every item's path,
// attribute, sum and sum256 in one block of texts, and the items ordered by path for lookups.
typedef struct {
  std::string texts;                                   // path, attribute, sum, sum256: each ends in a NUL
  std::vector<uint32_t> at;                            // each item's texts, in baseline order
  std::vector<std::pair<uint32_t, int64_t>> code_sizes;  // (item, size) of the code items
  std::vector<uint32_t> by_path;                       // the items by path, then by position
} tavctl_item_index_t;

// Appends an item; false when the block of texts is full (4 GiB).
bool tavctl_index_add(tavctl_item_index_t *index, const tavctl_item_t &item);
// Orders the lookup after the last item was added.
void tavctl_index_finish(tavctl_item_index_t *index);
tavctl_item_t tavctl_index_item(const tavctl_item_index_t &index, uint32_t i);

// An attest verdict made one reported item at a time, against an index of the baseline.
typedef struct {
  const tavctl_item_index_t *expected;
  std::vector<uint8_t> paired;  // per baseline item
  uint32_t last_paired;
  bool any_paired;
  // Paired items that agree but for a SHA-256 that only one side has: changes once the end
  // shows that both sides keep SHA-256.
  std::vector<tavctl_change_t> sha256_gaps;
  tavctl_attest_verdict_t verdict;
} tavctl_verdict_run_t;

void tavctl_verdict_begin(tavctl_verdict_run_t *run, const tavctl_item_index_t *expected);
void tavctl_verdict_item(tavctl_verdict_run_t *run, const tavctl_report_item_t &reported);
// After the last item: the missing items, and the end report's count and sums against the
// baseline's (expected_sum256 empty: the baseline holds no SHA-256).
void tavctl_verdict_end(tavctl_verdict_run_t *run, uint32_t expected_total, const std::string &expected_sum,
                        const std::string &expected_sum256, const tavctl_job_reports_t &reported);

// Items are paired by key (the path, or the code key) and, for a key that occurs more
// than once, by occurrence.
void tavctl_attest_verdict(const tavctl_attest_expect_t &expected, const tavctl_job_reports_t &reported,
                           tavctl_attest_verdict_t *out);
// expected_sum256 and expected_mac256 may be empty (nothing to compare them with).
void tavctl_measure_verdict(const std::string &expected_sum, const std::string &expected_mac,
                            const std::string &expected_sum256, const std::string &expected_mac256,
                            const tavctl_job_reports_t &reported, tavctl_measure_verdict_t *out);

// The verdict as lines of text, starting with "digests   " and the digests compared, ending
// in "verdict   match" or "verdict   mismatch".
std::string tavctl_attest_verdict_text(const tavctl_attest_verdict_t &v);
std::string tavctl_measure_verdict_text(const tavctl_measure_verdict_t &v);
