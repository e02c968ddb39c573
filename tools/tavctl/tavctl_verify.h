// tavctl as a verifier: the baseline command, and attest and measure jobs followed by a
// verdict against a baseline or an image.
#pragma once

#include "tavctl_args.h"

// Each returns the process exit status (TAVCTL_EXIT_...).
int tavctl_baseline_command(const tavctl_options_t *opt);
int tavctl_attest_checked(const tavctl_options_t *opt);
int tavctl_measure_checked(const tavctl_options_t *opt);
