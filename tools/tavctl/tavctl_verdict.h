// The verifier's verdict: a device's attest or measure results against what its image
// says they must be, and the verdict's lines of text.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// At most this many items of each kind (changed, added, missing, duplicate) are kept for
// the verdict's lines; the counts are always complete, so a device that reports a flood of
// unknown items costs tavctl no more memory than a few.
#define TAVCTL_VERDICT_KEPT 1000
// Items that arrive out of the walk's order are still paired while no more than this many
// wait on either side; the oldest beyond it count as missing (or added).
#define TAVCTL_VERDICT_WINDOW 1024

// What of a changed item differs (bits).
typedef enum {
  TAVCTL_CHANGED_MODE = 1,
  TAVCTL_CHANGED_SIZE = 2,
  TAVCTL_CHANGED_TYPE = 4,
  TAVCTL_CHANGED_SHA1 = 8,
  TAVCTL_CHANGED_SHA256 = 16,
  TAVCTL_CHANGED_ATTRIBUTE = 32,  // an attribute text of another form than mode|size|type
} tavctl_changed_t;

// "mode, size" and so on, in the bits' order.
std::string tavctl_changed_text(unsigned fields);
// Which fields differ between two items of the same key (the SHA-256 only where both have one).
unsigned tavctl_changed_fields(const tavctl_item_t &expected, const tavctl_item_t &reported);

typedef struct {
  tavctl_item_t expected;
  tavctl_item_t reported;
  unsigned fields;  // tavctl_changed_t bits
} tavctl_change_t;

typedef struct {
  // The items of each kind, the first TAVCTL_VERDICT_KEPT of each.
  std::vector<tavctl_change_t> changed;  // in the device's order
  std::vector<tavctl_item_t> added;      // reported, not in the baseline
  std::vector<tavctl_item_t> missing;    // in the baseline, not reported
  std::vector<tavctl_item_t> duplicate;  // reported more often than the baseline has it
  // How many there were of each: a duplicate is also an added item.
  uint64_t matching, changed_count, added_count, missing_count, duplicate_count;
  bool order_same;                       // the items common to both come in the baseline's order
  bool ended;                            // the end report arrived
  uint32_t expected_total, reported_total;
  std::string expected_sum, reported_sum;
  bool total_agrees, sum_agrees;
  // SHA-256 is compared when both sides have it: the baseline holds it and the device's
  // job reported it (its end report carries sum256). Then every item's sum256 counts too.
  bool expected_sha256, reported_sha256, sha256_compared;
  // The baseline holds SHA-256 and the device reports none: a finding, unless SHA-1 alone
  // was allowed (--allow-sha1-only).
  bool sha1_only_allowed, sha256_lacking;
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

// Whether the item of key a comes before the item of key b in the daemon's walk: the code
// item first, then the files of the protected paths in their order, below each the
// directories depth first, each directory's files (in ascending name order) before its
// subdirectories (in descending name order, each with its whole tree), and the file
// scan's closing item (no path) last. Names are
// compared by their bytes, the daemon's escapes "\xNN" read as the byte they stand for.
bool tavctl_walk_before(const std::string &a, const std::string &b);

// A baseline's items in compact form, for a baseline not in the walk's order: every item's
// path, attribute, sum and sum256 in one block of texts, and the items in walk order.
typedef struct {
  std::string texts;                                   // path, attribute, sum, sum256: each ends in a NUL
  std::vector<uint32_t> at;                            // each item's texts, in baseline order
  std::vector<std::pair<uint32_t, int64_t>> code_sizes;  // (item, size) of the code items
  std::vector<uint32_t> by_walk;                       // the items in walk order, then by position
} tavctl_item_index_t;

// Appends an item; false when the block of texts is full (4 GiB).
bool tavctl_index_add(tavctl_item_index_t *index, const tavctl_item_t &item);
// Orders the items by the walk after the last item was added.
void tavctl_index_finish(tavctl_item_index_t *index);
tavctl_item_t tavctl_index_item(const tavctl_item_index_t &index, uint32_t i);

// Where a verdict's baseline items come from, in walk order: 1 with the next item, 0 at the
// end, -1 when the baseline can no longer be read.
typedef int (*tavctl_baseline_next_fn)(void *user, tavctl_item_t *item);

// An index as such a source.
typedef struct {
  const tavctl_item_index_t *index;
  uint32_t next;
} tavctl_index_source_t;
int tavctl_index_next(void *user, tavctl_item_t *item);

// Items held for a while in arrival order, looked up by key: the oldest leaves once more
// than TAVCTL_VERDICT_WINDOW are held.
typedef struct {
  std::deque<std::pair<tavctl_item_t, bool>> items;  // (item, still held)
  uint64_t first;                                     // the serial number of items.front()
  std::unordered_multimap<std::string, uint64_t> by_key;
} tavctl_item_window_t;

// An attest verdict made one reported item at a time, merged with the baseline's items as
// they are read: both come in walk order, so memory holds a window, never either side whole.
typedef struct {
  tavctl_baseline_next_fn next;
  void *next_user;
  bool have_head, source_done, source_failed;
  tavctl_item_t head;               // the next baseline item not yet paired or given up
  tavctl_item_window_t passed;      // baseline items passed over: missing unless paired soon
  tavctl_item_window_t unexpected;  // reported items not found yet: added unless paired soon
  std::deque<size_t> recent;        // the hashes of the keys paired last, for duplicates
  std::unordered_multiset<size_t> recent_keys;
  uint64_t last_paired;             // the baseline position of the last pairing
  uint64_t head_position;
  bool any_paired;
  // Paired items that agree but for a SHA-256 that only one side has: changes once the end
  // shows that both sides keep SHA-256.
  uint64_t sha256_gap_count;
  std::vector<tavctl_change_t> sha256_gaps;
  tavctl_attest_verdict_t verdict;
} tavctl_verdict_run_t;

void tavctl_verdict_begin(tavctl_verdict_run_t *run, tavctl_baseline_next_fn next, void *next_user,
                          bool allow_sha1_only);
void tavctl_verdict_item(tavctl_verdict_run_t *run, const tavctl_report_item_t &reported);
// After the last item: the missing items, and the end report's count and sums against the
// baseline's (expected_sum256 empty: the baseline holds no SHA-256). -1 when the baseline
// could not be read to its end (the verdict is then no match).
int tavctl_verdict_end(tavctl_verdict_run_t *run, uint32_t expected_total, const std::string &expected_sum,
                       const std::string &expected_sum256, const tavctl_job_reports_t &reported);

// Items are paired by key (the path, or the code key) and, for a key that occurs more
// than once, by occurrence.
void tavctl_attest_verdict(const tavctl_attest_expect_t &expected, const tavctl_job_reports_t &reported,
                           tavctl_attest_verdict_t *out, bool allow_sha1_only = false);
// expected_sum256 and expected_mac256 may be empty (nothing to compare them with).
void tavctl_measure_verdict(const std::string &expected_sum, const std::string &expected_mac,
                            const std::string &expected_sum256, const std::string &expected_mac256,
                            const tavctl_job_reports_t &reported, tavctl_measure_verdict_t *out);

// The verdict as lines of text, starting with "digests   " and the digests compared, ending
// in the "summary   " line of counts and "verdict   match" or "verdict   mismatch". With
// summary set only those three lines (and a SHA-256 finding). With standard_hex every
// SHA-1 digest is followed by its standard hex form.
std::string tavctl_attest_verdict_text(const tavctl_attest_verdict_t &v, bool summary = false,
                                       bool standard_hex = false);
std::string tavctl_measure_verdict_text(const tavctl_measure_verdict_t &v, bool summary = false,
                                        bool standard_hex = false);

// The exit status of a verdict: TAVCTL_EXIT_OK when it matches, else TAVCTL_EXIT_DIFFERS
// with the bits of the kinds found (TAVCTL_EXIT_ADDED, _MISSING, _CHANGED).
int tavctl_attest_verdict_status(const tavctl_attest_verdict_t &v);
int tavctl_measure_verdict_status(const tavctl_measure_verdict_t &v);
