// The timing values the transport and the connector run by, in one record so a test can
// shorten a limit or substitute a clock in one place. The daemon never changes them: each
// field's default is what it runs with.
#pragma once

#include <stdint.h>
#include <time.h>

// Monotonic milliseconds.
typedef uint64_t (*ipc_clock_t)(void);
// Whole seconds since the epoch.
typedef time_t (*report_clock_t)(void);

typedef struct {
  // How long one send to an accepted peer may wait for room before the peer is cut off.
  // Default 10000; the communication task sets it on every accepted socket.
  unsigned int send_timeout_ms;
  // How long a connection may hold an unfinished frame before it is closed. Default 5000;
  // the communication task's pass.
  unsigned int frame_timeout_ms;
  // How long a connection that is not the identified peer may send nothing before it is
  // closed. Default 60000; the communication task's pass.
  unsigned int idle_timeout_ms;
  // The clock of the two limits above. Default: CLOCK_MONOTONIC in milliseconds; the
  // communication task.
  ipc_clock_t ipc_clock;
  // The clock of the report tick's periods. Default: time(), whole seconds; the
  // connector's reportMain and reportDueMs.
  report_clock_t report_clock;
} tav_tunables_t;

extern tav_tunables_t g_tav_tunables;
