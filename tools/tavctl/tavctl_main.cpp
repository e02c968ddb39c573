// tavctl: a command-line security agent for operators and tests. It speaks the daemon's
// frame format on its socket and prints the daemon's answers and reports.
#include <stdio.h>

#include <string>

#include "tavctl_args.h"
#include "tavctl_session.h"

int main(int argc, char **argv) {
  tavctl_options_t opt;
  std::string error;
  if (tavctl_parse_args(argc, argv, &opt, &error) != 0) {
    fprintf(stderr, "tavctl: %s (see tavctl --help)\n", error.c_str());
    return TAVCTL_EXIT_USAGE;
  }
  if (opt.help) {
    fputs(tavctl_usage(), stdout);
    return TAVCTL_EXIT_OK;
  }
  return tavctl_run(&opt);
}
