// tavd's command line, read with getopt_long as daemons of Debian read theirs.
#include "tavd_options.h"

#include <getopt.h>
#include <stddef.h>

#ifndef TAV_VERSION
#error "TAV_VERSION is defined by the build (the project's version and the package revision)"
#endif

namespace {

// Turns the argument vector into one action for the caller and prints the usage and version texts.
// Long options carry the same letters as the short ones, so the parser handles both spellings in
// one switch. Parsing writes complaints only to the stream it is given and leaves printing help
// and exiting to the caller, but it does reset getopt's process-wide state. The exit status lines
// of the usage text come from tavd_exit_str, so its wording is seen by users.
const struct option kOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"check-config", no_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// The leading + stops reading at the first non-option instead of reordering argv: "tavd foo -t"
// ends at foo, which is then refused as an argument.
constexpr char kShortOptions[] = "+c:thV";

}  // namespace

const char *tavd_exit_str(int status) {
  switch (status) {
    case TAVD_EXIT_OK: return "done";
    case TAVD_EXIT_FAILURE: return "nothing to serve with, or problems in the configuration (--check-config)";
    case TAVD_EXIT_USAGE: return "an option or argument tavd does not take";
    case TAVD_EXIT_RUNNING: return "another tavd serves the data directory or the socket";
    case TAVD_EXIT_NO_DIRS: return "the socket directory or the data directories cannot be made";
  }
  return "unknown status";
}

tavd_action_t tavd_parse_options(int argc, char **argv, tavd_options_t *out, FILE *err) {
  out->action = TAVD_ACTION_RUN;
  out->config_path = nullptr;
  optind = 0;  // glibc: start afresh, also for a second call
  opterr = 0;  // the complaints are written here, to err
  // Only noted, so that reading goes on: "-t -h" still gives help and "-t -x" is still bad usage.
  bool check = false;
  for (;;) {
    const int c = getopt_long(argc, argv, kShortOptions, kOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        // Points into argv, not at a copy, so argv must outlive the result. When the option is
        // repeated, the last one wins.
        out->config_path = optarg;
        break;
      case 't':
        check = true;
        break;
      case 'h':
        return out->action = TAVD_ACTION_HELP;
      case 'V':
        return out->action = TAVD_ACTION_VERSION;
      default:
        // getopt_long answers '?' and leaves the option's letter in optopt, or 0 for a long name
        // it does not know. In that case optind has already moved past the word, hence the - 1
        // below.
        if (optopt == 'c')
          fprintf(err, "tavd: --config needs a file\n");
        else if (optopt != 0)
          fprintf(err, "tavd: unknown option -%c\n", optopt);
        else
          fprintf(err, "tavd: unknown option %s\n", argv[optind - 1]);
        return out->action = TAVD_ACTION_BAD_USAGE;
    }
  }
  if (optind < argc) {
    fprintf(err, "tavd: takes no argument: %s\n", argv[optind]);
    return out->action = TAVD_ACTION_BAD_USAGE;
  }
  return out->action = check ? TAVD_ACTION_CHECK_CONFIG : TAVD_ACTION_RUN;
}

void tavd_print_usage(FILE *out) {
  fprintf(out,
          "Usage: tavd [-c FILE] [-t]\n"
          "       tavd -h | -V\n"
          "Device attestation and measurement daemon: serves the security agent on its local socket.\n"
          "\n"
          "  -c, --config FILE   read FILE instead of etc/configure.ini below the home directory\n"
          "  -t, --check-config  read the configuration, print the settings it gives and every\n"
          "                      problem with its line, and exit (0 only without a problem)\n"
          "  -h, --help          print this help and exit\n"
          "  -V, --version       print the version and exit\n"
          "\n"
          "Exit status:\n");
  // A status added to tavd_exit_t must be added here as well to show up in the help.
  const int statuses[] = {TAVD_EXIT_OK, TAVD_EXIT_FAILURE, TAVD_EXIT_USAGE, TAVD_EXIT_RUNNING, TAVD_EXIT_NO_DIRS};
  for (int status : statuses) fprintf(out, "  %3d  %s\n", status, tavd_exit_str(status));
}

void tavd_print_version(FILE *out) { fprintf(out, "tavd %s\n", TAV_VERSION); }
