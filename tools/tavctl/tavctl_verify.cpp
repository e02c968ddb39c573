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
  return true;
}

// Writes text to path through a temporary file beside it, so that a failed run never
// leaves half a baseline under the name.
int write_file(const std::string &path, const std::string &text) {
  const std::string temp = path + ".tmp";
  FILE *f = fopen(temp.c_str(), "w");
  if (!f) {
    fail_line("cannot write " + temp + ": " + strerror(errno));
    return -1;
  }
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = fclose(f) == 0;
  if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
    fail_line("cannot write " + path + ": " + strerror(errno));
    unlink(temp.c_str());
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
  tavctl_baseline_t baseline;
  std::string error;
  if (tavctl_image_attest(&image, &baseline.expect, &error) != 0) {
    fail_line("baseline: " + error);
    return TAVCTL_EXIT_USAGE;
  }
  baseline.root = image.root;
  baseline.tavd = image.tavd;
  baseline.tool = "tavctl " TAVCTL_VERSION;
  const std::string text = tavctl_baseline_json(baseline);
  // Never a baseline that attest --baseline would refuse (a path that is no UTF-8, where
  // reports do not escape it, cannot travel in JSON).
  tavctl_baseline_t check;
  if (tavctl_baseline_parse(text.data(), text.size(), &check, &error) != 0) {
    fail_line("baseline: the image's items make no readable document: " + error);
    return TAVCTL_EXIT_FAILED;
  }
  if (opt->out.empty()) {
    print_verdict(text);
    return ferror(stdout) ? TAVCTL_EXIT_FAILED : TAVCTL_EXIT_OK;
  }
  return write_file(opt->out, text) == 0 ? TAVCTL_EXIT_OK : TAVCTL_EXIT_FAILED;
}

int tavctl_attest_checked(const tavctl_options_t *opt) {
  tavctl_baseline_t baseline;
  std::string error;
  if (tavctl_baseline_read(opt->baseline_path.c_str(), &baseline, &error) != 0) {
    fail_line("baseline " + opt->baseline_path + ": " + error);
    return TAVCTL_EXIT_USAGE;
  }
  tavctl_job_reports_t job;
  const int status = tavctl_run_job(opt, tavctl_command_id(opt), &job);
  if (status != TAVCTL_EXIT_OK) return status;
  tavctl_attest_verdict_t verdict;
  tavctl_attest_verdict(baseline.expect, job, &verdict);
  print_verdict(opt->style == TAVCTL_JSON ? tavctl_attest_verdict_json(verdict) : tavctl_attest_verdict_text(verdict));
  return verdict.match ? TAVCTL_EXIT_OK : TAVCTL_EXIT_MISMATCH;
}

int tavctl_measure_checked(const tavctl_options_t *opt) {
  tavctl_image_t image;
  if (!image_of(opt, "measure", &image)) return TAVCTL_EXIT_USAGE;
  const uint64_t cmd_id = tavctl_command_id(opt);
  // The expected MAC holds the command's identity, so it is worked out for this one.
  std::string sum, mac, error;
  if (tavctl_image_measure(&image, cmd_id, &sum, &mac, &error) != 0) {
    fail_line("measure: " + error);
    return TAVCTL_EXIT_USAGE;
  }
  tavctl_job_reports_t job;
  const int status = tavctl_run_job(opt, cmd_id, &job);
  if (status != TAVCTL_EXIT_OK) return status;
  tavctl_measure_verdict_t verdict;
  tavctl_measure_verdict(sum, mac, job, &verdict);
  print_verdict(opt->style == TAVCTL_JSON ? tavctl_measure_verdict_json(verdict)
                                          : tavctl_measure_verdict_text(verdict));
  return verdict.match ? TAVCTL_EXIT_OK : TAVCTL_EXIT_MISMATCH;
}
