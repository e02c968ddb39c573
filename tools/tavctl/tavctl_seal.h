// Signed evidence on tavctl's side: the enrolled key, the challenge of each command, the
// check of a run's reports against their seal as they arrive, and the `key` command.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tav.pb.h"
#include "tav_limits.h"
#include "tavctl_args.h"

// Where the daemon keeps its key below the data directory.
#define TAVCTL_KEY_FILE ".installation/key"

typedef struct tavctl_seal_check_s {
  uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE];   // the enrolled public key
  std::string challenge;                   // the command's fresh bytes
  uint32_t code;                           // the run's kind: 0 info cycle, 1 attest, 2 measure
  uint64_t cmd;                            // the command's identity; an info cycle: when the check began
  // The run as it arrives.
  uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE];
  uint32_t received;                       // reports in the chain
  std::vector<uint32_t> seqs;              // their places, in arrival order
  uint32_t unnumbered;                     // reports of the run without a place
  uint32_t reruns;                         // times the run started again from its first report
  bool started;                            // the run's first report arrived
  bool sealed;                             // the seal arrived
  Seal seal;
  std::string seal_key;                    // a key named by the run's device information
} tavctl_seal_check_t;

// The findings of a check, each of them evidence that failed its authenticity check.
typedef struct {
  bool unsealed;    // no seal arrived after the run's end
  bool unsigned_;   // the seal carries no signature
  bool replayed;    // the seal answers another command
  uint32_t dropped; // places of the run that never arrived
  bool reordered;   // places that arrived out of order
  bool forged;      // the signature does not verify over what arrived
  bool other_key;   // the device information names another key
  bool ok;
} tavctl_seal_verdict_t;

// --key VALUE: the key's text ("ed25519:" and 64 hex digits) or a file that holds it;
// 0, or -1 with the reason in error.
int tavctl_seal_parse_key(const std::string &value, tavctl_seal_check_t *check, std::string *error);
// A fresh challenge for the next command (the kernel's random source); 0, or -1.
int tavctl_seal_new_challenge(tavctl_seal_check_t *check);
// The run of the command cmd (code 1 attest, 2 measure) starts; or, code 0, the check of
// the next info cycle that starts from the time cmd on.
void tavctl_seal_begin(tavctl_seal_check_t *check, uint32_t code, uint64_t cmd);
// One report of the run (not the seal) with its encoded bytes, or the seal.
void tavctl_seal_take(tavctl_seal_check_t *check, const Message &m, const uint8_t *payload, size_t length);
void tavctl_seal_judge(const tavctl_seal_check_t &check, tavctl_seal_verdict_t *out);
// Each finding of a verdict as one text ("dropped: 1 of the run's reports did not arrive").
std::vector<std::string> tavctl_seal_findings(const tavctl_seal_verdict_t &v, const tavctl_seal_check_t &check);
// The verdict's lines ("key", "signer", "chain", a "finding" line each), ending in
// "evidence  verified" or "evidence  failed".
std::string tavctl_seal_verdict_text(const tavctl_seal_verdict_t &v, const tavctl_seal_check_t &check);
// The same as one JSON object: {"member":"evidence","verified":..,"key":..,"installation":..,
// "reports":..,"sealed":count or null,"findings":[..]}.
std::string tavctl_seal_verdict_json(const tavctl_seal_verdict_t &v, const tavctl_seal_check_t &check);

// `tavctl key --data DIR`: the public key of the device key below DIR, as its text;
// 0, or -1 with the reason in error.
int tavctl_key_from_data(const std::string &data_dir, std::string *text, std::string *error);

// The commands' side. tavctl_seal_prepare reads --key into check and makes the command's
// challenge (opt->seal then points at check); 0, or -1 after a line on stderr.
int tavctl_seal_prepare(tavctl_options_t *opt, tavctl_seal_check_t *check);
// After the job: prints the evidence verdict and adds TAVCTL_EXIT_FORGED to status when it
// failed. A job that did not end (status other than done or a verdict) is left as it is.
int tavctl_seal_finish(const tavctl_options_t *opt, int status);
// `tavctl key --data DIR`: prints the key; the exit status.
int tavctl_key_command(const tavctl_options_t *opt);
