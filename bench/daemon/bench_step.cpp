// Attest jobs through the attestation core and the daemon's own service table, stepped as
// the agent thread steps them but without its pause, with every tav_stepping call timed:
// the longest single step is the longest the agent thread is busy at once during a job.
// Run inside a device image, the protected paths are the image's sample tree.
//
// Usage: bench_step [jobs, default 5] [log directory, default: logging off]
// Reports go to memory here instead of the daemon's socket. At the end it prints the
// process's peak resident memory, which the jobs' walk state is the part of that grows.
#include <pb_encode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "common.h"
#include "tav_core.h"
#include "tav_daemon.h"

namespace {

struct Published {
  unsigned long reports = 0;
  unsigned long bytes = 0;
};

int count_report(const char *, const uint8_t *, unsigned long length, void *user) {
  Published *p = static_cast<Published *>(user);
  p->reports++;
  p->bytes += length;
  return 0;
}

// VmHWM of /proc/self/status: the peak resident memory, in KiB; -1 when it cannot be read.
long peak_rss_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// What the step just taken produced, for naming the longest one.
std::string step_label(const tav_session_t *session) {
  switch (session->report.which_data) {
    case Message_ats_fil_tag:
      return session->report.data.ats_fil.path;
    case Message_ats_end_tag:
      return "(end report)";
    default:
      return "(no item)";
  }
}

struct Steps {
  unsigned long count = 0;
  double busy_ms = 0;
  double longest_ms = 0;
  std::string longest_label;
};

// One tav_stepping call, timed; -1 when the core reports an error.
int timed_step(tav_session_t *session, Steps *steps) {
  const double t0 = now_ms();
  const int rc = tav_stepping(session, current_time_ms());
  const double t = now_ms() - t0;
  steps->count++;
  steps->busy_ms += t;
  if (t > steps->longest_ms) {
    steps->longest_ms = t;
    steps->longest_label = step_label(session);
  }
  if (rc != 0) fprintf(stderr, "bench_step: tav_stepping returned %d\n", rc);
  return rc == 0 ? 0 : -1;
}

// Hands an attest command to the intake, as the agent's "soc_dl" handler does.
bool submit_attest(tav_session_t *session, uint64_t cmd_id) {
  Message command = Message_init_zero;
  command.time_ms = cmd_id;
  command.which_data = Message_ats_cmd_tag;
  uint8_t buf[64];
  pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
  if (!pb_encode(&out, Message_fields, &command)) return false;
  tav_on_message(session, buf, out.bytes_written);
  return tav_job_load(session) == TAV_JOB_ATTEST;
}

}  // namespace

int main(int argc, char **argv) {
  const int jobs = argc > 1 ? atoi(argv[1]) : 5;
  if (argc > 2) {
    mkdir(argv[2], 0755);
    snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s/", argv[2]);
    g_tav_debug = 1;
  } else {
    g_tav_debug = 0;
  }

  Published published;
  tav_session_t *session = tav_init(TAV_PRODUCT_NAME, TAV_DEVICE_NAME);
  if (!session) {
    fprintf(stderr, "bench_step: tav_init failed\n");
    return 1;
  }
  tav_connection(session, count_report, &published);
  tav_on_connected(session);

  // The info cycle that is due at once comes first, as in the daemon; it is not counted.
  Steps info;
  do {
    if (timed_step(session, &info) != 0) return 1;
  } while (session->step != TAV_STEP_IDLE);
  printf("info cycle: %lu steps, longest %.3f ms\n", info.count, info.longest_ms);

  Steps all;
  for (int job = 1; job <= jobs; job++) {
    if (!submit_attest(session, 0x62656e6300000000ull + static_cast<uint64_t>(job))) {
      fprintf(stderr, "bench_step: the attest command was refused\n");
      return 1;
    }
    const unsigned long reports_before = published.reports;
    Steps steps;
    do {
      if (timed_step(session, &steps) != 0) return 1;
    } while (tav_job_load(session) != TAV_JOB_NONE || session->step != TAV_STEP_IDLE);
    printf("attest job %d: %lu steps, %lu reports, %.3f ms busy in all, longest step %.3f ms %s\n",
           job, steps.count, published.reports - reports_before, steps.busy_ms, steps.longest_ms,
           steps.longest_label.c_str());
    all.count += steps.count;
    if (steps.longest_ms > all.longest_ms) {
      all.longest_ms = steps.longest_ms;
      all.longest_label = steps.longest_label;
    }
  }
  printf("longest step: %.3f ms %s\n", all.longest_ms, all.longest_label.c_str());
  printf("peak memory: %ld KiB\n", peak_rss_kib());
  tav_on_disconnected(session);
  return 0;
}
