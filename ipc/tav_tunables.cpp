// The timing values' defaults.
#include "tav_tunables.h"

namespace {

uint64_t monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 2 s and 345678901 ns give
  // 2345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

time_t wall_clock_seconds(void) { return time(nullptr); }

}  // namespace

// Values match fields by position: two swapped timeouts would still compile.
tav_tunables_t g_tav_tunables = {
    10000,               // send_timeout_ms
    5000,                // frame_timeout_ms
    60000,               // idle_timeout_ms
    monotonic_ms,        // ipc_clock
    wall_clock_seconds,  // report_clock
};
