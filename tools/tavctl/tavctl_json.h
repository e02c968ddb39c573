// The verifier's JSON: the baseline document (written and read back, every field checked)
// and the verdict objects of --json.
#pragma once

#include <stddef.h>

#include <string>

#include "tavctl_verdict.h"

#define TAVCTL_BASELINE_FORMAT "tavctl-baseline"
#define TAVCTL_BASELINE_FORMAT_VERSION 1
// The largest baseline file read.
#define TAVCTL_BASELINE_MAX_BYTES (256u << 20)

// A baseline: what an attest job of a daemon on the image reports, and how it was made.
typedef struct {
  tavctl_attest_expect_t expect;
  std::string root;  // the image directory
  std::string tavd;  // the daemon binary whose code item is expected
  std::string tool;  // "tavctl <version>"
} tavctl_baseline_t;

// The baseline as one JSON document, indented, one item a line, ending in a line feed:
//   {"format": "tavctl-baseline", "format_version": 1, "tool": ..., "root": ..., "tavd": ...,
//    "items": [{"path": "mem:", "size": S, "attribute": "type:2", "sum": ...},
//              {"path": ..., "attribute": ..., "sum": ...}, ...],
//    "total": N, "sum": "file:<40 digits>"}
// A baseline made with SHA-256 (baseline --digests sha1,sha256) also has "sum256" (64
// digits of the usual hex) after "sum" in every item, and "sum256": "file:<64 digits>"
// after the document's "sum"; one without has it nowhere, so a SHA-1 baseline is the
// same document as ever. The count and sums come last, so that a document can be written
// as its items are made: the head, each item (the first with first set), then the end.
std::string tavctl_baseline_json(const tavctl_baseline_t &b);
std::string tavctl_baseline_json_head(const std::string &tool, const std::string &root, const std::string &tavd);
std::string tavctl_baseline_json_item(const tavctl_item_t &item, bool first);
std::string tavctl_baseline_json_end(uint32_t total, const std::string &sum, const std::string &sum256);
// Whether a piece reads back (its texts are UTF-8): a document of such pieces is one that
// attest --baseline takes.
bool tavctl_baseline_json_readable(const std::string &piece);

// Reads a baseline document: 0, or -1 with a one-line reason (naming the field or byte
// offset at fault) in error. Never more than TAVCTL_BASELINE_MAX_BYTES are read. The
// document is read a member and an item at a time, so memory holds the result and one
// item; a document it cannot take that way is read whole to tell what is wrong with it.
int tavctl_baseline_parse(const char *text, size_t length, tavctl_baseline_t *out, std::string *error);
int tavctl_baseline_read(const char *path, tavctl_baseline_t *out, std::string *error);
// How many documents this process has read whole, to say what is wrong with them: a
// well-formed document never is (tests check that).
uint64_t tavctl_baseline_whole_reads(void);
// The same into a compact index of the items (header->expect.items stays empty).
int tavctl_baseline_index_read(const char *path, tavctl_baseline_t *header, tavctl_item_index_t *index,
                               std::string *error);

// Reads a baseline document as tavctl_baseline_read does, holding one item at a time, and
// says whether its items come in the daemon's walk order (tavctl_walk_before) and can be
// read again an item at a time by the cursor below.
int tavctl_baseline_scan(const char *path, tavctl_baseline_t *header, bool *in_walk_order, std::string *error);

// The items of a baseline document already read whole without fault, one at a time from
// the file (a tavctl_baseline_next_fn over the cursor): memory holds one item.
typedef struct tavctl_baseline_cursor_s tavctl_baseline_cursor_t;
int tavctl_baseline_cursor_open(const char *path, tavctl_baseline_cursor_t **out, std::string *error);
int tavctl_baseline_cursor_next(void *cursor, tavctl_item_t *item);
void tavctl_baseline_cursor_close(tavctl_baseline_cursor_t *cursor);

// A verdict as one JSON object on one line, ending in a line feed:
//   {"member": "verdict", "job": "attest", "match": B, "changed": [{"path", "expected":
//    {..}, "reported": {..}}], "added": [..], "missing": [..], "duplicate": [..],
//    "order_same": B, "ended": B, "total": {"expected", "reported", "agrees"},
//    "sum": {"expected", "reported", "agrees"}, ["sum256": {...},] "digests": ["sha1"
//    (, "sha256")], "digests_note": the verdict text's digests line}
//   {"member": "verdict", "job": "measure", "match": B, "measured": B,
//    "sum": {"expected", "reported", "agrees"}, "mac": {...}, ["sum256": {...},
//    "mac256": {...},] "digests": [..], "digests_note": ..}
// The SHA-256 agreements are there when SHA-256 was compared (both sides have it).
// An item is {"path", "attribute", "sum"} with "size" for the code item and "sum256"
// where it has one.
// Both also carry "status" (the exit status); the attest verdict "counts" ({"matching",
// "changed", "added", "missing", "duplicate"}), each changed entry's "fields" (["mode",
// "sha1", ..]) and "sha256_lacking". With standard_hex every item has "sum_standard" and
// the SHA-1 agreements "expected_standard" and "reported_standard".
std::string tavctl_attest_verdict_json(const tavctl_attest_verdict_t &v, bool standard_hex = false);
std::string tavctl_measure_verdict_json(const tavctl_measure_verdict_t &v, bool standard_hex = false);
