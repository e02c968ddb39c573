// tavctl's command line: the command, the output style and the connection settings.
#pragma once

#include <stdint.h>

#include <string>

#include "tavctl_format.h"

#define TAVCTL_DEFAULT_SOCKET "/dev/socket/logd_client"
#define TAVCTL_DEFAULT_TIMEOUT_SEC 120

// Exit statuses.
#define TAVCTL_EXIT_OK 0
#define TAVCTL_EXIT_FAILED 1       // a send failed, or the daemon sent something unreadable
#define TAVCTL_EXIT_USAGE 2        // bad command line, or an unreadable baseline or image
#define TAVCTL_EXIT_NO_SOCKET 3    // the daemon's socket cannot be reached
#define TAVCTL_EXIT_CLOSED 4       // the daemon closed the connection before the end
#define TAVCTL_EXIT_TIMEOUT 5      // nothing arrived for the timeout: refused or stalled
// The device's results differ from the baseline or image: TAVCTL_EXIT_DIFFERS with a bit
// for each kind found (9 to 15).
#define TAVCTL_EXIT_DIFFERS 8
#define TAVCTL_EXIT_ADDED 1        // items the baseline does not hold (duplicates too)
#define TAVCTL_EXIT_MISSING 2      // items of the baseline not reported
#define TAVCTL_EXIT_CHANGED 4      // items changed, SHA-256 lacking, another order, the end differs
#define TAVCTL_EXIT_FORGED 16       // OR-ed in: the evidence failed its check against --key
// The agent session's statuses.
#define TAVCTL_EXIT_SUPERSEDED 32  // another session of the security agent took the daemon's link
#define TAVCTL_EXIT_REFUSED 33     // the daemon refused this process: not the configured agent
#define TAVCTL_EXIT_INCOMPLETE 34  // the job ended, but items its end report counts did not arrive
#define TAVCTL_EXIT_BLOCKED 35     // another job exists: this command was not started
#define TAVCTL_EXIT_CANCELLED 36   // the job was cancelled (tavctl cancel) before its end
#define TAVCTL_EXIT_INTERRUPTED 130  // SIGINT or SIGTERM, for every command

typedef enum {
  TAVCTL_DEVINFO,
  TAVCTL_ATTEST,
  TAVCTL_MEASURE,
  TAVCTL_WATCH,
  TAVCTL_BASELINE,
  TAVCTL_KEY,
  TAVCTL_CANCEL,
  TAVCTL_HELP,
  TAVCTL_NO_COMMAND,
} tavctl_command_t;

struct tavctl_seal_check_s;

// Where a daemon's image keeps the daemon, below its root.
#define TAVCTL_IMAGE_TAVD_PATH "/system/tav/bin/tavd"


typedef struct tavctl_options_s {
  tavctl_command_t command;
  tavctl_style_t style;
  std::string socket_path;
  long timeout_sec;   // longest wait without anything arriving; watch waits for ever
  bool cmd_given;     // --cmd N: the command's time_ms is N instead of the current time
  uint64_t cmd_id;
  bool help;          // -h / --help, or the command help: print the usage and succeed
  tavctl_command_t help_topic;  // whose usage: a command, or TAVCTL_NO_COMMAND for all
  bool version;       // --version: print the version and succeed
  // The verifier: every text is empty when not given.
  std::string root;           // --root DIR: the device image (baseline; measure checks against it)
  std::string tavd;           // --tavd PATH: the daemon binary, instead of DIR + TAVCTL_IMAGE_TAVD_PATH
  std::string out;            // --out FILE: where baseline writes, instead of stdout
  std::string baseline_path;  // --baseline FILE: attest checks the reports against it
  bool digests_given;
  int32_t digests;            // --digests LIST: what baseline records (TAV_DIGESTS_* bits)
  bool allow_sha1_only;       // --allow-sha1-only: a device without SHA-256 is compared on SHA-1
  bool summary;               // --summary: the verdict alone, without the reports
  bool standard_hex;          // --hex standard: every SHA-1 also in standard hex
  // Signed evidence: --key VALUE (the enrolled key) and --data DIR (key reads the key file).
  std::string key;
  std::string data_dir;
  struct tavctl_seal_check_s *seal = nullptr;  // with --key: the check of the job's run
} tavctl_options_t;

// Fills out from argv; 0, or -1 with a one-line reason in error.
int tavctl_parse_args(int argc, char **argv, tavctl_options_t *out, std::string *error);
// The usage of every command (TAVCTL_NO_COMMAND), or of one.
std::string tavctl_usage(tavctl_command_t topic = TAVCTL_NO_COMMAND);
// "tavctl VERSION\n".
std::string tavctl_version_text(void);
