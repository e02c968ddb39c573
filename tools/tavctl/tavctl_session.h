// One tavctl session with the daemon: connect, send the command's messages, print what
// arrives until the command's end, and turn every failure into one line and a status.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tav.pb.h"
#include "tavctl_args.h"

// One attested item as a report carries it.
typedef struct tavctl_report_item_s {
  std::string path;
  std::string attribute;
  std::string sum;
  std::string sum256 = {};  // empty when the daemon keeps SHA-1 alone
} tavctl_report_item_t;

// What the job of a session brought, for a verdict afterwards.
typedef struct tavctl_job_reports_s {
  uint64_t cmd_id;                           // the command's identity
  // The items the job is expected to have (a baseline's, an image's), for the progress
  // line; 0 unknown. Set before the run; kept.
  uint32_t expected_total = 0;
  std::vector<tavctl_report_item_t> items;   // the job's ats_fil reports, in arrival order
  // When set, each ats_fil report goes here as it arrives instead of into `items`.
  void (*on_item)(const tavctl_report_item_t &item, void *user) = nullptr;
  void *on_item_user = nullptr;
  bool ended;                                // its ats_end arrived
  uint32_t total;                            // ats_end: total and sum
  std::string sum;
  std::string sum256;                        // ats_end: empty without SHA-256
  bool measured;                             // its mes_fil arrived
  std::string measure_sum;                   // mes_fil: sum and mac
  std::string measure_mac;
  std::string measure_sum256;                // mes_fil: empty without SHA-256
  std::string measure_mac256;
} tavctl_job_reports_t;

// The identity the command of opt gets: --cmd N, or the current time.
uint64_t tavctl_command_id(const tavctl_options_t *opt);

// The encoded attest (ats_cmd) or measure (mes_cmd) command with this identity and
// challenge (at most 32 bytes are sent); empty when it cannot be encoded.
std::string tavctl_encode_command(pb_size_t member, uint64_t cmd_id, const std::string &challenge = std::string());

// Runs the command of opt with the identity cmd_id; returns the process exit status
// (TAVCTL_EXIT_...). With job given, the reports of the job are also kept there. A job
// succeeds only when every item its end report counts has arrived (a signed run's reports
// in the order of their numbers).
int tavctl_run_job(const tavctl_options_t *opt, uint64_t cmd_id, tavctl_job_reports_t *job);

// tavctl_run_job with tavctl_command_id and nothing kept.
int tavctl_run(const tavctl_options_t *opt);
