// The verifier's commands: each reads its input first (a bad baseline or image ends the
// command before anything is sent), runs the job as tavctl always does, then prints the
// verdict after the reports.
#include "tavctl_verify.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tavctl_image.h"
#include "tavctl_json.h"
#include "tavctl_session.h"
#include "tavctl_verdict.h"

namespace {

void fail_line(const std::string &text) { fprintf(stderr, "tavctl: %s\n", text.c_str()); }

// The image of opt, its root made absolute so that the baseline says where it came from.
bool image_of(const tavctl_options_t *opt, const char *label, tavctl_image_t *image) {
  char resolved[PATH_MAX];
  if (!realpath(opt->root.c_str(), resolved)) {
    fail_line("image " + opt->root + ": " + strerror(errno));
    return false;
  }
  image->root = resolved;
  image->tavd = opt->tavd.empty() ? image->root + TAVCTL_IMAGE_TAVD_PATH : opt->tavd;
  image->progress = isatty(STDERR_FILENO) != 0;
  image->label = label;
  image->digests = opt->digests;
  return true;
}

// Where a baseline is written as its items are made: a temporary file beside the named
// one (renamed at the end, so that a failed run never leaves half a baseline under the
// name), or standard output.
struct baseline_out_t {
  FILE *f;
  std::string path;  // empty: standard output
  std::string temp;
  bool first;
  bool unreadable;   // an item whose texts attest --baseline would refuse
};

int put(baseline_out_t *out, const std::string &piece) {
  return fwrite(piece.data(), 1, piece.size(), out->f) == piece.size() ? 0 : -1;
}

int put_item(const tavctl_item_t &item, void *user) {
  baseline_out_t *out = static_cast<baseline_out_t *>(user);
  const std::string piece = tavctl_baseline_json_item(item, out->first);
  out->first = false;
  // Never a baseline that attest --baseline would refuse (a path that is no UTF-8, where
  // reports do not escape it, cannot travel in JSON).
  if (!tavctl_baseline_json_readable(piece)) {
    out->unreadable = true;
    return -1;
  }
  return put(out, piece);
}

int open_out(const tavctl_options_t *opt, baseline_out_t *out) {
  out->path = opt->out;
  out->first = true;
  out->unreadable = false;
  if (out->path.empty()) {
    out->f = stdout;
    return 0;
  }
  out->temp = out->path + ".tmp";
  out->f = fopen(out->temp.c_str(), "w");
  if (!out->f) {
    fail_line("cannot write " + out->temp + ": " + strerror(errno));
    return -1;
  }
  return 0;
}

// Ends the document: 0 when it is complete under its name (or on standard output).
int close_out(baseline_out_t *out, bool complete) {
  if (out->path.empty()) {
    fflush(stdout);
    return complete && !ferror(stdout) ? 0 : -1;
  }
  const bool closed = fclose(out->f) == 0;
  if (!complete) {
    unlink(out->temp.c_str());
    return -1;
  }
  if (!closed || rename(out->temp.c_str(), out->path.c_str()) != 0) {
    fail_line("cannot write " + out->path + ": " + strerror(errno));
    unlink(out->temp.c_str());
    return -1;
  }
  return 0;
}

void print_verdict(const std::string &text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

}  // namespace

int tavctl_baseline_command(const tavctl_options_t *opt) {
  tavctl_image_t image;
  if (!image_of(opt, "baseline", &image)) return TAVCTL_EXIT_USAGE;
  baseline_out_t out;
  if (open_out(opt, &out) != 0) return TAVCTL_EXIT_FAILED;
  // The items are written as the core makes them; the count and sum close the document.
  bool written = put(&out, tavctl_baseline_json_head("tavctl " TAVCTL_VERSION, image.root, image.tavd)) == 0;
  uint32_t total = 0;
  std::string sum, sum256, error;
  const int rc = tavctl_image_attest_each(&image, put_item, &out, &total, &sum, &sum256, &error);
  if (rc == 0) written = written && put(&out, tavctl_baseline_json_end(total, sum, sum256)) == 0;
  if (close_out(&out, rc == 0 && written) == 0) return TAVCTL_EXIT_OK;
  if (out.unreadable) {
    fail_line("baseline: the image's items make no readable document: an item's texts are no UTF-8");
    return TAVCTL_EXIT_FAILED;
  }
  if (rc != 0) {
    fail_line("baseline: " + error);
    return TAVCTL_EXIT_USAGE;
  }
  if (!out.path.empty()) fail_line("cannot write " + out.temp + ": " + strerror(errno));
  return TAVCTL_EXIT_FAILED;
}

namespace {

void verdict_item(const tavctl_report_item_t &item, void *user) {
  tavctl_verdict_item(static_cast<tavctl_verdict_run_t *>(user), item);
}

}  // namespace

int tavctl_attest_checked(const tavctl_options_t *opt) {
  // The baseline is read once through to check it (a bad one ends the command before
  // anything is sent), then again item by item while the reports arrive: both come in the
  // walk's order, so the verdict merges them and holds neither side whole. A baseline in
  // another order is read into a compact index and walked in the daemon's order instead.
  const char *path = opt->baseline_path.c_str();
  tavctl_baseline_t baseline;
  bool in_walk_order = false;
  std::string error;
  tavctl_item_index_t index;
  if (tavctl_baseline_scan(path, &baseline, &in_walk_order, &error) != 0 ||
      (!in_walk_order && tavctl_baseline_index_read(path, &baseline, &index, &error) != 0)) {
    fail_line("baseline " + opt->baseline_path + ": " + error);
    return TAVCTL_EXIT_USAGE;
  }
  tavctl_baseline_cursor_t *cursor = nullptr;
  tavctl_index_source_t indexed = {&index, 0};
  if (in_walk_order && tavctl_baseline_cursor_open(path, &cursor, &error) != 0) {
    fail_line("baseline " + opt->baseline_path + ": " + error);
    return TAVCTL_EXIT_USAGE;
  }
  tavctl_verdict_run_t run;
  if (in_walk_order)
    tavctl_verdict_begin(&run, tavctl_baseline_cursor_next, cursor, opt->allow_sha1_only);
  else
    tavctl_verdict_begin(&run, tavctl_index_next, &indexed, opt->allow_sha1_only);
  tavctl_job_reports_t job;
  job.on_item = verdict_item;
  job.on_item_user = &run;
  job.expected_total = baseline.expect.total;
  const int status = tavctl_run_job(opt, tavctl_command_id(opt), &job);
  int read_rc = 0;
  if (status == TAVCTL_EXIT_OK)
    read_rc = tavctl_verdict_end(&run, baseline.expect.total, baseline.expect.sum, baseline.expect.sum256, job);
  tavctl_baseline_cursor_close(cursor);
  if (status != TAVCTL_EXIT_OK) return status;
  if (read_rc != 0) {
    fail_line("baseline " + opt->baseline_path + ": the document changed while it was read");
    return TAVCTL_EXIT_FAILED;
  }
  const tavctl_attest_verdict_t &verdict = run.verdict;
  print_verdict(opt->style == TAVCTL_JSON ? tavctl_attest_verdict_json(verdict, opt->standard_hex)
                                          : tavctl_attest_verdict_text(verdict, opt->summary, opt->standard_hex));
  return tavctl_attest_verdict_status(verdict);
}

int tavctl_measure_checked(const tavctl_options_t *opt) {
  tavctl_image_t image;
  if (!image_of(opt, "measure", &image)) return TAVCTL_EXIT_USAGE;
  const uint64_t cmd_id = tavctl_command_id(opt);
  // The expected MAC holds the command's identity, so it is worked out for this one, with
  // SHA-256 too: the device's result says whether it has one to compare.
  image.digests = TAV_DIGESTS_SHA1 | TAV_DIGESTS_SHA256;
  tavctl_measure_expect_t expected;
  std::string error;
  if (tavctl_image_measure(&image, cmd_id, &expected, &error) != 0) {
    fail_line("measure: " + error);
    return TAVCTL_EXIT_USAGE;
  }
  tavctl_job_reports_t job;
  job.expected_total = expected.items;
  const int status = tavctl_run_job(opt, cmd_id, &job);
  if (status != TAVCTL_EXIT_OK) return status;
  tavctl_measure_verdict_t verdict;
  tavctl_measure_verdict(expected.sum, expected.mac, expected.sum256, expected.mac256, job, &verdict);
  print_verdict(opt->style == TAVCTL_JSON ? tavctl_measure_verdict_json(verdict, opt->standard_hex)
                                          : tavctl_measure_verdict_text(verdict, opt->summary, opt->standard_hex));
  return tavctl_measure_verdict_status(verdict);
}
