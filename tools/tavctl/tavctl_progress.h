// tavctl's progress line for a job on a terminal, and the record of the last complete job
// of each kind, from which the line knows a total and a time to expect when nothing else
// gives them.
#pragma once

#include <stdint.h>

#include <string>

// What the progress line knows of a job.
typedef struct {
  const char *kind;   // "attest" or "measure"
  uint32_t done;      // items so far (a measure's: as the daemon last said)
  uint32_t total;     // the items to expect; 0 unknown
  double elapsed_s;
  double expected_s;  // how long the last recorded job of this kind took; 0 unknown
} tavctl_progress_t;

// "attest: 17/30 items, 12.0 s, 9 s left" where the total is known (the time left from
// the pace so far), "attest: 17 items, 12.0 s, 1.4 items/s" where it is not, "measure:
// 4.0 s, 9 s left" from the expected time alone.
std::string tavctl_progress_head(const tavctl_progress_t *p);

// The last complete job of this kind that tavctl recorded: its items and seconds; false
// when there is none. The record is "last-jobs" in the tavctl directory of the user's
// state directory ($XDG_STATE_HOME, or ~/.local/state), one line per kind.
bool tavctl_last_job_read(const char *kind, uint32_t *items, double *seconds);
// Records a complete job; silently nothing when the directory cannot be had.
void tavctl_last_job_write(const char *kind, uint32_t items, double seconds);
