// tavctl: a command-line security agent for operators and tests. It speaks the daemon's
// frame format on its socket and prints the daemon's answers and reports.
#include <stdio.h>

#include <string>

#include "tavctl_args.h"
#include "tavctl_seal.h"
#include "tavctl_session.h"
#include "tavctl_verify.h"

int main(int argc, char **argv) {
  tavctl_options_t opt;
  std::string error;
  if (tavctl_parse_args(argc, argv, &opt, &error) != 0) {
    fprintf(stderr, "tavctl: %s (see tavctl --help)\n", error.c_str());
    return TAVCTL_EXIT_USAGE;
  }
  if (opt.help) {
    fputs(tavctl_usage(opt.help_topic).c_str(), stdout);
    return TAVCTL_EXIT_OK;
  }
  if (opt.version) {
    fputs(tavctl_version_text().c_str(), stdout);
    return TAVCTL_EXIT_OK;
  }
  if (opt.command == TAVCTL_BASELINE) return tavctl_baseline_command(&opt);
  if (opt.command == TAVCTL_KEY && !opt.data_dir.empty()) return tavctl_key_command(&opt);
  tavctl_seal_check_t seal;
  if (!opt.key.empty() && tavctl_seal_prepare(&opt, &seal) != 0) return TAVCTL_EXIT_USAGE;
  int status;
  if (opt.command == TAVCTL_ATTEST && !opt.baseline_path.empty())
    status = tavctl_attest_checked(&opt);
  else if (opt.command == TAVCTL_MEASURE && !opt.root.empty())
    status = tavctl_measure_checked(&opt);
  else
    status = tavctl_run(&opt);
  return opt.seal ? tavctl_seal_finish(&opt, status) : status;
}
