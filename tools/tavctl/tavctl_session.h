// One tavctl session with the daemon: connect, send the command's messages, print what
// arrives until the command's end, and turn every failure into one line and a status.
#pragma once

#include "tavctl_args.h"

// Runs the command of opt; returns the process exit status (TAVCTL_EXIT_...).
int tavctl_run(const tavctl_options_t *opt);
