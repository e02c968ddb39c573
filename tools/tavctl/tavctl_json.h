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

// The baseline as one JSON document, indented, ending in a line feed:
//   {"format": "tavctl-baseline", "format_version": 1, "tool": ..., "root": ..., "tavd": ...,
//    "total": N, "sum": "file:<40 digits>",
//    "items": [{"path": "mem:", "size": S, "attribute": "type:2", "sum": ...},
//              {"path": ..., "attribute": ..., "sum": ...}, ...]}
std::string tavctl_baseline_json(const tavctl_baseline_t &b);

// Reads a baseline document: 0, or -1 with a one-line reason (naming the field or byte
// offset at fault) in error. Never more than TAVCTL_BASELINE_MAX_BYTES are read.
int tavctl_baseline_parse(const char *text, size_t length, tavctl_baseline_t *out, std::string *error);
int tavctl_baseline_read(const char *path, tavctl_baseline_t *out, std::string *error);

// A verdict as one JSON object on one line, ending in a line feed:
//   {"member": "verdict", "job": "attest", "match": B, "changed": [{"path", "expected":
//    {..}, "reported": {..}}], "added": [..], "missing": [..], "duplicate": [..],
//    "order_same": B, "ended": B, "total": {"expected", "reported", "agrees"},
//    "sum": {"expected", "reported", "agrees"}}
//   {"member": "verdict", "job": "measure", "match": B, "measured": B,
//    "sum": {"expected", "reported", "agrees"}, "mac": {...}}
// An item is {"path", "attribute", "sum"} with "size" for the code item.
std::string tavctl_attest_verdict_json(const tavctl_attest_verdict_t &v);
std::string tavctl_measure_verdict_json(const tavctl_measure_verdict_t &v);
