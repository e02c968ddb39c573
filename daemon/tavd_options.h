// tavd's command line and exit statuses.
#pragma once

#include <stdio.h>

// How tavd ends. Every status but 0 comes after a line on standard error that says why.
enum tavd_exit_t {
  TAVD_EXIT_OK = 0,          // --help, --version, a clean --check-config
  TAVD_EXIT_FAILURE = 1,     // no socket or connector to serve with; --check-config found problems
  TAVD_EXIT_USAGE = 2,       // an option or argument tavd does not take
  TAVD_EXIT_RUNNING = 3,     // another tavd serves the data directory or the socket
  TAVD_EXIT_NO_DIRS = 255,   // the socket directory or the data directories cannot be made
};
const char *tavd_exit_str(int status);

enum tavd_action_t {
  TAVD_ACTION_RUN = 0,
  TAVD_ACTION_HELP,
  TAVD_ACTION_VERSION,
  TAVD_ACTION_CHECK_CONFIG,
  TAVD_ACTION_BAD_USAGE,     // the reason is on the error stream already
};

struct tavd_options_t {
  tavd_action_t action;
  const char *config_path;   // --config; null: etc/configure.ini below the home directory
};

// Reads argv (getopt_long; reading starts afresh at every call). The first of --help and
// --version decides; anything tavd does not take is named on err and gives
// TAVD_ACTION_BAD_USAGE. Creates, opens and binds nothing.
tavd_action_t tavd_parse_options(int argc, char **argv, tavd_options_t *out, FILE *err);
// The usage text, and the version line ("tavd <version>").
void tavd_print_usage(FILE *out);
void tavd_print_version(FILE *out);
